// The barometer answer's moving window of ten pressures, which starts with zeros, and the heights
// derived from it. It has a process of its own, so that no other answer reaches the window first.
#include <gtest/gtest.h>

#include "mcu_link_fixture.h"

using namespace mcutest;

namespace {

Bytes baro(float pressure, float reference, float temperature) {
    Bytes p;
    put<float>(p, pressure);
    put<float>(p, reference);
    put<float>(p, temperature);
    return p;
}

m_baro_info dlsBaro() {
    TiffScope cache;
    return peripheralCache.tiff_dls.mcu_baro;
}

TEST(McuBarometer, WindowStartsWithZerosAndHeightsFollowTheFilteredPressure) {
    McuLink link(false);
    // Filtered 0.5 Pa: no height above the reference below 1 Pa.
    link.answer(DLS, 0xD2, baro(5.0f, 101325.0f, 20.0f));
    m_baro_info b = dlsBaro();
    EXPECT_EQ(b.imu_pa, 5.0f);
    EXPECT_EQ(b.temperature, 20.0f);
    EXPECT_FLOAT_EQ(b.bara_altitude, 43465.64f);
    EXPECT_EQ(b.agl_altitude, 0.0f);
    EXPECT_EQ(checkMcuSyncStatus(&dlsSyncStatus, MCU_GET_BARO), 0);

    // The true pressure, but the window still holds zeros: filtered 10000.5 Pa. No reference below 1 Pa.
    link.answer(DLS, 0xD2, baro(100000.0f, 0.5f, 21.0f));
    b = dlsBaro();
    EXPECT_EQ(b.imu_pa, 100000.0f);  // stored unfiltered
    EXPECT_FLOAT_EQ(b.bara_altitude, 17167.826f);
    EXPECT_EQ(b.agl_altitude, 0.0f);

    // Ten answers of the true pressure fill the window.
    for (int i = 0; i < 9; ++i) link.answer(DLS, 0xD2, baro(100000.0f, 101000.0f, 21.0f));
    b = dlsBaro();
    EXPECT_FLOAT_EQ(b.bara_altitude, 120.50683f);
    EXPECT_FLOAT_EQ(b.agl_altitude, 91.067192f);

    // The coprocessor's answer goes into its own record.
    link.answer(CO, 0xD2, baro(100000.0f, 101000.0f, 33.0f));
    TiffScope cache;
    EXPECT_EQ(peripheralCache.tiff_comcu.mcu_baro.temperature, 33.0f);
    EXPECT_EQ(peripheralCache.tiff_dls.mcu_baro.temperature, 21.0f);
}

}  // namespace

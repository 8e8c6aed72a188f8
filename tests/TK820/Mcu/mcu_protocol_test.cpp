// The answers of the coprocessor and the DLS as the link's reader hands them to the handler table:
// the lengths each takes, what each device's answer stores, the barometer window, the GPS record,
// irradiance, serial and version, and the magnetometer answers.
#include "Mcu/mcu_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mcu_link_fixture.h"

using namespace tkmcu;

namespace {

// Payload of n equal bytes, 1 by default, so the length tests change only the length.
Bytes filled(size_t n, uint8_t v = 1) { return Bytes(n, v); }
bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// Taken: the answer flag of cmd is set (or the link counter for the heartbeat).
bool taken(uint8_t device, int flag) {
    // Flag -1 stands for the heartbeat, which sets the device's connect status rather than a sync
    // flag; checkMcuSyncStatus reads -1 while a flag is unset.
    if (flag < 0) return (device == DLS ? dlsConnectStatus.load() : coMcuConnectStatus.load()) != 0;
    return checkMcuSyncStatus(device == DLS ? &dlsSyncStatus : &coSyncStatus, static_cast<mcuProtocolCmd>(flag)) >= 0;
}

// One fixed-length answer: its exact payload length, the device allowed to give it, the flag it
// sets, and the log lines for a wrong length and for a wrong device.
struct LengthCase {
    uint8_t cmd;
    uint16_t len;
    uint8_t device;
    int flag;
    const char *lengthLine;
    const char *unknownLine;
};
// Every row takes exactly len bytes; the length lines of 0xD1, 0xE7 and 0xE8 also carry the
// sender's device type, 11 for the coprocessor or 12 for the DLS.
constexpr LengthCase kFixedLength[] = {
    {0xC0, 1, CO, MCU_UPGRADE, "MCU: open upgrade return data length error\n", "MCU: MCU_UPGRADE, unknown device\n"},
    {0xD0, 1, DLS, -1, "MCU: heartbeat data length error\n", "MCU: heartbeat, unknown device\n"},
    {0xD1, 15, DLS, MCU_GET_SN, "MCU: SN and version data length error, deviceType=12\n",
     "MCU: MCU_GET_SN, unknown device\n"},
    {0xD2, 12, CO, MCU_GET_BARO, "MCU: barometer data length error\n", "MCU: MCU_GET_BARO, unknown device\n"},
    {0xD3, 12, DLS, MCU_GET_IMU, "MCU: imu data length error\n", "MCU: MCU_GET_IMU, unknown device\n"},
    {0xD4, 72, DLS, MCU_GET_IRRADIANCE, "MCU: Irradiance data length error\n",
     "MCU: MCU_GET_IRRADIANCE, unknown device\n"},
    {0xD5, 40, DLS, MCU_GET_GPS, "MCU: GPS data length error\n", "MCU: MCU_GET_GPS, unknown device\n"},
    {0xE0, 1, DLS, MCU_SET_SN, "MCU: Set SN and version data length error\n", "MCU: MCU_SET_SN, unknown device\n"},
    {0xE1, 1, CO, MCU_SET_LED, "MCU: Set Led Status data length error\n", "MCU: MCU_SET_LED, unknown device\n"},
    {0xE2, 5, CO, MCU_MAG_CALIBRATION, "MCU: Mag Calibration data length error\n",
     "MCU: MCU_MAG_CALIBRATION, unknown device\n"},
    {0xE5, 1, CO, MCU_PREVIEW_TRIGGER, "MCU: SetPreviewTrigger data length error\n",
     "MCU: MCU_PREVIEW_TRIGGER, unknown device\n"},
    {0xE6, 1, DLS, MCU_DLS_SUBSCRIPTION, "MCU: dls subscription data length error\n",
     "MCU: MCU_DLS_SUBSCRIPTION, unknown device\n"},
    {0xE7, 15, CO, MCU_CO_SUBSCRIPTION, "MCU: subscription data length error, deviceType=11\n",
     "MCU: MCU_CO_SUBSCRIPTION, unknown device\n"},
    {0xE8, 15, DLS, MCU_SET_LPM, "MCU: LPM data length error, deviceType=12\n", "MCU: MCU_SET_LPM, unknown device\n"},
};

TEST(Tk820McuAnswers, FixedLengthAnswersAreTakenOnlyAtTheirLengthAndFromTheirDevice) {
    for (const LengthCase &c : kFixedLength) {
        SCOPED_TRACE(testing::Message() << std::hex << "cmd 0x" << int(c.cmd));
        McuLink link;
        // One byte short and one byte long: each logs the length error, and neither sets the flag.
        std::string log = link.answer(c.device, c.cmd, filled(c.len - 1));
        log += link.answer(c.device, c.cmd, filled(c.len + 1));
        EXPECT_EQ(apitest::countOf(log, c.lengthLine), 2) << log;
        EXPECT_FALSE(taken(c.device, c.flag));
        // Device type 13 is neither link, so the right length from it logs an unknown device and
        // sets nothing.
        log = link.answer(13, c.cmd, filled(c.len));
        EXPECT_TRUE(contains(log, c.unknownLine)) << log;
        EXPECT_FALSE(taken(c.device, c.flag));
        // Only the exact length from the row's own device sets the flag; a fresh link per row
        // keeps the flags of the rows apart.
        link.answer(c.device, c.cmd, filled(c.len));
        EXPECT_TRUE(taken(c.device, c.flag));
    }
}

TEST(Tk820McuAnswers, OneOrFiveByteSettingAnswersAndFreeLengthAnswers) {
    McuLink link;
    for (auto [cmd, flag] : {std::pair{0xE3, MCU_SET_SYNC}, std::pair{0xE4, MCU_SET_TRIGGER_TYPE}}) {
        SCOPED_TRACE(cmd);
        // Lengths other than 1 and 5 are dropped and leave the flag at -1.
        for (uint16_t len : {0, 2, 4, 6}) link.answer(CO, cmd, filled(len));
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, flag), -1);
        // Five bytes mark the answer without a result, so a request waiting for 1 keeps waiting.
        link.answer(CO, cmd, filled(5, 1));
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, flag), 0);
        link.answer(CO, cmd, filled(1, 1));
        // A 1-byte answer stores its byte as the result, here 1.
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, flag), 1);
        // The DLS giving the same answer sets nothing on its own status.
        link.answer(DLS, cmd, filled(1));
        EXPECT_EQ(checkMcuSyncStatus(&dlsSyncStatus, flag), -1);
    }
    // 0xE7 and 0xE8 answer in 15 bytes: the 1-byte form is a length error.
    link.answer(CO, 0xE7, {1});
    EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, MCU_CO_SUBSCRIPTION), -1);
    // 0xC1 and 0xD6 take any length.
    for (uint16_t len : {0, 1, 150}) {
        link.answer(DLS, 0xC1, filled(len));
        EXPECT_GE(checkMcuSyncStatus(&dlsSyncStatus, MCU_UPGRADE_TRANSMIT), 0);
        resetMcuSyncStatus(&dlsSyncStatus, MCU_UPGRADE_TRANSMIT);
    }
    // The log text is bounded by its payload even without a zero byte.
    EXPECT_TRUE(contains(link.answer(DLS, 0xD6, {'a', 'b', 'c'}), "DLS Log: abc\n"));
    // The coprocessor's 0xD6 prints no log line.
    EXPECT_FALSE(contains(link.answer(CO, 0xD6, {'a', 'b', 'c'}), "Log"));
    {  // an empty payload may come without a buffer
        zeltest::CaptureStdout out;
        // Calls the handler directly, as the reader would, with no buffer and length 0.
        mcuProtocolGetLogResult(link.channel(), DLS, nullptr, 0);
        EXPECT_TRUE(contains(out.text(), "DLS Log: \n")) << out.text();
    }
}

TEST(Tk820McuAnswers, EachAnswerIsTakenOnlyFromTheDeviceThatGivesIt) {
    McuLink link;
    // Each answer below comes from the device that does not give it in kFixedLength, at the right
    // length; none sets a flag on either status, and the checked cache fields stay zero.
    link.answer(CO, 0xD1, Bytes{'Z', 'D', 'L', 'S', '2', '4', '0', '1', 'A', '1', '7', 9, 1, 2, 3});
    link.answer(CO, 0xD4, filled(72));
    link.answer(CO, 0xD5, filled(40));
    link.answer(CO, 0xE0, {1});
    link.answer(DLS, 0xE5, {1});
    link.answer(CO, 0xE6, {1});
    link.answer(DLS, 0xE7, filled(15));
    for (mcuProtocolCmd c : {MCU_GET_SN, MCU_GET_IRRADIANCE, MCU_GET_GPS, MCU_SET_SN, MCU_PREVIEW_TRIGGER,
                             MCU_DLS_SUBSCRIPTION, MCU_CO_SUBSCRIPTION}) {
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, c), -1) << int(c);
        EXPECT_EQ(checkMcuSyncStatus(&dlsSyncStatus, c), -1) << int(c);
    }
    TiffScope cache;
    EXPECT_EQ(peripheralCache.tiff_dls.dlsSN[0], 0);
    EXPECT_EQ(peripheralCache.tiff_dls.dls_irradiance[0], 0.0f);
    EXPECT_EQ(peripheralCache.tiff_dls.dls_gps.gps_longitude, 0);
}

TEST(Tk820McuAnswers, SerialVersionIrradianceAndHeartbeat) {
    McuLink link;
    const std::string out =
        link.answer(DLS, 0xD1, Bytes{'Z', 'D', 'L', 'S', '2', '4', '0', '1', 'A', '1', '7', 0x5A, 1, 2, 3});
    EXPECT_TRUE(contains(out, "MCU: DLS SN = ZDLS2401A17, software version = V1.2.3\n")) << out;
    uint8_t ver[8], sn[12];
    ASSERT_EQ(getDlsVerSn(0, ver, sn), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(sn), "ZDLS2401A17");
    EXPECT_STREQ(reinterpret_cast<char *>(ver), "V1.2.3");
    // A version that fills its 8 bytes keeps them without a zero.
    link.answer(DLS, 0xD1, Bytes{'Z', 'D', 'L', 'S', '2', '4', '0', '1', 'A', '1', '7', 0, 100, 200, 255});
    {
        TiffScope cache;
        EXPECT_EQ(std::string(peripheralCache.tiff_dls.dlsVersion, 8), "V100.200");
    }

    Bytes irr;
    // Eighteen floats, 1 to 18, make the 72 bytes that 0xD4 needs.
    for (int i = 1; i <= 18; ++i) put(irr, static_cast<float>(i));
    link.answer(DLS, 0xD4, irr);
    {
        TiffScope cache;
        EXPECT_EQ(peripheralCache.tiff_dls.dls_irradiance[17], 18.0f);
        // Each adapted value is 9.5, the mean of 1 to 18.
        for (float v : peripheralCache.tiff_dls.dlsAdaptIrradiance) EXPECT_FLOAT_EQ(v, 9.5f);
    }

    // A DLS heartbeat with the byte 0x08 makes that link live and its byte readable through
    // getDlsStatus, while the coprocessor's status stays 0.
    link.answer(DLS, 0xD0, {0x08});
    EXPECT_EQ(dlsConnectStatus.load(), 255);
    EXPECT_EQ(getDlsStatus(), 0x08);
    EXPECT_EQ(coMcuConnectStatus.load(), 0);
    link.answer(CO, 0xD0, {0});
    EXPECT_EQ(getCoMcuConnectStatus(), 255);
}

// The 12-byte barometer payload: pressure, reference and temperature as floats.
Bytes baro(float pressure, float reference, float temperature = 21.5f) {
    Bytes b;
    put(b, pressure);
    put(b, reference);
    put(b, temperature);
    return b;
}

TEST(Tk820McuAnswers, BarometerWindowIsSharedByBothDevicesAndStartsFromZeros) {
    McuLink link;
    // The first report lands in a window of zeros: ten slots holding one 100000 average 10000,
    // which against 101325 gives 17168.1.
    link.answer(CO, 0xD2, baro(100000, 101325));
    {
        TiffScope cache;
        EXPECT_NEAR(peripheralCache.tiff_comcu.mcu_baro.bara_altitude, 17168.1, 0.1);
        EXPECT_EQ(peripheralCache.tiff_comcu.mcu_baro.imu_pa, 100000.0f);
    }
    for (int i = 0; i < 9; ++i) link.answer(CO, 0xD2, baro(100000, 101325));
    float temp = 0;
    EXPECT_EQ(getBmp280Temp(&temp), 0);
    EXPECT_FLOAT_EQ(temp, 21.5f);
    // After ten equal reports the mean is 100000: (1 - (100000/101325)^0.190266) * 48177 = 120.51.
    EXPECT_NEAR(getBaroAltitude(), 120.51, 0.01);
    {
        TiffScope cache;
        EXPECT_NEAR(peripheralCache.tiff_comcu.mcu_baro.bara_altitude, 120.51, 0.01);
    }
    // A reference of 0.5 makes the reported altitude 0.
    link.answer(CO, 0xD2, baro(100000, 0.5f));
    EXPECT_EQ(getBaroAltitude(), 0.0f);

    // Alternating devices fill one window: from the tenth report on, every altitude is that of the mean.
    clearMcuState();
    // Reports alternate between 100000 and 90000, so ten of them average 95000.
    const double expected = (1.0 - std::pow(95000.0 / 101325.0, 0.190266)) * 48177.0;
    for (int i = 0; i < 12; ++i) {
        const bool co = i % 2 == 0;
        link.answer(co ? CO : DLS, 0xD2, baro(co ? 100000 : 90000, 101325));
        if (i < 9) continue;
        TiffScope cache;
        // Each report sets only its own device's cache; the altitude comes from the shared mean,
        // while imu_pa holds that report's raw pressure.
        const m_baro_info &b = co ? peripheralCache.tiff_comcu.mcu_baro : peripheralCache.tiff_dls.mcu_baro;
        EXPECT_NEAR(b.bara_altitude, expected, 0.01) << i;
        EXPECT_EQ(b.imu_pa, co ? 100000.0f : 90000.0f);
    }
}

// The 40-byte GPS payload: longitude, latitude and altitude as int32, speed 3.5 as a float, then
// twelve uint16, of which the fourth reads as hdop, the fifth as fix type, the sixth as year and
// the last as msec.
Bytes gps(int32_t lon, int32_t lat, int32_t alt, uint16_t fix, uint16_t year) {
    Bytes b;
    put(b, lon);
    put(b, lat);
    put(b, alt);
    put(b, 3.5f);
    for (uint16_t v : {uint16_t(12), uint16_t(150), uint16_t(160), uint16_t(170), fix, year, uint16_t(5),
                       uint16_t(6), uint16_t(7), uint16_t(8), uint16_t(9), uint16_t(10)})
        put(b, v);
    return b;
}

TEST(Tk820McuAnswers, GpsRecordAndItsAltitudeOverride) {
    McuLink link;
    // Longitude 101250000 reads as 10.125 degrees: 10 degrees, 7.5 minutes, second 30 (3000000 in
    // the integer field); latitude -225000000 is -22 degrees 30 minutes; year 124 becomes 2024.
    link.answer(DLS, 0xD5, gps(101250000, -225000000, 1234, 3, 124));
    {
        TiffScope cache;
        const m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
        EXPECT_EQ(g.gps_longitude_degree, 10);
        EXPECT_DOUBLE_EQ(g.gps_longitude_minute, 7.5);
        EXPECT_EQ(g.igps_longitude_minute, 7);
        EXPECT_NEAR(g.gps_longitude_second, 30.0, 1e-6);
        EXPECT_NEAR(g.igps_longitude_second, 3000000, 1);
        EXPECT_EQ(g.gps_latitude_degree, -22);
        EXPECT_NEAR(g.gps_latitude_minute, 30.0, 1e-9);
        EXPECT_EQ(g.igps_latitude_minute, 30);
        EXPECT_NEAR(g.gps_latitude_second, 0.0, 1e-6);
        EXPECT_EQ(g.igps_latitude_second, 0);
        EXPECT_EQ(g.gps_year, 2024);
        EXPECT_EQ(g.gps_msec, 10);
        EXPECT_EQ(g.gps_hdop, 170);
        EXPECT_EQ(g.gps_velocity, 3.5f);
    }
    EXPECT_EQ(getGpsFixType(), 3u);
    m_lonAndLatInfo pos{};
    EXPECT_EQ(getLonAndLatInfo(&pos), 0);
    EXPECT_DOUBLE_EQ(pos.gps_longitude, 10.125);
    EXPECT_DOUBLE_EQ(pos.gps_latitude, -22.5);

    // The fix replaces both barometric altitudes only while the DLS link lives.
    link.answer(CO, 0xD2, baro(100000, 101325));
    {
        TiffScope cache;
        EXPECT_GT(peripheralCache.tiff_comcu.mcu_baro.bara_altitude, 1000.0f);
    }
    dlsConnectStatus.store(255);
    // With the link live, both devices' altitudes become the GPS altitude 1234 divided by 10, that
    // is 123.4.
    link.answer(CO, 0xD2, baro(100000, 101325));
    TiffScope cache;
    EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.bara_altitude, 123.4f);
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.mcu_baro.bara_altitude, 123.4f);
}

TEST(Tk820McuAnswers, MagnetometerAnswersOnlySetQuadrantFlags) {
    McuLink link;
    // Payload: status, step, then masks for quadrant rows 0 to 2, bit i to entry i: 0x81 sets
    // entries 0 and 7, 0x02 sets entry 1, and 0xFF sets all of row 2.
    link.answer(CO, 0xE2, {1, 3, 0x81, 0x02, 0xFF});
    // A second answer with empty masks replaces status and step but clears none of the flags set
    // before.
    link.answer(CO, 0xE2, {0, 4, 0x00, 0x00, 0x00});
    pthread_mutex_lock(&coSyncStatus.lock);
    EXPECT_EQ(coSyncStatus.mag_calb_status, 0);
    EXPECT_EQ(coSyncStatus.mag_calb_step, 4);
    const uint8_t row0[8] = {1, 0, 0, 0, 0, 0, 0, 1}, row1[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(coSyncStatus.mag_calb_quadrant[0], row0, 8), 0);
    EXPECT_EQ(memcmp(coSyncStatus.mag_calb_quadrant[1], row1, 8), 0);
    for (uint8_t v : coSyncStatus.mag_calb_quadrant[2]) EXPECT_EQ(v, 1);
    pthread_mutex_unlock(&coSyncStatus.lock);
    // Only the coprocessor's status changed; the DLS step is still 0.
    EXPECT_EQ(dlsSyncStatus.mag_calb_step, 0);
}

}  // namespace

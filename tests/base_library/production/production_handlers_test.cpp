// The production handlers' shared steps: the aging report filled field by field from the cache
// records, and the worker's wait that leaves the rest of its budget for the next record.
#include "production/production_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"
#include "util/zel_clock.h"

namespace {

// A DLS record of neither camera's layout: only the members the report reads.
struct TestDls {
    m_baro_info mcu_baro;
    m_imu_info mcu_imu;
    char dlsSN[12];
    float dls_irradiance[20];
};

}  // namespace

TEST(ProductionHandlers, AgingReportTakesEachValueFromItsSource) {
    m_co_mcu_info co{};
    co.mcu_baro.imu_pa = 1001.5f;
    co.mcu_baro.agl_altitude = 12.25f;
    co.mcu_imu.imu_roll = 1;
    co.mcu_imu.imu_pitch = 2;
    co.mcu_imu.imu_yaw = 3;
    TestDls dls{};
    dls.mcu_baro.imu_pa = 990.5f;
    dls.mcu_baro.agl_altitude = 40.5f;
    dls.mcu_imu.imu_roll = -1;
    dls.mcu_imu.imu_pitch = -2;
    dls.mcu_imu.imu_yaw = -3;
    memcpy(dls.dlsSN, "DLS123456789", 12);  // no terminator within the field
    for (int i = 0; i < 20; ++i) dls.dls_irradiance[i] = 0.5f * static_cast<float>(i + 1);

    productionAgingMsgInfo a{};
    a.send_number = 7;
    productionAgingPeripherals(a, co, dls);
    EXPECT_EQ(+a.send_number, 7u) << "only the peripheral values change";  // a packed field: by value
    EXPECT_FLOAT_EQ(a.mcu_imu_pa, 1001.5f);
    EXPECT_FLOAT_EQ(a.mcu_imu_height, 12.25f);
    EXPECT_FLOAT_EQ(a.mcu_imu_roll, 1);
    EXPECT_FLOAT_EQ(a.mcu_imu_pitch, 2);
    EXPECT_FLOAT_EQ(a.mcu_imu_yaw, 3);
    EXPECT_FLOAT_EQ(a.dls_imu_pa, 990.5f);
    EXPECT_FLOAT_EQ(a.dls_imu_height, 40.5f);
    EXPECT_FLOAT_EQ(a.dls_imu_roll, -1);
    EXPECT_FLOAT_EQ(a.dls_imu_pitch, -2);
    EXPECT_FLOAT_EQ(a.dls_imu_yaw, -3);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.dls_sn), sizeof a.dls_sn), "DLS12345678");
    for (int i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(a.dls_irradiance[i], 0.5f * static_cast<float>(i + 1)) << i;
}

TEST(ProductionHandlers, FetchWithBudgetKeepsWhatWasNotWaited) {
    zeltest::SteppedClock stepped;  // the programs' clock stands still: a record that is there costs nothing
    threadMsgBoxHandleInfo box{};
    ASSERT_GE(createMsgBox(&box), 0);
    int record = 42;
    ASSERT_EQ(postMsgByWait(&box, &record, sizeof record), static_cast<int>(sizeof record));
    uint32_t budget = 50;
    int got = 0;
    EXPECT_EQ(productionFetchWithBudget(&box, &got, sizeof got, &budget), static_cast<int>(sizeof got));
    EXPECT_EQ(got, 42);
    EXPECT_EQ(budget, 50u);
    // A time-out spends the whole budget, so the caller's next report is due.
    EXPECT_EQ(productionFetchWithBudget(&box, &got, sizeof got, &budget), 0);
    EXPECT_EQ(budget, 0u);
    close(box.pipefd[0]);
    close(box.pipefd[1]);
}

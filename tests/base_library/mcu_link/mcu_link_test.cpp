// The microcontroller links' shared steps with what differs per camera left out: the answer record's
// bounds, the link counter's ageing and the barometer heights at their edges.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "mcu_link/mcu_link.h"

namespace {

TEST(McuLink, AnswerRecordKeepsResultsPerRequestAndRefusesOutOfRange) {
    McuSyncRecord<3> r = {PTHREAD_MUTEX_INITIALIZER, {}, {}, 0, 0, {}};
    const uint8_t seven = 7;
    mcuSyncUpdate(&r, 1, &seven);
    mcuSyncUpdate(&r, 2, nullptr);
    mcuSyncUpdate(&r, 3, &seven);  // past the record: ignored
    EXPECT_EQ(mcuSyncCheck(&r, 0), -1);
    EXPECT_EQ(mcuSyncCheck(&r, 1), 7);
    EXPECT_EQ(mcuSyncCheck(&r, 2), 0);
    EXPECT_EQ(mcuSyncCheck(&r, 3), -1);
    EXPECT_EQ(r.mcuCmdSyncFlag.load(), 0b110u);
    mcuSyncReset(&r, 1);
    EXPECT_EQ(mcuSyncCheck(&r, 1), -1);
    EXPECT_EQ(mcuSyncCheck(static_cast<McuSyncRecord<3> *>(nullptr), 1), -1);
}

TEST(McuLink, CounterAgesByThreeBitsAndReportsTheValueBeforeTheRead) {
    std::atomic<uint8_t> counter{255};
    const uint8_t expected[] = {255, 31, 3, 0, 0};
    for (uint8_t e : expected) EXPECT_EQ(mcuLinkAge(counter), e);
}

TEST(McuLink, BarometerHeightsAtTheirEdges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float mean, reference;
        bool aboveIsZero;
    } cases[] = {
        {101325.0f, 101325.0f, false},                           // at the reference: 0 by the formula
        {90000.0f, 101325.0f, false},  {0.5f, 101325.0f, true},  // window still filling from zeros
        {90000.0f, 0.0f, true},                                  // no reference
        {nan, 101325.0f, true},  // a broken answer leaves no NaN height above the reference
    };
    for (const Case &c : cases) {
        const m_baro_info b = mcuBaroInfo({12.0f, c.reference, 21.5f}, c.mean);
        EXPECT_EQ(b.imu_pa, 12.0f);
        EXPECT_EQ(b.temperature, 21.5f);
        if (c.aboveIsZero)
            EXPECT_EQ(b.agl_altitude, 0.0f) << c.mean << " " << c.reference;
        else
            EXPECT_NEAR(b.agl_altitude, b.bara_altitude - mcuBaroInfo({}, c.reference).bara_altitude, 0.05);
    }
    EXPECT_NEAR(mcuBaroInfo({}, 90000.0f).bara_altitude,
                (1 - std::pow(90000.0 / 101325.0, 0.190266)) * 48177.0, 0.01);
}

}  // namespace

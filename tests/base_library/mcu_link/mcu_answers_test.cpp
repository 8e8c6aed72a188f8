// The answer steps both cameras share, on a cache record of the test's own: which link's record and
// which cache fields an answer reaches, that every cache write holds the cache lock, and which answers
// the upgrade's send hook clears.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "mcu_link/mcu_answers.h"

namespace {

constexpr uint8_t CO = 11, DLS = 12, OTHER = 4;
constexpr size_t N = 8;
constexpr unsigned BARO = 3, IMU = 4, GPS = 6, LED = 5;

struct Dls {
    m_gps_info dls_gps;
    m_baro_info mcu_baro;
    m_imu_info mcu_imu;
    uint8_t dlsStatus;
};
struct Cache {
    m_co_mcu_info tiff_comcu;
    Dls tiff_dls;
};

Cache cache;
// The cache as the last lock holder left it: a change found at the next lock (or at the end) was
// written without the lock.
Cache leftByHolder;
int lockDepth = 0;
int lockedScopes = 0;
int unlockedWrites = 0;
bool changedSinceHolder() { return memcmp(&cache, &leftByHolder, sizeof cache) != 0; }
void lockCache() {
    if (changedSinceHolder()) ++unlockedWrites;
    ++lockDepth;
}
void unlockCache() {
    memcpy(&leftByHolder, &cache, sizeof cache);
    ++lockedScopes;
    --lockDepth;
}

McuSyncRecord<N> co = {PTHREAD_MUTEX_INITIALIZER, {}, {}, 0, 0, {}};
McuSyncRecord<N> dls = {PTHREAD_MUTEX_INITIALIZER, {}, {}, 0, 0, {}};
std::atomic<uint8_t> coAlive{0}, dlsAlive{0};
constexpr McuAnswerLinks<N, Cache> links{CO, DLS, &co, &dls, &coAlive, &dlsAlive, &cache, lockCache, unlockCache};

struct McuAnswers : ::testing::Test {
    void SetUp() override {
        memset(&cache, 0, sizeof cache);
        memset(&leftByHolder, 0, sizeof cache);
        lockDepth = lockedScopes = unlockedWrites = 0;
        coAlive = dlsAlive = 0;
        for (auto *r : {&co, &dls}) {
            r->mcuCmdSyncFlag = 0;
            for (auto &b : r->mcuCmdResult) b = 0;
        }
    }
};

TEST_F(McuAnswers, EachAnswerReachesItsOwnLinkAndCacheFieldUnderTheLock) {
    uint8_t one = 1;
    mcuHeartbeatAnswer(links, CO, &one, 1);
    EXPECT_EQ(coAlive.load(), 255);
    EXPECT_EQ(dlsAlive.load(), 0);
    EXPECT_EQ(cache.tiff_dls.dlsStatus, 0);  // the coprocessor has no status byte in the cache
    uint8_t status = 7;
    mcuHeartbeatAnswer(links, DLS, &status, 1);
    EXPECT_EQ(dlsAlive.load(), 255);
    EXPECT_EQ(cache.tiff_dls.dlsStatus, 7);

    const McuImuAnswer imu{1.5f, -2.5f, 90.0f};
    uint8_t bytes[sizeof imu];
    memcpy(bytes, &imu, sizeof imu);
    mcuImuAnswer(links, IMU, DLS, bytes, sizeof bytes);
    EXPECT_EQ(cache.tiff_dls.mcu_imu.imu_yaw, 90.0f);
    EXPECT_EQ(cache.tiff_comcu.mcu_imu.imu_yaw, 0.0f);
    EXPECT_EQ(mcuSyncCheck(&dls, IMU), 0);
    EXPECT_EQ(mcuSyncCheck(&co, IMU), -1);

    // The coprocessor has no GPS: its answer is taken and changes nothing.
    uint8_t gps[sizeof(McuGpsAnswer)] = {};
    gps[0] = 1;
    mcuGpsAnswer(links, GPS, CO, gps, sizeof gps);
    EXPECT_EQ(cache.tiff_dls.dls_gps.gps_longitude, 0);
    EXPECT_EQ(mcuSyncCheck(&co, GPS), -1);
    mcuGpsAnswer(links, GPS, DLS, gps, sizeof gps);
    EXPECT_EQ(cache.tiff_dls.dls_gps.gps_longitude, 1);
    EXPECT_EQ(mcuSyncCheck(&dls, GPS), 0);

    float window[11] = {};
    const McuBaroAnswer baro{100000.0f, 100000.0f, 20.0f};
    uint8_t b[sizeof baro];
    memcpy(b, &baro, sizeof baro);
    mcuBaroAnswer(links, BARO, window, CO, b, sizeof b);
    EXPECT_EQ(cache.tiff_comcu.mcu_baro.imu_pa, 100000.0f);
    EXPECT_EQ(cache.tiff_dls.mcu_baro.imu_pa, 0.0f);
    EXPECT_EQ(window[9], 100000.0f);

    EXPECT_EQ(lockDepth, 0);
    // DLS heartbeat, attitude, GPS, and the barometer's record and height override: one lock each.
    EXPECT_EQ(lockedScopes, 5);
    EXPECT_EQ(unlockedWrites, 0);
    EXPECT_FALSE(changedSinceHolder());
}

TEST_F(McuAnswers, WrongLengthOrUnknownDeviceChangesNothing) {
    uint8_t data[sizeof(McuGpsAnswer)] = {1, 1, 1, 1, 1};
    float window[11] = {};
    struct Case {
        uint8_t device;
        uint16_t len;
    } cases[] = {{DLS, 0}, {DLS, 2}, {OTHER, 1}, {OTHER, sizeof(McuGpsAnswer)}, {DLS, sizeof(McuGpsAnswer) - 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.device) << " " << c.len);
        mcuHeartbeatAnswer(links, c.device, data, c.len);
        mcuLedAnswer(links, LED, c.device, data, c.len);
        mcuGpsAnswer(links, GPS, c.device, data, c.len);
        mcuBaroAnswer(links, BARO, window, c.device, data, c.len);
        mcuMagAnswer(links, LED, c.device, data, c.len);
    }
    // {DLS, 2} is no length of these answers; {OTHER, 1} a valid length from neither microcontroller.
    EXPECT_EQ(dlsAlive.load(), 0);
    EXPECT_EQ(coAlive.load(), 0);
    EXPECT_EQ(co.mcuCmdSyncFlag.load(), 0u);
    EXPECT_EQ(dls.mcuCmdSyncFlag.load(), 0u);
    EXPECT_EQ(cache.tiff_dls.dls_gps.gps_longitude, 0);
    EXPECT_EQ(lockedScopes, 0);
    EXPECT_EQ(window[10], 0.0f);
}

TEST_F(McuAnswers, UpgradeSendClearsOnlyTheAwaitedAnswerOfTheNamedLink) {
    static constexpr McuCodeBit awaited[] = {{0xC0, 0}, {0xC1, 1}, {0xE1, LED}};
    const McuRequestLink<N> coLink{nullptr, &co}, dlsLink{nullptr, &dls};
    const uint8_t r = 1;
    auto answerAll = [&] {
        for (unsigned bit = 0; bit < N; ++bit) {
            mcuSyncUpdate(&co, bit, &r);
            mcuSyncUpdate(&dls, bit, &r);
        }
    };
    struct Case {
        int device;
        uint8_t code;
        int clearedBit;  // on the named link; -1: none
    } cases[] = {{0, 0xC0, 0}, {1, 0xC1, 1}, {1, 0xE1, int(LED)}, {1, 0xD1, -1}, {2, 0xC0, -1}, {-1, 0xC0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " " << int(c.code));
        answerAll();
        uint8_t payload = 0;
        EXPECT_EQ(mcuUpgradeSend(coLink, dlsLink, awaited, c.device, c.code, &payload, 1), 0);
        for (unsigned bit = 0; bit < N; ++bit) {
            EXPECT_EQ(mcuSyncCheck(&co, bit), c.device == 0 && int(bit) == c.clearedBit ? -1 : 1) << bit;
            EXPECT_EQ(mcuSyncCheck(&dls, bit), c.device == 1 && int(bit) == c.clearedBit ? -1 : 1) << bit;
        }
    }
}

}  // namespace

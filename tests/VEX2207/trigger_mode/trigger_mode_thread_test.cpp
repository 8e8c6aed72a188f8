// The mode thread running, as main would start it with the drone layer off, with the external
// trigger and the gimbal on: captures of the timer mode (interval and altitude gate, on the programs'
// clock running 4 times faster), of the overlap mode as the camera moves, and the requests the
// coprocessor receives. The thread runs for the life of the process, so the tests follow each other
// on one thread and the binary ends through _exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "../../base_library/api_protocol/api_link_fixture.h"
#include "api_protocol/api_types.h"
#include "camera_profile/config.h"
#include "camera_root.h"
#include "mcu_manager/mcu_manager.h"
#include "mcu_manager/mcu_protocol.h"
#include "mcu_manager/peripheral_cache.h"
#include "trigger_mode/trigger_mode.h"
#include "util/zel_clock.h"

using namespace zeltest;
using apitest::Bytes;

namespace {

constexpr double kScale = 4;

std::mutex eventsLock;
std::vector<uint64_t> captures;  // programs' clock, ms
std::vector<int> gimbal;

void recordCapture() {
    std::lock_guard<std::mutex> g(eventsLock);
    captures.push_back(zelClockMs());
}
void recordGimbal(int start) {
    std::lock_guard<std::mutex> g(eventsLock);
    gimbal.push_back(start);
}
size_t captureCount() {
    std::lock_guard<std::mutex> g(eventsLock);
    return captures.size();
}
std::vector<uint64_t> capturesSince(size_t from) {
    std::lock_guard<std::mutex> g(eventsLock);
    return {captures.begin() + static_cast<long>(std::min(from, captures.size())), captures.end()};
}
std::vector<int> gimbalCommands() {
    std::lock_guard<std::mutex> g(eventsLock);
    return gimbal;
}

void setHeight(float metres) {
    TiffScope cache;
    peripheralCache.tiff_comcu.mcu_baro.agl_altitude = metres;
}
void setPosition(double lat, double lon) {
    TiffScope cache;
    peripheralCache.tiff_dls.dls_gps.gps_latitude = static_cast<int32_t>(lat * 1e7);
    peripheralCache.tiff_dls.dls_gps.gps_longitude = static_cast<int32_t>(lon * 1e7);
}

// The coprocessor requests sent so far, as code and payload.
std::vector<std::pair<uint8_t, Bytes>> coRequests() {
    std::lock_guard<std::mutex> g(apitest::wire().lock);
    std::vector<std::pair<uint8_t, Bytes>> out;
    for (const Bytes &f : apitest::wire().sent)
        if (f.size() >= 15) out.emplace_back(f[6], Bytes(f.begin() + 11, f.end() - 4));
    return out;
}
Bytes typeValue(uint8_t type, float value) {
    Bytes b{type, 0, 0, 0, 0};
    memcpy(b.data() + 1, &value, 4);
    return b;
}
// Waits until the coprocessor has received the request (code, payload) after the first `after` ones.
bool coReceives(size_t after, uint8_t code, const Bytes &payload) {
    return waitFor([&] {
        const auto r = coRequests();
        for (size_t i = after; i < r.size(); ++i)
            if (r[i].first == code && r[i].second == payload) return true;
        return false;
    });
}

// Captures during ms of the programs' clock.
size_t capturesDuring(uint64_t ms) {
    const size_t before = captureCount();
    zelSleepMs(ms);
    return captureCount() - before;
}

std::vector<uint64_t> intervals(const std::vector<uint64_t> &t) {
    std::vector<uint64_t> d;
    for (size_t i = 1; i < t.size(); ++i) d.push_back(t[i] - t[i - 1]);
    return d;
}
uint64_t median(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(ModeThread, StartsBySettingTheCoprocessorsSyncAndStoppingItsTriggerOutput) {
    EXPECT_TRUE(coReceives(0, API_CMD_SET_MCU_SYNC, typeValue(2, 1.5f)));
    EXPECT_TRUE(coReceives(0, API_CMD_SET_MCU_TRIGGER_TYPE, typeValue(3, 0)));
    EXPECT_EQ(getTriMode(nullptr), TRI_MODE_OFF);
}

TEST(ModeThread, TimerFiresAtItsInterval) {
    struct Case {
        float interval;
        uint64_t periodMs;
    };
    for (const Case c : {Case{0.5f, 500}, Case{0, 1000}}) {
        SCOPED_TRACE(c.interval);
        const size_t requests = coRequests().size();
        const size_t from = captureCount();
        float arg[2] = {c.interval, 0};
        EXPECT_EQ(setTriMode(TRI_MODE_TIME, arg), 616);
        ASSERT_TRUE(waitFor([&] { return captureCount() >= from + 6; }));
        // The first capture comes at once; the request itself arrives between two of them.
        const std::vector<uint64_t> d = intervals(capturesSince(from + 1));
        EXPECT_GE(*std::min_element(d.begin(), d.end()), c.periodMs - 5);
        // Room for a loaded host, yet 0.5 s never passes for 1 s.
        EXPECT_LT(median(d), c.periodMs * 9 / 5);
        // The timer mode keeps the coprocessor's own trigger output off.
        EXPECT_TRUE(coReceives(requests, API_CMD_SET_MCU_TRIGGER_TYPE, typeValue(3, 0)));
        EXPECT_EQ(getTriMode(nullptr), TRI_MODE_TIME);
    }
}

TEST(ModeThread, TimerCapturesOnlyAboveTheMinimumAltitudeLessThreeMetres) {
    float arg[2] = {0.2f, 50};
    setHeight(47);
    EXPECT_EQ(setTriMode(TRI_MODE_TIME, arg), 616);
    modeConfigInfo info{};
    ASSERT_TRUE(waitFor([&] { return getTriMode(&info) == TRI_MODE_TIME && info.time_mode.fLowLtdHeight == 50; }));
    capturesDuring(400);
    EXPECT_EQ(capturesDuring(2000), 0u) << "at 47 m";
    setHeight(47.1f);
    const size_t before = captureCount();
    EXPECT_TRUE(waitFor([&] { return captureCount() >= before + 3; })) << "at 47.1 m";

    setTimerTrggerPauseFlag(1);
    capturesDuring(400);
    EXPECT_EQ(capturesDuring(2000), 0u) << "paused by the web live view";
    setTimerTrggerPauseFlag(0);
    const size_t resumed = captureCount();
    EXPECT_TRUE(waitFor([&] { return captureCount() > resumed; }));
}

TEST(ModeThread, OverlapCapturesOnceTheCameraHasFlownTheTriggerDistance) {
    setHeight(100);
    setPosition(30.0, 120.0);
    const size_t requests = coRequests().size();
    float arg[2] = {80, 100};
    EXPECT_EQ(setTriMode(TRI_MODE_OVLP, arg), 616);
    ASSERT_TRUE(waitFor([] { return getTriMode(nullptr) == TRI_MODE_OVLP; }));
    EXPECT_NEAR(distanceARB, 14.5728, 1e-3);
    EXPECT_TRUE(waitFor([] { return !gimbalCommands().empty() && gimbalCommands().back() == 1; }));
    EXPECT_TRUE(coReceives(requests, API_CMD_SET_MCU_TRIGGER_TYPE, typeValue(3, 0)));
    capturesDuring(300);

    struct Step {
        float height;
        double lat;
        size_t captures;  // once the camera has reached the position
    };
    constexpr Step steps[] = {
        {100, 30.0001, 0},  // 11.1 m: short of 14.57 m
        {100, 30.0002, 1},  // 22.3 m from the start: one capture, here the new start
        {100, 30.0002, 0},
        {9, 30.0010, 0},    // far enough, but below 10 m
        {11, 30.0010, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.height << " m, latitude " << s.lat);
        const size_t before = captureCount();
        setHeight(s.height);
        setPosition(s.lat, 120.0);
        if (s.captures > 0) {
            EXPECT_TRUE(waitFor([&] { return captureCount() == before + s.captures; }));
        }
        EXPECT_EQ(capturesDuring(1000), 0u) << "nothing more while the camera stays";
    }
}

TEST(ModeThread, ExternalModeSendsTheTypeAndThresholdAndOffStopsEverything) {
    size_t requests = coRequests().size();
    float arg[2] = {2, 3.5f};
    EXPECT_EQ(setTriMode(TRI_MODE_EXT, arg), 616);
    EXPECT_TRUE(coReceives(requests, API_CMD_SET_MCU_TRIGGER_TYPE, typeValue(2, 3.5f)));
    modeConfigInfo info{};
    EXPECT_EQ(getTriMode(&info), TRI_MODE_EXT);
    EXPECT_EQ(info.out_mode.cSignalTrigType, 2);
    EXPECT_EQ(capturesDuring(1000), 0u);

    requests = coRequests().size();
    EXPECT_EQ(setTriMode(TRI_MODE_OFF, nullptr), 616);
    EXPECT_TRUE(coReceives(requests, API_CMD_SET_MCU_TRIGGER_TYPE, typeValue(3, 0)));
    EXPECT_TRUE(waitFor([] { return gimbalCommands().back() == 0; }));
    EXPECT_EQ(getTriMode(nullptr), TRI_MODE_OFF);
    EXPECT_EQ(capturesDuring(1000), 0u);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The coprocessor link is a channel whose frames the test keeps; nobody answers, so each request
    // is sent twice and fails, and the modes run on.
    apitest::LinkOptions o;
    o.deviceType = vex2207::API_HSI;
    auto *co = new apitest::Link(vex2207Settings, o);
    coProtocolHandle = co->ch;
    auto *root = new ScopedRoot;
    buildCameraRoot(root->path(), "VEX2207");
    registerSettingsDbs(vex2207Settings);
    zelSetTimeScale(kScale);
    config.syncSignalType = 2;
    static triggerConfigInfo info = {3450, 4224, 2000, true, true, recordGimbal, recordCapture};
    if (startModeSwitchThread(&info) != 0) return 1;
    const int result = RUN_ALL_TESTS();
    fflush(stdout);
    _exit(result);
}

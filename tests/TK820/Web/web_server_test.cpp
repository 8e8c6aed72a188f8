// The web backend's requests that reach the microcontrollers, on the test channel that stands for both
// links (no server runs: the replies go nowhere), and the flight prediction's counts at their edges.
#include "Web/web_server.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "../Mcu/mcu_link_fixture.h"

using namespace tkmcu;

namespace {

int request(const char *text) {
    std::string copy = text;
    return parseWebCmd(copy.data());
}

TEST(Tk820WebBackend, ImuCalibrationAndSyncSignalReachTheMicrocontrollers) {
    McuLink link;
    dlsConnectStatus.store(0);
    const Served start = serve(link, [] { return request(R"({"cmd":"startImuCalibration"})"); }, {{0, CO, 0xE2, {0, 0, 0, 0, 0}}});
    ASSERT_EQ(start.frames.size(), 1u);
    EXPECT_EQ(withoutSeq(start.frames[0]), withoutSeq(requestFrame(0xE2, {1})));
    const Served stop = serve(link, [] { return request(R"({"cmd":"closeImuCalibration"})"); }, {{0, CO, 0xE2, {0, 0, 0, 0, 0}}});
    ASSERT_EQ(stop.frames.size(), 1u);
    EXPECT_EQ(withoutSeq(stop.frames[0]), withoutSeq(requestFrame(0xE2, {0})));
    // The type and 1.5 as a float.
    const Served sync = serve(link, [] { return request(R"({"setSyncSignalType":"3"})"); }, {{0, CO, 0xE3, {1}}});
    ASSERT_GE(sync.frames.size(), 1u);
    EXPECT_EQ(withoutSeq(sync.frames[0]), withoutSeq(requestFrame(0xE3, {0x03, 0x00, 0x00, 0xC0, 0x3F})));
}

// Counts come from quotients of outside values: none may be converted from an infinite, negative or
// too large number.
TEST(Tk820WebBackend, FlightPredictionCountsAtTheirEdges) {
    struct Case {
        const char *name;
        float h, v;
        int area;
        float f, s;
        int captureTimes;
    };
    const Case cases[] = {
        {"the example", 100, 10, 1000000, 80, 70, 2628},
        {"no speed", 100, 0, 1000000, 80, 70, 0},
        {"negative speed", 100, -5, 1000000, 80, 70, 0},
        {"height 0", 0, 10, 1000000, 80, 70, 0},
        {"overlap 100", 100, 10, 1000000, 100, 70, 0},
        {"overlap above 100", 100, 10, 1000000, 80, 150, 0},
        {"negative area", 100, 10, -1000000, 80, 70, 0},
        {"a tiny footprint over the largest area", 1e-30f, 10, INT_MAX, 0, 0, INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FlightPrediction p = predictFlight(c.h, c.v, c.area, c.f, c.s, false);
        EXPECT_EQ(p.captureTimes, c.captureTimes);
        EXPECT_EQ(p.imgCount, c.captureTimes == INT_MAX ? INT_MAX : c.captureTimes * 6);
        if (c.captureTimes == 0) {
            EXPECT_EQ(p.flightTime, 0);
            EXPECT_EQ(p.storageCapacity, 0);
        }
    }
    const FlightPrediction six = predictFlight(100, 10, 1000000, 80, 70, false);
    EXPECT_FLOAT_EQ(six.storageCapacity, 15768.0f * 6 / 1024);
}

}  // namespace

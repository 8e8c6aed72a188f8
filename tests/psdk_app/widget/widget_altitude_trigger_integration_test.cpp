// The automatic capture by altitude started by psdkInit on a simulated camera, on a flight that climbs
// through the scan height, hovers 6 m above it, climbs on, and comes back down. The tasks run for
// good: one process, one flight.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../psdk_fixture.h"
#include "util/zel_clock.h"
#include "widget/test_widget.h"

namespace {

using psdksim::action;

// Height above home (50 m) at simulated seconds: up to 92 m, through the start distance at 1 m/s,
// quickly to 106 m and a hover there (6 m off: capture stays on), through 107 m at 1 m/s, down to
// 105.5 m and a hover (no new start), then down through 105 m at 1 m/s.
constexpr const char *kProfile =
    "t,lat,lon,alt,heading,pitch,roll,status\n"
    "0,30,120,50,0,0,0,1\n"
    "2,30,120,50,0,0,0,2\n"
    "10,30,120,142,0,0,0,2\n"
    "16,30,120,148,0,0,0,2\n"
    "17,30,120,156,0,0,0,2\n"
    "21,30,120,156,0,0,0,2\n"
    "24,30,120,159,0,0,0,2\n"
    "25,30,120,159,0,0,0,2\n"
    "27,30,120,155.5,0,0,0,2\n"
    "31,30,120,155.5,0,0,0,2\n"
    "35,30,120,151.5,0,0,0,2\n";
constexpr double kFlightEnd = 37.0;

double heightAt(uint64_t simUs) {
    std::vector<uint8_t> v = psdksim::profileValue(DJI_FC_SUBSCRIPTION_TOPIC_ALTITUDE_FUSED, simUs / 1e6);
    float alt = 0;
    memcpy(&alt, v.data(), sizeof alt);
    return alt - 50.0;
}

class AltitudeTrigger : public testing::Test {
protected:
    static void SetUpTestSuite() {
        aircraft = new psdktest::Aircraft([](psdksim::Config &c) {
            c.aircraftType = DJI_AIRCRAFT_TYPE_M350_RTK;
            c.timeScale = 10;
            c.flightProfile = "climb.csv";
        });
        aircraft->leaveRunning();
        zeltest::writeFile(aircraft->out("climb.csv"), kProfile);
        ASSERT_TRUE(aircraft->layOutCamera({"trigger.FlyAltitude=100.000000", "trigger.RefFlyVelocity=5.000000"}));
        // Only the telemetry and the widgets: the data channel, the camera and the XPort stay out.
        for (const char *rule : {"fail DjiLowSpeedDataChannel_Init 255 next 1", "fail DjiPayloadCamera_Init 255 next 1",
                                 "fail DjiXPort_Init 255 next 1"})
            ASSERT_EQ(action(rule), "ok");
        // The XPort mode is chosen on the stopped clock: the flight starts below the start distance
        // however long the host takes to get here.
        {
            zeltest::SteppedClock stepped;
            ASSERT_EQ(psdkInit(), 0);
            ASSERT_EQ(psdktest::logCount("widget sample init error"), 1u) << "the data channel's line only";
            ASSERT_EQ(isAutoTrigger, 1);
            ASSERT_EQ(action("widget 1 1"), "ok");
            ASSERT_LT(psdksim::simTimeUs(), 10000000u) << "the mode must be chosen below the start distance";
        }
    }
    static inline psdktest::Aircraft *aircraft = nullptr;
};

}  // namespace

// With the XPort mode chosen before the climb, the capture opens within 4 m of the scan height, stays
// open 6 m above it, closes from 7 m, and does not open again 5.5 m above it; it opens once more
// within 4 m.
TEST_F(AltitudeTrigger, CaptureFollowsTheFlight) {
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::simTimeUs() > kFlightEnd * 1e6; }, std::chrono::seconds(30)));

    std::vector<capture::Event> events = capture::events();
    std::vector<std::string> order;
    for (const capture::Event &e : events) order.push_back(e.what + " " + std::to_string(e.value));
    ASSERT_EQ(order, (std::vector<std::string>{"setHsiCaptureSaveFlag 1", "startSaveImage 1", "startSaveImage 0",
                                               "setHsiCaptureSaveFlag 0", "setHsiCaptureSaveFlag 1",
                                               "startSaveImage 1"}));
    // The task looks once a second and the telemetry is at most 0.1 s old: at 1 m/s the height at
    // each switch lies within a metre past its threshold.
    const uint64_t on = events[0].simUs, off = events[2].simUs, again = events[4].simUs;
    EXPECT_GT(heightAt(on), 94.8);
    EXPECT_LT(heightAt(on), 96.9);
    EXPECT_GT(off, 21000000u) << "the hover 6 m above kept the capture";
    EXPECT_GT(heightAt(off), 106.8);
    EXPECT_LT(heightAt(off), 108.9);
    EXPECT_GT(again, 31000000u) << "5.5 m above opened nothing";
    EXPECT_LT(heightAt(again), 105.2);
    EXPECT_GT(heightAt(again), 103.1);
}

// The widget task reads the sensor through the simulated board until the process ends.
int main(int argc, char **argv) {
    psdktest::runAllTestsAndExit(argc, argv);
}

// The pilot-app widgets started by psdkInit on a simulated camera, with the flight telemetry running:
// the handler list the app gets, the pilot's entries as the app checks them, the floating window
// once a simulated second, and the automatic capture by altitude on a flight that climbs through
// the scan height, hovers 6 m above it, climbs on, and comes back down. The tasks run for good: one
// process, one flight.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../psdk_fixture.h"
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

class WidgetFlight : public testing::Test {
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
        ASSERT_EQ(psdkInit(), 0);
        ASSERT_EQ(psdktest::logCount("widget sample init error"), 1u) << "the data channel's line only";
    }
    static inline psdktest::Aircraft *aircraft = nullptr;
};

}  // namespace

TEST_F(WidgetFlight, TheAppGetsSeventeenWidgetsOfTheLayoutsTypes) {
    psdksim::WidgetRegistration r = psdksim::widgetRegistration();
    ASSERT_EQ(r.handlers.size(), 17u);
    ASSERT_TRUE(r.layouts[0] && r.layouts[1]);
    // Switch, list, integer box, button by index.
    const std::string types = "SLSILIBSIILSLILIB";
    for (uint32_t i = 0; i < 17; ++i) {
        const T_DjiWidgetHandlerListItem &h = r.handlers[i];
        EXPECT_EQ(h.widgetIndex, i);
        EXPECT_EQ("?BS?LI"[h.widgetType], types[i]) << i;
        EXPECT_EQ(h.SetWidgetValue, DjiTestWidget_SetWidgetValue);
        EXPECT_EQ(h.GetWidgetValue, DjiTestWidget_GetWidgetValue);
        EXPECT_EQ(h.userData, nullptr);
    }
    EXPECT_EQ(psdksim::journal("DjiWidget_RegUiConfigByDirPath").back().args,
              "\"language\":1,\"screen\":0,\"dir\":\"" + aircraft->root() + "/opt/zel/app/widget_file/cn_big_screen\"");
}

// What the app lets through reaches the handlers and shows in the app's next read; the height is
// held to 10-500 m.
TEST_F(WidgetFlight, PilotEntriesShowInTheAppsView) {
    EXPECT_EQ(action("widget 3 1001").substr(0, 6), "error ");
    EXPECT_EQ(action("widget 4 6").substr(0, 6), "error ");
    ASSERT_EQ(action("widget 3 900"), "ok");
    EXPECT_TRUE(zeltest::waitFor([] { return psdksim::widgetValue(3) == 500; }));
    ASSERT_EQ(action("widget 3 100"), "ok");
    ASSERT_EQ(action("button 6"), "ok");
    EXPECT_EQ(recordFlyHeight, 100);
    EXPECT_TRUE(zeltest::waitFor([] { return psdksim::widgetValue(3) == 100; }));
}

TEST_F(WidgetFlight, FloatingWindowOnceASecond) {
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::floatingHistory().size() >= 4; }));
    std::vector<psdksim::FloatingText> texts = psdksim::floatingHistory();
    for (size_t i = 1; i < texts.size(); ++i) EXPECT_GE(texts[i].simUs - texts[i - 1].simUs, 1000000u) << i;
    EXPECT_EQ(texts.back().text.rfind("Camera Status: ", 0), 0u);
    std::string file = zeltest::readFile(aircraft->out("floating_window.jsonl"));
    EXPECT_NE(file.find("\"language\":0,\"text\":\"Camera Status: "), std::string::npos);
}

// With an XPort mode chosen the capture opens within 4 m of the scan height, stays open 6 m above
// it, closes from 7 m, and does not open again 5.5 m above it; it opens once more within 4 m.
TEST_F(WidgetFlight, AltitudeTriggerFollowsTheFlight) {
    ASSERT_EQ(isAutoTrigger, 1);
    ASSERT_EQ(action("widget 1 1"), "ok");
    ASSERT_LT(psdksim::simTimeUs(), 10000000u) << "the mode must be chosen below the start distance";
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

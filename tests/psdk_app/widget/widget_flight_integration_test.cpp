// The pilot-app widgets started by psdkInit on a simulated camera, with the flight telemetry running:
// the handler list the app gets, the pilot's entries as the app checks them, and the floating window
// once a simulated second. The tasks run for good: one process, one flight (the automatic capture by
// altitude flies its own, widget_altitude_trigger_integration_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../psdk_fixture.h"
#include "widget/test_widget.h"

namespace {

using psdksim::action;

class WidgetFlight : public testing::Test {
protected:
    static void SetUpTestSuite() {
        aircraft = new psdktest::Aircraft([](psdksim::Config &c) {
            c.aircraftType = DJI_AIRCRAFT_TYPE_M350_RTK;
            c.timeScale = 10;
        });
        aircraft->leaveRunning();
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

// The widget task reads the sensor through the simulated board until the process ends.
int main(int argc, char **argv) {
    psdktest::runAllTestsAndExit(argc, argv);
}

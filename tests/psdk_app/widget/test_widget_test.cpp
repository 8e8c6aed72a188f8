// The pilot-app widgets through their handlers and one task pass at a time, on a simulated aircraft
// and board: the start-up and each of its failures, the line rate and FPGA configuration derived
// from height, speed and binning, the clamps, the locks of an XPort mode, the XPort commands and
// capture switches, the sweeps, the entered angles, the automatic capture by altitude, and the
// floating window's texts. No start-up gets as far as the widget task here: each pass is the test's.
#include "widget/test_widget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "../psdk_fixture.h"
#include "get_image_hsi/get_image_hsi.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/image_save_dat.h"
#include "status_monitor/status_monitor.h"
#include "web_backend_hsi/web_backend_hsi.h"
#include "xport/test_payload_xport.h"

namespace {

using psdksim::action;
using psdktest::logCount;

// The app's widget types by index.
constexpr E_DjiWidgetType kTypes[17] = {
    DJI_WIDGET_TYPE_SWITCH,        DJI_WIDGET_TYPE_LIST,          DJI_WIDGET_TYPE_SWITCH, DJI_WIDGET_TYPE_INT_INPUT_BOX,
    DJI_WIDGET_TYPE_LIST,          DJI_WIDGET_TYPE_INT_INPUT_BOX, DJI_WIDGET_TYPE_BUTTON, DJI_WIDGET_TYPE_SWITCH,
    DJI_WIDGET_TYPE_INT_INPUT_BOX, DJI_WIDGET_TYPE_INT_INPUT_BOX, DJI_WIDGET_TYPE_LIST,   DJI_WIDGET_TYPE_SWITCH,
    DJI_WIDGET_TYPE_LIST,          DJI_WIDGET_TYPE_INT_INPUT_BOX, DJI_WIDGET_TYPE_LIST,   DJI_WIDGET_TYPE_INT_INPUT_BOX,
    DJI_WIDGET_TYPE_BUTTON};

void set(uint32_t index, int32_t value) {
    ASSERT_EQ(DjiTestWidget_SetWidgetValue(kTypes[index], index, value, nullptr), DJI_RC_SUCCESS);
}

int32_t get(uint32_t index) {
    int32_t v = 12345;
    EXPECT_EQ(DjiTestWidget_GetWidgetValue(kTypes[index], index, &v, nullptr), DJI_RC_SUCCESS);
    return v;
}

// The records the widgets posted to the acquisition's reconfiguration box and the XPort's command
// box since the last look (both boxes are the test's).
std::vector<FpgaCfg> fpgaPosts() {
    std::vector<FpgaCfg> out;
    FpgaCfg c;
    while (fetchMsgByWait(&fpgaMsgthreadMsgBoxHandle, &c, sizeof c, 0) == static_cast<int>(sizeof c)) out.push_back(c);
    return out;
}

std::vector<uint32_t> xportCommands() {
    std::vector<uint32_t> out;
    MsgBoxCmdMsgInfo m;
    while (fetchMsgByWait(&threadXportMsgSwitchBoxHandle, &m, sizeof m, 0) == static_cast<int>(sizeof m))
        out.push_back(m.msgCmd);
    return out;
}

// "setHsiCaptureSaveFlag 1" ... in order, and the simulated time between the first two.
std::vector<std::string> switches() {
    std::vector<std::string> out;
    for (const capture::Event &e : capture::events()) out.push_back(e.what + " " + std::to_string(e.value));
    return out;
}

uint64_t firstGapUs() {
    std::vector<capture::Event> e = capture::events();
    return e.size() < 2 ? 0 : e[1].simUs - e[0].simUs;
}

// A register of the line sensor's FPGA as the device holds it, and a 16-bit pair of them.
int fpgaByte(const std::string &name) {
    for (const zeldev::FpgaRegister &r : zeldev::lineFpgaRegisters())
        if (r.name == name) return zeldev::i2cPeek(3, 0x78, r.address);
    ADD_FAILURE() << "no register " << name;
    return -1;
}

int fpgaRegister(const std::string &name) {
    return fpgaByte(name + "_H") << 8 | fpgaByte(name + "_L");
}

// Height, binning list item and speed (0.1 m/s) entered, then the apply button.
void applyScan(int32_t height, int32_t binningItem, int32_t speedTenths) {
    set(3, height);
    set(4, binningItem);
    set(5, speedTenths);
    set(6, 1);
}

void setAltitude(float metres) {
    TiffScope lock;
    peripheralCache.tiff_comcu.mcu_baro.agl_altitude = metres;
}

class Widgets : public testing::Test {
protected:
    static void SetUpTestSuite() {
        aircraft = new psdktest::Aircraft([](psdksim::Config &c) { c.timeScale = 50; });
        ASSERT_TRUE(aircraft->layOutCamera({"trigger.FlyAltitude=120.000000", "trigger.RefFlyVelocity=4.500000"}));
        zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
        ASSERT_GE(createMsgBox(&fpgaMsgthreadMsgBoxHandle), 0);
        ASSERT_GE(createMsgBox(&threadXportMsgSwitchBoxHandle), 0);
        // psdkInit's own widget start-up stops at the SDK's widget init.
        ASSERT_EQ(aircraft->startQuiet(), 0);
        ASSERT_EQ(logCount("Dji test widget init error, stat = 0x000000FF"), 1u);
    }
    static void TearDownTestSuite() {
        zeldev::resetBoard();
        delete aircraft;
    }

    void SetUp() override {
        xportMode = 0;
        isAutoGrayFlag = 0;
        isAutoTrigger = 1;
        manulSetFlag = 0;
        isMoving = false;
        startSaveImage(0);
        set(7, 0);
        fpgaPosts();
        xportCommands();
        capture::clear();
    }

    static inline psdktest::Aircraft *aircraft = nullptr;
};

}  // namespace

// Each step that fails stops the start-up with its code and its line; what comes before the SDK's
// first widget call is done whatever follows.
TEST_F(Widgets, StartUpTakesTheScanSettingsAndStopsAtTheFirstFailingStep) {
    struct Case {
        const char *rule;
        T_DjiReturnCode code;
        const char *line;
    };
    const Case cases[] = {
        {"fail DjiWidget_Init 236 next 1", 236, "Dji test widget init error, stat = 0x000000EC"},
        {"fail DjiWidget_RegDefaultUiConfigByDirPath 227 next 1", 227, "Add default widget ui config error, stat = 0x000000E3"},
        {"fail DjiWidget_RegUiConfigByDirPath 258 next 1 arg 0", 258, "Add widget ui config error, stat = 0x00000102"},
        {"fail DjiWidget_RegUiConfigByDirPath 228 next 1 arg 1", 228, "Add widget ui config error, stat = 0x000000E4"},
        {"fail DjiWidget_RegHandlerList 255 next 1", 255, "Set widget handler list error, stat = 0x000000FF"},
    };
    config.frameRate = 60;
    config.spatialSpectral = 4;
    config.storageSizeType = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_EQ(action(c.rule), "ok");
        size_t before = logCount(c.line);
        zeltest::CaptureStdout out;
        EXPECT_EQ(DjiTest_WidgetStartService(), c.code);
        EXPECT_EQ(logCount(c.line), before + 1);
        if (c.code != 236) {
            EXPECT_NE(out.text().find("DjiUser widget path:" + aircraft->root() + "/opt/zel/app/\n"),
                      std::string::npos);
            EXPECT_NE(out.text().find("DjiUser tempPath path:" + aircraft->root() +
                                      "/opt/zel/app/widget_file/en_big_screen\n"),
                      std::string::npos);
        }
    }
    // The camera root's layouts passed where nothing refused them; no handler list was taken.
    psdksim::WidgetRegistration r = psdksim::widgetRegistration();
    ASSERT_TRUE(r.defaultLayout && r.layouts[0] && r.layouts[1]);
    EXPECT_EQ(r.layouts[1]->at(1).items, 4u);
    EXPECT_TRUE(r.handlers.empty());

    EXPECT_EQ(frameRate, 60);
    EXPECT_EQ(exp_max_time, 16);
    EXPECT_EQ(currentBinningType, 4);
    EXPECT_EQ(maxFrameRate, 50);
    EXPECT_EQ(datSizeType, 2);
    EXPECT_EQ(flyHeight, 120);
    EXPECT_EQ(recordFlyHeight, 120);
    EXPECT_FLOAT_EQ(flySpeed, 4.5f);
    EXPECT_FLOAT_EQ(recordFlySpeed, 4.5f);
    EXPECT_FLOAT_EQ(maxFlySpeed, 50 * 3.45f * 120 * 4 / 20000);
    EXPECT_EQ(xportPitchAngle1, 90);
    EXPECT_EQ(xportPitchAngle2, 90);

    // The longest exposure follows the configured line rate; a rate of 0 takes the register's limit.
    const std::pair<int, int> limits[] = {{60, 16}, {20, 49}, {120, 8}, {0, 62}};
    for (auto [rate, ms] : limits) {
        config.frameRate = static_cast<uint8_t>(rate);
        ASSERT_EQ(action("fail DjiWidget_Init 255 next 1"), "ok");
        EXPECT_EQ(DjiTest_WidgetStartService(), 255u);
        EXPECT_EQ(exp_max_time, ms) << rate;
    }

    // A configured directory takes the place of "/opt/zel/app/".
    ASSERT_EQ(DjiTest_WidgetSetConfigFilePath("/opt/zel/other/"), DJI_RC_SUCCESS);
    EXPECT_EQ(DjiTest_WidgetStartService(), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(psdksim::journal("DjiWidget_RegDefaultUiConfigByDirPath").back().args,
              "\"dir\":\"" + aircraft->root() + "/opt/zel/other/widget_file/en_big_screen\"");
    ASSERT_EQ(DjiTest_WidgetSetConfigFilePath("/opt/zel/app/"), DJI_RC_SUCCESS);
    EXPECT_EQ(DjiTest_WidgetSetConfigFilePath(nullptr), DJI_RC_INVALID_PARAMETER);
}

// Height, speed and binning give the line rate (capped at the binning's maximum), the speed that
// rate covers, the exposure limit and the FPGA configuration.
TEST_F(Widgets, ApplyGivesTheLineRateSpeedAndExposureLimit) {
    struct Case {
        int32_t height, item, speedTenths;
        uint8_t binning;
        int rate;
        float speed, maxSpeed;
        uint16_t expMs;
    };
    const Case cases[] = {
        // 5 m/s at 100 m needs 72 lines/s; binning 4 gives 50, which covers 3.45 m/s.
        {100, 2, 50, 4, 50, 3.45f, 3.45f, 19},
        {100, 1, 21, 3, 60, 2.07f, 2.76f, 16},
        {100, 0, 7, 2, 20, 0.69f, 1.725f, 49},
        // 0.2 m/s at 500 m with spatial binning 4 is less than one line a second.
        {500, 2, 2, 4, 0, 0.0f, 17.25f, 62},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " m, item " << c.item << ", " << c.speedTenths);
        minHeight = 10;
        config.manuExposure = 1;
        applyScan(c.height, c.item, c.speedTenths);
        EXPECT_EQ(frameRate, c.rate);
        EXPECT_EQ(maxFrameRate, frameRate_max[c.binning]);
        EXPECT_NEAR(flySpeed, c.speed, 1e-5);
        EXPECT_NEAR(maxFlySpeed, c.maxSpeed, 1e-5);
        EXPECT_EQ(exp_max_time, c.expMs);
        std::vector<FpgaCfg> posts = fpgaPosts();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].binningType, c.binning);
        EXPECT_EQ(posts[0].frameRate, c.rate);
        EXPECT_EQ(posts[0].flyHeight, c.height);
        EXPECT_EQ(posts[0].minHeight, 10);
        EXPECT_NEAR(posts[0].flySpeed, c.speed, 1e-5);
        EXPECT_EQ(recordFlyHeight, c.height);
        EXPECT_EQ(recordBinningType, c.binning);
        EXPECT_FLOAT_EQ(recordFlySpeed, flySpeed);
        EXPECT_EQ(mannulMode, 0);
        EXPECT_EQ(config.manuExposure, 0);
    }
    EXPECT_EQ(get(5), 0);
    applyScan(100, 2, 50);
    EXPECT_EQ(get(5), 34);  // 3.45 m/s in tenths, truncated

    // Only a press (1) with no XPort mode and no manual capture running applies anything.
    set(6, 0);
    manulSetFlag = 1;
    set(6, 1);
    manulSetFlag = 0;
    xportMode = 2;
    set(6, 1);
    EXPECT_EQ(fpgaPosts().size(), 1u);
}

TEST_F(Widgets, ClampsAndIgnoredValues) {
    const std::pair<int32_t, int32_t> heights[] = {{5, 10}, {900, 500}, {250, 250}, {-3, 10}};
    for (auto [in, stored] : heights) {
        set(3, in);
        EXPECT_EQ(get(3), stored) << in;
    }
    const std::pair<int32_t, int32_t> speeds[] = {{1, 2}, {0, 2}, {-40, 2}, {125, 125}};
    for (auto [in, shown] : speeds) {
        set(5, in);
        EXPECT_EQ(get(5), shown) << in;
    }
    set(4, 5);
    EXPECT_EQ(currentBinningType, 7);
    for (int32_t ignored : {6, -1, -2, INT32_MIN}) {
        set(4, ignored);
        EXPECT_EQ(currentBinningType, 7) << ignored;
    }
    set(4, 0);
    EXPECT_EQ(get(4), 0);
    EXPECT_EQ(currentBinningType, 2);

    // Gain and exposure time reach the sensor only in manual exposure, the gain at most 20 (a count
    // of 260 tenths of a dB), the time at most the limit of the line rate (19 ms at 50 lines/s).
    applyScan(100, 2, 50);
    const int gainBefore = fpgaRegister("MANUAL_GAIN");
    set(8, 5);
    EXPECT_EQ(fpgaRegister("MANUAL_GAIN"), gainBefore);
    set(7, 1);
    set(8, 50);
    set(9, 100);
    EXPECT_EQ(fpgaRegister("MANUAL_GAIN"), 260);
    EXPECT_EQ(fpgaRegister("MANUAL_TIME"), 2500);  // 19 ms in 7.6 us counts
    // The shown values are 0 until the sensor is read back.
    EXPECT_EQ(get(8), 0);
    EXPECT_EQ(get(9), 0);
    DjiTest_WidgetTaskPass();
    EXPECT_EQ(get(7), 1);
    EXPECT_EQ(get(8), 20);
    EXPECT_EQ(get(9), 19);
    set(7, 0);
    EXPECT_EQ(fpgaByte("FUNC_CONTROL") & 1, 1) << "automatic exposure again";
}

// An XPort mode locks widgets 3-10: each shows a placeholder, nothing reaches the sensor, the FPGA or
// the storage settings, and the task's next pass puts the applied values back.
TEST_F(Widgets, AnXPortModeLocksTheScanAndExposureWidgets) {
    applyScan(150, 3, 30);
    config.storageSizeType = 1;
    config.manuExposure = 0;
    fpgaPosts();
    set(1, 1);
    ASSERT_EQ(xportMode, 1);
    const int funcBefore = fpgaByte("FUNC_CONTROL"), gainBefore = fpgaRegister("MANUAL_GAIN");
    const std::pair<uint32_t, int32_t> placeholders[] = {{3, 0}, {4, -2}, {5, 0}, {7, -1},
                                                         {8, 0}, {9, 0},  {10, 100}};
    for (auto [index, shown] : placeholders) {
        set(index, index == 7 ? 1 : 3);
        EXPECT_EQ(get(index), shown) << index;
    }
    set(6, 1);
    set(0, 1);
    EXPECT_TRUE(fpgaPosts().empty());
    EXPECT_EQ(fpgaByte("FUNC_CONTROL"), funcBefore);
    EXPECT_EQ(fpgaRegister("MANUAL_GAIN"), gainBefore);
    EXPECT_EQ(config.storageSizeType, 1);
    EXPECT_EQ(isAutoGrayFlag, 0);

    DjiTest_WidgetTaskPass();
    EXPECT_EQ(get(3), 150);
    EXPECT_EQ(get(4), 3);
    EXPECT_EQ(get(5), 28);  // 3 m/s needs 28.98 lines/s, which cover 2.898 m/s
    EXPECT_EQ(get(7), 0);
    EXPECT_EQ(get(10), 1);
    EXPECT_NE(get(9), 0);
    EXPECT_EQ(minHeight, recordMinHeight);
}

// The placeholders of locked widgets are only shown: when the mode drops to 0 within the same second,
// the next apply and the exposure switch take the values last set while unlocked, never a 0.
TEST_F(Widgets, PlaceholdersNeverReachTheSensor) {
    applyScan(150, 3, 30);
    const std::vector<FpgaCfg> applied = fpgaPosts();
    ASSERT_EQ(applied.size(), 1u);
    set(7, 1);
    set(8, 10);
    ASSERT_EQ(fpgaRegister("MANUAL_GAIN"), 200);  // 20 dB
    const int time = fpgaRegister("MANUAL_TIME");
    set(1, 1);
    for (uint32_t index : {3u, 4u, 5u, 8u, 9u}) set(index, 3);
    EXPECT_EQ(get(3), 0);
    set(1, 0);
    set(6, 1);
    std::vector<FpgaCfg> posts = fpgaPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].binningType, applied[0].binningType);
    EXPECT_EQ(posts[0].flyHeight, 150);
    EXPECT_EQ(posts[0].frameRate, applied[0].frameRate);
    EXPECT_FLOAT_EQ(posts[0].flySpeed, applied[0].flySpeed);
    set(7, 1);
    EXPECT_EQ(fpgaRegister("MANUAL_GAIN"), 200) << "not the 0 shown after the gain was set";
    EXPECT_EQ(fpgaRegister("MANUAL_TIME"), time);
}

// A negative exposure time is no time: it would pass the cap and wrap in the register.
TEST_F(Widgets, ExposureTimeOutOfRangeIsIgnored) {
    applyScan(100, 2, 50);
    set(7, 1);
    set(9, 10);
    const int time = fpgaRegister("MANUAL_TIME");
    for (int32_t v : {-1, -5, INT32_MIN}) {
        set(9, v);
        EXPECT_EQ(fpgaRegister("MANUAL_TIME"), time) << v;
    }
}

// Choosing mode v posts XPort command 2 x v; a grey sweep or a move running refuses the choice, and
// mode 0 ends a capture that runs.
TEST_F(Widgets, XPortModePostsTwiceItsNumber) {
    for (int32_t v : {0, 1, 2, 3}) {
        set(1, v);
        EXPECT_EQ(xportMode, v);
        EXPECT_EQ(get(1), v);
    }
    EXPECT_EQ(xportCommands(), (std::vector<uint32_t>{0, 2, 4, 6}));
    isMoving = true;
    set(1, 1);
    isMoving = false;
    isAutoGrayFlag = 1;
    set(1, 1);
    isAutoGrayFlag = 0;
    EXPECT_EQ(xportMode, 3);
    EXPECT_TRUE(xportCommands().empty());

    isAutoTrigger = 0;
    set(2, 1);
    capture::clear();
    set(1, 0);
    EXPECT_EQ(switches(), (std::vector<std::string>{"startSaveImage 0", "setHsiCaptureSaveFlag 0"}));
    EXPECT_GE(firstGapUs(), 100000u);
    EXPECT_EQ(manulSetFlag, 0);
    EXPECT_EQ(xportCommands(), (std::vector<uint32_t>{0}));
}

TEST_F(Widgets, ManualCaptureNeedsAnXPortModeAndNoAltitudeTrigger) {
    set(2, 1);  // no XPort mode
    xportMode = 1;
    set(2, 1);  // the altitude trigger is on
    EXPECT_TRUE(capture::events().empty());
    isAutoTrigger = 0;
    set(2, 1);
    EXPECT_EQ(switches(), (std::vector<std::string>{"setHsiCaptureSaveFlag 1", "startSaveImage 1"}));
    EXPECT_GE(firstGapUs(), 100000u);
    EXPECT_EQ(get(2), 1);
    capture::clear();
    set(2, 0);
    EXPECT_EQ(switches(), (std::vector<std::string>{"startSaveImage 0", "setHsiCaptureSaveFlag 0"}));
    EXPECT_EQ(get(2), 0);
}

TEST_F(Widgets, GreySweepRunsAtBinningFoursFullRate) {
    for (auto refuse : std::vector<std::function<void()>>{[] { manulSetFlag = 1; }, [] { isMoving = true; }}) {
        refuse();
        set(0, 1);
        EXPECT_EQ(isAutoGrayFlag, 0);
        manulSetFlag = 0;
        isMoving = false;
    }
    set(3, 200);
    set(0, 0);  // any value
    EXPECT_EQ(get(0), 1);
    EXPECT_EQ(actionTime, 2100u);
    EXPECT_EQ(currentBinningType, 4);
    EXPECT_EQ(minHeight, 100);
    EXPECT_EQ(recordMinHeight, 100);
    EXPECT_EQ(frameRate, 50);
    EXPECT_EQ(exp_max_time, 19);
    EXPECT_NEAR(flySpeed, 50 * 3.45 * 200 * 4 / 20000, 1e-5);
    std::vector<FpgaCfg> posts = fpgaPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].binningType, 4);
    EXPECT_EQ(posts[0].frameRate, 50);
    EXPECT_EQ(posts[0].flyHeight, 200);
    EXPECT_EQ(posts[0].minHeight, 100);
    EXPECT_EQ(xportCommands(), (std::vector<uint32_t>{6}));
    set(0, 1);  // already running
    EXPECT_TRUE(xportCommands().empty());
}

// Without an XPort no sweep would ever end the grey sweep: widget 0 is refused and changes nothing,
// so widgets 0 and 1 still answer afterwards.
TEST_F(Widgets, GreySweepWithoutAnXPortChangesNothing) {
    applyScan(150, 3, 30);
    fpgaPosts();
    const threadMsgBoxHandleInfo box = threadXportMsgSwitchBoxHandle;
    threadXportMsgSwitchBoxHandle = {};
    const uint16_t time = actionTime;
    const int binning = currentBinningType, rate = frameRate, minH = minHeight;
    set(0, 1);
    EXPECT_EQ(get(0), 0);
    EXPECT_EQ(actionTime, time);
    EXPECT_EQ(currentBinningType, binning);
    EXPECT_EQ(frameRate, rate);
    EXPECT_EQ(minHeight, minH);
    EXPECT_TRUE(fpgaPosts().empty()) << "the sensor keeps its configuration";
    EXPECT_EQ(logCount("grey sweep refused: no XPort."), 1u);
    set(1, 2);
    EXPECT_EQ(get(1), 2) << "the XPort mode can still be chosen";
    threadXportMsgSwitchBoxHandle = box;
}

// The entered angles: clamped by their side of the vertical, recorded, shown as -1 until the next
// pass. A second change in the same second builds on the recorded pair, not on the -1 shown.
TEST_F(Widgets, EnteredAnglesAreClampedAndRecorded) {
    struct Step {
        uint32_t index;
        int32_t value;
        int32_t start, end;      // recorded
        int32_t pitch1, pitch2;  // degrees below the horizon
    };
    for (uint32_t index : {12, 14, 13, 15}) set(index, 0);
    const Step steps[] = {
        {13, 150, 20, 0, 110, 90}, {15, 10, 20, 10, 110, 100}, {12, 1, 20, 10, 70, 100},
        {13, 150, 110, 10, -20, 100}, {14, 1, 110, 10, -20, 80}, {12, 0, 20, 10, 110, 80},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "widget " << s.index << " = " << s.value);
        set(s.index, s.value);
        int32_t a1 = 0, a2 = 0;
        getRecordAngle(&a1, &a2);
        EXPECT_EQ(a1, s.start);
        EXPECT_EQ(a2, s.end);
        EXPECT_EQ(xportPitchAngle1, s.pitch1);
        EXPECT_EQ(xportPitchAngle2, s.pitch2);
        EXPECT_EQ(get(13), -1);
        EXPECT_EQ(get(15), -1);
    }
    DjiTest_WidgetTaskPass();
    EXPECT_EQ(get(12), 0);
    EXPECT_EQ(get(13), 20);
    EXPECT_EQ(get(14), 1);
    EXPECT_EQ(get(15), 10);

    // A raw negative angle stops at a half turn.
    set(15, INT32_MIN);
    EXPECT_EQ(recordPitchAngle2, -180);
    EXPECT_EQ(xportPitchAngle2, 270);
}

// From 90 degrees (straight down) to 70 at 50 lines/s: 20 / 1.975 s, from XPort pitch -900 to -700.
TEST_F(Widgets, FreeSweepBetweenTheEnteredAngles) {
    applyScan(100, 2, 50);
    set(12, 0);
    set(13, 0);
    set(14, 1);
    set(15, 20);
    ASSERT_EQ(xportPitchAngle1, 90);
    ASSERT_EQ(xportPitchAngle2, 70);
    actionTime = 1;
    const std::vector<std::function<void()>> refusals = {
        [] { set(16, 0); },
        [] { xportMode = 1; set(16, 1); xportMode = 0; },
        [] { startSaveImage(1); set(16, 1); startSaveImage(0); },
        [] { isMoving = true; set(16, 1); isMoving = false; },
        [] { manulSetFlag = 1; set(16, 1); manulSetFlag = 0; },
    };
    for (const auto &r : refusals) r();
    EXPECT_TRUE(xportCommands().empty());
    EXPECT_EQ(actionTime, 1u);

    zeltest::CaptureStdout out;
    set(16, 1);
    EXPECT_EQ(srcPitchAngle, -900);
    EXPECT_EQ(destPitchAngle, -700);
    EXPECT_EQ(actionTime, 1000u);
    EXPECT_EQ(xportCommands(), (std::vector<uint32_t>{7}));
    EXPECT_NE(out.text().find("自由摆扫时间:10\n"), std::string::npos);

    // Equal angles sweep nothing; at a line rate of 0 no line could be taken.
    set(15, 0);
    set(14, 0);
    set(16, 1);
    set(15, 20);
    applyScan(500, 2, 2);
    ASSERT_EQ(frameRate, 0);
    set(16, 1);
    EXPECT_TRUE(xportCommands().empty());
    EXPECT_EQ(logCount("free sweep refused: the line rate is 0."), 1u);
}

// From 110 degrees below the horizon to 20 above at 2 lines/s: 130 / 0.079 = 1645 s, more than the
// XPort's 16-bit action time holds. The sweep runs over the longest move, 655 s, and the floating
// window says so for a few passes before the status comes back.
TEST_F(Widgets, ALongFreeSweepIsShortenedToTheLongestMoveAndThePilotIsTold) {
    DjiWidget_Init();  // the floating window's, should this test run alone
    applyScan(500, 2, 10);
    ASSERT_EQ(frameRate, 2);
    set(12, 0);
    set(13, 20);
    set(14, 1);
    set(15, 110);
    ASSERT_EQ(xportPitchAngle1, 110);
    ASSERT_EQ(xportPitchAngle2, -20);
    ASSERT_EQ(action("language 0"), "ok");
    set(16, 1);
    EXPECT_EQ(actionTime, 65500u);
    EXPECT_EQ(xportCommands(), (std::vector<uint32_t>{7}));
    const std::string notice = "Free sweep of 1645 s shortened to 655 s: the XPort takes no longer move.\n";
    EXPECT_EQ(psdksim::floatingText(), notice);
    EXPECT_EQ(logCount("free sweep of 1645 s shortened to 655 s, the longest XPort move."), 1u);
    for (int pass = 0; pass < 5; ++pass) {
        DjiTest_WidgetTaskPass();
        EXPECT_EQ(psdksim::floatingText(), notice) << pass;
    }
    DjiTest_WidgetTaskPass();
    EXPECT_EQ(psdksim::floatingText()->rfind("Camera Status: ", 0), 0u);
}

TEST_F(Widgets, StorageSizeGoesToTheCubeWriter) {
    config.spatialSpectral = 6;
    set(10, 2);
    EXPECT_EQ(config.storageSizeType, 2);
    EXPECT_EQ(get(10), 2);
    // 512 GiB blocks of type 6's 1024 x 520 x 2-byte lines.
    EXPECT_EQ(datSize.load(), 512ll << 30);
    EXPECT_EQ(maxLine.load(), static_cast<int>((512ll << 30) / (1024 * 520 * 2)));
}

// On within 4 m of the scan height (whole metres, truncated), off from 7 m, unchanged at 5-6 m.
TEST_F(Widgets, AltitudeTriggerHasHysteresis) {
    set(3, 100);
    xportMode = 1;
    struct Step {
        float altitude;
        int capturing;
    };
    const Step steps[] = {
        {50, 0},  {95.0f, 0}, {95.1f, 1}, {105.9f, 1}, {106.5f, 1}, {107, 0}, {105.5f, 0},
        {104.9f, 1}, {93, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Step &s : steps) {
        setAltitude(s.altitude);
        checkAutoTrigger();
        EXPECT_EQ(manulSetFlag, s.capturing) << s.altitude;
    }
    EXPECT_EQ(switches(), (std::vector<std::string>{"setHsiCaptureSaveFlag 1", "startSaveImage 1", "startSaveImage 0",
                                                    "setHsiCaptureSaveFlag 0", "setHsiCaptureSaveFlag 1",
                                                    "startSaveImage 1", "startSaveImage 0", "setHsiCaptureSaveFlag 0"}));
    // Off, or without an XPort mode, the rule does nothing.
    setAltitude(100);
    isAutoTrigger = 0;
    checkAutoTrigger();
    isAutoTrigger = 1;
    xportMode = 0;
    checkAutoTrigger();
    EXPECT_EQ(manulSetFlag, 0);
}

// The status is the text of the lowest set bit of 0-10, in the app's language; a word without any
// of them has a text too. Another language keeps the text before; no answer from the app means
// Chinese.
TEST_F(Widgets, FloatingWindowShowsTheStatusInTheAppsLanguage) {
    memcpy(cameraProductInfo.productSoftwareVer, "V1.2.3\0\0", 8);
    {
        TiffScope lock;
        memcpy(peripheralCache.tiff_dls.dlsVersion, "V2.3.4\0\0", 8);
    }
    applyScan(100, 2, 50);
    struct Case {
        uint16_t word;
        const char *english, *chinese;
    };
    const Case cases[] = {
        {1u << 0 | 1u << 8, "Camera overheating", "相机过热"},
        {1u << 1 | 1u << 4, "No memory disk", "未插存储设备"},
        {1u << 2, "Insufficient memory card capacity", "存储设备容量不足"},
        {1u << 3 | 1u << 9, "SD card formatting", "存储卡格式化中"},
        {1u << 4, "No DLS connection", "DIS未连接"},
        {1u << 5, "No DLS connection, collecting data", "DIS未连接,数据采集中"},
        {1u << 6, "Upgrade failed", "升级失败"},
        {1u << 7, "During upgrade", "升级中"},
        {1u << 8, "Normal", "相机正常"},
        {1u << 9 | 1u << 10, "Normal, collecting data", "相机正常,数据采集中"},
        {1u << 10, "Upgrade succeeded", "升级成功"},
        {0, "Unknown", "状态未知"},
        {0xF800, "Unknown", "状态未知"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        devStatus.state = c.word;
        ASSERT_EQ(action("language 0"), "ok");
        DjiTest_WidgetTaskPass();
        EXPECT_EQ(psdksim::floatingText()->rfind(std::string("Camera Status: ") + c.english + "\n", 0), 0u);
        ASSERT_EQ(action("language 1"), "ok");
        DjiTest_WidgetTaskPass();
        EXPECT_EQ(psdksim::floatingText()->rfind(std::string("相机状态: ") + c.chinese + "\n", 0), 0u);
    }
    devStatus.state = 1u << 8;
    ASSERT_EQ(action("language 0"), "ok");
    DjiTest_WidgetTaskPass();
    const std::regex english(
        "Camera Status: Normal\nMax speed: 3.5m/s\nFree Capacity: [0-9]+\\.[0-9]{2} G\nExp Time: [0-9]+\\.[0-9]{6}\n"
        "Gain: [0-9]+\\.[0-9]{6}\nCamera Version: V1.2.3\nDIS Version: V2.3.4\n");
    EXPECT_TRUE(std::regex_match(*psdksim::floatingText(), english)) << *psdksim::floatingText();
    ASSERT_EQ(action("language 1"), "ok");
    DjiTest_WidgetTaskPass();
    const std::regex chinese(
        "相机状态: 相机正常\n最大飞行速度: 3.5m/s\n存储卡剩余容量: [0-9]+\\.[0-9]{2} G\n积分时间：[0-9]+\\.[0-9]{6}\n"
        "增益：[0-9]+\\.[0-9]{6}\n相机版本号: V1.2.3\nDIS版本号: V2.3.4\n");
    EXPECT_TRUE(std::regex_match(*psdksim::floatingText(), chinese)) << *psdksim::floatingText();

    // Another language keeps the last text; an app that does not answer gets Chinese.
    ASSERT_EQ(action("language 0"), "ok");
    DjiTest_WidgetTaskPass();
    const std::string inEnglish = *psdksim::floatingText();
    ASSERT_EQ(action("language 7"), "ok");
    size_t shown = psdksim::floatingHistory().size();
    DjiTest_WidgetTaskPass();
    EXPECT_EQ(psdksim::floatingHistory().size(), shown + 1);
    EXPECT_EQ(psdksim::floatingText(), inEnglish);
    ASSERT_EQ(action("language 0"), "ok");
    ASSERT_EQ(action("fail DjiAircraftInfo_GetMobileAppInfo 236 next 1"), "ok");
    DjiTest_WidgetTaskPass();
    EXPECT_EQ(psdksim::floatingText()->rfind("相机状态: 相机正常\n", 0), 0u);

    ASSERT_EQ(action("fail DjiWidgetFloatingWindow_ShowMessage 258 next 1"), "ok");
    DjiTest_WidgetTaskPass();
    EXPECT_EQ(logCount("Floating window show message error, stat = 0x00000102"), 1u);
}

TEST_F(Widgets, SetLogsAndOddCallsDoNothing) {
    set(11, 0);
    EXPECT_EQ(logCount("Set widget value, widgetType = Switch, widgetIndex = 11 ,widgetValue = 0"), 1u);
    EXPECT_EQ(get(11), 0);
    EXPECT_EQ(DjiTestWidget_SetWidgetValue(static_cast<E_DjiWidgetType>(9), 17, 5, nullptr), DJI_RC_SUCCESS);
    EXPECT_EQ(logCount("widgetType = Unknown, widgetIndex = 17 ,widgetValue = 5"), 1u);
    int32_t v = 77;
    EXPECT_EQ(DjiTestWidget_GetWidgetValue(DJI_WIDGET_TYPE_BUTTON, 16, &v, nullptr), DJI_RC_SUCCESS);
    EXPECT_EQ(DjiTestWidget_GetWidgetValue(DJI_WIDGET_TYPE_LIST, 17, &v, nullptr), DJI_RC_SUCCESS);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(DjiTestWidget_GetWidgetValue(DJI_WIDGET_TYPE_LIST, 1, nullptr, nullptr), DJI_RC_SUCCESS);
}

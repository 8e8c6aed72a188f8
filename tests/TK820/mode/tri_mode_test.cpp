// The trigger table reader over a simulated camera root whose trigger table the sqlite3 tool edits.
#include "mode/tri_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "camera_root.h"
#include "command_server.h"
#include "test_support.h"
#include "util/zel_exec.h"

using namespace zeltest;

namespace {

// Each test uses the TK820 settings and a fresh copy of the built camera root, so every edit of
// config.db is its own; TearDown restores the settings that were in use before.
class Tk820TriggerTable : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = &zelSettings();
        zelUseSettings(&tk820Settings);
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
    }
    void TearDown() override { zelUseSettings(previous_); }

    // Runs the SQL with the sqlite3 tool on this root's config.db and stops the test if the tool
    // fails, showing the statement and its output.
    void setRows(const std::string &sql) {
        ToolResult r = sqlite(configDb(root_.path()), sql);
        ASSERT_EQ(r.status, 0) << sql << ": " << r.out;
    }

    ScopedRoot root_;
    const ZelProgramSettings *previous_ = nullptr;
};

TEST_F(Tk820TriggerTable, StartUpReadsTheModeAndTheOverlapDistance) {
    struct Case {
        const char *name;
        const char *sql;
        int mode;
        double distance;  // distanceARB; -1: left as it was
        float fTime;
    };
    // The distance of 80 % at 100 m, as the formula gives it in double precision (13.52 m).
    const double d80 = 100 * (1 - 80 / 100.0) * 5299200 / 7840000;
    const Case cases[] = {
        {"overlap 80 % at 100 m",
         "update trigger set value='3' where item='PhotoMode'; update trigger set value='80' where item='Overlap';"
         "update trigger set value='100' where item='FlyAltitude';",
         3, d80, 1.0f},
        {"overlap above 95 % takes 95 %",
         "update trigger set value='3' where item='PhotoMode'; update trigger set value='99' where item='Overlap';"
         "update trigger set value='100' where item='FlyAltitude';",
         3, 100 * 264960.0 / 7840000, 1.0f},
        {"overlap without its rows", "update trigger set value='3' where item='PhotoMode';"
                                     "delete from trigger where item in ('Overlap','FlyAltitude');",
         3, 0, 1.0f},
        {"timer mode: interval below 1 s is raised to 1 s",
         "update trigger set value='1' where item='PhotoMode'; update trigger set value='0.2' where item='TimeInterval';",
         1, -1, 1.0f},
        {"timer mode at 2.5 s",
         "update trigger set value='1' where item='PhotoMode'; update trigger set value='2.5' where item='TimeInterval';",
         1, -1, 2.5f},
        {"no PhotoMode row", "delete from trigger where item='PhotoMode';", -1, -1, 1.0f},
    };
    // Each case starts from a fresh root, and mode_type, modeConfig and distanceARB are first set
    // to values the reader would not leave. A mode of -1 means no PhotoMode row, which also prints
    // the error line; a distance of -1 means the reader left it alone. Overlap rows that are
    // missing give distance 0, and a timer interval of 0.2 s reads as 1 s.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        setRows(c.sql);
        memset(&modeConfig, 0, sizeof modeConfig);
        mode_type = TRI_MODE_OFF;
        distanceARB = -1;
        std::string out;
        {
            CaptureStdout capture;
            EXPECT_EQ(initTrimodePara(), 0);
            out = capture.text();
        }
        EXPECT_EQ(mode_type.load(), c.mode);
        EXPECT_DOUBLE_EQ(distanceARB.load(), c.distance);
        EXPECT_FLOAT_EQ(modeConfig.time_mode.fTime, c.fTime);
        // The expected line is built with the same %f format from the values that ended in
        // modeConfig, so the printed values have to match the stored floats.
        char line[80];
        snprintf(line, sizeof line, "ovlp: %f, altitude: %f\n", static_cast<double>(modeConfig.ovlp_mode.fOverlapRate),
                 static_cast<double>(modeConfig.ovlp_mode.fAltitude));
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(out.find("load parameter error: PhotoMode\n") != std::string::npos, c.mode < 0) << out;
    }
    EXPECT_NEAR(d80, 13.52, 0.005);
    EXPECT_NEAR(100 * 264960.0 / 7840000, 3.38, 0.005);
}

// The reader fills every mode's fields from its rows and returns the mode, even though the mode is
// 2; TimeInterval is left as built and reads 1.0; a null target gives -1.
TEST_F(Tk820TriggerTable, EveryParameterFromItsRow) {
    setRows("update trigger set value='2' where item='PhotoMode';"
            "update trigger set value='30.5' where item='MinValidAltitude';"
            "update trigger set value='1' where item='SignalTrigType';"
            "update trigger set value='1.75' where item='PwmThreshold';"
            "update trigger set value='60' where item='Overlap';"
            "update trigger set value='120' where item='FlyAltitude';");
    modeConfigInfo info{};
    EXPECT_EQ(loadSwitchModeFromDB(&info), 2);
    EXPECT_FLOAT_EQ(info.time_mode.fTime, 1.0f);
    EXPECT_FLOAT_EQ(info.time_mode.fLowLtdHeight, 30.5f);
    EXPECT_EQ(info.out_mode.cSignalTrigType, 1);
    EXPECT_FLOAT_EQ(info.out_mode.fPwmThreshold, 1.75f);
    EXPECT_FLOAT_EQ(info.ovlp_mode.fOverlapRate, 60.0f);
    EXPECT_FLOAT_EQ(info.ovlp_mode.fAltitude, 120.0f);
    EXPECT_EQ(loadSwitchModeFromDB(nullptr), -1);
}

TEST_F(Tk820TriggerTable, GetTriggerModeReadsTheStoredMode) {
    struct Case {
        const char *name;
        const char *sql;  // nullptr: config.db is removed
        int mode;
        const char *line;
    };
    // An empty SQL string keeps the built table, whose mode reads 0; a missing row and a removed
    // config.db each give -1, with different lines.
    const Case cases[] = {
        {"stored 2", "update trigger set value='2' where item='PhotoMode';", 2, nullptr},
        {"stored 0", "", 0, nullptr},
        {"no row", "delete from trigger where item='PhotoMode';", -1, "load parameter error: PhotoMode\n"},
        {"no database", nullptr, -1, "can't open database:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        if (c.sql == nullptr)
            std::filesystem::remove(configDb(root_.path()));
        else if (*c.sql)
            setRows(c.sql);
        std::string out;
        {
            CaptureStdout capture;
            EXPECT_EQ(getTriggerMode(), c.mode);
            out = capture.text();
        }
        if (c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
    }
}

TEST_F(Tk820TriggerTable, SavedModesAsTheTableHoldsThem) {
    struct Case {
        MODE_TYPE mode;
        float arg[2];
        const char *rows;  // item=value, ... of the rows read back with sqlite3
    };
    // Each mode stores its two arguments in its own rows: signal type and PWM threshold, overlap
    // and altitude, interval and minimum altitude. Floats are stored with six decimals, and the
    // off mode stores only PhotoMode.
    const Case cases[] = {
        {TRI_MODE_EX, {2, 1.5f}, "PhotoMode=2 SignalTrigType=2 PwmThreshold=1.500000"},
        {TRI_MODE_OVLP, {80, 100}, "PhotoMode=3 Overlap=80.000000 FlyAltitude=100.000000"},
        {TRI_MODE_TIME, {2.5f, 50}, "PhotoMode=1 TimeInterval=2.500000 MinValidAltitude=50.000000"},
        {TRI_MODE_OFF, {9, 9}, "PhotoMode=0"},
    };
    // Writes go through the settings layer, which syncs through the command server.
    CommandServer server(root_.path());
    // The command server has to run before zelExecInit and registerSettingsDbs, because the writes
    // through the settings layer sync through it.
    ASSERT_TRUE(server.start());
    zelExecInit();
    registerSettingsDbs(tk820Settings);
    for (const Case &c : cases) {
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        float arg[2] = {c.arg[0], c.arg[1]};
        std::string out;
        {
            CaptureStdout capture;
            saveModeSwitchData(c.mode, arg);
            out = capture.text();
        }
        std::string rows;
        std::string list = c.rows;
        // Splits the expected "item=value" list at its spaces, reads each item's value back with
        // sqlite3 and rebuilds the list in the same form; at the last item, find gives npos, so
        // end is the list size and the loop ends.
        for (size_t at = 0; at < list.size();) {
            const size_t end = std::min(list.find(' ', at), list.size());
            const std::string item = list.substr(at, list.find('=', at) - at);
            ToolResult r = sqlite(configDb(root_.path()), "select value from trigger where item='" + item + "';");
            ASSERT_EQ(r.status, 0) << r.out;
            std::string value = r.out.substr(0, r.out.find('\n'));
            rows += (rows.empty() ? "" : " ") + item + "=" + value;
            at = end + 1;
        }
        EXPECT_EQ(rows, c.rows);
        // The overlap save line appears only in the overlap case.
        EXPECT_EQ(out.find("save TRI_MODE_OVLP 80.000000") != std::string::npos, c.mode == TRI_MODE_OVLP) << out;
    }
}

}  // namespace

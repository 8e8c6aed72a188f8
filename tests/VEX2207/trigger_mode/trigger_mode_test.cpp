// Trigger modes without their thread: the overlap geometry, the stored mode in table "trigger" (written
// by the program, read back with the sqlite3 tool and loaded again), and requests made while no mode
// thread runs.
#include "trigger_mode/trigger_mode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "camera_profile/config.h"
#include "camera_root.h"
#include "test_support.h"

using namespace zeltest;

namespace {

TEST(TriggerGeometry, TriggerDistanceOfTheOverlapMode) {
    // Pixel pitch 3450, 4224 pixels across, focal length 2000: the values main hands over.
    struct Case {
        float height, overlap;
        double metres;
    };
    // The distance is the ground width across times (1 - overlap): the width at 100 m is 72.864 m,
    // so 80 % gives 72.864 × 0.2 = 14.5728 m and 95 % gives 3.6432 m; at height 0 both are 0.
    constexpr Case cases[] = {
        {100, 80, 14.5728},  // 100 m at 80 %
        {100, 95, 3.6432},
        {100, 99, 3.6432},  // more than 95 % counts as 95 %
        {50, 0, 36.432},
        {0, 80, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " m at " << c.overlap << " %");
        EXPECT_NEAR(calcFlyDistance(c.height, 4224, c.overlap), c.metres, 1e-4);
    }
}

TEST(TriggerGeometry, GroundDistanceInTenthsOfAMetre) {
    struct Case {
        double lat1, lng1, lat2, lng2, metres;
    };
    // Results are rounded to tenths: 0.00001° of latitude is 1.113 m and gives 1.1, one degree on
    // the sphere is 111319.49 m and gives 111319.5.
    constexpr Case cases[] = {
        {30.0, 120.0, 30.00001, 120.0, 1.1},  // 0.00001 degree of latitude
        {30.0, 120.0, 30.0002, 120.0, 22.3},
        {0.0, 0.0, 0.0, 0.0001, 11.1},       // longitude on the equator
        {60.0, 10.0, 60.0, 10.0001, 5.6},    // half as much at 60 degrees
        {0.0, 0.0, 1.0, 0.0, 111319.5},      // one degree on the 6378.137 km sphere
        {45.0, 7.0, 45.0, 7.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat1 << "," << c.lng1 << " -> " << c.lat2 << "," << c.lng2);
        EXPECT_DOUBLE_EQ(getDistance(c.lat1, c.lng1, c.lat2, c.lng2), c.metres);
        // Swapping the two points must give the same distance.
        EXPECT_DOUBLE_EQ(getDistance(c.lat2, c.lng2, c.lat1, c.lng1), c.metres);
    }
}

// Each test builds a fresh camera root with its own databases, so a stored mode never carries over
// to the next test.
class StoredMode : public ::testing::Test {
protected:
    StoredMode() {
        EXPECT_EQ(buildCameraRoot(root.path(), "VEX2207").status, 0);
        registerSettingsDbs(vex2207Settings);
    }
    // sqlite3 ends each printed value with a newline, which is why the expected texts end in "\n".
    std::string item(const std::string &name) {
        return sqliteOutput(configDb(root.path()), "select value from trigger where item='" + name + "';",
                            {"-noheader"});
    }

    ScopedRoot root;
};

TEST_F(StoredMode, SavedModesReadBackWithTheirParameters) {
    struct Case {
        MODE_TYPE mode;
        float arg[2];
        const char *photoMode;
        const char *items[2];
        const char *texts[2];
    };
    // Time and overlap parameters are stored in "%f" form with six decimals, the signal type as an
    // integer, and PhotoMode as 1, 2 or 3.
    const Case cases[] = {
        {TRI_MODE_TIME, {2.5f, 50}, "1\n", {"TimeInterval", "MinValidAltitude"}, {"2.500000\n", "50.000000\n"}},
        {TRI_MODE_EXT, {2, 3.5f}, "2\n", {"SignalTrigType", "PwmThreshold"}, {"2\n", "3.500000\n"}},
        {TRI_MODE_OVLP, {80, 120}, "3\n", {"Overlap", "FlyAltitude"}, {"80.000000\n", "120.000000\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.photoMode);
        // Copied into a non-const array because saveModeSwitchData takes a plain float pointer.
        float arg[2] = {c.arg[0], c.arg[1]};
        CaptureStdout out;
        saveModeSwitchData(c.mode, arg);
        EXPECT_EQ(item("PhotoMode"), c.photoMode);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(item(c.items[i]), c.texts[i]) << c.items[i];
        if (c.mode == TRI_MODE_OVLP) {
            EXPECT_NE(out.text().find("save TRI_MODE_OVLP 80.000000\n"), std::string::npos);
            EXPECT_NE(out.text().find("save TRI_MODE_OVLP 120.000000\n"), std::string::npos);
        }
        modeConfigInfo loaded{};
        // Loading returns the stored mode and also makes it the one getTriggerMode reports.
        EXPECT_EQ(loadSwitchModeFromDB(&loaded), c.mode);
        EXPECT_EQ(getTriggerMode(), c.mode);
    }
    // Every parameter stays stored: the last load sees all three modes' values.
    modeConfigInfo loaded{};
    loadSwitchModeFromDB(&loaded);
    EXPECT_FLOAT_EQ(loaded.time_mode.fTime, 2.5f);
    EXPECT_FLOAT_EQ(loaded.time_mode.fLowLtdHeight, 50);
    EXPECT_EQ(loaded.out_mode.cSignalTrigType, 2);
    EXPECT_FLOAT_EQ(loaded.out_mode.fPwmThreshold, 3.5f);
    EXPECT_FLOAT_EQ(loaded.ovlp_mode.fOverlapRate, 80);
    EXPECT_FLOAT_EQ(loaded.ovlp_mode.fAltitude, 120);

    // Any other mode stores 0 and leaves the parameters alone.
    saveModeSwitchData(TRI_MODE_TAIL, nullptr);
    EXPECT_EQ(item("PhotoMode"), "0\n");
    EXPECT_EQ(item("TimeInterval"), "2.500000\n");
}

TEST_F(StoredMode, OverlapModeLoadsWithItsTriggerDistance) {
    sqliteOutput(configDb(root.path()),
                 "update trigger set value='3' where item='PhotoMode';"
                 "update trigger set value='80.000000' where item='Overlap';"
                 "update trigger set value='100.000000' where item='FlyAltitude';");
    // initTrimodePara loads the edited rows and derives the trigger distance from them: 100 m at
    // 80 % gives 14.5728 m, as in the geometry test.
    initTrimodePara();
    modeConfigInfo info{};
    EXPECT_EQ(getTriMode(&info), TRI_MODE_OVLP);
    EXPECT_FLOAT_EQ(info.ovlp_mode.fAltitude, 100);
    EXPECT_NEAR(distanceARB, 14.5728, 1e-4);
}

TEST_F(StoredMode, UnreadableDatabaseLeavesTheModeOff) {
    // With the PhotoMode row gone the load fails with -1, names the missing item and leaves the
    // caller's record as it was, fTime still 7.
    sqliteOutput(configDb(root.path()), "delete from trigger where item='PhotoMode';");
    modeConfigInfo info{};
    info.time_mode.fTime = 7;
    {
        CaptureStdout out;
        EXPECT_EQ(loadSwitchModeFromDB(&info), -1);
        EXPECT_EQ(getTriggerMode(), -1);
        EXPECT_NE(out.text().find("load parameter error: PhotoMode"), std::string::npos);
    }
    EXPECT_FLOAT_EQ(info.time_mode.fTime, 7);

    // Without the database file initialisation cannot open it, and every later read of the mode
    // returns -1, even with a null record.
    std::filesystem::remove(configDb(root.path()));
    CaptureStdout out;
    initTrimodePara();
    EXPECT_EQ(getTriMode(nullptr), -1);
    EXPECT_EQ(loadSwitchModeFromDB(nullptr), -1);
    EXPECT_NE(out.text().find("can't open database:"), std::string::npos);
}

TEST(TriggerRequests, WithoutTheModeThreadTheRequestIsDropped) {
    // Without the mode thread setTriMode returns -1 and mode_type, the mode in force, stays as it
    // was.
    const int before = mode_type.load();
    float arg[2] = {0.5f, 0};
    EXPECT_EQ(setTriMode(TRI_MODE_TIME, arg), -1);
    EXPECT_EQ(mode_type.load(), before);
    // The request itself is kept for the thread to read.
    EXPECT_EQ(currentTriMode.load(), TRI_MODE_TIME);
    EXPECT_FLOAT_EQ(farg[0].load(), 0.5f);
}

}  // namespace

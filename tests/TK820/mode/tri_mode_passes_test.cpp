// The trigger modes' passes without the thread: the timer's wait and its shots against the barometric
// height and the pause flags, the overlap distance against a haversine in Python and the overlap shots,
// the scheduled capture's time functions, and the message types' values.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

#include "Database/config.h"
#include "Hisilicon/msg_box_types.h"
#include "Hisilicon/qz_vi.h"
#include "Mcu/peripheral_cache.h"
#include "VencPicture/pic_make.h"
#include "devsim.h"
#include "doubles.h"
#include "mode/tri_mode.h"
#include "test_support.h"
#include "util/zel_clock.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Writes the height above ground that the timer and overlap passes read, inside a TiffScope held
// only for the assignment.
void setBaro(float height) {
    TiffScope cache;
    peripheralCache.tiff_comcu.mcu_baro.agl_altitude = height;
}

// Stores degrees as integers scaled by 1e7 and rounded, so 22.500122 is stored as 225001220; the
// overlap pass reads the position from these two fields.
void setPosition(double lat, double lon) {
    TiffScope cache;
    peripheralCache.tiff_dls.dls_gps.gps_latitude = static_cast<int32_t>(std::lround(lat * 1e7));
    peripheralCache.tiff_dls.dls_gps.gps_longitude = static_cast<int32_t>(std::lround(lon * 1e7));
}

// Shutters taken since the last mark: the trigger pulses the GPIO stand-in saw on line 101.
uint64_t pulseMark = 0;
void markShutters() {
    pulseMark = zeldev::gpioPulses();
}
// Unsigned difference of two readings of a pulse counter; it is meaningful only after a
// markShutters made since the last board reset.
uint64_t shutterCalls() {
    return zeldev::gpioPulses() - pulseMark;
}

// Every test starts on the TK820 profile with a reset board, no pending frame request, the GPU
// marked ready and both pause flags cleared, so a pass shoots unless the test changes one of
// these.
class Tk820TriggerPasses : public ::testing::Test {
protected:
    void SetUp() override {
        zeldev::setProfile(zeldev::Profile::Tk820);
        zeldev::resetBoard();
        ViRecv.store(0);
        markShutters();
        // With gpuReady at 0 the timer pass takes nothing, as
        // RefusedShotsAreAskedForButTakeNothing shows.
        cfgSet(config.gpuReady, static_cast<uint8_t>(1));
        setTrggerPauseFlag(0);
        setTimerTrggerPauseFlag(0);
    }
    // Clears the pending request and the pause flags so that a test ending mid-shot or paused does
    // not change the next one.
    void TearDown() override {
        ViRecv.store(0);
        setTrggerPauseFlag(0);
        setTimerTrggerPauseFlag(0);
    }
};

// Pins the numeric values of the record types and of the dispatch bits, so a reordering of the
// enums fails here.
TEST(Tk820MsgBoxTypes, ValuesOfTheRecordTypesAndConsumerBits) {
    EXPECT_EQ(VENC_JPEG_STREAM, 0u);
    EXPECT_EQ(VI_RAW, 7u);
    EXPECT_EQ(PIC_TIF_SAVE, 14u);
    EXPECT_EQ(TRI_MODE_CONFIG, 23u);
    EXPECT_EQ(LINK_PRODUCT_PKT, 25u);
    EXPECT_EQ(LINK_PRODUCT_EVT, 26u);
    EXPECT_EQ(OSD_EVT, 28u);
    EXPECT_EQ(DISPATCH_STREAM_VENC_RGB_TO_MP4, 0x800u);
    EXPECT_EQ(DISPATCH_STREAM_MASK, 0xFFFFu);
}

// 2.5 s gives 2500 ms and 0.5 s gives 500 ms; 0.0005 s, zero, negative values, NaN and -Inf all
// give 1000 ms; +Inf and 1e12 s stop at INT_MAX.
TEST(Tk820TriggerTimer, WaitOfAnInterval) {
    struct Case {
        float fTime;
        int ms;
    };
    const Case cases[] = {
        {0.0005f, 1000}, {2.5f, 2500},   {0.5f, 500},  {0, 1000},        {-3, 1000},
        {NaN, 1000},     {Inf, INT_MAX}, {-Inf, 1000}, {1e12f, INT_MAX},
    };
    for (const Case &c : cases) EXPECT_EQ(timerWaitMs(c.fTime), c.ms) << c.fTime;
}

// A minimum of 50 shoots at 47.5 but not at 47.0 or lower, so a shot needs a height more than 3 m
// under the minimum or above; a minimum of 0 shoots even at -20, and a NaN minimum or the timer
// pause stops the shot.
TEST_F(Tk820TriggerPasses, TimerShootsAboveTheMinimumHeightUnlessPaused) {
    struct Case {
        const char *name;
        float low;
        float height;
        uint8_t timerPause;
        bool shot;
    };
    const Case cases[] = {
        {"3 m below the minimum", 50, 47.5f, 0, true},
        {"exactly 3 m below", 50, 47.0f, 0, false},
        {"further below", 50, 46.9f, 0, false},
        {"minimum 0, on the ground", 0, 0, 0, true},
        {"minimum 0, below the take-off", 0, -20, 0, true},
        {"timer paused", 50, 100, 1, false},
        {"minimum not a number", NaN, 100, 0, false},
    };
    for (const Case &c : cases) {
        markShutters();
        modeConfig.time_mode.fLowLtdHeight = c.low;
        setBaro(c.height);
        setTimerTrggerPauseFlag(c.timerPause);
        trimodeTimer();
        EXPECT_EQ(shutterCalls(), c.shot ? 1u : 0u) << c.name;
    }
}

// Neither the trigger pause nor a GPU that is not ready gives a pulse or a pending request; once
// ready, one pulse raises ViRecv to 1 and the save index stays the same.
TEST_F(Tk820TriggerPasses, RefusedShotsAreAskedForButTakeNothing) {
    modeConfig.time_mode.fLowLtdHeight = 0;
    const uint32_t before = getPicSaveIndex(0);
    setTrggerPauseFlag(1);
    trimodeTimer();
    setTrggerPauseFlag(0);
    cfgSet(config.gpuReady, static_cast<uint8_t>(0));
    trimodeTimer();
    EXPECT_EQ(shutterCalls(), 0u);
    EXPECT_EQ(ViRecv.load(), 0);
    cfgSet(config.gpuReady, static_cast<uint8_t>(1));
    trimodeTimer();
    // Taken: pending until a frame set answers it, which alone advances the index.
    EXPECT_EQ(shutterCalls(), 1u);
    EXPECT_EQ(ViRecv.load(), 1);
    EXPECT_EQ(getPicSaveIndex(0), before);
}

// 80 % at 100 m gives 13.52 m, and half the altitude gives half the distance (6.76 m); 95 % and 99
// % both give 3.38 m, so rates above 95 take 95.
TEST(Tk820TriggerOverlap, DistanceBetweenShots) {
    struct Case {
        float altitude, rate;
        double metres;
    };
    const Case cases[] = {{100, 80, 13.52}, {100, 95, 3.38}, {100, 99, 3.38}, {50, 80, 6.76}, {0, 80, 0}};
    // To the centimetre; 95 % and above is 264960 / 7840000 of the altitude.
    for (const Case &c : cases)
        EXPECT_NEAR(calcOverlapDistance(c.altitude, c.rate), c.metres, 0.005) << c.rate;
    // Exact double equality, not only to the centimetre, for the 99 % case against the 95 %
    // formula.
    EXPECT_DOUBLE_EQ(calcOverlapDistance(100, 99), 100 * 264960.0 / 7840000);
    EXPECT_FALSE(std::isfinite(calcOverlapDistance(Inf, 80)));
    EXPECT_TRUE(std::isnan(calcOverlapDistance(100, NaN)));
}

// The same great-circle distance written independently in Python.
double pythonDistance(double lat1, double lon1, double lat2, double lon2) {
    char cmd[512];
    // The Python side rounds to a tenth of a metre: the radius 6378.137 km times 10000 gives
    // decimetres, and floor(d+0.5)/10 gives metres; the argument order follows the %f slots: lat2,
    // lat1, lat1, lat2, lon2, lon1.
    snprintf(cmd, sizeof cmd,
             "/usr/bin/python3 -c 'import math\n"
             "r=math.radians\n"
             "a=math.sin((r(%.9f)-r(%.9f))/"
             "2)**2+math.cos(r(%.9f))*math.cos(r(%.9f))*math.sin((r(%.9f)-r(%.9f))/2)**2\n"
             "d=2*math.asin(math.sqrt(a))*6378.137*10000\n"
             "print(math.floor(d+0.5)/10)'",
             lat2, lat1, lat1, lat2, lon2, lon1);
    // Returns -1 when Python cannot be started or prints no number, so the comparison below shows
    // the difference.
    FILE *p = popen(cmd, "r");
    if (p == nullptr) return -1;
    double d = -1;
    if (fscanf(p, "%lf", &d) != 1) d = -1;
    pclose(p);
    return d;
}

// Latitudes 22.500120 and 22.500122 give 13.4 m and 13.6 m, just under and just over the 13.52 m
// overlap distance used below; a negative expected value is checked only against Python.
TEST(Tk820TriggerOverlap, DistanceAgreesWithAHaversineInPython) {
    struct Case {
        double lat1, lon1, lat2, lon2;
        double metres;  // < 0: only compared with Python
    };
    const Case cases[] = {
        {22.5, 113.9, 22.50001, 113.9, 1.1},   {22.5, 113.9, 22.500120, 113.9, 13.4},
        {22.5, 113.9, 22.500122, 113.9, 13.6}, {22.5, 113.9, 22.5, 113.9, 0},
        {22.5, 113.9, 22.51, 113.91, -1},      {-33.9, 151.2, 51.5, -0.1, -1},
    };
    for (const Case &c : cases) {
        const double ours = getDistance(c.lat1, c.lon1, c.lat2, c.lon2);
        EXPECT_DOUBLE_EQ(ours, pythonDistance(c.lat1, c.lon1, c.lat2, c.lon2)) << c.lat2 << " " << c.lon2;
        if (c.metres >= 0) {
            EXPECT_DOUBLE_EQ(ours, c.metres) << c.lat2;
        }
    }
}

// The reference is 13.52 m. The first position is 13.4 m away, so it takes no shot and keeps the
// reference; 13.6 m shoots and moves the reference there. The first member of lastlocation is the
// longitude.
TEST_F(Tk820TriggerPasses, OverlapShootsOnceTheDistanceIsFlownAndMovesTheReference) {
    distanceARB.store(calcOverlapDistance(100, 80));
    trimodeArb.lastlocation = {113.9, 22.5};
    setBaro(50);
    setPosition(22.500120, 113.9);
    trimodeOvlp();
    EXPECT_EQ(shutterCalls(), 0u);
    EXPECT_DOUBLE_EQ(trimodeArb.lastlocation.gps_latitude, 22.5);

    setPosition(22.500122, 113.9);
    trimodeOvlp();
    EXPECT_EQ(shutterCalls(), 1u);
    EXPECT_NEAR(trimodeArb.lastlocation.gps_latitude, 22.500122, 1e-9);
    trimodeOvlp();  // from the new reference nothing more has been flown
    EXPECT_EQ(shutterCalls(), 1u);

    // At 10 m or lower nothing, however far.
    setBaro(10);
    // One degree of latitude, about 111 km, still takes nothing at 10 m height.
    setPosition(23.5, 113.9);
    trimodeOvlp();
    EXPECT_EQ(shutterCalls(), 1u);

    // A distance that is not finite, or not positive, takes nothing.
    setBaro(50);
    for (double d : {std::numeric_limits<double>::infinity(), std::nan(""), 0.0}) {
        distanceARB.store(d);
        trimodeOvlp();
    }
    EXPECT_EQ(shutterCalls(), 1u);
}

// splitTaskTime reads a YYYYMMDDhhmmss number into a tm, with years since 1900 and months from 0;
// with loop 1 the capture window keeps its hours but takes today's UTC date from the program's
// clock.
TEST(Tk820CaptureTask, SplitsTheTimesAndMovesALoopToToday) {
    tm t{};
    splitTaskTime(20240105123456ULL, &t);
    EXPECT_EQ(t.tm_year + 1900, 2024);
    EXPECT_EQ(t.tm_mon + 1, 1);
    EXPECT_EQ(t.tm_mday, 5);
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(t.tm_min, 34);
    EXPECT_EQ(t.tm_sec, 56);

    tm start{}, stop{};
    captureTaskWindow(20240105123456ULL, 20240106080000ULL, 0, &start, &stop);
    EXPECT_EQ(start.tm_mday, 5);
    EXPECT_EQ(stop.tm_mday, 6);

    const time_t now = static_cast<time_t>(zelWallUs() / 1000000);
    tm today{};
    gmtime_r(&now, &today);
    captureTaskWindow(20240105123456ULL, 20240106080000ULL, 1, &start, &stop);
    for (const tm *d : {&start, &stop}) {
        EXPECT_EQ(d->tm_year, today.tm_year);
        EXPECT_EQ(d->tm_mon, today.tm_mon);
        EXPECT_EQ(d->tm_mday, today.tm_mday);
    }
    EXPECT_EQ(start.tm_hour, 12);
    EXPECT_EQ(stop.tm_hour, 8);

    // compareTime: now minus a local time.
    tm local{};
    localtime_r(&now, &local);
    local.tm_isdst = -1;
    // compareTime gives now minus the given local time in seconds, so an hour earlier reads about
    // 3600; the 2 s margin covers the clock ticking between the calls.
    EXPECT_NEAR(compareTime(&local), 0, 2);
    local.tm_hour -= 1;
    EXPECT_NEAR(compareTime(&local), 3600, 2);
}

}  // namespace

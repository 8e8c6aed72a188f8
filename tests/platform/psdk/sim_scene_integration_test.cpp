// The simulated aircraft's ground scene through the whole camera: the pilot enters a scan height,
// speed and binning in the widgets, flies the speed the app then shows, turns the XPort to nadir and
// records a cube with the manual capture switch. The checkerboard's bars repeat in the cube's lines
// as often as the line log's line rate and ground speed predict, and across its samples as often as
// the height and binning predict: one ground sample along the track is one across it. The payload
// layer's and the acquisition's tasks run until the process ends. The flight runs on the stepped
// clock, a step once every thread has done what the last one woke it for: every line is taken in its
// period however slow the host, and no line may be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../VEX2207/get_image_hsi/simulated_camera.h"
#include "../../VEX2207/process_image_hsi/cube_files.h"
#include "../../psdk_app/psdk_fixture.h"
#include "get_image_hsi/get_image_hsi.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/image_save_dat.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"
#include "widget/test_widget.h"

namespace {

namespace fs = std::filesystem;
using psdksim::action;

constexpr int kBinning = 7;        // 1024 samples of 4 pixels, 260 bands
constexpr double kBarSpacing = 0.69;  // m
// The camera's optics.
constexpr double kPixelPitch = 3.45e-6, kFocalLength = 0.020;
constexpr uint64_t kStepUs = 10000;
constexpr uint64_t kTenthUs = 100000;

// Up to 100 m above home in 5 s, then north at 0.69 m/s: the speed the app shows once the pilot has
// entered 0.7 m/s at 100 m with 4-pixel binning (10 lines a second, one line a ground sample).
constexpr const char *kProfile =
    "t,lat,lon,alt,heading,pitch,roll,status\n"
    "0,30,120,50,0,0,0,1\n"
    "1,30,120,50,0,0,0,2\n"
    "6,30,120,150,0,0,0,2\n"
    "106,30.00062052,120,150,0,0,0,2\n";  // 69 m in 100 s

// The pilot's capture switch. Its handler sleeps on the clock between the capture's steps, and only
// the test's thread steps the clock: the switch is thrown on a thread of its own while it steps.
void switchCapture(bool on) {
    std::atomic<bool> done{false};
    std::string answer;
    std::thread pilot([&] {
        answer = action(on ? "widget 2 1" : "widget 2 0");
        done = true;
    });
    const bool finished = zeltest::stepClockUntil([&] { return done.load(); }, kStepUs);
    if (!finished) zelClockSetStepped(false);  // the handler's sleep ends, and the thread with it
    pilot.join();
    ASSERT_TRUE(finished);
    ASSERT_EQ(answer, "ok");
}

std::map<std::string, std::string> periods(const std::string &hdr, const std::string &dat) {
    const std::string script = zeltest::sourceDir() + "/tests/platform/psdk/scene_periods.py";
    const zeltest::ToolResult r = zeltest::runTool({"/usr/bin/python3", script, hdr, dat});
    std::map<std::string, std::string> out;
    EXPECT_EQ(r.status, 0) << r.out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(at, end - at);
        if (const size_t space = line.find(' '); space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
        at = end + 1;
    }
    return out;
}

}  // namespace

TEST(SimScene, BarsRepeatAsTheWidgetsPredictWithSquareGroundSamples) {
    psdktest::Aircraft aircraft([](psdksim::Config &c) {
        c.aircraftType = DJI_AIRCRAFT_TYPE_M350_RTK;
        c.timeScale = 1;
        c.flightProfile = "bars.csv";
        c.sceneBarSpacing = kBarSpacing;
    });
    aircraft.leaveRunning();
    ASSERT_TRUE(prepareSimulatedCamera(aircraft.root(), kBinning, 10, zeldev::LineMode::Paced));
    zeltest::writeFile(aircraft.out("bars.csv"), kProfile);
    getTiffLocalTime(&tiffViTriGlobal.localTime);
    ASSERT_EQ(memp_init(), 0);
    startGetImageThread();
    ASSERT_EQ(startViDataDispatchThread(), 0);
    ASSERT_EQ(startImageSaveDatThread(), 0);
    // The telemetry, the XPort and the widgets; no data channel and no camera emulation.
    ASSERT_EQ(action("fail DjiLowSpeedDataChannel_Init 255 next 1"), "ok");
    ASSERT_EQ(action("fail DjiPayloadCamera_Init 255 next 1"), "ok");
    ASSERT_EQ(psdkInit(), 0);
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::widgetRegistration().handlers.size() == 17; }));

    // Scan settings in the normal mode, then no altitude trigger, the XPort to nadir, and a capture
    // of 6 s while flying.
    for (const char *a : {"widget 3 100", "widget 4 5", "widget 5 7", "button 6", "widget 11 0", "widget 1 1"})
        ASSERT_EQ(action(a), "ok") << a;
    ASSERT_EQ(frameRate.load(), 10);
    const int block = datIndex;
    zeltest::SteppedClock stepped;
    ASSERT_TRUE(zeltest::stepClockUntil([] { return psdksim::simTimeUs() >= 9000000; }, kStepUs));
    // The switch's steps are whole tenths of a second from now: the lines fall due halfway between
    // two tenths and off the steps, so that no line comes in the step of a capture edge, where it
    // could be taken on either side of it.
    const uint64_t from = zelClockUs(), due = zeldev::lineFpgaState().nextDueUs;
    ASSERT_GT(due, from);
    const uint64_t align = (due - from + kTenthUs - kTenthUs / 2 - kStepUs / 2) % kTenthUs;
    if (align != 0) {
        ASSERT_TRUE(zeltest::stepClockUntil([&] { return zelClockUs() >= from + align; }, align));
    }
    const uint64_t on = zelClockUs();
    const uint64_t droppedBefore = zeldev::lineStats().dropped;
    switchCapture(true);
    ASSERT_TRUE(zeltest::stepClockUntil([&] { return zelClockUs() >= on + 6000000; }, kStepUs));
    switchCapture(false);
    ASSERT_TRUE(zeltest::stepClockUntil([] { return getSaveFinished() == 1 && !isSaveFlag; }, kStepUs));
    // A line lost is data lost (and a gap the period along the track would not show).
    EXPECT_EQ(zeldev::lineStats().dropped - droppedBefore, 0u) << "lines the source lost during the capture";

    const std::string folder = aircraft.root() + picPath;
    const std::string hdr = cubetest::blockFile(folder, block, "hdr"), dat = cubetest::blockFile(folder, block, "dat");
    ASSERT_FALSE(dat.empty());
    std::map<std::string, std::string> p = periods(hdr, dat);
    ASSERT_NE(p["along"], "none") << "no bars along the track";
    ASSERT_NE(p["across"], "none") << "no bars across the track";
    const int lines = std::stoi(p["lines"]), samples = std::stoi(p["samples"]);
    EXPECT_EQ(samples, 1024);
    // The switch saves lines from its second step, 100 ms after it went on, until it goes off: the
    // lines of 5.9 s at 10 a second.
    EXPECT_EQ(lines, 59);
    const double along = std::stod(p["along"]), across = std::stod(p["across"]);

    // What the camera logged with every line: its line rate, the aircraft's ground speed and the
    // speed the widgets set, the height, and the XPort at nadir.
    std::string log;
    for (const fs::directory_entry &e : fs::directory_iterator(folder))
        if (e.path().extension() == ".txt") log = e.path();
    double rate = 0, speed = 0, height = 0;
    int rows = 0;
    for (const std::vector<std::string> &c : cubetest::logRows(log)) {
        ASSERT_EQ(c.size(), 30u);
        if (std::stoi(c[0]) != block) continue;
        ++rows;
        EXPECT_NEAR(std::stod(c[3]), 0.0, 0.05) << "Pitch_C";
        EXPECT_NEAR(std::stod(c[10]), std::stod(c[11]), 0.01) << "RealSpeed against SetSpeed";
        rate += std::stod(c[29]);
        speed += std::stod(c[10]);
        height += std::stod(c[7]);
    }
    ASSERT_EQ(rows, lines) << "one row per line";
    rate /= rows;
    speed /= rows;
    height /= rows;
    EXPECT_NEAR(height, 100.0, 0.5);

    // Along the track a bar comes back every spacing x rate / speed lines; across it every spacing /
    // (height x pixel x binning / focal length) samples; with square ground samples both agree.
    const double binning = 4096.0 / samples;
    const double alongPredicted = kBarSpacing * rate / speed;
    const double acrossPredicted = kBarSpacing * kFocalLength / (height * kPixelPitch * binning);
    EXPECT_NEAR(across, acrossPredicted, 0.01 * acrossPredicted);
    EXPECT_NEAR(along, alongPredicted, 0.02 * alongPredicted);
    EXPECT_NEAR(along, across, 0.02 * across);
}

int main(int argc, char **argv) {
    psdktest::runAllTestsAndExit(argc, argv);
}

// A vertical XPort sweep on the simulated aircraft at time scale 10, recorded end to end: the line
// source paced at 4 lines a second, the acquisition's threads and the cube writer, the XPort's
// attitude into the metadata. The cube opens in python3-spectral with the source's lines, and the
// pitch column of its line log rises through the capture window as the XPort tilts up from nadir.
// The payload layer's and the acquisition's tasks run until the process ends.
// The sweep runs on the stepped clock, a step once every thread has done what the last one woke it
// for: the lines and the gimbal's attitude are the programs' clock's, however late the host runs them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../VEX2207/process_image_hsi/cube_files.h"
#include "../../VEX2207/get_image_hsi/simulated_camera.h"
#include "../psdk_fixture.h"
#include "get_image_hsi/get_image_hsi.h"
#include "process_image_hsi/image_save_dat.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"
#include "xport/test_payload_xport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBinning = 7;   // 1024 samples x 260 bands
constexpr int kLineRate = 4;  // lines per second of the programs' clock
constexpr int kStartLine = 464 / 2;  // the band files' start line, halved with spectral binning
constexpr int kLegSeconds = 2;
constexpr uint64_t kStepUs = 10000;
constexpr uint64_t kTenthUs = 100000;

bool switched(const char *what, int value) {
    for (const capture::Event &e : capture::events())
        if (e.what == what && e.value == value) return true;
    return false;
}

}  // namespace

TEST(XPortSweepCube, AVerticalSweepRecordsACubeWhosePitchRisesThroughTheCaptureWindow) {
    psdktest::Aircraft aircraft([](psdksim::Config &c) { c.timeScale = 10; });
    aircraft.leaveRunning();
    ASSERT_TRUE(prepareSimulatedCamera(aircraft.root(), kBinning, kLineRate, zeldev::LineMode::Paced));
    getTiffLocalTime(&tiffViTriGlobal.localTime);
    ASSERT_EQ(memp_init(), 0);
    startGetImageThread();
    ASSERT_EQ(startViDataDispatchThread(), 0);
    ASSERT_EQ(startImageSaveDatThread(), 0);

    ASSERT_EQ(psdksim::action("fail DjiLowSpeedDataChannel_Init 255 next 1"), "ok");
    ASSERT_EQ(psdksim::action("fail DjiFcSubscription_Init 255 next 1"), "ok");
    ASSERT_EQ(psdkInit(), 0);
    ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&threadXportMsgSwitchBoxHandle) >= 0; }));
    ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&imageMakeThreadMsgBoxHandle) >= 0; }));

    // Command 6: nadir first, then the cube opens, capture goes on and the XPort tilts up to -70
    // degrees over the leg; a second after the move capture goes off and the cube closes.
    capture::clear();
    const int block = datIndex;
    zeltest::SteppedClock stepped;
    // The command's waits are whole tenths of a second from now: the lines fall due halfway between
    // two tenths and off the steps, so that no line comes in the step of a capture edge, where it
    // could be taken on either side of it.
    const uint64_t from = zelClockUs(), due = zeldev::lineFpgaState().nextDueUs;
    ASSERT_GT(due, from);
    const uint64_t align = (due - from + kTenthUs - kTenthUs / 2 - kStepUs / 2) % kTenthUs;
    if (align != 0) {
        ASSERT_TRUE(zeltest::stepClockUntil([&] { return zelClockUs() >= from + align; }, align));
    }
    setActionTime(kLegSeconds);
    ControlXPort(6);
    ASSERT_TRUE(zeltest::stepClockUntil([] { return switched("setHsiCaptureSaveFlag", 0); }, kStepUs));
    ASSERT_TRUE(zeltest::stepClockUntil([] { return getSaveFinished() == 1 && !isSaveFlag; }, kStepUs));
    EXPECT_EQ(datIndex.load(), block + 1);

    const std::string folder = aircraft.root() + picPath;
    const std::string hdr = cubetest::blockFile(folder, block, "hdr"), dat = cubetest::blockFile(folder, block, "dat");
    ASSERT_FALSE(dat.empty());
    const cubetest::CubeFacts f = cubetest::readCube(hdr, dat, kStartLine);
    ASSERT_EQ(f.status, 0) << f.out;
    EXPECT_EQ(f["samples"], "1024");
    EXPECT_EQ(f["bands"], "260");
    EXPECT_EQ(f["interleave"], "bil");
    EXPECT_EQ(f["data_type"], "12");
    EXPECT_EQ(f["byte_order"], "0");
    EXPECT_EQ(f["wavelengths"], "260");
    EXPECT_EQ(f["mismatches"], "0");
    const int lines = std::stoi(f["lines"]);
    // The leg and a second after it at 4 lines a second.
    EXPECT_EQ(lines, kLineRate * (kLegSeconds + 1));

    std::string log;
    for (const fs::directory_entry &e : fs::directory_iterator(folder))
        if (e.path().extension() == ".txt") log = e.path();
    std::vector<double> pitch;
    for (const std::vector<std::string> &c : cubetest::logRows(log)) {
        ASSERT_EQ(c.size(), 30u);
        if (std::stoi(c[0]) == block) pitch.push_back(std::stod(c[3]));
    }
    ASSERT_EQ(static_cast<int>(pitch.size()), lines) << "one row per line";
    // XPort pitch -900 (nadir) is Pitch_C 0, -700 is 20, reached at the end of the leg: 10 degrees a
    // second, so the first line, within a line period of capture on, is at most 2.5 degrees up, and
    // the lines of the second after the move are at 20.
    EXPECT_LE(pitch.front(), 2.5);
    EXPECT_NEAR(pitch.back(), 20.0, 1e-3);
    for (size_t i = 1; i < pitch.size(); ++i) EXPECT_GE(pitch[i], pitch[i - 1]) << "row " << i;
    EXPECT_GT(pitch.back(), pitch.front());
}

// The acquisition's threads never end: the binary leaves with _exit rather than running static
// destructors under them.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

// Grey-board capture with the built detector laid where the program loads it from, fed with
// generated line frames that hold a board (the frame's bands as rows, its samples as columns), the
// cube writer running behind it, and the programs' clock stepped by the test: the capture's
// outcomes and their time limits, the board's frame stored as a cube line, and every binning type's
// frame examined at its own size. The threads run for the rest of the process, so the tests share
// them.
#include "greyboard/greyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "../save_video/storage_write_switch.h"
#include "board_image.h"
#include "camera_profile/config.h"
#include "devsim.h"
#include "process_image_hsi/image_save_dat.h"
#include "storage/storage_manager.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "web_backend_hsi/web_backend_hsi.h"

namespace {

constexpr uint64_t kSecond = 1000000;
const std::string kTwentyValues = "C2301005;0;61,61,60,59,58,57,56,56,55,55,54,54,53,53,52,52,51,51,50,50";

zeltest::ScopedRoot *root;
int raw0, kb0;  // free blocks while both threads idle

struct Geometry {
    int samples, bands;
};

Geometry binning(int type) { return {4096 / nh_info[type][0], 2080 / nh_info[type][1]}; }

// Frame sizes as the acquisition sets them at bring-up.
void useBinning(int type) {
    const Geometry g = binning(type);
    setTestSize(g.samples, g.bands);
}

boardimg::BoardFrame render(int type, boardimg::BoardSpec layout) {
    const Geometry g = binning(type);
    return boardimg::renderBoard(g.bands, g.samples, layout);
}

// An old board with its code, turned and placed in the middle of a frame of the type's size.
boardimg::BoardSpec board(int type, const std::string &text, double angle = -63, double module = 11) {
    const Geometry g = binning(type);
    boardimg::BoardSpec s;
    s.text = text;
    s.angleDeg = angle;
    s.module = module;
    s.centre = cv::Point2f(g.samples / 2.0f + 37, g.bands / 2.0f - 21);
    return s;
}

bool idle() {
    return zeltest::waitFor(
        [] {
            return memp_getFreeNum(MEMP_RAW_IMAGE) == raw0 && memp_getFreeNum(MEMP_1KB) == kb0 &&
                   getSaveFinished() == 1 && !getGrayBoardProcessing();
        },
        std::chrono::seconds(60));
}

// Hands the frame to the capture as the grey-board consumer of a line record, and waits until the
// record's blocks are back (released by the capture, or by the cube writer after storing the line).
// lineBytes: what the record's line holds (the whole frame when 0).
void examine(const boardimg::BoardFrame &f, uint32_t lineBytes = 0) {
    MsgBoxImageMsgInfo m{};
    m.streamProfile = DISPATCH_STREAM_RAW2;
    m.maxSensorQuantity = 1;
    _ViPipe &p = m.vipipe[0];
    p.memType = MEMP_RAW_IMAGE;
    p.Raw = memp_malloc(MEMP_RAW_IMAGE);
    ASSERT_NE(p.Raw, nullptr);
    const size_t bytes = f.samples.size() * sizeof f.samples[0];
    memcpy(p.Raw, f.samples.data(), bytes);
    p.imageSize = lineBytes != 0 ? lineBytes : static_cast<uint32_t>(bytes);
    p.lineSamples = static_cast<uint16_t>(f.cols);
    p.lineBands = static_cast<uint16_t>(f.rows);
    m.tiff = memp_calloc(MEMP_1KB);
    ASSERT_NE(m.tiff, nullptr);
    m.viRaw_Atomic = initMsgAtomicLock(DISPATCH_STREAM_RAW2);
    m.tiff_Atomic = initMsgAtomicLock(DISPATCH_STREAM_RAW2);
    ASSERT_EQ(postMsgToGrayBordThread(&m), static_cast<int>(sizeof m));
    ASSERT_TRUE(idle());
}

void expectOutcome(int state) {
    EXPECT_EQ(getGreyBoardDimmingState(), state);
    EXPECT_EQ(getGreyBoardDimmingMode(), state == 1);
}

class GreyBoardCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const bool started = [] {
            setStorageWritable(true);
            const int kb = memp_getFreeNum(MEMP_1KB);
            if (creatPicDir() != 0 || startImageSaveDatThread() != 0) return false;
            zeltest::CaptureStdout cap;
            if (startGrayBoardThread() != 0) return false;
            const bool loaded = zeltest::waitFor([&cap] {
                return cap.text().find("Open libcalPanel.so successful!!!") != std::string::npos &&
                       indentify_process.load() != nullptr;
            });
            // The writer keeps two blocks for good.
            if (!loaded || !zeltest::waitFor([kb] { return memp_getFreeNum(MEMP_1KB) == kb - 2; })) return false;
            raw0 = memp_getFreeNum(MEMP_RAW_IMAGE);
            kb0 = kb - 2;
            return true;
        }();
        ASSERT_TRUE(started);
    }
    void TearDown() override {
        stopGreyBoard();
        EXPECT_TRUE(idle());
    }
};

}  // namespace

TEST_F(GreyBoardCapture, BoardFoundAtTenSecondsEndsTheCaptureAndItsFrameBecomesACubeLine) {
    constexpr int kType = 0;
    useBinning(kType);
    const boardimg::BoardFrame empty = render(kType, board(kType, ""));
    const boardimg::BoardFrame found = render(kType, board(kType, kTwentyValues));
    setHsiCaptureSaveFlag(1);
    const std::string dat = root->path() + datFileName;

    startGreyBoard();
    examine(empty);
    expectOutcome(1);
    zelClockStep(10 * kSecond);
    std::string out;
    {
        zeltest::CaptureStdout cap;
        examine(found);
        out = cap.text();
    }
    expectOutcome(6);
    EXPECT_EQ(greyBoardEndTime.tv_sec - greyBoardStartTime.tv_sec, 10);
    EXPECT_NE(out.find("进入灰板识别."), std::string::npos) << out;
    EXPECT_NE(out.find("灰板SN: C2301005\n"), std::string::npos) << out;
    EXPECT_NE(out.find("灰板波段个数: 20\n"), std::string::npos) << out;
    EXPECT_NE(out.find("灰板中心坐标为: x="), std::string::npos) << out;
    // The first 17 of the 20 reflectances.
    EXPECT_NE(out.find("灰板反射率：\n"), std::string::npos) << out;
    const int values[] = {61, 61, 60, 59, 58, 57, 56, 56, 55, 55, 54, 54, 53, 53, 52, 52, 51};
    std::string printed;
    for (int v : values) printed += std::to_string(v / 100.0) + " ";
    EXPECT_NE(out.find(": " + printed + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("0.500000"), std::string::npos) << out;

    // Frames after the outcome, and after a stop, change nothing and store nothing.
    examine(found);
    expectOutcome(6);
    stopGreyBoard();
    examine(found);
    expectOutcome(0);

    setHsiCaptureSaveFlag(0);
    const std::string line = zeltest::readFile(dat);
    ASSERT_EQ(line.size(), found.samples.size() * 2);
    EXPECT_EQ(memcmp(line.data(), found.samples.data(), line.size()), 0);
}

TEST_F(GreyBoardCapture, FailuresEndTheCaptureOnlyAfterTheirTimeLimit) {
    constexpr int kType = 2;
    useBinning(kType);
    auto variant = [](auto change) {
        boardimg::BoardSpec s = board(kType, "C2301005;0;61,60,59");
        change(s);
        return s;
    };
    // The detector no longer gives 101 (a board's code it cannot place) on a generated frame: a
    // stand-in answers it, to show it takes 102's path.
    static const IndentifyProcessFunc codeWithoutPlace = [](unsigned char *, DataContainer *, int, int, int *) {
        return 101;
    };
    struct Case {
        const char *what;
        boardimg::BoardSpec layout;
        uint64_t limit;  // whole seconds the capture waits on this result
        int state;
        IndentifyProcessFunc detector = nullptr;  // the built one when null
    };
    const Case cases[] = {
        {"no code", variant([](auto &s) { s.text.clear(); }), 24, 2},
        {"code that cannot be placed", board(kType, "C2301005;0;61,60,59"), 24, 4, codeWithoutPlace},
        {"code, board too small around it", variant([](auto &s) { s.boardScale = 1.25; }), 24, 4},
        {"code that is no board's", variant([](auto &s) { s.text = "X2301005;0;61,60"; }), 2, 3},
    };
    const IndentifyProcessFunc built = indentify_process.load();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const boardimg::BoardFrame f = render(kType, c.layout);
        indentify_process = c.detector != nullptr ? c.detector : built;
        startGreyBoard();
        zelClockStep(c.limit * kSecond);
        examine(f);
        expectOutcome(1);
        zelClockStep(kSecond);
        examine(f);
        expectOutcome(c.state);
    }
    indentify_process = built;
}

TEST_F(GreyBoardCapture, EveryBinningTypeIsExaminedAtItsOwnSize) {
    for (int type = 0; type < BINNING_TYPE_NUM; ++type) {
        const Geometry g = binning(type);
        SCOPED_TRACE(testing::Message() << "type " << type << ": " << g.samples << " x " << g.bands);
        useBinning(type);
        const boardimg::BoardFrame f = render(type, board(type, "C1;0;50", 0, std::min(11, g.bands / 40)));
        startGreyBoard();
        // A line that holds less than the frame is not read.
        examine(f, static_cast<uint32_t>(f.samples.size() * 2 - 2));
        expectOutcome(1);
        examine(f);
        expectOutcome(6);
    }
}

// The threads run for the rest of the process: the binary leaves with _exit once the root is removed.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto scopedRoot = std::make_unique<zeltest::ScopedRoot>();
    root = scopedRoot.get();
    std::filesystem::copy_file(CALPANEL_SO, root->makeDirs("/opt/zel/app") + "/libcalPanel.so");
    root->makeDirs("/mnt/cf_card");
    static zeltest::ScaledSettings pools(vex2207Settings, 4);
    pools.editPools()[MEMP_1KB].count = 64;
    zeldev::setProfile(zeldev::Profile::Vex2207);
    zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
    config.spatialSpectral = 0;
    zelClockSetStepped(true);
    const int rc = memp_init() == 0 ? RUN_ALL_TESTS() : 1;
    scopedRoot.reset();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

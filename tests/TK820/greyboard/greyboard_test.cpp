// Grey-board capture: the thread fed with raw frame sets as the dispatch hands them over, the
// detector's result scripted through the entry pointer (or the built library laid where the program
// loads it from, with a board drawn into band 2), and the programs' clock stepped by the test for the
// time limits. The thread runs for the rest of the process, so the tests share it.
#include "greyboard/greyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Database/config.h"
#include "Hisilicon/qz_rgn.h"
#include "VencPicture/pic_make.h"
#include "board_image.h"
#include "doubles.h"
#include "gpu/calibration.h"
#include "gpu/gpu_runtime.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

using namespace tk820;

namespace {

constexpr uint64_t kSecond = 1000000;
constexpr int kRows = 1536, kCols = 2048;
constexpr size_t kBandPixels = size_t{kRows} * kCols;
const std::string kLib = "/opt/zel/app/libcalPanel.so";
const std::string kLFile = "/opt/zel/config/averageLValue.dat";

zeltest::ScopedRoot *root;
std::string threadStartOutput;
int rawFree0, kFree0;  // free blocks while nothing is in flight

// The detector's result as a test scripts it.
struct Script {
    int result = 100;
    DataContainer d{};
};
Script script;
std::atomic<int> entryCalls{0};
std::atomic<bool> entryFaults{false};  // a call that saw an uncleared record or another frame size

extern "C" int scriptedEntry(unsigned char *raw, DataContainer *results, int rows, int cols, int *count) {
    static const DataContainer zero{};
    if (raw == nullptr || rows != kRows || cols != kCols || memcmp(&results[0], &zero, sizeof zero) != 0)
        entryFaults = true;
    results[0] = script.d;
    if (count != nullptr) *count = script.result == 0 ? 1 : 0;
    ++entryCalls;
    return script.result;
}

void useScript(int result, const DataContainer &d) {
    script.result = result;
    script.d = d;
    indentify_process = scriptedEntry;
}

// A board's record as the library fills it: a new board at centre with the given side.
DataContainer boardRecord(float cx = 1000, float cy = 700, float side = 400, const char *sn = "C2301005") {
    DataContainer d{};
    d.gray_type = 1;
    snprintf(d.sn, sizeof d.sn, "%s", sn);
    d.sn_length = static_cast<int>(strlen(d.sn));
    d.values_count = 18;
    for (int k = 0; k < 18; ++k) d.values[k] = 61 - k;
    d.grayboard_center = {cx, cy};
    const float h = side / 2;
    d.vertices[0] = {cx - h, cy - h};
    d.vertices[1] = {cx + h, cy - h};
    d.vertices[2] = {cx + h, cy + h};
    d.vertices[3] = {cx - h, cy + h};
    return d;
}

// One frame set as the dispatch hands it over: five raw blocks, consumer bits 0x04 plus extra.
struct FrameSet {
    MsgBoxMsgInfo m{};
    explicit FrameSet(uint32_t extra = 0, uint16_t fill = 0) {
        m.streamProfile = DISPATCH_STREAM_VI_TO_GREYBOARD | extra;
        m.gpuRawMemType = MEMP_RAW;
        for (int i = 0; i < 5; ++i) {
            m.vipipe[i].pipe = static_cast<uint8_t>(i + 2);
            m.vipipe[i].Raw = memp_malloc(MEMP_RAW);
            m.vipipe[i].time = 10.0;
            m.vipipe[i].gain = 1.0;
            EXPECT_NE(m.vipipe[i].Raw, nullptr);
            if (fill != 0 && m.vipipe[i].Raw != nullptr) std::fill_n(band(i), kBandPixels, fill);
        }
        m.vipipeRaw_Atomic = initMsgAtomicLock(m.streamProfile & 0x07);
    }
    uint16_t *band(int i) { return static_cast<uint16_t *>(m.vipipe[i].Raw); }
};

std::vector<MsgBoxMsgInfo> shots;  // records the capture posted to the picture thread

void freeShot(MsgBoxMsgInfo &s) {
    memp_free(MEMP_1K, s.tiff);
    if (releaseMsgAtomicLock(s.vipipeRaw_Atomic, DISPATCH_STREAM_VI_TO_GREYBOARD) == 1)
        for (_ViPipe &v : s.vipipe) memp_free(MEMP_RAW, v.Raw);
}

// Posts the set and waits until the capture is done with it: its blocks back, or it went on to the
// picture thread (kept in shots, blocks still held).
bool feed(FrameSet &f) {
    postViRawToGrey(&f.m);
    MsgBoxMsgInfo shot{};
    return zeltest::waitFor([&] {
        if (fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, &shot, sizeof shot, 0) == static_cast<int>(sizeof shot)) {
            shots.push_back(shot);
            return true;
        }
        return memp_getFreeNum(MEMP_RAW) == rawFree0;
    });
}

// Feeds sets until the detector has been called once more (at most ten).
bool evaluateOnce() {
    const int before = entryCalls;
    for (int i = 0; i < 10 && entryCalls == before; ++i) {
        FrameSet f;
        if (!feed(f)) return false;
    }
    return entryCalls == before + 1;
}

// The last request in the GPU's switch box, after the capture's final step.
bool gpuResetRequested() {
    MsgBoxMsgInfo m{};
    return zeltest::waitFor([&] {
        return fetchMsgByWait(&threadGpuMsgSwitchBoxHandle, &m, sizeof m, 0) == static_cast<int>(sizeof m) &&
               m.msg_type == GPU_KERNEL_RESET;
    });
}

// The grey-board marker orders (evt 4) the capture posted to the OSD thread's box, which the test
// reads in the thread's place; collected since the case began.
std::vector<long long> markers;
std::vector<long long> markerCalls() {
    static const bool boxMade = createMsgBox(&threadOSDMsgBoxHandle) >= 0;
    EXPECT_TRUE(boxMade);
    MsgBoxOSDMsgInfo m;
    while (fetchMsgByWait(&threadOSDMsgBoxHandle, &m, sizeof m, 0) == static_cast<int>(sizeof m))
        if (m.evt == 4) markers.push_back(m.data);
    return markers;
}

class GreyBoard : public ::testing::Test {
protected:
    void SetUp() override {
        zeltest::clearDoubles();
        markerCalls();
        markers.clear();
        shots.clear();
        entryFaults = false;
        MsgBoxMsgInfo m{};
        while (fetchMsgByWait(&threadGpuMsgSwitchBoxHandle, &m, sizeof m, 0) == static_cast<int>(sizeof m)) {
        }
        const uint16_t bands[5] = {450, 555, 660, 720, 840};
        for (int i = 0; i < 5; ++i) {
            cfgSet(config.cmosBand[i], bands[i]);
            cfgSet(greyboardPara[i].greyboardreflect, 0.5f);
            stBand[i].c1 = 0.01 * (i + 1);
            stBand[i].c2 = 0.02;
            stBand[i].DN_dark = 3840;
        }
    }
    void TearDown() override {
        stopGreyBoard();
        for (MsgBoxMsgInfo &s : shots) freeShot(s);
        shots.clear();
        EXPECT_FALSE(entryFaults) << "the entry saw an uncleared record or another frame";
        EXPECT_EQ(memp_getFreeNum(MEMP_RAW), rawFree0);
        EXPECT_EQ(memp_getFreeNum(MEMP_1K), kFree0);
    }
};

// First: once the detector is loaded, dlopen of its path finds it loaded whatever lies there.
TEST(GreyBoardLoader, ResultsAndLines) {
    const std::string lib = root->makeDirs("/opt/zel/app") + "/libcalPanel.so";
    struct Case {
        const char *what;
        const char *source;  // copied into the library's place; NULL: nothing there
        int result;
        const char *line;
    };
    const Case cases[] = {
        {"no library", nullptr, -1, "dlopen error! "},
        {"library without the entry", NO_ENTRY_SO, -2, "indentify_process not found:"},
        {"the detector", CALPANEL_SO, 0, "Open libcalPanel.so successful!!!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(lib);
        if (c.source != nullptr) std::filesystem::copy_file(c.source, lib);
        indentify_process = nullptr;
        std::string out;
        int rc;
        {
            zeltest::CaptureStdout cap;
            rc = initMethod();
            out = cap.text();
        }
        EXPECT_EQ(rc, c.result);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(indentify_process.load() != nullptr, c.result == 0);
    }
    std::filesystem::remove(lib);
}

TEST_F(GreyBoard, StartStopAndState) {
    AUTO_GREYBOARD_STATUS s = GREY_SUCCESS;
    stopGreyBoard();
    EXPECT_FALSE(getGreyBoardDimmingState(&s));
    EXPECT_EQ(s, GREY_STANDBY);
    startGreyBoard();
    EXPECT_TRUE(getGreyBoardDimmingState(&s));
    EXPECT_TRUE(getGreyBoardDimmingState(nullptr));
    EXPECT_EQ(s, GREY_WAIT);
    // Stop returns to standby from every state, the final ones included.
    for (int st : {GREY_WAIT, GREY_QR1_FAILED, GREY_QR2_FAILED, GREY_POSITIONING_FAILED, GREY_SUCCESS}) {
        greyBoardDimmingState = st;
        stopGreyBoard();
        EXPECT_FALSE(getGreyBoardDimmingState(&s));
        EXPECT_EQ(s, GREY_STANDBY) << st;
    }
    EXPECT_EQ(markerCalls(), (std::vector<long long>{0, 1, 0, 0, 0, 0, 0}));
}

TEST_F(GreyBoard, OnlyEveryTenthWaitingSetIsEvaluatedAndTheOthersReleased) {
    useScript(100, {});
    startGreyBoard();
    ASSERT_TRUE(evaluateOnce());  // the thread's count starts from here
    const int before = entryCalls;
    for (int i = 0; i < 30; ++i) {
        FrameSet f;
        ASSERT_TRUE(feed(f));
    }
    EXPECT_EQ(entryCalls - before, 3);
    // Outside a capture nothing is counted or evaluated, and every set is released at once.
    stopGreyBoard();
    for (int i = 0; i < 12; ++i) {
        FrameSet f;
        ASSERT_TRUE(feed(f));
    }
    EXPECT_EQ(entryCalls - before, 3);

    // A set the GPU shares is freed by whichever lets go last; one without bit 0x04 is not the
    // capture's to release.
    FrameSet shared(DISPATCH_STREAM_VI_TO_GPU);
    postViRawToGrey(&shared.m);
    FrameSet next;  // handled after the shared one: once it is back, the shared one has been seen
    postViRawToGrey(&next.m);
    EXPECT_TRUE(zeltest::waitFor([] { return memp_getFreeNum(MEMP_RAW) == rawFree0 - 5; }));
    ASSERT_EQ(releaseMsgAtomicLock(shared.m.vipipeRaw_Atomic, DISPATCH_STREAM_VI_TO_GPU), 1);
    for (_ViPipe &v : shared.m.vipipe) memp_free(MEMP_RAW, v.Raw);
    FrameSet other;
    other.m.streamProfile = DISPATCH_STREAM_VI_TO_RAWTIF;
    postViRawToGrey(&other.m);
    FrameSet after;
    postViRawToGrey(&after.m);
    EXPECT_TRUE(zeltest::waitFor([] { return memp_getFreeNum(MEMP_RAW) == rawFree0 - 5; }));
    ASSERT_EQ(releaseMsgAtomicLock(other.m.vipipeRaw_Atomic, DISPATCH_STREAM_VI_TO_GREYBOARD), 1);
    for (_ViPipe &v : other.m.vipipe) memp_free(MEMP_RAW, v.Raw);
}

// A set whose post fails (the thread's box gone) gives up the thread's hold at once: alone it is back
// in its pool, shared with the GPU it goes back when the GPU lets go.
TEST_F(GreyBoard, ASetThatCannotBePostedGivesUpTheThreadsHold) {
    // Stored as createMsgBox publishes them: the thread, waiting on the box it has, may read them.
    auto setBox = [](const threadMsgBoxHandleInfo &b) {
        for (int i = 0; i < 2; ++i) std::atomic_ref<int>(threadGreyMsgBoxHandle.pipefd[i]).store(b.pipefd[i]);
    };
    const threadMsgBoxHandleInfo box = threadGreyMsgBoxHandle;
    setBox(threadMsgBoxHandleInfo{});
    struct Case {
        const char *what;
        uint32_t extra;
        int freeAfterPost;
    };
    const Case cases[] = {
        {"the capture's alone", 0, rawFree0},
        {"shared with the GPU", DISPATCH_STREAM_VI_TO_GPU, rawFree0 - 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FrameSet f(c.extra);
        postViRawToGrey(&f.m);
        EXPECT_EQ(memp_getFreeNum(MEMP_RAW), c.freeAfterPost);
        if (c.extra != 0 && releaseMsgAtomicLock(f.m.vipipeRaw_Atomic, c.extra) == 1)
            for (_ViPipe &v : f.m.vipipe) memp_free(MEMP_RAW, v.Raw);
        EXPECT_EQ(memp_getFreeNum(MEMP_RAW), rawFree0);
    }
    setBox(box);
}

TEST_F(GreyBoard, DecisionsAndTimeLimits) {
    auto edit = [](DataContainer d, auto f) {
        f(d);
        return d;
    };
    const DataContainer ok = boardRecord();
    const DataContainer wrongLetter = boardRecord(1000, 700, 400, "X2301005");
    const DataContainer noSerial = boardRecord(1000, 700, 400, "");
    const DataContainer unterminated = edit(ok, [](DataContainer &d) { memset(d.sn, 'C', sizeof d.sn); });
    const DataContainer small = boardRecord(1000, 700, 349);
    const DataContainer nanSide = edit(ok, [](DataContainer &d) { d.vertices[1].x = NAN; });
    const DataContainer atEdge = boardRecord(1850, 700, 360);  // band 4's window ends at 2070
    const DataContainer nearTop = boardRecord(1000, 54, 360);  // band 3's window starts at -1
    const DataContainer nanCentre = edit(ok, [](DataContainer &d) { d.grayboard_center.y = NAN; });
    const DataContainer farCentre = edit(ok, [](DataContainer &d) { d.grayboard_center.x = 1e30f; });
    const DataContainer outside = boardRecord(-500, 700, 400);
    struct Case {
        const char *what;
        int result;
        DataContainer d;
        uint64_t seconds;  // after the start
        int state;
        const char *line;  // logged by the evaluation, or NULL
    };
    const Case cases[] = {
        {"no code, 24 s", 100, {}, 24, GREY_WAIT, nullptr},
        {"no code, 25 s", 100, {}, 25, GREY_QR1_FAILED, nullptr},
        {"no code but a board's fields", 100, ok, 25, GREY_QR1_FAILED, nullptr},
        {"serial of another letter, 2 s", 0, wrongLetter, 2, GREY_WAIT, "GreyBoard SN digits discrepancy\n"},
        {"serial of another letter, 3 s", 0, wrongLetter, 3, GREY_QR2_FAILED, "GreyBoard SN digits discrepancy\n"},
        {"empty serial", 0, noSerial, 3, GREY_QR2_FAILED, "GreyBoard SN digits discrepancy\n"},
        {"unterminated serial", 0, unterminated, 3, GREY_QR2_FAILED, "GreyBoard SN digits discrepancy\n"},
        {"side 349, 24 s", 0, small, 24, GREY_WAIT, "GreyBoard distance < 350\n"},
        {"side 349, 25 s", 0, small, 25, GREY_POSITIONING_FAILED, "GreyBoard distance < 350\n"},
        {"side not a number", 0, nanSide, 25, GREY_POSITIONING_FAILED, "GreyBoard distance < 350\n"},
        {"bad code, 2 s", 103, ok, 2, GREY_WAIT, nullptr},
        {"bad code, 3 s", 103, ok, 3, GREY_QR2_FAILED, nullptr},
        {"bad code, as the library fills it", 103, {}, 3, GREY_QR2_FAILED, "GreyBoard SN digits discrepancy\n"},
        {"no finders, 25 s", 101, ok, 25, GREY_POSITIONING_FAILED, nullptr},
        {"no board, 24 s", 102, ok, 24, GREY_WAIT, nullptr},
        {"no board, 25 s", 102, ok, 25, GREY_POSITIONING_FAILED, nullptr},
        {"window past the right edge, 24 s", 0, atEdge, 24, GREY_WAIT, "GreyBoard window beyond the frame"},
        {"window past the right edge, 25 s", 0, atEdge, 25, GREY_POSITIONING_FAILED, "GreyBoard window beyond"},
        {"window past the top", 0, nearTop, 25, GREY_POSITIONING_FAILED, "GreyBoard window beyond"},
        {"centre not a number", 0, nanCentre, 25, GREY_POSITIONING_FAILED, "GreyBoard window beyond"},
        {"centre far off", 0, farCentre, 25, GREY_POSITIONING_FAILED, "GreyBoard window beyond"},
        {"vertices and centre outside the frame", 0, outside, 25, GREY_POSITIONING_FAILED, "GreyBoard window beyond"},
    };
    const std::vector<uint8_t> before = [] {
        const std::string s = zeltest::readFile(zelPath(kLFile));
        return std::vector<uint8_t>(s.begin(), s.end());
    }();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zeltest::clearDoubles();
        markerCalls();
        markers.clear();
        useScript(c.result, c.d);
        startGreyBoard();
        zelClockStep(c.seconds * kSecond);
        std::string out;
        {
            zeltest::CaptureStdout cap;
            ASSERT_TRUE(evaluateOnce());
            out = cap.text();
        }
        AUTO_GREYBOARD_STATUS s{};
        const bool mode = getGreyBoardDimmingState(&s);
        EXPECT_EQ(s, c.state);
        EXPECT_EQ(mode, c.state == GREY_WAIT);
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("grey board identified OK"), std::string::npos) << out;
        // The marker goes off when a capture fails, not while it waits.
        const std::vector<long long> marker = c.state == GREY_WAIT ? std::vector<long long>{1} : std::vector<long long>{1, 0};
        EXPECT_EQ(markerCalls(), marker);
        EXPECT_TRUE(shots.empty());
        EXPECT_EQ(zeltest::readFile(zelPath(kLFile)), std::string(before.begin(), before.end()));
        stopGreyBoard();
    }
}

TEST_F(GreyBoard, WithoutTheLibraryEveryEvaluationIsOneWithoutCode) {
    EXPECT_NE(threadStartOutput.find("@new thread startup greyThread"), std::string::npos) << threadStartOutput;
    EXPECT_NE(threadStartOutput.find("dlopen error! "), std::string::npos) << threadStartOutput;
    indentify_process = nullptr;
    startGreyBoard();
    zelClockStep(24 * kSecond);
    for (int i = 0; i < 10; ++i) {
        FrameSet one;
        ASSERT_TRUE(feed(one));
    }
    EXPECT_EQ(greyBoardDimmingState.load(), GREY_WAIT);
    zelClockStep(kSecond);
    for (int i = 0; i < 10; ++i) {
        FrameSet one;
        ASSERT_TRUE(feed(one));
    }
    EXPECT_EQ(greyBoardDimmingState.load(), GREY_QR1_FAILED);
    EXPECT_FALSE(greyBoardDimmingMode.load());
}

// Reads the five doubles of the radiance file.
std::vector<double> lFile() {
    const std::string s = zeltest::readFile(zelPath(kLFile));
    std::vector<double> v(s.size() / sizeof(double));
    memcpy(v.data(), s.data(), v.size() * sizeof(double));
    return v;
}

TEST_F(GreyBoard, FoundBoardIsMeasuredStoredAndShot) {
    // A board at the edge first: not taken, whatever its code says.
    useScript(0, boardRecord(1850, 700, 360));
    startGreyBoard();
    ASSERT_TRUE(evaluateOnce());
    EXPECT_EQ(greyBoardDimmingState.load(), GREY_WAIT);
    EXPECT_TRUE(shots.empty());

    // Then clear of it: each band's window holds dark + 160 on an A-matrix of 1.5, so the radiance is
    // 160 x 1.5 / (c1 x t x g + c2) x 10000 / 10000.
    DataContainer d = boardRecord(1000, 700, 400);
    d.values_count = 40;
    for (int k = 0; k < 40; ++k) d.values[k] = 10 + k;
    d.rotate = 12.5;
    useScript(0, d);
    for (int i = 0; i < 5; ++i) std::fill_n(aMatrix[i], kBandPixels, 1.5f);
    std::string out;
    {
        zeltest::CaptureStdout cap;
        const int before = entryCalls;
        for (int i = 0; i < 10 && entryCalls == before; ++i) {
            FrameSet f(0, 3840 + 160);
            ASSERT_TRUE(feed(f));
        }
        ASSERT_TRUE(gpuResetRequested());
        out = cap.text();
    }
    for (int i = 0; i < 5; ++i) std::fill_n(aMatrix[i], kBandPixels, 0.0f);
    AUTO_GREYBOARD_STATUS s{};
    EXPECT_FALSE(getGreyBoardDimmingState(&s));
    EXPECT_EQ(s, GREY_SUCCESS);
    EXPECT_EQ(markerCalls(), (std::vector<long long>{1, 0}));

    // Bands 450, 555, 660, 720 and 840 nm take list entries 1, 4, 8, 10 and 14; of the 40 values
    // only the first 30 are read.
    const float want[5] = {0.11f, 0.14f, 0.18f, 0.20f, 0.24f};
    std::vector<double> radiance(5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(greyboardPara[i].greyboardreflect, want[i]) << i;
        radiance[i] = 160 * 1.5 / (stBand[i].c1 * 10.0 + stBand[i].c2);
        EXPECT_NEAR(avgLValue[i], radiance[i], 1e-9 * radiance[i]) << i;
        EXPECT_FLOAT_EQ(greyboardPara[i].avgLValue, static_cast<float>(avgLValue[i])) << i;
    }
    size_t listed = 0;
    for (size_t at = out.find("波段信息："); at != std::string::npos; at = out.find("波段信息：", at + 1)) ++listed;
    EXPECT_EQ(listed, 30u);
    EXPECT_EQ(lFile(), std::vector<double>(avgLValue, avgLValue + 5));
    EXPECT_FALSE(std::filesystem::exists(zelPath(kLFile) + ".tmp"));
    for (const char *line : {"二维码为新灰板!", "grey board identified OK", "序列号：C2301005", "sn:C2301005",
                             "波段个数:40", "该灰板偏转角度为： 12.500000", "边长:400.000000",
                             "灰板中心坐标为:x:1000.000000 ,y:700.000000", "顶点1:x:1200.000000,y:500.000000",
                             "greyboardPara[4].greyboardreflect = 0.24", "write number:5",
                             "wirte averageLValue.dat: band[5] avgLValue"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

    // The set went on to the picture thread as a grey-board shot with a snapshot of its own.
    ASSERT_EQ(shots.size(), 1u);
    const MsgBoxMsgInfo &shot = shots[0];
    EXPECT_EQ(shot.msg_type, static_cast<uint32_t>(PIC_TIF_SAVE_FROM_GREY));
    EXPECT_EQ(shot.streamProfile, 0x3Fu);
    for (uint32_t len : shot.picLen) EXPECT_EQ(len, 6291456u);
    EXPECT_NE(shot.tiff, nullptr);
    EXPECT_EQ(memp_getFreeNum(MEMP_RAW), rawFree0 - 5);
}

TEST_F(GreyBoard, ReflectancesByBoardAndBand) {
    struct Case {
        const char *what;
        int grayType;
        int valuesCount;
        uint16_t bands[5];
        float want[5];  // 0.5: as configured
    };
    // Values are 10 + k: entry k is (10 + k) / 100.
    const Case cases[] = {
        {"old board", 0, 18, {450, 555, 660, 720, 840}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
        {"no place for 500, 1000 and 65535 nm", 1, 18, {410, 500, 1000, 65535, 990}, {0.10f, 0.5f, 0.5f, 0.5f, 0.27f}},
        {"places beyond the code's 4 values", 1, 4, {410, 530, 550, 490, 840}, {0.10f, 0.13f, 0.5f, 0.12f, 0.5f}},
        {"a negative count", 1, -3, {410, 450, 490, 530, 550}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
        {"a count above 50", 1, 1000, {410, 450, 490, 530, 990}, {0.10f, 0.11f, 0.12f, 0.13f, 0.27f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DataContainer d = boardRecord();
        d.gray_type = c.grayType;
        d.values_count = c.valuesCount;
        for (int k = 0; k < 50; ++k) d.values[k] = 10 + k;
        for (int i = 0; i < 5; ++i) {
            cfgSet(config.cmosBand[i], c.bands[i]);
            cfgSet(greyboardPara[i].greyboardreflect, 0.5f);
        }
        useScript(0, d);
        startGreyBoard();
        ASSERT_TRUE(evaluateOnce());
        ASSERT_TRUE(gpuResetRequested());
        EXPECT_EQ(greyBoardDimmingState.load(), GREY_SUCCESS);
        for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(greyboardPara[i].greyboardreflect, c.want[i]) << i;
        for (MsgBoxMsgInfo &s : shots) freeShot(s);
        shots.clear();
    }
}

TEST(GreyBoardRadiance, WindowOffsetsAndFormula) {
    // Each band's window: a 100 x 100 block at the centre plus its offset holds dark + 16 x (1 + row
    // % 4) on an A-matrix of 2; one pixel at the dark level and everything else (a ring one pixel
    // wide included) at other values, so a window off by a pixel reads something else.
    std::vector<uint16_t> frame(kBandPixels);
    const Point centre{700, 600};
    const int offsets[5][2] = {{10, 105}, {-50, 55}, {-50, -50}, {70, -55}, {120, 15}};
    MsgBoxMsgInfo m{};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const int x0 = centre.x + offsets[i][0], y0 = centre.y + offsets[i][1];
        const uint16_t dark = static_cast<uint16_t>(3000 + 100 * i);
        std::fill(frame.begin(), frame.end(), static_cast<uint16_t>(dark + 4000));
        std::vector<float> a(kBandPixels, 7.0f);
        double sum = 0;
        for (int y = y0; y < y0 + 100; ++y)
            for (int x = x0; x < x0 + 100; ++x) {
                const size_t at = static_cast<size_t>(y) * kCols + x;
                frame[at] = static_cast<uint16_t>(dark + 16 * (1 + y % 4));
                a[at] = 2.0f;
                sum += 16 * (1 + y % 4) * 2.0;
            }
        frame[static_cast<size_t>(y0 + 50) * kCols + x0 + 50] = dark;  // adds 0
        sum -= 16 * (1 + (y0 + 50) % 4) * 2.0;
        frame[static_cast<size_t>(y0 + 51) * kCols + x0 + 51] = static_cast<uint16_t>(dark - 1);  // adds 0
        sum -= 16 * (1 + (y0 + 51) % 4) * 2.0;
        std::copy(a.begin(), a.end(), aMatrix[i]);
        stBand[i] = {};
        stBand[i].c1 = 0.5;
        stBand[i].c2 = 0.25;
        stBand[i].DN_dark = dark;
        m.vipipe[i].Raw = frame.data();
        m.vipipe[i].time = 3.0;
        m.vipipe[i].gain = 2.0;
        calcGreyAverL(i, &m, centre);
        const double k = 1.0 / (0.5 * 3.0 * 2.0 + 0.25);
        EXPECT_NEAR(avgLValue[i], sum * k / 10000, 1e-9);
        std::fill_n(aMatrix[i], kBandPixels, 0.0f);
    }
    // A window of dark pixels only gives 0, and so does one that does not fit the frame.
    std::vector<float> ones(100 * kCols, 1.0f);
    std::fill(frame.begin(), frame.end(), uint16_t{500});
    double r = -1;
    getGreyImageMeanLValue(frame.data(), 500, 1, 0, 1, 1, ones.data(), 0, 0, &r);
    EXPECT_EQ(r, 0.0);
    r = -1;
    getGreyImageMeanLValue(frame.data(), 0, 1, 0, 1, 1, ones.data(), 1437, 0, &r);
    EXPECT_EQ(r, 0.0);
    getGreyImageMeanLValue(frame.data(), 0, 1, 0, 1, 1, ones.data(), 0, 1949, &r);
    EXPECT_EQ(r, 0.0);
    getGreyImageMeanLValue(frame.data(), 499, 1, 0, 1, 1, ones.data(), 0, 1948, &r);
    EXPECT_DOUBLE_EQ(r, 1.0);
}

TEST(GreyBoardRadianceFile, ReplacedWholeOrNotAtAll) {
    for (int i = 0; i < 5; ++i) avgLValue[i] = 0.25 * (i + 1);
    updateGreyAverL();
    EXPECT_EQ(lFile(), (std::vector<double>{0.25, 0.5, 0.75, 1.0, 1.25}));
    // Independent reader: five little-endian doubles, 40 bytes.
    const zeltest::ToolResult py = zeltest::runTool(
        {"/usr/bin/python3", "-c",
         "import struct,sys; d=open(sys.argv[1],'rb').read(); print(len(d), struct.unpack('<5d', d))",
         zelPath(kLFile)});
    EXPECT_EQ(py.status, 0);
    EXPECT_EQ(py.out, "40 (0.25, 0.5, 0.75, 1.0, 1.25)\n");

    // A directory in the temporary file's place: nothing written, the old file stays, memory updated.
    std::filesystem::create_directory(zelPath(kLFile) + ".tmp");
    avgLValue[0] = 9;
    std::string out;
    {
        zeltest::CaptureStdout cap;
        updateGreyAverL();
        out = cap.text();
    }
    std::filesystem::remove(zelPath(kLFile) + ".tmp");
    EXPECT_NE(out.find("Open the output file error!"), std::string::npos) << out;
    EXPECT_EQ(lFile(), (std::vector<double>{0.25, 0.5, 0.75, 1.0, 1.25}));
    EXPECT_EQ(greyboardPara[0].avgLValue, 9.0f);
}

TEST_F(GreyBoard, BoardFoundByTheDetector) {
    // Installed by the camera-root builder, as a simulated camera gets it.
    const zeltest::ToolResult built = zeltest::runTool(
        {zeltest::sourceDir() + "/tools/camera_root/camera_root.py", root->path(), "TK820", "--calpanel", CALPANEL_SO});
    ASSERT_EQ(built.status, 0) << built.out;
    ASSERT_EQ(initMethod(), 0);

    boardimg::BoardSpec board;
    board.text = "C2301005;1;61,61,60,59,58,57,56,56,55,55,54,54,53,53,52,52,51,51";
    board.newBoard = true;
    board.module = 14;
    board.angleDeg = 8;
    board.centre = cv::Point2f(1000, 760);
    const boardimg::BoardFrame rendered = boardimg::renderBoard(kRows, kCols, board);
    ASSERT_GT(rendered.boardSide, 360);

    startGreyBoard();
    bool shot = false;
    for (int i = 0; i < 10 && !shot; ++i) {
        FrameSet f;
        for (int b = 0; b < 5; ++b) std::copy(rendered.samples.begin(), rendered.samples.end(), f.band(b));
        ASSERT_TRUE(feed(f));
        shot = !shots.empty();
    }
    ASSERT_TRUE(shot);
    ASSERT_TRUE(gpuResetRequested());
    EXPECT_EQ(greyBoardDimmingState.load(), GREY_SUCCESS);
    EXPECT_STREQ(containers[0].sn, "C2301005");
    EXPECT_NEAR(containers[0].grayboard_center.x, rendered.boardCentre.x, 3);
    EXPECT_NEAR(containers[0].grayboard_center.y, rendered.boardCentre.y, 3);
    // 450, 555, 660, 720 and 840 nm: entries 1, 4, 8, 10 and 14 of the code.
    const float want[5] = {0.61f, 0.58f, 0.55f, 0.54f, 0.52f};
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(greyboardPara[i].greyboardreflect, want[i]) << i;
    EXPECT_EQ(lFile().size(), 5u);
}

}  // namespace

// The thread runs for the rest of the process: the binary leaves with _exit once the root is removed.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto scopedRoot = std::make_unique<zeltest::ScopedRoot>();
    root = scopedRoot.get();
    root->makeDirs("/opt/zel/config");
    static zeltest::ScaledSettings pools(tk820Settings, 12);
    int rc = 1;
    if (memp_init() == 0) {
        mempGpuMEM_Prepare();
        createMsgBox(&pictureMakeThreadMsgBoxHandle);
        createMsgBox(&threadGpuMsgSwitchBoxHandle);
        zelClockSetStepped(true);
        // Started before any test lays the detector down, so that it starts without it.
        {
            zeltest::CaptureStdout cap;
            EXPECT_EQ(QZ_VI_StartGreyThread(), 0);
            EXPECT_TRUE(zeltest::waitFor([&] { return cap.text().find("dlopen error!") != std::string::npos; }));
            threadStartOutput = cap.text();
        }
        rawFree0 = memp_getFreeNum(MEMP_RAW);
        kFree0 = memp_getFreeNum(MEMP_1K);
        rc = RUN_ALL_TESTS();
    }
    scopedRoot.reset();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

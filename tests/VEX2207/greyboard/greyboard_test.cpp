// Grey-board capture without its detector: the loader's failure paths, and the thread started where
// the library cannot be had, which must give every record's blocks back without touching the
// capture's outcome. Nothing in this binary ever loads the detector.
#include "greyboard/greyboard.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_path.h"

namespace {

zeltest::ScopedRoot *root;
const std::string kLib = "/opt/zel/app/libcalPanel.so";

// A line record as a dispatch would hand it over: one raw block and a metadata block, with the
// consumer bits of both masks.
MsgBoxImageMsgInfo record(uint32_t streamProfile, uint32_t users) {
    MsgBoxImageMsgInfo m{};
    m.streamProfile = streamProfile;
    m.maxSensorQuantity = 1;
    m.vipipe[0].memType = MEMP_RAW_IMAGE;
    m.vipipe[0].Raw = memp_calloc(MEMP_RAW_IMAGE);
    m.vipipe[0].imageSize = 4096 * 2080 * 2;
    m.tiff = memp_calloc(MEMP_1KB);
    m.viRaw_Atomic = initMsgAtomicLock(users);
    m.tiff_Atomic = initMsgAtomicLock(users);
    EXPECT_NE(m.vipipe[0].Raw, nullptr);
    EXPECT_NE(m.tiff, nullptr);
    return m;
}

}  // namespace

TEST(GreyBoardLoader, FailuresAreLoggedAndLeaveNoEntry) {
    const std::string lib = root->makeDirs("/opt/zel/app") + "/libcalPanel.so";
    struct Case {
        const char *what;
        const char *source;  // copied into the library's place; NULL: nothing there
        int result;
        const char *line;
    };
    const Case cases[] = {
        {"no library", nullptr, -1, "dlopen error! "},
        {"not a library", "text", -1, "dlopen error! "},
        {"library without the entry", NO_ENTRY_SO, -2, "indentify_process not found:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(lib);
        if (c.source != nullptr && std::string(c.source) == "text")
            zeltest::writeFile(lib, "not an ELF object\n");
        else if (c.source != nullptr)
            std::filesystem::copy_file(c.source, lib);
        std::string out;
        int rc;
        {
            zeltest::CaptureStdout cap;
            rc = initMethod();
            out = cap.text();
        }
        EXPECT_EQ(rc, c.result);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("Open libcalPanel.so successful!!!"), std::string::npos) << out;
        EXPECT_EQ(indentify_process.load(), nullptr);
        // A library without the entry is closed again.
        EXPECT_EQ(dlopen(zelPath(kLib).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
    std::filesystem::remove(lib);
}

TEST(GreyBoardThread, WithoutTheDetectorRecordsAreReleasedAndTheStateKept) {
    MsgBoxImageMsgInfo none{};
    EXPECT_EQ(postMsgToGrayBordThread(&none), -1) << "no box before the thread";
    EXPECT_EQ(postMsgToGrayBordThread(nullptr), -1);

    const int raw0 = memp_getFreeNum(MEMP_RAW_IMAGE), kb0 = memp_getFreeNum(MEMP_1KB);
    std::string out;
    {
        zeltest::CaptureStdout cap;
        ASSERT_EQ(startGrayBoardThread(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&grayThreadMsgBoxHandle) == 0; }));
        EXPECT_EQ(startGrayBoardThread(), -1) << "one thread";
        startGreyBoard();

        // A record never given to the capture is not its to release; one only the capture holds is
        // freed by it; one shared with the cube writer is freed by whichever of the two lets go last.
        MsgBoxImageMsgInfo other = record(DISPATCH_STREAM_SAVE, DISPATCH_STREAM_SAVE);
        MsgBoxImageMsgInfo own = record(DISPATCH_STREAM_RAW2, DISPATCH_STREAM_RAW2);
        MsgBoxImageMsgInfo shared =
            record(DISPATCH_STREAM_RAW2 | DISPATCH_STREAM_SAVE, DISPATCH_STREAM_RAW2 | DISPATCH_STREAM_SAVE);
        for (MsgBoxImageMsgInfo *m : {&other, &own, &shared})
            ASSERT_EQ(postMsgToGrayBordThread(m), static_cast<int>(sizeof *m));
        if (releaseMsgAtomicLock(shared.tiff_Atomic, DISPATCH_STREAM_SAVE) == 1) memp_free(MEMP_1KB, shared.tiff);
        if (releaseMsgAtomicLock(shared.viRaw_Atomic, DISPATCH_STREAM_SAVE) == 1)
            memp_free(MEMP_RAW_IMAGE, shared.vipipe[0].Raw);
        // Records are handled in order: with the last two freed, the first has been seen.
        ASSERT_TRUE(zeltest::waitFor([&] {
            return memp_getFreeNum(MEMP_RAW_IMAGE) == raw0 - 1 && memp_getFreeNum(MEMP_1KB) == kb0 - 1;
        }));
        EXPECT_TRUE(zeltest::waitFor([] { return !getGrayBoardProcessing(); }));
        ASSERT_EQ(releaseMsgAtomicLock(other.tiff_Atomic, DISPATCH_STREAM_SAVE), 1);
        memp_free(MEMP_1KB, other.tiff);
        ASSERT_EQ(releaseMsgAtomicLock(other.viRaw_Atomic, DISPATCH_STREAM_SAVE), 1);
        memp_free(MEMP_RAW_IMAGE, other.vipipe[0].Raw);
        out = cap.text();
    }
    EXPECT_EQ(memp_getFreeNum(MEMP_RAW_IMAGE), raw0);
    EXPECT_EQ(memp_getFreeNum(MEMP_1KB), kb0);
    EXPECT_EQ(getGreyBoardDimmingState(), 1);
    EXPECT_TRUE(getGreyBoardDimmingMode());
    EXPECT_EQ(indentify_process.load(), nullptr);
    EXPECT_NE(out.find("@new thread startup autoGrayBoardThread"), std::string::npos) << out;
    EXPECT_NE(out.find("dlopen error! "), std::string::npos) << out;
    EXPECT_EQ(out.find("进入灰板识别."), std::string::npos) << "no detection without the entry\n" << out;
    stopGreyBoard();
    EXPECT_EQ(getGreyBoardDimmingState(), 0);
    EXPECT_FALSE(getGreyBoardDimmingMode());
}

// The thread runs for the rest of the process: the binary leaves with _exit once the root is removed.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto scopedRoot = std::make_unique<zeltest::ScopedRoot>();
    root = scopedRoot.get();
    static zeltest::ScaledSettings pools(vex2207Settings, 4);
    const int rc = memp_init() == 0 ? RUN_ALL_TESTS() : 1;
    scopedRoot.reset();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

// The preview thread: each posted picture lands whole in the file of the current selector, read back
// by djpeg; a missing folder drops the picture and a planted link is replaced, never followed; a
// thread without its box waits on the programs' clock for descriptors.
#include "Web/web_preview.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "Hisilicon/qz_venc.h"
#include "jpeg_image.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"

using namespace std::chrono_literals;
using tk820::MEMP_RGB;

namespace {

// Out of descriptors, the thread cannot make its box: it says so once, then waits a second of the
// stepped clock at a time (a thread spinning on its failed fetches never waits) and makes the box once
// descriptors are back. Runs in a child, whose thread and descriptor limit are its own; first in the
// file, so that no other thread of the binary exists at the fork. The child's exit status: 0, or
// where it stopped.
TEST(WebPreviewThread, WithoutItsBoxItSaysSoOnceAndWaitsOnTheClock) {
    zeltest::ScopedRoot root;
    std::string out;
    const int status = zeltest::runInChild(root.path() + "/thread.log", [] {
        zelClockSetStepped(true);
        // Five seconds without descriptors, then they are back while it waits for the sixth.
        zeltest::withoutDescriptorsFor(5, [] { return startWebPreviewThread() == 0; });
        if (!zeltest::waitFor([] { return checkMsgBoxReady(&webPreviewMsgBoxHandle) >= 0; })) _exit(4);
    }, 60s, &out);
    EXPECT_EQ(status, 0) << "-1: killed or died of a signal, 3: it never waited on the clock, 4: no box after\n" << out;
    EXPECT_EQ(zeltest::countOf(out, "webPreviewThread: createMsgBox failed: Too many open files"), 1u) << out;
}

class WebPreview : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(memp_init(), 0);
        ASSERT_EQ(startWebPreviewThread(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&webPreviewMsgBoxHandle) >= 0; }));
    }

    void SetUp() override { freeAtStart = memp_getFreeNum(MEMP_RGB); }

    // Posts the picture in a MEMP_RGB block as the encoder stream thread does and waits until the
    // thread has given the block back; what the thread printed meanwhile.
    std::string post(const std::vector<uint8_t> &jpeg, MsgBoxMsgType type) {
        zeltest::CaptureStdout out;
        void *mem = memp_malloc(MEMP_RGB);
        EXPECT_NE(mem, nullptr);
        if (mem == nullptr) return "";
        memcpy(mem, jpeg.data(), jpeg.size());
        MsgBoxMsgInfo msg{};
        msg.picLen[0] = static_cast<uint32_t>(jpeg.size());
        msg.Savemem = mem;
        postViRawToPreview(&msg, type);
        // The thread's last line for a picture comes after it has given the block back and cleared its flag.
        std::string printed;
        EXPECT_TRUE(zeltest::waitFor([&] {
            printed = out.text();
            return printed.find("time = ") != std::string::npos && memp_getFreeNum(MEMP_RGB) == freeAtStart &&
                   getWritePreviewImageFlag() == 0;
        }));
        return printed;
    }

    // The width and height djpeg reads from the file, or {0, 0}.
    static std::pair<int, int> decodedSize(const std::string &file) {
        const zeltest::ToolResult d = zeltest::runTool({"djpeg", "-pnm", file}, true);
        int w = 0, h = 0;
        if (d.status != 0 || sscanf(d.out.c_str(), "P%*d %d %d", &w, &h) != 2) return {0, 0};
        return {w, h};
    }

    zeltest::ScopedRoot root;
    int freeAtStart = 0;
};

TEST_F(WebPreview, PicturesLandWholeInTheFileOfTheSelector) {
    const std::string dir = root.makeDirs("/tmp/video");
    struct Case {
        MsgBoxMsgType type;
        uint8_t tick;
        int w, h;
        const char *file;
    };
    for (const Case &c : {Case{PIC_RGB_PREVIEW_SAVE, 0, 4056, 3040, "rgbPhoto0.jpg"},
                          Case{PIC_NDVI_PREVIEW_SAVE, 1, 1024, 768, "indexPhoto1.jpg"},
                          Case{PIC_RGB_PREVIEW_SAVE, 1, 64, 48, "rgbPhoto1.jpg"}}) {
        SCOPED_TRACE(c.file);
        previewTickFlag = c.tick;
        const std::vector<uint8_t> jpeg = zeltest::makeJpeg(c.w, c.h);
        const std::string printed = post(jpeg, c.type);
        EXPECT_NE(printed.find("write preview image size:" + std::to_string(jpeg.size()) + "\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find("time = "), std::string::npos) << printed;
        const std::string path = dir + "/" + c.file;
        EXPECT_EQ(decodedSize(path), std::make_pair(c.w, c.h));
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);  // the web server reads it as another process
    }
    previewTickFlag = 0;
}

TEST_F(WebPreview, WithoutItsFolderEachPictureIsDroppedAndItsBlockReturned) {
    for (MsgBoxMsgType type : {PIC_RGB_PREVIEW_SAVE, PIC_NDVI_PREVIEW_SAVE}) {
        const std::string printed = post(zeltest::makeJpeg(32, 32), type);
        const char *want = type == PIC_RGB_PREVIEW_SAVE ? "Open the preview image file error /tmp/video/rgbPhoto0.jpg!\n"
                                                        : "Open the preview image file error /tmp/video/indexPhoto0.jpg!\n";
        EXPECT_NE(printed.find(want), std::string::npos) << printed;
        EXPECT_EQ(printed.find("write preview image size"), std::string::npos) << printed;
    }
    EXPECT_FALSE(zeltest::fileExists(root.path() + "/tmp/video"));
}

TEST_F(WebPreview, ALinkPlantedAtTheNameIsReplacedNotFollowed) {
    const std::string dir = root.makeDirs("/tmp/video");
    const std::string target = root.path() + "/precious";
    zeltest::writeFile(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), (dir + "/rgbPhoto0.jpg").c_str()), 0);
    post(zeltest::makeJpeg(32, 24), PIC_RGB_PREVIEW_SAVE);
    EXPECT_EQ(zeltest::readFile(target), "keep");
    struct stat st{};
    ASSERT_EQ(lstat((dir + "/rgbPhoto0.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(decodedSize(dir + "/rgbPhoto0.jpg"), std::make_pair(32, 24));
}

TEST_F(WebPreview, TheTypePicksTheEncoderChannel) {
    zeltest::CaptureStdout quiet;
    for (int &s : vencStreamStatus) s = 0;
    startWebPreviewImage(0);
    EXPECT_EQ(vencStreamStatus[VENC_PREVIEW_RGB_CHN], 1);
    EXPECT_EQ(vencStreamStatus[VENC_PREVIEW_NDVI_CHN], 0);
    EXPECT_EQ(getWebPreviewImageFlag(), 1);
    startWebPreviewImage(2);
    EXPECT_EQ(vencStreamStatus[VENC_PREVIEW_NDVI_CHN], 1);
    stopWebPreviewImage(2);
    EXPECT_EQ(vencStreamStatus[VENC_PREVIEW_NDVI_CHN], 0);
    EXPECT_EQ(getWebPreviewImageFlag(), 0);
    stopWebPreviewImage(0);
    EXPECT_EQ(vencStreamStatus[VENC_PREVIEW_RGB_CHN], 0);
}

// A user's open and the live-view watchdog's close at once: the flag the web server answers by and
// the preview channel end up alike.
TEST_F(WebPreview, OpenAndWatchdogCloseAtOnceLeaveTheFlagAndChannelAlike) {
    zeltest::CaptureStdout quiet;
    for (int round = 0; round < 200; ++round) {
        std::thread close([] { stopWebPreviewImage(0); });
        startWebPreviewImage(0);
        close.join();
        ASSERT_EQ(getWebPreviewImageFlag(), vencStreamStatus[VENC_PREVIEW_RGB_CHN]) << round;
    }
    stopWebPreviewImage(0);
}

}  // namespace

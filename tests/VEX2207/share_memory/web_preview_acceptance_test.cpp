// The preview thread, started once for the process as main would: line frames become grey JPEG
// pictures of the preview size that djpeg decodes, the FPV encoder's pictures are written as they
// come, the two files alternate, and every block of a record goes back to its pool.
#include "share_memory/web_preview.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg_image.h"
#include "test_support.h"
#include "thread_apis/memp.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 2048, kHeight = 1040;

class PreviewThread : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static zeltest::ScopedRoot root;
        static zeltest::ScaledSettings pools(vex2207Settings, 2);
        rootPath = root.path();
        root.makeDirs("/tmp");
        ASSERT_EQ(memp_init(), 0);
        ASSERT_EQ(startWebPreviewThread(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return webPreviewThreadMsgBoxHandle.pipefd[1] > 0; }));
    }
    void SetUp() override {
        setPreviewChannelType(0);
        setPreviewResolution_Hsi(kWidth, kHeight);
        freeJpg = memp_getFreeNum(MEMP_JPG_CACHE);
    }
    void TearDown() override { EXPECT_EQ(memp_getFreeNum(MEMP_JPG_CACHE), freeJpg) << "a block was kept"; }

    static std::string file(int i) { return rootPath + "/tmp/video/indexPhoto" + std::to_string(i) + ".jpg"; }

    // A line frame of the preview size in a MEMP_JPG_CACHE block, as the dispatch thread copies it:
    // quadrants of 65535, 0, 32896 and 16448 (grey 255, 0, 128 and 64).
    static MsgBoxImageMsgInfo lineRecord(uint32_t bytes = kWidth * kHeight * 2) {
        auto *samples = static_cast<uint16_t *>(memp_malloc(MEMP_JPG_CACHE));
        EXPECT_NE(samples, nullptr);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                samples[y * kWidth + x] = y < kHeight / 2 ? (x < kWidth / 2 ? 65535 : 0) : (x < kWidth / 2 ? 32896 : 16448);
        MsgBoxImageMsgInfo msg{};
        msg.msg_type = IMAGE_PREVIEW_SAVE;
        msg.savePreviewMem = samples;
        msg.previewMemLen = bytes;
        return msg;
    }

    // Posts the record and waits until the thread is through with it (it counts line frames).
    static void previewLine(MsgBoxImageMsgInfo msg) {
        const uint32_t before = videoCount.load();
        ASSERT_EQ(postImageToPreview(&msg), 0);
        ASSERT_TRUE(zeltest::waitFor([&] { return videoCount.load() == before + 1; }, 10s));
    }

    static std::string rootPath;
    int freeJpg = 0;
};

std::string PreviewThread::rootPath;

// djpeg's picture: the PNM header and the pixels.
struct Decoded {
    std::string magic;
    int width = 0, height = 0;
    std::string pixels;
    int at(int x, int y) const { return static_cast<uint8_t>(pixels[static_cast<size_t>(y) * width + x]); }
};

Decoded djpeg(const std::string &path) {
    const zeltest::ToolResult r = zeltest::runTool({"djpeg", "-pnm", path}, true);
    EXPECT_EQ(r.status, 0) << path;
    Decoded d;
    char magic[3] = {};
    int maxval = 0, used = 0;
    if (sscanf(r.out.c_str(), "%2s %d %d %d%n", magic, &d.width, &d.height, &maxval, &used) == 4) {
        d.magic = magic;
        d.pixels = r.out.substr(static_cast<size_t>(used) + 1);
    }
    return d;
}

TEST_F(PreviewThread, LineFrameBecomesAGreyJpegOfThePreviewSize) {
    const int index = getPreviewTickFlag();
    previewLine(lineRecord());
    const Decoded d = djpeg(file(index));
    EXPECT_EQ(d.magic, "P5") << "one component";
    EXPECT_EQ(d.width, kWidth);
    EXPECT_EQ(d.height, kHeight);
    ASSERT_EQ(d.pixels.size(), static_cast<size_t>(kWidth) * kHeight);
    // Quality 50 keeps flat areas within a step or two of their grey.
    EXPECT_NEAR(d.at(kWidth / 4, kHeight / 4), 255, 2);
    EXPECT_NEAR(d.at(3 * kWidth / 4, kHeight / 4), 0, 2);
    EXPECT_NEAR(d.at(kWidth / 4, 3 * kHeight / 4), 128, 2);
    EXPECT_NEAR(d.at(3 * kWidth / 4, 3 * kHeight / 4), 64, 2);
}

TEST_F(PreviewThread, LinePreviewsAlternateBetweenTheTwoFiles) {
    const int first = getPreviewTickFlag();
    previewLine(lineRecord());
    EXPECT_EQ(getPreviewTickFlag(), 1 - first);
    const std::string written = zeltest::readFile(file(first));
    previewLine(lineRecord());
    EXPECT_EQ(getPreviewTickFlag(), first);
    EXPECT_EQ(zeltest::readFile(file(first)), written) << "the other file was written";
    EXPECT_EQ(djpeg(file(1 - first)).width, kWidth);
}

// A line shorter than the preview size (a reconfiguration in between) is not read past its end; its
// block goes back all the same, whatever the channel type says by then.
TEST_F(PreviewThread, ALineShorterThanThePreviewIsDropped) {
    setPreviewChannelType(1);
    const int index = getPreviewTickFlag();
    const std::string before = zeltest::fileExists(file(index)) ? zeltest::readFile(file(index)) : "";
    previewLine(lineRecord(kWidth * kHeight * 2 - 2));
    EXPECT_EQ(zeltest::fileExists(file(index)) ? zeltest::readFile(file(index)) : "", before);
}

// The FPV encoder's JPEG goes to the file of the current tick as it is; the preview's bit is
// released, and the blocks go back with the last bit.
TEST_F(PreviewThread, FpvPictureIsWrittenAsItIsAndItsBlocksGoBackWithTheLastBit) {
    setPreviewChannelType(1);
    const std::vector<uint8_t> jpeg = zeltest::makeJpeg(64, 48);
    for (const uint32_t bits : {DISPATCH_STREAM_PREVIEW, DISPATCH_STREAM_PREVIEW | DISPATCH_STREAM_FPV}) {
        SCOPED_TRACE(bits);
        MsgBoxImageMsgInfo msg{};
        msg.msg_type = VENC_JPEG_STREAM;
        for (int i = 0; i < 2; ++i) {
            void *block = memp_malloc(MEMP_JPG_CACHE);
            ASSERT_NE(block, nullptr);
            memcpy(block, jpeg.data(), jpeg.size());
            msg.VencBlk[i] = {static_cast<uint32_t>(jpeg.size()) - static_cast<uint32_t>(i), MEMP_JPG_CACHE, block};
        }
        msg.VencBlkNum = 2;
        msg.VencAtomic = initMsgAtomicLock(bits);
        const int index = getPreviewTickFlag();
        std::remove(file(index).c_str());
        ASSERT_EQ(postImageToPreview(&msg), 0);
        ASSERT_TRUE(zeltest::waitFor([&] { return zeltest::fileExists(file(index)) && getWritePreviewImageFlag() == 0; }));
        EXPECT_EQ(zeltest::readFile(file(index)), std::string(jpeg.begin(), jpeg.end()));
        EXPECT_EQ(getPreviewTickFlag(), index) << "the web page's requests move the tick of FPV pictures";
        if (bits & DISPATCH_STREAM_FPV) {
            EXPECT_TRUE(zeltest::waitFor([&] { return memp_getFreeNum(MEMP_JPG_CACHE) == freeJpg - 2; }));
            ASSERT_EQ(releaseMsgAtomicLock(msg.VencAtomic, DISPATCH_STREAM_FPV), 1) << "the snapshot writer's bit is last";
            memp_free(MEMP_JPG_CACHE, msg.VencBlk[0].Mem);
            memp_free(MEMP_JPG_CACHE, msg.VencBlk[1].Mem);
        }
        EXPECT_TRUE(zeltest::waitFor([&] { return memp_getFreeNum(MEMP_JPG_CACHE) == freeJpg; }));
    }
}

}  // namespace

// The FPV encoder loop against the simulated camera: where each encoded picture goes, which pool
// blocks it takes, and that one stalled or failing channel leaves the other running.
#include <gtest/gtest.h>

#include "fpv_loop.h"
#include "rk_mpi_sys.h"
#include "rockchip/rk_wrapper.h"
#include "share_memory/web_preview.h"

namespace {

using fpvloop::journal;

class FpvLoop : public fpvloop::LoopTest {
protected:
    void TearDown() override {
        stopWebPreview();
        EXPECT_EQ(zelrk::control("fail clear"), "ok");
        EXPECT_EQ(zelrk::control("stall 0 off"), "ok");
        EXPECT_EQ(zelrk::control("stall 1 off"), "ok");
        EXPECT_TRUE(zeltest::waitFor([] { return getSaveFpvImageFlag() == 0 && getSaveFpvJpegFlag() == 0; }));
        EXPECT_EQ(memp_getFreeNum(MEMP_JPG_CACHE), kJpgBlocks);  // every block came back
    }

    // k frames, and the loop done with them: the sender has its units, both channels released.
    static bool frames(int k, bool h264Flows = true) {
        const size_t before = fpvloop::unitCount();
        return zelrk::stepFrames(k) == k &&
               (!h264Flows || zeltest::waitFor([&] { return fpvloop::unitCount() >= before + static_cast<size_t>(k); })) &&
               fpvloop::nextPass();
    }

    static size_t logLines(const std::string &text) {
        size_t n = 0;
        for (const zeltest::JournalEntry &e : journal("log")) n += e["text"].find(text) != std::string::npos;
        return n;
    }

    static constexpr int kJpgBlocks = 2;
};

// Without a consumer the JPEG pictures are given back untouched: no pool block, no use mask, no
// post, while both channels keep being emptied.
TEST_F(FpvLoop, NoConsumerTakesNothing) {
    const size_t released = journal("call").size();
    ASSERT_TRUE(frames(3));
    int jpegReleases = 0;
    const std::vector<zeltest::JournalEntry> calls = journal("call");
    for (size_t i = released; i < calls.size(); ++i)
        jpegReleases += calls[i]["op"] == "VENC_ReleaseStream" && calls[i]["chn"] == "1" && calls[i]["result"] == "0";
    EXPECT_EQ(jpegReleases, 3);
    EXPECT_EQ(memp_getFreeNum(MEMP_JPG_CACHE), kJpgBlocks);
}

// Web preview and snapshot on the same picture: one block each, both named in both records, and
// only the last consumer to let go frees them.
TEST_F(FpvLoop, TwoConsumersShareBlocksThatTheLastFrees) {
    ASSERT_EQ(createMsgBox(&webPreviewThreadMsgBoxHandle), 0);  // the test plays the preview thread
    setPreviewChannelType(1);
    startWebPreview();
    setSaveFpvJpegFlag();
    ASSERT_TRUE(fpvloop::nextPass());
    EXPECT_EQ(getFpvJpegConsumers(), DISPATCH_STREAM_PREVIEW | DISPATCH_STREAM_FPV);
    const uint32_t file = jpgCaptureNum;
    ASSERT_TRUE(frames(1));
    MsgBoxImageMsgInfo msg{};
    ASSERT_EQ(fetchMsgByWait(&webPreviewThreadMsgBoxHandle, &msg, sizeof msg, 5000), static_cast<int>(sizeof msg));
    stopWebPreview();
    EXPECT_EQ(msg.VencBlkNum, 2u);
    for (const _VencBlk &b : msg.VencBlk) EXPECT_EQ(b.memType, b.Mem != nullptr ? static_cast<uint32_t>(MEMP_JPG_CACHE) : 0u);
    ASSERT_NE(msg.VencBlk[0].Mem, msg.VencBlk[1].Mem);
    ASSERT_EQ(msg.VencBlk[0].Len, msg.VencBlk[1].Len);
    EXPECT_EQ(memcmp(msg.VencBlk[0].Mem, msg.VencBlk[1].Mem, msg.VencBlk[0].Len), 0);

    // The snapshot writer finishes first and must leave both blocks to the preview.
    ASSERT_TRUE(zeltest::waitFor([&] { return jpgCaptureNum == file + 1 && getSaveFpvImageFlag() == 0; }));
    EXPECT_TRUE(zeltest::fileExists(fpvloop::snapshot(*root_, file)));
    EXPECT_EQ(memp_getFreeNum(MEMP_JPG_CACHE), kJpgBlocks - 2);
    ASSERT_EQ(releaseMsgAtomicLock(msg.VencAtomic, DISPATCH_STREAM_PREVIEW), 1);
    for (uint32_t i = 0; i < msg.VencBlkNum; ++i) memp_free(static_cast<int>(msg.VencBlk[i].memType), msg.VencBlk[i].Mem);
    close(webPreviewThreadMsgBoxHandle.pipefd[0]);
    close(webPreviewThreadMsgBoxHandle.pipefd[1]);
    webPreviewThreadMsgBoxHandle = {};
}

// The preview is wanted but its thread does not run (as in this program): the post fails, the loop
// takes the preview's bit back and the block is freed at once.
TEST_F(FpvLoop, PreviewWithoutItsThreadLosesNoBlock) {
    setPreviewChannelType(1);
    startWebPreview();
    ASSERT_TRUE(fpvloop::nextPass());
    ASSERT_TRUE(frames(2));
}

// A stalled JPEG encoder costs the live video nothing, and a stalled H.264 encoder does not stop
// the snapshots; the waits that run out on the stalled channel are not logged.
TEST_F(FpvLoop, StalledChannelLeavesTheOtherRunning) {
    const size_t failLines = logLines("fail");
    ASSERT_EQ(zelrk::control("stall 1 on"), "ok");
    ASSERT_TRUE(frames(4));

    ASSERT_EQ(zelrk::control("stall 1 off"), "ok");
    ASSERT_EQ(zelrk::control("stall 0 on"), "ok");
    const uint32_t file = jpgCaptureNum;
    setSaveFpvJpegFlag();
    ASSERT_TRUE(fpvloop::nextPass());
    const size_t sent = fpvloop::unitCount();
    ASSERT_TRUE(frames(1, false));
    EXPECT_TRUE(zeltest::waitFor([&] { return zeltest::fileExists(fpvloop::snapshot(*root_, file)); }));
    EXPECT_EQ(fpvloop::unitCount(), sent);
    EXPECT_EQ(logLines("fail"), failLines);
}

// A failing GetStream is logged through the media interface's logger and skips only that channel
// in that pass.
TEST_F(FpvLoop, FailedGetStreamIsLoggedAndSkipped) {
    // Counted before the switch is set: the loop may fail the fetch before the control call returns.
    const size_t lines = logLines("RK_MPI_VI_GetChnFrame fail a004800c");
    ASSERT_EQ(zelrk::control("fail VENC_GetStream chn 0 count 1 reason 12"), "ok");
    ASSERT_TRUE(frames(2));
    // The loop may reach channel 0's fetch after the frames are counted on a loaded host.
    zeltest::waitFor([&] { return logLines("RK_MPI_VI_GetChnFrame fail a004800c") > lines; });
    EXPECT_EQ(logLines("RK_MPI_VI_GetChnFrame fail a004800c"), lines + 1);
}

// The display wrappers nothing in the program calls: the output comes up (twice over, since it
// first takes itself down), VPSS feeds a layer beside the encoders, and a bind to a layer that is not
// on is refused.
TEST_F(FpvLoop, DisplayWrappersBringUpTheOutput) {
    EXPECT_EQ(init_vo(0, 0, 0), RK_SUCCESS);
    EXPECT_EQ(init_vo(0, 0, 0), RK_SUCCESS);
    EXPECT_EQ(rk_vpss_bind_vo(0), RK_SUCCESS);
    EXPECT_EQ(rk_vo_bind_vi(0, 1), RK_ERR_CODE(RK_ID_SYS, RK_ERR_UNEXIST));
    EXPECT_EQ(rk_vpss_bind_vi(0), RK_ERR_CODE(RK_ID_SYS, RK_ERR_EXIST));  // the loop's own bind holds
    ASSERT_TRUE(frames(1));
}

}  // namespace

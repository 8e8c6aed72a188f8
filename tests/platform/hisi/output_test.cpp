// The output side as the program drives it: stream order and release rules, descriptor readiness,
// the frame-rate conversion, scripted outputs, VPSS sends, the display's start and stop with HDMI,
// and the refusal of bad arguments and commands with nothing changed.
#include <sys/select.h>

#include <cerrno>
#include <functional>

#include "output_fixture.h"

namespace {

using namespace hisitest;

// True only for more than four bytes beginning 00 00 00 01, so a 4-byte pack gives false.
bool startCode(const std::vector<uint8_t> &p) { return p.size() > 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// The first output after a reset and start has four packs, and the next output has one. Stopping
// and restarting without a reset again begins with four packs.
TEST_F(OutputMedia, ResetAndStartFromStoppedBeginWithAnIdr) {
    startVpss();
    ASSERT_EQ(createVenc(4, PT_H264, 640, 480, 30), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 4), 0);
    ASSERT_EQ(start(4), 0);
    // Sends one picture, waits for it to be encoded, and fetches it with release, so each call
    // sees exactly one fresh output.
    auto one = [&](int n) {
        EXPECT_EQ(send(2, 1920, 1080, pattern(n)), 0);
        EXPECT_TRUE(waitPending(4, 1));
        return fetch(4);
    };
    EXPECT_EQ(one(0).packs.size(), 4u);
    EXPECT_EQ(one(1).packs.size(), 1u);
    // Stopped and started again (without a reset): an IDR.
    ASSERT_EQ(HI_MPI_VENC_StopRecvFrame(4), 0);
    VENC_RECV_PIC_PARAM_S r{-1};
    ASSERT_EQ(HI_MPI_VENC_StartRecvFrame(4, &r), 0);
    EXPECT_EQ(one(2).packs.size(), 4u);
    EXPECT_EQ(one(3).packs.size(), 1u);
    // Reset while receiving is refused; stopped, reset and started: an IDR.
    EXPECT_EQ(HI_MPI_VENC_ResetChn(4), HI_ERR_VENC_NOT_PERM);
    ASSERT_EQ(HI_MPI_VENC_StopRecvFrame(4), 0);
    ASSERT_EQ(start(4), 0);
    EXPECT_EQ(one(4).packs.size(), 4u);
}

// Thirty frames are sent to a channel set to 25 frames per second, with PTS n*1000. The PTS,
// divided by 1000, gives back each kept frame's index.
TEST_F(OutputMedia, ThirtyFramesAtDestinationRateTwentyFiveGiveTwentyFiveEvenlySpread) {
    startVpss();
    ASSERT_EQ(createVenc(0, PT_H264, 640, 480, 25), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 0), 0);
    ASSERT_EQ(start(0), 0);
    std::vector<int> kept;
    for (int n = 0; n < 30; ++n) {
        ASSERT_EQ(send(2, 1920, 1080, pattern(n), 0, 1000ull * n), 0);
        // Each frame is either encoded or dropped by the conversion before the next one comes.
        ASSERT_TRUE(eventually([&] {
            const long in = vencCount(0, "framesIn");
            // framesIn plus the "rate" drops must account for every frame sent so far. outputs
            // equal to framesIn means the encoding has finished, so the drain below sees this
            // frame's output if there is one.
            return in + vencCount(0, "rate") == n + 1 && vencCount(0, "outputs") == in;
        })) << n;
        while (status(0).u32LeftStreamFrames > 0) kept.push_back(static_cast<int>(fetch(0).pts / 1000));
    }
    ASSERT_EQ(kept.size(), 25u);
    // Evenly: one frame in six is left out, never two in a row.
    for (size_t i = 1; i < kept.size(); ++i) EXPECT_LE(kept[i] - kept[i - 1], 2) << i;
    // Frames are grouped by index into six blocks of six (0-5, 6-11, and so on), and each block
    // must keep five. For example, dropping frame 5 keeps 0 to 4.
    for (int six = 0; six < 5; ++six)
        EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [&](int k) { return k / 6 == six; }), 5) << six;
}

TEST_F(OutputMedia, StreamRulesStatusReleaseOrderAndPackCount) {
    startVpss();
    ASSERT_EQ(createVenc(4, PT_H264, 640, 480, 30), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 4), 0);
    ASSERT_EQ(start(4), 0);
    for (int n = 0; n < 2; ++n) {
        ASSERT_EQ(send(2, 1920, 1080, pattern(n)), 0);
        ASSERT_TRUE(waitPending(4, n + 1u));
    }
    // The status describes the oldest unfetched output, which has four packs, while two outputs
    // wait. u32LeftRecvPics is all ones because start() asked for endless receiving.
    VENC_CHN_STATUS_S s = status(4);
    EXPECT_EQ(s.u32CurPacks, 4u);
    EXPECT_EQ(s.u32LeftStreamFrames, 2u);
    EXPECT_EQ(s.u32LeftRecvPics, 0xFFFFFFFFu);
    // Too few packs: refused, and the output stays where it was.
    VENC_PACK_S packs[8]{};
    VENC_STREAM_S st{packs, 3, 0};
    EXPECT_EQ(HI_MPI_VENC_GetStream(4, &st, -1), HI_ERR_VENC_ILLEGAL_PARAM);
    EXPECT_EQ(status(4).u32CurPacks, 4u);
    const Output first = fetch(4, false);
    ASSERT_EQ(first.rc, 0);
    const Output second = fetch(4, false);
    ASSERT_EQ(second.rc, 0);
    // Both outputs are now fetched but unreleased, so no unfetched output remains to report packs.
    EXPECT_EQ(status(4).u32CurPacks, 0u);
    // Only the oldest fetched output may be released, named as it was handed out.
    auto release = [](const Output &o) {
        VENC_PACK_S p[8]{};
        p[0].pu8Addr = const_cast<HI_U8 *>(o.addr0);
        VENC_STREAM_S s{p, static_cast<HI_U32>(o.packs.size()), o.seq};
        return HI_MPI_VENC_ReleaseStream(4, &s);
    };
    // Release must follow fetch order: the second output is refused while the first is still held,
    // and a released output cannot be released again.
    EXPECT_EQ(release(second), HI_ERR_VENC_ILLEGAL_PARAM);
    EXPECT_EQ(release(first), 0);
    EXPECT_EQ(release(first), HI_ERR_VENC_ILLEGAL_PARAM);
    EXPECT_EQ(release(second), 0);
    VENC_STREAM_S none{nullptr, 0, 0};
    // With no pack array the pointer check comes first. With a valid array and timeout 0, an empty
    // channel gives BUF_EMPTY instead of waiting.
    EXPECT_EQ(HI_MPI_VENC_GetStream(4, &none, 0), HI_ERR_VENC_NULL_PTR);
    EXPECT_EQ(HI_MPI_VENC_GetStream(4, &st, 0), HI_ERR_VENC_BUF_EMPTY);
}

TEST_F(OutputMedia, CallArgumentsAreCheckedWithNothingChanged) {
    startVpss();
    VENC_CHN_ATTR_S a{};
    // The H.265 request is refused with the literal code that is checked. Switching to H.264 CBR
    // gives NOT_SUPPORT. After that, a picture width of 641 against a maximum of 640 gives
    // ILLEGAL_PARAM.
    a.stVencAttr = {PT_H265, 640, 480, 640 * 480 * 2, 0, HI_TRUE, 640, 480, {}};
    EXPECT_EQ(HI_MPI_VENC_CreateChn(1, &a), static_cast<HI_S32>(0xA0088008));
    a.stVencAttr.enType = PT_H264;
    a.stRcAttr.enRcMode = VENC_RC_MODE_H264CBR;
    a.stRcAttr.stH264Cbr = {30, 1, 30, 25, 4096};
    EXPECT_EQ(HI_MPI_VENC_CreateChn(1, &a), HI_ERR_VENC_NOT_SUPPORT);
    a.stRcAttr.enRcMode = VENC_RC_MODE_H264AVBR;
    a.stVencAttr.u32PicWidth = 641;
    EXPECT_EQ(HI_MPI_VENC_CreateChn(1, &a), HI_ERR_VENC_ILLEGAL_PARAM);
    // The channel ids run 0 to 15, as TearDown's loop assumes. GetFd and CloseFd on the channel
    // that was never created fail without opening anything.
    EXPECT_EQ(HI_MPI_VENC_CreateChn(16, &a), HI_ERR_VENC_INVALID_CHNID);
    EXPECT_EQ(HI_MPI_VENC_GetFd(1), -1);
    EXPECT_EQ(HI_MPI_VENC_CloseFd(1), HI_ERR_VENC_UNEXIST);
    ASSERT_EQ(createVenc(7, PT_JPEG, 1024, 768, 0, 0, 30), 0);
    VENC_JPEG_PARAM_S j{};
    ASSERT_EQ(HI_MPI_VENC_GetJpegParam(7, &j), 0);
    EXPECT_EQ(j.u32Qfactor, 30u);
    // Both refused qualities leave the stored 30 in place, as the read back below shows.
    for (uint32_t q : {0u, 100u}) {
        j.u32Qfactor = q;
        EXPECT_EQ(HI_MPI_VENC_SetJpegParam(7, &j), HI_ERR_VENC_ILLEGAL_PARAM);
    }
    ASSERT_EQ(HI_MPI_VENC_GetJpegParam(7, &j), 0);
    EXPECT_EQ(j.u32Qfactor, 30u);
    ASSERT_EQ(createVenc(5, PT_H264, 640, 480), 0);
    EXPECT_EQ(HI_MPI_VENC_GetJpegParam(5, &j), HI_ERR_VENC_NOT_SUPPORT);
    VENC_RECV_PIC_PARAM_S r{0};
    // A picture count of 0 is refused, and the channel does not start receiving.
    EXPECT_EQ(HI_MPI_VENC_StartRecvFrame(5, &r), HI_ERR_VENC_ILLEGAL_PARAM);
    EXPECT_EQ(status(5).u32LeftRecvPics, 0u);
    EXPECT_EQ(HI_MPI_VENC_StopRecvFrame(5), 0);  // also when stopped
    // Receiving channels cannot be destroyed.
    ASSERT_EQ(start(5), 0);
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(5), HI_ERR_VENC_NOT_PERM);
    // VPSS: crops, groups, channels.
    VPSS_CROP_INFO_S c{HI_TRUE, VPSS_CROP_RATIO_COOR, {500, 500, 0, 0}};
    EXPECT_EQ(HI_MPI_VPSS_SetChnCrop(0, 0, &c), HI_ERR_VPSS_ILLEGAL_PARAM);
    c.stCropRect = {600, 0, 500, 500};
    EXPECT_EQ(HI_MPI_VPSS_SetChnCrop(0, 0, &c), HI_ERR_VPSS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VPSS_SetChnCrop(5, 0, &c), HI_ERR_VPSS_UNEXIST);
    EXPECT_EQ(HI_MPI_VPSS_SetChnCrop(32, 0, &c), HI_ERR_VPSS_INVALID_DEVID);
    EXPECT_NE(zelhisi::control("query vpss").find("\"crop\":null"), std::string::npos);
    VPSS_GRP_ATTR_S ga{4056, 3040, PIXEL_FORMAT_YVU_SEMIPLANAR_420, DYNAMIC_RANGE_SDR8, {-1, -1}, HI_FALSE};
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(0, &ga), HI_ERR_VPSS_EXIST);
    // Group 1 exists, but its channel 1 was never configured.
    EXPECT_EQ(HI_MPI_VPSS_EnableChn(1, 1), HI_ERR_VPSS_NOT_CONFIG);
}

TEST_F(OutputMedia, CloseFdWakesASelectInAnotherThreadAndTheNextSelectFails) {
    ASSERT_EQ(createVenc(4, PT_H264, 640, 480), 0);
    // The descriptor must be below FD_SETSIZE for FD_SET. Asking twice gives the same descriptor.
    const int fd = HI_MPI_VENC_GetFd(4);
    ASSERT_GE(fd, 900);
    ASSERT_LT(fd, FD_SETSIZE);
    EXPECT_EQ(HI_MPI_VENC_GetFd(4), fd);
    std::atomic<int> stage{0}, first{-2}, second{-2}, secondErrno{0};
    std::atomic<uint32_t> packs{99};
    std::atomic<long> tid{0};
    std::thread t([&] {
        // The thread's kernel id lets the main thread check that the thread really sleeps in
        // select() before closing.
        tid = static_cast<long>(syscall(SYS_gettid));
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        timeval tv{30, 0};
        stage = 1;
        // The first select() ends early with the descriptor readable. The status read right after
        // shows no packs, so the wakeup carries no output.
        first = select(fd + 1, &rd, nullptr, nullptr, &tv);
        VENC_CHN_STATUS_S s{};
        HI_MPI_VENC_QueryStatus(4, &s);
        packs = s.u32CurPacks;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        timeval tv2{5, 0};
        // Asked again, select() fails on the closed descriptor with EBADF. errno is saved at once,
        // before any later call in this thread can change it.
        second = select(fd + 1, &rd, nullptr, nullptr, &tv2);
        secondErrno = errno;
        stage = 2;
    });
    // Blocked in select(): the thread sleeps.
    ASSERT_TRUE(eventually([&] { return stage == 1 && zeltest::threadSleeps(static_cast<pid_t>(tid.load())); }));
    ASSERT_EQ(HI_MPI_VENC_CloseFd(4), 0);
    ASSERT_TRUE(eventually([&] { return stage == 2; }, 30000));
    t.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(packs, 0u);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(secondErrno, EBADF);
    EXPECT_EQ(HI_MPI_VENC_CloseFd(4), HI_ERR_VENC_UNEXIST);
}

TEST_F(OutputMedia, DescriptorIsReadableExactlyWhileAnOutputIsPending) {
    startVpss();
    ASSERT_EQ(createVenc(4, PT_H264, 640, 480, 30), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 4), 0);
    const int fd = HI_MPI_VENC_GetFd(4);
    ASSERT_GE(fd, 900);
    // A zero timeout makes this a poll that never blocks.
    auto readable = [fd] {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        timeval tv{0, 0};
        return select(fd + 1, &rd, nullptr, nullptr, &tv) == 1;
    };
    ASSERT_EQ(start(4), 0);
    EXPECT_FALSE(readable());
    for (int n = 0; n < 2; ++n) {
        ASSERT_EQ(send(2, 1920, 1080, pattern(n)), 0);
        ASSERT_TRUE(waitPending(4, n + 1u));
    }
    EXPECT_TRUE(readable());
    fetch(4);
    // One output is still pending after the first fetch, so the descriptor stays readable until
    // the second fetch.
    EXPECT_TRUE(readable());
    fetch(4);
    EXPECT_FALSE(readable());
    ASSERT_EQ(send(2, 1920, 1080, pattern(3)), 0);
    ASSERT_TRUE(waitPending(4, 1));
    EXPECT_TRUE(readable());
    // A reset empties the buffer: not readable.
    ASSERT_EQ(HI_MPI_VENC_StopRecvFrame(4), 0);
    // Reset needs the channel stopped first; the pending output is then discarded.
    ASSERT_EQ(HI_MPI_VENC_ResetChn(4), 0);
    EXPECT_FALSE(readable());
    EXPECT_EQ(status(4).u32LeftStreamFrames, 0u);
}

TEST_F(OutputMedia, StalledOutputsPileUpToTwoHundredThenAreDroppedAndCounted) {
    startVpss();
    // Channel 4 is stalled before receiving starts, so nothing is fetched while the 210 frames
    // arrive.
    ASSERT_EQ(createVenc(4, PT_H264, 320, 240, 30, 512), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 4), 0);
    ASSERT_EQ(zelhisi::control("venc-stall 4 on"), "ok");
    const int fd = HI_MPI_VENC_GetFd(4);
    ASSERT_EQ(start(4), 0);
    auto counts = [] { return std::make_pair(vencCount(4, "outputs"), vencCount(4, "buffer-full")); };
    for (int n = 0; n < 210; ++n) {
        ASSERT_EQ(send(2, 1920, 1080, flat(static_cast<uint8_t>(n))), 0);
        // Each frame must end as either an output or a buffer-full drop before the next is sent.
        // That way the counts reach exactly 200 and 10, matching createVenc's cap of 200.
        ASSERT_TRUE(eventually([&] {
            const auto c = counts();
            return c.first + c.second == n + 1;
        })) << n;
    }
    EXPECT_EQ(counts().first, 200);
    EXPECT_EQ(counts().second, 10);
    EXPECT_EQ(status(4).u32LeftStreamFrames, 200u);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv{0, 0};
    EXPECT_EQ(select(fd + 1, &rd, nullptr, nullptr, &tv), 0) << "a stalled channel is not readable";
    ASSERT_EQ(zelhisi::control("venc-stall 4 off"), "ok");
    // select() cleared the bit when it returned 0, so it is set again before the second poll.
    FD_SET(fd, &rd);
    EXPECT_EQ(select(fd + 1, &rd, nullptr, nullptr, &tv), 1);
}

TEST_F(OutputMedia, ScriptedOutputsAndBadScriptsRefusedWithNothingChanged) {
    ASSERT_EQ(createVenc(0, PT_H264, 1920, 1080), 0);
    ASSERT_EQ(createVenc(2, PT_JPEG, 4056, 3040, 0, 0, 99), 0);
    struct Bad {
        const char *cmd;
        const char *text;
    };
    const Bad bad[] = {
        {"venc-script 0 none:5", "a pack count of 0"},
        {"venc-script 0 frob:10", "unknown pack type"},
        {"venc-script 0 p:99999999", "exceeds the stream buffer"},
        {"venc-script 0 p:3", "start code"},
        {"venc-script 3 p:10", "does not exist"},
        {"venc-script 0 p:10 jpeg-head:10", "unknown pack type"},
        {"venc-stall 0 maybe", "usage"},
        {"vpss-busy 32 on", "usage"},
        {"hdmi-sink sometimes", "usage"},
        {"vo-dump ../x", "bad file name"},
    };
    for (const Bad &b : bad) {
        const std::string a = zelhisi::control(b.cmd);
        // Every refusal starts with "error " and names its reason. The check on channel 0's status
        // below shows no script took effect.
        EXPECT_EQ(a.rfind("error ", 0), 0u) << b.cmd << ": " << a;
        EXPECT_NE(a.find(b.text), std::string::npos) << b.cmd << ": " << a;
    }
    EXPECT_EQ(status(0).u32LeftStreamFrames, 0u);
    // Outputs are separated by spaces and packs within one output by commas. "p:50:bad" gives a
    // 50-byte pack without a start code. "none" produces no output, so seven outputs come from
    // eight tokens.
    ASSERT_EQ(zelhisi::control("venc-script 0 p:1023 p:1024 p:1048576 sps:20,pps:10,sei:30,idr:5000 "
                               "p:10,p:10,p:10,p:10,p:10,p:10,p:10 p:10,p:10,p:10,p:10,p:10,p:10,p:10,p:10,p:10 p:50:bad none"),
              "ok");
    ASSERT_EQ(zelhisi::control("venc-script 2 jpeg-head:1000,jpeg-ecs:20970521"), "ok");
    const std::vector<std::vector<uint32_t>> sizes{{1023}, {1024}, {1048576}, {20, 10, 30, 5000}, std::vector<uint32_t>(7, 10),
                                                   std::vector<uint32_t>(9, 10), {50}};
    for (size_t i = 0; i < sizes.size(); ++i) {
        const Output o = fetch(0);
        ASSERT_EQ(o.rc, 0) << i;
        ASSERT_EQ(o.packs.size(), sizes[i].size()) << i;
        for (size_t k = 0; k < o.packs.size(); ++k) EXPECT_EQ(o.packs[k].size(), sizes[i][k]) << i << "/" << k;
        if (i == 3) {
            // The sps, pps, sei and idr packs carry the H.264 NAL unit types 7, 8, 6 and 5.
            EXPECT_EQ(o.types, (std::vector<uint32_t>{7, 8, 6, 5}));
        }
        EXPECT_EQ(startCode(o.packs[0]), i != 6) << i;
    }
    // The readiness without an output: the status shows no packs.
    EXPECT_EQ(status(0).u32CurPacks, 0u);
    const Output j = fetch(2);
    ASSERT_EQ(j.rc, 0);
    // The JPEG head and body join to 1000 + 20970521 bytes.
    EXPECT_EQ(j.joined().size(), 20971521u);
}

TEST_F(OutputMedia, SendFrameChecksTheFrameAndItsPoolAndKeepsTheBlockItself) {
    startVpss();
    ASSERT_EQ(createVenc(5, PT_H264, 640, 480, 30), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 5), 0);
    ASSERT_EQ(start(5), 0);
    // A frame in the feed pool that names the other pool: outside its pool.
    EXPECT_EQ(send(2, 1920, 1080, flat(10), 0, 0, feedPool), 0);
    ASSERT_TRUE(waitPending(5, 1));
    // 3110400 bytes is one 1920x1080 frame, and its chroma starts at 2073600 = 1920*1080. Each
    // case below changes one field and then restores it, so only that field is judged.
    const VB_BLK b = HI_MPI_VB_GetBlock(feedPool, 3110400, nullptr);
    const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(b);
    VIDEO_FRAME_INFO_S f{};
    f.stVFrame = {1920, 1080, VIDEO_FIELD_FRAME, PIXEL_FORMAT_YVU_SEMIPLANAR_420, VIDEO_FORMAT_LINEAR, COMPRESS_MODE_NONE,
                  DYNAMIC_RANGE_SDR8, COLOR_GAMUT_BT709, {1920, 1920, 1920}, {phys, phys + 2073600, phys + 2073600}, {}, 0, 0, 0, 0};
    f.u32PoolId = bigPool;
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(2, 0, &f, 0), HI_ERR_VPSS_ILLEGAL_PARAM);
    f.u32PoolId = feedPool;
    f.stVFrame.u64PhyAddr[1] = phys + 14155776;  // chroma beyond the block
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(2, 0, &f, 0), HI_ERR_VPSS_ILLEGAL_PARAM);
    f.stVFrame.u64PhyAddr[1] = phys + 2073600;
    f.stVFrame.u32Stride[0] = 1000;
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(2, 0, &f, 0), HI_ERR_VPSS_ILLEGAL_PARAM);
    f.stVFrame.u32Stride[0] = 1920;
    f.stVFrame.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(2, 0, &f, 0), HI_ERR_VPSS_ILLEGAL_PARAM);
    f.stVFrame.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(3, 0, &f, 0), HI_ERR_VPSS_UNEXIST);
    ASSERT_EQ(zelhisi::control("vpss-busy 2 on"), "ok");
    EXPECT_EQ(HI_MPI_VPSS_SendFrame(2, 0, &f, 0), HI_ERR_VPSS_BUSY);
    ASSERT_EQ(zelhisi::control("vpss-busy 2 off"), "ok");
    // Accepted, then released by the sender at once: VPSS still reads it, and the block comes back
    // when VPSS and the encoder are done.
    auto *p = static_cast<uint8_t *>(HI_MPI_SYS_Mmap(phys, 3110400));
    ASSERT_NE(p, nullptr);
    // The block is filled through a mapping of its own, because this frame is built by hand
    // instead of through send().
    flat(77)(p, p + 2073600, 1920, 1080);
    ASSERT_EQ(HI_MPI_SYS_Munmap(p, 3110400), 0);
    ASSERT_EQ(HI_MPI_VPSS_SendFrame(2, 0, &f, 0), 0);
    // The sender releases the block at once. VPSS still holds it, so the second output arrives
    // from it.
    ASSERT_EQ(HI_MPI_VB_ReleaseBlock(b), 0);
    ASSERT_TRUE(waitPending(5, 2));
    fetch(5);
    EXPECT_EQ(fetch(5).rc, 0);
    // The channel's user queue holds the newest output; with the channel off everything is back.
    ASSERT_EQ(HI_MPI_VPSS_DisableChn(2, 0), 0);
    EXPECT_TRUE(eventually([&] {
        for (const zelhisi::PoolUsage &u : zelhisi::pools())
            if (u.id == feedPool) return u.free == u.count;
        return false;
    }));
}

TEST_F(OutputDisplay, StartAndStopOrderASecondStartFailsAtOnceAndLeavesTheOutputAlone) {
    zelhisi::journalClear();
    ASSERT_EQ(voStart(), 0);
    // The VO calls and HDMI calls are collected separately and then joined. The check therefore
    // covers the order within each prefix and the exact set of calls.
    const std::vector<std::string> up{"HI_MPI_VO_SetPubAttr", "HI_MPI_VO_Enable", "HI_MPI_VO_SetDisplayBufLen",
                                      "HI_MPI_VO_SetVideoLayerAttr", "HI_MPI_VO_EnableVideoLayer", "HI_MPI_VO_GetVideoLayerAttr",
                                      "HI_MPI_VO_SetChnAttr", "HI_MPI_VO_EnableChn", "HI_MPI_HDMI_Init", "HI_MPI_HDMI_Open",
                                      "HI_MPI_HDMI_GetAttr", "HI_MPI_HDMI_SetAttr", "HI_MPI_HDMI_Start"};
    std::vector<std::string> ops = callOps("HI_MPI_VO_");
    for (const std::string &h : callOps("HI_MPI_HDMI_")) ops.push_back(h);
    EXPECT_EQ(ops, up);
    const std::string before = zelhisi::control("query vo");
    EXPECT_NE(before.find("\"onAir\":true"), std::string::npos) << before;
    EXPECT_EQ(voStart(), HI_ERR_VO_NOT_PERM);
    const std::string after = zelhisi::control("query vo");
    // The state is compared only up to "ticks", so a running tick counter does not make the failed
    // second start look like a change.
    EXPECT_EQ(after.substr(0, after.find("\"ticks\"")), before.substr(0, before.find("\"ticks\"")));
    EXPECT_NE(after.find("\"onAir\":true"), std::string::npos);
    // The device cannot go while HDMI runs.
    EXPECT_EQ(HI_MPI_VO_Disable(0), HI_ERR_VO_NOT_PERM);
    zelhisi::journalClear();
    voStop();
    const std::vector<std::string> down{"HI_MPI_HDMI_Stop", "HI_MPI_HDMI_Close", "HI_MPI_HDMI_DeInit",
                                        "HI_MPI_VO_DisableChn", "HI_MPI_VO_DisableVideoLayer", "HI_MPI_VO_Disable"};
    std::vector<std::string> got = callOps("HI_MPI_HDMI_");
    for (const std::string &v : callOps("HI_MPI_VO_")) got.push_back(v);
    EXPECT_EQ(got, down);
    // Only the stop sequence is in the journal, and each of its calls must have returned 0.
    for (const std::string &l : zelhisi::journalLines())
        if (l.find("\"event\":\"call\"") != std::string::npos) {
            EXPECT_NE(l.find("\"result\":\"0x00000000\""), std::string::npos) << l;
        }
    EXPECT_NE(zelhisi::control("query vo").find("\"onAir\":false"), std::string::npos);
    // Without a sink HDMI still starts, and the state says so.
    ASSERT_EQ(zelhisi::control("hdmi-sink absent"), "ok");
    ASSERT_EQ(voStart(), 0);
    EXPECT_NE(zelhisi::control("query vo").find("\"sink\":\"absent\""), std::string::npos);
    voStop();
}

TEST_F(OutputMedia, GenericSwitchFailsEachOperationOfThisSideWithNothingChanged) {
    startVpss();
    struct Case {
        const char *sw;
        std::function<HI_S32()> call;
        HI_S32 code;
        std::function<bool()> unchanged;
    };
    RGN_ATTR_S ra{};
    ra.enType = OVERLAY_RGN;
    ra.unAttr.stOverlay = {PIXEL_FORMAT_ARGB_1555, 0, {340, 44}, 1};
    VO_PUB_ATTR_S pub{0xFFFF00, VO_INTF_HDMI, VO_OUTPUT_1080P60, {}};
    const Case cases[] = {
        {"fail VENC_CreateChn chn 4", [&] { return createVenc(4, PT_H264, 640, 480); }, HI_ERR_VENC_NOT_PERM,
         [] { VENC_CHN_ATTR_S a; return HI_MPI_VENC_GetChnAttr(4, &a) == HI_ERR_VENC_UNEXIST; }},
        {"fail VPSS_SendFrame grp 2 code 0xA0348010", [&] { return send(2, 1920, 1080, flat(1)); }, HI_ERR_VPSS_BUSY,
         [] { return zelhisi::control("query vpss").find("\"received\":0,") != std::string::npos; }},
        {"fail VPSS_SetChnCrop", [] { VPSS_CROP_INFO_S c{HI_TRUE, VPSS_CROP_RATIO_COOR, {250, 250, 500, 500}}; return HI_MPI_VPSS_SetChnCrop(0, 0, &c); },
         HI_ERR_VPSS_NOT_PERM, [] { return zelhisi::control("query vpss").find("\"crop\":[") == std::string::npos; }},
        {"fail VO_SetPubAttr", [&] { return HI_MPI_VO_SetPubAttr(0, &pub); }, HI_ERR_VO_NOT_PERM,
         [] { return HI_MPI_VO_Enable(0) == HI_ERR_VO_NOT_CONFIG; }},
        {"fail HDMI_Start", [] { HI_MPI_HDMI_Init(); HI_MPI_HDMI_Open(HI_HDMI_ID_0); return HI_MPI_HDMI_Start(HI_HDMI_ID_0); },
         HI_ERR_HDMI_NOT_PERM, [] { return zelhisi::control("query vo").find("\"started\":false") != std::string::npos; }},
        {"fail RGN_Create", [&] { return HI_MPI_RGN_Create(0, &ra); }, HI_ERR_RGN_NOT_PERM,
         [] { return zelhisi::control("query rgn") == "ok {\"regions\":{},\"attachments\":[]}"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sw);
        ASSERT_EQ(zelhisi::control(c.sw), "ok");
        EXPECT_EQ(c.call(), c.code);
        EXPECT_TRUE(c.unchanged());
        ASSERT_EQ(zelhisi::control("fail clear"), "ok");
    }
    ASSERT_EQ(createVenc(4, PT_H264, 640, 480), 0);
    ASSERT_EQ(zelhisi::control("fail VENC_GetFd"), "ok");
    // A failed GetFd leaves no encoder descriptor open.
    EXPECT_EQ(HI_MPI_VENC_GetFd(4), -1);
    EXPECT_EQ(highFds(), 0);
    HI_MPI_HDMI_Close(HI_HDMI_ID_0);
    HI_MPI_HDMI_DeInit();
}

TEST_F(OutputMedia, VpssOutputsWithoutReceiversAreNotRenderedAndOutputsWithoutBlocksAreDropped) {
    startVpss();
    ASSERT_EQ(createVenc(0, PT_H264, 640, 480, 30), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 0, 0, HI_ID_VENC, 0, 0), 0);
    VPSS_CROP_INFO_S c{HI_TRUE, VPSS_CROP_RATIO_COOR, {250, 250, 500, 500}};
    ASSERT_EQ(HI_MPI_VPSS_SetChnCrop(0, 0, &c), 0);
    // Reads the first occurrence of the key in "query vpss", or -1 when it is absent. The +3 skips
    // the two quotes and the colon.
    auto vpss = [](const std::string &key) {
        const std::string q = zelhisi::control("query vpss");
        const size_t p = q.find("\"" + key + "\":");
        return p == std::string::npos ? -1 : atol(q.c_str() + p + key.size() + 3);
    };
    // Nobody receives: the outputs only hold their blocks, as the user queues would.
    ASSERT_EQ(send(0, 4056, 3040, flat(100)), 0);
    ASSERT_TRUE(eventually([&] { return vpss("processed") == 1; }));
    EXPECT_EQ(vpss("skipped"), 2);  // channel 0 and extended channel 4
    // No block for the cropped output: dropped and counted, the encoder gets nothing.
    ASSERT_EQ(zelhisi::control("vb-hold 0 8"), "ok");
    ASSERT_EQ(zelhisi::control("vb-hold 1 8"), "ok");
    ASSERT_EQ(start(0), 0);
    ASSERT_EQ(send(0, 4056, 3040, flat(100)), 0);
    ASSERT_TRUE(eventually([&] { return vpss("processed") == 2; }));
    EXPECT_GE(vpss("noBlock"), 1);
    EXPECT_EQ(status(0).u32LeftStreamFrames, 0u);
    ASSERT_EQ(zelhisi::control("vb-hold 0 0"), "ok");
    ASSERT_EQ(zelhisi::control("vb-hold 1 0"), "ok");
    // Once the holds are lifted, the same send reaches the encoder again.
    ASSERT_EQ(send(0, 4056, 3040, flat(100)), 0);
    EXPECT_TRUE(waitPending(0, 1));
}

TEST_F(OutputMedia, AWaitingGetStreamEndsWhenTheDescriptorClosesOrTheChannelGoes) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "descriptor closed");
        ASSERT_EQ(createVenc(4, PT_H264, 640, 480), 0);
        ASSERT_GE(HI_MPI_VENC_GetFd(4), 900);
        std::atomic<HI_S32> rc{1};
        // With nothing pending, the -1 timeout makes GetStream wait. rc stays at 1 until the call
        // returns.
        std::thread t([&] {
            VENC_PACK_S packs[8]{};
            VENC_STREAM_S st{packs, 8, 0};
            rc = HI_MPI_VENC_GetStream(4, &st, -1);
        });
        // Nothing pending: the call waits.
        EXPECT_FALSE(eventually([&] { return rc != 1; }, 50));
        ASSERT_EQ(destroy ? HI_MPI_VENC_DestroyChn(4) : HI_MPI_VENC_CloseFd(4), 0);
        ASSERT_TRUE(eventually([&] { return rc != 1; }));
        t.join();
        EXPECT_EQ(rc, HI_ERR_VENC_UNEXIST);
        if (!destroy) {
            // In the descriptor case, channel 4 is destroyed here so the next pass can create it
            // again.
            ASSERT_EQ(HI_MPI_VENC_DestroyChn(4), 0);
        }
    }
}


// Pipe 0's picture reaches a VPSS crop or an encoder of another size before anyone made its pixels:
// it is made at that size straight away, and must be the same picture as the rendered block scaled
// (the JPEG encoder is deterministic, so equal pictures give equal bytes). The full-size pixels are
// made only by the mapping.
TEST_F(OutputMedia, RgbPictureMadeAtItsConsumersSizeEqualsTheRenderedPictureScaled) {
    bringUp();
    startVpss();
    struct Size {
        int chn;
        uint32_t w, h;
    };
    // The live stream's size, a small one, one of an odd ratio, and one above half size whose rows and
    // columns fall differently on the patch edges and the pulse stripe. Widths are whole JPEG blocks:
    // the encoder's edge blocks take in whatever lies past the picture's width.
    constexpr Size kSizes[] = {{8, 1920, 1080}, {9, 640, 480}, {10, 1008, 752}, {11, 2496, 1872}};
    for (const Size &s : kSizes) {
        ASSERT_EQ(createVenc(s.chn, PT_JPEG, s.w, s.h, 0, 0, 90), 0) << s.chn;
        ASSERT_EQ(bind(HI_ID_VPSS, 1, 0, HI_ID_VENC, 0, s.chn), 0) << s.chn;
    }
    auto encodeAll = [&](const VIDEO_FRAME_INFO_S &rgb, std::vector<std::vector<uint8_t>> *out) {
        // A count of 1 skips the reset, and each channel takes exactly one picture. All four
        // encoders therefore encode the same frame from group 1.
        for (const Size &s : kSizes) ASSERT_EQ(start(s.chn, 1), 0) << s.chn;
        ASSERT_EQ(HI_MPI_VPSS_SendFrame(1, 0, &rgb, 0), 0);
        for (const Size &s : kSizes) {
            ASSERT_TRUE(waitPending(s.chn, 1)) << s.chn;
            const Output o = fetch(s.chn);
            ASSERT_EQ(o.rc, 0) << s.chn;
            out->push_back(o.joined());
        }
    };
    const VPSS_CROP_INFO_S crops[] = {{HI_FALSE, VPSS_CROP_ABS_COOR, {0, 0, 4056, 3040}},
                                      {HI_TRUE, VPSS_CROP_ABS_COOR, {302, 518, 2900, 2502}}};
    for (const VPSS_CROP_INFO_S &crop : crops) {
        SCOPED_TRACE(crop.bEnable ? "cropped" : "whole");
        ASSERT_EQ(HI_MPI_VPSS_SetChnCrop(1, 0, &crop), 0);
        VIDEO_FRAME_INFO_S rgb{};
        // Simulated time is stepped 10 ms at a time until pipe 0 hands out a frame.
        ASSERT_TRUE(eventually([&] {
            stepMs(10);
            return HI_MPI_VI_GetChnFrame(0, 0, &rgb, 0) == 0;
        }));
        const uint64_t rendered = zelhisi::pipeStats(0).rendered;
        std::vector<std::vector<uint8_t>> direct, scaled;
        encodeAll(rgb, &direct);
        // The render count is unchanged, so the encoders received pixels made at their own size
        // and not a scaled full-size render.
        EXPECT_EQ(zelhisi::pipeStats(0).rendered, rendered);
        // The frame is mapped as a semi-planar 4:2:0 picture: the stride times the height times
        // 3/2.
        const HI_U32 size = rgb.stVFrame.u32Stride[0] * rgb.stVFrame.u32Height * 3 / 2;
        void *m = HI_MPI_SYS_Mmap(rgb.stVFrame.u64PhyAddr[0], size);
        ASSERT_NE(m, nullptr);
        // Mapping the frame is what renders it at full size. The second pass then scales that
        // rendered block and must produce the same bytes as the first.
        EXPECT_EQ(zelhisi::pipeStats(0).rendered, rendered + 1);
        ASSERT_EQ(HI_MPI_SYS_Munmap(m, size), 0);
        encodeAll(rgb, &scaled);
        ASSERT_EQ(direct.size(), std::size(kSizes));
        ASSERT_EQ(scaled.size(), std::size(kSizes));
        for (size_t i = 0; i < std::size(kSizes); ++i)
            EXPECT_TRUE(direct[i] == scaled[i]) << kSizes[i].w << " x " << kSizes[i].h;
        EXPECT_EQ(HI_MPI_VI_ReleaseChnFrame(0, 0, &rgb), 0);
    }
}

}  // namespace

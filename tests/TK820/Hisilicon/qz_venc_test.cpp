// The encoder channels and the stream thread on the media stand-in: the channel set and its
// attributes, switching channels, and every odd output the platform can hand the thread, each ending
// with the output released and every pool block back.
#include "Hisilicon/qz_venc.h"

#include <algorithm>
#include <thread>

#include "venc_fixture.h"

namespace {

using namespace venctest;

// For each live resolution the pipeline is rebuilt from scratch. The test then checks the channel
// creation order, the bindings and each channel's attributes. Last, it closes every channel index,
// the never-created channel 3 included.
TEST_F(QzVenc, ChannelSetInThePipelineOrderWithTheirAttributes) {
    struct Case {
        uint8_t resolution;
        uint32_t liveW, liveH, liveKbps;
    };
    // The live channels 4 and 5 follow the resolution. At 1080p their 5120 kbps differs from the
    // 25600 kbps that recording channels 0 and 1 get at the same size. These are the first and
    // second columns of the 1080p row in the bit-rate table of the next test.
    constexpr Case cases[] = {{1, 640, 480, 4096}, {2, 1280, 720, 8192}, {3, 1920, 1080, 5120}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resolution);
        config.videoResolutionVal = c.resolution;
        // The previous round's groups 0 to 2 are destroyed so that bringUp creates them again at
        // the new resolution. The comma operator only sequences the three calls.
        HI_MPI_VPSS_DestroyGrp(0), HI_MPI_VPSS_DestroyGrp(1), HI_MPI_VPSS_DestroyGrp(2);
        // Recorded calls are cleared so that platformCalls sees only this round's creations, not
        // those of earlier rounds.
        zeltest::clearDoubles();
        bringUp();
        // Seven channels are created, with channel 3 never among them. The order puts 6 and 7
        // first and the still channel 2 last.
        EXPECT_EQ(platformCalls({"CreateChn"}),
                  (std::vector<std::string>{"CreateChn(6)", "CreateChn(7)", "CreateChn(0)", "CreateChn(1)",
                                            "CreateChn(4)", "CreateChn(5)", "CreateChn(2)"}));
        // The bindings follow the creation order: group 0 feeds 6, 0 and 4; group 2 feeds 7, 1 and
        // 5; group 1 feeds only channel 2.
        EXPECT_EQ(vencBinds(), (std::vector<std::string>{"0/0>6", "2/0>7", "0/0>0", "2/0>1", "0/0>4", "2/0>5", "1/0>2"}));
        struct Want {
            int chn;
            PAYLOAD_TYPE_E type;
            uint32_t w, h, kbps, quality;
        };
        // Recording channels 0 and 1 stay at 1920x1080 and 25600 kbps whatever the live
        // resolution. The three JPEG channels carry no bit rate, only a quality factor: 99 for the
        // still, 20 and 30 for the previews.
        const Want wants[] = {
            {0, PT_H264, 1920, 1080, 25600, 0},        {1, PT_H264, 1920, 1080, 25600, 0},
            {2, PT_JPEG, 4056, 3040, 0, 99},           {4, PT_H264, c.liveW, c.liveH, c.liveKbps, 0},
            {5, PT_H264, c.liveW, c.liveH, c.liveKbps, 0}, {6, PT_JPEG, 4056, 3040, 0, 20},
            {7, PT_JPEG, 1024, 768, 0, 30},
        };
        for (const Want &w : wants) {
            SCOPED_TRACE(w.chn);
            VENC_CHN_ATTR_S a{};
            ASSERT_EQ(HI_MPI_VENC_GetChnAttr(w.chn, &a), 0);
            EXPECT_EQ(a.stVencAttr.enType, w.type);
            EXPECT_EQ(a.stVencAttr.u32PicWidth, w.w);
            EXPECT_EQ(a.stVencAttr.u32PicHeight, w.h);
            // The buffer holds two bytes per pixel. For example, 1920 x 1080 x 2 = 4,147,200 bytes
            // and 4056 x 3040 x 2 = 24,660,480 bytes.
            EXPECT_EQ(a.stVencAttr.u32BufSize, w.w * w.h * 2);
            EXPECT_EQ(a.stVencAttr.bByFrame, HI_TRUE);
            // What a recording of the channel's stream declares when the stream does not say.
            EXPECT_EQ(QZ_VENC_getChnFrameRate(w.chn), w.type == PT_H264 ? 25 : -1);
            // Every H.264 channel uses AVBR with a GOP of 30, taking 30 frames in and giving 25
            // out. Only the maximum bit rate differs between them.
            if (w.type == PT_H264) {
                EXPECT_EQ(a.stRcAttr.enRcMode, VENC_RC_MODE_H264AVBR);
                EXPECT_EQ(a.stRcAttr.stH264AVbr.u32Gop, 30u);
                EXPECT_EQ(a.stRcAttr.stH264AVbr.u32SrcFrameRate, 30u);
                EXPECT_EQ(a.stRcAttr.stH264AVbr.fr32DstFrameRate, 25u);
                EXPECT_EQ(a.stRcAttr.stH264AVbr.u32MaxBitRate, w.kbps);
                EXPECT_EQ(a.stGopAttr.enGopMode, VENC_GOPMODE_NORMALP);
                EXPECT_EQ(a.stGopAttr.stNormalP.s32IPQpDelta, -1);
            } else {
                // A JPEG channel's quality is not part of the channel attributes, so it is read
                // through the separate JPEG parameter call.
                VENC_JPEG_PARAM_S j{};
                ASSERT_EQ(HI_MPI_VENC_GetJpegParam(w.chn, &j), 0);
                EXPECT_EQ(j.u32Qfactor, w.quality);
            }
            VENC_CHN_PARAM_S p{};
            ASSERT_EQ(HI_MPI_VENC_GetChnParam(w.chn, &p), 0);
            // Each channel, JPEG or H.264, keeps up to 200 streams and wakes its poller after
            // every single frame.
            EXPECT_EQ(p.u32MaxStrmCnt, 200u);
            EXPECT_EQ(p.u32PollWakeUpFrmCnt, 1u);
        }
        // Created stopped.
        EXPECT_TRUE(platformCalls({"StartRecvFrame"}).empty());
        // Channel 3 was never created: its three steps fail, the others succeed. The failures are
        // logged at the first close; the same failures at every later one (each pipeline restart) are not.
        std::string out;
        {
            zeltest::CaptureStdout capture;
            // Every index up to VENC_CH_MAX reports success, even channel 3, whose close steps
            // fail underneath.
            for (int ch = 0; ch < static_cast<int>(VENC_CH_MAX); ++ch) EXPECT_EQ(closeVenc(ch), 0);
            out = capture.text();
        }
        // The failure lines are expected only in the first round, which is found by comparing
        // addresses with cases[0]; later rounds must print none of them.
        const bool first = &c == &cases[0];
        for (const char *line : {"HI_MPI_VENC_CloseFd faild with0xa0088005!", "HI_MPI_VENC_StopRecvFrame faild with0xa0088005!",
                                 "HI_MPI_VENC_DestroyChn faild with0xa0088005!"})
            EXPECT_EQ(out.find(line) != std::string::npos, first) << out;
        // Eight DestroyChn calls are made because closeVenc tries each index in the loop, channel
        // 3 included.
        EXPECT_EQ(platformCalls({"DestroyChn"}).size(), 8u);
        // Once destroyed, a channel reports -1, the same value a JPEG channel gives.
        EXPECT_EQ(QZ_VENC_getChnFrameRate(VENC_H264_RGB_CHN), -1);
        // Unbinding leaves the next round's vencBinds list holding only its own bindings.
        unbindAll();
    }
}

// Each picture size is created on channel 9 with each of the three QP classes, and the resulting
// maximum rate is read back. For example, 1080p gives 5120, 25600 and 51200 kbps, while most sizes
// give one rate for all classes. Class 2 alone raises the output rate to 30.
TEST_F(QzVenc, MaximumBitRateAndRateByBitRateClass) {
    struct Case {
        QZ_PIC_SIZE_E size;
        uint32_t kbps[3];
    };
    constexpr Case cases[] = {
        {QZ_PIC_640x480, {4096, 4096, 4096}},      {QZ_PIC_720P, {8192, 8192, 8192}},
        {QZ_PIC_1280x960, {3072, 30720, 51200}},   {QZ_PIC_1080P, {5120, 25600, 51200}},
        {QZ_PIC_2592x1944, {6144, 6144, 6144}},    {QZ_PIC_3840x2160, {10240, 10240, 10240}},
        {QZ_PIC_4056x3040, {15360, 15360, 15360}}, {QZ_PIC_7680x4320, {25600, 25600, 25600}},
        {QZ_PIC_1024x768, {17408, 17408, 17408}},  {QZ_PIC_CIF, {17408, 17408, 17408}},
    };
    // Output is silenced for the whole test, since every create prints.
    zeltest::CaptureStdout quiet;
    VENC_GOP_ATTR_S gop{};
    gop.enGopMode = VENC_GOPMODE_NORMALP;
    for (const Case &c : cases) {
        for (int q = 0; q < 3; ++q) {
            SCOPED_TRACE(std::to_string(c.size) + " qp " + std::to_string(q));
            ASSERT_EQ(QZ_VENC_creatChn(9, PT_H264, c.size, QZ_RC_AVBR, 0, &gop, static_cast<QZ_VENC_H264_QP>(q)), 0);
            VENC_CHN_ATTR_S a{};
            ASSERT_EQ(HI_MPI_VENC_GetChnAttr(9, &a), 0);
            EXPECT_EQ(a.stRcAttr.stH264AVbr.u32MaxBitRate, c.kbps[q]);
            EXPECT_EQ(a.stRcAttr.stH264AVbr.fr32DstFrameRate, q == 2 ? 30u : 25u);
            // Destroying channel 9 after each case lets the next create reuse the same number.
            EXPECT_EQ(HI_MPI_VENC_DestroyChn(9), 0);
        }
    }
}

// These are the payload and rate-control combinations that no channel uses. Each must fail with
// its own log line. The platform refuses the first four with HI_ERR_VENC_NOT_SUPPORT, while an
// unlisted mode or an unreadable size makes the wrapper itself return -1.
TEST_F(QzVenc, AttributeBranchesNoChannelUses) {
    struct Case {
        const char *name;
        PAYLOAD_TYPE_E type;
        int rc;
        HI_S32 want;
        const char *line;
    };
    const Case cases[] = {
        {"H.264 CBR", PT_H264, QZ_RC_CBR, HI_ERR_VENC_NOT_SUPPORT, "HI_MPI_VENC_CreateChn [9] faild with"},
        {"H.264 FIXQP", PT_H264, QZ_RC_FIXQP, HI_ERR_VENC_NOT_SUPPORT, "HI_MPI_VENC_CreateChn [9] faild with"},
        {"H.265 AVBR", PT_H265, QZ_RC_AVBR, HI_ERR_VENC_NOT_SUPPORT, "HI_MPI_VENC_CreateChn [9] faild with"},
        {"MJPEG CBR", PT_MJPEG, QZ_RC_CBR, HI_ERR_VENC_NOT_SUPPORT, "HI_MPI_VENC_CreateChn [9] faild with"},
        {"rate control outside the list", PT_H264, 7, -1, "QZ_VENC_creatChn,"},
        {"unknown payload", static_cast<PAYLOAD_TYPE_E>(33), QZ_RC_AVBR, HI_ERR_VENC_NOT_SUPPORT,
         "cann't support this enType (33) in this version!"},
    };
    VENC_GOP_ATTR_S gop{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        {
            zeltest::CaptureStdout capture;
            EXPECT_EQ(QZ_VENC_creatChn(9, c.type, QZ_PIC_1080P, static_cast<QZ_RC_E>(c.rc), 0, &gop, QZ_VENC_H264_QP_L),
                      c.want);
            out = capture.text();
        }
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (c.rc == 7) {
            // An unlisted rate-control value prints both the function-name prefix and the mode
            // number it rejects.
            EXPECT_NE(out.find(",enRcMode(7) not support"), std::string::npos) << out;
        }
    }
    std::string out;
    {
        zeltest::CaptureStdout capture;
        // QZ_PIC_BUTT lies past the size table, so the size lookup fails before any channel is
        // created.
        EXPECT_EQ(QZ_VENC_creatChn(9, PT_H264, QZ_PIC_BUTT, QZ_RC_AVBR, 0, &gop, QZ_VENC_H264_QP_L), -1);
        out = capture.text();
    }
    EXPECT_NE(out.find("Get picture size failed!"), std::string::npos) << out;
}

// The cases run in order on shared channel status, so each one starts from where the last left
// off. A repeated start of channel 0 or 2 issues nothing once the kept status is 1. Channel 2's
// second reset shows the refusal path, which is never followed by a second start. Preview channel
// 6 starts again on every request. An index of 9, beyond VENC_CH_MAX, changes nothing.
TEST_F(QzVenc, StreamControlPlatformCalls) {
    bringUp();
    struct Call {
        unsigned ch, en;
    };
    struct Case {
        const char *name;
        std::vector<Call> calls;
        std::vector<std::string> platform;
        int storedCh, stored;
    };
    const Case cases[] = {
        {"(0, 1) twice", {{0, 1}, {0, 1}}, {"ResetChn(0)", "StartRecvFrame(0,-1)"}, 0, 1},
        {"(0, 0) at 0", {{0, 0}, {0, 0}}, {"StopRecvFrame(0)"}, 0, 0},
        {"(0, 0) again", {{0, 0}}, {}, 0, 0},
        {"(6, 1) twice", {{6, 1}, {6, 1}}, {"StartRecvFrame(6,1)", "StartRecvFrame(6,1)"}, 6, 1},
        // The second attempt's reset is refused: the channel is receiving.
        {"(2, 1) twice", {{2, 1}, {2, 1}}, {"ResetChn(2)", "StartRecvFrame(2,-1)", "ResetChn(2)"}, 2, 1},
        {"(9, 1)", {{9, 1}}, {}, 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zelhisi::journalClear();
        // The status is snapshotted so that an out-of-range call can be shown to leave every entry
        // unchanged, not just one.
        const std::vector<int> before(vencStreamStatus, vencStreamStatus + VENC_CH_MAX);
        {
            zeltest::CaptureStdout quiet;
            for (const Call &k : c.calls) vencStreamControl(k.ch, k.en);
        }
        EXPECT_EQ(platformCalls({"ResetChn", "StartRecvFrame", "StopRecvFrame"}), c.platform);
        EXPECT_EQ(vencStreamStatus[c.storedCh], c.stored);
        // Only the "(9, 1)" case satisfies this condition.
        if (c.calls[0].ch >= VENC_CH_MAX) { EXPECT_EQ(std::vector<int>(vencStreamStatus, vencStreamStatus + VENC_CH_MAX), before); }
    }
}

// Whether the stand-in's channel takes pictures.
bool receiving(unsigned chn) {
    // The channel's entry is found by its quoted number. It counts as receiving only if
    // "receiving":true appears before that entry's first closing brace. A missing channel or a
    // missing flag reads as false.
    const std::string q = zelhisi::control("query venc");
    const size_t at = q.find("\"" + std::to_string(chn) + "\":{");
    return at != std::string::npos && q.find("\"receiving\":true", at) < q.find('}', at);
}

// The web thread's open and the live-view watchdog's close of one channel at once: whichever comes
// last, the encoder and the kept status agree (a live channel and a preview channel).
TEST_F(QzVenc, OpenAndCloseAtOnceLeaveTheChannelAndItsStatusAgreed) {
    // Over 50 rounds per channel, a second thread opens while this one closes. Channel 0 starts
    // with a reset and channel 6 without one, so both start paths race against the close.
    bringUp();
    zeltest::CaptureStdout quiet;
    for (unsigned ch : {0u, 6u}) {
        SCOPED_TRACE(ch);
        for (int round = 0; round < 50; ++round) {
            std::thread open([ch] { vencStreamControl(ch, 1); });
            vencStreamControl(ch, 0);
            open.join();
            ASSERT_EQ(receiving(ch), vencStreamStatus[ch] == 1) << round;
        }
    }
}

// Each start of a preview channel asks for one more picture: two requests, two frames in, two
// pictures to the web preview.
TEST_F(QzVenc, PreviewRequestedTwiceGivesTwoPictures) {
    // Two starts of preview channel 6 are queued before any frame arrives. Each frame then yields
    // one picture.
    bringUp();
    startThread();
    Sink sink;
    {
        zeltest::CaptureStdout quiet;
        vencStreamControl(6, 1);
        vencStreamControl(6, 1);
    }
    auto previews = [&] {
        const std::vector<Got> got = sink.got();
        return std::count_if(got.begin(), got.end(), [](const Got &g) { return g.type == PIC_RGB_PREVIEW_SAVE; });
    };
    for (int n = 0; n < 2; ++n) {
        // Each frame has its own flat level, 60 and then 100, so the two pictures differ.
        ASSERT_EQ(send(0, 4056, 3040, flat(static_cast<uint8_t>(60 + 40 * n))), 0) << n;
        ASSERT_TRUE(zeltest::waitFor([&] { return previews() >= n + 1; })) << n;
    }
    EXPECT_EQ(previews(), 2);
    // The channel took exactly two frames, one per request, not a continuous stream.
    EXPECT_EQ(vencCount(6, "framesIn"), 2);
}

// A scripted output and what the consumers get.
struct ScriptCase {
    const char *name;
    int chn;
    // Outputs are separated by spaces and their packs by commas, each pack written as kind:length.
    std::string outputs;
    // The number of outputs the script hands the thread.
    size_t n;  // outputs scripted
    std::vector<std::vector<uint32_t>> posted;  // per record: pack lengths (H.264) or {picLen}
    // An empty list skips the block-type check.
    std::vector<uint32_t> memTypes;             // of the first record's blocks
    const char *line = nullptr;                 // printed or logged
};

// Packs under 1024 bytes go to MEMP_1K and those from 1024 to 1,048,575 bytes to MEMP_1M. A pack
// of 1 MiB drops its whole output, so nothing is posted. Neither the seven-pack nor the nine-pack
// output is posted, and only the nine-pack drop is logged. A JPEG record's picLen is the sum of
// its packs: 600 + 70000 = 70600, and 600 + 20970920 = 20,971,520, exactly 20 MiB, is still
// posted.
TEST_F(QzVenc, ScriptedOutputsReachTheirConsumersOrAreDroppedWhole) {
    bringUp();
    startThread();
    Sink sink;
    const ScriptCase cases[] = {
        {"1023 bytes", 4, "p:1023", 1, {{1023}}, {MEMP_1K}},
        {"1024 bytes", 4, "p:1024", 1, {{1024}}, {MEMP_1M}},
        {"1,048,575 bytes", 4, "p:1048575", 1, {{1048575}}, {MEMP_1M}},
        {"a pack of 1 MiB after two smaller", 0, "sps:20,pps:8,idr:1048576", 1, {}, {}},
        {"IDR of four packs, then P", 5, "sps:20,pps:8,sei:40,idr:5000 p:3000", 2, {{20, 8, 40, 5000}, {3000}},
         {MEMP_1K, MEMP_1K, MEMP_1K, MEMP_1M}},
        {"seven packs, nine packs, then a P", 1, "sps:20,pps:8,sei:40,idr:500,idr:500,idr:500,idr:500 "
         "sps:20,pps:8,sei:40,idr:500,idr:500,idr:500,idr:500,idr:500,idr:500 p:900", 3, {{900}}, {MEMP_1K},
         "venc: chn 1 output of 9 packs dropped"},
        {"readiness without packs", 4, "none p:100", 1, {{100}}, {MEMP_1K}, "NOTE: Current frame is NULL!"},
        {"a pack without a start code", 4, "p:300:bad", 1, {{300}}, {MEMP_1K}},
        {"still JPEG", 2, "jpeg-head:600,jpeg-ecs:70000", 1, {{70600}}, {}},
        {"preview JPEGs", 6, "jpeg-head:600,jpeg-ecs:9000", 1, {{9600}}, {}},
        {"NDVI preview", 7, "jpeg-head:600,jpeg-ecs:100", 1, {{700}}, {}},
        {"still JPEG of exactly 20 MiB", 2, "jpeg-head:600,jpeg-ecs:20970920", 1, {{20971520}}, {}},
    };
    for (const ScriptCase &c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        std::string out;
        {
            zeltest::CaptureStdout capture;
            script(c.chn, c.outputs, c.n);
            ASSERT_TRUE(zeltest::waitFor([&] { return sink.count() >= c.posted.size(); }));
            out = capture.text();
        }
        const std::vector<Got> got = sink.got();
        ASSERT_EQ(got.size(), c.posted.size());
        for (size_t r = 0; r < got.size(); ++r) {
            // JPEG records are checked by total length and by the start and end markers FF D8 and
            // FF D9 rather than by pack lengths.
            const bool jpeg = c.chn == 2 || c.chn == 6 || c.chn == 7;
            if (jpeg) {
                EXPECT_EQ(got[r].picLen, c.posted[r][0]);
                ASSERT_GE(got[r].picture.size(), 4u);
                EXPECT_EQ(got[r].picture[0], 0xFF);
                EXPECT_EQ(got[r].picture[1], 0xD8);
                EXPECT_EQ(got[r].picture[got[r].picture.size() - 2], 0xFF);
                EXPECT_EQ(got[r].picture.back(), 0xD9);
                continue;
            }
            std::vector<uint32_t> lens;
            for (const auto &p : got[r].packs) lens.push_back(static_cast<uint32_t>(p.size()));
            EXPECT_EQ(lens, c.posted[r]);
        }
        if (!c.memTypes.empty()) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0].memTypes, c.memTypes);
        }
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        // Each channel maps to its record type; channel 7, the only remaining case, maps to the
        // NDVI preview.
        const uint32_t want = c.chn == 0 ? VENC_MP4_RGB_STREAM : c.chn == 1 ? VENC_MP4_STREAM : c.chn == 4 ? VENC_H264_RGB_STREAM
                            : c.chn == 5 ? VENC_H264_STREAM : c.chn == 2 ? PIC_RGB_JPEG_SAVE : c.chn == 6 ? PIC_RGB_PREVIEW_SAVE
                                                                                             : PIC_NDVI_PREVIEW_SAVE;
        for (const Got &g : got) EXPECT_EQ(g.type, want);
        // Every block taken for a case must be back in its pool before the next case begins.
        for (int t : {MEMP_1K, MEMP_1M, MEMP_RGB}) EXPECT_EQ(memp_getFreeNum(t), freeAtStart[t]) << "pool " << t;
    }
}

TEST_F(QzVenc, OutputsWithoutAConsumerOrABlockAreReleasedUntouched) {
    bringUp();
    startThread();
    Sink sink;
    struct Case {
        const char *name;
        int chn;
        std::string outputs;
        std::function<void()> before, after;
        const char *line;
    };
    std::vector<void *> held;
    // drain takes blocks until memp_malloc returns null, and giveBack frees them all to the same
    // pool. Both share held by reference, so each pair must run before and after the same case.
    auto drain = [&](int type) {
        return [&held, type] {
            while (void *b = memp_malloc(type)) held.push_back(b);
        };
    };
    auto giveBack = [&](int type) {
        return [&held, type] {
            for (void *b : held) memp_free(type, b);
            held.clear();
        };
    };
    // The still JPEG over 20 MiB, at 600 + 20970921 = 20,971,521 bytes, is dropped with a log line
    // naming its pack count and size. The preview of the same size is dropped silently.
    const Case cases[] = {
        {"channel 0 while its recording is off", 0, "p:100", [] { config.mp4Rgbout = 0; }, [] { config.mp4Rgbout = 1; }, nullptr},
        {"preview while one is being written", 6, "jpeg-head:600,jpeg-ecs:900", [] { writePreviewImage = true; },
         [] { writePreviewImage = false; }, nullptr},
        {"MEMP_1M empty", 4, "sps:20,pps:8,idr:3000", drain(MEMP_1M), giveBack(MEMP_1M), nullptr},
        {"MEMP_RGB empty, still", 2, "jpeg-head:600,jpeg-ecs:900", drain(MEMP_RGB), giveBack(MEMP_RGB),
         "venc: save RGB image memp_malloc failed"},
        {"MEMP_RGB empty, preview", 7, "jpeg-head:600,jpeg-ecs:900", drain(MEMP_RGB), giveBack(MEMP_RGB),
         "post preview malloc failed"},
        {"still JPEG one byte above 20 MiB", 2, "jpeg-head:600,jpeg-ecs:20970921", [] {}, [] {},
         "lost jpeg. stStream.u32PackCount ...2 20971521"},
        {"preview JPEG one byte above 20 MiB", 6, "jpeg-head:600,jpeg-ecs:20970921", [] {}, [] {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        c.before();
        std::string out;
        {
            zeltest::CaptureStdout capture;
            script(c.chn, c.outputs, 1);
            out = capture.text();
        }
        // The case's setting or pool is restored before the pool counts are checked, so drained
        // blocks return first.
        c.after();
        EXPECT_EQ(sink.count(), 0u);
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        for (int t : {MEMP_1K, MEMP_1M, MEMP_RGB}) EXPECT_EQ(memp_getFreeNum(t), freeAtStart[t]) << "pool " << t;
    }
}

// One failed status query on channel 4 makes the thread skip only that pass. All three scripted
// outputs, the first channel-4 one included, still reach the consumer.
TEST_F(QzVenc, AFailedStatusQuerySkipsOnlyThatPass) {
    bringUp();
    startThread();
    Sink sink;
    // The control string arms a single failure, limited to channel 4's status query.
    ASSERT_EQ(zelhisi::control("fail VENC_QueryStatus count 1 chn 4"), "ok");
    std::string out;
    {
        zeltest::CaptureStdout capture;
        script(4, "p:100", 1);
        script(5, "p:200", 1);
        script(4, "p:300", 1);
        ASSERT_TRUE(zeltest::waitFor([&] { return sink.count() >= 3; }));
        out = capture.text();
    }
    EXPECT_NE(out.find("HI_MPI_VENC_QueryStatus chn[4] failed with"), std::string::npos) << out;
    EXPECT_EQ(sink.count(), 3u);
}

TEST_F(QzVenc, ThreadLifecycleAcrossAPipelineRestart) {
    bringUp();
    std::string out;
    {
        zeltest::CaptureStdout capture;
        zelhisi::journalClear();
        // Here the thread is started directly rather than through startThread. It prints buffer
        // information for each channel, ending with channel 7.
        ASSERT_EQ(QZ_VENC_startGetStream(), 0);
        ASSERT_TRUE(zeltest::waitFor([&] { return capture.text().find("venc buffer info ch:7 ") != std::string::npos; }));
        out = capture.text();
    }
    // Starting the thread directly means the fixture's flag is set by hand here.
    threadRunning = true;
    EXPECT_NE(out.find("venc buffer total ch:7  \n"), std::string::npos) << out;
    // The thread reads the attributes of the seven created channels in channel order, skipping 3.
    EXPECT_EQ(platformCalls({"GetChnAttr"}),
              (std::vector<std::string>{"GetChnAttr(0)", "GetChnAttr(1)", "GetChnAttr(2)", "GetChnAttr(4)", "GetChnAttr(5)",
                                        "GetChnAttr(6)", "GetChnAttr(7)"}));
    // Channel 0 is left on before the close, so its kept status of 1 outlives the restart.
    vencStreamControl(0, 1);
    {
        zeltest::CaptureStdout capture;
        for (int c = 0; c < static_cast<int>(VENC_CH_MAX); ++c) closeVenc(c);
        threadRunning = false;
        // Closing every channel releases all their descriptors. The thread's select then fails and
        // reports it.
        ASSERT_TRUE(zeltest::waitFor([] { return hisitest::highFds() == 0; }));
        ASSERT_TRUE(zeltest::waitFor([&] { return capture.text().find("@Venc select error") != std::string::npos; }));
    }
    // qz_video again: the channels and a new thread; the kept status makes a repeated start do nothing.
    unbindAll();
    {
        zeltest::CaptureStdout quiet;
        // initHiVENC recreates the channels while vencStreamStatus still holds 1 for channel 0.
        ASSERT_EQ(initHiVENC(), 0);
    }
    startThread();
    zelhisi::journalClear();
    vencStreamControl(0, 1);
    // Because channel 0's status is still 1, the repeated start issues no reset and no
    // StartRecvFrame.
    EXPECT_TRUE(platformCalls({"ResetChn", "StartRecvFrame"}).empty());
    Sink sink;
    script(0, "p:100", 1);
    // The new thread still carries channel 0's scripted output to the consumer.
    ASSERT_TRUE(zeltest::waitFor([&] { return sink.count() == 1; }));
}

}  // namespace

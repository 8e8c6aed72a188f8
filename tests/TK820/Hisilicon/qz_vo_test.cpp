// The VPSS feed of the GPU's display pictures and the HDMI output on the simulated media platform:
// the feed frame and its pool, what happens to a result when the feed cannot send it, and the VO and
// HDMI calls of switching the output on and off, read from the stand-in's journal.
#include "Hisilicon/qz_vo.h"

#include <cstring>
#include <string>
#include <vector>

#include "../../platform/hisi/output_fixture.h"
#include "Hisilicon/qz_sys.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "vo_journal.h"

namespace {

using hisitest::OutputDisplay;
using tk820::MEMP_GPU_VM_RT;
using zeltest::VoOp;

constexpr size_t kPicture = 1920 * 1080 * 3 / 2;

void *gpuAlloc(uint32_t size, void *) {
    return aligned_alloc(64, size);
}

// The GPU result pool once for the process, and the feed thread (it lives as long as the process).
void onceForProcess() {
    static const bool done = [] {
        static zeltest::ScaledSettings settings(tk820Settings, 16);
        EXPECT_EQ(memp_init(), 0);
        mempGpuMEM_Prepare();
        memp_fillPool(MEMP_GPU_VM_RT, gpuAlloc, nullptr);
        zelhisi::journalClear();
        EXPECT_EQ(startVpssRecvThread(), 0);
        // Its first pool is made at its start: let that pass before a test reads the journal.
        EXPECT_TRUE(hisitest::eventually([] {
            for (const std::string &l : zelhisi::journalLines())
                if (l.find("\"op\":\"HI_MPI_VB_CreatePool\"") != std::string::npos) return true;
            return false;
        }));
        return true;
    }();
    (void)done;
}

// A picture with detail everywhere, so that a shifted or partial copy shows.
void known(uint8_t *p) {
    for (size_t i = 0; i < kPicture; ++i) p[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
}

std::vector<std::string> ops(const std::string &prefix) {
    std::vector<std::string> out;
    for (const VoOp &o : zeltest::voOps())
        if (o.op.rfind(prefix, 0) == 0) out.push_back(o.op);
    return out;
}

class Feed : public OutputDisplay {
protected:
    void SetUp() override {
        OutputDisplay::SetUp();
        onceForProcess();
        initSys();  // the program's pools only: the feed's own pool is the fifth of six
        ASSERT_TRUE(hisitest::eventually([] { return checkMsgBoxReady(&threadVpssMsgBoxHandle) >= 0; }));
        startVpss();
        // A new media world, as after a restart: the feed makes its pool again.
        setReInitVpssPoolFlag(1);
        freeAtStart = memp_getFreeNum(MEMP_GPU_VM_RT);
    }
    void TearDown() override {
        // The feed took every result it was given back to its pool.
        EXPECT_TRUE(hisitest::eventually([this] { return memp_getFreeNum(MEMP_GPU_VM_RT) == freeAtStart; }));
        OutputDisplay::TearDown();
    }

    // One GPU result as the dispatch thread passes it on: profile, use mask, first band's stamp.
    void post(uint32_t profile, msgBoxAtomic *mask, uint32_t index = 7, uint64_t endTick = 1000) {
        MsgBoxMsgInfo m{};
        m.msg_type = GPU_KERNEL_RESULT;
        m.streamProfile = profile;
        m.gpuResult = memp_malloc(MEMP_GPU_VM_RT);
        ASSERT_NE(m.gpuResult, nullptr);
        known(static_cast<uint8_t *>(m.gpuResult));
        m.gpuResultMemType = MEMP_GPU_VM_RT;
        m.gpuResult_Atomic = mask;
        m.vipipe[0].index = index;
        m.vipipe[0].endTick = endTick;
        postViRawToVpss(&m);
    }
    // Every result given to the feed is back in its pool: the feed is done with it.
    bool resultsBack() const { return memp_getFreeNum(MEMP_GPU_VM_RT) == freeAtStart; }

    // The stand-in's journal entries of one call, as parsed records.
    static std::vector<std::string> callLines(const std::string &op) {
        std::vector<std::string> out;
        for (const std::string &l : zelhisi::journalLines())
            if (l.find("\"event\":\"call\"") != std::string::npos &&
                l.find("\"op\":\"" + op + "\"") != std::string::npos)
                out.push_back(l);
        return out;
    }

    int freeAtStart = 0;
};

TEST_F(Feed, ResultGoesToGroupTwoThroughANewPoolAndIsShownOnHdmi) {
    ASSERT_EQ(voControl(1), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VO, 0, 0), 0);
    zelhisi::journalClear();
    post(DISPATCH_STREAM_GPU_TO_VPSS, initMsgAtomicLock(DISPATCH_STREAM_GPU_TO_VPSS));
    ASSERT_TRUE(hisitest::eventually([this] { return resultsBack(); }));
    // The pool of 12 blocks of 14,155,776 bytes, made before the block was taken; the flag cleared.
    EXPECT_EQ(reInitVpssPoolFlag, 0);
    const std::vector<std::string> order = callOps("HI_MPI_");
    std::vector<std::string> feed;
    for (const std::string &o : order)
        if (o == "HI_MPI_VB_CreatePool" || o == "HI_MPI_VB_GetBlock" || o == "HI_MPI_SYS_Mmap" ||
            o == "HI_MPI_VPSS_SendFrame" || o == "HI_MPI_SYS_Munmap" || o == "HI_MPI_VB_ReleaseBlock")
            feed.push_back(o.substr(7));
    EXPECT_EQ(feed, (std::vector<std::string>{"VB_CreatePool", "VB_GetBlock", "SYS_Mmap", "VPSS_SendFrame",
                                              "SYS_Munmap", "VB_ReleaseBlock"}));
    bool found = false;
    for (const zelhisi::PoolUsage &u : zelhisi::pools())
        if (u.id == VPassPool) {
            found = true;
            EXPECT_EQ(u.blkSize, 14155776u);
            EXPECT_EQ(u.count, 12u);
        }
    EXPECT_TRUE(found);
    const std::vector<std::string> get = callLines("HI_MPI_VB_GetBlock");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_NE(get[0].find("\"size\":7077888"), std::string::npos) << get[0];
    const std::vector<std::string> sent = callLines("HI_MPI_VPSS_SendFrame");
    ASSERT_EQ(sent.size(), 1u);
    // The feed frame: one 1920 x 1080 NV21 picture of BT.709 in the block, chroma right after the luma
    // at both addresses, stamped from the first band (index 7, end tick 1000), of the pool and VI.
    for (const std::string &f :
         {std::string("\"width\":1920,\"height\":1080,\"pool\":") + std::to_string(VPassPool) +
              ",\"field\":" + std::to_string(VIDEO_FIELD_FRAME) + ",\"format\":" +
              std::to_string(PIXEL_FORMAT_YVU_SEMIPLANAR_420) + ",\"gamut\":" + std::to_string(COLOR_GAMUT_BT709) +
              ",\"mod\":" + std::to_string(HI_ID_VI),
          std::string("\"stride0\":1920,\"stride1\":1920,\"stride2\":1920,\"chroma\":2073600,\"virChroma\":2073600"),
          std::string("\"timeRef\":14,\"pts\":40000"), std::string("\"result\":\"0x00000000\"")})
        EXPECT_NE(sent[0].find(f), std::string::npos) << f << " in " << sent[0];
    // The picture on screen is the result, sample for sample; ffmpeg reads both the same.
    ASSERT_TRUE(hisitest::eventually([this] {
        stepMs(20);
        return zelhisi::control("query vo").find("\"shownNew\":1") != std::string::npos;
    }));
    const std::string dump = zelhisi::control("vo-dump shown.nv21");
    ASSERT_EQ(dump.rfind("ok ", 0), 0u) << dump;
    std::vector<uint8_t> want(kPicture);
    known(want.data());
    const std::string path = dump.substr(3), wantFile = root.path() + "/want.nv21";
    writeBytes(wantFile, want);
    for (const std::string &f : {path, wantFile}) {
        const zeltest::ToolResult r =
            zeltest::runTool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv21", "-s",
                              "1920x1080", "-i", f, "-frames:v", "1", f + ".png"});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(zeltest::readFile(path), zeltest::readFile(wantFile));
    EXPECT_EQ(zeltest::readFile(path + ".png"), zeltest::readFile(wantFile + ".png"));
    zeltest::CaptureStdout quiet;
    voControl(0);
}

// Whatever stops a frame on its way, the result goes back to its pool once the feed has it.
TEST_F(Feed, AFrameThatCannotBeSentIsSkippedAndItsResultStillReturned) {
    struct Case {
        const char *name;
        const char *sw;        // switch on the stand-in for the case
        const char *printed;   // the feed's line, if any
        const char *lastCall;  // the last platform call of the feed for the frame
    };
    const Case cases[] = {
        {"no block free", "fail VB_GetBlock count 1", nullptr, "VB_GetBlock"},
        {"no physical address", "fail VB_Handle2PhysAddr count 1", nullptr, "VB_ReleaseBlock"},
        {"no mapping", "fail SYS_Mmap count 1", nullptr, "VB_ReleaseBlock"},
        {"group 2 busy", "vpss-busy 2 on", "HI_MPI_VPSS_SendFrame fail! s32Ret = 0x", "VB_ReleaseBlock"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zelhisi::control(c.sw), "ok");
        zelhisi::journalClear();
        std::string out;
        {
            zeltest::CaptureStdout capture;
            post(DISPATCH_STREAM_GPU_TO_VPSS, nullptr);  // a null mask: the feed is the last holder
            ASSERT_TRUE(hisitest::eventually([this] { return resultsBack(); }));
            out = capture.text();
        }
        ASSERT_EQ(zelhisi::control("fail clear"), "ok");
        ASSERT_EQ(zelhisi::control("vpss-busy 2 off"), "ok");
        std::vector<std::string> feed;
        for (const std::string &o : callOps("HI_MPI_"))
            if (o.rfind("HI_MPI_VB_", 0) == 0 || o.rfind("HI_MPI_SYS_M", 0) == 0 ||
                o == "HI_MPI_VPSS_SendFrame")
                feed.push_back(o.substr(7));
        ASSERT_FALSE(feed.empty());
        EXPECT_EQ(feed.back(), c.lastCall);
        EXPECT_EQ(std::count(feed.begin(), feed.end(), "VPSS_SendFrame"), c.printed != nullptr ? 1 : 0);
        if (c.printed != nullptr) {
            EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        }
        EXPECT_EQ(zelhisi::openMappings(), 0u);
        for (const zelhisi::PoolUsage &u : zelhisi::pools())
            if (u.id == VPassPool) {
                EXPECT_EQ(u.free, u.count);
            }
    }
}

// A consumer still holding the result keeps it: the feed only drops its own bit.
TEST_F(Feed, AResultAnotherConsumerHoldsStaysOut) {
    msgBoxAtomic *mask = initMsgAtomicLock(DISPATCH_STREAM_GPU_TO_VPSS | DISPATCH_STREAM_GPU_TO_REFJPG);
    MsgBoxMsgInfo m{};
    m.streamProfile = DISPATCH_STREAM_GPU_TO_VPSS;
    m.gpuResult = memp_malloc(MEMP_GPU_VM_RT);
    ASSERT_NE(m.gpuResult, nullptr);
    m.gpuResultMemType = MEMP_GPU_VM_RT;
    m.gpuResult_Atomic = mask;
    postViRawToVpss(&m);
    ASSERT_TRUE(hisitest::eventually([mask] {
        pthread_mutex_lock(&mask->msgLock);
        const uint32_t left = mask->msgUseModle;
        pthread_mutex_unlock(&mask->msgLock);
        return left == DISPATCH_STREAM_GPU_TO_REFJPG;
    }));
    EXPECT_EQ(memp_getFreeNum(MEMP_GPU_VM_RT), freeAtStart - 1);
    // The other consumer lets go last and frees it.
    ASSERT_EQ(releaseMsgAtomicLock(mask, DISPATCH_STREAM_GPU_TO_REFJPG), 1);
    memp_free(MEMP_GPU_VM_RT, m.gpuResult);
}

const std::vector<std::string> kStart = {"VO_SetPubAttr",       "VO_Enable",
                                         "VO_SetDisplayBufLen", "VO_SetVideoLayerAttr",
                                         "VO_EnableVideoLayer", "VO_GetVideoLayerAttr",
                                         "VO_SetChnAttr",       "VO_EnableChn",
                                         "HDMI_Init",           "HDMI_Open",
                                         "HDMI_GetAttr",        "HDMI_SetAttr",
                                         "HDMI_Start"};
const std::vector<std::string> kStop = {"HDMI_Stop",     "HDMI_Close",           "HDMI_DeInit",
                                        "VO_DisableChn", "VO_DisableVideoLayer", "VO_Disable"};

using Hdmi = OutputDisplay;

TEST_F(Hdmi, SwitchingOnAndOffRunsTheCallsInOrderWithTheDefaults) {
    ASSERT_EQ(voControl(1), 0);
    EXPECT_EQ(ops(""), kStart);
    // What the start set, from the calls the stand-in journaled.
    auto line = [](const std::string &op) {
        for (const std::string &l : zelhisi::journalLines())
            if (l.find("\"op\":\"HI_MPI_" + op + "\"") != std::string::npos) return l;
        return std::string();
    };
    const std::string q = zelhisi::control("query vo");
    EXPECT_EQ(stVoConfig.enVoIntfType, VO_INTF_HDMI);
    EXPECT_EQ(stVoConfig.enIntfSync, VO_OUTPUT_1080P60);
    EXPECT_EQ(stVoConfig.u32BgColor, 0xFFFF00u);
    EXPECT_EQ(stVoConfig.u32DisBufLen, 3u);
    EXPECT_EQ(stVoConfig.enVoMode, QZ_VO_MODE_1MUX);
    EXPECT_NE(line("VO_SetDisplayBufLen").find("\"result\":\"0x00000000\""), std::string::npos)
        << line("VO_SetDisplayBufLen");
    EXPECT_NE(line("HDMI_Start").find("\"result\":\"0x00000000\""), std::string::npos) << line("HDMI_Start");
    VO_VIDEO_LAYER_ATTR_S la{};
    ASSERT_EQ(HI_MPI_VO_GetVideoLayerAttr(0, &la), 0);
    EXPECT_EQ(la.stImageSize.u32Width, 1920u);
    EXPECT_EQ(la.stImageSize.u32Height, 1080u);
    EXPECT_EQ(la.u32DispFrmRt, 60u);
    EXPECT_EQ(la.enPixFormat, PIXEL_FORMAT_YVU_SEMIPLANAR_420);
    EXPECT_EQ(la.enDstDynamicRange, DYNAMIC_RANGE_SDR8);
    HI_HDMI_ATTR_S h{};
    ASSERT_EQ(HI_MPI_HDMI_GetAttr(HI_HDMI_ID_0, &h), 0);
    EXPECT_EQ(h.enVideoFmt, HI_HDMI_VIDEO_FMT_1080P_60);
    EXPECT_EQ(h.enVidOutMode, HI_HDMI_VIDEO_MODE_YCBCR444);
    EXPECT_EQ(h.enDeepColorMode, HI_HDMI_DEEP_COLOR_24BIT);
    EXPECT_EQ(h.enOutCscQuantization, HI_HDMI_QUANTIZATION_LIMITED_RANGE);
    EXPECT_EQ(h.bEnableAudio, HI_FALSE);
    EXPECT_EQ(h.enDefaultMode, HI_HDMI_FORCE_HDMI);
    for (const char *on :
         {"\"device\":true,\"sync\":4,\"layer\":true,\"bufLen\":3,\"chn\":true",
          "\"hdmi\":{\"init\":true,\"open\":true,\"started\":true,\"format\":4", "\"onAir\":true"})
        EXPECT_NE(q.find(on), std::string::npos) << on << " in " << q;

    // On again while on: the device refuses at once and the running output is untouched.
    zelhisi::journalClear();
    std::string out;
    {
        zeltest::CaptureStdout capture;
        ASSERT_EQ(voControl(1), 0);
        out = capture.text();
    }
    EXPECT_EQ(ops(""), (std::vector<std::string>{"VO_SetPubAttr"}));
    EXPECT_NE(out.find("vo StartDev failed!\n"), std::string::npos) << out;
    EXPECT_EQ(zelhisi::control("query vo"), q);

    zelhisi::journalClear();
    ASSERT_EQ(voControl(0), 0);
    EXPECT_EQ(ops(""), kStop);
    for (const VoOp &o : zeltest::voOps()) EXPECT_EQ(o.result, 0) << o.op;
}

TEST_F(Hdmi, ARefusedHdmiStepIsPrintedWithItsCallAndTheStartReturns) {
    for (size_t k = kStart.size() - 5; k < kStart.size(); ++k) {
        const std::string call = kStart[k];
        SCOPED_TRACE(call);
        ASSERT_EQ(zelhisi::control("fail " + call + " count 1"), "ok");
        zelhisi::journalClear();
        std::string out;
        {
            zeltest::CaptureStdout capture;
            EXPECT_NE(QZ_VO_start(nullptr), 0);
            out = capture.text();
        }
        const std::vector<std::string> ran = ops("");
        EXPECT_EQ(ran, std::vector<std::string>(kStart.begin(), kStart.begin() + static_cast<long>(k) + 1));
        EXPECT_NE(out.find("\033[0;31mHI_MPI_" + call + " failed at QZ_VO_hdmiStartByDyRg: LINE: "),
                  std::string::npos)
            << out;
        ASSERT_EQ(zelhisi::control("fail clear"), "ok");
        zeltest::CaptureStdout quiet;
        QZ_VO_stop(nullptr);
    }
}

// The stops run whether or not there is anything to stop: an output never opened and, at a play-mode
// switch, a VPSS-VO pair never bound are undone without a failure line; a real refusal still prints one.
TEST_F(Hdmi, UndoingWhatWasNeverDoneIsNoFailure) {
    std::string out;
    {
        zeltest::CaptureStdout capture;
        EXPECT_EQ(QZ_VO_hdmiStop(), HI_SUCCESS);
        EXPECT_EQ(QZ_SYS_VPSSUnBindVO(0, 0, 0, 0), HI_ERR_SYS_UNEXIST);
        out = capture.text();
    }
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    for (const char *call : {"HDMI_Close", "SYS_UnBind"}) {
        SCOPED_TRACE(call);
        ASSERT_EQ(zelhisi::control(std::string("fail ") + call + " code 0xa0328009 count 1"), "ok");
        {
            zeltest::CaptureStdout capture;
            QZ_VO_hdmiStop();
            QZ_SYS_VPSSUnBindVO(0, 0, 0, 0);
            out = capture.text();
        }
        EXPECT_NE(out.find(std::string("HI_MPI_") + (call[0] == 'H' ? "HDMI_Close failed at QZ_VO_hdmiStop"
                                                                     : "SYS_UnBind(VPSS-VO) failed at QZ_SYS_VPSSUnBindVO")),
                  std::string::npos)
            << out;
        ASSERT_EQ(zelhisi::control("fail clear"), "ok");
    }
}

TEST_F(Hdmi, OutputKeepsRunningAcrossAPipelineRestart) {
    ASSERT_EQ(voControl(1), 0);
    const std::string before = zelhisi::control("query vo");
    // The restart's system re-initialisation: SYS and VB go and come back.
    initSys();
    EXPECT_EQ(zelhisi::control("query vo"), before);
    zelhisi::journalClear();
    ASSERT_EQ(voControl(0), 0);
    for (const VoOp &o : zeltest::voOps()) EXPECT_EQ(o.result, 0) << o.op;
}

TEST(VoSync, SizesAndHdmiFormats) {
    struct Case {
        VO_INTF_SYNC_E sync;
        HI_U32 w, h, fps;
        HI_HDMI_VIDEO_FMT_E fmt;
    };
    const Case cases[] = {{VO_OUTPUT_1080P60, 1920, 1080, 60, HI_HDMI_VIDEO_FMT_1080P_60},
                          {VO_OUTPUT_1080P30, 1920, 1080, 30, HI_HDMI_VIDEO_FMT_1080P_30},
                          {VO_OUTPUT_720P50, 1280, 720, 50, HI_HDMI_VIDEO_FMT_720P_50},
                          {VO_OUTPUT_2160P60, 3840, 2160, 60, HI_HDMI_VIDEO_FMT_3840X2160P_60}};
    for (const Case &c : cases) {
        HI_U32 w = 0, h = 0, fps = 0;
        ASSERT_EQ(QZ_VO_getWH(c.sync, &w, &h, &fps), 0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(fps, c.fps);
        EXPECT_EQ(QZ_VO_hdmiConvertSync(c.sync), c.fmt);
    }
    HI_U32 w = 0, h = 0, fps = 0;
    zeltest::CaptureStdout quiet;
    EXPECT_EQ(QZ_VO_getWH(VO_OUTPUT_USER, &w, &h, &fps), -1);
    EXPECT_NE(quiet.text().find("vo enIntfSync 9 not support!"), std::string::npos);
}

}  // namespace

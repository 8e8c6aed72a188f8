// The simulated media system: its state machine, the stream hand-out, the encoded output, the frame
// clock, the failure switches and the control socket.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "rk_debug.h"
#include "rk_mpi_mb.h"
#include "rk_mpi_sys.h"
#include "rk_mpi_venc.h"
#include "rk_mpi_vi.h"
#include "rk_mpi_vo.h"
#include "rk_mpi_vpss.h"
#include "rk_sim.h"
#include "stand_in_process.h"
#include "test_support.h"

namespace {

RK_S32 code(MOD_ID_E mod, RK_U32 reason) { return RK_ERR_CODE(mod, reason); }

VI_CHN_ATTR_S viAttr(const char *entity = "/dev/video22") {
    VI_CHN_ATTR_S a{};
    a.stSize = {4224, 3136};
    a.enPixelFormat = RK_FMT_YUV420SP;
    a.stFrameRate = {-1, -1};
    a.stIspOpt.u32BufCount = 3;
    a.stIspOpt.enCaptureType = VI_V4L2_CAPTURE_TYPE_VIDEO_CAPTURE;
    a.stIspOpt.enMemoryType = VI_V4L2_MEMORY_TYPE_DMABUF;
    snprintf(a.stIspOpt.aEntityName, sizeof a.stIspOpt.aEntityName, "%s", entity);
    return a;
}

VPSS_GRP_ATTR_S grpAttr() {
    VPSS_GRP_ATTR_S g{};
    g.u32MaxW = 4224;
    g.u32MaxH = 3136;
    g.enPixelFormat = RK_FMT_YUV420SP;
    g.stFrameRate = {-1, -1};
    return g;
}

VPSS_CHN_ATTR_S chnAttr(RK_U32 w = 1920, RK_U32 h = 1080) {
    VPSS_CHN_ATTR_S c{};
    c.u32Width = w;
    c.u32Height = h;
    c.enPixelFormat = RK_FMT_YUV420SP;
    c.stFrameRate = {-1, -1};
    c.u32Depth = 3;
    return c;
}

// The channel attributes the program passes: H.264 constant bit rate on both channels.
VENC_CHN_ATTR_S vencAttr(RK_CODEC_ID_E type, RK_U32 gop = 60) {
    VENC_CHN_ATTR_S a{};
    a.stVencAttr = {type, RK_FMT_YUV420SP, 0, 1920, 1080, 1920, 1080, 5, 1920 * 1080 * 3 / 2};
    a.stRcAttr.enRcMode = VENC_RC_MODE_H264CBR;
    a.stRcAttr.stH264Cbr = {gop, 2, 0, 2, 0, 1024};
    return a;
}

constexpr MPP_CHN_S kVi{RK_ID_VI, 0, 1};
constexpr MPP_CHN_S kVpss{RK_ID_VPSS, 0, 0};
constexpr MPP_CHN_S kVenc[2] = {{RK_ID_VENC, 0, 0}, {RK_ID_VENC, 1, 1}};

// One stream taken from a channel and given back at the end of the scope.
struct Stream {
    VENC_PACK_S pack[2]{};
    VENC_STREAM_S s{pack, 0, 0};
    int chn;
    RK_S32 got;
    explicit Stream(int c, RK_S32 timeoutMs = 2000) : chn(c), got(RK_MPI_VENC_GetStream(c, &s, timeoutMs)) {}
    ~Stream() {
        if (got == RK_SUCCESS) RK_MPI_VENC_ReleaseStream(chn, &s);
    }
    const uint8_t *data() const { return static_cast<const uint8_t *>(RK_MPI_MB_Handle2VirAddr(pack[0].pMbBlk)); }
    std::vector<uint8_t> bytes() const { return {data(), data() + pack[0].u32Len}; }
};

class Rockit : public ::testing::Test {
protected:
    void SetUp() override {
        zelrk::reset();
        ASSERT_EQ(zelrk::control("set fpv.mode step"), "ok");
    }
    void TearDown() override { zelrk::reset(); }

    // The program's road: VI device 0 channel 1, VPSS group 0 channel 0 at 1920 x 1080, and the
    // encoders asked for, bound to it.
    void buildRoad(std::initializer_list<RK_CODEC_ID_E> encoders, RK_U32 gop = 60) {
        ASSERT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
        VI_DEV_ATTR_S dev{};
        ASSERT_EQ(RK_MPI_VI_SetDevAttr(0, &dev), RK_SUCCESS);
        ASSERT_EQ(RK_MPI_VI_EnableDev(0), RK_SUCCESS);
        VI_DEV_BIND_PIPE_S pipe{};  // count 0, as the program passes it
        ASSERT_EQ(RK_MPI_VI_SetDevBindPipe(0, &pipe), RK_SUCCESS);
        const VI_CHN_ATTR_S vi = viAttr();
        ASSERT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &vi), RK_SUCCESS);
        ASSERT_EQ(RK_MPI_VI_EnableChn(0, 1), RK_SUCCESS);
        const VPSS_GRP_ATTR_S g = grpAttr();
        const VPSS_CHN_ATTR_S c = chnAttr();
        ASSERT_EQ(RK_MPI_VPSS_CreateGrp(0, &g), RK_SUCCESS);
        ASSERT_EQ(RK_MPI_VPSS_SetChnAttr(0, 0, &c), RK_SUCCESS);
        ASSERT_EQ(RK_MPI_VPSS_EnableChn(0, 0), RK_SUCCESS);
        ASSERT_EQ(RK_MPI_VPSS_StartGrp(0), RK_SUCCESS);
        ASSERT_EQ(RK_MPI_SYS_Bind(&kVi, &kVpss), RK_SUCCESS);
        int n = 0;
        for (RK_CODEC_ID_E type : encoders) {
            const VENC_CHN_ATTR_S a = vencAttr(type, gop);
            const VENC_RECV_PIC_PARAM_S recv{-1};
            ASSERT_EQ(RK_MPI_VENC_CreateChn(n, &a), RK_SUCCESS);
            ASSERT_EQ(RK_MPI_VENC_StartRecvFrame(n, &recv), RK_SUCCESS);
            ASSERT_EQ(RK_MPI_SYS_Bind(&kVpss, &kVenc[n]), RK_SUCCESS);
            ++n;
        }
    }

    std::vector<zeltest::JournalEntry> journal(const std::string &event) const {
        std::vector<zeltest::JournalEntry> out;
        for (const zeltest::JournalEntry &e : zeltest::readJournal(zelrk::journalPath()))
            if (e["event"] == event) out.push_back(e);
        return out;
    }

    zeltest::ScopedRoot root;
};

// Each operation in the states the program meets, in order, with the code it must give. The values
// the program passes that a strict check would refuse are accepted (count 0, -1 rates, H.264 rate
// control on the JPEG channel, VENC device id equal to the channel).
TEST_F(Rockit, OperationsAnswerPerState) {
    VI_DEV_ATTR_S dev{};
    VI_DEV_BIND_PIPE_S pipe{};
    VENC_RECV_PIC_PARAM_S recv{-1};
    VENC_RECV_PIC_PARAM_S recvZero{0};
    VO_PUB_ATTR_S pub{};
    VO_VIDEO_LAYER_ATTR_S layer{{0, 0, 1920, 1080}, {1920, 1080}, 30, RK_FMT_YUV420SP};
    VO_CHN_ATTR_S voChn{0, {0, 0, 1920, 1080}, 128, 0};
    VO_CHN_ATTR_S voChnOutside{0, {8, 0, 1920, 1080}, 128, 0};
    const MPP_CHN_S voDest{RK_ID_VO, 0, 0};
    struct Step {
        const char *what;
        std::function<RK_S32()> op;
        RK_S32 expected;
    };
    const std::vector<Step> steps = {
        {"no system: VI", [&] { return RK_MPI_VI_GetDevAttr(0, &dev); }, static_cast<RK_S32>(0xA0088010)},
        {"no system: bind", [&] { return RK_MPI_SYS_Bind(&kVi, &kVpss); }, code(RK_ID_SYS, 16)},
        {"init", [] { return RK_MPI_SYS_Init(); }, RK_SUCCESS},
        {"init twice", [] { return RK_MPI_SYS_Init(); }, RK_SUCCESS},
        {"not configured", [&] { return RK_MPI_VI_GetDevAttr(0, &dev); }, static_cast<RK_S32>(0xA0088007)},
        {"device 8", [&] { return RK_MPI_VI_GetDevAttr(8, &dev); }, code(RK_ID_VI, 1)},
        {"enable unconfigured", [] { return RK_MPI_VI_EnableDev(0); }, code(RK_ID_VI, 7)},
        {"zero attributes", [&] { return RK_MPI_VI_SetDevAttr(0, &dev); }, RK_SUCCESS},
        {"not enabled", [] { return RK_MPI_VI_GetDevIsEnable(0); }, static_cast<RK_S32>(0xA0088009)},
        {"pipe before enable", [&] { return RK_MPI_VI_SetDevBindPipe(0, &pipe); }, code(RK_ID_VI, 9)},
        {"enable", [] { return RK_MPI_VI_EnableDev(0); }, RK_SUCCESS},
        {"enable twice", [] { return RK_MPI_VI_EnableDev(0); }, code(RK_ID_VI, 4)},
        {"attributes while enabled", [&] { return RK_MPI_VI_SetDevAttr(0, &dev); }, code(RK_ID_VI, 9)},
        {"channel before pipe", [] { VI_CHN_ATTR_S a = viAttr(); return RK_MPI_VI_SetChnAttr(0, 1, &a); }, code(RK_ID_VI, 9)},
        {"pipe count 0", [&] { return RK_MPI_VI_SetDevBindPipe(0, &pipe); }, RK_SUCCESS},
        {"enable channel without attributes", [] { return RK_MPI_VI_EnableChn(0, 1); }, code(RK_ID_VI, 7)},
        {"odd width", [] { VI_CHN_ATTR_S a = viAttr(); a.stSize.u32Width = 4223; return RK_MPI_VI_SetChnAttr(0, 1, &a); }, code(RK_ID_VI, 3)},
        {"above native", [] { VI_CHN_ATTR_S a = viAttr(); a.stSize.u32Height = 3138; return RK_MPI_VI_SetChnAttr(0, 1, &a); }, code(RK_ID_VI, 3)},
        {"bayer channel", [] { VI_CHN_ATTR_S a = viAttr(); a.enPixelFormat = RK_FMT_RGB_BAYER_SBGGR_12BPP; return RK_MPI_VI_SetChnAttr(0, 1, &a); }, code(RK_ID_VI, 8)},
        {"17 buffers", [] { VI_CHN_ATTR_S a = viAttr(); a.stIspOpt.u32BufCount = 17; return RK_MPI_VI_SetChnAttr(0, 1, &a); }, code(RK_ID_VI, 3)},
        {"channel 6", [] { VI_CHN_ATTR_S a = viAttr(); return RK_MPI_VI_SetChnAttr(0, 6, &a); }, code(RK_ID_VI, 2)},
        {"another camera", [] { VI_CHN_ATTR_S a = viAttr("/dev/video21"); return RK_MPI_VI_SetChnAttr(0, 1, &a); }, RK_SUCCESS},
        {"camera missing", [] { return RK_MPI_VI_EnableChn(0, 1); }, static_cast<RK_S32>(0xA0088005)},
        {"the camera", [] { VI_CHN_ATTR_S a = viAttr(); return RK_MPI_VI_SetChnAttr(0, 1, &a); }, RK_SUCCESS},
        {"enable channel", [] { return RK_MPI_VI_EnableChn(0, 1); }, RK_SUCCESS},
        {"enable channel twice", [] { return RK_MPI_VI_EnableChn(0, 1); }, code(RK_ID_VI, 4)},
        {"bind to missing group", [] { return RK_MPI_SYS_Bind(&kVi, &kVpss); }, code(RK_ID_SYS, 5)},
        {"vpss channel without group", [] { VPSS_CHN_ATTR_S c = chnAttr(); return RK_MPI_VPSS_SetChnAttr(0, 0, &c); }, code(RK_ID_VPSS, 5)},
        {"create group", [] { VPSS_GRP_ATTR_S g = grpAttr(); return RK_MPI_VPSS_CreateGrp(0, &g); }, RK_SUCCESS},
        {"create group twice", [] { VPSS_GRP_ATTR_S g = grpAttr(); return RK_MPI_VPSS_CreateGrp(0, &g); }, code(RK_ID_VPSS, 4)},
        {"enable vpss channel without attributes", [] { return RK_MPI_VPSS_EnableChn(0, 0); }, code(RK_ID_VPSS, 7)},
        {"vpss mode 1", [] { VPSS_CHN_ATTR_S c = chnAttr(); c.enChnMode = static_cast<VPSS_CHN_MODE_E>(1); return RK_MPI_VPSS_SetChnAttr(0, 0, &c); }, code(RK_ID_VPSS, 8)},
        {"vpss 9000 wide", [] { VPSS_CHN_ATTR_S c = chnAttr(9000); return RK_MPI_VPSS_SetChnAttr(0, 0, &c); }, code(RK_ID_VPSS, 3)},
        {"vpss channel", [] { VPSS_CHN_ATTR_S c = chnAttr(); return RK_MPI_VPSS_SetChnAttr(0, 0, &c); }, RK_SUCCESS},
        {"bind vi to group", [] { return RK_MPI_SYS_Bind(&kVi, &kVpss); }, RK_SUCCESS},
        {"second source for the group", [] { MPP_CHN_S other{RK_ID_VI, 0, 2}; return RK_MPI_SYS_Bind(&other, &kVpss); }, code(RK_ID_SYS, 4)},
        {"encoder as source", [] { return RK_MPI_SYS_Bind(&kVenc[0], &kVpss); }, code(RK_ID_SYS, 8)},
        {"bind to missing encoder", [] { return RK_MPI_SYS_Bind(&kVpss, &kVenc[0]); }, code(RK_ID_SYS, 5)},
        {"encoder type 9", [] { VENC_CHN_ATTR_S a = vencAttr(static_cast<RK_CODEC_ID_E>(9)); return RK_MPI_VENC_CreateChn(0, &a); }, code(RK_ID_VENC, 8)},
        {"gop 0", [] { VENC_CHN_ATTR_S a = vencAttr(RK_VIDEO_ID_AVC, 0); return RK_MPI_VENC_CreateChn(0, &a); }, code(RK_ID_VENC, 3)},
        {"4095-byte buffers", [] { VENC_CHN_ATTR_S a = vencAttr(RK_VIDEO_ID_AVC); a.stVencAttr.u32BufSize = 4095; return RK_MPI_VENC_CreateChn(0, &a); }, code(RK_ID_VENC, 3)},
        {"channel 16", [] { VENC_CHN_ATTR_S a = vencAttr(RK_VIDEO_ID_AVC); return RK_MPI_VENC_CreateChn(16, &a); }, code(RK_ID_VENC, 2)},
        {"H.264 channel", [] { VENC_CHN_ATTR_S a = vencAttr(RK_VIDEO_ID_AVC); return RK_MPI_VENC_CreateChn(0, &a); }, RK_SUCCESS},
        {"JPEG with H.264 rate control", [] { VENC_CHN_ATTR_S a = vencAttr(RK_VIDEO_ID_JPEG); return RK_MPI_VENC_CreateChn(1, &a); }, RK_SUCCESS},
        {"channel twice", [] { VENC_CHN_ATTR_S a = vencAttr(RK_VIDEO_ID_AVC); return RK_MPI_VENC_CreateChn(0, &a); }, code(RK_ID_VENC, 4)},
        {"receive 0 pictures", [&] { return RK_MPI_VENC_StartRecvFrame(0, &recvZero); }, code(RK_ID_VENC, 3)},
        {"receive without limit", [&] { return RK_MPI_VENC_StartRecvFrame(0, &recv); }, RK_SUCCESS},
        {"bind device 1 channel 1", [] { return RK_MPI_SYS_Bind(&kVpss, &kVenc[1]); }, RK_SUCCESS},
        {"unbind a pair never bound", [] { return RK_MPI_SYS_UnBind(&kVi, &kVenc[0]); }, code(RK_ID_SYS, 5)},
        {"stop missing encoder", [] { return RK_MPI_VENC_StopRecvFrame(2); }, code(RK_ID_VENC, 5)},
        {"destroy missing encoder", [] { return RK_MPI_VENC_DestroyChn(2); }, code(RK_ID_VENC, 5)},
        {"destroy a bound encoder", [] { return RK_MPI_VENC_DestroyChn(1); }, RK_SUCCESS},
        {"its bind went with it", [] { return RK_MPI_SYS_UnBind(&kVpss, &kVenc[1]); }, code(RK_ID_SYS, 5)},
        {"vo enable without interface", [] { return RK_MPI_VO_Enable(0); }, code(RK_ID_VO, 7)},
        {"vo public attributes", [&] { pub.enIntfType = VO_INTF_HDMI; pub.enIntfSync = VO_OUTPUT_1080P60; return RK_MPI_VO_SetPubAttr(0, &pub); }, RK_SUCCESS},
        {"vo enable", [] { return RK_MPI_VO_Enable(0); }, RK_SUCCESS},
        {"vo attributes while enabled", [&] { return RK_MPI_VO_SetPubAttr(0, &pub); }, code(RK_ID_VO, 9)},
        {"vo layer without attributes", [] { return RK_MPI_VO_EnableLayer(0); }, code(RK_ID_VO, 7)},
        {"vo layer at 0 fps", [&] { VO_VIDEO_LAYER_ATTR_S l = layer; l.u32DispFrmRt = 0; return RK_MPI_VO_SetLayerAttr(0, &l); }, code(RK_ID_VO, 3)},
        {"vo layer", [&] { return RK_MPI_VO_SetLayerAttr(0, &layer); }, RK_SUCCESS},
        {"vo bind mode 3", [] { return RK_MPI_VO_BindLayer(0, 0, 3); }, code(RK_ID_VO, 3)},
        {"vo bind", [] { return RK_MPI_VO_BindLayer(0, 0, VO_LAYER_MODE_VIDEO); }, RK_SUCCESS},
        {"vo channel before the layer is on", [&] { return RK_MPI_VO_SetChnAttr(0, 0, &voChn); }, code(RK_ID_VO, 9)},
        {"vo layer on", [] { return RK_MPI_VO_EnableLayer(0); }, RK_SUCCESS},
        {"vo channel outside the layer", [&] { return RK_MPI_VO_SetChnAttr(0, 0, &voChnOutside); }, code(RK_ID_VO, 3)},
        {"vo channel", [&] { return RK_MPI_VO_SetChnAttr(0, 0, &voChn); }, RK_SUCCESS},
        {"vpss feeds a layer", [&] { return RK_MPI_SYS_Bind(&kVpss, &voDest); }, RK_SUCCESS},
        {"disable a disabled layer", [] { return RK_MPI_VO_DisableLayer(5); }, RK_SUCCESS},
        {"exit", [] { return RK_MPI_SYS_Exit(); }, RK_SUCCESS},
        {"exit forgets the device", [] { return RK_MPI_SYS_Init() != RK_SUCCESS ? -1 : RK_MPI_VI_GetDevIsEnable(0); }, static_cast<RK_S32>(0xA0088009)},
        {"exit forgets the encoders", [] { return RK_MPI_VENC_DestroyChn(0); }, code(RK_ID_VENC, 5)},
        {"disable a disabled channel", [] { return RK_MPI_VI_DisableChn(0, 1); }, RK_SUCCESS},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(static_cast<uint32_t>(s.op()), static_cast<uint32_t>(s.expected));
    }
}

// State another process left in VI device 0 is found at every start, and the program's skip of
// SetDevAttr and EnableDev then leaves frames flowing.
TEST_F(Rockit, DeviceStateFromOutsideSurvivesExit) {
    ASSERT_EQ(zelrk::control("set vi.dev0.enabled 1"), "ok");
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
        VI_DEV_ATTR_S dev{};
        EXPECT_EQ(RK_MPI_VI_GetDevAttr(0, &dev), RK_SUCCESS);
        EXPECT_EQ(RK_MPI_VI_GetDevIsEnable(0), RK_SUCCESS);
        const VI_CHN_ATTR_S vi = viAttr();
        EXPECT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &vi), RK_SUCCESS);
        EXPECT_EQ(RK_MPI_VI_EnableChn(0, 1), RK_SUCCESS);
        EXPECT_EQ(RK_MPI_VI_DisableDev(0), RK_SUCCESS);
        EXPECT_EQ(RK_MPI_SYS_Exit(), RK_SUCCESS);
    }
}

// GetStream waits as asked, hands out exactly one pack with the whole picture, and ReleaseStream
// takes back only a stream the caller holds.
TEST_F(Rockit, StreamsAreHandedOutOneAtATime) {
    buildRoad({RK_VIDEO_ID_AVC});
    VENC_PACK_S packs[2]{};
    packs[1].u32Len = 0xDEAD;
    VENC_STREAM_S s{packs, 7, 7};
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VENC_GetStream(0, &s, 0)), 0xA004800Eu);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VENC_GetStream(0, &s, 30)), 0xA004800Eu);
    VENC_STREAM_S noPack{nullptr, 0, 0};
    EXPECT_EQ(RK_MPI_VENC_GetStream(0, &noPack, 0), code(RK_ID_VENC, 6));

    ASSERT_EQ(zelrk::stepFrames(2), 2);
    ASSERT_EQ(RK_MPI_VENC_GetStream(0, &s, -1), RK_SUCCESS);
    EXPECT_EQ(s.u32PackCount, 1u);
    EXPECT_EQ(s.u32Seq, 0u);
    EXPECT_EQ(packs[0].enDataType, VENC_DATA_H264_IDR);
    EXPECT_EQ(packs[0].u32Offset, 0u);
    EXPECT_EQ(packs[0].bFrameEnd, 1);
    EXPECT_GT(packs[0].u32Len, 100u);
    EXPECT_EQ(packs[1].u32Len, 0xDEADu);  // room for one pack: the second is never touched
    const auto *first = static_cast<const uint8_t *>(RK_MPI_MB_Handle2VirAddr(packs[0].pMbBlk));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(RK_MPI_MB_Handle2VirAddr(reinterpret_cast<MB_BLK>(0x1234)), nullptr);

    VENC_PACK_S second{};
    VENC_STREAM_S s2{&second, 0, 0};
    ASSERT_EQ(RK_MPI_VENC_GetStream(0, &s2, -1), RK_SUCCESS);
    EXPECT_EQ(s2.u32Seq, 1u);
    EXPECT_EQ(second.enDataType, VENC_DATA_H264_P);
    EXPECT_GT(second.u64PTS, packs[0].u64PTS);
    EXPECT_NE(second.pMbBlk, packs[0].pMbBlk);

    VENC_PACK_S forged = packs[0];
    forged.pMbBlk = reinterpret_cast<MB_BLK>(0x1234);
    VENC_STREAM_S bad{&forged, 1, 0};
    EXPECT_EQ(RK_MPI_VENC_ReleaseStream(0, &bad), code(RK_ID_VENC, 3));
    EXPECT_EQ(RK_MPI_VENC_ReleaseStream(0, &s), RK_SUCCESS);
    EXPECT_EQ(RK_MPI_VENC_ReleaseStream(0, &s), code(RK_ID_VENC, 3));  // released already
    EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), code(RK_ID_VENC, 18));         // s2 is still held
    EXPECT_EQ(RK_MPI_VENC_ReleaseStream(0, &s2), RK_SUCCESS);
    EXPECT_EQ(journal("check").size(), 2u);
    EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), RK_SUCCESS);
}

// A waiter without limit ends when its channel is destroyed, and when the system shuts down.
TEST_F(Rockit, WaitsEndWithTheirChannel) {
    for (const bool exitSystem : {false, true}) {
        SCOPED_TRACE(exitSystem ? "exit" : "destroy");
        buildRoad({RK_VIDEO_ID_JPEG});
        RK_S32 result = 0;
        std::thread waiter([&] {
            VENC_PACK_S p{};
            VENC_STREAM_S s{&p, 0, 0};
            result = RK_MPI_VENC_GetStream(0, &s, -1);
        });
        ASSERT_TRUE(zeltest::waitFor([] { return zelrk::streamWaiters() == 1; }));
        if (exitSystem) EXPECT_EQ(RK_MPI_SYS_Exit(), RK_SUCCESS);
        else EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), RK_SUCCESS);
        waiter.join();
        EXPECT_EQ(result, exitSystem ? code(RK_ID_VENC, 16) : code(RK_ID_VENC, 5));
        RK_MPI_SYS_Exit();
    }
}

// With the strict checks on, a consumer that writes past its data or into it is caught at the
// release, and the released bytes are poisoned for anyone still reading them.
TEST_F(Rockit, StrictChecksCatchWritesToAStream) {
    buildRoad({RK_VIDEO_ID_JPEG});
    ASSERT_EQ(zelrk::stepFrames(2), 2);
    for (const char *kind : {"guard", "hash"}) {
        Stream s(0);
        ASSERT_EQ(s.got, RK_SUCCESS);
        auto *data = static_cast<uint8_t *>(RK_MPI_MB_Handle2VirAddr(s.pack[0].pMbBlk));
        data[std::string(kind) == "guard" ? s.pack[0].u32Len : 100] ^= 1;
        ASSERT_EQ(RK_MPI_VENC_ReleaseStream(0, &s.s), RK_SUCCESS);
        s.got = -1;
        EXPECT_EQ(data[0], 0xA5);
        std::vector<zeltest::JournalEntry> checks = journal("check");
        ASSERT_FALSE(checks.empty());
        EXPECT_EQ(checks.back()["kind"], kind);
    }
    RK_MPI_MB_Handle2VirAddr(nullptr);
    EXPECT_EQ(journal("check").size(), 2u);
}

// The H.264 of one GOP and the next IDR: parameter sets and the IDR slice, then single P slices, each
// unit behind a 4-byte start code, with no SEI and no delimiter.
TEST_F(Rockit, H264IsOneUnitPerPictureWithAnIdrEveryGop) {
    buildRoad({RK_VIDEO_ID_AVC}, 10);
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(zelrk::stepFrames(1), 1);
        Stream s(0);
        ASSERT_EQ(s.got, RK_SUCCESS);
        const std::vector<uint8_t> u = s.bytes();
        std::vector<int> types;
        for (size_t p = 0; p + 4 < u.size(); ++p) {
            if (u[p] == 0 && u[p + 1] == 0 && u[p + 2] == 1) {
                ASSERT_GT(p, 0u) << "3-byte start code at the unit's start";
                ASSERT_EQ(u[p - 1], 0) << "3-byte start code at " << p;
                types.push_back(u[p + 3] & 0x1F);
            }
        }
        const bool idr = i % 10 == 0;
        EXPECT_EQ(types, (idr ? std::vector<int>{7, 8, 5} : std::vector<int>{1}));
        EXPECT_EQ(s.pack[0].enDataType, idr ? VENC_DATA_H264_IDR : VENC_DATA_H264_P);
    }
}

// A JPEG picture: SOI, JFIF, quantisation tables early, no Exif; the same frame number always gives
// the same bytes, also after a restart of the whole system. The first run dumps its pictures.
TEST_F(Rockit, JpegIsPlainAndDeterministic) {
    const std::string dump = root.makeDirs("/dump");
    ASSERT_EQ(zelrk::control("set dump " + dump), "ok");
    std::vector<std::vector<uint8_t>> runs[2];
    for (auto &run : runs) {
        buildRoad({RK_VIDEO_ID_JPEG});
        ASSERT_EQ(zelrk::stepFrames(2), 2);
        for (int i = 0; i < 2; ++i) {
            Stream s(0);
            ASSERT_EQ(s.got, RK_SUCCESS);
            run.push_back(s.bytes());
        }
        zelrk::reset();
        ASSERT_EQ(zelrk::control("set fpv.mode step"), "ok");
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0][0], runs[0][1]);
    const std::string dumped = zeltest::readFile(dump + "/venc0_000001.jpg");
    EXPECT_EQ(std::vector<uint8_t>(dumped.begin(), dumped.end()), runs[0][1]);
    const std::vector<uint8_t> &j = runs[0][0];
    ASSERT_GT(j.size(), 20u);
    const std::vector<uint8_t> head(j.begin(), j.begin() + 4);
    EXPECT_EQ(head, (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}));
    const uint8_t dqt[] = {0xFF, 0xDB}, app1[] = {0xFF, 0xE1};
    const auto at = std::search(j.begin(), j.end(), std::begin(dqt), std::end(dqt));
    EXPECT_LT(at - j.begin(), 10240);
    EXPECT_EQ(std::search(j.begin(), at, std::begin(app1), std::end(app1)), at);
    const std::vector<uint8_t> tail(j.end() - 2, j.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{0xFF, 0xD9}));
}

// The free-running clock: frames numbered from 0 at the enable, capture times one period apart
// (or whole periods, when a busy host skipped some), paused and resumed without losing its count.
TEST_F(Rockit, FreeRunningCameraKeepsItsPeriod) {
    ASSERT_EQ(zelrk::control("set fpv.fps 50"), "ok");
    ASSERT_EQ(zelrk::control("set fpv.mode free"), "ok");
    buildRoad({});
    ASSERT_TRUE(zeltest::waitFor([&] { return zelrk::fpvStats().produced >= 4; }));
    ASSERT_EQ(zelrk::control("pause"), "ok");
    const zelrk::FpvStats paused = zelrk::fpvStats();
    const uint64_t next = paused.nextFrame;
    ASSERT_EQ(zelrk::control("resume"), "ok");
    // Two frames made after the resume (frame numbers a busy host skips are made by none).
    ASSERT_TRUE(zeltest::waitFor([&] { return zelrk::fpvStats().produced >= paused.produced + 2; }));
    RK_MPI_SYS_Exit();
    const std::vector<zeltest::JournalEntry> frames = journal("vi.frame");
    ASSERT_GE(frames.size(), 6u);
    // Numbered from 0: the first frame is 0, or the frames before it are the ones a busy host skipped.
    if (frames[0]["n"] != "0") {
        const std::vector<zeltest::JournalEntry> skips = journal("vi.skip");
        ASSERT_FALSE(skips.empty()) << "first frame " << frames[0]["n"];
        EXPECT_EQ(skips[0]["from"], "0");
        EXPECT_EQ(std::stoll(skips[0]["to"]) + 1, std::stoll(frames[0]["n"]));
    }
    for (size_t i = 1; i < frames.size(); ++i) {
        const long long n0 = std::stoll(frames[i - 1]["n"]), n1 = std::stoll(frames[i]["n"]);
        const long long dt = std::stoll(frames[i]["pts"]) - std::stoll(frames[i - 1]["pts"]);
        ASSERT_GT(n1, n0);
        if (static_cast<uint64_t>(n0) + 1 == next) continue;  // the pause lies between these two
        EXPECT_EQ(dt, (n1 - n0) * 20000) << "frames " << n0 << " and " << n1;
    }
}

// A switch lets its first calls through, fires for its count, and only on its channel; a family
// covers the whole VI set-up.
TEST_F(Rockit, FailureSwitchesFireAsArmed) {
    buildRoad({RK_VIDEO_ID_AVC, RK_VIDEO_ID_JPEG});
    ASSERT_EQ(zelrk::stepFrames(3), 3);
    ASSERT_EQ(zelrk::control("fail RK_MPI_VENC_GetStream chn 1 after 1 count 1 reason 12"), "ok");
    std::vector<RK_S32> got;
    for (int i = 0; i < 3; ++i)
        for (int chn = 0; chn < 2; ++chn) got.push_back(Stream(chn, 0).got);
    EXPECT_EQ(got, (std::vector<RK_S32>{0, 0, 0, code(RK_ID_VENC, 12), 0, 0}));

    RK_MPI_SYS_Exit();
    ASSERT_EQ(zelrk::control("fail vi-setup code 0xA0088003 count always"), "ok");
    ASSERT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
    VI_DEV_ATTR_S dev{};
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_SetDevAttr(0, &dev)), 0xA0088003u);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_GetDevAttr(0, &dev)), 0xA0088007u);  // nothing changed
    ASSERT_EQ(zelrk::control("fail clear"), "ok");
    EXPECT_EQ(RK_MPI_VI_SetDevAttr(0, &dev), RK_SUCCESS);
    EXPECT_EQ(journal("fail").size(), 2u);
}

// An encoder that stalls or whose buffers are all taken drops pictures and says why, while the other
// encoder on the same VPSS channel goes on.
TEST_F(Rockit, BusyEncoderDropsWithoutHoldingUpTheOther) {
    buildRoad({RK_VIDEO_ID_AVC, RK_VIDEO_ID_JPEG});
    ASSERT_EQ(zelrk::control("stall 1 on"), "ok");
    ASSERT_EQ(zelrk::control("oversize 0"), "ok");
    ASSERT_EQ(zelrk::stepFrames(2), 2);
    EXPECT_EQ(Stream(1, 0).got, code(RK_ID_VENC, 14));
    Stream h264(0, 0);
    ASSERT_EQ(h264.got, RK_SUCCESS);
    EXPECT_EQ(h264.pack[0].enDataType, VENC_DATA_H264_IDR);  // the dropped first picture forced an IDR
    std::vector<std::string> reasons;
    for (const zeltest::JournalEntry &e : journal("venc.drop")) reasons.push_back(e["chn"] + " " + e["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{"1 stalled", "0 too-large", "1 stalled"}));
}

// Settings, steps, failure switches and marks reach the system through its socket, one command a
// line; bad commands are answered with an error.
TEST_F(Rockit, ControlSocketTakesOneCommandPerLine) {
    const std::string sock = zelrk::journalPath().empty() ? "" : root.path() + "/sim/rockit.sock";
    ASSERT_FALSE(sock.empty());
    const std::pair<const char *, const char *> cases[] = {
        {"set fpv.fps 5", "ok"},
        {"set fpv.fps 0", "error bad value for fpv.fps: 0"},
        {"set fpv.colour red", "error unknown setting fpv.colour"},
        {"step 1", "error the camera is not running"},
        {"fail VI_EnableChn count always", "ok"},
        {"fail VI_EnableChn count", "error usage: fail <op> [code C] [reason R] [after m] [count k|always] [chn n]"},
        {"mark first flight", "ok"},
        {"stall 1 maybe", "error usage: stall <chn> on|off, oversize <chn> [k]"},
        {"reboot", "error unknown command reboot"},
    };
    for (const auto &[line, answer] : cases) EXPECT_EQ(zeltest::sendControl(sock, line), answer) << line;
    EXPECT_EQ(journal("mark").at(0)["label"], "first flight");
    ASSERT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_EnableChn(0, 1)), 0xA0088005u);  // the armed switch
}

TEST_F(Rockit, MemoryKeepsTheNewestJournalLinesWhileTheFileKeepsAll) {
    // One line per mark: short lines meet the count first, long ones the byte budget.
    const struct {
        size_t marks;
        size_t labelBytes;
        size_t keptAtLeast, keptAtMost;
    } cases[] = {{21000, 0, 20000, 20000}, {2000, 3000, 1000, 8u * 1024 * 1024 / 3000}};
    size_t written = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.labelBytes);
        ASSERT_EQ(zelrk::control("journal clear"), "ok");  // memory only
        const std::string label = "m" + std::string(c.labelBytes, 'x');
        for (size_t i = 0; i < c.marks; ++i) zelrk::control("mark " + label + std::to_string(i));
        written += c.marks;
        const std::vector<std::string> kept = zelrk::journalLines();
        EXPECT_LE(kept.size(), c.keptAtMost);
        EXPECT_GE(kept.size(), c.keptAtLeast);
        ASSERT_FALSE(kept.empty());
        EXPECT_NE(kept.back().find(label + std::to_string(c.marks - 1) + "\""), std::string::npos);
    }
    EXPECT_EQ(journal("mark").size(), written);
}

// The settings file is read at the first call: the camera and its failures as a simulation sets them.
TEST_F(Rockit, SettingsFileIsReadAtFirstUse) {
    zelrk::reset();
    root.makeDirs("/sim");
    zeltest::writeFile(root.path() + "/sim/rockit.json",
                       R"({"fpv.present": 0, "fpv.native": "1920x1080", "log.level": 1,
                           "fail": ["SYS_Init count 1"]})");
    EXPECT_EQ(RK_MPI_SYS_Init(), code(RK_ID_SYS, 9));
    EXPECT_EQ(RK_MPI_SYS_Init(), RK_SUCCESS);
    VI_DEV_ATTR_S dev{};
    VI_DEV_BIND_PIPE_S pipe{};
    ASSERT_EQ(RK_MPI_VI_SetDevAttr(0, &dev), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_VI_EnableDev(0), RK_SUCCESS);
    ASSERT_EQ(RK_MPI_VI_SetDevBindPipe(0, &pipe), RK_SUCCESS);
    VI_CHN_ATTR_S vi = viAttr();
    EXPECT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &vi), code(RK_ID_VI, 3));  // above the native 1920 x 1080
    vi.stSize = {1920, 1080};
    ASSERT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &vi), RK_SUCCESS);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_EnableChn(0, 1)), 0xA0088005u);  // no camera

    zeltest::CaptureStdout out;
    RK_LOG(1, "shown %d", "fn", 7, 1);
    RK_LOG(2, "hidden", "fn", 8);
    EXPECT_EQ(out.text(), "[rockit] L1 fn:7 shown 1\n");
    const std::vector<zeltest::JournalEntry> logs = journal("log");
    ASSERT_EQ(logs.size(), 2u);  // the threshold silences printing, not the journal
    EXPECT_EQ(logs[1]["text"], "hidden");
}

// Pictures from a directory of NV12 files, taken in name order and cycled, with the frame counter
// stamped over rows 0 and 1.
TEST_F(Rockit, DirectorySourceCyclesItsFilesUnderTheCounter) {
    const std::string dir = root.makeDirs("/pictures");
    for (const uint8_t luma : {40, 200}) {
        std::string nv12(1920 * 1080, static_cast<char>(luma));
        nv12.append(1920 * 1080 / 2, static_cast<char>(128));
        zeltest::writeFile(dir + "/" + std::to_string(luma) + ".nv12", nv12);
    }
    ASSERT_EQ(zelrk::control("set fpv.source dir:" + dir), "ok");
    buildRoad({RK_VIDEO_ID_JPEG});
    for (const int expected : {200, 40, 200}) {  // "200.nv12" sorts before "40.nv12"
        ASSERT_EQ(zelrk::stepFrames(1), 1);
        Stream s(0);
        ASSERT_EQ(s.got, RK_SUCCESS);
        const std::vector<uint8_t> j = s.bytes();
        jpeg_decompress_struct d;
        jpeg_error_mgr err;
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, j.data(), j.size());
        jpeg_read_header(&d, TRUE);
        d.out_color_space = JCS_GRAYSCALE;
        jpeg_start_decompress(&d);
        std::vector<uint8_t> y(1920 * 1080);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = &y[d.output_scanline * 1920];
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        EXPECT_NEAR(y[500 * 1920 + 500], expected, 2);
        // The frame number's lowest bit is column 31 of row 0, its complement in row 1.
        const uint64_t n = zelrk::fpvStats().nextFrame - 1;
        EXPECT_NEAR(y[30 * 1920 + 31 * 60 + 30], (n & 1) ? 235 : 16, 3);
        EXPECT_NEAR(y[90 * 1920 + 31 * 60 + 30], (n & 1) ? 16 : 235, 3);
    }
}

}  // namespace

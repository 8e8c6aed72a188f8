// The media pipeline on the simulated board: bring-up in the program's order, its failures, the
// binds, teardown and hot restart, read from the media stand-in's journal and state, the device
// seam's journal and the doubles of the modules the pipeline starts.
#include "Hisilicon/qz_video.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>

#include <map>
#include <sstream>
#include <thread>

#include "Database/config.h"
#include "Hisilicon/qz_isp.h"
#include "Hisilicon/qz_mipi.h"
#include "Hisilicon/qz_sys.h"
#include "Hisilicon/qz_vo.h"
#include "camera_root.h"
#include "command_server.h"
#include "doubles.h"
#include "pipeline_fixture.h"
#include "util/program_settings.h"
#include "util/zel_exec.h"
#include "vo_journal.h"

namespace {

using namespace pipetest;
using namespace zeltest;

// VI 0/0 feeds VPSS 0/0; the encoder channels 6, 7, 0, 1, 4, 5 and 2 take VPSS 0/0, 2/0 and 1/0.
constexpr char kBindsUp[] =
    "ok [[52,0,0,8,0,6],[52,2,0,8,0,7],[52,0,0,8,0,0],[52,2,0,8,0,1],[52,0,0,8,0,4],[52,2,0,8,0,5],[52,1,0,8,0,2],"
    "[51,0,0,52,0,0]]";

TEST_F(Pipeline, FirstStartBringsEveryStepUpInOrder) {
    std::string out;
    {
        CaptureStdout capture;
        startPipeline();
        out = capture.text();
    }
    const std::vector<Call> c = calls();
    // Step 2: the previous system goes, then the pools.
    ASSERT_GE(c.size(), 5u);
    const char *sys[] = {"HI_MPI_SYS_Exit", "HI_MPI_VB_Exit", "HI_MPI_VB_SetConfig", "HI_MPI_VB_Init", "HI_MPI_SYS_Init"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c[i].op, sys[i]);
    EXPECT_EQ(c[2].num("max_pools"), 6);
    const long long sizes[4] = {27870720, 18580480, 9437184, 6291456}, counts[4] = {8, 8, 160, 160};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c[2].num("size_" + std::to_string(i)), sizes[i]);
        EXPECT_EQ(c[2].num("count_" + std::to_string(i)), counts[i]);
    }
    EXPECT_FALSE(c[2].has("size_4"));
    // Step 3: the requests in order, each step with the node opened and closed around it.
    EXPECT_EQ(mipiRequests(), kFullMipiChain);
    EXPECT_EQ(mipiOpenGroups(), (std::vector<size_t>{1, 6, 6, 4, 4, 6, 6, 4}));
    Names attrs;
    for (const Call &m : journalEvents("mipi"))
        if (m.num("nr") == 1) attrs.push_back(m.str("lanes") + " " + std::to_string(m.num("width")) + "x" + std::to_string(m.num("height")));
    EXPECT_EQ(attrs, (Names{"0,1,2,3,-1,-1,-1,-1 4056x3040", "4,6,-1,-1,-1,-1,-1,-1 2048x1536", "5,7,-1,-1,-1,-1,-1,-1 2048x1536",
                            "8,10,-1,-1,-1,-1,-1,-1 2048x1536", "9,11,-1,-1,-1,-1,-1,-1 2048x1536",
                            "12,14,-1,-1,-1,-1,-1,-1 2048x1536"}));
    // The VI templates: the colour sensor's size or the band sensors', cache line the height.
    for (int p : {0, 2}) {
        VI_DEV_ATTR_S d{};
        ASSERT_EQ(HI_MPI_VI_GetDevAttr(p, &d), 0);
        EXPECT_EQ(d.stSize.u32Width, p == 0 ? 4056u : 2048u);
        EXPECT_EQ(d.stWDRAttr.u32CacheLine, p == 0 ? 3040u : 1536u);
        EXPECT_EQ(d.au32ComponentMask[0], 0xFFF00000u);
        EXPECT_EQ(d.stSynCfg.stTimingBlank.u32HsyncAct, 1280u);
        EXPECT_EQ(d.stSynCfg.stTimingBlank.u32VsyncVact, 720u);
    }
    // Steps 4 and 5: offline modes, then per VI its device, bind, pipe and channel, then its ISP.
    std::vector<std::string> vi;
    for (const Call &x : c)
        if (x.op.rfind("HI_MPI_VI_", 0) == 0 || x.op == "HI_MPI_SYS_SetVIVPSSMode" || x.op == "HI_MPI_ISP_MemInit")
            vi.push_back(x.op.substr(7) + (x.has("idx") ? " " + std::to_string(x.num("idx")) : ""));
    std::vector<std::string> want = {"SYS_SetVIVPSSMode"};
    for (int p : kPipes)
        for (const char *op : {"VI_SetDevAttr", "VI_EnableDev", "VI_SetDevBindPipe", "VI_CreatePipe", "VI_StartPipe", "VI_SetChnAttr",
                               "VI_EnableChn", "ISP_MemInit"})
            want.push_back(std::string(op) + " " + std::to_string(p));
    EXPECT_EQ(vi, want);
    // Steps 6 to 9.
    EXPECT_EQ(laterModules(), (Names{"initHiVENC", "QZ_VENC_startGetStream"}));
    EXPECT_TRUE(threadRuns("QZ_ViDataDispatchThread"));
    EXPECT_TRUE(threadRuns("QZ_VI_getViDataThread"));
    EXPECT_FALSE(gpuThreadIds().empty());  // the GPU runtime's two threads
    // The real VPSS feed thread runs: it opens its box.
    EXPECT_TRUE(hisitest::eventually([] { return checkMsgBoxReady(&threadVpssMsgBoxHandle) >= 0; }));
    EXPECT_EQ(zelhisi::control("query binds"), kBindsUp);
    // startVsync: device 0's record to 0, device 1's to 1 to 3, both enable bits set.
    std::vector<Call> slave;
    for (const Call &x : c)
        if (x.op == "HI_MPI_ISP_SetSnsSlaveAttr") slave.push_back(x);
    ASSERT_GE(slave.size(), 4u);
    for (int d = 0; d < 4; ++d) {
        const Call &s = slave[slave.size() - 4 + d];
        EXPECT_EQ(s.num("idx"), d);
        EXPECT_EQ(s.str("cfg"), "0xC0000003");
        EXPECT_EQ(s.num("vs"), d == 0 ? 800000 : 1237160);
    }
    // Then the three VPSS groups, and VI 0/0 bound to VPSS 0/0.
    Names tail;
    for (size_t i = 0; i < c.size(); ++i) {
        const bool vencBind = c[i].op == "HI_MPI_SYS_Bind" && c[i].num("dst_mod") == HI_ID_VENC;  // the encoders', checked above
        if (!vencBind && (c[i].op.rfind("HI_MPI_VPSS_", 0) == 0 || c[i].op == "HI_MPI_SYS_Bind" || c[i].op == "HI_MPI_ISP_SetSnsSlaveAttr"))
            tail.push_back(c[i].op.substr(7) + (c[i].has("grp") ? " " + std::to_string(c[i].num("grp")) : "") +
                           (c[i].has("chn") ? "/" + std::to_string(c[i].num("chn")) : ""));
    }
    tail.erase(tail.begin(), tail.end() - 16);
    EXPECT_EQ(tail, (Names{"ISP_SetSnsSlaveAttr", "VPSS_CreateGrp 0", "VPSS_SetChnAttr 0/0", "VPSS_SetExtChnAttr 0/4",
                           "VPSS_EnableChn 0/0", "VPSS_EnableChn 0/4", "VPSS_StartGrp 0", "VPSS_CreateGrp 1", "VPSS_SetChnAttr 1/0",
                           "VPSS_EnableChn 1/0", "VPSS_StartGrp 1", "VPSS_CreateGrp 2", "VPSS_SetChnAttr 2/0", "VPSS_EnableChn 2/0",
                           "VPSS_StartGrp 2", "SYS_Bind"}));
    for (int g = 0; g < 3; ++g) {
        VPSS_CHN_ATTR_S a{};
        ASSERT_EQ(HI_MPI_VPSS_GetChnAttr(g, 0, &a), 0) << g;
        EXPECT_EQ(a.u32Width, g < 2 ? 4056u : 1920u) << g;
        EXPECT_EQ(a.u32Height, g < 2 ? 3040u : 1080u) << g;
        EXPECT_EQ(a.u32Depth, 1u) << g;
    }
    // setSensorFpga raised the line; the FPGA boards are set up (below); every channel runs at 30.
    ASSERT_EQ(zeldev::journal("gpio-tk820", "line").size(), 2u);
    waitRunning();
    stepMs(1500);
    for (int p : kPipes) {
        const uint32_t r = chnRate(p);
        EXPECT_TRUE(r == 30 || r == 31) << p << ": " << r;
    }
    // The GPU thread sets up beside the bring-up, and in this root it fails: no calibration data and
    // nowhere to write its cache, and pocl's device is a processor, not a GPU. Whether its lines come
    // before the capture ends depends on the host's timing, so they are left out; the GPU runtime's
    // own tests check its set-up.
    std::string bringUp;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const bool gpu = line.find("Open the output file error!") != std::string::npos ||
                         line.find("CreateContext error!") != std::string::npos ||
                         line.find("gpu mempool error.") != std::string::npos;
        if (!gpu) bringUp += line + "\n";
    }
    EXPECT_EQ(bringUp.find("error"), std::string::npos) << out;
}

TEST_F(Pipeline, FpgaBoardsSetUpTenMillisecondsApart) {
    zelSetTimeScale(1);
    ASSERT_EQ(setSensorFpga(), 0);
    const auto line = zeldev::journal("gpio-tk820", "line");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].num("level"), 1);
    ASSERT_EQ(configImx265Fpga(), 0);
    for (int bus = 2; bus <= 6; ++bus) {
        SCOPED_TRACE(bus);
        std::vector<std::pair<int, int>> w;
        std::vector<uint64_t> t;
        for (const zeldev::JournalEntry &e : zeldev::journal("i2c-" + std::to_string(bus), "write")) {
            EXPECT_EQ(e.num("addr"), 0x3C);
            w.push_back({static_cast<int>(e.num("reg")), static_cast<int>(e.num("value"))});
            t.push_back(e.tNs);
        }
        EXPECT_EQ(w, (std::vector<std::pair<int, int>>{{0x03, 0x00}, {0x01, 0x0C}, {0x02, 0x18}, {0x03, 0x01}}));
        for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 10000000u);
    }
}

TEST_F(Pipeline, FpgaFailures) {
    struct Case {
        const char *name;
        zeldev::FailSpec fail;
        int result;
        const char *message;
        int lastBusSetUp;  // buses 2 to this one got all four writes
    };
    const Case cases[] = {
        {"bus 4 does not open", {"i2c-4", "absent"}, -1, "Open /dev/hi_i2c_drv-4 error!", 3},
        {"bus 5's second write unacknowledged", {"i2c-5", "write", 0, -1, 1, 1}, 0, "I2C_WRITE 2th DATA error hi_i2c_drv-5!", 6},
    };
    ASSERT_EQ(setSensorFpga(), 0);  // the boards answer once released
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zeldev::failClear();
        zeldev::journalClear();
        zeldev::failAdd(c.fail);
        std::string out;
        {
            CaptureStdout capture;
            EXPECT_EQ(configImx265Fpga(), c.result);
            out = capture.text();
        }
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        for (int bus = 2; bus <= 6; ++bus) {
            size_t ok = 0;
            for (const zeldev::JournalEntry &e : zeldev::journal("i2c-" + std::to_string(bus), "write")) ok += e.result >= 0;
            EXPECT_EQ(ok, bus <= c.lastBusSetUp ? (bus == 5 && c.result == 0 ? 3u : 4u) : 0u) << bus;
        }
    }
    // Without the GPIO node both line functions fail.
    zeldev::failClear();
    zeldev::failAdd({"/dev/gpio-tk820", "absent", 0, -1, 0, 0});
    for (int (*fn)() : {resetSensorFpga, setSensorFpga}) {
        CaptureStdout capture;
        EXPECT_EQ(fn(), -1);
        EXPECT_NE(capture.text().find("open gpio fpga file failed!"), std::string::npos);
    }
}

TEST_F(Pipeline, StartVsyncGoesOnPastARefusedDevice) {
    ASSERT_EQ(zelhisi::control("fail ISP_SetSnsSlaveAttr count always idx 2"), "ok");
    std::string out;
    {
        CaptureStdout capture;
        EXPECT_EQ(::startVsync(), 0);  // the program's, not the fixture's
        out = capture.text();
    }
    EXPECT_NE(out.find("Failed at startVsync: LINE: "), std::string::npos) << out;
    std::map<long long, std::string> written;
    for (const Call &x : calls())
        if (x.op == "HI_MPI_ISP_SetSnsSlaveAttr") written[x.num("idx")] = x.str("result");
    EXPECT_EQ(written.size(), 4u);
    for (long long d = 0; d < 4; ++d) EXPECT_EQ(written[d] == "0x00000000", d != 2) << d;
}

// Each case: the switch, the lines the bring-up logs, and what it left.
TEST_F(Pipeline, BringUpFailuresAreLoggedAndTheRestRuns) {
    struct Case {
        const char *name;
        const char *command;
        std::vector<const char *> messages;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"attribute 3 refused", "mipi-fail 1 pos 3",
         {"3 MIPI_SET_DEV_ATTR failed", "QZ_MIPI_setMipiAttr error!", "mipi init error!"},
         [] {
             for (const auto &[nr, arg] : mipiRequests()) EXPECT_TRUE(nr != 8 && nr != 6) << nr;
             EXPECT_EQ(zeldev::journal("board", "sensor-reset").size(), 4u);  // reset, never released
             EXPECT_TRUE(called("HI_MPI_VI_EnableChn", 6));
         }},
        {"no MIPI node", "mipi-node-missing on", {"open hi_mipi dev failed", "QZ_MPI_setMipiHsMode error!"},
         [] { EXPECT_TRUE(mipiRequests().empty()); }},
        {"pipe 3 does not start", "fail VI_StartPipe pipe 3",
         {"HI_MPI_VI_StartPipe failed with 0x", "QZ_VI_startPipe error!", "QZ_VI_createSingleVi error!", "vi init error!"},
         [] {
             EXPECT_TRUE(called("HI_MPI_VI_DestroyPipe", 3));
             for (int p : {4, 5, 6}) EXPECT_FALSE(called("HI_MPI_VI_SetDevAttr", p)) << p;
             EXPECT_EQ(laterModules().size(), 2u);  // the GPU runtime's and VPSS feed's starts journal nothing
             EXPECT_EQ(zelhisi::control("query binds"), kBindsUp);
         }},
        {"VPSS group 1 not created", "fail VPSS_CreateGrp idx 1",
         {"HI_MPI_VPSS_CreateGrp(grp:1) failed with 0x", "VPSS Group Start failed with -1!"},
         [] { EXPECT_TRUE(called("HI_MPI_VPSS_StartGrp", 2, "grp")); }},
        {"SYS init refused", "fail SYS_Init", {"HI_MPI_SYS_Init failed!", "sys init error!"},
         [] { EXPECT_EQ(mipiRequests(), kFullMipiChain); }},
        {"ISP memory of pipe 5 refused", "fail ISP_MemInit pipe 5", {"HI_MPI_ISP_MemInit failed! 0x"},
         [] {
             EXPECT_FALSE(called("HI_MPI_ISP_Init", 5));
             for (int p : {0, 2, 3, 4, 6}) EXPECT_TRUE(called("HI_MPI_ISP_Init", p)) << p;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetWorld();
        ASSERT_EQ(zelhisi::control(c.command), "ok");
        std::string out;
        {
            CaptureStdout capture;
            EXPECT_EQ(qz_video(), 0);
            out = capture.text();
        }
        size_t at = 0;
        for (const char *m : c.messages) {
            const size_t next = out.find(m, at);
            EXPECT_NE(next, std::string::npos) << m << "\n" << out;
            if (next != std::string::npos) at = next;
        }
        c.check();
        closeAll();
    }
}

TEST_F(Pipeline, PictureSizesAndFeedPool) {
    struct Size {
        int code;
        uint32_t w, h;
    };
    const Size sizes[] = {{0, 352, 288}, {7, 1920, 1080}, {9, 2048, 1536}, {15, 4056, 3040}, {20, 2464, 3280}};
    for (const Size &s : sizes) {
        SIZE_S got{};
        EXPECT_EQ(QZ_SYS_getPicSize(static_cast<QZ_PIC_SIZE_E>(s.code), &got), 0) << s.code;
        EXPECT_EQ(got.u32Width, s.w) << s.code;
        EXPECT_EQ(got.u32Height, s.h) << s.code;
    }
    {
        CaptureStdout capture;
        SIZE_S got{};
        EXPECT_EQ(QZ_SYS_getPicSize(QZ_PIC_BUTT, &got), -1);
        EXPECT_NE(capture.text().find("error: no picture size matchs!!!"), std::string::npos);
    }
    ASSERT_EQ(QZ_SYS_initSys(), 0);
    VB_POOL pool;
    {
        CaptureStdout capture;
        pool = QZ_VB_createPool();
        EXPECT_NE(capture.text().find("Pool ID:VbPool = " + std::to_string(static_cast<int>(pool))), std::string::npos);
    }
    bool found = false;
    for (const zelhisi::PoolUsage &u : zelhisi::pools())
        if (u.id == pool) {
            found = true;
            EXPECT_EQ(u.blkSize, 14155776u);
            EXPECT_EQ(u.count, 12u);
        }
    EXPECT_TRUE(found);
    ASSERT_EQ(zelhisi::control("fail VB_CreatePool"), "ok");
    CaptureStdout capture;
    EXPECT_EQ(QZ_VB_createPool(), VB_INVALID_POOLID);
    EXPECT_NE(capture.text().find("HI_MPI_VB_CreatePool err!"), std::string::npos);
}

TEST_F(Pipeline, OneViPipeOnHdmiAndUnsupportedStitching) {
    ASSERT_EQ(QZ_SYS_initSys(), 0);
    EXPECT_EQ(QZ_SYS_VIBindVO(2, 0, 0, 0), 0);
    EXPECT_EQ(QZ_SYS_VIBindVO(3, 0, 0, 0), 0);
    EXPECT_EQ(vibindvoPipe, 3);
    EXPECT_EQ(vibindvoCh, 0);
    EXPECT_EQ(zelhisi::control("query binds"), "ok [[51,3,0,53,0,0]]");  // pipe 2 went first
    // A refused bind keeps the pair shown before as the one to unbind next.
    ASSERT_EQ(zelhisi::control("fail SYS_Bind pipe 4"), "ok");
    std::string out;
    {
        CaptureStdout capture;
        EXPECT_NE(QZ_SYS_VIBindVO(4, 0, 0, 0), 0);
        out = capture.text();
    }
    EXPECT_NE(out.find("HI_MPI_SYS_Bind(VI-VO) failed at QZ_SYS_VIBindVO: LINE: "), std::string::npos) << out;
    EXPECT_EQ(vibindvoPipe, 3);
    // The stitching module's binds: not supported here.
    CaptureStdout capture;
    EXPECT_EQ(QZ_SYS_VpssBindAvs(0, 0, 0, 0), HI_ERR_SYS_NOT_SUPPORT);
    EXPECT_EQ(QZ_SYS_AVSBindVO(0, 0, 0, 0), HI_ERR_SYS_NOT_SUPPORT);
    EXPECT_EQ(QZ_SYS_AVSBindVENC(0, 0, 0), HI_ERR_SYS_NOT_SUPPORT);
    const std::string text = capture.text();
    char code[32];
    snprintf(code, sizeof code, "with %#x!", static_cast<unsigned>(HI_ERR_SYS_NOT_SUPPORT));
    EXPECT_NE(text.find("HI_MPI_SYS_Bind(VPSS-AVS) failed at QZ_SYS_VpssBindAvs: LINE: "), std::string::npos) << text;
    EXPECT_NE(text.find(code), std::string::npos) << text;
}

// A camera loaded as main loads it before the pipeline, with the command server running: the
// restart's parameter set runs for real. config.db refuses the play-mode update, so its result is not 0.
class Restart : public Pipeline {
protected:
    void SetUp() override {
        Pipeline::SetUp();
        previous_ = &zelSettings();
        zelUseSettings(&tk820Settings);
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        ASSERT_EQ(zeltest::sqlite(configDb(root_.path()),
                                  "create trigger readonly before update on config when new.item='WorkMode' "
                                  "begin select raise(abort, 'read-only'); end;")
                      .status,
                  0);
        ASSERT_TRUE(server_.start());
        zelExecInit();
        registerSettingsDbs(tk820Settings);
        memset(&config, 0, sizeof config);
        CaptureStdout quiet;
        ASSERT_EQ(loadConfig(), 0);
    }
    void TearDown() override {
        Pipeline::TearDown();
        zelUseSettings(previous_);
    }

    // The pipeline up and every pipe delivering at 30 a second.
    void running() {
        {
            CaptureStdout quiet;
            startPipeline();
        }
        waitRunning();
        stepMs(1200);
        for (int p : kPipes) ASSERT_GE(chnRate(p), 30u) << p;
    }

    // The ISP run threads alive in this process.
    static size_t ispRunThreads() {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
            n += zeltest::readFile(e.path().string() + "/comm").rfind("ISP_Run", 0) == 0 ? 1 : 0;
        return n;
    }

    // The VI and ISP teardown in the media stand-in's journal: "op pipe" for each call.
    static Names teardown() {
        Names out;
        for (const Call &c : calls())
            if (c.op.rfind("HI_MPI_VI_", 0) == 0 || c.op == "HI_MPI_ISP_Exit" || c.op == "HI_MPI_AWB_UnRegister")
                out.push_back(c.op.substr(7) + " " + std::to_string(c.num("idx")));
        return out;
    }

    zeltest::CommandServer server_{root_.path()};
    const ZelProgramSettings *previous_ = nullptr;
};

TEST_F(Restart, StopTearsDownAndStartBringsEveryPipeBack) {
    running();
    const std::vector<std::string> gpuThreads = gpuThreadIds();
    zeltest::clearDoubles();
    zelhisi::journalClear();
    std::string out;
    {
        CaptureStdout capture;
        EXPECT_EQ(qz_videoStop(), 0);
        out = capture.text();
    }
    // closeVenc 0 to 7: each channel's descriptor closed, receiving stopped, the channel destroyed.
    Names closes;
    for (const Call &x : calls())
        if (x.op == "HI_MPI_VENC_CloseFd" || x.op == "HI_MPI_VENC_StopRecvFrame" || x.op == "HI_MPI_VENC_DestroyChn")
            closes.push_back(x.op.substr(12) + " " + std::to_string(x.num("chn")));
    Names wantCloses;
    for (int ch = 0; ch < 8; ++ch)
        for (const char *op : {"CloseFd", "StopRecvFrame", "DestroyChn"}) wantCloses.push_back(std::string(op) + " " + std::to_string(ch));
    EXPECT_EQ(closes, wantCloses);
    std::vector<std::pair<int, int>> mipi;
    for (int d : kPipes) mipi.push_back({13, d});
    for (int s = 0; s < 4; ++s) mipi.push_back({17, s});
    EXPECT_EQ(mipiRequests(), mipi);
    Names want;
    for (int p : kPipes)
        for (const char *op : {"VI_DisableChn", "VI_StopPipe", "VI_DestroyPipe", "VI_DisableDev", "ISP_Exit", "AWB_UnRegister"})
            want.push_back(std::string(op) + " " + std::to_string(p));
    EXPECT_EQ(teardown(), want);
    // Each run thread was joined before its exit line.
    size_t at = 0;
    for (int p : kPipes) {
        at = out.find("HI_MPI_ISP_Exit " + std::to_string(p) + "\n", at);
        EXPECT_NE(at, std::string::npos) << p;
    }
    EXPECT_NE(zelhisi::control("query exposure").find("\"running\":false"), std::string::npos);

    zeltest::clearDoubles();
    const size_t voBefore = voSwitches().size();
    int rc;
    {
        CaptureStdout quiet;
        rc = qz_videoStart();
    }
    EXPECT_NE(rc, 0);  // the parameter set's result: config.db refused the play mode
    EXPECT_EQ(stViConfig.hot, 1);
    Names calls = laterModules();
    EXPECT_EQ(gpuThreadIds(), gpuThreads);  // the GPU runtime's threads are the ones of the first start
    // A new stream thread (the encoder's calls are the stand-in's, so only their count is compared).
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "QZ_VENC_startGetStream"), 1);
    // Every sensor pipe keeps one dump frame again, set by the restart itself.
    std::vector<long long> dumps;
    for (const Call &x : pipetest::calls())
        if (x.op == "HI_MPI_VI_SetPipeDumpAttr") dumps.push_back(x.num("idx"));
    ASSERT_GE(dumps.size(), 6u);
    EXPECT_EQ(std::vector<long long>(dumps.end() - 6, dumps.end()), (std::vector<long long>{0, 2, 3, 4, 5, 6}));
    EXPECT_EQ(reInitVpssPoolFlag, 1);  // the feed pool is made again with the next picture
    const Names vo = voSwitches();
    ASSERT_EQ(vo.size(), voBefore + 1);
    EXPECT_EQ(vo.back(), "voControl(0)");  // parasSet's HDMI switch, as stored
    waitRunning();
    stepMs(1200);
    for (int p : kPipes) EXPECT_GE(chnRate(p), 30u) << p;
}

TEST_F(Restart, ClocksThatDoNotStopLeaveTheViAndTheRestartStillWorks) {
    running();
    ASSERT_EQ(zelhisi::control("mipi-fail 13"), "ok");
    zelhisi::journalClear();
    std::string out;
    {
        CaptureStdout capture;
        EXPECT_EQ(qz_videoStop(), -1);
        out = capture.text();
    }
    EXPECT_NE(out.find("HI_MIPI_DISABLE_MIPI_CLOCK 0 failed"), std::string::npos) << out;
    EXPECT_NE(out.find("QZ_MIPI_disableMipiClock error!"), std::string::npos) << out;
    // The VI is left as it is; the ISPs close, each run thread joined before its exit line.
    Names want;
    for (int p : kPipes) want.insert(want.end(), {"ISP_Exit " + std::to_string(p), "AWB_UnRegister " + std::to_string(p)});
    EXPECT_EQ(teardown(), want);
    for (int p : kPipes) EXPECT_NE(out.find("HI_MPI_ISP_Exit " + std::to_string(p) + "\n"), std::string::npos) << p;
    EXPECT_EQ(ispRunThreads(), 0u);
    {
        CaptureStdout quiet;
        qz_videoStart();
    }
    waitRunning();
    stepMs(1200);
    for (int p : kPipes) EXPECT_GE(chnRate(p), 30u) << p;
    // One run thread a pipe, each named once it runs.
    EXPECT_TRUE(zeltest::waitFor([] { return ispRunThreads() == std::size(kPipes); })) << ispRunThreads();
}

TEST_F(Restart, RestartInManualModeComesBackAutomatic) {
    running();
    ASSERT_EQ(setExposureMode(1), 0);
    {
        CaptureStdout quiet;
        ASSERT_EQ(qz_videoStop(), 0);
        qz_videoStart();
    }
    for (int p : kPipes) {
        ISP_EXPOSURE_ATTR_S e{};
        ASSERT_EQ(HI_MPI_ISP_GetExposureAttr(p, &e), 0);
        EXPECT_EQ(e.enOpType, OP_TYPE_AUTO) << p;
    }
    EXPECT_EQ(getExposureMode(), 1);
}

}  // namespace

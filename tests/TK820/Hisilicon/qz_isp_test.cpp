// The ISP of every pipe as the pipeline brings it up, its shutdown, and the exposure control, read
// from the media stand-in's state and journal, the I2C journal and the band frames' tags.
#include "Hisilicon/qz_isp.h"

#include <cmath>
#include <limits>
#include <thread>

#include "Database/config.h"
#include "pipeline_fixture.h"
#include "sony_imx265/imx265.h"
#include "vo_journal.h"

namespace {

using namespace pipetest;

// Each case begins with the pipeline brought up in main's order: FPGAs held in reset, then
// qz_video, then the FPGAs released and set up. Pipeline::SetUp runs first because it speeds the
// program clock to 20 times and empties stViConfig before the bring-up reads it.
class Isp : public Pipeline {
protected:
    void SetUp() override {
        Pipeline::SetUp();
        CaptureStdout quiet;
        // The bring-up's printing is silenced. Each step is asserted, so a failed step ends the
        // case before any check runs.
        startPipeline();
    }

    static ISP_EXPOSURE_ATTR_S exposure(int p) {
        ISP_EXPOSURE_ATTR_S e{};
        EXPECT_EQ(HI_MPI_ISP_GetExposureAttr(p, &e), 0) << p;
        return e;
    }
};

TEST_F(Isp, EveryPipeBroughtUpAsItsSensorNeeds) {
    for (const Call &c : calls()) {
        // calls() has already dropped HI_MPI_ISP_Run and the grab and dispatch threads' calls. The
        // key is compared as the decimal string the journal stores: idx 0 gets one value, and
        // every other idx gets the other.
        if (c.op == "HI_MPI_ISP_SetModuleControl") {
            // 0x10020 and 0xFFFFFFFFFCE7BFB6
            EXPECT_EQ(c.str("key"), c.num("idx") == 0 ? "65568" : "18446744073657630646") << c.num("idx");
        }
    }
    // The AE settings each pipe should carry. Pipe 0 differs from the band pipes in all four
    // fields, and pipe 6 differs from pipes 2 to 5 only in its slope.
    struct Ae {
        int pipe;
        uint16_t slope;
        uint8_t offset, tolerance, compensation;
    };
    const Ae ae[] = {{0, 256, 80, 4, 90},     {2, 1024, 255, 32, 140}, {3, 1024, 255, 32, 140},
                     {4, 1024, 255, 32, 140}, {5, 1024, 255, 32, 140}, {6, 512, 255, 32, 140}};
    // Seven route nodes as {integration time, system gain}, expected to be the same on every pipe.
    const uint32_t route[7][2] = {{100, 1024},  {1000, 1024}, {1000, 2048}, {3000, 2048},
                                  {3000, 4096}, {4000, 4096}, {4000, 16384}};
    for (const Ae &a : ae) {
        SCOPED_TRACE(a.pipe);
        // Every pipe but 0 counts as a band pipe. Only these are checked for the statistics key
        // and must have white balance bypassed.
        const bool band = a.pipe != 0;
        ISP_STATISTICS_CFG_S st{};
        ASSERT_EQ(HI_MPI_ISP_GetStatisticsConfig(a.pipe, &st), 0);
        for (const auto &row : st.stAECfg.au8Weight)
            for (HI_U8 w : row) EXPECT_EQ(w, 1);
        if (band) {
            // Only the key's low byte is pinned. The AWB, AF, dehaze and MG statistics bits must
            // all be clear.
            EXPECT_EQ(st.unKey.u64Key & 0xFF, 0x33u);
            EXPECT_EQ(st.unKey.bit1Awb + st.unKey.bit1Af + st.unKey.bit1Dehaze + st.unKey.bit1MgStat, 0u);
        }
        ISP_WB_ATTR_S wb{};
        ASSERT_EQ(HI_MPI_ISP_GetWBAttr(a.pipe, &wb), 0);
        EXPECT_EQ(wb.bByPass, band ? HI_TRUE : HI_FALSE);
        const ISP_EXPOSURE_ATTR_S e = exposure(a.pipe);
        EXPECT_EQ(e.stAuto.stExpTimeRange.u32Max, 4000u);
        EXPECT_EQ(e.stAuto.stExpTimeRange.u32Min, 10u);
        EXPECT_EQ(e.stAuto.stAGainRange.u32Max, 10240u);
        EXPECT_EQ(e.stAuto.stAGainRange.u32Min, 1024u);
        // The digital and ISP digital gains are fixed at 1024 at both ends, so automatic exposure
        // can vary only the exposure time and the analog gain.
        for (const ISP_AE_RANGE_S &r : {e.stAuto.stDGainRange, e.stAuto.stISPDGainRange}) {
            EXPECT_EQ(r.u32Max, 1024u);
            EXPECT_EQ(r.u32Min, 1024u);
        }
        EXPECT_EQ(e.stAuto.enAEStrategyMode, AE_EXP_HIGHLIGHT_PRIOR);
        EXPECT_EQ(e.stAuto.u16HistRatioSlope, a.slope);
        EXPECT_EQ(e.stAuto.u8MaxHistOffset, a.offset);
        EXPECT_EQ(e.stAuto.u8Tolerance, a.tolerance);
        EXPECT_EQ(e.stAuto.u8Compensation, a.compensation);
        ISP_AE_ROUTE_S r{};
        ASSERT_EQ(HI_MPI_ISP_GetAERouteAttr(a.pipe, &r), 0);
        // Asserted so that the node loop below never reads past the nodes that were set.
        ASSERT_EQ(r.u32TotalNum, 7u);
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(r.astRouteNode[i].u32IntTime, route[i][0]);
            EXPECT_EQ(r.astRouteNode[i].u32SysGain, route[i][1]);
            EXPECT_EQ(r.astRouteNode[i].enIrisFNO, ISP_IRIS_F_NO_22_0);
            EXPECT_EQ(r.astRouteNode[i].u32IrisFNOLin, 1u);
        }
    }
    // Pipe 1 has no ISP: both failure lines, nothing set.
    zelhisi::journalClear();
    std::string out;
    {
        CaptureStdout capture;
        // Pipe 1 has no ISP, so its get and its set both fail, and each prints its own line.
        EXPECT_NE(QZ_ISP_InitAEPara(1), 0);
        out = capture.text();
    }
    EXPECT_NE(out.find("pipe = 1 HI_MPI_ISP_GetExposureAttr error!"), std::string::npos) << out;
    EXPECT_NE(out.find("pipe = 1 HI_MPI_ISP_SetExposureAttr error!"), std::string::npos) << out;
    // The journal was cleared just before, so any call the failed init made must show a non-zero
    // result. A call without a result field reads as "" and also passes.
    for (const Call &c : calls()) EXPECT_NE(c.str("result"), "0x00000000") << c.op;
}

TEST_F(Isp, ColourPipeGetsGammaMatricesAndSaturation) {
    ISP_GAMMA_ATTR_S g{};
    ASSERT_EQ(HI_MPI_ISP_GetGammaAttr(0, &g), 0);
    EXPECT_EQ(g.enCurveType, ISP_GAMMA_CURVE_SRGB);
    ISP_COLORMATRIX_ATTR_S m{};
    ASSERT_EQ(HI_MPI_ISP_GetCCMAttr(0, &m), 0);
    EXPECT_EQ(m.stAuto.bISOActEn, HI_FALSE);
    EXPECT_EQ(m.stAuto.bTempActEn, HI_FALSE);
    // Asserted so that the table loop never reads beyond the count that was set.
    ASSERT_EQ(m.stAuto.u16CCMTabNum, 4);
    const struct {
        uint16_t temp;
        uint16_t m[9];
    } ccm[4] = {{6500, {0x01D9, 0x808B, 0x804E, 0x8071, 0x01C3, 0x8052, 0x802A, 0x812B, 0x0255}},
                {5000, {0x01DC, 0x80BF, 0x801D, 0x806E, 0x0193, 0x8025, 0x8027, 0x8173, 0x029A}},
                {4000, {0x020B, 0x809B, 0x8070, 0x8066, 0x01CC, 0x8066, 0x0001, 0x8108, 0x0207}},
                {2800, {0x020E, 0x80E2, 0x802C, 0x8078, 0x0197, 0x801F, 0x8014, 0x8175, 0x0289}}};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(m.stAuto.astCCMTab[t].u16ColorTemp, ccm[t].temp);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(m.stAuto.astCCMTab[t].au16CCM[i], ccm[t].m[i]) << t << " " << i;
    }
    ISP_SATURATION_ATTR_S s{};
    ASSERT_EQ(HI_MPI_ISP_GetSaturationAttr(0, &s), 0);
    const uint8_t sat[16] = {80, 80, 80, 80, 80, 80, 80, 68, 59, 56, 56, 56, 56, 56, 56, 56};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.stAuto.au8Sat[i], sat[i]) << i;
    ISP_GAMMA_ATTR_S band{};
    ASSERT_EQ(HI_MPI_ISP_GetGammaAttr(2, &band), 0);
    EXPECT_NE(band.enCurveType, ISP_GAMMA_CURVE_SRGB);
    // The IMX577 follows the slave sync from 2 s (program clock) after its start on.
    uint64_t started = 0, slave = 0;
    // The first write of 1 to 0x0100 is taken as the start, since the !started check keeps only
    // that one. For 0x3F0B, the last write of 1 is kept.
    for (const zeldev::JournalEntry &e : zeldev::journal("i2c-0", "write")) {
        if (e.num("reg") == 0x0100 && e.num("value") == 1 && !started) started = e.tNs;
        if (e.num("reg") == 0x3F0B && e.num("value") == 1) slave = e.tNs;
    }
    ASSERT_NE(started, 0u);
    ASSERT_NE(slave, 0u);
    // Journal times are not scaled, so 2 s of program time is 2e9 / scale ns. At the fixture's
    // scale of 20 that is at least 1e8 ns.
    EXPECT_GE(static_cast<double>(slave - started), 2e9 / zelTimeScale());
}

TEST_F(Isp, CloseExitsJoinsAndUnregisters) {
    struct Case {
        int pipe;
        const char *fail;  // a refused unregistration
        int result;
    };
    // Pipe 3 closes cleanly. A refused AWB unregistration makes the close return -1, but a refused
    // AE unregistration still returns 0.
    const Case cases[] = {
        {3, nullptr, 0}, {2, "fail AWB_UnRegister idx 2", -1}, {4, "fail AE_UnRegister idx 4", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pipe);
        if (c.fail) {
            ASSERT_EQ(zelhisi::control(c.fail), "ok");
        }
        zelhisi::journalClear();
        std::string out;
        {
            CaptureStdout capture;
            // The working ViInfo for band pipe p sits at p - 1, following kPipes {0,2,3,4,5,6}.
            // For example, pipe 2 is at index 1.
            EXPECT_EQ(QZ_ISP_CloseIsp(c.pipe, &stViConfig.astViInfo[c.pipe - 1]), c.result);
            out = capture.text();
        }
        EXPECT_NE(out.find("HI_MPI_ISP_Exit " + std::to_string(c.pipe) + "\n"), std::string::npos) << out;
        Names ops;
        // Drops the 7-character "HI_MPI_" prefix, so "HI_MPI_ISP_Exit" becomes "ISP_Exit".
        for (const Call &x : calls()) ops.push_back(x.op.substr(7));
        EXPECT_EQ(ops, (Names{"ISP_Exit", "ISP_SensorUnRegCallBack", "AE_SensorUnRegCallBack",
                              "AWB_SensorUnRegCallBack", "AE_UnRegister", "AWB_UnRegister"}));
    }
    // Closed twice: no thread left to join, the refusals logged.
    CaptureStdout quiet;
    // Pipe 3 was already closed by the loop, so a second close returns -1.
    EXPECT_EQ(QZ_ISP_CloseIsp(3, &stViConfig.astViInfo[2]), -1);
}

TEST_F(Isp, ManualExposureReachesTheSensorAndTheFrames) {
    waitRunning();
    // Dumping is enabled on pipe 3 with a depth of 1, so that a raw frame can be fetched with
    // GetPipeFrame further down.
    VI_DUMP_ATTR_S dump{HI_TRUE, 1};
    ASSERT_EQ(HI_MPI_VI_SetPipeDumpAttr(3, &dump), 0);
    stepMs(200);
    ASSERT_EQ(setExposureMode(1), 0);
    EXPECT_EQ(getExposureMode(), 1);
    // The I2C journal is cleared so that only the register writes caused by this setting are
    // scanned.
    zeldev::journalClear();
    expPara e{2.5, 4.0};
    ASSERT_EQ(QZ_ISP_setExposurePara(3, &e), 0);
    ISP_EXPOSURE_ATTR_S a = exposure(3);
    // 2.5 ms is stored as 2500 µs, and a gain of 4.0 as 4 × 1024 = 4096.
    EXPECT_EQ(a.stManual.u32ExpTime, 2500u);
    EXPECT_EQ(a.stManual.u32AGain, 4096u);
    stepMs(300);
    // 119 lines of 21 µs: S = 1576 - 119; gain code 120 one frame after the shutter.
    const int S = 1576 - 119;
    long long frameS = -1, frameG = -1;
    for (const zeldev::JournalEntry &j : zeldev::journal("i2c-3", "write")) {
        // Only writes the platform made count here.
        if (j.str("origin") != "platform") continue;
        // S = 1457 = 5 × 256 + 177. The first frame that writes 177 to 0x308D marks the shutter,
        // and every write to 0x308E must carry 5.
        if (j.num("reg") == 0x308D && j.num("value") == (S & 0xFF) && frameS < 0) frameS = j.num("frame");
        if (j.num("reg") == 0x308E) {
            EXPECT_EQ(j.num("value"), S >> 8);
        }
        if (j.num("reg") == 0x3204 && j.num("value") == 120 && frameG < 0) frameG = j.num("frame");
    }
    ASSERT_GE(frameS, 0);
    // The gain code must land exactly one frame after the shutter.
    EXPECT_EQ(frameG, frameS + 1);
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(3, &f, 0), 0);
    const hisitest::Tag t = hisitest::readTag(hisitest::rawPixels(f));
    HI_MPI_VI_ReleasePipeFrame(3, &f);
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.s, static_cast<uint32_t>(S));
    EXPECT_EQ(t.g, 120u);
    // The frame's tag carries S and the gain code, so it must come from at least two frames after
    // the shutter write.
    EXPECT_GE(static_cast<long long>(t.counter), frameS + 2);
    double ms = 0, gain = 0;
    ASSERT_EQ(getSensorExposureRegister(3, &ms, &gain), 0);
    // 119 lines × 21.1448 µs + 13.73 µs ≈ 2529.96 µs, which reads back as about 2.530 ms. The gain
    // code 120 reads back as 10^0.6 ≈ 3.98.
    EXPECT_DOUBLE_EQ(ms, (119 * 21.144781144781145 + 13.73) / 1000);
    EXPECT_DOUBLE_EQ(gain, std::pow(10, 120 / 200.0));

    // A zero gain keeps the gain.
    e = {3.0, 0};
    // The time changes to 3000 µs while AGain stays at 4096.
    ASSERT_EQ(QZ_ISP_setExposurePara(3, &e), 0);
    a = exposure(3);
    EXPECT_EQ(a.stManual.u32ExpTime, 3000u);
    EXPECT_EQ(a.stManual.u32AGain, 4096u);

    // Values that do not convert change nothing; nor does a pipe without ISP or a null pointer.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Negative, NaN and oversized values for each field. The last entry pairs a valid time with a
    // bad gain, and the time must still stay at 3000.
    const expPara bad[] = {{-1, 0}, {nan, 0}, {5000000, 0}, {0, -2}, {0, nan}, {0, 5e6}, {2.0, -1}};
    for (const expPara &b : bad) {
        SCOPED_TRACE(std::to_string(b.f32ExpTimeMs) + " " + std::to_string(b.f32AGain));
        expPara x = b;
        EXPECT_EQ(QZ_ISP_setExposurePara(3, &x), -1);
        a = exposure(3);
        EXPECT_EQ(a.stManual.u32ExpTime, 3000u);
        EXPECT_EQ(a.stManual.u32AGain, 4096u);
    }
    CaptureStdout capture;
    // A null pointer returns -1 and prints the null-pointer line. Pipe 1, which has no ISP, also
    // returns -1.
    EXPECT_EQ(QZ_ISP_setExposurePara(3, nullptr), -1);
    e = {1.0, 1.0};
    EXPECT_EQ(QZ_ISP_setExposurePara(1, &e), -1);
    EXPECT_NE(capture.text().find("pstExpPara is null ptr!"), std::string::npos);
}

TEST_F(Isp, ModeSwitchAndReadBack) {
    // Automatic: refused, nothing changed.
    {
        CaptureStdout capture;
        expPara e{2.5, 4.0};
        // fresh() leaves the exposure mode at 0, which is automatic, so the manual set is refused
        // and prints why.
        EXPECT_EQ(QZ_ISP_setExposurePara(3, &e), -1);
        EXPECT_NE(capture.text().find("current mode not manual!"), std::string::npos);
    }
    EXPECT_EQ(exposure(3).enOpType, OP_TYPE_AUTO);
    EXPECT_NE(exposure(3).stManual.u32ExpTime, 2500u);
    // One pipe refusing: the others switch, the mode stays.
    ASSERT_EQ(zelhisi::control("fail ISP_SetExposureAttr count always idx 5"), "ok");
    {
        CaptureStdout quiet;
        // Pipe 5 refuses every exposure set. The other pipes keep their switch to manual with no
        // roll back, while the stored mode stays 0.
        EXPECT_EQ(setExposureMode(1), -1);
    }
    EXPECT_EQ(getExposureMode(), 0);
    for (int p : kPipes) {
        if (p != 5) {
            EXPECT_EQ(exposure(p).enOpType, OP_TYPE_MANUAL) << p;
        }
    }
    EXPECT_EQ(exposure(5).enOpType, OP_TYPE_AUTO);
    // Lifts the injected failure so that the gain sets below go through.
    ASSERT_EQ(zelhisi::control("fail clear"), "ok");
    // Pipe 0 at analog x2 and digital x1.5 reads back as a gain of 3.
    waitRunning();
    ISP_EXPOSURE_ATTR_S a = exposure(0);
    // In 1024 units: 2048 is ×2 and 1536 is ×1.5, for a total of ×3.
    a.stManual.u32AGain = 2048;
    a.stManual.u32DGain = 1536;
    ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(0, &a), 0);
    // The stand-in applies the x3 total as analog gain, at the IMX577's table step at or below it;
    // the read-back is the product of the gains in force.
    expPara got{};
    ISP_EXP_INFO_S info{};
    // Each poll steps 34 ms of media time. The read-back must land in (2.85, 3.0], because the
    // IMX577 table step is at or below 3.
    ASSERT_TRUE(hisitest::eventually([&] {
        stepMs(34);
        return QZ_ISP_getExposurePara(0, &got) == 0 && got.f32AGain > 2.85 && got.f32AGain <= 3.0;
    }));
    ASSERT_EQ(HI_MPI_ISP_QueryExposureInfo(0, &info), 0);
    // The read-back is analog × digital in units of 1024, and the exposure time in µs is divided
    // by 1000 to give ms.
    EXPECT_DOUBLE_EQ(got.f32AGain, (info.u32AGain / 1024.0) * (info.u32DGain / 1024.0));
    EXPECT_DOUBLE_EQ(got.f32ExpTimeMs, info.u32ExpTime / 1000.0);
}

// Each start and stop of the output runs whole before the next begins: the media stand-in's journal
// holds them as unbroken runs of their calls, and the output ends as the stored switch says.
TEST_F(Isp, HdmiSwitchCallsNeverOverlap) {
    zelhisi::journalClear();
    {
        zeltest::CaptureStdout quiet;  // the refused starts and stops print their failures
        // Three threads each make 200 alternating calls. Offsetting by t means thread 1 starts
        // with a switch-on while threads 0 and 2 start with a switch-off, so starts and stops
        // collide.
        std::thread callers[3];
        for (int t = 0; t < 3; ++t)
            callers[t] = std::thread([t] {
                for (int i = 0; i < 200; ++i) hdmiControl((i + t) % 2);
            });
        for (std::thread &c : callers) c.join();
    }
    const std::vector<std::string> start = {"VO_SetPubAttr",       "VO_Enable",
                                            "VO_SetDisplayBufLen", "VO_SetVideoLayerAttr",
                                            "VO_EnableVideoLayer", "VO_GetVideoLayerAttr",
                                            "VO_SetChnAttr",       "VO_EnableChn",
                                            "HDMI_Init",           "HDMI_Open",
                                            "HDMI_GetAttr",        "HDMI_SetAttr",
                                            "HDMI_Start"};
    const std::vector<std::string> stop = {"HDMI_Stop",     "HDMI_Close",           "HDMI_DeInit",
                                           "VO_DisableChn", "VO_DisableVideoLayer", "VO_Disable"};
    const std::vector<zeltest::VoOp> ops = zeltest::voOps();
    size_t runs = 0;
    bool on = false;
    // Each pass consumes one whole run, then advances i past it and counts it.
    for (size_t i = 0; i < ops.size(); ++runs) {
        ASSERT_TRUE(ops[i].op == start[0] || ops[i].op == stop[0]) << i << " " << ops[i].op;
        // A start on a running output is refused at its first call; a stop always runs through.
        const bool refused = ops[i].op == start[0] && ops[i].result != 0;
        const std::vector<std::string> &run = ops[i].op == start[0] ? start : stop;
        // A refused start appears as its single first call. Every other run must match its whole
        // list in order.
        const size_t n = refused ? 1 : run.size();
        ASSERT_LE(i + n, ops.size());
        for (size_t k = 0; k < n; ++k) ASSERT_EQ(ops[i + k].op, run[k]) << i + k;
        // The address comparison tells which list matched. Only runs that went through change the
        // output's state.
        if (!refused) on = &run == &start;
        i += n;
    }
    // Each of the 600 calls gives exactly one run, whether refused or not.
    EXPECT_EQ(runs, 600u);
    // The stored switch must agree with the last run that went through.
    EXPECT_EQ(config.HDMIen, on ? 1 : 0);
}

}  // namespace

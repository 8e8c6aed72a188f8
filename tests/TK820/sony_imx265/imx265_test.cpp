// The IMX265 band sensors' driver: its calculations through the callbacks the ISP is handed, the
// exposure read-back against the sensor's registers, and the driver started and run by the ISP on
// the simulated board.
#include "sony_imx265/imx265.h"

#include "../Hisilicon/sns_fixture.h"

using namespace snstest;

namespace {
// Every test here works on pipe 3. The read-back and start tests also use it as the bus number, so
// their journal entries are under "i2c-3".
constexpr int kPipe = 3;
}

// Checks that both register tables open with the same two writes, that the listed registers hold
// their per-mode values, and that every other mode-0 row has the same value in mode 1. It then
// checks each mode's timing fields and the slave mapping of every pipe.
TEST_F(Sensors, Imx265TablesAsStated) {
    const auto &t0 = imx265_2048x1554_crop_30fps;
    const auto &t1 = imx265_1920x1080_crop_30fps;
    for (const auto *t : {&t0[0], &t1[0]}) {
        EXPECT_EQ(t[0].u16Addr, 0x3001);
        EXPECT_EQ(t[0].u16Data, 0xD0);
        EXPECT_EQ(t[1].u16Addr, 0x3002);
        EXPECT_EQ(t[1].u16Data, 0xAA);
    }
    // Register -> value in each table; -1 where absent.
    auto valueIn = [](const auto &t, int reg) {
        // v keeps the last match and n counts matches, so a register listed twice in one table
        // fails the EXPECT_LE instead of passing on either value.
        int v = -1, n = 0;
        for (const IMX265_REG_S &r : t)
            if (r.u16Addr == reg) v = r.u16Data, ++n;
        EXPECT_LE(n, 1) << std::hex << reg;
        return v;
    };
    struct Row {
        int reg, mode0, mode1;
    };
    // A value of -1 means the register is absent from that table, as 0x3012 is in mode 0. The last
    // three rows hold equal values in both modes. Listing them here keeps them out of the
    // shared-row count below; they are the shutter bytes the read-back tests poke, and the shutter
    // starts at 10.
    const Row differ[] = {{0x300D, 0x00, 0x0C}, {0x3010, 0x28, 0x65}, {0x3011, 0x06, 0x04}, {0x3012, -1, 0x00},
                          {0x3014, 0x20, 0x98}, {0x3015, 0x06, 0x08}, {0x3019, 0x00, 0x01}, {0x3089, 0x10, 0x18},
                          {0x308A, 0x02, 0x00}, {0x309E, 0x08, 0x06}, {0x30A0, 0x04, 0x02}, {0x30AF, 0x0E, 0x0A},
                          {0x3212, 0x09, 0x08}, {0x308D, 10, 10},     {0x308E, 0, 0},       {0x308F, 0, 0}};
    for (const Row &r : differ) {
        EXPECT_EQ(valueIn(t0, r.reg), r.mode0) << std::hex << r.reg;
        EXPECT_EQ(valueIn(t1, r.reg), r.mode1) << std::hex << r.reg;
    }
    // Every other row is the same in both, within 0x3018 to 0x409E.
    size_t same = 0;
    for (const IMX265_REG_S &r : t0) {
        // Rows at or below 0x3002 are the two leading writes already checked above.
        bool listed = r.u16Addr <= 0x3002;
        for (const Row &d : differ) listed = listed || r.u16Addr == d.reg;
        if (listed) continue;
        EXPECT_TRUE(r.u16Addr >= 0x3018 && r.u16Addr <= 0x409E) << std::hex << r.u16Addr;
        EXPECT_EQ(valueIn(t1, r.u16Addr), r.u16Data) << std::hex << r.u16Addr;
        ++same;
    }
    // The mode-0 table is expected to hold 212 rows: the 2 leading writes, the 15 listed registers
    // it contains (0x3012 is not among them), and 195 rows shared with mode 1.
    EXPECT_EQ(same, 212u - 2 - 15);
    const IMX265_VIDEO_MODE_TBL_S &m0 = g_astImx265ModeTbl[0], &m1 = g_astImx265ModeTbl[1];
    EXPECT_STREQ(m0.pszModeName, "ALLPIXEL_4CH_12BIT_30FPS");
    EXPECT_STREQ(m1.pszModeName, "1080P_4CH_12BIT_30FPS");
    // Each mode's frame period is its line length times its line count: 785 × 1576 = 1237160 and
    // 1100 × 1125 = 1237500.
    EXPECT_EQ(m0.u32InckPerVs, 1237160u);
    EXPECT_EQ(m1.u32InckPerVs, 1237500u);
    EXPECT_EQ(m0.u32VertiLines, 1576u);
    EXPECT_EQ(m1.u32VertiLines, 1125u);
    EXPECT_EQ(m0.f32InckPerHs, 785.0f);
    EXPECT_EQ(m1.f32InckPerHs, 1100.0f);
    for (int p = 0; p < SNS_PIPE_NUM; ++p) {
        // Pipes map in pairs: pipes 0 and 1 go to 0, pipes 2 and 3 go to 1, and the mapping wraps
        // after 4. Pipe 3 therefore maps to 1, which is why the start test reads the slave
        // attributes of device 1.
        EXPECT_EQ(g_Imx265SlaveBindDev[p], (p / 2) % 4) << p;
        EXPECT_EQ(g_Imx265SlaveSensorModeTime[p], (p / 2) % 4) << p;
    }
}

TEST_F(Sensors, Imx265ModeChoice) {
    const zelhisi::SensorCallbacks cb = registered(stSnsImx265Obj, kPipe);
    struct Row {
        HI_U16 w, h;
        bool initialised;
        HI_S32 result;
        HI_U8 mode;
    };
    // Only exactly 1920×1080 picks mode 1; 1920×1088 falls back to mode 0. Asking an initialised
    // sensor for the mode it already has returns -2 and leaves the mode as it was.
    const Row rows[] = {
        {2048, 1536, false, 0, 0},
        {1920, 1080, false, 0, 1},
        {1920, 1088, false, 0, 0},
        {1920, 1088, true, -2, 0},  // the current mode again: nothing to do
        {1920, 1080, true, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " init " << r.initialised);
        g_pastImx265[kPipe]->bInit = r.initialised ? HI_TRUE : HI_FALSE;
        g_pastImx265[kPipe]->bSyncInit = HI_TRUE;
        ISP_CMOS_SENSOR_IMAGE_MODE_S m{r.w, r.h, 30, 0};
        EXPECT_EQ(cb.isp.pfn_cmos_set_image_mode(kPipe, &m), r.result);
        EXPECT_EQ(g_pastImx265[kPipe]->u8ImgMode, r.mode);
        EXPECT_EQ(g_u8Imx265ImageMode, r.mode);
        EXPECT_FALSE(g_pastImx265[kPipe]->bSyncInit);
    }
}

TEST_F(Sensors, Imx265ShutterAndGainCodes) {
    const zelhisi::SensorCallbacks cb = registered(stSnsImx265Obj, kPipe);
    // Integration time in lines -> shutter S (frame length 1576).
    for (auto [lines, s] : {std::pair{1576u, 8u}, {0u, 1575u}, {119u, 1457u}, {5000u, 8u}}) {
        cb.ae.pfn_cmos_inttime_update(kPipe, lines);
        const ISP_SNS_REGS_INFO_S r = regs(cb, kPipe);
        // S is rebuilt from the first three I2C entries as a 24-bit little-endian value. The rows
        // follow S = 1576 − lines, held between 8 and 1575. For example, 119 lines give 1457, 0
        // lines give 1575, and both 1576 and 5000 lines give 8.
        EXPECT_EQ(r.astI2cData[0].u32Data | r.astI2cData[1].u32Data << 8 | r.astI2cData[2].u32Data << 16, s) << lines;
    }
    struct Gain {
        HI_U32 in, lin, code;
    };
    // The analogue code rises by 60 for each doubling of the gain from 1024, which matches the
    // read-back 10^(code/200). Inputs above 16384 are lowered to 16384, and that gives code 240.
    for (const Gain &g : {Gain{1024, 1024, 0}, {2048, 2048, 60}, {4096, 4096, 120}, {20000, 16384, 240}}) {
        SCOPED_TRACE(g.in);
        HI_U32 lin = g.in, code = 99;
        cb.ae.pfn_cmos_again_calc_table(kPipe, &lin, &code);
        EXPECT_EQ(lin, g.lin);
        EXPECT_EQ(code, g.code);
        // The sensor has no digital gain: any input gives code 1.
        HI_U32 dlin = g.in, dcode = 99;
        cb.ae.pfn_cmos_dgain_calc_table(kPipe, &dlin, &dcode);
        EXPECT_EQ(dcode, 1u);
        // Passing code | 0x100 sets bit 8 above the table code. Entry 3 must still carry only the
        // code's low byte, and entry 4 must read 1.
        cb.ae.pfn_cmos_gains_update(kPipe, code | 0x100, dcode);
        const ISP_SNS_REGS_INFO_S r = regs(cb, kPipe);
        EXPECT_EQ(r.astI2cData[3].u32Data, code & 0xFF);
        EXPECT_EQ(r.astI2cData[4].u32Data, 1u);
    }
}

TEST_F(Sensors, Imx265FrameRate) {
    const zelhisi::SensorCallbacks cb = registered(stSnsImx265Obj, kPipe);
    AE_SENSOR_DEFAULT_S ae{};
    cb.ae.pfn_cmos_get_ae_default(kPipe, &ae);
    // Setting 30 fps first gives the rows a known starting state. Each row then continues from the
    // one before it.
    cb.ae.pfn_cmos_fps_set(kPipe, 30, &ae);
    struct Row {
        float fps;
        bool refused;
        HI_U32 vsTime, flStd, maxIntTime;
    };
    // 31 fps exceeds the 30 fps maximum, so it is refused: the AE defaults stay byte for byte as
    // they were, and the pipe keeps its 30 fps timing. At 15 fps the frame length and the VS time
    // double, to 3152 and 2474320. The maximum integration time is always one line less than the
    // frame length. In both accepted cases u32HmaxTimes is 1000000 / (15 × 3152), which is about
    // 21.15 and truncates to 21.
    for (const Row &r : {Row{31, true, 1237160, 1576, 1575}, Row{15, false, 2474320, 3152, 3151}, Row{30, false, 1237160, 1576, 1575}}) {
        SCOPED_TRACE(r.fps);
        const AE_SENSOR_DEFAULT_S before = ae;
        Printed out;
        cb.ae.pfn_cmos_fps_set(kPipe, r.fps, &ae);
        const std::string text = out.text();
        EXPECT_NE(text.find("#### f32maxFps = 30.000000 ####\n"), std::string::npos);
        EXPECT_EQ(text.find("[Info]:Not support Fps: 31.000000\n") != std::string::npos, r.refused) << text;
        if (r.refused) {
            EXPECT_EQ(memcmp(&before, &ae, sizeof ae), 0);
        } else {
            EXPECT_EQ(ae.f32Fps, r.fps);
            EXPECT_EQ(ae.u32FullLinesStd, r.flStd);
            EXPECT_EQ(ae.u32HmaxTimes, static_cast<HI_U32>(1000000 / (r.fps * r.flStd)));
        }
        EXPECT_EQ(ae.u32MaxIntTime, r.maxIntTime);
        EXPECT_EQ(g_pastImx265[kPipe]->u32FLStd, r.flStd);
        EXPECT_EQ(g_pastImx265[kPipe]->au32FL[0], r.flStd);
        EXPECT_EQ(gstImx265Sync[kPipe].u32VsTime, r.vsTime);
        EXPECT_EQ(regs(cb, kPipe).stSlvSync.u32SlaveVsTime, r.vsTime);
    }
}

TEST_F(Sensors, Imx265Defaults) {
    const zelhisi::SensorCallbacks cb = registered(stSnsImx265Obj, kPipe);
    AE_SENSOR_DEFAULT_S ae{};
    cb.ae.pfn_cmos_get_ae_default(kPipe, &ae);
    // 23640 is the 1576-line frame times 15 frames, the frames in half a second at 30 fps. 1575 is
    // one line less than the frame length, and 21 is 1000000 / (30 × 1576) truncated.
    EXPECT_EQ(ae.u32LinesPer500ms, 23640u);
    EXPECT_EQ(ae.u32MinIntTime, 8u);
    EXPECT_EQ(ae.u32MaxIntTime, 1575u);
    EXPECT_EQ(ae.u32MinIntTimeTarget, 8u);
    EXPECT_EQ(ae.u32MaxIntTimeTarget, 0xFFFFu);
    EXPECT_EQ(ae.u32MinAgain, 1024u);
    EXPECT_EQ(ae.u32MaxAgain, 8192u);
    EXPECT_EQ(ae.u32MinDgain, 1024u);
    EXPECT_EQ(ae.u32MaxDgain, 8192u);
    EXPECT_EQ(ae.u32InitExposure, 1000000u);
    EXPECT_EQ(ae.u32HmaxTimes, 21u);
    EXPECT_EQ(ae.u8AeCompensation, 56);
    EXPECT_EQ(ae.stAERouteAttr.u32TotalNum, 0u);
    // What sensor_set_init stored replaces the computed values.
    ISP_INIT_ATTR_S init{5000, 12000, 400, 256, 500, 300, 350};
    ASSERT_EQ(stSnsImx265Obj.pfnSetInit(kPipe, &init), 0);
    cb.ae.pfn_cmos_get_ae_default(kPipe, &ae);
    EXPECT_EQ(ae.u32InitExposure, 5000u);
    EXPECT_EQ(ae.u32LinesPer500ms, 12000u);
    AWB_SENSOR_DEFAULT_S awb{};
    ASSERT_EQ(cb.awb.pfn_cmos_get_awb_default(kPipe, &awb), 0);
    EXPECT_EQ(awb.u16InitRgain, 400);
    EXPECT_EQ(awb.u16SampleBgain, 350);
    init = {};
    stSnsImx265Obj.pfnSetInit(kPipe, &init);

    ISP_CMOS_BLACK_LEVEL_S black{};
    ASSERT_EQ(cb.isp.pfn_cmos_get_isp_black_level(kPipe, &black), 0);
    EXPECT_FALSE(black.bUpdate);
    for (HI_U16 v : black.au16BlackLevel) EXPECT_EQ(v, 240);
    ISP_CMOS_DEFAULT_S def{};
    ASSERT_EQ(cb.isp.pfn_cmos_get_isp_default(kPipe, &def), 0);
    EXPECT_EQ(def.stSensorMode.u32SensorID, 265u);
    EXPECT_EQ(def.stSensorMode.stDngRawFormat.u8BitsPerSample, 12);
    EXPECT_EQ(def.stSensorMode.stDngRawFormat.u32WhiteLevel, 4095u);
    EXPECT_EQ(def.unKey.u64Key, 0x3FFFu);  // every table's flag but the edge mark's
    EXPECT_NE(def.pstEdgeMark, nullptr);
}

TEST_F(Sensors, Imx265ReadBack) {
    // The sensor clock of this pipe is switched on before the I2C bus is set up for the sensor.
    zeldev::tk820SensorClock(zeldev::tk820ClockSource(kPipe), true);
    ASSERT_EQ(imx265_i2c_init(kPipe), 0);
    struct Row {
        const char *name;
        int s, g, mode;
        int failAfter;  // -1: every read answers; else the read after this many fails
        double ms, gain;
    };
    // For mode 0 the time in ms is ((1576 − S) × 21.144781… + 13.73) / 1000. For example, S = 10
    // gives (1566 × 21.1448 + 13.73) / 1000 ≈ 33.126. The factor equals 785 / 37.125. Mode 1 uses
    // 1125 lines and 1100 / 37.125, so S = 10 gives about 33.051. Gain is 10^(G/200), so 60 gives
    // about 1.995 and 300 gives about 31.623. An S above the frame length is not clamped, so
    // 0x1234 yields a negative time.
    const Row rows[] = {
        {"S 10 mode 0", 10, 0, 0, -1, 33.126, 1.0},
        {"S 10 mode 1", 10, 0, 1, -1, 33.051, 1.0},
        {"G 60", 10, 60, 0, -1, 33.126, 1.995},
        {"G 300 (bit 8)", 0x1234, 300, 0, -1, (1576 - 0x1234) * 21.144781144781145 / 1000 + 0.01373, 31.623},
        {"first read fails", 10, 60, 0, 0, -7, -7},
        {"third read fails", 10, 60, 0, 2, -7, -7},
        {"last read fails", 10, 60, 0, 4, -7, -7},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // S is split into three little-endian bytes and G into two, in the same order as the five
        // registers below.
        const uint8_t v[5] = {static_cast<uint8_t>(r.s), static_cast<uint8_t>(r.s >> 8), static_cast<uint8_t>(r.s >> 16),
                              static_cast<uint8_t>(r.g), static_cast<uint8_t>(r.g >> 8)};
        const uint16_t reg[5] = {0x308D, 0x308E, 0x308F, 0x3204, 0x3205};
        // Values are poked straight into the simulated sensor at address 0x10, the address every
        // driver write selects.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(zeldev::i2cPoke(kPipe, 0x10, reg[i], v[i]), 0);
        // The read-back formula depends on the global image mode, so each row sets it directly.
        g_u8Imx265ImageMode = static_cast<HI_U8>(r.mode);
        if (r.failAfter >= 0) zeldev::failAdd({"i2c-3", "read", EIO, -1, r.failAfter, 1, -1});
        double ms = -7, gain = -7;
        // On any failed read of the five, the call returns -1 and leaves both outputs at their -7
        // starting values.
        EXPECT_EQ(getSensorExposureRegister(kPipe, &ms, &gain), r.failAfter >= 0 ? -1 : 0);
        EXPECT_NEAR(ms, r.ms, 0.0005);
        EXPECT_NEAR(gain, r.gain, 0.0005);
        zeldev::failClear();
    }
    // The global mode is reset to 0 so later tests begin in mode 0.
    g_u8Imx265ImageMode = 0;
}

// The ISP's Init starts the sensor: slave-sync timing, the whole mode-0 table, standby left, read-out
// set; an exit closes the descriptor and the next start writes the whole table again.
TEST_F(Sensors, Imx265StartedByTheIsp) {
    const int bus = kPipe;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        zeldev::journalClear();
        Printed out;
        if (round == 0) {
            start(stSnsImx265Obj, kPipe);
        } else {
            // The ISP's runner thread for the pipe is joined before the journal is read. This
            // ensures the descriptor's single close has been recorded.
            ASSERT_EQ(HI_MPI_ISP_Exit(kPipe), 0);
            runners[kPipe].join();
            EXPECT_EQ(zeldev::journal("i2c-3", "close").size(), 1u);
            zeldev::journalClear();
            // The driver and the libraries stay registered: the ISP starts again.
            ASSERT_EQ(HI_MPI_ISP_MemInit(kPipe), 0);
            ISP_PUB_ATTR_S pub{};
            pub.stWndRect = {0, 0, 2048, 1536};
            pub.stSnsSize = {2048, 1536};
            pub.f32FrameRate = 30;
            ASSERT_EQ(HI_MPI_ISP_SetPubAttr(kPipe, &pub), 0);
            ASSERT_EQ(HI_MPI_ISP_Init(kPipe), 0);
        }
        EXPECT_NE(out.text().find("IMX265 ALLPIXEL_4CH_12BIT_30FPS init succuss!\n"), std::string::npos);
        ASSERT_EQ(zeldev::journal("i2c-3", "open").size(), 1u);
        const uint64_t opened = zeldev::journal("i2c-3", "open")[0].tNs;
        std::vector<Write> w;
        // Writes flagged platform come from the ISP at run time, which is how the last test counts
        // them. Only the driver's own start-up writes are compared here.
        for (const Write &x : writes(bus))
            if (!x.platform) w.push_back(x);
        const auto &table = imx265_2048x1554_crop_30fps;
        // The driver's start-up writes are the table itself followed by exactly four further
        // writes.
        ASSERT_EQ(w.size(), table.size() + 4);
        for (size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(w[i].reg, table[i].u16Addr) << i;
            // Only each table value's low byte reaches the bus.
            EXPECT_EQ(w[i].value, table[i].u16Data & 0xFF) << i;
        }
        const Write *tail = &w[table.size()];
        // Register 0x3000 set to 0 leaves standby; the other three writes are the read-out
        // settings.
        const std::pair<int, int> last[4] = {{0x3000, 0}, {0x300A, 1}, {0x300B, 0}, {0x300E, 3}};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(tail[i].reg, last[i].first);
            EXPECT_EQ(tail[i].value, last[i].second);
        }
        // Times are in nanoseconds. The first write comes at least 10 ms after the open, and the
        // standby release at least 10 ms after the last table write. The read-out settings begin
        // at least 100 ms after the release.
        EXPECT_GE(w[0].tNs - opened, 10000000u);
        EXPECT_GE(tail[0].tNs - w[table.size() - 1].tNs, 10000000u);
        EXPECT_GE(tail[1].tNs - tail[0].tNs, 100000000u);
        // Every write selected the sensor first.
        EXPECT_EQ(zeldev::journal("i2c-3", "select").size(), w.size());
        for (const auto &e : zeldev::journal("i2c-3", "select")) EXPECT_EQ(e.num("addr"), 0x10);

        ISP_SLAVE_SNS_SYNC_S s{};
        // Device 1 is where pipe 3 maps. Its HS and VS times are mode 0's line length and frame
        // period.
        ASSERT_EQ(HI_MPI_ISP_GetSnsSlaveAttr(1, &s), 0);
        EXPECT_EQ(s.u32HsTime, 785u);
        EXPECT_EQ(s.u32VsTime, 1237160u);
        EXPECT_EQ(s.u32VsCyc, 4u);
        EXPECT_EQ(s.u32HsCyc, 4u);
        EXPECT_EQ(s.u32SlaveModeTime, 1u);
        EXPECT_EQ(s.unCfg.stBits.bitHInv, 1u);
        EXPECT_EQ(s.unCfg.stBits.bitVInv, 1u);
        EXPECT_EQ(s.unCfg.stBits.bitHEnable, 0u);
        EXPECT_EQ(s.unCfg.stBits.bitVEnable, 0u);
        const zeldev::Tk820SensorState st = zeldev::tk820Sensor(kPipe);
        EXPECT_TRUE(st.configured && st.outOfStandby);
        EXPECT_EQ(st.mode, 0);
    }
}

// Closing check: on a running pipe, the read-back gives what the read-back formula makes of the
// shutter and gain the ISP last wrote.
TEST_F(Sensors, Imx265ReadBackFollowsTheIsp) {
    ASSERT_EQ(zelhisi::control("fpga-gate off"), "ok");
    // A bright scene: the AE takes gain and time back from where it starts.
    ASSERT_EQ(zelhisi::control(R"(scene {"irradiance": [200000, 200000, 200000, 200000, 200000]})"), "ok");
    start(stSnsImx265Obj, kPipe);
    startVsync();
    // The last value written to a register on the bus; 0, its power-on value, when none was.
    auto lastWritten = [&](int reg, bool *byIsp) {
        // v ends as the last value written, but byIsp is set if any write to the register was
        // flagged platform, not only the last one.
        int v = 0;
        for (const Write &w : writes(kPipe))
            if (w.reg == reg) {
                v = w.value;
                if (w.platform) *byIsp = true;
            }
        return v;
    };
    // Frames until the ISP has written a new shutter and a new gain.
    bool shutterByIsp = false, gainByIsp = false;
    // Each pass advances 34 ms, a little over one frame at 30 fps. The flags are cleared each
    // pass, so success means both the shutter's low byte and the gain's low byte have been written
    // by the ISP.
    ASSERT_TRUE(hisitest::eventually([&] {
        stepMs(34);
        shutterByIsp = gainByIsp = false;
        lastWritten(0x308D, &shutterByIsp);
        lastWritten(0x3204, &gainByIsp);
        return shutterByIsp && gainByIsp;
    }, 60000));
    bool unused = false;
    // The shutter and gain are rebuilt from their last-written bytes, low byte first, in the same
    // way the read-back test poked them.
    const int s = lastWritten(0x308D, &unused) | lastWritten(0x308E, &unused) << 8 | lastWritten(0x308F, &unused) << 16;
    const int g = lastWritten(0x3204, &unused) | lastWritten(0x3205, &unused) << 8;
    double ms = 0, gain = 0;
    ASSERT_EQ(getSensorExposureRegister(kPipe, &ms, &gain), 0);
    // The expected values use the same mode-0 time formula and 10^(G/200) gain as the read-back
    // table.
    EXPECT_DOUBLE_EQ(ms, ((1576 - s) * 21.144781144781145 + 13.73) / 1000);
    EXPECT_DOUBLE_EQ(gain, pow(10, g / 200.0));
    EXPECT_NE(s, 10);  // not the start value of the table
}

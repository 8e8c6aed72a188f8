// The IMX577 colour sensor's driver and its IMX477 twin: tables, calculations through the callbacks
// the ISP is handed, the temperature read against the sensor's byte, and the start by the ISP.
#include "sony_imx577/imx577.h"

#include <cmath>

#include "../Hisilicon/sns_fixture.h"
#include "sony_imx477/imx477.h"

using namespace snstest;

// Checks the IMX577 register tables and mode table against each other, and the IMX477 tables
// against the IMX577's.
TEST_F(Sensors, Imx577TablesAsStated) {
    // Common-table rows are {value, register}, so {0x18, 0x0136} writes 0x18 to register 0x0136.
    const std::array<HI_U16, 2> head[5] = {{0x18, 0x0136}, {0x00, 0x0137}, {0x01, 0x0138}, {0x01, 0x3C7E}, {0x02, 0x3C7F}};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gs_au16SensorCfgSeqComm[i], head[i]) << i;
    // Past the five fixed rows, every register must lie in 0x38A8..0x938D, and the table must end
    // on 0x938D.
    for (size_t i = 5; i < gs_au16SensorCfgSeqComm.size(); ++i)
        EXPECT_TRUE(gs_au16SensorCfgSeqComm[i][1] >= 0x38A8 && gs_au16SensorCfgSeqComm[i][1] <= 0x938D) << i;
    EXPECT_EQ(gs_au16SensorCfgSeqComm.back()[1], 0x938D);
    // The IMX477 common table opens with 0x3F0B=1, 0x3041=0 and 0x3040=0. The first two are the
    // pair the slave-mode switch writes at the end of the start test.
    const std::array<HI_U16, 2> twinHead[3] = {{0x01, 0x3F0B}, {0x00, 0x3041}, {0x00, 0x3040}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gs_au16Imx477SensorCfgSeqComm[i], twinHead[i]) << i;

    // The per-mode tables hold each register once and fix what the mode table says.
    auto check = [](const auto &seq) {
        // Per-mode rows hold the register in column 7 and the value for mode m in column m. row()
        // fails the test unless the register occurs exactly once, and returns an all-zero row when
        // it is absent.
        auto row = [&](HI_U16 reg) {
            const std::array<HI_U16, 8> *found = nullptr;
            int n = 0;
            for (const auto &r : seq)
                if (r[7] == reg) found = &r, ++n;
            EXPECT_EQ(n, 1) << std::hex << reg;
            return found ? *found : std::array<HI_U16, 8>{};
        };
        // A 16-bit field spans two registers, with the high byte at reg and the low byte at reg+1;
        // 0x0D at reg and 0xAC at reg+1 read as 0x0DAC.
        auto word = [&](HI_U16 reg, int m) { return row(reg)[m] << 8 | row(reg + 1)[m]; };
        for (int m = 0; m < IMX577_MODE_NUM; ++m) {
            SCOPED_TRACE(m);
            const IMX577_VIDEO_MODE_TBL_S &t = g_astImx577ModeTbl[m];
            // The pair 0x0112/0x0113 holds the bit depth twice: 0x0C0C for 12-bit modes and 0x0A0A
            // for every other mode.
            EXPECT_EQ(word(0x0112, m), t.u8Bits == 12 ? 0x0C0C : 0x0A0A);
            EXPECT_EQ(row(0x0114)[m], 3);
            EXPECT_EQ(word(0x0342, m), t.u16LineLength);
            EXPECT_EQ(word(0x0340, m), static_cast<int>(t.u32VertiLines));
            EXPECT_EQ(word(0x0344, m), t.u16XStart);
            EXPECT_EQ(word(0x0346, m), t.u16YStart);
            EXPECT_EQ(word(0x0348, m), t.u16XEnd);
            EXPECT_EQ(word(0x034A, m), t.u16YEnd);
            EXPECT_EQ(word(0x034C, m), t.u16Width);
            EXPECT_EQ(word(0x034E, m), t.u16Height);
            // Only modes 4 and 6 bin (0x0900=1, 0x0901=0x22). Only mode 6 scales, with 0x0401=2
            // and 0x0405=24, where the other modes keep 0 and 16.
            const bool binned = m == 4 || m == 6;
            EXPECT_EQ(row(0x0900)[m], binned ? 0x01 : 0x00);
            EXPECT_EQ(row(0x0901)[m], binned ? 0x22 : 0x11);
            EXPECT_EQ(row(0x0401)[m], m == 6 ? 2 : 0);
            EXPECT_EQ(row(0x0405)[m], m == 6 ? 24 : 16);
            // The digital crop, scaled, gives the output size.
            EXPECT_EQ(word(0x040C, m) * 16 / row(0x0405)[m], t.u16Width);
            EXPECT_EQ(word(0x040E, m) * 16 / row(0x0405)[m], t.u16Height);
            // Thirty registers must all carry the one per-mode byte listed in flHigh: 0x3E35,
            // 0x3F4A, 0x3F4B, 0x3F26, and the 26 from 0x3C0A to 0x3C23.
            const HI_U16 flHigh[IMX577_MODE_NUM] = {0x0D, 0x08, 0x08, 0x0D, 0x04, 0x0B, 0x04};
            std::vector<HI_U16> copies = {0x3E35, 0x3F4A, 0x3F4B, 0x3F26};
            for (HI_U16 r = 0x3C0A; r <= 0x3C23; ++r) copies.push_back(r);
            EXPECT_EQ(copies.size(), 30u);
            for (HI_U16 r : copies) EXPECT_EQ(row(r)[m], flHigh[m]) << std::hex << r;
        }
    };
    // The same checks must hold for the IMX477 per-mode table, so both sensors program the same
    // geometry in every mode.
    check(gs_au16SensorCfgSeq);
    check(gs_au16Imx477SensorCfgSeq);

    const char *names[IMX577_MODE_NUM] = {"4K3K_4CH_12BIT_30FPS", "4K2K_4CH_12BIT_30FPS", "4K2K_4CH_12BIT_60FPS",
                                          "3K3K_4CH_10BIT_50FPS", "2K1K_4CH_10BIT_240FPS", "3K3K_4CH_10BIT_60FPS",
                                          "720P_4CH_10BIT_240FPS"};
    // u32InckPerVs per mode. Mode 0's 800000 is also the VS time the slave-sync generator gets in
    // the start and frame-rate tests, and every mode runs on a 24 MHz INCK.
    const HI_U32 vs[IMX577_MODE_NUM] = {800000, 800800, 400000, 480000, 100088, 400400, 100100};
    for (int m = 0; m < IMX577_MODE_NUM; ++m) {
        EXPECT_STREQ(g_astImx577ModeTbl[m].pszModeName, names[m]);
        EXPECT_EQ(g_astImx577ModeTbl[m].u32InckPerVs, vs[m]);
        EXPECT_EQ(g_astImx577ModeTbl[m].u32Inck, 24000000u);
        // The IMX477 mode table must agree with the IMX577's in every field compared here.
        const IMX577_VIDEO_MODE_TBL_S &a = g_astImx577ModeTbl[m], &b = g_astImx477ModeTbl[m];
        EXPECT_TRUE(a.u32Inck == b.u32Inck && a.f32InckPerHs == b.f32InckPerHs && a.u32InckPerVs == b.u32InckPerVs &&
                    a.u32VertiLines == b.u32VertiLines && a.f32MaxFps == b.f32MaxFps && !strcmp(a.pszModeName, b.pszModeName) &&
                    a.u16Width == b.u16Width && a.u16Height == b.u16Height && a.u8Bits == b.u8Bits &&
                    a.u16LineLength == b.u16LineLength && a.u16XStart == b.u16XStart && a.u16XEnd == b.u16XEnd &&
                    a.u16YStart == b.u16YStart && a.u16YEnd == b.u16YEnd && a.bBinning == b.bBinning && a.u8ScaleM == b.u8ScaleM)
            << m;
    }
    // Entry k of the analog-gain table is 1048576 / (1024 - 16k), rounded. So k=0 gives 1024 (1x)
    // and k=60 gives 1048576 / 64 = 16384.
    for (size_t k = 0; k < ad_gain_table.size(); ++k)
        EXPECT_EQ(ad_gain_table[k], std::lround(1048576.0 / (1024 - 16.0 * k))) << k;
}

// set_image_mode picks the mode from the size and the sensor mode. Each result is checked both in
// the context and in g_u8Imx577ImageMode.
TEST_F(Sensors, Imx577ModeChoice) {
    const zelhisi::SensorCallbacks cb = registered(stSnsImx577Obj, 0);
    struct Row {
        HI_U16 w, h;
        HI_U8 snsMode, mode;
    };
    // A size between modes takes the larger one here: 4000x3000 gets mode 0 and 640x480 gets mode
    // 6. For 3840x2160 and 3000x3000, sensor mode 0 picks modes 2 and 3, and sensor mode 1 picks
    // modes 1 and 5.
    const Row rows[] = {{4056, 3040, 0, 0}, {4000, 3000, 0, 0}, {1920, 1080, 0, 4}, {1280, 720, 0, 6}, {640, 480, 0, 6},
                        {3840, 2160, 0, 2}, {3840, 2160, 1, 1}, {3000, 3000, 0, 3}, {3000, 3000, 1, 5}};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " sensor mode " << int(r.snsMode));
        ISP_CMOS_SENSOR_IMAGE_MODE_S m{r.w, r.h, 30, r.snsMode};
        EXPECT_EQ(cb.isp.pfn_cmos_set_image_mode(0, &m), 0);
        EXPECT_EQ(g_pastImx577[0]->u8ImgMode, r.mode);
        EXPECT_EQ(g_u8Imx577ImageMode, r.mode);
    }
    // Once bInit is set, even a request for the mode already chosen (3000x3000, sensor mode 1,
    // mode 5) returns -2.
    g_pastImx577[0]->bInit = HI_TRUE;
    ISP_CMOS_SENSOR_IMAGE_MODE_S again{3000, 3000, 30, 1};
    EXPECT_EQ(cb.isp.pfn_cmos_set_image_mode(0, &again), -2);
}

TEST_F(Sensors, Imx577GainCodes) {
    const zelhisi::SensorCallbacks cb = registered(stSnsImx577Obj, 0);
    struct Analog {
        HI_U32 in, lin, code;
    };
    // The lookup takes the table entry at or below the request and returns code 16k. So 1100 lands
    // on k=4 (1092, code 64), and 30000 is clamped to k=61, 1048576 / 48 = 21845, code 976.
    for (const Analog &a : {Analog{1024, 1024, 0}, {1100, 1092, 64}, {21844, 16384, 960}, {30000, 21845, 976}}) {
        SCOPED_TRACE(a.in);
        HI_U32 lin = a.in, code = 0;
        cb.ae.pfn_cmos_again_calc_table(0, &lin, &code);
        EXPECT_EQ(lin, a.lin);
        EXPECT_EQ(code, a.code);
        // gains_update puts the code's low byte in slot 2 and its high byte in slot 3, so 976
        // splits into 0xD0 and 0x03.
        cb.ae.pfn_cmos_gains_update(0, code, 1024);
        const ISP_SNS_REGS_INFO_S r = regs(cb, 0);
        EXPECT_EQ(r.astI2cData[2].u32Data, code & 0xFF);
        EXPECT_EQ(r.astI2cData[3].u32Data, code >> 8);
    }
    struct Digital {
        HI_U32 in, code, whole, fraction;
    };
    // The digital calc returns one value as both code and linear gain, clamped at 16383. Slot 5
    // then holds the whole part and slot 4 the fraction as these four cases fix (2560 gives 2 and
    // 0x80), and slot 6 is 1 in every case.
    for (const Digital &d : {Digital{2048, 2048, 1, 0xFF}, {2560, 2560, 2, 0x80}, {20000, 16383, 15, 0xFF}, {1024, 1024, 0, 0xFF}}) {
        SCOPED_TRACE(d.in);
        HI_U32 lin = d.in, code = 0;
        cb.ae.pfn_cmos_dgain_calc_table(0, &lin, &code);
        EXPECT_EQ(code, d.code);
        EXPECT_EQ(lin, d.code);
        cb.ae.pfn_cmos_gains_update(0, 0, code);
        const ISP_SNS_REGS_INFO_S r = regs(cb, 0);
        EXPECT_EQ(r.astI2cData[4].u32Data, d.fraction);
        EXPECT_EQ(r.astI2cData[5].u32Data, d.whole);
        EXPECT_EQ(r.astI2cData[6].u32Data, 1u);
    }
    // Integration lines go straight into 0x0203 / 0x0202.
    cb.ae.pfn_cmos_inttime_update(0, 0x0DA4);
    const ISP_SNS_REGS_INFO_S r = regs(cb, 0);
    EXPECT_EQ(r.astI2cData[7].u32Data, 0xA4u);
    EXPECT_EQ(r.astI2cData[8].u32Data, 0x0Du);
}

TEST_F(Sensors, Imx577FrameRate) {
    const zelhisi::SensorCallbacks cb = registered(stSnsImx577Obj, 0);
    AE_SENSOR_DEFAULT_S ae{};
    cb.ae.pfn_cmos_get_ae_default(0, &ae);
    // A first fps_set at 30 gives the rows a known starting point. The rows then run in order on
    // the same ae.
    cb.ae.pfn_cmos_fps_set(0, 30, &ae);
    struct Row {
        float fps;
        bool refused;
        HI_U32 length, vsTime, maxIntTime;
    };
    // From 3500 lines at 30 fps, 15 fps doubles the frame length to 7000 and the VS time to
    // 1600000, and max integration stays 20 lines under the frame length. 1.5 fps is refused and
    // leaves ae byte for byte, so the previous row's 7000 still holds.
    for (const Row &r : {Row{15, false, 7000, 1600000, 6980}, Row{1.5f, true, 7000, 1600000, 6980}, Row{30, false, 3500, 800000, 3480}}) {
        SCOPED_TRACE(r.fps);
        const AE_SENSOR_DEFAULT_S before = ae;
        Printed out;
        cb.ae.pfn_cmos_fps_set(0, r.fps, &ae);
        const std::string text = out.text();
        EXPECT_EQ(text.find("[Info]:Not support Fps:") != std::string::npos, r.refused) << text;
        EXPECT_EQ(text.find("####"), std::string::npos);
        if (r.refused) {
            EXPECT_EQ(memcmp(&before, &ae, sizeof ae), 0);
        }
        EXPECT_EQ(ae.u32FullLinesStd, r.length);
        EXPECT_EQ(ae.u32MaxIntTime, r.maxIntTime);
        // LinesPer500ms stays at 52500 (3500 lines * 30 fps / 2) whatever the new rate.
        EXPECT_EQ(ae.u32LinesPer500ms, 52500u);
        const ISP_SNS_REGS_INFO_S info = regs(cb, 0);
        // The frame length goes out twice, low byte first: in slots 0/1 and again in 9/10.
        for (int i : {0, 9}) EXPECT_EQ(info.astI2cData[i].u32Data, r.length & 0xFF) << i;
        for (int i : {1, 10}) EXPECT_EQ(info.astI2cData[i].u32Data, r.length >> 8) << i;
        // The VS time reaches both the register set's slave-sync field and gstImx577Sync[0].
        EXPECT_EQ(info.stSlvSync.u32SlaveVsTime, r.vsTime);
        EXPECT_EQ(gstImx577Sync[0].u32VsTime, r.vsTime);
    }
}

// Reads the AE and ISP defaults right after registration, with mode 0 in force.
TEST_F(Sensors, Imx577Defaults) {
    const zelhisi::SensorCallbacks cb = registered(stSnsImx577Obj, 0);
    AE_SENSOR_DEFAULT_S ae{};
    cb.ae.pfn_cmos_get_ae_default(0, &ae);
    EXPECT_EQ(ae.u16FlickerFreq, 12800);
    EXPECT_EQ(ae.u32MaxIntTime, 3492u);
    EXPECT_EQ(ae.u32MinIntTimeTarget, 8u);
    EXPECT_EQ(ae.u32MaxIntTimeTarget, 65515u);
    EXPECT_EQ(ae.u32MinAgain, 1024u);
    EXPECT_EQ(ae.u32MaxAgain, 21845u);
    EXPECT_EQ(ae.u32MaxDgain, 16383u);
    EXPECT_EQ(ae.u32MaxDgainTarget, 16383u);
    EXPECT_EQ(ae.stAgainAccu.enAccuType, AE_ACCURACY_TABLE);
    EXPECT_FLOAT_EQ(ae.stAgainAccu.f32Accuracy, 0.3f);
    EXPECT_EQ(ae.u32HmaxTimes, 9u);
    ISP_CMOS_BLACK_LEVEL_S black{};
    ASSERT_EQ(cb.isp.pfn_cmos_get_isp_black_level(0, &black), 0);
    // Every black-level channel reads 257.
    for (HI_U16 v : black.au16BlackLevel) EXPECT_EQ(v, 257);
    // White level is 2^bits - 1: 4095 for the 12-bit mode 0 and 1023 for the 10-bit 3000x3000
    // mode. Max resolution stays 4056x3040 in both.
    for (auto [w, h, bits, white] : {std::tuple{4056, 3040, 12, 4095u}, std::tuple{3000, 3000, 10, 1023u}}) {
        ISP_CMOS_SENSOR_IMAGE_MODE_S m{static_cast<HI_U16>(w), static_cast<HI_U16>(h), 30, 0};
        cb.isp.pfn_cmos_set_image_mode(0, &m);
        ISP_CMOS_DEFAULT_S def{};
        ASSERT_EQ(cb.isp.pfn_cmos_get_isp_default(0, &def), 0);
        EXPECT_EQ(def.stSensorMode.u32SensorID, 577u);
        EXPECT_EQ(def.stSensorMaxResolution.u32MaxWidth, 4056u);
        EXPECT_EQ(def.stSensorMaxResolution.u32MaxHeight, 3040u);
        EXPECT_EQ(def.stSensorMode.stDngRawFormat.u8BitsPerSample, bits);
        EXPECT_EQ(def.stSensorMode.stDngRawFormat.u32WhiteLevel, white);
    }
}

TEST_F(Sensors, Imx577Temperature) {
    zeldev::tk820SensorClock(0, true);
    struct Row {
        int raw;  // -1: the read fails
        int result, temperature;
    };
    // The byte is signed, so 0x32 is 50 and 0xF6 is -10, and results are clamped to -20..80. So
    // 0x60 (96) reads 80 and 0x90 (-112) reads -20. 0x80 counts as no reading and returns 0
    // without writing the output; a failed read returns -1, also without writing it.
    const Row rows[] = {
        {0x32, 0, 50},  {0x60, 0, 80},  {0xF6, 0, -10}, {0x90, 0, -20}, {0x00, 0, 0},  {0x4F, 0, 79},   {0x50, 0, 80},
        {0x7F, 0, 80},  {0x81, 0, -20}, {0xEC, 0, -20}, {0xED, 0, -19}, {0xFF, 0, -1},
        {0x80, 0, 1234},  // no reading: the output stays
        {-1, -1, 1234},
    };
    Printed closed;
    int t = 1234;
    // Before imx577_i2c_init the bus descriptor is negative, so the call prints the message and
    // returns -1 without touching t.
    EXPECT_EQ(getImx577Temperature(0, &t), -1);  // the bus is not open yet
    EXPECT_EQ(t, 1234);
    EXPECT_NE(closed.text().find("imx577 i2c fd < 0!\n"), std::string::npos);
    ASSERT_EQ(imx577_i2c_init(0), 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.raw);
        if (r.raw >= 0)
            zeldev::setImx577Temperature(static_cast<uint8_t>(r.raw));
        else
            zeldev::failAdd({"i2c-0", "read", EIO, -1, 0, 1, -1});
        // t is reset so each row shows whether the call wrote it.
        t = 1234;
        EXPECT_EQ(getImx577Temperature(0, &t), r.result);
        EXPECT_EQ(t, r.temperature);
    }
}

// The ISP's Init starts the sensor: common table, mode-0 rows, the register set the ISP holds, then
// streaming; the bring-up later switches it to the slave-sync generator.
TEST_F(Sensors, Imx577StartedByTheIspThenSlaveMode) {
    Printed out;
    start(stSnsImx577Obj, 0);
    EXPECT_NE(out.text().find("IMX577 4K3K_4CH_12BIT_30FPS init succuss!\n"), std::string::npos);
    std::vector<Write> w;
    // With platform writes dropped, what remains in order is the common table, the per-mode rows,
    // 11 register-set entries and the streaming write.
    for (const Write &x : writes(0))
        if (!x.platform) w.push_back(x);
    const size_t comm = gs_au16SensorCfgSeqComm.size(), seq = gs_au16SensorCfgSeq.size();
    ASSERT_EQ(w.size(), comm + seq + 11 + 1);
    for (size_t i = 0; i < comm; ++i) {
        EXPECT_EQ(w[i].reg, gs_au16SensorCfgSeqComm[i][1]) << i;
        EXPECT_EQ(w[i].value, gs_au16SensorCfgSeqComm[i][0]) << i;
    }
    for (size_t i = 0; i < seq; ++i) {
        // Per-mode rows are written with their column-0 value, that of mode 0.
        EXPECT_EQ(w[comm + i].reg, gs_au16SensorCfgSeq[i][7]) << i;
        EXPECT_EQ(w[comm + i].value, gs_au16SensorCfgSeq[i][0]) << i;
    }
    const ISP_SNS_REGS_INFO_S &set = g_pastImx577[0]->astRegsInfo[0];
    // The 11 writes follow astRegsInfo[0] slot by slot, each pair with its higher-addressed
    // register first. They are the frame length, 0x0205/0x0204, 0x020F/0x020E, 0x3FF9, the
    // integration time, and 0x3F3B/0x3F3A.
    const int order[11] = {0x0341, 0x0340, 0x0205, 0x0204, 0x020F, 0x020E, 0x3FF9, 0x0203, 0x0202, 0x3F3B, 0x3F3A};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(w[comm + seq + i].reg, order[i]) << i;
        EXPECT_EQ(w[comm + seq + i].value, static_cast<int>(set.astI2cData[i].u32Data)) << i;
    }
    // 3500 is 0x0DAC, so 0x0340 gets the high byte 0x0D.
    EXPECT_EQ(w[comm + seq + 1].value, 0x0D);  // the frame length the ISP's 30 fps gave: 3500
    EXPECT_EQ(w[comm + seq + 6].value, 1);
    // Streaming starts last, with 0x0100 = 1.
    EXPECT_EQ(w.back().reg, 0x0100);
    EXPECT_EQ(w.back().value, 1);
    // The sensor is selected once, when its bus is opened.
    const auto selects = zeldev::journal("i2c-0", "select");
    // The whole start does exactly one select, at address 0x1A.
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0].num("addr"), 0x1A);

    ISP_SLAVE_SNS_SYNC_S s{};
    ASSERT_EQ(HI_MPI_ISP_GetSnsSlaveAttr(0, &s), 0);
    EXPECT_EQ(s.u32HsTime, 228u);
    EXPECT_EQ(s.u32VsTime, 800000u);
    EXPECT_EQ(s.u32VsCyc, 3u);
    EXPECT_EQ(s.u32HsCyc, 3u);
    EXPECT_EQ(s.unCfg.u32Bytes, 3u);  // both inversions, neither enable
    // After start the simulated sensor is configured and out of standby, but not yet in slave
    // mode.
    zeldev::Tk820SensorState st = zeldev::tk820Sensor(0);
    EXPECT_TRUE(st.configured && st.outOfStandby);
    EXPECT_FALSE(st.slaveMode);

    // imx577_slave_mode ends with 0x3F0B=1 and then 0x3041=0, the pair that heads the IMX477
    // common table.
    imx577_slave_mode(0);
    const std::vector<Write> after = writes(0);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2].reg, 0x3F0B);
    EXPECT_EQ(after[after.size() - 2].value, 1);
    EXPECT_EQ(after.back().reg, 0x3041);
    EXPECT_EQ(after.back().value, 0);
    EXPECT_TRUE(zeldev::tk820Sensor(0).slaveMode);
}

// The one implementation of the IMX577 driver and its IMX477 twin, included by the two drivers
// alone: the seven modes, the rows every per-mode table fixes, the tuning records, and the callbacks
// over a sensor description S (address, id, tables, whether reads reach the bus). Each driver
// instantiates it with a description of its own, so its callbacks and per-pipe arrays stay its own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Hisilicon/sns_tuning.h"
#include "sony_imx577/imx577.h"

namespace {

// Fields in order: input clock, clocks per line, clocks per frame, lines per frame, fps, name,
// output size, bits, line length, read-out window, binning and scale M. Clocks per frame match
// lines times clocks per line: for mode 0, 3500 x 228.5714 = 800000, and 24 MHz / 800000 = 30 fps.
// The window minus the output gives the digital crop computed in imx5x7ModeTable.
constexpr IMX577_VIDEO_MODE_TBL_S kImx5x7Modes[IMX577_MODE_NUM] = {
    {24000000, 228.5714f, 800000, 3500, 30, "4K3K_4CH_12BIT_30FPS", 4056, 3040, 12, 8000, 0, 4055, 0, 3039, HI_FALSE, 16},
    {24000000, 352.0004f, 800800, 2275, 29.97f, "4K2K_4CH_12BIT_30FPS", 3840, 2160, 12, 12320, 108, 3947, 440, 2599, HI_FALSE, 16},
    {24000000, 180.5869f, 400000, 2215, 60, "4K2K_4CH_12BIT_60FPS", 3840, 2160, 12, 6320, 108, 3947, 440, 2599, HI_FALSE, 16},
    {24000000, 142.8571f, 480000, 3360, 50, "3K3K_4CH_10BIT_50FPS", 3000, 3000, 10, 5000, 500, 3499, 0, 2999, HI_FALSE, 16},
    {24000000, 88.5734f, 100088, 1130, 239.79f, "2K1K_4CH_10BIT_240FPS", 1920, 1080, 10, 3100, 96, 3955, 440, 2599, HI_TRUE, 16},
    {24000000, 131.1926f, 400400, 3052, 59.94f, "3K3K_4CH_10BIT_60FPS", 3000, 3000, 10, 4548, 528, 3527, 20, 3019, HI_FALSE, 16},
    {24000000, 86.6667f, 100100, 1155, 239.76f, "720P_4CH_10BIT_240FPS", 1280, 720, 10, 3016, 104, 3947, 432, 2607, HI_TRUE, 24},
};

// sensor_init writes element 7 as the register and element [mode] as its value.
typedef std::array<HI_U16, 8> Imx5x7ModeRow;  // value in modes 0 to 6, register

// Registers the per-mode rows name (the maker's rows of either table never touch them).
constexpr HI_U16 kImx5x7Named[] = {
    0x0100, 0x0101, 0x0112, 0x0113, 0x0114, 0x0136, 0x0137, 0x0138, 0x013A, 0x0202, 0x0203, 0x0204, 0x0205,
    0x020E, 0x020F, 0x0301, 0x0302, 0x0303, 0x0304, 0x0305, 0x0306, 0x0307, 0x0308, 0x0309, 0x030A, 0x030B,
    0x030C, 0x030D, 0x030E, 0x030F, 0x0310, 0x0340, 0x0341, 0x0342, 0x0343, 0x0344, 0x0345, 0x0346, 0x0347,
    0x0348, 0x0349, 0x034A, 0x034B, 0x034C, 0x034D, 0x034E, 0x034F, 0x0401, 0x0404, 0x0405, 0x0408, 0x0409,
    0x040A, 0x040B, 0x040C, 0x040D, 0x040E, 0x040F, 0x0820, 0x0821, 0x0822, 0x0823, 0x0900, 0x0901, 0x3040,
    0x3041, 0x3C0A, 0x3C0B, 0x3C0C, 0x3C0D, 0x3C0E, 0x3C0F, 0x3C10, 0x3C11, 0x3C12, 0x3C13, 0x3C14, 0x3C15,
    0x3C16, 0x3C17, 0x3C18, 0x3C19, 0x3C1A, 0x3C1B, 0x3C1C, 0x3C1D, 0x3C1E, 0x3C1F, 0x3C20, 0x3C21, 0x3C22,
    0x3C23, 0x3C7E, 0x3C7F, 0x3E35, 0x3F0B, 0x3F26, 0x3F3A, 0x3F3B, 0x3F4A, 0x3F4B, 0x3FF9};

// The rows the modes fix, in this order: data format, lanes, line and frame length, window,
// binning, scaling, digital crop, output size, clocks and link rate (the maker's values for those
// two are placeholders), then the 30 rows that carry the frame length's high byte.
constexpr size_t kImx5x7FixedRows = 81;

// N must equal kImx5x7FixedRows (81) plus makerRegs.size(). Each row() call fills the next row, so
// the order of the calls below is the order in which sensor_init writes the registers.
template <size_t N>
constexpr std::array<Imx5x7ModeRow, N> imx5x7ModeTable(std::span<const HI_U16> makerRegs) {
    std::array<Imx5x7ModeRow, N> t{};
    size_t n = 0;
    // Every value is cut to its low byte. A 16-bit quantity therefore takes two rows, one holding
    // hi(v) and one holding v: for line length 8000 = 0x1F40, 0x0342 gets 0x1F and 0x0343 gets
    // 0x40.
    auto row = [&](HI_U16 reg, auto value) {
        Imx5x7ModeRow r{};
        for (int m = 0; m < IMX577_MODE_NUM; ++m) r[m] = static_cast<HI_U16>(value(kImx5x7Modes[m]) & 0xFF);
        r[7] = reg;
        t[n++] = r;
    };
    using M = const IMX577_VIDEO_MODE_TBL_S &;
    auto hi = [](unsigned v) { return v >> 8; };
    // Horizontal crop offset: the window width, halved when binning, minus the scaler input width
    // (width x M / 16), then halved. Mode 4: (3955 - 96 + 1) / 2 = 1930, minus 1920, halved, gives
    // 5. Mode 6: 3844 / 2 = 1922, minus 1280 x 24 / 16 = 1920, gives 1.
    auto cropX = [](M m) { return ((m.u16XEnd - m.u16XStart + 1u) / (m.bBinning ? 2 : 1) - m.u16Width * m.u8ScaleM / 16u) / 2; };
    // Vertical crop offset, computed the same way. Mode 6: (2607 - 432 + 1) / 2 = 1088, minus 720
    // x 24 / 16 = 1080, halved, gives 4. Mode 4: 2160 / 2 - 1080 = 0.
    auto cropY = [](M m) { return ((m.u16YEnd - m.u16YStart + 1u) / (m.bBinning ? 2 : 1) - m.u16Height * m.u8ScaleM / 16u) / 2; };
    row(0x0112, [](M m) { return m.u8Bits; });
    row(0x0113, [](M m) { return m.u8Bits; });
    row(0x0114, [](M) { return 3; });  // 4 lanes
    row(0x0342, [&](M m) { return hi(m.u16LineLength); });
    row(0x0343, [](M m) { return m.u16LineLength; });
    // Frame length from the mode's lines: 3500 = 0x0DAC gives 0x0340 = 0x0D and 0x0341 = 0xAC.
    row(0x0340, [&](M m) { return hi(m.u32VertiLines); });
    row(0x0341, [](M m) { return m.u32VertiLines; });
    row(0x0344, [&](M m) { return hi(m.u16XStart); });
    row(0x0345, [](M m) { return m.u16XStart; });
    row(0x0346, [&](M m) { return hi(m.u16YStart); });
    row(0x0347, [](M m) { return m.u16YStart; });
    row(0x0348, [&](M m) { return hi(m.u16XEnd); });
    row(0x0349, [](M m) { return m.u16XEnd; });
    row(0x034A, [&](M m) { return hi(m.u16YEnd); });
    row(0x034B, [](M m) { return m.u16YEnd; });
    // Binning is switched on and set to 0x22 only in the modes marked bBinning (modes 4 and 6).
    // All other modes get 0x00 and 0x11.
    row(0x0900, [](M m) { return m.bBinning ? 1 : 0; });
    row(0x0901, [](M m) { return m.bBinning ? 0x22 : 0x11; });
    // The scaler stays off (0) when M is 16, i.e. no scaling; only mode 6, with M = 24, gets 2.
    row(0x0401, [](M m) { return m.u8ScaleM == 16 ? 0 : 2; });
    row(0x0405, [](M m) { return m.u8ScaleM; });
    row(0x0408, [&](M m) { return hi(cropX(m)); });
    row(0x0409, [&](M m) { return cropX(m); });
    row(0x040A, [&](M m) { return hi(cropY(m)); });
    row(0x040B, [&](M m) { return cropY(m); });
    // Size of the crop that feeds the scaler, width x M / 16. This equals the output size except
    // in mode 6, where it is 1920 x 1080.
    row(0x040C, [&](M m) { return hi(m.u16Width * m.u8ScaleM / 16u); });
    row(0x040D, [](M m) { return m.u16Width * m.u8ScaleM / 16u; });
    row(0x040E, [&](M m) { return hi(m.u16Height * m.u8ScaleM / 16u); });
    row(0x040F, [](M m) { return m.u16Height * m.u8ScaleM / 16u; });
    row(0x034C, [&](M m) { return hi(m.u16Width); });
    row(0x034D, [](M m) { return m.u16Width; });
    row(0x034E, [&](M m) { return hi(m.u16Height); });
    row(0x034F, [](M m) { return m.u16Height; });
    // One value per register from 0x0301 to 0x0310, indexed by r - 0x0301; 0x0309 takes the mode's
    // bit depth instead of its entry.
    constexpr HI_U8 clocks[16] = {0x05, 0x00, 0x02, 0x00, 0x04, 0x01, 0x5E, 0x00,
                                  0x00, 0x00, 0x02, 0x00, 0x04, 0x01, 0x5E, 0x01};
    // The lambda captures r by reference, which is safe because row() calls it before r advances.
    for (HI_U16 r = 0x0301; r <= 0x0310; ++r)
        row(r, [&](M m) { return r == 0x0309 ? m.u8Bits : clocks[r - 0x0301]; });
    constexpr HI_U8 link[4] = {0x11, 0x94, 0x00, 0x00};
    for (HI_U16 r = 0x0820; r <= 0x0823; ++r) row(r, [&](M) { return link[r - 0x0820]; });
    // 26 registers, 0x3C0A to 0x3C23; together with the four below they make the 30 rows that
    // carry hi(lines per frame).
    for (HI_U16 r = 0x3C0A; r <= 0x3C23; ++r) row(r, [&](M m) { return hi(m.u32VertiLines); });
    for (HI_U16 r : {0x3E35, 0x3F4A, 0x3F4B, 0x3F26}) row(r, [&](M m) { return hi(m.u32VertiLines); });
    // Maker registers are written as 0 in every mode.
    for (HI_U16 r : makerRegs) row(r, [](M) { return 0; });
    return t;
}

// ---- tuning (placeholders of the ISP tuning)

constexpr SNS_TUNING_TABLE_S kTuningOn = {HI_TRUE, {64, 64, 64, 64, 60, 56, 52, 48, 44, 40, 36, 32, 28, 24, 20, 16}};

// cmos_get_isp_default hands these records to the ISP by address, so they must outlive the
// registration.
const SNS_TUNING_TABLE_S g_stIspDpc = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspLsc = kTuningOn;  // normal lens
const SNS_TUNING_TABLE_S g_stIspCa = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspClut = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspDrc = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspDemosaic = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspGamma = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspYuvSharpen = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspWdr = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspBayerNr = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspGe = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspAntiFalseColor = kTuningOn;
// Disabled. cmos_get_isp_default also leaves its algorithm key unset.
const SNS_TUNING_TABLE_S g_stIspEdgeMark = {HI_FALSE, {}};
const SNS_TUNING_TABLE_S g_stIspLdci = kTuningOn;

const SNS_NOISE_CALIBRATION_S g_stIspNoiseCalibration = {
    2, {{100.0f, 0.0210f, 0.1730f}, {1600.0f, 0.3360f, 2.7680f}}};

// Three matrices keyed by colour temperature. cmos_get_awb_default copies them by value into the
// AWB defaults.
const AWB_CCM_S g_stAwbCcm_NormalLens = {
    3,
    {{6500, {0x01A0, 0x8080, 0x8020, 0x8040, 0x0170, 0x8030, 0x0010, 0x80A0, 0x0190}},
     {5000, {0x01B0, 0x8090, 0x8020, 0x8050, 0x0180, 0x8030, 0x0010, 0x80B0, 0x01A0}},
     {2800, {0x01C0, 0x80A0, 0x8020, 0x8060, 0x0190, 0x8030, 0x0010, 0x80C0, 0x01B0}}}};

// Copied into the AWB defaults together with the matrices.
const AWB_AGC_TABLE_S g_stAwbAgcTable = {HI_TRUE, {128, 128, 124, 120, 116, 112, 108, 104, 100, 96, 92, 88, 84, 80, 76, 72}};

// Both are handed over by address in cmos_get_awb_spec_default.
const SNS_SPEC_AWB_FACT_S g_SpecAWBFactTbl = {2, {{200, 320}, {320, 200}}};
const SNS_SPEC_AWB_KELVIN_S g_SpecKCAWBCaaTblControl = {3, {2800, 5000, 6500}, {256, 256, 256}};

const SNS_DNG_COLOR_PARAM_S g_stDngColorParam = {{{1.9f, 1.0f, 1.6f}, {1.4f, 1.0f, 2.2f}},
                                                {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}}};

// All-zero attributes, copied into each AE default.
const ISP_PIRIS_ATTR_S gstPirisAttr = {};

// Copied into the AWB defaults by cmos_get_awb_default.
constexpr HI_U16 kImx5x7WbRefTemp = 5000;
constexpr HI_U16 kImx5x7StaticWb[4] = {0x1C0, 0x100, 0x100, 0x1A0};
constexpr HI_S32 kImx5x7WbPara[6] = {60, 160, -36, 163824, 128, -117268};

// ---- the driver

// S: kName ("IMX577"), kLowerName, kId, kAddr (7-bit), kReadsBus, comm ({value, register} rows),
// seq (per-mode rows), modes, states, bus, sync, imageMode.
template <typename S>
struct Imx5x7 {
    // 7-bit 0x1A becomes 0x34 for the IMX577; 0x10 becomes 0x20 for the IMX477.
    static constexpr HI_U8 kIspAddr = S::kAddr << 1;  // the ISP takes the 8-bit form
    // Reported for all four channels, with bUpdate false.
    static constexpr HI_U16 kBlackLevel = 257;
    // Frame length is held in two 8-bit registers, so 16 bits at most. cmos_fps_set rejects rates
    // that would need more, and cmos_slow_framerate_set clamps to this value.
    static constexpr HI_U32 kFullLinesMax = 0xFFFF;
    // Equals the last entry of ad_gain_table (code 976). cmos_again_calc_table saturates to it.
    static constexpr HI_U32 kAgainMax = 21845;
    // 0x3FFF: in cmos_gains_update this gives whole 15 and fraction 0xFF, the largest value the
    // two registers hold.
    static constexpr HI_U32 kDgainMax = 16383;
    // The register set the ISP writes each frame: frame length (delay 0, also into its copy at
    // 0x3F3A/0x3F3B), gains, the gain-hold bit and the integration time (delay 1).
    static constexpr SnsRegEntry kRegs[11] = {{0x0341, 0}, {0x0340, 0}, {0x0205, 1}, {0x0204, 1},
                                              {0x020F, 1}, {0x020E, 1}, {0x3FF9, 1}, {0x0203, 1},
                                              {0x0202, 1}, {0x3F3B, 0}, {0x3F3A, 0}};
    // Pipes are paired onto slave-sync devices: 0 and 1 on device 0, 2 and 3 on device 1, ..., 8
    // and 9 back on device 0. The mode times use the same per-pipe values.
    static constexpr HI_U32 kSlaveBindDev[SNS_PIPE_NUM] = {0, 0, 1, 1, 2, 2, 3, 3, 0, 0};
    static constexpr HI_U32 kSlaveModeTime[SNS_PIPE_NUM] = {0, 0, 1, 1, 2, 2, 3, 3, 0, 0};

    // -1 means not open. i2c_init opens a pipe's bus at most once until i2c_exit closes it.
    static inline int fd[SNS_PIPE_NUM] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // Per-pipe flag handed to both snsI2cClose and snsI2cRead.
    static inline std::atomic<bool> fdClosedSaid[SNS_PIPE_NUM];
    // Set by sensor_standby and cleared by sensor_restart and sensor_exit. With bInit also set,
    // sensor_init keeps the common table instead of rewriting it.
    static inline HI_BOOL standby[SNS_PIPE_NUM] = {};
    // Stored by sensor_set_init. A zero in initExposure or linesPer500ms means unset, and
    // cmos_get_ae_default then uses its defaults.
    static inline HI_U32 initExposure[SNS_PIPE_NUM] = {};
    static inline HI_U32 linesPer500ms[SNS_PIPE_NUM] = {};
    // Handed to the AWB as they are, zero included, when sensor_set_init was never called.
    static inline HI_U16 initWbGain[SNS_PIPE_NUM][3] = {};
    static inline HI_U16 sampleRgain[SNS_PIPE_NUM] = {};
    static inline HI_U16 sampleBgain[SNS_PIPE_NUM] = {};

    static bool validPipe(VI_PIPE p) { return p >= 0 && p < SNS_PIPE_NUM; }
    static ISP_SNS_STATE_S *state(VI_PIPE p) { return snsState(S::states, p); }
    // An out-of-range mode falls back to mode 0, so the mode tables are never indexed past their
    // end.
    static const IMX577_VIDEO_MODE_TBL_S &modeOf(const ISP_SNS_STATE_S *s) {
        return S::modes[s->u8ImgMode < IMX577_MODE_NUM ? s->u8ImgMode : 0];
    }
    // Indices follow kRegs: the low byte goes to entries 0 and 9 (0x0341, 0x3F3B) and the high
    // byte to entries 1 and 10 (0x0340, 0x3F3A). 7000 = 0x1B58 writes 0x58 and 0x1B. Bits above 15
    // are dropped.
    static void putFrameLength(ISP_SNS_STATE_S *s, HI_U32 lines) {
        ISP_I2C_DATA_S *d = s->astRegsInfo[0].astI2cData;
        d[0].u32Data = d[9].u32Data = lines & 0xFF;
        d[1].u32Data = d[10].u32Data = (lines >> 8) & 0xFF;
    }

    // ---- register access

    static int i2c_init(VI_PIPE p) {
        if (!validPipe(p)) return HI_FAILURE;
        // Uses the bus last given by set_bus_info.
        return snsI2cOpen(&fd[p], static_cast<unsigned>(S::bus[p].s8I2cDev), S::kAddr);
    }
    static int i2c_exit(VI_PIPE p) {
        if (!validPipe(p)) return HI_FAILURE;
        // Reports success whatever the close did.
        snsI2cClose(&fd[p], &fdClosedSaid[p]);
        return HI_SUCCESS;
    }
    // The sensor was selected when its bus was opened.
    static HI_S32 write_register(VI_PIPE p, HI_U32 addr, HI_U32 data) {
        if (!validPipe(p)) return HI_FAILURE;
        return snsI2cWrite(fd[p], S::kAddr, false, addr, data);
    }
    static HI_S32 read_register(VI_PIPE p, HI_U32 addr) {
        // Checked before the pipe, so a description without bus reads gets 0 even for an invalid
        // pipe.
        if (!S::kReadsBus) return 0;
        if (!validPipe(p)) return HI_FAILURE;
        return snsI2cRead(fd[p], S::kAddr, addr, S::kLowerName, &fdClosedSaid[p]);
    }

    // ---- ISP callbacks

    static void sensor_init(VI_PIPE p) {
        // Order of the start: stop slave sync, open the bus, write the common table (unless
        // resuming from standby), write the mode table, set slave sync, replay the ISP's pending
        // registers, then start streaming. Streaming is switched on last so the sensor never runs
        // on a partial set-up.
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER_VOID(s);
        const SLAVE_DEV dev = static_cast<SLAVE_DEV>(kSlaveBindDev[p]);
        snsSlaveSyncStop(dev, &S::sync[p], kSlaveModeTime[p]);
        i2c_init(p);
        // The common table is skipped only when the sensor is in standby and already initialised.
        // The check is repeated after a 10 ms wait before the table is written.
        const auto standbyAndInit = [&] { return standby[p] && s->bInit; };
        if (!standbyAndInit()) {
            usleep(10 * 1000);
            if (!standbyAndInit())
                for (const auto &w : S::comm) write_register(p, w[1], w[0]);
        }
        const HI_U8 mode = s->u8ImgMode < IMX577_MODE_NUM ? s->u8ImgMode : 0;
        // Every row is written, taking the value of the mode's column.
        for (const Imx5x7ModeRow &r : S::seq) write_register(p, r[7], r[mode]);
        const IMX577_VIDEO_MODE_TBL_S &m = modeOf(s);
        // A VS time set by cmos_fps_set or cmos_slow_framerate_set takes precedence; 0 falls back
        // to the mode's clocks per frame. Clocks per line is truncated: 228.5714 becomes 228.
        const HI_U32 vs = s->astRegsInfo[0].stSlvSync.u32SlaveVsTime;
        snsSlaveSyncSet(dev, &S::sync[p], static_cast<HI_U32>(m.f32InckPerHs), vs ? vs : m.u32InckPerVs, 3);
        // The exposure and frame length the ISP set before the start.
        const ISP_SNS_REGS_INFO_S &set = s->astRegsInfo[0];
        // Writes the exposure and frame length the AE set before the start, so the first frames
        // already use them.
        for (HI_U32 i = 0; i < set.u32RegNum; ++i)
            write_register(p, set.astI2cData[i].u32RegAddr, set.astI2cData[i].u32Data);
        write_register(p, 0x0100, 0x01);  // streaming
        printf("%s %s init succuss!\n", S::kName, m.pszModeName);
        s->bInit = HI_TRUE;
    }

    // Clearing standby makes the next sensor_init write the common table again.
    static void sensor_exit(VI_PIPE p) {
        if (!validPipe(p)) return;
        i2c_exit(p);
        standby[p] = HI_FALSE;
    }

    // Resets the pipe to mode 0 and linear mode, with frame length 3500 from mode 0, and clears
    // both register sets. The standby flag is left as it was.
    static void sensor_global_init(VI_PIPE p) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER_VOID(s);
        s->bInit = HI_FALSE;
        s->bSyncInit = HI_FALSE;
        s->u8ImgMode = 0;
        s->enWDRMode = WDR_MODE_NONE;
        s->u32FLStd = S::modes[0].u32VertiLines;
        s->au32FL[0] = s->au32FL[1] = s->u32FLStd;
        memset(&s->astRegsInfo[0], 0, sizeof(ISP_SNS_REGS_INFO_S));
        memset(&s->astRegsInfo[1], 0, sizeof(ISP_SNS_REGS_INFO_S));
    }

    // 3840 x 2160 gives mode 2 with sensor mode 0, else mode 1. 4056 x 3040 or 4000 x 3000 gives
    // 0; 1920 x 1080 gives 4; anything up to 1280 x 720 (e.g. 640 x 480) gives 6. Any other size,
    // e.g. 3000 x 3000 or 1280 x 1080, gives 3 with sensor mode 0, else 5.
    static HI_S32 cmos_set_image_mode(VI_PIPE p, ISP_CMOS_SENSOR_IMAGE_MODE_S *im) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER(im);
        SNS_CHECK_POINTER(s);
        const HI_U16 w = im->u16Width, h = im->u16Height;
        HI_U8 mode;
        if (w == 3840 && h == 2160)
            mode = im->u8SnsMode == 0 ? 2 : 1;
        else if ((w == 4056 && h == 3040) || (w == 4000 && h == 3000))
            mode = 0;
        else if (w == 1920 && h == 1080)
            mode = 4;
        else if (w <= 1280 && h <= 720)
            mode = 6;
        else
            mode = im->u8SnsMode == 0 ? 3 : 5;
        // The shared mode and the cleared bSyncInit are updated before the no-change check, so
        // they change even when -2 is returned.
        S::imageMode = mode;
        s->bSyncInit = HI_FALSE;
        // -2 tells the caller the sensor already runs this mode and needs no re-initialisation.
        if (s->bInit && mode == s->u8ImgMode) return -2;  // nothing to do
        s->u8ImgMode = mode;
        return HI_SUCCESS;
    }

    static HI_S32 cmos_set_wdr_mode(VI_PIPE p, HI_U8 u8Mode) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER(s);
        // The value is stored without a range check.
        s->enWDRMode = static_cast<WDR_MODE_E>(u8Mode);
        return HI_SUCCESS;
    }

    static HI_S32 cmos_get_isp_default(VI_PIPE p, ISP_CMOS_DEFAULT_S *d) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER(d);
        SNS_CHECK_POINTER(s);
        // Everything the keys do not switch on stays zero.
        memset(d, 0, sizeof *d);
        ISP_CMOS_ALG_KEY_U &k = d->unKey;
        k.bit1Drc = k.bit1Demosaic = k.bit1Gamma = k.bit1Sharpen = k.bit1Ldci = k.bit1Dpc = k.bit1Lsc = k.bit1Ge = 1;
        k.bit1AntiFalseColor = k.bit1BayerNr = k.bit1Ca = k.bit1Clut = k.bit1Wdr = k.bit1Awb = 1;
        d->pstDrc = &g_stIspDrc;
        d->pstDemosaic = &g_stIspDemosaic;
        d->pstGamma = &g_stIspGamma;
        d->pstSharpen = &g_stIspYuvSharpen;
        d->pstLdci = &g_stIspLdci;
        d->pstDpc = &g_stIspDpc;
        d->pstLsc = &g_stIspLsc;
        d->pstGe = &g_stIspGe;
        d->pstAntiFalseColor = &g_stIspAntiFalseColor;
        d->pstBayerNr = &g_stIspBayerNr;
        d->pstCa = &g_stIspCa;
        d->pstClut = &g_stIspClut;
        d->pstWdr = &g_stIspWdr;
        d->pstEdgeMark = &g_stIspEdgeMark;  // handed over without its flag
        d->pstNoiseCalibration = &g_stIspNoiseCalibration;
        d->stSensorMaxResolution = {4056, 3040};
        d->stSensorMode.u32SensorID = S::kId;
        d->stSensorMode.u8SensorMode = s->u8ImgMode;
        ISP_DNG_RAW_FORMAT_S &dng = d->stSensorMode.stDngRawFormat;
        // Modes 0 to 2 are the 12-bit modes of the table: white level 4095. All others are 10-bit:
        // white level 1023.
        const bool twelve = s->u8ImgMode <= 2;
        dng.u8BitsPerSample = twelve ? 12 : 10;
        dng.u32WhiteLevel = twelve ? 4095 : 1023;
        dng.stCfaRepeatPatternDim = {2, 2};
        // In DNG CFA codes (0 red, 1 green, 2 blue) this describes an R G / G B 2 x 2 tile.
        const HI_U8 pattern[4] = {0, 1, 1, 2}, planes[3] = {0, 1, 2};
        memcpy(dng.au8CfaPattern, pattern, sizeof pattern);
        memcpy(dng.au8CfaPlaneColor, planes, sizeof planes);
        dng.stBlcRepeatDim = {2, 2};
        dng.stDefaultScale.u32DefaultScaleH = 1;
        dng.stDefaultScale.u32DefaultScaleV = 1;
        dng.enCfaLayout = 1;  // rectangular
        d->pstDngColorParam = &g_stDngColorParam;
        return HI_SUCCESS;
    }

    static HI_S32 cmos_get_isp_black_level(VI_PIPE p, ISP_CMOS_BLACK_LEVEL_S *b) {
        SNS_CHECK_POINTER(b);
        SNS_CHECK_POINTER(state(p));
        b->bUpdate = HI_FALSE;
        for (HI_U16 &v : b->au16BlackLevel) v = kBlackLevel;
        return HI_SUCCESS;
    }

    static HI_S32 cmos_get_sns_regs_info(VI_PIPE p, ISP_SNS_REGS_INFO_S *info) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER(info);
        SNS_CHECK_POINTER(s);
        // Sets up the 11 kRegs entries for the pipe's bus, the 8-bit address and the pipe's slave
        // device.
        snsRegsInfo(s, info, S::bus[p].s8I2cDev, kIspAddr, 3, kRegs, 11, kSlaveBindDev[p]);
        return HI_SUCCESS;
    }

    // Frame length and VS time are both computed as value x max fps / 5, i.e. 5 frames per second
    // in any mode. Mode 0: 3500 x 30 / 5 = 21000 lines and 800000 x 30 / 5 = 4800000 clocks, 0.2 s
    // at 24 MHz. A failed GetSnsSlaveAttr is only printed; the record is still changed and set.
    static void cmos_set_pixel_detect(VI_PIPE p, HI_BOOL bEnable) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER_VOID(s);
        const IMX577_VIDEO_MODE_TBL_S &m = modeOf(s);
        const SLAVE_DEV dev = static_cast<SLAVE_DEV>(kSlaveBindDev[p]);
        ISP_SLAVE_SNS_SYNC_S &sync = S::sync[p];
        HI_S32 ret = HI_MPI_ISP_GetSnsSlaveAttr(dev, &sync);
        if (ret != HI_SUCCESS) printf("Failed at %s: LINE: %d with %#x!\n", __FUNCTION__, __LINE__, ret);
        // Calibration runs the sensor at a fifth of its rate with no gain.
        s->u32FLStd = static_cast<HI_U32>(m.u32VertiLines * m.f32MaxFps / 5);
        sync.u32VsTime = static_cast<HI_U32>(m.u32InckPerVs * m.f32MaxFps / 5);
        if (bEnable) {
            // Analog code 0 and digital 0x00FF: in cmos_gains_update's encoding both are 1x.
            write_register(p, 0x0205, 0x00);
            write_register(p, 0x0204, 0x00);
            write_register(p, 0x020F, 0xFF);
            write_register(p, 0x020E, 0x00);
        } else {
            // Disabling restores the mode's VS time and clears bSyncInit. u32FLStd keeps the value
            // computed above.
            sync.u32VsTime = m.u32InckPerVs;
            s->bSyncInit = HI_FALSE;
        }
        ret = HI_MPI_ISP_SetSnsSlaveAttr(dev, &sync);
        if (ret != HI_SUCCESS) printf("Failed at %s: LINE: %d with %#x!\n", __FUNCTION__, __LINE__, ret);
    }

    static HI_S32 cmos_get_sensor_awb_gain(VI_PIPE p, HI_U32 *gains) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER(gains);
        SNS_CHECK_POINTER(s);
        // Copies as many gains as the state's array holds.
        memcpy(s->au32SensorWBGain, gains, sizeof s->au32SensorWBGain);
        return HI_SUCCESS;
    }

    // ---- AE callbacks

    static void cmos_get_ae_default(VI_PIPE p, AE_SENSOR_DEFAULT_S *a) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER_VOID(a);
        SNS_CHECK_POINTER_VOID(s);
        const IMX577_VIDEO_MODE_TBL_S &m = modeOf(s);
        // The standard frame length is reset to the mode's own length. Mode 0: HmaxTimes = 1000000
        // / (3500 x 30) = 9 (truncated from 9.52), and the default lines per 500 ms = 3500 x 30 /
        // 2 = 52500.
        s->u32FLStd = m.u32VertiLines;
        a->u32FullLinesStd = s->u32FLStd;
        a->u32FullLines = s->au32FL[0];
        a->f32Fps = m.f32MaxFps;
        a->u16FlickerFreq = 12800;
        a->u32HmaxTimes = static_cast<HI_U32>(1000000 / (m.u32VertiLines * m.f32MaxFps));
        a->stIntTimeAccu = {AE_ACCURACY_LINEAR, 1, 0.221f};
        a->stAgainAccu = {AE_ACCURACY_TABLE, 0.3f, 0};
        a->stDgainAccu = {AE_ACCURACY_TABLE, 0.3f, 0};
        a->u32InitExposure = initExposure[p] ? initExposure[p] : 1000000;
        a->u32LinesPer500ms = linesPer500ms[p] ? linesPer500ms[p] : static_cast<HI_U32>(m.u32VertiLines * m.f32MaxFps / 2);
        a->u32MaxAgain = kAgainMax;
        a->u32MinAgain = 1024;
        a->u32MaxAgainTarget = a->u32MaxAgain;
        a->u32MinAgainTarget = a->u32MinAgain;
        a->u32MaxDgain = kDgainMax;
        a->u32MinDgain = 1024;
        a->u32MaxDgainTarget = a->u32MaxDgain;
        a->u32MinDgainTarget = a->u32MinDgain;
        a->u32ISPDgainShift = 8;
        a->u32MinISPDgainTarget = 1 << 8;
        a->u32MaxISPDgainTarget = 6 << 8;
        a->u32MinIntTime = 8;
        a->u32MaxIntTimeTarget = 65515;
        a->u32MinIntTimeTarget = 8;
        const HI_U8 hist[4] = {13, 40, 96, 128};
        memcpy(a->au8HistThresh, hist, sizeof hist);
        a->u8AeCompensation = 56;
        a->stAERouteAttr.u32TotalNum = 0;
        a->enMaxIrisFNO = ISP_IRIS_F_NO_1_4;
        a->enMinIrisFNO = ISP_IRIS_F_NO_5_6;
        a->enAeExpMode = AE_EXP_HIGHLIGHT_PRIOR;
        a->stPirisAttr = gstPirisAttr;
        // Mode 0 gives a maximum integration of 3500 - 8 = 3492 lines. For an out-of-range mode
        // u32MaxIntTime keeps its previous value.
        if (s->u8ImgMode < IMX577_MODE_NUM)
            a->u32MaxIntTime = m.u32VertiLines - 8;
        else
            SNS_ERR_TRACE("NOT support this mode!\n");
    }

    static void cmos_fps_set(VI_PIPE p, HI_FLOAT f32Fps, AE_SENSOR_DEFAULT_S *a) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER_VOID(a);
        SNS_CHECK_POINTER_VOID(s);
        const IMX577_VIDEO_MODE_TBL_S &m = modeOf(s);
        // !(f > 0) also rejects NaN. The frame-length limit gives the lowest rate: for mode 0,
        // 3500 x 30 / f must stay at or below 65535, so f must be at least about 1.6 fps.
        if (!(f32Fps > 0) || f32Fps > m.f32MaxFps ||
            static_cast<double>(m.u32VertiLines) * m.f32MaxFps / f32Fps > kFullLinesMax) {
            SNS_ERR_TRACE("Not support Fps: %f\n", f32Fps);
            return;
        }
        // Mode 0 at 15 fps: ratio 2, VS time 1600000, frame length 7000, maximum integration 6980,
        // HmaxTimes 1000000 / (15 x 7000) = 9.
        const double ratio = static_cast<double>(m.f32MaxFps) / f32Fps;
        const HI_U32 vs = static_cast<HI_U32>(m.u32InckPerVs * ratio);
        S::sync[p].u32VsTime = vs;
        s->astRegsInfo[0].stSlvSync.u32SlaveVsTime = vs;
        s->u32FLStd = std::min<HI_U32>(static_cast<HI_U32>(m.u32VertiLines * ratio), kFullLinesMax);
        s->au32FL[0] = s->u32FLStd;
        putFrameLength(s, s->u32FLStd);
        a->f32Fps = f32Fps;
        // Uses the mode's maximum rate, not the requested one.
        a->u32LinesPer500ms = static_cast<HI_U32>(m.f32MaxFps * m.u32VertiLines / 2);
        a->u32FullLinesStd = s->u32FLStd;
        a->u32FullLines = s->u32FLStd;
        a->u32MaxIntTime = s->u32FLStd - 20;
        a->u32HmaxTimes = static_cast<HI_U32>(1000000 / (f32Fps * s->u32FLStd));
    }

    // Changes only the current frame length; u32FLStd stays. VS time = lines x clocks per line:
    // 7000 x 228.5714 = about 1600000.
    static void cmos_slow_framerate_set(VI_PIPE p, HI_U32 fullLines, AE_SENSOR_DEFAULT_S *a) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER_VOID(a);
        SNS_CHECK_POINTER_VOID(s);
        if (s->u8ImgMode >= IMX577_MODE_NUM) {
            SNS_ERR_TRACE("NOT support this mode!\n");
            return;
        }
        const HI_U32 lines = std::min(fullLines, kFullLinesMax);
        s->au32FL[0] = lines;
        putFrameLength(s, lines);
        const double vs = std::min<double>(lines * static_cast<double>(modeOf(s).f32InckPerHs), 0xFFFFFFFFu);
        S::sync[p].u32VsTime = static_cast<HI_U32>(vs);
        s->astRegsInfo[0].stSlvSync.u32SlaveVsTime = static_cast<HI_U32>(vs);
        a->u32FullLines = lines;
        a->u32MaxIntTime = lines - 20;
    }

    // Entries 7 and 8 of kRegs: the low byte goes to 0x0203 and the high byte to 0x0202. Bits
    // above 15 are dropped.
    static void cmos_inttime_update(VI_PIPE p, HI_U32 lines) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER_VOID(s);
        ISP_I2C_DATA_S *d = s->astRegsInfo[0].astI2cData;
        d[7].u32Data = lines & 0xFF;
        d[8].u32Data = (lines >> 8) & 0xFF;
    }

    static void cmos_gains_update(VI_PIPE p, HI_U32 again, HI_U32 dgain) {
        ISP_SNS_STATE_S *s = state(p);
        SNS_CHECK_POINTER_VOID(s);
        ISP_I2C_DATA_S *d = s->astRegsInfo[0].astI2cData;
        // Analog code: bits 0-7 go to 0x0205 and bits 8-9 to 0x0204. The largest code, 976 =
        // 0x3D0, fits.
        d[2].u32Data = again & 0xFF;
        d[3].u32Data = (again >> 8) & 0x03;
        // Digital gain: integer part in bits 10-13, 1/256 steps in bits 2-9; a whole gain n is
        // written as n - 1 + 255/256.
        HI_U32 whole = (dgain >> 10) & 0x0F, fraction = (dgain >> 2) & 0xFF;
        // 1024 (1x): whole 1, fraction 0, so it is written as whole 0 and fraction 0xFF. 1536
        // (1.5x) gives whole 1 and fraction 128 unchanged.
        if ((dgain & 0x3FF) == 0) {
            fraction = 0xFF;
            whole = (whole - 1) & 0xFF;
        }
        d[4].u32Data = fraction;
        d[5].u32Data = whole;
        // Gain-hold bit 0x3FF9, entry 6.
        d[6].u32Data = 1;
    }

    // Rounds down to the largest table entry not above the request. 1100 lies between 1092 (k = 4)
    // and 1111 (k = 5), so it gives 1092 and code 64. Anything below 1024 gives 1024 and code 0.
    // Anything above 21844 saturates to 21845 and code 976 (16 x 61).
    static void cmos_again_calc_table(VI_PIPE p, HI_U32 *lin, HI_U32 *code) {
        SNS_CHECK_POINTER_VOID(lin);
        SNS_CHECK_POINTER_VOID(code);
        SNS_CHECK_POINTER_VOID(state(p));
        if (*lin > kAgainMax - 1) {
            *lin = kAgainMax;
            *code = 976;
            return;
        }
        size_t k = 0;
        while (k + 1 < ad_gain_table.size() && ad_gain_table[k + 1] <= *lin) ++k;
        *lin = ad_gain_table[k];
        *code = static_cast<HI_U32>(16 * k);
    }

    // The code is the linear 1024-based value itself, which cmos_gains_update splits into its
    // bits.
    static void cmos_dgain_calc_table(VI_PIPE p, HI_U32 *lin, HI_U32 *code) {
        SNS_CHECK_POINTER_VOID(lin);
        SNS_CHECK_POINTER_VOID(code);
        SNS_CHECK_POINTER_VOID(state(p));
        *lin = std::min(*lin, kDgainMax);
        *code = *lin;
    }

    // ---- AWB callbacks

    static HI_S32 cmos_get_awb_default(VI_PIPE p, AWB_SENSOR_DEFAULT_S *a) {
        SNS_CHECK_POINTER(a);
        SNS_CHECK_POINTER(state(p));
        // Fields not set below stay zero.
        memset(a, 0, sizeof *a);
        a->u16WbRefTemp = kImx5x7WbRefTemp;
        memcpy(a->au16GainOffset, kImx5x7StaticWb, sizeof kImx5x7StaticWb);
        memcpy(a->as32WbPara, kImx5x7WbPara, sizeof kImx5x7WbPara);
        a->stCcm = g_stAwbCcm_NormalLens;
        a->stAgcTbl = g_stAwbAgcTable;
        a->u16InitRgain = initWbGain[p][0];
        a->u16InitGgain = initWbGain[p][1];
        a->u16InitBgain = initWbGain[p][2];
        a->u16SampleRgain = sampleRgain[p];
        a->u16SampleBgain = sampleBgain[p];
        return HI_SUCCESS;
    }

    static HI_S32 cmos_get_awb_spec_default(VI_PIPE p, AWB_SPEC_SENSOR_DEFAULT_S *a) {
        SNS_CHECK_POINTER(a);
        SNS_CHECK_POINTER(state(p));
        a->pstWbZone = &g_SpecAWBFactTbl;
        a->pstSpecKelvin = &g_SpecKCAWBCaaTblControl;
        return HI_SUCCESS;
    }

    // ---- sensor object slots

    static HI_S32 sensor_register_callback(VI_PIPE p, ALG_LIB_S *aeLib, ALG_LIB_S *awbLib) {
        SNS_CHECK_POINTER(aeLib);
        SNS_CHECK_POINTER(awbLib);
        // The state is allocated before anything is registered, and its error is returned as it
        // is.
        const HI_S32 ret = snsStateAlloc(S::states, p);
        if (ret != HI_SUCCESS) return ret;
        ISP_SENSOR_REGISTER_S isp{};
        // Positional: the order must follow the callback fields of each register struct. The last
        // two AE slots stay empty.
        isp.stSnsExp = {sensor_init,           sensor_exit,           sensor_global_init,       cmos_set_image_mode,
                        cmos_set_wdr_mode,     cmos_get_isp_default,  cmos_get_isp_black_level, cmos_get_sns_regs_info,
                        cmos_set_pixel_detect, cmos_get_sensor_awb_gain};
        AE_SENSOR_REGISTER_S ae{};
        ae.stSnsExp = {cmos_get_ae_default, cmos_fps_set,          cmos_slow_framerate_set, cmos_inttime_update,
                       cmos_gains_update,   cmos_again_calc_table, cmos_dgain_calc_table,   nullptr,
                       nullptr};
        AWB_SENSOR_REGISTER_S awb{};
        awb.stSnsExp = {cmos_get_awb_default, cmos_get_awb_spec_default};
        return snsRegister(p, aeLib, awbLib, S::kId, &isp, &ae, &awb);
    }

    static HI_S32 sensor_unregister_callback(VI_PIPE p, ALG_LIB_S *aeLib, ALG_LIB_S *awbLib) {
        SNS_CHECK_POINTER(aeLib);
        SNS_CHECK_POINTER(awbLib);
        // The state is freed only after unregistering succeeds, so a failed unregister keeps it.
        const HI_S32 ret = snsUnregister(p, aeLib, awbLib, S::kId);
        if (ret != HI_SUCCESS) return ret;
        snsStateFree(S::states, p);
        return HI_SUCCESS;
    }

    static HI_S32 set_bus_info(VI_PIPE p, ISP_SNS_COMMBUS_U bus) {
        if (!validPipe(p)) return HI_FAILURE;
        // Only the I2C device is copied. It takes effect when i2c_init next opens the bus.
        S::bus[p].s8I2cDev = bus.s8I2cDev;
        return HI_SUCCESS;
    }

    static void sensor_standby(VI_PIPE p) {
        if (!validPipe(p)) return;
        // After standby, the next sensor_init keeps the common table.
        write_register(p, 0x0100, 0x00);
        standby[p] = HI_TRUE;
    }

    static void sensor_restart(VI_PIPE p) {
        if (!validPipe(p)) return;
        write_register(p, 0x0100, 0x01);
        standby[p] = HI_FALSE;
    }

    static void mirror_flip(VI_PIPE p, ISP_SNS_MIRRORFLIP_TYPE_E e) {
        // The enum's own value is written to 0x0101; any other value writes 0. The pipe is checked
        // by write_register.
        const bool known = e == ISP_SNS_MIRROR || e == ISP_SNS_FLIP || e == ISP_SNS_MIRROR_FLIP;
        write_register(p, 0x0101, known ? static_cast<HI_U32>(e) : 0);
    }

    static HI_S32 sensor_set_init(VI_PIPE p, ISP_INIT_ATTR_S *a) {
        SNS_CHECK_POINTER(a);
        if (!validPipe(p)) return HI_FAILURE;
        // The next cmos_get_ae_default and cmos_get_awb_default calls read these values.
        initExposure[p] = a->u32Exposure;
        linesPer500ms[p] = a->u32LinesPer500ms;
        initWbGain[p][0] = a->u16WBRgain;
        initWbGain[p][1] = a->u16WBGgain;
        initWbGain[p][2] = a->u16WBBgain;
        sampleRgain[p] = a->u16SampleRgain;
        sampleBgain[p] = a->u16SampleBgain;
        return HI_SUCCESS;
    }
};

}  // namespace

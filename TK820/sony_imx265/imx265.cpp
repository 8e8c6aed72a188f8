// The IMX265 band sensors: register access, the start sequence with its slave-sync timing, and the
// ISP, AE and AWB callbacks, each pipe's state kept apart in arrays of ten.
#include "sony_imx265/imx265.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include "sony_imx265/imx265_data.h"

// Rows are indexed by image mode (IMX265_MODE_ALLPIXEL, IMX265_MODE_1080P). modeOf sends any other
// mode to the all-pixel row.
const IMX265_VIDEO_MODE_TBL_S g_astImx265ModeTbl[2] = {
    {37125000, 785, 1237160, 1576, 30, "ALLPIXEL_4CH_12BIT_30FPS"},
    {37125000, 1100, 1237500, 1125, 30, "1080P_4CH_12BIT_30FPS"},
};

// Allocated by snsStateAlloc in sensor_register_callback and freed in sensor_unregister_callback.
// Callbacks on a pipe without state stop at their SNS_CHECK_POINTER.
ISP_SNS_STATE_S *g_pastImx265[SNS_PIPE_NUM] = {};
// Pipe k sits on bus k until the bring-up says otherwise.
ISP_SNS_COMMBUS_U g_aunImx265BusInfo[SNS_PIPE_NUM] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}};
// Per-pipe slave sync attributes. cmos_fps_set, cmos_slow_framerate_set and cmos_set_pixel_detect
// change u32VsTime, and imx265_init hands the structure to the sync stop and set calls.
ISP_SLAVE_SNS_SYNC_S gstImx265Sync[SNS_PIPE_NUM] = {};
// Pipes pair up on slave devices: 0 and 1 on device 0, 2 and 3 on 1, 4 and 5 on 2, 6 and 7 on 3,
// and 8 and 9 back on device 0.
const HI_U32 g_Imx265SlaveBindDev[SNS_PIPE_NUM] = {0, 0, 1, 1, 2, 2, 3, 3, 0, 0};
const HI_U32 g_Imx265SlaveSensorModeTime[SNS_PIPE_NUM] = {0, 0, 1, 1, 2, 2, 3, 3, 0, 0};
// A single value for all pipes, holding whichever pipe last called cmos_set_image_mode;
// getSensorExposureRegister converts every pipe's exposure with it.
HI_U8 g_u8Imx265ImageMode = IMX265_MODE_ALLPIXEL;

// imx265_init writes every row of the table that matches the pipe's mode, in order.
const std::array<IMX265_REG_S, 212> imx265_2048x1554_crop_30fps = imx265Table(kImx265Mode0Rows);
const std::array<IMX265_REG_S, 213> imx265_1920x1080_crop_30fps = imx265Table(kImx265Mode1Rows);

namespace {

// The 7-bit bus address used by the I2C helpers.
constexpr int kImx265Addr = 0x10;
constexpr HI_U8 kImx265IspAddr = kImx265Addr << 1;  // the ISP takes the 8-bit form
constexpr SENSOR_ID kImx265Id = 265;
constexpr HI_U16 kImx265BlackLevel = 240;
// 0xFFFFF is 1,048,575, the largest frame length and shutter value the code lets through.
constexpr HI_U32 kImx265FullLinesMax = 0xFFFFF;  // 20-bit shutter
constexpr HI_U32 kImx265MinShutter = 8;
// 1024 is 1x in these gain units, so 16384 is 16x.
constexpr HI_U32 kImx265AgainMax = 16384;  // 16x

// -1 means the pipe's bus is not open; imx265_i2c_init opens it and imx265_i2c_exit closes it.
int g_fd[SNS_PIPE_NUM] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
std::atomic<bool> fdClosedSaid[SNS_PIPE_NUM];
// Set by imx265_standby and cleared by imx265_restart and imx265_exit. imx265_init skips the
// register table only while this flag and bInit are both set.
HI_BOOL g_bStandby[SNS_PIPE_NUM] = {};
// Filled by sensor_set_init. A zero here makes cmos_get_ae_default fall back to its own exposure
// or lines-per-500ms value. The white-balance arrays are passed to the AWB defaults as they are,
// zero included.
HI_U32 g_au32InitExposure[SNS_PIPE_NUM] = {};
HI_U32 g_au32LinesPer500ms[SNS_PIPE_NUM] = {};
HI_U16 g_au16InitWBGain[SNS_PIPE_NUM][3] = {};
HI_U16 g_au16SampleRgain[SNS_PIPE_NUM] = {};
HI_U16 g_au16SampleBgain[SNS_PIPE_NUM] = {};

// The register set the ISP writes each frame: shutter S (delay 0), gain code (delay 1).
constexpr SnsRegEntry kImx265Regs[] = {{0x308D, 0}, {0x308E, 0}, {0x308F, 0}, {0x3204, 1}, {0x3205, 1}};
// The order of kImx265Regs fixes the data slots: cmos_inttime_update fills slots 0 to 2 and
// cmos_gains_update fills slots 3 and 4, so the table and those indices must change together.
constexpr HI_U32 kImx265RegNum = sizeof kImx265Regs / sizeof kImx265Regs[0];

bool validPipe(VI_PIPE p) { return p >= 0 && p < SNS_PIPE_NUM; }

ISP_SNS_STATE_S *state(VI_PIPE p) { return snsState(g_pastImx265, p); }

const IMX265_VIDEO_MODE_TBL_S &modeOf(const ISP_SNS_STATE_S *s) {
    return g_astImx265ModeTbl[s->u8ImgMode <= IMX265_MODE_1080P ? s->u8ImgMode : IMX265_MODE_ALLPIXEL];
}

// ---- ISP callbacks

void imx265_init(VI_PIPE ViPipe);
void imx265_exit(VI_PIPE ViPipe);

// Puts the pipe back to all-pixel, linear mode with the standard frame length in both frame-length
// slots and clears both register sets; bInit false makes the next imx265_init write the full
// register table.
void sensor_global_init(VI_PIPE ViPipe) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER_VOID(s);
    s->bInit = HI_FALSE;
    s->bSyncInit = HI_FALSE;
    s->u8ImgMode = IMX265_MODE_ALLPIXEL;
    s->enWDRMode = WDR_MODE_NONE;
    s->u32FLStd = g_astImx265ModeTbl[IMX265_MODE_ALLPIXEL].u32VertiLines;
    s->au32FL[0] = s->u32FLStd;
    s->au32FL[1] = s->u32FLStd;
    memset(&s->astRegsInfo[0], 0, sizeof(ISP_SNS_REGS_INFO_S));
    memset(&s->astRegsInfo[1], 0, sizeof(ISP_SNS_REGS_INFO_S));
}

// Only 1920×1080 selects the 1080P mode; any other size falls to all-pixel. The global mode and
// bSyncInit change even when -2 reports that an initialised pipe already runs this mode.
HI_S32 cmos_set_image_mode(VI_PIPE ViPipe, ISP_CMOS_SENSOR_IMAGE_MODE_S *pstSensorImageMode) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER(pstSensorImageMode);
    SNS_CHECK_POINTER(s);
    const HI_U8 mode = pstSensorImageMode->u16Width == 1920 && pstSensorImageMode->u16Height == 1080
                           ? IMX265_MODE_1080P
                           : IMX265_MODE_ALLPIXEL;
    g_u8Imx265ImageMode = mode;
    s->bSyncInit = HI_FALSE;
    if (s->bInit && mode == s->u8ImgMode) return -2;  // nothing to do
    s->u8ImgMode = mode;
    return HI_SUCCESS;
}

// The mode is stored as given, with no range check.
HI_S32 cmos_set_wdr_mode(VI_PIPE ViPipe, HI_U8 u8Mode) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER(s);
    s->enWDRMode = static_cast<WDR_MODE_E>(u8Mode);
    return HI_SUCCESS;
}

// The structure is zeroed first, so every block whose key bit is not set below stays off.
HI_S32 cmos_get_isp_default(VI_PIPE ViPipe, ISP_CMOS_DEFAULT_S *pstDef) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER(pstDef);
    SNS_CHECK_POINTER(s);
    memset(pstDef, 0, sizeof *pstDef);
    ISP_CMOS_ALG_KEY_U &k = pstDef->unKey;
    k.bit1Drc = k.bit1Demosaic = k.bit1Gamma = k.bit1Sharpen = k.bit1Ldci = k.bit1Dpc = k.bit1Lsc = k.bit1Ge = 1;
    k.bit1AntiFalseColor = k.bit1BayerNr = k.bit1Ca = k.bit1Clut = k.bit1Wdr = k.bit1Awb = 1;
    pstDef->pstDrc = &g_stIspDrc;
    pstDef->pstDemosaic = &g_stIspDemosaic;
    pstDef->pstGamma = &g_stIspGamma;
    pstDef->pstSharpen = &g_stIspYuvSharpen;
    pstDef->pstLdci = &g_stIspLdci;
    pstDef->pstDpc = &g_stIspDpc;
    pstDef->pstLsc = &g_stIspLsc;
    pstDef->pstGe = &g_stIspGe;
    pstDef->pstAntiFalseColor = &g_stIspAntiFalseColor;
    pstDef->pstBayerNr = &g_stIspBayerNr;
    pstDef->pstCa = &g_stIspCa;
    pstDef->pstClut = &g_stIspClut;
    pstDef->pstWdr = &g_stIspWdr;
    pstDef->pstEdgeMark = &g_stIspEdgeMark;  // handed over without its flag
    pstDef->pstNoiseCalibration = &g_stIspNoiseCalibration;
    pstDef->stSensorMode.u32SensorID = kImx265Id;
    pstDef->stSensorMode.u8SensorMode = s->u8ImgMode;
    ISP_DNG_RAW_FORMAT_S &dng = pstDef->stSensorMode.stDngRawFormat;
    dng.u8BitsPerSample = 12;
    // 4095 is the largest 12-bit value, matching 12 bits per sample.
    dng.u32WhiteLevel = 4095;
    dng.stCfaRepeatPatternDim = {2, 2};
    const HI_U8 pattern[4] = {0, 1, 1, 2}, planes[3] = {0, 1, 2};
    memcpy(dng.au8CfaPattern, pattern, sizeof pattern);
    memcpy(dng.au8CfaPlaneColor, planes, sizeof planes);
    dng.stBlcRepeatDim = {2, 2};
    dng.stDefaultScale.u32DefaultScaleH = 1;
    dng.stDefaultScale.u32DefaultScaleV = 1;
    dng.enCfaLayout = 1;  // rectangular
    pstDef->pstDngColorParam = &g_stDngColorParam;
    return HI_SUCCESS;
}

// The same level goes to every entry, and bUpdate false tells the ISP it need not refresh it per
// frame.
HI_S32 cmos_get_isp_black_level(VI_PIPE ViPipe, ISP_CMOS_BLACK_LEVEL_S *pstBlackLevel) {
    SNS_CHECK_POINTER(pstBlackLevel);
    SNS_CHECK_POINTER(state(ViPipe));
    pstBlackLevel->bUpdate = HI_FALSE;
    for (HI_U16 &v : pstBlackLevel->au16BlackLevel) v = kImx265BlackLevel;
    return HI_SUCCESS;
}

// Hands the ISP the five-register table with the pipe's bus, the 8-bit address and the pipe's
// slave device, from which the ISP writes shutter and gain each frame.
HI_S32 cmos_get_sns_regs_info(VI_PIPE ViPipe, ISP_SNS_REGS_INFO_S *pstSnsRegsInfo) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER(pstSnsRegsInfo);
    SNS_CHECK_POINTER(s);
    snsRegsInfo(s, pstSnsRegsInfo, g_aunImx265BusInfo[ViPipe].s8I2cDev, kImx265IspAddr, 1, kImx265Regs,
                kImx265RegNum, g_Imx265SlaveBindDev[ViPipe]);
    return HI_SUCCESS;
}

// At 30 fps the factor fps/5 is 6, so the frame length and VS period grow sixfold (5 fps).
// Enabling also zeroes both gain registers. Disabling restores the mode's VS period and clears
// bSyncInit. A failed read of the slave attributes is only printed; the write is still attempted.
void cmos_set_pixel_detect(VI_PIPE ViPipe, HI_BOOL bEnable) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER_VOID(s);
    const IMX265_VIDEO_MODE_TBL_S &m = modeOf(s);
    const SLAVE_DEV dev = static_cast<SLAVE_DEV>(g_Imx265SlaveBindDev[ViPipe]);
    ISP_SLAVE_SNS_SYNC_S &sync = gstImx265Sync[ViPipe];
    HI_S32 ret = HI_MPI_ISP_GetSnsSlaveAttr(dev, &sync);
    if (ret != HI_SUCCESS) printf("Failed at %s: LINE: %d with %#x!\n", __FUNCTION__, __LINE__, ret);
    // Calibration runs the sensor at a fifth of its rate with no gain.
    s->u32FLStd = static_cast<HI_U32>(m.u32VertiLines * m.f32MaxFps / 5);
    sync.u32VsTime = static_cast<HI_U32>(m.u32InckPerVs * m.f32MaxFps / 5);
    if (bEnable) {
        imx265_write_register(ViPipe, 0x3204, 0x00);
        imx265_write_register(ViPipe, 0x3205, 0x00);
    } else {
        sync.u32VsTime = m.u32InckPerVs;
        s->bSyncInit = HI_FALSE;
    }
    ret = HI_MPI_ISP_SetSnsSlaveAttr(dev, &sync);
    if (ret != HI_SUCCESS) printf("Failed at %s: LINE: %d with %#x!\n", __FUNCTION__, __LINE__, ret);
}

// Keeps the ISP's current sensor white-balance gains in the pipe's state, copying as many entries
// as au32SensorWBGain holds.
HI_S32 cmos_get_sensor_awb_gain(VI_PIPE ViPipe, HI_U32 *pu32SensorAwbGain) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER(pu32SensorAwbGain);
    SNS_CHECK_POINTER(s);
    memcpy(s->au32SensorWBGain, pu32SensorAwbGain, sizeof s->au32SensorWBGain);
    return HI_SUCCESS;
}

// ---- AE callbacks

void cmos_get_ae_default(VI_PIPE ViPipe, AE_SENSOR_DEFAULT_S *pstAeSnsDft) {
    // The gain limits use 1024 as 1x, so both analogue and digital gains span 1x to 8x. The ISP
    // digital gain uses shift 8, so 256 is 1x and its target runs from 1x to 6x.
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER_VOID(pstAeSnsDft);
    SNS_CHECK_POINTER_VOID(s);
    pstAeSnsDft->u16FlickerFreq = 0;
    pstAeSnsDft->stIntTimeAccu = {AE_ACCURACY_LINEAR, 1, 0.221f};
    pstAeSnsDft->stAgainAccu = {AE_ACCURACY_TABLE, 1, 0};
    pstAeSnsDft->stDgainAccu = {AE_ACCURACY_TABLE, 1, 0};
    // A zero from sensor_set_init, or no call at all, gives 1,000,000.
    pstAeSnsDft->u32InitExposure = g_au32InitExposure[ViPipe] ? g_au32InitExposure[ViPipe] : 1000000;
    pstAeSnsDft->u32MaxAgain = 8192;
    pstAeSnsDft->u32MinAgain = 1024;
    pstAeSnsDft->u32MaxAgainTarget = pstAeSnsDft->u32MaxAgain;
    pstAeSnsDft->u32MinAgainTarget = pstAeSnsDft->u32MinAgain;
    pstAeSnsDft->u32MaxDgain = 8192;
    pstAeSnsDft->u32MinDgain = 1024;
    pstAeSnsDft->u32MaxDgainTarget = pstAeSnsDft->u32MaxDgain;
    pstAeSnsDft->u32MinDgainTarget = pstAeSnsDft->u32MinDgain;
    pstAeSnsDft->u32ISPDgainShift = 8;
    pstAeSnsDft->u32MinISPDgainTarget = 1 << 8;
    pstAeSnsDft->u32MaxISPDgainTarget = 6 << 8;
    const HI_U8 hist[4] = {13, 40, 96, 128};
    memcpy(pstAeSnsDft->au8HistThresh, hist, sizeof hist);
    pstAeSnsDft->u8AeCompensation = 56;
    pstAeSnsDft->stAERouteAttr.u32TotalNum = 0;
    pstAeSnsDft->enMaxIrisFNO = ISP_IRIS_F_NO_1_4;
    pstAeSnsDft->enMinIrisFNO = ISP_IRIS_F_NO_5_6;
    pstAeSnsDft->enAeExpMode = AE_EXP_HIGHLIGHT_PRIOR;
    pstAeSnsDft->stPirisAttr = gstPirisAttr;
    // For an unknown mode the generic fields above are already set, but the frame-timing fields
    // below are left as the caller had them.
    if (s->u8ImgMode > IMX265_MODE_1080P) {
        SNS_ERR_TRACE("NOT support this mode!\n");
        return;
    }
    const IMX265_VIDEO_MODE_TBL_S &m = g_astImx265ModeTbl[s->u8ImgMode];
    s->u32FLStd = m.u32VertiLines;
    pstAeSnsDft->u32FullLinesStd = s->u32FLStd;
    pstAeSnsDft->u32FullLines = s->au32FL[0];
    pstAeSnsDft->f32Fps = m.f32MaxFps;
    // For a mode of 1125 lines at 30 fps: 1,000,000 / 33,750 = 29.6, truncated to 29.
    pstAeSnsDft->u32HmaxTimes = static_cast<HI_U32>(1000000 / (m.u32VertiLines * m.f32MaxFps));
    // Half a second of lines: 1125 lines at 30 fps give 16,875.
    pstAeSnsDft->u32LinesPer500ms = g_au32LinesPer500ms[ViPipe]
                                        ? g_au32LinesPer500ms[ViPipe]
                                        : static_cast<HI_U32>(m.u32VertiLines * m.f32MaxFps / 2);
    pstAeSnsDft->u32MaxIntTime = s->au32FL[0] - 1;
    pstAeSnsDft->u32MinIntTime = kImx265MinShutter;
    pstAeSnsDft->u32MaxIntTimeTarget = 0xFFFF;
    pstAeSnsDft->u32MinIntTimeTarget = kImx265MinShutter;
}

// The checks reject zero, negative and NaN rates (through !(f32Fps > 0)), rates above the mode's
// maximum and frame lengths past 20 bits. From a 30 fps mode, 15 fps gives a ratio of 2, doubling
// both the VS period and the frame length. The VS period goes both to the sync structure and to
// the register set the ISP uses.
void cmos_fps_set(VI_PIPE ViPipe, HI_FLOAT f32Fps, AE_SENSOR_DEFAULT_S *pstAeSnsDft) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER_VOID(pstAeSnsDft);
    SNS_CHECK_POINTER_VOID(s);
    const IMX265_VIDEO_MODE_TBL_S &m = modeOf(s);
    printf("#### f32maxFps = %f ####\n", m.f32MaxFps);
    printf("#### f32Fps = %f ####\n", f32Fps);
    if (!(f32Fps > 0) || f32Fps > m.f32MaxFps ||
        static_cast<double>(m.u32VertiLines) * m.f32MaxFps / f32Fps > kImx265FullLinesMax) {
        SNS_ERR_TRACE("Not support Fps: %f\n", f32Fps);
        return;
    }
    const double ratio = static_cast<double>(m.f32MaxFps) / f32Fps;
    const HI_U32 vsTime = static_cast<HI_U32>(m.u32InckPerVs * ratio);
    gstImx265Sync[ViPipe].u32VsTime = vsTime;
    s->astRegsInfo[0].stSlvSync.u32SlaveVsTime = vsTime;
    s->u32FLStd = static_cast<HI_U32>(m.u32VertiLines * ratio);
    s->au32FL[0] = s->u32FLStd;
    pstAeSnsDft->f32Fps = f32Fps;
    pstAeSnsDft->u32FullLinesStd = s->u32FLStd;
    pstAeSnsDft->u32FullLines = s->u32FLStd;
    pstAeSnsDft->u32MaxIntTime = s->u32FLStd - 1;
    pstAeSnsDft->u32HmaxTimes = static_cast<HI_U32>(1000000 / (f32Fps * s->u32FLStd));
}

// Stretches only the current frame length (au32FL[0]), not u32FLStd. The VS period is lines times
// INCK per line, capped at the 32-bit maximum before the cast.
void cmos_slow_framerate_set(VI_PIPE ViPipe, HI_U32 u32FullLines, AE_SENSOR_DEFAULT_S *pstAeSnsDft) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER_VOID(pstAeSnsDft);
    SNS_CHECK_POINTER_VOID(s);
    const HI_U32 lines = std::min(u32FullLines, kImx265FullLinesMax);
    s->au32FL[0] = lines;
    const double vs = std::min<double>(lines * static_cast<double>(modeOf(s).f32InckPerHs), 0xFFFFFFFFu);
    gstImx265Sync[ViPipe].u32VsTime = static_cast<HI_U32>(vs);
    s->astRegsInfo[0].stSlvSync.u32SlaveVsTime = static_cast<HI_U32>(vs);
    pstAeSnsDft->u32FullLines = lines;
    pstAeSnsDft->u32MaxIntTime = lines - 20;
}

// Signed 64-bit arithmetic keeps an integration time longer than the frame from wrapping; it goes
// negative and is raised to 8. The last clamp keeps the shutter below the frame length. Example:
// frame 1125, time 100 gives 1025 = 0x401, so slots 0 to 2 get 0x01, 0x04 and 0x00.
void cmos_inttime_update(VI_PIPE ViPipe, HI_U32 u32IntTime) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER_VOID(s);
    // The sensor counts the shutter from the frame end: exposure lines = frame length - S.
    const long long fl = s->au32FL[0];
    long long shutter = fl - static_cast<long long>(u32IntTime);
    shutter = std::min<long long>(shutter, kImx265FullLinesMax);
    shutter = std::max<long long>(shutter, kImx265MinShutter);
    shutter = std::min<long long>(shutter, fl - 1);
    const HI_U32 v = static_cast<HI_U32>(shutter);
    ISP_I2C_DATA_S *d = s->astRegsInfo[0].astI2cData;
    d[0].u32Data = v & 0xFF;
    d[1].u32Data = (v >> 8) & 0xFF;
    d[2].u32Data = (v >> 16) & 0x0F;
}

// Only nine bits of the code reach the sensor: bits 0 to 7 go to 0x3204 and bit 8 to 0x3205. The
// digital gain is ignored.
void cmos_gains_update(VI_PIPE ViPipe, HI_U32 u32Again, HI_U32 /*u32Dgain*/) {
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER_VOID(s);
    ISP_I2C_DATA_S *d = s->astRegsInfo[0].astI2cData;
    d[3].u32Data = u32Again & 0xFF;
    d[4].u32Data = (u32Again >> 8) & 0x01;
}

// Example: 2048 (2x) gives 200·log10(2) = 60.2, stored as 60. The 16x cap gives 240, which fits
// the nine-bit code written by cmos_gains_update.
void cmos_again_calc_table(VI_PIPE ViPipe, HI_U32 *pu32AgainLin, HI_U32 *pu32AgainDb) {
    SNS_CHECK_POINTER_VOID(pu32AgainLin);
    SNS_CHECK_POINTER_VOID(pu32AgainDb);
    SNS_CHECK_POINTER_VOID(state(ViPipe));
    if (*pu32AgainLin > kImx265AgainMax) *pu32AgainLin = kImx265AgainMax;
    // 0.1 dB steps; below 1x (which the AE never asks) there is no gain to set.
    *pu32AgainDb = *pu32AgainLin > 1024 ? static_cast<HI_U32>(200 * log10(*pu32AgainLin / 1024.0)) : 0;
}

// The linear value is left as asked; only the dB value is fixed.
void cmos_dgain_calc_table(VI_PIPE ViPipe, HI_U32 *pu32DgainLin, HI_U32 *pu32DgainDb) {
    SNS_CHECK_POINTER_VOID(pu32DgainLin);
    SNS_CHECK_POINTER_VOID(pu32DgainDb);
    SNS_CHECK_POINTER_VOID(state(ViPipe));
    *pu32DgainDb = 1;  // the sensor's digital gain is not used
}

// ---- AWB callbacks

HI_S32 cmos_get_awb_default(VI_PIPE ViPipe, AWB_SENSOR_DEFAULT_S *pstAwbSnsDft) {
    // Zeroed first, so the initial and sample gains are zero unless sensor_set_init supplied them.
    SNS_CHECK_POINTER(pstAwbSnsDft);
    SNS_CHECK_POINTER(state(ViPipe));
    memset(pstAwbSnsDft, 0, sizeof *pstAwbSnsDft);
    pstAwbSnsDft->u16WbRefTemp = kImx265WbRefTemp;
    memcpy(pstAwbSnsDft->au16GainOffset, kImx265StaticWb, sizeof kImx265StaticWb);
    memcpy(pstAwbSnsDft->as32WbPara, kImx265WbPara, sizeof kImx265WbPara);
    pstAwbSnsDft->stCcm = g_stAwbCcm_NormalLens;
    pstAwbSnsDft->stAgcTbl = g_stAwbAgcTable;
    pstAwbSnsDft->u16InitRgain = g_au16InitWBGain[ViPipe][0];
    pstAwbSnsDft->u16InitGgain = g_au16InitWBGain[ViPipe][1];
    pstAwbSnsDft->u16InitBgain = g_au16InitWBGain[ViPipe][2];
    pstAwbSnsDft->u16SampleRgain = g_au16SampleRgain[ViPipe];
    pstAwbSnsDft->u16SampleBgain = g_au16SampleBgain[ViPipe];
    return HI_SUCCESS;
}

HI_S32 cmos_get_awb_spec_default(VI_PIPE ViPipe, AWB_SPEC_SENSOR_DEFAULT_S *pstAwbSpecSnsDft) {
    SNS_CHECK_POINTER(pstAwbSpecSnsDft);
    SNS_CHECK_POINTER(state(ViPipe));
    pstAwbSpecSnsDft->pstWbZone = &g_SpecAWBFactTbl;
    pstAwbSpecSnsDft->pstSpecKelvin = &g_SpecKCAWBCaaTblControl;
    return HI_SUCCESS;
}

// ---- sensor object

HI_S32 sensor_register_callback(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, ALG_LIB_S *pstAwbLib) {
    SNS_CHECK_POINTER(pstAeLib);
    SNS_CHECK_POINTER(pstAwbLib);
    const HI_S32 ret = snsStateAlloc(g_pastImx265, ViPipe);
    if (ret != HI_SUCCESS) return ret;
    ISP_SENSOR_REGISTER_S isp{};
    isp.stSnsExp = {imx265_init,           imx265_exit,           sensor_global_init,     cmos_set_image_mode,
                    cmos_set_wdr_mode,     cmos_get_isp_default,  cmos_get_isp_black_level, cmos_get_sns_regs_info,
                    cmos_set_pixel_detect, cmos_get_sensor_awb_gain};
    AE_SENSOR_REGISTER_S ae{};
    ae.stSnsExp = {cmos_get_ae_default,   cmos_fps_set,          cmos_slow_framerate_set, cmos_inttime_update,
                   cmos_gains_update,     cmos_again_calc_table, cmos_dgain_calc_table,   nullptr,
                   nullptr};
    AWB_SENSOR_REGISTER_S awb{};
    awb.stSnsExp = {cmos_get_awb_default, cmos_get_awb_spec_default};
    return snsRegister(ViPipe, pstAeLib, pstAwbLib, kImx265Id, &isp, &ae, &awb);
}

// The state is freed only after the SDK accepted the unregistration.
HI_S32 sensor_unregister_callback(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, ALG_LIB_S *pstAwbLib) {
    SNS_CHECK_POINTER(pstAeLib);
    SNS_CHECK_POINTER(pstAwbLib);
    const HI_S32 ret = snsUnregister(ViPipe, pstAeLib, pstAwbLib, kImx265Id);
    if (ret != HI_SUCCESS) return ret;
    snsStateFree(g_pastImx265, ViPipe);
    return HI_SUCCESS;
}

// Only the I2C device number is taken, and it counts from the next imx265_i2c_init.
HI_S32 imx265_set_bus_info(VI_PIPE ViPipe, ISP_SNS_COMMBUS_U unSNSBusInfo) {
    if (!validPipe(ViPipe)) return HI_FAILURE;
    g_aunImx265BusInfo[ViPipe].s8I2cDev = unSNSBusInfo.s8I2cDev;
    return HI_SUCCESS;
}

// Register 0x3000 = 1 puts the sensor in standby. The flag lets imx265_init keep the loaded
// register table.
void imx265_standby(VI_PIPE ViPipe) {
    if (!validPipe(ViPipe)) return;
    imx265_write_register(ViPipe, 0x3000, 0x01);
    g_bStandby[ViPipe] = HI_TRUE;
}

void imx265_restart(VI_PIPE ViPipe) {
    if (!validPipe(ViPipe)) return;
    imx265_write_register(ViPipe, 0x3000, 0x00);
    g_bStandby[ViPipe] = HI_FALSE;
}

// Any other value writes nothing.
void imx265_mirror_flip(VI_PIPE ViPipe, ISP_SNS_MIRRORFLIP_TYPE_E eSnsMirrorFlip) {
    // Read-out direction: bit 1 mirrors, bit 0 flips.
    switch (eSnsMirrorFlip) {
        case ISP_SNS_NORMAL: imx265_write_register(ViPipe, 0x300E, 0x00); break;
        case ISP_SNS_MIRROR: imx265_write_register(ViPipe, 0x300E, 0x02); break;
        case ISP_SNS_FLIP: imx265_write_register(ViPipe, 0x300E, 0x01); break;
        case ISP_SNS_MIRROR_FLIP: imx265_write_register(ViPipe, 0x300E, 0x03); break;
        default: break;
    }
}

// Must come before the AE and AWB defaults are fetched, since those read these arrays; zero fields
// fall back as cmos_get_ae_default shows.
HI_S32 sensor_set_init(VI_PIPE ViPipe, ISP_INIT_ATTR_S *pstInitAttr) {
    SNS_CHECK_POINTER(pstInitAttr);
    if (!validPipe(ViPipe)) return HI_FAILURE;
    g_au32InitExposure[ViPipe] = pstInitAttr->u32Exposure;
    g_au32LinesPer500ms[ViPipe] = pstInitAttr->u32LinesPer500ms;
    g_au16InitWBGain[ViPipe][0] = pstInitAttr->u16WBRgain;
    g_au16InitWBGain[ViPipe][1] = pstInitAttr->u16WBGgain;
    g_au16InitWBGain[ViPipe][2] = pstInitAttr->u16WBBgain;
    g_au16SampleRgain[ViPipe] = pstInitAttr->u16SampleRgain;
    g_au16SampleBgain[ViPipe] = pstInitAttr->u16SampleBgain;
    return HI_SUCCESS;
}

// ---- start and exit

void imx265_init(VI_PIPE ViPipe) {
    // The table write is skipped only for a pipe in standby that was already initialised, checked
    // again after 10 ms. A nonzero slave VS time left by cmos_fps_set or cmos_slow_framerate_set
    // survives a restart; otherwise the mode's period is used. The sensor leaves standby only
    // after the sync generator runs, then waits 100 ms before the last writes.
    ISP_SNS_STATE_S *s = state(ViPipe);
    SNS_CHECK_POINTER_VOID(s);
    const SLAVE_DEV dev = static_cast<SLAVE_DEV>(g_Imx265SlaveBindDev[ViPipe]);
    // The sync generator stays off while the sensor is set up.
    snsSlaveSyncStop(dev, &gstImx265Sync[ViPipe], g_Imx265SlaveSensorModeTime[ViPipe]);
    imx265_i2c_init(ViPipe);
    const auto standbyAndInit = [&] { return g_bStandby[ViPipe] && s->bInit; };
    if (!standbyAndInit()) {
        usleep(10 * 1000);
        if (!standbyAndInit()) {
            if (s->u8ImgMode == IMX265_MODE_1080P) {
                for (const IMX265_REG_S &r : imx265_1920x1080_crop_30fps) imx265_write_register(ViPipe, r.u16Addr, r.u16Data);
            } else {
                for (const IMX265_REG_S &r : imx265_2048x1554_crop_30fps) imx265_write_register(ViPipe, r.u16Addr, r.u16Data);
            }
        }
    }
    const IMX265_VIDEO_MODE_TBL_S &m = modeOf(s);
    const HI_U32 vs = s->astRegsInfo[0].stSlvSync.u32SlaveVsTime;
    snsSlaveSyncSet(dev, &gstImx265Sync[ViPipe], static_cast<HI_U32>(m.f32InckPerHs), vs ? vs : m.u32InckPerVs, 4);
    usleep(10 * 1000);
    imx265_write_register(ViPipe, 0x3000, 0x00);  // leave standby
    usleep(100 * 1000);
    imx265_write_register(ViPipe, 0x300A, 0x01);
    imx265_write_register(ViPipe, 0x300B, 0x00);
    // Every start ends in mirror plus flip (0x300E = 0x03), whatever was set before.
    imx265_mirror_flip(ViPipe, ISP_SNS_MIRROR_FLIP);
    printf("IMX265 %s init succuss!\n", m.pszModeName);
    s->bInit = HI_TRUE;
}

// Clearing the standby flag makes the next imx265_init write the full register table again.
void imx265_exit(VI_PIPE ViPipe) {
    if (!validPipe(ViPipe)) return;
    imx265_i2c_exit(ViPipe);
    g_bStandby[ViPipe] = HI_FALSE;
}

}  // namespace

// Positional: the order must match the fields of ISP_SNS_OBJ_S.
ISP_SNS_OBJ_S stSnsImx265Obj = {sensor_register_callback, sensor_unregister_callback, imx265_set_bus_info,
                                imx265_standby,           imx265_restart,             imx265_mirror_flip,
                                imx265_write_register,    imx265_read_register,       sensor_set_init};

// Opens the bus named by g_aunImx265BusInfo, so imx265_set_bus_info has to come first to change
// it.
int imx265_i2c_init(VI_PIPE ViPipe) {
    if (!validPipe(ViPipe)) return HI_FAILURE;
    return snsI2cOpen(&g_fd[ViPipe], static_cast<unsigned>(g_aunImx265BusInfo[ViPipe].s8I2cDev), -1);
}

int imx265_i2c_exit(VI_PIPE ViPipe) {
    if (!validPipe(ViPipe)) return HI_FAILURE;
    snsI2cClose(&g_fd[ViPipe], &fdClosedSaid[ViPipe]);
    return HI_SUCCESS;
}

HI_S32 imx265_write_register(VI_PIPE ViPipe, HI_U32 u32Addr, HI_U32 u32Data) {
    if (!validPipe(ViPipe)) return HI_FAILURE;
    return snsI2cWrite(g_fd[ViPipe], kImx265Addr, true, u32Addr, u32Data);
}

// A negative result is taken as failure by getSensorExposureRegister; an invalid pipe gives
// HI_FAILURE.
HI_S32 imx265_read_register(VI_PIPE ViPipe, HI_U32 u32Addr) {
    if (!validPipe(ViPipe)) return HI_FAILURE;
    return snsI2cRead(g_fd[ViPipe], kImx265Addr, u32Addr, "imx265", &fdClosedSaid[ViPipe]);
}

// The factor is microseconds per line and the sum is divided by 1000 for milliseconds. The mode
// comes from the global, not from the pipe. Example, 1080P with shutter 1025: (100 × 29.63 +
// 13.73) / 1000 ≈ 2.98 ms. A gain code of 60 gives 10^0.3 ≈ 2.0. Any failed read returns -1 before
// either output is written.
int getSensorExposureRegister(VI_PIPE ViPipe, double *expTimeMs, double *gain) {
    SNS_CHECK_POINTER(expTimeMs);
    SNS_CHECK_POINTER(gain);
    const HI_U32 regs[5] = {0x308D, 0x308E, 0x308F, 0x3204, 0x3205};
    int v[5];
    for (int i = 0; i < 5; ++i)
        if ((v[i] = imx265_read_register(ViPipe, regs[i])) < 0) return -1;
    // Bits 16 and up of the shutter come from 0x308F as read, without the four-bit mask that
    // cmos_inttime_update applies when writing.
    const int shutter = v[0] | v[1] << 8 | v[2] << 16;
    const int code = v[3] | v[4] << 8;
    if (g_u8Imx265ImageMode == IMX265_MODE_1080P)
        *expTimeMs = ((1125 - shutter) * 29.62962962962963 + 13.73) / 1000;
    else
        *expTimeMs = ((1576 - shutter) * 21.144781144781145 + 13.73) / 1000;
    *gain = pow(10, code / 200.0);
    return 0;
}

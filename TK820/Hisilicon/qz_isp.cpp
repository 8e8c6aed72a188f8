// The ISP of each VI pipe: bring-up, run thread, shutdown, and exposure control. The band pipes are
// plain measuring channels (almost every module bypassed, white balance off); the colour pipe gets
// the full colour pipeline.
#include "Hisilicon/qz_isp.h"

#include <sys/prctl.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Hisilicon/qz_video.h"
#include "logger/logger.h"
#include "sony_imx265/imx265.h"
#include "sony_imx577/imx577.h"
#include "util/zel_clock.h"

// Each pipe is brought up by QZ_ISP_initIsp in a fixed order: sensor and AE/AWB registration, ISP
// memory and init, public attributes, module bypass, statistics and white balance, a run thread,
// then AE limits and route, and for pipe 0 gamma, colour matrices and the sensor's slave switch.
// QZ_ISP_CloseIsp exits the ISP, joins the thread only when g_IspRunning says one started, and
// unregisters with descriptors rebuilt by the same helpers. The exposure functions read a pipe's
// attributes, change only their own fields and write them back; setExposureMode updates the shared
// exposureMode only when every pipe of kExposurePipes accepted the change.
int exposureMode = 0;
pthread_t g_IspPid[VI_MAX_PIPE_NUM];

namespace {

// Whether g_IspPid holds a thread to join: a failed creation leaves nothing to join.
bool g_IspRunning[VI_MAX_PIPE_NUM];

// Pipe 0 is the colour pipe: it selects the IMX577 driver, the full module set, white balance and
// the 4056x3040 attributes; every other pipe number is handled as a band pipe.
constexpr VI_PIPE kRgbPipe = 0;
// The pipes setExposureMode switches; pipe 1 is not among them, so its exposure mode is never
// changed by that function.
constexpr VI_PIPE kExposurePipes[] = {0, 2, 3, 4, 5, 6};

constexpr HI_U64 kRgbModuleKey = 0x10020;               // dehaze and sharpen bypassed
constexpr HI_U64 kBandModuleKey = 0xFFFFFFFFFCE7BFB6ull;  // all but ISP digital gain, DPC, WB gain, CSC, AE statistics

// Only the window and sensor size differ between the two attribute sets built from this; frame
// rate, Bayer order and WDR mode are the same for both.
ISP_PUB_ATTR_S pubAttr(HI_U32 w, HI_U32 h) {
    ISP_PUB_ATTR_S a{};
    a.stWndRect = {0, 0, w, h};
    a.stSnsSize = {w, h};
    a.f32FrameRate = 30.0f;
    a.enBayer = BAYER_RGGB;
    a.enWDRMode = WDR_MODE_NONE;
    a.u8SnsMode = 0;
    return a;
}
const ISP_PUB_ATTR_S ISP_PUB_ATTR_RGB_SENSOR_IMAGE = pubAttr(4056, 3040);
const ISP_PUB_ATTR_S ISP_PUB_ATTR_SPEC_SENSOR_IMAGE = pubAttr(2048, 1536);

// The library id is the pipe number, so each pipe gets its own AE instance; QZ_ISP_CloseIsp
// rebuilds the identical descriptor to unregister it.
ALG_LIB_S aeLib(VI_PIPE p) {
    ALG_LIB_S l{};
    l.s32Id = p;
    snprintf(l.acLibName, sizeof l.acLibName, "%s", HI_AE_LIB_NAME);
    return l;
}

ALG_LIB_S awbLib(VI_PIPE p) {
    ALG_LIB_S l{};
    l.s32Id = p;
    snprintf(l.acLibName, sizeof l.acLibName, "%s", HI_AWB_LIB_NAME);
    return l;
}

// QZ_ISP_CloseIsp must pick the same object here that QZ_ISP_initIsp registered, or the wrong
// driver is unregistered.
ISP_SNS_OBJ_S *sensorObj(VI_PIPE p) { return p == kRgbPipe ? &stSnsImx577Obj : &stSnsImx265Obj; }

using Ccm = std::array<HI_U16, CCM_MATRIX_SIZE>;
// Colour matrices for the four colour temperatures QZ_ISP_setCCM loads, in table order 6500, 5000,
// 4000, 2800.
constexpr Ccm ccm_6500 = {0x01D9, 0x808B, 0x804E, 0x8071, 0x01C3, 0x8052, 0x802A, 0x812B, 0x0255};
constexpr Ccm ccm_5000 = {0x01DC, 0x80BF, 0x801D, 0x806E, 0x0193, 0x8025, 0x8027, 0x8173, 0x029A};
constexpr Ccm ccm_4000 = {0x020B, 0x809B, 0x8070, 0x8066, 0x01CC, 0x8066, 0x0001, 0x8108, 0x0207};
constexpr Ccm ccm_2800 = {0x020E, 0x80E2, 0x802C, 0x8078, 0x0197, 0x801F, 0x8014, 0x8175, 0x0289};

// One saturation value per ISO strength step, copied whole into the automatic saturation table of
// the colour pipe.
constexpr std::array<HI_U8, ISP_AUTO_ISO_STRENGTH_NUM> au8situration = {80, 80, 80, 80, 80, 80, 80, 68,
                                                                       59, 56, 56, 56, 56, 56, 56, 56};

// The AE's steering by pipe: the colour pipe meters darker and moves less than the band pipes.
struct AeTuning {
    HI_U16 histRatioSlope;
    HI_U8 maxHistOffset, tolerance, compensation;
};
// Field order is slope, maximum offset, tolerance, compensation: the colour pipe has a quarter of
// the band slope, offset 80 instead of 255, tolerance 4 instead of 32 and compensation 90 instead
// of 140.
constexpr AeTuning kRgbAe = {256, 80, 4, 90};
constexpr AeTuning kBandAe = {1024, 255, 32, 140};
// Pipe 6 differs from pipes 2 to 5 only in a slope of half theirs.
constexpr AeTuning kBand6Ae = {512, 255, 32, 140};

// Both wrappers log the failing pipe and pass the platform result through unchanged.
HI_S32 getExposure(VI_PIPE p, ISP_EXPOSURE_ATTR_S *e) {
    const HI_S32 rc = HI_MPI_ISP_GetExposureAttr(p, e);
    if (rc != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "pipe = %d HI_MPI_ISP_GetExposureAttr error!\n", p);
    return rc;
}

HI_S32 setExposure(VI_PIPE p, const ISP_EXPOSURE_ATTR_S *e) {
    const HI_S32 rc = HI_MPI_ISP_SetExposureAttr(p, e);
    if (rc != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "pipe = %d HI_MPI_ISP_SetExposureAttr error!\n", p);
    return rc;
}

// v x scale as the unsigned value the platform takes; false when it does not convert (negative,
// not a number, beyond 32 bits), where the plain cast would be undefined.
bool scaled(double v, double scale, HI_U32 *out) {
    // Example: 33.5 ms x 1000 gives 33500 µs; -1 fails the s >= 0 test, and so does NaN, since
    // every comparison with NaN is false, which is why the test is written negated.
    const double s = v * scale;
    if (!(s >= 0) || s >= 4294967296.0) return false;
    *out = static_cast<HI_U32>(s);
    return true;
}

}  // namespace

// The pipe number is copied once at start; HI_MPI_ISP_Run then blocks until that pipe's ISP exits,
// which is what the join in QZ_ISP_CloseIsp waits for.
void *ISP_Run_Thread(void *arg) {
    const VI_PIPE p = *static_cast<VI_PIPE *>(arg);
    char name[16];
    // prctl names are limited to 16 bytes with the terminator; snprintf truncates to that size
    // instead of overflowing.
    snprintf(name, sizeof name, "ISP_Run%d", p);
    prctl(PR_SET_NAME, name);
    kx_printf(KX_LOG_WARNIG, "ISP_Run_Thread pipe %d start\n", p);
    const HI_S32 rc = HI_MPI_ISP_Run(p);
    if (rc != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "HI_MPI_ISP_Run failed with 0x%x!\n", static_cast<unsigned>(rc));
    return nullptr;
}

// Starting from the current attributes keeps every field not set here; the ranges are the same for
// all pipes and only the four steering fields depend on the pipe. The set is attempted even when
// the get failed, and the get's error wins in the result.
HI_S32 QZ_ISP_InitAEPara(VI_PIPE p) {
    ISP_EXPOSURE_ATTR_S e{};
    HI_S32 rc = getExposure(p, &e);
    // Ranges are written max then min: exposure 10 to 4000 µs, analog gain x1 to x10 in the x1024
    // scale QZ_ISP_setExposurePara also uses, digital and ISP digital gain pinned at x1.
    e.stAuto.stExpTimeRange = {4000, 10};
    e.stAuto.stAGainRange = {10240, 1024};
    e.stAuto.stDGainRange = {1024, 1024};
    e.stAuto.stISPDGainRange = {1024, 1024};
    e.stAuto.enAEStrategyMode = AE_EXP_HIGHLIGHT_PRIOR;
    const AeTuning *t = nullptr;
    if (p == kRgbPipe) t = &kRgbAe;
    else if (p >= 2 && p <= 5) t = &kBandAe;
    else if (p == 6) t = &kBand6Ae;
    // Pipe 1 and pipes above 6 match no branch and keep the steering fields they had.
    if (t != nullptr) {
        e.stAuto.u16HistRatioSlope = t->histRatioSlope;
        e.stAuto.u8MaxHistOffset = t->maxHistOffset;
        e.stAuto.u8Tolerance = t->tolerance;
        e.stAuto.u8Compensation = t->compensation;
    }
    const HI_S32 set = setExposure(p, &e);
    return rc != HI_SUCCESS ? rc : set;
}

// The seven nodes replace whatever the get returned and the get's result is not checked; only the
// set's result is returned. Each node pairs a time with a gain: time rises to 1000 at x1, gain
// doubles to x2, time rises to 3000, gain to x4, time to 4000, then gain up to x16.
HI_S32 QZ_ISP_setAERoute(VI_PIPE p) {
    ISP_AE_ROUTE_S route{};
    HI_MPI_ISP_GetAERouteAttr(p, &route);
    constexpr HI_U32 kNodes[7][2] = {{100, 1024}, {1000, 1024}, {1000, 2048}, {3000, 2048}, {3000, 4096}, {4000, 4096}, {4000, 16384}};
    route.u32TotalNum = 7;
    for (int i = 0; i < 7; ++i) route.astRouteNode[i] = {kNodes[i][0], kNodes[i][1], ISP_IRIS_F_NO_22_0, 1};
    return HI_MPI_ISP_SetAERouteAttr(p, &route);
}

// Stops without setting when the current gamma cannot be read; called only for pipe 0.
HI_S32 QZ_ISP_setGammaAttr(VI_PIPE p) {
    ISP_GAMMA_ATTR_S g{};
    HI_S32 rc = HI_MPI_ISP_GetGammaAttr(p, &g);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "pipe = %d HI_MPI_ISP_GetGammaAttr error!\n", p);
        return rc;
    }
    g.bEnable = HI_TRUE;
    g.enCurveType = ISP_GAMMA_CURVE_SRGB;
    rc = HI_MPI_ISP_SetGammaAttr(p, &g);
    if (rc != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "pipe = %d HI_MPI_ISP_SetGammaAttR error!\n", p);
    return rc;
}

// ISO and colour-temperature interpolation are turned off before the four tables are loaded; the
// platform results are ignored and 0 is always returned.
HI_S32 QZ_ISP_setCCM(VI_PIPE p) {
    ISP_COLORMATRIX_ATTR_S c{};
    HI_MPI_ISP_GetCCMAttr(p, &c);
    c.stAuto.bISOActEn = HI_FALSE;
    c.stAuto.bTempActEn = HI_FALSE;
    const std::pair<HI_U16, const Ccm *> tabs[4] = {{6500, &ccm_6500}, {5000, &ccm_5000}, {4000, &ccm_4000}, {2800, &ccm_2800}};
    c.stAuto.u16CCMTabNum = 4;
    for (int i = 0; i < 4; ++i) {
        c.stAuto.astCCMTab[i].u16ColorTemp = tabs[i].first;
        // sizeof(Ccm) is the whole array of CCM_MATRIX_SIZE 16-bit entries, so each table's
        // coefficients are copied in one step.
        memcpy(c.stAuto.astCCMTab[i].au16CCM, tabs[i].second->data(), sizeof(Ccm));
    }
    HI_MPI_ISP_SetCCMAttr(p, &c);
    ISP_SATURATION_ATTR_S s{};
    HI_MPI_ISP_GetSaturationAttr(p, &s);
    memcpy(s.stAuto.au8Sat, au8situration.data(), au8situration.size());
    HI_MPI_ISP_SetSaturationAttr(p, &s);
    return 0;
}

HI_S32 QZ_ISP_initIsp(HI_S32 s32Index, vi_info *pstViInfo) {
    if (pstViInfo == nullptr) return -1;
    const VI_PIPE p = pstViInfo->pipeId;
    // The pipe indexes g_IspPid and g_IspRunning, so it is range-checked before anything is
    // registered.
    if (p < 0 || p >= VI_MAX_PIPE_NUM) return -1;
    const bool rgb = p == kRgbPipe;
    HI_S32 result = 0;
    ISP_SNS_OBJ_S *obj = sensorObj(p);
    ALG_LIB_S ae = aeLib(p), awb = awbLib(p);
    // Sensor callbacks and the AE/AWB libraries are bound to the pipe before MemInit and Init;
    // these failures are only logged.
    if (obj->pfnRegisterCallback(p, &ae, &awb) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "register sensor failed!\n");
    ISP_SNS_COMMBUS_U bus{};
    // The caller's index becomes the I2C bus the sensor driver talks over.
    bus.s8I2cDev = static_cast<HI_S8>(s32Index);
    obj->pfnSetBusInfo(p, bus);
    if (HI_MPI_AE_Register(p, &ae) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "register ae failed!\n");
    if (HI_MPI_AWB_Register(p, &awb) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "register awb failed!\n");
    // The only failure that ends the bring-up, returned before any thread exists.
    if (const HI_S32 rc = HI_MPI_ISP_MemInit(p); rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_ISP_MemInit failed! 0x%x\n", static_cast<unsigned>(rc));
        return -1;
    }
    if (HI_MPI_ISP_SetPubAttr(p, rgb ? &ISP_PUB_ATTR_RGB_SENSOR_IMAGE : &ISP_PUB_ATTR_SPEC_SENSOR_IMAGE) != HI_SUCCESS)
        kx_printf(KX_LOG_ERROR, "HI_MPI_ISP_SetPubAttr failed!\n");
    if (HI_MPI_ISP_Init(p) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "HI_MPI_ISP_Init failed!\n");

    ISP_MODULE_CTRL_U mod{};
    mod.u64Key = rgb ? kRgbModuleKey : kBandModuleKey;
    if (HI_MPI_ISP_SetModuleControl(p, &mod) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "HI_MPI_ISP_SetModuleControl failed!\n");

    ISP_STATISTICS_CFG_S stat{};
    if (HI_MPI_ISP_GetStatisticsConfig(p, &stat) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "HI_MPI_ISP_GetStatisticsConfig failed!\n");
    // For band pipes the low twelve bits of the statistics key are cleared and replaced with 0x33;
    // the bits above keep the platform's value.
    if (!rgb) {
        // AE statistics only: the band pipes have no white balance, focus, dehaze or MG to feed.
        stat.unKey.u64Key = (stat.unKey.u64Key & ~0xFFFull) | 0x33;  // FE and BE AE, global and local
    }
    // Applies to both pipe kinds: every zone weight becomes 1.
    memset(stat.stAECfg.au8Weight, 1, sizeof stat.stAECfg.au8Weight);  // uniform metering
    if (HI_MPI_ISP_SetStatisticsConfig(p, &stat) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "HI_MPI_ISP_SetStatisticsConfig failed!\n");

    ISP_WB_ATTR_S wb{};
    HI_MPI_ISP_GetWBAttr(p, &wb);
    // A failure here is one of the three that make the result -1, while the bring-up continues.
    wb.bByPass = rgb ? HI_FALSE : HI_TRUE;
    if (HI_MPI_ISP_SetWBAttr(p, &wb) != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_ISP_SetWBAttr failed!\n");
        result = -1;
    }

    // The thread reads the pipe number from the VI configuration, which outlives it.
    g_IspRunning[p] = pthread_create(&g_IspPid[p], nullptr, ISP_Run_Thread, &pstViInfo->pipeId) == 0;
    // g_IspRunning records whether creation succeeded, so QZ_ISP_CloseIsp joins only a thread that
    // exists.
    if (!g_IspRunning[p]) {
        kx_printf(KX_LOG_ERROR, "create isp running thread failed!\n");
        result = -1;
    }

    // AE parameters and route are applied after the run thread started; their results do not
    // affect the return value.
    QZ_ISP_InitAEPara(p);
    QZ_ISP_setAERoute(p);
    if (rgb) {
        QZ_ISP_setGammaAttr(p);
        QZ_ISP_setCCM(p);
        // The sensor starts as its own master; it follows the slave-sync output once the ISP has it
        // running.
        zelSleepMs(2000);
        // Bringing up pipe 0 therefore blocks the caller for at least two seconds before this
        // switch.
        imx577_slave_mode(p);
    }
    return result;
}

// The pipe comes from s32Index; pstViInfo, when given, only chooses the sensor object, so both
// must name the same pipe for the right driver to be unregistered.
HI_S32 QZ_ISP_CloseIsp(HI_S32 s32Index, vi_info *pstViInfo) {
    const VI_PIPE p = s32Index;
    if (p < 0 || p >= VI_MAX_PIPE_NUM) return -1;
    // Exit comes before the join because the run thread stays inside HI_MPI_ISP_Run until the ISP
    // exits; joining first would block.
    if (HI_MPI_ISP_Exit(p) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "HI_MPI_ISP_Exit error!\n");
    if (g_IspRunning[p]) {
        pthread_join(g_IspPid[p], nullptr);
        g_IspRunning[p] = false;
    }
    printf("HI_MPI_ISP_Exit %d\n", p);
    ISP_SNS_OBJ_S *obj = sensorObj(pstViInfo != nullptr ? pstViInfo->pipeId : p);
    ALG_LIB_S ae = aeLib(p), awb = awbLib(p);
    // Sensor and AE unregister failures are logged only; the AWB failure alone gives -1.
    if (obj->pfnUnRegisterCallback(p, &ae, &awb) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "unregister sensor failed!\n");
    if (HI_MPI_AE_UnRegister(p, &ae) != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "HI_MPI_AE_UnRegister failed!\n");
    if (HI_MPI_AWB_UnRegister(p, &awb) != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_AWB_UnRegister failed!\n");
        return -1;
    }
    return 0;
}

HI_S32 QZ_ISP_setAEMode(VI_PIPE p) {
    ISP_EXPOSURE_ATTR_S e{};
    if (getExposure(p, &e) != HI_SUCCESS) return -1;
    e.enOpType = OP_TYPE_AUTO;
    return setExposure(p, &e) == HI_SUCCESS ? 0 : -1;
}

// Switches the overall type and all four manual operation types, keeping the manual time and gain
// values read back.
HI_S32 QZ_ISP_setMEMode(VI_PIPE p) {
    ISP_EXPOSURE_ATTR_S e{};
    if (getExposure(p, &e) != HI_SUCCESS) return -1;
    e.enOpType = OP_TYPE_MANUAL;
    e.stManual.enExpTimeOpType = e.stManual.enAGainOpType = OP_TYPE_MANUAL;
    e.stManual.enDGainOpType = e.stManual.enISPDGainOpType = OP_TYPE_MANUAL;
    return setExposure(p, &e) == HI_SUCCESS ? 0 : -1;
}

// Pipes are switched in order and a refusal does not stop the loop; after one, the pipes that
// switched keep the new mode while exposureMode keeps the old one. Any nonzero mode is stored as
// 1.
int setExposureMode(int mode) {
    bool all = true;
    for (VI_PIPE p : kExposurePipes)
        if ((mode == 0 ? QZ_ISP_setAEMode(p) : QZ_ISP_setMEMode(p)) != 0) all = false;
    if (!all) return -1;
    exposureMode = mode == 0 ? 0 : 1;
    return 0;
}

int getExposureMode() { return exposureMode; }

// A pipe in automatic mode is refused without writing.
int QZ_ISP_setExposurePara(VI_PIPE p, expPara *pstExpPara) {
    if (pstExpPara == nullptr) {
        kx_printf(KX_LOG_DEBUG, "pstExpPara is null ptr!\n");
        return -1;
    }
    ISP_EXPOSURE_ATTR_S e{};
    if (getExposure(p, &e) != HI_SUCCESS) return -1;
    if (e.enOpType != OP_TYPE_MANUAL) {
        kx_printf(KX_LOG_DEBUG, "current mode not manual!\n");
        return -1;
    }
    // Starting from the current manual values lets a zero field mean unchanged. Example: 20 ms and
    // gain 2.5 become 20000 µs and 2560; both are converted before the write, so one bad value
    // leaves both unchanged.
    HI_U32 timeUs = e.stManual.u32ExpTime, again = e.stManual.u32AGain;
    if (pstExpPara->f32ExpTimeMs != 0 && !scaled(pstExpPara->f32ExpTimeMs, 1000, &timeUs)) return -1;
    if (pstExpPara->f32AGain != 0 && !scaled(pstExpPara->f32AGain, 1024, &again)) return -1;
    e.stManual.u32ExpTime = timeUs;
    e.stManual.u32AGain = again;
    return setExposure(p, &e) == HI_SUCCESS ? 0 : -1;
}

// Gain multiplies analog and digital, each in x1024 units: 2048 and 1536 give 2 x 1.5 = 3.
int QZ_ISP_getExposurePara(VI_PIPE p, expPara *pstExpPara) {
    ISP_EXP_INFO_S info{};
    const HI_S32 rc = HI_MPI_ISP_QueryExposureInfo(p, &info);
    if (rc != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "pipe = %d,HI_MPI_ISP_QueryExposureInfo error!\n", p);
    if (pstExpPara != nullptr) {
        pstExpPara->f32ExpTimeMs = info.u32ExpTime / 1000.0;
        pstExpPara->f32AGain = (info.u32AGain / 1024.0) * (info.u32DGain / 1024.0);
    }
    return rc;
}

// The media pipeline: bring-up, teardown and hot restart of the six sensor inputs (MIPI receiver, VI,
// ISP), the VPSS groups and encoder channels, the slave-sync outputs that pace the sensors, the
// sensor FPGAs, and the HDMI switch.
#include "Hisilicon/qz_video.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "Database/config.h"
#include "Database/para_set.h"
#include "Hisilicon/qz_isp.h"
#include "Hisilicon/qz_mipi.h"
#include "Hisilicon/qz_sys.h"
#include "Hisilicon/qz_venc.h"
#include "Hisilicon/qz_vi.h"
#include "Hisilicon/qz_vo.h"
#include "Hisilicon/qz_vpss.h"
#include "dev_seam.h"
#include "gpu/gpu_runtime.h"
#include "logger/logger.h"
#include "util/zel_clock.h"

// The one VI configuration that bring-up, teardown and hot restart all act on; fillViConfig
// rewrites every field but hot, and disableRgbVi reads entry 0 of it directly.
QZ_VI_CONFIG_S stViConfig;

namespace {

constexpr int kViNum = 6;
// Entry i of the configuration uses this value as its VI device, pipe and MIPI receiver alike, so
// index 1 means device 2, pipe 2 and receiver 2; VI 1 is never used.
constexpr int kWorkingVi[kViNum] = {0, 2, 3, 4, 5, 6};
// Pipe 0 carries the 4056 x 3040 sensor; every other pipe gets the 2048 x 1536 attributes.
constexpr VI_PIPE kRgbPipe = 0;

// Only the capture size differs between the two sensor kinds; the sync timing block is the same
// fixed record for both sizes.
VI_DEV_ATTR_S devTemplate(HI_U32 w, HI_U32 h) {
    VI_DEV_ATTR_S d{};
    d.enIntfMode = VI_MODE_MIPI;
    d.enWorkMode = VI_WORK_MODE_1Multiplex;
    d.au32ComponentMask[0] = 0xFFF00000;
    d.au32ComponentMask[1] = 0;
    d.enScanMode = VI_SCAN_PROGRESSIVE;
    for (HI_S32 &c : d.as32AdChnId) c = -1;
    d.enDataSeq = VI_DATA_SEQ_YUYV;
    d.stSynCfg = {VI_VSYNC_PULSE, VI_VSYNC_NEG_LOW, VI_HSYNC_VALID_SINGNAL, VI_HSYNC_NEG_HIGH,
                  VI_VSYNC_VALID_SINGAL, VI_VSYNC_VALID_NEG_HIGH, {0, 1280, 0, 0, 720, 0, 0, 0, 0}};
    d.enInputDataType = VI_DATA_TYPE_RGB;
    d.bDataReverse = HI_FALSE;
    d.stSize = {w, h};
    d.stBasAttr.stSacleAttr.stBasSize = {w, h};
    d.stBasAttr.stRephaseAttr = {VI_REPHASE_MODE_NONE, VI_REPHASE_MODE_NONE};
    d.stWDRAttr = {WDR_MODE_NONE, h};
    d.enDataRate = DATA_RATE_X1;
    return d;
}

// Only the pixel format and the noise-reduction bit width follow the arguments; noise reduction
// and sharpening stay off, and a frame rate of -1/-1 means no frame-rate control.
VI_PIPE_ATTR_S pipeTemplate(HI_U32 w, HI_U32 h, PIXEL_FORMAT_E fmt, DATA_BITWIDTH_E nrBits) {
    VI_PIPE_ATTR_S p{};
    p.enPipeBypassMode = VI_PIPE_BYPASS_NONE;
    p.bYuvSkip = HI_FALSE;
    p.bIspBypass = HI_FALSE;
    p.u32MaxW = w;
    p.u32MaxH = h;
    p.enPixFmt = fmt;
    p.enCompressMode = COMPRESS_MODE_NONE;
    p.enBitWidth = DATA_BITWIDTH_12;
    p.bNrEn = HI_FALSE;
    p.stNrAttr = {fmt, nrBits, VI_NR_REF_FROM_RFR, COMPRESS_MODE_NONE};
    p.bSharpenEn = HI_FALSE;
    p.stFrameRate = {-1, -1};
    p.bDiscardProPic = HI_FALSE;
    return p;
}

VI_CHN_ATTR_S chnTemplate(HI_U32 w, HI_U32 h) {
    VI_CHN_ATTR_S c{};
    c.stSize = {w, h};
    c.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    c.enDynamicRange = DYNAMIC_RANGE_SDR8;
    c.enVideoFormat = VIDEO_FORMAT_LINEAR;
    c.enCompressMode = COMPRESS_MODE_NONE;
    c.bMirror = HI_FALSE;
    c.bFlip = HI_FALSE;
    // A depth of 1 lets the application fetch channel-0 frames, with at most one held at a time;
    // at depth 0, VI_chnYuvBufGet would get no frame.
    c.u32Depth = 1;
    c.stFrameRate = {-1, -1};
    return c;
}

// The attribute sets are built once, during static initialisation, and the start functions pass
// only their addresses.
const VI_DEV_ATTR_S DEV_ATTR_IMX577_BASE = devTemplate(4056, 3040);
const VI_DEV_ATTR_S DEV_ATTR_IMX265_BASE = devTemplate(2048, 1536);
const VI_PIPE_ATTR_S PIPE_ATTR_IMX577_BASE = pipeTemplate(4056, 3040, PIXEL_FORMAT_RGB_BAYER_12BPP, DATA_BITWIDTH_12);
const VI_PIPE_ATTR_S PIPE_ATTR_IMX265_BASE = pipeTemplate(2048, 1536, PIXEL_FORMAT_RGB_BAYER_16BPP, DATA_BITWIDTH_16);
const VI_CHN_ATTR_S CHN_ATTR_IMX577_BASE = chnTemplate(4056, 3040);
const VI_CHN_ATTR_S CHN_ATTR_IMX265_BASE = chnTemplate(2048, 1536);

// Receivers and VIs are paired one to one by working id. Sensor ids 0 to 3 are always written,
// whatever the VI count.
void fillViConfig(QZ_VI_CONFIG_S *c) {
    c->s32WorkingViNum = kViNum;
    for (int i = 0; i < kViNum; ++i) {
        c->as32WorkingViId[i] = kWorkingVi[i];
        c->stMipiConfig.mipiDev[i] = static_cast<combo_dev_t>(kWorkingVi[i]);
        c->astViInfo[i] = {kWorkingVi[i], kWorkingVi[i]};
    }
    for (int s = 0; s < 4; ++s) c->as32SnsId[s] = s;
    c->stMipiConfig.enHsMode = LANE_DIVIDE_MODE_A;
    c->stMipiConfig.enInputMode = INPUT_MODE_MIPI;
}

// One line of the sensor FPGAs through the GPIO node: ioctl 0 holds them in reset, 3 releases them.
int fpgaLine(unsigned long request) {
    const int fd = devOpen("/dev/gpio-tk820", O_RDWR);
    if (fd < 0) {
        kx_printf(KX_LOG_ERROR, "open gpio fpga file failed!\n");
        return -1;
    }
    // The ioctl's result is not checked, so 0 means only that the node opened.
    devIoctl(fd, request, uintptr_t{0});
    devClose(fd);
    return 0;
}

// hdmiControl's callers are the main, API command and GPU switch threads; a start interleaved with a
// stop leaves the output half built, so one runs at a time.
std::mutex hdmiMutex;

}  // namespace

HI_S32 QZ_VI_startDev(QZ_VI_INFO_S *v) {
    // The device is chosen by viDev, while pipe and channel are chosen by pipeId; fillViConfig
    // sets both to the same id, so one VI always gets one sensor kind.
    const VI_DEV_ATTR_S *attr = v->viDev == 0 ? &DEV_ATTR_IMX577_BASE : &DEV_ATTR_IMX265_BASE;
    HI_S32 rc = HI_MPI_VI_SetDevAttr(v->viDev, attr);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VI_SetDevAttr failed with %#x!\n", static_cast<unsigned>(rc));
        return -1;
    }
    rc = HI_MPI_VI_EnableDev(v->viDev);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VI_EnableDev failed with %#x!\n", static_cast<unsigned>(rc));
        return -1;
    }
    return 0;
}

HI_S32 QZ_VI_bindPipeDev(QZ_VI_INFO_S *v) {
    VI_DEV_BIND_PIPE_S bind{};
    // Each device feeds exactly one pipe, the one with its own id.
    bind.u32Num = 1;
    bind.PipeId[0] = v->pipeId;
    const HI_S32 rc = HI_MPI_VI_SetDevBindPipe(v->viDev, &bind);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VI_SetDevBindPipe failed with %#x!\n", static_cast<unsigned>(rc));
        return -1;
    }
    return 0;
}

HI_S32 QZ_VI_startPipe(QZ_VI_INFO_S *v) {
    const VI_PIPE_ATTR_S *attr = v->pipeId == kRgbPipe ? &PIPE_ATTR_IMX577_BASE : &PIPE_ATTR_IMX265_BASE;
    HI_S32 rc = HI_MPI_VI_CreatePipe(v->pipeId, attr);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VI_CreatePipe failed with %#x!\n", static_cast<unsigned>(rc));
        return -1;
    }
    rc = HI_MPI_VI_StartPipe(v->pipeId);
    if (rc != HI_SUCCESS) {
        // The pipe was created but would not start, so it is destroyed before returning; the VI is
        // left without a pipe rather than with a stopped one.
        HI_MPI_VI_DestroyPipe(v->pipeId);
        kx_printf(KX_LOG_ERROR, "HI_MPI_VI_StartPipe failed with %#x!\n", static_cast<unsigned>(rc));
        return -1;
    }
    return 0;
}

HI_S32 QZ_VI_startChn(QZ_VI_INFO_S *v) {
    const VI_CHN_ATTR_S *attr = v->pipeId == kRgbPipe ? &CHN_ATTR_IMX577_BASE : &CHN_ATTR_IMX265_BASE;
    // Channel 0 is the only VI channel opened on each pipe.
    HI_S32 rc = HI_MPI_VI_SetChnAttr(v->pipeId, 0, attr);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VI_SetChnAttr failed with %#x!\n", static_cast<unsigned>(rc));
        return -1;
    }
    rc = HI_MPI_VI_EnableChn(v->pipeId, 0);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VI_EnableChn failed with %#x!\n", static_cast<unsigned>(rc));
        return -1;
    }
    return 0;
}

HI_S32 QZ_VI_createSingleVi(QZ_VI_INFO_S *v) {
    if (v == nullptr) {
        kx_printf(KX_LOG_ERROR, "ptr is NULL!\n");
        return -1;
    }
    struct Step {
        HI_S32 (*fn)(QZ_VI_INFO_S *);
        const char *failed;
    };
    static constexpr Step kSteps[] = {{QZ_VI_startDev, "QZ_VI_startDev error!\n"},
                                      {QZ_VI_bindPipeDev, "QZ_VI_bindPipeDev error!\n"},
                                      {QZ_VI_startPipe, "QZ_VI_startPipe error!\n"},
                                      {QZ_VI_startChn, "QZ_VI_startChn error!\n"}};
    // The steps run in order: device, bind, pipe, channel. The first failure stops the chain, and
    // the earlier steps are not undone; a channel failure leaves the device enabled and the pipe
    // running.
    for (const Step &s : kSteps)
        if (s.fn(v) != 0) {
            kx_printText(KX_LOG_ERROR, s.failed);
            return -1;
        }
    return 0;
}

HI_S32 QZ_VI_initVi(QZ_VI_CONFIG_S *c) {
    if (c == nullptr) {
        kx_printf(KX_LOG_ERROR, "ptr is NULL!\n");
        return -1;
    }
    // The bound of 8 matches the size of astViInfo and as32WorkingViId, so a larger
    // s32WorkingViNum cannot index past them.
    for (int i = 0; i < c->s32WorkingViNum && i < 8; ++i) {
        if (QZ_VI_createSingleVi(&c->astViInfo[i]) != 0) {
            kx_printf(KX_LOG_ERROR, "QZ_VI_createSingleVi error!\n");
            return -1;
        }
        // Each ISP starts right after its own VI, keyed by the working id. Its result is not
        // checked, so a VI can be running with no ISP.
        QZ_ISP_initIsp(c->as32WorkingViId[i], &c->astViInfo[i]);
    }
    return 0;
}

namespace {

// One VI torn down with its ISP; prefix names the caller in the failure lines.
HI_S32 disableOne(QZ_VI_INFO_S *v, HI_S32 index, const char *prefix) {
    // The teardown reverses creation: channel, pipe stop, pipe destroy, device. The ISP closes
    // last and only when all four calls succeeded; an early refusal leaves it open.
    if (HI_MPI_VI_DisableChn(v->pipeId, 0) != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "%sHI_MPI_VI_DisableChn error!\n", prefix);
        return -1;
    }
    if (HI_MPI_VI_StopPipe(v->pipeId) != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "%sHI_MPI_VI_StopPipe error!\n", prefix);
        return -1;
    }
    if (HI_MPI_VI_DestroyPipe(v->pipeId) != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "%sHI_MPI_VI_DestroyPipe error!\n", prefix);
        return -1;
    }
    if (HI_MPI_VI_DisableDev(v->viDev) != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "%sHI_MPI_VI_DisableDev error!\n", prefix);
        return -1;
    }
    QZ_ISP_CloseIsp(index, v);
    return 0;
}

}  // namespace

HI_S32 QZ_VI_disableVi(QZ_VI_CONFIG_S *c) {
    if (c == nullptr) {
        kx_printf(KX_LOG_ERROR, "ptr is NULL!\n");
        return -1;
    }
    for (int i = 0; i < c->s32WorkingViNum && i < 8; ++i)
        if (disableOne(&c->astViInfo[i], c->as32WorkingViId[i], "") != 0) return -1;
    if (QZ_MIPI_disableSensorClock(c) != 0) {
        kx_printf(KX_LOG_ERROR, "QZ_MIPI_disableSensorClock error!\n");
        return -1;
    }
    return 0;
}

// Entry 0 is device 0 / pipe 0, the 4056 x 3040 sensor.
HI_S32 disableRgbVi() { return disableOne(&stViConfig.astViInfo[0], stViConfig.as32WorkingViId[0], "PL300 "); }

HI_S32 startVsync() {
    ISP_SLAVE_SNS_SYNC_S a{}, b{};
    HI_S32 rc;
    auto check = [](HI_S32 r, int line) {
        if (r != HI_SUCCESS) printf("Failed at %s: LINE: %d with %#x!\n", "startVsync", line, static_cast<unsigned>(r));
    };
    rc = HI_MPI_ISP_GetSnsSlaveAttr(0, &a);
    check(rc, __LINE__);
    rc = HI_MPI_ISP_GetSnsSlaveAttr(1, &b);
    check(rc, __LINE__);
    // Both records read back keep their other fields; only the horizontal and vertical enable bits
    // are set.
    a.unCfg.stBits.bitHEnable = a.unCfg.stBits.bitVEnable = 1;
    b.unCfg.stBits.bitHEnable = b.unCfg.stBits.bitVEnable = 1;
    rc = HI_MPI_ISP_SetSnsSlaveAttr(0, &a);
    check(rc, __LINE__);
    // Devices 2 and 3 are given device 1's record, not their own, so all three share its timing. A
    // failed call is printed, and the loop goes on.
    for (SLAVE_DEV d = 1; d <= 3; ++d) {
        rc = HI_MPI_ISP_SetSnsSlaveAttr(d, &b);
        check(rc, __LINE__);
    }
    return 0;
}

// Request 0 holds the sensor FPGAs in reset, and request 3 releases them.
int resetSensorFpga() { return fpgaLine(0); }
int setSensorFpga() { return fpgaLine(3); }

int configImx265Fpga() {
    constexpr uint8_t kFpgaAddr = 0x3C;
    constexpr uint8_t kRegs[4][2] = {{0x03, 0x00}, {0x01, 0x0C}, {0x02, 0x18}, {0x03, 0x01}};
    static const char *const kWriteFailed[4] = {
        "I2C_WRITE 1th DATA error hi_i2c_drv-%u!\n", "I2C_WRITE 2th DATA error hi_i2c_drv-%u!\n",
        "I2C_WRITE 3th DATA error hi_i2c_drv-%u!\n", "I2C_WRITE 4thDATA error hi_i2c_drv-%u!\n"};
    // Buses 2 to 6 are the I2C buses of pipes 2 to 6, one per 2048 x 1536 sensor board.
    for (unsigned bus = 2; bus <= 6; ++bus) {
        char path[32];
        snprintf(path, sizeof path, "/dev/i2c-%u", bus);
        const int fd = devOpen(path, O_RDWR);
        if (fd < 0) {
            kx_printf(KX_LOG_ERROR, "Open /dev/hi_i2c_drv-%u error!\n", bus);
            return -1;
        }
        // I2C_SLAVE_FORCE selects the address even when a kernel driver has already claimed it.
        if (devIoctl(fd, I2C_SLAVE_FORCE, uintptr_t{kFpgaAddr}) < 0) {
            kx_printf(KX_LOG_ERROR, "I2C_SLAVE_FORCE ioctl error! hi_i2c_drv-%u!\n", bus);
            devClose(fd);
            return -1;
        }
        for (int i = 0; i < 4; ++i) {
            // Each write is a register/value pair. A short write is logged but does not stop the
            // sequence, and a 10 ms pause follows every write, so each bus takes at least 40 ms.
            if (devWrite(fd, kRegs[i], 2) != 2) kx_printf(KX_LOG_ERROR, kWriteFailed[i], bus);
            zelSleepMs(10);
        }
        devClose(fd);
    }
    return 0;
}

void hdmiControl(int en) {
    // The lock covers both the output switch and the stored flag, so two callers cannot leave the
    // flag disagreeing with the output.
    std::lock_guard<std::mutex> lk(hdmiMutex);
    voControl(en);
    cfgSet(config.HDMIen, static_cast<uint8_t>(en != 0 ? 1 : 0));
}

int qz_video() {
    fillViConfig(&stViConfig);
    // Every bring-up step only logs its failure and the next step still runs, so later steps can
    // act on a half-built pipeline.
    if (QZ_SYS_initSys() != 0) kx_printf(KX_LOG_ERROR, "sys init error!\n");
    if (QZ_MIPI_initMipi(&stViConfig) != 0) kx_printf(KX_LOG_ERROR, "mipi init error!\n");
    VI_VPSS_MODE_S mode{};
    // Every pipe is put in offline VI and offline VPSS mode before any VI is created.
    for (VI_VPSS_MODE_E &m : mode.aenMode) m = VI_OFFLINE_VPSS_OFFLINE;
    HI_MPI_SYS_SetVIVPSSMode(&mode);
    if (QZ_VI_initVi(&stViConfig) != 0) kx_printf(KX_LOG_ERROR, "vi init error!\n");
    // The capture threads are started on the first start only; qz_videoStart sets hot to 1 first,
    // so a restart reuses the threads that are already running.
    if (stViConfig.hot == 0) {
        QZ_VI_StartGpuThread();
        QZ_StartViDataDispatchThread();
        startVpssRecvThread();
        QZ_VI_StartGetViDataThread();
    }
    // The slave-sync outputs are enabled only after every VI and ISP is up.
    startVsync();
    initHiVPSS();
    initHiVENC();
    QZ_SYS_VIBindVPSS(0, 0, 0, 0);
    QZ_VENC_startGetStream();
    return 0;
}

int qz_videoStop() {
    // All eight encoder channels are closed, whether or not they were opened, and the results are
    // ignored.
    for (int ch = 0; ch < 8; ++ch) closeVenc(ch);
    // The MIPI receiver clocks go first; the VI teardown runs only when they stopped.
    if (QZ_MIPI_disableMipiClock(&stViConfig) != 0) {
        kx_printf(KX_LOG_ERROR, "QZ_MIPI_disableMipiClock error!\n");
        // The VI stays as it is, but the ISPs close with their run threads joined: the restart brings
        // every ISP up again and would otherwise start a second run thread over each handle.
        for (int i = 0; i < stViConfig.s32WorkingViNum && i < 8; ++i)
            QZ_ISP_CloseIsp(stViConfig.as32WorkingViId[i], &stViConfig.astViInfo[i]);
        return -1;
    }
    // The result of the VI teardown is ignored, so 0 is returned even when a VI refused to stop.
    QZ_VI_disableVi(&stViConfig);
    return 0;
}

int qz_videoStart() {
    // hot is set before the rebuild so that qz_video skips the thread starts.
    stViConfig.hot = 1;
    qz_video();
    // The rebuilt pipes have lost their raw dump depth setting, so it is applied again. The VPSS
    // pool flag is then raised, and the stored parameters are written last, onto the new pipeline.
    VI_pipeDepthInit();
    setReInitVpssPoolFlag(1);
    return parasSet();
}

// Play mode and start-up parameters: what runs in each play mode, the order in which the stored
// settings are applied after the pipeline comes up, and the kernel tuning lines.
#include "Database/para_set.h"

#include <array>
#include <cstdio>

#include "Hisilicon/qz_sys.h"
#include "Hisilicon/qz_venc.h"
#include "Hisilicon/qz_video.h"
#include "VencH264/h264_send.h"
#include "VencMp4/save_mp4.h"
#include "database/sqlite_db.h"
#include "gpu/gpu_runtime.h"
#include "logger/logger.h"
#include "util/zel_exec.h"

namespace {

// VPSS group 0 carries the colour sensor, group 2 the GPU's view; either is shown on VO layer 0
// channel 0 from its channel 0.
constexpr int VPSS_GRP_RGB = 0;
constexpr int VPSS_GRP_GPU = 2;
constexpr int VPSS_CHN_OUT = 0;
constexpr int VO_LAYER_HDMI = 0;
constexpr int VO_CHN_HDMI = 0;

int saveConfigNumber(const char *item, int value) {
    char table[] = "config";
    char name[16];
    char text[16];
    snprintf(name, sizeof name, "%s", item);
    snprintf(text, sizeof text, "%d", value);
    return UpdateConfigDirect(table, name, text);
}

// Interrupt affinities: the CPU mask and the interrupts given it.
struct IrqAffinity {
    int mask;
    std::array<int, 5> irqs;
    int count;
};
constexpr IrqAffinity IRQ_AFFINITIES[] = {
    {4, {47, 49, 50, 51}, 4},
    {8, {13, 14, 15, 16}, 4},
    {2, {65, 66, 67, 68, 73}, 5},
};

void runTuningLine(const char *line) {
    char cmd[ZEL_SYS_CMD_MAX];
    snprintf(cmd, sizeof cmd, "%s", line);
    // Tuning is best effort: a line the board refuses leaves its default.
    executeManualCommand(cmd, 1);
}

}  // namespace

int protocolSetCameraPlayMode(PARA_CAMERA_MODE mode, GPU_KERNEL_TYPE gpuType) {
    GPU_KERNEL_TYPE kernel = GPU_KERNEL_REF;
    if (mode != PARA_CAMERA_MODE_I)
        kernel = gpuType >= GPU_KERNEL_NDVI && gpuType <= GPU_KERNEL_CH5 ? gpuType : GPU_KERNEL_NDVI;
    cfgSet(config.workmode, mode);
    cfgSet(config.gpuType, kernel);

    int rcMode = saveConfigNumber("WorkMode", static_cast<int>(mode));
    int rcKernel = saveConfigNumber("GpuMode", static_cast<int>(kernel));
    int rc = 0;
    if (rcMode != 0 || rcKernel != 0) {
        kx_printf(KX_LOG_WARNIG, "set database WorkMode failed\n");
        rc = -1;
    }

    stopH264Stream();
    stopH264RgbStream();
    stopSaveMp4();
    stopSaveRgbMp4();

    if (mode == PARA_CAMERA_MODE_II) {
        startH264Stream();
        setPicType(PARA_PIC_TIFF);
        switchGpuKernel(kernel);
        QZ_SYS_VPSSUnBindVO(VPSS_GRP_RGB, VPSS_CHN_OUT, VO_LAYER_HDMI, VO_CHN_HDMI);
        QZ_SYS_VPSSBindVO(VPSS_GRP_GPU, VPSS_CHN_OUT, VO_LAYER_HDMI, VO_CHN_HDMI);
    } else if (mode == PARA_CAMERA_MODE_I) {
        // Play mode II forced TIFF; back in play mode I the chosen type is in force again.
        setPicType(getChosenPicType());
        startH264RgbStream();
        switchGpuKernel(GPU_KERNEL_REF);
        QZ_SYS_VPSSUnBindVO(VPSS_GRP_GPU, VPSS_CHN_OUT, VO_LAYER_HDMI, VO_CHN_HDMI);
        QZ_SYS_VPSSBindVO(VPSS_GRP_RGB, VPSS_CHN_OUT, VO_LAYER_HDMI, VO_CHN_HDMI);
    }
    return rc;
}

PARA_CAMERA_MODE protocolgetCameraPlayMode() {
    return cfgGet(config.workmode);
}

int parasSet() {
    if (cfgGet(config.mp4out)) startSaveMp4();
    if (cfgGet(config.mp4Rgbout)) startSaveRgbMp4();
    if (cfgGet(config.h264out)) startH264Stream();
    if (cfgGet(config.h264Rgbout)) startH264RgbStream();
    hdmiControl(cfgGet(config.HDMIen));
    int rc = protocolSetCameraPlayMode(cfgGet(config.workmode), cfgGet(config.gpuType));
    setPicType(cfgGet(config.picType));
    vencStreamControl(VENC_JPG_RGB_CHN, 1);
    PerformancesSet();
    printf("parasSet. Camera startup\n");
    // The ready line: whoever watches a piped or redirected log sees it now, not at the next full buffer.
    fflush(stdout);
    return rc;
}

void PerformancesSet() {
    runTuningLine("echo 400 > /proc/sys/vm/dirty_expire_centisecs");
    runTuningLine("echo 400 > /proc/sys/vm/dirty_writeback_centisecs");
    for (const IrqAffinity &a : IRQ_AFFINITIES) {
        for (int i = 0; i < a.count; ++i) {
            char line[64];
            snprintf(line, sizeof line, "echo %d > /proc/irq/%d/smp_affinity", a.mask,
                     a.irqs[static_cast<size_t>(i)]);
            runTuningLine(line);
        }
    }
}

// The VPSS feed of the GPU's display pictures (group 2) and the 1080p60 HDMI output.
#include "Hisilicon/qz_vo.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "logger/logger.h"
#include "thread_apis/memp.h"

// Written by createMsgBoxRetrying in the feed thread; postViRawToVpss posts into this handle and
// fetchMsgBox reads from it, so both sides share the one box.
threadMsgBoxHandleInfo threadVpssMsgBoxHandle{};
// Holds -1 until the feed thread has created its pool. The thread replaces it when
// reInitVpssPoolFlag is 1, and sendOne takes every block from it.
VB_POOL VPassPool = static_cast<VB_POOL>(-1);
// Set from other threads through setReInitVpssPoolFlag and cleared by the feed thread after the
// new pool exists. It is volatile so the loop reads it again for each record.
volatile uint8_t reInitVpssPoolFlag = 0;
// The configuration QZ_VO_start uses when called with nullptr. It lives at file scope, so the
// pointer that start passes on stays valid after the call.
QZ_VO_CONFIG_S stVoConfig{};

namespace {

// Every fed picture and the default display are 1920 by 1080. kLuma is the Y plane at one byte per
// pixel, and kPicture adds the half-size interleaved VU plane of YVU 4:2:0.
constexpr HI_U32 kW = 1920, kH = 1080;
constexpr HI_U32 kLuma = kW * kH;           // 2,073,600
constexpr HI_U32 kPicture = kLuma * 3 / 2;  // 3,110,400
// Used both as the size asked of the pool and as the mapping length, so the whole block is mapped.
// It is larger than kPicture, the number of bytes copied in.
constexpr HI_U64 kFeedBlock = 7077888;      // the block size the feed asks its pool for
// The VPSS group that receives the fed pictures: the 1920 by 1080 group among the three that
// initHiVPSS starts.
constexpr VPSS_GRP kFeedGrp = 2;

void fillDefaults(QZ_VO_CONFIG_S *c) {
    *c = {};
    c->VoDev = 0;
    c->enVoIntfType = VO_INTF_HDMI;
    c->enIntfSync = VO_OUTPUT_1080P60;
    c->enPicSize = QZ_PIC_1080P;
    c->u32BgColor = 0xFFFF00;
    c->enPixFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    c->stDispRect = {0, 0, kW, kH};
    c->stImageSize = {kW, kH};
    c->enVoPartMode = 0;
    c->u32DisBufLen = 3;
    c->enDstDynamicRange = DYNAMIC_RANGE_SDR8;
    c->enVoMode = QZ_VO_MODE_1MUX;
}

// One GPU display picture into a block of the feed pool and on to group 2. The block is released
// in every case: VPSS holds its own reference for as long as it needs the frame.
void sendOne(const MsgBoxMsgInfo &msg) {
    // When the pool gives no block (none free, or the pool not yet made), nothing is sent. The
    // feed thread still releases the record's GPU result afterwards.
    const VB_BLK blk = HI_MPI_VB_GetBlock(VPassPool, kFeedBlock, nullptr);
    if (blk == VB_INVALID_HANDLE) return;
    const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(blk);
    // The block is mapped only when it has a physical address. A zero address or a failed mapping
    // skips the send but still reaches the release below.
    void *vir = phys != 0 ? HI_MPI_SYS_Mmap(phys, static_cast<HI_U32>(kFeedBlock)) : nullptr;
    if (phys != 0 && vir != nullptr) {
        VIDEO_FRAME_INFO_S f{};
        f.stVFrame.u32Width = kW;
        f.stVFrame.u32Height = kH;
        f.stVFrame.enField = VIDEO_FIELD_FRAME;
        f.stVFrame.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        f.stVFrame.enColorGamut = COLOR_GAMUT_BT709;
        // Both planes use a 1920-byte stride, so the copied picture has no row padding.
        for (HI_U32 &s : f.stVFrame.u32Stride) s = kW;
        f.stVFrame.u64PhyAddr[0] = phys;
        // The VU plane starts right after the Y plane, at phys + 2,073,600.
        f.stVFrame.u64PhyAddr[1] = phys + kLuma;
        f.stVFrame.u64VirAddr[0] = reinterpret_cast<HI_U64>(vir);
        f.stVFrame.u64VirAddr[1] = reinterpret_cast<HI_U64>(vir) + kLuma;
        // Worked numbers: a record with index 5 and endTick 100 gives time reference 10 and PTS
        // 4000.
        f.stVFrame.u32TimeRef = 2 * msg.vipipe[0].index;
        f.stVFrame.u64PTS = 40 * msg.vipipe[0].endTick;
        f.u32PoolId = VPassPool;
        f.enModId = HI_ID_VI;
        // Copies 3,110,400 bytes, the Y and VU planes together. With no result the copy is skipped
        // and the frame is still sent.
        if (msg.gpuResult != nullptr) std::memcpy(vir, msg.gpuResult, kPicture);
        // Group 2, pipe 0, timeout 0. A refusal is only printed, and the frame is then dropped
        // with its block.
        const HI_S32 rc = HI_MPI_VPSS_SendFrame(kFeedGrp, 0, &f, 0);
        if (rc != HI_SUCCESS)
            printf("HI_MPI_VPSS_SendFrame fail! s32Ret = 0x%x\n", static_cast<unsigned>(rc));
    }
    // Runs after the send has returned, since the mapping is needed only for the copy.
    if (vir != nullptr) HI_MPI_SYS_Munmap(vir, static_cast<HI_U32>(kFeedBlock));
    HI_MPI_VB_ReleaseBlock(blk);
}

// Prints in red with ANSI colour codes and restores the colour afterwards. fn and line name the
// caller's failing step.
void hdmiFail(const char *call, int line, HI_S32 rc, const char *fn) {
    printf("\033[0;31m%s failed at %s: LINE: %d with %#x!\033[0;39m\n", call, fn, line,
           static_cast<unsigned>(rc));
}

// Logs a refusal and hands the code back. It unwinds QZ_VO_start and is the last step of
// QZ_VO_stop, whose answer it becomes.
HI_S32 stopDev(VO_DEV dev) {
    const HI_S32 rc = HI_MPI_VO_Disable(dev);
    if (rc != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "failed with %#x!\n", static_cast<unsigned>(rc));
    return rc;
}

// Logs a refusal and hands the code back; its callers here do not look at the result.
HI_S32 stopLayer(VO_LAYER layer) {
    const HI_S32 rc = HI_MPI_VO_DisableVideoLayer(layer);
    if (rc != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "failed with %#x!\n", static_cast<unsigned>(rc));
    return rc;
}

}  // namespace

// Runs forever. It creates the box first and the pool second, then handles one record per fetch.
// Every record is sent whatever its msg_type, and its GPU result is released only after the send,
// because sendOne reads it during the copy.
void *QZ_VPSS_sendFrameProc(void *) {
    prctl(PR_SET_NAME, "VpssSendFrame");
    MsgBoxMsgInfo msg{};
    createMsgBoxRetrying(&threadVpssMsgBoxHandle, "VpssSendFrame");
    VPassPool = QZ_VB_createPool();
    for (;;) {
        // A fetch that returns anything other than a full record's size is skipped, so a short or
        // failed read never reaches sendOne.
        if (fetchMsgBox(&threadVpssMsgBoxHandle, &msg, sizeof msg, nullptr) != static_cast<int>(sizeof msg))
            continue;
        // Checked once per record, before the send, so the record after the request already uses
        // the new pool. The flag is cleared only after creation has returned.
        if (reInitVpssPoolFlag == 1) {
            const VB_POOL pool = QZ_VB_createPool();
            reInitVpssPoolFlag = 0;
            VPassPool = pool;
        }
        sendOne(msg);
        // The result is freed only when the record's profile has the GPU-to-VPSS bit, a result is
        // present and releasing that bit answers 1. Any other answer leaves the buffer allocated.
        if ((msg.streamProfile & DISPATCH_STREAM_GPU_TO_VPSS) != 0 && msg.gpuResult != nullptr &&
            releaseMsgAtomicLock(msg.gpuResult_Atomic, DISPATCH_STREAM_GPU_TO_VPSS) == 1)
            memp_free(static_cast<int>(msg.gpuResultMemType), msg.gpuResult);
    }
    return nullptr;
}

// Once per process: the thread outlives restarts, and a second one would read the same box and
// replace the pool under the first.
int startVpssRecvThread() {
    // exchange tests and sets in one step, so two concurrent callers cannot both pass. Later calls
    // return 0 without starting anything.
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return 0;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Detached, so nothing joins the thread and its resources go back to the system when it exits.
    const int rc = pthread_create(&t, &attr, QZ_VPSS_sendFrameProc, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        kx_printf(KX_LOG_ERROR, "pthread_create fail! s32Ret = 0x%x\n", static_cast<unsigned>(rc));
        // Cleared on failure so that a later call can try again. The pthread error number is
        // returned.
        started = false;
    }
    return rc;
}

void postViRawToVpss(MsgBoxMsgInfo *msg) {
    if (msg == nullptr) return;
    // The caller's record is copied, so its msg_type stays unchanged and the caller may reuse the
    // struct after the post.
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = VI_RAW_TO_VPASS;
    postMsgByWait(&threadVpssMsgBoxHandle, &copy, sizeof copy);
}

// Any value is stored, but only 1 makes the feed thread create its pool again.
void setReInitVpssPoolFlag(uint8_t value) {
    reInitVpssPoolFlag = value;
}

// Both directions use the default configuration (nullptr). Their results are discarded, so the
// answer is always 0.
int voControl(int en) {
    if (en != 0)
        QZ_VO_start(nullptr);
    else
        QZ_VO_stop(nullptr);
    return 0;
}

// Does nothing and answers 0.
int vpssControl() {
    return 0;
}

// The sync's numeric value indexes kModes directly. Values 0 to 8 are accepted; anything else logs
// and returns -1, leaving *w, *h and *frameRate untouched. The table's order has to follow the
// enum for those nine values.
HI_S32 QZ_VO_getWH(VO_INTF_SYNC_E sync, HI_U32 *w, HI_U32 *h, HI_U32 *frameRate) {
    struct Mode {
        HI_U32 w, h, fps;
    };
    static const Mode kModes[] = {{1920, 1080, 24}, {1920, 1080, 25}, {1920, 1080, 30},
                                  {1920, 1080, 50}, {1920, 1080, 60}, {1280, 720, 50},
                                  {1280, 720, 60},  {3840, 2160, 30}, {3840, 2160, 60}};
    if (sync < 0 || static_cast<size_t>(sync) >= sizeof kModes / sizeof kModes[0]) {
        kx_printf(KX_LOG_INFO, "vo enIntfSync %d not support!\n", static_cast<int>(sync));
        return -1;
    }
    *w = kModes[sync].w;
    *h = kModes[sync].h;
    *frameRate = kModes[sync].fps;
    return HI_SUCCESS;
}

// 1080p60 and every sync not listed, unknown values included, map to the HDMI 1080p60 format.
HI_HDMI_VIDEO_FMT_E QZ_VO_hdmiConvertSync(VO_INTF_SYNC_E sync) {
    switch (sync) {
        case VO_OUTPUT_1080P24:
            return HI_HDMI_VIDEO_FMT_1080P_24;
        case VO_OUTPUT_1080P25:
            return HI_HDMI_VIDEO_FMT_1080P_25;
        case VO_OUTPUT_1080P30:
            return HI_HDMI_VIDEO_FMT_1080P_30;
        case VO_OUTPUT_1080P50:
            return HI_HDMI_VIDEO_FMT_1080P_50;
        case VO_OUTPUT_720P50:
            return HI_HDMI_VIDEO_FMT_720P_50;
        case VO_OUTPUT_720P60:
            return HI_HDMI_VIDEO_FMT_720P_60;
        case VO_OUTPUT_2160P30:
            return HI_HDMI_VIDEO_FMT_3840X2160P_30;
        case VO_OUTPUT_2160P60:
            return HI_HDMI_VIDEO_FMT_3840X2160P_60;
        case VO_OUTPUT_USER:
            return HI_HDMI_VIDEO_FMT_VESA_CUSTOMER_DEFINE;
        default:
            return HI_HDMI_VIDEO_FMT_1080P_60;
    }
}

// Picks the window count and grid side for the mode; an unknown mode returns -1 before any channel
// is touched. 8MUX uses a 3 by 3 grid with its last cell empty, and 2X4 is laid out below as 2
// rows of 4.
HI_S32 QZ_VO_startChn(VO_LAYER layer, QZ_VO_MODE_E mode) {
    HI_U32 wnd = 1, square = 1;
    switch (mode) {
        case QZ_VO_MODE_1MUX:
            wnd = 1, square = 1;
            break;
        case QZ_VO_MODE_2MUX:
            wnd = 2, square = 2;
            break;
        case QZ_VO_MODE_4MUX:
            wnd = 4, square = 2;
            break;
        case QZ_VO_MODE_8MUX:
            wnd = 8, square = 3;
            break;
        case QZ_VO_MODE_9MUX:
            wnd = 9, square = 3;
            break;
        case QZ_VO_MODE_16MUX:
            wnd = 16, square = 4;
            break;
        case QZ_VO_MODE_25MUX:
            wnd = 25, square = 5;
            break;
        case QZ_VO_MODE_36MUX:
            wnd = 36, square = 6;
            break;
        case QZ_VO_MODE_49MUX:
            wnd = 49, square = 7;
            break;
        case QZ_VO_MODE_64MUX:
            wnd = 64, square = 8;
            break;
        case QZ_VO_MODE_2X4:
            wnd = 8, square = 4;
            break;
        default:
            return -1;
    }
    VO_VIDEO_LAYER_ATTR_S layerAttr{};
    // Window sizes come from the layer's image size, so the layer attributes must be set before
    // this call, as QZ_VO_start does.
    HI_S32 rc = HI_MPI_VO_GetVideoLayerAttr(layer, &layerAttr);
    if (rc != HI_SUCCESS) {
        printf("%s(%d):failed with %#x!\n", __FUNCTION__, __LINE__, static_cast<unsigned>(rc));
        return rc;
    }
    const HI_U32 w = layerAttr.stImageSize.u32Width, h = layerAttr.stImageSize.u32Height;
    printf("u32Width:%d, u32Height:%d, u32Square:%d\n", static_cast<int>(w), static_cast<int>(h),
           static_cast<int>(square));
    for (HI_U32 i = 0; i < wnd; ++i) {
        VO_CHN_ATTR_S c{};
        if (mode == QZ_VO_MODE_2MUX) {  // side by side, half width
            // Every position and size is rounded down to even by & ~1u. 2MUX on 1920 by 1080 gives
            // two 960 by 1080 windows, at x 0 and x 960.
            c.stRect = {static_cast<HI_S32>((w / 2) * i & ~1u), 0, (w / 2) & ~1u, h & ~1u};
        } else if (mode == QZ_VO_MODE_2X4) {  // 2 rows of 4
            // 2X4 on 1920 by 1080 gives 480 by 540 windows. Channel 5 is in column 5 % 4 = 1 and
            // row 5 / 4 = 1, so it sits at (480, 540).
            c.stRect = {static_cast<HI_S32>(((w / 4) * (i % 4)) & ~1u),
                        static_cast<HI_S32>(((h / 2) * (i / 4)) & ~1u), (w / 4) & ~1u, (h / 2) & ~1u};
        } else {
            // The square grid is filled row by row. 4MUX on 1920 by 1080 gives 960 by 540 windows
            // with channel 3 at (960, 540); 9MUX gives 640 by 360 windows.
            c.stRect = {static_cast<HI_S32>(((w / square) * (i % square)) & ~1u),
                        static_cast<HI_S32>(((h / square) * (i / square)) & ~1u), (w / square) & ~1u,
                        (h / square) & ~1u};
        }
        c.u32Priority = 0;
        c.bDeflicker = HI_FALSE;
        // Each channel gets its rectangle before it is enabled. The first failure returns, and the
        // channels enabled before it stay on.
        rc = HI_MPI_VO_SetChnAttr(layer, static_cast<VO_CHN>(i), &c);
        if (rc != HI_SUCCESS) {
            printf("%s(%d):failed with %#x!\n", __FUNCTION__, __LINE__, static_cast<unsigned>(rc));
            return rc;
        }
        rc = HI_MPI_VO_EnableChn(layer, static_cast<VO_CHN>(i));
        if (rc != HI_SUCCESS) {
            printf("%s(%d):failed with %#x!\n", __FUNCTION__, __LINE__, static_cast<unsigned>(rc));
            return rc;
        }
    }
    return HI_SUCCESS;
}

// Knows only the 1, 2, 4 and 8 window modes; any other mode returns -1 without disabling anything.
// Channels go off from 0 upward, and the first refusal stops the loop.
HI_S32 QZ_VO_stopChn(VO_LAYER layer, QZ_VO_MODE_E mode) {
    HI_U32 wnd;
    switch (mode) {
        case QZ_VO_MODE_1MUX:
            wnd = 1;
            break;
        case QZ_VO_MODE_2MUX:
            wnd = 2;
            break;
        case QZ_VO_MODE_4MUX:
            wnd = 4;
            break;
        case QZ_VO_MODE_8MUX:
            wnd = 8;
            break;
        default:
            return -1;
    }
    for (HI_U32 i = 0; i < wnd; ++i) {
        const HI_S32 rc = HI_MPI_VO_DisableChn(layer, static_cast<VO_CHN>(i));
        if (rc != HI_SUCCESS) {
            kx_printf(KX_LOG_ERROR, "failed with %#x!\n", static_cast<unsigned>(rc));
            return rc;
        }
    }
    return HI_SUCCESS;
}

// Runs Init, Open, GetAttr, SetAttr and Start in that order. Reading the current attributes first
// keeps every field not set below at the driver's value. Each failure is printed through hdmiFail
// and its code returned by the comma expression.
HI_S32 QZ_VO_hdmiStartByDyRg(VO_INTF_SYNC_E sync, DYNAMIC_RANGE_E) {
    static const char *const kFn = "QZ_VO_hdmiStartByDyRg";
    HI_S32 rc = HI_MPI_HDMI_Init();
    if (rc != HI_SUCCESS) return hdmiFail("HI_MPI_HDMI_Init", __LINE__, rc, kFn), rc;
    rc = HI_MPI_HDMI_Open(HI_HDMI_ID_0);
    if (rc != HI_SUCCESS) return hdmiFail("HI_MPI_HDMI_Open", __LINE__, rc, kFn), rc;
    HI_HDMI_ATTR_S a{};
    rc = HI_MPI_HDMI_GetAttr(HI_HDMI_ID_0, &a);
    if (rc != HI_SUCCESS) return hdmiFail("HI_MPI_HDMI_GetAttr", __LINE__, rc, kFn), rc;
    a.bEnableHdmi = HI_TRUE;
    a.bEnableVideo = HI_TRUE;
    // The VO sync is converted so that the HDMI timing matches the VO device's.
    a.enVideoFmt = QZ_VO_hdmiConvertSync(sync);
    a.enVidOutMode = HI_HDMI_VIDEO_MODE_YCBCR444;
    a.enDeepColorMode = HI_HDMI_DEEP_COLOR_24BIT;
    a.enOutCscQuantization = HI_HDMI_QUANTIZATION_LIMITED_RANGE;
    a.bxvYCCMode = HI_FALSE;
    a.bEnableAudio = HI_FALSE;
    a.enBitDepth = HI_HDMI_BIT_DEPTH_16;
    a.bEnableAviInfoFrame = HI_TRUE;
    a.bEnableAudInfoFrame = HI_TRUE;
    a.bEnableSpdInfoFrame = HI_FALSE;
    a.bEnableMpegInfoFrame = HI_FALSE;
    a.bDebugFlag = HI_FALSE;
    a.bHDCPEnable = HI_FALSE;
    a.b3DEnable = HI_FALSE;
    a.enDefaultMode = HI_HDMI_FORCE_HDMI;
    rc = HI_MPI_HDMI_SetAttr(HI_HDMI_ID_0, &a);
    if (rc != HI_SUCCESS) return hdmiFail("HI_MPI_HDMI_SetAttr", __LINE__, rc, kFn), rc;
    rc = HI_MPI_HDMI_Start(HI_HDMI_ID_0);
    if (rc != HI_SUCCESS) return hdmiFail("HI_MPI_HDMI_Start", __LINE__, rc, kFn), rc;
    return HI_SUCCESS;
}

// Every step runs even after an earlier one fails. Each failure is only logged, and the answer is
// always HI_SUCCESS.
HI_S32 QZ_VO_hdmiStop() {
    static const char *const kFn = "QZ_VO_hdmiStop";
    HI_S32 rc = HI_MPI_HDMI_Stop(HI_HDMI_ID_0);
    if (rc != HI_SUCCESS) hdmiFail("HI_MPI_HDMI_Stop", __LINE__, rc, kFn);
    rc = HI_MPI_HDMI_Close(HI_HDMI_ID_0);
    // The stop runs whether or not the output was opened (start-up, shut-down): closing an output that
    // is not open is no failure.
    if (rc != HI_SUCCESS && rc != HI_ERR_HDMI_NOTREADY) hdmiFail("HI_MPI_HDMI_Close", __LINE__, rc, kFn);
    rc = HI_MPI_HDMI_DeInit();
    if (rc != HI_SUCCESS) hdmiFail("HI_MPI_HDMI_DeInit", __LINE__, rc, kFn);
    return HI_SUCCESS;
}

// Brings up the device, video layer 0 and the channels, then HDMI for an HDMI interface. A failing
// VO step disables the layer and device that were already enabled before it returns.
HI_S32 QZ_VO_start(QZ_VO_CONFIG_S *cfg) {
    if (cfg == nullptr) {
        // With nullptr the defaults are filled in again on every call, so changes made to
        // stVoConfig between calls are overwritten.
        fillDefaults(&stVoConfig);
        cfg = &stVoConfig;
    }
    const VO_DEV dev = cfg->VoDev;
    const VO_LAYER layer = 0;
    VO_PUB_ATTR_S pub{};
    pub.enIntfType = cfg->enVoIntfType;
    pub.enIntfSync = cfg->enIntfSync;
    pub.u32BgColor = cfg->u32BgColor;
    HI_S32 rc = HI_MPI_VO_SetPubAttr(dev, &pub);
    // The public attributes are set before the device is enabled. Either refusal returns before
    // anything has been enabled.
    if (rc == HI_SUCCESS) rc = HI_MPI_VO_Enable(dev);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "failed with %#x!\n", static_cast<unsigned>(rc));
        printf("vo StartDev failed!\n");
        return rc;
    }
    VO_VIDEO_LAYER_ATTR_S la{};
    HI_U32 w = 0, h = 0, fps = 0;
    // Only the frame rate is used. For a sync outside the table the call fails and the rate stays
    // 0.
    QZ_VO_getWH(cfg->enIntfSync, &w, &h, &fps);
    la.stDispRect = cfg->stDispRect;
    la.stImageSize = cfg->stImageSize;
    la.u32DispFrmRt = fps;
    la.enPixFormat = cfg->enPixFormat;
    la.bDoubleFrame = HI_FALSE;
    la.bClusterMode = HI_FALSE;
    la.enDstDynamicRange = cfg->enDstDynamicRange;
    // The display buffer length is set before the layer attributes. A refusal disables the device
    // again.
    rc = HI_MPI_VO_SetDisplayBufLen(layer, cfg->u32DisBufLen);
    if (rc != HI_SUCCESS) {
        printf("HI_MPI_VO_SetDisplayBufLen failed with %#x!\n", static_cast<unsigned>(rc));
        stopDev(dev);
        return rc;
    }
    rc = HI_MPI_VO_SetVideoLayerAttr(layer, &la);
    if (rc == HI_SUCCESS) rc = HI_MPI_VO_EnableVideoLayer(layer);
    if (rc != HI_SUCCESS) {
        printf("SAMPLE_COMM_VO_Start video layer failed!\n");
        stopDev(dev);
        return rc;
    }
    // For QZ_VO_stop to disable the channels again, the mode has to be one that QZ_VO_stopChn also
    // knows (1, 2, 4 or 8 windows).
    rc = QZ_VO_startChn(layer, cfg->enVoMode);
    if (rc != HI_SUCCESS) {
        printf("SAMPLE_COMM_VO_StartChn failed!\n");
        stopLayer(layer);
        stopDev(dev);
        return rc;
    }
    // enVoIntfType is a bit set, so any set HDMI bit starts the HDMI output, and that result
    // becomes the answer.
    if (cfg->enVoIntfType & VO_INTF_HDMI)
        return QZ_VO_hdmiStartByDyRg(cfg->enIntfSync, cfg->enDstDynamicRange);
    return HI_SUCCESS;
}

HI_S32 QZ_VO_stop(QZ_VO_CONFIG_S *cfg) {
    // With nullptr it uses device 0, stops HDMI and the 1MUX layout, matching a nullptr start.
    const VO_DEV dev = cfg != nullptr ? cfg->VoDev : 0;
    // Runs in the reverse order of start: HDMI, channels, layer, then device. Only the device's
    // result is returned.
    if (cfg == nullptr || (cfg->enVoIntfType & VO_INTF_HDMI)) QZ_VO_hdmiStop();
    QZ_VO_stopChn(0, cfg != nullptr ? cfg->enVoMode : QZ_VO_MODE_1MUX);
    stopLayer(0);
    return stopDev(dev);
}

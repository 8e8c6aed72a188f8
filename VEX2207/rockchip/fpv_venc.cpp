// FPV camera set-up and encoder loop. H.264 is sent straight from the encoder's buffer; a JPEG
// picture is copied only for the consumers that want it, one pool block each.
#include "rockchip/fpv_venc.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "camera_profile/config.h"
#include "get_image_hsi/msg_box_types.h"
#include "logger/logger.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "rk_debug.h"
#include "rk_mpi_mb.h"
#include "rockchip/rk_wrapper.h"
#include "share_memory/web_preview.h"
#include "thread_apis/memp.h"
#include "thread_apis/msgbox.h"
#include "thread_apis/thread_util.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"

namespace {

// Output size of both VPSS channels and both encoders, scaled down from the 4224×3136 VI picture.
constexpr int kFpvWidth = 1920, kFpvHeight = 1080;
constexpr uint32_t kBitRateKbps = 1024;
// The code GetStream gives when the wait ends with no picture in the buffer.
constexpr RK_S32 kStreamTimedOut = RK_ERR_CODE(RK_ID_VENC, RK_ERR_BUF_EMPTY);
constexpr int kLogLevel = 2;

// Only the pointer is stored, so the hooks struct must stay alive while the encoder loop can call
// it.
std::atomic<const FpvVideoHooks *> videoHooks{nullptr};

// Each JPEG consumer's entry in VencBlk.
struct JpegConsumer {
    // bit is the DISPATCH_STREAM_* flag of the consumer, and entry is its fixed slot in VencBlk.
    uint32_t bit;
    int entry;
};
constexpr JpegConsumer kJpegConsumers[] = {{DISPATCH_STREAM_PREVIEW, 0}, {DISPATCH_STREAM_FPV, 1}};

void freeJpegBlocks(const MsgBoxImageMsgInfo &msg) {
    // Frees entries 0 to VencBlkNum − 1, each to the pool type recorded with it.
    for (uint32_t i = 0; i < msg.VencBlkNum; ++i) memp_free(static_cast<int>(msg.VencBlk[i].memType), msg.VencBlk[i].Mem);
}

// Clears a consumer's bit on its behalf (its post failed); the last bit frees the blocks.
void dropConsumer(MsgBoxImageMsgInfo &msg, uint32_t bit) {
    // releaseMsgAtomicLock returns 1 when the cleared bit was the last one set.
    if (releaseMsgAtomicLock(msg.VencAtomic, bit) == 1) freeJpegBlocks(msg);
}

// Copies the picture once per consumer and posts the record to each. Both posts carry every block,
// so whichever consumer is last frees them all.
void routeJpeg(const uint8_t *data, uint32_t len, uint32_t bits) {
    const uint32_t blockSize = zelSettings().memp->pools[MEMP_JPG_CACHE].size;
    // A picture larger than one pool block reaches no consumer.
    if (len > blockSize) {
        RK_LOG(kLogLevel, "fpv jpeg of %u bytes larger than its block, not copied", __FUNCTION__, __LINE__, len);
        return;
    }
    MsgBoxImageMsgInfo msg{};
    msg.msg_type = VENC_JPEG_STREAM;
    uint32_t taken = 0;
    for (const JpegConsumer &c : kJpegConsumers) {
        if ((bits & c.bit) == 0) continue;
        void *block = memp_malloc(MEMP_JPG_CACHE);
        if (block == nullptr) {
            RK_LOG(kLogLevel, "fpv jpeg memp_malloc failed, consumer %u skipped", __FUNCTION__, __LINE__, c.bit);
            continue;
        }
        memcpy(block, data, len);
        msg.VencBlk[c.entry] = {len, static_cast<uint32_t>(MEMP_JPG_CACHE), block};
        // Highest slot used + 1: preview alone gives 1, FPV alone or both give 2.
        msg.VencBlkNum = static_cast<uint32_t>(c.entry + 1);
        taken |= c.bit;
    }
    // When no block could be taken, there is no record and no lock.
    if (taken == 0) return;
    // The lock holds one bit for each consumer that got a copy; each consumer clears its own bit
    // when done with the record.
    msg.VencAtomic = initMsgAtomicLock(taken);
    if (msg.VencAtomic == nullptr) {
        freeJpegBlocks(msg);
        return;
    }
    // Preview failure is any nonzero result and FPV failure a negative one; either way the bit is
    // cleared here, so the other consumer can still free the blocks.
    if ((taken & DISPATCH_STREAM_PREVIEW) != 0 && postImageToPreview(&msg) != 0) dropConsumer(msg, DISPATCH_STREAM_PREVIEW);
    if ((taken & DISPATCH_STREAM_FPV) != 0 && postRawToFpvJpgSave(&msg) < 0) dropConsumer(msg, DISPATCH_STREAM_FPV);
}

void sendH264(const uint8_t *data, uint32_t len) {
    // With usePsdk 0, H.264 pictures are dropped.
    if (config.usePsdk == 0) return;
    const FpvVideoHooks *hooks = videoHooks.load();
    if (hooks != nullptr && hooks->sendVideoFrame != nullptr) hooks->sendVideoFrame(data, len);
}

// Takes one picture of the channel and hands it on. True when the channel answered at once with a
// failure, so that a loop whose channels all fail that way does not spin.
bool serveChannel(MPI_APP_CTX_S *ctx, int chn, uint32_t consumers) {
    VENC_STREAM_S &stream = ctx->stFrame[chn];
    RK_S32 ret = RK_MPI_VENC_GetStream(chn, &stream, FPV_STREAM_WAIT_MS);
    // A wait that merely ran out is no failure: the channel's picture is not there yet.
    if (ret == kStreamTimedOut) return false;
    if (ret != RK_SUCCESS) {
        RK_LOG(kLogLevel, "RK_MPI_VI_GetChnFrame fail %x", __FUNCTION__, __LINE__, ret);
        return true;
    }
    // Only the first pack of the stream is used, and data points into the encoder's buffer.
    const auto *data = static_cast<const uint8_t *>(RK_MPI_MB_Handle2VirAddr(stream.pstPack[0].pMbBlk));
    const uint32_t len = stream.pstPack[0].u32Len;
    if (data != nullptr) {
        if (chn == VENC_H264_SPEC_CHN) sendH264(data, len);
        else if (consumers != 0) routeJpeg(data, len, consumers);
    }
    // The stream goes back to the encoder only after sendH264 or routeJpeg has returned; routeJpeg
    // has copied what it needs by then.
    ret = RK_MPI_VENC_ReleaseStream(chn, &stream);
    if (ret != RK_SUCCESS) RK_LOG(kLogLevel, "RK_MPI_VENC_ReleaseStream fail %x", __FUNCTION__, __LINE__, ret);
    return false;
}

// After a VI failure: the road is taken down as far as it was built, each step logged.
void teardown(MPI_APP_CTX_S *ctx, const MPP_CHN_S &src, const MPP_CHN_S (&dest)[2]) {
    RK_S32 ret;
    // Each step's failure is only logged, and the teardown carries on.
    for (const MPP_CHN_S &d : dest)
        if ((ret = RK_MPI_SYS_UnBind(&src, &d)) != RK_SUCCESS)
            RK_LOG(kLogLevel, "RK_MPI_SYS_UnBind fail %x", __FUNCTION__, __LINE__, ret);
    ret = RK_MPI_VI_DisableChn(ctx->stViCfg[0].pipeId, ctx->stViCfg[0].channelId);
    RK_LOG(kLogLevel, "RK_MPI_VI_DisableChn %x", __FUNCTION__, __LINE__, ret);
    for (VENC_CHN chn = 0; chn < 2; ++chn) {
        RK_MPI_VENC_StopRecvFrame(chn);
        RK_LOG(kLogLevel, "destroy enc chn:%d", __FUNCTION__, __LINE__, chn);
        if ((ret = RK_MPI_VENC_DestroyChn(chn)) != RK_SUCCESS)
            RK_LOG(kLogLevel, "RK_MPI_VDEC_DestroyChn fail %x", __FUNCTION__, __LINE__, ret);
    }
    ret = RK_MPI_VI_DisableDev(ctx->stViCfg[0].devId);
    RK_LOG(kLogLevel, "RK_MPI_VI_DisableDev %x", __FUNCTION__, __LINE__, ret);
    // At a VI failure the packs are not allocated yet, and free of nullptr does nothing.
    for (VENC_STREAM_S &s : ctx->stFrame) {
        free(s.pstPack);
        s.pstPack = nullptr;
    }
}

void initViCfg(VI_CFG_S *vi) {
    // Capture comes from channel 1 of device 0 at 4224×3136 YUV420SP, through 3 DMABUF buffers on
    // the same device node.
    vi->channelId = 1;
    vi->devId = 0;
    vi->pipeId = 0;
    vi->width = 4224;
    vi->height = 3136;
    snprintf(vi->aEntityName, sizeof vi->aEntityName, "%s", "/dev/video22");
    VI_CHN_ATTR_S &a = vi->stChnAttr;
    a.enPixelFormat = RK_FMT_YUV420SP;
    a.u32Depth = 0;
    a.stFrameRate = {-1, -1};
    a.stIspOpt.u32BufCount = 3;
    a.stIspOpt.enCaptureType = VI_V4L2_CAPTURE_TYPE_VIDEO_CAPTURE;
    a.stIspOpt.enMemoryType = VI_V4L2_MEMORY_TYPE_DMABUF;
    snprintf(a.stIspOpt.aEntityName, sizeof a.stIspOpt.aEntityName, "%s", vi->aEntityName);
}

}  // namespace

void setFpvVideoHooks(const FpvVideoHooks *hooks) { videoHooks.store(hooks); }
const FpvVideoHooks *getFpvVideoHooks() { return videoHooks.load(); }

uint32_t getFpvJpegConsumers() {
    uint32_t bits = 0;
    // Preview needs the preview-write flag not at 1, web preview on, and either test mode 0 or
    // preview channel type 1.
    if (getWritePreviewImageFlag() != 1 && getWebPreviewFlag() != 0 &&
        (config.currentTestMode == 0 || getPreviewChannelType() == 1))
        bits |= DISPATCH_STREAM_PREVIEW;
    // FPV needs the save-JPEG flag set and the FPV image-save flag not at 1.
    if (getSaveFpvJpegFlag() != 0 && getSaveFpvImageFlag() != 1) bits |= DISPATCH_STREAM_FPV;
    return bits;
}

void initFpvAppCtx(MPI_APP_CTX_S *ctx) {
    ctx->s32ViCapNum = 1;
    ctx->loopCountSet = 100000;
    ctx->bUserPicEnabled = 0;
    for (VI_CFG_S &vi : ctx->stViCfg) initViCfg(&vi);
    VPSS_CFG_S &vpss = ctx->stVpssCfg;
    // Two VPSS channels, one for each encoder, scaled to the FPV size with a queue depth of 3.
    vpss.u32VpssChnCnt = 2;
    vpss.stGrpVpssAttr.u32MaxW = 4224;
    vpss.stGrpVpssAttr.u32MaxH = 3136;
    vpss.stGrpVpssAttr.enPixelFormat = RK_FMT_YUV420SP;
    vpss.stGrpVpssAttr.stFrameRate = {-1, -1};
    vpss.stGrpVpssAttr.enCompressMode = COMPRESS_MODE_NONE;
    for (VPSS_CHN_ATTR_S &c : vpss.stVpssChnAttr) {
        c.enChnMode = VPSS_CHN_MODE_USER;
        c.u32Width = kFpvWidth;
        c.u32Height = kFpvHeight;
        c.enPixelFormat = RK_FMT_YUV420SP;
        c.stFrameRate = {-1, -1};
        c.bMirror = 0;
        c.bFlip = 0;
        c.u32Depth = 3;
    }
}

int initHiVENC() {
    kx_printf(KX_LOG_ERROR, "### start RK_MPI_SYS_Init()!\n");
    // The MPI system is shut down before being started again; a failed init is only logged.
    RK_MPI_SYS_Exit();
    if (RK_MPI_SYS_Init() != RK_SUCCESS) kx_printf(KX_LOG_ERROR, "rk mpi sys init fail!\n");
    kx_printf(KX_LOG_ERROR, "### end RK_MPI_SYS_Init()!\n");
    auto *ctx = static_cast<MPI_APP_CTX_S *>(calloc(1, sizeof(MPI_APP_CTX_S)));
    if (ctx == nullptr) {
        kx_printf(KX_LOG_ERROR, "fpv context calloc failed\n");
        return 0;
    }
    initFpvAppCtx(ctx);
    pthread_t tid;
    // The thread takes ownership of ctx; it is freed here only when the thread could not be
    // started. The function returns 0 either way.
    if (pthread_create(&tid, nullptr, test_vi_bind_venc_loop, ctx) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "initHiVENC", __LINE__);
        free(ctx);
    }
    return 0;
}

void *test_vi_bind_venc_loop(void *arg) {
    prctl(PR_SET_NAME, "fpvVencLoop");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "test_vi_bind_venc_loop", static_cast<int>(gettid()));
    auto *ctx = static_cast<MPI_APP_CTX_S *>(arg);  // the thread's own from here on
    if (ctx == nullptr) return nullptr;
    zelSleepMs(3000);

    VI_CFG_S &vi = ctx->stViCfg[0];
    const MPP_CHN_S stSrcChn{RK_ID_VI, vi.devId, vi.channelId};
    const MPP_CHN_S stVpssChn{RK_ID_VPSS, 0, 0};
    const MPP_CHN_S stDestChn[2] = {{RK_ID_VENC, 0, 0}, {RK_ID_VENC, 1, 1}};
    // Only a VI failure ends the thread; VPSS, bind and encoder failures below are logged or
    // ignored.
    RK_S32 ret = rk_vi_init(&vi);
    if (ret != RK_SUCCESS) {
        RK_LOG(kLogLevel, "vi %d:%d init failed:%x", __FUNCTION__, __LINE__, vi.devId, vi.channelId, ret);
        teardown(ctx, stSrcChn, stDestChn);
        free(ctx);
        return nullptr;
    }
    if (create_vpss(&ctx->stVpssCfg, 0, static_cast<int>(ctx->stVpssCfg.u32VpssChnCnt)) != RK_SUCCESS)
        kx_printf(KX_LOG_ERROR, "### create vpss failed\n");
    RK_MPI_SYS_Bind(&stSrcChn, &stVpssChn);
    for (uint32_t chn = 0; chn < 2; ++chn) {
        // Channel 0 encodes H.264 and channel 1 JPEG, both at 1920×1080 and 1024 kbps.
        init_venc_cfg(ctx, chn, kFpvWidth, kFpvHeight, kBitRateKbps, chn == 0 ? RK_VIDEO_ID_AVC : RK_VIDEO_ID_JPEG);
        create_venc(ctx, chn);
        rk_bind_venc(&stVpssChn, &stDestChn[chn]);
        ctx->stFrame[chn].pstPack = static_cast<VENC_PACK_S *>(calloc(1, sizeof(VENC_PACK_S)));
    }
    if (ctx->stFrame[0].pstPack == nullptr || ctx->stFrame[1].pstPack == nullptr) {
        kx_printf(KX_LOG_ERROR, "fpv pack calloc failed\n");
        for (VENC_STREAM_S &s : ctx->stFrame) free(s.pstPack);
        free(ctx);
        return nullptr;
    }

    for (;;) {
        // The consumers are fixed before the pass: a request arriving during it waits for the next.
        const uint32_t consumers = getFpvJpegConsumers();
        const bool failed0 = serveChannel(ctx, VENC_H264_SPEC_CHN, consumers);
        const bool failed1 = serveChannel(ctx, VENC_WEB_PREVIEW_CHN, consumers);
        // Timeouts have already spent their wait inside GetStream, so the loop sleeps only when
        // both channels failed at once.
        if (failed0 && failed1) zelSleepMs(FPV_STREAM_WAIT_MS);
    }
    return nullptr;
}

// Frame sets of the six sensor pipes: the shutter that marks one as wanted and pulses the trigger line,
// the grab thread that collects one frame of each pipe in order, and the dispatch thread that copies
// the bands and routes the set and the GPU's results to their consumers.
#include "Hisilicon/qz_vi.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Database/config.h"
#include "Hisilicon/qz_venc.h"
#include "Hisilicon/qz_vo.h"
#include "Mcu/peripheral_cache.h"
#include "StatusMonitor/status_monitor.h"
#include "VencPicture/pic_make.h"
#include "dev_seam.h"
#include "greyboard/greyboard.h"
#include "gpu/gpu_runtime.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "sony_imx265/imx265.h"
#include "thread_apis/memp.h"
#include "thread_apis/thread_util.h"
#include "util/zel_clock.h"

using namespace tk820;

threadMsgBoxHandleInfo threadVIMsgBoxHandle{};
std::atomic<int> ViRecv{0};
uint32_t pipe_0_id = 0, pipe_2_id = 0, pipe_3_id = 0, pipe_4_id = 0, pipe_5_id = 0, pipe_6_id = 0;
expPara pstExpPara[5]{};
expPara pstExpParaRgb{};

namespace {

constexpr char kGpioNode[] = "/dev/gpio-tk820";
constexpr uint32_t kBandBytes = 6291456;  // 2048 x 1536 x 2
constexpr int kBandBudgetMs = 10;
constexpr uint32_t kAllPipes = 0x3F;
// A pass without any frame (the pipes are being restarted) waits this long before the next: the
// failure line goes to the rotating log files, which would otherwise lose what came before the
// restart to a flood of it.
constexpr int kNoFramePauseMs = 10;
// Sets posted whose platform frames and frame records the dispatch thread has not yet given back.
// Grabbing every set (grey capture, play mode II) would otherwise queue sets whenever the dispatch
// falls behind: they hold the RGB pipe's few buffers, so that its sensor, starved, looks stopped to
// the supervision, and they run MEMP_1K dry.
constexpr int kSetsHeldMax = 2;
std::atomic<int> setsHeld{0};
// Set while the grab thread waits between passes, cleared before each test of whether to wait: a
// reader that changed the state and then sees it set knows that the next test reads that state. The
// settings are relaxed atomics: a fence on each side orders them against the flag.
std::atomic<bool> grabParked{false};

// Frame records and snapshots live in MEMP_1K blocks.
static_assert(sizeof(VIDEO_FRAME_INFO_S) <= 1024 && sizeof(CameraTiffInfo) <= 1024);

uint32_t *const kBandCounters[5] = {&pipe_2_id, &pipe_3_id, &pipe_4_id, &pipe_5_id, &pipe_6_id};
std::mutex rgbExpLock;  // pstExpParaRgb is read by the RGB saver while the grab thread writes it

uint64_t pts() {
    HI_U64 now = 0;
    HI_MPI_SYS_GetCurPTS(&now);
    return now;
}

int frameGet(bool raw, VI_PIPE pipe, void *frameInfo, int *budgetMs) {
    if (frameInfo == nullptr || budgetMs == nullptr) return -1;
    auto *frame = static_cast<VIDEO_FRAME_INFO_S *>(frameInfo);
    const int wait = *budgetMs;
    const uint64_t start = pts();
    const HI_S32 rc = raw ? HI_MPI_VI_GetPipeFrame(pipe, frame, wait) : HI_MPI_VI_GetChnFrame(pipe, 0, frame, wait);
    if (wait >= 0) {
        const uint64_t end = pts();
        const int64_t spent = end > start ? static_cast<int64_t>((end - start) / 1000) : 0;
        *budgetMs = static_cast<int>(std::max<int64_t>(0, wait - spent));
    }
    return rc == HI_SUCCESS ? 0 : -1;
}

// Drops what the pipes hold from before this set, so that every pipe waits for a fresh frame.
void discardStale(void *discard) {
    if (discard == nullptr) return;
    auto *f = static_cast<VIDEO_FRAME_INFO_S *>(discard);
    int budget = 0;
    if (VI_chnYuvBufGet(0, f, &budget) == 0) HI_MPI_VI_ReleaseChnFrame(0, 0, f);
    for (VI_PIPE p : {0, 2, 3, 4, 5, 6}) {
        budget = 0;
        if (VI_pipeRawBufGet(p, f, &budget) == 0) HI_MPI_VI_ReleasePipeFrame(p, f);
    }
}

void readRgbExposure() {
    expPara e{};
    QZ_ISP_getExposurePara(0, &e);
    std::lock_guard<std::mutex> lk(rgbExpLock);
    pstExpParaRgb = e;
}

// One frame set into msg. A frame-information block the set did not take goes back to the pool: at
// rest the grab thread holds its discard block alone, whatever the last set met.
void grabSet(MsgBoxMsgInfo &msg) {
    void *blk = nullptr;
    int budget = -1;
    for (int k = 0; k < 5; ++k) {
        const VI_PIPE pipe = k + 2;
        // Whatever band 0 met, a block missing included: a silent pipe behind it must not stop the grab.
        if (k == 1) budget = kBandBudgetMs;
        if (blk == nullptr) blk = memp_malloc(MEMP_1K);
        if (blk == nullptr) {
            kx_printf(KX_LOG_INFO, "get vi pipe%d vipool=NULL\n", pipe);
            continue;
        }
        const uint64_t start = pts();
        if (VI_pipeRawBufGet(pipe, blk, &budget) == 0) {
            _ViPipe &v = msg.vipipe[k];
            getSensorExposureRegister(pipe, &pstExpPara[k].f32ExpTimeMs, &pstExpPara[k].f32AGain);
            v.pipe = static_cast<uint8_t>(pipe);
            v.Mem = blk;
            v.index = ++*kBandCounters[k];
            v.startTick = start;
            v.endTick = pts();
            v.gain = pstExpPara[k].f32AGain;
            v.time = pstExpPara[k].f32ExpTimeMs;
            msg.pipeBit |= 1u << (k + 1);
            blk = memp_malloc(MEMP_1K);
            if (blk == nullptr) kx_printf(KX_LOG_INFO, "get vi pipe%d vipool=NULL\n", k < 4 ? pipe + 1 : 0);
        } else {
            kx_printf(KX_LOG_INFO, "get vi pipe %d failed\n", pipe);
        }
    }
    budget = -1;
    if (blk == nullptr) blk = memp_malloc(MEMP_1K);
    if (blk == nullptr) {
        kx_printf(KX_LOG_INFO, "get vi pipe0 vipool=NULL\n");
        return;
    }
    const uint64_t start = pts();
    if (VI_chnYuvBufGet(0, blk, &budget) == 0) {
        readRgbExposure();
        msg.vipipeRgb.pipe = 0;
        msg.vipipeRgb.Mem = blk;
        msg.vipipeRgb.index = ++pipe_0_id;
        msg.vipipeRgb.startTick = start;
        msg.vipipeRgb.endTick = pts();
        msg.pipeBit |= 1u;
        blk = nullptr;
    } else {
        kx_printf(KX_LOG_INFO, "get RGB vi pipe 0 failed\n\n");
        memp_free(MEMP_1K, blk);
    }
}

// The shutter's metadata goes with the set as a copy: the next shutter rewrites the global.
void attachSnapshot(MsgBoxMsgInfo &msg, int flag) {
    void *snap = memp_malloc(MEMP_1K);
    expPara rgb{};
    getRgbExposurePara(&rgb);
    msg.pipeFlag = static_cast<uint32_t>(flag);
    msg.SaveIdex = getPicSaveIndex(1);
    CameraTiffInfo shot;
    {
        TiffScope cache;
        shot = tiffViTriGlobal;
    }
    if (snap != nullptr) memcpy(snap, &shot, sizeof shot);
    msg.tiff = snap;
    // Under the list's lock: a trim of the list by another thread may free the record.
    pthread_mutex_lock(&_tifflock);
    if (tiffListItem *item = findTiffListInfoLocked(msg.SaveIdex)) {
        item->RGB_gain = rgb.f32AGain;
        item->RGB_time = rgb.f32ExpTimeMs;
        item->tiffInfo = shot;
    }
    pthread_mutex_unlock(&_tifflock);
}

void releasePath(MsgBoxMsgInfo &msg);

void *QZ_VI_getViDataThread(void *) {
    MsgBoxMsgInfo msg{};
    prctl(PR_SET_NAME, "QZ_VI_getViDataThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "QZ_VI_getViDataThread", static_cast<int>(gettid()));
    zelSleepMs(1000);
    void *discard = memp_malloc(MEMP_1K);
    createMsgBoxRetrying(&threadVIMsgBoxHandle, "QZ_VI_getViDataThread");
    HI_MPI_SYS_InitPTSBase(0);
    VI_pipeDepthInit();
    for (;;) {
        // One test for both reasons to wait: the idle rule read afresh once the dispatch has caught up.
        for (;;) {
            grabParked.store(false);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (!((cfgGet(config.workmode) == PARA_CAMERA_MODE_I && !getGreyBoardDimmingState(nullptr) &&
                   ViRecv.load() == 0) ||
                  setsHeld.load() >= kSetsHeldMax))
                break;
            grabParked.store(true);
            zelSleepMs(1);
        }
        discardStale(discard);
        const int flag = ViRecv.load();
        memset(&msg, 0, sizeof msg);
        grabSet(msg);
        if (flag != 0) attachSnapshot(msg, flag);
        msg.msg_type = VI_RAW;
        bool posted = false;
        if (msg.pipeBit != 0) {
            ++setsHeld;
            posted = postMsgToDispatch(&msg) >= 0;
            // A set the dispatch thread never sees would keep its frames and blocks for good; a shutter
            // it answered stays pending for the next set.
            if (!posted) {
                releasePath(msg);
                --setsHeld;
                if (flag != 0)
                    kx_printf(
                        KX_LOG_ERROR,
                        "vi: capture %u: frame set not posted to the dispatch, the shutter stays pending\n",
                        msg.SaveIdex);
                else
                    kx_printf(KX_LOG_ERROR, "vi: frame set not posted to the dispatch, dropped\n");
            }
        } else {
            kx_printf(KX_LOG_ERROR, "get vi all err: lost some pipe or memp, msg->pipeBit = 0\n");
            memp_free(MEMP_1K, msg.tiff);
            zelSleepMs(kNoFramePauseMs);
        }
        if (flag != 0 && posted && (msg.pipeBit & kAllPipes) == kAllPipes) {
            ViRecv.store(0);
            setPicSaveIndex();
        }
    }
    return nullptr;
}

uint32_t streamProfile(const MsgBoxMsgInfo &msg) {
    const bool shutter = msg.pipeFlag != 0;
    const bool idle = getGpuBusyStatus() == 0;
    const PARA_PIC_TYPE pic = cfgGet(config.picType);
    uint32_t p = 0;
    switch (cfgGet(config.workmode)) {
        case PARA_CAMERA_MODE_I:
            if (shutter) {
                p = DISPATCH_STREAM_VPSS_TO_RGBJPG;
                if (idle && pic == PARA_PIC_JPEG) p |= DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_GPU_TO_REFJPG;
                if (pic == PARA_PIC_TIFF) p |= DISPATCH_STREAM_VI_TO_RAWTIF;
            }
            break;
        case PARA_CAMERA_MODE_II:
            if (idle) p |= DISPATCH_STREAM_VI_TO_GPU;
            if (shutter) {
                p |= DISPATCH_STREAM_VPSS_TO_RGBJPG;
                if (pic == PARA_PIC_TIFF) p |= DISPATCH_STREAM_VI_TO_RAWTIF;
            }
            if (cfgGet(config.HDMIen) || cfgGet(config.h264out) || cfgGet(config.mp4out)) p |= DISPATCH_STREAM_GPU_TO_VPSS;
            break;
        default:
            break;
    }
    if (!shutter && getGreyBoardDimmingState(nullptr)) p |= DISPATCH_STREAM_VI_TO_GREYBOARD;
    return p;
}

void releaseFrames(MsgBoxMsgInfo &msg) {
    for (_ViPipe &v : msg.vipipe) {
        if (v.Mem == nullptr) continue;
        const HI_S32 rc = HI_MPI_VI_ReleasePipeFrame(v.pipe, static_cast<VIDEO_FRAME_INFO_S *>(v.Mem));
        if (rc != HI_SUCCESS) printf("HI_MPI_VI_ReleasePipeFrame error%x\n", static_cast<unsigned>(rc));
        memp_free(MEMP_1K, v.Mem);
    }
    if ((msg.pipeBit & 1u) && msg.vipipeRgb.Mem != nullptr) {
        HI_MPI_VI_ReleaseChnFrame(0, 0, static_cast<VIDEO_FRAME_INFO_S *>(msg.vipipeRgb.Mem));
        memp_free(MEMP_1K, msg.vipipeRgb.Mem);
    }
}

// The set goes nowhere: frames back to the platform, copies and snapshot back to their pools.
void releasePath(MsgBoxMsgInfo &msg) {
    releaseFrames(msg);
    for (_ViPipe &v : msg.vipipe) {
        memp_free(static_cast<int>(msg.gpuRawMemType), v.Raw);
        v.Raw = nullptr;
    }
    memp_free(MEMP_1K, msg.tiff);
    msg.tiff = nullptr;
}

// Five raw blocks from one pool: the shared-virtual-memory pool first, so that the GPU reads them
// without another copy. False when neither pool has five.
bool takeRawBlocks(MsgBoxMsgInfo &msg) {
    for (int type : {static_cast<int>(MEMP_GPU_VM), static_cast<int>(MEMP_RAW)}) {
        bool all = true;
        for (_ViPipe &v : msg.vipipe) {
            v.Raw = memp_malloc(type);
            all = all && v.Raw != nullptr;
        }
        if (all) {
            msg.gpuRawMemType = static_cast<uint32_t>(type);
            return true;
        }
        for (_ViPipe &v : msg.vipipe) {
            memp_free(type, v.Raw);
            v.Raw = nullptr;
        }
    }
    return false;
}

// A shutter's set that goes nowhere loses the capture's band pictures (its colour JPEG is still made):
// one line says which capture and why.
void lostShutterSet(const MsgBoxMsgInfo &msg, const char *why) {
    if (msg.pipeFlag != 0) kx_printf(KX_LOG_ERROR, "vi: capture %u lost its band pictures: %s\n", msg.SaveIdex, why);
}

void dispatchSet(MsgBoxMsgInfo &msg) {
    const uint32_t profile = streamProfile(msg);
    msg.streamProfile = profile;
    if ((msg.pipeBit & kAllPipes) != kAllPipes) return releasePath(msg);
    if ((msg.pipeBit & 1u) && (profile & DISPATCH_STREAM_VPSS_TO_RGBJPG)) {
        auto *rgb = static_cast<VIDEO_FRAME_INFO_S *>(msg.vipipeRgb.Mem);
        if (msg.SaveIdex != 0) rememberStillJpegIndex(rgb->stVFrame.u64PTS, msg.SaveIdex);
        const HI_S32 rc = HI_MPI_VPSS_SendFrame(1, 0, rgb, 0);
        if (rc != HI_SUCCESS) printf("HI_MPI_VPSS_SendFrame fail! s32Ret = 0x%x\n", static_cast<unsigned>(rc));
    }
    if ((profile & 0x07) == 0) return releasePath(msg);
    if (!takeRawBlocks(msg)) {
        lostShutterSet(msg, "no five raw blocks free");
        return releasePath(msg);
    }
    bool copied = true;
    for (_ViPipe &v : msg.vipipe)
        copied = QZ_VI_getRawFromFrame(static_cast<const VIDEO_FRAME_INFO_S *>(v.Mem), v.Raw) == 0 && copied;
    // A band that was not copied holds stale bytes: none of this set goes to a consumer.
    if (!copied) {
        lostShutterSet(msg, "a band frame of another size");
        return releasePath(msg);
    }
    msg.vipipeRaw_Atomic = initMsgAtomicLock(profile & 0x07);
    msg.tiff_Atomic = nullptr;
    if (msg.tiff != nullptr) {
        if (profile & 0x36) {
            msg.tiff_Atomic = initMsgAtomicLock(profile & 0x36);
        } else {
            memp_free(MEMP_1K, msg.tiff);
            msg.tiff = nullptr;
            printf("tiff_Atomic lock error : we got tif,but no pic profile %x\n", profile);
        }
    }
    if (profile & DISPATCH_STREAM_VI_TO_GPU) postViRawToGpu(&msg);
    if (profile & DISPATCH_STREAM_VI_TO_GREYBOARD) postViRawToGrey(&msg);
    if (profile & DISPATCH_STREAM_VI_TO_RAWTIF) {
        msg.SaveBit = kAllPipes;
        std::fill(std::begin(msg.picLen), std::end(msg.picLen), kBandBytes);
        postViRawToMakePic(&msg, PIC_TIF_SAVE);
    }
    releaseFrames(msg);
}

void freeResult(MsgBoxMsgInfo &msg) {
    memp_free(static_cast<int>(msg.gpuResultMemType), msg.gpuResult);
    msg.gpuResult = nullptr;
}

void dispatchResult(MsgBoxMsgInfo &msg) {
    msg.gpuResult_Atomic = nullptr;
    const uint32_t p = msg.streamProfile;
    const bool reflectance = msg.gpuResultType == GPU_KERNEL_REF;
    const uint32_t ref = DISPATCH_STREAM_GPU_TO_REFTIF | DISPATCH_STREAM_GPU_TO_REFJPG;
    if ((p & ref) && reflectance && !(p & DISPATCH_STREAM_GPU_TO_VPSS)) {
        std::fill(std::begin(msg.picLen), std::end(msg.picLen), kBandBytes);
        if (p & DISPATCH_STREAM_GPU_TO_REFTIF) postViRawToMakePic(&msg, PIC_REF_TIFF_SAVE);
        if (p & DISPATCH_STREAM_GPU_TO_REFJPG) postViRawToMakePic(&msg, PIC_REF_JPEG_SAVE);
    } else if (p & ref) {
        if (releaseMsgAtomicLock(msg.tiff_Atomic, ref) == 1) memp_free(MEMP_1K, msg.tiff);
        freeResult(msg);
    } else if ((p & DISPATCH_STREAM_GPU_TO_VPSS) && !reflectance) {
        postViRawToVpss(&msg);
    } else {
        freeResult(msg);
    }
}

void *QZ_ViDataDispatchThread(void *) {
    prctl(PR_SET_NAME, "QZ_ViDataDispatchThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "QZ_ViDataDispatchThread", static_cast<int>(gettid()));
    for (threadMsgBoxHandleInfo *box : {&threadVIMsgBoxHandle, &pictureMakeThreadMsgBoxHandle, &threadGpuMsgBoxHandle, &threadVpssMsgBoxHandle})
        while (checkMsgBoxReady(box) < 0) zelSleepUs(100);
    MsgBoxMsgInfo msg{};
    for (;;) {
        if (fetchMsgByWait(&threadVIMsgBoxHandle, &msg, sizeof msg, -1) != static_cast<int>(sizeof msg)) continue;
        if (msg.msg_type == VI_RAW) {
            dispatchSet(msg);  // the set's platform frames are back when it returns, dropped or not
            --setsHeld;
        } else if (msg.msg_type == GPU_KERNEL_RESULT)
            dispatchResult(msg);
    }
    return nullptr;
}

std::once_flag grabStarted, dispatchStarted;

}  // namespace

int checkSenserChannelStatus(char *viStatus) {
    uint8_t mask = 0;
    HI_S32 rc = HI_SUCCESS;
    const VI_PIPE pipes[6] = {0, 2, 3, 4, 5, 6};
    for (int bit = 0; bit < 6; ++bit) {
        VI_CHN_STATUS_S s{};
        rc = HI_MPI_VI_QueryChnStatus(pipes[bit], 0, &s);
        if (rc == HI_SUCCESS && s.bEnable == HI_TRUE && s.u32FrameRate > 10) mask |= static_cast<uint8_t>(1u << bit);
    }
    if (viStatus != nullptr) *viStatus = static_cast<char>(mask);
    return rc;
}

int flashSignalOut() {
    const int fd = devOpen(kGpioNode, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        kx_printf(KX_LOG_ERROR, "open gpio device failed\n");
        return -1;
    }
    devIoctl(fd, 1, uintptr_t{0});
    kx_printf(KX_LOG_ERROR, "ioctl trigger!!!\n");
    devClose(fd);
    return 0;
}

int viSingleTri() {
    if (getTrggerPauseFlag() != 0 || cfgGet(config.gpuReady) == 0) return 0;
    CameraTiffInfo fresh{};
    getTiffInfo(&fresh);
    getCurrentTime(&fresh.localTime);
    fresh.triggerMode = getTriggerMode();
    {
        TiffScope cache;
        tiffViTriGlobal.tiff_comcu = fresh.tiff_comcu;
        tiffViTriGlobal.tiff_dls = fresh.tiff_dls;
        tiffViTriGlobal.rtk_info = fresh.rtk_info;
        tiffViTriGlobal.localTime = fresh.localTime;
        tiffViTriGlobal.triggerMode = fresh.triggerMode;
    }
    const uint32_t idx = getPicSaveIndex(1);
    if (tiffListItem *item = getTiffListInfo(idx)) {
        item->picIdx = idx;
        setTiffListInfo(item);
    }
    // Pending before the pulse: the grab thread is awake when the triggered frames arrive.
    ViRecv.store(1);
    flashSignalOut();
    return 0;
}

int viGrabParked() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return grabParked.load() ? 1 : 0;
}

int postMsgToDispatch(MsgBoxMsgInfo *msg) {
    if (msg == nullptr) return -1;
    return postMsgBox(&threadVIMsgBoxHandle, msg, sizeof *msg);
}

void getRgbExposurePara(expPara *para) {
    if (para == nullptr) return;
    std::lock_guard<std::mutex> lk(rgbExpLock);
    *para = pstExpParaRgb;
}

int VI_pipeRawBufGet(VI_PIPE pipe, void *frameInfo, int *budgetMs) {
    return frameGet(true, pipe, frameInfo, budgetMs);
}

int VI_chnYuvBufGet(VI_PIPE pipe, void *frameInfo, int *budgetMs) {
    return frameGet(false, pipe, frameInfo, budgetMs);
}

int QZ_VI_getRawFromFrame(const VIDEO_FRAME_INFO_S *frame, void *dst) {
    if (frame == nullptr || dst == nullptr) return -1;
    const HI_U32 size = frame->stVFrame.u32Stride[0] * frame->stVFrame.u32Height;
    void *src = HI_MPI_SYS_MmapCache(frame->stVFrame.u64PhyAddr[0], size);
    if (src == nullptr) return -1;
    const bool whole = size == kBandBytes;
    if (whole) memcpy(dst, src, kBandBytes);
    HI_MPI_SYS_Munmap(src, size);
    return whole ? 0 : -1;
}

int QZ_VI_getYuvFromFrame(const VIDEO_FRAME_INFO_S *frame, void *dst) {
    if (frame == nullptr || dst == nullptr) return -1;
    const VIDEO_FRAME_S &f = frame->stVFrame;
    const HI_U32 rows = f.u32Height * 3 / 2;
    const HI_U32 size = f.u32Stride[0] * rows;
    auto *src = static_cast<const uint8_t *>(HI_MPI_SYS_MmapCache(f.u64PhyAddr[0], size));
    if (src == nullptr) return -1;
    auto *out = static_cast<uint8_t *>(dst);
    for (HI_U32 r = 0; r < rows; ++r) memcpy(out + r * f.u32Stride[0], src + r * f.u32Stride[0], f.u32Stride[0]);
    HI_MPI_SYS_Munmap(const_cast<uint8_t *>(src), size);
    return 0;
}

void VI_pipeDepthInit() {
    const VI_DUMP_ATTR_S dump{HI_TRUE, 1};
    for (VI_PIPE p : {0, 2, 3, 4, 5, 6}) HI_MPI_VI_SetPipeDumpAttr(p, &dump);
}

// Started once for the life of the process; a second call starts nothing.
int QZ_VI_StartGetViDataThread() {
    int rc = 0;
    std::call_once(grabStarted, [&rc] {
        pthread_t tid;
        if (pthread_create(&tid, nullptr, QZ_VI_getViDataThread, nullptr) != 0) {
            rc = -1;
            return;
        }
        pthread_detach(tid);
    });
    return rc;
}

int QZ_StartViDataDispatchThread() {
    int rc = 0;
    std::call_once(dispatchStarted, [&rc] {
        pthread_t tid;
        if (pthread_create(&tid, nullptr, QZ_ViDataDispatchThread, nullptr) != 0) {
            rc = -1;
            return;
        }
        cpuSetThreadOnA73(tid);
        pthread_detach(tid);
    });
    return rc;
}

// Line acquisition: FPGA bring-up, the capture thread, the dispatch thread and the reconfiguration
// thread, and the hand-over of the capture device between them.
#include "get_image_hsi/get_image_hsi.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "camera_profile/config.h"
#include "database/sqlite_db.h"
#include "dev_seam.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "get_image_hsi/hdr_band_msg.h"
#include "get_image_hsi/v4l2_capture.h"
#include "logger/logger.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/image_save_dat.h"
#include "rk_mpi_cal.h"
#include "rk_mpi_mmz.h"
#include "share_memory/web_preview.h"
#include "thread_apis/memp.h"
#include "thread_apis/thread_util.h"
#include "trigger_mode/trigger_mode.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "web_backend_hsi/web_backend_hsi.h"

threadMsgBoxHandleInfo threadVIMsgBoxHandle;
threadMsgBoxHandleInfo fpgaMsgthreadMsgBoxHandle;
sem_t triggerSignal;
int startLine = 0;
MPI_APP_CTX_S *hsiViCtx = nullptr;

// Every record carries a copy of the snapshot in one block of the 1 KB pool (2048-byte blocks).
static_assert(sizeof(CAMERA_TIFF_INFO) <= 2048);

namespace {

constexpr int kSensorSamples = 4096;
constexpr int kSensorBands = 2080;
constexpr int kMinRoiHeight = 1040;  // the FPGA's window is 1040 rows for every spectral binning
constexpr double kExposureUnitUs = 7.6;
constexpr int kPollMs = 1000;
constexpr RK_U32 kMmzFlags = 16;
constexpr int kMaxCaptures = 2;
constexpr int kFpga = 0;  // I2C id of the FPGA
constexpr char kStars[] = "***************************************\n";
static_assert(sizeof kStars == 41);

struct ViCapEntry {
    uint32_t sensor_type;
    const char *devName;
    int width, height;  // 0: the size initV4l2 is asked for
    uint32_t format;
};
// Only the first entry is ever opened (one capture).
constexpr ViCapEntry viCapTable[kMaxCaptures] = {
    {IMX253_4LANE_HS, "/dev/video0", 0, 0, V4L2_PIX_FMT_SRGGB12},
    {OV13855_4LANE, "/dev/video11", 4224, 3136, V4L2_PIX_FMT_SRGGB10},
};

constexpr const char *kCifNames[] = {"rkcif-mipi-lvds",  "rkcif-mipi-lvds1", "rkcif-mipi-lvds2",
                                     "rkcif-mipi-lvds3", "rkcif-mipi-lvds4", "rkcif-mipi-lvds5"};

struct Binning {
    int samples, bands;
    int x, y;  // FPGA binning exponents
};

// A type outside the tables has no factors: no samples, no bands.
Binning binningOf(int b) {
    if (b < 0 || b >= BINNING_TYPE_NUM) return {0, 0, 0, 0};
    return {kSensorSamples / nh_info[b][0], kSensorBands / nh_info[b][1], fpga_nh_info[b][0], fpga_nh_info[b][1]};
}

// The captures change (open, close) only while the capture thread is held off between two passes:
// a pass holds v4l2Mutex from its first dequeue to its last re-queue, and waits while a change is
// pending. The lock nests, so that the reconfiguration can hold the captures from the stop to the
// restart while stopV4l2 and initV4l2 take it again.
std::recursive_mutex v4l2Mutex;
std::condition_variable_any v4l2Cv;
std::atomic<int> v4l2Changers{0};

// Guarded by v4l2Mutex.
uint32_t copySize[kMaxCaptures];        // media-buffer size of each capture: the copy length
uint32_t requeuePending[kMaxCaptures];  // buffers whose re-queue failed, one bit per index

// The media buffers only size the frame copies and are never released, so one buffer per size
// serves every reconfiguration instead of a new one each time. Guarded by v4l2Mutex.
struct MmzBuffer {
    RK_U32 size;
    MB_BLK blk;
};
MmzBuffer mmzBuffers[BINNING_TYPE_NUM * kMaxCaptures];
size_t mmzCount = 0;

class V4l2Change {
public:
    V4l2Change() {
        v4l2Changers.fetch_add(1);
        v4l2Cv.notify_all();  // cuts short a capture pass that waits after a failed poll
        v4l2Mutex.lock();
    }
    ~V4l2Change() {
        v4l2Changers.fetch_sub(1);
        v4l2Mutex.unlock();
        v4l2Cv.notify_all();
    }
    V4l2Change(const V4l2Change &) = delete;
    V4l2Change &operator=(const V4l2Change &) = delete;
};

MB_BLK mediaBuffer(RK_U32 size) {
    for (size_t i = 0; i < mmzCount; ++i)
        if (mmzBuffers[i].size == size) return mmzBuffers[i].blk;
    MB_BLK blk = nullptr;
    if (RK_MPI_MMZ_Alloc(&blk, size, kMmzFlags) != RK_SUCCESS) return nullptr;
    if (mmzCount < std::size(mmzBuffers)) mmzBuffers[mmzCount++] = {size, blk};
    return blk;
}

uint32_t poolBlockSize(int type) { return zelSettings().memp->pools[type].size; }

void freeRecordBlocks(MsgBoxImageMsgInfo *msg) {
    for (_ViPipe &p : msg->vipipe) {
        memp_free(MEMP_RAW_IMAGE, p.Raw);
        p.Raw = nullptr;
    }
    memp_free(MEMP_1KB, msg->tiff);
    msg->tiff = nullptr;
}

void refreshSnapshot() {
    // Peripherals and time change in one hold of the lock, so that a reader that copies the
    // snapshot under it never pairs one line's position with another's time.
    CAMERA_TIFF_INFO fresh{};
    getTiffInfo(&fresh);
    CURRENT_TIME now;
    getCurrentTime(&now);
    TiffScope scope;
    tiffViTriGlobal.tiff_comcu = fresh.tiff_comcu;
    tiffViTriGlobal.tiff_dls = fresh.tiff_dls;
    tiffViTriGlobal.localTime = {now.iYear,
                                 static_cast<uint8_t>(now.chMon),
                                 static_cast<uint8_t>(now.chDay),
                                 static_cast<uint8_t>(now.chHour),
                                 static_cast<uint8_t>(now.chMin),
                                 static_cast<uint8_t>(now.chSec),
                                 now.chMSec};
}

// Copies what the driver filled, bounded by the mapping and the copy size, then zeroes the rest of
// the line the cube writer reads (samples x bands x 2 bytes, or the copy size when larger), so that
// no byte of an earlier frame stays in the block.
void copyLine(const v4l2_context_t *c, int idx, uint32_t imageSize, void *raw) {
    const buffer &b = c->buffers[idx];
    const size_t used = static_cast<size_t>(std::max(b.bytesused, 0));
    const size_t filled = std::min({used, b.length, static_cast<size_t>(imageSize)});
    memcpy(raw, b.start, filled);
    const size_t lineBytes = static_cast<size_t>(std::max(c->width, 0)) * static_cast<size_t>(std::max(c->height, 0)) * 2;
    const size_t end = std::min(std::max(lineBytes, static_cast<size_t>(imageSize)),
                                static_cast<size_t>(poolBlockSize(MEMP_RAW_IMAGE)));
    if (end > filled) memset(static_cast<uint8_t *>(raw) + filled, 0, end - filled);
}

// Buffers whose re-queue failed are queued again before the next dequeue, so that none is lost to
// the queue for good.
void requeue(v4l2_context_t *c, int i) {
    for (uint32_t pending = requeuePending[i]; pending != 0; pending &= pending - 1) {
        const int idx = __builtin_ctz(pending);
        if (v4l2_put_frame(c, idx) == 0) requeuePending[i] &= ~(1u << idx);
    }
}

// One capture of a pass. true when a frame was dequeued.
bool captureFrame(MPI_APP_CTX_S *ctx, int i, _ViPipe *p) {
    v4l2_context_t *c = &ctx->stV4l2ViCfg[i].v4l2Cfg;
    requeue(c, i);
    int idx = -1;
    if (v4l2_get_frame(c, &idx, kPollMs) != 0) {
        kx_printf(KX_LOG_DEBUG, "v4l2_get_frame failed, devId = %d\n", c->devId);
        return false;
    }
    p->startTick = get_current_us();
    p->chanNumber = static_cast<uint32_t>(c->devId);
    p->imageCount = 0;
    p->sensorType = viCapTable[i].sensor_type;
    p->imageSize = std::min(copySize[i], poolBlockSize(MEMP_RAW_IMAGE));
    p->memType = MEMP_RAW_IMAGE;
    // The device's geometry now, under the same hold as the dequeue: a reconfiguration cannot
    // change it between the two.
    p->lineSamples = static_cast<uint16_t>(std::clamp(c->width, 0, int{UINT16_MAX}));
    p->lineBands = static_cast<uint16_t>(std::clamp(c->height, 0, int{UINT16_MAX}));
    readSensorExposureTime_hsi(kFpga, &p->imageTime);
    readSensorExposureGain_hsi(kFpga, &p->imageGain);
    refreshSnapshot();
    p->Raw = memp_malloc(MEMP_RAW_IMAGE);
    if (p->Raw == nullptr)
        kx_printf(KX_LOG_ERROR, "Sensor0 vicap, memp_calloc error!\n");
    else
        copyLine(c, idx, p->imageSize, p->Raw);
    if (v4l2_put_frame(c, idx) != 0) requeuePending[i] |= 1u << idx;
    return true;
}

void capturePass(MsgBoxImageMsgInfo *msg) {
    std::unique_lock<std::recursive_mutex> lock(v4l2Mutex);
    v4l2Cv.wait(lock, [] { return v4l2Changers.load() == 0; });
    MPI_APP_CTX_S *ctx = hsiViCtx;
    const int n = ctx != nullptr ? std::clamp(ctx->s32ViCapNum, 0, kMaxCaptures) : 0;
    msg->maxSensorQuantity = static_cast<uint32_t>(n);
    const uint64_t start = zelClockUs();
    bool any = false;
    for (int i = 0; i < n; ++i) any = captureFrame(ctx, i, &msg->vipipe[i]) || any;
    // A device that does not stream fails its poll at once; waiting out the poll's time-out keeps
    // such a pass to the pace of a silent device, one record a second, instead of a busy loop.
    const uint64_t spent = zelClockUs() - start;
    if (!any && spent < kPollMs * 1000ull) {
        const auto rest = std::chrono::microseconds(zelRealUs(kPollMs * 1000ull - spent));
        v4l2Cv.wait_for(lock, rest, [] { return v4l2Changers.load() > 0; });
    }
}

void *getImageThread(void *) {
    prctl(PR_SET_NAME, "getImageThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "getImageThread", static_cast<int>(gettid()));
    createMsgBox(&threadVIMsgBoxHandle);
    sem_init(&triggerSignal, 0, 0);
    for (;;) {
        MsgBoxImageMsgInfo msg{};
        capturePass(&msg);
        msg.tiff = memp_malloc(MEMP_1KB);
        if (msg.tiff == nullptr) {
            printf("memo_calloc 1KB error!\r");
        } else {
            TiffScope scope;
            memcpy(msg.tiff, &tiffViTriGlobal, sizeof(CAMERA_TIFF_INFO));
        }
        msg.pipeFlag = getTriggerFlag() & 0xFFu;
        msg.saveIndex = getPicSaveIndex(1);
        msg.msg_type = VI_RAW;
        if (postMsgToDispatch(&msg) < 0) freeRecordBlocks(&msg);
    }
    return nullptr;
}

void *viDataDispatchThread(void *) {
    prctl(PR_SET_NAME, "viDataDispatchThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "viDataDispatchThread", static_cast<int>(gettid()));
    const int ok = zelSettings().msgBox->ok;
    while (checkMsgBoxReady(&threadVIMsgBoxHandle) != ok || checkMsgBoxReady(&imageMakeThreadMsgBoxHandle) != ok)
        usleep(100);
    for (;;) {
        MsgBoxImageMsgInfo msg;
        if (fetchMsgByWait(&threadVIMsgBoxHandle, &msg, sizeof msg, -1) != static_cast<int>(sizeof msg)) continue;
        if (msg.msg_type != VI_RAW) continue;
        msg.streamProfile = getMsgStreamProfile_hsi();
        processViRawMsg(&msg);
    }
    return nullptr;
}

// The web preview gets its own copy of the line, made only from a line that was captured.
void postPreviewCopy(MsgBoxImageMsgInfo *msg) {
    const int c = getPreviewChannelType();
    if (c < 0 || c >= static_cast<int>(std::size(msg->vipipe)) || msg->vipipe[c].Raw == nullptr) return;
    void *copy = memp_malloc(MEMP_JPG_CACHE);
    if (copy == nullptr) {
        printf("msg->savePreviewMem memp_calloc failed\n");
        return;
    }
    const uint32_t n = std::min(msg->vipipe[c].imageSize, poolBlockSize(MEMP_JPG_CACHE));
    memcpy(copy, msg->vipipe[c].Raw, n);
    msg->savePreviewMem = copy;
    msg->previewMemLen = n;
    msg->msg_type = IMAGE_PREVIEW_SAVE;
    // Without a running preview thread nobody would ever give the copy back.
    if (postImageToPreview(msg) != 0) memp_free(MEMP_JPG_CACHE, copy);
    msg->savePreviewMem = nullptr;
    msg->previewMemLen = 0;
}

// The writer never got the record: its bits are released here, and the last user frees.
void releaseWriterBits(MsgBoxImageMsgInfo *msg) {
    if (releaseMsgAtomicLock(msg->viRaw_Atomic, DISPATCH_STREAM_SAVE) == 1) {
        for (_ViPipe &p : msg->vipipe) {
            memp_free(MEMP_RAW_IMAGE, p.Raw);
            p.Raw = nullptr;
        }
    }
    msg->viRaw_Atomic = nullptr;
    if (msg->tiff != nullptr && releaseMsgAtomicLock(msg->tiff_Atomic, DISPATCH_STREAM_SAVE) == 1) {
        memp_free(MEMP_1KB, msg->tiff);
        msg->tiff = nullptr;
    }
    msg->tiff_Atomic = nullptr;
}

}  // namespace

int reconfigureLineCapture(int binningType, int frameRate) {
    if (binningType < 0 || binningType >= BINNING_TYPE_NUM || frameRate < 0 || frameRate > UINT8_MAX) return -1;
    const uint16_t e = maxExposureCount(frameRate);
    const Binning g = binningOf(binningType);
    {
        V4l2Change hold;  // no capture pass from the stop to the restart
        stopV4l2(hsiViCtx);
        setPreviewResolution_Hsi(g.samples, g.bands);
        setTestSize(g.samples, g.bands);
        initfpgaCfg(e, kSensorSamples, g.bands, 0, startLine, g.x, g.y, 0, 0, 0, 1);
        initV4l2(hsiViCtx, 1, g.samples, g.bands);
    }
    config.spatialSpectral = static_cast<uint8_t>(binningType);
    config.frameRate = static_cast<uint8_t>(frameRate);
    setStorageDataSize(config.storageSizeType);
    setMaxDatLine(binningType);
    return 0;
}

namespace {

void storeTriggerItem(const char *item, const char *value) {
    char table[] = "trigger";
    char name[32], text[32];
    snprintf(name, sizeof name, "%s", item);
    snprintf(text, sizeof text, "%s", value);
    if (UpdateConfigDirect(table, name, text) != 0) kx_printf(KX_LOG_ERROR, "update %s failed\n", item);
}

void applyFpgaCfg(const FpgaCfg &cfg) {
    if (cfg.binningType >= BINNING_TYPE_NUM) {
        kx_printf(KX_LOG_ERROR, "binning type %d out of range, reconfiguration refused\n", cfg.binningType);
        return;
    }
    reconfigureLineCapture(cfg.binningType, cfg.frameRate);

    char value[32];
    snprintf(value, sizeof value, "%d", cfg.binningType);
    storeTriggerItem("SpatialSpectral", value);
    snprintf(value, sizeof value, "%f", static_cast<double>(cfg.flySpeed));
    storeTriggerItem("RefFlyVelocity", value);
    snprintf(value, sizeof value, "%d", cfg.frameRate);
    storeTriggerItem("FrameRate", value);
    snprintf(value, sizeof value, "%d", cfg.flyHeight);
    storeTriggerItem("FlyAltitude", value);
    snprintf(value, sizeof value, "%d", cfg.minHeight);
    storeTriggerItem("MinValidAltitude", value);
}

void *setfpgaCfgThread(void *) {
    prctl(PR_SET_NAME, "setfpgaCfgThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "setfpgaCfgThread", static_cast<int>(gettid()));
    createMsgBox(&fpgaMsgthreadMsgBoxHandle);
    for (;;) {
        FpgaCfg cfg;
        if (fetchMsgByWait(&fpgaMsgthreadMsgBoxHandle, &cfg, sizeof cfg, -1) != static_cast<int>(sizeof cfg)) continue;
        applyFpgaCfg(cfg);
    }
    return nullptr;
}

}  // namespace

uint16_t maxExposureCount(int frameRate) {
    if (frameRate <= 0) return 0;
    const double units = (1000000 / frameRate) / kExposureUnitUs;
    return units >= 65535.0 ? 65535 : static_cast<uint16_t>(units);
}

pthread_t startGetImageThread() {
    const int b = config.spatialSpectral;
    const Binning g = binningOf(b);
    hsiViCtx = static_cast<MPI_APP_CTX_S *>(calloc(1, sizeof(MPI_APP_CTX_S)));
    startLine = readHdrBandMsg();
    kx_printf(KX_LOG_WARNIG, "startLine:%d\n", startLine);
    setPreviewResolution_Hsi(g.samples, g.bands);
    setTestSize(g.samples, g.bands);
    setStorageDataSize(config.storageSizeType);
    setMaxDatLine(b);
    initfpgaCfg(maxExposureCount(config.frameRate), kSensorSamples, g.bands, 0, startLine, g.x, g.y, 0, 0, 0, 1);
    initV4l2(hsiViCtx, 1, g.samples, g.bands);

    pthread_t capture = 0;
    if (pthread_create(&capture, nullptr, getImageThread, nullptr) != 0) {
        capture = 0;
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startGetImageThread", __LINE__);
    } else {
        pthread_detach(capture);
    }
    pthread_t reconfigure;
    if (pthread_create(&reconfigure, nullptr, setfpgaCfgThread, nullptr) != 0)
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startGetImageThread", __LINE__);
    else
        pthread_detach(reconfigure);
    return capture;
}

int startViDataDispatchThread() {
    pthread_t thread;
    return pthread_create(&thread, nullptr, viDataDispatchThread, nullptr);
}

int postMsgToSetFpgaCfg(FpgaCfg *cfg) {
    if (cfg == nullptr) return -1;
    return postMsgByWait(&fpgaMsgthreadMsgBoxHandle, cfg, sizeof *cfg);
}

int postMsgToDispatch(MsgBoxImageMsgInfo *msg) {
    if (msg == nullptr) return -1;
    return postMsgByWait(&threadVIMsgBoxHandle, msg, sizeof *msg);
}

int setImageMemoryHighAlign(uint8_t id) {
    if (id >= std::size(kCifNames)) return -1;
    struct Attr {
        const char *file;
        char bytes[8];  // four digits, blanks and the terminating zero byte
    };
    // 16-bit containers (not packed), 12-bit values in the high bits.
    const Attr attrs[] = {{"compact_test", "0 0 0 0"}, {"is_high_align", "1 1 1 1"}};
    for (const Attr &a : attrs) {
        char path[96];
        snprintf(path, sizeof path, "/sys/devices/platform/%s/%s", kCifNames[id], a.file);
        int fd = devOpen(path, O_RDWR | O_CREAT, 0664);
        if (fd < 0) {
            kx_printf(KX_LOG_ERROR, "%s open fail, errno = %d.\n", path, errno);
            return -1;
        }
        ssize_t n = devWrite(fd, a.bytes, sizeof a.bytes);
        const int err = errno;
        devClose(fd);
        if (n < 0) {
            kx_printf(KX_LOG_ERROR, "write %s fail, errno = %d.\n", path, err);
            return -1;
        }
        kx_printf(KX_LOG_ERROR, "write %s return:%d, bytes: %s\n", path, static_cast<int>(n), a.bytes);
    }
    return 0;
}

int initfpgaCfg(int max_exptime, int width, int height, int roiPos, int roi1Pos, int binning_x, int binning_y,
                int tiggerMode, uint8_t testPicMode, uint8_t testPicMode_mipi, int isEnable) {
    setImageMemoryHighAlign(2);
    height = std::max(height, kMinRoiHeight);
    printf("%s", kStars);
    printf("Set Fpga max_exptime:%d\n", max_exptime);
    printf("Set Fpga width:%d\n", width);
    printf("Set Fpga height:%d\n", height);
    printf("Set Fpga roiPos:%d\n", roiPos);
    printf("Set Fpga binning_x:%d\n", binning_x);
    printf("Set Fpga binning_y:%d\n", binning_y);
    printf("Set Fpga tiggerMode:%d\n", tiggerMode);
    printf("Set Fpga Mipi_testPicMode:%d\n", testPicMode_mipi);
    printf("Set Fpga testPicMode:%d\n", testPicMode);
    printf("Set Fpga isEnable:%d\n", isEnable);

    setFpgaReset_hsi(kFpga);
    setSensorMaxExposureTime_hsi(kFpga, max_exptime);
    setSensorRoiWidth_hsi(kFpga, width);
    setSensorRoiPos_hsi(kFpga, roiPos);
    setSensorRo1Height_hsi(kFpga, height);
    // The start line counts sensor rows; with spectral binning the FPGA counts binned rows.
    setSensorRo1Pos_hsi(kFpga, binning_y > 0 ? roi1Pos / 2 : roi1Pos);
    for (auto setPos : {setSensorRo2Pos_hsi, setSensorRo3Pos_hsi, setSensorRo4Pos_hsi, setSensorRo5Pos_hsi,
                        setSensorRo6Pos_hsi, setSensorRo7Pos_hsi, setSensorRo8Pos_hsi})
        setPos(kFpga, 0);
    setSensorHorizontalMirror_hsi(kFpga, 1);
    setSensorVerticallyMirror_hsi(kFpga, 1);
    setSensorBinningMode_hsi(kFpga, binning_x, binning_y);
    setfpgaSoftTriggerMode_hsi(kFpga, tiggerMode);
    setfpgaPatternMode_hsi(kFpga, testPicMode);
    setfpgaMipiPatternMode_hsi(kFpga, testPicMode_mipi);
    setMipiEnable_hsi(kFpga, isEnable);
    setFpgaStandbyMode_hsi(kFpga);
    printf("%s", kStars);
    return 0;
}

int initV4l2(MPI_APP_CTX_S *ctx, int capNum, int width, int height) {
    if (ctx == nullptr) return -1;
    V4l2Change hold;
    memset(ctx, 0, sizeof *ctx);
    ctx->s32ViCapNum = std::clamp(capNum, 0, kMaxCaptures);
    for (int j = 0; j < ctx->s32ViCapNum; ++j) {
        const ViCapEntry &e = viCapTable[j];
        ctx->stV4l2ViCfg[j].rkAppCtx = ctx;
        v4l2_context_t &c = ctx->stV4l2ViCfg[j].v4l2Cfg;
        c.dev_name = e.devName;
        c.width = e.width != 0 ? e.width : width;
        c.height = e.height != 0 ? e.height : height;
        c.format = static_cast<int>(e.format);
        c.fd = -1;
        c.mem_type = V4L2_MEMORY_MMAP;
        c.n_buffers = 3;
        c.devId = j;
        copySize[j] = 0;
        requeuePending[j] = 0;
        kx_printf(KX_LOG_DEBUG, "stV4l2ViCfg[%d] init\n", j);

        PIC_BUF_ATTR_S attr{};
        attr.u32Width = static_cast<RK_U32>(c.width);
        attr.u32Height = static_cast<RK_U32>(c.height);
        attr.enPixelFormat = RK_FMT_RGB_BAYER_SBGGR_12BPP;
        PIC_BUF_SIZE_S size{};
        RK_MPI_CAL_COMM_GetPicBufferSize(&attr, &size);
        MB_BLK blk = mediaBuffer(size.u32Size);
        if (blk == nullptr) {
            kx_printf(KX_LOG_ERROR, "RK_MPI_MMZ_Alloc fail!\n");
            return -1;
        }
        kx_printf(KX_LOG_INFO, "RK_MPI_MMZ_Alloc success!\n");
        copySize[j] = static_cast<uint32_t>(std::min<RK_U64>(RK_MPI_MMZ_GetSize(blk), UINT32_MAX));

        if (v4l2_init(&c) != 0) kx_printf(KX_LOG_ERROR, "v4l2 %d init failed\n", j);
        v4l2_start(&c);
    }
    kx_printf(KX_LOG_INFO, "v4l2 init successful!!\n");
    return 0;
}

int stopV4l2(MPI_APP_CTX_S *ctx) {
    if (ctx == nullptr) return -1;
    V4l2Change hold;
    const int n = std::clamp(ctx->s32ViCapNum, 0, kMaxCaptures);
    for (int i = 0; i < n; ++i) {
        v4l2_context_t *c = &ctx->stV4l2ViCfg[i].v4l2Cfg;
        requeuePending[i] = 0;
        if (c->fd < 0) continue;  // never opened
        v4l2_stop(c);
        v4l2_deinit(c);
    }
    return 0;
}

uint32_t getMsgStreamProfile_hsi() {
    uint32_t p = 0;
    if (getSaveImageStatus()) {
        if (!getTimerTrggerPauseFlag()) {
            p |= DISPATCH_STREAM_SAVE;
        } else if (getPreviewCaptureFlag()) {
            p |= DISPATCH_STREAM_SAVE;
            setPreviewCaptureFlag(0);
        }
    } else if (getPreviewCaptureFlag() && getSaveFinished()) {
        // A request waits until the writer is idle, then takes exactly one line.
        p |= DISPATCH_STREAM_SAVE;
        setPreviewCaptureFlag(0);
    }
    if (getWebPreviewFlag() && getWritePreviewImageFlag() != 1 && config.currentTestMode != 0 &&
        getPreviewChannelType() == 0)
        p |= DISPATCH_STREAM_PREVIEW;
    return p;
}

int processViRawMsg(MsgBoxImageMsgInfo *msg) {
    if (msg == nullptr) return -1;
    const uint32_t p = msg->streamProfile;
    const uint32_t raw = p & (DISPATCH_STREAM_SAVE | DISPATCH_STREAM_RAW2 | DISPATCH_STREAM_RAW4);
    if (raw == 0 && (p & DISPATCH_STREAM_PREVIEW) == 0) {
        freeRecordBlocks(msg);
        setTriggerFlag(0);
        return 0;
    }
    msg->gpuRawMemType = MEMP_RAW_IMAGE;
    if (raw != 0) msg->viRaw_Atomic = initMsgAtomicLock(raw);
    if (msg->tiff != nullptr) {
        const uint32_t tiffUsers = p & (DISPATCH_STREAM_SAVE | DISPATCH_STREAM_RAW2 | DISPATCH_STREAM_RESULT);
        if (tiffUsers != 0) {
            msg->tiff_Atomic = initMsgAtomicLock(tiffUsers);
        } else {
            memp_free(MEMP_1KB, msg->tiff);
            msg->tiff = nullptr;
        }
    }
    if (p & DISPATCH_STREAM_PREVIEW) {
        if (getWritePreviewImageFlag() != 1) postPreviewCopy(msg);
        if (raw == 0) freeRecordBlocks(msg);
    }
    if (raw != 0) {
        bool taken = true;
        if ((p & DISPATCH_STREAM_SAVE) && postViRawToMakeImage(msg, IMAGE_TIFF_SAVE) < 0) {
            releaseWriterBits(msg);
            taken = false;
        }
        setTriggerFlag(0);
        if (taken) setPicSaveIndex();
    }
    return 0;
}

uint64_t get_current_us() { return get_current_pts_us(); }

int sensorTrigger() {
    if (getTrggerPauseFlag()) {
        kx_printf(KX_LOG_INFO, "%s[%d] trigger pause!\n", "sensorTrigger", __LINE__);
        return -1;
    }
    int fd = devOpen("/dev/qx_gpio", O_RDWR);
    if (fd < 0) {
        kx_printf(KX_LOG_ERROR, "open gpio device failed\n");
        return -1;
    }
    devIoctl(fd, 1, uintptr_t{0});
    devIoctl(fd, 3, uintptr_t{0});
    kx_printf(KX_LOG_ERROR, "ioctl trigger!!!\n");
    devClose(fd);
    setTriggerFlag(1);
    sem_post(&triggerSignal);
    return 0;
}

int WriteToFile(void *data, const char *path, int len) {
    FILE *f = path != nullptr ? fopen(path, "wb") : nullptr;
    if (f == nullptr) {
        printf("Open the output file error!\n");
        return -1;
    }
    const size_t n = data != nullptr && len > 0 ? fwrite(data, 1, static_cast<size_t>(len), f) : 0;
    printf("write number:%d\n", static_cast<int>(n));
    fclose(f);
    return static_cast<int>(n);
}

// FPV snapshots and the image savers of this source: the snapshot thread, its flags and folder, the
// metadata of a snapshot, the grey JPEG encoder and the two raw savers.
#include "process_image_hsi/fpv_jpg_save.h"

#include <jpeglib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "camera_profile/config.h"
#include "image_metadata/qz_exif.h"
#include "logger/logger.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/image_save_dat.h"
#include "thread_apis/memp.h"
#include "thread_apis/thread_util.h"
#include "trigger_mode/trigger_mode.h"
#include "util/zel_console.h"
#include "util/zel_path.h"

std::atomic<uint8_t> isSaveJpegFlag{0};
std::atomic<bool> saveFpvImageFlag{false};
std::atomic<uint32_t> jpgCaptureNum{0};
char jpgPicPath[JPG_PIC_PATH_SIZE];
uint8_t RawByte[FPV_RAW_BYTE_SIZE];
threadMsgBoxHandleInfo fpvSaveThreadMsgBoxHandle;
pthread_mutex_t fpvJpegLibLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t jpegLibLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr uint32_t kSnapshotSaveType = IMAGE_SAVE_JPEG | IMAGE_SAVE_FILE | IMAGE_SAVE_DESCRIPTION;  // 21
constexpr uint32_t kRawTiffSaveType = IMAGE_SAVE_TIFF | IMAGE_SAVE_FILE;                            // 6
static_assert(kSnapshotSaveType == 21 && kRawTiffSaveType == 6);
constexpr uint32_t kFpvWidth = 1920, kFpvHeight = 1080;
constexpr uint32_t kRawWidth = 4224, kRawHeight = 3136;
constexpr int kFpvChannel = 1;  // the FPV camera's entry in records, band table and calibration

struct Locked {
    explicit Locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Locked() { pthread_mutex_unlock(m_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_mutex_t *m_;
};

// Copies a fixed-width text into a fixed-width field: cut to fit, the rest zero.
template <size_t N, size_t M>
void copyText(char (&dst)[N], const char (&src)[M]) {
    const size_t n = strnlen(src, std::min(N, M));
    memset(dst, 0, N);
    memcpy(dst, src, n);
}

template <size_t N>
void setText(char (&dst)[N], const char *text) {
    memset(dst, 0, N);
    memcpy(dst, text, strnlen(text, N));
}

// The capture thread rewrites the global snapshot for every line: a picture takes it whole, under
// its lock, and then works on its own copy.
CAMERA_TIFF_INFO copyGlobalSnapshot() {
    TiffScope scope;
    return tiffViTriGlobal;
}

// The product record every FPV picture carries.
void stampProduct(CAMERA_TIFF_INFO *snap) {
    setText(snap->camera_product_info.productSTD, "bas");
    setText(snap->camera_product_info.productName, "VEX2207");
    if (config.vendorInfo == 0) setText(snap->camera_product_info.vendorInfo, "Corvane");
}

void fillOptics(CAMERA_OPTICAL_INFO *o) {
    o->focalLength = 520;
    o->fNumber = 220;
    const bandMsg &band = config.cmosBandMsg[kFpvChannel];
    copyText(o->chanWaveLength, band.band);
    copyText(o->chanWaveLengthFWHM, band.fwhm);
    copyText(o->chanBandName, band.colName);
}

// A picture lands only in a folder that exists: an empty or vanished folder would put it at the
// root of the file system.
bool folderFound(const char *path) {
    struct stat st {};
    return path != nullptr && path[0] != '\0' && stat(zelPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file name of a picture in folder; false (logged) when the folder is missing or the name too long.
bool pictureName(char (&out)[100], const char *folder, const char *pattern, uint32_t num) {
    if (!folderFound(folder)) {
        kx_printf(KX_LOG_ERROR, "fpv picture folder \"%s\" not found, picture %u not saved\n", folder != nullptr ? folder : "",
                  num);
        return false;
    }
    const int n = snprintf(out, sizeof out, pattern, folder, static_cast<int>(num));
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
        kx_printf(KX_LOG_ERROR, "fpv picture name too long in \"%s\", picture %u not saved\n", folder, num);
        return false;
    }
    return true;
}

void freeBlocks(const MsgBoxImageMsgInfo &msg) {
    for (uint32_t i = 0; i < msg.VencBlkNum && i < 6; ++i) memp_free(static_cast<int>(msg.VencBlk[i].memType), msg.VencBlk[i].Mem);
}

// Releases the raw saver's consumer bit of the record's metadata and raw blocks, freeing those whose
// last consumer it was, then gives the info and record blocks back.
void releaseRawRecord(IMAGE_MAKE_INFO *info) {
    MsgBoxImageMsgInfo *msg = info->msgObj;
    if (msg != nullptr && (msg->streamProfile & DISPATCH_STREAM_SAVE) != 0) {
        if (releaseMsgAtomicLock(msg->tiff_Atomic, DISPATCH_STREAM_SAVE) == 1) memp_free(MEMP_1KB, msg->tiff);
        if (releaseMsgAtomicLock(msg->viRaw_Atomic, DISPATCH_STREAM_SAVE) == 1)
            for (uint32_t i = 0; i < msg->maxSensorQuantity && i < 6; ++i)
                memp_free(static_cast<int>(msg->vipipe[i].memType), msg->vipipe[i].Raw);
    }
    memp_free(MEMP_1KB, msg);
    memp_free(MEMP_1KB, info);
}

// The metadata both raw savers share: 4224 x 3136 pixels of channel 1.
void fillRawMetadata(IMAGE_METADATA *md, const MsgBoxImageMsgInfo &msg) {
    md->exposureGain = msg.vipipe[kFpvChannel].imageGain;
    md->exposureTime = msg.vipipe[kFpvChannel].imageTime / 1000;
    md->imageWidth = kRawWidth;
    md->imageHeight = kRawHeight;
    md->captureCount = getPicSaveIndex(0) - 1;
    md->imageChanId = kFpvChannel;
    md->picUseRtk = config.useRtkFlag;
    md->triggerMode = static_cast<uint32_t>(getTriggerMode());
    md->refMax = 255.0f;
    fillOptics(&md->camera_optical_info);
}

// What a snapshot takes at its shot: the number the capture the shot makes is given (the save index
// its line will carry; the dispatch moves the index on after the line, and the cube writer sets it
// back to 1 when a one-line cube closes, both at their own pace) and the trigger method in force.
struct Shot {
    uint32_t captureId;
    uint32_t triggerMode;
};
Shot pendingShot{};  // guarded by fpvJpegLibLock

Shot shotNow() {
    Locked lock(&fpvJpegLibLock);
    return pendingShot;
}

int writeSnapshot(MsgBoxImageMsgInfo *msg, uint8_t *jpeg, const char *path, uint32_t num, const Shot &shot) {
    if (msg == nullptr || jpeg == nullptr) return -1;
    IMAGE_METADATA md{};
    if (!pictureName(md.fileName, path, "%s/HSI_REF_%04d_fpv.jpg", num)) return -1;
    md.imageData = jpeg;
    md.imageLength = msg->VencBlk[1].Len;
    // The FPV record carries no exposure: both are 0.
    md.exposureGain = msg->vipipe[kFpvChannel].imageGain;
    md.exposureTime = msg->vipipe[kFpvChannel].imageTime / 1000;
    fillOptics(&md.camera_optical_info);
    // The product texts go on a copy: the global snapshot and the record's block stay as they are.
    CAMERA_TIFF_INFO snap =
        msg->tiff != nullptr ? *static_cast<const CAMERA_TIFF_INFO *>(msg->tiff) : copyGlobalSnapshot();
    stampProduct(&snap);
    md.tiffInfo = &snap;
    md.imageWidth = kFpvWidth;
    md.imageHeight = kFpvHeight;
    md.captureCount = shot.captureId;
    md.imageChanId = kFpvChannel;
    md.picUseRtk = config.useRtkFlag;
    md.triggerMode = shot.triggerMode;
    md.refMax = 255.0f;
    return saveImageWithMetadata(&md, kSnapshotSaveType);
}

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

extern "C" void fpvJpegErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<JpegError *>(c->err)->jump, 1); }

}  // namespace

// Nothing with a destructor lives in this frame: libjpeg's errors come back here by longjmp.
bool writeGreyJpeg(FILE *f, const uint8_t *grey, int width, int height, int quality) {
    jpeg_compress_struct c;
    JpegError err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = fpvJpegErrorExit;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPLE *>(grey + static_cast<size_t>(c.next_scanline) * static_cast<size_t>(width));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

int startFpvJpgSaveThread() {
    pthread_t tid;
    return pthread_create(&tid, nullptr, fpvJpgSaveThread, nullptr);
}

void *fpvJpgSaveThread(void *) {
    prctl(PR_SET_NAME, "fpvJpgSaveThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "fpvJpgSaveThread", static_cast<int>(gettid()));
    if (createMsgBox(&fpvSaveThreadMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "fpvJpgSaveThread: createMsgBox failed\n");
        return nullptr;
    }
    for (;;) {
        MsgBoxImageMsgInfo msg;
        if (fetchMsgBox(&fpvSaveThreadMsgBoxHandle, &msg, sizeof msg, nullptr) != static_cast<int>(sizeof msg)) continue;
        saveFpvImageFlag = true;
        const _VencBlk &jpeg = msg.VencBlk[1];
        if (jpeg.Mem == nullptr || jpeg.Len == 0 || jpeg.Len > sizeof RawByte) {
            kx_printf(KX_LOG_ERROR, "fpv snapshot of %u bytes does not fit its copy, not saved\n", jpeg.Len);
        } else {
            memcpy(RawByte, jpeg.Mem, jpeg.Len);
            zelConsolePrint("length:%d\n", static_cast<int>(jpeg.Len));
            char folder[JPG_PIC_PATH_SIZE];
            Shot shot;
            {
                Locked lock(&fpvJpegLibLock);
                memcpy(folder, jpgPicPath, sizeof folder);
                shot = pendingShot;
            }
            writeSnapshot(&msg, RawByte, folder, jpgCaptureNum, shot);
        }
        // The number advances whatever the outcome, as after a failed write.
        jpgCaptureNum++;
        isSaveJpegFlag = 0;
        saveFpvImageFlag = false;
        if (releaseMsgAtomicLock(msg.VencAtomic, DISPATCH_STREAM_FPV) == 1) freeBlocks(msg);
    }
    return nullptr;
}

int setSaveFpvJpegFlag() {
    // The mode is read from the settings database, outside the lock.
    const Shot shot{getPicSaveIndex(0), static_cast<uint32_t>(getTriggerMode())};
    Locked lock(&fpvJpegLibLock);
    // A request that a pending one absorbs leaves that one's shot as it was.
    if (isSaveJpegFlag == 0) pendingShot = shot;
    isSaveJpegFlag = 1;
    return 0;
}

uint8_t getSaveFpvJpegFlag() { return isSaveJpegFlag; }
uint8_t getSaveFpvImageFlag() { return saveFpvImageFlag ? 1 : 0; }

int postMsgToFpvJpgSavewThread(MsgBoxImageMsgInfo *msg) {
    return postMsgByWait(&fpvSaveThreadMsgBoxHandle, msg, sizeof(MsgBoxImageMsgInfo));
}

int postRawToFpvJpgSave(MsgBoxImageMsgInfo *msg) {
    if (msg == nullptr) return -1;
    // Busy from the post on: the encoder loop's next pass must not hand over a second picture for the
    // same request before the thread has woken up.
    saveFpvImageFlag = true;
    MsgBoxImageMsgInfo copy = *msg;
    const int r = postMsgToFpvJpgSavewThread(&copy);
    if (r < 0) saveFpvImageFlag = false;
    return r;
}

void setJgpPath(const char *path) {
    Locked lock(&fpvJpegLibLock);
    memset(jpgPicPath, 0, sizeof jpgPicPath);
    if (path != nullptr) memcpy(jpgPicPath, path, strnlen(path, sizeof jpgPicPath - 1));
    zelConsolePrint("jpgPicPath:%s\n", jpgPicPath);
}

void setJgpCaptureNum(uint32_t num) { jpgCaptureNum = num; }

int saveFpvJPEG(MsgBoxImageMsgInfo *msg, uint8_t *jpeg, const char *path, uint32_t num) {
    return writeSnapshot(msg, jpeg, path, num, shotNow());
}

int saveJpegFile(const char *path, const uint16_t *pixels, int height, int width, int quality) {
    if (path == nullptr || pixels == nullptr || width <= 0 || height <= 0) return -1;
    Locked lock(&jpegLibLock);
    // Only the pixels encoded are read: width x height of them.
    std::vector<uint8_t> grey(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<uint8_t>(std::min(255.0, pixels[i] / 65520.0 * 255.0));
    FILE *f = fopen(zelPath(path).c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "can't open %s\n", path);
        return -1;
    }
    const bool ok = writeGreyJpeg(f, grey.data(), width, height, quality);
    return fclose(f) == 0 && ok ? 0 : -1;
}

int saveRawStream2JPEG(IMAGE_MAKE_INFO *info, uint8_t *jpeg) {
    if (info == nullptr || info->msgObj == nullptr || jpeg == nullptr) return -1;
    const MsgBoxImageMsgInfo &msg = *info->msgObj;
    IMAGE_METADATA md{};
    int result = -1;
    if (pictureName(md.fileName, info->path, "%s/HSI_REF_%04d_fpv.jpg", info->idx)) {
        zelConsolePrint("_picDataSave.fileName:%s\n", md.fileName);
        fillRawMetadata(&md, msg);
        md.imageData = jpeg;
        md.imageLength = msg.VencBlk[1].Len;
        CAMERA_TIFF_INFO snap =
            msg.tiff != nullptr ? *static_cast<const CAMERA_TIFF_INFO *>(msg.tiff) : copyGlobalSnapshot();
        stampProduct(&snap);
        md.tiffInfo = &snap;
        result = saveImageWithMetadata(&md, kSnapshotSaveType);
    }
    releaseRawRecord(info);
    return result;
}

int saveRawStream2Tiff(IMAGE_MAKE_INFO *info) {
    if (info == nullptr || info->msgObj == nullptr) return -1;
    const MsgBoxImageMsgInfo &msg = *info->msgObj;
    IMAGE_METADATA md{};
    int result = -1;
    if (msg.vipipe[kFpvChannel].Raw != nullptr && pictureName(md.fileName, info->path, "%s/HSI_%04d_fpv.tif", info->idx)) {
        fillRawMetadata(&md, msg);
        md.imageData = static_cast<uint8_t *>(msg.vipipe[kFpvChannel].Raw);
        md.imageLength = msg.vipipe[kFpvChannel].imageSize;
        memcpy(md.FlightId, config.flightId, strnlen(reinterpret_cast<const char *>(config.flightId), sizeof config.flightId));
        // The record's own snapshot, else a fresh one of the peripherals and the time now.
        CAMERA_TIFF_INFO fresh = copyGlobalSnapshot();
        CAMERA_TIFF_INFO *snap = static_cast<CAMERA_TIFF_INFO *>(msg.tiff);
        if (snap == nullptr) {
            getTiffInfo(&fresh);
            CURRENT_TIME now{};
            getCurrentTime(&now);
            fresh.localTime = {now.iYear,
                               static_cast<uint8_t>(now.chMon),
                               static_cast<uint8_t>(now.chDay),
                               static_cast<uint8_t>(now.chHour),
                               static_cast<uint8_t>(now.chMin),
                               static_cast<uint8_t>(now.chSec),
                               now.chMSec};
            snap = &fresh;
        }
        stampProduct(snap);
        snap->tiff_dls.dlsExposureTime = 166.0f;
        snap->tiff_dls.dlsGain = 16.0f;
        snap->camera_sensor_temp_info.lwirFpaTemp = 0;
        snap->camera_sensor_temp_info.lwirCameraTemp = 0;
        snap->camera_sensor_temp_info.swirFpaTemp = 0;
        md.tiffInfo = snap;
        CAMERA_OPTICAL_INFO &o = md.camera_optical_info;
        o.focalLengthIn35mmFilm = 50;
        setText(o.BandType, "OTH");
        o.polPara = config.polDirection;
        setText(md.dlsRawMeasurement, "000");
        md.dlsSpectralIrradiance = 0;
        result = saveImageWithMetadata(&md, kRawTiffSaveType);
    }
    releaseRawRecord(info);
    return result;
}

void initJpegLibLock() { pthread_mutex_init(&jpegLibLock, nullptr); }

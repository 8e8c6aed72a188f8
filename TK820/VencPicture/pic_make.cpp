// The picture-making thread: every still picture of a capture (raw band TIFFs, reflectance JPEGs, the
// colour JPEG, grey-board shots) is written here, from records the pipeline posts to its box. It owns
// the picture index, the folder rule and the per-shutter metadata list.
#include "VencPicture/pic_make.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>

#include "Database/config.h"
#include "Exif/qz_exif.h"
#include "GeoTag/kml.h"
#include "Hisilicon/qz_vi.h"
#include "Mcu/peripheral_cache.h"
#include "logger/logger.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "thread_apis/thread_util.h"
#include "util/zel_clock.h"

using namespace tk820;

threadMsgBoxHandleInfo pictureMakeThreadMsgBoxHandle{};
tiffListItem *_tiffList = nullptr;
pthread_mutex_t _tifflock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t jpegLibLock = PTHREAD_MUTEX_INITIALIZER;

static_assert(sizeof(PictureMakeInfo) <= 1024, "a save job lives in a MEMP_1K block");
static_assert(sizeof(MsgBoxMsgInfo) <= 1024, "the thread's record copy lives in a MEMP_1K block");

namespace {

// Written by the shutter (API, trigger, SIGIO and web threads), the grab thread and this thread.
std::atomic<uint32_t> picSaveIndex{1};
std::atomic<uint32_t> picSaveIndexShutter{1};
std::atomic<uint32_t> captureNumShadow{1};
std::atomic<uint32_t> greyBoardpicSaveIndex{1};

constexpr uint32_t kBandW = 2048, kBandH = 1536;
constexpr uint32_t kBandPixels = kBandW * kBandH;
constexpr uint32_t kJpegBufferSize = 3145728;
constexpr uint32_t kRgbW = 4056, kRgbH = 3040;
// A grey-board shot's CaptureId: a range no capture index reaches, so that readers grouping bands by
// CaptureId never put the board with a capture of the same folder.
constexpr uint32_t kGreyCaptureIdBase = 1000000;

struct Optics {
    float focalLength;  // hundredths of a mm
    uint32_t in35mm;
    float fNumber;  // x 100
};
constexpr Optics kBandOptics{784, 38, 200};
constexpr Optics kRgbOptics{715, 40, 250};

struct ListScope {
    ListScope() { pthread_mutex_lock(&_tifflock); }
    ~ListScope() { pthread_mutex_unlock(&_tifflock); }
    ListScope(const ListScope &) = delete;
    ListScope &operator=(const ListScope &) = delete;
};

tiffListItem *findLocked(uint32_t picIdx) {
    for (tiffListItem *i = _tiffList; i != nullptr; i = i->next)
        if (i->picIdx == picIdx) return i;
    return nullptr;
}

void unlinkLocked(tiffListItem *item) {
    for (tiffListItem **p = &_tiffList; *p != nullptr; p = &(*p)->next) {
        if (*p != item) continue;
        *p = item->next;
        memp_free(MEMP_1K, item);
        return;
    }
}

// The flag's new value; the record goes as soon as both groups are written.
void updateFlagLocked(tiffListItem *item, uint32_t clear, uint32_t set) {
    item->flag = (item->flag & ~clear) | set;
    if (item->flag == (TIFF_LIST_RAW_DONE | TIFF_LIST_RGB_DONE)) unlinkLocked(item);
}

// What a saver takes from the shutter's record. The busy bit is set in the same step as the look-up:
// between two steps the trimming on a new shutter could free the record.
struct Claim {
    bool found = false;
    CameraTiffInfo tiff{};
    double rgbGain = 0, rgbTime = 0;
};

Claim claimRecord(uint32_t picIdx, uint32_t busyBit) {
    Claim c;
    ListScope lock;
    if (tiffListItem *i = findLocked(picIdx)) {
        i->flag |= busyBit;
        c.found = true;
        c.tiff = i->tiffInfo;
        c.rgbGain = i->RGB_gain;
        c.rgbTime = i->RGB_time;
    }
    return c;
}

void finishRecord(uint32_t picIdx, uint32_t busyBit, uint32_t doneBit) {
    ListScope lock;
    if (tiffListItem *i = findLocked(picIdx)) updateFlagLocked(i, busyBit, doneBit);
}

CameraTiffInfo latestSnapshot() {
    TiffScope cache;
    return tiffViTriGlobal;
}

// The snapshot a band picture is written with: the shutter's record, else the record's own copy, else
// the latest shutter's.
CameraTiffInfo snapshotFor(const Claim &c, const MsgBoxMsgInfo &m) {
    if (c.found) return c.tiff;
    if (m.tiff != nullptr) return *static_cast<const CameraTiffInfo *>(m.tiff);
    return latestSnapshot();
}

void releaseTiff(MsgBoxMsgInfo &m, uint32_t bit) {
    if (m.tiff == nullptr) return;
    if (releaseMsgAtomicLock(m.tiff_Atomic, bit) == 1) memp_free(MEMP_1K, m.tiff);
    m.tiff = nullptr;
}

// Gives back what the record holds for its type's consumer bit; the last consumer frees the blocks.
void releaseMsg(MsgBoxMsgInfo &m) {
    switch (m.msg_type) {
        case PIC_TIF_SAVE:
        case PIC_TIF_SAVE_FROM_GREY: {
            const uint32_t bit = m.msg_type == PIC_TIF_SAVE ? DISPATCH_STREAM_VI_TO_RAWTIF : DISPATCH_STREAM_VI_TO_GREYBOARD;
            if ((m.streamProfile & bit) == 0) return;
            releaseTiff(m, bit);
            if (releaseMsgAtomicLock(m.vipipeRaw_Atomic, bit) == 1)
                for (_ViPipe &v : m.vipipe) memp_free(static_cast<int>(m.gpuRawMemType), v.Raw);
            return;
        }
        case PIC_REF_TIFF_SAVE:
        case PIC_REF_JPEG_SAVE: {
            const uint32_t bit = m.msg_type == PIC_REF_TIFF_SAVE ? DISPATCH_STREAM_GPU_TO_REFTIF : DISPATCH_STREAM_GPU_TO_REFJPG;
            if ((m.streamProfile & bit) == 0) return;
            releaseTiff(m, bit);
            if (releaseMsgAtomicLock(m.gpuResult_Atomic, bit) == 1) memp_free(static_cast<int>(m.gpuResultMemType), m.gpuResult);
            return;
        }
        case PIC_NDVI_JPEG_SAVE:
        case PIC_RGB_JPEG_SAVE:
            memp_free(MEMP_RGB, m.Savemem);
            return;
        default:
            return;
    }
}

void endJob(PictureMakeInfo *info) {
    releaseMsg(*info->msgObj);
    memp_free(MEMP_1K, info->msgObj);
    memp_free(MEMP_1K, info);
}

// The file name into pic.fileName; a name that does not fit is logged and the file is not written.
template <typename... A>
bool nameFile(m_picData &pic, const char *fmt, A... args) {
    const int n = snprintf(pic.fileName, sizeof pic.fileName, fmt, args...);
    if (n >= 0 && static_cast<size_t>(n) < sizeof pic.fileName) return true;
    kx_printf(KX_LOG_ERROR, "picture name too long in %s\n", fmt);
    return false;
}

// The fields every picture of a capture shares.
void fillCommon(m_picData &pic, uint32_t captureId, const Optics &o, double timeMs, double gain, CameraTiffInfo *tiff) {
    pic.iCaptureCount = captureId;
    pic.iTriggerMode = static_cast<uint32_t>(tiff->triggerMode);
    pic.integralTime = timeMs / 1000;
    pic.integralGain = gain;
    pic.PictureShootArg = {pic.integralTime, gain};
    pic.picUseRtk = cfgGet(config.useRtkFlag);
    pic.vendorInfo = cfgGet(config.vendorInfo);
    pic.flightId = reinterpret_cast<const char *>(config.flightId);
    pic.focalLength = o.focalLength;
    pic.focalLengthIn35mmFormat = o.in35mm;
    pic.fNumber = o.fNumber;
    pic.tiff = tiff;
}

void fillBand(m_picData &pic, int band) {
    const bandMsg &b = config.cmosBandMsg[band];
    pic.picW = kBandW;
    pic.picH = kBandH;
    pic.iPhotoCaptureId = static_cast<uint32_t>(band);
    pic.chBandName = b.colName;
    pic.iWaveLength = static_cast<uint16_t>(b.band);
    pic.iWaveLengthFWHM = static_cast<uint16_t>(b.fwhm);
}

// The GPU's reflectance planes hold reflectance 1.0 as this value.
constexpr double kReflectanceOne = 32768.0;

uint16_t brightestOf(const uint16_t *px) {
    // SSE2 has a signed 16-bit maximum only: samples offset by 0x8000 keep their order, and the lanes
    // become vector code instead of one chain of dependent steps over 3 million pixels.
    constexpr uint32_t kLanes = 16;
    int16_t lane[kLanes];
    std::fill(lane, lane + kLanes, INT16_MIN);
    for (uint32_t i = 0; i < kBandPixels; i += kLanes)
        for (uint32_t k = 0; k < kLanes; ++k) lane[k] = std::max(lane[k], static_cast<int16_t>(px[i + k] ^ 0x8000));
    return static_cast<uint16_t>(*std::max_element(lane, lane + kLanes) ^ 0x8000);
}

// The bytes of one band, made a row at a time as libjpeg asks for them: the band needs no 8-bit copy
// of its own. Scales so that the brightest pixel comes out at about 255, through a table over the
// values the band holds, each entry computed as the pixel itself would be.
class ScaledRows {
public:
    ScaledRows(const uint16_t *px, uint16_t brightest, float refMax) : px_(px) {
        // An all-zero band is black: 1 / 0 is infinite, 0 x infinity is not a number, and converting
        // that to a byte is undefined.
        if (refMax == 0) {
            black_ = true;
            return;
        }
        const float r = 1.0f / refMax;
        for (uint32_t v = 0; v <= brightest; ++v)
            table_[v] = static_cast<uint8_t>(v / 65535.0 * static_cast<double>(r) * 255.0);
    }
    const uint8_t *row(uint32_t y) {
        if (black_) return row_.data();
        const uint16_t *in = px_ + static_cast<size_t>(y) * kBandW;
        for (uint32_t x = 0; x < kBandW; ++x) row_[x] = table_[in[x]];
        return row_.data();
    }

private:
    const uint16_t *px_;
    bool black_ = false;
    std::array<uint8_t, 65536> table_{};
    std::array<uint8_t, kBandW> row_{};
};

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

extern "C" void jpegErrorExit(j_common_ptr c) {
    longjmp(reinterpret_cast<JpegError *>(c->err)->jump, 1);
}

// Compresses the band's scaled rows into *out (the caller's buffer of *outLen bytes; libjpeg moves to
// a larger one of its own when it does not suffice, which the caller frees). False on a libjpeg error.
bool compressGrey(ScaledRows &rows, unsigned char **out, unsigned long *outLen) {
    jpeg_compress_struct c{};
    JpegError err{};
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, out, outLen);
    c.image_width = kBandW;
    c.image_height = kBandH;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t *>(rows.row(c.next_scanline));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

// Band i of a GPU result: its offset is the sum of the lengths before it; NULL when the band is
// shorter than a picture.
const uint16_t *resultBand(const MsgBoxMsgInfo &m, int i) {
    if (m.gpuResult == nullptr || m.picLen[i] < kBandPixels * 2) return nullptr;
    size_t off = 0;
    for (int k = 0; k < i; ++k) off += m.picLen[k];
    return reinterpret_cast<const uint16_t *>(static_cast<const uint8_t *>(m.gpuResult) + off);
}

bool handledType(uint32_t type) {
    switch (type) {
        case PIC_TIF_SAVE:
        case PIC_TIF_SAVE_FROM_GREY:
        case PIC_REF_TIFF_SAVE:
        case PIC_REF_JPEG_SAVE:
        case PIC_NDVI_JPEG_SAVE:
        case PIC_RGB_JPEG_SAVE:
            return true;
        default:
            return false;
    }
}

char picPath[MEDIA_DIR_MAX];
char picPathRef[MEDIA_DIR_MAX];

}  // namespace

uint32_t getPicSaveIndex(int isShoot) {
    const uint32_t idx = picSaveIndex.load();
    if (isShoot != 0) picSaveIndexShutter.store(idx);
    return idx;
}

void setPicSaveIndex() {
    if (getStorageWriteEnable() != 0) picSaveIndex.fetch_add(1);
}

int resetcaptureNum() {
    picSaveIndex.store(1);
    captureNumShadow.store(1);
    return 0;
}

void makePath(uint32_t newcaptureNum) {
    if (static_cast<int32_t>(newcaptureNum) % 1000 != 1 || newcaptureNum <= captureNumShadow.load()) return;
    creatPicDir();
    captureNumShadow.store(newcaptureNum);
    setStorageCheckFlag(1);
}

void initTiffListLock() { pthread_mutex_init(&_tifflock, nullptr); }

void initJpegLibLock() { pthread_mutex_init(&jpegLibLock, nullptr); }

tiffListItem *getTiffListInfo(uint32_t picIdx) {
    {
        ListScope lock;
        if (findLocked(picIdx) != nullptr) return nullptr;
        int n = 0;
        for (const tiffListItem *i = _tiffList; i != nullptr; i = i->next) ++n;
        if (n > 18) {
            int freed = 0;
            for (tiffListItem **p = &_tiffList; *p != nullptr && freed < 3;) {
                tiffListItem *i = *p;
                if ((i->flag & (TIFF_LIST_RAW_BUSY | TIFF_LIST_RGB_BUSY)) != 0) {
                    p = &i->next;
                    continue;
                }
                *p = i->next;
                memp_free(MEMP_1K, i);
                ++freed;
            }
        }
    }
    return static_cast<tiffListItem *>(memp_calloc(MEMP_1K));
}

void setTiffListInfo(tiffListItem *item) {
    if (item == nullptr) return;
    ListScope lock;
    item->next = nullptr;
    tiffListItem **tail = &_tiffList;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = item;
}

tiffListItem *findTiffListInfo(uint32_t picIdx) {
    ListScope lock;
    return findLocked(picIdx);
}

tiffListItem *findTiffListInfoLocked(uint32_t picIdx) { return findLocked(picIdx); }

void setTiffListInfoUseFlag(uint32_t picIdx, uint32_t flag, uint32_t set) {
    ListScope lock;
    if (tiffListItem *i = findLocked(picIdx)) updateFlagLocked(i, set != 0 ? 0 : flag, set != 0 ? flag : 0);
}

void debugTiffList() {
    ListScope lock;
    for (const tiffListItem *i = _tiffList; i != nullptr; i = i->next) printf("debugTiffList %d\n", static_cast<int>(i->picIdx));
    printf("debugTiffList >>>>>>");
}

void postViRawToMakePic(MsgBoxMsgInfo *msg, MsgBoxMsgType type) {
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = type;
    // A set that already carries its index keeps it: stamping the latest shutter's would put a set
    // saved after the next shutter under that shutter's number.
    if (copy.SaveIdex == 0) copy.SaveIdex = picSaveIndexShutter.load();
    postMsgByWait(&pictureMakeThreadMsgBoxHandle, &copy, sizeof copy);
}

int postMsgToPictureMakeThread(MsgBoxMsgInfo *msg) {
    if (msg == nullptr) return -1;
    MsgBoxMsgInfo copy = *msg;
    if (copy.SaveIdex == 0) copy.SaveIdex = picSaveIndexShutter.load();
    return postMsgByWait(&pictureMakeThreadMsgBoxHandle, &copy, sizeof copy);
}

void CameraShootSingle() { viSingleTri(); }

int saveRawStream2JPEG() { return 0; }

int saveRawStream2Tiff(PictureMakeInfo *info) {
    MsgBoxMsgInfo &m = *info->msgObj;
    const bool grey = m.msg_type == PIC_TIF_SAVE_FROM_GREY;
    syncCameraStatus(STORAGE_WRITE_BIT, 1);
    // A grey-board shot carries the grey-board thread's own snapshot; SaveIdex is the last shutter's.
    const Claim c = grey ? Claim{} : claimRecord(m.SaveIdex, TIFF_LIST_RAW_BUSY);
    CameraTiffInfo tiff = snapshotFor(c, m);
    // The capture's own index, so that a shutter completing meanwhile cannot split one capture's ids.
    const uint32_t captureId = grey ? kGreyCaptureIdBase + info->idx : info->idx;
    for (int i = 0; i < 5; ++i) {
        m_picData pic{};
        const bool named = grey ? nameFile(pic, "%s/TK820_%04d_(greyboard)%3dnm.tif", info->path, info->idx, config.cmosBand[i])
                                : nameFile(pic, "%s/TK820_%04d_%3dnm.tif", info->path, info->idx, config.cmosBand[i]);
        if (!named) continue;
        pic.data = static_cast<uint8_t *>(m.vipipe[i].Raw);
        pic.length = m.picLen[i];
        fillBand(pic, i);
        fillCommon(pic, captureId, kBandOptics, m.vipipe[i].time, m.vipipe[i].gain, &tiff);
        QZ_EXIF_rawPicFillExifNSave(&pic, IMG_SAVE_TIFF | IMG_SAVE_FILE);
    }
    syncCameraStatus(STORAGE_WRITE_BIT, 0);
    if (c.found) finishRecord(m.SaveIdex, TIFF_LIST_RAW_BUSY, TIFF_LIST_RAW_DONE);
    endJob(info);
    return 0;
}

namespace {

// The reflectance bands of a GPU result, as 16-bit TIFFs or scaled 8-bit JPEGs.
void saveRefBands(PictureMakeInfo *info, bool jpeg) {
    MsgBoxMsgInfo &m = *info->msgObj;
    CameraTiffInfo tiff = snapshotFor(Claim{}, m);
    // Kept for the thread's life: a buffer this size taken and given back for every capture comes
    // back as fresh pages, and the kernel clears each one again.
    thread_local std::unique_ptr<uint8_t[]> coded;
    if (jpeg && !coded) {
        coded.reset(new (std::nothrow) uint8_t[kJpegBufferSize]);
        if (!coded) {
            kx_printf(KX_LOG_ERROR, "reflectance jpeg buffers not available\n");
            return;
        }
    }
    syncCameraStatus(STORAGE_WRITE_BIT, 1);
    for (int i = 0; i < 5; ++i) {
        const uint16_t *band = resultBand(m, i);
        if (band == nullptr) continue;
        m_picData pic{};
        if (!nameFile(pic, jpeg ? "%s/TK820_REF_%04d_%3dnm.jpg" : "%s/TK820_REF_%04d_%3dnm.tif", info->path, info->idx,
                      config.cmosBand[i]))
            continue;
        fillBand(pic, i);
        fillCommon(pic, info->idx, kBandOptics, m.vipipe[i].time, m.vipipe[i].gain, &tiff);
        if (!jpeg) {
            pic.data = reinterpret_cast<uint8_t *>(const_cast<uint16_t *>(band));
            pic.length = m.picLen[i];
            QZ_EXIF_rawPicFillExifNSave(&pic, IMG_SAVE_TIFF | IMG_SAVE_FILE);
            continue;
        }
        const uint16_t brightest = brightestOf(band);
        // The scale of the bytes: the brightest pixel over the full 16-bit range, in single precision.
        const float refValueMax = static_cast<float>(brightest / 65535.0);
        kx_printf(KX_LOG_ERROR, "refValueMax = %f\n", static_cast<double>(refValueMax));
        ScaledRows rows(band, brightest, refValueMax);
        unsigned char *out = coded.get();
        unsigned long outLen = kJpegBufferSize;
        pthread_mutex_lock(&jpegLibLock);
        const bool ok = compressGrey(rows, &out, &outLen);
        pthread_mutex_unlock(&jpegLibLock);
        if (ok) {
            pic.data = out;
            pic.length = static_cast<uint32_t>(outLen);
            // The brightest pixel's reflectance on the planes' scale (that pixel became byte 255), so
            // that byte / 255 x description is a pixel's reflectance.
            pic.refMax = static_cast<float>(brightest / kReflectanceOne);
            QZ_EXIF_rawPicFillExifNSave(&pic, IMG_SAVE_JPEG | IMG_SAVE_FILE | IMG_SAVE_DESCRIPTION);
        } else {
            kx_printf(KX_LOG_ERROR, "reflectance jpeg compression failed: %s\n", pic.fileName);
        }
        // A stream larger than the buffer went into one libjpeg allocated.
        if (out != coded.get()) free(out);
    }
    syncCameraStatus(STORAGE_WRITE_BIT, 0);
}

}  // namespace

int saveRefStream2jpeg(PictureMakeInfo *info) {
    saveRefBands(info, true);
    endJob(info);
    return 0;
}

int saveRefStream2Tif(PictureMakeInfo *info) {
    saveRefBands(info, false);
    endJob(info);
    return 0;
}

int saveRgbStream2jpeg(PictureMakeInfo *info) {
    MsgBoxMsgInfo &m = *info->msgObj;
    const Claim c = claimRecord(m.SaveIdex, TIFF_LIST_RGB_BUSY);
    CameraTiffInfo tiff = c.found ? c.tiff : latestSnapshot();
    addCoordinate2Kml(info->path, tiff.tiff_dls.dls_gps.gps_longitude, tiff.tiff_dls.dls_gps.gps_latitude,
                      tiff.tiff_comcu.mcu_baro.agl_altitude);
    expPara exp{c.rgbTime, c.rgbGain};
    if (!c.found) getRgbExposurePara(&exp);
    m_picData pic{};
    if (nameFile(pic, "%s/TK820_%04d_RGB.jpg", info->path, info->idx)) {
        pic.data = static_cast<uint8_t *>(m.Savemem);
        pic.length = m.picLen[0];
        pic.picW = kRgbW;
        pic.picH = kRgbH;
        pic.iPhotoCaptureId = 5;
        pic.chBandName = config.cmosBandMsg[5].colName;
        fillCommon(pic, info->idx, kRgbOptics, exp.f32ExpTimeMs, exp.f32AGain, &tiff);
        QZ_EXIF_rawPicFillExifNSave(&pic, IMG_SAVE_JPEG | IMG_SAVE_FILE);
    }
    if (c.found) finishRecord(m.SaveIdex, TIFF_LIST_RGB_BUSY, TIFF_LIST_RGB_DONE);
    endJob(info);
    return 0;
}

int saveNdviStream2jpeg(PictureMakeInfo *info) {
    MsgBoxMsgInfo &m = *info->msgObj;
    CameraTiffInfo tiff = latestSnapshot();
    m_picData pic{};
    if (nameFile(pic, "%s/TK820_NDVI_%04d.jpg", info->path, info->idx)) {
        pic.data = static_cast<uint8_t *>(m.Savemem);
        pic.length = m.picLen[0];
        pic.tiff = &tiff;
        QZ_EXIF_rawPicFillExifNSave(&pic, IMG_SAVE_JPEG | IMG_SAVE_FILE);
    }
    endJob(info);
    return 0;
}

void *pictureMakeThread(void *) {
    prctl(PR_SET_NAME, "pictureMakeThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "pictureMakeThread", static_cast<int>(gettid()));
    createMsgBoxRetrying(&pictureMakeThreadMsgBoxHandle, "pictureMakeThread");
    initKmlFilelock();
    initTiffListLock();
    picPath[0] = picPathRef[0] = '\0';
    // Every run starts a new folder pair: the folders are fetched before the first save.
    setStorageCheckFlag(1);
    MsgBoxMsgInfo *msg = nullptr;
    PictureMakeInfo *job = nullptr;
    for (;;) {
        if (msg == nullptr) msg = static_cast<MsgBoxMsgInfo *>(memp_malloc(MEMP_1K));
        if (job == nullptr) job = static_cast<PictureMakeInfo *>(memp_malloc(MEMP_1K));
        if (msg == nullptr || job == nullptr) {
            zelSleepMs(1);
            continue;
        }
        if (fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, msg, sizeof *msg, -1) != static_cast<int>(sizeof *msg)) continue;
        const uint32_t captureNum = msg->SaveIdex;
        if (!handledType(msg->msg_type)) continue;
        if (getStorageWriteEnable() == 0) {
            zelSleepMs(10);
            kx_printf(KX_LOG_WARNIG, "SD card can not write, card full or uninserted card\n");
            setStorageCheckFlag(1);
            releaseMsg(*msg);
            continue;
        }
        makePath(captureNum);
        if (getStorageCheckFlag() == 1) {
            if (getPicDir(picPath, picPathRef) != 0) {
                kx_printf(KX_LOG_WARNIG, "photo save path error\n");
                releaseMsg(*msg);
                continue;
            }
            setStorageCheckFlag(0);
        }
        const bool ref = msg->msg_type == PIC_REF_JPEG_SAVE || msg->msg_type == PIC_REF_TIFF_SAVE ||
                         (msg->msg_type == PIC_RGB_JPEG_SAVE && cfgGet(config.picType) == PARA_PIC_JPEG);
        const char *folder = ref ? picPathRef : picPath;
        // The job's folder field is shorter than the storage manager's: a folder that does not fit
        // is an error, never cut.
        const size_t len = strnlen(folder, sizeof picPath);
        if (len >= sizeof job->path) {
            kx_printf(KX_LOG_ERROR, "photo save path too long: %s\n", folder);
            releaseMsg(*msg);
            continue;
        }
        memset(job, 0, sizeof *job);
        memcpy(job->path, folder, len + 1);
        job->msgObj = msg;
        job->idx = captureNum;
        switch (msg->msg_type) {
            case PIC_REF_JPEG_SAVE: saveRefStream2jpeg(job); break;
            case PIC_REF_TIFF_SAVE: saveRefStream2Tif(job); break;
            case PIC_TIF_SAVE: saveRawStream2Tiff(job); break;
            case PIC_TIF_SAVE_FROM_GREY:
                job->idx = greyBoardpicSaveIndex.fetch_add(1);
                saveRawStream2Tiff(job);
                break;
            case PIC_NDVI_JPEG_SAVE: saveNdviStream2jpeg(job); break;
            default: saveRgbStream2jpeg(job); break;
        }
        msg = nullptr;
        job = nullptr;
    }
    return nullptr;
}

int startPictureMakeThread() {
    pthread_t t;
    if (pthread_create(&t, nullptr, pictureMakeThread, nullptr) != 0) return -1;
    cpuSetThreadOnA73(t);
    return 0;
}

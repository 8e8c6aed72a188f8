// Cube writer: the writer thread and its state, the three file writers (.dat line, .txt row, .hdr),
// the save index, and the metadata list of captures.
#include "process_image_hsi/image_save_dat.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "camera_profile/config.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "get_image_hsi/hdr_band_msg.h"
#include "logger/logger.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "thread_apis/thread_util.h"
#include "util/program_settings.h"
#include "util/zel_path.h"
#include "web_backend_hsi/web_backend_hsi.h"
#include "widget/test_widget.h"

std::atomic<bool> isSaveFlag{false};
std::atomic<int> datIndex{1};
std::atomic<int> picIndex{1};
std::atomic<int> maxLine{0};
std::atomic<int64_t> datSize{int64_t{1} << 30};
std::atomic<int> raw_width{4096};
std::atomic<int> raw_height{3008};
std::atomic<uint8_t> storageCheckFlag{1};
std::atomic<bool> isSaveFinished{true};
std::atomic<uint32_t> picSaveIndex{1};
std::atomic<uint32_t> picSaveIndexShutter{0};
std::atomic<uint32_t> captureNumShadow{1};
std::atomic<uint32_t> captureNum{0};
char picPath[PIC_PATH_SIZE];
char datFileName[CUBE_FILE_NAME_SIZE];
char hdrFileName[CUBE_FILE_NAME_SIZE];
char txtFileName[CUBE_FILE_NAME_SIZE];
pthread_mutex_t jpgLibLock = PTHREAD_MUTEX_INITIALIZER;
threadMsgBoxHandleInfo imageMakeThreadMsgBoxHandle;

static_assert(sizeof(tiffListItem) <= 2048, "a list record lives in one MEMP_1KB block");

namespace {

constexpr int kFpga = 0;  // I2C id of the FPGA
constexpr int64_t kGiB = int64_t{1} << 30;
// Bytes of one line of each binning type: samples x bands x 2.
constexpr int64_t kLineBytes[BINNING_TYPE_NUM] = {17039360, 8519680, 4259840, 2129920,
                                                  4259840,  2129920, 1064960, 532480};
constexpr bool lineBytesAgree() {
    for (int b = 0; b < BINNING_TYPE_NUM; ++b)
        if (kLineBytes[b] != int64_t{4096} / nh_info[b][0] * (2080 / nh_info[b][1]) * 2) return false;
    return true;
}
static_assert(lineBytesAgree());

constexpr char kTxtHeaderRow[] =
    "Blocks_num,Lines_num,Roll_C,Pitch_C,Yaw_C,Latitude,Longitude,RelativeAlt,AbsoluteAlt,Time,RealSpeed,"
    "SetSpeed,PDOP,VDOP,HDOP,DIS_CenterWavelength,DIS_Exposure,DIS_Gain,DIS_Spectrallrradiance,"
    "DIS_RawMeasurement,DIS_OffMeasurement,DIS_Yaw,DIS_Pitch,DIS_Roll,DarkPixelValue,"
    "Camera_STDIrradianceExposureTime,Camera_STDIrradianceGain,Exposure,Gain,FrameRate\r\n";

// setHsiCaptureSaveFlag and the writer thread change the counters, the folder and the names
// together: one at a time, so that a close waits for the line being written.
std::mutex cubeMutex;
std::atomic<void (*)(int)> saveFlagHook{nullptr};

// The geometry of the open cube, the configured one when its first line comes (a cube may be opened
// before the acquisition has set its size): every line of it has this size, and its headers say so,
// whatever the acquisition is reconfigured to meanwhile. Guarded by cubeMutex; samples 0 until then.
struct CubeGeometry {
    int samples = 0, bands = 0, binning = 0;
};
CubeGeometry cube;
int droppedLines = 0;  // lines of another size dropped since the last one written, under cubeMutex

void takeCubeGeometry() {
    if (cube.samples != 0) return;
    cube = {raw_width.load(), raw_height.load(), config.spatialSpectral};
}

// The geometry lines and headers are written at: the open cube's, else the configured one.
CubeGeometry currentGeometry() {
    return cube.samples != 0 ? cube
                             : CubeGeometry{raw_width.load(), raw_height.load(), config.spatialSpectral};
}

void reportDropped() {
    if (droppedLines > 1) kx_printf(KX_LOG_WARNIG, "%d lines of another size dropped\n", droppedLines);
    droppedLines = 0;
}

void endCube() {
    reportDropped();
    cube = {};
}

std::mutex _tifflock;
tiffListItem *tiffListHead = nullptr;  // guarded by _tifflock
std::once_flag jpgLockOnce;

// What the names take from the snapshot: the date and the camera serial.
struct NameParts {
    int year, month, day;
    char serial[sizeof(CAMERA_PRODUCT_INFO::productID) + 1];
};

// The serial becomes part of a file name: only letters, digits, '-', '_' and '.' pass, anything else
// (a '/' above all) becomes '_'. It need not be terminated in its field.
void pathSafeSerial(const char (&field)[sizeof(CAMERA_PRODUCT_INFO::productID)], char *out) {
    const size_t n = strnlen(field, sizeof field);
    for (size_t i = 0; i < n; ++i) {
        const char c = field[i];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                        c == '_' || c == '.';
        out[i] = ok ? c : '_';
    }
    out[n] = '\0';
}

NameParts nameParts() {
    NameParts p{};
    TiffScope lock;
    const m_current_time &t = tiffViTriGlobal.localTime;
    p.year = t.iYear;
    p.month = t.chMon;
    p.day = t.chDay;
    pathSafeSerial(tiffViTriGlobal.camera_product_info.productID, p.serial);
    return p;
}

// Forms one name into out; without a folder, or when it does not fit, the name is left empty, so
// that nothing is written outside the picture folder.
template <typename... Args>
bool formName(char (&out)[CUBE_FILE_NAME_SIZE], const char *pattern, Args... args) {
    out[0] = '\0';
    if (picPath[0] == '\0') return false;
    const int n = snprintf(out, sizeof out, pattern, picPath, args...);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
        out[0] = '\0';
        kx_printf(KX_LOG_ERROR, "cube file name too long in \"%s\"\n", picPath);
        return false;
    }
    return true;
}

bool formDatName() {
    const NameParts p = nameParts();
    return formName(datFileName, "%s/HSC_%04d%02d%02d_VEP2207_%04d.dat", p.year, p.month, p.day, datIndex.load());
}

bool formHdrName() {
    const NameParts p = nameParts();
    return formName(hdrFileName, "%s/HSC_%04d%02d%02d_VEP2207_%04d.hdr", p.year, p.month, p.day, datIndex.load());
}

bool formTxtName() {
    const NameParts p = nameParts();
    return formName(txtFileName, "%s/HSC_%04d%02d%02d_%s_%04d.txt", p.year, p.month, p.day, p.serial,
                    datIndex.load());
}

bool boardFileExists(const char *path) { return access(zelPath(path).c_str(), F_OK) == 0; }

// Looks the picture folder up; on every success the FPV snapshots follow it, so that one failed
// lookup does not leave them without a folder for good.
bool lookUpFolder() {
    if (getPicDir(picPath, nullptr) != 0) {
        kx_printf(KX_LOG_WARNIG, "image save path error\n");
        return false;
    }
    setJgpPath(picPath);
    return true;
}

void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        s.append(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    s.append(big.data(), static_cast<size_t>(n));
}

std::string formatReal(float v) {
    std::string s;
    appendf(s, "%f", static_cast<double>(v));
    return s;
}

// Writes all of data to fd, resuming after short writes and signals: false on any failure.
bool writeAll(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string headerText() {
    const CubeGeometry g = currentGeometry();
    const int b = g.binning;
    const bool known = b >= 0 && b < BINNING_TYPE_NUM;
    char serial[sizeof(CAMERA_PRODUCT_INFO::productID) + 1];
    char dlsSN[sizeof(m_dls_info::dlsSN) + 1];
    char dlsVersion[sizeof(m_dls_info::dlsVersion) + 1];
    {
        TiffScope lock;
        snprintf(serial, sizeof serial, "%.*s", static_cast<int>(sizeof serial - 1),
                 tiffViTriGlobal.camera_product_info.productID);
        snprintf(dlsSN, sizeof dlsSN, "%.*s", static_cast<int>(sizeof dlsSN - 1), tiffViTriGlobal.tiff_dls.dlsSN);
        snprintf(dlsVersion, sizeof dlsVersion, "%.*s", static_cast<int>(sizeof dlsVersion - 1),
                 tiffViTriGlobal.tiff_dls.dlsVersion);
    }
    // In manual mode the values the FPGA holds now; one it does not give stays "nan", as in auto
    // mode, rather than a made-up number.
    std::string exposure = "nan", gain = "nan";
    if (config.manuExposure != 0) {
        float ms = 0, factor = 0;
        if (readSensorExposureTime_hsi(kFpga, &ms) == 0) exposure = formatReal(ms);
        if (readSensorExposureGain_hsi(kFpga, &factor) == 0) gain = formatReal(factor);
    }
    const int lines = picIndex.load() - 1;
    std::string h;
    h += "ENVI\r\n";
    h += "description = {File Imported into ENVI.}\r\n";
    appendf(h, "samples = %d\r\n", g.samples);
    appendf(h, "lines = %d\r\n", lines > 0 ? lines : 0);
    appendf(h, "bands = %d\r\n", g.bands);
    appendf(h, "header offset = %d\r\n", 0);
    h += "file type = ENVI Standard\r\n";
    h += "data type = 12\r\n";
    h += "interleave = bil\r\n";
    h += "sensor type =  VEP2207\r\n";
    h += "byte order = 0\r\n";
    h += "default bands = {240, 120, 24}\r\n";
    h += "wavelength units = Nanometers\r\n";
    appendf(h, "wavelength =  %s\r\n", known ? hsiBandMsg[b] : "{}");
    appendf(h, "camera_serial = %s\r\n", serial);
    h += "image_software = V1.01\r\n";
    h += "photo_focallength = 20\r\n";
    h += "photo_focallengthIn35mmFilm = 43\r\n";
    h += "photo_fnumber = F2.2\r\n";
    h += "data ignore value = 65535\r\n";
    appendf(h, "binning = %d*%d\r\n", known ? nh_info[b][0] : 0, known ? nh_info[b][1] : 0);
    appendf(h, "ExposureMode = %s\r\n", config.manuExposure != 0 ? "Settled" : "Auto");
    appendf(h, "Exposure = %s\r\n", exposure.c_str());
    appendf(h, "Gain = %s\r\n", gain.c_str());
    appendf(h, "DIS_Serial = %s\r\n", dlsSN);
    appendf(h, "DIS_SwVersion = %s\r\n", dlsVersion);
    h += "DIS_Bandwidth = 2.5\r\n";
    appendf(h, "GPS_Serial = %s\r\n", dlsSN);
    appendf(h, "GPS_Version = %s\r\n", dlsVersion);
    return h;
}

// Appends the line of the record and then its row: a line that cannot be written leaves neither a
// row nor a count, so Lines_num stays in step with the .dat.
void appendLine(MsgBoxImageMsgInfo *msg) {
    const _ViPipe &p = msg->vipipe[0];
    // The line is as long as the block holds, whatever the driver filled of it.
    const MempDef &pools = *zelSettings().memp;
    const uint32_t capacity = p.memType < static_cast<uint32_t>(pools.poolCount) ? pools.pools[p.memType].size : p.imageSize;
    if (datFileName[0] == '\0') formDatName();
    if (DatToFile(p.Raw, datFileName, capacity) != 0) return;
    // Without its metadata block the row carries zeros rather than another line's values.
    CAMERA_TIFF_INFO none{};
    auto *snapshot = msg->tiff != nullptr ? static_cast<CAMERA_TIFF_INFO *>(msg->tiff) : &none;
    TxtToFile(msg, snapshot, txtFileName, boardFileExists(txtFileName), datIndex.load());
    picIndex.fetch_add(1);
}

// Closes the current block with its header and moves on to the next block number.
void endBlock() {
    formHdrName();
    HdrToFile(hdrFileName);
    datIndex.fetch_add(1);
}

void writeLine(MsgBoxImageMsgInfo *msg) {
    // A record without a line block (a pass in which no frame came, or an empty pool) has nothing
    // to write, and it is not the line a one-line capture waits for.
    if (msg->vipipe[0].Raw == nullptr) return;
    std::lock_guard<std::mutex> lock(cubeMutex);
    if (getSDWriteEnable() == 0) {
        usleep(10000);
        kx_printf(KX_LOG_WARNIG, "Storage device cannot be written, the storage space is insufficient\n");
        storageCheckFlag = 1;
        return;
    }
    if (storageCheckFlag == 1) {
        printf("storageCheckFlag:%d\n", storageCheckFlag.load());
        if (!lookUpFolder()) return;
        storageCheckFlag = 0;
        formTxtName();
    }
    // The request is taken by the line it asked for, also when no cube is open: left standing it
    // would cut the next recording to its first line.
    if (!isSaveFlag) {
        isManulTakePhoto = false;
        return;
    }
    // A line captured at another size than the cube's (queued before a reconfiguration, or taken
    // after one while the cube stays open) would shift every later line of the cube: it is dropped,
    // and a pending one-line request waits for a line of the cube's size.
    takeCubeGeometry();
    const _ViPipe &p = msg->vipipe[0];
    if (p.lineSamples != cube.samples || p.lineBands != cube.bands) {
        if (droppedLines++ == 0)
            kx_printf(KX_LOG_WARNIG, "line of %d x %d dropped: the open cube holds lines of %d x %d\n",
                      p.lineSamples, p.lineBands, cube.samples, cube.bands);
        return;
    }
    reportDropped();
    const bool oneLine = isManulTakePhoto.exchange(false);
    if (oneLine) {
        formDatName();
        appendLine(msg);
        endBlock();
        isSaveFlag = false;
        endCube();
        resetcaptureNum();
        return;
    }
    appendLine(msg);
    if (picIndex > maxLine) {
        endBlock();
        formDatName();
        resetcaptureNum();
    }
}

// The record's consumer bit of its blocks; the last user frees them.
void releaseRecord(MsgBoxImageMsgInfo *msg) {
    const auto release = [msg](uint32_t bit) {
        if (msg->tiff != nullptr && releaseMsgAtomicLock(msg->tiff_Atomic, bit) == 1) memp_free(MEMP_1KB, msg->tiff);
        if (releaseMsgAtomicLock(msg->viRaw_Atomic, bit) == 1) {
            const uint32_t n = msg->maxSensorQuantity < 6 ? msg->maxSensorQuantity : 6;
            for (uint32_t i = 0; i < n; ++i) memp_free(static_cast<int>(msg->vipipe[i].memType), msg->vipipe[i].Raw);
        }
    };
    switch (msg->msg_type) {
        case IMAGE_TIFF_SAVE:
            if (msg->streamProfile & DISPATCH_STREAM_SAVE) release(DISPATCH_STREAM_SAVE);
            break;
        case IMAGE_TIFF_SAVE_FROM_GREY:
            if (msg->streamProfile & DISPATCH_STREAM_RAW2) release(DISPATCH_STREAM_RAW2);
            break;
        case IMAGE_REF_TIFF_SAVE:
            if (releaseMsgAtomicLock(msg->tiff_Atomic, DISPATCH_STREAM_RESULT) == 1) memp_free(MEMP_1KB, msg->tiff);
            if (releaseMsgAtomicLock(msg->gpuResult_Atomic, DISPATCH_STREAM_RESULT) == 1)
                memp_free(static_cast<int>(msg->gpuResultMemType), msg->gpuResult);
            break;
        default:
            break;
    }
}

void sleepMs(unsigned ms) { usleep(ms * 1000u); }

}  // namespace

// Nobody joins the two threads: detached, the one that ends at once gives its stack back.
int startImageSaveDatThread() {
    pthread_t writer, img;
    if (pthread_create(&writer, nullptr, imageSaveDatThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startImageSaveDatThread", __LINE__);
        return -1;
    }
    pthread_detach(writer);
    if (pthread_create(&img, nullptr, imageSaveImgDatThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startImageSaveDatThread", __LINE__);
        return -1;
    }
    pthread_detach(img);
    return 0;
}

void *imageSaveImgDatThread(void *) { return nullptr; }

void *imageSaveDatThread(void *) {
    setMaxDatLine(config.spatialSpectral);
    std::call_once(jpgLockOnce, [] { pthread_mutex_init(&jpgLibLock, nullptr); });
    {
        std::lock_guard<std::mutex> lock(cubeMutex);
        // A folder that cannot be had now is looked up again before the first line.
        if (storageCheckFlag == 1 && lookUpFolder()) storageCheckFlag = 0;
        formTxtName();
    }
    prctl(PR_SET_NAME, "imageSaveDatThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "imageSaveDatThread", static_cast<int>(gettid()));
    if (createMsgBox(&imageMakeThreadMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "imageSaveDatThread: createMsgBox failed\n");
        return nullptr;
    }
    initTiffListLock();

    // Two blocks are taken once and kept; the first receives the records.
    void *blocks[2] = {nullptr, nullptr};
    for (;;) {
        for (void *&b : blocks)
            while (b == nullptr && (b = memp_malloc(MEMP_1KB)) == nullptr) sleepMs(1);
        auto *msg = static_cast<MsgBoxImageMsgInfo *>(blocks[0]);
        if (fetchMsgByWait(&imageMakeThreadMsgBoxHandle, msg, sizeof *msg, -1) <= 0) continue;
        isSaveFinished = false;
        captureNum = msg->saveIndex;
        if (msg->msg_type == IMAGE_TIFF_SAVE || msg->msg_type == IMAGE_TIFF_SAVE_FROM_GREY) writeLine(msg);
        releaseRecord(msg);
        isSaveFinished = true;
    }
    return nullptr;
}

uint8_t getSaveFinished() { return isSaveFinished.load() ? 1 : 0; }

void setHsiCaptureSaveFlag(int val) {
    {
        std::lock_guard<std::mutex> lock(cubeMutex);
        if (val != 0) {
            isSaveFlag = true;
            formDatName();
        } else {
            isSaveFlag = false;
            endBlock();
            printf("hdr picIndex:%d\n", picIndex.load());
            endCube();
            resetcaptureNum();
        }
    }
    if (auto hook = saveFlagHook.load()) hook(val);
}

void setHsiCaptureSaveFlagHook(void (*hook)(int val)) { saveFlagHook.store(hook); }

void setTestSize(int width, int height) {
    raw_width = width;
    raw_height = height;
}

void setStorageDataSize(int type) {
    switch (type) {
        case 0: datSize = kGiB; break;
        case 1: datSize = 5 * kGiB; break;
        case 2: datSize = 512 * kGiB; break;
        default: break;
    }
}

void setMaxDatLine(int type) {
    if (type < 0 || type >= BINNING_TYPE_NUM) return;
    // A block holds at least the line that opened it.
    const int64_t lines = datSize.load() / kLineBytes[type];
    maxLine = lines < 1 ? 1 : lines > INT32_MAX ? INT32_MAX : static_cast<int>(lines);
    kx_printf(KX_LOG_ERROR, "record maxLine:%d\n", maxLine.load());
}

uint32_t getPicSaveIndex(int isShoot) {
    const uint32_t index = picSaveIndex.load();
    if (isShoot != 0) picSaveIndexShutter.store(index);
    return index;
}

void setPicSaveIndex() {
    if (getSDWriteEnable() != 0) picSaveIndex.fetch_add(1);
}

int resetcaptureNum() {
    picSaveIndex = 1;
    captureNumShadow = 1;
    picIndex = 1;
    return 0;
}

int postViRawToMakeImage(MsgBoxImageMsgInfo *msg, MsgBoxMsgType type) {
    if (msg == nullptr) return -1;
    MsgBoxImageMsgInfo copy = *msg;
    copy.msg_type = type;
    copy.saveIndex = picSaveIndexShutter.load();
    return postMsgByWait(&imageMakeThreadMsgBoxHandle, &copy, sizeof copy);
}

int HdrToFile(const char *path) {
    const std::string text = headerText();
    // Written beside and renamed over the old one: a header is always whole, and never a second one
    // after the first.
    const std::string target = path != nullptr && path[0] != '\0' ? zelPath(path) : std::string();
    const std::string part = target + ".part";
    int fd = target.empty() ? -1 : open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        printf("Open the output file error!\n");
        return -1;
    }
    const bool ok = writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(part.c_str(), target.c_str()) != 0) {
        kx_printf(KX_LOG_ERROR, "write %s failed: %s\n", path, strerror(errno));
        unlink(part.c_str());
        return -1;
    }
    return 0;
}

int DatToFile(void *data, const char *path, uint32_t len) {
    const CubeGeometry g = currentGeometry();
    const int64_t w = g.samples, h = g.bands;
    const int64_t bytes = w * h * 2;
    if (data == nullptr || path == nullptr || path[0] == '\0' || w <= 0 || h <= 0 || bytes > len) return -1;
    const int fd = open(zelPath(path).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    const bool sized = fstat(fd, &st) == 0;
    bool ok = sized && writeAll(fd, data, static_cast<size_t>(bytes));
    // A part of a line would shift every later line of the cube: it is taken back.
    if (!ok && sized && ftruncate(fd, st.st_size) != 0)
        kx_printf(KX_LOG_ERROR, "truncate %s failed: %s\n", path, strerror(errno));
    ok = ok && fsync(fd) == 0;
    close(fd);
    return ok ? 0 : -1;
}

int TxtToFile(MsgBoxImageMsgInfo *msg, CAMERA_TIFF_INFO *tiff, const char *path, bool isExist, int blockNum) {
    if (msg == nullptr || tiff == nullptr || path == nullptr || path[0] == '\0') {
        printf("Open the output file error!\n");
        return -1;
    }
    const std::string file = zelPath(path);
    FILE *f = fopen(file.c_str(), "ab");
    if (f == nullptr) {
        printf("txtFileName:%s\n", path);
        if (mkdir(zelPath(picPath).c_str(), 0777) == 0) {
            printf("文件夹创建成功: %s\n", picPath);
            f = fopen(file.c_str(), "ab");
        }
        if (f == nullptr) {
            printf("Open the output file error!");
            return -1;
        }
    }
    const m_co_mcu_info &co = tiff->tiff_comcu;
    const m_dls_info &dls = tiff->tiff_dls;
    const m_gps_info &gps = dls.dls_gps;
    const m_current_time &t = tiff->localTime;
    std::string irradiance = "[";
    for (int i = 0; i < DLS_IRRADIANCE_BANDS; ++i)
        appendf(irradiance, i == 0 ? "%f" : ",%f", static_cast<double>(dls.dls_irradiance[i]));
    irradiance += "]";
    std::string row;
    if (!isExist) row = kTxtHeaderRow;
    const auto d = [](float v) { return static_cast<double>(v); };
    appendf(row,
            "%04d,%d,%f,%f,%f,%f,%f,%f,%f,%04d:%02d:%02d-%02d:%02d:%02d.%03d,%f,%f,%f,%f,%f,%s,%f,%f,%s,%f,%f,%f,%f,%f,%d,"
            "%f,%f,%f,%f,%d\n",
            blockNum, picIndex.load(), d(co.mcu_imu.imu_roll), d(co.mcu_imu.imu_pitch), d(co.mcu_imu.imu_yaw),
            gps.gps_latitude / 1e7, gps.gps_longitude / 1e7, d(co.mcu_baro.agl_altitude), d(co.mcu_baro.bara_altitude),
            t.iYear, t.chMon, t.chDay, t.chHour, t.chMin, t.chSec, t.milliSec, d(gps.gps_velocity), d(flySpeed.load()),
            static_cast<double>(gps.gps_pdop), static_cast<double>(gps.gps_vdop), static_cast<double>(gps.gps_hdop),
            "[340,1010,5]", d(dls.dlsExposureTime), d(dls.dlsGain), irradiance.c_str(), 1.022, 0.0001,
            d(dls.mcu_imu.imu_yaw), d(dls.mcu_imu.imu_pitch), d(dls.mcu_imu.imu_roll), 326, 4.99, 4.99,
            d(msg->vipipe[0].imageTime), d(msg->vipipe[0].imageGain), static_cast<int>(config.frameRate));
    const bool ok = fwrite(row.data(), 1, row.size(), f) == row.size() && fflush(f) == 0;
    return fclose(f) == 0 && ok ? 0 : -1;
}

int RawToFile(void *data, const char *path) {
    const size_t bytes = static_cast<size_t>(raw_width.load()) * static_cast<size_t>(raw_height.load()) * 2;
    FILE *f = data != nullptr && path != nullptr ? fopen(zelPath(path).c_str(), "ab") : nullptr;
    if (f == nullptr) {
        kx_printf(KX_LOG_ERROR, "Raw File Open error!\n");
        return -1;
    }
    const bool ok = fwrite(data, 1, bytes, f) == bytes;
    return fclose(f) == 0 && ok ? 0 : -1;
}

int makePath(uint32_t num) {
    if (num % 1000 != 1 || num <= captureNumShadow.load()) return 0;
    creatPicDir();
    captureNumShadow = num;
    storageCheckFlag = 1;
    return 1;
}

void initTiffListLock() {}

namespace {

int tiffListCountLocked() {
    int n = 0;
    for (const tiffListItem *i = tiffListHead; i != nullptr; i = i->next) ++n;
    return n;
}

tiffListItem *findLocked(uint32_t picIdx) {
    for (tiffListItem *i = tiffListHead; i != nullptr; i = i->next)
        if (i->picIdx == picIdx) return i;
    return nullptr;
}

// Unlinks the record after prev (the head when prev is NULL) and frees it; the record that follows.
tiffListItem *removeLocked(tiffListItem *prev, tiffListItem *item) {
    tiffListItem *next = item->next;
    (prev != nullptr ? prev->next : tiffListHead) = next;
    memp_free(MEMP_1KB, item);
    return next;
}

int freeHardLocked() {
    int freed = 0;
    tiffListItem *prev = nullptr;
    for (tiffListItem *i = tiffListHead; i != nullptr && freed < 3;) {
        if ((i->flag & (4u | 8u)) == 0) {
            i = removeLocked(prev, i);
            ++freed;
        } else {
            prev = i;
            i = i->next;
        }
    }
    return freed;
}

}  // namespace

tiffListItem *getTiffListInfo(uint32_t picIdx) {
    {
        std::lock_guard<std::mutex> lock(_tifflock);
        if (findLocked(picIdx) != nullptr) return nullptr;
        if (tiffListCountLocked() >= 19) freeHardLocked();
    }
    return static_cast<tiffListItem *>(memp_calloc(MEMP_1KB));
}

void setTiffListInfo(tiffListItem *item) {
    if (item == nullptr) return;
    std::lock_guard<std::mutex> lock(_tifflock);
    item->next = nullptr;
    tiffListItem **tail = &tiffListHead;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = item;
}

tiffListItem *findTiffListInfo(uint32_t picIdx) {
    std::lock_guard<std::mutex> lock(_tifflock);
    return findLocked(picIdx);
}

void setTiffListInfoUseFlag(uint32_t picIdx, uint32_t flag, uint32_t set) {
    std::lock_guard<std::mutex> lock(_tifflock);
    tiffListItem *prev = nullptr;
    for (tiffListItem *i = tiffListHead; i != nullptr; prev = i, i = i->next) {
        if (i->picIdx != picIdx) continue;
        i->flag = set != 0 ? i->flag | flag : i->flag & ~flag;
        if (i->flag == 3) removeLocked(prev, i);
        return;
    }
}

int freeTiffListHard() {
    std::lock_guard<std::mutex> lock(_tifflock);
    return freeHardLocked();
}

int getTiffListNum() {
    std::lock_guard<std::mutex> lock(_tifflock);
    return tiffListCountLocked();
}

void debugTiffList() {
    std::lock_guard<std::mutex> lock(_tifflock);
    for (const tiffListItem *i = tiffListHead; i != nullptr; i = i->next) printf("debugTiffList %d\n", static_cast<int>(i->picIdx));
    printf("debugTiffList >>>>>>");
}

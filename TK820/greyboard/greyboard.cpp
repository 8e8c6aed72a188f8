// Grey-board capture: loads the detector, evaluates every tenth raw frame set while a capture waits,
// and turns a found board into reflectances, mean radiances, a radiance file and a grey-board shot.
#include "greyboard/greyboard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Database/config.h"
#include "Hisilicon/qz_rgn.h"
#include "Mcu/peripheral_cache.h"
#include "StatusMonitor/status_monitor.h"
#include "VencPicture/pic_make.h"
#include "gpu/calibration.h"
#include "gpu/gpu_runtime.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

using namespace tk820;

std::atomic<bool> greyBoardDimmingMode{false};
std::atomic<int> greyBoardDimmingState{GREY_STANDBY};
timeval greyBoardStartTime{};
timeval greyBoardEndTime{};
std::atomic<IndentifyProcessFunc> indentify_process{nullptr};
DataContainer containers[GREY_CONTAINER_NUM];
double avgLValue[5];
threadMsgBoxHandleInfo threadGreyMsgBoxHandle;

namespace {

// The file holds the doubles as the board stores them: little-endian, no header.
static_assert(std::endian::native == std::endian::little);

constexpr char kLibraryPath[] = "/opt/zel/app/libcalPanel.so";
constexpr char kLValueFile[] = "/opt/zel/config/averageLValue.dat";

// Results of the detector that are no board; any other value is one.
constexpr int kNoCode = 100;
constexpr int kNoFinders = 101;
constexpr int kNoBoard = 102;
constexpr int kBadCode = 103;
// Whole seconds a capture keeps trying for a code or a board; a code that is not a board's is
// given up much sooner: the operator holds the wrong card.
constexpr long kSearchSeconds = 24;
constexpr long kBadCodeSeconds = 2;
// A board imaged smaller than this (side in pixels) is too far away to fill the window.
constexpr double kMinSide = 350;
// Only this many reflectances of a code are used.
constexpr int kMaxValues = 30;

constexpr int kBands = 5;
constexpr int kRows = 1536;
constexpr int kCols = 2048;
constexpr int kWindow = 100;
constexpr uint32_t kBandBytes = kRows * kCols * 2;  // 6,291,456
constexpr uint32_t kShotProfile = 0x3F;
// The detector looks for the board in the third mono band; the other bands' windows are offset
// from its centre by the sensors' parallax.
constexpr int kDetectBand = 2;

std::mutex timeLock;  // greyBoardStartTime, greyBoardEndTime

// Entries of the older identification; nothing sets them.
int (*identificationQRCode)(const unsigned char *, char *, int, int, int) = nullptr;
int (*identificationGreyBoard)(const unsigned char *, int *, int *, double *, int, bool, int, int) = nullptr;

timeval wallNow() {
    const uint64_t us = zelWallUs();
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Whole seconds since the capture started (the difference of the seconds fields); notes the time
// of this evaluation.
long secondsSinceStart() {
    const timeval now = wallNow();
    std::lock_guard<std::mutex> lk(timeLock);
    greyBoardEndTime = now;
    return static_cast<long>(now.tv_sec - greyBoardStartTime.tv_sec);
}

// Ends a waiting capture with state; a capture stopped or restarted meanwhile keeps its own state.
bool endCapture(int state) {
    int expected = GREY_WAIT;
    if (!greyBoardDimmingState.compare_exchange_strong(expected, state)) return false;
    greyBoardDimmingMode = false;
    return true;
}

void failAfter(long elapsed, long limit, int state) {
    if (elapsed > limit && endCapture(state)) RgnGreySync(0);
}

// Gives up the thread's hold (bit 0x04) on the set's blocks; the last holder frees them.
void releaseRecord(MsgBoxMsgInfo &msg) {
    if ((msg.streamProfile & DISPATCH_STREAM_VI_TO_GREYBOARD) == 0) return;
    if (msg.tiff != nullptr && releaseMsgAtomicLock(msg.tiff_Atomic, DISPATCH_STREAM_VI_TO_GREYBOARD) == 1)
        memp_free(MEMP_1K, msg.tiff);
    if (releaseMsgAtomicLock(msg.vipipeRaw_Atomic, DISPATCH_STREAM_VI_TO_GREYBOARD) == 1)
        for (_ViPipe &v : msg.vipipe) memp_free(static_cast<int>(msg.gpuRawMemType), v.Raw);
}

// A code's text must end within its field; one that does not is not a board's code.
bool serialValid(const DataContainer &d) {
    return strnlen(d.sn, sizeof d.sn) < sizeof d.sn && d.sn[0] == 'C';
}

bool windowFits(int cha, Point centre) {
    Point corner{};
    calcPointOffset(cha, &centre, &corner);
    return corner.x >= 0 && corner.y >= 0 && corner.x + kWindow <= kCols && corner.y + kWindow <= kRows;
}

// The board centre as whole pixels when every band's window around it lies inside the frame. A
// window moved to fit would average something other than the board and miscalibrate the band until
// the next capture, so a board at the edge counts as not found.
bool boardCentre(const DataContainer &d, Point *centre) {
    const float x = d.grayboard_center.x, y = d.grayboard_center.y;
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e6f || std::fabs(y) > 1e6f) return false;
    *centre = {static_cast<int>(x), static_cast<int>(y)};
    for (int i = 0; i < kBands; ++i)
        if (!windowFits(i, *centre)) return false;
    return true;
}

void logBoard(const DataContainer &d, double side) {
    for (int i = 0; i < 4; ++i)
        kx_printf(KX_LOG_ERROR, "顶点%d:x:%f,y:%f\n", i, static_cast<double>(d.vertices[i].x),
                  static_cast<double>(d.vertices[i].y));
    kx_printf(KX_LOG_ERROR, "灰板中心坐标为:x:%f ,y:%f\n", static_cast<double>(d.grayboard_center.x),
              static_cast<double>(d.grayboard_center.y));
    kx_printf(KX_LOG_ERROR, "边长:%f\n", side);
    printf("sn:%s\n", d.sn);
    printf("波段个数:%d\n", d.values_count);
    printf("反射率：");
    printf("该灰板偏转角度为： %f\n", d.rotate);
}

// Reflectances of a new board from its code: each band takes the list entry of its wavelength. A
// band whose wavelength has no place in the list, or whose place the code does not carry, keeps
// the reflectance it has.
void updateReflectances(const DataContainer &d) {
    const int n = std::clamp(d.values_count, 0, kMaxValues);
    std::array<float, kMaxValues> list{};
    for (int k = 0; k < n; ++k) {
        list[static_cast<size_t>(k)] = static_cast<float>(d.values[k] / 100.0);
        kx_printf(KX_LOG_ERROR, "波段信息：%f\n", static_cast<double>(list[static_cast<size_t>(k)]));
    }
    if (d.gray_type == 0) {
        kx_printf(KX_LOG_ERROR, "二维码为老灰板!\n");
        return;
    }
    kx_printf(KX_LOG_ERROR, "二维码为新灰板!\n");
    for (int i = 0; i < kBands; ++i) {
        const uint16_t band = cfgGet(config.cmosBand[i]);
        const int place = band / 10 < static_cast<int>(CAMERA_SPECTRUM_MAP.size()) ? CAMERA_SPECTRUM_MAP[band / 10] : 0;
        if (place == 0 || place > n) {
            kx_printf(KX_LOG_ERROR, "greyboardPara[%d]: %dnm not in the board's %d values, reflectance %.02f kept\n",
                      i, band, n, static_cast<double>(cfgGet(greyboardPara[i].greyboardreflect)));
            continue;
        }
        cfgSet(greyboardPara[i].greyboardreflect, list[static_cast<size_t>(place - 1)]);
        kx_printf(KX_LOG_ERROR, "greyboardPara[%d].greyboardreflect = %.02f\n", i,
                  static_cast<double>(list[static_cast<size_t>(place - 1)]));
    }
}

// The frame set becomes a grey-board shot: five band TIFFs from its raw blocks, with a metadata
// snapshot of its own, which the picture thread frees.
void postShot(MsgBoxMsgInfo &msg) {
    std::fill(std::begin(msg.picLen), std::end(msg.picLen), kBandBytes);
    msg.streamProfile = kShotProfile;
    if (msg.tiff != nullptr && releaseMsgAtomicLock(msg.tiff_Atomic, DISPATCH_STREAM_VI_TO_GREYBOARD) == 1)
        memp_free(MEMP_1K, msg.tiff);
    CameraTiffInfo fresh{};
    getTiffInfo(&fresh);
    getCurrentTime(&fresh.localTime);
    CameraTiffInfo shot;
    {
        TiffScope cache;
        tiffViTriGlobal.tiff_comcu = fresh.tiff_comcu;
        tiffViTriGlobal.tiff_dls = fresh.tiff_dls;
        tiffViTriGlobal.rtk_info = fresh.rtk_info;
        tiffViTriGlobal.localTime = fresh.localTime;
        shot = tiffViTriGlobal;
    }
    // The shot's own, not the last shutter's (the global keeps that one).
    shot.triggerMode = getTriggerMode();
    void *snap = memp_malloc(MEMP_1K);
    if (snap != nullptr) memcpy(snap, &shot, sizeof shot);
    msg.tiff = snap;
    msg.tiff_Atomic = nullptr;
    postViRawToMakePic(&msg, PIC_TIF_SAVE_FROM_GREY);
}

// One frame set while a capture waits: true when it went on to the picture thread as a grey-board
// shot, false when it is the caller's to release.
bool evaluate(MsgBoxMsgInfo &msg) {
    const long elapsed = secondsSinceStart();
    DataContainer &d = containers[0];
    memset(&d, 0, sizeof d);
    int codeSize = 0;
    int result = kNoCode;
    // Without the library every frame set counts as one without a code.
    const IndentifyProcessFunc entry = indentify_process.load();
    if (entry != nullptr && msg.vipipe[kDetectBand].Raw != nullptr)
        result = entry(static_cast<unsigned char *>(msg.vipipe[kDetectBand].Raw), containers, kRows, kCols, &codeSize);
    if (greyBoardDimmingState.load() != GREY_WAIT) return false;  // stopped meanwhile

    const double side = calDistance(d.vertices[0], d.vertices[1]);
    if (result == kNoCode) {
        failAfter(elapsed, kSearchSeconds, GREY_QR1_FAILED);
        return false;
    }
    if (!serialValid(d)) {
        kx_printf(KX_LOG_WARNIG, "GreyBoard SN digits discrepancy\n");
        failAfter(elapsed, kBadCodeSeconds, GREY_QR2_FAILED);
        return false;
    }
    // A side that is not a number is no more a near board than a short one.
    if (!(side >= kMinSide)) {
        kx_printf(KX_LOG_WARNIG, "GreyBoard distance < 350\n");
        failAfter(elapsed, kSearchSeconds, GREY_POSITIONING_FAILED);
        return false;
    }
    if (result == kBadCode) {
        failAfter(elapsed, kBadCodeSeconds, GREY_QR2_FAILED);
        return false;
    }
    if (result == kNoFinders || result == kNoBoard) {
        failAfter(elapsed, kSearchSeconds, GREY_POSITIONING_FAILED);
        return false;
    }
    Point centre{};
    if (!boardCentre(d, &centre)) {
        kx_printf(KX_LOG_WARNIG, "GreyBoard window beyond the frame: x:%f y:%f\n",
                  static_cast<double>(d.grayboard_center.x), static_cast<double>(d.grayboard_center.y));
        failAfter(elapsed, kSearchSeconds, GREY_POSITIONING_FAILED);
        return false;
    }
    if (!endCapture(GREY_SUCCESS)) return false;

    logBoard(d, side);
    updateReflectances(d);
    for (int i = 0; i < kBands; ++i) calcGreyAverL(i, &msg, centre);
    kx_printf(KX_LOG_WARNIG, "grey board identified OK\n");
    kx_printf(KX_LOG_WARNIG, "序列号：%s\n", d.sn);
    postShot(msg);
    RgnGreySync(0);
    updateGreyAverL();
    resetGpuKernel();
    return true;
}

// Median DN of a window, for the log line.
double windowMedian(const uint16_t *image, int column, int row) {
    std::array<uint16_t, kWindow * kWindow> v;
    for (int j = 0; j < kWindow; ++j)
        std::copy_n(image + static_cast<size_t>(row + j) * kCols + column, kWindow, v.begin() + j * kWindow);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

enum class Written { NotOpened, Failed, Whole };

Written writeWhole(const std::string &tmp) {
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Written::NotOpened;
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        return Written::NotOpened;
    }
    const size_t n = fwrite(avgLValue, sizeof(double), kBands, f);
    printf("write number:%d\n", static_cast<int>(n));
    bool ok = n == static_cast<size_t>(kBands) && fflush(f) == 0 && fsync(fd) == 0;
    ok = fclose(f) == 0 && ok;
    return ok ? Written::Whole : Written::Failed;
}

}  // namespace

int QZ_VI_StartGreyThread() {
    static std::once_flag once;
    int rc = 0;
    std::call_once(once, [&rc] {
        pthread_t tid;
        if (pthread_create(&tid, nullptr, greyThread, nullptr) != 0) {
            kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "QZ_VI_StartGreyThread", __LINE__);
            rc = -1;
        }
    });
    return rc;
}

void *greyThread(void *) {
    prctl(PR_SET_NAME, "greyThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "greyThread", static_cast<int>(gettid()));
    if (createMsgBox(&threadGreyMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "greyThread: createMsgBox failed\n");
        return nullptr;
    }
    initMethod();
    int count = 0;
    for (;;) {
        MsgBoxMsgInfo msg{};
        if (fetchMsgByWait(&threadGreyMsgBoxHandle, &msg, sizeof msg, -1) != static_cast<int>(sizeof msg)) continue;
        bool kept = false;
        if (greyBoardDimmingState.load() == GREY_WAIT && ++count > 9) {
            kept = evaluate(msg);
            count = 0;
        }
        if (!kept) releaseRecord(msg);
    }
    return nullptr;
}

void startGreyBoard() {
    const timeval now = wallNow();
    {
        std::lock_guard<std::mutex> lk(timeLock);
        greyBoardStartTime = now;
    }
    greyBoardDimmingMode = true;
    greyBoardDimmingState = GREY_WAIT;
    RgnGreySync(1);
}

void stopGreyBoard() {
    greyBoardDimmingMode = false;
    greyBoardDimmingState = GREY_STANDBY;
    RgnGreySync(0);
}

bool getGreyBoardDimmingState(AUTO_GREYBOARD_STATUS *status) {
    if (status != nullptr) *status = static_cast<AUTO_GREYBOARD_STATUS>(greyBoardDimmingState.load());
    return greyBoardDimmingMode.load();
}

void postViRawToGrey(MsgBoxMsgInfo *msg) {
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = VI_RAW_TO_GREY;
    // A set that never reaches the thread gives up the thread's hold here, or its blocks never return.
    if (postMsgByWait(&threadGreyMsgBoxHandle, &copy, sizeof copy) != static_cast<int>(sizeof copy))
        releaseRecord(copy);
}

int initMethod() {
    const std::string path = zelPath(kLibraryPath);
    void *lib = dlopen(path.c_str(), RTLD_NOW);
    if (lib == nullptr) {
        printf("dlopen error! %s\n", dlerror());
        return -1;
    }
    dlerror();
    void *entry = dlsym(lib, "indentify_process");
    if (entry == nullptr) {
        const char *why = dlerror();
        printf("indentify_process not found:%s\n", why != nullptr ? why : "");
        dlclose(lib);
        return -2;
    }
    indentify_process = reinterpret_cast<IndentifyProcessFunc>(entry);
    printf("Open libcalPanel.so successful!!!\n");
    return 0;
}

void calcPointOffset(int cha, Point *src, Point *dst) {
    if (src == nullptr || dst == nullptr) return;
    struct Offset {
        int x, y;
    };
    static constexpr Offset kOffsets[kBands] = {{10, 105}, {-50, 55}, {-50, -50}, {70, -55}, {120, 15}};
    const Offset o = cha >= 0 && cha < kBands ? kOffsets[cha] : kOffsets[kDetectBand];
    dst->x = src->x + o.x;
    dst->y = src->y + o.y;
}

double calDistance(Coordinate p1, Coordinate p2) {
    const double dx = static_cast<double>(p1.x) - p2.x, dy = static_cast<double>(p1.y) - p2.y;
    return std::sqrt(dx * dx + dy * dy);
}

void calcGreyAverL(int cha, MsgBoxMsgInfo *msg, Point centre) {
    if (msg == nullptr || cha < 0 || cha >= kBands) return;
    Point corner{};
    calcPointOffset(cha, &centre, &corner);
    const _ViPipe &v = msg->vipipe[cha];
    const RADIA_CORRECT_RARAM &b = stBand[cha];
    const auto *image = static_cast<const uint16_t *>(v.Raw);
    const auto dark = static_cast<uint16_t>(std::clamp(b.DN_dark, 0, 65535));
    avgLValue[cha] = 0;
    getGreyImageMeanLValue(image, dark, b.c1, b.c2, v.time, v.gain, aMatrix[cha], static_cast<uint16_t>(corner.y),
                           static_cast<uint16_t>(corner.x), &avgLValue[cha]);
    const double median = image != nullptr && windowFits(cha, centre) ? windowMedian(image, corner.x, corner.y) : 0;
    kx_printf(KX_LOG_WARNIG, "x:%d y:%d meanLValue: %f. median: %f g: %f t: %f DNdark:%d median:%f\n", corner.x,
              corner.y, avgLValue[cha], median, v.gain, v.time, dark, median);
}

void getGreyImageMeanLValue(const uint16_t *image, uint16_t DNdark, double c1, double c2, double t, double g,
                            const float *A, uint16_t row, uint16_t column, double *result) {
    if (result == nullptr) return;
    *result = 0;
    if (image == nullptr || A == nullptr || row + kWindow > kRows || column + kWindow > kCols) return;
    const double k = 1.0 / (c1 * t * g + c2);
    double L = 0;
    for (int j = row; j < row + kWindow; ++j) {
        for (int i = column; i < column + kWindow; ++i) {
            const size_t at = static_cast<size_t>(j) * kCols + static_cast<size_t>(i);
            const uint16_t dn = image[at];
            if (dn > DNdark) L += (dn - DNdark) * static_cast<double>(A[at]) * k;
        }
    }
    *result = L == 0 ? 0 : L / 10000;
}

void updateGreyAverL() {
    // Replaced whole or not at all: a short file left by an interrupted write would give the next
    // start no radiances.
    const std::string path = zelPath(kLValueFile);
    const std::string tmp = path + ".tmp";
    const Written w = writeWhole(tmp);
    if (w == Written::NotOpened) {
        printf("Open the output file error!\n");
    } else if (w == Written::Failed) {
        unlink(tmp.c_str());
        kx_printf(KX_LOG_ERROR, "write %s failed, kept the old file\n", path.c_str());
    } else if (rename(tmp.c_str(), path.c_str()) != 0) {
        kx_printf(KX_LOG_ERROR, "rename %s: %s\n", tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
    for (int i = 0; i < kBands; ++i) {
        cfgSet(greyboardPara[i].avgLValue, static_cast<float>(avgLValue[i]));
        kx_printf(KX_LOG_WARNIG, "wirte averageLValue.dat: band[%d] avgLValue %f\n", i + 1, avgLValue[i]);
    }
}

int greyBoardAuto(unsigned char *raw, int *x, int *y, double *angle, char *sn) {
    if (identificationQRCode == nullptr || identificationGreyBoard == nullptr) return -1;
    if (identificationQRCode(raw, sn, 50, kRows, kCols) != 0) return -1;
    return identificationGreyBoard(raw, x, y, angle, 90, false, kRows, kCols);
}

double caleH(double area) { return 7.2 * 76 / (std::sqrt(area) * 0.00155); }

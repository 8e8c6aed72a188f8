// Grey-board capture: the request and outcome that the handlers share with the capture thread, the
// loading of the detector, and the thread that examines the line frames posted to it.
#include "greyboard/greyboard.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "logger/logger.h"
#include "process_image_hsi/image_save_dat.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

std::atomic<bool> greyBoardDimmingMode{false};
std::atomic<int> greyBoardDimmingState{0};
std::atomic<bool> grayBoardProcessing{false};
timeval greyBoardStartTime{};
timeval greyBoardEndTime{};
DataContainer containers[GREY_CONTAINER_NUM];
std::atomic<IndentifyProcessFunc> indentify_process{nullptr};
threadMsgBoxHandleInfo grayThreadMsgBoxHandle;

namespace {

// Results of the detector that are no board (any other value is one).
constexpr int kNoCode = 100;
constexpr int kNoFinders = 101;
constexpr int kNoBoard = 102;
constexpr int kBadCode = 103;
// A capture gives up on a missing code or board after this many whole seconds, on a code that is not
// a board's much sooner: the operator holds the wrong card.
constexpr long kSearchSeconds = 24;
constexpr long kBadCodeSeconds = 2;
// Reflectances printed for a found board.
constexpr int kPrintedValues = 17;

constexpr char kLibraryPath[] = "/opt/zel/app/libcalPanel.so";

std::mutex timeLock;  // greyBoardStartTime and greyBoardEndTime
std::atomic<bool> threadStarted{false};

timeval clockNow() {
    const uint64_t us = zelWallUs();
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Whole seconds since the capture started (the difference of the seconds fields); notes the time of
// this examination.
long secondsSinceStart() {
    const timeval now = clockNow();
    std::lock_guard<std::mutex> lock(timeLock);
    greyBoardEndTime = now;
    return static_cast<long>(now.tv_sec - greyBoardStartTime.tv_sec);
}

// Gives up the thread's hold on the record's blocks (consumer bit DISPATCH_STREAM_RAW2); the last
// user frees them.
void releaseRecord(MsgBoxImageMsgInfo *msg) {
    if ((msg->streamProfile & DISPATCH_STREAM_RAW2) == 0) return;
    if (releaseMsgAtomicLock(msg->tiff_Atomic, DISPATCH_STREAM_RAW2) == 1) memp_free(MEMP_1KB, msg->tiff);
    if (releaseMsgAtomicLock(msg->viRaw_Atomic, DISPATCH_STREAM_RAW2) == 1) {
        const uint32_t n = std::min<uint32_t>(msg->maxSensorQuantity, std::size(msg->vipipe));
        for (uint32_t i = 0; i < n; ++i) memp_free(static_cast<int>(msg->vipipe[i].memType), msg->vipipe[i].Raw);
    }
}

// The record's line as the acquisition delivers it, raw_height bands (rows) of raw_width samples,
// whatever the binning. NULL when the record has no line or its line holds less than that (sizes
// changed since), so that the detector never reads past the frame.
unsigned char *frameOf(const MsgBoxImageMsgInfo &msg, int *rows, int *cols) {
    const _ViPipe &p = msg.vipipe[0];
    *rows = raw_height.load();
    *cols = raw_width.load();
    if (p.Raw == nullptr || *rows <= 0 || *cols <= 0) return nullptr;
    if (static_cast<uint64_t>(*rows) * static_cast<uint64_t>(*cols) * 2 > p.imageSize) return nullptr;
    return static_cast<unsigned char *>(p.Raw);
}

void endCapture(int state) {
    greyBoardDimmingMode = false;
    greyBoardDimmingState = state;
}

void logBoard(const DataContainer &d) {
    kx_printf(KX_LOG_WARNIG, "灰板中心坐标为: x=%f ,y=%f\n", static_cast<double>(d.grayboard_center.x),
              static_cast<double>(d.grayboard_center.y));
    kx_printf(KX_LOG_WARNIG, "灰板SN: %.*s\n", static_cast<int>(strnlen(d.sn, sizeof d.sn)), d.sn);
    kx_printf(KX_LOG_WARNIG, "灰板偏转角度为： %f\n", d.rotate);
    kx_printf(KX_LOG_WARNIG, "灰板波段个数: %d\n", d.values_count);
    kx_printf(KX_LOG_WARNIG, "灰板反射率：\n");
    std::string values;
    const int n = std::clamp(d.values_count, 0, kPrintedValues);
    for (int i = 0; i < n; ++i) {
        char one[32];
        snprintf(one, sizeof one, "%f ", d.values[i] / 100.0);
        values += one;
    }
    kx_printf(KX_LOG_WARNIG, "%s\n", values.c_str());
}

// One record: true when it went on to the cube writer with its blocks (a frame holding a board),
// false when it is the thread's to release.
bool examine(MsgBoxImageMsgInfo *msg) {
    const IndentifyProcessFunc entry = indentify_process.load();
    int rows = 0, cols = 0;
    unsigned char *raw = frameOf(*msg, &rows, &cols);
    // Frames that come after the capture ended would overwrite its outcome.
    if (entry == nullptr || raw == nullptr || !greyBoardDimmingMode) return false;
    puts("进入灰板识别.");
    const long elapsed = secondsSinceStart();
    memset(containers, 0, sizeof containers);
    int qrcode_size = 0;
    const int result = entry(raw, containers, rows, cols, &qrcode_size);
    if (!greyBoardDimmingMode) return false;  // stopped meanwhile
    switch (result) {
        case kNoCode:
            if (elapsed > kSearchSeconds) endCapture(2);
            return false;
        case kNoFinders:
        case kNoBoard:
            if (elapsed > kSearchSeconds) endCapture(4);
            return false;
        case kBadCode:
            if (elapsed > kBadCodeSeconds) endCapture(3);
            return false;
        default:
            logBoard(containers[0]);
            endCapture(6);
            if (postViRawToMakeImage(msg, IMAGE_TIFF_SAVE_FROM_GREY) >= 0) return true;
            kx_printf(KX_LOG_ERROR, "grey board frame not handed to the cube writer\n");
            return false;
    }
}

}  // namespace

void setGreyBoardDimmingMode(bool mode) { greyBoardDimmingMode = mode; }
bool getGreyBoardDimmingMode() { return greyBoardDimmingMode.load(); }
void setGreyBoardDimmingState(int state) { greyBoardDimmingState = state; }
int getGreyBoardDimmingState() { return greyBoardDimmingState.load(); }
void setGrayBoardProcessing(bool processing) { grayBoardProcessing = processing; }
bool getGrayBoardProcessing() { return grayBoardProcessing.load(); }

void initGreyBoardStartTime() {
    const timeval now = clockNow();
    std::lock_guard<std::mutex> lock(timeLock);
    greyBoardStartTime = now;
}

void startGreyBoard() {
    initGreyBoardStartTime();
    greyBoardDimmingState = 1;
    greyBoardDimmingMode = true;
}

void stopGreyBoard() {
    greyBoardDimmingMode = false;
    greyBoardDimmingState = 0;
}

int initMethod() {
    const std::string path = zelPath(kLibraryPath);
    void *lib = dlopen(path.c_str(), RTLD_NOW);
    if (lib == nullptr) {
        kx_printf(KX_LOG_ERROR, "dlopen error! %s\n", dlerror());
        return -1;
    }
    dlerror();
    void *entry = dlsym(lib, "indentify_process");
    if (entry == nullptr) {
        const char *why = dlerror();
        kx_printf(KX_LOG_ERROR, "indentify_process not found:%s\n", why != nullptr ? why : "");
        dlclose(lib);
        return -2;
    }
    indentify_process = reinterpret_cast<IndentifyProcessFunc>(entry);
    kx_printf(KX_LOG_ERROR, "Open libcalPanel.so successful!!!\n");
    return 0;
}

int startGrayBoardThread() {
    if (threadStarted.exchange(true)) return -1;
    pthread_t tid;
    if (pthread_create(&tid, nullptr, autoGrayBoardThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startGrayBoardThread", __LINE__);
        threadStarted = false;
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

void *autoGrayBoardThread(void *) {
    prctl(PR_SET_NAME, "autoGrayBoardThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "autoGrayBoardThread", static_cast<int>(gettid()));
    if (createMsgBox(&grayThreadMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "autoGrayBoardThread: createMsgBox failed\n");
        return nullptr;
    }
    initMethod();
    for (;;) {
        MsgBoxImageMsgInfo msg;
        if (fetchMsgByWait(&grayThreadMsgBoxHandle, &msg, sizeof msg, -1) != static_cast<int>(sizeof msg)) continue;
        grayBoardProcessing = true;
        if (!examine(&msg)) releaseRecord(&msg);
        grayBoardProcessing = false;
    }
    return nullptr;
}

int postMsgToGrayBordThread(MsgBoxImageMsgInfo *msg) {
    if (msg == nullptr) return -1;
    MsgBoxImageMsgInfo copy = *msg;
    copy.msg_type = VI_RAW_TO_GREY;
    return postMsgByWait(&grayThreadMsgBoxHandle, &copy, sizeof copy);
}

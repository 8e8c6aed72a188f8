// Trigger modes: the table reader that start-up runs, the overlap distance, the mode thread with
// its timer and overlap shots, the pause flags and the scheduled capture.
#include "mode/tri_mode.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Database/config.h"
#include "Hisilicon/msg_box_types.h"
#include "Hisilicon/qz_vi.h"
#include "Mcu/mcu_function.h"
#include "database/db_row.h"
#include "database/config_files.h"
#include "database/sqlite_db.h"
#include "logger/logger.h"
#include "util/zel_clock.h"
#include "util/zel_console.h"

modeConfigInfo modeConfig;
std::atomic<MODE_TYPE> mode_type{TRI_MODE_OFF};
std::atomic<double> distanceARB{0};
trimodeArbInfo trimodeArb;
std::atomic<uint8_t> triggerPause{0};
std::atomic<uint8_t> timerTriggerPause{0};
threadMsgBoxHandleInfo triModeThreadMsgBoxHandle;
std::atomic<uint8_t> captureTaskRunning{0};

namespace {

constexpr uint64_t START_PAUSE_MS = 2000;
constexpr int OVLP_CHECK_MS = 100;
constexpr int TIMER_DEFAULT_MS = 1000;
constexpr float OVLP_MIN_HEIGHT = 10.0f;
constexpr float SYNC_SIGNAL_VALUE = 1.5f;
constexpr double EARTH_RADIUS_KM = 6378.137;
constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr uint64_t TASK_PERIOD_MS = 2000;

// A published copy of modeConfig in words, so that getTriMode copies it without a lock while the
// mode thread, its only writer, changes it: a sequence count odd while a write is under way. Every
// access is sequentially consistent, which orders the words between the two counts without fences
// (ThreadSanitizer does not follow fences); the copy is small and rarely taken.
constexpr size_t CFG_WORDS = (sizeof(modeConfigInfo) + 3) / 4;
// Even while no write is under way; each publish adds 2 in all, and the starting 0 lets a copy
// taken before the first publish read all-zero words.
std::atomic<uint32_t> cfgSeq{0};
// (21 + 3) / 4 gives 6 words, 24 bytes; the last 3 bytes are padding and stay 0.
std::array<std::atomic<uint32_t>, CFG_WORDS> cfgWords{};

// Called after each change to modeConfig so readers see it. The fields go into a zero-filled local
// buffer first, so each atomic gets a whole word. The count turns odd before the words are stored
// and even after. The load-then-store of the count only holds while one writer publishes at a
// time.
void publishModeConfig() {
    uint32_t w[CFG_WORDS] = {};
    memcpy(w, &modeConfig, sizeof modeConfig);
    const uint32_t seq = cfgSeq.load();
    cfgSeq.store(seq + 1);
    for (size_t i = 0; i < CFG_WORDS; ++i) cfgWords[i].store(w[i]);
    cfgSeq.store(seq + 2);
}

// Spins while the count is odd, then reads all words and checks the count again. For example, it
// reads 4, a writer moves the count to 5 mid-copy, the recheck sees 5 and the loop retries. Only
// the 21 struct bytes leave the buffer.
void copyModeConfig(modeConfigInfo *info) {
    uint32_t w[CFG_WORDS];
    for (;;) {
        const uint32_t seq = cfgSeq.load();
        if ((seq & 1) != 0) continue;
        for (size_t i = 0; i < CFG_WORDS; ++i) w[i] = cfgWords[i].load();
        if (cfgSeq.load() == seq) break;
    }
    memcpy(info, w, sizeof *info);
}

// The trigger type of a mode-2 message, a host float: what is no byte becomes 255, which the
// coprocessor is never sent (a float-to-byte conversion out of range is undefined).
uint8_t triggerTypeByte(float v) {
    // For example, 2.7 gives 2 (PWM) and -1 gives 255. NaN fails both comparisons and also gives
    // 255.
    return v >= 0 && v < 256 ? static_cast<uint8_t>(v) : 255;
}

// Waits for a record of the box for ms of the programs' clock (negative: without limit).
int fetchModeRecord(MsgBoxMsgInfo *msg, int ms) {
    // Converts a positive wait to real time, rounded up to whole ms (1500 us becomes 2 ms) and
    // capped at INT_MAX. Zero and negative waits pass through unchanged.
    int realMs = ms;
    if (ms > 0) {
        const uint64_t us = zelRealUs(static_cast<uint64_t>(ms) * 1000u);
        realMs = static_cast<int>(std::min<uint64_t>((us + 999) / 1000, INT_MAX));
    }
    return fetchMsgByWait(&triModeThreadMsgBoxHandle, msg, sizeof *msg, realMs);
}

void recomputeDistance() {
    distanceARB.store(calcOverlapDistance(modeConfig.ovlp_mode.fAltitude, modeConfig.ovlp_mode.fOverlapRate));
}

// A TRI_MODE_CONFIG record; its type is not examined.
void applyModeMessage(const MsgBoxMsgInfo &msg) {
    // The two arguments mean different things per mode: trigger type and PWM threshold (external);
    // overlap rate and altitude (overlap); interval and lowest height (timer).
    const float a0 = msg.farg[0];
    const float a1 = msg.farg[1];
    switch (msg.TriMode) {
        case TRI_MODE_EX:
            mode_type.store(TRI_MODE_EX);
            modeConfig.out_mode.cSignalTrigType = triggerTypeByte(a0);
            modeConfig.out_mode.fPwmThreshold = a1;
            publishModeConfig();
            handleExternalTrigger();
            break;
        case TRI_MODE_OVLP:
            // Resets the reference position, so overlap distance counts from the moment the mode
            // is entered.
            getLonAndLatInfo(&trimodeArb.lastlocation);
            mode_type.store(TRI_MODE_OVLP);
            modeConfig.ovlp_mode.fOverlapRate = a0;
            // An altitude of 1 m or less keeps the previous one; the rate is always taken.
            if (a1 > 1) modeConfig.ovlp_mode.fAltitude = a1;
            // Every mode except external disarms the coprocessor's input by sending type 3.
            modeConfig.out_mode.cSignalTrigType = TIRGER_OFF;
            recomputeDistance();
            publishModeConfig();
            handleExternalTrigger();
            printf("mode_type = TRI_MODE_OVLP R:%f A:%f\n",
                   static_cast<double>(modeConfig.ovlp_mode.fOverlapRate),
                   static_cast<double>(modeConfig.ovlp_mode.fAltitude));
            fflush(stdout);
            break;
        case TRI_MODE_TIME:
            getLonAndLatInfo(&trimodeArb.lastlocation);
            mode_type.store(TRI_MODE_TIME);
            modeConfig.out_mode.cSignalTrigType = TIRGER_OFF;
            modeConfig.time_mode.fTime = a0;
            modeConfig.time_mode.fLowLtdHeight = a1;
            publishModeConfig();
            handleExternalTrigger();
            zelConsolePrint("mode_type = TRI_MODE_TIME T:%f A:%f\n", static_cast<double>(a0),
                            static_cast<double>(a1));
            break;
        // Any other value, TRI_MODE_TAIL among them, turns triggering off; the timer and overlap
        // parameters are left as they were.
        default:
            mode_type.store(TRI_MODE_OFF);
            zelConsolePrint("mode_type = TRI_MODE_OFF\n");
            modeConfig.out_mode.cSignalTrigType = TIRGER_OFF;
            publishModeConfig();
            handleExternalTrigger();
            break;
    }
}

void saveItem(const char *item, const char *value) {
    char table[] = "trigger";
    char name[32];
    char text[64];
    // Item and value are truncated to 31 and 63 characters.
    snprintf(name, sizeof name, "%s", item);
    snprintf(text, sizeof text, "%s", value);
    UpdateConfigDirect(table, name, text);
}

// Posts the capture task's mode: 1 with taskPara1, 2 with both parameters; other modes nothing.
void postTaskMode(const CAPTURE_TASK &task) {
    // A timer task gets lowest height 0, so it shoots at any height. Overlap and off tasks post
    // nothing.
    float arg[2] = {task.taskPara1, 0};
    if (task.captureMode == TRI_MODE_TIME) {
        setTriMode(TRI_MODE_TIME, arg);
    } else if (task.captureMode == TRI_MODE_EX) {
        arg[1] = task.taskPara2;
        setTriMode(TRI_MODE_EX, arg);
    }
}

// PhotoMode, or -1 after the log line when the query failed or the row is missing.
int readPhotoMode(sqlite3 *db) {
    DbRowText v;
    // A row whose text is empty counts as missing.
    if (readDbRow(db, "trigger", "PhotoMode", v) != SQLITE_OK || v[0] == '\0') {
        kx_printf(KX_LOG_ERROR, "load parameter error: PhotoMode\n");
        return -1;
    }
    return rowToInt(v.data());
}

}  // namespace

double calcOverlapDistance(float fAltitude, float fOverlapRate) {
    // For example, rate 80 gives f = 0.2 x 5299200 = 1059840, and at 100 m the distance is 100 x
    // 1059840 / 7840000 ≈ 13.5 m. 264960 equals 0.05 x 5299200, so every rate above 95 behaves
    // like 95.
    double f = fOverlapRate > 95 ? 264960.0 : (1 - fOverlapRate / 100.0) * 5299200;
    return fAltitude * f / 7840000;
}

int loadSwitchModeFromDB(modeConfigInfo *info) {
    if (info == nullptr) return -1;
    SettingsDb db(CONFIG_DB);
    // info is left untouched when the database does not open.
    if (!db) return -1;
    // A failed PhotoMode still lets the other items be read into info.
    int mode = readPhotoMode(db.get());
    auto real = [&](const char *item) {
        DbRowText v;
        readDbRow(db.get(), "trigger", item, v);
        return rowToFloat(v.data());
    };
    float fTime = real("TimeInterval");
    // Intervals under 1 s are raised to 1. NaN fails the comparison and stays NaN, which
    // timerWaitMs turns into 1000 ms.
    info->time_mode.fTime = fTime < 1 ? 1 : fTime;
    info->time_mode.fLowLtdHeight = real("MinValidAltitude");
    DbRowText v;
    readDbRow(db.get(), "trigger", "SignalTrigType", v);
    // Only the low byte is kept: 258 becomes 2.
    info->out_mode.cSignalTrigType = static_cast<uint8_t>(rowToInt(v.data()));
    info->out_mode.fPwmThreshold = real("PwmThreshold");
    info->ovlp_mode.fOverlapRate = real("Overlap");
    info->ovlp_mode.fAltitude = real("FlyAltitude");
    return mode;
}

int initTrimodePara() {
    // A -1 from a failed read becomes mode_type -1, which the thread's switch treats as off.
    mode_type.store(static_cast<MODE_TYPE>(loadSwitchModeFromDB(&modeConfig)));
    publishModeConfig();
    float rate = modeConfig.ovlp_mode.fOverlapRate;
    float altitude = modeConfig.ovlp_mode.fAltitude;
    printf("ovlp: %f, altitude: %f\n", static_cast<double>(rate), static_cast<double>(altitude));
    // Outside overlap mode distanceARB stays 0 until an overlap message recomputes it.
    if (mode_type.load() == TRI_MODE_OVLP) distanceARB.store(calcOverlapDistance(altitude, rate));
    return 0;
}

int getTriggerMode() {
    SettingsDb db(CONFIG_DB);
    if (!db) return -1;
    return readPhotoMode(db.get());
}

int startModeSwitchThread() {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, TriModeThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s thread creat faild!\n", "TriModeThread");
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

void triModeStartUp() {
    trimodeArb.startHeight = getBaroAltitude();
    // The reference is taken before the pause, so the first overlap distance counts from start-up.
    getLonAndLatInfo(&trimodeArb.lastlocation);
    zelSleepMs(START_PAUSE_MS);
    setSyncSignalType(cfgGet(config.syncSignalType), SYNC_SIGNAL_VALUE);
    // External mode keeps its stored trigger type so that it is re-armed below.
    if (mode_type.load() != TRI_MODE_EX) {
        modeConfig.out_mode.cSignalTrigType = TIRGER_OFF;
        publishModeConfig();
    }
    handleExternalTrigger();
}

void *TriModeThread(void *) {
    prctl(PR_SET_NAME, "TriModeThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "TriModeThread", static_cast<int>(gettid()));
    // If the box cannot be created the thread ends, and no mode message is ever applied.
    if (createMsgBox(&triModeThreadMsgBoxHandle) < 0) return nullptr;
    triModeStartUp();

    for (;;) {
        // Off, external and unknown modes block until a record arrives. The timer waits one
        // interval, and overlap polls every 100 ms.
        int waitMs = -1;
        switch (mode_type.load()) {
            case TRI_MODE_TIME:
                // Each pass fires before waiting, so entering timer mode shoots at once. Any
                // record that ends the wait early also brings the next shot forward.
                trimodeTimer();
                waitMs = timerWaitMs(modeConfig.time_mode.fTime);
                break;
            case TRI_MODE_OVLP:
                trimodeOvlp();
                waitMs = OVLP_CHECK_MS;
                break;
            default:
                break;
        }
        MsgBoxMsgInfo msg{};
        // Only a full-sized record is applied; a time-out or short read just starts the next pass.
        if (fetchModeRecord(&msg, waitMs) == static_cast<int>(sizeof msg)) applyModeMessage(msg);
    }
}

int setTriMode(MODE_TYPE mode, float *arg) {
    MsgBoxMsgInfo msg{};
    msg.msg_type = TRI_MODE_CONFIG;
    msg.TriMode = static_cast<uint32_t>(mode);
    // With NULL, both arguments stay 0 from the zeroed record.
    if (arg != nullptr) {
        msg.farg[0] = arg[0];
        msg.farg[1] = arg[1];
    }
    return postMsgBox(&triModeThreadMsgBoxHandle, &msg, sizeof msg);
}

MODE_TYPE getTriMode(modeConfigInfo *info) {
    // With NULL info the configuration is not copied, only the mode is returned.
    if (info != nullptr) copyModeConfig(info);
    return mode_type.load();
}

void saveModeSwitchData(MODE_TYPE mode, float *arg) {
    char text[64];
    // The lambda formats into the shared buffer and returns it. The console prints after each
    // saveItem therefore show the value just saved.
    auto real = [&](float v) {
        snprintf(text, sizeof text, "%f", static_cast<double>(v));
        return text;
    };
    switch (mode) {
        case TRI_MODE_EX:
            saveItem("PhotoMode", "2");
            // Out-of-range types are stored as 255.
            snprintf(text, sizeof text, "%d", static_cast<int>(triggerTypeByte(arg[0])));
            saveItem("SignalTrigType", text);
            saveItem("PwmThreshold", real(arg[1]));
            break;
        case TRI_MODE_OVLP:
            saveItem("PhotoMode", "3");
            saveItem("Overlap", real(arg[0]));
            zelConsolePrint("save TRI_MODE_OVLP %s\n", text);
            saveItem("FlyAltitude", real(arg[1]));
            zelConsolePrint("save TRI_MODE_OVLP %s\n", text);
            break;
        case TRI_MODE_TIME:
            saveItem("PhotoMode", "1");
            saveItem("TimeInterval", real(arg[0]));
            saveItem("MinValidAltitude", real(arg[1]));
            break;
        default:
            saveItem("PhotoMode", "0");
            break;
    }
}

void handleExternalTrigger() {
    // TIRGER_INTERNAL and unknown types send nothing, leaving the coprocessor's previous setting
    // in place.
    const uint8_t type = modeConfig.out_mode.cSignalTrigType;
    switch (type) {
        case RISING_EDGE:
        case FALLING_EDGE:
        case TIRGER_OFF:
            setOutTriMode(type, 0);
            break;
        case PWM:
            setOutTriMode(PWM, modeConfig.out_mode.fPwmThreshold);
            break;
        default:
            break;
    }
}

int setTrggerPauseFlag(uint8_t value) {
    triggerPause.store(value);
    return 0;
}
uint8_t getTrggerPauseFlag() {
    return triggerPause.load();
}
void setTimerTrggerPauseFlag(uint8_t value) {
    timerTriggerPause.store(value);
}

void trimodeTimer() {
    const float low = modeConfig.time_mode.fLowLtdHeight;
    // With fLowLtdHeight 50, shots come above 47 m. A NaN altitude fails the comparison and blocks
    // shots unless the limit is 0.
    if ((getBaroAltitude() > low - 3 || low == 0) && timerTriggerPause.load() == 0) viSingleTri();
}

// The board's conversion of fTime x 1000 to int saturates, and a NaN gives 0; done here without the
// undefined conversion. A wait that is not positive is 1000 ms.
int timerWaitMs(float fTime) {
    // For example, 2.5 s gives 2500, 0.0004 s gives 0 and -3 s gives -3000; the last two become
    // 1000. 2147483648.0f is exactly 2^31.
    const float ms = fTime * 1000;
    int w = 0;
    if (std::isnan(ms)) {
        w = 0;
    } else if (ms >= 2147483648.0f) {
        w = INT_MAX;
    } else if (ms <= -2147483648.0f) {
        w = INT_MIN;
    } else {
        w = static_cast<int>(ms);
    }
    return w > 0 ? w : TIMER_DEFAULT_MS;
}

double getDistance(double lat1, double lng1, double lat2, double lng2) {
    const double radLat1 = lat1 * DEG_TO_RAD;
    const double radLat2 = lat2 * DEG_TO_RAD;
    const double dlat = radLat2 - radLat1;
    const double dlon = (lng2 - lng1) * DEG_TO_RAD;
    const double a = std::pow(std::sin(dlat / 2), 2) +
                     std::cos(radLat1) * std::cos(radLat2) * std::pow(std::sin(dlon / 2), 2);
    // Haversine distance in km, times 10000 and rounded, then divided by 10. For example,
    // 0.0123456 km becomes 123.456, rounds to 123 and gives 12.3 m.
    return std::round(2 * std::asin(std::sqrt(a)) * EARTH_RADIUS_KM * 10000) / 10;
}

void trimodeOvlp() {
    trimodeArb.newHeight = getBaroAltitude();
    getLonAndLatInfo(&trimodeArb.newlocation);
    const double d = getDistance(trimodeArb.lastlocation.gps_latitude, trimodeArb.lastlocation.gps_longitude,
                                 trimodeArb.newlocation.gps_latitude, trimodeArb.newlocation.gps_longitude);
    const double trigger = distanceARB.load();
    // The finiteness check and the positive check keep a NaN, infinite or non-positive distance
    // from ever firing. Below 10 m nothing fires and the reference stays put, so the distance
    // keeps adding up.
    if (trimodeArb.newHeight > OVLP_MIN_HEIGHT && std::isfinite(trigger) && trigger > 0 && trigger <= d) {
        trimodeArb.lastlocation = trimodeArb.newlocation;
        viSingleTri();
    }
}

int startCaptureTaskhread() {
    pthread_t tid;
    // Unlike the mode thread's start, a failure here is not logged.
    if (pthread_create(&tid, nullptr, captureTaskThread, nullptr) != 0) return -1;
    pthread_detach(tid);
    return 0;
}

void splitTaskTime(uint64_t t, tm *out) {
    // Fields are split by powers of ten with no range check, so out-of-range digits are left for
    // mktime to normalise.
    out->tm_year = static_cast<int>(t / 10000000000ULL) - 1900;
    out->tm_mon = static_cast<int>(t % 10000000000ULL / 100000000ULL) - 1;
    out->tm_mday = static_cast<int>(t % 100000000ULL / 1000000ULL);
    out->tm_hour = static_cast<int>(t % 1000000ULL / 10000ULL);
    out->tm_min = static_cast<int>(t % 10000ULL / 100ULL);
    out->tm_sec = static_cast<int>(t % 100ULL);
    out->tm_isdst = -1;
}

void captureTaskWindow(uint64_t startTime, uint64_t stopTime, uint32_t taskLoop, tm *start, tm *stop) {
    *start = tm{};
    *stop = tm{};
    splitTaskTime(startTime, start);
    splitTaskTime(stopTime, stop);
    // Without looping, the stored dates apply as they are. With looping, only the time of day is
    // kept and the window repeats on each day's date.
    if (taskLoop == 0) return;
    const time_t now = static_cast<time_t>(zelWallUs() / 1000000);
    tm today{};
    gmtime_r(&now, &today);
    for (tm *t : {start, stop}) {
        t->tm_year = today.tm_year;
        t->tm_mon = today.tm_mon;
        t->tm_mday = today.tm_mday;
    }
}

double compareTime(tm *t) {
    tm copy = *t;
    // mktime normalises the struct it is given, so it works on a copy; tm_isdst -1 lets it choose
    // daylight saving. A positive result means the time has passed.
    const time_t then = mktime(&copy);
    const time_t now = static_cast<time_t>(zelWallUs() / 1000000);
    return difftime(now, then);
}

void *captureTaskThread(void *) {
    prctl(PR_SET_NAME, "captureTaskThread");
    for (;;) {
        zelSleepMs(TASK_PERIOD_MS);
        // The task is copied every 2 s, so a looped window follows the current date.
        const CAPTURE_TASK task = cameraCaptureTask;
        tm start{}, stop{};
        captureTaskWindow(task.startTime, task.stopTime, task.taskLoop, &start, &stop);
        // Disabling a running task posts off once and clears the flag.
        if (task.taskEnable != 1) {
            if (captureTaskRunning.load() != 0) {
                setTriMode(TRI_MODE_OFF, nullptr);
                captureTaskRunning.store(0);
            }
            continue;
        }
        if (captureTaskRunning.load() != 0) {
            if (compareTime(&stop) >= 0) {
                printf("设置时间到，任务关闭\n");
                setTriMode(TRI_MODE_OFF, nullptr);
                captureTaskRunning.store(0);
            } else if (mode_type.load() == TRI_MODE_OFF) {
                postTaskMode(task);
            }
        } else if (compareTime(&start) >= 0 && compareTime(&stop) < 0) {
            printf("设置时间到，任务开始\n");
            postTaskMode(task);
            captureTaskRunning.store(1);
        }
    }
}

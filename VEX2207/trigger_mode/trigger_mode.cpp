// Trigger modes: the mode thread and its box, the stored mode in table "trigger", the overlap
// geometry, and the acquisition's trigger flags.
#include "trigger_mode/trigger_mode.h"

#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "camera_profile/config.h"
#include "database/sqlite_db.h"
#include "get_image_hsi/msg_box_types.h"
#include "logger/logger.h"
#include "mcu_function/mcu_function.h"
#include "mcu_manager/peripheral_cache.h"
#include "thread_apis/msgbox.h"
#include "util/zel_clock.h"

// The stored parameters of every mode; readers on other threads copy it under modeLock.
modeConfigInfo modeConfig;
// The overlap pass's base location and heights. The mode thread updates them in applyRequestedMode
// and trimodeOvlp.
trimodeArbInfo trimodeArb;
// The distance the drone must move between overlap captures, in the metres that getDistance
// returns. It is recomputed when overlap mode is applied, when the stored mode is loaded, and on
// each Pro pass.
std::atomic<double> distanceARB{0};
// mode_type is the mode in force, which the thread's loop switches on. currentTriMode is the mode
// last requested by setTriMode; it takes effect only when the thread reads its box record.
std::atomic<int> mode_type{TRI_MODE_OFF};
std::atomic<int> currentTriMode{TRI_MODE_OFF};
// The two arguments of the last setTriMode call, read by applyRequestedMode.
std::atomic<float> farg[2];

namespace {

constexpr uint64_t START_PAUSE_MS = 2000;
constexpr int OVLP_CHECK_MS = 100;
constexpr int TIMER_DEFAULT_MS = 1000;
// 24 × 3600 × 1000 ms.
constexpr float TIMER_MAX_MS = 86400000;  // a day
constexpr float OVLP_MIN_HEIGHT = 10.0f;
constexpr float OVERLAP_MAX = 95.0f;
constexpr uint8_t EXT_TYPE_OFF = 3;  // the coprocessor's type that stops its trigger output
constexpr float SYNC_SIGNAL_VALUE = 1.5f;
constexpr double EARTH_RADIUS_KM = 6378.137;
constexpr double DEG_TO_RAD = 0.017453292519943295;

// These four flags are only stored and loaded through the setters and getters at the end of this
// file.
std::atomic<uint8_t> timerTriggerPause{0};
std::atomic<uint8_t> triggerPause{0};
std::atomic<uint8_t> triggerFlag{0};
std::atomic<uint8_t> isTrigger{0};

// Created by TriModeThread itself; setTriMode posts into it.
threadMsgBoxHandleInfo modeMsgBoxHandle;
// modeConfig, which getTriMode copies on other threads.
std::mutex modeLock;

// The values main hands over, so that the geometry holds before a thread was started.
triggerConfigInfo triggerInfo = {3450.0f, 4224.0f, 2000.0f, false, false, nullptr, nullptr};

// Where setBaroAltitude and setLonAndLatInfo store; nothing reads them.
float storedBaroAltitude = 0;
m_lonAndLatInfo storedLonAndLat{};

// Copies into local buffers, cutting the item to 31 characters and the value to 63.
void saveItem(const char *item, const char *text) {
    char table[] = "trigger";
    char name[32];
    char value[64];
    snprintf(name, sizeof name, "%s", item);
    snprintf(value, sizeof value, "%s", text);
    UpdateConfigDirect(table, name, value);
}

// The "%f" text of a parameter, as every stored parameter is written.
struct Real {
    // For example, 2.5 becomes "2.500000". The largest float, printed negative, takes 39 digits
    // plus sign, point and six decimals: 47 characters and the terminator, which fits 48.
    explicit Real(float v) { snprintf(text, sizeof text, "%f", static_cast<double>(v)); }
    char text[48];
};

// An external trigger type as the coprocessor takes it; what is no byte becomes 255, a type it does
// not know.
uint8_t triggerTypeByte(double v) { return v >= 0 && v < 256 ? static_cast<uint8_t>(v) : 255; }

// Waits for a record of the mode box for ms of the programs' clock (negative: without limit).
int fetchModeRecord(MsgBoxImageMsgInfo *msg, int ms) {
    int realMs = ms;
    // Turns program-clock milliseconds into real ones, rounding up: a real 100500 µs becomes 101
    // ms. Zero and negative waits are passed on unchanged.
    if (ms > 0) realMs = static_cast<int>((zelRealUs(static_cast<uint64_t>(ms) * 1000u) + 999) / 1000);
    return fetchMsgByWait(&modeMsgBoxHandle, msg, sizeof *msg, realMs);
}

// The caller holds modeLock, because modeConfig is read here.
float overlapDistanceLocked(float flyH) {
    return static_cast<float>(calcFlyDistance(flyH, triggerInfo.overSize, modeConfig.ovlp_mode.fOverlapRate));
}

// Stops the coprocessor's trigger output (type 3), for every mode but the external one.
void externalTriggerOff() {
    if (!triggerInfo.isExternalTrigger) return;
    {
        std::lock_guard<std::mutex> g(modeLock);
        // The lock is released before handleExternalTrigger, which takes modeLock itself;
        // std::mutex is not recursive.
        modeConfig.out_mode.cSignalTrigType = EXT_TYPE_OFF;
    }
    handleExternalTrigger();
}

void controlGimbal(int start) {
    // The gimbal is driven only for a Pro camera that has a controlXPort callback.
    if (triggerInfo.isPro && triggerInfo.controlXPort != nullptr) triggerInfo.controlXPort(start);
}

void applyRequestedMode() {
    // The box record carries only its type; the mode and arguments come from these atomics.
    const int mode = currentTriMode.load();
    const float a0 = farg[0].load();
    const float a1 = farg[1].load();
    switch (mode) {
        case TRI_MODE_TIME: {
            // Resets the base location from which overlap distance is measured.
            getLonAndLatInfo(&trimodeArb.lastlocation);
            {
                std::lock_guard<std::mutex> g(modeLock);
                modeConfig.time_mode.fTime = a0;
                modeConfig.time_mode.fLowLtdHeight = a1;
            }
            mode_type.store(TRI_MODE_TIME);
            kx_printf(KX_LOG_WARNIG, "Set trigger mode: mode_type = TRI_MODE_TIME T:%f A:%f\n", a0, a1);
            externalTriggerOff();
            break;
        }
        case TRI_MODE_EXT: {
            {
                std::lock_guard<std::mutex> g(modeLock);
                // The type travels as a float argument.
                modeConfig.out_mode.cSignalTrigType = triggerTypeByte(a0);
                modeConfig.out_mode.fPwmThreshold = a1;
            }
            mode_type.store(TRI_MODE_EXT);
            if (triggerInfo.isExternalTrigger) handleExternalTrigger();
            break;
        }
        case TRI_MODE_OVLP: {
            getLonAndLatInfo(&trimodeArb.lastlocation);
            double distance;
            {
                std::lock_guard<std::mutex> g(modeLock);
                modeConfig.ovlp_mode.fOverlapRate = a0;
                // An altitude of 1 or less, for example 0, keeps the stored fAltitude.
                if (a1 > 1) modeConfig.ovlp_mode.fAltitude = a1;
                // Computed with the lock held, because overlapDistanceLocked reads modeConfig.
                distance = overlapDistanceLocked(modeConfig.ovlp_mode.fAltitude);
            }
            distanceARB.store(distance);
            mode_type.store(TRI_MODE_OVLP);
            kx_printf(KX_LOG_WARNIG, "Set trigger mode: mode_type = TRI_MODE_OVLP R:%f A:%f distanceARB:%f\n", a0, a1,
                      distance);
            externalTriggerOff();
            controlGimbal(1);
            break;
        }
        // Every other value, whether TRI_MODE_OFF or unknown, turns the trigger off.
        default:
            externalTriggerOff();
            mode_type.store(TRI_MODE_OFF);
            kx_printf(KX_LOG_WARNIG, "Set trigger mode: mode_type = TRI_MODE_OFF\n");
            controlGimbal(0);
            break;
    }
}

// The timer mode's capture at the top of a pass: above the minimum altitude less 3 m (any height
// when the minimum is 0), and not while the web live view pauses the timer.
void timerPass() {
    float minHeight;
    {
        std::lock_guard<std::mutex> g(modeLock);
        minHeight = modeConfig.time_mode.fLowLtdHeight;
    }
    // With a minimum of 50, captures happen only above 47 m; a minimum of 0 allows any height.
    if ((getBaroAltitude() > minHeight - 3 || minHeight == 0) && getTimerTrggerPauseFlag() == 0 &&
        triggerInfo.viSingleTri != nullptr)
        triggerInfo.viSingleTri();
}

// The timer's wait: the interval in whole milliseconds, 1000 when that is 0 or less (or no number).
int timerWaitMs() {
    std::lock_guard<std::mutex> g(modeLock);
    const float ms = modeConfig.time_mode.fTime * 1000;
    // fTime is in seconds. For example, 2.5 s gives 2500 ms, 0.0005 s gives 0.5 and so 1000, NaN
    // gives 1000, and 1e6 s is capped at 86400000.
    return ms >= 1 ? static_cast<int>(std::min(ms, TIMER_MAX_MS)) : TIMER_DEFAULT_MS;
}

}  // namespace

int startModeSwitchThread(triggerConfigInfo *info) {
    // Copied before initTrimodePara, whose overlap distance uses the new geometry.
    if (info != nullptr) triggerInfo = *info;
    // Loads the stored mode before the thread exists, so the first pass already runs in it.
    initTrimodePara();
    pthread_t tid;
    const int ret = pthread_create(&tid, nullptr, TriModeThread, nullptr);
    if (ret != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startModeSwitchThread", __LINE__);
        // Returns pthread_create's error number, not -1.
        return ret;
    }
    pthread_detach(tid);
    return 0;
}

void *TriModeThread(void *) {
    prctl(PR_SET_NAME, "TriModeThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "TriModeThread", static_cast<int>(gettid()));
    // setTriMode calls made before this point have no box to post into.
    if (createMsgBox(&modeMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "TriModeThread: createMsgBox failed\n");
        return nullptr;
    }
    trimodeArb.startHeight = getBaroAltitude();
    getLonAndLatInfo(&trimodeArb.lastlocation);
    zelSleepMs(START_PAUSE_MS);

    // If the stored mode is not external, the coprocessor gets type 3 (off). Otherwise it gets the
    // stored external type and threshold.
    if (triggerInfo.isExternalTrigger) {
        setSyncSignalType(config.syncSignalType, SYNC_SIGNAL_VALUE);
        if (mode_type.load() != TRI_MODE_EXT) {
            std::lock_guard<std::mutex> g(modeLock);
            modeConfig.out_mode.cSignalTrigType = EXT_TYPE_OFF;
        }
        handleExternalTrigger();
    }
    // Starts the gimbal for an overlap mode loaded from the database.
    if (mode_type.load() == TRI_MODE_OVLP) controlGimbal(1);

    for (;;) {
        // Off, external, or the -1 left by a failed load: wait for a record without limit.
        int waitMs = -1;
        switch (mode_type.load()) {
            case TRI_MODE_TIME:
                // The capture runs at the top of each wait. A record that arrives early ends the
                // wait, so a new timer setting also captures at once.
                waitMs = timerWaitMs();
                timerPass();
                break;
            case TRI_MODE_OVLP:
                waitMs = OVLP_CHECK_MS;
                trimodeOvlp();
                break;
            default:
                break;
        }
        MsgBoxImageMsgInfo msg{};
        const int ret = fetchModeRecord(&msg, waitMs);
        // Timeouts and records of any other size or type just start the next pass.
        if (ret == static_cast<int>(sizeof msg) && msg.msg_type == TRI_MODE_CONFIG) applyRequestedMode();
    }
}

int setTriMode(MODE_TYPE mode, float *arg) {
    currentTriMode.store(mode);
    if (arg != nullptr) {
        // arg must point to two floats. NULL keeps the previous arguments.
        farg[0].store(arg[0]);
        farg[1].store(arg[1]);
    }
    MsgBoxImageMsgInfo msg{};
    msg.msg_type = TRI_MODE_CONFIG;
    // Returns postMsgByWait's result; the mode changes only when the thread fetches the record.
    return postMsgByWait(&modeMsgBoxHandle, &msg, sizeof msg);
}

MODE_TYPE getTriMode(modeConfigInfo *info) {
    if (info != nullptr) {
        std::lock_guard<std::mutex> g(modeLock);
        *info = modeConfig;
    }
    return static_cast<MODE_TYPE>(mode_type.load());
}

int getTriggerMode() {
    // The configuration loader reads the same item with the same failure lines; the mode's
    // parameters are not needed here.
    MODE_DATA unused{};
    // The mode number read by getModeSwitchData is returned.
    return getModeSwitchData(&unused);
}

int loadSwitchModeFromDB(modeConfigInfo *info) {
    if (info == nullptr) return -1;
    static constexpr const char *items[] = {"PhotoMode",    "TimeInterval", "MinValidAltitude", "SignalTrigType",
                                            "PwmThreshold", "Overlap",      "FlyAltitude"};
    // One value buffer per item, in the order of items.
    char v[std::size(items)][DB_ITEM_VALUE_BUF];
    if (readConfigItems("trigger", items, std::size(items), v) != 0) return -1;
    // Only an empty PhotoMode fails; other empty items parse as 0.
    if (v[0][0] == '\0') {
        kx_printf(KX_LOG_ERROR, "load parameter error: PhotoMode\n");
        return -1;
    }
    // Every parameter is read whatever the mode; one that cannot be read is 0.
    info->time_mode.fTime = strtof(v[1], nullptr);
    info->time_mode.fLowLtdHeight = strtof(v[2], nullptr);
    info->out_mode.cSignalTrigType = triggerTypeByte(strtod(v[3], nullptr));
    info->out_mode.fPwmThreshold = strtof(v[4], nullptr);
    info->ovlp_mode.fOverlapRate = strtof(v[5], nullptr);
    info->ovlp_mode.fAltitude = strtof(v[6], nullptr);
    // For example, "3" gives 3. Text that is not a number gives 0.
    return static_cast<int>(strtol(v[0], nullptr, 10));
}

// For modes 1 to 3, arg must hold two floats. The PhotoMode codes written here are the numbers
// loadSwitchModeFromDB returns.
void saveModeSwitchData(MODE_TYPE mode, float *arg) {
    switch (mode) {
        case TRI_MODE_TIME:
            saveItem("PhotoMode", "1");
            saveItem("TimeInterval", Real(arg[0]).text);
            saveItem("MinValidAltitude", Real(arg[1]).text);
            break;
        case TRI_MODE_EXT: {
            char type[16];
            // The cast truncates, so 2.9 is saved as "2".
            snprintf(type, sizeof type, "%d", static_cast<int>(arg[0]));
            saveItem("PhotoMode", "2");
            saveItem("SignalTrigType", type);
            saveItem("PwmThreshold", Real(arg[1]).text);
            break;
        }
        case TRI_MODE_OVLP: {
            saveItem("PhotoMode", "3");
            const Real overlap(arg[0]), altitude(arg[1]);
            saveItem("Overlap", overlap.text);
            printf("save TRI_MODE_OVLP %s\n", overlap.text);
            saveItem("FlyAltitude", altitude.text);
            printf("save TRI_MODE_OVLP %s\n", altitude.text);
            break;
        }
        default:
            saveItem("PhotoMode", "0");
            break;
    }
}

void initTrimodePara() {
    // Starts from the current values, so a failed load leaves modeConfig unchanged while mode_type
    // becomes -1.
    modeConfigInfo loaded;
    {
        std::lock_guard<std::mutex> g(modeLock);
        loaded = modeConfig;
    }
    // The database is read without modeLock held.
    const int mode = loadSwitchModeFromDB(&loaded);
    std::lock_guard<std::mutex> g(modeLock);
    modeConfig = loaded;
    mode_type.store(mode);
    if (mode == TRI_MODE_OVLP) distanceARB.store(overlapDistanceLocked(modeConfig.ovlp_mode.fAltitude));
}

double calcFlyDistance(float flyH, float line, float overlappingRatio) {
    // For example, an overlap of 80 gives a factor of 0.2, and 99 is capped to 95, giving 0.05.
    const double r = std::min(overlappingRatio, OVERLAP_MAX) / 100.0;
    return static_cast<double>(triggerInfo.pixSize) * line * (1 - r) * flyH /
           (static_cast<double>(triggerInfo.focalLength) * 10000);
}

double getDistance(double lat1, double lng1, double lat2, double lng2) {
    const double radLat1 = lat1 * DEG_TO_RAD;
    const double radLat2 = lat2 * DEG_TO_RAD;
    const double a = radLat1 - radLat2;
    const double b = (lng1 - lng2) * DEG_TO_RAD;
    const double s = 2 * asin(sqrt(pow(sin(a / 2), 2) + cos(radLat1) * cos(radLat2) * pow(sin(b / 2), 2)));
    // The haversine arc times the earth radius is in km. ×10000, rounded, then /10 gives metres to
    // 0.1: 0.0123456 km becomes 12.3.
    return round(s * EARTH_RADIUS_KM * 10000) / 10;
}

void trimodeOvlp() {
    trimodeArb.newHeight = getBaroAltitude();
    // A Pro camera recomputes the distance from the current barometric height on every pass;
    // others keep the distance set with the mode.
    if (triggerInfo.isPro) {
        std::lock_guard<std::mutex> g(modeLock);
        distanceARB.store(overlapDistanceLocked(trimodeArb.newHeight));
    }
    const double trigger = distanceARB.load();
    getLonAndLatInfo(&trimodeArb.newlocation);
    const double moved = getDistance(trimodeArb.lastlocation.gps_latitude, trimodeArb.lastlocation.gps_longitude,
                                     trimodeArb.newlocation.gps_latitude, trimodeArb.newlocation.gps_longitude);
    // lastlocation moves only on a capture, so distance is measured from the last capture point.
    // With a trigger of 12.3 m, a move of 12.3 m captures, but only above 10 m of height.
    if (trimodeArb.newHeight > OVLP_MIN_HEIGHT && trigger > 0 && moved >= trigger) {
        trimodeArb.lastlocation = trimodeArb.newlocation;
        if (triggerInfo.viSingleTri != nullptr) triggerInfo.viSingleTri();
    }
}

void handleExternalTrigger() {
    uint8_t type;
    float threshold;
    {
        std::lock_guard<std::mutex> g(modeLock);
        type = modeConfig.out_mode.cSignalTrigType;
        threshold = modeConfig.out_mode.fPwmThreshold;
    }
    // Types 0, 1 and 3 are sent with threshold 0, type 2 with the stored threshold, and any other
    // type, such as 255, sends nothing.
    switch (type) {
        case 0:
        case 1:
        case 3:
            setOutTriMode(type, 0);
            break;
        case 2:
            setOutTriMode(2, threshold);
            break;
        default:
            break;
    }
}

float getBaroAltitude() {
    // Read inside a TiffScope, as the cache's other readers here are.
    TiffScope cache;
    return peripheralCache.tiff_comcu.mcu_baro.agl_altitude;
}

void setBaroAltitude(float height) { storedBaroAltitude = height; }

void getLonAndLatInfo(m_lonAndLatInfo *info) {
    if (info == nullptr) return;
    TiffScope cache;
    // The cache holds degrees times 1e7, so 1234567890 becomes 123.456789.
    info->gps_longitude = peripheralCache.tiff_dls.dls_gps.gps_longitude / 1e7;
    info->gps_latitude = peripheralCache.tiff_dls.dls_gps.gps_latitude / 1e7;
}

void setLonAndLatInfo(m_lonAndLatInfo *info) {
    if (info != nullptr) storedLonAndLat = *info;
}

void set_timer(long sec, long usec) {
    // A negative second or microsecond count does nothing.
    if (sec < 0 || usec < 0) return;
    // The program-clock interval is converted to real microseconds and then split into seconds and
    // microseconds for select.
    const uint64_t real = zelRealUs(static_cast<uint64_t>(sec) * 1000000u + static_cast<uint64_t>(usec));
    timeval tv{static_cast<time_t>(real / 1000000), static_cast<suseconds_t>(real % 1000000)};
    // select with no descriptors sleeps. On Linux it lowers tv to the time left, so a retry after
    // EINTR waits only the remainder.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}

// timerPass skips its capture while this is nonzero.
void setTimerTrggerPauseFlag(uint8_t flag) { timerTriggerPause.store(flag); }
uint8_t getTimerTrggerPauseFlag() { return timerTriggerPause.load(); }

void setTrggerPauseFlag(uint8_t flag) { triggerPause.store(flag); }
uint8_t getTrggerPauseFlag() { return triggerPause.load(); }

void setTriggerFlag(uint8_t flag) { triggerFlag.store(flag); }
uint8_t getTriggerFlag() { return triggerFlag.load(); }

void setTriggerOpenStatus(uint8_t status) { isTrigger.store(status); }
uint8_t getTriggerOpenStatus() { return isTrigger.load(); }

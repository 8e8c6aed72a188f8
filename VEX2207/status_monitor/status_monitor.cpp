// The check thread and the device-state word: DLS link, temperatures and storage once a second of
// the programs' clock, and the LED callbacks that carry the word to the DLS and the LED service.
#include "status_monitor/status_monitor.h"

#include <sys/prctl.h>

#include "camera_profile/config.h"
#include "humiture/humiture.h"
#include "logger/logger.h"
#include "mcu_function/mcu_function.h"
#include "mcu_manager/peripheral_cache.h"
#include "thread_apis/thread_util.h"
#include "util/zel_clock.h"

// The lock is ready before any thread can change the word, so a format that starts before the check
// thread never meets an unset one.
CameraStatus devStatus = {PTHREAD_MUTEX_INITIALIZER, {0}};
// Replaced whole by checkStorage under devStatus.lock; the getters below copy or read it under the
// same lock.
storageStatusInfo cameraStorageStatus;
TemperatureInfo cameraTemperature;
std::atomic<int> isOverTemperature{0};
std::atomic<uint8_t> viChnStatus{0};

namespace {

constexpr uint64_t CHECK_PERIOD_MS = 1000;
constexpr float CPU_TEMP_LIMIT = 80.0f;
constexpr float BOARD_TEMP_LIMIT = 75.0f;

// Null until startCheckThread stores the caller's record; syncCameraStatus tells the LEDs only
// once it is set.
std::atomic<checkFunction *> checkFunc{nullptr};

// Locks devStatus.lock for a scope and unlocks it on every exit path. It is not copyable, so the
// unlock runs once. No function here takes it while already holding it.
struct StatusScope {
    StatusScope() { pthread_mutex_lock(&devStatus.lock); }
    ~StatusScope() { pthread_mutex_unlock(&devStatus.lock); }
    StatusScope(const StatusScope &) = delete;
    StatusScope &operator=(const StatusScope &) = delete;
};

// bit(NORMAL_BIT) is 1 << 8, which is 0x0100.
constexpr uint16_t bit(DEV_STATE_BIT b) { return static_cast<uint16_t>(1u << b); }

// Caller holds the lock.
void putBit(uint16_t &word, DEV_STATE_BIT b, bool on) {
    // For example, clearing OVERHEAT_BIT in 0x0101 leaves 0x0100, and setting it in 0x0100 gives
    // 0x0101.
    word = on ? static_cast<uint16_t>(word | bit(b)) : static_cast<uint16_t>(word & ~bit(b));
}

// Changes bit b under the lock; the new word.
uint16_t changeBit(DEV_STATE_BIT b, bool on) {
    StatusScope lock;
    // Load, change and store all happen under the lock, so two writers cannot lose each other's
    // bit. Lock-free readers see either the old word or the new one.
    uint16_t word = devStatus.state.load();
    putBit(word, b, on);
    devStatus.state.store(word);
    return word;
}

void checkDls(const checkFunction *f) {
    // Both callbacks are queried before the lock is taken, so the lock is held only for the bit
    // updates.
    const bool capturing = f->checkSaveHsiImage != nullptr && f->checkSaveHsiImage();
    const bool connected = getDLSConnectStatus() != 0;
    StatusScope lock;
    uint16_t word = devStatus.state.load();
    // The four cases cover every pair of the two booleans, so exactly one of bits 4, 5, 8 and 9
    // ends up set. Connected and not capturing gives bit 8 (0x0100).
    putBit(word, NORMAL_BIT, connected && !capturing);
    putBit(word, NORMAL_FS_BIT, connected && capturing);
    putBit(word, DIS_NC_BIT, !connected && !capturing);
    putBit(word, DIS_NC_FS_BIT, !connected && capturing);
    devStatus.state.store(word);
}

void checkTemperature() {
    float cpu = 0, board = 0;
    // A failed read counts as 0 °C, so a missing sensor can never raise the overheat bit.
    if (getCpuTemp_rockchip(&cpu) != 0) cpu = 0;
    if (getBmp280Temp(&board) != 0) board = 0;
    // The comparisons are strict: a CPU at 81 °C sets the bit, while a board at exactly 75 °C does
    // not.
    const bool over = cpu > CPU_TEMP_LIMIT || board > BOARD_TEMP_LIMIT;
    StatusScope lock;
    cameraTemperature.cpuTemperature = cpu;
    cameraTemperature.pcbTemperature = board;
    isOverTemperature.store(over ? 1 : 0);
    uint16_t word = devStatus.state.load();
    putBit(word, OVERHEAT_BIT, over);
    devStatus.state.store(word);
}

void checkStorage() {
    storageStatusInfo s{};
    const int result = getStorageStatusInfo(&s);
    StatusScope lock;
    uint16_t word = devStatus.state.load();
    // On a failed query the zeroed record makes getSDFormatEnable and getSDWriteEnable return 0
    // until a later query succeeds.
    if (result != 0) {
        // The free-space bit keeps what the last good query said.
        cameraStorageStatus = storageStatusInfo{};
        putBit(word, NO_STORAGE_DEV_BIT, true);
    } else {
        storageStatusInfo copy{};
        copy.storageHealth = 1;
        copy.storageFormatEnable = 1;
        copy.totalCapacity = s.totalCapacity;
        copy.freeCapacity = s.freeCapacity;
        copy.storageWriteEnable = s.freeCapacity >= STORAGE_WRITE_MIN_FREE_MB ? 1 : 0;
        cameraStorageStatus = copy;
        putBit(word, NO_STORAGE_DEV_BIT, false);
        putBit(word, STORAGE_CAP_BIT, copy.storageWriteEnable == 0);
    }
    devStatus.state.store(word);
}

// Product record, calibration table, cache and local time: the members of the global snapshot that
// the acquisition does not refresh per frame.
void fillFixedSnapshot() {
    tiffViTriGlobal.camera_product_info = cameraProductInfo;
    tiffViTriGlobal.pstCameraCalibrationParaDeliver = cameraCalibrationLoadPara;
    getTiffInfo(&tiffViTriGlobal);
    getTiffLocalTime(&tiffViTriGlobal.localTime);
}

void tellLeds(const checkFunction *f, uint16_t word) {
    if (f->setLedMode_mcu != nullptr) f->setLedMode_mcu(word, f->mcuLedModeType);
    if (f->setLedMode_other != nullptr) f->setLedMode_other(word);
}

}  // namespace

void *checkThread(void *) {
    prctl(PR_SET_NAME, "checkThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "checkThread", static_cast<int>(gettid()));
    // Filled once, before the first pass.
    fillFixedSnapshot();
    // Clears the word once at start, so a bit set before the thread ran, such as a format's bit 3
    // or an upgrade bit, is dropped here.
    devStatus.state.store(0);
    // startCheckThread stores a non-null record before creating the thread, so f is never null.
    const checkFunction *f = checkFunc.load();
    for (;;) {
        checkDls(f);
        checkTemperature();
        checkStorage();
        if (f->checkSenserChannelStatus != nullptr) {
            // The callback writes through a pointer, so it gets a local byte whose result is
            // stored back into the atomic.
            uint8_t status = viChnStatus.load();
            f->checkSenserChannelStatus(&status);
            viChnStatus.store(status);
        }
        // The word is read after all three checks, so the LEDs get the result of one whole pass.
        tellLeds(f, devStatus.state.load());
        zelSleepMs(CHECK_PERIOD_MS);
    }
}

int startCheckThread(checkFunction *checkF) {
    if (checkF == nullptr) return -1;
    checkFunc.store(checkF);
    pthread_t tid;
    if (pthread_create(&tid, nullptr, checkThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startCheckThread", __LINE__);
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

int syncCameraStatus(DEV_STATE_BIT flag, uint8_t setClear) {
    const uint16_t word = changeBit(flag, setClear != 0);
    // Before startCheckThread has run, only the bit changes; the LEDs are not told.
    if (const checkFunction *f = checkFunc.load()) tellLeds(f, word);
    return 0;
}

int syncStorageStatus(uint8_t setClear) { return syncCameraStatus(STORAGE_FORMAT_BIT, setClear); }

namespace {
int setQuietly(DEV_STATE_BIT b, int state) {
    // Any state other than 0 or 1, for example 2, leaves the word as it is.
    if (state == 0 || state == 1) changeBit(b, state == 1);
    return 0;
}
}  // namespace

int setSDFormatFlag(int state) { return setQuietly(STORAGE_FORMAT_BIT, state); }
int setCameraUpdateStatus(int state) { return setQuietly(UPGRADING_BIT, state); }
int setCameraUpdateFinishedStatus(int state) { return setQuietly(UPGRADE_SUC_BIT, state); }

// A single atomic load without the lock; this can run while a writer holds it.
uint16_t getCameraStatus() { return devStatus.state.load(); }

int getCameraStorageStatus(storageStatusInfo *info) {
    if (info == nullptr) return -1;
    StatusScope lock;
    *info = cameraStorageStatus;
    return 0;
}

int getTemperatureInfo(TemperatureInfo *info) {
    if (info == nullptr) return -1;
    StatusScope lock;
    *info = cameraTemperature;
    return 0;
}

int getIsOverTemperature() { return isOverTemperature.load(); }

int getSDFormatEnable() {
    StatusScope lock;
    // Read under the lock because checkStorage replaces the whole record while holding it.
    return cameraStorageStatus.storageFormatEnable;
}

int getSDWriteEnable() {
    StatusScope lock;
    return cameraStorageStatus.storageWriteEnable;
}

// Holds whatever the callback last wrote, and 0 until a pass has run with a
// checkSenserChannelStatus callback.
uint8_t getSenserChannelStatusFlag() { return viChnStatus.load(); }

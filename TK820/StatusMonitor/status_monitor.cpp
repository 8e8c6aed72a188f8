// The check thread and the status word, the metadata snapshot, the GPS clock thread, the CPU
// temperature and the serial console.
#include "StatusMonitor/status_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Hisilicon/qz_vi.h"
#include "Mcu/mcu_function.h"
#include "dev_seam.h"
#include "logger/logger.h"
#include "sony_imx577/imx577.h"
#include "storage/storage_manager.h"
#include "thread_apis/thread_util.h"
#include "util/zel_clock.h"
#include "util/zel_console.h"
#include "util/zel_exec.h"
#include "util/zel_path.h"

// Static initialisation: the format thread may change the word before the check thread starts.
devStatus CameraStatus = {PTHREAD_MUTEX_INITIALIZER, {0}};
StorageStatusInfo cameraStorageStatus;
TemperatureInfo cameraTemperature;
// Mask filled by checkSenserChannelStatus each pass and read by getSenserChannelStatusFlag.
std::atomic<uint8_t> viChnStatus{0};
CameraTiffInfo tiffViTriGlobal;

namespace {

constexpr uint64_t CHECK_PERIOD_MS = 1000;
constexpr uint64_t GPS_RETRY_MS = 10000;
constexpr uint64_t CLOCK_PAUSE_MS = 1000;
// Below this free capacity SDWriteEnable becomes 0 and STORAGE_CAP_BIT is set.
constexpr uint32_t WRITE_MIN_FREE_MIB = 500;
constexpr float CPU_TEMP_LIMIT = 80.0f;
constexpr int COLOUR_TEMP_LIMIT = 75;
constexpr uint8_t DLS_STATUS_GPS_NG = 1u << 3;
// Any other fix type sets GPS_SIG_BIT.
constexpr uint32_t GPS_FIX_3D = 3;
constexpr size_t CONSOLE_LINE = 160;
constexpr char kConsole[] = "/dev/ttyAMA0";
constexpr char kTempNode[] = "/dev/temp";
constexpr char kMedium[] = "/dev/sda1";
constexpr char kCountedPrefix[] = "TK830_";

// The storage and temperature records: written by the check thread, copied by the getters.
std::mutex recordLock;

// bit(3) is 0x0008.
constexpr uint16_t bit(DEV_STATE_BIT b) { return static_cast<uint16_t>(1u << b); }

// fetch_or and fetch_and return the old word, and reapplying the bit gives the word right after
// this change: old 0x0001 with bit 3 set returns 0x0009.
uint16_t putBit(DEV_STATE_BIT b, bool on) {
    if (on) return static_cast<uint16_t>(CameraStatus.state.fetch_or(bit(b)) | bit(b));
    return static_cast<uint16_t>(CameraStatus.state.fetch_and(static_cast<uint16_t>(~bit(b))) & ~bit(b));
}

// One lock section of the link bits.
void putLinkBit(DEV_STATE_BIT b, bool on) {
    pthread_mutex_lock(&CameraStatus.lock);
    putBit(b, on);
    pthread_mutex_unlock(&CameraStatus.lock);
}

// A missing device zeroes the whole record, so both enable flags read 0, and it sets
// NO_STORAGE_DEV_BIT and the storage check flag without touching the LED.
void checkStorage() {
    if (getStorageDeviceStatus() != 0) {
        {
            std::lock_guard<std::mutex> g(recordLock);
            cameraStorageStatus = StorageStatusInfo{};
        }
        putBit(NO_STORAGE_DEV_BIT, true);
        setStorageCheckFlag(1);
        return;
    }
    // The bit is tested first so the LED is updated only when the device has just come back.
    if (getCameraStatus() & bit(NO_STORAGE_DEV_BIT)) syncCameraStatus(NO_STORAGE_DEV_BIT, 0);
    storageStatusInfo capacity{};
    getStorageInfo(&capacity);  // zero capacities when the mount point cannot be examined
    // Zero capacities from an unreadable mount point also count as not writable; freeCapacity 499
    // sets STORAGE_CAP_BIT, 500 clears it.
    const bool writable = capacity.freeCapacity >= WRITE_MIN_FREE_MIB;
    {
        std::lock_guard<std::mutex> g(recordLock);
        cameraStorageStatus.sdCardHealth = 1;
        cameraStorageStatus.SDFormatEnable = 1;
        cameraStorageStatus.totalCapacity = capacity.totalCapacity;
        cameraStorageStatus.freeCapacity = capacity.freeCapacity;
        cameraStorageStatus.SDWriteEnable = writable ? 1 : 0;
    }
    putBit(STORAGE_CAP_BIT, !writable);
}

void checkTemperature() {
    float cpu;
    {
        std::lock_guard<std::mutex> g(recordLock);
        cpu = cameraTemperature.cpuTemperature;
    }
    getCpuTemp(&cpu);  // a failed read leaves the previous value
    float board = 0;
    getBmp280Temp(&board);
    int colour = 0;  // a failed read counts as cool
    getImx577Temperature(0, &colour);
    {
        std::lock_guard<std::mutex> g(recordLock);
        cameraTemperature.cpuTemperature = cpu;
        cameraTemperature.pcbTemperature = board;
    }
    // Only the CPU and colour sensor temperatures decide the bit; the board temperature is just
    // recorded.
    putBit(OVERHEAT_BIT, overTemperature(cpu, colour));
}

void checkLinks() {
    putLinkBit(DLS_NC_BIT, getDLSConnectStatus() == 0);
    putLinkBit(GPS_NG_BIT, (getDlsStatus() & DLS_STATUS_GPS_NG) != 0);
    putLinkBit(GPS_SIG_BIT, getGpsFixType() != GPS_FIX_3D);
    putLinkBit(CP_NC_BIT, getCoMcuConnectStatus() == 0);
}

void *updateDateTimeThread(void *) {
    prctl(PR_SET_NAME, "UpdateDateTimeThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "UpdateDateTimeThread", static_cast<int>(gettid()));
    int lastHour = -1;
    // updateDateTimeLook sets the sleep: GPS_RETRY_MS while the GPS has no date, CLOCK_PAUSE_MS
    // after. lastHour starts at -1 so the first valid date always sets the clock.
    for (;;) zelSleepMs(updateDateTimeLook(&lastHour));
    return nullptr;
}

// The text is passed as an argument to "%s", so a '%' inside it is not read as a format.
void consoleLine(const char *text) { consoleDebug("%s", text); }

}  // namespace

// Both limits are strict: 80.0 and 75 are not over, 80.1 and 76 are.
bool overTemperature(float cpuTemp, int colourTemp) {
    return cpuTemp > CPU_TEMP_LIMIT || colourTemp > COLOUR_TEMP_LIMIT;
}

void checkCameraStatusPass() {
    checkStorage();
    checkTemperature();
    char mask = static_cast<char>(viChnStatus.load());
    checkSenserChannelStatus(&mask);
    viChnStatus.store(static_cast<uint8_t>(mask));
    checkLinks();
    // The LED is set from the whole word after every check of the pass has updated it.
    setLedMode(getCameraStatus());
}

void *checkThread(void *) {
    prctl(PR_SET_NAME, "checkThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "checkThread", static_cast<int>(gettid()));
    {
        // The grab thread copies the snapshot under the same lock at every shutter.
        TiffScope cache;
        tiffViTriGlobal.camera_product_info = &cameraProductInfo;
        tiffViTriGlobal.pstCameraCalibrationParaDeliver = cameraCalibrationLoadPara;
    }
    // Bits set before this point by another thread, such as the format bit, are cleared here; the
    // first pass comes one CHECK_PERIOD_MS later.
    pthread_mutex_lock(&CameraStatus.lock);
    CameraStatus.state.store(0);
    pthread_mutex_unlock(&CameraStatus.lock);
    for (;;) {
        zelSleepMs(CHECK_PERIOD_MS);
        checkCameraStatusPass();
    }
    return nullptr;
}

int startCheckThread() {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, checkThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startCheckThread", __LINE__);
        return -1;
    }
    return 0;
}

uint16_t getCameraStatus() { return CameraStatus.state.load(); }

// Always 0; any nonzero setClear sets the bit, and the LED follows the resulting word.
int syncCameraStatus(DEV_STATE_BIT flag, uint8_t setClear) {
    setLedMode(putBit(flag, setClear != 0));
    return 0;
}

int syncStorageFormatStatus(uint8_t running) { return syncCameraStatus(STORAGE_FORMAT_BIT, running); }

int getTemperatureInfo(TemperatureInfo *temp) {
    if (temp == nullptr) return -1;
    std::lock_guard<std::mutex> g(recordLock);
    *temp = cameraTemperature;
    return 0;
}

int getcameraStorageStatus(StorageStatusInfo *sdStatus) {
    if (sdStatus == nullptr) return -1;
    std::lock_guard<std::mutex> g(recordLock);
    *sdStatus = cameraStorageStatus;
    return 0;
}

// 0 until checkStorage has found a device, since the record starts zeroed.
int getStorageFormatEnable() {
    std::lock_guard<std::mutex> g(recordLock);
    return cameraStorageStatus.SDFormatEnable;
}

int getStorageWriteEnable() {
    std::lock_guard<std::mutex> g(recordLock);
    return cameraStorageStatus.SDWriteEnable;
}

uint8_t getSenserChannelStatusFlag() { return viChnStatus.load(); }

// Only the three peripheral fields are written; the rest of *_info is left as the caller had it.
int getTiffInfo(CameraTiffInfo *_info) {
    if (_info == nullptr) return -1;
    TiffScope cache;
    _info->tiff_comcu = peripheralCache.tiff_comcu;
    _info->tiff_dls = peripheralCache.tiff_dls;
    _info->rtk_info = peripheralCache.rtk_info;
    return 0;
}

int getCpuTemp(float *temperature) {
    if (temperature == nullptr) return -1;
    const int fd = devOpen(kTempNode, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    uint32_t raw = 0;
    if (devIoctl(fd, 0, &raw) != 0) {
        // Without a reading there is no temperature: keep the previous one.
        devClose(fd);
        return -1;
    }
    *temperature = static_cast<float>((static_cast<double>(raw) - 116) / 806 * 165 - 40);
    // A failed close returns its error even though *temperature was already written.
    return devClose(fd);
}

void updateDateTime() {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, updateDateTimeThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "updateDateTime", __LINE__);
        return;
    }
    // Detached, unlike the check thread, so its ending needs no join.
    pthread_detach(tid);
}

uint64_t updateDateTimeLook(int *lastHour) {
    CameraTiffInfo snap{};
    getTiffInfo(&snap);
    const m_gps_info &g = snap.tiff_dls.dls_gps;
    // The link stores the DLS year plus 1900, so a DLS without a date gives 1900 (raw 0) or 1915
    // (raw 15); like the bare 0 and 15 they are no time to set the clock to.
    if (g.gps_year == 0 || g.gps_year == 15 || g.gps_year == 1900 || g.gps_year == 1915) return GPS_RETRY_MS;
    // The clock is set at most once per change of GPS hour. lastHour moves on even when the date
    // command fails, so a failed setting is retried only at the next hour.
    if (g.gps_hour != *lastHour) {
        char cmd[96];
        // date takes MMDDhhmmYYYY.ss, filled from the GPS fields in that order.
        snprintf(cmd, sizeof cmd, "date %02d%02d%02d%02d%04d.%02d", g.gps_month, g.gps_day, g.gps_hour, g.gps_min,
                 g.gps_year, g.gps_sec);
        if (executeManualCommand(cmd, 1) == -1) {
            kx_printf(KX_LOG_ERROR, "Failed to update time to system!\n");
        } else {
            kx_printf(KX_LOG_WARNIG, "Update time to system OK!\n");
        }
        *lastHour = g.gps_hour;
    }
    return CLOCK_PAUSE_MS;
}

void consoleDebug(const char *format, ...) {
    // The console is opened and closed for each message, and a message is cut at 159 characters.
    const int fd = devOpen(kConsole, O_RDWR | O_NOCTTY | O_CLOEXEC);
    char buf[CONSOLE_LINE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // The message is formatted even when the console cannot be opened, then dropped.
    if (fd < 0) return;
    devWrite(fd, buf, strlen(buf));
    devClose(fd);
}

void registerConsoleDebugSink() { setZelConsoleSink(consoleLine); }

int QZ_SDCARD_checkFileNum(const char *filePrefix, const char *fileDir) {
    if (access(zelPath(kMedium).c_str(), F_OK) != 0) {
        kx_printf(KX_LOG_ERROR, "SD card not insert!\n");
        return -1;
    }
    // A null fileDir gives -2, the same as a directory that cannot be opened.
    DIR *dir = fileDir != nullptr ? opendir(zelPath(fileDir).c_str()) : nullptr;
    if (dir == nullptr) {
        kx_printf(KX_LOG_ERROR, "Open sd directory failed!\n");
        return -2;
    }
    // -1 is returned when no entry matches, the same value as a missing medium.
    const size_t prefixLen = filePrefix != nullptr ? strlen(filePrefix) : 0;
    int maxNum = -1;
    while (const dirent *e = readdir(dir)) {
        // Names are matched against kCountedPrefix over the first strlen(filePrefix) characters,
        // so filePrefix only sets the length; with a null filePrefix every entry matches, "." and
        // ".." included.
        if (strncmp(e->d_name, kCountedPrefix, prefixLen) != 0) continue;
        if (strlen(e->d_name) < prefixLen) continue;
        char digits[4] = {};
        // Up to three characters after the prefix are read by atoi: "TK830_012" gives 12,
        // "TK830_7ab" gives 7, and a non-digit start gives 0.
        memcpy(digits, e->d_name + prefixLen, strnlen(e->d_name + prefixLen, 3));
        const int num = atoi(digits);
        kx_printf(KX_LOG_INFO, "dir_num = %d\n", num);
        if (num > maxNum) maxNum = num;
    }
    closedir(dir);
    kx_printf(KX_LOG_INFO, "SD card current derectory max number = %d\n", maxNum);
    return maxNum;
}

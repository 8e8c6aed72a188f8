// Storage manager: capacity and health of the medium from its device node and mount point, the
// numbered picture folders, and the format thread that clears the medium through the command server.
#include "storage/storage_manager.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "database/sqlite_db.h"
#include "logger/logger.h"
#include "thread_apis/thread_util.h"
#include "util/program_settings.h"
#include "util/zel_exec.h"
#include "util/zel_path.h"

// The current picture folder as a board path (not mapped through zelPath). It is empty until
// creatPicDirLocked succeeds and empty again after clearStorageDevice; it changes only under
// mediaDirLock, together with mediaDirNum.
char mediaDir[MEDIA_DIR_MAX] = "";
int mediaDirNum = 0;
pthread_mutex_t mediaDirLock = PTHREAD_MUTEX_INITIALIZER;
// 0 while a format runs or none has finished, 1 after a successful format, and -1 when formatting
// was not enabled, clearStorageDevice failed or the thread could not start.
std::atomic<int> formatSDResult{0};

namespace {

// checkDirNumLocked probes numbers 0 to 998 and reports -1 once all 999 folders exist.
constexpr int kDirNumMax = 999;  // folder numbers 000 to 998
constexpr const char *kSetPrefix = "IMG_SET_";
constexpr const char *kRefPrefix = "IMG_REF_";

// Only the pointer is kept, so the registered record must stay valid while the manager uses it;
// null means the program's settings apply.
std::atomic<registerStorageInfo *> storageInfo{nullptr};
// When set, replaces statfs and receives the path after zelPath mapping.
std::atomic<StorageStatfsFunc> statfsHook{nullptr};
std::atomic<uint8_t> storageCheckFlag{0};
// Set from the moment a format is accepted until its result is published; it changes together with
// formatSDResult under formatLock, so that an ending format and a new one cannot mix their results.
std::atomic<bool> formatRunning{false};
std::mutex formatLock;

// Locks mediaDirLock for one scope. The public functions take it and then call the *Locked
// helpers, which must not lock again, since a default pthread mutex does not allow the same thread
// to lock it twice.
struct DirScope {
    DirScope() { pthread_mutex_lock(&mediaDirLock); }
    ~DirScope() { pthread_mutex_unlock(&mediaDirLock); }
    DirScope(const DirScope &) = delete;
    DirScope &operator=(const DirScope &) = delete;
};

// A registered path wins only when it is non-empty; otherwise the storage record of the program in
// use applies. mountPath follows the same rule.
const char *devPath() {
    const registerStorageInfo *r = storageInfo.load();
    return r != nullptr && r->storageDevPath[0] != '\0' ? r->storageDevPath : zelSettings().storage->devPath;
}

const char *mountPath() {
    const registerStorageInfo *r = storageInfo.load();
    return r != nullptr && r->storageMountPath[0] != '\0' ? r->storageMountPath
                                                           : zelSettings().storage->mountPath;
}

// Without a registered record or callback, pausing triggers does nothing; reportFormat below works
// the same way.
void pauseTrigger(uint8_t pause) {
    const registerStorageInfo *r = storageInfo.load();
    if (r != nullptr && r->setTrggerPauseFlag != nullptr) r->setTrggerPauseFlag(pause);
}

void reportFormat(uint8_t running) {
    const registerStorageInfo *r = storageInfo.load();
    if (r != nullptr && r->setFormatStatus != nullptr) r->setFormatStatus(running);
}

void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool exists(const char *boardPath) { return access(zelPath(boardPath).c_str(), F_OK) == 0; }

// "<mount><prefix><nnn>" into out; false when it does not fit.
bool folderPath(char *out, size_t size, const char *prefix, int num) {
    // With mount "/mnt/udisk/", prefix IMG_SET_ and num 7, this writes "/mnt/udisk/IMG_SET_007". A
    // result of size or more means snprintf truncated the path.
    int n = snprintf(out, size, "%s%s%03d", mountPath(), prefix, num);
    return n > 0 && static_cast<size_t>(n) < size;
}

int doStatfs(const char *boardPath, struct statfs *buf) {
    std::string p = zelPath(boardPath);
    StorageStatfsFunc hook = statfsHook.load();
    return hook != nullptr ? hook(p.c_str(), buf) : statfs(p.c_str(), buf);
}

uint32_t toMiB(uint64_t blocks, uint64_t fragment) {
    // The product is taken in 64 bits and then divided down, so 1000000 blocks of 4096 bytes give
    // 4096000000 / 1048576 = 3906 MiB, the fraction dropped. A result above UINT32_MAX is clamped.
    uint64_t mib = blocks * fragment / (1024 * 1024);
    return mib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mib);
}

// Capacities of the mounted medium; false when the mount point cannot be examined.
bool readCapacity(storageStatusInfo *capacity) {
    struct statfs fs{};
    if (doStatfs(mountPath(), &fs) != 0) return false;
    capacity->totalCapacity = toMiB(fs.f_blocks, static_cast<uint64_t>(fs.f_frsize));
    // f_bfree counts every free block, including any the file system reserves; the block size used
    // is f_frsize.
    capacity->freeCapacity = toMiB(fs.f_bfree, static_cast<uint64_t>(fs.f_frsize));
    return true;
}

// -1 without the device node, -2 when it does not open for reading and writing, else 0.
int deviceState() {
    std::string dev = zelPath(devPath());
    if (access(dev.c_str(), F_OK) != 0) return -1;
    // The medium is opened read-write only as a test and closed at once; failing here is what
    // counts as write protection.
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -2;
    close(fd);
    return 0;
}

// Returns the first number whose IMG_SET_ folder is missing, so with 000 to 004 present it gives
// 5. A gap stops the search: with 001 missing and 002 present it gives 1. It gives -1 without the
// mount point, when a path does not fit, or when all numbers are taken.
int checkDirNumLocked() {
    if (!exists(mountPath())) {
        kx_printf(KX_LOG_ERROR, "SD card not insert!\n");
        return -1;
    }
    int num = 0;
    for (; num < kDirNumMax; ++num) {
        char path[MEDIA_DIR_MAX];
        if (!folderPath(path, sizeof path, kSetPrefix, num)) return -1;
        if (!exists(path)) break;
    }
    printf("access %d\n", num);
    return num < kDirNumMax ? num : -1;
}

int creatPicDirLocked() {
    if (!exists(mountPath())) {
        kx_printf(KX_LOG_ERROR, "SD card not insert!\n");
        return -1;
    }
    int num = checkDirNumLocked();
    // When checkDirNumLocked gives -1 the number falls back to 0; if IMG_SET_000 already exists,
    // mkdir fails and its -1 is returned.
    if (num < 0) num = 0;
    char path[MEDIA_DIR_MAX];
    if (!folderPath(path, sizeof path, kSetPrefix, num)) return -1;
    int ret = mkdir(zelPath(path).c_str(), 0755);
    if (ret != 0) {
        kx_printf(KX_LOG_ERROR, "mkdir = %s.ret=%d\n", path, ret);
        return ret;
    }
    // Both buffers are MEDIA_DIR_MAX bytes, so copying the whole buffer fits exactly.
    memcpy(mediaDir, path, sizeof path);
    mediaDirNum = num;
    kx_printf(KX_LOG_INFO, "dir name:%s\n", mediaDir);
    return 0;
}

// Runs the command line that snprintf wrote into cmd (n its result); false after the given log line.
bool runCommand(char *cmd, size_t size, int n, int tryHard, const char *failLine) {
    // A result of n <= 0 or n >= size means snprintf failed or cut the line short, and then the
    // command is never run.
    if (n <= 0 || static_cast<size_t>(n) >= size || executeManualCommand(cmd, tryHard) != 0) {
        kx_printf(KX_LOG_ERROR, "%s", failLine);
        return false;
    }
    return true;
}

// A registered callback decides alone; without one, formatting is allowed only when
// getStorageStatusInfo found the device openable for reading and writing.
bool formatEnabled() {
    const registerStorageInfo *r = storageInfo.load();
    if (r != nullptr && r->getFormatEnable != nullptr) return r->getFormatEnable() == 1;
    storageStatusInfo info{};
    getStorageStatusInfo(&info);
    return info.storageFormatEnable == 1;
}

// Each name and value is copied into a local buffer because UpdateConfigDirect takes non-const
// char pointers; the table name is a local array for the same reason.
void resetTransferCounters() {
    struct Item {
        const char *name;
        const char *value;
    };
    static constexpr Item kItems[] = {
        {"TransSetNum", "0"}, {"TransSetImageNum", "1"}, {"TransRefNum", "0"}, {"TransRefImageNum", "1"}};
    for (const Item &i : kItems) {
        char table[] = "config";
        std::string name = i.name, value = i.value;
        UpdateConfigDirect(table, name.data(), value.data());
    }
}

// Triggering is paused for the whole run and resumed on every path. Without format permission the
// result stays -1 and no format status is reported. The check flag is set after any format
// attempt, successful or not, and the counters are reset only on success.
void formatBody(const char *threadName) {
    prctl(PR_SET_NAME, threadName);
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", threadName, static_cast<int>(gettid()));
    const StorageDef &s = *zelSettings().storage;
    pauseTrigger(1);
    int result = -1;
    if (formatEnabled()) {
        reportFormat(1);
        result = clearStorageDevice();
        sleepMs(s.settleMs);
        reportFormat(0);
        setStorageCheckFlag(1);
        if (result == 1) resetTransferCounters();
    }
    pauseTrigger(0);
    // Published last, so that a caller who sees the format succeed finds triggering already resumed
    // and the counters reset.
    std::lock_guard<std::mutex> g(formatLock);
    // formatRunning is cleared under the same lock as the result is written, so startFormat never
    // sees a finished flag with a stale result.
    formatRunning.store(false);
    formatSDResult.store(result);
}

// Returns -1 when a format is already running or the thread cannot be created; in the second case
// the result becomes -1, so a poller does not wait on 0 forever.
int startFormat(void *(*body)(void *), const char *startLine) {
    std::lock_guard<std::mutex> g(formatLock);
    if (formatRunning.load()) {
        kx_printf(KX_LOG_WARNIG, "storage format already running\n");
        return -1;
    }
    formatRunning.store(true);
    // Cleared before the thread runs, so that a poll right after this call cannot see the last
    // format's result.
    formatSDResult.store(0);
    pthread_t tid;
    if (pthread_create(&tid, nullptr, body, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", __FILE_NAME__, __LINE__);
        formatRunning.store(false);
        formatSDResult.store(-1);
        return -1;
    }
    // The thread is never joined; detaching lets its resources go when formatBody returns.
    pthread_detach(tid);
    kx_printf(KX_LOG_INFO, "%s", startLine);
    return 0;
}

}  // namespace

// Always returns 0. Passing null drops the registration, and the program's settings apply again.
int initStorageManager(registerStorageInfo *registerInfo) {
    storageInfo.store(registerInfo);
    return 0;
}

void setStorageStatfsHook(StorageStatfsFunc hook) { statfsHook.store(hook); }

// Returns -1 without the device node (record all zero), -2 when it will not open read-write
// (health 2, capacities filled, writing disabled), -3 when statfs fails (record zeroed), else 0.
// Writing is enabled only on a writable medium with at least STORAGE_WRITE_MIN_FREE_MB free.
int getStorageStatusInfo(storageStatusInfo *capacity) {
    if (capacity == nullptr) return -1;
    *capacity = storageStatusInfo{};
    int dev = deviceState();
    if (dev == -1) {
        kx_printf(KX_LOG_ERROR, "no sd card!\n");
        return -1;
    }
    if (dev == 0) {
        capacity->storageHealth = 1;
        capacity->storageFormatEnable = 1;
    } else {
        // A medium that refuses writing stays unwritable whatever its free space.
        capacity->storageHealth = 2;
        kx_printf(KX_LOG_ERROR, "sd card write protect!\n");
    }
    if (!readCapacity(capacity)) {
        *capacity = storageStatusInfo{};
        kx_printf(KX_LOG_ERROR, "error: get sdcard info fail!!! \n");
        return -3;
    }
    capacity->storageWriteEnable = dev == 0 && capacity->freeCapacity >= STORAGE_WRITE_MIN_FREE_MB ? 1 : 0;
    return dev == 0 ? 0 : -2;
}

// Touches only the capacity fields and the write flag, leaving health and format permission as the
// caller had them.
int getStorageInfo(storageStatusInfo *capacity) {
    if (capacity == nullptr) return -1;
    if (!readCapacity(capacity)) {
        capacity->totalCapacity = 0;
        capacity->freeCapacity = 0;
        capacity->storageWriteEnable = 0;
        return -1;
    }
    return 0;
}

int getStorageDeviceStatus() { return deviceState(); }

int checkDirNum() {
    DirScope lock;
    return checkDirNumLocked();
}

int creatPicDir() {
    DirScope lock;
    return creatPicDirLocked();
}

int QZ_SDCARD_creatPicDir() { return creatPicDir(); }

// Creates the folder on first use, and again when it has been removed. The caller's buffers must
// hold MEDIA_DIR_MAX bytes. The IMG_REF_ folder gets the same number as the IMG_SET_ one; if its
// mkdir fails the error is logged, but its path is still returned with 0.
int getPicDir(char *_picDir, char *_picDirRef) {
    if (_picDir == nullptr) return -1;
    DirScope lock;
    if (mediaDir[0] == '\0' || !exists(mediaDir)) creatPicDirLocked();
    if (mediaDir[0] == '\0' || !exists(mediaDir)) return -1;
    memcpy(_picDir, mediaDir, strlen(mediaDir) + 1);
    if (_picDirRef != nullptr) {
        char ref[MEDIA_DIR_MAX];
        if (!folderPath(ref, sizeof ref, kRefPrefix, mediaDirNum)) return -1;
        if (!exists(ref) && mkdir(zelPath(ref).c_str(), 0755) != 0)
            kx_printf(KX_LOG_ERROR, "mkdir = %s.ret=%d\n", ref, -1);
        memcpy(_picDirRef, ref, strlen(ref) + 1);
    }
    return 0;
}

// Both start functions share one running flag and one result and differ only in the thread body's
// name.
int beginToFormatStorageCard() { return startFormat(clearStorageContentThread, "begin to clearStorageContentThread\n"); }

int beginToFormatSDCard() { return startFormat(ClearStorageContentThread, "begin to ClearStorageContentThread\n"); }

int getFormatStorageResult() { return formatSDResult.load(); }

int getFormatSDResult() { return formatSDResult.load(); }

void setStorageCheckFlag(uint8_t value) { storageCheckFlag.store(value); }

uint8_t getStorageCheckFlag() { return storageCheckFlag.load(); }

// Unmount, format and mount, pausing between steps. The first failing step returns -1 and skips
// the rest, so a failed mkfs leaves the medium unmounted. On success the folder is forgotten, so
// the next getPicDir starts again at IMG_SET_000.
int clearStorageDevice() {
    const StorageDef &s = *zelSettings().storage;
    const char *dev = devPath();
    const char *mount = mountPath();
    // Board paths: the command server runs on the board beside the medium, whatever root this
    // process places its own paths under.
    char cmd[ZEL_SYS_CMD_MAX + 1];
    int n = snprintf(cmd, sizeof cmd, "umount %s", mount);
    if (!runCommand(cmd, sizeof cmd, n, s.mountTryHard, "Umount storage failed!\n")) return -1;
    sleepMs(s.stepPauseMs);
    n = snprintf(cmd, sizeof cmd, "%s%s", s.formatCmd, dev);
    if (!runCommand(cmd, sizeof cmd, n, s.formatTryHard, "mkfs storage failed!\n")) return -1;
    sleepMs(s.stepPauseMs);
    n = snprintf(cmd, sizeof cmd, "mount %s %s", dev, mount);
    if (!runCommand(cmd, sizeof cmd, n, s.mountTryHard, "Failed to clear storage card!\n")) return -1;
    {
        DirScope lock;
        mediaDir[0] = '\0';
        mediaDirNum = 0;
    }
    const registerStorageInfo *r = storageInfo.load();
    if (r != nullptr && r->resetCaptureNum != nullptr) r->resetCaptureNum();
    kx_printf(KX_LOG_INFO, "Storage format success\n");
    return 1;
}

// Runs under the thread name "clearStorage"; ClearStorageContentThread below differs only in its
// name.
void *clearStorageContentThread(void *) {
    formatBody("clearStorage");
    return nullptr;
}

void *ClearStorageContentThread(void *) {
    formatBody("ClearStorage");
    return nullptr;
}

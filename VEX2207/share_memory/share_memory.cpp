// Shared status block: creation, the publisher thread with the web-connection watchdog, and the
// refresh of the watchdog on each web request.
#include "share_memory/share_memory.h"

#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_profile/config.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "logger/logger.h"
#include "thread_apis/semset.h"
#include "thread_apis/thread_util.h"
#include "trigger_mode/trigger_mode.h"
#include "util/zel_clock.h"
#include "util/zel_console.h"
#include "util/zel_path.h"
#include "web_backend_hsi/web_backend_hsi.h"

namespace {

// The sysfs file read by getQiyaTemp_rockchip.
constexpr const char *kPressureTempFile = "/sys/bus/iio/devices/iio:device0/in_temp_input";
// The value of a fresh connection. Halving it takes eight steps to reach 0: 255, 127, 63, 31, 15,
// 7, 3, 1, 0.
constexpr uint8_t kWebConnected = 255;

// Set by updateShareMemory; until then updateWebConnectFlag returns -1.
std::atomic<m_share_msg *> shareMem{nullptr};
// Stays -1 until init_share_mem has created the semaphore set.
std::atomic<int> shareSemId{-1};

// Holds semaphore 0 of the block's set for a scope; taken() is false when the wait failed, and then
// the block must not be touched.
class BlockScope {
public:
    BlockScope() : semid_(shareSemId.load()), taken_(P(semid_, 0) == 0) {}
    ~BlockScope() {
        if (taken_) V(semid_, 0);
    }
    BlockScope(const BlockScope &) = delete;
    BlockScope &operator=(const BlockScope &) = delete;
    bool taken() const { return taken_; }

private:
    int semid_;
    bool taken_;
};

void setWebConnectFlag(m_share_msg *block, uint8_t value) {
    BlockScope lock;
    if (lock.taken()) block->webConnectFlag = value;
}

// Passes 3, 5, 7 ... halve the flag; at 0 the web page is taken as gone: the live view's pause of
// the timer trigger ends and the flag starts again from 255.
void webWatchdog(m_share_msg *block, uint64_t pass) {
    // Halvings happen on passes 3, 5, 7 and so on. Starting from 255 with no web request in
    // between, the eighth halving, on pass 17, reaches 0.
    if (pass < 3 || pass % 2 == 0) return;
    bool disconnected = false;
    {
        BlockScope lock;
        if (!lock.taken()) return;
        block->webConnectFlag = static_cast<uint8_t>(block->webConnectFlag >> 1);
        if (block->webConnectFlag == 0) {
            block->webConnectFlag = kWebConnected;
            disconnected = true;
        }
    }
    // The pause flag and the log are handled after the semaphore is released, so they do not hold
    // the block.
    if (disconnected) {
        setTimerTrggerPauseFlag(0);
        kx_printf(KX_LOG_INFO, "### Web Disconnected ###\n");
    }
}

// The DLS link lives while the last status pass found it, with capture on or off.
bool dlsConnected(uint16_t state) { return (state & (1u << NORMAL_BIT | 1u << NORMAL_FS_BIT)) != 0; }

// All values are gathered before the semaphore is taken, so only the copying happens while the
// block is locked.
void publish(m_share_msg *block) {
    storageStatusInfo storage{};
    getCameraStorageStatus(&storage);
    TemperatureInfo temps{};
    getTemperatureInfo(&temps);
    float sensorTemp = 0;
    // focalTemperature1 is replaced only when the sensor read succeeds; otherwise
    // getTemperatureInfo's value stays.
    if (readSensorTemperature_hsi(0, &sensorTemp) == 0) temps.focalTemperature1 = sensorTemp;
    float pressureTemp = 0;
    if (getQiyaTemp_rockchip(&pressureTemp) == 0) {
        TiffScope lock;
        peripheralCache.tiff_comcu.mcu_baro.temperature = pressureTemp;
    }
    CONFIGURATION cfg;
    getConfig(&cfg);
    const uint16_t state = getCameraStatus();
    {
        BlockScope lock;
        if (!lock.taken()) return;
        block->storageStatus = storage;
        block->shareTempInfo = temps;
        {
            TiffScope cache;
            // The lock area is zeroed first, so any bytes past sizeof peripheralCache.lock stay 0.
            memset(block->shareDlsInfo.lockArea, 0, sizeof block->shareDlsInfo.lockArea);
            memcpy(block->shareDlsInfo.lockArea, &peripheralCache.lock, sizeof peripheralCache.lock);
            block->shareDlsInfo.tiff_comcu = peripheralCache.tiff_comcu;
            block->shareDlsInfo.tiff_dls = peripheralCache.tiff_dls;
            block->shareDlsInfo.rtk_info = peripheralCache.rtk_info;
        }
        block->viChnStatus = getSenserChannelStatusFlag();
        block->manuExposure = cfg.manuExposure != 0;
        block->cameraStatus = state;
        block->webTestMode = cfg.currentTestMode;
        block->reserved1 = getSaveImageStatus();
        block->dlsConnectStatus = dlsConnected(state);
    }
    zelConsolePrint("config.currentTestMode:%d\n", cfg.currentTestMode);
}

}  // namespace

m_share_msg *init_share_mem() {
    // The key comes from the root path and the project id, so another process using the same pair
    // reaches the same block.
    const key_t key = ftok(zelPath("/").c_str(), SHARE_MEM_PROJ_ID);
    if (key == -1) {
        kx_printf(KX_LOG_ERROR, "ftok failed: %s\n", strerror(errno));
        exit(1);
    }
    // IPC_CREAT reuses a block that already exists for the key, or creates one of the struct's
    // size.
    const int shmid = shmget(key, sizeof(m_share_msg), 0666 | IPC_CREAT);
    if (shmid == -1) {
        kx_printf(KX_LOG_ERROR, "shmget failed\n");
        exit(1);
    }
    void *mem = shmat(shmid, nullptr, 0);
    if (mem == reinterpret_cast<void *>(-1)) {
        kx_printf(KX_LOG_ERROR, "shmat failed\n");
        exit(1);
    }
    kx_printf(KX_LOG_INFO, "Memory attached at %X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mem)));
    auto *block = static_cast<m_share_msg *>(mem);
    // A new semaphore set is created on each call; its id is stored in the block so other
    // processes attached to it can find it.
    const int semid = CreatSemid(1);
    block->signalId = semid;
    shareSemId.store(semid);
    // The initial value is 1, so semaphore 0 acts as a mutex for the block.
    InitSem(semid, 0, 1);
    return block;
}

int updateShareMemory(void *sharemem) {
    if (sharemem == nullptr) return -1;
    shareMem.store(static_cast<m_share_msg *>(sharemem));
    pthread_t tid;
    if (pthread_create(&tid, nullptr, updateShareMemoryThread, sharemem) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "updateShareMemory", __LINE__);
        // A failed thread creation is only logged; the result is 0 in both cases.
        return 0;
    }
    pthread_detach(tid);
    return 0;
}

void *updateShareMemoryThread(void *arg) {
    prctl(PR_SET_NAME, "updateShareMemoryThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "updateShareMemoryThread", static_cast<int>(gettid()));
    auto *block = static_cast<m_share_msg *>(arg);
    // The flag starts at 255 before the first pass, so the watchdog counts down from a fresh
    // connection.
    setWebConnectFlag(block, kWebConnected);
    // Passes are numbered from 1, and each one sleeps before it works, so the first publish comes
    // one period after start.
    for (uint64_t pass = 1;; ++pass) {
        zelSleepMs(SHARE_MEM_PERIOD_MS);
        webWatchdog(block, pass);
        publish(block);
    }
}

int updateWebConnectFlag() {
    m_share_msg *block = shareMem.load();
    if (block == nullptr) return -1;
    BlockScope lock;
    if (!lock.taken()) return -1;
    // Each web request resets the countdown to 255.
    block->webConnectFlag = kWebConnected;
    return 0;
}

int getQiyaTemp_rockchip(float *temp) {
    if (temp == nullptr) return -1;
    FILE *f = fopen(zelPath(kPressureTempFile).c_str(), "r");
    if (f == nullptr) {
        zelConsolePrint("open cpu tmep file error!\n");
        return -1;
    }
    // Millidegrees, signed: below 0 degrees the file reads "-5000".
    long milli = 0;
    const int n = fscanf(f, "%ld", &milli);
    fclose(f);
    if (n != 1) return -1;
    *temp = static_cast<float>(milli) / 1000.0f;
    return 0;
}

// Shared status block: creation, the publisher thread with the live-view watchdog, and the refresh of
// the watchdog on each web request.
#include "shareMem/share_mem.h"

#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Hisilicon/qz_isp.h"
#include "Web/web_preview.h"
#include "Web/web_server.h"
#include "logger/logger.h"
#include "thread_apis/semset.h"
#include "thread_apis/thread_util.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

// Set by updateShareMemory and read by updateWebConnectFlag, which can run on other threads (each
// web request), hence atomic. While it is null, a web request leaves the block alone.
std::atomic<m_share_msg *> shareMem{nullptr};

namespace {

// Eight halvings bring 255 to zero (255, 127, 63, 31, 15, 7, 3, 1, 0), which is how the watchdog's
// count of halvings comes about.
constexpr uint8_t kWebConnected = 255;

// Stays -1 until init_share_mem has created and initialised the set; every BlockScope reads it
// afresh when it is built.
std::atomic<int> shareSemId{-1};

// Holds semaphore 0 of the block's set for a scope. A failed wait is ignored (the block is written
// all the same), but only a wait that succeeded is given back.
class BlockScope {
public:
    // taken_ is initialised from semid_, so semid_ must stay declared before taken_; reordering
    // the members would make P read an unset id.
    BlockScope() : semid_(shareSemId.load()), taken_(P(semid_, 0) == 0) {}
    ~BlockScope() {
        if (taken_) V(semid_, 0);
    }
    // Copies are deleted so one successful wait can never be given back twice.
    BlockScope(const BlockScope &) = delete;
    BlockScope &operator=(const BlockScope &) = delete;

private:
    int semid_;
    bool taken_;
};

void setWebConnectFlag(m_share_msg *block, uint8_t value) {
    BlockScope lock;
    block->webConnectFlag = value;
}

// The new value is returned while the semaphore is still held, so the caller tests the value it
// wrote itself and not one a web request stores a moment later.
uint8_t halveWebConnectFlag(m_share_msg *block) {
    BlockScope lock;
    block->webConnectFlag = static_cast<uint8_t>(block->webConnectFlag >> 1);
    return block->webConnectFlag;
}

// Storage and temperature are fetched before the semaphore is taken, so the block is held only for
// the copies. The peripheral cache is locked inside the block's semaphore, never the other way
// round.
void publish(m_share_msg *block) {
    StorageStatusInfo storage{};
    getcameraStorageStatus(&storage);
    TemperatureInfo temps{};
    getTemperatureInfo(&temps);
    BlockScope lock;
    block->storageStatus = storage;
    block->shareTempInfo = temps;
    {
        TiffScope cache;
        // The board's mutex bytes mean nothing in another process.
        memset(block->shareDlsInfo.lockArea, 0, sizeof block->shareDlsInfo.lockArea);
        block->shareDlsInfo.tiff_comcu = peripheralCache.tiff_comcu;
        block->shareDlsInfo.tiff_dls = peripheralCache.tiff_dls;
        block->shareDlsInfo.rtk_info = peripheralCache.rtk_info;
    }
    block->viChnStatus = getSenserChannelStatusFlag();
    block->exposureMode = getExposureMode() != 0;
    const uint16_t status = getCameraStatus();
    block->cameraStatus = status;
    block->dlsConnectStatus = (status & (1u << DLS_NC_BIT)) == 0;
}

}  // namespace

// All three exits and the semget failure end the process with status 1. The web server must derive
// the same key from the same folder and project id. shareSemId is stored last, after semaphore 0
// is set to 1, so no BlockScope can wait on a set that is not ready.
m_share_msg *init_share_mem() {
    const key_t key = ftok(zelPath("/").c_str(), SHARE_MEM_PROJ_ID);
    if (key == -1) {
        kx_printf(KX_LOG_ERROR, "ftok failed: %s\n", strerror(errno));
        exit(1);
    }
    const int shmid = shmget(key, sizeof(m_share_msg), IPC_CREAT | 0666);
    if (shmid == -1) {
        kx_printf(KX_LOG_ERROR, "shmget failed\n");
        exit(1);
    }
    void *mem = shmat(shmid, nullptr, 0);
    if (mem == reinterpret_cast<void *>(-1)) {
        kx_printf(KX_LOG_ERROR, "shmat failed\n");
        exit(1);
    }
    kx_printf(KX_LOG_INFO, "Memory attached at 0x%p\n", mem);
    auto *block = static_cast<m_share_msg *>(mem);
    const int semid = CreatSemid(1);
    if (semid == -1) {
        kx_printf(KX_LOG_ERROR, "semget failed: %s\n", strerror(errno));
        exit(1);
    }
    InitSem(semid, 0, 1);
    block->signalId = semid;
    shareSemId.store(semid);
    return block;
}

// The block is kept before the thread is started, so web requests refresh webConnectFlag even if
// the publisher could not be created.
int updateShareMemory(void *sharemem) {
    if (sharemem == nullptr) return -1;
    shareMem.store(static_cast<m_share_msg *>(sharemem));
    pthread_t tid;
    if (pthread_create(&tid, nullptr, updateShareMemoryThread, sharemem) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "updateShareMemory", 143);
        return 0;
    }
    pthread_detach(tid);
    return 0;
}

// Each inner round publishes ten times at 200 ms and then halves the flag. The live view is closed
// only once the flag is zero and the preview is on. With the preview off, the flag stays at zero
// and the close comes within one round of the preview being turned on. After a close, the flag is
// set back to 255 and the count starts over.
void *updateShareMemoryThread(void *arg) {
    prctl(PR_SET_NAME, "updateShareMemoryThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "updateShareMemoryThread", static_cast<int>(gettid()));
    auto *block = static_cast<m_share_msg *>(arg);
    for (;;) {
        setWebConnectFlag(block, kWebConnected);
        for (;;) {
            for (int i = 0; i < SHARE_MEM_REFRESHES_PER_HALVING; ++i) {
                publish(block);
                zelSleepMs(SHARE_MEM_PERIOD_MS);
            }
            if (halveWebConnectFlag(block) == 0 && getWebPreviewImageFlag() != 0) break;
        }
        externCloseVideo();
        kx_printf(KX_LOG_INFO, "### Close video ###\n");
    }
}

void updateWebConnectFlag() {
    m_share_msg *block = shareMem.load();
    if (block == nullptr) return;
    setWebConnectFlag(block, kWebConnected);
}

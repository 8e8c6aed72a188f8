// Shared status block: a System V shared-memory record that the publisher thread refreshes every
// 200 ms for the on-device web server, another process, which reads it under semaphore 0 of the set
// with the program's key (3737). The publisher is also the web page's watchdog: with the live view on
// and no web request for eight halvings of webConnectFlag (about 16 s) it closes the live view.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Mcu/peripheral_cache.h"
#include "StatusMonitor/status_monitor.h"

// The peripheral cache as the web server reads it: the board's mutex takes 48 bytes, meaningless to
// the reader, so the copy has a plain area of that size in its place (the host's mutex is smaller).
struct sharePeripheralCacheInfo {
    uint8_t lockArea[48];
    m_co_mcu_info tiff_comcu;
    m_dls_info tiff_dls;
    m_rtk_info rtk_info;
};

// The block; its layout is the interface with the web server (little-endian, natural alignment).
struct m_share_msg {
    int signalId;  // id of the semaphore set that guards the block
    StorageStatusInfo storageStatus;
    TemperatureInfo shareTempInfo;
    sharePeripheralCacheInfo shareDlsInfo;
    bool dlsConnectStatus;   // 1 while DLS_NC_BIT of the camera status is clear
    bool exposureMode;       // 1 when the exposure is not automatic
    uint8_t viChnStatus;     // six-bit mask of the live sensors
    uint8_t webConnectFlag;  // 255 after each web request, halved every 2 s
    uint16_t cameraStatus;   // DEV_STATE_BIT word
    int reserved2;
    int reserved3;
};
static_assert(sizeof(m_share_msg) == 504);
static_assert(offsetof(m_share_msg, storageStatus) == 4 && sizeof(StorageStatusInfo) == 20);
static_assert(offsetof(m_share_msg, shareTempInfo) == 24 && sizeof(TemperatureInfo) == 8);
static_assert(offsetof(m_share_msg, shareDlsInfo) == 32 && sizeof(sharePeripheralCacheInfo) == 456);
static_assert(offsetof(m_share_msg, shareDlsInfo.tiff_comcu) == 80 && offsetof(m_share_msg, shareDlsInfo.tiff_dls) == 112 &&
              offsetof(m_share_msg, shareDlsInfo.rtk_info) == 384);
static_assert(offsetof(m_share_msg, dlsConnectStatus) == 488 && offsetof(m_share_msg, exposureMode) == 489);
static_assert(offsetof(m_share_msg, viChnStatus) == 490 && offsetof(m_share_msg, webConnectFlag) == 491);
static_assert(offsetof(m_share_msg, cameraStatus) == 492);
static_assert(offsetof(m_share_msg, reserved2) == 496 && offsetof(m_share_msg, reserved3) == 500);

// The block's key is ftok of the root folder (through the path root) and this project id.
constexpr int SHARE_MEM_PROJ_ID = 99;
constexpr uint64_t SHARE_MEM_PERIOD_MS = 200;
// Refreshes between two halvings of webConnectFlag.
constexpr int SHARE_MEM_REFRESHES_PER_HALVING = 10;

// The block the publisher refreshes; NULL until updateShareMemory.
extern std::atomic<m_share_msg *> shareMem;

// Creates or opens the block (mode 0666: the web server is another process) and attaches it, then
// creates the semaphore set (CreatSemid(1)), sets semaphore 0 to 1 and stores the set's id in
// signalId. Ends the process with status 1 when the key, the block or the attachment cannot be had.
m_share_msg *init_share_mem();

// Keeps the block and starts the publisher, detached. -1 for NULL, else 0 (a thread that cannot be
// created is logged).
int updateShareMemory(void *sharemem);
void *updateShareMemoryThread(void *arg);

// A web request came: webConnectFlag = 255, under the semaphore.
void updateWebConnectFlag();

// Shared status block of the hyperspectral camera: a System V shared-memory record that the
// publisher thread refreshes every 500 ms for the on-device web server, another process, and the
// web-connection watchdog that lets go of the timer-trigger pause when the web page stops asking.
// Every access to the block, on either side, is taken under semaphore 0 of the set with the
// program's key (3737).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "mcu_manager/peripheral_cache.h"
#include "status_monitor/status_monitor.h"

// The peripheral cache as the board lays it out: its mutex takes 48 bytes there (40 on x86-64), so
// the lock gets a 48-byte area of its own and the records behind it sit where the web server looks
// for them on either machine.
struct sharePeripheralCacheInfo {
    union {
        pthread_mutex_t lock;
        uint8_t lockArea[48];
    };
    m_co_mcu_info tiff_comcu;
    m_dls_info tiff_dls;
    m_rtk_info rtk_info;
};
static_assert(sizeof(sharePeripheralCacheInfo) == 1448);
static_assert(offsetof(sharePeripheralCacheInfo, tiff_comcu) == 48 && offsetof(sharePeripheralCacheInfo, tiff_dls) == 80 &&
              offsetof(sharePeripheralCacheInfo, rtk_info) == 1344);

// The block; its layout is the interface with the web server (little-endian, natural alignment).
struct m_share_msg {
    int signalId;                  // id of the semaphore set that guards the block
    storageStatusInfo storageStatus;
    TemperatureInfo shareTempInfo;  // focalTemperature1: the FPGA's sensor temperature
    sharePeripheralCacheInfo shareDlsInfo;
    bool dlsConnectStatus;   // 1 while the DLS link lives
    bool manuExposure;       // manual exposure on
    uint8_t viChnStatus;     // sensor-channel status byte
    uint8_t webConnectFlag;  // web watchdog: 255 after each request, halved every second
    uint8_t webTestMode;     // config.currentTestMode
    uint16_t cameraStatus;   // device-state word
    int reserved1;           // capture on
    int reserved2;
    int reserved3;
};
static_assert(sizeof(m_share_msg) == 1520);
static_assert(offsetof(m_share_msg, storageStatus) == 4 && sizeof(storageStatusInfo) == 20);
static_assert(offsetof(m_share_msg, shareTempInfo) == 24 && sizeof(TemperatureInfo) == 24);
static_assert(offsetof(m_share_msg, shareDlsInfo) == 48);
static_assert(offsetof(m_share_msg, dlsConnectStatus) == 1496 && offsetof(m_share_msg, manuExposure) == 1497);
static_assert(offsetof(m_share_msg, viChnStatus) == 1498 && offsetof(m_share_msg, webConnectFlag) == 1499);
static_assert(offsetof(m_share_msg, webTestMode) == 1500 && offsetof(m_share_msg, cameraStatus) == 1502);
static_assert(offsetof(m_share_msg, reserved1) == 1504 && offsetof(m_share_msg, reserved2) == 1508 &&
              offsetof(m_share_msg, reserved3) == 1512);

// The block's key is ftok of the root folder (through the path root) and this project id.
constexpr int SHARE_MEM_PROJ_ID = 99;
constexpr uint64_t SHARE_MEM_PERIOD_MS = 500;

// Creates or opens the block (mode 0666: the web server runs as another process) and attaches it,
// then creates the semaphore set, stores its id in signalId and sets semaphore 0 to 1. The block.
// Ends the process with status 1 when the key, the block or the attachment cannot be had.
m_share_msg *init_share_mem();

// Keeps the block and starts the publisher, detached. -1 for NULL, else 0 (a thread that cannot be
// created is logged).
int updateShareMemory(void *sharemem);
void *updateShareMemoryThread(void *arg);

// A web request came: webConnectFlag = 255, under the semaphore. 0; -1 while no block is kept or the
// semaphore cannot be taken.
int updateWebConnectFlag();

// The pressure sensor's temperature in degrees C ("in_temp_input" of the iio device, signed thousandths)
// into *temp. 0; -1 when the file cannot be read (or temp is NULL).
int getQiyaTemp_rockchip(float *temp);

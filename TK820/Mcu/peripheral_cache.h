// The peripheral cache: the latest barometer, attitude, position and irradiance of the coprocessor and
// the DLS, and the position the host supplies, read under tiffLock for picture metadata, triggering and
// status. The shared status block copies the whole record byte for byte, so its layout is fixed.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "mcu_link/peripheral_records.h"

constexpr int DLS_IRRADIANCE_CHANNELS = 18;
constexpr int DLS_ADAPT_IRRADIANCE = 6;

struct m_dls_info {
    m_gps_info dls_gps;
    m_baro_info mcu_baro;
    m_imu_info mcu_imu;
    // Fixed-width fields: a lost link leaves twelve '0' in the serial without a zero byte, and an
    // eight-character version has none either, so every copy or print reads at most the width.
    char dlsSN[12];
    char dlsVersion[8];  // "V%d.%d.%d"
    uint8_t dlsStatus;   // status byte of the last heartbeat answer
    float dls_irradiance[DLS_IRRADIANCE_CHANNELS];
    float dlsAdaptIrradiance[DLS_ADAPT_IRRADIANCE];
};

// The status block keeps 48 bytes for the board's lock; the host's mutex is smaller, so the lock sits
// in an area of that size to keep every later field where the block expects it.
constexpr size_t PERIPHERAL_LOCK_AREA = 48;

struct peripheralCacheInfo {
    union {
        pthread_mutex_t lock;  // taken by tiffLock, released by tiffUnLock
        uint8_t lockArea[PERIPHERAL_LOCK_AREA];
    };
    m_co_mcu_info tiff_comcu;
    m_dls_info tiff_dls;
    m_rtk_info rtk_info;
};

static_assert(sizeof(pthread_mutex_t) <= PERIPHERAL_LOCK_AREA);
static_assert(sizeof(m_dls_info) == 272);
static_assert(sizeof(m_rtk_info) == 104);
static_assert(offsetof(peripheralCacheInfo, tiff_comcu) == PERIPHERAL_LOCK_AREA);
static_assert(sizeof(peripheralCacheInfo) == 456);

// Longitude and latitude of the DLS in degrees.
struct m_lonAndLatInfo {
    double gps_longitude;
    double gps_latitude;
};

extern peripheralCacheInfo peripheralCache;

// Every access that spans more than one field holds the lock.
void tiffLock();
void tiffUnLock();

// Holds the cache lock for a scope.
struct TiffScope {
    TiffScope() { tiffLock(); }
    ~TiffScope() { tiffUnLock(); }
    TiffScope(const TiffScope &) = delete;
    TiffScope &operator=(const TiffScope &) = delete;
};

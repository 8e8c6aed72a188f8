// The peripheral cache: the latest barometer, attitude, position and irradiance from the DLS, the
// coprocessor and the drone, from which every line frame takes its metadata snapshot; and the
// drone's data channel as the DLS link sees it.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "mcu_link/peripheral_records.h"

#include "camera_profile/config.h"

constexpr int DLS_IRRADIANCE_BANDS = 135;

struct m_dls_info {
    m_gps_info dls_gps;
    m_baro_info mcu_baro;
    m_imu_info mcu_imu;
    char dlsSN[12];      // 11 characters and a zero
    char dlsVersion[8];  // "V%d.%d.%d"
    uint8_t dlsStatus;
    float dls_irradiance[DLS_IRRADIANCE_BANDS];
    float dlsAdaptIrradiance[DLS_IRRADIANCE_BANDS];  // carried, not filled in this program
    float dlsExposureTime;
    float dlsGain;
};

struct peripheralCacheInfo {
    pthread_mutex_t lock;  // taken by tiffLock, released by tiffUnLock
    m_co_mcu_info tiff_comcu;
    m_dls_info tiff_dls;
    m_rtk_info rtk_info;
};

struct m_current_time {
    int iYear;
    uint8_t chMon;
    uint8_t chDay;
    uint8_t chHour;
    uint8_t chMin;
    uint8_t chSec;
    uint16_t milliSec;
};

struct CAMERA_SENSOR_TEMP_INFO {
    float lwirFpaTemp;
    float lwirCameraTemp;
    float swirFpaTemp;
    float vnirTemp[6];
};

// The per-frame metadata snapshot.
struct CAMERA_TIFF_INFO {
    m_co_mcu_info tiff_comcu;
    m_dls_info tiff_dls;
    m_rtk_info rtk_info;
    m_current_time localTime;
    CAMERA_PRODUCT_INFO camera_product_info;
    CAMERA_CALIBRATION_PARA *pstCameraCalibrationParaDeliver;
    CAMERA_SENSOR_TEMP_INFO camera_sensor_temp_info;
};

extern peripheralCacheInfo peripheralCache;
// The snapshot the acquisition refreshes before every line frame; the check thread fills its
// product record, calibration pointer and local time once at its start.
extern CAMERA_TIFF_INFO tiffViTriGlobal;

// Every writer of the cache holds the lock, and so does every reader that copies more than one field.
void tiffLock();
void tiffUnLock();

// Holds the cache lock for a scope.
struct TiffScope {
    TiffScope() { tiffLock(); }
    ~TiffScope() { tiffUnLock(); }
    TiffScope(const TiffScope &) = delete;
    TiffScope &operator=(const TiffScope &) = delete;
};

// Copies tiff_comcu and tiff_dls into info under the lock; the other members are the caller's.
// 0; -1 for NULL.
int getTiffInfo(CAMERA_TIFF_INFO *info);

// The local time with milliseconds, as the snapshot's localTime carries it; NULL is ignored.
void getTiffLocalTime(m_current_time *t);

// The drone's low-speed data channel, through which DLS frames leave. The payload layer registers
// its readiness and its send call at start-up; until then the channel is not ready.
struct DlsChannelHooks {
    int (*ready)();                                  // > 0 once the channel may carry frames
    int (*send)(const uint8_t *data, uint16_t len);  // one piece; 0 when the SDK took it
};

// Installs hooks that live for the rest of the run; NULL withdraws them.
void setDlsChannelHooks(const DlsChannelHooks *hooks);
const DlsChannelHooks *getDlsChannelHooks();

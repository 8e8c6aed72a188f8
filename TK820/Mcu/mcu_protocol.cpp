// The answers of the coprocessor and the DLS. Handlers run on the link's reader thread; the cache
// they fill is read elsewhere under tiffLock.
#include "Mcu/mcu_protocol.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "Mcu/peripheral_cache.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_protocol.h"
#include "api_protocol/api_types.h"
#include "logger/logger.h"
#include "upgrade/mcu_upgrade.h"
#include "util/program_settings.h"

mcuProtocolSyncStatus coSyncStatus = {PTHREAD_MUTEX_INITIALIZER, {}, {}, 0, 0, {}};
mcuProtocolSyncStatus dlsSyncStatus = {PTHREAD_MUTEX_INITIALIZER, {}, {}, 0, 0, {}};
std::atomic<uint8_t> coMcuConnectStatus{0};
std::atomic<uint8_t> dlsConnectStatus{0};
float filter_buf[11];
uint8_t calibLoop = 0;

namespace {

// The coprocessor's and the DLS's reader threads both push into filter_buf: unguarded, one shift
// overlapping another loses or doubles an entry.
std::mutex filterLock;

struct __attribute__((packed)) BaroAnswer {
    float pressure;   // Pa
    float reference;  // Pa, the pressure agl_altitude is measured from
    float temperature;
};
static_assert(sizeof(BaroAnswer) == 12);

struct __attribute__((packed)) ImuAnswer {
    float roll, pitch, yaw;
};
static_assert(sizeof(ImuAnswer) == 12);

struct __attribute__((packed)) GpsAnswer {
    int32_t longitude, latitude;  // 1e-7 degree
    int32_t altitude;             // 0.1 m
    float velocity;
    uint16_t satellites, pdop, vdop, hdop, fixType;
    uint16_t year, month, day, hour, minute, second, millisecond;  // year - 1900
};
static_assert(sizeof(GpsAnswer) == 40 && offsetof(GpsAnswer, year) == 26);

constexpr uint16_t IRRADIANCE_LEN = DLS_IRRADIANCE_CHANNELS * sizeof(float);
constexpr uint16_t SN_ANSWER_LEN = 15;
constexpr uint16_t MAG_ANSWER_LEN = 5;
constexpr uint16_t SETTING_ECHO_LEN = 5;
constexpr uint16_t LONG_RESULT_LEN = 15;

enum class Source { Co, Dls, Unknown };

Source sourceOf(uint8_t deviceType) {
    if (deviceType == tk820::API_CO) return Source::Co;
    if (deviceType == tk820::API_DLS) return Source::Dls;
    return Source::Unknown;
}

mcuProtocolSyncStatus *syncOf(Source s) { return s == Source::Co ? &coSyncStatus : &dlsSyncStatus; }

// Whether an answer is dropped for its length or for coming from neither device; logged at level 2.
bool dropped(bool lengthOk, const char *lengthLine, Source s, const char *deviceLine) {
    if (!lengthOk) {
        kx_printf(KX_LOG_DEBUG, "%s", lengthLine);
        return true;
    }
    if (s == Source::Unknown) {
        kx_printf(KX_LOG_DEBUG, "%s", deviceLine);
        return true;
    }
    return false;
}

template <typename T>
T load(const uint8_t *data) {
    T v;
    memcpy(&v, data, sizeof v);
    return v;
}

}  // namespace

float baroFilter(float pressure) {
    std::lock_guard<std::mutex> lk(filterLock);
    filter_buf[10] = pressure;
    float sum = 0;
    for (int i = 0; i < 10; ++i) {
        filter_buf[i] = filter_buf[i + 1];
        sum += filter_buf[i];
    }
    return sum / 10;
}

void splitDegrees(int32_t raw, int &degree, double &minute, int &iminute, double &second, int &isecond) {
    const double v = raw / 1e7;
    const double a = std::fabs(v);
    const int whole = static_cast<int>(a);
    degree = v < 0 ? -whole : whole;
    minute = (a - whole) * 60.0;
    iminute = static_cast<int>(minute);
    second = (minute - iminute) * 60.0;
    isecond = static_cast<int>(second * 100000.0);
}

void updateMcuSyncStatus(mcuProtocolSyncStatus *status, mcuProtocolCmd cmd, const uint8_t *resultValue) {
    if (status == nullptr || cmd >= MCU_CMD_NUM) return;
    pthread_mutex_lock(&status->lock);
    if (resultValue != nullptr) status->mcuCmdResult[cmd].store(*resultValue, std::memory_order_relaxed);
    status->mcuCmdSyncFlag.fetch_or(1u << cmd, std::memory_order_release);
    pthread_mutex_unlock(&status->lock);
}

void resetMcuSyncStatus(mcuProtocolSyncStatus *status, mcuProtocolCmd cmd) {
    if (status == nullptr || cmd >= MCU_CMD_NUM) return;
    pthread_mutex_lock(&status->lock);
    status->mcuCmdSyncFlag.fetch_and(~(1u << cmd), std::memory_order_relaxed);
    status->mcuCmdResult[cmd].store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&status->lock);
}

int checkMcuSyncStatus(mcuProtocolSyncStatus *status, mcuProtocolCmd cmd) {
    if (status == nullptr || cmd >= MCU_CMD_NUM) return -1;
    if ((status->mcuCmdSyncFlag.load(std::memory_order_acquire) & (1u << cmd)) == 0) return -1;
    return status->mcuCmdResult[cmd].load(std::memory_order_relaxed);
}

void resetMcuMagCalibrationStatus(mcuProtocolSyncStatus *status) {
    if (status == nullptr) return;
    pthread_mutex_lock(&status->lock);
    status->mag_calb_status = 0;
    status->mag_calb_step = 0;
    memset(status->mag_calb_quadrant, 0, sizeof status->mag_calb_quadrant);
    pthread_mutex_unlock(&status->lock);
}

void mcuProtocolSendHeartBeat(ApiProtocolHandleinfo *channel) {
    uint8_t beat[5] = {1, 0, 0, 0, 0};
    sendApiProtocolCameraFrame(channel, API_CMD_MCU_HEARTBEAT_REQ, beat, sizeof beat);
}

void mcuProtocolOpenUpgradeResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == 1, "MCU: open upgrade return data length error\n", s, "MCU: MCU_UPGRADE, unknown device\n"))
        return;
    updateMcuSyncStatus(syncOf(s), MCU_UPGRADE, data);
    printf("@@@ MCU: MCU_UPGRADE, result = %d\n", data[0]);
}

void mcuProtocolTransmit(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(true, nullptr, s, "MCU: MCU_UPGRADE_TRANSMIT, unknown device\n")) return;
    sendMcuUpgradeMsgToPipe(data, len);
    updateMcuSyncStatus(syncOf(s), MCU_UPGRADE_TRANSMIT, nullptr);
}

void mcuProtocolHeartbeatResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == 1, "MCU: heartbeat data length error\n", s, "MCU: heartbeat, unknown device\n")) return;
    if (s == Source::Co) {
        coMcuConnectStatus.store(255);
        return;
    }
    dlsConnectStatus.store(255);
    TiffScope cache;
    peripheralCache.tiff_dls.dlsStatus = data[0];
}

void mcuProtocolGetSNResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    char lengthLine[80];
    snprintf(lengthLine, sizeof lengthLine, "MCU: SN and version data length error, deviceType=%d\n", deviceType);
    if (dropped(len == SN_ANSWER_LEN, lengthLine, s, "MCU: MCU_GET_SN, unknown device\n")) return;
    m_dls_info &dls = peripheralCache.tiff_dls;
    char sn[sizeof dls.dlsSN];
    char ver[sizeof dls.dlsVersion];
    {
        TiffScope cache;
        if (s == Source::Dls) {
            // The version field keeps 8 bytes, without a zero when the text fills them.
            char text[16];
            snprintf(text, sizeof text, "V%d.%d.%d", data[12], data[13], data[14]);
            memcpy(dls.dlsSN, data, 11);
            dls.dlsSN[11] = '\0';
            memset(dls.dlsVersion, 0, sizeof dls.dlsVersion);
            memcpy(dls.dlsVersion, text, strnlen(text, sizeof dls.dlsVersion));
        }
        memcpy(sn, dls.dlsSN, sizeof sn);
        memcpy(ver, dls.dlsVersion, sizeof ver);
    }
    if (s == Source::Dls) updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_SN, nullptr);
    printf("MCU: DLS SN = %.*s, software version = %.*s\n", static_cast<int>(strnlen(sn, sizeof sn)), sn,
           static_cast<int>(strnlen(ver, sizeof ver)), ver);
}

void mcuProtocolGetBaroDataResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == sizeof(BaroAnswer), "MCU: barometer data length error\n", s,
                "MCU: MCU_GET_BARO, unknown device\n"))
        return;
    const auto a = load<BaroAnswer>(data);
    const float p = baroFilter(a.pressure);
    const double height = (1.0 - std::pow(p / 101325.0, 0.190266)) * 48177.0;
    const double aboveReference =
        p >= 1 && a.reference >= 1
            ? (std::pow(a.reference, 0.190266) - std::pow(p, 0.190266)) / 8.962262849890845 * 48177.0
            : 0.0;
    {
        TiffScope cache;
        m_baro_info &baro = s == Source::Co ? peripheralCache.tiff_comcu.mcu_baro : peripheralCache.tiff_dls.mcu_baro;
        baro.imu_pa = a.pressure;
        baro.temperature = a.temperature;
        baro.bara_altitude = static_cast<float>(height);
        baro.agl_altitude = static_cast<float>(aboveReference);
    }
    updateMcuSyncStatus(syncOf(s), MCU_GET_BARO, nullptr);
    // A 3D fix of a live DLS is better than either barometer.
    TiffScope cache;
    if (dlsConnectStatus.load() != 0 && peripheralCache.tiff_dls.dls_gps.gps_fixType == 3) {
        const float gpsAltitude = static_cast<float>(peripheralCache.tiff_dls.dls_gps.gps_altitude) / 10.0f;
        peripheralCache.tiff_comcu.mcu_baro.bara_altitude = gpsAltitude;
        peripheralCache.tiff_dls.mcu_baro.bara_altitude = gpsAltitude;
    }
}

void mcuProtocolGetEulerAngleResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == sizeof(ImuAnswer), "MCU: imu data length error\n", s, "MCU: MCU_GET_IMU, unknown device\n"))
        return;
    const auto a = load<ImuAnswer>(data);
    {
        TiffScope cache;
        m_imu_info &imu = s == Source::Co ? peripheralCache.tiff_comcu.mcu_imu : peripheralCache.tiff_dls.mcu_imu;
        imu = {a.roll, a.pitch, a.yaw};
    }
    updateMcuSyncStatus(syncOf(s), MCU_GET_IMU, nullptr);
}

void mcuProtocolGetIrradianceResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == IRRADIANCE_LEN, "MCU: Irradiance data length error\n", s,
                "MCU: MCU_GET_IRRADIANCE, unknown device\n"))
        return;
    if (s != Source::Dls) return;
    float values[DLS_IRRADIANCE_CHANNELS];
    memcpy(values, data, sizeof values);
    float sum = 0;
    for (float v : values) sum += v;
    const float mean = sum / DLS_IRRADIANCE_CHANNELS;
    {
        TiffScope cache;
        memcpy(peripheralCache.tiff_dls.dls_irradiance, values, sizeof values);
        for (float &v : peripheralCache.tiff_dls.dlsAdaptIrradiance) v = mean;
    }
    updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_IRRADIANCE, nullptr);
}

void mcuProtocolGetGpsDataResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == sizeof(GpsAnswer), "MCU: GPS data length error\n", s, "MCU: MCU_GET_GPS, unknown device\n"))
        return;
    if (s != Source::Dls) return;
    const auto a = load<GpsAnswer>(data);
    m_gps_info g{};
    g.gps_longitude = a.longitude;
    g.gps_latitude = a.latitude;
    g.gps_altitude = a.altitude;
    g.gps_velocity = a.velocity;
    g.gps_sn = a.satellites;
    g.gps_pdop = a.pdop;
    g.gps_vdop = a.vdop;
    g.gps_hdop = a.hdop;
    g.gps_fixType = a.fixType;
    splitDegrees(a.longitude, g.gps_longitude_degree, g.gps_longitude_minute, g.igps_longitude_minute,
                 g.gps_longitude_second, g.igps_longitude_second);
    splitDegrees(a.latitude, g.gps_latitude_degree, g.gps_latitude_minute, g.igps_latitude_minute,
                 g.gps_latitude_second, g.igps_latitude_second);
    g.gps_year = a.year + 1900;
    g.gps_month = a.month;
    g.gps_day = a.day;
    g.gps_hour = a.hour;
    g.gps_min = a.minute;
    g.gps_sec = a.second;
    g.gps_msec = a.millisecond;
    {
        TiffScope cache;
        peripheralCache.tiff_dls.dls_gps = g;
    }
    updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_GPS, nullptr);
}

void mcuProtocolGetLogResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(true, nullptr, s, "MCU: MCU_LOG, unknown device\n")) return;
    if (s != Source::Dls) return;
    // The text need not end in a zero: the payload bounds it.
    const int n = static_cast<int>(strnlen(reinterpret_cast<const char *>(data), len));
    printf("DLS Log: %.*s\n", n, reinterpret_cast<const char *>(data));
}

void mcuProtocolSetSNResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == 1, "MCU: Set SN and version data length error\n", s, "MCU: MCU_SET_SN, unknown device\n"))
        return;
    if (s == Source::Dls) updateMcuSyncStatus(&dlsSyncStatus, MCU_SET_SN, data);
    printf("MCU: MCU_SET_SN, result = %d\n", data[0]);
}

void mcuProtocolSetLedStatusResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == 1, "MCU: Set Led Status data length error\n", s, "MCU: MCU_SET_LED, unknown device\n"))
        return;
    updateMcuSyncStatus(syncOf(s), MCU_SET_LED, data);
}

void mcuProtocolMagCalibrationResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == MAG_ANSWER_LEN, "MCU: Mag Calibration data length error\n", s,
                "MCU: MCU_MAG_CALIBRATION, unknown device\n"))
        return;
    mcuProtocolSyncStatus *sync = syncOf(s);
    pthread_mutex_lock(&sync->lock);
    sync->mag_calb_status = data[0];
    sync->mag_calb_step = data[1];
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < 8; ++i)
            if (data[2 + row] & (1u << i)) sync->mag_calb_quadrant[row][i] = 1;
    pthread_mutex_unlock(&sync->lock);
    updateMcuSyncStatus(sync, MCU_MAG_CALIBRATION, nullptr);
    kx_printf(KX_LOG_DEBUG, "MCU: device=%d, status=%d, step=%d, msg1=%d, msg2=%d, msg3=%d\n", deviceType, data[0],
              data[1], data[2], data[3], data[4]);
}

namespace {

// The sync and trigger-output answers: 1 byte carries the result, the 5-byte echo of the setting only
// marks the answer, so a request waiting for result 1 keeps waiting.
void settingAnswer(uint8_t deviceType, uint8_t *data, uint16_t len, mcuProtocolCmd cmd, const char *lengthLine,
                   const char *deviceLine, const char *name) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == 1 || len == SETTING_ECHO_LEN, lengthLine, s, deviceLine)) return;
    if (s == Source::Co) updateMcuSyncStatus(&coSyncStatus, cmd, len == 1 ? data : nullptr);
    printf("MCU: %s, result = %d\n", name, data[0]);
}

}  // namespace

void mcuProtocolSetSyncTypeResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    settingAnswer(deviceType, data, len, MCU_SET_SYNC, "MCU: SyncType data length error\n",
                  "MCU: MCU_SET_SYNC, unknown device\n", "MCU_SET_SYNC");
}

void mcuProtocolSetTriggerTypeResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    settingAnswer(deviceType, data, len, MCU_SET_TRIGGER_TYPE, "MCU: SetTriggerType data length error\n",
                  "MCU: MCU_SET_TRIGGER_TYPE, unknown device\n", "MCU_SET_TRIGGER_TYPE");
}

void mcuProtocolSetPreviewTriggerResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == 1, "MCU: SetPreviewTrigger data length error\n", s,
                "MCU: MCU_PREVIEW_TRIGGER, unknown device\n"))
        return;
    if (s == Source::Co) updateMcuSyncStatus(&coSyncStatus, MCU_PREVIEW_TRIGGER, data);
    kx_printf(KX_LOG_DEBUG, "MCU: set preview trigger event, result = %d\n", data[0]);
}

void mcuProtocolSetDlsSubscriptionResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (dropped(len == 1, "MCU: dls subscription data length error\n", s,
                "MCU: MCU_DLS_SUBSCRIPTION, unknown device\n"))
        return;
    if (s == Source::Dls) updateMcuSyncStatus(&dlsSyncStatus, MCU_DLS_SUBSCRIPTION, data);
    printf("MCU: MCU_DLS_SUBSCRIPTION, result = %d\n", data[0]);
}

void mcuProtocolSetCoSubscriptionResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    char lengthLine[80];
    snprintf(lengthLine, sizeof lengthLine, "MCU: subscription data length error, deviceType=%d\n", deviceType);
    if (dropped(len == LONG_RESULT_LEN, lengthLine, s, "MCU: MCU_CO_SUBSCRIPTION, unknown device\n")) return;
    if (s == Source::Co) updateMcuSyncStatus(&coSyncStatus, MCU_CO_SUBSCRIPTION, data);
    printf("MCU: MCU_CO_SUBSCRIPTION, result = %d\n", data[0]);
}

void mcuProtocolSetLpmResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    char lengthLine[80];
    snprintf(lengthLine, sizeof lengthLine, "MCU: LPM data length error, deviceType=%d\n", deviceType);
    if (dropped(len == LONG_RESULT_LEN, lengthLine, s, "MCU: MCU_SET_LPM, unknown device\n")) return;
    updateMcuSyncStatus(syncOf(s), MCU_SET_LPM, data);
    printf("MCU: MCU_SET_LPM, result = %d\n", data[0]);
}

namespace {

void put(std::span<apiMcuCmdHandler> zone, int z, uint8_t code, apiMcuCmdHandler h) {
    const uint8_t first = zelSettings().apiDispatch->zones[z].first;
    const size_t k = static_cast<size_t>(code - first);
    if (code >= first && k < zone.size()) zone[k] = h;
}

}  // namespace

int loadMcuProtocolFunction(ApiProtocolHandleinfo *channel) {
    if (channel == nullptr) return 1;
    apisFunctionInfo *t = allocApisFunctionInfo();
    if (t == nullptr) return 1;
    constexpr int upgrade = API_ZONE_MCU_FIRST, info = API_ZONE_MCU_FIRST + 1, setting = API_ZONE_MCU_FIRST + 2;
    t->protocolCameraHeart = mcuProtocolSendHeartBeat;
    put(t->protocolMcuUpgrade, upgrade, API_CMD_OPEN_UPGRADE, mcuProtocolOpenUpgradeResult);
    put(t->protocolMcuUpgrade, upgrade, API_CMD_UPGRADE_TRANSMIT, mcuProtocolTransmit);
    put(t->protocolGetMcuInfo, info, API_CMD_MCU_HEARTBEAT, mcuProtocolHeartbeatResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_SN, mcuProtocolGetSNResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_BARO, mcuProtocolGetBaroDataResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_IMU, mcuProtocolGetEulerAngleResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_IRRADIANCE, mcuProtocolGetIrradianceResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_GPS, mcuProtocolGetGpsDataResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_LOG, mcuProtocolGetLogResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_SN, mcuProtocolSetSNResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_LED, mcuProtocolSetLedStatusResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_MAG_CALIBRATION, mcuProtocolMagCalibrationResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_SYNC, mcuProtocolSetSyncTypeResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_TRIGGER_TYPE, mcuProtocolSetTriggerTypeResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_PREVIEW_TRIGGER, mcuProtocolSetPreviewTriggerResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_DLS_SUBSCRIPTION, mcuProtocolSetDlsSubscriptionResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_CO_SUBSCRIPTION, mcuProtocolSetCoSubscriptionResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_LPM, mcuProtocolSetLpmResult);
    channel->apisPort = t;
    return 0;
}

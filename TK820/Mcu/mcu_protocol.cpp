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

constexpr uint16_t IRRADIANCE_LEN = DLS_IRRADIANCE_CHANNELS * sizeof(float);
constexpr uint16_t SN_ANSWER_LEN = 15;
constexpr uint16_t MAG_ANSWER_LEN = 5;
constexpr uint16_t SETTING_ECHO_LEN = 5;
constexpr uint16_t LONG_RESULT_LEN = 15;

using Source = McuSource;

Source sourceOf(uint8_t deviceType) {
    return mcuSourceOf(deviceType, tk820::API_CO, tk820::API_DLS);
}

mcuProtocolSyncStatus *syncOf(Source s) { return s == Source::Co ? &coSyncStatus : &dlsSyncStatus; }

}  // namespace

float baroFilter(float pressure) {
    std::lock_guard<std::mutex> lk(filterLock);
    return mcuBaroWindowPush(filter_buf, pressure);
}

void updateMcuSyncStatus(mcuProtocolSyncStatus *status, mcuProtocolCmd cmd, const uint8_t *resultValue) {
    mcuSyncUpdate(status, cmd, resultValue);
}

void resetMcuSyncStatus(mcuProtocolSyncStatus *status, mcuProtocolCmd cmd) {
    mcuSyncReset(status, cmd);
}

int checkMcuSyncStatus(mcuProtocolSyncStatus *status, mcuProtocolCmd cmd) {
    return mcuSyncCheck(status, cmd);
}

void resetMcuMagCalibrationStatus(mcuProtocolSyncStatus *status) {
    mcuSyncResetMag(status);
}

void mcuProtocolSendHeartBeat(ApiProtocolHandleinfo *channel) {
    uint8_t beat[5] = {1, 0, 0, 0, 0};
    sendApiProtocolCameraFrame(channel, API_CMD_MCU_HEARTBEAT_REQ, beat, sizeof beat);
}

void mcuProtocolOpenUpgradeResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: open upgrade return data length error", s,
                         "MCU: MCU_UPGRADE, unknown device"))
        return;
    updateMcuSyncStatus(syncOf(s), MCU_UPGRADE, data);
    printf("@@@ MCU: MCU_UPGRADE, result = %d\n", data[0]);
}

void mcuProtocolTransmit(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(true, nullptr, s, "MCU: MCU_UPGRADE_TRANSMIT, unknown device")) return;
    sendMcuUpgradeMsgToPipe(data, len);
    updateMcuSyncStatus(syncOf(s), MCU_UPGRADE_TRANSMIT, nullptr);
}

void mcuProtocolHeartbeatResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: heartbeat data length error", s, "MCU: heartbeat, unknown device"))
        return;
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
    snprintf(lengthLine, sizeof lengthLine, "MCU: SN and version data length error, deviceType=%d",
             deviceType);
    if (mcuAnswerDropped(len == SN_ANSWER_LEN, lengthLine, s, "MCU: MCU_GET_SN, unknown device")) return;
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
    if (mcuAnswerDropped(len == sizeof(McuBaroAnswer), "MCU: barometer data length error", s,
                         "MCU: MCU_GET_BARO, unknown device"))
        return;
    const auto a = mcuLoad<McuBaroAnswer>(data);
    const m_baro_info b = mcuBaroInfo(a, baroFilter(a.pressure));
    {
        TiffScope cache;
        (s == Source::Co ? peripheralCache.tiff_comcu.mcu_baro : peripheralCache.tiff_dls.mcu_baro) = b;
    }
    updateMcuSyncStatus(syncOf(s), MCU_GET_BARO, nullptr);
    TiffScope cache;
    mcuPreferGpsAltitude(peripheralCache.tiff_dls.dls_gps, dlsConnectStatus.load() != 0,
                         &peripheralCache.tiff_comcu.mcu_baro, &peripheralCache.tiff_dls.mcu_baro);
}

void mcuProtocolGetEulerAngleResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == sizeof(McuImuAnswer), "MCU: imu data length error", s,
                         "MCU: MCU_GET_IMU, unknown device"))
        return;
    const auto a = mcuLoad<McuImuAnswer>(data);
    {
        TiffScope cache;
        m_imu_info &imu = s == Source::Co ? peripheralCache.tiff_comcu.mcu_imu : peripheralCache.tiff_dls.mcu_imu;
        imu = {a.roll, a.pitch, a.yaw};
    }
    updateMcuSyncStatus(syncOf(s), MCU_GET_IMU, nullptr);
}

void mcuProtocolGetIrradianceResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == IRRADIANCE_LEN, "MCU: Irradiance data length error", s,
                         "MCU: MCU_GET_IRRADIANCE, unknown device"))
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
    if (mcuAnswerDropped(len == sizeof(McuGpsAnswer), "MCU: GPS data length error", s,
                         "MCU: MCU_GET_GPS, unknown device"))
        return;
    if (s != Source::Dls) return;
    const m_gps_info g = mcuGpsInfo(mcuLoad<McuGpsAnswer>(data));
    {
        TiffScope cache;
        peripheralCache.tiff_dls.dls_gps = g;
    }
    updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_GPS, nullptr);
}

void mcuProtocolGetLogResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(true, nullptr, s, "MCU: MCU_LOG, unknown device")) return;
    if (s != Source::Dls) return;
    // The text need not end in a zero: the payload bounds it.
    const int n = static_cast<int>(strnlen(reinterpret_cast<const char *>(data), len));
    printf("DLS Log: %.*s\n", n, reinterpret_cast<const char *>(data));
}

void mcuProtocolSetSNResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: Set SN and version data length error", s,
                         "MCU: MCU_SET_SN, unknown device"))
        return;
    if (s == Source::Dls) updateMcuSyncStatus(&dlsSyncStatus, MCU_SET_SN, data);
    printf("MCU: MCU_SET_SN, result = %d\n", data[0]);
}

void mcuProtocolSetLedStatusResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: Set Led Status data length error", s,
                         "MCU: MCU_SET_LED, unknown device"))
        return;
    updateMcuSyncStatus(syncOf(s), MCU_SET_LED, data);
}

void mcuProtocolMagCalibrationResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == MAG_ANSWER_LEN, "MCU: Mag Calibration data length error", s,
                         "MCU: MCU_MAG_CALIBRATION, unknown device"))
        return;
    mcuProtocolSyncStatus *sync = syncOf(s);
    mcuSyncTakeMag(sync, data);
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
    if (mcuAnswerDropped(len == 1 || len == SETTING_ECHO_LEN, lengthLine, s, deviceLine)) return;
    if (s == Source::Co) updateMcuSyncStatus(&coSyncStatus, cmd, len == 1 ? data : nullptr);
    printf("MCU: %s, result = %d\n", name, data[0]);
}

}  // namespace

void mcuProtocolSetSyncTypeResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    settingAnswer(deviceType, data, len, MCU_SET_SYNC, "MCU: SyncType data length error",
                  "MCU: MCU_SET_SYNC, unknown device", "MCU_SET_SYNC");
}

void mcuProtocolSetTriggerTypeResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    settingAnswer(deviceType, data, len, MCU_SET_TRIGGER_TYPE, "MCU: SetTriggerType data length error",
                  "MCU: MCU_SET_TRIGGER_TYPE, unknown device", "MCU_SET_TRIGGER_TYPE");
}

void mcuProtocolSetPreviewTriggerResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: SetPreviewTrigger data length error", s,
                         "MCU: MCU_PREVIEW_TRIGGER, unknown device"))
        return;
    if (s == Source::Co) updateMcuSyncStatus(&coSyncStatus, MCU_PREVIEW_TRIGGER, data);
    kx_printf(KX_LOG_DEBUG, "MCU: set preview trigger event, result = %d\n", data[0]);
}

void mcuProtocolSetDlsSubscriptionResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: dls subscription data length error", s,
                         "MCU: MCU_DLS_SUBSCRIPTION, unknown device"))
        return;
    if (s == Source::Dls) updateMcuSyncStatus(&dlsSyncStatus, MCU_DLS_SUBSCRIPTION, data);
    printf("MCU: MCU_DLS_SUBSCRIPTION, result = %d\n", data[0]);
}

void mcuProtocolSetCoSubscriptionResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    char lengthLine[80];
    snprintf(lengthLine, sizeof lengthLine, "MCU: subscription data length error, deviceType=%d", deviceType);
    if (mcuAnswerDropped(len == LONG_RESULT_LEN, lengthLine, s, "MCU: MCU_CO_SUBSCRIPTION, unknown device"))
        return;
    if (s == Source::Co) updateMcuSyncStatus(&coSyncStatus, MCU_CO_SUBSCRIPTION, data);
    printf("MCU: MCU_CO_SUBSCRIPTION, result = %d\n", data[0]);
}

void mcuProtocolSetLpmResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    char lengthLine[80];
    snprintf(lengthLine, sizeof lengthLine, "MCU: LPM data length error, deviceType=%d", deviceType);
    if (mcuAnswerDropped(len == LONG_RESULT_LEN, lengthLine, s, "MCU: MCU_SET_LPM, unknown device")) return;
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

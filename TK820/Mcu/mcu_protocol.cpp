// The answers of the coprocessor and the DLS. Handlers run on the link's reader thread; the cache
// they fill is read elsewhere under tiffLock.
#include "Mcu/mcu_protocol.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "Mcu/peripheral_cache.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_protocol.h"
#include "api_protocol/api_types.h"
#include "logger/logger.h"
#include "util/program_settings.h"

// The mutex guards the fields the request side reads, such as the magnetometer status, step and
// quadrant rows read under it in getIMUMagCalbStatus.
mcuProtocolSyncStatus coSyncStatus = {PTHREAD_MUTEX_INITIALIZER, {}, {}, 0, 0, {}};
mcuProtocolSyncStatus dlsSyncStatus = {PTHREAD_MUTEX_INITIALIZER, {}, {}, 0, 0, {}};
// Link counters, handed to the heartbeat answer through links and aged by getDLSConnectStatus.
std::atomic<uint8_t> coMcuConnectStatus{0};
std::atomic<uint8_t> dlsConnectStatus{0};
// The window of recent pressures that baroFilter and the barometer answer push into, 11 entries.
float filter_buf[11];
// getIMUMagCalbStatus counts progress calls here and resets the counter to 0 whenever the merged
// step is below 2.
uint8_t calibLoop = 0;

namespace {

// One float per irradiance channel; any other answer length is dropped.
constexpr uint16_t IRRADIANCE_LEN = DLS_IRRADIANCE_CHANNELS * sizeof(float);
// Serial in bytes 0..11, of which the first 11 are kept, then the version numbers at 12, 13 and
// 14.
constexpr uint16_t SN_ANSWER_LEN = 15;
constexpr uint16_t SETTING_ECHO_LEN = 5;
// Subscription and power-mode answers are 15 bytes; only byte 0 is printed.
constexpr uint16_t LONG_RESULT_LEN = 15;

// Ties each device type to its sync record and link counter, and gives the shared answer helpers
// the cache together with its lock and unlock functions.
constexpr McuAnswerLinks<MCU_CMD_NUM, peripheralCacheInfo> links{
    tk820::API_CO, tk820::API_DLS, &coSyncStatus, &dlsSyncStatus, &coMcuConnectStatus, &dlsConnectStatus,
    &peripheralCache, tiffLock, tiffUnLock};

using Source = McuSource;

Source sourceOf(uint8_t deviceType) { return links.sourceOf(deviceType); }

mcuProtocolSyncStatus *syncOf(Source s) { return links.syncOf(s); }

}  // namespace

float baroFilter(float pressure) {
    return mcuBaroWindowPush(filter_buf, pressure);
}

void mcuProtocolSendHeartBeat(ApiProtocolHandleinfo *channel) {
    // Five payload bytes, the first one 1 and the rest zero.
    uint8_t beat[5] = {1, 0, 0, 0, 0};
    sendApiProtocolCameraFrame(channel, API_CMD_MCU_HEARTBEAT_REQ, beat, sizeof beat);
}

void mcuProtocolOpenUpgradeResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuOpenUpgradeAnswer(links, MCU_UPGRADE, deviceType, data, len);
}

void mcuProtocolTransmit(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuTransmitAnswer(links, MCU_UPGRADE_TRANSMIT, deviceType, data, len);
}

void mcuProtocolHeartbeatResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuHeartbeatAnswer(links, deviceType, data, len);
}

void mcuProtocolGetSNResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    char lengthLine[80];
    // The length message is built before the check so that it can name the device type.
    snprintf(lengthLine, sizeof lengthLine, "MCU: SN and version data length error, deviceType=%d",
             deviceType);
    if (mcuAnswerDropped(len == SN_ANSWER_LEN, lengthLine, s, "MCU: MCU_GET_SN, unknown device")) return;
    m_dls_info &dls = peripheralCache.tiff_dls;
    char sn[sizeof dls.dlsSN];
    char ver[sizeof dls.dlsVersion];
    {
        TiffScope cache;
        // Only a DLS answer changes the cache. A coprocessor answer still prints the DLS's stored
        // serial and version.
        if (s == Source::Dls) {
            // The version field keeps 8 bytes, without a zero when the text fills them.
            char text[16];
            // Bytes 1, 2, 3 give "V1.2.3". Text longer than the field, such as "V255.255.255", is
            // cut to the field's size and kept without a zero.
            snprintf(text, sizeof text, "V%d.%d.%d", data[12], data[13], data[14]);
            memcpy(dls.dlsSN, data, 11);
            dls.dlsSN[11] = '\0';
            memset(dls.dlsVersion, 0, sizeof dls.dlsVersion);
            memcpy(dls.dlsVersion, text, strnlen(text, sizeof dls.dlsVersion));
        }
        // Copied under the lock so the print below runs without holding it.
        memcpy(sn, dls.dlsSN, sizeof sn);
        memcpy(ver, dls.dlsVersion, sizeof ver);
    }
    // Passing NULL marks only that the answer came, which ends getDlsVerSn's wait.
    if (s == Source::Dls) updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_SN, nullptr);
    // The precision comes from strnlen because either field may lack a terminating zero.
    printf("MCU: DLS SN = %.*s, software version = %.*s\n", static_cast<int>(strnlen(sn, sizeof sn)), sn,
           static_cast<int>(strnlen(ver, sizeof ver)), ver);
}

void mcuProtocolGetBaroDataResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuBaroAnswer(links, MCU_GET_BARO, filter_buf, deviceType, data, len);
}

void mcuProtocolGetEulerAngleResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuImuAnswer(links, MCU_GET_IMU, deviceType, data, len);
}

void mcuProtocolGetIrradianceResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == IRRADIANCE_LEN, "MCU: Irradiance data length error", s,
                         "MCU: MCU_GET_IRRADIANCE, unknown device"))
        return;
    // A coprocessor irradiance answer passes the length check and is then ignored.
    if (s != Source::Dls) return;
    float values[DLS_IRRADIANCE_CHANNELS];
    memcpy(values, data, sizeof values);
    float sum = 0;
    for (float v : values) sum += v;
    const float mean = sum / DLS_IRRADIANCE_CHANNELS;
    {
        TiffScope cache;
        memcpy(peripheralCache.tiff_dls.dls_irradiance, values, sizeof values);
        // Every adapted entry gets the same value, the sum of the channels divided by
        // DLS_IRRADIANCE_CHANNELS.
        for (float &v : peripheralCache.tiff_dls.dlsAdaptIrradiance) v = mean;
    }
    updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_IRRADIANCE, nullptr);
}

void mcuProtocolGetGpsDataResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuGpsAnswer(links, MCU_GET_GPS, deviceType, data, len);
}

void mcuProtocolGetLogResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    // Any length is accepted; only the device is checked.
    if (mcuAnswerDropped(true, nullptr, s, "MCU: MCU_LOG, unknown device")) return;
    if (s != Source::Dls) return;
    const std::string_view text = mcuLogText(data, len);
    printf("DLS Log: %.*s\n", static_cast<int>(text.size()), text.data());
}

void mcuProtocolSetSNResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: Set SN and version data length error", s,
                         "MCU: MCU_SET_SN, unknown device"))
        return;
    // A coprocessor answer is printed but clears no wait.
    if (s == Source::Dls) updateMcuSyncStatus(&dlsSyncStatus, MCU_SET_SN, data);
    printf("MCU: MCU_SET_SN, result = %d\n", data[0]);
}

void mcuProtocolSetLedStatusResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuLedAnswer(links, MCU_SET_LED, deviceType, data, len);
}

void mcuProtocolMagCalibrationResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuMagAnswer(links, MCU_MAG_CALIBRATION, deviceType, data, len);
}

namespace {

// The sync and trigger-output answers: 1 byte carries the result, the 5-byte echo of the setting only
// marks the answer, so a request waiting for result 1 keeps waiting.
void settingAnswer(uint8_t deviceType, uint8_t *data, uint16_t len, mcuProtocolCmd cmd, const char *lengthLine,
                   const char *deviceLine, const char *name) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1 || len == SETTING_ECHO_LEN, lengthLine, s, deviceLine)) return;
    // Only the coprocessor's answer is recorded; a DLS answer is just printed.
    if (s == Source::Co) updateMcuSyncStatus(&coSyncStatus, cmd, len == 1 ? data : nullptr);
    // data[0] exists for both accepted lengths.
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
    // Recorded only for the coprocessor, which is the link setPreviewTriggerEvent waits on.
    if (s == Source::Co) updateMcuSyncStatus(&coSyncStatus, MCU_PREVIEW_TRIGGER, data);
    kx_printf(KX_LOG_DEBUG, "MCU: set preview trigger event, result = %d\n", data[0]);
}

void mcuProtocolSetDlsSubscriptionResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: dls subscription data length error", s,
                         "MCU: MCU_DLS_SUBSCRIPTION, unknown device"))
        return;
    // Recorded only for the DLS, which is the link dlsInfoSubscription waits on.
    if (s == Source::Dls) updateMcuSyncStatus(&dlsSyncStatus, MCU_DLS_SUBSCRIPTION, data);
    printf("MCU: MCU_DLS_SUBSCRIPTION, result = %d\n", data[0]);
}

void mcuProtocolSetCoSubscriptionResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    char lengthLine[80];
    snprintf(lengthLine, sizeof lengthLine, "MCU: subscription data length error, deviceType=%d", deviceType);
    if (mcuAnswerDropped(len == LONG_RESULT_LEN, lengthLine, s, "MCU: MCU_CO_SUBSCRIPTION, unknown device"))
        return;
    // Recorded only for the coprocessor, which is the link coInfoSubscription waits on.
    if (s == Source::Co) updateMcuSyncStatus(&coSyncStatus, MCU_CO_SUBSCRIPTION, data);
    printf("MCU: MCU_CO_SUBSCRIPTION, result = %d\n", data[0]);
}

void mcuProtocolSetLpmResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    char lengthLine[80];
    snprintf(lengthLine, sizeof lengthLine, "MCU: LPM data length error, deviceType=%d", deviceType);
    if (mcuAnswerDropped(len == LONG_RESULT_LEN, lengthLine, s, "MCU: MCU_SET_LPM, unknown device")) return;
    // Either link's answer is recorded here, because notifyMcuPowerMode waits on both.
    updateMcuSyncStatus(syncOf(s), MCU_SET_LPM, data);
    printf("MCU: MCU_SET_LPM, result = %d\n", data[0]);
}

namespace {

// Stores h at the slot for code minus the zone's first code. For example, first 0x40 and code 0x43
// fill slot 3. Codes below first, or past the end of the span, are skipped without a message.
void put(std::span<apiMcuCmdHandler> zone, int z, uint8_t code, apiMcuCmdHandler h) {
    const uint8_t first = zelSettings().apiDispatch->zones[z].first;
    // For a code below first k wraps to a large value, but the code >= first test rejects it
    // before it is used.
    const size_t k = static_cast<size_t>(code - first);
    if (code >= first && k < zone.size()) zone[k] = h;
}

}  // namespace

int loadMcuProtocolFunction(ApiProtocolHandleinfo *channel) {
    // Returns 1 for a NULL channel or a failed allocation, and the channel then gets no handler
    // table from here.
    if (channel == nullptr) return 1;
    apisFunctionInfo *t = allocApisFunctionInfo();
    if (t == nullptr) return 1;
    // The three MCU zones that follow API_ZONE_MCU_FIRST, in order: upgrade, info and setting.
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
    // Attached only after every slot is filled. openLink returns only after this call, so no
    // reader thread parses with a half-filled table.
    channel->apisPort = t;
    return 0;
}

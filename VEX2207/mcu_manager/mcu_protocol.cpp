// The microcontrollers' answers and the handler table that routes them. All handlers run on the
// link's command thread; the cache they fill is shared with the drone layer under tiffLock.
#include "mcu_manager/mcu_protocol.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_protocol.h"
#include "api_protocol/api_types.h"
#include "camera_profile/config.h"
#include "logger/logger.h"
#include "mcu_manager/peripheral_cache.h"
#include "util/program_settings.h"

// The mutexes are initialised statically, so pollers and handlers can lock a record before any
// link is opened. Every other field starts at zero.
mcuProtocolSyncStatus dlsSyncStatus = {PTHREAD_MUTEX_INITIALIZER, {}, {}, 0, 0, {}};
mcuProtocolSyncStatus coSyncStatus = {PTHREAD_MUTEX_INITIALIZER, {}, {}, 0, 0, {}};
// These link counters are read without a lock by the request side. They reach the heartbeat
// handler through links.
std::atomic<uint8_t> dlsConnectStatus{0};
std::atomic<uint8_t> coMcuConnectStatus{0};

namespace {

// The answer layouts of this camera's own answers, little-endian like the host.
struct __attribute__((packed)) IrradianceAnswer {
    // This is the raw tick count; the irradiance handler converts it to the cached exposure time.
    uint16_t mcuExptime;
    uint8_t isFull;
    uint8_t nullByte;
    uint32_t bandNum;
    float bandMsg[DLS_IRRADIANCE_BANDS];
};
// The assert fixes the wire layout at an 8-byte head followed by 540 bytes of bands. A change in
// DLS_IRRADIANCE_BANDS breaks the build instead of shifting the fields.
static_assert(sizeof(IrradianceAnswer) == 548 && offsetof(IrradianceAnswer, bandMsg) == 8);

struct __attribute__((packed)) ExpAnswer {
    float exposureTime;
    int32_t gain;
};
// The answer is a float followed by an int32, 8 bytes in all.
static_assert(sizeof(ExpAnswer) == 8);

// The answer holds 12 serial bytes, then the version's major, minor and patch in data[12..14].
constexpr uint16_t SN_ANSWER_LEN = 15;
constexpr uint16_t LONG_RESULT_LEN = 15;  // subscription and power-mode answers: result byte first
// SYNC_LONG_LEN is the 5-byte form of the trigger and sync answers, which carries no accepted
// result.
constexpr uint16_t SYNC_LONG_LEN = 5;

// The barometer window of both devices' answers (mcuBaroWindowPush).
float filter_buf[11];

// links bundles both devices' identities, sync records, connect counters, the cache and its lock
// functions. With them the shared answer helpers can route any answer by deviceType. The
// coprocessor's entry comes first in each pair.
constexpr McuAnswerLinks<MCU_CMD_NUM, peripheralCacheInfo> links{
    vex2207::API_CO, vex2207::API_DLS, &coSyncStatus, &dlsSyncStatus, &coMcuConnectStatus, &dlsConnectStatus,
    &peripheralCache, tiffLock, tiffUnLock};

using Source = McuSource;

// sourceOf maps a frame's deviceType byte to Co or Dls; mcuAnswerDropped checks the result against
// its own unknown-device message.
Source sourceOf(uint8_t deviceType) {
    return links.sourceOf(deviceType);
}

mcuProtocolSyncStatus *syncOf(Source s) {
    return links.syncOf(s);
}

}  // namespace

// The command loop's timer calls this through apisPort->protocolCameraHeart, and its one-byte
// payload is 0x01.
void mcuProtocolSendHeartBeat(ApiProtocolHandleinfo *channel) {
    uint8_t alive = 0x01;
    sendApiProtocolCameraFrame(channel, API_CMD_MCU_HEARTBEAT, &alive, 1);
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

// Only a DLS answer writes the cache and raises the flag. A coprocessor answer only prints the DLS
// values already cached.
void mcuProtocolGetSNResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == SN_ANSWER_LEN, "MCU: SN and version data length error", s,
                         "MCU: MCU_GET_SN, unknown device"))
        return;
    char sn[sizeof peripheralCache.tiff_dls.dlsSN];
    char ver[sizeof peripheralCache.tiff_dls.dlsVersion];
    if (s == Source::Dls) {
        // The version keeps the first 8 bytes of its text; an 8-character version has no terminator,
        // so it is printed and copied by its field width.
        char text[32] = {};
        // The version is formatted as text: bytes 1, 2, 3 become "V1.2.3". Only the field's first
        // 8 bytes are kept, so "V255.255.255" is stored as "V255.255". The zeroed 32-byte buffer
        // pads shorter versions with zeros.
        snprintf(text, sizeof text, "V%d.%d.%d", data[12], data[13], data[14]);
        TiffScope cache;
        memcpy(peripheralCache.tiff_dls.dlsSN, data, 11);
        peripheralCache.tiff_dls.dlsSN[11] = '\0';
        memcpy(peripheralCache.tiff_dls.dlsVersion, text, sizeof peripheralCache.tiff_dls.dlsVersion);
    }
    {
        TiffScope cache;
        // The values are read back under a second scope, so the printing happens without the lock
        // held.
        memcpy(sn, peripheralCache.tiff_dls.dlsSN, sizeof sn);
        memcpy(ver, peripheralCache.tiff_dls.dlsVersion, sizeof ver);
    }
    if (s == Source::Dls) {
        updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_SN, nullptr);
        printf("MCU get SN:%.12s,Ver:%.8s", sn, ver);
    }
    printf("MCU: DLS SN = %.12s, software version = %.8s\n", sn, ver);
}

void mcuProtocolGetBaroDataResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuBaroAnswer(links, MCU_GET_BARO, filter_buf, deviceType, data, len);
}

void mcuProtocolGetEulerAngleResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data,
                                    uint16_t len) {
    mcuImuAnswer(links, MCU_GET_IMU, deviceType, data, len);
}

void mcuProtocolGetIrradianceResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data,
                                    uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == sizeof(IrradianceAnswer), "MCU: Irradiance data length error", s,
                         "MCU: MCU_GET_IRRADIANCE, unknown device"))
        return;
    if (s != Source::Dls) return;
    const auto a = mcuLoad<IrradianceAnswer>(data);
    // The sensor counts exposure in its own ticks: integer product and sum, then a float division.
    const uint32_t ticks = static_cast<uint32_t>(a.mcuExptime) * 869u + 160u;
    {
        TiffScope cache;
        memcpy(peripheralCache.tiff_dls.dls_irradiance, a.bandMsg, sizeof a.bandMsg);
        peripheralCache.tiff_dls.dlsExposureTime = static_cast<float>(ticks) / 5000.0f;
    }
    updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_IRRADIANCE, nullptr);
}

void mcuProtocolGetGpsDataResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuGpsAnswer(links, MCU_GET_GPS, deviceType, data, len);
}

void mcuProtocolGetLogResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    // The length check is true, so only the device check can drop a log answer. The text is
    // printed with an explicit width and needs no terminator.
    if (mcuAnswerDropped(true, nullptr, s, "MCU: MCU_LOG, unknown device")) return;
    const std::string_view text = mcuLogText(data, len);
    printf(s == Source::Co ? "CO Log: %.*s\n" : "DLS Log: %.*s\n", static_cast<int>(text.size()), text.data());
}

void mcuProtocolGetExpParaResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == sizeof(ExpAnswer), "MCU: exposure parameter data length error", s,
                         "MCU: MCU_LOG, unknown device"))
        return;
    if (s != Source::Dls) return;
    const auto a = mcuLoad<ExpAnswer>(data);
    {
        TiffScope cache;
        // This field is also written by the irradiance answer, so the last of the two to arrive
        // decides the cached exposure time.
        peripheralCache.tiff_dls.dlsExposureTime = a.exposureTime;
        peripheralCache.tiff_dls.dlsGain = static_cast<float>(a.gain);
    }
    updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_EXP, nullptr);
}

void mcuProtocolSetSNResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: Set SN and version data length error", s,
                         "MCU: MCU_SET_SN, unknown device"))
        return;
    if (s != Source::Dls) return;
    kx_printf(KX_LOG_DEBUG, "MCU: Get DLS SN and version data\n");
    // The result byte is handed to the record for the request side to check.
    updateMcuSyncStatus(syncOf(s), MCU_SET_SN, data);
    printf("MCU: MCU_SET_SN, result = %d\n", data[0]);
}

void mcuProtocolSetLedStatusResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    mcuLedAnswer(links, MCU_SET_LED, deviceType, data, len);
}

void mcuProtocolMagCalibrationResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data,
                                     uint16_t len) {
    mcuMagAnswer(links, MCU_MAG_CALIBRATION, deviceType, data, len);
}

void mcuProtocolSetSyncTypeResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1 || len == SYNC_LONG_LEN, "MCU: SyncType data length error", s,
                         "MCU: MCU_SET_SYNC, unknown device"))
        return;
    if (s != Source::Co) return;
    // The 5-byte form echoes the setting; only the 1-byte form carries a result the request accepts.
    updateMcuSyncStatus(&coSyncStatus, MCU_SET_SYNC, len == 1 ? data : nullptr);
    printf("MCU: MCU_SET_SYNC, result = %d\n", data[0]);
}

void mcuProtocolSetTriggerTypeResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data,
                                     uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1 || len == SYNC_LONG_LEN, "MCU: SetTriggerType data length error", s,
                         "MCU: MCU_SET_TRIGGER_TYPE, unknown device"))
        return;
    if (s != Source::Co) return;
    updateMcuSyncStatus(&coSyncStatus, MCU_SET_TRIGGER_TYPE, len == 1 ? data : nullptr);
    printf("MCU: MCU_SET_TRIGGER_TYPE, result = %d\n", data[0]);
}

void mcuProtocolSetPreviewTriggerResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data,
                                        uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: SetPreviewTrigger data length error", s,
                         "MCU: MCU_PREVIEW_TRIGGER, unknown device"))
        return;
    if (s != Source::Co) return;
    updateMcuSyncStatus(syncOf(s), MCU_PREVIEW_TRIGGER, data);
    kx_printf(KX_LOG_DEBUG, "MCU: set preview trigger event, result = %d\n", data[0]);
}

void mcuProtocolSetDlsSubscriptionResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data,
                                         uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: dls subscription data length error", s,
                         "MCU: MCU_DLS_SUBSCRIPTION, unknown device"))
        return;
    if (s != Source::Dls) return;
    updateMcuSyncStatus(syncOf(s), MCU_DLS_SUBSCRIPTION, data);
    printf("MCU: MCU_DLS_SUBSCRIPTION, result = %d\n", data[0]);
}

void mcuProtocolSetCoSubscriptionResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data,
                                        uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == LONG_RESULT_LEN, "MCU: SN and version data length error", s,
                         "MCU: MCU_CO_SUBSCRIPTION, unknown device"))
        return;
    if (s != Source::Co) return;
    updateMcuSyncStatus(syncOf(s), MCU_CO_SUBSCRIPTION, data);
    printf("MCU: MCU_CO_SUBSCRIPTION, result = %d\n", data[0]);
}

// Unlike the other setting handlers, this one has no source filter, so both links' records receive
// the answer. notifyMcuPowerMode waits on each record in turn.
void mcuProtocolSetLpmResult(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == LONG_RESULT_LEN, "MCU: SN and version data length error", s,
                         "MCU: MCU_SET_LPM, unknown device"))
        return;
    updateMcuSyncStatus(syncOf(s), MCU_SET_LPM, data);
    printf("MCU: MCU_SET_LPM, result = %d\n", data[0]);
}

void mcuProtocolSendImx991Temp(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t *data, uint16_t len) {
    char lengthLine[64];
    snprintf(lengthLine, sizeof lengthLine, "MCU: LPM data length error, deviceType=%d", deviceType);
    const Source s = sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, lengthLine, s, "MCU: ReadImx991Temp, unknown device")) return;
    // The one-byte result goes to the sending link's record under MCU_GET_TEMP.
    updateMcuSyncStatus(syncOf(s), MCU_GET_TEMP, data);
}

namespace {

// The slot is code minus the zone's first code; for example, first 0xE0 and code 0xE5 give slot 5.
// k is used only after the code is known to be at or above first and inside the span, so codes
// outside the zone are ignored without error.
void put(std::span<apiMcuCmdHandler> zone, int z, uint8_t code, apiMcuCmdHandler h) {
    const size_t k = static_cast<size_t>(code - zelSettings().apiDispatch->zones[z].first);
    if (code >= zelSettings().apiDispatch->zones[z].first && k < zone.size()) zone[k] = h;
}

}  // namespace

// Each channel gets its own table from this call, which returns 1 on a null channel or failed
// allocation and 0 otherwise. The table is attached to apisPort only after it is filled, and the
// command loop checks apisPort before using the heartbeat entry.
int loadMcuProtocolFunction(ApiProtocolHandleinfo *channel) {
    if (channel == nullptr) return 1;
    apisFunctionInfo *t = allocApisFunctionInfo();
    if (t == nullptr) return 1;
    constexpr int upgrade = API_ZONE_MCU_FIRST, info = API_ZONE_MCU_FIRST + 1,
                  setting = API_ZONE_MCU_FIRST + 2;
    t->protocolCameraHeart = mcuProtocolSendHeartBeat;
    put(t->protocolMcuUpgrade, upgrade, API_CMD_OPEN_UPGRADE, mcuProtocolOpenUpgradeResult);
    put(t->protocolMcuUpgrade, upgrade, API_CMD_UPGRADE_TRANSMIT, mcuProtocolTransmit);
    put(t->protocolGetMcuInfo, info, API_CMD_MCU_HEARTBEAT, mcuProtocolHeartbeatResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_SN, mcuProtocolGetSNResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_BARO, mcuProtocolGetBaroDataResult);
    // With the drone layer, attitude and position come from the flight controller instead.
    if (!config.usePsdk) {
        // Without the drone layer, the IMU and GPS answers get handlers here; with it, these two
        // codes get none.
        put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_IMU, mcuProtocolGetEulerAngleResult);
        put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_GPS, mcuProtocolGetGpsDataResult);
    }
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_IRRADIANCE, mcuProtocolGetIrradianceResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_LOG, mcuProtocolGetLogResult);
    put(t->protocolGetMcuInfo, info, API_CMD_GET_MCU_EXP, mcuProtocolGetExpParaResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_SN, mcuProtocolSetSNResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_LED, mcuProtocolSetLedStatusResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_MAG_CALIBRATION, mcuProtocolMagCalibrationResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_SYNC, mcuProtocolSetSyncTypeResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_TRIGGER_TYPE, mcuProtocolSetTriggerTypeResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_PREVIEW_TRIGGER,
        mcuProtocolSetPreviewTriggerResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_DLS_SUBSCRIPTION, mcuProtocolSetDlsSubscriptionResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_CO_SUBSCRIPTION, mcuProtocolSetCoSubscriptionResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SET_MCU_LPM, mcuProtocolSetLpmResult);
    put(t->protocolSetMcuConfig, setting, API_CMD_SEND_MCU_TEMP, mcuProtocolSendImx991Temp);
    channel->apisPort = t;
    return 0;
}

int getCoMcuConnectStatus() {
    return coMcuConnectStatus.load();
}

uint32_t getGpsFixType() {
    // The fix type is read inside a TiffScope, like every other cache read in this file.
    TiffScope cache;
    return peripheralCache.tiff_dls.dls_gps.gps_fixType;
}

uint8_t getDlsStatus() {
    TiffScope cache;
    return peripheralCache.tiff_dls.dlsStatus;
}

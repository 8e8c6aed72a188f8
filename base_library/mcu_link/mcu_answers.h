// The answers both cameras take alike from their microcontrollers: the handlers both handler tables
// carry (each camera defines them under these names) and the steps of those whose bytes, texts and
// cache fields are the same in both, given one camera's links and peripheral cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "logger/logger.h"
#include "mcu_link/mcu_link.h"
#include "upgrade/mcu_upgrade.h"

using ApiProtocolHandleinfo = ApiProtocolHandle;

// Builds one link's handler table into channel->apisPort: 0, or 1 for NULL or no memory.
int loadMcuProtocolFunction(ApiProtocolHandleinfo *channel);

// The text of a log answer: meant to end in a zero, bounded by its payload either way. An empty
// payload may come without a buffer.
inline std::string_view mcuLogText(const uint8_t *data, uint16_t len) {
    if (len == 0) return std::string_view("", 0);
    const char *text = reinterpret_cast<const char *>(data);
    return {text, strnlen(text, len)};
}

// Periodic slot of the table: the heartbeat request, as an answer frame.
void mcuProtocolSendHeartBeat(ApiProtocolHandleinfo *channel);

// Answer handlers (channel, device type of the frame, payload, length). A wrong length or an unknown
// device is logged at level 2 and changes nothing.
void mcuProtocolOpenUpgradeResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolTransmit(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolHeartbeatResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolGetSNResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolGetBaroDataResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolGetEulerAngleResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data,
                                    uint16_t len);
void mcuProtocolGetIrradianceResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data,
                                    uint16_t len);
void mcuProtocolGetGpsDataResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolGetLogResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolSetSNResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolSetLedStatusResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data,
                                   uint16_t len);
void mcuProtocolMagCalibrationResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data,
                                     uint16_t len);
void mcuProtocolSetSyncTypeResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolSetTriggerTypeResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data,
                                     uint16_t len);
void mcuProtocolSetPreviewTriggerResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data,
                                        uint16_t len);
void mcuProtocolSetDlsSubscriptionResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data,
                                         uint16_t len);
void mcuProtocolSetCoSubscriptionResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data,
                                        uint16_t len);
void mcuProtocolSetLpmResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);

// One camera's two links as its answer handlers see them: the frames' device types, each link's
// answer record and heartbeat counter, and the peripheral cache (Cache, the camera's own record) with
// the lock every write of it holds (tiffLock, tiffUnLock).
template <size_t N, typename Cache>
struct McuAnswerLinks {
    uint8_t coType, dlsType;
    McuSyncRecord<N> *co, *dls;
    std::atomic<uint8_t> *coAlive, *dlsAlive;
    Cache *cache;
    void (*lock)();
    void (*unlock)();

    McuSource sourceOf(uint8_t deviceType) const { return mcuSourceOf(deviceType, coType, dlsType); }
    McuSyncRecord<N> *syncOf(McuSource s) const { return s == McuSource::Co ? co : dls; }
};

// Holds a cache lock for a scope.
struct McuCacheScope {
    void (*unlock)();
    McuCacheScope(void (*lock)(), void (*unlockFn)()) : unlock(unlockFn) { lock(); }
    ~McuCacheScope() { unlock(); }
    McuCacheScope(const McuCacheScope &) = delete;
    McuCacheScope &operator=(const McuCacheScope &) = delete;
};

// The steps below are whole answer handlers; cmd is the camera's bit of the request answered.

// Open upgrade: the result byte, from either link.
template <size_t N, typename Cache>
void mcuOpenUpgradeAnswer(const McuAnswerLinks<N, Cache> &l, unsigned cmd, uint8_t deviceType, uint8_t *data,
                          uint16_t len) {
    const McuSource s = l.sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: open upgrade return data length error", s,
                         "MCU: MCU_UPGRADE, unknown device"))
        return;
    mcuSyncUpdate(l.syncOf(s), cmd, data);
    printf("@@@ MCU: MCU_UPGRADE, result = %d\n", data[0]);
}

// Upgrade transmit: the whole payload goes to the upgrade run, whatever its length.
template <size_t N, typename Cache>
void mcuTransmitAnswer(const McuAnswerLinks<N, Cache> &l, unsigned cmd, uint8_t deviceType, uint8_t *data,
                       uint16_t len) {
    const McuSource s = l.sourceOf(deviceType);
    if (mcuAnswerDropped(true, nullptr, s, "MCU: MCU_UPGRADE_TRANSMIT, unknown device")) return;
    sendMcuUpgradeMsgToPipe(data, len);
    mcuSyncUpdate(l.syncOf(s), cmd, nullptr);
}

// Heartbeat: the link's counter back to 255; the DLS's status byte is kept in the cache.
template <size_t N, typename Cache>
void mcuHeartbeatAnswer(const McuAnswerLinks<N, Cache> &l, uint8_t deviceType, uint8_t *data, uint16_t len) {
    const McuSource s = l.sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: heartbeat data length error", s, "MCU: heartbeat, unknown device"))
        return;
    if (s == McuSource::Co) {
        l.coAlive->store(255);
        return;
    }
    l.dlsAlive->store(255);
    McuCacheScope cache(l.lock, l.unlock);
    l.cache->tiff_dls.dlsStatus = data[0];
}

// Barometer: the pressure through the window into the answering device's record, then, with a live
// DLS and a 3D fix, the GPS altitude over both barometric heights.
template <size_t N, typename Cache>
void mcuBaroAnswer(const McuAnswerLinks<N, Cache> &l, unsigned cmd, float (&window)[11], uint8_t deviceType,
                   uint8_t *data, uint16_t len) {
    const McuSource s = l.sourceOf(deviceType);
    if (mcuAnswerDropped(len == sizeof(McuBaroAnswer), "MCU: barometer data length error", s,
                         "MCU: MCU_GET_BARO, unknown device"))
        return;
    const auto a = mcuLoad<McuBaroAnswer>(data);
    const m_baro_info b = mcuBaroInfo(a, mcuBaroWindowPush(window, a.pressure));
    {
        McuCacheScope cache(l.lock, l.unlock);
        (s == McuSource::Co ? l.cache->tiff_comcu.mcu_baro : l.cache->tiff_dls.mcu_baro) = b;
    }
    mcuSyncUpdate(l.syncOf(s), cmd, nullptr);
    McuCacheScope cache(l.lock, l.unlock);
    mcuPreferGpsAltitude(l.cache->tiff_dls.dls_gps, l.dlsAlive->load() != 0, &l.cache->tiff_comcu.mcu_baro,
                         &l.cache->tiff_dls.mcu_baro);
}

// Attitude: roll, pitch and yaw into the answering device's record.
template <size_t N, typename Cache>
void mcuImuAnswer(const McuAnswerLinks<N, Cache> &l, unsigned cmd, uint8_t deviceType, uint8_t *data,
                  uint16_t len) {
    const McuSource s = l.sourceOf(deviceType);
    if (mcuAnswerDropped(len == sizeof(McuImuAnswer), "MCU: imu data length error", s,
                         "MCU: MCU_GET_IMU, unknown device"))
        return;
    const auto a = mcuLoad<McuImuAnswer>(data);
    {
        McuCacheScope cache(l.lock, l.unlock);
        (s == McuSource::Co ? l.cache->tiff_comcu.mcu_imu : l.cache->tiff_dls.mcu_imu) = {a.roll, a.pitch, a.yaw};
    }
    mcuSyncUpdate(l.syncOf(s), cmd, nullptr);
}

// GPS: only the DLS has one; the coprocessor's answer is taken and dropped.
template <size_t N, typename Cache>
void mcuGpsAnswer(const McuAnswerLinks<N, Cache> &l, unsigned cmd, uint8_t deviceType, uint8_t *data,
                  uint16_t len) {
    const McuSource s = l.sourceOf(deviceType);
    if (mcuAnswerDropped(len == sizeof(McuGpsAnswer), "MCU: GPS data length error", s,
                         "MCU: MCU_GET_GPS, unknown device"))
        return;
    if (s != McuSource::Dls) return;
    const m_gps_info g = mcuGpsInfo(mcuLoad<McuGpsAnswer>(data));
    {
        McuCacheScope cache(l.lock, l.unlock);
        l.cache->tiff_dls.dls_gps = g;
    }
    mcuSyncUpdate(l.dls, cmd, nullptr);
}

// LED word: the result byte, from either link.
template <size_t N, typename Cache>
void mcuLedAnswer(const McuAnswerLinks<N, Cache> &l, unsigned cmd, uint8_t deviceType, uint8_t *data,
                  uint16_t len) {
    const McuSource s = l.sourceOf(deviceType);
    if (mcuAnswerDropped(len == 1, "MCU: Set Led Status data length error", s, "MCU: MCU_SET_LED, unknown device"))
        return;
    mcuSyncUpdate(l.syncOf(s), cmd, data);
}

// Magnetometer calibration: status, step and quadrant flags into the answering link's record.
template <size_t N, typename Cache>
void mcuMagAnswer(const McuAnswerLinks<N, Cache> &l, unsigned cmd, uint8_t deviceType, uint8_t *data,
                  uint16_t len) {
    const McuSource s = l.sourceOf(deviceType);
    if (mcuAnswerDropped(len == 5, "MCU: Mag Calibration data length error", s,
                         "MCU: MCU_MAG_CALIBRATION, unknown device"))
        return;
    McuSyncRecord<N> *sync = l.syncOf(s);
    mcuSyncTakeMag(sync, data);
    mcuSyncUpdate(sync, cmd, nullptr);
    kx_printf(KX_LOG_DEBUG, "MCU: device=%d, status=%d, step=%d, msg1=%d, msg2=%d, msg3=%d\n", deviceType, data[0],
              data[1], data[2], data[3], data[4]);
}

// A code whose request the firmware upgrade waits for, and the camera's answer bit of it.
struct McuCodeBit {
    uint8_t code;
    unsigned cmd;
};

// The firmware upgrade's send hook: device 0 is the coprocessor's link, 1 the DLS's, others send
// nothing. A request the upgrade waits for has its answer cleared first; the frame goes out only on an
// open link. Always 0.
template <size_t N, size_t K>
int mcuUpgradeSend(const McuRequestLink<N> &co, const McuRequestLink<N> &dls, const McuCodeBit (&awaited)[K],
                   int device, uint8_t cmdID, void *buf, uint16_t len) {
    if (device != 0 && device != 1) return 0;
    const McuRequestLink<N> &link = device == 0 ? co : dls;
    for (const McuCodeBit &a : awaited)
        if (a.code == cmdID) mcuSyncReset(link.sync, a.cmd);
    if (link.channel != nullptr) mcuLinkSend(link.channel, cmdID, buf, len);
    return 0;
}

// The microcontrollers' answers: the handler table of a DLS or coprocessor link, the answer handlers
// that fill the peripheral cache, the per-link answer tracking (sync records) and the link counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "mcu_link/mcu_link.h"

struct ApiProtocolHandle;
using ApiProtocolHandleinfo = ApiProtocolHandle;

// Bit numbers of a sync record, one per request the camera tracks.
enum mcuProtocolCmd : uint8_t {
    MCU_UPGRADE = 0,
    MCU_UPGRADE_TRANSMIT = 1,
    MCU_GET_SN = 2,
    MCU_GET_BARO = 3,
    MCU_GET_IMU = 4,
    MCU_GET_IRRADIANCE = 5,
    MCU_GET_GPS = 6,
    MCU_GET_LOG = 7,
    MCU_GET_EXP = 8,
    MCU_SET_SN = 9,
    MCU_SET_LED = 10,
    MCU_MAG_CALIBRATION = 11,
    MCU_SET_SYNC = 12,
    MCU_SET_TRIGGER_TYPE = 13,
    MCU_PREVIEW_TRIGGER = 14,
    MCU_DLS_SUBSCRIPTION = 15,
    MCU_CO_SUBSCRIPTION = 16,
    MCU_SET_LPM = 17,
    MCU_GET_TEMP = 18,
    MCU_CMD_NUM = 19,
};

// Request and answer codes of the microcontroller links.
enum mcuApiCmd : uint8_t {
    API_CMD_OPEN_UPGRADE = 0xC0,
    API_CMD_UPGRADE_TRANSMIT = 0xC1,
    API_CMD_MCU_HEARTBEAT = 0xD0,
    API_CMD_GET_MCU_SN = 0xD1,
    API_CMD_GET_MCU_BARO = 0xD2,
    API_CMD_GET_MCU_IMU = 0xD3,
    API_CMD_GET_MCU_IRRADIANCE = 0xD4,
    API_CMD_GET_MCU_GPS = 0xD5,
    API_CMD_GET_MCU_LOG = 0xD6,
    API_CMD_GET_MCU_EXP = 0xD7,
    API_CMD_SET_MCU_SN = 0xE0,
    API_CMD_SET_MCU_LED = 0xE1,
    API_CMD_MAG_CALIBRATION = 0xE2,
    API_CMD_SET_MCU_SYNC = 0xE3,
    API_CMD_SET_MCU_TRIGGER_TYPE = 0xE4,
    API_CMD_SET_MCU_PREVIEW_TRIGGER = 0xE5,
    API_CMD_SET_DLS_SUBSCRIPTION = 0xE6,
    API_CMD_SET_CO_SUBSCRIPTION = 0xE7,
    API_CMD_SET_MCU_LPM = 0xE8,
    API_CMD_SEND_MCU_TEMP = 0xEA,
};

// Request/answer state of one link, one flag bit and result byte per tracked request.
using mcuProtocolSyncStatus = McuSyncRecord<MCU_CMD_NUM>;

extern mcuProtocolSyncStatus dlsSyncStatus;
extern mcuProtocolSyncStatus coSyncStatus;

// 255 on every heartbeat answer of the device. The DLS counter decays in getDLSConnectStatus; the
// coprocessor's never does.
extern std::atomic<uint8_t> dlsConnectStatus;
extern std::atomic<uint8_t> coMcuConnectStatus;

// Stores *resultValue (when not NULL) and then sets bit cmd, under the record's lock.
void updateMcuSyncStatus(mcuProtocolSyncStatus *status, mcuProtocolCmd cmd, const uint8_t *resultValue);
// Clears bit cmd and zeroes its result, under the lock.
void resetMcuSyncStatus(mcuProtocolSyncStatus *status, mcuProtocolCmd cmd);
// The result byte of cmd when its bit is set, else -1 (also for a NULL record or cmd out of range).
int checkMcuSyncStatus(mcuProtocolSyncStatus *status, mcuProtocolCmd cmd);
// Zeroes the magnetometer calibration status, step and every quadrant flag, under the lock.
void resetMcuMagCalibrationStatus(mcuProtocolSyncStatus *status);

// Builds the handler table of one link and stores it in channel->apisPort: 0, or 1 when the table
// cannot be allocated (or channel is NULL). The attitude (0xD3) and GPS (0xD5) slots stay empty while
// config.usePsdk is set, as the drone writes those values then.
int loadMcuProtocolFunction(ApiProtocolHandleinfo *channel);

// Slot 0 of the table: the heartbeat request, 0xD0 with the byte 1, as an answer frame.
void mcuProtocolSendHeartBeat(ApiProtocolHandleinfo *channel);

// Answer handlers: (channel, device type of the frame: 11 coprocessor, 12 DLS, payload, length).
// An answer of the wrong length or from another device is logged and changes nothing.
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
void mcuProtocolGetExpParaResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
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
void mcuProtocolSendImx991Temp(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);

// coMcuConnectStatus as it stands.
int getCoMcuConnectStatus();
// The DLS's GPS fix type and heartbeat status byte, read under tiffLock.
uint32_t getGpsFixType();
uint8_t getDlsStatus();

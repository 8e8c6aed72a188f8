// The microcontrollers' answers: the handler table of a DLS or coprocessor link, the answer handlers
// that fill the peripheral cache, the per-link answer tracking (sync records) and the link counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "mcu_link/mcu_answers.h"  // the handler table and the answer handlers both cameras have
#include "mcu_link/mcu_codes.h"
#include "mcu_link/mcu_link.h"

// Bit numbers of a sync record, one per request the camera tracks: the links' shared ones
// (mcu_link/mcu_codes.h), then this camera's.
enum mcuProtocolCmd : uint8_t {
    MCU_SHARED_SYNC_BITS,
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

// Codes of this camera's DLS alone, beside the links' codes (mcu_link/mcu_codes.h).
enum : uint8_t {
    API_CMD_GET_MCU_EXP = 0xD7,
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

// The record's steps (mcu_link.h) under this camera's names: update stores *resultValue (when not
// NULL) and then sets bit cmd, reset clears the bit and zeroes its result, check gives the result byte
// when the bit is set, else -1 (also for a NULL record or cmd out of range), and the magnetometer reset
// zeroes status, step and every quadrant flag; each under the record's lock.
inline constexpr auto &updateMcuSyncStatus = mcuSyncUpdate<MCU_CMD_NUM>;
inline constexpr auto &resetMcuSyncStatus = mcuSyncReset<MCU_CMD_NUM>;
inline constexpr auto &checkMcuSyncStatus = mcuSyncCheck<MCU_CMD_NUM>;
inline constexpr auto &resetMcuMagCalibrationStatus = mcuSyncResetMag<MCU_CMD_NUM>;

// The handler table (loadMcuProtocolFunction) leaves the attitude (0xD3) and GPS (0xD5) slots empty
// while config.usePsdk is set, as the drone writes those values then. Its heartbeat request is 0xD0
// with the byte 1. Device types of the answers: 11 coprocessor, 12 DLS. Handlers of this camera alone:
void mcuProtocolGetExpParaResult(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);
void mcuProtocolSendImx991Temp(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *data, uint16_t len);

// coMcuConnectStatus as it stands.
int getCoMcuConnectStatus();
// The DLS's GPS fix type and heartbeat status byte, read under tiffLock.
uint32_t getGpsFixType();
uint8_t getDlsStatus();

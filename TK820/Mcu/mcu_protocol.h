// Answers of the coprocessor and the DLS: the per-link answer tracking, the link counters, the
// barometer window, and the handler table that turns answers into the peripheral cache.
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
    MCU_SET_SN = 8,
    MCU_SET_LED = 9,
    MCU_MAG_CALIBRATION = 10,
    MCU_SET_SYNC = 11,
    MCU_SET_TRIGGER_TYPE = 12,
    MCU_PREVIEW_TRIGGER = 13,
    MCU_DLS_SUBSCRIPTION = 14,
    MCU_CO_SUBSCRIPTION = 15,
    MCU_SET_LPM = 16,
    MCU_CMD_NUM = 17,
};

// Code of this camera's heartbeat request, beside the links' codes (mcu_link/mcu_codes.h).
enum : uint8_t { API_CMD_MCU_HEARTBEAT_REQ = 0x00 };

// Request/answer state of one link, one flag bit and result byte per tracked request.
using mcuProtocolSyncStatus = McuSyncRecord<MCU_CMD_NUM>;

// The record's steps (mcu_link.h) under this camera's names: update stores the result (when not NULL)
// and sets the bit, reset clears both, check gives the result or -1 (also for NULL or cmd out of
// range), and the magnetometer reset clears status, step and all 24 quadrant flags; each under the
// record's lock.
inline constexpr auto &updateMcuSyncStatus = mcuSyncUpdate<MCU_CMD_NUM>;
inline constexpr auto &resetMcuSyncStatus = mcuSyncReset<MCU_CMD_NUM>;
inline constexpr auto &checkMcuSyncStatus = mcuSyncCheck<MCU_CMD_NUM>;
inline constexpr auto &resetMcuMagCalibrationStatus = mcuSyncResetMag<MCU_CMD_NUM>;

extern mcuProtocolSyncStatus coSyncStatus;
extern mcuProtocolSyncStatus dlsSyncStatus;

// 255 on every heartbeat answer. Shared by the link threads and the status readers, and the DLS one is
// aged by a read-and-shift that must not lose an answer arriving meanwhile: atomics.
extern std::atomic<uint8_t> coMcuConnectStatus;
extern std::atomic<uint8_t> dlsConnectStatus;

// The barometer window: one ten-entry window shared by both devices, starting from zeros; the newest
// pressure enters at slot 10 and slots 0-9 are averaged. While the links run only baroFilter writes it.
extern float filter_buf[11];
// Pushes pressure into the window and returns the mean of the last ten, under the window's lock.
float baroFilter(float pressure);
// Magnetometer calibration progress counter of getIMUMagCalbStatus.
extern uint8_t calibLoop;

// The heartbeat request of this camera's table (mcuProtocolSendHeartBeat) is 0x00 with {1, 0, 0, 0, 0}.

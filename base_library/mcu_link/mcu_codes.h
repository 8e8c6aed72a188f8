// Command codes of the microcontroller links, and the sync-record bits of the requests both cameras
// track alike. Both cameras' coprocessor and DLS firmwares speak the same list and answer each request
// with a frame of its code; each camera adds the codes and bits only it uses.
#pragma once

#include <cstdint>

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
    API_CMD_SET_MCU_SN = 0xE0,
    API_CMD_SET_MCU_LED = 0xE1,
    API_CMD_MAG_CALIBRATION = 0xE2,
    API_CMD_SET_MCU_SYNC = 0xE3,
    API_CMD_SET_MCU_TRIGGER_TYPE = 0xE4,
    API_CMD_SET_MCU_PREVIEW_TRIGGER = 0xE5,
    API_CMD_SET_DLS_SUBSCRIPTION = 0xE6,
    API_CMD_SET_CO_SUBSCRIPTION = 0xE7,
    API_CMD_SET_MCU_LPM = 0xE8,
};

// Sync-record bits 0-7, the requests both firmwares answer alike, numbered alike on both cameras. Each
// camera's mcuProtocolCmd opens with them and numbers its own requests from 8, so that its bits stay one
// type (a table or list of bits mixes both kinds).
#define MCU_SHARED_SYNC_BITS                                                                      \
    MCU_UPGRADE = 0, MCU_UPGRADE_TRANSMIT = 1, MCU_GET_SN = 2, MCU_GET_BARO = 3, MCU_GET_IMU = 4, \
    MCU_GET_IRRADIANCE = 5, MCU_GET_GPS = 6, MCU_GET_LOG = 7

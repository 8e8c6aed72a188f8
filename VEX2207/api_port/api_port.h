// The external API command set of the hyperspectral camera: its command codes, the handler table
// and the handlers. The production table installs five of these handlers as they are; the API port
// server that would install the whole table is not started in this program.
#pragma once

#include <cstdint>

#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_commands.h"  // the codes and handlers both cameras have
#include "api_protocol/api_protocol.h"
#include "production/production_records.h"

// Codes of this camera alone, beside the shared list (the production zone's codes are
// production_cmd_code).
enum : uint8_t {
    API_CMD_GET_CAMERA_GPS_INFO = 0x08,
    API_CMD_GET_CAMERA_POS_INFO = 0x09,
};

// Heartbeat payload (command 0x00), little-endian.
struct __attribute__((packed)) apiHeartBeatInfo {
    char serial[12];     // productID
    uint16_t status;     // device-state word
    uint16_t boardTemp;  // degrees x 100
    uint32_t flags;      // API_HEART_FLAG_* bits, gpuType in bits 24-31
};
static_assert(sizeof(apiHeartBeatInfo) == 20);

// Capture-mode request and reply (command 0x21): the mode and four parameter words whose meaning
// depends on it (timer: words 2 and 3, interval in seconds and minimum altitude; external: word 0 the
// trigger type as int32, word 1 the PWM threshold; overlap: word 0 the flight altitude, word 1 the
// overlap rate).
struct __attribute__((packed)) apiCaptureModeInfo {
    int32_t mode;
    uint32_t word[4];
};
static_assert(sizeof(apiCaptureModeInfo) == 20);

// The factory defaults of command 0x10 (also the web page's factory reset): start mode, trigger mode,
// picture format and sync signal, the product and user-server addresses and the three ports, each in
// config and stored.
void setCameraDefaults();

// Builds the API table (heartbeat slot and every handler below) into channel->apisPort: the channel,
// or NULL when the table cannot be allocated (or channel is NULL).
ApiProtocolHandleinfo *loadApisProtocolFunction(ApiProtocolHandleinfo *channel);

// Handlers, the shared ones (api_commands.h) included. Each answers under its own command code
// through the channel's answer-frame sender; a request of the wrong length is answered with 0 (zeros
// where the answer is longer) and changes nothing.
void protocolGetCameraGpsInfo(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetCameraPosInfo(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetRenderingSolution(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetVideoBitRate(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);

// The smallest external position record (command 0x41): int32 longitude and latitude x 1e7 at
// offsets 12 and 16 and the int32 altitude at 20; offsets 0-11 are not read.
constexpr uint16_t API_GPS_RECORD_MIN = 24;

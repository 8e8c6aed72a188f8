// The API port's command set: the handler table of the API channel and the handlers that answer the
// host's commands, all run on the port's worker thread, and the request and answer records they use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api_protocol/api_commands.h"  // the codes and handlers both cameras have

// Command codes of this camera alone. SET_CAMERA_CH, SET_LANGUAGE and CAPTURE_CALIB_PLATE have no
// handler: the camera ignores them.
enum : uint8_t {
    API_CMD_GET_MODULE_SN = 0x07,
    API_CMD_GET_CAMERA_LOCATION = 0x08,
    API_CMD_SET_CAMERA_CH = 0x12,
    API_CMD_SET_PIC_FORMAT = 0x13,
    API_CMD_SET_LANGUAGE = 0x14,
    API_CMD_SET_WORK_MODE = 0x15,
    API_CMD_SET_RECORD = 0x25,
    API_CMD_SET_CAM_ZOOM = 0x26,
    API_CMD_SET_CAM_COLOUR = 0x29,
    API_CMD_IMAGE_TRANSMIT = 0x50,
    API_CMD_NET_PREVIEW = 0x51,
    API_CMD_HDMI_CONTROL = 0x52,
    API_CMD_CAPTURE_CALIB_PLATE = 0x95,
    API_CMD_INPUT_MSG = 0x96,
};

// Grey-board capture as the host reads it (0x22 with 0xFF): the capture module's failure states
// shifted by two, so that 0 to 3 say standby, waiting and success.
enum api_grey_state : uint8_t {
    API_GREY_STANDBY = 0,
    API_GREY_WAIT = 2,
    API_GREY_SUCCESS = 3,
    API_GREY_QR1_FAILED = 4,
    API_GREY_QR2_FAILED = 5,
    API_GREY_POSITIONING_FAILED = 6,
    API_GREY_TIMEOUT_FAILED = 7,
};

// Heartbeat payload, sent with code 0x00.
struct __attribute__((packed)) apiHeartBeatInfo {
    char productID[12];
    uint16_t cameraStatus;
    int16_t pcbTemperature;  // degrees C x 100
    uint32_t flags;          // API_HEART_FLAG_ bits, GPU kernel in bits 24-31
};
static_assert(sizeof(apiHeartBeatInfo) == 20 && offsetof(apiHeartBeatInfo, flags) == 16);

// Capture mode (0x21 request and answer). word[0] is the external trigger type (uint32) or, in
// overlap mode, the flight altitude; word[1] the PWM threshold or the overlap rate; word[2] the
// timer interval; word[3] the minimum valid altitude. The floats travel as their bits.
struct __attribute__((packed)) apiCaptureModeInfo {
    uint32_t mode;
    uint32_t word[4];
};
static_assert(sizeof(apiCaptureModeInfo) == 20);

// Position from the host (0x41); a shorter request reads zeros for the fields it lacks.
struct __attribute__((packed)) apiGpsRawInfo {
    uint8_t reserved[8];
    int32_t fixType;
    int32_t longitude;  // 1e-7 degree
    int32_t latitude;
    int32_t altitude;
    float pdop;  // also the HDOP
    float vdop;
    float velocity;
    int32_t satellites;
};
static_assert(sizeof(apiGpsRawInfo) == 40 && offsetof(apiGpsRawInfo, satellites) == 36);

// Time from the host (0x43).
struct __attribute__((packed)) apiTimeSyncInfo {
    uint16_t year, month, day, hour, minute, second;
};
static_assert(sizeof(apiTimeSyncInfo) == 12);

// One record of the host's external instrument (0x96), appended to "ExternalMsg.txt".
struct __attribute__((packed)) InputMsg {
    uint64_t ts;
    float rs_avg_volt;
    float acs_avg_volt;
    float ant_avg_volt;
    float det_temp;
    float rs_temp;
    float acs_temp;
    float ant_temp;
    float cbl_temp;
    float rs_volt_std;
    float acs_volt_std;
    float ant_volt_std;
    uint64_t subsamples;
    uint64_t intg_time;
    uint64_t total_time;
    uint64_t msg_index;
};
static_assert(sizeof(InputMsg) == 84 && offsetof(InputMsg, subsamples) == 52);

// Last value set through 0x26, 0 at start.
extern int zoomValueTemp;

// Builds the handler table (heartbeat slot and command zones) and stores it in channel->apisPort;
// on allocation failure the channel keeps no table. NULL is ignored.
void loadApisProtocolFunction(ApiProtocolHandleinfo *channel);

// Handlers, the shared ones (api_commands.h) included: each answers on the channel with a frame of
// its own code (0x00 excepted); a payload shorter than its record reads zeros past its end. Departures
// from the plain reading, for reasons given at their definitions: 0x08 rounds degrees x 1e7 to the
// nearest unit; 0x41 saturates the host's DOPs into their 16-bit fields; 0x01, 0x02, 0x05 and 0x06
// copy and print at most their fields' widths; 0x96 writes nothing without a picture folder and still
// answers 1.
void protocolGetCameraModuleSN(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolGetCameraLocation(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraPic(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraWorkMode(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraRec(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraZoom(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraColour(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraPallet(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetImageTransmit(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraNetStream(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraHdmi(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCodeRate(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolInputMsg(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);

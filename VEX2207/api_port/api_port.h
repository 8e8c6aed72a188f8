// The external API command set of the hyperspectral camera: its command codes, the handler table
// and the handlers. The production table installs five of these handlers as they are; the API port
// server that would install the whole table is not started in this program.
#pragma once

#include <cstdint>

#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_protocol.h"
#include "production/production_records.h"

// The program's command list (the production zone's codes are production_cmd_code). A gap in the
// numbers is a code without a command.
enum api_cmd_type : uint8_t {
    API_CMD_HEART = 0x00,
    API_CMD_GET_CAMERA_SN = 0x01,
    API_CMD_GET_CAMERA_VER = 0x02,
    API_CMD_GET_STORAGE_INFO = 0x03,
    API_CMD_GET_BAND_INFO = 0x04,
    API_CMD_GET_DLS_SN = 0x05,
    API_CMD_GET_DLS_VER = 0x06,
    API_CMD_GET_CAMERA_GPS_INFO = 0x08,
    API_CMD_GET_CAMERA_POS_INFO = 0x09,
    API_CMD_SET_CAM_DEF = 0x10,
    API_CMD_FORMAT_STORAGE = 0x11,
    API_CMD_CAM_TAKEPIC = 0x20,
    API_CMD_SET_CAPTURE_MODE = 0x21,
    API_CMD_SET_SHOOTING_GRAY = 0x22,
    API_CMD_SET_EXPOSURE_MODE = 0x23,
    API_CMD_SET_GAIN_TIME = 0x24,
    API_CMD_SET_CAM_OSD = 0x27,
    API_CMD_SET_CAM_INDEX = 0x28,
    API_CMD_SET_CAM_PALLET = 0x2A,
    API_CMD_SET_GREYBOARD_REF = 0x2B,
    API_CMD_SET_GPS_MODE = 0x40,
    API_CMD_SET_GPS_RAW = 0x41,
    API_CMD_SET_POSITION = 0x42,
    API_CMD_TIME_SYNC = 0x43,
    API_CMD_SET_TRANSMIT_TAG = 0x53,
    API_CMD_GET_TRANSMIT_TAG = 0x54,
    API_CMD_SET_VIDEO_BITRATE = 0x55,
    API_CMD_SET_VIDEO_RESOLUTION = 0x56,
    API_CMD_SET_API_NET_IP = 0x80,
    API_CMD_SET_USER_DEVIEC_IP = 0x81,
    API_CMD_SET_EXTEND_NET_IP = 0x82,
    API_CMD_SET_API_NET_PORT = 0x83,
    API_CMD_SHELL_REBOOT = 0x90,
    API_CMD_SHELL_SYNC = 0x91,
    API_CMD_SET_CAMERA_LPM = 0x92,
    API_CMD_SET_CAPTURE_TASK = 0x93,
    API_CMD_DEL_UPGRADE_FILE = 0x94,
};

// Heartbeat payload (command 0x00), little-endian.
struct __attribute__((packed)) apiHeartBeatInfo {
    char serial[12];     // productID
    uint16_t status;     // device-state word
    uint16_t boardTemp;  // degrees x 100
    uint32_t flags;      // API_HEART_FLAG_* bits, gpuType in bits 24-31
};
static_assert(sizeof(apiHeartBeatInfo) == 20);

constexpr uint32_t API_HEART_FLAG_JPEG = 1u << 0;  // photoFormat & 1
constexpr uint32_t API_HEART_FLAG_HDMI = 1u << 1;
constexpr uint32_t API_HEART_FLAG_OSD = 1u << 2;
constexpr uint32_t API_HEART_FLAG_LINK_PIC = 1u << 3;
constexpr uint32_t API_HEART_FLAG_H264 = 1u << 4;
constexpr uint32_t API_HEART_FLAG_MP4 = 1u << 5;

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

// Slot 0: the periodic heartbeat, sent as command 0x00.
void protocolSendHeartBeat(ApiProtocolHandleinfo *channel);

// Handlers. Each answers under its own command code through the channel's answer-frame sender; a
// request of the wrong length is answered with 0 (zeros where the answer is longer) and changes
// nothing.
void protocolHandleHeartBeat(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetCameraSn(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetCameraVer(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetCameraSD(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetCameraWaveBand(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetDlsSn(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetDlsVersion(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetCameraGpsInfo(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetCameraPosInfo(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetCameraDef(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolCameraStorageFormat(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolCameraShoot(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetCameraTriMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetShootingGray(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetCameraExposureMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetCameraGainTime(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetCameraOsd(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetCameraIndex(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetRenderingSolution(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetGreyBoardRef(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetGpsMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetGpsData(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetPositionInfo(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolTimeSync(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolGetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetVideoBitRate(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetVideoResolution(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetCameraIp(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetUserDeviceIp(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetUsbNetIp(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetNetPort(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolShellReboot(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolShellSync(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetCameraLPM(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetCameraCaptureTask(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolDeleteUpgradeFile(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);

// The smallest external position record (command 0x41): int32 longitude and latitude x 1e7 at
// offsets 12 and 16 and the int32 altitude at 20; offsets 0-11 are not read.
constexpr uint16_t API_GPS_RECORD_MIN = 24;

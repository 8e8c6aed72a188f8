// The API command list as both cameras answer it: the codes they share, the heartbeat's flag bits,
// and the handlers both tables carry (each camera defines them, with its own globals and texts).
// Codes and handlers of one camera alone stay in that camera's header.
#pragma once

#include <cstdint>

#include "api_protocol/api_cmd_dispatch.h"

// A gap in the numbers is a code with a command of one camera only, or none.
enum api_cmd_code : uint8_t {
    // The enum is based on uint8_t, so every code fits the frame's one-byte command field. Within
    // a zone, a code's slot is the code minus the zone's first code: if a zone began at 0x20,
    // API_CMD_SET_CAM_INDEX (0x28) would take slot 8.
    API_CMD_HEART = 0x00,
    API_CMD_GET_CAMERA_SN = 0x01,
    API_CMD_GET_CAMERA_VER = 0x02,
    API_CMD_GET_STORAGE_INFO = 0x03,
    API_CMD_GET_BAND_INFO = 0x04,
    API_CMD_GET_DLS_SN = 0x05,
    API_CMD_GET_DLS_VER = 0x06,
    // Codes 0x07 to 0x0F have no shared command, so their slots stay empty unless a camera's own
    // list fills them.
    API_CMD_SET_CAM_DEF = 0x10,
    API_CMD_FORMAT_STORAGE = 0x11,
    API_CMD_CAM_TAKEPIC = 0x20,
    API_CMD_SET_CAPTURE_MODE = 0x21,
    API_CMD_SET_SHOOTING_GRAY = 0x22,
    API_CMD_SET_EXPOSURE_MODE = 0x23,
    API_CMD_SET_GAIN_TIME = 0x24,
    API_CMD_SET_CAM_OSD = 0x27,
    API_CMD_SET_CAM_INDEX = 0x28,
    // API_CMD_SET_CAM_PALLET has no entry in apiSharedHandlers, so its slot stays empty unless the
    // camera's own list installs one.
    API_CMD_SET_CAM_PALLET = 0x2A,
    API_CMD_SET_GREYBOARD_REF = 0x2B,
    API_CMD_SET_GPS_MODE = 0x40,
    API_CMD_SET_GPS_RAW = 0x41,
    API_CMD_SET_POSITION = 0x42,
    API_CMD_TIME_SYNC = 0x43,
    API_CMD_SET_TRANSMIT_TAG = 0x53,
    API_CMD_GET_TRANSMIT_TAG = 0x54,
    // API_CMD_SET_VIDEO_BITRATE has no entry in apiSharedHandlers either; only 0x56 gets a shared
    // handler.
    API_CMD_SET_VIDEO_BITRATE = 0x55,
    API_CMD_SET_VIDEO_RESOLUTION = 0x56,
    API_CMD_SET_API_NET_IP = 0x80,
    // The name is used as it stands; the shared handler for this code is protocolSetUserDeviceIp.
    API_CMD_SET_USER_DEVIEC_IP = 0x81,
    API_CMD_SET_EXTEND_NET_IP = 0x82,
    API_CMD_SET_API_NET_PORT = 0x83,
    // These codes are answered only if they fall within a plain zone, because installApiHandler
    // drops codes in microcontroller zones.
    API_CMD_SHELL_REBOOT = 0x90,
    API_CMD_SHELL_SYNC = 0x91,
    API_CMD_SET_CAMERA_LPM = 0x92,
    API_CMD_SET_CAPTURE_TASK = 0x93,
    API_CMD_DEL_UPGRADE_FILE = 0x94,
};

// Bits of the heartbeat's flags word; the GPU kernel goes in bits 24-31.
constexpr uint32_t API_HEART_FLAG_JPEG = 1u << 0;  // the picture-format setting's bit 0
// Each flag is its own bit, so they combine by OR: HDMI together with H264 gives 0x12, and JPEG
// together with OSD gives 0x05.
constexpr uint32_t API_HEART_FLAG_HDMI = 1u << 1;
constexpr uint32_t API_HEART_FLAG_OSD = 1u << 2;
constexpr uint32_t API_HEART_FLAG_LINK_PIC = 1u << 3;
constexpr uint32_t API_HEART_FLAG_H264 = 1u << 4;
// Bits 6 to 23 are not defined here; bits 24 to 31 carry the GPU kernel as described above.
constexpr uint32_t API_HEART_FLAG_MP4 = 1u << 5;

// The periodic slot: sends the heartbeat (code 0x00).
void protocolSendHeartBeat(ApiProtocolHandleinfo *channel);

// Handlers of the codes both cameras answer; each camera's header says how its own ones behave.
void protocolHandleHeartBeat(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
// Every handler below has the apiCmdHandler signature, which lets it sit in apiSharedHandlers. The
// dispatcher passes it the frame's data and length, not the command code.
void protocolGetCameraSn(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolGetCameraVer(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolGetCameraSD(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolGetCameraWaveBand(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolGetDlsSn(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolGetDlsVersion(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraDef(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolCameraStorageFormat(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolCameraShoot(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraTriMode(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
// Installed for API_CMD_SET_SHOOTING_GRAY; the grey-board reference code 0x2B has its own handler,
// protocolSetGreyBoardRef.
void protocolSetShootingGray(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraExposureMode(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraGainTime(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraOsd(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraIndex(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetGreyBoardRef(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetGpsMode(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetGpsData(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetPositionInfo(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolTimeSync(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolGetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
// Installed for code 0x56 only.
void protocolSetVideoResolution(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraIp(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetUserDeviceIp(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
// Installed for API_CMD_SET_EXTEND_NET_IP (0x82), despite its name.
void protocolSetUsbNetIp(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetNetPort(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolShellReboot(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolShellSync(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraLPM(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraCaptureTask(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
// This is the last shared slot. Every handler declared here has exactly one entry in
// apiSharedHandlers, except protocolSendHeartBeat, which fits the heartbeat slot's signature
// instead.
void protocolDeleteUpgradeFile(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);

// The slots of those handlers, which both tables install as they are.
inline constexpr ApiHandlerSlot apiSharedHandlers[] = {
    {API_CMD_HEART, protocolHandleHeartBeat},
    {API_CMD_GET_CAMERA_SN, protocolGetCameraSn},
    {API_CMD_GET_CAMERA_VER, protocolGetCameraVer},
    {API_CMD_GET_STORAGE_INFO, protocolGetCameraSD},
    {API_CMD_GET_BAND_INFO, protocolGetCameraWaveBand},
    {API_CMD_GET_DLS_SN, protocolGetDlsSn},
    {API_CMD_GET_DLS_VER, protocolGetDlsVersion},
    {API_CMD_SET_CAM_DEF, protocolSetCameraDef},
    {API_CMD_FORMAT_STORAGE, protocolCameraStorageFormat},
    {API_CMD_CAM_TAKEPIC, protocolCameraShoot},
    {API_CMD_SET_CAPTURE_MODE, protocolSetCameraTriMode},
    {API_CMD_SET_SHOOTING_GRAY, protocolSetShootingGray},
    {API_CMD_SET_EXPOSURE_MODE, protocolSetCameraExposureMode},
    {API_CMD_SET_GAIN_TIME, protocolSetCameraGainTime},
    {API_CMD_SET_CAM_OSD, protocolSetCameraOsd},
    {API_CMD_SET_CAM_INDEX, protocolSetCameraIndex},
    {API_CMD_SET_GREYBOARD_REF, protocolSetGreyBoardRef},
    {API_CMD_SET_GPS_MODE, protocolSetGpsMode},
    {API_CMD_SET_GPS_RAW, protocolSetGpsData},
    {API_CMD_SET_POSITION, protocolSetPositionInfo},
    {API_CMD_TIME_SYNC, protocolTimeSync},
    {API_CMD_SET_TRANSMIT_TAG, protocolSetImageTransmitTag},
    {API_CMD_GET_TRANSMIT_TAG, protocolGetImageTransmitTag},
    {API_CMD_SET_VIDEO_RESOLUTION, protocolSetVideoResolution},
    {API_CMD_SET_API_NET_IP, protocolSetCameraIp},
    {API_CMD_SET_USER_DEVIEC_IP, protocolSetUserDeviceIp},
    {API_CMD_SET_EXTEND_NET_IP, protocolSetUsbNetIp},
    {API_CMD_SET_API_NET_PORT, protocolSetNetPort},
    {API_CMD_SHELL_REBOOT, protocolShellReboot},
    {API_CMD_SHELL_SYNC, protocolShellSync},
    {API_CMD_SET_CAMERA_LPM, protocolSetCameraLPM},
    {API_CMD_SET_CAPTURE_TASK, protocolSetCameraCaptureTask},
    {API_CMD_DEL_UPGRADE_FILE, protocolDeleteUpgradeFile},
};

// The API port's command set: the handler table of the API channel and the handlers that answer the
// host's commands, all run on the port's worker thread.
#pragma once

struct ApiProtocolHandle;
using ApiProtocolHandleinfo = ApiProtocolHandle;

// Builds the handler table (heartbeat slot and command zones) and stores it in channel->apisPort;
// on allocation failure the channel keeps no table. NULL is ignored.
void loadApisProtocolFunction(ApiProtocolHandleinfo *channel);

#include <cstdint>

// Handlers of the API command set that the production table serves as well (codes 0x01, 0x04,
// 0x50-0x54, 0x90, 0x91); each answers with a frame of its own code.
void protocolGetCameraSn(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolGetCameraWaveBand(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetImageTransmit(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraNetStream(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraHdmi(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolGetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolShellReboot(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolShellSync(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);

// Handler tables of the framed protocol and the dispatcher that routes a received command code into
// them: a heartbeat slot and twelve command zones, each zone as long as the program's command list
// makes it (95 slots in TK820, 101 in VEX2207).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

struct ApiProtocolHandle;
using ApiProtocolHandleinfo = ApiProtocolHandle;

// One command zone of a handler table: codes first to end - 1 have slots; the END code has none.
struct ApiZoneRange {
    uint8_t first;
    uint8_t end;
};

// Zones of every handler table, in table order: camera information, camera configuration, capture
// control, external data, transmission control, production, network, extended functions, then the
// four microcontroller zones (upgrade, information, configuration, extensions).
constexpr int API_ZONE_COUNT = 12;
constexpr int API_ZONE_MCU_FIRST = 8;

// The command zones of the program's handler tables (the END codes of its command list).
struct ApiDispatchDef {
    ApiZoneRange zones[API_ZONE_COUNT];
};

// Slot of the first eight zones, and of the four microcontroller zones, which also receive byte 5
// of the frame (the sender's device type).
using apiCmdHandler = void (*)(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
using apiMcuCmdHandler = void (*)(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t *dataBuf,
                                  uint16_t dataLen);

// One channel's handler table. Slot k of a zone serves the zone's first code plus k; an empty slot
// makes the command a no-op. Built once before the channel's reader starts, only read afterwards.
struct apisFunctionInfo {
    void (*protocolCameraHeart)(ApiProtocolHandleinfo *channel);  // called by the worker's own timer
    std::span<apiCmdHandler> protocolCameraInfo;
    std::span<apiCmdHandler> protocolCameraPara;
    std::span<apiCmdHandler> protocolCapturePara;
    std::span<apiCmdHandler> protocolExternalData;
    std::span<apiCmdHandler> protocolTransmitControl;
    std::span<apiCmdHandler> protocolProduction;
    std::span<apiCmdHandler> protocolNetPara;
    std::span<apiCmdHandler> protocolExtendFunction;
    std::span<apiMcuCmdHandler> protocolMcuUpgrade;
    std::span<apiMcuCmdHandler> protocolGetMcuInfo;
    std::span<apiMcuCmdHandler> protocolSetMcuConfig;
    std::span<apiMcuCmdHandler> protocolMcuExtensions;
};

// A table with every slot empty, its zones sized by the program's settings in force; one heap block.
// NULL when memory runs out.
apisFunctionInfo *allocApisFunctionInfo();

// Frees a table from allocApisFunctionInfo. The programs keep theirs for the run; tests free them.
void freeApisFunctionInfo(apisFunctionInfo *table);

// Puts handler into the slot of code in a table of the program's layout; a NULL table, and codes
// outside the first eight zones, are ignored.
void installApiHandler(apisFunctionInfo *table, uint8_t code, apiCmdHandler handler);

// One entry of a program's list of handlers to install.
struct ApiHandlerSlot {
    uint8_t code;
    apiCmdHandler handler;
};
void installApiHandlers(apisFunctionInfo *table, std::span<const ApiHandlerSlot> slots);

// Answers cmd with len bytes of buf through the channel's answer-frame sender; nothing for NULL.
void apiReply(ApiProtocolHandleinfo *channel, uint8_t cmd, const void *buf, uint16_t len);
void apiReplyByte(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t value);

// Answers cmd with a fixed-width text field (a serial or a version, which need not end in a zero byte)
// and returns the bytes sent, for the handler's own line: one copy, so that both show the same text.
template <size_t N>
std::array<char, N> apiReplyField(ApiProtocolHandleinfo *channel, uint8_t cmd, const char (&field)[N]) {
    std::array<char, N> copy;
    memcpy(copy.data(), field, N);
    apiReply(channel, cmd, copy.data(), N);
    return copy;
}

// Every channel's apiCmdParseCallBack: finds the zone of cmd in the program's layout and calls its
// zone function. Codes in no zone, END codes, a channel without table and empty slots do nothing.
void apiCmdMsgHandle(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                     uint16_t dataLen);

// Zone functions: call the slot cmd minus the zone's first code when cmd lies in the zone and the
// slot holds a handler; otherwise nothing.
void apiCmdGetCameraInfo(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen);
void apiCmdSetCameraConfig(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen);
void apiCmdTriggerControl(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen);
void apiCmdGetExternalData(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen);
void apiCmdTransmitControl(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen);
void apiCmdProduction(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen);
void apiCmdSetNetPara(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen);
void apiCmdExtendFunction(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen);
void apiCmdMcuUpgrade(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                      uint16_t dataLen);
void apiCmdGetMcuInfo(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                      uint16_t dataLen);
void apiCmdSetMcuConfig(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                        uint16_t dataLen);
void apiCmdMcuExtensions(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                         uint16_t dataLen);

// Command-zone dispatch: the zone bounds come from the program's settings, the slot counts from the
// table itself, so a code is never looked up outside the table it was built with.
#include "api_protocol/api_cmd_dispatch.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "api_protocol/api_protocol.h"
#include "util/program_settings.h"

namespace {

using CmdZone = std::span<apiCmdHandler> apisFunctionInfo::*;
using McuZone = std::span<apiMcuCmdHandler> apisFunctionInfo::*;

// Member pointers in the field order of apisFunctionInfo, so entry z names the span of zone z.
// Both allocApisFunctionInfo and slotOf size and read that span from zones[z] of the settings, so
// this order must match the zone order there.
constexpr CmdZone kCmdZones[API_ZONE_MCU_FIRST] = {
    &apisFunctionInfo::protocolCameraInfo,      &apisFunctionInfo::protocolCameraPara,
    &apisFunctionInfo::protocolCapturePara,     &apisFunctionInfo::protocolExternalData,
    &apisFunctionInfo::protocolTransmitControl, &apisFunctionInfo::protocolProduction,
    &apisFunctionInfo::protocolNetPara,         &apisFunctionInfo::protocolExtendFunction,
};
// Indexed by zone minus API_ZONE_MCU_FIRST: zone 8 is protocolMcuUpgrade and zone 11 is
// protocolMcuExtensions.
constexpr McuZone kMcuZones[API_ZONE_COUNT - API_ZONE_MCU_FIRST] = {
    &apisFunctionInfo::protocolMcuUpgrade,
    &apisFunctionInfo::protocolGetMcuInfo,
    &apisFunctionInfo::protocolSetMcuConfig,
    &apisFunctionInfo::protocolMcuExtensions,
};

// A zone whose end is not above its first gets no slots rather than a wrapped count. For example,
// first 0x20 and end 0x2C give 12 slots, and first 0x30 with end 0x30 gives 0.
size_t zoneSlots(const ApiZoneRange &z) {
    return z.end > z.first ? static_cast<size_t>(z.end - z.first) : 0;
}

// The slot of cmd in zone z of the channel's table, or NULL.
template <typename Handler>
Handler slotOf(ApiProtocolHandleinfo *channel, int z, std::span<Handler> apisFunctionInfo::*zone,
               uint8_t cmd) {
    // A missing channel or table makes the command a no-op; the callers then call nothing.
    if (channel == nullptr || channel->apisPort == nullptr) return nullptr;
    const ApiZoneRange &range = zelSettings().apiDispatch->zones[z];
    // The check above makes cmd - first non-negative. The span-size check on k still bounds the
    // lookup by the slots this table was actually given.
    if (cmd < range.first || cmd >= range.end) return nullptr;
    const std::span<Handler> slots = channel->apisPort->*zone;
    const size_t k = static_cast<size_t>(cmd - range.first);
    return k < slots.size() ? slots[k] : nullptr;
}

// Runs the handler only when the slot is filled. The code itself is not passed on, since the slot
// position already encodes it.
void callCmd(int z, ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen) {
    if (apiCmdHandler h = slotOf(channel, z, kCmdZones[z], cmd)) h(channel, dataBuf, dataLen);
}

// z must be 8 to 11, because it is shifted into kMcuZones. Only the fixed calls below use it, each
// with a constant in that range.
void callMcu(int z, ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
             uint16_t dataLen) {
    if (apiMcuCmdHandler h = slotOf(channel, z, kMcuZones[z - API_ZONE_MCU_FIRST], cmd))
        h(channel, deviceType, dataBuf, dataLen);
}

}  // namespace

// Works in two passes over the same zone bounds: it counts the slots, then carves them out of one
// block. The block holds the struct, then all plain slots, then all microcontroller slots. With 95
// slots in total, the block is sizeof(apisFunctionInfo) + 95 pointer sizes.
apisFunctionInfo *allocApisFunctionInfo() {
    const ZelProgramSettings &s = zelSettings();
    size_t cmdSlots = 0, mcuSlots = 0;
    for (int z = 0; z < API_ZONE_COUNT; ++z)
        (z < API_ZONE_MCU_FIRST ? cmdSlots : mcuSlots) += zoneSlots(s.apiDispatch->zones[z]);
    // These asserts let the slots start right after the struct, correctly aligned. They also let
    // one pointer size price both slot kinds in the malloc below.
    static_assert(sizeof(apisFunctionInfo) % alignof(apiCmdHandler) == 0);
    static_assert(sizeof(apiCmdHandler) == sizeof(apiMcuCmdHandler) &&
                  alignof(apiCmdHandler) == alignof(apiMcuCmdHandler));
    void *raw = malloc(sizeof(apisFunctionInfo) + (cmdSlots + mcuSlots) * sizeof(apiCmdHandler));
    if (raw == nullptr) return nullptr;
    // Value-initialisation leaves the heartbeat pointer null and every span empty until the loop
    // below fills them in.
    auto *table = new (raw) apisFunctionInfo{};
    auto *cmd = reinterpret_cast<apiCmdHandler *>(table + 1);
    // Value-constructed function pointers are null, which is how an empty slot becomes a no-op in
    // slotOf.
    std::uninitialized_value_construct_n(cmd, cmdSlots);
    auto *mcu = reinterpret_cast<apiMcuCmdHandler *>(cmd + cmdSlots);
    std::uninitialized_value_construct_n(mcu, mcuSlots);
    // Hands out consecutive runs in the same zone order used for counting. The cmd cursor
    // therefore ends exactly where the microcontroller slots begin, and mcu ends at the block's
    // end.
    for (int z = 0; z < API_ZONE_COUNT; ++z) {
        const size_t n = zoneSlots(s.apiDispatch->zones[z]);
        if (z < API_ZONE_MCU_FIRST) {
            table->*kCmdZones[z] = std::span<apiCmdHandler>(cmd, n);
            cmd += n;
        } else {
            table->*kMcuZones[z - API_ZONE_MCU_FIRST] = std::span<apiMcuCmdHandler>(mcu, n);
            mcu += n;
        }
    }
    return table;
}

// Pairs the placement new with its destructor, then releases the block with free because it came
// from malloc.
void freeApisFunctionInfo(apisFunctionInfo *table) {
    if (table == nullptr) return;
    table->~apisFunctionInfo();
    free(table);
}

// The first plain zone that holds the code and has a slot for it wins. Codes in the
// microcontroller zones, or in no zone, are dropped silently, because their slot type differs.
// Installing a code again overwrites its earlier handler.
void installApiHandler(apisFunctionInfo *table, uint8_t code, apiCmdHandler handler) {
    if (table == nullptr) return;
    const ApiDispatchDef &layout = *zelSettings().apiDispatch;
    for (int z = 0; z < API_ZONE_MCU_FIRST; ++z) {
        const ApiZoneRange &r = layout.zones[z];
        const std::span<apiCmdHandler> slots = table->*kCmdZones[z];
        if (code >= r.first && code < r.end && static_cast<size_t>(code - r.first) < slots.size()) {
            slots[code - r.first] = handler;
            return;
        }
    }
}

// Installs in list order, so a later entry for the same code replaces an earlier one. A camera
// list installed after apiSharedHandlers can therefore override a shared handler.
void installApiHandlers(apisFunctionInfo *table, std::span<const ApiHandlerSlot> slots) {
    for (const ApiHandlerSlot &s : slots) installApiHandler(table, s.code, s.handler);
}

// const_cast is needed because the sender's pointer parameter is not const. A channel with no
// sender makes the reply a no-op.
void apiReply(ApiProtocolHandleinfo *channel, uint8_t cmd, const void *buf, uint16_t len) {
    if (channel != nullptr && channel->sendApiProtocolCameraFrame != nullptr)
        channel->sendApiProtocolCameraFrame(channel, cmd, const_cast<void *>(buf), len);
}

// The byte is sent from the parameter's own storage, one byte long, during this call.
void apiReplyByte(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t value) {
    apiReply(channel, cmd, &value, 1);
}

// Zone indices 0 to 7 here must follow the order of kCmdZones and the settings' zones.
void apiCmdGetCameraInfo(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen) {
    callCmd(0, channel, cmd, dataBuf, dataLen);
}
void apiCmdSetCameraConfig(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen) {
    callCmd(1, channel, cmd, dataBuf, dataLen);
}
void apiCmdTriggerControl(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen) {
    callCmd(2, channel, cmd, dataBuf, dataLen);
}
void apiCmdGetExternalData(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen) {
    callCmd(3, channel, cmd, dataBuf, dataLen);
}
void apiCmdTransmitControl(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen) {
    callCmd(4, channel, cmd, dataBuf, dataLen);
}
void apiCmdProduction(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen) {
    callCmd(5, channel, cmd, dataBuf, dataLen);
}
void apiCmdSetNetPara(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen) {
    callCmd(6, channel, cmd, dataBuf, dataLen);
}
void apiCmdExtendFunction(ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *dataBuf, uint16_t dataLen) {
    callCmd(7, channel, cmd, dataBuf, dataLen);
}
// Zone indices 8 to 11 reach kMcuZones entries 0 to 3.
void apiCmdMcuUpgrade(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                      uint16_t dataLen) {
    callMcu(8, channel, deviceType, cmd, dataBuf, dataLen);
}
void apiCmdGetMcuInfo(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                      uint16_t dataLen) {
    callMcu(9, channel, deviceType, cmd, dataBuf, dataLen);
}
void apiCmdSetMcuConfig(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                        uint16_t dataLen) {
    callMcu(10, channel, deviceType, cmd, dataBuf, dataLen);
}
void apiCmdMcuExtensions(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                         uint16_t dataLen) {
    callMcu(11, channel, deviceType, cmd, dataBuf, dataLen);
}

// Scans the zones in index order and dispatches at most once. If zones overlap, the lower index
// takes the code.
void apiCmdMsgHandle(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                     uint16_t dataLen) {
    using ZoneFn = void (*)(ApiProtocolHandleinfo *, uint8_t, uint8_t *, uint16_t);
    using McuZoneFn = void (*)(ApiProtocolHandleinfo *, uint8_t, uint8_t, uint8_t *, uint16_t);
    // Indexed by zone number like kCmdZones, so zoneFns[z] calls callCmd with that same z.
    static constexpr ZoneFn zoneFns[API_ZONE_MCU_FIRST] = {
        apiCmdGetCameraInfo,   apiCmdSetCameraConfig, apiCmdTriggerControl, apiCmdGetExternalData,
        apiCmdTransmitControl, apiCmdProduction,      apiCmdSetNetPara,     apiCmdExtendFunction,
    };
    static constexpr McuZoneFn mcuZoneFns[API_ZONE_COUNT - API_ZONE_MCU_FIRST] = {
        apiCmdMcuUpgrade, apiCmdGetMcuInfo, apiCmdSetMcuConfig, apiCmdMcuExtensions};

    const ZelProgramSettings &s = zelSettings();
    for (int z = 0; z < API_ZONE_COUNT; ++z) {
        // cmd equal to end (the END code) fails this test, like any code below first.
        if (cmd < s.apiDispatch->zones[z].first || cmd >= s.apiDispatch->zones[z].end) continue;
        if (z < API_ZONE_MCU_FIRST)
            zoneFns[z](channel, cmd, dataBuf, dataLen);
        else
            mcuZoneFns[z - API_ZONE_MCU_FIRST](channel, deviceType, cmd, dataBuf, dataLen);
        return;
    }
}

// A microcontroller link's channel for tests: the shared test channel (mcu_channel_fixture.h) with the
// hyperspectral program's handler table. Cache, answer flags and link counters start cleared.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../base_library/mcu_link/mcu_channel_fixture.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_types.h"
#include "camera_profile/config.h"
#include "mcu_manager/mcu_protocol.h"
#include "mcu_manager/peripheral_cache.h"

namespace mcutest {

using apitest::Bytes;
using mcuchannel::put;
constexpr uint8_t CO = vex2207::API_CO;
constexpr uint8_t DLS = vex2207::API_DLS;
constexpr uint8_t CAMERA = vex2207::API_HSI;

inline void clearMcuState() {
    mcuchannel::clearMcuLinks(McuAnswerLinks<MCU_CMD_NUM, peripheralCacheInfo>{
        CO, DLS, &coSyncStatus, &dlsSyncStatus, &coMcuConnectStatus, &dlsConnectStatus, &peripheralCache,
        tiffLock, tiffUnLock});
}

class McuLink : public mcuchannel::McuChannel {
public:
    explicit McuLink(bool usePsdk) : McuChannel(vex2207Settings, CAMERA) {
        config.usePsdk = usePsdk ? 1 : 0;
        clearMcuState();
        EXPECT_EQ(loadMcuProtocolFunction(channel()), 0);
    }
};

}  // namespace mcutest

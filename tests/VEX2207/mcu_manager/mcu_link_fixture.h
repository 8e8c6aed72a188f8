// A microcontroller link's channel for tests: the hyperspectral program's settings with a small frame
// pool, the program's handler table on a channel whose send port keeps every frame, and answer frames
// built from the checksum functions alone. Cache, answer flags and link counters start cleared.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../base_library/api_protocol/api_link_fixture.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_types.h"
#include "camera_profile/config.h"
#include "mcu_manager/mcu_protocol.h"
#include "mcu_manager/peripheral_cache.h"

namespace mcutest {

using apitest::Bytes;
constexpr uint8_t CO = vex2207::API_CO;
constexpr uint8_t DLS = vex2207::API_DLS;
constexpr uint8_t CAMERA = vex2207::API_HSI;

inline void clearMcuState() {
    {
        TiffScope cache;
        peripheralCache.tiff_comcu = m_co_mcu_info{};
        peripheralCache.tiff_dls = m_dls_info{};
        peripheralCache.rtk_info = m_rtk_info{};
    }
    for (mcuProtocolSyncStatus *s : {&dlsSyncStatus, &coSyncStatus}) {
        for (int c = 0; c < MCU_CMD_NUM; ++c) resetMcuSyncStatus(s, static_cast<mcuProtocolCmd>(c));
        resetMcuMagCalibrationStatus(s);
    }
    dlsConnectStatus.store(0);
    coMcuConnectStatus.store(0);
}

// Bytes of a value as they go on the wire (little-endian, like the host).
template <typename T>
void put(Bytes &b, T v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

class McuLink {
public:
    explicit McuLink(bool usePsdk) : link_(vex2207Settings, options()) {
        config.usePsdk = usePsdk ? 1 : 0;
        clearMcuState();
        EXPECT_EQ(loadMcuProtocolFunction(link_.ch), 0);
    }
    ~McuLink() {
        freeApisFunctionInfo(link_.ch->apisPort);
        link_.ch->apisPort = nullptr;
    }
    McuLink(const McuLink &) = delete;
    McuLink &operator=(const McuLink &) = delete;

    // Feeds one answer frame from device through the channel's reader and dispatcher; what the
    // handlers printed and logged meanwhile.
    std::string answer(uint8_t device, uint8_t cmd, const Bytes &payload) {
        zeltest::CaptureStdout out;
        link_.feed(apitest::makeFrame(cmd, payload, seq_++, device, 0x03));
        return out.text();
    }

    ApiProtocolHandleinfo *channel() const { return link_.ch; }

    // Frames the camera sent on this channel, in order.
    std::vector<Bytes> sent() const {
        std::lock_guard<std::mutex> g(apitest::wire().lock);
        return apitest::wire().sent;
    }

private:
    static apitest::LinkOptions options() {
        apitest::LinkOptions o;
        o.deviceType = CAMERA;
        o.recordDispatch = false;
        return o;
    }
    apitest::Link link_;
    uint8_t seq_ = 0;
};

}  // namespace mcutest

// A camera's microcontroller link as its tests meet it, on either camera: clearing what the links
// and their answers leave behind, and one channel with the program's settings and a small frame pool
// whose send port keeps every frame, fed answer frames built from the checksum functions alone.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "../api_protocol/api_link_fixture.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "mcu_link/mcu_answers.h"

namespace mcuchannel {

using apitest::Bytes;

// Bytes of a value as they go on the wire (little-endian, like the host).
template <typename T>
void put(Bytes &b, T v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// Empties the peripheral cache, every answer flag and magnetometer record and both link counters.
template <size_t N, typename Cache>
void clearMcuLinks(const McuAnswerLinks<N, Cache> &l) {
    {
        McuCacheScope cache(l.lock, l.unlock);
        l.cache->tiff_comcu = {};
        l.cache->tiff_dls = {};
        l.cache->rtk_info = {};
    }
    for (McuSyncRecord<N> *s : {l.dls, l.co}) {
        for (unsigned c = 0; c < N; ++c) mcuSyncReset(s, c);
        mcuSyncResetMag(s);
    }
    l.dlsAlive->store(0);
    l.coAlive->store(0);
}

// The channel; the camera's fixture installs its handler table (loadMcuProtocolFunction) and whatever
// else it needs, and the table is freed with the channel.
class McuChannel {
public:
    McuChannel(const ZelProgramSettings &settings, uint8_t cameraType) : link_(settings, options(cameraType)) {}
    ~McuChannel() {
        freeApisFunctionInfo(link_.ch->apisPort);
        link_.ch->apisPort = nullptr;
    }
    McuChannel(const McuChannel &) = delete;
    McuChannel &operator=(const McuChannel &) = delete;

    // Feeds one answer frame from device through the channel's reader and dispatcher; what the
    // handlers printed and logged meanwhile.
    std::string answer(uint8_t device, uint8_t cmd, const Bytes &payload) {
        zeltest::CaptureStdout out;
        link_.feed(apitest::makeFrame(cmd, payload, seq_++, device, 0x03));
        return out.text();
    }
    void feed(const Bytes &bytes) { link_.feed(bytes); }

    ApiProtocolHandleinfo *channel() const { return link_.ch; }

    // Frames the camera sent on this channel, in order.
    std::vector<Bytes> sent() const {
        std::lock_guard<std::mutex> g(apitest::wire().lock);
        return apitest::wire().sent;
    }

private:
    static apitest::LinkOptions options(uint8_t cameraType) {
        apitest::LinkOptions o;
        o.deviceType = cameraType;
        o.recordDispatch = false;
        return o;
    }
    apitest::Link link_;
    std::atomic<uint8_t> seq_{0};  // answers may come from a far-end thread
};

}  // namespace mcuchannel

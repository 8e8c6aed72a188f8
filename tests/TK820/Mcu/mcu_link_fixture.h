// A TK820 microcontroller link for tests: the shared test channel (mcu_channel_fixture.h) with the
// link's handler table, and a far end that answers requests while it moves the stopped programs' clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../base_library/mcu_link/mcu_channel_fixture.h"
#include "Mcu/mcu_function.h"
#include "Mcu/mcu_manager.h"
#include "Mcu/mcu_protocol.h"
#include "Mcu/peripheral_cache.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_types.h"
#include "util/zel_clock.h"

namespace tkmcu {

using apitest::Bytes;
using mcuchannel::put;
constexpr uint8_t CO = tk820::API_CO;
constexpr uint8_t DLS = tk820::API_DLS;
constexpr uint8_t CAMERA = tk820::API_TK820;

inline void clearMcuState() {
    mcuchannel::clearMcuLinks(McuAnswerLinks<MCU_CMD_NUM, peripheralCacheInfo>{
        CO, DLS, &coSyncStatus, &dlsSyncStatus, &coMcuConnectStatus, &dlsConnectStatus, &peripheralCache,
        tiffLock, tiffUnLock});
    memset(filter_buf, 0, sizeof filter_buf);
    calibLoop = 0;
}

// One channel stands for both links (coProtocolHandle and dlsProtocolHandle) while it lives; the
// answers tell the devices apart by their device-type byte, as on the board.
class McuLink : public mcuchannel::McuChannel {
public:
    McuLink() : McuChannel(tk820Settings, CAMERA) {
        clearMcuState();
        EXPECT_EQ(loadMcuProtocolFunction(channel()), 0);
        coProtocolHandle = channel();
        dlsProtocolHandle = channel();
    }
    ~McuLink() {
        coProtocolHandle = nullptr;
        dlsProtocolHandle = nullptr;
    }
};

// A request frame of the camera: frame type 0 (byte 4 0x02), this camera's device type.
inline Bytes requestFrame(uint8_t cmd, const Bytes &payload) {
    return apitest::makeFrame(cmd, payload, 0, CAMERA, 0x02);
}

// A frame without its sequence number (and so without its checksums).
inline std::string withoutSeq(Bytes f) {
    if (f.size() > 10) f[3] = f[9] = f[10] = 0;
    if (f.size() >= 4) f.resize(f.size() - 4);
    return apitest::hex(f);
}

// An answer the far end gives once the camera has sent `after` frames in this run.
struct FarAnswer {
    size_t after;
    uint8_t device;
    uint8_t cmd;
    Bytes payload;
};

struct Served {
    int result;
    uint64_t elapsedMs;  // programs' clock spent in the call
    std::vector<Bytes> frames;  // what the camera sent meanwhile
};

// Runs call with the programs' clock stopped while another thread plays both devices: it gives each
// answer once its request is out and moves the clock 1 ms at a time while the call sleeps, so the clock
// spent in the call is the sum of its polls.
template <typename Call>
Served serve(McuLink &link, Call call, std::vector<FarAnswer> answers = {}) {
    const size_t before = link.sent().size();
    zelClockSetStepped(true);
    std::atomic<bool> done{false};
    std::thread far([&] {
        size_t next = 0;
        while (!done.load()) {
            while (next < answers.size() && link.sent().size() > before + answers[next].after) {
                link.answer(answers[next].device, answers[next].cmd, answers[next].payload);
                ++next;
            }
            // Only while the call sleeps on the clock, so a call that runs late on a loaded host
            // still spends exactly its polls.
            if (zelClockSleepersWaiting() > 0) zelClockStep(1000);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const uint64_t start = zelClockMs();
    const int result = call();
    const uint64_t elapsed = zelClockMs() - start;
    done.store(true);
    far.join();
    zelClockSetStepped(false);
    std::vector<Bytes> all = link.sent();
    return {result, elapsed, std::vector<Bytes>(all.begin() + static_cast<long>(before), all.end())};
}

}  // namespace tkmcu

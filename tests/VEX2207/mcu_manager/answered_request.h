// A request that the simulated DLS answers, run with the programs' clock stopped until the answer is
// in. The request polls for its answer on that clock, and the answer crosses another process and
// its links: on a busy host the polls could run out first. Once the answer is in, the clock moves
// 10 ms at a time until the request returns.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mcu_manager/mcu_protocol.h"
#include "mcu_sim.h"
#include "test_support.h"
#include "util/zel_clock.h"

namespace mcutest {

// Answers of the simulated DLS to cmd sent so far.
inline size_t dlsAnswersSent(const zeltest::McuSim &sim, uint8_t cmd) {
    size_t n = 0;
    for (const zeltest::JournalEntry &e : sim.events("sent", "dls")) n += e["cmd"] == std::to_string(cmd);
    return n;
}

// What request returns; it sends cmd to the DLS and waits for the answer flag sync.
template <typename Request>
auto answeredByDls(const zeltest::McuSim &sim, uint8_t cmd, mcuProtocolCmd sync, Request request) {
    const size_t before = dlsAnswersSent(sim, cmd);
    zelClockSetStepped(true);
    std::atomic<bool> done{false};
    std::thread hand([&] {
        // The request cleared its flag before it sent: once the DLS has answered, a set flag is this
        // answer's.
        zeltest::waitFor(
            [&] {
                return done.load() ||
                       (dlsAnswersSent(sim, cmd) > before && checkMcuSyncStatus(&dlsSyncStatus, sync) >= 0);
            },
            std::chrono::seconds(30));
        while (!done.load()) {
            zelClockStep(10000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto result = request();
    done.store(true);
    hand.join();
    zelClockSetStepped(false);
    return result;
}

}  // namespace mcutest

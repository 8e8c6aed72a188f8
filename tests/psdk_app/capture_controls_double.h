// The capture switches the payload layer makes, recorded with the simulated time through the hooks
// of the acquisition's capture flag and the cube writer. Include it in one file of a test binary
// only: it installs the hooks.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "psdk_common/capture_controls.h"
#include "psdk_sim.h"

namespace capture {

struct Event {
    uint64_t simUs;
    std::string what;
    int value;
};

inline std::mutex m;
inline std::vector<Event> log;

inline void note(const char *what, int value) {
    std::lock_guard<std::mutex> lk(m);
    log.push_back({psdksim::simTimeUs(), what, value});
}

inline std::vector<Event> events() {
    std::lock_guard<std::mutex> lk(m);
    return log;
}

inline void clear() {
    std::lock_guard<std::mutex> lk(m);
    log.clear();
}

inline const bool recording = [] {
    setSaveImageHook([](uint8_t issave) { note("startSaveImage", issave); });
    setHsiCaptureSaveFlagHook([](int val) { note("setHsiCaptureSaveFlag", val); });
    return true;
}();

}  // namespace capture


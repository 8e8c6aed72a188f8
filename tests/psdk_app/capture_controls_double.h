// The capture controls the payload layer drives that are not on this branch yet (acquisition flags,
// cube writer, widgets), played by the test: each call is recorded with the simulated time. Include
// it in one file of a test binary only: it defines the functions and variables of
// psdk_common/capture_controls.h.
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
inline std::atomic<uint8_t> saveImage{0};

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

}  // namespace capture

std::atomic<bool> isManulTakePhoto{false};
bool isSaveFlag = false;
int datIndex = 1;
uint8_t storageCheckFlag = 1;
std::atomic<uint8_t> xportMode{0};
std::atomic<uint8_t> isAutoGrayFlag{0};

void startSaveImage(uint8_t issave) {
    capture::saveImage = issave;
    capture::note("startSaveImage", issave);
}

uint8_t getSaveImageStatus() {
    return capture::saveImage.load();
}

// Opening and closing a cube as the writer does it: a close moves on to the next block number.
void setHsiCaptureSaveFlag(int val) {
    isSaveFlag = val != 0;
    if (val == 0) ++datIndex;
    capture::note("setHsiCaptureSaveFlag", val);
}

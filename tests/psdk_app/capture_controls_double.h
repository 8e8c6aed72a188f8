// The capture controls the payload layer drives that are not on this branch yet (acquisition flags,
// cube writer), played by the test: each call is recorded with the simulated time. Include it in one
// file of a test binary only: it defines the functions and variables of
// psdk_common/capture_controls.h, and brings the acquisition tests' cube writer, which the widgets'
// FPGA configuration posts pull in.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../VEX2207/get_image_hsi/cube_writer_double.h"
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

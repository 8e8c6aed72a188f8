// The FPV encoder loop of a test binary: VEX2207's settings with a few blocks per pool, a simulated
// camera root, the snapshot thread, the media stand-in in step mode and the loop started by
// initHiVENC, with a sink in place of the payload layer's video sender. The loop runs for the rest of
// the process, so one loop serves every test of a binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "camera_profile/config.h"
#include "camera_root.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "rk_sim.h"
#include "stand_in_process.h"
#include "rockchip/fpv_venc.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"

namespace fpvloop {

constexpr char kFolder[] = "/mnt/cf_card/IMG_SET_000";

// What the live-view sender received: one entry per call.
struct Sink {
    std::mutex m;
    std::vector<std::vector<uint8_t>> units;
};

inline Sink &sink() {
    static Sink s;
    return s;
}

inline void record(const uint8_t *frame, uint32_t len) {
    std::lock_guard<std::mutex> lk(sink().m);
    sink().units.emplace_back(frame, frame + len);
}

inline size_t unitCount() {
    std::lock_guard<std::mutex> lk(sink().m);
    return sink().units.size();
}

inline std::vector<std::vector<uint8_t>> units() {
    std::lock_guard<std::mutex> lk(sink().m);
    return sink().units;
}

// Starts everything once; with present false the camera is missing. False when a step failed.
inline bool start(const zeltest::ScopedRoot &root, bool present = true) {
    static zeltest::ScaledSettings settings(vex2207Settings, 2);
    if (zeltest::buildCameraRoot(root.path(), "VEX2207").status != 0) return false;
    {
        zeltest::CaptureStdout quiet;
        loadConfig(2);
    }
    setUsePsdkMode(1);
    root.makeDirs(kFolder);
    if (memp_init() != 0) return false;
    zelrk::reset();
    if (zelrk::control("set fpv.mode step") != "ok") return false;
    if (!present && zelrk::control("set fpv.present 0") != "ok") return false;
    static const FpvVideoHooks hooks{record};
    setFpvVideoHooks(&hooks);
    if (startFpvJpgSaveThread() != 0 ||
        !zeltest::waitFor([] { return checkMsgBoxReady(&fpvSaveThreadMsgBoxHandle) == 0; }))
        return false;
    setJgpPath(kFolder);
    zelSetTimeScale(1000);  // the loop's 3 s before its set-up
    initHiVENC();
    return !present || zeltest::waitFor([] { return zelrk::streamWaiters() >= 1; });
}

// Returns once the loop has begun a pass after the call: flags set before it count for that pass.
inline bool nextPass() {
    const uint64_t t = zelrk::streamTimeouts(1);
    return zeltest::waitFor([&] { return zelrk::streamTimeouts(1) >= t + 2; });
}

// The board path of snapshot n in the folder, under the root.
inline std::string snapshot(const zeltest::ScopedRoot &root, uint32_t n) {
    char name[64];
    snprintf(name, sizeof name, "/HSI_REF_%04u_fpv.jpg", n);
    return root.path() + kFolder + name;
}

// Journal entries of the media stand-in with this event.
inline std::vector<zeltest::JournalEntry> journal(const std::string &event) {
    std::vector<zeltest::JournalEntry> out;
    for (const zeltest::JournalEntry &e : zeltest::readJournal(zelrk::journalPath()))
        if (e["event"] == event) out.push_back(e);
    return out;
}

// A suite of tests that share the binary's loop, started before its first test.
class LoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static zeltest::ScopedRoot root;
        root_ = &root;
        ASSERT_TRUE(start(root));
    }

    static inline zeltest::ScopedRoot *root_ = nullptr;
};

}  // namespace fpvloop

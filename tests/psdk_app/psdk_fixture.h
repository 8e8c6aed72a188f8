// A simulated aircraft for tests of the payload layer in this process: a fresh stand-in under a
// temporary camera root (with "sim/psdk/", so its output files are written), the network bring-up
// off unless a test wants the command server, and psdkInit with chosen services held back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "camera_profile/config.h"
#include "camera_root.h"
#include "capture_controls_double.h"
#include "devsim.h"
#include "psdk_sim.h"
#include "psdk_synthesis.h"
#include "test_support.h"

namespace psdktest {

class Aircraft {
public:
    explicit Aircraft(const std::function<void(psdksim::Config &)> &tweak = {}) {
        psdksim::reset();
        std::filesystem::create_directories(root_.path() + "/sim/psdk");
        // A serial that fills its field, without a terminator.
        memcpy(cameraProductInfo.productID, "VEXSIM000001", sizeof cameraProductInfo.productID);
        psdksim::Config &c = psdksim::config();
        c.networkEnabled = false;
        if (tweak) tweak(c);
    }
    ~Aircraft() {
        if (resetAtEnd_) psdksim::reset();
    }
    Aircraft(const Aircraft &) = delete;
    Aircraft &operator=(const Aircraft &) = delete;

    // psdkInit with the data channel, the subscriptions, the gimbal emulation, the camera, the XPort
    // and the widgets failing at their first SDK call, so that no task of the payload layer outlives
    // the test.
    // An M300 RTK would start the payload collaboration's task: the quiet start flies an M350 RTK
    // (the same video stream type) instead.
    int startQuiet() {
        psdksim::Config &c = psdksim::config();
        if (c.aircraftType == DJI_AIRCRAFT_TYPE_M300_RTK) c.aircraftType = DJI_AIRCRAFT_TYPE_M350_RTK;
        bool gimbal =
            c.adapterType == DJI_SDK_ADAPTER_TYPE_STANDARD || c.adapterType == DJI_SDK_ADAPTER_TYPE_NONE;
        EXPECT_EQ(psdksim::action("fail DjiLowSpeedDataChannel_Init 255 next 1"), "ok");
        EXPECT_EQ(psdksim::action(gimbal ? "fail DjiFcSubscription_Init 255 next 2"
                                         : "fail DjiFcSubscription_Init 255 next 1"),
                  "ok");
        EXPECT_EQ(psdksim::action("fail DjiPayloadCamera_Init 255 next 1"), "ok");
        EXPECT_EQ(psdksim::action("fail DjiXPort_Init 255 next 1"), "ok");
        EXPECT_EQ(psdksim::action("fail DjiWidget_Init 255 next 1"), "ok");
        return psdkInit();
    }

    // The payload layer's tasks of a test that started them keep calling the SDK until the process
    // ends: the aircraft then stays up, and only its root goes at the end.
    void leaveRunning() { resetAtEnd_ = false; }

    // A VEX2207 camera under the aircraft's root, as the widgets need it: the settings databases
    // with these "TABLE.ITEM=VALUE" rows (registered as main registers them), the widget layouts,
    // and the simulated board powered on. Whether the camera-root builder succeeded.
    bool layOutCamera(const std::vector<std::string> &sets = {}) {
        if (zeltest::buildCameraRoot(root_.path(), "VEX2207", sets).status != 0) return false;
        zeltest::registerSettingsDbs(vex2207Settings);
        zeldev::setProfile(zeldev::Profile::Vex2207);
        zeldev::resetBoard();
        return true;
    }

    const std::string &root() const { return root_.path(); }
    std::string out(const std::string &name) const { return root_.path() + "/sim/psdk/" + name; }

private:
    zeltest::ScopedRoot root_;
    bool resetAtEnd_ = true;
};

// For a binary whose payload-layer tasks use the simulated board until the process ends: runs the
// tests and leaves with _exit, without running the board's static destructors under those tasks.
[[noreturn]] inline void runAllTestsAndExit(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

// Log lines of the payload layer (any level) that contain text.
inline size_t logCount(const std::string &text) {
    size_t n = 0;
    for (const psdksim::LogLine &l : psdksim::logLines()) n += l.text.find(text) != std::string::npos;
    return n;
}

}  // namespace psdktest

// A simulated hyperspectral camera for tests that run the acquisition's threads: the camera root of
// the program with its binning type and line rate stored (and set in the configuration), the
// program's settings with three blocks a pool (64 of MEMP_1KB: the cube writer keeps two, and every
// line takes one for its metadata), its databases registered, the board powered off (it comes up
// with the line sensor at the first use, I2C without bus time) and the storage writable. The pools are not
// filled: memp_init is the test's.
#pragma once

#include <string>

#include "../save_video/storage_write_switch.h"
#include "camera_profile/config.h"
#include "camera_root.h"
#include "devsim.h"
#include "thread_apis/memp.h"

// false when the camera root could not be built.
inline bool prepareSimulatedCamera(const std::string &root, int binning, int lineRate, zeldev::LineMode mode) {
    const std::vector<std::string> sets = {"trigger.SpatialSpectral=" + std::to_string(binning),
                                           "trigger.FrameRate=" + std::to_string(lineRate)};
    if (zeltest::buildCameraRoot(root, "VEX2207", sets).status != 0) return false;
    static zeltest::ScaledSettings pools(vex2207Settings, 3);
    pools.editPools()[vex2207::MEMP_1KB].count = 64;
    zeltest::registerSettingsDbs(vex2207Settings);
    config.spatialSpectral = static_cast<uint8_t>(binning);
    config.frameRate = static_cast<uint8_t>(lineRate);
    zeldev::setProfile(zeldev::Profile::Vex2207);
    zeldev::resetBoard();
    zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
    zeldev::V4l2Settings v = zeldev::v4l2Settings();
    v.mode = mode;
    zeldev::setV4l2Settings(v);
    setStorageWritable(true);
    return true;
}

// The XPort gimbal as the aircraft simulates it: limits, gimbal mode, a pitch that moves linearly to
// an absolute target over the action time, yaw held or following the aircraft, resets. Time is
// passed in (simulated microseconds), so the model is a plain function of the requests and the clock.
#pragma once

#include <cstdint>
#include <optional>

#include "psdk_api.h"

namespace psdksim {

constexpr int kXPortLimitCategories = 5;

struct XPortAttitude {
    double pitch = 0, roll = 0, yaw = 0;  // 0.1 degree
    int32_t targetPitch = 0;
    bool moving = false;
    T_DjiGimbalReachLimitFlag reach{};
};

class XPortModel {
public:
    // Level, free mode, yaw fixed at the aircraft's heading (degrees), factory limits.
    explicit XPortModel(double headingDeg = 0);

    static T_DjiXPortLimitAngle factoryLimit(int category);
    T_DjiXPortLimitAngle limit(int category) const { return limits_[category]; }
    void setLimit(int category, T_DjiXPortLimitAngle limit) { limits_[category] = limit; }

    int mode() const { return mode_; }
    void setMode(int mode, uint64_t nowUs, double headingDeg);

    // Applies a reset at once (modes 1, 3, 11, 12); a running rotation ends where it stands.
    void reset(int resetMode, uint64_t nowUs, double headingDeg);

    // Pitch range in 0.1 degree the target is held to: the pitch Euler limits and the pitch joint
    // limits moved by the aircraft's pitch (the XPort is stabilised against it).
    void pitchRange(double aircraftPitchDeg, int32_t &lower, int32_t &upper) const;

    // An absolute pitch target reached over actionTime x 10 ms (0: at once). Out of range: clamped,
    // or refused (nullopt) when refuse is set. The target taken.
    std::optional<int32_t> rotate(int32_t target, uint32_t actionTime, uint64_t nowUs,
                                  double aircraftPitchDeg, bool refuse);

    // The attitude at nowUs, with the aircraft's heading for the yaw in yaw-follow mode.
    XPortAttitude at(uint64_t nowUs, double headingDeg) const;

    // A stalled gimbal stops where it is; released, it moves on for the time it had left.
    void setStalled(bool stalled, uint64_t nowUs);
    bool stalled() const { return stalled_; }

    bool released() const { return released_; }
    void setReleased(bool released) { released_ = released; }

private:
    double pitchAt(uint64_t nowUs) const;
    double yawAt(double headingDeg) const;

    T_DjiXPortLimitAngle limits_[kXPortLimitCategories];
    int mode_ = DJI_GIMBAL_MODE_FREE;
    double heldYaw_ = 0;    // free mode
    double yawOffset_ = 0;  // yaw-follow mode: the XPort's yaw minus the aircraft heading
    double fromPitch_ = 0;  // the move: from, to, over [startUs, endUs]
    int32_t toPitch_ = 0;
    uint64_t startUs_ = 0;
    uint64_t endUs_ = 0;
    bool clamped_ = false;
    bool stalled_ = false;
    uint64_t stalledAtUs_ = 0;
    bool released_ = false;
};

// A yaw in 0.1 degree brought into (-1800, 1800].
double wrapYaw(double yaw);

}  // namespace psdksim

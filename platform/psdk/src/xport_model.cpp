/*
 * Models the XPort gimbal as a pure function of requests and a simulated clock passed in by the
 * caller. Pitch is one linear move from fromPitch_ to toPitch_ over [startUs_, endUs_]. rotate,
 * reset and setStalled rewrite that move, and pitchAt evaluates it, freezing the pitch at
 * stalledAtUs_ while stalled. Yaw is either held or the heading plus an offset, depending on mode.
 * at combines the two.
 */
#include "xport_model.h"

#include <algorithm>
#include <cmath>

namespace psdksim {

namespace {

// Limits in 0.1 degree for each limit category. Each model starts with its own copy, which
// setLimit may change.
constexpr T_DjiXPortLimitAngle kFactoryLimits[kXPortLimitCategories] = {
    {300, -300},    // roll joint
    {450, -1350},   // pitch joint
    {300, -900},    // pitch Euler
    {300, -1200},   // pitch Euler with extension (never enabled on the XPort)
    {3000, -3000},  // yaw joint
};

}  // namespace

double wrapYaw(double yaw) {
    // fmod keeps the sign, giving (-3600, 3600); the two steps fold that range in. For example,
    // 2700 becomes -900 and -1800 becomes 1800.
    double y = std::fmod(yaw, 3600.0);
    if (y <= -1800.0) y += 3600.0;
    if (y > 1800.0) y -= 3600.0;
    return y;
}

XPortModel::XPortModel(double headingDeg) : heldYaw_(wrapYaw(headingDeg * 10.0)) {
    for (int c = 0; c < kXPortLimitCategories; ++c) limits_[c] = kFactoryLimits[c];
}

T_DjiXPortLimitAngle XPortModel::factoryLimit(int category) {
    return kFactoryLimits[category];
}

double XPortModel::pitchAt(uint64_t nowUs) const {
    // While stalled, time is capped at the stall instant, so the pitch stays where the stall
    // began.
    uint64_t t = stalled_ ? std::min(nowUs, stalledAtUs_) : nowUs;
    // Testing the end first makes a zero-length move (start equal to end) return the target
    // without dividing by zero.
    if (t >= endUs_) return toPitch_;
    if (t <= startUs_) return fromPitch_;
    // For a move from 0 to -900 over 1,000,000 us, 250,000 us in gives f = 0.25 and a pitch of
    // -225.
    double f = static_cast<double>(t - startUs_) / static_cast<double>(endUs_ - startUs_);
    return fromPitch_ + (toPitch_ - fromPitch_) * f;
}

double XPortModel::yawAt(double headingDeg) const {
    if (mode_ == DJI_GIMBAL_MODE_YAW_FOLLOW) return wrapYaw(headingDeg * 10.0 + yawOffset_);
    return heldYaw_;
}

void XPortModel::setMode(int mode, uint64_t, double headingDeg) {
    if (mode == mode_) return;
    double yaw = yawAt(headingDeg);
    mode_ = mode;
    // The gimbal does not jump when its mode changes.
    heldYaw_ = yaw;
    // Chosen so that follow mode yields exactly the yaw the gimbal had before the switch.
    yawOffset_ = wrapYaw(yaw - headingDeg * 10.0);
}

void XPortModel::reset(int resetMode, uint64_t nowUs, double headingDeg) {
    double pitch = pitchAt(nowUs);
    bool yaw = resetMode == DJI_GIMBAL_RESET_MODE_YAW || resetMode == DJI_GIMBAL_RESET_MODE_PITCH_AND_YAW ||
               resetMode == DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD_AND_YAW;
    if (yaw) {
        yawOffset_ = 0;
        heldYaw_ = wrapYaw(headingDeg * 10.0);
    }
    if (resetMode == DJI_GIMBAL_RESET_MODE_PITCH_AND_YAW) pitch = 0;
    if (resetMode == DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD_AND_YAW ||
        resetMode == DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD)
        pitch = -900;
    fromPitch_ = pitch;
    // The move ends as it starts, so the rounded target holds at once; for example, -449.6 becomes
    // -450.
    toPitch_ = static_cast<int32_t>(std::lround(pitch));
    startUs_ = endUs_ = nowUs;
    clamped_ = false;
    stalledAtUs_ = nowUs;
}

void XPortModel::pitchRange(double aircraftPitchDeg, int32_t &lower, int32_t &upper) const {
    const T_DjiXPortLimitAngle &euler = limits_[DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_EULER_ANGLE];
    const T_DjiXPortLimitAngle &joint = limits_[DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_JOINT_ANGLE];
    // With the aircraft pitched 5 degrees, the shift is 50 and the joint range -1350..450 becomes
    // -1300..500 before meeting the Euler limits.
    auto shift = static_cast<int32_t>(std::lround(aircraftPitchDeg * 10.0));
    lower = std::max<int32_t>(euler.lowerLimit, joint.lowerLimit + shift);
    upper = std::min<int32_t>(euler.upperLimit, joint.upperLimit + shift);
}

std::optional<int32_t> XPortModel::rotate(int32_t target, uint32_t actionTime, uint64_t nowUs,
                                          double aircraftPitchDeg, bool refuse) {
    int32_t lower = 0, upper = 0;
    pitchRange(aircraftPitchDeg, lower, upper);
    bool out = target < lower || target > upper;
    if (out && refuse) return std::nullopt;
    // When lower exceeds upper, the clamp bounds become upper..upper, so the target taken is
    // upper.
    int32_t taken = out ? std::clamp(target, std::min(lower, upper), upper) : target;
    // A new rotation replaces a running one from where the gimbal stands.
    fromPitch_ = pitchAt(nowUs);
    toPitch_ = taken;
    startUs_ = nowUs;
    // Each action-time unit is 10,000 us, so 150 gives 1.5 s.
    endUs_ = nowUs + static_cast<uint64_t>(actionTime) * 10000u;
    clamped_ = out;
    if (stalled_) stalledAtUs_ = nowUs;
    released_ = false;  // a rotation takes control back
    return taken;
}

XPortAttitude XPortModel::at(uint64_t nowUs, double headingDeg) const {
    XPortAttitude a;
    a.pitch = pitchAt(nowUs);
    a.roll = 0;
    a.yaw = yawAt(headingDeg);
    a.targetPitch = toPitch_;
    a.moving = a.pitch != toPitch_;
    // Reports the limit only once a clamped move has arrived.
    a.reach.pitch = clamped_ && !a.moving;
    return a;
}

void XPortModel::setStalled(bool stalled, uint64_t nowUs) {
    if (stalled == stalled_) return;
    if (stalled) {
        stalledAtUs_ = nowUs;
    } else {
        // The move goes on from the stalled pitch for the time it had left.
        uint64_t left = endUs_ > stalledAtUs_ ? endUs_ - stalledAtUs_ : 0;
        // stalled_ is still true here, so this reads the frozen pitch; it is updated only
        // afterwards.
        double pitch = pitchAt(nowUs);
        fromPitch_ = pitch;
        startUs_ = nowUs;
        endUs_ = nowUs + left;
    }
    stalled_ = stalled;
}

}  // namespace psdksim

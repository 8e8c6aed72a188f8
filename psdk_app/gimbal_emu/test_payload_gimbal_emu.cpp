// Gimbal emulation: the state of a simulated three-axis gimbal, the 14 handlers through which the
// pilot's app reads and commands it, and the 1 ms task that follows the aircraft, moves the gimbal and
// runs its calibration. Angles in 0.1 degree, speeds in 0.1 degree per second.
#include "gimbal_emu/test_payload_gimbal_emu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "psdk_common/psdk_logger.h"

namespace {

// Stack size passed to TaskCreate for "user_gimbal_task".
constexpr uint32_t kTaskStackSize = 2048;
constexpr uint32_t kAttitudeReadPasses = 20;  // the aircraft's quaternion every 20 ms
// Every 1000th pass the task logs the attitude and the fine tune, about once a second, since each
// pass sleeps 1 ms first.
constexpr uint32_t kAttitudeLogPasses = 1000;
// A calibration completes once 2000 ms have passed since StartCalibrate.
constexpr uint32_t kCalibrationMs = 2000;
// Bound for every axis speed, in 0.1 degree per second: ±1800 is 180 degrees per second.
constexpr int32_t kSpeedLimit = 1800;
// Radians to 0.1 degree: π/2 rad gives 900.
constexpr double kRadToDeciDegree = 180.0 / M_PI * 10.0;

// NONE while idle, SPEED for a speed-mode command, POSITION for a relative or absolute move
// towards s_targetAttitude.
enum ControlType { CONTROL_NONE = 0, CONTROL_SPEED = 1, CONTROL_POSITION = 2 };

// Inclusive bounds: a value equal to lo or hi is inside and counts as sitting on the limit.
struct Range {
    int32_t lo;
    int32_t hi;
};

// By axis: pitch, roll, yaw. Joint angles are the gimbal's against the aircraft.
constexpr Range kJointLimits[3] = {{-1200, 300}, {-100, 100}, {-1800, 1800}};
// Absolute attitude bounds, which limitsOf intersects with the joint bounds shifted by the
// aircraft's attitude.
constexpr Range kEulerLimits[3] = {{-900, 100}, {-100, 100}, {-1800, 1800}};
// Replaces the pitch's Euler bounds while the pitch range extension flag is set.
constexpr Range kEulerPitchExtended = {-1200, 300};

// Float shadow of the attitude, so speeds too small for one unit per 1 ms pass still add up: speed
// 5 moves 0.005 a pass, and the integer attitude one unit every 200 passes.
struct AttitudeF {
    float pitch;
    float roll;
    float yaw;
};

// Guarded by s_commonMutex: mode, fine tune, smoothing, speed percentage and the pitch extension
// flag.
T_DjiGimbalSystemState s_systemState;
// Guarded by s_attitudeMutex, like the precise attitude, target, speed, aircraft attitudes and
// control flags below; the integer attitude is the precise one truncated, then clamped.
T_DjiGimbalAttitudeInformation s_attitudeInformation;
AttitudeF s_attitudeHighPrecision;
// Target of a position move; the task legalises it every pass, so it shifts with the limits.
T_DjiAttitude3d s_targetAttitude;
// Per-axis speed, clamped to ±kSpeedLimit; all zero while idle.
T_DjiAttitude3d s_speed;
T_DjiAttitude3d s_aircraftAttitude;
// Aircraft attitude as of the previous pass; its difference from s_aircraftAttitude is the turn
// the gimbal follows.
T_DjiAttitude3d s_lastAircraftAttitude;
// True while a speed or position command runs; stopRotation clears it together with the speed and
// control type.
bool s_rotatingFlag;
ControlType s_controlType;
T_DjiGimbalCalibrationState s_calibrationState;
// GetTimeMs reading taken by StartCalibrate; guarded with the calibration state by
// s_calibrationMutex.
uint32_t s_calibrationStartTime;
T_DjiMutexHandle s_commonMutex;
T_DjiMutexHandle s_attitudeMutex;
T_DjiMutexHandle s_calibrationMutex;
T_DjiTaskHandle s_userGimbalThread;
// Filled at start-up and registered by address with the SDK's gimbal service.
T_DjiGimbalCommonHandler s_commonHandler;
// The OSAL table of the start-up, kept for the task and the handlers.
T_DjiOsalHandler *s_osal;

// Lets loops index the three named fields: 0 is pitch, 1 roll, any other value yaw.
int32_t &axisOf(T_DjiAttitude3d &a, int axis) {
    return axis == 0 ? a.pitch : axis == 1 ? a.roll : a.yaw;
}
int32_t axisOf(const T_DjiAttitude3d &a, int axis) {
    return axis == 0 ? a.pitch : axis == 1 ? a.roll : a.yaw;
}
float &axisOf(AttitudeF &a, int axis) {
    return axis == 0 ? a.pitch : axis == 1 ? a.roll : a.yaw;
}
bool &axisOf(T_DjiGimbalReachLimitFlag &f, int axis) {
    return axis == 0 ? f.pitch : axis == 1 ? f.roll : f.yaw;
}

// Narrows a 64-bit sum into int32 by clamping, so adding an offset can't wrap: INT32_MAX + 10
// stays INT32_MAX.
int32_t saturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Holds the gimbal's mutexes for one handler or pass, taken in the order given (attitude before
// common). A failed lock or unlock logs the system's line under the caller's name and gives 255.
class Locks {
public:
    // On the first failure it unlocks what it already took, in reverse order, and leaves locked_
    // false, so the caller must test the object and return without touching shared state.
    Locks(const char *func, int line, std::initializer_list<T_DjiMutexHandle> mutexes)
        : func_(func), line_(line) {
        for (T_DjiMutexHandle m : mutexes) {
            // A handle beyond kMaxHeld counts as a lock failure without being tried, so held_
            // can't overflow.
            if (count_ == kMaxHeld || s_osal->MutexLock(m) != DJI_RC_SUCCESS) {
                DjiLogger_UserLogOutput(DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR, "[%s:%d) mutex lock error", func_,
                                        line_);
                unlockAll();
                return;
            }
            held_[count_++] = m;
        }
        locked_ = true;
    }
    // Unlocks anything still held, so an early return without release() frees the mutexes too;
    // after release() nothing is left to unlock twice.
    ~Locks() { unlockAll(); }
    Locks(const Locks &) = delete;
    Locks &operator=(const Locks &) = delete;

    explicit operator bool() const { return locked_; }

    // Unlocks, and passes rc on unless an unlock failed.
    T_DjiReturnCode release(T_DjiReturnCode rc) {
        if (unlockAll()) return rc;
        DjiLogger_UserLogOutput(DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR, "[%s:%d) mutex unlock error", func_,
                                line_);
        return DJI_RC_UNKNOWN;
    }

private:
    // Unlocks in reverse order of locking and keeps going after a failed unlock, so each held
    // mutex gets its try; false when any failed.
    bool unlockAll() {
        bool ok = true;
        while (count_ > 0)
            if (s_osal->MutexUnlock(held_[--count_]) != DJI_RC_SUCCESS) ok = false;
        return ok;
    }
    const char *func_;
    int line_;
    static constexpr size_t kMaxHeld = 2;
    T_DjiMutexHandle held_[kMaxHeld] = {};
    size_t count_ = 0;
    bool locked_ = false;
};

// Declares a local named locks, so one use per scope; the log names the calling function and the
// line of this use.
#define GIMBAL_LOCKS(...) Locks locks(__FUNCTION__, __LINE__, {__VA_ARGS__})

// The limits of one axis now: the Euler range (the pitch's widened by the extension) within the
// joint range around the aircraft's attitude. Callers hold the attitude and common mutexes.
Range limitsOf(int axis) {
    Range euler =
        axis == 0 && s_systemState.pitchRangeExtensionEnabledFlag ? kEulerPitchExtended : kEulerLimits[axis];
    int32_t aircraft = axisOf(s_aircraftAttitude, axis);
    // Pitch example: aircraft pitch 200, extension off: Euler [-900, 100], joint [-1000, 500],
    // result [-900, 100]. Yaw example: aircraft yaw 1000 gives joint [-800, 2800] and limits
    // [-800, 1800].
    Range r{std::max(euler.lo, aircraft + kJointLimits[axis].lo),
            std::min(euler.hi, aircraft + kJointLimits[axis].hi)};
    // With no overlap the Euler bounds alone apply: aircraft pitch -1500 gives joint [-2700,
    // -1200] against Euler [-900, 100], so [-900, 100].
    return r.lo <= r.hi ? r : euler;
}

// Clamps each axis into its limits; per axis, whether it now sits on a limit.
T_DjiGimbalReachLimitFlag legalise(T_DjiAttitude3d &a) {
    T_DjiGimbalReachLimitFlag reached{};
    for (int axis = 0; axis < 3; ++axis) {
        Range r = limitsOf(axis);
        int32_t &v = axisOf(a, axis);
        v = std::clamp(v, r.lo, r.hi);
        // A value already sitting on a bound before the clamp is flagged as well.
        axisOf(reached, axis) = v == r.lo || v == r.hi;
    }
    return reached;
}

// Legalises the attitude; an axis that was clamped takes its precise value along.
void legaliseAttitude() {
    // Snapshot taken before clamping, to tell which axes the clamp moved.
    T_DjiAttitude3d before = s_attitudeInformation.attitude;
    s_attitudeInformation.reachLimitFlag = legalise(s_attitudeInformation.attitude);
    // Axes the clamp left alone keep their fraction: a precise pitch of 99.7 with integer 99
    // inside the limits stays 99.7.
    for (int axis = 0; axis < 3; ++axis)
        if (axisOf(before, axis) != axisOf(s_attitudeInformation.attitude, axis))
            axisOf(s_attitudeHighPrecision, axis) =
                static_cast<float>(axisOf(s_attitudeInformation.attitude, axis));
}

void setAttitude(const T_DjiAttitude3d &a) {
    // Any fraction the precise attitude had is dropped, then the new attitude is clamped into the
    // limits.
    s_attitudeInformation.attitude = a;
    s_attitudeHighPrecision = {static_cast<float>(a.pitch), static_cast<float>(a.roll),
                               static_cast<float>(a.yaw)};
    legaliseAttitude();
}

// The target stays as it was; with CONTROL_NONE nothing moves towards it.
void stopRotation() {
    s_rotatingFlag = false;
    s_speed = {};
    s_controlType = CONTROL_NONE;
}

// Clamps, then truncates towards zero: 2500.0 gives 1800 and -3.9 gives -3.
int32_t limitSpeed(double v) {
    return static_cast<int32_t>(
        std::clamp(v, static_cast<double>(-kSpeedLimit), static_cast<double>(kSpeedLimit)));
}

// Under speed control, a moving axis is done once it sits on the limit it moves towards.
bool everyMovingAxisAtLimit() {
    // Axes at speed zero don't count; the task calls this only while rotating under speed control,
    // when at least one speed is nonzero.
    for (int axis = 0; axis < 3; ++axis) {
        int32_t speed = axisOf(s_speed, axis);
        if (speed == 0) continue;
        Range r = limitsOf(axis);
        int32_t v = axisOf(s_attitudeInformation.attitude, axis);
        // One axis still short of the limit it moves towards keeps the rotation going.
        if ((speed > 0 && v < r.hi) || (speed < 0 && v > r.lo)) return false;
    }
    return true;
}

// The aircraft's attitude in 0.1 degree from its quaternion. The sine of the pitch is kept within
// [-1, 1], so a quaternion slightly off unit length near +-90 degrees gives +-90, not NaN.
T_DjiAttitude3d aircraftAttitudeOf(const T_DjiFcSubscriptionQuaternion &q) {
    double q0 = q.q0, q1 = q.q1, q2 = q.q2, q3 = q.q3;
    double pitch = std::asin(std::clamp(2.0 * (q0 * q2 - q3 * q1), -1.0, 1.0));
    double roll = std::atan2(2.0 * (q0 * q1 + q2 * q3), 1.0 - 2.0 * (q1 * q1 + q2 * q2));
    double yaw = std::atan2(2.0 * (q0 * q3 + q1 * q2), 1.0 - 2.0 * (q2 * q2 + q3 * q3));
    // The casts truncate towards zero: 0.5 rad is 286.47, so 286.
    return {static_cast<int32_t>(pitch * kRadToDeciDegree), static_cast<int32_t>(roll * kRadToDeciDegree),
            static_cast<int32_t>(yaw * kRadToDeciDegree)};
}

// The aircraft's turn since the last pass. Its yaw jumps by a full turn where it crosses south; the
// change is the short way round.
T_DjiAttitude3d aircraftChange() {
    T_DjiAttitude3d d{s_aircraftAttitude.pitch - s_lastAircraftAttitude.pitch,
                      s_aircraftAttitude.roll - s_lastAircraftAttitude.roll,
                      s_aircraftAttitude.yaw - s_lastAircraftAttitude.yaw};
    // Example: yaw from 1790 to -1790 is a raw -3580, corrected to +20.
    if (d.yaw > 1800) d.yaw -= 3600;
    if (d.yaw < -1800) d.yaw += 3600;
    return d;
}

// Turns the gimbal (and a target it moves to) with the aircraft on the axes given.
void follow(const T_DjiAttitude3d &change, bool roll) {
    // Pitch never follows; roll only when the flag is set (FPV mode), yaw always.
    for (int axis : {1, 2}) {
        if (axis == 1 && !roll) continue;
        int32_t d = axisOf(change, axis);
        axisOf(s_attitudeInformation.attitude, axis) += d;
        axisOf(s_attitudeHighPrecision, axis) += static_cast<float>(d);
        // A move under way shifts its target too, so it still ends at the same angle against the
        // aircraft.
        if (s_rotatingFlag && s_controlType == CONTROL_POSITION) axisOf(s_targetAttitude, axis) += d;
    }
}

void advanceRotation() {
    // A pass is about 1 ms, so each adds a thousandth of the per-second speed: speed 301 adds
    // 0.301.
    for (int axis = 0; axis < 3; ++axis)
        axisOf(s_attitudeHighPrecision, axis) += static_cast<float>(axisOf(s_speed, axis)) / 1000.0f;
    if (s_controlType == CONTROL_POSITION) {
        for (int axis = 0; axis < 3; ++axis) {
            float &v = axisOf(s_attitudeHighPrecision, axis);
            auto target = static_cast<float>(axisOf(s_targetAttitude, axis));
            int32_t speed = axisOf(s_speed, axis);
            // Reaching or passing the target snaps to it, so a move never overshoots: from 299.9
            // at speed 301 the step gives 300.201, set to 300.
            if ((speed > 0 && v >= target) || (speed < 0 && v <= target)) v = target;
        }
    }
    for (int axis = 0; axis < 3; ++axis)
        axisOf(s_attitudeInformation.attitude, axis) =
            static_cast<int32_t>(axisOf(s_attitudeHighPrecision, axis));
    const T_DjiAttitude3d &a = s_attitudeInformation.attitude;
    const T_DjiAttitude3d &t = s_targetAttitude;
    // The move ends only when all three axes equal the target.
    if (s_controlType == CONTROL_POSITION && a.pitch == t.pitch && a.roll == t.roll && a.yaw == t.yaw)
        stopRotation();
    // A step past a limit is clamped here, so under speed control everyMovingAxisAtLimit sees the
    // axis on its limit in a later pass.
    legaliseAttitude();
}

T_DjiReturnCode GetSystemState(T_DjiGimbalSystemState *systemState) {
    // A null pointer is refused before any mutex is taken.
    if (systemState == nullptr) return DJI_RC_INVALID_PARAMETER;
    GIMBAL_LOCKS(s_commonMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    *systemState = s_systemState;
    return locks.release(DJI_RC_SUCCESS);
}

T_DjiReturnCode GetAttitudeInformation(T_DjiGimbalAttitudeInformation *attitudeInformation) {
    if (attitudeInformation == nullptr) return DJI_RC_INVALID_PARAMETER;
    GIMBAL_LOCKS(s_attitudeMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    *attitudeInformation = s_attitudeInformation;
    return locks.release(DJI_RC_SUCCESS);
}

T_DjiReturnCode GetCalibrationState(T_DjiGimbalCalibrationState *calibrationState) {
    if (calibrationState == nullptr) return DJI_RC_INVALID_PARAMETER;
    GIMBAL_LOCKS(s_calibrationMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    *calibrationState = s_calibrationState;
    return locks.release(DJI_RC_SUCCESS);
}

T_DjiReturnCode GetRotationSpeed(T_DjiAttitude3d *rotationSpeed) {
    if (rotationSpeed == nullptr) return DJI_RC_INVALID_PARAMETER;
    GIMBAL_LOCKS(s_attitudeMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    *rotationSpeed = s_speed;
    return locks.release(DJI_RC_SUCCESS);
}

T_DjiReturnCode GetJointAngle(T_DjiAttitude3d *jointAngle) {
    if (jointAngle == nullptr) return DJI_RC_INVALID_PARAMETER;
    GIMBAL_LOCKS(s_attitudeMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    // Joint angles are the gimbal's attitude minus the aircraft's, axis by axis, both read under
    // the attitude mutex.
    const T_DjiAttitude3d &a = s_attitudeInformation.attitude;
    *jointAngle = {a.pitch - s_aircraftAttitude.pitch, a.roll - s_aircraftAttitude.roll,
                   a.yaw - s_aircraftAttitude.yaw};
    return locks.release(DJI_RC_SUCCESS);
}

T_DjiReturnCode StartCalibrate() {
    PSDK_LOG_INFO("start calibrate gimbal.");
    GIMBAL_LOCKS(s_calibrationMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    // A call during a calibration restarts it from now with progress 0.
    s_osal->GetTimeMs(&s_calibrationStartTime);
    s_calibrationState.calibratingFlag = true;
    s_calibrationState.currentCalibrationProgress = 0;
    s_calibrationState.currentCalibrationStage = DJI_GIMBAL_CALIBRATION_STAGE_PROCESSING;
    return locks.release(DJI_RC_SUCCESS);
}

// The smoothing and the speed percentage exist on the pitch and yaw axes only.
T_DjiReturnCode setPitchOrYaw(uint8_t value, E_DjiGimbalAxis axis, uint8_t &pitch, uint8_t &yaw) {
    // Roll, or any other axis, returns NONSUPPORT and changes nothing.
    if (axis == DJI_GIMBAL_AXIS_PITCH)
        pitch = value;
    else if (axis == DJI_GIMBAL_AXIS_YAW)
        yaw = value;
    else
        return DJI_RC_NONSUPPORT;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode SetControllerSmoothFactor(uint8_t smoothingFactor, E_DjiGimbalAxis axis) {
    GIMBAL_LOCKS(s_commonMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    // The code from setPitchOrYaw passes through release, so an unsupported axis reaches the SDK
    // as NONSUPPORT.
    T_DjiReturnCode rc = setPitchOrYaw(smoothingFactor, axis, s_systemState.smoothFactor.pitch,
                                       s_systemState.smoothFactor.yaw);
    if (rc != DJI_RC_SUCCESS) PSDK_LOG_ERROR("axis is not supported.");
    return locks.release(rc);
}

T_DjiReturnCode SetPitchRangeExtensionEnabled(bool enabledFlag) {
    GIMBAL_LOCKS(s_commonMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    s_systemState.pitchRangeExtensionEnabledFlag = enabledFlag;
    return locks.release(DJI_RC_SUCCESS);
}

T_DjiReturnCode SetControllerMaxSpeedPercentage(uint8_t maxSpeedPercentage, E_DjiGimbalAxis axis) {
    GIMBAL_LOCKS(s_commonMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    T_DjiReturnCode rc = setPitchOrYaw(maxSpeedPercentage, axis, s_systemState.maxSpeedPercentage.pitch,
                                       s_systemState.maxSpeedPercentage.yaw);
    if (rc != DJI_RC_SUCCESS) PSDK_LOG_ERROR("axis is not supported.");
    return locks.release(rc);
}

T_DjiReturnCode RestoreFactorySettings() {
    GIMBAL_LOCKS(s_commonMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    // Only the system settings go back; the attitude and any rotation are left as they are.
    s_systemState.pitchRangeExtensionEnabledFlag = false;
    s_systemState.gimbalMode = DJI_GIMBAL_MODE_FREE;
    s_systemState.fineTuneAngle = {};
    s_systemState.smoothFactor = {0, 0};
    s_systemState.maxSpeedPercentage = {1, 1};
    return locks.release(DJI_RC_SUCCESS);
}

T_DjiReturnCode SetMode(E_DjiGimbalMode gimbalMode) {
    GIMBAL_LOCKS(s_commonMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    // Any value is stored; the task logs one it doesn't know and then follows nothing, as in free
    // mode.
    s_systemState.gimbalMode = gimbalMode;
    return locks.release(DJI_RC_SUCCESS);
}

T_DjiReturnCode Reset(E_DjiGimbalResetMode resetMode) {
    GIMBAL_LOCKS(s_attitudeMutex, s_commonMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    T_DjiAttitude3d a = s_attitudeInformation.attitude;
    const T_DjiAttitude3d &fineTune = s_systemState.fineTuneAngle;
    // Reset yaw: the aircraft's yaw plus the fine-tune yaw.
    int32_t yaw = saturate(int64_t{s_aircraftAttitude.yaw} + fineTune.yaw);
    // Pitch down: fine-tune pitch minus 900, or plus 900 when mounted upward; a fine tune of 20
    // gives -880.
    int32_t downward = saturate(int64_t{fineTune.pitch} + (s_systemState.mountedUpward ? 900 : -900));
    switch (resetMode) {
        case DJI_GIMBAL_RESET_MODE_YAW:
            a.yaw = yaw;
            break;
        case DJI_GIMBAL_RESET_MODE_PITCH_AND_YAW:
            a.pitch = fineTune.pitch;
            a.yaw = yaw;
            break;
        case DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD_AND_YAW:
            a.pitch = downward;
            a.yaw = yaw;
            break;
        case DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD:
            a.pitch = downward;
            break;
        default:
            PSDK_LOG_ERROR("reset mode is invalid: %d.", resetMode);
            return locks.release(DJI_RC_INVALID_PARAMETER);
    }
    // setAttitude clamps the reset attitude into the limits, and any rotation in progress is
    // cancelled.
    setAttitude(a);
    stopRotation();
    return locks.release(DJI_RC_SUCCESS);
}

T_DjiReturnCode FineTuneAngle(T_DjiAttitude3d fineTuneAngle) {
    GIMBAL_LOCKS(s_attitudeMutex, s_commonMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    T_DjiAttitude3d a = s_attitudeInformation.attitude;
    T_DjiAttitude3d &offset = s_systemState.fineTuneAngle;
    for (int axis = 0; axis < 3; ++axis) {
        int32_t step = axisOf(fineTuneAngle, axis);
        // The step moves both the attitude and the stored offset, saturating rather than wrapping.
        axisOf(a, axis) = saturate(int64_t{axisOf(a, axis)} + step);
        axisOf(offset, axis) = saturate(int64_t{axisOf(offset, axis)} + step);
    }
    setAttitude(a);
    // The offset is clamped into the current limits like an attitude.
    legalise(offset);
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    // The move still applies; an axis with a nonzero step that ended on a limit turns the result
    // to OUT_OF_RANGE: pitch 95 with limit 100 and step +10 gives pitch 100 and OUT_OF_RANGE.
    for (int axis = 0; axis < 3; ++axis)
        if (axisOf(fineTuneAngle, axis) != 0 && axisOf(s_attitudeInformation.reachLimitFlag, axis))
            rc = DJI_RC_OUT_OF_RANGE;
    return locks.release(rc);
}

// Pointers, so the loops below write the handles themselves.
T_DjiMutexHandle *const kMutexes[] = {&s_commonMutex, &s_attitudeMutex, &s_calibrationMutex};

// A start-up that fails before the SDK has the handlers frees the mutexes it made.
void destroyMutexes() {
    for (T_DjiMutexHandle *m : kMutexes) {
        // Each handle is nulled, so a second call destroys nothing twice.
        if (*m != nullptr) s_osal->MutexDestroy(*m);
        *m = nullptr;
    }
}

bool createMutexes() {
    for (T_DjiMutexHandle *m : kMutexes) {
        // The failed handle is nulled first; destroyMutexes then frees every handle that isn't
        // null.
        if (s_osal->MutexCreate(m) != DJI_RC_SUCCESS) {
            *m = nullptr;
            destroyMutexes();
            return false;
        }
    }
    return true;
}

// One pass of the calibration: it takes 2 s, and reports progress 0 until it completes.
void calibrationPass() {
    GIMBAL_LOCKS(s_calibrationMutex);
    // Both returns here leave the unlock to the destructor.
    if (!locks || !s_calibrationState.calibratingFlag) return;
    uint32_t now = 0;
    s_osal->GetTimeMs(&now);
    // Unsigned subtraction keeps the elapsed time right across a wrap of the millisecond counter.
    // At 1500 ms elapsed this gives 75 and nothing is written; completion needs 2000 ms or more,
    // giving 100.
    uint64_t progress = uint64_t{now - s_calibrationStartTime} * 100u / kCalibrationMs;
    if (progress > 99) {
        s_calibrationState.currentCalibrationProgress = 100;
        s_calibrationState.currentCalibrationStage = DJI_GIMBAL_CALIBRATION_STAGE_COMPLETE;
        s_calibrationState.calibratingFlag = false;
        s_calibrationState.lastCalibrationResult = true;
    }
}

}  // namespace

T_DjiReturnCode DjiTest_GimbalRotate(E_DjiGimbalRotationMode rotationMode,
                                     T_DjiGimbalRotationProperty rotationProperty,
                                     T_DjiAttitude3d rotationValue) {
    const auto &invalid = rotationProperty.rotationValueInvalidFlag;
    PSDK_LOG_DEBUG("gimbal rotation value invalid flag: pitch %d, roll %d, yaw %d.", invalid.pitch,
                   invalid.roll, invalid.yaw);
    // Both mutexes, since legalise reads the system state and the aircraft's attitude.
    GIMBAL_LOCKS(s_attitudeMutex, s_commonMutex);
    if (!locks) return DJI_RC_UNKNOWN;
    switch (rotationMode) {
        case DJI_GIMBAL_ROTATION_MODE_RELATIVE_ANGLE:
        case DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE: {
            // A new move is refused while any rotation runs, a speed command included.
            if (s_rotatingFlag) {
                PSDK_LOG_WARN("gimbal is rotating.");
                return locks.release(DJI_RC_SUCCESS);
            }
            // The speed is the move divided by the action time: a time of 0 has no speed to move at.
            if (rotationProperty.actionTime == 0) {
                PSDK_LOG_WARN("gimbal rotation action time is 0.");
                return locks.release(DJI_RC_SUCCESS);
            }
            // Skipped axes keep the current attitude as their target in both modes.
            const bool skip[3] = {invalid.pitch, invalid.roll, invalid.yaw};
            T_DjiAttitude3d target = s_attitudeInformation.attitude;
            for (int axis = 0; axis < 3; ++axis) {
                if (skip[axis]) continue;
                // Relative adds the value to the current attitude; absolute replaces it.
                int64_t base =
                    rotationMode == DJI_GIMBAL_ROTATION_MODE_RELATIVE_ANGLE ? axisOf(target, axis) : 0;
                axisOf(target, axis) = saturate(base + axisOf(rotationValue, axis));
            }
            // Clamped before the speeds are computed, so each speed aims at a reachable target.
            legalise(target);
            s_targetAttitude = target;
            for (int axis = 0; axis < 3; ++axis) {
                // The action time is in 0.01 s, hence ×100: 300 units over actionTime 100 (1 s)
                // gives 300 per second.
                double x = static_cast<double>(int64_t{axisOf(target, axis)} -
                                               axisOf(s_attitudeInformation.attitude, axis)) /
                           rotationProperty.actionTime * 100.0;
                // One unit more away from zero, so every axis moves: 300 becomes 301, and a
                // difference of 0 gives speed 1, snapped back to the target on the first pass.
                axisOf(s_speed, axis) = limitSpeed(x >= 0 ? std::trunc(x + 1) : std::trunc(x - 1));
            }
            s_controlType = CONTROL_POSITION;
            s_rotatingFlag = true;
            return locks.release(DJI_RC_SUCCESS);
        }
        case DJI_GIMBAL_ROTATION_MODE_SPEED:
            // A speed command replaces a running speed command; it is refused only during a move
            // to a target.
            if (s_rotatingFlag && s_controlType == CONTROL_POSITION) {
                PSDK_LOG_WARN("gimbal is rotating.");
                return locks.release(DJI_RC_SUCCESS);
            }
            s_speed = {limitSpeed(rotationValue.pitch), limitSpeed(rotationValue.roll),
                       limitSpeed(rotationValue.yaw)};
            s_controlType = CONTROL_SPEED;
            // All-zero speeds end the rotation at once.
            s_rotatingFlag = s_speed.pitch != 0 || s_speed.roll != 0 || s_speed.yaw != 0;
            return locks.release(DJI_RC_SUCCESS);
        default:
            PSDK_LOG_ERROR("gimbal rotation mode invalid: %d.", rotationMode);
            return locks.release(DJI_RC_NONSUPPORT);
    }
}

T_DjiReturnCode DjiTest_GimbalStartService() {
    s_systemState = {};
    // The calibration record starts at the complete stage.
    s_calibrationState = {false, true, 0, DJI_GIMBAL_CALIBRATION_STAGE_COMPLETE};
    // Positional initialisation: the order must match the fields of T_DjiGimbalCommonHandler.
    s_commonHandler = {GetSystemState,
                       GetAttitudeInformation,
                       GetCalibrationState,
                       DjiTest_GimbalRotate,
                       StartCalibrate,
                       SetControllerSmoothFactor,
                       SetPitchRangeExtensionEnabled,
                       SetControllerMaxSpeedPercentage,
                       RestoreFactorySettings,
                       SetMode,
                       Reset,
                       FineTuneAngle,
                       GetRotationSpeed,
                       GetJointAngle};

    // The subscription module comes up here, before the task subscribes the quaternion topic.
    T_DjiReturnCode rc = DjiFcSubscription_Init();
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("init data subscription module error.");
        return rc;
    }
    // s_osal is set before the mutexes and the task, which both use it.
    s_osal = DjiPlatform_GetOsalHandler();
    if (!createMutexes()) {
        PSDK_LOG_ERROR("mutex create error");
        return DJI_RC_UNKNOWN;
    }
    rc = DjiGimbal_Init();
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("init gimbal module error: 0x%08llX", rc);
        destroyMutexes();
        return rc;
    }
    rc = DjiGimbal_RegCommonHandler(&s_commonHandler);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("gimbal register common handler error: 0x%08llX", rc);
        destroyMutexes();
        return rc;
    }
    // The handlers are registered by now and may hold the mutexes, so a failed task keeps them;
    // the gimbal then answers but neither moves, follows the aircraft nor completes a calibration.
    if (s_osal->TaskCreate("user_gimbal_task", UserGimbal_Task, kTaskStackSize, nullptr,
                           &s_userGimbalThread) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user gimbal task create error");
        return DJI_RC_UNKNOWN;
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_GimbalDeInit() {
    // A failed de-initialisation returns before the task is touched.
    T_DjiReturnCode rc = DjiGimbal_DeInit();
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("deinit gimbal module error: 0x%08llX", rc);
        return rc;
    }
    // The mutexes stay: the task may be cancelled while it holds one.
    if (s_osal->TaskDestroy(s_userGimbalThread) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user gimbal task destroy error");
        return DJI_RC_UNKNOWN;
    }
    return DJI_RC_SUCCESS;
}

void *UserGimbal_Task(void *) {
    // Without a callback: the task reads the latest value when it needs one.
    if (DjiFcSubscription_SubscribeTopic(DJI_FC_SUBSCRIPTION_TOPIC_QUATERNION,
                                         DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ, nullptr) == DJI_RC_SUCCESS)
        PSDK_LOG_INFO("Subscribe topic quaternion success.");
    else
        PSDK_LOG_ERROR("Subscribe topic quaternion error.");

    // Pass counter; a wrap after 2^32 passes only shifts the phases of the read and log passes.
    uint32_t step = 0;
    // Starting at free mode, an invalid mode set before the first pass is still logged once.
    int loggedMode = DJI_GIMBAL_MODE_FREE;
    for (;;) {
        s_osal->TaskSleepMs(1);
        ++step;
        {
            GIMBAL_LOCKS(s_attitudeMutex, s_commonMutex);
            if (locks) {
                if (step % kAttitudeLogPasses == 0)
                    PSDK_LOG_DEBUG(
                        "gimbal attitude: pitch %d, roll %d, yaw %d; fine tune: pitch %d, roll %d, yaw %d.",
                        s_attitudeInformation.attitude.pitch, s_attitudeInformation.attitude.roll,
                        s_attitudeInformation.attitude.yaw, s_systemState.fineTuneAngle.pitch,
                        s_systemState.fineTuneAngle.roll, s_systemState.fineTuneAngle.yaw);
                // Without a latest value the previous aircraft attitude stays.
                if (step % kAttitudeReadPasses == 0) {
                    T_DjiFcSubscriptionQuaternion q{};
                    if (DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_QUATERNION,
                                                                reinterpret_cast<uint8_t *>(&q), sizeof q,
                                                                nullptr) == DJI_RC_SUCCESS)
                        s_aircraftAttitude = aircraftAttitudeOf(q);
                }
                // s_lastAircraftAttitude is set every pass but the aircraft attitude changes only
                // on read passes, so the whole 20 ms turn is followed at once on that pass and the
                // change is zero otherwise.
                T_DjiAttitude3d change = aircraftChange();
                int mode = s_systemState.gimbalMode;
                switch (mode) {
                    case DJI_GIMBAL_MODE_FREE:
                        break;
                    case DJI_GIMBAL_MODE_FPV:
                        follow(change, true);
                        break;
                    case DJI_GIMBAL_MODE_YAW_FOLLOW:
                        follow(change, false);
                        break;
                    default:
                        // Once per mode set, not at every pass.
                        if (mode != loggedMode) PSDK_LOG_ERROR("gimbal mode invalid: %d.", mode);
                        break;
                }
                // Recorded every pass, so switching away and back to an invalid mode logs it
                // again.
                loggedMode = mode;
                s_lastAircraftAttitude = s_aircraftAttitude;

                // The aircraft's move shifts the limits and following can push past them, so the
                // attitude and the target are clamped again before moving.
                legaliseAttitude();
                legalise(s_targetAttitude);
                if (s_rotatingFlag) {
                    // Speed control ends once every moving axis sits on its limit; position
                    // control ends inside advanceRotation.
                    if (s_controlType == CONTROL_SPEED && everyMovingAxisAtLimit())
                        stopRotation();
                    else
                        advanceRotation();
                }
                // Released before the calibration pass, which takes only the calibration mutex.
                locks.release(DJI_RC_SUCCESS);
            }
        }
        calibrationPass();
    }
    return nullptr;
}

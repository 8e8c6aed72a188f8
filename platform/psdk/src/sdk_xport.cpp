// XPort: the SDK's operations over the gimbal model, and "sim_xport", which reports the attitude to
// the registered callback at the report rate and logs the trajectory to "xport.csv".
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>

#include "sim_internal.h"
#include "util/zel_clock.h"
#include "xport_model.h"

namespace psdksim {

namespace {

// Bound on the kept trajectory and rotation records; at this size the oldest is dropped.
constexpr size_t kMemoryReports = 20000;

// Shared between the SDK calls, the pilot's xport actions and xportTask, and guarded by m.
struct XPortSim {
    std::mutex m;
    bool inited = false;
    T_DjiReceiveXPortAttitudeInformationCallback callback = nullptr;
    XPortModel model;
    // Stored by DjiXPort_SetSpeedConversionFactor and reported through xportState; the motion
    // shown here does not read it.
    float speedFactor = 0;
    // Turned off by "xport reports off": the trajectory is still logged, but the callback is not
    // called.
    bool reports = true;
    // Set by "xport fix": replaces the reported attitude (not the reach flags) until "fix off".
    std::optional<T_DjiAttitude3d> fixed;
    std::deque<XPortReport> trajectory;
    std::deque<XPortRotation> rotations;
};

XPortSim &X() {
    static XPortSim &x = *new XPortSim;
    return x;
}

double headingNow() {
    double heading = 0, pitch = 0;
    // Simulated microseconds are turned into seconds for the aircraft attitude; each caller does
    // this before taking X().m.
    aircraftAttitude(static_cast<double>(simNowUs()) / 1e6, heading, pitch);
    return heading;
}

double aircraftPitchNow() {
    double heading = 0, pitch = 0;
    aircraftAttitude(static_cast<double>(simNowUs()) / 1e6, heading, pitch);
    return pitch;
}

// The synchronous calls return once the XPort acknowledged them.
void ackDelay() {
    // A configured delay of 0 skips the sleep; every caller sleeps before taking X().m, so the
    // delay never blocks other XPort operations.
    if (uint32_t ms = config().xportAckDelayMs) zelSleepMs(ms);
}

bool validCategory(int c) {
    return c >= 0 && c < kXPortLimitCategories;
}

int32_t rounded(double v) {
    // Rounds half away from zero: 12.5 gives 13 and -12.5 gives -13.
    return static_cast<int32_t>(std::lround(v));
}

T_DjiGimbalAttitudeInformation reportOf(const XPortAttitude &a, const std::optional<T_DjiAttitude3d> &fixed) {
    T_DjiGimbalAttitudeInformation info{};
    info.attitude = fixed ? *fixed : T_DjiAttitude3d{rounded(a.pitch), rounded(a.roll), rounded(a.yaw)};
    info.reachLimitFlag = a.reach;
    return info;
}

void logReport(const XPortReport &r) {
    char row[160];
    // Columns match the header below: time, attitude, target pitch, moving, then the three reach
    // flags as 0 or 1.
    snprintf(row, sizeof row, "%" PRIu64 ",%d,%d,%d,%d,%d,%d,%d,%d\n", r.simUs, r.info.attitude.pitch,
             r.info.attitude.roll, r.info.attitude.yaw, r.targetPitch, r.moving ? 1 : 0,
             r.info.reachLimitFlag.pitch ? 1 : 0, r.info.reachLimitFlag.roll ? 1 : 0,
             r.info.reachLimitFlag.yaw ? 1 : 0);
    // The header is written only when an empty append returns 0, before the first row.
    if (appendOutput("xport.csv", "") == 0)
        appendOutput("xport.csv", "sim_us,pitch,roll,yaw,target,moving,reach_pitch,reach_roll,reach_yaw\n");
    appendOutput("xport.csv", row);
}

// Every XPort operation but the initialisation needs it first.
T_DjiReturnCode needInit() {
    // The lock is held only for the check, so init state may change before the caller's own locked
    // step.
    std::lock_guard<std::mutex> lk(X().m);
    return X().inited ? DJI_RC_SUCCESS : DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
}

}  // namespace

void xportReset() {
    XPortSim &x = X();
    std::lock_guard<std::mutex> lk(x.m);
    x.inited = false;
    x.callback = nullptr;
    // A fresh default model; DjiXPort_Init builds the heading-based one on the next
    // initialisation.
    x.model = XPortModel();
    x.speedFactor = 0;
    x.reports = true;
    x.fixed.reset();
    x.trajectory.clear();
    x.rotations.clear();
}

XPortState xportState() {
    XPortSim &x = X();
    // Heading comes before the lock, and the model is evaluated at the current simulated time.
    double heading = headingNow();
    std::lock_guard<std::mutex> lk(x.m);
    XPortState s;
    s.inited = x.inited;
    s.callback = x.callback != nullptr;
    XPortAttitude a = x.model.at(simNowUs(), heading);
    s.pitch = a.pitch;
    s.roll = a.roll;
    s.yaw = a.yaw;
    s.targetPitch = a.targetPitch;
    s.moving = a.moving;
    s.reach = a.reach;
    s.mode = x.model.mode();
    s.released = x.model.released();
    s.speedFactor = x.speedFactor;
    for (int c = 0; c < kXPortLimitCategories; ++c) s.limits[c] = x.model.limit(c);
    return s;
}

std::vector<XPortReport> xportReports() {
    std::lock_guard<std::mutex> lk(X().m);
    return {X().trajectory.begin(), X().trajectory.end()};
}

std::vector<XPortRotation> xportRotations() {
    std::lock_guard<std::mutex> lk(X().m);
    return {X().rotations.begin(), X().rotations.end()};
}

std::string xportAction(std::string_view verb, std::string_view rest) {
    if (verb != "xport") return "";
    XPortSim &x = X();
    std::string_view what = nextWord(rest);
    std::string_view arg = nextWord(rest);
    if (what == "stall" || what == "reports") {
        // stall and reports take on or off and nothing else. A stall is set on the model at the
        // current simulated time.
        if (arg != "on" && arg != "off") return "error xport " + std::string(what) + " takes on or off";
        std::lock_guard<std::mutex> lk(x.m);
        if (what == "stall")
            x.model.setStalled(arg == "on", simNowUs());
        else
            x.reports = arg == "on";
        return "ok";
    }
    if (what == "fix") {
        std::lock_guard<std::mutex> lk(x.m);
        if (arg == "off") {
            x.fixed.reset();
            return "ok";
        }
        int64_t v[3] = {};
        // Three integers in 0.1 degree are required; each is cast to int32 as given.
        if (!parseInt(arg, v[0]) || !parseInt(nextWord(rest), v[1]) || !parseInt(nextWord(rest), v[2]))
            return "error xport fix takes pitch roll yaw in 0.1 degree, or off";
        x.fixed = T_DjiAttitude3d{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                                  static_cast<int32_t>(v[2])};
        return "ok";
    }
    return "error xport takes stall, reports or fix";
}

void *xportTask(void *) {
    XPortSim &x = X();
    uint64_t tick = 0;
    while (!stopRequested()) {
        // Reading the rate each pass lets a config change take effect at once; a rate of 0 is
        // treated as 1 Hz.
        uint32_t hz = std::max<uint32_t>(1, config().xportReportHz);
        uint64_t due = tick * 1000000u / hz;
        uint64_t now = simNowUs();
        if (due > now) {
            // Naps at most 10 ms so that stop requests and rate changes are seen; the loop ends if
            // simNap returns false.
            if (!simNap(std::min<uint64_t>(due, now + 10000))) break;
            continue;
        }
        // Reports a blocking callback let pass are skipped, never sent in a burst.
        tick = std::max(tick, now * hz / 1000000u) + 1;
        double heading = headingNow();
        XPortReport r;
        T_DjiReceiveXPortAttitudeInformationCallback callback = nullptr;
        {
            std::lock_guard<std::mutex> lk(x.m);
            XPortAttitude a = x.model.at(now, heading);
            r.simUs = now;
            r.info = reportOf(a, x.fixed);
            r.targetPitch = a.targetPitch;
            r.moving = a.moving;
            // Every report enters the trajectory and the CSV, even before init or with no
            // callback.
            x.trajectory.push_back(r);
            if (x.trajectory.size() > kMemoryReports) x.trajectory.pop_front();
            if (x.inited && x.reports) callback = x.callback;
        }
        logReport(r);
        if (callback == nullptr) continue;
        T_DjiReturnCode rc;
        {
            // The callback runs without X().m held, so it may call the SDK's XPort operations.
            ServiceCall call(SVC_XPORT);
            rc = callback(r.info);
        }
        journalCall(true, "XPortAttitudeCallback",
                    Args()
                        .i("pitch", r.info.attitude.pitch)
                        .i("roll", r.info.attitude.roll)
                        .i("yaw", r.info.attitude.yaw)
                        .b("reachPitch", r.info.reachLimitFlag.pitch),
                    rc, true);
    }
    return nullptr;
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

T_DjiReturnCode DjiXPort_Init(void) {
    const char *op = "DjiXPort_Init";
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (!coreInitialised()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else if (config().adapterType != DJI_SDK_ADAPTER_TYPE_XPORT) {
        // Only the XPort adapter type supports these operations.
        rc = DJI_RC_NONSUPPORT;
    } else {
        double heading = headingNow();
        std::lock_guard<std::mutex> lk(X().m);
        // The model is built only on the first init, so initialising again keeps the gimbal's
        // attitude and limits.
        if (!X().inited) X().model = XPortModel(heading);
        X().inited = true;
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

T_DjiReturnCode DjiXPort_DeInit(void) {
    const char *op = "DjiXPort_DeInit";
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = needInit();
    if (rc == DJI_RC_SUCCESS) {
        std::lock_guard<std::mutex> lk(X().m);
        // The callback is cleared but the model stays, so a later init resumes from the same
        // attitude.
        X().inited = false;
        X().callback = nullptr;
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

T_DjiReturnCode DjiXPort_RegReceiveAttitudeInformationCallback(
    T_DjiReceiveXPortAttitudeInformationCallback callback) {
    const char *op = "DjiXPort_RegReceiveAttitudeInformationCallback";
    Args a;
    a.b("callback", callback != nullptr);
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = needInit();
    // A null callback is refused, so deregistering is possible only through DjiXPort_DeInit.
    if (rc == DJI_RC_SUCCESS && callback == nullptr) rc = DJI_RC_INVALID_PARAMETER;
    if (rc == DJI_RC_SUCCESS) {
        std::lock_guard<std::mutex> lk(X().m);
        X().callback = callback;
    }
    journalCall(false, op, a, rc);
    return rc;
}

T_DjiReturnCode DjiXPort_SetLimitAngleSync(E_DjiXPortLimitAngleCategory limitAngleCategory,
                                           T_DjiXPortLimitAngle limitAngle) {
    const char *op = "DjiXPort_SetLimitAngleSync";
    Args a;
    a.i("category", limitAngleCategory).i("upper", limitAngle.upperLimit).i("lower", limitAngle.lowerLimit);
    if (auto code = ruledCall(op, a, limitAngleCategory)) return *code;
    T_DjiReturnCode rc = needInit();
    if (rc == DJI_RC_SUCCESS &&
        (!validCategory(limitAngleCategory) || limitAngle.upperLimit < limitAngle.lowerLimit))
        rc = DJI_RC_INVALID_PARAMETER;
    if (rc == DJI_RC_SUCCESS) {
        ackDelay();
        std::lock_guard<std::mutex> lk(X().m);
        X().model.setLimit(limitAngleCategory, limitAngle);
    }
    journalCall(false, op, a, rc);
    return rc;
}

T_DjiReturnCode DjiXPort_GetLimitAngleSync(E_DjiXPortLimitAngleCategory limitAngleCategory,
                                           T_DjiXPortLimitAngle *limitAngle) {
    const char *op = "DjiXPort_GetLimitAngleSync";
    Args a;
    a.i("category", limitAngleCategory);
    if (auto code = ruledCall(op, a, limitAngleCategory)) return *code;
    T_DjiReturnCode rc = needInit();
    if (rc == DJI_RC_SUCCESS && (limitAngle == nullptr || !validCategory(limitAngleCategory)))
        rc = DJI_RC_INVALID_PARAMETER;
    if (rc == DJI_RC_SUCCESS) {
        ackDelay();
        std::lock_guard<std::mutex> lk(X().m);
        *limitAngle = X().model.limit(limitAngleCategory);
        // The read limits are added to the journal args only on success.
        a.i("upper", limitAngle->upperLimit).i("lower", limitAngle->lowerLimit);
    }
    // Read every second by the XPort task: a counted family.
    journalCall(false, op, a, rc, true);
    return rc;
}

T_DjiReturnCode DjiXPort_SetGimbalModeSync(E_DjiGimbalMode gimbalMode) {
    const char *op = "DjiXPort_SetGimbalModeSync";
    Args a;
    a.i("mode", gimbalMode);
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = needInit();
    if (rc == DJI_RC_SUCCESS &&
        (gimbalMode < DJI_GIMBAL_MODE_FREE || gimbalMode > DJI_GIMBAL_MODE_YAW_FOLLOW))
        rc = DJI_RC_INVALID_PARAMETER;
    if (rc == DJI_RC_SUCCESS) {
        ackDelay();
        double heading = headingNow();
        std::lock_guard<std::mutex> lk(X().m);
        X().model.setMode(gimbalMode, simNowUs(), heading);
    }
    journalCall(false, op, a, rc);
    return rc;
}

T_DjiReturnCode DjiXPort_ResetSync(E_DjiGimbalResetMode resetMode) {
    const char *op = "DjiXPort_ResetSync";
    Args a;
    a.i("mode", resetMode);
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = needInit();
    // Only these four reset modes are known; any other value is refused.
    bool known = resetMode == DJI_GIMBAL_RESET_MODE_YAW || resetMode == DJI_GIMBAL_RESET_MODE_PITCH_AND_YAW ||
                 resetMode == DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD_AND_YAW ||
                 resetMode == DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD;
    if (rc == DJI_RC_SUCCESS && !known) rc = DJI_RC_INVALID_PARAMETER;
    if (rc == DJI_RC_SUCCESS) {
        ackDelay();
        double heading = headingNow();
        std::lock_guard<std::mutex> lk(X().m);
        X().model.reset(resetMode, simNowUs(), heading);
    }
    journalCall(false, op, a, rc);
    return rc;
}

T_DjiReturnCode DjiXPort_SetSpeedConversionFactor(float speedConversionFactor) {
    const char *op = "DjiXPort_SetSpeedConversionFactor";
    Args a;
    a.f("factor", speedConversionFactor);
    // Uses failRule rather than ruledCall, so a rule's code is journalled as a counted call like
    // the normal path.
    if (auto code = failRule(op)) {
        journalCall(false, op, a, *code, true, "rule");
        return *code;
    }
    T_DjiReturnCode rc = needInit();
    // A NaN, infinite, zero or negative factor is refused.
    if (rc == DJI_RC_SUCCESS && !(std::isfinite(speedConversionFactor) && speedConversionFactor > 0))
        rc = DJI_RC_INVALID_PARAMETER;
    if (rc == DJI_RC_SUCCESS) {
        std::lock_guard<std::mutex> lk(X().m);
        X().speedFactor = speedConversionFactor;
    }
    journalCall(false, op, a, rc, true);
    return rc;
}

T_DjiReturnCode DjiXPort_RotateSync(E_DjiGimbalRotationMode rotationMode,
                                    T_DjiGimbalRotationProperty rotationProperty,
                                    T_DjiAttitude3d rotationValue) {
    const char *op = "DjiXPort_RotateSync";
    Args a;
    a.i("mode", rotationMode)
        .i("pitch", rotationValue.pitch)
        .i("roll", rotationValue.roll)
        .i("yaw", rotationValue.yaw)
        .u("actionTime", rotationProperty.actionTime)
        .b("pitchInvalid", rotationProperty.rotationValueInvalidFlag.pitch)
        .b("rollInvalid", rotationProperty.rotationValueInvalidFlag.roll)
        .b("yawInvalid", rotationProperty.rotationValueInvalidFlag.yaw)
        .b("jointAngleValid", rotationProperty.jointAngleValid);
    XPortRotation rec;
    rec.mode = rotationMode;
    rec.property = rotationProperty;
    rec.value = rotationValue;
    // Every outcome, including rule failures and refusals, is kept in the rotation record, stamped
    // with the time it ends.
    auto remember = [&](T_DjiReturnCode rc) {
        rec.simUs = simNowUs();
        rec.result = rc;
        std::lock_guard<std::mutex> lk(X().m);
        X().rotations.push_back(rec);
        if (X().rotations.size() > kMemoryReports) X().rotations.pop_front();
    };
    if (auto code = ruledCall(op, a)) {
        remember(*code);
        return *code;
    }
    T_DjiReturnCode rc = needInit();
    std::string note;
    if (rc == DJI_RC_SUCCESS) {
        // Speed mode is unsupported; any mode other than absolute or relative angle is an invalid
        // parameter.
        if (rotationMode == DJI_GIMBAL_ROTATION_MODE_SPEED)
            rc = DJI_RC_NONSUPPORT;
        else if (rotationMode != DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE &&
                 rotationMode != DJI_GIMBAL_ROTATION_MODE_RELATIVE_ANGLE)
            rc = DJI_RC_INVALID_PARAMETER;
    }
    if (rc == DJI_RC_SUCCESS) {
        ackDelay();
        double acPitch = aircraftPitchNow();
        double heading = headingNow();
        uint64_t now = simNowUs();
        std::lock_guard<std::mutex> lk(X().m);
        XPortModel &m = X().model;
        XPortAttitude cur = m.at(now, heading);
        int32_t target = cur.targetPitch;
        // Only pitch drives the model. With the pitch flagged invalid, the current target is kept.
        // Relative mode adds to the rounded current pitch: -123.4 becomes -123, and +50 gives -73.
        if (!rotationProperty.rotationValueInvalidFlag.pitch)
            target = rotationMode == DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE
                         ? rotationValue.pitch
                         : rounded(cur.pitch) + rotationValue.pitch;
        std::optional<int32_t> taken =
            m.rotate(target, rotationProperty.actionTime, now, acPitch, config().xportRefuseOutOfRange);
        // The model refuses the target, or clamps it and returns what it took; in the clamp case
        // the note says so.
        if (!taken) {
            rc = DJI_RC_OUT_OF_RANGE;
            note = "target out of range, refused";
        } else {
            rec.targetPitch = *taken;
            a.i("target", *taken);
            if (*taken != target) note = "target clamped";
        }
    }
    remember(rc);
    journalCall(false, op, a, rc, false, note);
    return rc;
}

T_DjiReturnCode DjiXPort_ReleaseControlPermissionSync(void) {
    const char *op = "DjiXPort_ReleaseControlPermissionSync";
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = needInit();
    if (rc == DJI_RC_SUCCESS) {
        ackDelay();
        std::lock_guard<std::mutex> lk(X().m);
        // Sets the released flag, which xportState reports; until a later init, the model's other
        // state stays as it was.
        X().model.setReleased(true);
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

}  // extern "C"

// Gimbal service for a camera without a gimbal of its own: the payload's gimbal handlers, called by
// the pilot ("sim_pilot") with the app's commands and read by the app ("sim_app_poll") to show the
// gimbal.
#include <deque>
#include <mutex>

#include "sim_internal.h"

namespace psdksim {

namespace {

// Upper bound on kept poll records; recordPoll drops the oldest past 20000.
constexpr size_t kPollHistory = 20000;
constexpr uint64_t kAttitudePeriodUs = 100000;  // 10 Hz
constexpr uint64_t kStatePeriodUs = 1000000;    // 1 Hz

struct GimbalState {
    std::mutex m;
    bool inited = false;
    // A copy of the registered table. Empty until registration succeeds, and cleared by DeInit and
    // gimbalReset.
    std::optional<T_DjiGimbalCommonHandler> handlers;
    // Next simulated time on the 100 ms grid at which attitude is due. A value of 0 makes the
    // first app poll read at once.
    uint64_t nextAttitudeUs = 0;
    uint64_t nextStateUs = 0;
    std::deque<GimbalPoll> polls;
};

// Allocated once and never freed, so the reference stays valid until the process ends.
GimbalState &G() {
    static GimbalState &g = *new GimbalState;
    return g;
}

// All 14 handler pointers must be set for registration to succeed. Polls and actions therefore
// call any of them without a null check.
bool allSet(const T_DjiGimbalCommonHandler &h) {
    return h.GetSystemState && h.GetAttitudeInformation && h.GetCalibrationState && h.Rotate &&
           h.StartCalibrate && h.SetControllerSmoothFactor && h.SetPitchRangeExtensionEnabled &&
           h.SetControllerMaxSpeedPercentage && h.RestoreFactorySettings && h.SetMode && h.Reset &&
           h.FineTuneAngle && h.GetRotationSpeed && h.GetJointAngle;
}

// pitch, roll and yaw, or <prefix>Pitch, <prefix>Roll and <prefix>Yaw.
Args &attitudeArgs(Args &a, const std::string &prefix, const T_DjiAttitude3d &v) {
    // With prefix "fineTune" the keys are fineTunePitch, fineTuneRoll and fineTuneYaw.
    if (prefix.empty()) return a.i("pitch", v.pitch).i("roll", v.roll).i("yaw", v.yaw);
    return a.i((prefix + "Pitch").c_str(), v.pitch)
        .i((prefix + "Roll").c_str(), v.roll)
        .i((prefix + "Yaw").c_str(), v.yaw);
}

// One call of a gimbal handler under the service's mutex. A failure rule on op stands in for the
// handler's answer, and a delay rule holds the call back.
template <class F>
T_DjiReturnCode callHandler(const char *op, const Args &args, bool counted, F &&call) {
    // A matching failure rule answers in place of the handler, which is then not called. The
    // journal marks the call with "rule".
    if (auto code = failRule(op)) {
        journalCall(true, op, args, *code, counted, "rule");
        return *code;
    }
    T_DjiReturnCode rc;
    {
        ServiceCall service(SVC_GIMBAL);
        rc = call();
    }
    journalCall(true, op, args, rc, counted);
    return rc;
}

// Keeps the record in the capped history, then appends one JSON line to app_view.jsonl. The line
// holds simUs, service, getter and result, followed by the getter's values when there are any.
void recordPoll(const GimbalPoll &p, const Args &values) {
    {
        std::lock_guard<std::mutex> lk(G().m);
        G().polls.push_back(p);
        if (G().polls.size() > kPollHistory) G().polls.pop_front();
    }
    Args line;
    line.u("simUs", p.simUs).s("service", "gimbal").s("getter", p.getter).u("result", p.result);
    std::string text = "{" + line.text();
    if (!values.text().empty()) text += "," + values.text();
    appendOutput("app_view.jsonl", text + "}\n");
}

// One read of a getter: read fills the record from the handler, values lists what it read for the
// app view.
template <class Read, class Values>
void poll(const char *getter, uint64_t now, Read &&read, Values &&values) {
    // The op name is "Gimbal" plus the getter, for example "GimbalGetJointAngle", and failure
    // rules match on that name. The values are listed even when the call failed or a rule
    // answered, in which case they are the record's start values.
    GimbalPoll p;
    p.simUs = now;
    p.getter = getter;
    std::string op = std::string("Gimbal") + getter;
    p.result = callHandler(op.c_str(), Args(), true, [&] { return read(p); });
    Args v;
    values(p, v);
    recordPoll(p, v);
}

void pollAttitude(const T_DjiGimbalCommonHandler &h, uint64_t now) {
    poll(
        "GetAttitudeInformation", now, [&](GimbalPoll &p) { return h.GetAttitudeInformation(&p.attitude); },
        [](const GimbalPoll &p, Args &v) {
            const T_DjiGimbalReachLimitFlag &f = p.attitude.reachLimitFlag;
            attitudeArgs(v, "", p.attitude.attitude)
                .b("reachPitch", f.pitch)
                .b("reachRoll", f.roll)
                .b("reachYaw", f.yaw);
        });
}

// Reads four getters in this order at each state tick. GetRotationSpeed and GetJointAngle both
// fill p.angles, so they share one formatter.
void pollState(const T_DjiGimbalCommonHandler &h, uint64_t now) {
    poll(
        "GetSystemState", now, [&](GimbalPoll &p) { return h.GetSystemState(&p.systemState); },
        [](const GimbalPoll &p, Args &v) {
            const T_DjiGimbalSystemState &st = p.systemState;
            v.b("extension", st.pitchRangeExtensionEnabledFlag).i("mode", st.gimbalMode);
            attitudeArgs(v, "fineTune", st.fineTuneAngle)
                .u("smoothPitch", st.smoothFactor.pitch)
                .u("smoothYaw", st.smoothFactor.yaw)
                .u("maxSpeedPitch", st.maxSpeedPercentage.pitch)
                .u("maxSpeedYaw", st.maxSpeedPercentage.yaw);
        });
    poll(
        "GetCalibrationState", now, [&](GimbalPoll &p) { return h.GetCalibrationState(&p.calibration); },
        [](const GimbalPoll &p, Args &v) {
            v.b("calibrating", p.calibration.calibratingFlag)
                .b("lastResult", p.calibration.lastCalibrationResult)
                .u("progress", p.calibration.currentCalibrationProgress)
                .i("stage", p.calibration.currentCalibrationStage);
        });
    auto angles = [](const GimbalPoll &p, Args &v) { attitudeArgs(v, "", p.angles); };
    poll(
        "GetRotationSpeed", now, [&](GimbalPoll &p) { return h.GetRotationSpeed(&p.angles); }, angles);
    poll(
        "GetJointAngle", now, [&](GimbalPoll &p) { return h.GetJointAngle(&p.angles); }, angles);
}

// Reads one word per pointer from rest and stops at the first word that is not an integer. Words
// already read stay consumed.
bool parseInts(std::string_view &rest, std::initializer_list<int64_t *> out) {
    for (int64_t *v : out)
        if (!parseInt(nextWord(rest), *v)) return false;
    return true;
}

}  // namespace

std::optional<T_DjiGimbalCommonHandler> gimbalHandlers() {
    std::lock_guard<std::mutex> lk(G().m);
    return G().handlers;
}

// An empty getter returns every kept record, oldest first.
std::vector<GimbalPoll> gimbalPolls(std::string_view getter) {
    std::lock_guard<std::mutex> lk(G().m);
    std::vector<GimbalPoll> out;
    for (const GimbalPoll &p : G().polls)
        if (getter.empty() || p.getter == getter) out.push_back(p);
    return out;
}

// Handlers are copied under the lock and called after it is released, so a handler may use the
// gimbal service without deadlock. With no handlers the schedules stay untouched.
void gimbalAppPoll() {
    uint64_t now = simNowUs();
    std::optional<T_DjiGimbalCommonHandler> h;
    bool attitudeDue = false;
    bool stateDue = false;
    {
        GimbalState &g = G();
        std::lock_guard<std::mutex> lk(g.m);
        h = g.handlers;
        if (!h) return;
        // Reads fall on their rate grids of simulated time; one late pass reads once, not in a burst.
        if (now >= g.nextAttitudeUs) {
            attitudeDue = true;
            // now 1234567 sets the next attitude read to 1300000. A pass at 1550000 reads once and
            // moves it to 1600000.
            g.nextAttitudeUs = (now / kAttitudePeriodUs + 1) * kAttitudePeriodUs;
        }
        if (now >= g.nextStateUs) {
            stateDue = true;
            // now 1234567 sets the next state read to 2000000.
            g.nextStateUs = (now / kStatePeriodUs + 1) * kStatePeriodUs;
        }
    }
    if (attitudeDue) pollAttitude(*h, now);
    if (stateDue) pollState(*h, now);
}

// Returns an empty string for verbs without the "gimbal_" prefix. Other verbs need registered
// handlers and a started application. The handler's return code goes to the journal only; the
// action answers "ok" once the handler has been called.
std::string gimbalAction(std::string_view verb, std::string_view rest) {
    if (verb.substr(0, 7) != "gimbal_") return "";
    std::optional<T_DjiGimbalCommonHandler> registered = gimbalHandlers();
    if (!registered) return "error no gimbal handlers registered";
    if (!applicationStarted()) return "error the application has not started";
    const T_DjiGimbalCommonHandler &h = *registered;
    int64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    Args args;
    if (verb == "gimbal_rotate") {
        if (!parseInts(rest, {&a, &b, &c, &d, &e}))
            return "error gimbal_rotate needs mode pitch roll yaw time [invalid axes]";
        if (e < 0 || e > UINT16_MAX) return "error gimbal_rotate time is 0-65535 (0.01 s)";
        T_DjiGimbalRotationProperty property{};
        property.actionTime = static_cast<uint16_t>(e);
        // An optional sixth word marks axes whose values are ignored: "py" marks pitch and yaw,
        // "-" marks none, and an absent word marks none.
        std::string_view invalid = nextWord(rest);
        for (char axis : invalid) {
            if (axis == 'p')
                property.rotationValueInvalidFlag.pitch = true;
            else if (axis == 'r')
                property.rotationValueInvalidFlag.roll = true;
            else if (axis == 'y')
                property.rotationValueInvalidFlag.yaw = true;
            else if (axis != '-')
                return "error invalid axes are named by p, r and y";
        }
        T_DjiAttitude3d value{static_cast<int32_t>(b), static_cast<int32_t>(c), static_cast<int32_t>(d)};
        args.i("mode", a);
        attitudeArgs(args, "", value).u("actionTime", property.actionTime).s("invalid", invalid);
        callHandler("GimbalRotate", args, false,
                    [&] { return h.Rotate(static_cast<E_DjiGimbalRotationMode>(a), property, value); });
    } else if (verb == "gimbal_reset") {
        if (!parseInts(rest, {&a})) return "error gimbal_reset needs a mode";
        callHandler("GimbalReset", args.i("mode", a), false,
                    [&] { return h.Reset(static_cast<E_DjiGimbalResetMode>(a)); });
    } else if (verb == "gimbal_calibrate") {
        callHandler("GimbalStartCalibrate", args, false, [&] { return h.StartCalibrate(); });
    } else if (verb == "gimbal_mode") {
        if (!parseInts(rest, {&a})) return "error gimbal_mode needs a mode";
        callHandler("GimbalSetMode", args.i("mode", a), false,
                    [&] { return h.SetMode(static_cast<E_DjiGimbalMode>(a)); });
    } else if (verb == "gimbal_fine_tune") {
        if (!parseInts(rest, {&a, &b, &c})) return "error gimbal_fine_tune needs pitch roll yaw";
        T_DjiAttitude3d angle{static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c)};
        callHandler("GimbalFineTuneAngle", attitudeArgs(args, "", angle), false,
                    [&] { return h.FineTuneAngle(angle); });
    } else if (verb == "gimbal_smooth" || verb == "gimbal_max_speed") {
        // The value must fit a uint8_t. The axis number is passed through as given.
        if (!parseInts(rest, {&a, &b}) || b < 0 || b > 255)
            return "error " + std::string(verb) + " needs axis 0-255";
        auto axis = static_cast<E_DjiGimbalAxis>(a);
        auto v = static_cast<uint8_t>(b);
        args.i("axis", a).u("value", v);
        if (verb == "gimbal_smooth")
            callHandler("GimbalSetControllerSmoothFactor", args, false,
                        [&] { return h.SetControllerSmoothFactor(v, axis); });
        else
            callHandler("GimbalSetControllerMaxSpeedPercentage", args, false,
                        [&] { return h.SetControllerMaxSpeedPercentage(v, axis); });
    } else if (verb == "gimbal_extension") {
        // Only 0 and 1 are accepted, mapped to false and true.
        if (!parseInts(rest, {&a}) || (a != 0 && a != 1)) return "error gimbal_extension needs 0 or 1";
        callHandler("GimbalSetPitchRangeExtensionEnabled", args.b("enabled", a == 1), false,
                    [&] { return h.SetPitchRangeExtensionEnabled(a == 1); });
    } else if (verb == "gimbal_restore") {
        callHandler("GimbalRestoreFactorySettings", args, false, [&] { return h.RestoreFactorySettings(); });
    } else {
        return "error unknown action " + std::string(verb);
    }
    return "ok";
}

// Clears registration, schedules and history, so the next app poll after a new registration reads
// both groups at once.
void gimbalReset() {
    GimbalState &g = G();
    std::lock_guard<std::mutex> lk(g.m);
    g.inited = false;
    g.handlers.reset();
    g.nextAttitudeUs = 0;
    g.nextStateUs = 0;
    g.polls.clear();
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

// Needs the core initialised. With an XPort adapter the call is refused, and initialisation stays
// off.
T_DjiReturnCode DjiGimbal_Init(void) {
    const char *op = "DjiGimbal_Init";
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    const char *note = "";
    if (!coreInitialised()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else if (config().adapterType == DJI_SDK_ADAPTER_TYPE_XPORT) {
        rc = DJI_RC_NONSUPPORT;
        note = "the XPort is the gimbal on this aircraft";
    } else {
        std::lock_guard<std::mutex> lk(G().m);
        G().inited = true;
    }
    journalCall(false, op, Args(), rc, false, note);
    return rc;
}

// After any rule, always succeeds and drops the handlers, so app polls and gimbal actions stop
// until a new registration.
T_DjiReturnCode DjiGimbal_DeInit(void) {
    const char *op = "DjiGimbal_DeInit";
    if (auto code = ruledCall(op)) return *code;
    {
        std::lock_guard<std::mutex> lk(G().m);
        G().inited = false;
        G().handlers.reset();
    }
    journalCall(false, op, Args(), DJI_RC_SUCCESS);
    return DJI_RC_SUCCESS;
}

// Needs DjiGimbal_Init first and a complete table. The table is copied, so the caller's struct
// need not outlive the call.
T_DjiReturnCode DjiGimbal_RegCommonHandler(const T_DjiGimbalCommonHandler *commonHandler) {
    const char *op = "DjiGimbal_RegCommonHandler";
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(G().m);
        if (!G().inited)
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        else if (commonHandler == nullptr || !allSet(*commonHandler))
            rc = DJI_RC_INVALID_PARAMETER;
        else
            G().handlers = *commonHandler;
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

}  // extern "C"

// Payload camera: the handler records the system registers, the pilot's camera actions that call
// them from "sim_pilot", and the app's periodic reads of its getters ("sim_app_poll") that make the
// app view.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "sim_internal.h"

namespace psdksim {

namespace {

// Cap on the remembered poll history; each newer entry past it drops the oldest.
constexpr size_t kMemoryAppView = 20000;
constexpr uint64_t kStatePollUs = 200000;  // the app shows the shooting state at 5 Hz
constexpr uint64_t kPollUs = 1000000;      // and the rest at 1 Hz

// State shared by the system's registration calls, the pilot's actions and the app's polls, all
// guarded by m; the handler records are copies of what the system passed, and the two next* fields
// are simulated-time deadlines of the 5 Hz and 1 Hz polls.
struct CameraSim {
    std::mutex m;
    bool inited = false;
    std::optional<T_DjiCameraCommonHandler> common;
    std::optional<T_DjiCameraExposureMeteringHandler> metering;
    std::optional<T_DjiCameraDigitalZoomHandler> digitalZoom;
    std::optional<T_DjiCameraOpticalZoomHandler> opticalZoom;
    std::optional<T_DjiCameraTapZoomHandler> tapZoom;
    int streamType = DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT;
    std::map<std::string, std::string, std::less<>> view;
    std::deque<AppViewEntry> history;
    uint64_t nextStatePoll = 0;
    uint64_t nextPoll = 0;
};

// Created on first use and never destroyed; reset empties it through cameraReset instead.
CameraSim &C() {
    static CameraSim &c = *new CameraSim;
    return c;
}

// Shared path of the five Reg*Handler calls: a code from ruledCall is returned with nothing
// registered; otherwise Init must have run and the record must be non-null with every member set,
// and a second registration overwrites the first with a journal note.
template <class T>
T_DjiReturnCode registerHandlers(const char *op, const T *rec, std::optional<T> CameraSim::*slot) {
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    const char *note = "";
    {
        CameraSim &c = C();
        std::lock_guard<std::mutex> lk(c.m);
        if (!c.inited) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else if (rec == nullptr || !allMembersSet(*rec)) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else {
            if (c.*slot) note = "replaces the earlier registration";
            c.*slot = *rec;
        }
    }
    // Journaled after the lock is released.
    journalCall(false, op, Args(), rc, false, note);
    return rc;
}

// A copy of a registered record, when the aircraft may call it (registered, application started).
template <class T>
std::optional<T> handlers(std::optional<T> CameraSim::*slot) {
    // Before the application starts no record is offered, so pilot actions answer with an error
    // and polls skip the family even when it is registered.
    if (!applicationStarted()) return std::nullopt;
    std::lock_guard<std::mutex> lk(C().m);
    // Returns a copy so the lock is released before any handler runs; a handler may then call the
    // camera functions here that take c.m without deadlocking on the non-recursive mutex.
    return C().*slot;
}

// One call into the system's camera handlers, under the camera service's mutex, journaled with its
// in- and out-values. counted: an app poll.
template <class F>
T_DjiReturnCode callHandler(const char *name, Args &args, F &&call, bool counted = false) {
    // A failure rule answers in place of the handler, which is then not called at all, and the
    // journal marks the call "rule".
    if (auto code = failRule(name)) {
        journalCall(true, name, args, *code, counted, "rule");
        return *code;
    }
    T_DjiReturnCode rc;
    {
        // The service mutex is held only for the handler call itself, not while journaling.
        ServiceCall svc(SVC_CAMERA);
        rc = call();
    }
    journalCall(true, name, args, rc, counted);
    return rc;
}

std::string answerOf(T_DjiReturnCode rc) {
    return rc == DJI_RC_SUCCESS ? "ok" : "error handler returned " + std::to_string(rc);
}

// Parses an integer and requires lo <= v <= hi, both ends included, so the casts that follow keep
// the value.
bool parseU(std::string_view w, int64_t lo, int64_t hi, int64_t &v) {
    return parseInt(w, v) && v >= lo && v <= hi;
}

// Verbs of the common record; each parses its arguments, records them in a for the journal and
// answers through answerOf. An unknown verb gives an empty answer.
std::string commonAction(std::string_view verb, std::string_view rest, const T_DjiCameraCommonHandler &h) {
    Args a;
    int64_t v = 0, w = 0;
    // For handlers that take no arguments; they are journaled with empty args.
    auto call0 = [&](const char *name, T_DjiReturnCode (*f)()) {
        return answerOf(callHandler(name, a, [&] { return f(); }));
    };
    if (verb == "shutter") return call0("StartShootPhoto", h.StartShootPhoto);
    if (verb == "stop_shoot") return call0("StopShootPhoto", h.StopShootPhoto);
    if (verb == "record_start") return call0("StartRecordVideo", h.StartRecordVideo);
    if (verb == "record_stop") return call0("StopRecordVideo", h.StopRecordVideo);
    if (verb == "format_sd") return call0("FormatSDCard", h.FormatSDCard);
    if (verb == "camera_mode") {
        if (!parseU(nextWord(rest), 0, 255, v)) return "error camera_mode takes a mode";
        a.i("mode", v);
        return answerOf(
            callHandler("SetMode", a, [&] { return h.SetMode(static_cast<E_DjiCameraMode>(v)); }));
    }
    if (verb == "shoot_mode") {
        if (!parseU(nextWord(rest), 0, 255, v)) return "error shoot_mode takes a mode";
        a.i("mode", v);
        return answerOf(callHandler("SetShootPhotoMode", a, [&] {
            return h.SetShootPhotoMode(static_cast<E_DjiCameraShootPhotoMode>(v));
        }));
    }
    if (verb == "burst_count") {
        if (!parseU(nextWord(rest), 0, 255, v)) return "error burst_count takes a count";
        a.i("count", v);
        return answerOf(callHandler("SetPhotoBurstCount", a, [&] {
            return h.SetPhotoBurstCount(static_cast<E_DjiCameraBurstCount>(v));
        }));
    }
    // The count range 0-255 and seconds 0-65535 match the uint8_t and uint16_t fields built below,
    // so "interval 3 2" passes 3 and 2 unchanged.
    if (verb == "interval") {
        if (!parseU(nextWord(rest), 0, 255, v) || !parseU(nextWord(rest), 0, 65535, w))
            return "error interval takes a count (0-255) and seconds";
        a.i("captureCount", v).i("timeIntervalSeconds", w);
        T_DjiCameraPhotoTimeIntervalSettings s{static_cast<uint8_t>(v), static_cast<uint16_t>(w)};
        return answerOf(callHandler("SetPhotoTimeIntervalSettings", a,
                                    [&] { return h.SetPhotoTimeIntervalSettings(s); }));
    }
    return "";
}

// Verbs of the optional records, grouped by the record they need; a group answers with an error
// when its record is not offered, and a verb no group takes gives an empty answer.
std::string zoomAction(std::string_view verb, std::string_view rest) {
    Args a;
    int64_t v = 0, w = 0;
    double f = 0, g = 0;
    if (verb == "metering_mode" || verb == "spot_target") {
        auto h = handlers(&CameraSim::metering);
        if (!h) return "error no metering handlers";
        if (verb == "metering_mode") {
            if (!parseU(nextWord(rest), 0, 255, v)) return "error metering_mode takes a mode";
            a.i("mode", v);
            return answerOf(callHandler("SetMeteringMode", a, [&] {
                return h->SetMeteringMode(static_cast<E_DjiCameraMeteringMode>(v));
            }));
        }
        if (!parseU(nextWord(rest), 0, 255, v) || !parseU(nextWord(rest), 0, 255, w))
            return "error spot_target takes col and row";
        a.i("col", v).i("row", w);
        T_DjiCameraSpotMeteringTarget t{static_cast<uint8_t>(v), static_cast<uint8_t>(w)};
        return answerOf(callHandler("SetSpotMeteringTarget", a, [&] { return h->SetSpotMeteringTarget(t); }));
    }
    if (verb == "digital_zoom") {
        auto h = handlers(&CameraSim::digitalZoom);
        if (!h) return "error no digital zoom handlers";
        if (!parseDouble(nextWord(rest), f)) return "error digital_zoom takes a factor";
        a.f("factor", f);
        return answerOf(callHandler("SetDigitalZoomFactor", a,
                                    [&] { return h->SetDigitalZoomFactor(static_cast<dji_f32_t>(f)); }));
    }
    if (verb == "optical_focal" || verb == "zoom_start" || verb == "zoom_stop") {
        auto h = handlers(&CameraSim::opticalZoom);
        if (!h) return "error no optical zoom handlers";
        // zoom_stop takes no arguments and is handled before the others parse any.
        if (verb == "zoom_stop")
            return answerOf(
                callHandler("StopContinuousOpticalZoom", a, [&] { return h->StopContinuousOpticalZoom(); }));
        if (verb == "optical_focal") {
            if (!parseU(nextWord(rest), 0, 65535, v)) return "error optical_focal takes a focal length";
            a.i("focalLength", v);
            return answerOf(callHandler("SetOpticalZoomFocalLength", a, [&] {
                return h->SetOpticalZoomFocalLength(static_cast<uint16_t>(v));
            }));
        }
        // What remains is zoom_start: direction 0 or 1, speed 0-255.
        if (!parseU(nextWord(rest), 0, 1, v) || !parseU(nextWord(rest), 0, 255, w))
            return "error zoom_start takes a direction (0 out, 1 in) and a speed";
        a.i("direction", v).i("speed", w);
        return answerOf(callHandler("StartContinuousOpticalZoom", a, [&] {
            return h->StartContinuousOpticalZoom(static_cast<E_DjiCameraZoomDirection>(v),
                                                 static_cast<E_DjiCameraZoomSpeed>(w));
        }));
    }
    if (verb == "tap_zoom_enable" || verb == "tap_zoom_multiplier" || verb == "tap_zoom_at") {
        auto h = handlers(&CameraSim::tapZoom);
        if (!h) return "error no tap zoom handlers";
        if (verb == "tap_zoom_enable") {
            if (!parseU(nextWord(rest), 0, 1, v)) return "error tap_zoom_enable takes 0 or 1";
            a.b("enabled", v != 0);
            return answerOf(
                callHandler("SetTapZoomEnabled", a, [&] { return h->SetTapZoomEnabled(v != 0); }));
        }
        if (verb == "tap_zoom_multiplier") {
            if (!parseU(nextWord(rest), 0, 255, v)) return "error tap_zoom_multiplier takes 0-255";
            a.i("multiplier", v);
            return answerOf(callHandler("SetTapZoomMultiplier", a,
                                        [&] { return h->SetTapZoomMultiplier(static_cast<uint8_t>(v)); }));
        }
        // x and y are passed on as floats with no range check.
        if (!parseDouble(nextWord(rest), f) || !parseDouble(nextWord(rest), g))
            return "error tap_zoom_at takes x and y";
        a.f("x", f).f("y", g);
        T_DjiCameraPointInScreen p{static_cast<dji_f32_t>(f), static_cast<dji_f32_t>(g)};
        return answerOf(callHandler("TapZoomAtTarget", a, [&] { return h->TapZoomAtTarget(p); }));
    }
    return "";
}

// One getter of the app's view: called, journaled as a counted family, kept as JSON members.
template <class V, class F, class D>
void poll(const char *getter, F &&call, D &&describe) {
    V value{};
    Args a;
    T_DjiReturnCode rc = callHandler(
        getter, a, [&] { return call(&value); }, true);
    Args view;
    view.u("result", rc);
    if (rc == DJI_RC_SUCCESS) describe(view, value);
    AppViewEntry e{simNowUs(), getter, view.text()};
    appendOutput("app_view.jsonl", "{\"simUs\":" + std::to_string(e.simUs) +
                                       ",\"service\":\"camera\",\"getter\":\"" + getter + "\"," + e.values +
                                       "}\n");
    std::lock_guard<std::mutex> lk(C().m);
    // Overwrites the getter's previous answer, so appView always shows the most recent read,
    // failed ones included.
    C().view[getter] = e.values;
    C().history.push_back(std::move(e));
    if (C().history.size() > kMemoryAppView) C().history.pop_front();
}

// Only the system state is read at the 5 Hz rate.
void pollState(const T_DjiCameraCommonHandler &h) {
    poll<T_DjiCameraSystemState>("GetSystemState", h.GetSystemState,
                                 [](Args &a, const T_DjiCameraSystemState &s) {
                                     a.i("cameraMode", s.cameraMode)
                                         .i("shootingState", s.shootingState)
                                         .b("isStoring", s.isStoring)
                                         .b("isShootingIntervalStart", s.isShootingIntervalStart)
                                         .u("intervalTime", s.currentPhotoShootingIntervalTimeInSeconds)
                                         .u("intervalCount", s.currentPhotoShootingIntervalCount)
                                         .b("isRecording", s.isRecording)
                                         .u("recordingTime", s.currentVideoRecordingTimeInSeconds)
                                         .b("isOverheating", s.isOverheating)
                                         .b("hasError", s.hasError);
                                 });
}

// Each registered family is read in turn, each getter as its own counted, journaled call; a family
// that is not offered is skipped.
void pollRest() {
    if (auto h = handlers(&CameraSim::common)) {
        poll<T_DjiCameraSDCardState>(
            "GetSDCardState", h->GetSDCardState, [](Args &a, const T_DjiCameraSDCardState &s) {
                a.b("isInserted", s.isInserted)
                    .b("isVerified", s.isVerified)
                    .b("isFormatting", s.isFormatting)
                    .b("isFull", s.isFull)
                    .b("hasError", s.hasError)
                    .u("totalSpaceInMB", s.totalSpaceInMB)
                    .u("remainSpaceInMB", s.remainSpaceInMB)
                    .u("availableCaptureCount", s.availableCaptureCount)
                    .u("availableRecordingTimeInSeconds", s.availableRecordingTimeInSeconds);
            });
        poll<E_DjiCameraMode>("GetMode", h->GetMode, [](Args &a, E_DjiCameraMode m) { a.i("mode", m); });
        poll<E_DjiCameraShootPhotoMode>("GetShootPhotoMode", h->GetShootPhotoMode,
                                        [](Args &a, E_DjiCameraShootPhotoMode m) { a.i("mode", m); });
        poll<E_DjiCameraBurstCount>("GetPhotoBurstCount", h->GetPhotoBurstCount,
                                    [](Args &a, E_DjiCameraBurstCount n) { a.i("count", n); });
        poll<T_DjiCameraPhotoTimeIntervalSettings>(
            "GetPhotoTimeIntervalSettings", h->GetPhotoTimeIntervalSettings,
            [](Args &a, const T_DjiCameraPhotoTimeIntervalSettings &s) {
                a.u("captureCount", s.captureCount).u("timeIntervalSeconds", s.timeIntervalSeconds);
            });
    }
    if (auto h = handlers(&CameraSim::metering)) {
        poll<E_DjiCameraMeteringMode>("GetMeteringMode", h->GetMeteringMode,
                                      [](Args &a, E_DjiCameraMeteringMode m) { a.i("mode", m); });
        poll<T_DjiCameraSpotMeteringTarget>(
            "GetSpotMeteringTarget", h->GetSpotMeteringTarget,
            [](Args &a, const T_DjiCameraSpotMeteringTarget &t) { a.u("col", t.col).u("row", t.row); });
    }
    if (auto h = handlers(&CameraSim::digitalZoom))
        poll<dji_f32_t>("GetDigitalZoomFactor", h->GetDigitalZoomFactor,
                        [](Args &a, dji_f32_t f) { a.f("factor", f); });
    if (auto h = handlers(&CameraSim::opticalZoom)) {
        poll<uint16_t>("GetOpticalZoomFocalLength", h->GetOpticalZoomFocalLength,
                       [](Args &a, uint16_t v) { a.u("focalLength", v); });
        poll<dji_f32_t>("GetOpticalZoomFactor", h->GetOpticalZoomFactor,
                        [](Args &a, dji_f32_t f) { a.f("factor", f); });
        poll<T_DjiCameraOpticalZoomSpec>(
            "GetOpticalZoomSpec", h->GetOpticalZoomSpec, [](Args &a, const T_DjiCameraOpticalZoomSpec &s) {
                a.u("max", s.maxFocalLength).u("min", s.minFocalLength).u("step", s.focalLengthStep);
            });
    }
    if (auto h = handlers(&CameraSim::tapZoom)) {
        poll<T_DjiCameraTapZoomState>("GetTapZoomState", h->GetTapZoomState,
                                      [](Args &a, const T_DjiCameraTapZoomState &s) {
                                          a.u("zoomState", s.zoomState).b("isGimbalMoving", s.isGimbalMoving);
                                      });
        poll<bool>("GetTapZoomEnabled", h->GetTapZoomEnabled, [](Args &a, bool b) { a.b("enabled", b); });
        poll<uint8_t>("GetTapZoomMultiplier", h->GetTapZoomMultiplier,
                      [](Args &a, uint8_t m) { a.u("multiplier", m); });
    }
}

}  // namespace

bool cameraInited() {
    std::lock_guard<std::mutex> lk(C().m);
    return C().inited;
}

int cameraStreamType() {
    std::lock_guard<std::mutex> lk(C().m);
    return C().streamType;
}

// Deadlines go back to 0 so the first poll after a reset runs at once.
void cameraReset() {
    CameraSim &c = C();
    std::lock_guard<std::mutex> lk(c.m);
    c.inited = false;
    c.common.reset();
    c.metering.reset();
    c.digitalZoom.reset();
    c.opticalZoom.reset();
    c.tapZoom.reset();
    c.streamType = DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT;
    c.view.clear();
    c.history.clear();
    c.nextStatePoll = c.nextPoll = 0;
}

CameraRegistration cameraRegistration() {
    std::lock_guard<std::mutex> lk(C().m);
    const CameraSim &c = C();
    return {c.inited,
            c.common.has_value(),
            c.metering.has_value(),
            c.digitalZoom.has_value(),
            c.opticalZoom.has_value(),
            c.tapZoom.has_value(),
            c.streamType};
}

// The latest JSON members of one getter, or nothing if that getter was never read; the map's
// std::less<> lets a string_view look it up without building a string.
std::optional<std::string> appView(std::string_view getter) {
    std::lock_guard<std::mutex> lk(C().m);
    auto it = C().view.find(getter);
    if (it == C().view.end()) return std::nullopt;
    return it->second;
}

// An empty getter selects every entry.
std::vector<AppViewEntry> appViewHistory(std::string_view getter) {
    std::lock_guard<std::mutex> lk(C().m);
    std::vector<AppViewEntry> out;
    for (const AppViewEntry &e : C().history)
        if (getter.empty() || e.getter == getter) out.push_back(e);
    return out;
}

// The common verbs all need the common record; every other verb goes to zoomAction.
std::string cameraAction(std::string_view verb, std::string_view rest) {
    static const char *const kCommon[] = {"shutter",     "stop_shoot",  "record_start",
                                          "record_stop", "format_sd",   "camera_mode",
                                          "shoot_mode",  "burst_count", "interval"};
    for (const char *v : kCommon) {
        if (verb != v) continue;
        auto h = handlers(&CameraSim::common);
        if (!h) return "error no camera handlers (registered after the application started?)";
        return commonAction(verb, rest, *h);
    }
    return zoomAction(verb, rest);
}

// Deadlines snap to the next multiple of the period: at now = 1234567 µs the state deadline
// becomes 1400000 and the other 2000000, so a call that comes late after several periods still
// makes just one read.
void cameraPoll() {
    if (!config().appPolls) return;
    auto common = handlers(&CameraSim::common);
    uint64_t now = simNowUs();
    bool state = false, rest = false;
    {
        std::lock_guard<std::mutex> lk(C().m);
        // The state deadline only advances while common handlers are offered, so the first call
        // after they appear reads the state at once; the 1 Hz deadline advances regardless, and
        // pollRest checks each family itself.
        if (common && now >= C().nextStatePoll) {
            state = true;
            C().nextStatePoll = now - now % kStatePollUs + kStatePollUs;
        }
        if (now >= C().nextPoll) {
            rest = true;
            C().nextPoll = now - now % kPollUs + kPollUs;
        }
    }
    // The reads run after the lock is released, because poll and handlers take it themselves.
    if (state) pollState(*common);
    if (rest) pollRest();
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

// The rule check comes first, then the core must be initialised; a repeated Init succeeds again
// and keeps the registered handlers.
T_DjiReturnCode DjiPayloadCamera_Init(void) {
    const char *op = "DjiPayloadCamera_Init";
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (!coreInitialised()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else {
        std::lock_guard<std::mutex> lk(C().m);
        C().inited = true;
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

T_DjiReturnCode DjiPayloadCamera_RegCommonHandler(const T_DjiCameraCommonHandler *cameraCommonHandler) {
    return registerHandlers("DjiPayloadCamera_RegCommonHandler", cameraCommonHandler, &CameraSim::common);
}

T_DjiReturnCode DjiPayloadCamera_RegExposureMeteringHandler(
    const T_DjiCameraExposureMeteringHandler *cameraExposureMeteringHandler) {
    return registerHandlers("DjiPayloadCamera_RegExposureMeteringHandler", cameraExposureMeteringHandler,
                            &CameraSim::metering);
}

T_DjiReturnCode DjiPayloadCamera_RegDigitalZoomHandler(
    const T_DjiCameraDigitalZoomHandler *cameraDigitalZoomHandler) {
    return registerHandlers("DjiPayloadCamera_RegDigitalZoomHandler", cameraDigitalZoomHandler,
                            &CameraSim::digitalZoom);
}

T_DjiReturnCode DjiPayloadCamera_RegOpticalZoomHandler(
    const T_DjiCameraOpticalZoomHandler *cameraOpticalZoomHandler) {
    return registerHandlers("DjiPayloadCamera_RegOpticalZoomHandler", cameraOpticalZoomHandler,
                            &CameraSim::opticalZoom);
}

T_DjiReturnCode DjiPayloadCamera_RegTapZoomHandler(const T_DjiCameraTapZoomHandler *cameraTapZoomHandler) {
    return registerHandlers("DjiPayloadCamera_RegTapZoomHandler", cameraTapZoomHandler, &CameraSim::tapZoom);
}

T_DjiReturnCode DjiPayloadCamera_SetVideoStreamType(E_DjiCameraVideoStreamType videoStreamType) {
    const char *op = "DjiPayloadCamera_SetVideoStreamType";
    Args a;
    a.i("type", videoStreamType);
    // The type is recorded before the rule check so a rule can see it; only the two H.264 types
    // are accepted, and a refused call leaves the earlier type.
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(C().m);
        if (!C().inited)
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        else if (videoStreamType != DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT &&
                 videoStreamType != DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT)
            rc = DJI_RC_INVALID_PARAMETER;
        else
            C().streamType = videoStreamType;
    }
    journalCall(false, op, a, rc);
    return rc;
}

T_DjiReturnCode DjiPayloadCamera_GetVideoStreamRemoteAddress(char *ipAddr, uint16_t *port) {
    const char *op = "DjiPayloadCamera_GetVideoStreamRemoteAddress";
    if (auto code = ruledCall(op)) return *code;
    Args a;
    // Rule first, then Init, then both pointers; nothing is written on any failure.
    T_DjiReturnCode rc = cameraInited() ? DJI_RC_SUCCESS : DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    if (rc == DJI_RC_SUCCESS && (ipAddr == nullptr || port == nullptr)) rc = DJI_RC_INVALID_PARAMETER;
    if (rc == DJI_RC_SUCCESS) {
        // A configured address longer than 15 characters is cut by snprintf, and the journal
        // records the cut text actually written.
        const Config &cfg = config();
        // The caller's buffer holds 16 bytes: a dotted quad and its terminator.
        snprintf(ipAddr, 16, "%s", cfg.videoRemoteAddress.c_str());
        *port = cfg.videoRemotePort;
        a.s("address", ipAddr).u("port", *port);
    }
    journalCall(false, op, a, rc);
    return rc;
}

}  // extern "C"

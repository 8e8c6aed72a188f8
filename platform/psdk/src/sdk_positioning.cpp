// Positioning and time sync: the aircraft's time for the payload's local times, the positions of
// capture events from the flight profile, and the newest-PPS callback that "sim_link" calls once a
// simulated second. The payload links these services without starting them, so they stay simple.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "flight_profile.h"
#include "sim_internal.h"

namespace psdksim {

namespace {

// The PPS callback is due once per simulated second; nextPpsUs starts here, so the first call
// comes at simulated second 1, not at 0.
constexpr uint64_t kPpsPeriodUs = 1000000;

// State shared by positioning, time sync and the PPS tick; every field is read and written only
// while m is held.
struct PositioningState {
    std::mutex m;
    bool positioningInited = false;
    bool timeSyncInited = false;
    uint8_t taskIndex = 0;
    T_DjiTimeSyncGetNewestPpsTriggerTimeCallback ppsCallback = nullptr;
    uint64_t nextPpsUs = kPpsPeriodUs;
    // The payload's local clock at simulated time 0, learnt at the first conversion.
    std::optional<int64_t> localAtStartUs;
};

// Allocated once and never destroyed, so calls made while the program exits still find the object.
PositioningState &P() {
    static PositioningState &p = *new PositioningState;
    return p;
}

// The payload's local time at simulated time 0. Its clock is the OSAL table handed out to it, so a
// time scale reaches both the same way.
std::optional<int64_t> localAtStart() {
    {
        // The cached origin is read under the lock, but the lock is released before the OSAL call
        // so the payload's clock is never read with m held.
        std::lock_guard<std::mutex> lk(P().m);
        if (P().localAtStartUs) return P().localAtStartUs;
    }
    // Without an OSAL table there is no payload clock, so the conversion reports a system error.
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    if (osal == nullptr) return std::nullopt;
    // The payload's clock is read between two readings of the simulated one, and of three tries the
    // narrowest pair gives the offset: a stall of the host between two readings would otherwise shift
    // every converted time by its length (times the time scale).
    int64_t offset = 0;
    // Starting at the maximum makes the first try always set an offset, so a valid offset exists
    // even if no later try is narrower.
    uint64_t narrowest = UINT64_MAX;
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = simNowUs();
        uint64_t local = 0;
        if (osal->GetTimeUs(&local) != DJI_RC_SUCCESS) return std::nullopt;
        const uint64_t after = simNowUs();
        if (after - before < narrowest) {
            narrowest = after - before;
            // The payload reading is matched to the midpoint of its bracket; e.g. before 1,000,
            // after 1,040 and local 5,000,020 give narrowest 40 and offset 5,000,020 - 1,020 =
            // 4,999,000.
            offset = static_cast<int64_t>(local) - static_cast<int64_t>(before + narrowest / 2);
        }
    }
    // Two threads may measure at once; only the first stored offset is kept, so every conversion
    // uses one origin.
    std::lock_guard<std::mutex> lk(P().m);
    if (!P().localAtStartUs) P().localAtStartUs = offset;
    return P().localAtStartUs;
}

constexpr int64_t kUsPerSecond = 1000000;

// Splits a UTC time in microseconds into calendar fields.
T_DjiTimeSyncAircraftTime aircraftTimeOf(int64_t utcUs) {
    // Seconds are floored, not truncated, so negative times keep a non-negative microsecond part:
    // -1,500,000 gives secs -2 and microsecond 500,000.
    int64_t secs = utcUs >= 0 ? utcUs / kUsPerSecond : -((-utcUs + kUsPerSecond - 1) / kUsPerSecond);
    auto utc = static_cast<time_t>(secs);
    tm u{};
    gmtime_r(&utc, &u);
    T_DjiTimeSyncAircraftTime t{};
    t.year = static_cast<uint16_t>(u.tm_year + 1900);
    t.month = static_cast<uint8_t>(u.tm_mon + 1);
    t.day = static_cast<uint8_t>(u.tm_mday);
    t.hour = static_cast<uint8_t>(u.tm_hour);
    t.minute = static_cast<uint8_t>(u.tm_min);
    t.second = static_cast<uint8_t>(u.tm_sec);
    t.microsecond = static_cast<uint32_t>(utcUs - secs * kUsPerSecond);
    return t;
}

// Simulated seconds of an aircraft time.
double simSecondsOf(const T_DjiTimeSyncAircraftTime &t) {
    // The fields are read as UTC through timegm. The result is seconds since the profile's UTC
    // start, so it is negative for a time before the flight; e.g. 2 s and 250,000 µs after the
    // start give 2.25.
    tm u{};
    u.tm_year = t.year - 1900;
    u.tm_mon = t.month - 1;
    u.tm_mday = t.day;
    u.tm_hour = t.hour;
    u.tm_min = t.minute;
    u.tm_sec = t.second;
    return static_cast<double>(timegm(&u) - profileUtcStart()) + t.microsecond / 1e6;
}

// Positioning and time sync need the core; a repeated init is harmless.
T_DjiReturnCode initService(const char *op, bool PositioningState::*inited) {
    // When ruledCall yields a code, that code is returned as is and the flag is left unchanged.
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (!coreInitialised()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else {
        std::lock_guard<std::mutex> lk(P().m);
        // The member pointer selects which flag to set, so both init calls share this one path.
        P().*inited = true;
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

// Adds the time as fixed-width text under key and returns a so calls can be chained; the 40-byte
// buffer fits the full pattern.
Args &timeArgs(Args &a, const char *key, const T_DjiTimeSyncAircraftTime &t) {
    char text[40];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%06u", t.year, t.month, t.day, t.hour,
             t.minute, t.second, t.microsecond);
    return a.s(key, text);
}

}  // namespace

// Makes at most one PPS call per invocation, and only once the due time has passed.
void ppsTick() {
    T_DjiTimeSyncGetNewestPpsTriggerTimeCallback callback;
    {
        PositioningState &p = P();
        std::lock_guard<std::mutex> lk(p.m);
        uint64_t now = simNowUs();
        if (p.ppsCallback == nullptr || now < p.nextPpsUs) return;
        callback = p.ppsCallback;
        // The next call is due at the next whole second, so a late tick is never repeated: a tick
        // at 3,400,000 µs sets the next one to 4,000,000.
        p.nextPpsUs = (now / kPpsPeriodUs + 1) * kPpsPeriodUs;
    }
    // The callback is called outside the lock, so it may call back into these services without
    // blocking on the non-recursive mutex.
    const char *op = "PpsCallback";
    // A fail rule stands in for the payload's answer. The schedule has already advanced, so that
    // second is still used up.
    if (auto code = failRule(op)) {
        journalCall(true, op, Args(), *code, false, "rule");
        return;
    }
    uint64_t localUs = 0;
    T_DjiReturnCode rc = callback(&localUs);
    Args a;
    if (rc == DJI_RC_SUCCESS) a.u("localTimeUs", localUs);
    // A payload that has seen no PPS edge yet says so with 258; that is no fault.
    journalCall(true, op, a, rc, false, rc == DJI_RC_BUSY ? "no PPS edge yet" : "");
}

// Returns to the state before any init; clearing the origin makes the next conversion measure the
// payload clock again.
void positioningReset() {
    PositioningState &p = P();
    std::lock_guard<std::mutex> lk(p.m);
    p.positioningInited = false;
    p.timeSyncInited = false;
    p.taskIndex = 0;
    p.ppsCallback = nullptr;
    p.nextPpsUs = kPpsPeriodUs;
    p.localAtStartUs.reset();
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

T_DjiReturnCode DjiPositioning_Init(void) {
    return initService("DjiPositioning_Init", &PositioningState::positioningInited);
}

T_DjiReturnCode DjiPositioning_SetTaskIndex(uint8_t index) {
    const char *op = "DjiPositioning_SetTaskIndex";
    Args a;
    a.u("index", index);
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(P().m);
        // The task index is accepted only after DjiPositioning_Init.
        if (!P().positioningInited)
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        else
            P().taskIndex = index;
    }
    journalCall(false, op, a, rc);
    return rc;
}

// Accepts one or two events. Each event's aircraft time is turned back into simulated seconds, and
// the flight profile is sampled there.
T_DjiReturnCode DjiPositioning_GetPositionInformationSync(uint8_t eventCount,
                                                          T_DjiPositioningEventInfo *eventInfo,
                                                          T_DjiPositioningPositionInfo *positionInfo) {
    const char *op = "DjiPositioning_GetPositionInformationSync";
    Args a;
    a.u("eventCount", eventCount);
    if (auto code = ruledCall(op, a)) return *code;
    bool inited;
    {
        std::lock_guard<std::mutex> lk(P().m);
        inited = P().positioningInited;
    }
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    const char *note = "";
    if (!inited) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else if (eventCount == 0 || eventCount > 2 || eventInfo == nullptr || positionInfo == nullptr) {
        rc = DJI_RC_INVALID_PARAMETER;
    } else {
        // The loop stops at the first event out of range; entries filled before it stay written,
        // but rc reports the failure.
        for (uint8_t i = 0; i < eventCount && rc == DJI_RC_SUCCESS; ++i) {
            const T_DjiPositioningEventInfo &e = eventInfo[i];
            std::string n = std::to_string(i);
            a.u(("set" + n).c_str(), e.eventSetIndex).u(("point" + n).c_str(), e.targetPointIndex);
            timeArgs(a, ("time" + n).c_str(), e.eventTime);
            double t = simSecondsOf(e.eventTime);
            if (!std::isfinite(t) || t < 0) {
                rc = DJI_RC_OUT_OF_RANGE;
                note = "an event before the flight";
                break;
            }
            // The fused position topic carries the profile's position in radians and its altitude.
            std::vector<uint8_t> fused = profileValue(DJI_FC_SUBSCRIPTION_TOPIC_POSITION_FUSED, t);
            // Zeroed before the copy, so any field the topic bytes do not set reads as zero.
            T_DjiFcSubscriptionPositionFused pos{};
            memcpy(&pos, fused.data(), sizeof pos);
            T_DjiPositioningPositionInfo &out = positionInfo[i];
            out.eventInfo = e;
            // Radians become degrees, e.g. 0.5 rad gives about 28.65°.
            out.targetPointPosition.longitude = pos.longitude * 180.0 / M_PI;
            out.targetPointPosition.latitude = pos.latitude * 180.0 / M_PI;
            out.targetPointPosition.height = pos.altitude;
            // Every position is reported as a fixed solution.
            out.positionSolutionProperty = DJI_POSITIONING_SOLUTION_PROPERTY_FIXED;
            a.f(("lon" + n).c_str(), out.targetPointPosition.longitude)
                .f(("lat" + n).c_str(), out.targetPointPosition.latitude)
                .f(("height" + n).c_str(), out.targetPointPosition.height);
        }
    }
    journalCall(false, op, a, rc, false, note);
    return rc;
}

T_DjiReturnCode DjiTimeSync_Init(void) {
    return initService("DjiTimeSync_Init", &PositioningState::timeSyncInited);
}

T_DjiReturnCode DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(
    T_DjiTimeSyncGetNewestPpsTriggerTimeCallback callback) {
    const char *op = "DjiTimeSync_RegGetNewestPpsTriggerTimeCallback";
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(P().m);
        // A later registration replaces the earlier callback.
        if (!P().timeSyncInited)
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        else if (callback == nullptr)
            rc = DJI_RC_INVALID_PARAMETER;
        else
            P().ppsCallback = callback;
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

T_DjiReturnCode DjiTimeSync_TransferToAircraftTime(uint64_t localTimeUs,
                                                   T_DjiTimeSyncAircraftTime *aircraftTime) {
    const char *op = "DjiTimeSync_TransferToAircraftTime";
    Args a;
    a.u("localTimeUs", localTimeUs);
    if (auto code = ruledCall(op, a)) return *code;
    bool inited;
    {
        std::lock_guard<std::mutex> lk(P().m);
        // Either init is enough for conversion.
        inited = P().timeSyncInited || P().positioningInited;
    }
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    const char *note = "";
    std::optional<int64_t> origin;
    if (aircraftTime == nullptr) {
        rc = DJI_RC_INVALID_PARAMETER;
    } else if (!inited) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else if (!applicationStarted()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        note = "the aircraft's clock starts with the application";
    } else if (!(origin = localAtStart())) {
        rc = DJI_RC_SYSTEM_ERROR;
        note = "the payload's clock cannot be read";
    } else {
        // The local time minus the origin is simulated time: with origin 4,999,000 and local
        // 7,000,000, simUs is 2,001,000, i.e. 2.001 s after the profile's UTC start. An earlier
        // local time gives a negative simUs, which aircraftTimeOf floors correctly.
        int64_t simUs = static_cast<int64_t>(localTimeUs) - *origin;
        *aircraftTime = aircraftTimeOf(profileUtcStart() * kUsPerSecond + simUs);
        timeArgs(a, "aircraftTime", *aircraftTime);
    }
    journalCall(false, op, a, rc, false, note);
    return rc;
}

}  // extern "C"

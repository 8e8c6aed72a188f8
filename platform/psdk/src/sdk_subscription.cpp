// Flight-controller subscription: topics subscribed at their rates, their latest values, and
// "sim_telemetry", which delivers each topic from the flight profile on its own rate grid.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "flight_profile.h"
#include "sim_internal.h"
#include "util/zel_path.h"

namespace psdksim {

namespace {

// One topic's subscription. Tick k of its grid falls at k·1,000,000/hz µs, and nextTick is the
// next tick to deliver. delivered and skipped count ticks sent and ticks passed over.
struct Sub {
    int hz = 0;
    T_DjiTopicCallback callback = nullptr;
    uint64_t nextTick = 0;
    uint64_t delivered = 0;
    uint64_t skipped = 0;
};

// overrides hold raw bytes sent in place of the profile's value, stopped holds topics that stay
// subscribed but get no deliveries, and headingStep is added to every profile heading.
struct SubState {
    std::mutex m;
    bool inited = false;
    std::map<int, Sub> subs;
    std::map<int, std::vector<uint8_t>> overrides;
    std::set<int> stopped;
    double headingStep = 0;
    FlightProfile profile = FlightProfile::survey();
};

// Never destroyed, like the other state singletons.
SubState &T() {
    static SubState &t = *new SubState;
    return t;
}

// Only these rates are accepted; any other frequency is rejected as an invalid parameter.
bool validRate(int hz) {
    for (int r : {1, 5, 10, 50, 100, 200, 400})
        if (hz == r) return true;
    return false;
}

// Rounds down: tick 3 at 400 Hz is 7,500 µs.
uint64_t tickUs(uint64_t tick, int hz) {
    return tick * 1000000u / static_cast<uint64_t>(hz);
}

// The first tick of the grid at or after simulated time us.
uint64_t tickAtOrAfter(uint64_t us, int hz) {
    // Rounds up: 7,501 µs at 400 Hz gives (3,000,400 + 999,999) / 1,000,000 = 4, i.e. 10,000 µs.
    return (us * static_cast<uint64_t>(hz) + 999999u) / 1000000u;
}

// Caller holds T().m.
std::vector<uint8_t> profileValueLocked(int topic, uint64_t tick, int hz) {
    SubState &t = T();
    double secs = static_cast<double>(tickUs(tick, hz)) / 1e6;
    Pose p = t.profile.at(secs);
    // The double fmod keeps the heading in [0, 360): 350 + 20 gives 10, and -30 gives 330.
    p.heading = std::fmod(std::fmod(p.heading + t.headingStep, 360.0) + 360.0, 360.0);
    return topicPayload(topic, p, secs, tick, t.profile.homeAltitude());
}

// An override wins at every tick until "telemetry resume" removes it.
std::vector<uint8_t> deliveredValueLocked(int topic, uint64_t tick, int hz) {
    auto it = T().overrides.find(topic);
    if (it != T().overrides.end()) return it->second;
    return profileValueLocked(topic, tick, hz);
}

// Holds milliseconds truncated to 32 bits together with the full microseconds.
T_DjiDataTimestamp stampOf(uint64_t us) {
    return T_DjiDataTimestamp{static_cast<uint32_t>(us / 1000u), us};
}

}  // namespace

// A name without '/' is looked up under /sim/psdk; any other name is used as a path. If the file
// cannot be read or parsed, a warning and a finding are written and the built-in survey is flown.
void telemetryPrepare() {
    std::string name = config().flightProfile;
    FlightProfile profile = FlightProfile::survey();
    if (!name.empty()) {
        std::string path = name.find('/') == std::string::npos ? zelPath("/sim/psdk/" + name) : name;
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string err = in ? "" : "cannot be read";
        std::optional<FlightProfile> loaded;
        if (err.empty()) loaded = FlightProfile::parse(ss.str(), err);
        if (loaded) {
            profile = *loaded;
        } else {
            fprintf(stderr, "psdk: flight profile %s: %s; flying the built-in survey\n", path.c_str(),
                    err.c_str());
            finding("flight profile", path + ": " + err);
        }
    }
    // The profile is swapped under the lock, so the telemetry task never samples one that is half
    // assigned.
    std::lock_guard<std::mutex> lk(T().m);
    T().profile = profile;
}

void subscriptionReset() {
    SubState &t = T();
    std::lock_guard<std::mutex> lk(t.m);
    t.inited = false;
    t.subs.clear();
    t.overrides.clear();
    t.stopped.clear();
    t.headingStep = 0;
    t.profile = FlightProfile::survey();
}

// Returns a copy, so callers can read it without holding the lock.
std::vector<Subscription> subscriptions() {
    std::lock_guard<std::mutex> lk(T().m);
    std::vector<Subscription> out;
    for (const auto &[topic, s] : T().subs)
        out.push_back({topic, s.hz, s.callback != nullptr, s.delivered, s.skipped});
    return out;
}

void aircraftAttitude(double t, double &headingDeg, double &pitchDeg) {
    std::lock_guard<std::mutex> lk(T().m);
    Pose p = T().profile.at(t);
    headingDeg = std::fmod(std::fmod(p.heading + T().headingStep, 360.0) + 360.0, 360.0);
    pitchDeg = p.pitch;
}

// Samples at tick 0, ignoring overrides and the heading step; an unknown topic gives an empty
// vector.
std::vector<uint8_t> profileValue(int topic, double t) {
    if (topicInfo(topic) == nullptr) return {};
    std::lock_guard<std::mutex> lk(T().m);
    Pose p = T().profile.at(t);
    return topicPayload(topic, p, t, 0, T().profile.homeAltitude());
}

// Returns an empty string for verbs it does not handle, so the caller can offer them elsewhere.
// Steps of heading_step add up.
std::string telemetryAction(std::string_view verb, std::string_view rest) {
    SubState &t = T();
    if (verb == "heading_step") {
        double deg = 0;
        if (!parseDouble(nextWord(rest), deg)) return "error heading_step needs degrees";
        std::lock_guard<std::mutex> lk(t.m);
        t.headingStep += deg;
        return "ok";
    }
    if (verb != "telemetry") return "";
    std::string_view what = nextWord(rest);
    int64_t topic = 0;
    // "resume" also drops an override, so the topic goes back to the profile's values.
    if (what == "stop" || what == "resume" || what == "raw") {
        if (!parseInt(nextWord(rest), topic) || topicInfo(static_cast<int>(topic)) == nullptr)
            return "error unknown topic";
        std::lock_guard<std::mutex> lk(t.m);
        if (what == "stop") {
            t.stopped.insert(static_cast<int>(topic));
        } else if (what == "resume") {
            t.stopped.erase(static_cast<int>(topic));
            t.overrides.erase(static_cast<int>(topic));
        } else {
            std::string bytes;
            // Raw bytes may be any length; GetLatestValueOfTopic ignores an override of the wrong
            // size.
            if (!parseHex(rest, bytes) || bytes.empty()) return "error raw needs hex bytes";
            t.overrides[static_cast<int>(topic)] = std::vector<uint8_t>(bytes.begin(), bytes.end());
        }
        return "ok";
    }
    // A numeric topic followed by numbers packs them by the topic's layout; packValues returns
    // nothing when the count does not fit.
    const TopicInfo *info = parseInt(what, topic) ? topicInfo(static_cast<int>(topic)) : nullptr;
    if (info == nullptr) return "error unknown topic";
    std::vector<double> values;
    for (std::string_view w = nextWord(rest); !w.empty(); w = nextWord(rest)) {
        double v = 0;
        if (!parseDouble(w, v)) return "error bad value " + std::string(w);
        values.push_back(v);
    }
    std::vector<uint8_t> payload = packValues(info->layout, values);
    if (payload.empty())
        return "error topic " + std::to_string(topic) + " takes " + std::to_string(strlen(info->layout)) +
               " values";
    std::lock_guard<std::mutex> lk(t.m);
    t.overrides[info->id] = payload;
    return "ok";
}

// Each pass delivers the one tick due earliest across all topics. Stopped topics and those without
// a callback are never chosen.
void *telemetryTask(void *) {
    SubState &t = T();
    while (!stopRequested()) {
        uint64_t now = simNowUs();
        int topic = -1;
        uint64_t due = UINT64_MAX;
        {
            std::lock_guard<std::mutex> lk(t.m);
            for (const auto &[id, s] : t.subs) {
                if (s.callback == nullptr || t.stopped.count(id)) continue;
                uint64_t at = tickUs(s.nextTick, s.hz);
                if (at < due) {
                    due = at;
                    topic = id;
                }
            }
        }
        // With nothing due, it sleeps until the earliest due time but at most 20 ms, so new
        // subscriptions get noticed; a false return from simNap ends the task.
        if (topic < 0 || due > now) {
            if (!simNap(std::min<uint64_t>(due, now + 20000))) break;
            continue;
        }
        T_DjiTopicCallback callback;
        std::vector<uint8_t> payload;
        uint64_t at;
        {
            std::lock_guard<std::mutex> lk(t.m);
            auto it = t.subs.find(topic);
            // The lock was released between the passes, so the subscription is looked up again.
            if (it == t.subs.end()) continue;
            Sub &s = it->second;
            // Ticks that a blocking callback let pass are skipped, never delivered in a burst.
            uint64_t latest = now * static_cast<uint64_t>(s.hz) / 1000000u;
            if (latest > s.nextTick) {
                s.skipped += latest - s.nextTick;
                s.nextTick = latest;
            }
            at = tickUs(s.nextTick, s.hz);
            payload = deliveredValueLocked(topic, s.nextTick, s.hz);
            callback = s.callback;
            ++s.nextTick;
            ++s.delivered;
        }
        // The value is copied into a buffer from simMalloc that lives only for the callback. The
        // callback runs without m held, so it may call the subscription API.
        auto size = static_cast<uint16_t>(payload.size());
        auto *buf = static_cast<uint8_t *>(simMalloc(size));
        if (buf == nullptr) continue;
        memcpy(buf, payload.data(), size);
        T_DjiDataTimestamp stamp = stampOf(at);
        T_DjiReturnCode rc;
        {
            ServiceCall call(SVC_SUBSCRIPTION);
            rc = callback(buf, size, &stamp);
        }
        simFree(buf);
        journalCall(true, "TopicCallback",
                    Args().i("topic", topic).bytes("dataSize", payload.data(), size).u("tickUs", at), rc,
                    true);
    }
    return nullptr;
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

T_DjiReturnCode DjiFcSubscription_Init(void) {
    const char *op = "DjiFcSubscription_Init";
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (!coreInitialised()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else {
        std::lock_guard<std::mutex> lk(T().m);
        T().inited = true;  // later calls keep the subscriptions made
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

T_DjiReturnCode DjiFcSubscription_SubscribeTopic(E_DjiFcSubscriptionTopic topic,
                                                 E_DjiDataSubscriptionTopicFreq frequency,
                                                 T_DjiTopicCallback callback) {
    const char *op = "DjiFcSubscription_SubscribeTopic";
    Args a;
    a.i("topic", topic).i("hz", frequency).b("callback", callback != nullptr);
    if (auto code = ruledCall(op, a, topic)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    std::string note;
    {
        SubState &t = T();
        std::lock_guard<std::mutex> lk(t.m);
        auto it = t.subs.find(topic);
        if (!t.inited) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else if (topicInfo(topic) == nullptr || !validRate(frequency)) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else if (it != t.subs.end() && config().refuseRepeatSubscriptions) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
            note = "repeated subscription refused";
        } else if (it != t.subs.end()) {
            // A repeat keeps the highest rate and the most recent callback, in either order.
            Sub &s = it->second;
            // Only a higher rate replaces the old one, and its grid restarts at the current time;
            // a lower rate is ignored.
            if (frequency > s.hz) {
                s.hz = frequency;
                s.nextTick = tickAtOrAfter(simNowUs(), s.hz);
            }
            // A null callback keeps the earlier one. A first subscription with no callback is
            // stored but never delivered.
            if (callback) s.callback = callback;
            note = "repeated subscription merged";
        } else {
            Sub s;
            s.hz = frequency;
            s.callback = callback;
            s.nextTick = tickAtOrAfter(simNowUs(), s.hz);
            t.subs.emplace(topic, s);
        }
    }
    journalCall(false, op, a, rc, false, note);
    return rc;
}

T_DjiReturnCode DjiFcSubscription_GetLatestValueOfTopic(E_DjiFcSubscriptionTopic topic, uint8_t *data,
                                                        uint16_t dataSize, T_DjiDataTimestamp *timestamp) {
    const char *op = "DjiFcSubscription_GetLatestValueOfTopic";
    Args a;
    a.i("topic", topic).u("dataSize", dataSize);
    // A fail rule is journaled here and its code returned; the value and timestamp are left
    // unwritten.
    if (auto code = failRule(op, topic)) {
        journalCall(false, op, a, *code, true, "rule");
        return *code;
    }
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    {
        SubState &t = T();
        std::lock_guard<std::mutex> lk(t.m);
        auto it = t.subs.find(topic);
        const TopicInfo *info = topicInfo(topic);
        if (it == t.subs.end()) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else if (data == nullptr || info == nullptr || dataSize != info->size) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else {
            int hz = it->second.hz;
            // Unlike delivery, this tick is rounded down, so the value is the one at or before
            // now.
            uint64_t tick = simNowUs() * static_cast<uint64_t>(hz) / 1000000u;
            std::vector<uint8_t> v = deliveredValueLocked(topic, tick, hz);
            // An override of another size is only delivered; the latest value stays the profile's.
            if (v.size() != dataSize) v = profileValueLocked(topic, tick, hz);
            memcpy(data, v.data(), dataSize);
            // The timestamp is optional.
            if (timestamp) *timestamp = stampOf(tickUs(tick, hz));
        }
    }
    journalCall(false, op, a, rc, true);
    return rc;
}

}  // extern "C"

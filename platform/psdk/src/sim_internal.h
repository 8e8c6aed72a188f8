// What the parts of the simulated aircraft share: simulated time, the journal and findings, failure
// rules, output files under "sim/psdk/", calls into the system's hooks, and the stand-in's tasks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "psdk_api.h"
#include "psdk_sim.h"

// Each part keeps its state in a function-local object that is never destroyed: the system's tasks
// may call the SDK until the process has ended.

namespace psdksim {

// Host monotonic microseconds.
uint64_t hostNowUs();
// Simulated microseconds since DjiCore_ApplicationStart (0 before it).
uint64_t simNowUs();

// JSON members of one journal entry, built field by field.
class Args {
public:
    Args &i(const char *key, int64_t v);
    Args &u(const char *key, uint64_t v);
    Args &f(const char *key, double v);
    Args &b(const char *key, bool v);
    Args &s(const char *key, std::string_view v);
    Args &null(const char *key);
    // Byte count under key and the first 32 bytes as hex under "<key>Hex".
    Args &bytes(const char *key, const uint8_t *data, size_t n);
    const std::string &text() const { return text_; }

private:
    void key(const char *k);
    std::string text_;
};

// Quotes text as a JSON string; bytes that are not valid UTF-8 become \u00XX.
std::string jsonString(std::string_view text);

// Journals one call. counted: a high-rate family, written only for its first 20 calls and every
// non-zero result unless the configuration asks for the full journal.
void journalCall(bool outgoing, std::string_view op, const Args &args, uint64_t result, bool counted = false,
                 std::string_view note = {});
void finding(std::string_view check, const std::string &detail);
void recordLogLine(int level, const std::string &text);
void clearJournal();

// The failure rules: the code a rule gives the call of op (with its matched argument), after any
// delay rule has slept. Triggered rules are journaled.
std::optional<uint64_t> failRule(std::string_view op, std::optional<int64_t> arg = std::nullopt);
// failRule for an operation the system called, journaled with the rule's code when one fired.
std::optional<uint64_t> ruledCall(std::string_view op, const Args &args = Args(),
                                  std::optional<int64_t> arg = std::nullopt);
// Parses "fail ..." / "clear ..." lines. "" or the fault.
std::string ruleLine(std::string_view line);
void clearAllRules();

// Output files are written only when "sim/psdk/" exists under the root. The directory, or "".
std::string outputDir();
// Appends bytes to a file of that directory; its size before the append (0 when not written).
uint64_t appendOutput(const char *name, std::string_view bytes);
void closeOutputs();

// Parses "sim/psdk.json" into cfg; faults go to standard error and the findings.
void loadConfig(Config &cfg);
// The next config() reads the settings again.
void forgetConfig();

// The registered OSAL table, or NULL before registration.
const T_DjiOsalHandler *osalTable();
// Calls of the stand-in into the system's OSAL hooks, journaled as a counted family.
T_DjiReturnCode simTaskSleepMs(uint32_t ms);
T_DjiReturnCode simMutexLock(T_DjiMutexHandle m);
T_DjiReturnCode simMutexUnlock(T_DjiMutexHandle m);
T_DjiReturnCode simSemPost(T_DjiSemaHandle s);
T_DjiReturnCode simSemTimedWait(T_DjiSemaHandle s, uint32_t ms);
T_DjiReturnCode simGetTimeMs(uint32_t *ms);
T_DjiReturnCode simGetTimeUs(uint64_t *us);
void *simMalloc(uint32_t size);
void simFree(void *p);

// Services whose handlers and callbacks the stand-in calls under that service's mutex.
enum Service { SVC_CAMERA, SVC_GIMBAL, SVC_WIDGET, SVC_SUBSCRIPTION, SVC_DATA_CHANNEL, SVC_XPORT, SVC_COUNT };

// Holds one service's mutex (through the system's hooks) for a call into that service.
class ServiceCall {
public:
    explicit ServiceCall(Service s);
    ~ServiceCall();
    ServiceCall(const ServiceCall &) = delete;
    ServiceCall &operator=(const ServiceCall &) = delete;

private:
    T_DjiMutexHandle mutex_;
};

// Core state other parts read.
bool coreInitialised();
bool stopRequested();
// Waits towards simulated time simUs for at most 20 ms of real time; the caller looks at the clock
// again after it. False when the task should stop.
bool simNap(uint64_t simUs);

// The parts' own start, tasks and reset.
T_DjiReturnCode linkBringUp();  // serial link and network at DjiCore_Init
void linkTearDown();
void *linkTask(void *);
void lowSpeedPrepare();  // far end at DjiCore_ApplicationStart
void lowSpeedReset();
void *lowSpeedTask(void *);
void subscriptionReset();
void telemetryPrepare();  // flight profile at DjiCore_Init
void *telemetryTask(void *);
void *pilotTask(void *);
void *appPollTask(void *);
void pilotReset();
// Action lines of the parts; "" when the line is not theirs, else "ok" or "error <text>".
std::string lowSpeedAction(std::string_view verb, std::string_view rest);
std::string telemetryAction(std::string_view verb, std::string_view rest);
void setAppLanguage(uint8_t language);

// Gimbal service, other payloads, positioning and time sync.
std::string gimbalAction(std::string_view verb, std::string_view rest);
std::string payloadAction(std::string_view verb, std::string_view rest);
void gimbalAppPoll();  // from "sim_app_poll": the gimbal getters that are due
void gimbalReset();
void ppsTick();  // from "sim_link": the newest-PPS callback, once a simulated second
void positioningReset();

// Camera, live view and XPort.
bool cameraInited();
int cameraStreamType();
void cameraReset();
void liveViewReset();
void xportReset();
void *xportTask(void *);
// The app's reads of the camera's getters, when due; called by "sim_app_poll".
void cameraPoll();
std::string cameraAction(std::string_view verb, std::string_view rest);
std::string xportAction(std::string_view verb, std::string_view rest);
// The aircraft's heading and pitch (degrees) at simulated time t (s), heading steps included.
void aircraftAttitude(double t, double &headingDeg, double &pitchDeg);

// Widgets and the floating window.
std::string widgetAction(std::string_view verb, std::string_view rest);
void widgetPoll();  // from "sim_app_poll": the widget getters, when due
void widgetReset();

// A record of function pointers (hook or handler record) with every member set.
template <class T>
bool allMembersSet(const T &rec) {
    constexpr size_t n = sizeof(T) / sizeof(void *);
    static_assert(sizeof(T) == n * sizeof(void *));
    std::array<void *, n> members{};
    memcpy(members.data(), &rec, sizeof(T));
    for (void *p : members)
        if (p == nullptr) return false;
    return true;
}

// A pseudo-terminal pair: the master (non-blocking), with the slave's name in slave; -1 on failure.
int openPty(std::string &slave);

// Small text helpers for action lines.
std::string_view nextWord(std::string_view &rest);
bool parseHex(std::string_view text, std::string &out);
bool parseInt(std::string_view text, int64_t &v);
bool parseDouble(std::string_view text, double &v);

}  // namespace psdksim

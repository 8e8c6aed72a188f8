// The SDK's platform registration, logger, core and aircraft information, and the simulated
// aircraft's life: the hooks it calls at DjiCore_Init, its tasks from DjiCore_ApplicationStart, reset.
#include <unistd.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "flight_profile.h"
#include "sim_internal.h"
#include "util/zel_clock.h"

namespace psdksim {

namespace {

// Simulates the SDK's core entry points on top of the OSAL, HAL and logger tables that the program
// registers. Registrations go into one process-wide CoreState guarded by its mutex, and they are
// frozen once DjiCore_Init succeeds. Init probes the registered clocks, Malloc and random hook,
// then creates the core mutex and the start gate and brings the link up. DjiCore_ApplicationStart
// creates one mutex per service, fixes the simulated time origin, and starts the simulator tasks
// through the program's own TaskCreate, waiting on the gate until each has begun. Every call into
// the program's OSAL goes through osalCall, and reset tears everything down so a test can start
// over.
constexpr size_t kMaxConsoles = 4;
// A formatted log message longer than this is cut; the buffer is one byte larger to hold
// vsnprintf's terminating zero.
constexpr size_t kLogMessageMax = 1024;
// Stack size given to the program's TaskCreate for every simulator task.
constexpr uint32_t kTaskStackSize = 16384;

// One simulator task. Its address is the argument TaskCreate passes to taskEntry, so the record
// must outlive the task; done is written and read under CoreState's mutex.
struct TaskRec {
    const char *name;
    void *(*body)(void *);
    // Filled by TaskCreate through &raw->handle and later given to TaskDestroy.
    T_DjiTaskHandle handle = nullptr;
    bool done = false;
};

// Everything the core calls register or create; members are read and written under m, while the
// OSAL handles stored here are used outside the lock.
struct CoreState {
    std::mutex m;
    // Each task notifies this on finishing so stopTasks can wait until all are done.
    std::condition_variable taskDone;
    // Empty until registered; a later registration replaces a table until Init, and reset clears
    // it.
    std::optional<T_DjiOsalHandler> osal;
    std::optional<T_DjiHalUartHandler> uart;
    std::optional<T_DjiHalNetworkHandler> network;
    std::optional<T_DjiSocketHandler> socket;
    std::optional<T_DjiFileSystemHandler> fs;
    std::vector<T_DjiLoggerConsole> consoles;
    // Set only by a successful DjiCore_Init; it blocks further registrations and enables the
    // setters and ApplicationStart.
    bool inited = false;
    std::string alias;
    std::string serial;
    std::optional<T_DjiFirmwareVersion> firmware;
    T_DjiMutexHandle coreLock = nullptr;
    // Semaphore created at zero: each task posts it once on entry and ApplicationStart waits on it
    // once per created task.
    T_DjiSemaHandle gate = nullptr;
    // One mutex per Service, created at ApplicationStart; while a slot is null ServiceCall locks
    // nothing.
    std::array<T_DjiMutexHandle, SVC_COUNT> services{};
    std::vector<std::unique_ptr<TaskRec>> tasks;
};

// Allocated with new and never deleted, so code still running at process exit never meets a
// destroyed CoreState.
CoreState &K() {
    static CoreState &k = *new CoreState;
    return k;
}

// True from a successful ApplicationStart until reset or a failed task start; simulated time reads
// zero while false.
std::atomic<bool> g_started{false};
// Clock reading taken at ApplicationStart; simulated time is measured from here.
std::atomic<uint64_t> g_startClockUs{0};
// Raised while stopTasks runs; tasks see it through stopRequested and simNap.
std::atomic<bool> g_stop{false};
// Keeps lines from concurrent UserLogOutput calls from interleaving on the consoles.
std::mutex g_consoleMutex;

// The last registered OSAL table and the one handed out by DjiPlatform_GetOsalHandler; both live
// for the process, since the system keeps the pointer. They are written only at registration.
T_DjiOsalHandler g_lastOsal{};
// Copy of the last registered table with its sleep, timed-wait and two clock members replaced by
// the scaled wrappers below.
T_DjiOsalHandler g_handedOut{};
// Set only after both tables are filled, so a reader that sees true sees complete tables.
std::atomic<bool> g_haveOsal{false};

// True when the clock runs faster or slower than real time or is stepped by a test.
bool scaled() {
    return zelTimeScale() != 1.0 || zelClockStepped();
}

// Under a time scale or on the stepped clock the system's waits and clocks run on simulated time; at
// scale 1 each member passes straight to the registered hook.
T_DjiReturnCode scaledTaskSleepMs(uint32_t timeMs) {
    // At scale 1 the sleep goes to the program's hook; otherwise it sleeps on the simulated clock,
    // which the scale or a step governs.
    if (!scaled()) return g_lastOsal.TaskSleepMs(timeMs);
    zelSleepUs(static_cast<uint64_t>(timeMs) * 1000u);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode scaledSemaphoreTimedWait(T_DjiSemaHandle semaphore, uint32_t waitTimeMs) {
    if (!scaled()) return g_lastOsal.SemaphoreTimedWait(semaphore, waitTimeMs);
    // The program's semaphore waits in real time, so the simulated wait is converted to real
    // milliseconds, rounded up and at least 1. At scale 10, 25 ms becomes ceil(2.5) = 3 ms; at
    // scale 100, 5 ms gives 0.05 and becomes 1 ms.
    double real = std::ceil(static_cast<double>(waitTimeMs) / zelTimeScale());
    uint32_t ms = real < 1 ? 1 : static_cast<uint32_t>(real);
    return g_lastOsal.SemaphoreTimedWait(semaphore, ms);
}

T_DjiReturnCode scaledGetTimeMs(uint32_t *ms) {
    if (!scaled()) return g_lastOsal.GetTimeMs(ms);
    // The pointer is checked here because the program's hook is not called; the value is simulated
    // milliseconds since ApplicationStart, truncated to 32 bits.
    if (ms == nullptr) return DJI_RC_INVALID_PARAMETER;
    *ms = static_cast<uint32_t>(simNowUs() / 1000u);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode scaledGetTimeUs(uint64_t *us) {
    if (!scaled()) return g_lastOsal.GetTimeUs(us);
    if (us == nullptr) return DJI_RC_INVALID_PARAMETER;
    *us = simNowUs();
    return DJI_RC_SUCCESS;
}

// Shared body of the five platform registrations. A rule may answer first; a null table, or one
// that allMembersSet rejects, gets INVALID_PARAMETER; after Init nothing can be replaced. A repeat
// registration before Init overwrites the earlier table and notes that in the journal. slot points
// to the CoreState member, so one template serves every table.
template <class T>
T_DjiReturnCode registerRecord(const char *op, const T *rec, std::optional<T> CoreState::*slot) {
    // When a test rule answers the call, its code is returned without storing the table.
    if (auto code = ruledCall(op)) return *code;
    config();  // settings and their rules are in force from the first registration on
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    const char *note = "";
    {
        CoreState &k = K();
        std::lock_guard<std::mutex> lk(k.m);
        // The null check comes before *rec is read, and the validity check before the state check,
        // so a bad table after Init reports INVALID_PARAMETER.
        if (rec == nullptr || !allMembersSet(*rec)) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else if (k.inited) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else {
            if (k.*slot) note = "replaces the earlier registration";
            k.*slot = *rec;
        }
    }
    journalCall(false, op, Args(), rc, false, note);
    return rc;
}

// One OSAL call of the stand-in into the system, journaled as a counted family.
template <class F>
T_DjiReturnCode osalCall(const char *op, const Args &args, F &&call) {
    if (!g_haveOsal) return DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    // A fail rule returns its code without reaching the program's hook and is journaled with the
    // note "rule".
    if (auto code = failRule(op)) {
        journalCall(true, op, args, *code, true, "rule");
        return *code;
    }
    // Calls the table as the program registered it, not the scaled copy, so the simulator's own
    // waits and clock readings are in real time.
    T_DjiReturnCode rc = call(g_lastOsal);
    journalCall(true, op, args, rc, true);
    return rc;
}

T_DjiReturnCode simMutexCreate(T_DjiMutexHandle *m) {
    return osalCall("MutexCreate", Args(), [&](const T_DjiOsalHandler &o) { return o.MutexCreate(m); });
}
T_DjiReturnCode simMutexDestroy(T_DjiMutexHandle m) {
    return osalCall("MutexDestroy", Args(), [&](const T_DjiOsalHandler &o) { return o.MutexDestroy(m); });
}
T_DjiReturnCode simSemCreate(uint32_t v, T_DjiSemaHandle *s) {
    return osalCall("SemaphoreCreate", Args().u("initValue", v),
                    [&](const T_DjiOsalHandler &o) { return o.SemaphoreCreate(v, s); });
}
T_DjiReturnCode simSemDestroy(T_DjiSemaHandle s) {
    return osalCall("SemaphoreDestroy", Args(),
                    [&](const T_DjiOsalHandler &o) { return o.SemaphoreDestroy(s); });
}
T_DjiReturnCode simSemWait(T_DjiSemaHandle s) {
    return osalCall("SemaphoreWait", Args(), [&](const T_DjiOsalHandler &o) { return o.SemaphoreWait(s); });
}

// Runs on the program's task. It reads the gate under the lock, posts it so ApplicationStart knows
// the task has begun, and runs the body, which receives null rather than the record. It then marks
// the record done and wakes stopTasks.
void *taskEntry(void *arg) {
    auto *rec = static_cast<TaskRec *>(arg);
    T_DjiSemaHandle gate;
    {
        std::lock_guard<std::mutex> lk(K().m);
        gate = K().gate;
    }
    simSemPost(gate);
    // The body returns once it notices the stop flag; until then stopTasks keeps waiting.
    rec->body(nullptr);
    {
        std::lock_guard<std::mutex> lk(K().m);
        rec->done = true;
    }
    K().taskDone.notify_all();
    return nullptr;
}

// Asks the tasks to stop, waits for each, and gives the stopped ones to TaskDestroy.
void stopTasks() {
    CoreState &k = K();
    // Raised before waiting so the bodies leave their loops.
    g_stop = true;
    std::vector<std::unique_ptr<TaskRec>> tasks;
    {
        std::unique_lock<std::mutex> lk(k.m);
        // Waits at most 5 seconds in total for every task, not 5 seconds for each.
        k.taskDone.wait_for(lk, std::chrono::seconds(5), [&] {
            for (auto &t : k.tasks)
                if (!t->done) return false;
            return true;
        });
        // Takes the records out under the lock, so a later ApplicationStart begins with an empty
        // list.
        tasks.swap(k.tasks);
    }
    for (auto &t : tasks) {
        // A task still running cannot be destroyed, so it is reported as a finding and left alone.
        if (!t->done) {
            finding("reset", std::string("task ") + t->name + " did not stop");
            t.release();  // it may still run: keep its record alive
            continue;
        }
        T_DjiTaskHandle h = t->handle;
        osalCall("TaskDestroy", Args().s("name", t->name),
                 [&](const T_DjiOsalHandler &o) { return o.TaskDestroy(h); });
    }
    // Lowered again so tasks started later are not stopped at once.
    g_stop = false;
}

// Any level other than the three named ones prints as Debug.
const char *levelName(int level) {
    switch (level) {
        case DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR:
            return "Error";
        case DJI_LOGGER_CONSOLE_LOG_LEVEL_WARN:
            return "Warn";
        case DJI_LOGGER_CONSOLE_LOG_LEVEL_INFO:
            return "Info";
        default:
            return "Debug";
    }
}

// ANSI colour escapes: red, yellow, green, and white for debug or anything else; UserLogOutput
// ends each coloured line with the reset sequence.
const char *levelColour(int level) {
    switch (level) {
        case DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR:
            return "\033[31m";
        case DJI_LOGGER_CONSOLE_LOG_LEVEL_WARN:
            return "\033[33m";
        case DJI_LOGGER_CONSOLE_LOG_LEVEL_INFO:
            return "\033[32m";
        default:
            return "\033[37m";
    }
}

// The serial number as the SDK reads it: at most 33 bytes up to the first zero.
bool validSerial(const char *s, std::string &out) {
    // Because strnlen looks at most 33 bytes, n is 33 only when no zero appears in the first 33.
    // Only 1 to 32 printable non-space ASCII characters pass: "AB 12" fails on the space.
    size_t n = strnlen(s, 33);
    if (n == 0 || n > 32) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] < 0x21 || s[i] > 0x7e) return false;
    out.assign(s, n);
    return true;
}

}  // namespace

// Microseconds since ApplicationStart: zero before start, and zero rather than a wrapped value if
// the clock reads at or before the origin.
uint64_t simNowUs() {
    if (!g_started) return 0;
    uint64_t now = zelClockUs();
    uint64_t start = g_startClockUs;
    return now > start ? now - start : 0;
}

// Converts a clock reading taken elsewhere to simulated time with the same origin: with the origin
// at 5,000,000 µs, a reading of 5,250,000 gives 250,000.
uint64_t simUsAtClock(uint64_t clockUs) {
    if (!g_started) return 0;
    uint64_t start = g_startClockUs;
    return clockUs > start ? clockUs - start : 0;
}

uint64_t simTimeUs() {
    return simNowUs();
}
bool applicationStarted() {
    return g_started;
}
bool stopRequested() {
    return g_stop;
}

// Takes the core mutex, so it must not be called while that mutex is held.
bool coreInitialised() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().inited;
}

// Sleeps toward simulated time simUs unless a stop is requested. It returns false when stopping,
// so task loops can use it as their condition. A target already past returns at once, and the
// real-time cap may end a nap before simUs.
bool simNap(uint64_t simUs) {
    if (g_stop) return false;
    uint64_t now = simNowUs();
    // At most 20 ms of real time: a new subscription or a stop request is seen soon. On the clock, so a
    // test's step wakes it at once; on the stepped clock every step wakes it, and a longer cap keeps
    // the naps from waking between steps, where a test waits for every thread to be at rest.
    if (now < simUs) zelSleepUsAtMost(simUs - now, zelClockStepped() ? 200000 : 20000);
    return !g_stop;
}

// The table as registered, or null before registration and after reset.
const T_DjiOsalHandler *osalTable() {
    return g_haveOsal ? &g_lastOsal : nullptr;
}

// The sim* functions give the simulator its way into the program's OSAL; each goes through
// osalCall and reports not-supported before registration.
T_DjiReturnCode simTaskSleepMs(uint32_t ms) {
    return osalCall("TaskSleepMs", Args().u("timeMs", ms),
                    [&](const T_DjiOsalHandler &o) { return o.TaskSleepMs(ms); });
}
T_DjiReturnCode simMutexLock(T_DjiMutexHandle m) {
    return osalCall("MutexLock", Args(), [&](const T_DjiOsalHandler &o) { return o.MutexLock(m); });
}
T_DjiReturnCode simMutexUnlock(T_DjiMutexHandle m) {
    return osalCall("MutexUnlock", Args(), [&](const T_DjiOsalHandler &o) { return o.MutexUnlock(m); });
}
T_DjiReturnCode simSemPost(T_DjiSemaHandle s) {
    return osalCall("SemaphorePost", Args(), [&](const T_DjiOsalHandler &o) { return o.SemaphorePost(s); });
}
T_DjiReturnCode simSemTimedWait(T_DjiSemaHandle s, uint32_t ms) {
    return osalCall("SemaphoreTimedWait", Args().u("waitTimeMs", ms),
                    [&](const T_DjiOsalHandler &o) { return o.SemaphoreTimedWait(s, ms); });
}
T_DjiReturnCode simGetTimeMs(uint32_t *ms) {
    return osalCall("GetTimeMs", Args(), [&](const T_DjiOsalHandler &o) { return o.GetTimeMs(ms); });
}
T_DjiReturnCode simGetTimeUs(uint64_t *us) {
    return osalCall("GetTimeUs", Args(), [&](const T_DjiOsalHandler &o) { return o.GetTimeUs(us); });
}
// Returns null when the hook returns null or a rule fails the call; a null from the hook is
// journaled as MEMORY_ALLOC_FAILED.
void *simMalloc(uint32_t size) {
    void *p = nullptr;
    osalCall("Malloc", Args().u("size", size), [&](const T_DjiOsalHandler &o) {
        p = o.Malloc(size);
        return p ? DJI_RC_SUCCESS : DJI_RC_MEMORY_ALLOC_FAILED;
    });
    return p;
}
// Free has no result, so it is always journaled as success unless a rule intervenes.
void simFree(void *p) {
    osalCall("Free", Args(), [&](const T_DjiOsalHandler &o) {
        o.Free(p);
        return DJI_RC_SUCCESS;
    });
}

// Holds the service's mutex from construction to destruction. The handle is read under the core
// lock but locked outside it, so holding a service never blocks core state. Before
// ApplicationStart and after reset the handle is null and nothing is locked.
ServiceCall::ServiceCall(Service s) {
    {
        std::lock_guard<std::mutex> lk(K().m);
        mutex_ = K().services[s];
    }
    if (mutex_) simMutexLock(mutex_);
}

ServiceCall::~ServiceCall() {
    if (mutex_) simMutexUnlock(mutex_);
}

// These accessors return copies taken under the lock, so callers never touch CoreState unlocked.
std::optional<T_DjiOsalHandler> registeredOsal() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().osal;
}
std::optional<T_DjiHalUartHandler> registeredUart() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().uart;
}
std::optional<T_DjiHalNetworkHandler> registeredNetwork() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().network;
}
std::optional<T_DjiSocketHandler> registeredSocket() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().socket;
}
std::optional<T_DjiFileSystemHandler> registeredFileSystem() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().fs;
}
std::vector<T_DjiLoggerConsole> consoles() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().consoles;
}
std::string alias() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().alias;
}
std::string serialNumber() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().serial;
}
std::optional<T_DjiFirmwareVersion> firmwareVersion() {
    std::lock_guard<std::mutex> lk(K().m);
    return K().firmware;
}

// Tasks are stopped first so none uses the mutexes, gate or OSAL being torn down. Handles are
// taken out under the lock but destroyed outside it, because destruction calls the program. The
// subsystem resets run while the OSAL is still available, and the journal and settings are cleared
// last.
void reset() {
    // Leaves the stepped clock before stopping tasks, so their naps do not depend on a test
    // stepping it.
    zelClockSetStepped(false);
    stopTasks();
    g_started = false;
    CoreState &k = K();
    std::vector<T_DjiMutexHandle> mutexes;
    T_DjiSemaHandle gate;
    {
        std::lock_guard<std::mutex> lk(k.m);
        for (T_DjiMutexHandle &m : k.services) {
            if (m) mutexes.push_back(m);
            m = nullptr;
        }
        // The core mutex from Init is destroyed together with the service mutexes.
        if (k.coreLock) mutexes.push_back(k.coreLock);
        k.coreLock = nullptr;
        gate = k.gate;
        k.gate = nullptr;
    }
    for (T_DjiMutexHandle m : mutexes) simMutexDestroy(m);
    if (gate) simSemDestroy(gate);
    linkTearDown();
    lowSpeedReset();
    subscriptionReset();
    cameraReset();
    liveViewReset();
    xportReset();
    pilotReset();
    gimbalReset();
    positioningReset();
    widgetReset();
    sceneReset();
    clearAllRules();
    {
        std::lock_guard<std::mutex> lk(k.m);
        k.osal.reset();
        k.uart.reset();
        k.network.reset();
        k.socket.reset();
        k.fs.reset();
        k.consoles.clear();
        k.inited = false;
        k.alias.clear();
        k.serial.clear();
        k.firmware.reset();
    }
    // The tables stay in memory for tasks of the system that still hold them; the SDK hands out none.
    g_haveOsal = false;
    closeOutputs();
    clearJournal();
    forgetConfig();
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

// Only after a successful registration does this keep the raw table for the simulator's own calls
// and build the handed-out copy whose sleeps, timed waits and clocks follow simulated time.
// g_haveOsal is set only after both tables are complete.
T_DjiReturnCode DjiPlatform_RegOsalHandler(const T_DjiOsalHandler *osalHandler) {
    T_DjiReturnCode rc = registerRecord("DjiPlatform_RegOsalHandler", osalHandler, &CoreState::osal);
    if (rc == DJI_RC_SUCCESS) {
        // The handler is known to be non-null here because registerRecord rejects null.
        g_lastOsal = *osalHandler;
        g_handedOut = g_lastOsal;
        g_handedOut.TaskSleepMs = scaledTaskSleepMs;
        g_handedOut.SemaphoreTimedWait = scaledSemaphoreTimedWait;
        g_handedOut.GetTimeMs = scaledGetTimeMs;
        g_handedOut.GetTimeUs = scaledGetTimeUs;
        g_haveOsal = true;
    }
    return rc;
}

T_DjiReturnCode DjiPlatform_RegHalUartHandler(const T_DjiHalUartHandler *halUartHandler) {
    return registerRecord("DjiPlatform_RegHalUartHandler", halUartHandler, &CoreState::uart);
}

T_DjiReturnCode DjiPlatform_RegHalNetworkHandler(const T_DjiHalNetworkHandler *halNetworkHandler) {
    return registerRecord("DjiPlatform_RegHalNetworkHandler", halNetworkHandler, &CoreState::network);
}

T_DjiReturnCode DjiPlatform_RegSocketHandler(const T_DjiSocketHandler *socketHandler) {
    return registerRecord("DjiPlatform_RegSocketHandler", socketHandler, &CoreState::socket);
}

T_DjiReturnCode DjiPlatform_RegFileSystemHandler(const T_DjiFileSystemHandler *fileSystemHandler) {
    return registerRecord("DjiPlatform_RegFileSystemHandler", fileSystemHandler, &CoreState::fs);
}

// The program gets the scaled copy, so its sleeps and clocks follow the simulation, while the
// simulator keeps using the raw table.
T_DjiOsalHandler *DjiPlatform_GetOsalHandler(void) {
    return g_haveOsal ? &g_handedOut : nullptr;
}

// Consoles can be added before or after Init, up to four; a fifth gets MEMORY_ALLOC_FAILED.
// Duplicates are not checked, so adding the same console twice prints every line twice.
T_DjiReturnCode DjiLogger_AddConsole(const T_DjiLoggerConsole *console) {
    const char *op = "DjiLogger_AddConsole";
    if (auto code = ruledCall(op)) return *code;
    Args a;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (console == nullptr || console->func == nullptr) {
        rc = DJI_RC_INVALID_PARAMETER;
    } else {
        a.u("consoleLevel", console->consoleLevel).b("isSupportColor", console->isSupportColor);
        std::lock_guard<std::mutex> lk(K().m);
        // A level above Debug is rejected, and its arguments are still journaled.
        if (console->consoleLevel > DJI_LOGGER_CONSOLE_LOG_LEVEL_DEBUG)
            rc = DJI_RC_INVALID_PARAMETER;
        else if (K().consoles.size() >= kMaxConsoles)
            rc = DJI_RC_MEMORY_ALLOC_FAILED;
        else
            K().consoles.push_back(*console);
    }
    journalCall(false, op, a, rc);
    return rc;
}

// Formats the message once, records and journals it, then writes it to every console whose level
// admits it. Whenever fmt is non-null this returns success, even if a console function fails;
// console results only go to the journal.
T_DjiReturnCode DjiLogger_UserLogOutput(E_DjiLoggerConsoleLogLevel level, const char *fmt, ...) {
    const char *op = "DjiLogger_UserLogOutput";
    if (fmt == nullptr) {
        journalCall(false, op, Args().i("level", level), DJI_RC_INVALID_PARAMETER);
        return DJI_RC_INVALID_PARAMETER;
    }
    char msg[kLogMessageMax + 1];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the full length it wanted, so n above 1024 means only the first 1024 bytes
    // were kept; a negative n means formatting failed and the text is empty.
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::string note;
    if (n > static_cast<int>(kLogMessageMax)) note = "cut at 1024 bytes";
    int shown = level;
    // An out-of-range level is shown and filtered as Debug but journaled with its original value.
    if (level < DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR || level > DJI_LOGGER_CONSOLE_LOG_LEVEL_DEBUG) {
        note += note.empty() ? "invalid level" : ", invalid level";
        shown = DJI_LOGGER_CONSOLE_LOG_LEVEL_DEBUG;
    }
    std::string text = n < 0 ? std::string() : std::string(msg);
    recordLogLine(shown, text);
    journalCall(false, op, Args().i("level", level).s("message", text), DJI_RC_SUCCESS, false, note);

    // Works on a copy of the console list so the core lock is not held while consoles run.
    std::vector<T_DjiLoggerConsole> targets = consoles();
    if (targets.empty()) return DJI_RC_SUCCESS;
    uint64_t sim = simNowUs();
    char prefix[64];
    // Simulated seconds and milliseconds: 12,345,678 µs at level Info gives "[12.345][Info] ".
    snprintf(prefix, sizeof prefix, "[%llu.%03llu][%s] ", static_cast<unsigned long long>(sim / 1000000u),
             static_cast<unsigned long long>(sim / 1000u % 1000u), levelName(shown));
    bool colourWanted = config().consoleColour;
    // Held across all consoles so the lines of one message stay together and in order.
    std::lock_guard<std::mutex> lk(g_consoleMutex);
    for (const T_DjiLoggerConsole &c : targets) {
        // Lower values are more severe, so a console set to Warn prints Error and Warn and skips
        // Info and Debug.
        if (c.consoleLevel < shown) continue;
        std::string line;
        bool colour = colourWanted && c.isSupportColor;
        if (colour) line += levelColour(shown);
        line += prefix;
        line += text;
        if (colour) line += "\033[0m";
        line += '\n';
        T_DjiReturnCode rc =
            c.func(reinterpret_cast<const uint8_t *>(line.data()), static_cast<uint16_t>(line.size()));
        journalCall(true, "ConsoleFunc", Args().u("len", line.size()), rc, true);
    }
    return DJI_RC_SUCCESS;
}

// Checks state and tables under the lock: OSAL and UART are always required, network only when the
// settings enable it. It then probes the hooks outside the lock. Every failure after the probes
// destroys what this call created, and inited is set only when all steps have succeeded, so a
// second call fails.
T_DjiReturnCode DjiCore_Init(void) {
    const char *op = "DjiCore_Init";
    if (auto code = ruledCall(op)) return *code;
    const Config &cfg = config();
    CoreState &k = K();
    {
        std::lock_guard<std::mutex> lk(k.m);
        const char *missing = k.inited                             ? "already initialised"
                              : !k.osal                            ? "no OSAL table"
                              : !k.uart                            ? "no UART table"
                              : (cfg.networkEnabled && !k.network) ? "no network table"
                                                                   : nullptr;
        if (missing) {
            journalCall(false, op, Args(), DJI_RC_NONSUPPORT_IN_CURRENT_STATE, false, missing);
            return DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        }
    }
    auto fail = [&](const std::string &why) {
        journalCall(false, op, Args(), DJI_RC_SYSTEM_ERROR, false, why);
        return DJI_RC_SYSTEM_ERROR;
    };

    // The system's clocks: two readings 20 ms apart must not go backwards.
    uint32_t ms1 = 0, ms2 = 0;
    uint64_t us1 = 0, us2 = 0;
    simGetTimeMs(&ms1);
    simGetTimeUs(&us1);
    // A real 20 ms sleep at any time scale, because the probes read the program's real clocks.
    usleep(20000);
    simGetTimeMs(&ms2);
    simGetTimeUs(&us2);
    // Backward clocks are only reported as findings; Init continues.
    if (ms2 < ms1)
        finding("GetTimeMs", "clock went backwards: " + std::to_string(ms1) + " then " + std::to_string(ms2));
    if (us2 < us1)
        finding("GetTimeUs", "clock went backwards: " + std::to_string(us1) + " then " + std::to_string(us2));

    uint16_t random = 0;
    osalCall("GetRandomNum", Args(), [&](const T_DjiOsalHandler &o) { return o.GetRandomNum(&random); });
    // An out-of-range value is only reported as a finding; if the call fails, random stays zero
    // and passes.
    if (random >= 65535) finding("GetRandomNum", "value " + std::to_string(random) + " is 65535 or more");

    void *probe = simMalloc(64);
    // A null from Malloc fails Init with SYSTEM_ERROR before any handle exists.
    if (probe == nullptr) return fail("Malloc returned NULL");
    simFree(probe);

    T_DjiMutexHandle coreLock = nullptr;
    T_DjiSemaHandle gate = nullptr;
    if (simMutexCreate(&coreLock) != DJI_RC_SUCCESS) return fail("MutexCreate failed");
    if (simSemCreate(0, &gate) != DJI_RC_SUCCESS) {
        simMutexDestroy(coreLock);
        return fail("SemaphoreCreate failed");
    }
    // If the link cannot be brought up, the semaphore and mutex are destroyed again so a later
    // Init starts clean; telemetryPrepare runs only once the link is up.
    if (T_DjiReturnCode rc = linkBringUp(); rc != DJI_RC_SUCCESS) {
        simSemDestroy(gate);
        simMutexDestroy(coreLock);
        return fail("link bring-up failed");
    }
    telemetryPrepare();
    {
        std::lock_guard<std::mutex> lk(k.m);
        k.coreLock = coreLock;
        k.gate = gate;
        k.inited = true;
    }
    journalCall(false, op, Args(), DJI_RC_SUCCESS);
    return DJI_RC_SUCCESS;
}

// Only allowed between Init and ApplicationStart. strnlen is capped at 32, so n is 32 for 32 or
// more characters and only 1 to 31 are accepted; a 40-character alias journals its first 32 and is
// rejected.
T_DjiReturnCode DjiCore_SetAlias(const char *alias) {
    const char *op = "DjiCore_SetAlias";
    if (auto code = ruledCall(op)) return *code;
    Args a;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    CoreState &k = K();
    {
        std::lock_guard<std::mutex> lk(k.m);
        if (!k.inited || g_started) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else if (alias == nullptr) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else {
            size_t n = strnlen(alias, 32);
            a.s("alias", std::string_view(alias, n));
            if (n == 0 || n > 31)
                rc = DJI_RC_INVALID_PARAMETER;
            else
                k.alias.assign(alias, n);
        }
    }
    journalCall(false, op, a, rc);
    return rc;
}

// The arguments are built before the rule check so a rule can match on the version numbers.
T_DjiReturnCode DjiCore_SetFirmwareVersion(T_DjiFirmwareVersion firmwareVersion) {
    const char *op = "DjiCore_SetFirmwareVersion";
    Args a;
    a.u("major", firmwareVersion.majorVersion)
        .u("minor", firmwareVersion.minorVersion)
        .u("modify", firmwareVersion.modifyVersion)
        .u("debug", firmwareVersion.debugVersion);
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(K().m);
        // The version is stored as given with no range checks; only the state is checked.
        if (!K().inited || g_started)
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        else
            K().firmware = firmwareVersion;
    }
    journalCall(false, op, a, rc);
    return rc;
}

// Only allowed between Init and ApplicationStart; the serial is journaled only when it is
// accepted.
T_DjiReturnCode DjiCore_SetSerialNumber(const char *productSerialNumber) {
    const char *op = "DjiCore_SetSerialNumber";
    if (auto code = ruledCall(op)) return *code;
    Args a;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(K().m);
        std::string serial;
        if (!K().inited || g_started) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else if (productSerialNumber == nullptr || !validSerial(productSerialNumber, serial)) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else {
            K().serial = serial;
            a.s("serial", serial);
        }
    }
    journalCall(false, op, a, rc);
    return rc;
}

T_DjiReturnCode DjiCore_ApplicationStart(void) {
    const char *op = "DjiCore_ApplicationStart";
    if (auto code = ruledCall(op)) return *code;
    CoreState &k = K();
    {
        std::lock_guard<std::mutex> lk(k.m);
        if (!k.inited || g_started) {
            journalCall(false, op, Args(), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
            return DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        }
    }
    std::array<T_DjiMutexHandle, SVC_COUNT> services{};
    // Service mutexes are created before any state changes. If one fails, those already made are
    // destroyed and everything stays as it was after Init.
    for (T_DjiMutexHandle &m : services) {
        if (simMutexCreate(&m) != DJI_RC_SUCCESS) {
            for (T_DjiMutexHandle made : services)
                if (made) simMutexDestroy(made);
            journalCall(false, op, Args(), DJI_RC_SYSTEM_ERROR, false, "MutexCreate failed");
            return DJI_RC_SYSTEM_ERROR;
        }
    }
    T_DjiSemaHandle gate;
    {
        std::lock_guard<std::mutex> lk(k.m);
        k.services = services;
        gate = k.gate;
    }
    // A time scale of zero or less leaves the clock's scale unchanged.
    if (config().timeScale > 0) zelSetTimeScale(config().timeScale);
    // The origin is stored before g_started, so any reader that sees the start also sees the new
    // origin.
    g_startClockUs = zelClockUs();
    // On a simulated camera's clock the wall time is the aircraft's GPS time, so the times the
    // program writes follow the flight; the board's wall clock is left alone.
    zelSetWallUs(static_cast<uint64_t>(profileUtcStart()) * 1000000u);
    g_started = true;
    lowSpeedPrepare();

    static const std::pair<const char *, void *(*)(void *)> kTasks[] = {
        {"sim_link", linkTask},           {"sim_pilot", pilotTask},       {"sim_app_poll", appPollTask},
        {"sim_telemetry", telemetryTask}, {"sim_lowspeed", lowSpeedTask}, {"sim_xport", xportTask},
    };
    size_t created = 0;
    bool failed = false;
    // On a TaskCreate failure the loop stops, and created counts only the tasks that really
    // started.
    for (const auto &task : kTasks) {
        // The XPort is there on the XPort adapter only.
        if (task.second == xportTask && config().adapterType != DJI_SDK_ADAPTER_TYPE_XPORT) continue;
        const char *name = task.first;
        // The record goes into k.tasks before TaskCreate, so it outlives the task and a later stop
        // finds it.
        auto rec = std::make_unique<TaskRec>();
        rec->name = name;
        rec->body = task.second;
        TaskRec *raw = rec.get();
        {
            std::lock_guard<std::mutex> lk(k.m);
            k.tasks.push_back(std::move(rec));
        }
        T_DjiReturnCode rc =
            osalCall("TaskCreate", Args().s("name", name).u("stackSize", kTaskStackSize),
                     [&](const T_DjiOsalHandler &o) {
                         return o.TaskCreate(name, taskEntry, kTaskStackSize, raw, &raw->handle);
                     });
        // The failed record is the last one pushed, so pop_back removes exactly it.
        if (rc != DJI_RC_SUCCESS) {
            std::lock_guard<std::mutex> lk(k.m);
            k.tasks.pop_back();
            failed = true;
            break;
        }
        ++created;
    }
    // One wait per created task, with no timeout: this returns only after every started task has
    // entered taskEntry.
    for (size_t i = 0; i < created; ++i) simSemWait(gate);
    // Tasks already running are asked to stop and waited for, and g_started is lowered again.
    if (failed) {
        stopTasks();
        g_started = false;
        journalCall(false, op, Args(), DJI_RC_SYSTEM_ERROR, false, "TaskCreate failed");
        return DJI_RC_SYSTEM_ERROR;
    }
    // The scene starts only once every task is running.
    sceneStart();
    // Where simulated time starts on the programs' clock, and the GPS time it starts at: what relates
    // the devices' clock times and the times the program wrote to the flight.
    journalCall(false, op,
                Args().u("clockUs", g_startClockUs).u("utcStart", static_cast<uint64_t>(profileUtcStart())),
                DJI_RC_SUCCESS);
    return DJI_RC_SUCCESS;
}

// Fills the record from the settings. Before Init this works only when the settings allow it;
// otherwise the caller's record is left untouched.
T_DjiReturnCode DjiAircraftInfo_GetBaseInfo(T_DjiAircraftInfoBaseInfo *baseInfo) {
    const char *op = "DjiAircraftInfo_GetBaseInfo";
    if (auto code = ruledCall(op)) return *code;
    const Config &cfg = config();
    Args a;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (baseInfo == nullptr) {
        rc = DJI_RC_INVALID_PARAMETER;
    } else if (!coreInitialised() && !cfg.baseInfoBeforeInit) {
        // The record stays as it was: a caller's zeroed record stays zero.
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else {
        baseInfo->aircraftSeries = static_cast<E_DjiAircraftSeries>(cfg.aircraftSeries);
        baseInfo->mountPositionType = static_cast<E_DjiMountPositionType>(cfg.mountPositionType);
        baseInfo->aircraftType = static_cast<E_DjiAircraftType>(cfg.aircraftType);
        baseInfo->djiAdapterType = static_cast<E_DjiSdkAdapterType>(cfg.adapterType);
        baseInfo->mountPosition = static_cast<E_DjiMountPosition>(cfg.mountPosition);
        a.i("aircraftType", cfg.aircraftType)
            .i("adapterType", cfg.adapterType)
            .i("mountPosition", cfg.mountPosition);
    }
    journalCall(false, op, a, rc);
    return rc;
}

// Requires Init, and the settings give no exception here; the language comes from the settings.
T_DjiReturnCode DjiAircraftInfo_GetMobileAppInfo(T_DjiMobileAppInfo *mobileAppInfo) {
    const char *op = "DjiAircraftInfo_GetMobileAppInfo";
    if (auto code = ruledCall(op)) return *code;
    Args a;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (mobileAppInfo == nullptr) {
        rc = DJI_RC_INVALID_PARAMETER;
    } else if (!coreInitialised()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else {
        uint8_t language = config().appLanguage;
        mobileAppInfo->appLanguage = static_cast<E_DjiMobileAppLanguage>(language);
        a.u("appLanguage", language);
    }
    journalCall(false, op, a, rc);
    return rc;
}

}  // extern "C"

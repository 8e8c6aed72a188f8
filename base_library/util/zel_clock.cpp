// The programs' scaled and steppable clock. The clock is piecewise linear in real monotonic time:
// each change of speed or mode starts a new piece at the clock's current value, so it never jumps.
#include "util/zel_clock.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

namespace {

constexpr double kMinScale = 0.01;
constexpr double kMaxScale = 1000.0;

uint64_t realMonoUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t systemWallUs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

struct Clock {
    std::mutex m;
    std::condition_variable stepped;
    double scale = 1.0;
    bool steppedMode = false;
    bool jumpSleeps = false;
    uint64_t pieceRealUs = 0;   // real monotonic time at the start of the current piece
    uint64_t pieceClockUs = 0;  // the clock's value then
    // Scaled or stepped at some time: the wall clock then runs on this clock from wallBaseUs, which
    // it read at clock value wallBaseClockUs.
    bool simulated = false;
    uint64_t wallBaseUs = 0;
    uint64_t wallBaseClockUs = 0;
    std::multiset<uint64_t> steppedSleepers;  // targets of the threads asleep on the stepped clock

    Clock() {
        if (const char *env = getenv("ZEL_TIME_SCALE")) {
            char *end = nullptr;
            double v = strtod(env, &end);
            if (end != env && *end == '\0' && v >= kMinScale && v <= kMaxScale) {
                scale = v;
                simulated = true;
            }
        }
        pieceRealUs = realMonoUs();
        wallBaseUs = systemWallUs();
    }

    // Caller holds m.
    uint64_t nowLocked() const {
        if (steppedMode) return pieceClockUs;
        return pieceClockUs + static_cast<uint64_t>(static_cast<double>(realMonoUs() - pieceRealUs) * scale);
    }
    void newPieceLocked() {
        pieceClockUs = nowLocked();
        pieceRealUs = realMonoUs();
    }
};

// Never destroyed: threads that run until the process ends may still sleep on it during exit, and
// destroying a condition variable waits for its sleepers.
Clock &theClock() {
    static Clock &c = *new Clock;
    return c;
}

}  // namespace

uint64_t zelClockUs() {
    Clock &c = theClock();
    std::lock_guard<std::mutex> lk(c.m);
    return c.nowLocked();
}

uint64_t zelClockMs() { return zelClockUs() / 1000u; }

uint64_t zelWallUs() {
    Clock &c = theClock();
    std::lock_guard<std::mutex> lk(c.m);
    if (!c.simulated) return systemWallUs();
    const uint64_t now = c.nowLocked();
    return now >= c.wallBaseClockUs ? c.wallBaseUs + (now - c.wallBaseClockUs) : c.wallBaseUs;
}

int zelSetWallUs(uint64_t wallUs) {
    Clock &c = theClock();
    std::lock_guard<std::mutex> lk(c.m);
    if (!c.simulated) return -1;
    c.wallBaseUs = wallUs;
    c.wallBaseClockUs = c.nowLocked();
    return 0;
}

double zelTimeScale() {
    Clock &c = theClock();
    std::lock_guard<std::mutex> lk(c.m);
    return c.scale;
}

int zelSetTimeScale(double scale) {
    if (!(scale >= kMinScale && scale <= kMaxScale)) return -1;
    Clock &c = theClock();
    std::lock_guard<std::mutex> lk(c.m);
    c.newPieceLocked();
    c.scale = scale;
    c.simulated = true;
    return 0;
}

uint64_t zelRealUs(uint64_t us) {
    if (us == 0) return 0;
    Clock &c = theClock();
    std::lock_guard<std::mutex> lk(c.m);
    if (c.steppedMode) return us;
    uint64_t real = static_cast<uint64_t>(static_cast<double>(us) / c.scale);
    return real == 0 ? 1 : real;
}

namespace {

// Sleeps until the clock reaches now + us, or real time passes realEnd.
bool sleepOn(uint64_t us, std::chrono::steady_clock::time_point realEnd, bool mayJump) {
    if (us == 0) return true;
    Clock &c = theClock();
    std::unique_lock<std::mutex> lk(c.m);
    if (c.jumpSleeps && mayJump) {
        c.pieceClockUs += us;
        lk.unlock();
        c.stepped.notify_all();
        return true;
    }
    const uint64_t target = c.nowLocked() + us;
    for (;;) {
        uint64_t now = c.nowLocked();
        if (now >= target) return true;
        if (std::chrono::steady_clock::now() >= realEnd) return false;
        if (c.steppedMode) {
            const auto it = c.steppedSleepers.insert(target);
            if (realEnd == std::chrono::steady_clock::time_point::max())
                c.stepped.wait(lk);
            else
                c.stepped.wait_until(lk, realEnd);
            c.steppedSleepers.erase(it);
            continue;
        }
        // Sleep without the lock; a change of speed or mode while asleep is seen on the next pass.
        uint64_t realWait = static_cast<uint64_t>(static_cast<double>(target - now) / c.scale);
        if (realWait == 0) realWait = 1;
        const auto wake = std::min(realEnd, std::chrono::steady_clock::now() + std::chrono::microseconds(realWait));
        if (c.stepped.wait_until(lk, wake) == std::cv_status::timeout && !c.steppedMode && c.nowLocked() >= target)
            return true;
    }
}

}  // namespace

void zelSleepUs(uint64_t us) { sleepOn(us, std::chrono::steady_clock::time_point::max(), true); }

bool zelSleepUsAtMost(uint64_t us, uint64_t maxRealUs) {
    return sleepOn(us, std::chrono::steady_clock::now() + std::chrono::microseconds(maxRealUs), false);
}

void zelSleepMs(uint64_t ms) { zelSleepUs(ms * 1000u); }

void zelClockSetStepped(bool on) {
    Clock &c = theClock();
    {
        std::lock_guard<std::mutex> lk(c.m);
        if (c.steppedMode == on) return;
        c.newPieceLocked();
        c.steppedMode = on;
        if (on) c.simulated = true;
    }
    c.stepped.notify_all();
}

bool zelClockStepped() {
    Clock &c = theClock();
    std::lock_guard<std::mutex> lk(c.m);
    return c.steppedMode;
}

size_t zelClockSleepersWaiting() {
    Clock &c = theClock();
    std::lock_guard<std::mutex> lk(c.m);
    if (!c.steppedMode) return 0;
    const uint64_t now = c.nowLocked();
    size_t n = 0;
    for (uint64_t target : c.steppedSleepers) n += target > now;
    return n;
}

void zelClockSetJumpSleeps(bool on) {
    Clock &c = theClock();
    std::lock_guard<std::mutex> lk(c.m);
    c.jumpSleeps = on;
    if (on) c.simulated = true;
}

void zelClockStep(uint64_t us) {
    Clock &c = theClock();
    {
        std::lock_guard<std::mutex> lk(c.m);
        if (!c.steppedMode) return;
        c.pieceClockUs += us;
    }
    c.stepped.notify_all();
}

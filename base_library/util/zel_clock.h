// The programs' clock for long waits and periods (polls, reports, supervision, line pacing, the
// simulated aircraft). On the board it is the monotonic clock at scale 1; a simulated camera can run
// it faster (ZEL_TIME_SCALE), and tests can stop it and step it by hand.
#pragma once

#include <cstddef>
#include <cstdint>

// Time on the programs' clock since its first use, monotonic.
uint64_t zelClockUs();
uint64_t zelClockMs();

// Wall-clock time in microseconds since the epoch: the time the programs write (line logs, picture
// metadata, file names). On the board (ZEL_TIME_SCALE unset, the clock never scaled or stepped) it is
// the system's wall clock. On a scaled or stepped clock it runs with the programs' clock from the
// system's wall time at the clock's first use, or from the time zelSetWallUs set.
uint64_t zelWallUs();

// On a scaled or stepped clock, the wall clock reads wallUs now and runs on with the programs' clock:
// a simulated aircraft sets its GPS time, so the times written match the flight. -1, and nothing
// changes, on the board's clock.
int zelSetWallUs(uint64_t wallUs);

// Sleeps for us (ms) of the programs' clock: us / scale of real time, or, while the clock is stepped,
// until zelClockStep has moved it that far.
void zelSleepUs(uint64_t us);
void zelSleepMs(uint64_t ms);
// The same, but back after at most maxRealUs of real time whether or not the clock got there, for a
// loop that must also see what comes by other ways (a stop request): true when it did. On the stepped
// clock it wakes at each step like any sleeper; it never jumps the clock.
bool zelSleepUsAtMost(uint64_t us, uint64_t maxRealUs);

// Real microseconds that last us of the programs' clock (at least 1 for a non-zero us), for waits
// that a system call takes (select, poll, timed semaphores). While the clock is stepped it returns us.
uint64_t zelRealUs(uint64_t us);

// Clock speed: ZEL_TIME_SCALE (a number from 0.01 to 1000) at first use, else 1.
double zelTimeScale();
// Changes the speed from now on; the clock does not jump. Values outside 0.01-1000 are refused (-1).
int zelSetTimeScale(double scale);

// Stepped clock for tests: while on, the clock stands still except for zelClockStep, which also
// wakes the sleepers whose time has come.
void zelClockSetStepped(bool on);
bool zelClockStepped();
void zelClockStep(uint64_t us);
// Threads asleep on the stepped clock whose time has not come (0 while not stepped): a test steps
// only while the code under test waits, so the clock it spends is its sleeps, however late it runs.
size_t zelClockSleepersWaiting();
// For fuzz targets, which drive a path that sleeps and must not wait: while on, a sleep returns at
// once and the clock jumps forward by its length, so the sleeper still sees its time pass.
void zelClockSetJumpSleeps(bool on);

#include "util/zel_clock.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "test_support.h"

namespace {

// Every test leaves the clock as it found it: running at scale 1.
struct ClockReset {
    ~ClockReset() {
        zelClockSetJumpSleeps(false);
        zelClockSetStepped(false);
        zelSetTimeScale(1.0);
    }
};

// A thread that sleeps ms on the clock; woke turns true when the sleep returns. A sleeper still
// asleep at the end is let go with one long step, so that a failing test ends.
struct Sleeper {
    std::atomic<bool> woke{false};
    std::thread thread;
    explicit Sleeper(uint64_t ms)
        : thread([this, ms] {
              zelSleepMs(ms);
              woke = true;
          }) {}
    ~Sleeper() {
        if (!woke.load()) zelClockStep(3600000000ull);
        thread.join();
    }
};

// Sleeps ms in a thread of its own; true when the sleep ended while nobody stepped the clock.
bool sleepEndsUnstepped(uint64_t ms) {
    Sleeper s(ms);
    return zeltest::waitFor([&] { return s.woke.load(); });
}

}  // namespace

TEST(ZelClock, ScaleMakesTheClockRunFasterWithoutAJump) {
    ClockReset reset;
    ASSERT_EQ(zelSetTimeScale(20.0), 0);
    const uint64_t before = zelClockUs();
    const auto realStart = std::chrono::steady_clock::now();
    zelSleepMs(1000);  // one clock second: 50 ms of real time
    const auto realMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realStart).count();
    EXPECT_GE(zelClockUs() - before, 1000000u);
    EXPECT_LT(realMs, 500);
    EXPECT_EQ(zelRealUs(1000000), 50000u);

    const auto realAtChange = std::chrono::steady_clock::now();
    const uint64_t atChange = zelClockUs();
    ASSERT_EQ(zelSetTimeScale(1.0), 0);
    const uint64_t after = zelClockUs();
    const auto realUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - realAtChange)
            .count();
    // No jump back or forward at the change: at most what the clock ran at 20 times meanwhile.
    EXPECT_GE(after, atChange);
    EXPECT_LT(after - atChange, 20u * static_cast<uint64_t>(realUs) + 50000u);
}

TEST(ZelClock, OutOfRangeScalesAreRefused) {
    ClockReset reset;
    for (double s : {0.0, -1.0, 0.001, 1001.0}) EXPECT_EQ(zelSetTimeScale(s), -1) << s;
    EXPECT_EQ(zelTimeScale(), 1.0);
}

TEST(ZelClock, SteppedClockWakesSleepersOnlyWhenTheirTimeComes) {
    ClockReset reset;
    zelClockSetStepped(true);
    std::atomic<uint64_t> sleptFrom{UINT64_MAX}, wokeAt{0};
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        sleptFrom = zelClockUs();
        zelSleepMs(100);
        wokeAt = zelClockUs();
        woke = true;
    });
    ASSERT_TRUE(zeltest::waitFor([&] { return sleptFrom.load() != UINT64_MAX; }));
    int steps = 0;
    auto step = [&] {
        zelClockStep(10000);
        ++steps;
    };
    // Nine steps leave it short of its time.
    while (steps < 9 && !woke.load()) {
        step();
        zeltest::waitFor([&] { return woke.load(); }, std::chrono::milliseconds(30));
    }
    EXPECT_FALSE(woke.load()) << "woken after " << steps << " steps";
    // The tenth reaches it, or the eleventh when a step came between sleptFrom and the sleep.
    step();
    if (!zeltest::waitFor([&] { return woke.load(); }, std::chrono::seconds(1))) {
        step();
        EXPECT_TRUE(zeltest::waitFor([&] { return woke.load(); }));
    }
    if (!woke.load()) zelClockStep(1000000);  // let the sleeper go before failing
    sleeper.join();
    ASSERT_TRUE(woke.load());
    // Woken by the step that reached its time, not earlier and not by real time passing.
    EXPECT_GE(wokeAt - sleptFrom, 100000u);
}

// A test that steps only while someone waits spends exactly the sleeps, however late the sleeper runs.
TEST(ZelClock, SleepersWaitingCountsOnlyThoseWhoseTimeHasNotCome) {
    ClockReset reset;
    EXPECT_EQ(zelClockSleepersWaiting(), 0u);
    zelClockSetStepped(true);
    {
        Sleeper sleeper(30);
        ASSERT_TRUE(zeltest::waitFor([] { return zelClockSleepersWaiting() == 1; }));
        zelClockStep(20000);
        EXPECT_EQ(zelClockSleepersWaiting(), 1u);
        zelClockStep(10000);
        // Its time has come: no longer waiting, even before it has run.
        EXPECT_EQ(zelClockSleepersWaiting(), 0u);
        ASSERT_TRUE(zeltest::waitFor([&] { return sleeper.woke.load(); }));
    }
    EXPECT_EQ(zelClockSleepersWaiting(), 0u);
}

// A capped sleep wakes at the step that reaches its time like any sleeper, gives up after its real time
// while the clock stands still, and does not jump the clock for a fuzz target.
TEST(ZelClock, CappedSleepEndsAtItsStepOrAfterItsRealTime) {
    ClockReset reset;
    zelClockSetStepped(true);
    const uint64_t before = zelClockUs();
    EXPECT_FALSE(zelSleepUsAtMost(1000000, 20000));
    std::atomic<int> reached{-1};
    std::thread sleeper([&] { reached = zelSleepUsAtMost(30000, 10000000); });
    ASSERT_TRUE(zeltest::waitFor([] { return zelClockSleepersWaiting() == 1; }));
    zelClockStep(30000);
    EXPECT_TRUE(zeltest::waitFor([&] { return reached.load() == 1; }, std::chrono::seconds(5)));
    sleeper.join();
    zelClockSetJumpSleeps(true);
    EXPECT_FALSE(zelSleepUsAtMost(1000000, 20000));
    EXPECT_EQ(zelClockUs(), before + 30000);
}

// A fuzz target's sleeps pass at once, yet the sleeper, and whoever waits on the clock, sees the time go by.
TEST(ZelClock, JumpingSleepsMoveTheClockByTheirLengthAndWakeWhoseTimeHasCome) {
    ClockReset reset;
    zelClockSetStepped(true);
    Sleeper sleeper(30);
    ASSERT_TRUE(zeltest::waitFor([] { return zelClockSleepersWaiting() == 1; }));
    zelClockSetJumpSleeps(true);
    const uint64_t before = zelClockUs();
    EXPECT_TRUE(sleepEndsUnstepped(20));
    EXPECT_EQ(zelClockUs() - before, 20000u);
    EXPECT_EQ(zelClockSleepersWaiting(), 1u);
    EXPECT_TRUE(sleepEndsUnstepped(10));
    EXPECT_EQ(zelClockSleepersWaiting(), 0u);
    EXPECT_TRUE(zeltest::waitFor([&] { return sleeper.woke.load(); }));
}

// On the board (no ZEL_TIME_SCALE, never scaled or stepped) the wall clock is the system's, and no one
// sets it. Run in a fresh process, whose clock no other test has touched.
TEST(ZelClockDeathTest, TheBoardsWallClockIsTheSystems) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsetenv("ZEL_TIME_SCALE");
    EXPECT_EXIT(
        {
            timeval tv{};
            gettimeofday(&tv, nullptr);
            const uint64_t system = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
            const uint64_t wall = zelWallUs();
            const bool refused = zelSetWallUs(1704499190ull * 1000000u) == -1;
            const bool near = wall >= system && wall - system < 1000000u && zelWallUs() > system;
            exit(refused && near ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A simulated camera's wall clock runs with the programs' clock, from the time the aircraft sets.
TEST(ZelClock, WallTimeAdvancesWithTheClockFromTheTimeSet) {
    ClockReset reset;
    zelClockSetStepped(true);
    const uint64_t wall = zelWallUs();
    zelClockStep(3600000000ull);  // one hour
    EXPECT_EQ(zelWallUs() - wall, 3600000000ull);

    const uint64_t gps = 1704499190ull * 1000000u;
    ASSERT_EQ(zelSetWallUs(gps), 0);
    EXPECT_EQ(zelWallUs(), gps);
    zelClockStep(2500000);
    EXPECT_EQ(zelWallUs(), gps + 2500000u);
}

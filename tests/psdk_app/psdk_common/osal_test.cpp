// OSAL hooks: tasks named after the SDK's task, locks, timed waits and the clocks the SDK reads.
#include "psdk_common/osal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "test_support.h"

namespace {

std::atomic<int> g_ran{0};
std::atomic<bool> g_cancelled{false};

void markCancelled(void *) { g_cancelled = true; }

void *holdUntilCancelled(void *arg) {
    pthread_cleanup_push(markCancelled, nullptr);
    g_ran = *static_cast<int *>(arg);
    for (;;) usleep(1000);
    pthread_cleanup_pop(0);
    return nullptr;
}

uint64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(Osal, TaskRunsWithItsArgumentUnderANameCutTo15Characters) {
    int arg = 42;
    T_DjiTaskHandle task = nullptr;
    ASSERT_EQ(Osal_TaskCreate("user_payload_collaboration_task", holdUntilCancelled, 4096, &arg, &task),
              DJI_RC_SUCCESS);
    ASSERT_TRUE(zeltest::waitFor([] { return g_ran == 42; }));
    // The handle holds the thread id.
    pthread_t thread = *static_cast<pthread_t *>(task);
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(thread, name, sizeof name), 0);
    EXPECT_STREQ(name, "user_payload_co");
    // Destroyed, the task ends by cancellation (the thread is detached: nobody joins it).
    EXPECT_EQ(Osal_TaskDestroy(task), DJI_RC_SUCCESS);
    EXPECT_TRUE(zeltest::waitFor([] { return g_cancelled.load(); }));
    EXPECT_EQ(Osal_TaskCreate("x", nullptr, 0, nullptr, &task), DJI_RC_INVALID_PARAMETER);
}

TEST(Osal, SemaphoreCountsAndTimesOut) {
    T_DjiSemaHandle sem = nullptr;
    ASSERT_EQ(Osal_SemaphoreCreate(1, &sem), DJI_RC_SUCCESS);
    EXPECT_EQ(Osal_SemaphoreWait(sem), DJI_RC_SUCCESS);
    EXPECT_EQ(Osal_SemaphorePost(sem), DJI_RC_SUCCESS);
    EXPECT_EQ(Osal_SemaphoreTimedWait(sem, 999), DJI_RC_SUCCESS);
    // 999 ms almost always carries microseconds into the next second: a deadline built without the
    // carry fails at once instead of waiting.
    uint64_t t0 = steadyMs();
    EXPECT_EQ(Osal_SemaphoreTimedWait(sem, 999), DJI_RC_SYSTEM_ERROR);
    EXPECT_GE(steadyMs() - t0, 990u);
    EXPECT_EQ(Osal_SemaphoreDestroy(sem), DJI_RC_SUCCESS);
}

TEST(Osal, MutexLocksAndNullHandlesAreRefused) {
    T_DjiMutexHandle m = nullptr;
    ASSERT_EQ(Osal_MutexCreate(&m), DJI_RC_SUCCESS);
    EXPECT_EQ(Osal_MutexLock(m), DJI_RC_SUCCESS);
    EXPECT_EQ(Osal_MutexUnlock(m), DJI_RC_SUCCESS);
    EXPECT_EQ(Osal_MutexDestroy(m), DJI_RC_SUCCESS);
    EXPECT_EQ(Osal_MutexCreate(nullptr), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(Osal_MutexLock(nullptr), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(Osal_SemaphoreCreate(0, nullptr), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(Osal_SemaphoreTimedWait(nullptr, 1), DJI_RC_INVALID_PARAMETER);
}

// The clocks count from their first reading in this process, so they read far less than the
// absolute time, and they follow the monotonic clock.
TEST(Osal, ClocksAreRelativeAndFollowTheMonotonicClock) {
    uint32_t ms1 = 0, ms2 = 0;
    uint64_t us1 = 0, us2 = 0;
    // The monotonic readings bracket the clocks' readings, so the clocks' interval can be no
    // longer than theirs however long the host holds this thread between two readings.
    uint64_t before = steadyMs();
    ASSERT_EQ(Osal_GetTimeMs(&ms1), DJI_RC_SUCCESS);
    ASSERT_EQ(Osal_GetTimeUs(&us1), DJI_RC_SUCCESS);
    Osal_TaskSleepMs(200);
    ASSERT_EQ(Osal_GetTimeMs(&ms2), DJI_RC_SUCCESS);
    ASSERT_EQ(Osal_GetTimeUs(&us2), DJI_RC_SUCCESS);
    uint64_t bracket = steadyMs() - before;
    EXPECT_LT(ms1, 600000u) << "an absolute reading";
    EXPECT_LT(us1, 600000000u) << "an absolute reading";
    EXPECT_GE(ms2 - ms1, 200u);
    EXPECT_LE(ms2 - ms1, bracket + 1);
    EXPECT_GE(us2 - us1, 200000u);
    EXPECT_EQ(Osal_GetTimeMs(nullptr), DJI_RC_INVALID_PARAMETER);
}

TEST(Osal, RandomNumbersStayBelow65535) {
    for (int i = 0; i < 100; ++i) {
        uint16_t v = 0xFFFF;
        ASSERT_EQ(Osal_GetRandomNum(&v), DJI_RC_SUCCESS);
        EXPECT_LT(v, 65535);
    }
    EXPECT_EQ(Osal_GetRandomNum(nullptr), DJI_RC_INVALID_PARAMETER);
}

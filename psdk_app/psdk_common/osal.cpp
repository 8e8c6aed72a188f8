// OSAL hooks on pthreads, POSIX semaphores and the monotonic clock.
#include "psdk_common/osal.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Seconds times 10^6 plus nanoseconds / 1000 gives microseconds. For example, {3 s, 2500 ns} gives
// 3000002.
uint64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

T_DjiReturnCode Osal_TaskCreate(const char *name, T_DjiTaskFunc taskFunc, uint32_t, void *arg,
                                T_DjiTaskHandle *task) {
    if (taskFunc == nullptr || task == nullptr) return DJI_RC_INVALID_PARAMETER;
    // The handle is a heap pthread_t, which Osal_TaskDestroy frees.
    auto *thread = static_cast<pthread_t *>(malloc(sizeof(pthread_t)));
    if (thread == nullptr) return DJI_RC_MEMORY_ALLOC_FAILED;
    if (pthread_create(thread, nullptr, taskFunc, arg) != 0) {
        free(thread);
        return DJI_RC_SYSTEM_ERROR;
    }
    *task = thread;
    // Linux limits thread names to 16 bytes including the terminator, so at most 15 characters are
    // copied and the zeroed array supplies the end. For example, "user_positioning_task" becomes
    // "user_positionin".
    char threadName[16] = {};
    if (name != nullptr) strncpy(threadName, name, sizeof threadName - 1);
    // By this point the thread is already running and *task is set, also when 236 is returned.
    if (pthread_setname_np(*thread, threadName) != 0) return DJI_RC_SYSTEM_ERROR;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_TaskDestroy(T_DjiTaskHandle task) {
    if (task == nullptr) return DJI_RC_INVALID_PARAMETER;
    pthread_t thread = *static_cast<pthread_t *>(task);
    // Cancellation takes effect at the thread's next cancellation point. Detaching lets its
    // resources go back once it ends, since no one joins it.
    pthread_cancel(thread);
    pthread_detach(thread);
    free(task);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_TaskSleepMs(uint32_t timeMs) {
    // For example, 2500 ms becomes {2 s, 500000000 ns}.
    timespec left{static_cast<time_t>(timeMs / 1000), static_cast<long>(timeMs % 1000) * 1000000L};
    // nanosleep writes the remaining time back into left, so a signal only resumes the rest of the
    // sleep instead of restarting it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_MutexCreate(T_DjiMutexHandle *mutex) {
    if (mutex == nullptr) return DJI_RC_INVALID_PARAMETER;
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr) return DJI_RC_MEMORY_ALLOC_FAILED;
    if (pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        return DJI_RC_SYSTEM_ERROR;
    }
    *mutex = m;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_MutexDestroy(T_DjiMutexHandle mutex) {
    if (mutex == nullptr) return DJI_RC_INVALID_PARAMETER;
    // The memory is freed even when destroy fails; the handle must not be used afterwards.
    int r = pthread_mutex_destroy(static_cast<pthread_mutex_t *>(mutex));
    free(mutex);
    return r == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_MutexLock(T_DjiMutexHandle mutex) {
    if (mutex == nullptr) return DJI_RC_INVALID_PARAMETER;
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? DJI_RC_SUCCESS
                                                                          : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_MutexUnlock(T_DjiMutexHandle mutex) {
    if (mutex == nullptr) return DJI_RC_INVALID_PARAMETER;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? DJI_RC_SUCCESS
                                                                            : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_SemaphoreCreate(uint32_t initValue, T_DjiSemaHandle *semaphore) {
    if (semaphore == nullptr) return DJI_RC_INVALID_PARAMETER;
    auto *s = static_cast<sem_t *>(malloc(sizeof(sem_t)));
    if (s == nullptr) return DJI_RC_MEMORY_ALLOC_FAILED;
    if (sem_init(s, 0, initValue) != 0) {
        free(s);
        return DJI_RC_SYSTEM_ERROR;
    }
    *semaphore = s;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_SemaphoreDestroy(T_DjiSemaHandle semaphore) {
    if (semaphore == nullptr) return DJI_RC_INVALID_PARAMETER;
    int r = sem_destroy(static_cast<sem_t *>(semaphore));
    free(semaphore);
    return r == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_SemaphoreWait(T_DjiSemaHandle semaphore) {
    if (semaphore == nullptr) return DJI_RC_INVALID_PARAMETER;
    int r;
    // A signal interrupting the wait retries it; any other error is returned as 236.
    while ((r = sem_wait(static_cast<sem_t *>(semaphore))) != 0 && errno == EINTR) {
    }
    return r == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_SemaphoreTimedWait(T_DjiSemaHandle semaphore, uint32_t waitTime) {
    if (semaphore == nullptr) return DJI_RC_INVALID_PARAMETER;
    timeval now{};
    gettimeofday(&now, nullptr);
    // sem_timedwait takes an absolute CLOCK_REALTIME deadline, hence gettimeofday. Carry example:
    // tv_usec 900000 with waitTime 1250 gives us 1150000. The seconds then grow by 1 + 1, and
    // tv_nsec becomes 150000000.
    uint64_t us = static_cast<uint64_t>(now.tv_usec) + static_cast<uint64_t>(waitTime % 1000) * 1000u;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(waitTime / 1000) + static_cast<time_t>(us / 1000000u);
    deadline.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
    int r;
    while ((r = sem_timedwait(static_cast<sem_t *>(semaphore), &deadline)) != 0 && errno == EINTR) {
    }
    return r == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_SemaphorePost(T_DjiSemaHandle semaphore) {
    if (semaphore == nullptr) return DJI_RC_INVALID_PARAMETER;
    return sem_post(static_cast<sem_t *>(semaphore)) == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_GetTimeMs(uint32_t *ms) {
    if (ms == nullptr) return DJI_RC_INVALID_PARAMETER;
    // The microsecond count is truncated to 32 bits. Unsigned subtraction below still gives the
    // right elapsed value modulo 2^32, about 49.7 days.
    auto now = static_cast<uint32_t>(monotonicUs() / 1000u);
    // Counted from the first call, whichever thread makes it; a monotonic clock, so wall-clock
    // steps never reach the SDK.
    static const uint32_t s_localTimeMsOffset = now;
    *ms = now - s_localTimeMsOffset;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_GetTimeUs(uint64_t *us) {
    if (us == nullptr) return DJI_RC_INVALID_PARAMETER;
    uint64_t now = monotonicUs();
    // A function-local static is initialised once even under concurrent first calls, so every
    // thread shares the same zero point.
    static const uint64_t s_localTimeUsOffset = now;
    *us = now - s_localTimeUsOffset;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode Osal_GetRandomNum(uint16_t *randomNum) {
    if (randomNum == nullptr) return DJI_RC_INVALID_PARAMETER;
    // The seed is reset on every call from the current second, so calls within the same second
    // restart the same sequence.
    srandom(static_cast<unsigned>(time(nullptr)));
    *randomNum = static_cast<uint16_t>(random() % 65535);
    return DJI_RC_SUCCESS;
}

// Plain heap memory, so blocks from here go back through Osal_Free.
void *Osal_Malloc(uint32_t size) {
    return malloc(size);
}

void Osal_Free(void *ptr) {
    free(ptr);
}

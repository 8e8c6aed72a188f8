// Operating-system hooks of the payload SDK: tasks, mutexes, semaphores, clocks, random numbers and
// memory, on pthreads and POSIX semaphores.
#pragma once

#include <cstdint>

#include "psdk_api.h"

// Starts a thread with default attributes (stackSize is ignored) named after the first 15
// characters of name. 227 for a NULL function or handle, 226 when the handle cannot be allocated,
// 236 when the thread cannot be started or named.
T_DjiReturnCode Osal_TaskCreate(const char *name, T_DjiTaskFunc taskFunc, uint32_t stackSize, void *arg,
                                T_DjiTaskHandle *task);
// Cancels the thread and frees its handle; 227 for NULL. Nobody joins a task: the thread is
// detached, so that its stack goes back once it has ended.
T_DjiReturnCode Osal_TaskDestroy(T_DjiTaskHandle task);
T_DjiReturnCode Osal_TaskSleepMs(uint32_t timeMs);

// Heap mutexes and process-private semaphores: 227 for NULL, 226 when the allocation fails, 236 when
// the pthread or semaphore call fails.
T_DjiReturnCode Osal_MutexCreate(T_DjiMutexHandle *mutex);
T_DjiReturnCode Osal_MutexDestroy(T_DjiMutexHandle mutex);
T_DjiReturnCode Osal_MutexLock(T_DjiMutexHandle mutex);
T_DjiReturnCode Osal_MutexUnlock(T_DjiMutexHandle mutex);
T_DjiReturnCode Osal_SemaphoreCreate(uint32_t initValue, T_DjiSemaHandle *semaphore);
T_DjiReturnCode Osal_SemaphoreDestroy(T_DjiSemaHandle semaphore);
T_DjiReturnCode Osal_SemaphoreWait(T_DjiSemaHandle semaphore);
// Waits until the wall-clock deadline now + waitTime ms; 236 on time-out or error.
T_DjiReturnCode Osal_SemaphoreTimedWait(T_DjiSemaHandle semaphore, uint32_t waitTime);
T_DjiReturnCode Osal_SemaphorePost(T_DjiSemaHandle semaphore);

// Monotonic time since the first call of the clock (which reads 0); 227 for NULL. The millisecond
// clock wraps at 32 bits.
T_DjiReturnCode Osal_GetTimeMs(uint32_t *ms);
T_DjiReturnCode Osal_GetTimeUs(uint64_t *us);
// random() modulo 65535 after seeding with the current second; 227 for NULL.
T_DjiReturnCode Osal_GetRandomNum(uint16_t *randomNum);

void *Osal_Malloc(uint32_t size);
void Osal_Free(void *ptr);

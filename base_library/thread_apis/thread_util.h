// Thread identity and CPU placement: the kernel thread id every worker logs at start-up, and the
// binding of threads to the big (A73, cores 2 and 3) or little (A53, cores 0 and 1) cluster.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

// gettid() -> pid_t, the caller's kernel thread id: the C library's from glibc 2.30 on, ours before.
#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 30)
extern "C" pid_t gettid(void);
#endif

// Binds the thread to those of cores 2 and 3 the program was given, or to all its cores where it has
// neither, and prints "pthread_setaffinity_np %d\n" with the result, which it returns.
int cpuSetThreadOnA73(pthread_t thread);

// Binds the thread to those of cores 0 and 1 the program was given, or to all its cores where it has
// neither; 0 or the error.
int cpuSetThreadOnA53(pthread_t thread);

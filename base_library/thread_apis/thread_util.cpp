// CPU affinity of the programs' threads.
#include "thread_apis/thread_util.h"

#include <sched.h>
#include <sys/syscall.h>

#include <cstdio>

#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 30)
extern "C" pid_t gettid(void) { return static_cast<pid_t>(syscall(SYS_gettid)); }
#endif

namespace {

int bindTo(pthread_t thread, int first, int second) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    CPU_SET(second, &set);
    return pthread_setaffinity_np(thread, sizeof set, &set);
}

}  // namespace

int cpuSetThreadOnA73(pthread_t thread) {
    int ret = bindTo(thread, 2, 3);
    printf("pthread_setaffinity_np %d\n", ret);
    return ret;
}

int cpuSetThreadOnA53(pthread_t thread) { return bindTo(thread, 0, 1); }

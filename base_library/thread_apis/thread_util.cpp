// CPU affinity of the programs' threads.
#include "thread_apis/thread_util.h"

#include <sched.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 30)
extern "C" pid_t gettid(void) { return static_cast<pid_t>(syscall(SYS_gettid)); }
#endif

namespace {

// Only the cores the program was given (the main thread's set, e.g. under taskset or a CI runner's
// cpuset) are bound to: a thread moved outside them would compete with whatever runs there. Given
// neither of the two, the program's own cores stand in for the cluster, as the board always has it:
// the thread is bound to them and stays where it was.
int bindTo(pthread_t thread, int first, int second) {
    cpu_set_t given;
    if (sched_getaffinity(getpid(), sizeof given, &given) != 0) return errno;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : {first, second})
        if (CPU_ISSET(cpu, &given)) CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread, sizeof set, CPU_COUNT(&set) > 0 ? &set : &given);
}

}  // namespace

int cpuSetThreadOnA73(pthread_t thread) {
    int ret = bindTo(thread, 2, 3);
    printf("pthread_setaffinity_np %d\n", ret);
    return ret;
}

int cpuSetThreadOnA53(pthread_t thread) { return bindTo(thread, 0, 1); }

#include "thread_apis/thread_util.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

TEST(ThreadUtil, GettidIsTheKernelThreadId) {
    EXPECT_EQ(gettid(), getpid());  // the main thread's id is the process id
    pid_t other = 0, otherSys = 0;
    std::thread t([&] {
        other = gettid();
        otherSys = static_cast<pid_t>(syscall(SYS_gettid));
    });
    t.join();
    EXPECT_EQ(other, otherSys);
    EXPECT_NE(other, getpid());
}

// A thread is bound only to those of the cluster's cores the program was given (the main thread's set):
// cores 2 and 3 may not exist on the host, or be another job's under taskset. With none of them the
// program's own cores stand in for the cluster: the binding succeeds (a program pinned elsewhere is a
// normal run, not a failure to log) and the thread keeps running where it was. Each case gives the
// program all its cores, then each one alone.
TEST(ThreadUtil, BindingStaysWithinTheCoresTheProgramWasGiven) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<cpu_set_t> cases{all};
    for (int cpu = 0; cpu < CPU_SETSIZE && cases.size() < 9; ++cpu) {
        if (!CPU_ISSET(cpu, &all)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        cases.push_back(one);
    }
    for (const cpu_set_t &given : cases) {
        SCOPED_TRACE("given " + std::to_string(CPU_COUNT(&given)) + " cores, the first " +
                     std::to_string([&] { int c = 0; while (!CPU_ISSET(c, &given)) ++c; return c; }()));
        ASSERT_EQ(sched_setaffinity(0, sizeof given, &given), 0);
        struct Bind {
            int (*bind)(pthread_t);
            int first;
        };
        for (const Bind &b : {Bind{cpuSetThreadOnA73, 2}, Bind{cpuSetThreadOnA53, 0}}) {
            std::thread t([&] {
                pthread_t self = pthread_self();
                cpu_set_t want;
                CPU_ZERO(&want);
                for (int cpu : {b.first, b.first + 1})
                    if (CPU_ISSET(cpu, &given)) CPU_SET(cpu, &want);
                std::string out;
                int ret;
                {
                    zeltest::CaptureStdout cap;
                    ret = b.bind(self);
                    out = cap.text();
                }
                if (b.first == 2) {
                    EXPECT_EQ(out, "pthread_setaffinity_np " + std::to_string(ret) + "\n");
                }
                EXPECT_EQ(ret, 0);
                cpu_set_t after;
                pthread_getaffinity_np(self, sizeof after, &after);
                EXPECT_TRUE(CPU_EQUAL(&after, CPU_COUNT(&want) > 0 ? &want : &given)) << "cores now " << CPU_COUNT(&after);
            });
            t.join();
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

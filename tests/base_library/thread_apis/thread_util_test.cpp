#include "thread_apis/thread_util.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>

#include <string>
#include <thread>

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

// Cores 2 and 3 may not exist on the host: then the binding fails, the result is printed, and the
// thread keeps running where it was.
TEST(ThreadUtil, BindingToTheBigCoresPrintsItsResult) {
    std::thread t([] {
        pthread_t self = pthread_self();
        cpu_set_t before;
        pthread_getaffinity_np(self, sizeof before, &before);
        std::string out;
        int ret;
        {
            zeltest::CaptureStdout cap;
            ret = cpuSetThreadOnA73(self);
            out = cap.text();
        }
        EXPECT_EQ(out, "pthread_setaffinity_np " + std::to_string(ret) + "\n");
        cpu_set_t after;
        pthread_getaffinity_np(self, sizeof after, &after);
        if (ret == 0) {
            EXPECT_EQ(CPU_COUNT(&after), 2);
            EXPECT_TRUE(CPU_ISSET(2, &after) && CPU_ISSET(3, &after));
        } else {
            EXPECT_TRUE(CPU_EQUAL(&before, &after));
        }
        if (cpuSetThreadOnA53(self) == 0) {
            pthread_getaffinity_np(self, sizeof after, &after);
            EXPECT_TRUE(CPU_COUNT(&after) == 2 && CPU_ISSET(0, &after) && CPU_ISSET(1, &after));
        }
    });
    t.join();
}

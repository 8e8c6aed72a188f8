// The benchmarks' competing load: each busy process spins on the core it was given, and none outlives
// the load, whether it goes in order, after a failure, or with a bench that ends without unwinding.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "bench_support.h"

namespace {

int firstAllowedCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) return c;
    return 0;
}

// Gone means reaped too: a zombie still answers signal 0.
bool gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Ended: gone, or a zombie that whoever inherited it has not reaped yet.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return gone(pid);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && line.compare(paren + 1, 3, " Z ") == 0;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> kids;
    for (pid_t k = 0; in >> k;) kids.push_back(k);
    return kids;
}

}  // namespace

TEST(BusyLoad, ChildrenSpinOnTheirCoresAndAreReapedWithTheLoad) {
    const int core = firstAllowedCore();
    std::vector<pid_t> children;
    {
        const zelbench::BusyLoad load(2, {core});
        ASSERT_EQ(load.error(), "");
        children = load.children();
        ASSERT_EQ(children.size(), 2u);
        for (const pid_t pid : children) {
            cpu_set_t set;
            ASSERT_EQ(sched_getaffinity(pid, sizeof set, &set), 0);
            EXPECT_EQ(zelbench::coreList(set), std::to_string(core));
        }
    }
    for (const pid_t pid : children) EXPECT_TRUE(gone(pid)) << pid;
}

// A core the machine does not have: the pinning fails, and the child already started still goes.
TEST(BusyLoad, FailedPinningSaysWhyAndLeavesNoChild) {
    std::vector<pid_t> children;
    {
        const zelbench::BusyLoad load(2, {CPU_SETSIZE - 1});
        EXPECT_NE(load.error().find("core " + std::to_string(CPU_SETSIZE - 1)), std::string::npos)
            << load.error();
        children = load.children();
        EXPECT_EQ(children.size(), 1u);  // no second child after the failure
    }
    for (const pid_t pid : children) EXPECT_TRUE(gone(pid)) << pid;
}

// A bench killed outright runs no destructor: its busy processes end with it. They come back to this
// process as orphans, which it reaps to see how they ended.
TEST(BusyLoad, ChildrenDieWithABenchThatEndsWithoutUnwinding) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t bench = fork();
    ASSERT_GE(bench, 0);
    if (bench == 0) {
        auto *load = new zelbench::BusyLoad(1, {firstAllowedCore()});
        const pid_t child = load->children().empty() ? -1 : load->children()[0];
        // The child has asked to die with its parent once it has closed what it inherited (this pipe);
        // before that it would end by itself on finding its parent gone.
        const std::string inherited = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fds[1]);
        for (int ms = 0; access(inherited.c_str(), F_OK) == 0 && ms < 10000; ++ms) usleep(1000);
        if (write(fds[1], &child, sizeof child) != sizeof child) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(read(fds[0], &child, sizeof child), ssize_t(sizeof child));
    close(fds[0]);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(bench, &status, 0), bench);
    // Ended by now, or it would spin on: then it is ended here, and the case fails.
    pid_t ended = 0;
    for (int ms = 0; (ended = waitpid(child, &status, WNOHANG)) == 0 && ms < 10000; ++ms) usleep(1000);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(ended, child) << "the busy process outlived its bench";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// stress-ng's workers run on the cores given, and go with the load although they are not the bench's
// children; a stress-ng that cannot run says so.
TEST(BusyLoad, StressNgWorkersRunOnTheCoresAndGoWithTheLoad) {
    const int core = firstAllowedCore();
    std::vector<pid_t> workers;
    {
        const zelbench::BusyLoad load(2, {core}, zelbench::BusyLoad::Kind::StressNg);
        ASSERT_EQ(load.error(), "");
        ASSERT_EQ(load.children().size(), 1u);
        workers = childrenOf(load.children()[0]);
        ASSERT_EQ(workers.size(), 2u);
        for (const pid_t pid : workers) {
            cpu_set_t set;
            ASSERT_EQ(sched_getaffinity(pid, sizeof set, &set), 0);
            EXPECT_EQ(zelbench::coreList(set), std::to_string(core));
        }
        workers.push_back(load.children()[0]);
    }
    for (const pid_t pid : workers) {
        for (int ms = 0; !ended(pid) && ms < 10000; ++ms) usleep(1000);
        EXPECT_TRUE(ended(pid)) << pid;
    }
    const zelbench::BusyLoad bad(1, {CPU_SETSIZE - 1}, zelbench::BusyLoad::Kind::StressNg);
    EXPECT_NE(bad.error().find("did not run"), std::string::npos) << bad.error();
    EXPECT_TRUE(bad.children().empty());
}

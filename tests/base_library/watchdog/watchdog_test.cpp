// The feeder runs for ever and may end its process, so every case runs it in a child process. The
// node "/dev/watchdog" is a plain file under a temporary root; the child's watchdog requests go through
// a recording function that reports each one to the test over a pipe.
#include "watchdog/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/zel_path.h"

using zeltest::ScopedRoot;

namespace {

// Written into the journal's request field in place of a request code, with the disabler's return
// value in arg. This lets the parent tell that entry apart from the recorded watchdog requests.
constexpr unsigned long kCloseResult = 0xC105E;  // marks the disabler's result in the journal

// One journal entry, written raw over the pipe and read back as sizeof(Request) bytes. Parent and
// child come from one fork, so both sides share this layout.
struct Request {
    unsigned long request;
    int arg;
    bool onNode;  // the descriptor is the node under the root
};

enum class Mode { Thread, Direct, Close };

// The parent fills this in and the child copies it into the global plan right after fork, where
// benchIoctl reads it.
struct Plan {
    Mode mode = Mode::Thread;
    bool hook = true;
    unsigned long failRequest = 0;  // this request fails with EINVAL
    bool failDisable = false;       // the options request with the disable flag fails
};

// State of the child process.
int journalFd = -1;
// These globals are only meaningful in the child. keepAlives is atomic because the feeder thread
// increments it while childMain polls it in Close mode.
Plan plan;
std::atomic<int> keepAlives{0};
// Holds the timeout from the last WDIOC_SETTIMEOUT, so WDIOC_GETTIMEOUT answers with it.
int timeoutSet = 60;

// Journals every request before choosing a result, so refused requests also reach the parent. A
// chosen request fails with EINVAL; every other request succeeds.
int benchIoctl(int fd, unsigned long request, int *arg) {
    struct stat a{}, b{};
    // onNode compares the inode behind the descriptor with the inode of the node resolved under
    // the root. arg is read only when it is non-null.
    Request r{request, arg != nullptr ? *arg : 0,
              fstat(fd, &a) == 0 && stat(zelPath("/dev/watchdog").c_str(), &b) == 0 && a.st_ino == b.st_ino};
    (void)!write(journalFd, &r, sizeof r);
    // The disable is recognised by the options request carrying WDIOS_DISABLECARD, so failDisable
    // leaves the enable untouched even though it uses the same request code.
    const bool disabling = request == zelSettings().watchdog->setOptions && r.arg == WDIOS_DISABLECARD;
    if (request == plan.failRequest || (disabling && plan.failDisable)) {
        errno = EINVAL;
        return -1;
    }
    if (request == WDIOC_SETTIMEOUT) timeoutSet = *arg;
    if (request == WDIOC_GETTIMEOUT) *arg = timeoutSet;
    if (request == zelSettings().watchdog->keepAlive) ++keepAlives;
    return 0;
}

// Sends stdout and stderr to files that the parent reads after the child has ended. Direct mode
// exits with 3 if the feeder returned (void *)-1 and with 4 otherwise. The other modes pause until
// the parent kills the child.
[[noreturn]] void childMain(const ZelProgramSettings &s, const std::string &out, const std::string &err) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    // Unbuffered, so lines printed before the SIGKILL are not lost in a stdio buffer.
    setvbuf(stdout, nullptr, _IONBF, 0);
    static zeltest::SettingsCopy fast(s);
    // A 5 ms feed period makes keep-alives arrive well within the parent's 10 second deadline.
    fast.edit(&ZelProgramSettings::watchdog).feedPeriodMs = 5;
    // With hook false, the feeder's requests go to the plain file, where they fail and are never
    // journaled.
    if (plan.hook) setWatchdogIoctl(benchIoctl);
    const bool tk820 = std::string(s.programName) == "TK820";
    switch (plan.mode) {
        case Mode::Direct: {
            void *r = tk820 ? feed_dog(nullptr) : feedWatchdog(nullptr);
            _exit(r == reinterpret_cast<void *>(-1) ? 3 : 4);
        }
        case Mode::Thread:
            start_watchdog_thread();
            break;
        case Mode::Close: {
            // Before any feeder has opened the node, closeWatchdog must fail; exit status 5 marks
            // it if it did not.
            if (closeWatchdog() != -1) _exit(5);  // nothing to disable before the feeder
            start_watchdog_thread();
            const struct timespec ms = {0, 1000000};
            while (keepAlives == 0) nanosleep(&ms, nullptr);
            // TK820 uses closeWatchDog and the other program uses closeWatchdog.
            Request r{kCloseResult, tk820 ? closeWatchDog() : closeWatchdog(), false};
            (void)!write(journalFd, &r, sizeof r);
            break;
        }
    }
    for (;;) pause();
}

struct FeederRun {
    std::vector<Request> journal;
    std::string out, err;
    int status = -1;  // wait status; -1 while it ran until killed
};

// Starts the child and collects its requests until done() holds or the child ends, then ends it.
FeederRun runFeeder(const ScopedRoot &root, const ZelProgramSettings &s, const Plan &p,
              const std::function<bool(const std::vector<Request> &)> &done) {
    FeederRun run;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const std::string out = root.path() + "/child.out", err = root.path() + "/child.err";
    // Flushed before fork so output still buffered is not written a second time by the child.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        journalFd = fds[1];
        plan = p;
        // childMain never returns, so the child cannot fall through into the parent's code.
        childMain(s, out, err);
    }
    // With the parent's write end closed, read returns 0 once the child has ended.
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ended = false;
    while (!done(run.journal) && std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {fds[0], POLLIN, 0};
        // The 100 ms poll timeout lets the loop recheck done() and the deadline even when nothing
        // arrives.
        if (poll(&pfd, 1, 100) <= 0) continue;
        Request r{};
        ssize_t n = read(fds[0], &r, sizeof r);
        if (n == 0) {
            ended = true;
            break;
        }
        // Each Request is smaller than PIPE_BUF, so every write lands in the pipe whole.
        if (n == static_cast<ssize_t>(sizeof r)) run.journal.push_back(r);
    }
    // A child that did not end by itself is killed, and its status stays -1 so tests can tell
    // "still running" from an exit.
    if (!ended) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (ended) run.status = status;
    close(fds[0]);
    run.out = zeltest::readFile(out);
    run.err = zeltest::readFile(err);
    return run;
}

// An empty regular file stands in for the watchdog node under the root.
std::string standInNode(const ScopedRoot &root) {
    root.makeDirs("/dev");
    std::string node = root.path() + "/dev/watchdog";
    zeltest::writeFile(node, "");
    return node;
}

int count(const std::vector<Request> &j, unsigned long request) {
    int n = 0;
    for (const Request &r : j) n += r.request == request;
    return n;
}

bool hasLine(const std::string &text, const std::string &pattern) {
    return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

// A status of -1 marks a killed run, so it never counts as an exit.
bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace

TEST(Watchdog, FeederArmsTheCardAndFeedsIt) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        ScopedRoot root;
        standInNode(root);
        const WatchdogDef &wd = *s->watchdog;
        // Runs until three keep-alives have arrived: set timeout, enable and get timeout come
        // first, so at least 6 entries are expected.
        FeederRun run = runFeeder(root, *s, {}, [&](const auto &j) { return count(j, wd.keepAlive) >= 3; });
        ASSERT_GE(run.journal.size(), 6u) << run.out;
        EXPECT_EQ(run.journal[0].request, static_cast<unsigned long>(WDIOC_SETTIMEOUT));
        EXPECT_EQ(run.journal[0].arg, 5);
        EXPECT_EQ(run.journal[1].request, wd.setOptions);
        EXPECT_EQ(run.journal[1].arg, WDIOS_ENABLECARD);
        EXPECT_EQ(run.journal[2].request, static_cast<unsigned long>(WDIOC_GETTIMEOUT));
        for (size_t i = 3; i < run.journal.size(); ++i) EXPECT_EQ(run.journal[i].request, wd.keepAlive);
        for (const Request &r : run.journal) EXPECT_TRUE(r.onNode);

        EXPECT_TRUE(hasLine(run.out, R"(@new thread startup feedWatchdog pid:\d+)")) << run.out;
        // The feeder name and line number appear before each message only when the program's
        // linePrefix is set.
        const std::string prefix = wd.linePrefix ? R"(\[@LINE: \d+ >>> FUN: feedWatchdog\] )" : "";
        EXPECT_TRUE(hasLine(run.out, "^" + prefix + "Resp: timeout=5$")) << run.out;
        EXPECT_TRUE(hasLine(run.out, "^" + prefix + R"(Watchdog enable\.$)")) << run.out;
        EXPECT_EQ(run.out.find("[Error]"), std::string::npos) << run.out;
    }
}

TEST(Watchdog, FailedSetUpEndsTheFeeder) {
    struct Case {
        const char *name;
        bool hook;
        bool failSetTimeout;  // else the enable request fails
        size_t requests;
    };
    const Case cases[] = {
        {"set timeout refused", true, true, 1},
        {"enable refused", true, false, 2},
        {"a plain file takes no watchdog request", false, true, 0},
    };
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(s->programName) + ": " + c.name);
            ScopedRoot root;
            standInNode(root);
            Plan p;
            p.mode = Mode::Direct;
            p.hook = c.hook;
            // Picks whether the set timeout or the enable fails. With no hook this choice has no
            // effect, because the plain file refuses every request before any journal write.
            p.failRequest = c.failSetTimeout ? WDIOC_SETTIMEOUT : s->watchdog->setOptions;
            // done() never holds, so the run ends only when the child exits or the deadline
            // passes.
            FeederRun run = runFeeder(root, *s, p, [](const auto &) { return false; });
            EXPECT_TRUE(exitedWith(run.status, 3)) << "the feeder did not return -1";
            // A refused request is journaled before it fails, so the feeder stops after 1 request
            // when set timeout fails and after 2 when enable fails.
            EXPECT_EQ(run.journal.size(), c.requests);
            EXPECT_EQ(count(run.journal, s->watchdog->keepAlive), 0);
            EXPECT_TRUE(hasLine(run.out, R"(\[Error\])" + std::string(s->watchdog->feederName) +
                                             R"(\(\d+\): ioctl ret =-1)"))
                << run.out;
            EXPECT_EQ(run.out.find("Watchdog enable."), std::string::npos);
        }
    }
}

TEST(Watchdog, FailingKeepAliveIsOnlyLogged) {
    const ZelProgramSettings &s = vex2207Settings;
    ScopedRoot root;
    standInNode(root);
    Plan p;
    p.failRequest = s.watchdog->keepAlive;
    FeederRun run = runFeeder(root, s, p, [&](const auto &j) { return count(j, s.watchdog->keepAlive) >= 3; });
    // A status of -1 means the child was still running when it was killed, so failing keep-alives
    // did not stop the feeder.
    EXPECT_EQ(run.status, -1) << "the feeder stopped";
    EXPECT_GE(count(run.journal, s.watchdog->keepAlive), 3);
    EXPECT_TRUE(hasLine(run.out, R"(\[Error\]feedWatchdog\(\d+\): ioctl ret =-1)")) << run.out;
}

TEST(Watchdog, MissingNodeEndsTheProcess) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        ScopedRoot root;  // no dev/watchdog under it
        FeederRun run = runFeeder(root, *s, {}, [](const auto &) { return false; });
        // The process ends itself with status 255 without reaching the hook at all.
        EXPECT_TRUE(exitedWith(run.status, 255)) << run.status;
        EXPECT_TRUE(run.journal.empty());
        EXPECT_TRUE(hasLine(run.out, R"(Watchdog device not enabled\.)")) << run.out;
    }
}

TEST(Watchdog, DisablerTurnsTheCardOff) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        for (bool refuse : {false, true}) {
            SCOPED_TRACE(std::string(s->programName) + (refuse ? ": refused" : ": accepted"));
            ScopedRoot root;
            standInNode(root);
            Plan p;
            p.mode = Mode::Close;
            p.failDisable = refuse;
            FeederRun run = runFeeder(root, *s, p, [](const auto &j) { return count(j, kCloseResult) == 1; });
            ASSERT_EQ(run.status, -1) << "child ended early: " << run.status;
            ASSERT_EQ(count(run.journal, kCloseResult), 1);
            auto disable = std::find_if(run.journal.begin(), run.journal.end(), [&](const Request &r) {
                return r.request == s->watchdog->setOptions && r.arg == WDIOS_DISABLECARD;
            });
            EXPECT_NE(disable, run.journal.end());
            // The parent stops reading as soon as the disabler's entry arrives, so that entry is
            // last: -1 when the disable was refused, 0 otherwise.
            EXPECT_EQ(run.journal.back().arg, refuse ? -1 : 0);
            // The message on stderr appears only when the disable succeeded.
            EXPECT_EQ(run.err.find("Watchdog card disabled.\n") != std::string::npos, !refuse) << run.err;
        }
    }
}

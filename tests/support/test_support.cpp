// Shared test fixtures.
#include "test_support.h"

#include "util/zel_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "thread_apis/memp.h"
#include "util/zel_clock.h"

extern char **environ;

namespace zeltest {

namespace {

// Room enough in RAM for a simulated flight's cubes, pictures and logs, with some to spare.
constexpr uint64_t kMemoryRoom = uint64_t{1} << 30;

// Uses /dev/shm only when it is writable and at least kMemoryRoom is free for unprivileged use
// (f_bavail blocks of f_frsize bytes).
bool roomInMemory() {
    struct statvfs st {};
    return statvfs("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0 &&
           static_cast<uint64_t>(st.f_bavail) * st.f_frsize >= kMemoryRoom;
}

constexpr char kPrefix[] = "zeltest.";

// Removes the directories under base that a process now gone left behind: "zeltest.<pid>.XXXXXX"
// whose pid no longer runs. A pid taken again by another process keeps its directory until that
// process ends too.
void removeOrphans(const std::string &base) {
    std::error_code ec;
    for (const std::filesystem::directory_entry &e : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        char *end = nullptr;
        // sizeof kPrefix - 1 skips the prefix without its NUL. The number must be followed by '.',
        // and this process's own directories are never swept.
        const long pid = strtol(name.c_str() + sizeof kPrefix - 1, &end, 10);
        if (pid <= 0 || end == nullptr || *end != '.' || pid == getpid()) continue;
        // ESRCH means no process has that pid. Any other outcome, such as EPERM for another user's
        // process, keeps the directory.
        if (kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH) std::filesystem::remove_all(e.path(), ec);
    }
}

}  // namespace

// Named after the process that makes it: a process that ends without removing its own (a death
// test's child, a test program that leaves with _exit while its threads still use the root, one
// killed at its time-out) leaves it behind, and the next process to make one here removes it.
TempDir::TempDir() {
    const std::string base = roomInMemory() ? "/dev/shm" : "/tmp";
    // Each base is swept at most once per process: index 0 is for /dev/shm and 1 is for /tmp.
    static std::once_flag swept[2];
    std::call_once(swept[base == "/tmp"], removeOrphans, base);
    std::string tmpl = base + "/" + kPrefix + std::to_string(getpid()) + ".XXXXXX";
    // mkdtemp replaces XXXXXX in place and creates the directory with mode 0700.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

// The destructor restores the previous root, so nested roots must end in reverse order.
ScopedRoot::ScopedRoot() : saved_(zelRoot()) { zelSetRoot(dir_.path().c_str()); }

ScopedRoot::~ScopedRoot() { zelSetRoot(saved_.c_str()); }

// boardDir is appended as it stands, so it needs its leading '/'. Directories that already exist
// are not an error.
std::string ScopedRoot::makeDirs(const std::string &boardDir) const {
    std::string p = dir_.path() + boardDir;
    std::filesystem::create_directories(p);
    return p;
}

namespace {

// Failed checks of the running test so far.
int failedChecks() {
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is nothing to count, so the result is 0.
    if (test == nullptr) return 0;
    const testing::TestResult *result = test->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        if (result->GetTestPartResult(i).failed()) ++n;
    return n;
}

}  // namespace

// failuresBefore_ lets the destructor react only to checks that failed while capturing. The flush
// sends output buffered so far to the real standard output before the descriptor is swapped.
CaptureStdout::CaptureStdout() : failuresBefore_(failedChecks()), file_(dir_ / "stdout") {
    fflush(stdout);
    savedFd_ = dup(STDOUT_FILENO);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

CaptureStdout::~CaptureStdout() {
    // Flushed before restoring, so the last buffered text lands in the file.
    fflush(stdout);
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    // Printed after the restore, so it reaches the real standard output next to the failure.
    if (failedChecks() > failuresBefore_) {
        printf("---- standard output captured while a check failed ----\n%s---- end of captured output ----\n",
               readFile(file_).c_str());
        fflush(stdout);
    }
}

std::string CaptureStdout::text() {
    // Flushes first, so text printed just before is in the file.
    fflush(stdout);
    return readFile(file_);
}

// The copy becomes the running settings until the destructor puts back what was in use, so copies
// must end in reverse order.
SettingsCopy::SettingsCopy(const ZelProgramSettings &base) : settings_(base), previous_(&zelSettings()) {
    zelUseSettings(&settings_);
}

SettingsCopy::~SettingsCopy() { zelUseSettings(previous_); }

// Gives a writable view of the pool table. The first call copies the shared table into one owned
// here, so edits never reach base. Later calls find that table in owned_ and return it again.
std::span<MempPoolDef> SettingsCopy::editPools() {
    MempDef &memp = edit(&ZelProgramSettings::memp);
    for (const std::shared_ptr<void> &o : owned_)
        if (o.get() == memp.pools)
            return {static_cast<MempPoolDef *>(o.get()), static_cast<size_t>(memp.poolCount)};
    std::shared_ptr<MempPoolDef[]> table(new MempPoolDef[static_cast<size_t>(memp.poolCount)]);
    std::copy(memp.pools, memp.pools + memp.poolCount, table.get());
    memp.pools = table.get();
    // owned_ keeps the table alive as long as settings_ points at it.
    owned_.push_back(table);
    return {table.get(), static_cast<size_t>(memp.poolCount)};
}

ScaledSettings::ScaledSettings(const ZelProgramSettings &base, uint32_t maxBlocks) : SettingsCopy(base) {
    // Caps every pool's block count. With maxBlocks 8, a pool of 64 gets 8 and a pool of 4 keeps
    // 4.
    for (MempPoolDef &p : editPools()) p.count = std::min(p.count, maxBlocks);
}

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Overlapping matches count, so "aa" in "aaa" counts 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

int runInChild(const std::string &log, const std::function<void()> &body, std::chrono::milliseconds deadline,
               std::string *output) {
    // Flushed so that buffered output is not written a second time by the child.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
        // body may end the child itself with exit, while returning gives status 0. _exit keeps the
        // child from running destructors and atexit handlers.
        body();
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    // A child that outlives the deadline is killed and reaped. The result is then -1, as it is for
    // a child ended by a signal or a failed fork.
    const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    *output = readFile(log);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void withoutDescriptorsFor(int seconds, const std::function<bool()> &start) {
    rlimit was{};
    getrlimit(RLIMIT_NOFILE, &was);
    // This finds the lowest free descriptor number. Every number below it is in use, so a soft
    // limit equal to it makes every new open fail. For example, with 0 to 4 open, lowest is 5 and
    // the limit is 5.
    const int lowest = dup(STDOUT_FILENO);
    close(lowest);
    rlimit none = was;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    // Exits with 2 when the limit cannot be set or start reports failure. _exit ends the whole
    // calling process.
    if (setrlimit(RLIMIT_NOFILE, &none) != 0 || !start()) _exit(2);
    for (int second = 0; second <= seconds; ++second) {
        // Each stepped second waits for exactly one sleeper on the clock, and exits with 3 if none
        // appears. The limit comes back just before the last step: with seconds = 2, the steps at
        // 0 and 1 run without descriptors and step 2 runs with them.
        if (!waitFor([] { return zelClockSleepersWaiting() == 1; })) _exit(3);
        if (second == seconds) setrlimit(RLIMIT_NOFILE, &was);
        zelClockStep(1000000);
    }
}

std::string sourceDir() {
    const char *env = getenv("ZEL_SOURCE_DIR");
    // An empty variable counts as unset, and the build-time directory is the fallback.
    return env != nullptr && *env != '\0' ? env : ZEL_TEST_SOURCE_DIR;
}

std::string binaryDir() {
    const char *env = getenv("ZEL_BINARY_DIR");
    return env != nullptr && *env != '\0' ? env : ZEL_TEST_BINARY_DIR;
}

const std::vector<const ZelProgramSettings *> &bothPrograms() {
    // TK820 comes first, then VEX2207.
    static const std::vector<const ZelProgramSettings *> both{&tk820Settings, &vex2207Settings};
    return both;
}

bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds deadline) {
    // Polls every 5 ms. One last check after the deadline means a condition met just at the end
    // still counts, and a zero deadline gives a single check.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

ToolResult runTool(const std::vector<std::string> &argv, bool stdoutOnly) {
    ToolResult r;
    if (argv.empty()) return r;
    int fds[2];
    // O_CLOEXEC keeps the pipe out of the child except where dup2 puts it on the standard
    // descriptors, because dup2 clears the flag on the copy.
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // With stdoutOnly, standard error goes to /dev/null and out holds only standard output.
    // Otherwise both streams are interleaved in out.
    if (stdoutOnly)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0], and the child gets the test's environment.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed here, or the read below would never see end of file.
    close(fds[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        // Reads until end of file, retrying on EINTR.
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // When spawning failed, out is empty and status keeps its default.
    if (rc != 0) return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return r;
    // A child ended by a signal leaves status at its default.
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

int openFdCount() {
    int n = 0;
    // The count includes "." and ".." and the descriptor that opendir holds, so only the
    // difference between two calls says something.
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

bool threadSleeps(pid_t tid) {
    std::ifstream st("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all;
    std::getline(st, all);
    // The state letter follows "pid (comm) ", and rfind copes with a command name that itself
    // holds ')' or spaces. 'S' is interruptible sleep; a thread that is gone or cannot be read
    // gives false.
    const size_t p = all.rfind(')');
    return p != std::string::npos && p + 2 < all.size() && all[p + 2] == 'S';
}

// The clock is stepped by hand for as long as this object lives.
SteppedClock::SteppedClock() { zelClockSetStepped(true); }
SteppedClock::~SteppedClock() { zelClockSetStepped(false); }

namespace {

// Every other thread's id and scheduling counts, or "" while one of them is not asleep. Two equal
// looks mean nobody ran between them: a thread woken in between shows a new count.
std::string othersAsleep() {
    std::string look;
    DIR *dir = opendir("/proc/self/task");
    // Failing to open the task list gives "", the same as a thread that is awake.
    if (dir == nullptr) return look;
    const std::string self = std::to_string(gettid());
    bool asleep = true;
    while (dirent *e = readdir(dir)) {
        const std::string tid = e->d_name;
        if (tid == "." || tid == ".." || tid == self) continue;
        if (!threadSleeps(static_cast<pid_t>(std::stol(tid)))) {
            asleep = false;
            break;
        }
        std::ifstream sched("/proc/self/task/" + tid + "/schedstat");
        std::string counts;
        std::getline(sched, counts);
        look += tid + ' ' + counts + '\n';
    }
    closedir(dir);
    // The final '.' makes the all-asleep answer non-empty even when there is no other thread.
    return asleep ? look + '.' : std::string();
}

}  // namespace

bool stepClockUntil(const std::function<bool()> &pred, uint64_t stepUs, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Two looks 200 µs apart that match and are non-empty mean every other thread is asleep
        // and none ran in between. Only then is pred checked and the clock stepped by stepUs.
        std::string before = othersAsleep();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::string now = othersAsleep();
            if (!now.empty() && now == before) break;
            // The deadline is checked only while the threads have not settled, and once it passes,
            // pred decides the result.
            if (std::chrono::steady_clock::now() > end) return pred();
            before = std::move(now);
        }
        if (pred()) return true;
        zelClockStep(stepUs);
    }
}

// A missing or unreadable file gives "".
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &content) {
    // Parent directories are created as needed, and an existing file is overwritten.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string &path) { return std::filesystem::exists(path); }

}  // namespace zeltest

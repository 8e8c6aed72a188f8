// A camera program as a child process of a test.
#include "program_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "test_support.h"

namespace zeltest {

bool ProgramProcess::start(const std::vector<std::string> &argv,
                           const std::vector<std::pair<std::string, std::string>> &env, const std::string &log) {
    if (argv.empty()) return false;
    // Ends and reaps a program left from an earlier start, so the object follows at most one
    // child.
    kill();
    log_ = log;
    // Made before the fork: the child only sets, redirects and executes.
    std::vector<std::string> args = argv;
    std::vector<char *> p;
    for (std::string &a : args) p.push_back(a.data());
    p.push_back(nullptr);
    // Reset so that exitStatus() does not report the previous program while this one runs.
    exitStatus_ = -1;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // The child gets SIGKILL when the thread that forked it ends, so it cannot outlive the
        // test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        FILE *out = freopen(log.c_str(), "w", stdout);
        // Status 126 means the log could not be opened or standard error could not be joined to
        // it.
        if (out == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(126);
        // execv takes argv[0] as a path and does no PATH search.
        execv(p[0], p.data());
        // execv returns only when it fails, which gives status 127.
        _exit(127);
    }
    return true;
}

int ProgramProcess::kill() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exitStatus_ = status;
    return status;
}

bool ProgramProcess::running() const {
    if (pid_ <= 0) return false;
    // With WNOHANG, 0 means the child still runs. Any other result means it was reaped (its status
    // stored) or cannot be waited for, and either way the pid is dropped.
    if (waitpid(pid_, &exitStatus_, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
}

std::string ProgramProcess::output() const { return log_.empty() ? std::string() : readFile(log_); }

bool ProgramProcess::waitForOutput(const std::string &text, std::chrono::milliseconds deadline) const {
    // The predicate also ends the wait when the program has died. The second search tells that
    // case apart from a found text.
    return waitFor([&] { return output().find(text) != std::string::npos || !running(); }, deadline) &&
           output().find(text) != std::string::npos;
}

size_t ProgramProcess::count(const std::string &text) const {
    const std::string out = output();
    size_t n = 0;
    // Searching again from at + 1 counts overlapping matches, so "aa" in "aaa" counts 2.
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
}

std::vector<std::string> ProgramProcess::threadNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a pid of -1 or a process that is gone gives an empty list instead of an
    // exception.
    for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::string n = readFile(t.path().string() + "/comm");
        // Each comm file ends with a newline, which is stripped here.
        if (!n.empty() && n.back() == '\n') n.pop_back();
        names.push_back(n);
    }
    return names;
}

}  // namespace zeltest

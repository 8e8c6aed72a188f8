// A camera program (or a program standing in for one) as a child process of a test: started with
// its arguments and host settings in the environment, its standard output and error in a log file,
// and ended by pid with SIGKILL, as a power loss would end it: the programs have no shutdown path.
// It goes with the test however the test ends (the parent-death signal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zeltest {

class ProgramProcess {
public:
    // outputWait: how long waitForOutput waits when not told.
    explicit ProgramProcess(std::chrono::milliseconds outputWait) : outputWait_(outputWait) {}
    ~ProgramProcess() { kill(); }
    ProgramProcess(const ProgramProcess &) = delete;
    ProgramProcess &operator=(const ProgramProcess &) = delete;

    // Starts argv[0] with argv and the variables of env set over the test's own environment; its
    // standard output and error go to log (made afresh). False when no process could be made; a
    // program that cannot be run ends at once with status 127.
    bool start(const std::vector<std::string> &argv, const std::vector<std::pair<std::string, std::string>> &env,
               const std::string &log);

    // SIGKILL; the wait status, or -1 when it was not running.
    int kill();

    // True while the program has not ended; once it has, its wait status is exitStatus().
    bool running() const;
    int exitStatus() const { return exitStatus_; }
    pid_t pid() const { return pid_; }

    // The log so far.
    std::string output() const;
    // Waits until text is in the log; false once the deadline has passed or the program has ended
    // without it.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds deadline) const;
    bool waitForOutput(const std::string &text) const { return waitForOutput(text, outputWait_); }
    // How often text appears in the log.
    size_t count(const std::string &text) const;

    // The names of the program's threads (at most 15 characters each).
    std::vector<std::string> threadNames() const;

private:
    std::chrono::milliseconds outputWait_;
    std::string log_;
    mutable pid_t pid_ = -1;
    mutable int exitStatus_ = -1;
};

}  // namespace zeltest

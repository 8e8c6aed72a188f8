// A host stand-in of tools/ as a child process of a test: started for a camera root, steered through
// its control socket "sim/<name>.sock", read through its journal "sim/journal/<name>.jsonl", and
// stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zeltest {

// One line of a stand-in's journal (a flat JSON object). Strings are unescaped; numbers and
// booleans keep their text; a missing field reads as "".
struct JournalEntry {
    std::map<std::string, std::string> fields;
    std::string operator[](const std::string &key) const;
};

// Parses a JSON-lines journal; lines that are not flat objects are skipped.
std::vector<JournalEntry> readJournal(const std::string &path);

// Sends one line to a control socket (Unix stream) and returns the answer without its line end
// ("ok" or "error <text>"; "error ..." also when the socket cannot be reached).
std::string sendControl(const std::string &socketPath, const std::string &line);

class StandInProcess {
public:
    // The stand-in called name, the Python program script, for the camera under root (the test's
    // ZEL_ROOT). Nothing runs before start(); the destructor stops it.
    StandInProcess(std::string root, std::string name, std::string script);
    ~StandInProcess();
    StandInProcess(const StandInProcess &) = delete;
    StandInProcess &operator=(const StandInProcess &) = delete;

    // Writes sim/<name>.json, which the stand-in reads when it starts.
    void writeSettings(const std::string &json) const;

    // Starts the process and waits until its control socket answers. False on failure.
    bool start(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // SIGTERM, then waits for the process; SIGKILL once the deadline has passed. True when it ended
    // on its own with status 0. Nothing to do when it is not running.
    bool stop(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // Sends one control line; the answer without its line end ("ok" or "error <text>").
    std::string control(const std::string &line) const;

    std::vector<JournalEntry> journal() const;

    std::string journalPath() const { return root_ + "/sim/journal/" + name_ + ".jsonl"; }
    pid_t pid() const { return pid_; }

protected:
    const std::string &root() const { return root_; }

private:
    std::string root_;
    std::string name_;
    std::string script_;
    pid_t pid_ = -1;
};

}  // namespace zeltest

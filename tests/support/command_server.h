// The command-server stand-in as a child process of a test: start it for a camera root, script it
// through its control socket, read its journal, and stop it with SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/program_settings.h"

namespace zeltest {

// One line of a stand-in's journal (a flat JSON object). Strings are unescaped; numbers and
// booleans keep their text; a missing field reads as "".
struct JournalEntry {
    std::map<std::string, std::string> fields;
    std::string operator[](const std::string &key) const;
};

// Parses a JSON-lines journal; lines that are not flat objects are skipped.
std::vector<JournalEntry> readJournal(const std::string &path);

class CommandServer {
public:
    // The stand-in of the camera under root (the test's ZEL_ROOT). Nothing runs before start().
    explicit CommandServer(std::string root);
    ~CommandServer();
    CommandServer(const CommandServer &) = delete;
    CommandServer &operator=(const CommandServer &) = delete;

    // Writes sim/command_server.json, which the stand-in reads when it starts.
    void writeSettings(const std::string &json) const;

    // Starts the process and waits until its control socket answers. False on failure.
    bool start(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // SIGTERM, then waits for the process; SIGKILL once the deadline has passed. True when it ended
    // on its own with status 0. Nothing to do when it is not running.
    bool stop(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // Sends one control line; the answer without its line end ("ok" or "error <text>").
    std::string control(const std::string &line) const;

    std::vector<JournalEntry> journal() const;
    // The journal's "command" entries, in the order the commands arrived.
    std::vector<JournalEntry> commands() const;
    std::vector<std::string> commandTexts() const;
    // Waits until at least n commands are journalled.
    bool waitForCommands(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    std::string journalPath() const { return root_ + "/sim/journal/command_server.jsonl"; }
    pid_t pid() const { return pid_; }

private:
    std::string root_;
    pid_t pid_ = -1;
};

// Installs a copy of the settings in force with the command-server waits shortened (milliseconds
// for tryHard 0, 1, 2 and the init retry period); the previous record comes back at scope end.
class ShortExecWaits {
public:
    ShortExecWaits(uint32_t wait0, uint32_t wait1, uint32_t wait2, uint32_t initRetry = 10);
    ~ShortExecWaits();
    ShortExecWaits(const ShortExecWaits &) = delete;
    ShortExecWaits &operator=(const ShortExecWaits &) = delete;

private:
    ZelProgramSettings settings_;
    const ZelProgramSettings *previous_;
};

}  // namespace zeltest

// The command-server stand-in as a child process of a test: start it for a camera root, script it
// through its control socket, read its journal, and stop it with SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "stand_in_process.h"
#include "test_support.h"

namespace zeltest {

// start(), stop(), control(), writeSettings() (sim/command_server.json), journal() and pid() as
// StandInProcess has them.
class CommandServer : public StandInProcess {
public:
    // The stand-in of the camera under root (the test's ZEL_ROOT). Nothing runs before start().
    explicit CommandServer(std::string root);

    // The journal's "command" entries, in the order the commands arrived.
    std::vector<JournalEntry> commands() const;
    std::vector<std::string> commandTexts() const;
    // Waits until at least n commands are journalled.
    bool waitForCommands(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
};

// Installs a copy of the settings in force with the command-server waits shortened (milliseconds
// for tryHard 0, 1, 2 and the init retry period); the previous record comes back at scope end.
class ShortExecWaits {
public:
    ShortExecWaits(uint32_t wait0, uint32_t wait1, uint32_t wait2, uint32_t initRetry = 10);

private:
    SettingsCopy settings_;
};

}  // namespace zeltest

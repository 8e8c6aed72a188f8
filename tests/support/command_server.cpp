// Command-server stand-in as a child process of a test.
#include "command_server.h"

#include "test_support.h"
#include "util/zel_exec.h"

namespace zeltest {

CommandServer::CommandServer(std::string root)
    : StandInProcess(std::move(root), "command_server", ZEL_COMMAND_SERVER_SCRIPT) {}

// The entries are moved out of the vector that journal() returns, so each call re-reads the
// journal. Entries whose "event" is anything other than "command" are dropped.
std::vector<JournalEntry> CommandServer::commands() const {
    std::vector<JournalEntry> out;
    for (JournalEntry &e : journal())
        if (e["event"] == "command") out.push_back(std::move(e));
    return out;
}

std::vector<std::string> CommandServer::commandTexts() const {
    std::vector<std::string> out;
    for (const JournalEntry &e : commands()) out.push_back(e["cmd"]);
    return out;
}

// Each poll re-reads the whole journal. The result is waitFor's: false when the deadline passes
// first.
bool CommandServer::waitForCommands(size_t n, std::chrono::milliseconds deadline) const {
    return waitFor([&] { return commands().size() >= n; }, deadline);
}

// settings_ copies the settings in force, and edit() gives the exec section to change. The four
// waits apply for as long as this object lives.
ShortExecWaits::ShortExecWaits(uint32_t wait0, uint32_t wait1, uint32_t wait2, uint32_t initRetry)
    : settings_(zelSettings()) {
    ZelExecDef &exec = settings_.edit(&ZelProgramSettings::exec);
    exec.waitMs[0] = wait0;
    exec.waitMs[1] = wait1;
    exec.waitMs[2] = wait2;
    exec.initRetryMs = initRetry;
}

}  // namespace zeltest

// The simulated microcontrollers as a child process of a test: start them for a camera root, steer
// them through their control socket, read their journal, and stop them with SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "command_server.h"

namespace zeltest {

class McuSim {
public:
    // The stand-in of the camera under root (the test's ZEL_ROOT). Nothing runs before start().
    explicit McuSim(std::string root);
    ~McuSim();
    McuSim(const McuSim &) = delete;
    McuSim &operator=(const McuSim &) = delete;

    // Writes sim/mcu_sim.json, which the stand-in reads when it starts.
    void writeSettings(const std::string &json) const;

    // Starts the process and waits until its control socket answers (its ports are linked by then).
    bool start(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // SIGTERM, then waits; SIGKILL once the deadline has passed. True when it ended with status 0.
    bool stop(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // One control line; the answer without its line end ("ok" or "error <text>").
    std::string control(const std::string &line) const;

    std::vector<JournalEntry> journal() const;
    // The journal's entries of one event ("upgrade-done", "led", ...), for every device or one.
    std::vector<JournalEntry> events(const std::string &event, const std::string &device = "") const;

    std::string journalPath() const { return root_ + "/sim/journal/mcu_sim.jsonl"; }
    // Where a device's received image is kept.
    std::string imagePath(const std::string &device) const { return root_ + "/sim/mcu_sim/" + device + ".bin"; }

private:
    std::string root_;
    pid_t pid_ = -1;
};

}  // namespace zeltest

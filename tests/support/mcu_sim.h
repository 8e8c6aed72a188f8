// The simulated microcontrollers as a child process of a test: start them for a camera root, steer
// them through their control socket, read their journal, and stop them with SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "stand_in_process.h"

namespace zeltest {

// start() (its ports are linked once the control socket answers), stop(), control(), writeSettings()
// (sim/mcu_sim.json) and journal() as StandInProcess has them.
class McuSim : public StandInProcess {
public:
    // The stand-in of the camera under root (the test's ZEL_ROOT). Nothing runs before start().
    explicit McuSim(std::string root);

    // The journal's entries of one event ("upgrade-done", "led", ...), for every device or one.
    std::vector<JournalEntry> events(const std::string &event, const std::string &device = "") const;

    // Where a device's received image is kept.
    std::string imagePath(const std::string &device) const { return root() + "/sim/mcu_sim/" + device + ".bin"; }
};

}  // namespace zeltest

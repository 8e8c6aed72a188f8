// Simulated microcontrollers as a child process of a test.
#include "mcu_sim.h"

namespace zeltest {

McuSim::McuSim(std::string root) : StandInProcess(std::move(root), "mcu_sim", ZEL_MCU_SIM_SCRIPT) {}

std::vector<JournalEntry> McuSim::events(const std::string &event, const std::string &device) const {
    std::vector<JournalEntry> out;
    for (JournalEntry &e : journal())
        if (e["event"] == event && (device.empty() || e["device"] == device)) out.push_back(std::move(e));
    return out;
}

}  // namespace zeltest

// Trigger modes: the stored mode and the acquisition's trigger flags.
#include "trigger_mode/trigger_mode.h"

#include <atomic>

#include "camera_profile/config.h"

namespace {
std::atomic<uint8_t> timerTriggerPause{0};
std::atomic<uint8_t> triggerPause{0};
std::atomic<uint8_t> triggerFlag{0};
std::atomic<uint8_t> isTrigger{0};
}  // namespace

int getTriggerMode() {
    // The configuration loader reads the same item with the same failure lines; the mode's
    // parameters are not needed here.
    MODE_DATA unused{};
    return getModeSwitchData(&unused);
}

void setTimerTrggerPauseFlag(uint8_t flag) { timerTriggerPause.store(flag); }
uint8_t getTimerTrggerPauseFlag() { return timerTriggerPause.load(); }

void setTrggerPauseFlag(uint8_t flag) { triggerPause.store(flag); }
uint8_t getTrggerPauseFlag() { return triggerPause.load(); }

void setTriggerFlag(uint8_t flag) { triggerFlag.store(flag); }
uint8_t getTriggerFlag() { return triggerFlag.load(); }

void setTriggerOpenStatus(uint8_t status) { isTrigger.store(status); }
uint8_t getTriggerOpenStatus() { return isTrigger.load(); }

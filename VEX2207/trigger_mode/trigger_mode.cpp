// Trigger modes: the stored mode.
#include "trigger_mode/trigger_mode.h"

#include "camera_profile/config.h"

int getTriggerMode() {
    // The configuration loader reads the same item with the same failure lines; the mode's
    // parameters are not needed here.
    MODE_DATA unused{};
    return getModeSwitchData(&unused);
}

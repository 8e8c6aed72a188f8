// Pilot-app widgets.
#pragma once

#include <atomic>

#include "psdk_api.h"

// Reference flight speed in m/s (20 until the pilot sets it); the cube writer's line log reads it.
extern std::atomic<float> flySpeed;

// Start-up of the service; 0 or an SDK code.
T_DjiReturnCode DjiTest_WidgetStartService();

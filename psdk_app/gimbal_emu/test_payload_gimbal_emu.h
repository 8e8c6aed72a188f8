// Gimbal emulation on adapters without a gimbal of their own.
#pragma once

#include "psdk_api.h"

// Start-up of the service; 0 or an SDK code.
T_DjiReturnCode DjiTest_GimbalStartService();

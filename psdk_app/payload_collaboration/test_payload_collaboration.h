// Payload collaboration with the other payloads of the drone.
#pragma once

#include "psdk_api.h"

// Start-up of the service; 0 or an SDK code.
T_DjiReturnCode DjiTest_PayloadCollaborationStartService();

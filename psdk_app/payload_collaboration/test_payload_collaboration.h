// Payload collaboration: once a second, the camera asks the SDK about the other payloads of the drone
// (camera type and zoom data).
#pragma once

#include "psdk_api.h"

// What the camera knows about another payload's camera type.
typedef struct {
    E_DjiCameraType cameraType;
    bool hasOpticalZoomSpec;
    bool hasHybridZoomFocalLength;
} T_DjiTestPayloadPara;

// Creates "user_payload_collaboration_task". 0, or 255 when the task cannot be made.
T_DjiReturnCode DjiTest_PayloadCollaborationStartService();

// Turns the printing of the answers on or off (nothing calls it). 0.
T_DjiReturnCode DjiTest_PayloadCollaborationDataShowTrigger();

// Every second: the camera's own mount position, then the camera type of each other position 1-3 and
// the zoom data the known types have. An empty position is skipped; an unknown type is logged.
void *UserPayloadCollaboration_Task(void *arg);

// Payload collaboration with the other payloads of the drone: not built yet in this tree, so its start-up
// reports that it is not supported.
#include "payload_collaboration/test_payload_collaboration.h"

T_DjiReturnCode DjiTest_PayloadCollaborationStartService() {
    return DJI_RC_NONSUPPORT;
}

// Camera emulation towards the drone and the pilot app: not built yet in this tree, so its start-up reports
// that it is not supported.
#include "camera_emu/test_payload_cam_emu_base.h"

T_DjiReturnCode DjiTest_CameraEmuBaseStartService() {
    return DJI_RC_NONSUPPORT;
}

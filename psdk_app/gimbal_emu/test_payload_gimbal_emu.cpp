// Gimbal emulation on adapters without a gimbal of their own: not built yet in this tree, so its start-up
// reports that it is not supported.
#include "gimbal_emu/test_payload_gimbal_emu.h"

T_DjiReturnCode DjiTest_GimbalStartService() {
    return DJI_RC_NONSUPPORT;
}

// XPort sweep control: not built yet in this tree, so its start-up reports that it is not supported.
#include "xport/test_payload_xport.h"

T_DjiReturnCode DjiTest_XPortStartService() {
    return DJI_RC_NONSUPPORT;
}

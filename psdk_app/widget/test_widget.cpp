// Pilot-app widgets: not built yet in this tree, so its start-up reports that it is not supported.
#include "widget/test_widget.h"

std::atomic<float> flySpeed{20.0f};

T_DjiReturnCode DjiTest_WidgetStartService() {
    return DJI_RC_NONSUPPORT;
}

// On an M210 RTK V2 the live view takes plain H.264: no delimiters.
#include "live_view_scenario.h"

TEST(LiveView, M210RtkV2FramesGoAsTheyAreAndDecode) {
    liveview::run(DJI_AIRCRAFT_TYPE_M210RTK_V2, false);
}

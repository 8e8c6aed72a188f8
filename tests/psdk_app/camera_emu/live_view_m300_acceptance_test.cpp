// On an M300 RTK the live view takes the maker's format: frames over 40 bytes end in a delimiter.
#include "live_view_scenario.h"

TEST(LiveView, M300RtkFramesEndInADelimiterAndDecode) {
    liveview::run(DJI_AIRCRAFT_TYPE_M300_RTK, true);
}

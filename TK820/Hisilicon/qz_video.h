// The media pipeline: bring-up, teardown and hot restart of the sensors, VI, VPSS and encoder
// channels, and the HDMI switch.
#pragma once

// HDMI output on (en not 0) or off, and config.HDMIen set to 1 or 0 to match.
void hdmiControl(int en);

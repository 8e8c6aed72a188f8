// Frame grab, dispatch and shutter of the sensor pipes.
#pragma once

// Writes the live-sensor mask (bit 0 to 5 for pipes 0, 2, 3, 4, 5, 6: enabled and above 10 frames per
// second) into *viStatus; the platform result of the last status query.
int checkSenserChannelStatus(char *viStatus);

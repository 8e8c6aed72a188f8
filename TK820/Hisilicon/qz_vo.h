// The VPSS feed of the GPU's display pictures and the HDMI output: the feed thread and its pool, and
// the VO device, layer, channel and HDMI transmitter.
#pragma once

#include <cstdint>

// Starts the feed thread (detached), once for the life of the process: 0 or the creation result.
int startVpssRecvThread();
// 1 asks the feed thread to create its pool again before its next frame (a restart dropped it).
void setReInitVpssPoolFlag(uint8_t value);
// HDMI output on (en not 0) with the default 1080p60 set-up, or off: 0.
int voControl(int en);

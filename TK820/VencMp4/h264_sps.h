// The fields of an H.264 sequence parameter set that a recording declares for its stream: the
// picture size after cropping and the frame rate of the VUI timing information.
#pragma once

#include <cstdint>

struct H264SpsInfo {
    int width;
    int height;
    double frameRate;  // time_scale / (2 x num_units_in_tick); 0 without timing information
};

// Reads one SPS unit (header byte first, no start code, emulation prevention bytes as in the stream).
// True with *info filled; false for NULL, another unit type, a unit that ends early or a value out
// of range (*info is then left as it was).
bool parseH264Sps(const uint8_t *unit, uint32_t len, H264SpsInfo *info);

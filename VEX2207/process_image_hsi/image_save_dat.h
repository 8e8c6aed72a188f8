// Cube writer: appends the line frames routed to it to ENVI cubes on the storage medium. Here: the
// save index that the FPV snapshots number their metadata with.
#pragma once

#include <cstdint>

// The save index; with isShoot not 0 it is also latched as the shutter index of the next line.
uint32_t getPicSaveIndex(int isShoot);

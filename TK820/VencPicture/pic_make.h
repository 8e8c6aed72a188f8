// The picture-making thread and its picture index.
#pragma once

#include <cstdint>

// The picture index; with isShoot not 0 it is first latched as the shutter's index.
uint32_t getPicSaveIndex(int isShoot);

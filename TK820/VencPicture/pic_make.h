// The picture-making thread and its picture index.
#pragma once

#include <cstdint>

// The picture index; with isShoot not 0 it is first latched as the shutter's index.
uint32_t getPicSaveIndex(int isShoot);

// One shutter for the API (viSingleTri); whether it was taken shows only in the pictures.
void CameraShootSingle();

// The picture-making thread and its picture index.
#pragma once

#include <cstdint>

#include "Hisilicon/msg_box_types.h"

// The picture index; with isShoot not 0 it is first latched as the shutter's index.
uint32_t getPicSaveIndex(int isShoot);

// One shutter for the API (viSingleTri); whether it was taken shows only in the pictures.
void CameraShootSingle();

// Posts a copy of the record with msg_type type and SaveIdex the latched shutter index to the picture
// box, waiting while the box is full.
void postViRawToMakePic(MsgBoxMsgInfo *msg, MsgBoxMsgType type);

// Cube writer: appends the line frames routed to it to ENVI cubes on the storage medium. These are
// the calls through which the acquisition sizes its lines and hands them over, and the save index
// that the FPV snapshots also number their metadata with.
#pragma once

#include <cstdint>

#include "get_image_hsi/msg_box_types.h"
#include "thread_apis/msgbox.h"

// The writer's box, created by the writer thread; records of type IMAGE_TIFF_SAVE carry one line.
extern threadMsgBoxHandleInfo imageMakeThreadMsgBoxHandle;

// 1 while the writer is idle (it has finished its last record), else 0.
uint8_t getSaveFinished();

// The save index; with isShoot not 0 it is also latched as the shutter index of the next line.
uint32_t getPicSaveIndex(int isShoot);
// Advances the save index while the storage is writable.
void setPicSaveIndex();

// Posts a copy of the record with msg_type = type and saveIndex = the latched shutter index to the
// writer box, waiting while it is full. The post's result: 616, or -1 when the box does not exist.
int postViRawToMakeImage(MsgBoxImageMsgInfo *msg, MsgBoxMsgType type);

// Opens (val not 0) or closes (0) a cube, on the caller's thread.
void setHsiCaptureSaveFlag(int val);

// Samples and bands of the lines to come.
void setTestSize(int width, int height);
// Block size from the configuration's storage size type (0 1 GiB, 1 5 GiB, 2 512 GiB).
void setStorageDataSize(int type);
// Lines per block for the binning type.
void setMaxDatLine(int type);

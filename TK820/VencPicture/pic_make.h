// The picture-making thread and its picture index.
#pragma once

#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "StatusMonitor/status_monitor.h"
#include "thread_apis/msgbox.h"

// One shutter's metadata, in a MEMP_1K block, listed in creation order.
struct tiffListItem {
    CameraTiffInfo tiffInfo;
    uint32_t picIdx;
    uint64_t tick;
    uint32_t flag;    // 0x1 raw TIFFs written, 0x2 RGB JPEG written, 0x4 and 0x8 being written
    double RGB_gain;
    double RGB_time;  // milliseconds
    tiffListItem *next;
};
typedef tiffListItem tiffListInfo;

// The picture thread's box; it creates it when it starts.
extern threadMsgBoxHandleInfo pictureMakeThreadMsgBoxHandle;

// The picture index; with isShoot not 0 it is first latched as the shutter's index.
uint32_t getPicSaveIndex(int isShoot);
// Advances the picture index while the storage is writable.
void setPicSaveIndex();
// Opens the next picture folder when newcaptureNum is 1 modulo 1000 and above the number of the last
// opening, and flags the folders for the writers to look at again.
void makePath(uint32_t newcaptureNum);
// A new zeroed list item for the index, or NULL when the list already holds one.
tiffListItem *getTiffListInfo(uint32_t picIdx);
// Appends an item at the tail of the list.
void setTiffListInfo(tiffListItem *item);
// The listed item of the index, or NULL.
tiffListItem *findTiffListInfo(uint32_t picIdx);
// Posts a copy of the record with msg_type type and SaveIdex the latched shutter index to the picture
// box, waiting while the box is full.
void postViRawToMakePic(MsgBoxMsgInfo *msg, MsgBoxMsgType type);

// One shutter for the API (viSingleTri); whether it was taken shows only in the pictures.
void CameraShootSingle();

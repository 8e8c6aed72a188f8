// The picture-making thread: every still picture of a capture (raw band TIFFs, reflectance JPEGs, the
// colour JPEG, grey-board shots) is written here, from records the pipeline posts to its box. It owns
// the picture index, the folder rule and the per-shutter metadata list.
#pragma once

#include <pthread.h>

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
static_assert(sizeof(tiffListItem) <= 1024, "a list record lives in a MEMP_1K block");

enum : uint32_t {
    TIFF_LIST_RAW_DONE = 0x1,
    TIFF_LIST_RGB_DONE = 0x2,
    TIFF_LIST_RAW_BUSY = 0x4,
    TIFF_LIST_RGB_BUSY = 0x8,
};

// One save job, in a MEMP_1K block: the folder (a board path), the thread's copy of the record, and
// the index printed in the file names.
struct PictureMakeInfo {
    char path[60];
    MsgBoxMsgInfo *msgObj;
    uint32_t idx;
};

// The picture thread's box; it creates it when it starts.
extern threadMsgBoxHandleInfo pictureMakeThreadMsgBoxHandle;
// The metadata list, head first, changed only under _tifflock.
extern tiffListItem *_tiffList;
extern pthread_mutex_t _tifflock;
// One libjpeg compression at a time.
extern pthread_mutex_t jpegLibLock;

// Starts pictureMakeThread on the A73 cores (joinable, never joined): 0, or -1.
int startPictureMakeThread();
void *pictureMakeThread(void *arg);

// The picture index; with isShoot not 0 it is first latched as the shutter's index.
uint32_t getPicSaveIndex(int isShoot);
// Advances the picture index while the storage is writable.
void setPicSaveIndex();
// Picture index and folder shadow back to 1 (the storage manager's callback after a clear). 0.
int resetcaptureNum();
// At indices 1001, 2001, ... (above the last opening) opens the next picture folder and asks the
// picture thread to look at the folders again.
void makePath(uint32_t newcaptureNum);

// A new zeroed list item for the index, or NULL when the list already holds one (or no block is
// free). With more than 18 listed it first frees up to three of the oldest that no saver is using.
tiffListItem *getTiffListInfo(uint32_t picIdx);
// Appends an item at the tail of the list; NULL is ignored.
void setTiffListInfo(tiffListItem *item);
// The listed item of the index, or NULL.
tiffListItem *findTiffListInfo(uint32_t picIdx);
// The same for a caller that holds _tifflock: the item stays listed, and so valid, until it unlocks.
tiffListItem *findTiffListInfoLocked(uint32_t picIdx);
// ORs flag in (set not 0) or clears it; an item whose flag becomes exactly 0x3 is freed.
void setTiffListInfoUseFlag(uint32_t picIdx, uint32_t flag, uint32_t set);
void initTiffListLock();
void initJpegLibLock();
// Prints the list's indices.
void debugTiffList();

// Posts a copy of the record with msg_type type to the picture box, waiting while the box is full.
// A record the frame grab stamped with its shutter's index (SaveIdex not 0) keeps it; any other takes
// the latched shutter index. Stamping every record with the latched index at posting time, as written
// first, gave a set the next shutter's index when that shutter came before the set was posted: two
// captures were saved under one number and the first was lost.
void postViRawToMakePic(MsgBoxMsgInfo *msg, MsgBoxMsgType type);
// The same without changing the type; the record's length, or -1.
int postMsgToPictureMakeThread(MsgBoxMsgInfo *msg);

// One shutter for the API (viSingleTri); whether it was taken shows only in the pictures.
void CameraShootSingle();

// The savers. Each writes its files, releases the record's blocks for its consumer bit and frees the
// job and the record copy (both MEMP_1K). 0.
int saveRawStream2Tiff(PictureMakeInfo *info);
int saveRefStream2jpeg(PictureMakeInfo *info);
int saveRefStream2Tif(PictureMakeInfo *info);
int saveRgbStream2jpeg(PictureMakeInfo *info);
int saveNdviStream2jpeg(PictureMakeInfo *info);
// Does nothing. 0.
int saveRawStream2JPEG();

// Cube writer: appends the line frames routed to it to ENVI cubes on the storage medium (a .dat that
// grows by one line per frame, its .hdr, and a .txt log with one row of metadata per line), splits
// long recordings into blocks, and keeps the save index that the FPV snapshots also number their
// metadata with. Also the metadata list of captures that positioning fills in.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "get_image_hsi/msg_box_types.h"
#include "mcu_manager/peripheral_cache.h"
#include "thread_apis/msgbox.h"

// The writer's state. Other threads open, close and reset it (the XPort commands, the widgets, the
// camera's format), so the values they touch are atomics; the writer thread and
// setHsiCaptureSaveFlag change them together under one lock.
extern std::atomic<bool> isSaveFlag;        // a cube is open: routed lines are appended
extern std::atomic<int> datIndex;           // block number in the names and the Blocks_num column (1 at start)
extern std::atomic<int> picIndex;           // number of the next line in the block, 1-based
extern std::atomic<int> maxLine;            // lines per block
extern std::atomic<int64_t> datSize;        // block size in bytes; 1 GiB at start
extern std::atomic<int> raw_width;          // samples per line
extern std::atomic<int> raw_height;         // bands per line
extern std::atomic<uint8_t> storageCheckFlag;  // look the picture folder up again before the next line
extern std::atomic<bool> isSaveFinished;    // the writer is idle (1 at start)
extern std::atomic<uint32_t> picSaveIndex;  // save index: frames routed to a consumer while writable
extern std::atomic<uint32_t> picSaveIndexShutter;  // save index latched at capture
extern std::atomic<uint32_t> captureNumShadow;     // last folder-creation number
extern std::atomic<uint32_t> captureNum;           // save index of the record being written

// Picture folder (a board path) and the current file names; the writer's, changed under its lock.
constexpr size_t PIC_PATH_SIZE = 60;
constexpr size_t CUBE_FILE_NAME_SIZE = 100;
extern char picPath[PIC_PATH_SIZE];
extern char datFileName[CUBE_FILE_NAME_SIZE];
extern char hdrFileName[CUBE_FILE_NAME_SIZE];
extern char txtFileName[CUBE_FILE_NAME_SIZE];

// Initialised by the writer thread; the writer itself does not use it.
extern pthread_mutex_t jpgLibLock;

// The writer's box, created by the writer thread; records of type IMAGE_TIFF_SAVE carry one line.
extern threadMsgBoxHandleInfo imageMakeThreadMsgBoxHandle;

// Starts imageSaveDatThread and imageSaveImgDatThread (both joinable, never joined). 0, or -1 when a
// thread cannot be created (logged).
int startImageSaveDatThread();
void *imageSaveDatThread(void *arg);
// Returns at once.
void *imageSaveImgDatThread(void *arg);

// 1 while the writer is idle (it has finished its last record), else 0.
uint8_t getSaveFinished();

// Opens (val != 0) or closes (val 0) a cube. An open forms the .dat name of the current block; the
// lines come with the routed frames. The cube takes the configured samples and bands when its first
// line comes, and a line captured at another size is dropped (logged). A close writes the block's
// header (lines = those written, also 0), moves on to the next block number and restarts the line
// count. Waits for the line being written. Without a picture folder no name is formed and no header
// written (logged).
void setHsiCaptureSaveFlag(int val);

// Samples and bands of the lines to come.
void setTestSize(int width, int height);
// Block size from the configuration's storage size type (0 1 GiB, 1 5 GiB, 2 512 GiB); other values
// leave it unchanged.
void setStorageDataSize(int type);
// Lines per block: the block size over the line size of the binning type (0-7), at least 1; other
// types leave it unchanged.
void setMaxDatLine(int type);

// The save index; with isShoot not 0 it is also latched as the shutter index of the next line.
uint32_t getPicSaveIndex(int isShoot);
// Advances the save index while the storage is writable.
void setPicSaveIndex();
// Save index, folder-creation number and line count back to 1 (also after the medium was cleared). 0.
int resetcaptureNum();

// Posts a copy of the record with msg_type = type and saveIndex = the latched shutter index to the
// writer box, waiting while it is full. The post's result: 616, or -1 for NULL or when the box does
// not exist.
int postViRawToMakeImage(MsgBoxImageMsgInfo *msg, MsgBoxMsgType type);

// The three file writers, each opening and closing its file; paths are board paths. 0, or -1 when
// nothing (or, for the .txt, not the whole row) could be written.
// The header of the current block (lines = picIndex - 1, samples and bands of the open cube, else
// the configured ones), written whole in place of an earlier one.
int HdrToFile(const char *path);
// Appends samples x bands x 2 bytes (the open cube's, else the configured ones) of the line block
// (len: the bytes the block holds; a longer line is refused) and syncs it to the medium. A line that
// cannot be written whole is taken back, so the .dat always ends with a whole line.
int DatToFile(void *data, const char *path, uint32_t len);
// Appends the row of the line (Lines_num = picIndex) with the record's exposure and gain and the
// snapshot's metadata, after the header row when the file did not exist (isExist false).
int TxtToFile(MsgBoxImageMsgInfo *msg, CAMERA_TIFF_INFO *tiff, const char *path, bool isExist, int blockNum);

// Not used by the program's start-up. RawToFile appends samples x bands x 2 bytes of data to path
// (0, or -1). makePath makes a new picture folder when num (with num mod 1000 = 1) exceeds the
// folder-creation number, and asks for the folder to be looked up again: 1 when it made one, else 0.
int RawToFile(void *data, const char *path);
int makePath(uint32_t num);

// Metadata list of captures: records in MEMP_1KB blocks, found by picture index. Flag bits: 1 and 2
// the two savers are done with the record (both: it is freed), 4 and 8 in use (never trimmed).
struct tiffListItem {
    CAMERA_TIFF_INFO tiffInfo;
    uint32_t picIdx;
    uint64_t tick;
    uint32_t flag;
    tiffListItem *next;
};

// The list's lock needs no initialising at run time: nothing to do.
void initTiffListLock();
// A new zeroed record for picIdx, NULL when the index is listed or the pool is empty. With 19 or
// more records listed, up to 3 records not in use are freed first.
tiffListItem *getTiffListInfo(uint32_t picIdx);
// Appends the record at the tail; NULL is ignored.
void setTiffListInfo(tiffListItem *item);
// The record of picIdx, or NULL.
tiffListItem *findTiffListInfo(uint32_t picIdx);
// ORs flag in (set != 0) or clears it; a record whose flag becomes exactly 3 is removed and freed.
void setTiffListInfoUseFlag(uint32_t picIdx, uint32_t flag, uint32_t set);
// Frees up to 3 records, from the head, whose flag has neither 4 nor 8: the number freed.
int freeTiffListHard();
int getTiffListNum();
// Prints "debugTiffList %d\n" per record and "debugTiffList >>>>>>".
void debugTiffList();

// Test seam: called by setHsiCaptureSaveFlag with its argument once the cube is opened or closed;
// NULL removes it.
void setHsiCaptureSaveFlagHook(void (*hook)(int val));

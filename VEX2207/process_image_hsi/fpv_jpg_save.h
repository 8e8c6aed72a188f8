// FPV snapshots: a request makes the encoder loop hand its next JPEG picture to the snapshot thread,
// which writes it with EXIF, GPS and XMP as "HSI_REF_%04d_fpv.jpg" into the current picture folder.
// Also a grey JPEG encoder and two savers of raw frames that nothing in this program calls.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "get_image_hsi/msg_box_types.h"
#include "thread_apis/msgbox.h"

// A snapshot is pending: set by setSaveFpvJpegFlag, cleared after the save.
extern std::atomic<uint8_t> isSaveJpegFlag;
// The snapshot thread is busy: from the post of a picture until it has been saved.
extern std::atomic<bool> saveFpvImageFlag;
// Number of the next snapshot file (0 at start; 1 after a format).
extern std::atomic<uint32_t> jpgCaptureNum;
// Folder of the snapshots, a board path; guarded by fpvJpegLibLock.
constexpr size_t JPG_PIC_PATH_SIZE = 60;
extern char jpgPicPath[JPG_PIC_PATH_SIZE];
// The copy of the JPEG being saved; a larger picture is not saved.
constexpr size_t FPV_RAW_BYTE_SIZE = 13246464;
extern uint8_t RawByte[FPV_RAW_BYTE_SIZE];
// The snapshot box (MsgBoxImageMsgInfo records), created by the snapshot thread.
extern threadMsgBoxHandleInfo fpvSaveThreadMsgBoxHandle;
// fpvJpegLibLock guards jpgPicPath; jpegLibLock allows one grey JPEG encoding at a time.
extern pthread_mutex_t fpvJpegLibLock;
extern pthread_mutex_t jpegLibLock;

// Input of the raw savers.
struct IMAGE_MAKE_INFO {
    char path[60];
    uint32_t idx;
    MsgBoxImageMsgInfo *msgObj;  // in a MEMP_1KB block
};

// Starts fpvJpgSaveThread (joinable, never joined): the pthread_create result.
int startFpvJpgSaveThread();
void *fpvJpgSaveThread(void *arg);

// Requests one snapshot and takes its shot's capture number (the save index the next line will carry)
// and trigger method, unless a pending request absorbs it: 0. A caller that also asks for the line
// requests the snapshot first, so that the line cannot move the index on in between.
int setSaveFpvJpegFlag();
uint8_t getSaveFpvJpegFlag();
uint8_t getSaveFpvImageFlag();

// Marks the snapshot thread busy and posts a copy of the record (its JPEG in VencBlk entry 1, a
// MEMP_JPG_CACHE block, under use-mask bit 32), waiting for room. The post's result: 616, or -1 for
// NULL or a box that does not exist (the caller keeps its bit and blocks then).
int postRawToFpvJpgSave(MsgBoxImageMsgInfo *msg);
int postMsgToFpvJpgSavewThread(MsgBoxImageMsgInfo *msg);

// Sets the snapshot folder (cut to 59 characters; NULL clears it) and prints it.
void setJgpPath(const char *path);
void setJgpCaptureNum(uint32_t num);

// Writes one snapshot, "%s/HSI_REF_%04d_fpv.jpg" of path and num, from jpeg (VencBlk[1].Len bytes)
// with the metadata of the record's snapshot (or of a copy of tiffViTriGlobal taken under tiffLock),
// the product texts stamped on a copy of either, and the capture number and trigger method of the
// last shot requested. The metadata writer's result,
// or -1 without writing when path is empty or not a folder (logged).
int saveFpvJPEG(MsgBoxImageMsgInfo *msg, uint8_t *jpeg, const char *path, uint32_t num);

// One-component baseline JPEG of width x height grey bytes at the given quality into the open file;
// false when libjpeg failed. The caller holds jpegLibLock.
bool writeGreyJpeg(FILE *f, const uint8_t *grey, int width, int height, int quality);

// Grey JPEG of width x height 16-bit pixels (value / 65520 x 255) at the given quality, one encoding
// at a time. 0; -1 when the file cannot be opened ("can't open %s" on standard error) or the input
// is unusable.
int saveJpegFile(const char *path, const uint16_t *pixels, int height, int width, int quality);

// The raw savers of channel 1: the record's JPEG as "%s/HSI_REF_%04d_fpv.jpg", or its raw pixels as
// "%s/HSI_%04d_fpv.tif", of the info's path and index, with 4224 x 3136 metadata. Then the record's
// blocks are released (use-mask bit 1) and the info and record blocks go back to MEMP_1KB. The
// metadata writer's result, or -1.
int saveRawStream2JPEG(IMAGE_MAKE_INFO *info, uint8_t *jpeg);
int saveRawStream2Tiff(IMAGE_MAKE_INFO *info);

// Initialises jpegLibLock again (it is statically initialised).
void initJpegLibLock();

// MP4 recorder: a thread that takes H.264 NAL units, one per record, and writes them through mp4v2
// into numbered files "%s/%s%04d.mp4" in the current picture folder, a new file after 300 s of video.
#pragma once

#include <mp4v2/mp4v2.h>

#include <atomic>
#include <cstdint>

#include "thread_apis/msg_records.h"
#include "thread_apis/msgbox.h"

struct mp4ConfigInfo {
    uint16_t mp4Width;
    uint16_t mp4Height;
    uint8_t mp4FrameRate;       // frames per second
    char mp4DirPath[50];        // file-name prefix inside the picture folder
    uint32_t mp4TimeScale;      // ticks per second
    uint32_t mp4FrameDuration;  // ticks of one frame
};

struct MP4V2_CONTEXT {
    int m_vWidth;
    int m_vHeight;
    int m_vFrateR;  // frames per second
    int m_vTimeScale;
    MP4FileHandle m_mp4FHandle;  // MP4_INVALID_FILE_HANDLE while no file is open
    MP4TrackId m_vTrackId;       // 0 until the first sequence parameter set of the file
    double m_vFrameDur;
};

enum videoSaveType : int {
    VIDEO_CHANNEL_RGB = 0,  // the only entry the thread records into
    VIDEO_CHANNEL_SPEC = 1,
    VIDEO_CHANNEL_NDVI = 2,
    VIDEO_CHANNEL_RIVER = 3,
    VIDEO_CHANNEL = 4,
};

struct appMp4SaveHandleInfo {
    uint32_t Mp4SaveIndex;        // number of the next file, from 1
    uint32_t Mp4SaveIndexShadow;  // number of the open file
    uint32_t mp4FrameCnt;         // pictures in the open file
    uint8_t *mp4ProcessBuf;       // MEMP_RAW_IMAGE block: the unit with a length in place of its start code
    uint32_t Mp4SaveStatus;       // 1 while a file is open
    MP4V2_CONTEXT context;
};

extern appMp4SaveHandleInfo appMp4SaveHandle[VIDEO_CHANNEL];
extern threadMsgBoxHandleInfo mp4ThreadMsgBoxHandle;
// 1 from a post until the thread has handled a record.
extern std::atomic<bool> isSave;
// NAL units handed to QZ_2MP4_saveStream2MP4 since the last close.
extern std::atomic<uint32_t> codeNum;

// Keeps a copy of the configuration and starts the detached thread: 0; -1 for NULL, a second start,
// or a thread that cannot be created.
int startSaveMp4Thread(mp4ConfigInfo *info);
void *saveMp4Thread(void *arg);

// Sets isSave and posts a copy of the record (VENC_MP4_STREAM with its MEMP_RAW_IMAGE block in mp4Mem
// and mp4MemLen, or VENC_MP4_STREAM_STOP), waiting for room: 0, or -1 for NULL or a box that does
// not exist (the caller keeps the block then).
int postMsgToSaveMp4Thread(vex2207::MsgBoxImageMsgInfo *msg);
bool getSaveStatus();

// Post a stop record, which closes the open file: 0, or -1 when it cannot be posted.
int stopSaveMp4();
int stopSaveRgbMp4();
// Recording starts with the first unit posted; these do nothing. 0.
int startSaveMp4();
int startSaveRgbMp4();

// Seconds of video in the open file of the entry; 0 with no file open, a frame rate of 0 or an
// unknown type.
uint32_t getMp4Frame(videoSaveType type);

// Creates the file (a board path) with the context's time scale: 0, or -1 with no file open.
int QZ_2MP4_Start(const char *path, MP4V2_CONTEXT *context);
// Closes the open file: 1, or 0 when none is open.
int QZ_2MP4_Stop(MP4V2_CONTEXT *context);
// Takes one NAL unit (mp4Mem, mp4MemLen, with a 4-byte start code) into the entry's open file: the
// first sequence parameter set makes the track, later ones are ignored; picture parameter sets go to
// the track; slices become samples, sync samples only for IDR pictures; other units (SEI, access
// unit delimiters) are left out. 0 when the unit was valid and taken or left out; -1 for a bad start
// code or a unit too short for its type, a parameter set without track, a slice too long for the
// work buffer, or a failed write.
int QZ_2MP4_saveStream2MP4(vex2207::MsgBoxImageMsgInfo *msg, appMp4SaveHandleInfo *handle);

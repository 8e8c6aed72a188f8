// MP4 recording on the storage medium: the recorder thread that writes the encoded frames of the
// spectral and the colour stream through mp4v2 into numbered files of about 300 s (a file ends at
// the first IDR picture past 300 s, which starts the next) in the current picture folder, and the
// switches of the two recordings.
#pragma once

#include <mp4v2/mp4v2.h>

#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "hi_mpi.h"
#include "thread_apis/msgbox.h"

struct MP4V2_CONTEXT {
    int m_vWidth;
    int m_vHeight;
    int m_vFrateR;  // frames per second
    int m_vTimeScale;
    MP4FileHandle m_mp4FHandle;  // MP4_INVALID_FILE_HANDLE while no file is open
    MP4TrackId m_vTrackId;       // 0 until the file's first sequence parameter set
    double m_vFrameDur;          // sample duration in time-scale units
};

enum videoSaveType : int {
    VIDEO_CHANNEL_RGB = 0,
    VIDEO_CHANNEL_SPEC = 1,
    VIDEO_CHANNEL_NDVI = 2,
    VIDEO_CHANNEL_RIVER = 3,
    VIDEO_CHANNEL = 4,
};

struct appMp4SaveHandleInfo {
    uint32_t Mp4SaveIndex;        // number of the current or next file, from 1
    uint32_t Mp4SaveIndexShadow;  // number of the open file, 0 at start
    uint32_t mp4FrameCnt;         // records written into the open file
    uint8_t *mp4ProcessBuf;       // MEMP_RGB block: a record's units with lengths in place of start codes
    uint32_t Mp4SaveStatus;       // 1 while a file is open
    MP4V2_CONTEXT context;
};

// Index videoSaveType. Each file's track declares the size and rate of the stream the recorder
// receives (from its SPS, the rate from its timing information or else its encoder channel's), so a
// file plays at the rate it was encoded at; the samples keep the 90 kHz time scale.
extern appMp4SaveHandleInfo appMp4SaveHandle[VIDEO_CHANNEL];
extern threadMsgBoxHandleInfo mp4ThreadMsgBoxHandle;

// Starts the recorder thread (detached). 0, or -1 for a second start or a thread that cannot be made.
int startSaveMp4Thread();
void *saveMp4Thread(void *arg);

// Hands one encoded output (msg_type VENC_MP4_STREAM or VENC_MP4_RGB_STREAM, one NAL unit with its
// start code per VencBlk) to the recorder thread, which frees the blocks. 0, or -1 when it was not
// posted (NULL, or the box does not exist: the caller still owns the blocks).
int postMsgToSaveMp4Thread(MsgBoxMsgInfo *msg);

// Start the spectral recording (config.mp4out) or the colour recording (config.mp4Rgbout): set the
// flag and apply the stream flags to the encoder channels through config.H264streamControl.
void startSaveMp4();
void startSaveRgbMp4();
// Stop them: clear the flag, queue a stop record (type 2 or 5) that closes that recording's file
// behind the recording's frames, and apply the stream flags. They never wait for room in the
// recorder's box: a stop record a full box cannot take goes in as soon as it has room.
void stopSaveMp4();
void stopSaveRgbMp4();

// Seconds recorded into the open file of the recorder, at its track's rate; 0 when none is open or
// the type is unknown.
uint32_t getMp4Frame(videoSaveType type);

// Creates the file (a board path) with the context's time scale: 0, or -1 with nothing left open.
int QZ_2MP4_Start(const char *fileName, MP4V2_CONTEXT *context);
// Closes the open file: 1, or 0 when none is open.
int QZ_2MP4_Stop(MP4V2_CONTEXT *context);
// Writes one record, one encoded frame, into the recorder's open file. A sequence parameter set makes
// the track when there is none (profile, compatibility and level from its bytes 1-3, size and rate of
// the stream as it declares them, the rate else from the recorder's encoder channel); parameter sets go
// to the track; the other units are written together as one sample, a sync sample only when it holds
// an IDR slice, so that an SEI is no frame of its own and a player starts only where it can decode.
// Units without a 4-byte start code are skipped. 0 when at least one unit had a valid start code; -1
// otherwise or when the track cannot be added.
int QZ_2MP4_saveStream2MP4(MsgBoxMsgInfo *msg, appMp4SaveHandleInfo *handle);
// Copies one encoder pack into buffer (2 MiB) and checks its start code: the length, or -1 for a pack
// too long ("error: memory not enough!!!,u32Len = %d \n") or without 00 00 00 01 ("nalu head error!!!").
int QZ_2MP4_getStreamNalu(VENC_PACK_S *pack, uint8_t *buffer);

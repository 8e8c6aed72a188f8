// MP4 recording on the storage medium: the recorder thread that writes the encoded frames of the
// spectral and the colour stream into files, and the switches of the two recordings.
#pragma once

#include "Hisilicon/msg_box_types.h"

// Starts the recording thread (joinable, never joined): 0, or -1 when it cannot be created.
int startSaveMp4Thread();

// Start the spectral recording (config.mp4out) or the colour recording (config.mp4Rgbout): set the
// flag and apply the stream flags to the encoder channels through config.H264streamControl.
void startSaveMp4();
void startSaveRgbMp4();
// Stop them: tell the recorder to close its file, clear the flag and apply the stream flags.
void stopSaveMp4();
void stopSaveRgbMp4();

// Hands one encoded output (msg_type VENC_MP4_STREAM or VENC_MP4_RGB_STREAM, packs in VencBlk) to the
// recorder thread, which frees the blocks. 0, or -1 when it was not posted (the caller still owns them).
int postMsgToSaveMp4Thread(MsgBoxMsgInfo *msg);

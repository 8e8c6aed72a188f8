// Web preview pictures: the live view of the on-device web page. On each of the page's requests the
// JPEG preview encoder makes one picture (channel 6 the colour camera, channel 7 the index image) and
// the preview thread writes it to one of two alternating files under "/tmp/video/", so that the page
// always reads a whole picture while the next one is being written. The flags are shared by the
// encoder stream thread and the web backend without locks, so they are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "thread_apis/msgbox.h"

// Board paths of the two files per kind, by selector (0 or 1).
constexpr const char *PREVIEW_RGB_FILE_FORMAT = "/tmp/video/rgbPhoto%d.jpg";
constexpr const char *PREVIEW_INDEX_FILE_FORMAT = "/tmp/video/indexPhoto%d.jpg";
// A preview picture larger than this is not posted.
constexpr uint32_t PREVIEW_JPEG_MAX = 20971520;

// The preview thread's box; it creates it when it starts.
extern threadMsgBoxHandleInfo webPreviewMsgBoxHandle;

// The live view is on.
extern std::atomic<bool> webPreviewImage;
// 0 the colour picture (channel 6), otherwise the index picture (channel 7).
extern std::atomic<int> webPreviewType;
// A preview picture is being written: the encoder stream thread drops further ones meanwhile.
extern std::atomic<bool> writePreviewImage;
// The file selector and its counter, kept by the web backend: after every answered picture request
// the counter advances and the selector becomes its lowest bit.
extern std::atomic<uint8_t> previewTickFlag;
extern std::atomic<uint32_t> previewTicker;
// Pictures requested so far, reported to the page.
extern std::atomic<uint32_t> videoCount;
// Stamped into SaveIdex of every posted record; nothing sets it.
extern std::atomic<uint32_t> picSaveIndexPreview;

// Live view on (one picture asked for on channel 7 for a non-zero type, else 6) and off (that channel
// stopped).
void startWebPreviewImage(uint8_t type);
void stopWebPreviewImage(uint8_t type);
int getwebPreviewType();
void setwebPreviewType(int type);
uint8_t getWebPreviewImageFlag();
// 1 while a preview picture is being written (further ones are dropped), else 0.
uint8_t getWritePreviewImageFlag();

// Posts a copy of the record with msg_type type (PIC_RGB_PREVIEW_SAVE or PIC_NDVI_PREVIEW_SAVE, the
// picture in a MEMP_RGB Savemem, its length in picLen[0]) to the preview thread, which frees the
// block. When the box does not exist the block is freed here, since no one else would.
void postViRawToPreview(MsgBoxMsgInfo *msg, MsgBoxMsgType type);
// The post itself, SaveIdex stamped with picSaveIndexPreview: the box's result (640, or -1).
int postMsgToWebPreviewThread(MsgBoxMsgInfo *msg);

// Starts webPreviewThread (joinable, never joined): 0, or -1. A thread whose box cannot be created
// logs that once and tries again every second of the programs' clock.
int startWebPreviewThread();
void *webPreviewThread(void *arg);

// Writes length bytes as the file name (a board path) and syncs them. The bytes go to a new file in
// the same folder that is then renamed over the name: the page never sees a half-written picture,
// and a link planted at the name or in place of the folder is never followed. The folder is not
// created. 0; -1 ("Open the preview image file error %s!" printed) when no file can be made, -2 when
// the write, sync or rename fails.
int saveImageToFile(const void *data, const char *name, int length);

// Web preview of the hyperspectral camera: the preview flags and sizes that the dispatch thread, the
// FPV encoder loop, the web backend and the drone layer set and read, and the post into the preview
// thread's box. The flags are shared by several threads, so they are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "get_image_hsi/msg_box_types.h"
#include "thread_apis/msgbox.h"

// The preview thread's box; it does not exist while the thread is not running.
extern threadMsgBoxHandleInfo webPreviewThreadMsgBoxHandle;

// Size of a line-frame preview: samples and bands of the current binning (4096 x 2080 at start).
extern std::atomic<uint16_t> hsiWidth;
extern std::atomic<uint16_t> hsiHeight;

// Where previews come from: 0 line frames, otherwise the FPV encoder's JPEG channel.
int getPreviewChannelType();
void setPreviewChannelType(int type);

// Web preview on or off.
void startWebPreview();
void stopWebPreview();
uint8_t getWebPreviewFlag();

// Stream preview on or off; nothing else uses it.
void startStreamPreview();
void stopStreamPreview();
uint8_t getStreamPreviewFlag();

// One-line capture request: the dispatch thread clears it when it routes the next line frame to the
// cube writer.
void setPreviewCaptureFlag(uint8_t flag);
uint8_t getPreviewCaptureFlag();

// Set by the preview thread while it writes a picture; producers make no preview copy meanwhile.
void setWritePreviewImageFlag(uint8_t flag);
uint8_t getWritePreviewImageFlag();

// Sets hsiWidth and hsiHeight (cut to 16 bits).
void setPreviewResolution_Hsi(int width, int height);

// Posts a copy of the record, its saveIndex stamped with the preview's own index, to the preview
// box, waiting while the box is full. 0; -1 for NULL or when the box does not exist (the caller
// keeps its blocks).
int postImageToPreview(MsgBoxImageMsgInfo *msg);
// The post into the preview box: the box's result (616, or -1).
int postMsgToWebPreviewThread(MsgBoxImageMsgInfo *msg);

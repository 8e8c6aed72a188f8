// Web preview of the hyperspectral camera: the preview flags and sizes that the dispatch thread, the
// FPV encoder loop, the web backend and the drone layer set and read, the post into the preview
// thread's box, and the preview thread, which turns line frames or the FPV encoder's JPEG pictures
// into the two alternating files "/tmp/video/indexPhoto0.jpg" and "indexPhoto1.jpg" for the web page.
// The flags are shared by several threads, so they are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "get_image_hsi/msg_box_types.h"
#include "thread_apis/msgbox.h"

// The preview thread's box; it does not exist while the thread is not running.
extern threadMsgBoxHandleInfo webPreviewThreadMsgBoxHandle;

// Size of a line-frame preview: samples and bands of the current binning (4096 x 2080 at start).
extern std::atomic<uint16_t> hsiWidth;
extern std::atomic<uint16_t> hsiHeight;

// Stamped into the saveIndex of every record posted to the preview.
extern std::atomic<uint32_t> previewImageSaveIndex;

// Preview tick: which of the two files holds the newest picture and how many pictures were made.
// The preview thread advances it after each line-frame picture, the web backend on each preview
// request while previews come from the FPV encoder.
extern std::atomic<uint32_t> previewTicker;
extern std::atomic<uint8_t> previewTickFlag;
extern std::atomic<uint32_t> videoCount;
uint8_t getPreviewTickFlag();
// previewTickFlag = 1 when previewTicker is even, else 0; then previewTicker + 1.
void advancePreviewTick();

// Board path of preview file index (0 or 1): "/tmp/video/indexPhoto%d.jpg".
constexpr const char *PREVIEW_FILE_FORMAT = "/tmp/video/indexPhoto%d.jpg";
// Size of the preview thread's work buffer while previews come from the FPV encoder.
constexpr size_t PREVIEW_WORK_BUFFER_SIZE = 13246464;

// Where previews come from: 0 line frames, otherwise the FPV encoder's JPEG channel.
int getPreviewChannelType();
void setPreviewChannelType(int type);
// Nothing to select on this board: -1.
int setCameraPreviewChannel(int channel);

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

// Starts webPreviewThread, detached. 0, or -1 when the thread cannot be created.
int startWebPreviewThread();
// Creates the preview box and writes one picture per record: a line frame's savePreviewMem
// (IMAGE_PREVIEW_SAVE) as a grey JPEG of hsiWidth x hsiHeight, quality 50, or the FPV encoder's
// JPEG in VencBlk[0] (VENC_JPEG_STREAM) as it is; then gives the record's blocks back.
void *webPreviewThread(void *arg);

// 16-bit sample to the preview's grey value: trunc(v / 65535 x 255), exactly.
constexpr uint8_t previewGrey(uint16_t v) { return static_cast<uint8_t>(v / 257u); }
static_assert(previewGrey(65535) == 255 && previewGrey(257) == 1 && previewGrey(256) == 0);

// Writes length bytes of data as the file name (a board path) and syncs them: the bytes go to a new
// file beside it that then replaces name, so a reader sees the old picture or the new one whole,
// and a link planted at name or in place of its folder is never followed. The folder is created
// when missing and must belong to this process's user. 0; -1 ("Open the preview image file error
// %s!" printed) when the file cannot be created, or when the write or sync fails.
int saveImageToFile(const void *data, const char *name, uint32_t length);

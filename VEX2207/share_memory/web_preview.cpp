// Web preview: flags, sizes and the post into the preview box.
#include "share_memory/web_preview.h"

// The preview thread's box; postMsgToWebPreviewThread posts into it.
threadMsgBoxHandleInfo webPreviewThreadMsgBoxHandle;
std::atomic<uint16_t> hsiWidth{4096};
std::atomic<uint16_t> hsiHeight{2080};

namespace {
std::atomic<int> previewChannelType{0};
std::atomic<bool> webPreviewFlag{false};
std::atomic<bool> streamPreviewFlag{false};
std::atomic<bool> previewCaptureFlag{false};
std::atomic<bool> writePreviewImageFlag{false};
std::atomic<uint32_t> previewImageSaveIndex{0};
}  // namespace

int getPreviewChannelType() { return previewChannelType.load(); }
void setPreviewChannelType(int type) { previewChannelType.store(type); }

void startWebPreview() { webPreviewFlag.store(true); }
void stopWebPreview() { webPreviewFlag.store(false); }
// The getters turn the atomic bools into a 0 or 1 byte, and the byte setters below store any
// nonzero value as true, so setting 2 reads back as 1.
uint8_t getWebPreviewFlag() { return webPreviewFlag.load() ? 1 : 0; }

void startStreamPreview() { streamPreviewFlag.store(true); }
void stopStreamPreview() { streamPreviewFlag.store(false); }
uint8_t getStreamPreviewFlag() { return streamPreviewFlag.load() ? 1 : 0; }

void setPreviewCaptureFlag(uint8_t flag) { previewCaptureFlag.store(flag != 0); }
uint8_t getPreviewCaptureFlag() { return previewCaptureFlag.load() ? 1 : 0; }

void setWritePreviewImageFlag(uint8_t flag) { writePreviewImageFlag.store(flag != 0); }
uint8_t getWritePreviewImageFlag() { return writePreviewImageFlag.load() ? 1 : 0; }

void setPreviewResolution_Hsi(int width, int height) {
    // The casts keep only the low 16 bits, so a width of 70000 is stored as 4464.
    hsiWidth.store(static_cast<uint16_t>(width));
    hsiHeight.store(static_cast<uint16_t>(height));
}

int postMsgToWebPreviewThread(MsgBoxImageMsgInfo *msg) {
    return postMsgByWait(&webPreviewThreadMsgBoxHandle, msg, sizeof(MsgBoxImageMsgInfo));
}

int postImageToPreview(MsgBoxImageMsgInfo *msg) {
    if (msg == nullptr) return -1;
    // A local copy is stamped and posted, so the caller's record keeps its own saveIndex.
    MsgBoxImageMsgInfo copy = *msg;
    copy.saveIndex = previewImageSaveIndex.load();
    // Any negative result of the post becomes -1 and every other result becomes 0, so a box result
    // of 616 is reported as 0.
    return postMsgToWebPreviewThread(&copy) < 0 ? -1 : 0;
}

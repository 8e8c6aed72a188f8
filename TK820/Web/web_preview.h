// Web preview pictures: the live-view JPEGs the preview thread writes for the on-device web page.
#pragma once

#include <cstdint>

#include "Hisilicon/msg_box_types.h"

// Starts the preview thread (joinable, never joined): 0, or -1 when it cannot be created.
int startWebPreviewThread();

// Posts a copy of the record with msg_type type (PIC_RGB_PREVIEW_SAVE or PIC_NDVI_PREVIEW_SAVE, the
// picture in Savemem) to the preview thread, which frees the block.
void postViRawToPreview(MsgBoxMsgInfo *msg, MsgBoxMsgType type);
// 1 while a preview picture is being written (further ones are dropped), else 0.
uint8_t getWritePreviewImageFlag();

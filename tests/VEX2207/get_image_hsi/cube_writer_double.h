// The cube writer as the acquisition sees it, played by the test: its box (created by the test),
// an idle flag the test sets, the save index with its shutter latch, the count of records posted,
// and the sizes it was given.
// Include it in one file of a test binary only: it defines the writer's functions.
#pragma once

#include <atomic>

#include "process_image_hsi/image_save_dat.h"
#include "thread_apis/memp.h"

threadMsgBoxHandleInfo imageMakeThreadMsgBoxHandle;

namespace writer {
inline std::atomic<uint8_t> finished{1};
inline std::atomic<uint32_t> saveIndex{1};
inline std::atomic<uint32_t> shutterIndex{0};
inline std::atomic<uint32_t> posts{0};  // records that reached the box
inline std::atomic<int> width{-1}, height{-1}, storageSizeType{-1}, maxLineType{-1};
}  // namespace writer

uint8_t getSaveFinished() { return writer::finished.load(); }

uint32_t getPicSaveIndex(int isShoot) {
    const uint32_t i = writer::saveIndex.load();
    if (isShoot != 0) writer::shutterIndex.store(i);
    return i;
}

void setPicSaveIndex() { writer::saveIndex.fetch_add(1); }

int postViRawToMakeImage(MsgBoxImageMsgInfo *msg, MsgBoxMsgType type) {
    MsgBoxImageMsgInfo copy = *msg;
    copy.msg_type = type;
    copy.saveIndex = writer::shutterIndex.load();
    // Counted before the record can be seen in the box, so that no reader finds it uncounted.
    writer::posts.fetch_add(1);
    const int rc = postMsgByWait(&imageMakeThreadMsgBoxHandle, &copy, sizeof copy);
    if (rc < 0) writer::posts.fetch_sub(1);
    return rc;
}

void setTestSize(int w, int h) {
    writer::width.store(w);
    writer::height.store(h);
}

void setStorageDataSize(int type) { writer::storageSizeType.store(type); }

void setMaxDatLine(int type) { writer::maxLineType.store(type); }

// Releases the writer's bit of a record it received, as the writer does after writing the line:
// the last user frees the blocks.
inline void releaseAsWriter(MsgBoxImageMsgInfo *msg) {
    if (msg->tiff != nullptr && releaseMsgAtomicLock(msg->tiff_Atomic, DISPATCH_STREAM_SAVE) == 1)
        memp_free(MEMP_1KB, msg->tiff);
    if (releaseMsgAtomicLock(msg->viRaw_Atomic, DISPATCH_STREAM_SAVE) == 1)
        for (uint32_t i = 0; i < msg->maxSensorQuantity; ++i) memp_free(msg->vipipe[i].memType, msg->vipipe[i].Raw);
}

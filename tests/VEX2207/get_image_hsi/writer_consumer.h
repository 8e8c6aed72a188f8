// The test in the cube writer's thread's place: it creates the writer's box itself and takes the
// records out. With the storage writable the save index advances for every frame routed.
#pragma once

#include "../save_video/storage_write_switch.h"
#include "process_image_hsi/image_save_dat.h"
#include "thread_apis/memp.h"

// Releases the writer's bit of a record it received, as the writer does after writing the line:
// the last user frees the blocks.
inline void releaseAsWriter(MsgBoxImageMsgInfo *msg) {
    if (msg->tiff != nullptr && releaseMsgAtomicLock(msg->tiff_Atomic, DISPATCH_STREAM_SAVE) == 1)
        memp_free(MEMP_1KB, msg->tiff);
    if (releaseMsgAtomicLock(msg->viRaw_Atomic, DISPATCH_STREAM_SAVE) == 1)
        for (uint32_t i = 0; i < msg->maxSensorQuantity; ++i) memp_free(msg->vipipe[i].memType, msg->vipipe[i].Raw);
}

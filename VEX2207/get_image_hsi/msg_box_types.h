// Record types and consumer bits of the program's pipeline records (MsgBoxImageMsgInfo): which
// thread a record is for, and which consumers still hold its blocks.
#pragma once

#include <cstdint>

#include "thread_apis/memp_types.h"
#include "thread_apis/msg_records.h"

using namespace vex2207;

enum MsgBoxMsgType : uint32_t {
    VI_RAW = 0,  // capture thread to dispatch thread
    VI_RAW_TO_VPSS = 1,
    VI_RAW_TO_GPU = 2,
    VI_RAW_TO_GREY = 3,
    GPU_KERNEL_SWITCH = 4,
    GPU_KERNEL_RESULT = 5,
    GPU_KERNEL_RESET = 6,
    IMAGE_TIFF_SAVE = 7,            // dispatch thread to cube writer (one line)
    IMAGE_TIFF_SAVE_FROM_GREY = 8,  // grey-board capture to cube writer
    IMAGE_REF_TIFF_SAVE = 9,        // released by the cube writer
    IMAGE_REF_JPEG_SAVE = 10,
    IMAGE_INDEX_TIFF_SAVE = 11,
    IMAGE_INDEX_JPEG_SAVE = 12,
    IMAGE_RGB_SAVE = 13,
    IMAGE_PREVIEW_SAVE = 14,  // frame copy to the web preview
    VENC_H264_STREAM = 15,
    VENC_JPEG_STREAM = 16,
    VENC_MP4_STREAM = 17,  // one NAL unit for the MP4 recorder
    VENC_MP4_STREAM_STOP = 18,
    TRI_MODE_CONFIG = 19,
    API_FILE_CMD = 20,
    API_PRODUCT_PKT = 21,
    API_PRODUCT_EVT = 22,
    PSDK_XPORT_EVT = 23,
    OSD_EVT = 24,
    MSG_TYPE_END = 25,
};

// Consumer bits of streamProfile and of the use masks.
constexpr uint32_t DISPATCH_STREAM_SAVE = 1;     // cube writer
constexpr uint32_t DISPATCH_STREAM_RAW2 = 2;     // further raw consumers: none in this program
constexpr uint32_t DISPATCH_STREAM_RAW4 = 4;
constexpr uint32_t DISPATCH_STREAM_PREVIEW = 8;  // web preview
constexpr uint32_t DISPATCH_STREAM_RESULT = 16;  // consumer of gpuResult (none live)
constexpr uint32_t DISPATCH_STREAM_FPV = 32;     // FPV snapshot writer

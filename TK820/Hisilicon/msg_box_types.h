// Record types and consumer bits of the program's pipeline records (tk820::MsgBoxMsgInfo): which
// thread a record is for, and which consumers of a frame set still hold its blocks.
#pragma once

#include <cstdint>

#include "thread_apis/msg_records.h"

using tk820::MsgBoxMsgInfo;

enum MsgBoxMsgType : uint32_t {
    VENC_JPEG_STREAM = 0,  // not posted
    VENC_MP4_STREAM = 1,   // packs of encoder channel 1 for the MP4 recorder
    VENC_MP4_STREAM_STOP = 2,
    VENC_H264_STREAM = 3,     // packs of encoder channel 5 for the live sender
    VENC_MP4_RGB_STREAM = 4,  // packs of encoder channel 0
    VENC_MP4_RGB_STREAM_STOP = 5,
    VENC_H264_RGB_STREAM = 6,  // packs of encoder channel 4
    VI_RAW = 7,                // one frame set, grab thread to dispatch thread
    VI_RAW_TO_VPASS = 8,       // GPU display result to the VPSS feed
    VI_RAW_TO_GPU = 9,
    VI_RAW_TO_GREY = 10,
    GPU_KERNEL_SWITCH = 11,
    GPU_KERNEL_RESULT = 12,
    GPU_KERNEL_RESET = 13,
    PIC_TIF_SAVE = 14,
    PIC_TIF_SAVE_FROM_GREY = 15,
    PIC_REF_TIFF_SAVE = 16,
    PIC_REF_JPEG_SAVE = 17,
    PIC_NDVI_TIFF_SAVE = 18,  // not posted
    PIC_NDVI_JPEG_SAVE = 19,
    PIC_NDVI_PREVIEW_SAVE = 20,
    PIC_RGB_PREVIEW_SAVE = 21,
    PIC_RGB_JPEG_SAVE = 22,
    TRI_MODE_CONFIG = 23,  // TriMode and farg for the trigger-mode thread
    LINK_FILE_CMD = 24,
    LINK_PRODUCT_PKT = 25,  // production payload block in production
    LINK_PRODUCT_EVT = 26,  // productEvt: 1 connected, 2 disconnected
    PSDK_XPORT_EVT = 27,    // not posted
    OSD_EVT = 28,           // a 12-byte OSD record
};

// Consumer bits of streamProfile and of the use masks.
enum : uint32_t {
    DISPATCH_STREAM_VI_TO_GPU = 0x1,
    DISPATCH_STREAM_VI_TO_RAWTIF = 0x2,
    DISPATCH_STREAM_VI_TO_GREYBOARD = 0x4,
    DISPATCH_STREAM_GPU_TO_VPSS = 0x8,
    DISPATCH_STREAM_GPU_TO_REFTIF = 0x10,  // no profile rule sets it
    DISPATCH_STREAM_GPU_TO_REFJPG = 0x20,
    DISPATCH_STREAM_VPSS_TO_NDVIJPG = 0x40,  // not used
    DISPATCH_STREAM_VPSS_TO_RGBJPG = 0x80,
    DISPATCH_STREAM_VENC_NDVI_TO_H264 = 0x100,
    DISPATCH_STREAM_VENC_NDVI_TO_MP4 = 0x200,
    DISPATCH_STREAM_VENC_RGB_TO_H264 = 0x400,
    DISPATCH_STREAM_VENC_RGB_TO_MP4 = 0x800,
    DISPATCH_STREAM_MASK = 0xFFFF,  // releases a mask completely
};

static_assert(OSD_EVT == 28 && sizeof(MsgBoxMsgType) == 4);

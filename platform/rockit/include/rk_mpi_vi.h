// Video input: the FPV camera's device, its pipe and the channel that delivers its frames.
#pragma once

#include "rk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VI_MAX_PIPE_NUM 8

// Device attributes: a camera fed over V4L2 needs none, so all-zero attributes are valid.
typedef struct {
    RK_U32 u32Flags;
    SIZE_S stMaxSize;
} VI_DEV_ATTR_S;

typedef struct {
    RK_U32 u32Num;  // 0 and 1 both bind the device to PipeId[0]
    VI_PIPE PipeId[VI_MAX_PIPE_NUM];
} VI_DEV_BIND_PIPE_S;

// V4L2's own buffer and memory types.
typedef enum {
    VI_V4L2_CAPTURE_TYPE_VIDEO_CAPTURE = 1,
    VI_V4L2_CAPTURE_TYPE_VIDEO_CAPTURE_MPLANE = 9,
} VI_V4L2_CAPTURE_TYPE;

typedef enum {
    VI_V4L2_MEMORY_TYPE_MMAP = 1,
    VI_V4L2_MEMORY_TYPE_DMABUF = 4,
} VI_V4L2_MEMORY_TYPE;

typedef struct {
    RK_U32 u32BufCount;  // 1 to 16
    VI_V4L2_CAPTURE_TYPE enCaptureType;
    VI_V4L2_MEMORY_TYPE enMemoryType;
    char aEntityName[64];  // the camera's node, "/dev/video22"
} VI_ISP_OPT_S;

typedef struct {
    SIZE_S stSize;
    PIXEL_FORMAT_E enPixelFormat;
    COMPRESS_MODE_E enCompressMode;
    RK_U32 u32Depth;  // frames kept for a user; 0 keeps none
    FRAME_RATE_CTRL_S stFrameRate;
    VI_ISP_OPT_S stIspOpt;
} VI_CHN_ATTR_S;

// 0xA0088007 (not configured) for a device whose attributes were never set.
RK_S32 RK_MPI_VI_GetDevAttr(VI_DEV ViDev, VI_DEV_ATTR_S *pstDevAttr);
RK_S32 RK_MPI_VI_SetDevAttr(VI_DEV ViDev, const VI_DEV_ATTR_S *pstDevAttr);
// 0 when the device is enabled, a failure code (0xA0088009) when it is not.
RK_S32 RK_MPI_VI_GetDevIsEnable(VI_DEV ViDev);
RK_S32 RK_MPI_VI_EnableDev(VI_DEV ViDev);
// Disables the device's channels too, unbinds its pipe and forgets its attributes.
RK_S32 RK_MPI_VI_DisableDev(VI_DEV ViDev);
RK_S32 RK_MPI_VI_SetDevBindPipe(VI_DEV ViDev, const VI_DEV_BIND_PIPE_S *pstDevBindPipe);
RK_S32 RK_MPI_VI_SetChnAttr(VI_PIPE ViPipe, VI_CHN ViChn, const VI_CHN_ATTR_S *pstChnAttr);
// Opens the camera the attributes name and starts its frames; 0xA0088005 when there is none.
RK_S32 RK_MPI_VI_EnableChn(VI_PIPE ViPipe, VI_CHN ViChn);
RK_S32 RK_MPI_VI_DisableChn(VI_PIPE ViPipe, VI_CHN ViChn);

#ifdef __cplusplus
}
#endif

// Basic types, module ids, pixel formats and result codes of the media interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t RK_S32;
typedef uint32_t RK_U32;
typedef uint64_t RK_U64;
typedef int32_t RK_BOOL;  // 0 or 1
typedef void *MB_BLK;     // media-buffer handle; NULL is invalid

#define RK_SUCCESS 0

typedef enum {
    RK_ID_VENC = 4,
    RK_ID_VPSS = 6,
    RK_ID_VI = 8,
    RK_ID_VO = 9,
    RK_ID_SYS = 11,  // system-wide operations
    RK_ID_MB = 12,   // media buffers, MMZ and the picture-size helper
} MOD_ID_E;

typedef enum {
    RK_FMT_YUV420SP = 0,  // NV12
    RK_FMT_RGB_BAYER_SBGGR_12BPP = 0x100,
    RK_FMT_RGB_BAYER_SGBRG_12BPP,
    RK_FMT_RGB_BAYER_SGRBG_12BPP,
    RK_FMT_RGB_BAYER_SRGGB_12BPP,
} PIXEL_FORMAT_E;

typedef enum { COMPRESS_MODE_NONE = 0 } COMPRESS_MODE_E;

typedef enum {
    RK_VIDEO_ID_AVC = 8,
    RK_VIDEO_ID_JPEG = 15,
} RK_CODEC_ID_E;

// Object ids: devices, pipes, groups, layers and channels.
typedef int32_t VI_DEV;
typedef int32_t VI_PIPE;
typedef int32_t VI_CHN;
typedef int32_t VPSS_GRP;
typedef int32_t VPSS_CHN;
typedef int32_t VENC_CHN;
typedef int32_t VO_DEV;
typedef int32_t VO_LAYER;
typedef int32_t VO_CHN;

// One end of a bind: module, device (VI device, VPSS group, VO device) and channel.
typedef struct {
    MOD_ID_E enModId;
    RK_S32 s32DevId;
    RK_S32 s32ChnId;
} MPP_CHN_S;

typedef struct {
    RK_U32 u32Width;
    RK_U32 u32Height;
} SIZE_S;

// Frame-rate control: -1/-1 passes every frame; src >= dst > 0 keeps dst of every src frames.
typedef struct {
    RK_S32 s32SrcFrameRate;
    RK_S32 s32DstFrameRate;
} FRAME_RATE_CTRL_S;

// Failure codes: 0xA0000000 | module << 16 | 0x8000 | reason; negative as RK_S32.
#define RK_ERR_CODE(mod, reason) \
    ((RK_S32)(0xA0000000u | ((uint32_t)(mod) << 16) | 0x8000u | (uint32_t)(reason)))

typedef enum {
    RK_ERR_INVALID_DEVID = 1,
    RK_ERR_INVALID_CHNID = 2,
    RK_ERR_ILLEGAL_PARAM = 3,
    RK_ERR_EXIST = 4,
    RK_ERR_UNEXIST = 5,
    RK_ERR_NULL_PTR = 6,
    RK_ERR_NOT_CONFIG = 7,
    RK_ERR_NOT_SUPPORT = 8,
    RK_ERR_NOT_PERM = 9,
    RK_ERR_NOMEM = 12,
    RK_ERR_BUF_EMPTY = 14,  // no data within the time-out
    RK_ERR_SYS_NOTREADY = 16,
    RK_ERR_BUSY = 18,
} RK_ERR_REASON_E;

#ifdef __cplusplus
}
#endif

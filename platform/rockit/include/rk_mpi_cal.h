// Picture-size helper: bytes of a picture of a given size and format.
#pragma once

#include "rk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    RK_U32 u32Width;
    RK_U32 u32Height;
    PIXEL_FORMAT_E enPixelFormat;
    COMPRESS_MODE_E enCompMode;
} PIC_BUF_ATTR_S;

typedef struct {
    RK_U32 u32Size;  // bytes
    RK_U32 u32Stride;  // bytes per row
    RK_U32 u32VirHeight;
} PIC_BUF_SIZE_S;

// Exact sizes, no alignment: 12-bit Bayer in 16-bit containers width x height x 2, YUV420SP
// width x height x 3 / 2. Width and height 1-16384; other formats are not supported.
RK_S32 RK_MPI_CAL_COMM_GetPicBufferSize(const PIC_BUF_ATTR_S *attr, PIC_BUF_SIZE_S *out);

#ifdef __cplusplus
}
#endif

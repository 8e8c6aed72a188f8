// Video processing groups: scale every input frame to the size of each enabled output channel.
#pragma once

#include "rk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    RK_U32 u32MaxW;
    RK_U32 u32MaxH;
    PIXEL_FORMAT_E enPixelFormat;
    FRAME_RATE_CTRL_S stFrameRate;
    COMPRESS_MODE_E enCompressMode;
} VPSS_GRP_ATTR_S;

typedef enum {
    VPSS_CHN_MODE_USER = 0,  // output at the channel's own size
} VPSS_CHN_MODE_E;

typedef struct {
    VPSS_CHN_MODE_E enChnMode;
    RK_U32 u32Width;
    RK_U32 u32Height;
    PIXEL_FORMAT_E enPixelFormat;
    FRAME_RATE_CTRL_S stFrameRate;
    RK_BOOL bMirror;
    RK_BOOL bFlip;
    RK_U32 u32Depth;  // 0 to 8
} VPSS_CHN_ATTR_S;

RK_S32 RK_MPI_VPSS_CreateGrp(VPSS_GRP VpssGrp, const VPSS_GRP_ATTR_S *pstGrpAttr);
RK_S32 RK_MPI_VPSS_SetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CHN_ATTR_S *pstChnAttr);
RK_S32 RK_MPI_VPSS_EnableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
RK_S32 RK_MPI_VPSS_EnableBackupFrame(VPSS_GRP VpssGrp);
// From now on every input frame goes to every enabled channel.
RK_S32 RK_MPI_VPSS_StartGrp(VPSS_GRP VpssGrp);

#ifdef __cplusplus
}
#endif

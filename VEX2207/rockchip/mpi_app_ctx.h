// The application context of the media interface's users: the FPV camera and the line acquisition
// each allocate one at start.
#pragma once

#include "get_image_hsi/v4l2_capture.h"
#include "rk_mpi_venc.h"
#include "rk_mpi_vi.h"
#include "rk_mpi_vpss.h"

// One VI capture: the camera's device, pipe and channel and what the set-up passes for them.
struct VI_CFG_S {
    int channelId;
    int devId;
    int pipeId;
    int width;
    int height;
    char aEntityName[64];  // the camera's node
    VI_DEV_ATTR_S stDevAttr;
    VI_DEV_BIND_PIPE_S stBindPipe;
    VI_CHN_ATTR_S stChnAttr;
};

// One VPSS group and its output channels.
struct VPSS_CFG_S {
    RK_U32 u32VpssChnCnt;
    VPSS_GRP_ATTR_S stGrpVpssAttr;
    VPSS_CHN_ATTR_S stVpssChnAttr[2];
};

// One encoder channel: its number and the attributes it is created with.
struct VENC_CFG_S {
    RK_S32 s32ChnId;
    VENC_CHN_ATTR_S stAttr;
};

struct MPI_APP_CTX_S {
    int s32ViCapNum;       // captures in use (1)
    int loopCountSet;
    int bUserPicEnabled;
    V4L2_OUT_CTX_S stV4l2ViCfg[2];  // the line acquisition's V4L2 captures
    VI_CFG_S stViCfg[2];            // the FPV camera (entry 1 is filled alike and unused)
    VPSS_CFG_S stVpssCfg;
    VENC_CFG_S stVencCfg[2];  // channel 0 H.264, channel 1 JPEG
    VENC_STREAM_S stFrame[2];  // each with one pack record of its own
};

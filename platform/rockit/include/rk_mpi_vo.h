// Video output (display): devices, layers and channels. The program has no caller of it.
#pragma once

#include "rk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VO_INTF_HDMI = 0x2000,
} VO_INTF_TYPE_E;

typedef enum {
    VO_OUTPUT_1080P30 = 1,
    VO_OUTPUT_1080P60 = 2,
    VO_OUTPUT_3840x2160_30 = 3,
} VO_INTF_SYNC_E;

typedef struct {
    RK_S32 s32X;
    RK_S32 s32Y;
    RK_U32 u32Width;
    RK_U32 u32Height;
} RECT_S;

typedef struct {
    VO_INTF_TYPE_E enIntfType;  // 0 until set: the device cannot be enabled
    VO_INTF_SYNC_E enIntfSync;
    RK_U32 u32BgColor;
} VO_PUB_ATTR_S;

typedef struct {
    RECT_S stDispRect;
    SIZE_S stImageSize;
    RK_U32 u32DispFrmRt;  // 1 to 240
    PIXEL_FORMAT_E enPixFormat;
} VO_VIDEO_LAYER_ATTR_S;

typedef struct {
    RK_U32 u32Priority;
    RECT_S stRect;  // inside the layer
    RK_U32 u32FgAlpha;
    RK_U32 u32BgAlpha;
} VO_CHN_ATTR_S;

// Bind modes of a layer to a device: 0 to 2.
#define VO_LAYER_MODE_VIDEO 2

RK_S32 RK_MPI_VO_DisableLayer(VO_LAYER VoLayer);
RK_S32 RK_MPI_VO_Disable(VO_DEV VoDev);
RK_S32 RK_MPI_VO_GetPubAttr(VO_DEV VoDev, VO_PUB_ATTR_S *pstPubAttr);
RK_S32 RK_MPI_VO_SetPubAttr(VO_DEV VoDev, const VO_PUB_ATTR_S *pstPubAttr);
RK_S32 RK_MPI_VO_Enable(VO_DEV VoDev);
RK_S32 RK_MPI_VO_SetLayerAttr(VO_LAYER VoLayer, const VO_VIDEO_LAYER_ATTR_S *pstLayerAttr);
RK_S32 RK_MPI_VO_BindLayer(VO_LAYER VoLayer, VO_DEV VoDev, RK_U32 enMode);
RK_S32 RK_MPI_VO_EnableLayer(VO_LAYER VoLayer);
RK_S32 RK_MPI_VO_SetChnAttr(VO_LAYER VoLayer, VO_CHN VoChn, const VO_CHN_ATTR_S *pstChnAttr);

#ifdef __cplusplus
}
#endif

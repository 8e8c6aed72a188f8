// Thin wrappers around the media interface. Each logs the call that failed and returns its code.
#include "rockchip/rk_wrapper.h"

#include "logger/logger.h"
#include "rk_mpi_vo.h"

namespace {

// The source channel of both VI binds below; the configuration's channelId is not used for
// binding.
constexpr int kViChannel = 1;  // the FPV camera's channel on its device
// Group 0 is both the destination of the VI bind and the source of the VPSS-to-VO bind, using
// channel 0 in each case.
constexpr VPSS_GRP kVpssGroup = 0;

}  // namespace

// Each step depends on the device's current state, so a second call on a device that is already
// configured and enabled only sets and enables the channel.
int rk_vi_init(VI_CFG_S *cfg) {
    if (cfg == nullptr) return -1;
    RK_S32 ret = RK_MPI_VI_GetDevAttr(cfg->devId, &cfg->stDevAttr);
    // Only the not-configured answer leads to SetDevAttr with the configuration's attributes;
    // success or any other code falls through to the enable check.
    if (ret == RK_VI_ERR_NOT_CONFIG) {
        ret = RK_MPI_VI_SetDevAttr(cfg->devId, &cfg->stDevAttr);
        if (ret != RK_SUCCESS) {
            kx_printf(KX_LOG_ERROR, "RK_MPI_VI_SetDevAttr fail: %x\n", ret);
            return ret;
        }
    } else {
        kx_printf(KX_LOG_DEBUG, "RK_MPI_VI_SetDevAttr already!\n");
    }
    // The pipe bind runs only together with the first enable; on a device that is already enabled,
    // the pipe set-up is left as it was.
    if (RK_MPI_VI_GetDevIsEnable(cfg->devId) != RK_SUCCESS) {
        ret = RK_MPI_VI_EnableDev(cfg->devId);
        if (ret != RK_SUCCESS) {
            kx_printf(KX_LOG_ERROR, "RK_MPI_VI_EnableDev fail: %x\n", ret);
            return ret;
        }
        // The count takes the pipe id as well: 0 here, which the interface reads as one pipe.
        cfg->stBindPipe.u32Num = static_cast<RK_U32>(cfg->pipeId);
        cfg->stBindPipe.PipeId[0] = cfg->pipeId;
        ret = RK_MPI_VI_SetDevBindPipe(cfg->devId, &cfg->stBindPipe);
        if (ret != RK_SUCCESS) {
            kx_printf(KX_LOG_ERROR, "RK_MPI_VI_SetDevBindPipe fail: %x\n", ret);
            return ret;
        }
    } else {
        kx_printf(KX_LOG_DEBUG, "RK_MPI_VI_EnableDev already!\n");
    }
    // The channel size is taken from width and height, whatever stChnAttr held before, and the
    // output is uncompressed.
    cfg->stChnAttr.stSize.u32Width = static_cast<RK_U32>(cfg->width);
    cfg->stChnAttr.stSize.u32Height = static_cast<RK_U32>(cfg->height);
    cfg->stChnAttr.enCompressMode = COMPRESS_MODE_NONE;
    ret = RK_MPI_VI_SetChnAttr(cfg->pipeId, cfg->channelId, &cfg->stChnAttr);
    if (ret != RK_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "RK_MPI_VI_SetChnAttr fail: %x\n", ret);
        return ret;
    }
    ret = RK_MPI_VI_EnableChn(cfg->pipeId, cfg->channelId);
    // EnableChn's code is the function's result whether or not it failed.
    if (ret != RK_SUCCESS) kx_printf(KX_LOG_ERROR, "RK_MPI_VI_EnableChn fail: %x\n", ret);
    return ret;
}

// The upper limit of 2 matches the two entries of stVpssChnAttr. With 0 channels the group is only
// created, given its backup frame and started.
int create_vpss(VPSS_CFG_S *cfg, int s32Grp, int s32OutChnNum) {
    if (cfg == nullptr || s32OutChnNum < 0 || s32OutChnNum > 2) return -1;
    RK_S32 ret = RK_MPI_VPSS_CreateGrp(s32Grp, &cfg->stGrpVpssAttr);
    // The loop stops at the first failure. With s32OutChnNum 2 the calls are SetChnAttr(grp,0),
    // EnableChn(grp,0), SetChnAttr(grp,1), EnableChn(grp,1).
    for (int i = 0; ret == RK_SUCCESS && i < s32OutChnNum; ++i) {
        ret = RK_MPI_VPSS_SetChnAttr(s32Grp, i, &cfg->stVpssChnAttr[i]);
        if (ret == RK_SUCCESS) ret = RK_MPI_VPSS_EnableChn(s32Grp, i);
    }
    if (ret == RK_SUCCESS) ret = RK_MPI_VPSS_EnableBackupFrame(s32Grp);
    if (ret == RK_SUCCESS) ret = RK_MPI_VPSS_StartGrp(s32Grp);
    return ret;
}

void init_venc_cfg(MPI_APP_CTX_S *ctx, uint32_t chn, uint32_t width, uint32_t height, uint32_t bitRate,
                   RK_CODEC_ID_E codec) {
    // The context holds two encoder configurations, so any chn of 2 or more is silently ignored;
    // the channel id equals the index.
    if (ctx == nullptr || chn >= 2) return;
    VENC_CFG_S &cfg = ctx->stVencCfg[chn];
    cfg.s32ChnId = static_cast<RK_S32>(chn);
    VENC_ATTR_S &v = cfg.stAttr.stVencAttr;
    v.enType = codec;
    v.enPixelFormat = RK_FMT_YUV420SP;
    v.u32PicWidth = v.u32VirWidth = width;
    v.u32PicHeight = v.u32VirHeight = height;
    v.u32StreamBufCnt = 5;
    // One YUV420SP frame per buffer: 1920 x 1080 gives 1920*1080*3/2 = 3110400 bytes.
    v.u32BufSize = width * height * 3 / 2;
    // Both channels get the H.264 rate control; the JPEG channel ignores it.
    cfg.stAttr.stRcAttr.enRcMode = VENC_RC_MODE_H264CBR;
    VENC_H264_CBR_S &cbr = cfg.stAttr.stRcAttr.stH264Cbr;
    cbr.u32Gop = 60;
    cbr.u32SrcFrameRateNum = 2;
    cbr.fr32DstFrameRateNum = 2;
    cbr.u32BitRate = bitRate;
}

int create_venc(MPI_APP_CTX_S *ctx, uint32_t chn) {
    // Like a valid channel, a bad chn or null context also gives 0.
    if (ctx == nullptr || chn >= 2) return 0;
    VENC_RECV_PIC_PARAM_S recv{};
    recv.s32RecvPicNum = -1;
    RK_MPI_VENC_CreateChn(ctx->stVencCfg[chn].s32ChnId, &ctx->stVencCfg[chn].stAttr);
    RK_MPI_VENC_StartRecvFrame(ctx->stVencCfg[chn].s32ChnId, &recv);
    return 0;
}

int rk_bind_venc(const MPP_CHN_S *src, const MPP_CHN_S *dst) {
    if (RK_MPI_SYS_Bind(src, dst) != RK_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "bind venc error\n");
        return -1;
    }
    return 0;
}

// The given layer, layers 4 to 7 and the device are disabled first, and their results are ignored,
// so the set-up starts from a disabled device whatever state it was in.
int init_vo(int layer, int dev, int chn) {
    RK_MPI_VO_DisableLayer(layer);
    for (VO_LAYER l = 4; l <= 7; ++l) RK_MPI_VO_DisableLayer(l);
    RK_MPI_VO_Disable(dev);

    VO_PUB_ATTR_S pub{};
    // The public attributes are read first, so only the interface type and sync are changed.
    RK_S32 ret = RK_MPI_VO_GetPubAttr(dev, &pub);
    if (ret != RK_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "RK_MPI_VO_GetPubAttr error, ret= %x\n", ret);
        return ret;
    }
    pub.enIntfType = VO_INTF_HDMI;
    pub.enIntfSync = VO_OUTPUT_1080P60;
    if ((ret = RK_MPI_VO_SetPubAttr(dev, &pub)) != RK_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "RK_MPI_VO_SetPubAttr error\n");
        return ret;
    }
    if ((ret = RK_MPI_VO_Enable(dev)) != RK_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "RK_MPI_VO_Enable error\n");
        return ret;
    }
    VO_VIDEO_LAYER_ATTR_S layerAttr{};
    layerAttr.stDispRect = {0, 0, 1920, 1080};
    layerAttr.stImageSize = {1920, 1080};
    layerAttr.u32DispFrmRt = 30;
    layerAttr.enPixFormat = RK_FMT_YUV420SP;
    if ((ret = RK_MPI_VO_SetLayerAttr(layer, &layerAttr)) != RK_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "RK_MPI_VO_SetLayerAttr failed,ret:%d\n", ret);
        return ret;
    }
    if ((ret = RK_MPI_VO_BindLayer(layer, dev, VO_LAYER_MODE_VIDEO)) != RK_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "RK_MPI_VO_BindLayer failed,ret:%d\n", ret);
        return ret;
    }
    if ((ret = RK_MPI_VO_EnableLayer(layer)) != RK_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "RK_MPI_VO_EnableLayer failed,ret:%d\n", ret);
        return ret;
    }
    VO_CHN_ATTR_S chnAttr{};
    chnAttr.u32Priority = 0;
    chnAttr.stRect = {0, 0, 1920, 1080};
    chnAttr.u32FgAlpha = 128;
    chnAttr.u32BgAlpha = 0;
    // SetChnAttr's code becomes the result, whether or not it failed.
    if ((ret = RK_MPI_VO_SetChnAttr(layer, chn, &chnAttr)) != RK_SUCCESS)
        kx_printf(KX_LOG_ERROR, "set chn Attr failed,ret:%d\n", ret);
    return ret;
}

int rk_vo_bind_vi(int viDev, int voLayer) {
    // The source is VI device viDev, channel 1; the destination is VO device 0, channel voLayer.
    const MPP_CHN_S src{RK_ID_VI, viDev, kViChannel};
    const MPP_CHN_S dst{RK_ID_VO, 0, voLayer};
    const RK_S32 ret = RK_MPI_SYS_Bind(&src, &dst);
    if (ret != RK_SUCCESS) kx_printf(KX_LOG_ERROR, "vi band vo fail:%x", ret);
    return ret;
}

int rk_vpss_bind_vi(int viDev) {
    const MPP_CHN_S src{RK_ID_VI, viDev, kViChannel};
    const MPP_CHN_S dst{RK_ID_VPSS, kVpssGroup, 0};
    const RK_S32 ret = RK_MPI_SYS_Bind(&src, &dst);
    if (ret != RK_SUCCESS) kx_printf(KX_LOG_ERROR, "vi and vpss bind error \n");
    return ret;
}

int rk_vpss_bind_vo(int voLayer) {
    const MPP_CHN_S src{RK_ID_VPSS, kVpssGroup, 0};
    const MPP_CHN_S dst{RK_ID_VO, 0, voLayer};
    const RK_S32 ret = RK_MPI_SYS_Bind(&src, &dst);
    if (ret != RK_SUCCESS) kx_printf(KX_LOG_ERROR, "vi and vpss bind error \n");
    return ret;
}

// Thin wrappers around the media interface: the FPV camera's VI set-up, the VPSS group, the encoder
// channels and their binds, and the display output, which nothing in this program uses.
#pragma once

#include <cstdint>

#include "rk_mpi_sys.h"
#include "rockchip/mpi_app_ctx.h"

// Answer of RK_MPI_VI_GetDevAttr for a device whose attributes were never set.
constexpr RK_S32 RK_VI_ERR_NOT_CONFIG = RK_ERR_CODE(RK_ID_VI, RK_ERR_NOT_CONFIG);
static_assert(static_cast<uint32_t>(RK_VI_ERR_NOT_CONFIG) == 0xA0088007u);

// Device attributes (only when not configured yet), device enable and pipe bind (only when not
// enabled yet), channel attributes with the configured size and enable. 0, or the code of the first
// failing call (logged).
int rk_vi_init(VI_CFG_S *cfg);

// Creates group s32Grp with the configuration's channels 0 to s32OutChnNum - 1 enabled, the backup
// frame on, and starts it. 0, or the code of the first failing call.
int create_vpss(VPSS_CFG_S *cfg, int s32Grp, int s32OutChnNum);

// Fills the context's encoder configuration of channel chn: the codec, width x height, five stream
// buffers of width x height x 3 / 2 bytes, H.264 constant bit rate of bitRate kbit/s with a GOP of 60.
void init_venc_cfg(MPI_APP_CTX_S *ctx, uint32_t chn, uint32_t width, uint32_t height, uint32_t bitRate,
                   RK_CODEC_ID_E codec);

// Creates encoder channel chn from the context and starts it receiving without limit. The media
// interface's results are not checked: always 0.
int create_venc(MPI_APP_CTX_S *ctx, uint32_t chn);

// Binds the source to the encoder channel; -1 with "bind venc error" logged when that fails.
int rk_bind_venc(const MPP_CHN_S *src, const MPP_CHN_S *dst);

// Display output on device dev: layers disabled, the device set to 1080p60 and enabled, the layer
// 1920 x 1080 at 30 frames per second bound to it and enabled, channel chn over the whole layer.
// 0, or the code of the call that failed (logged).
int init_vo(int layer, int dev, int chn);
// Binds VI device viDev channel 1 to a VO layer, to VPSS group 0, and VPSS group 0 to a VO layer.
// 0, or the bind's code (logged).
int rk_vo_bind_vi(int viDev, int voLayer);
int rk_vpss_bind_vi(int viDev);
int rk_vpss_bind_vo(int voLayer);

// The media system and its buffer pools, the picture sizes, and the binds between the media modules.
#include "Hisilicon/qz_sys.h"

#include <array>
#include <cstdio>

#include "logger/logger.h"

// Starts the media system and its buffer pools, maps picture codes to sizes, and runs every
// module-to-module bind and unbind through one helper that prints refusals. QZ_SYS_initSys must
// run before pools are created or binds are made, and QZ_VB_createPool then adds the separate feed
// pool. The binds keep no state, except VI to VO, which records the bound pipe and channel in
// vibindvoPipe and vibindvoCh so that the next VI to VO bind can drop the previous pair first.
VI_PIPE vibindvoPipe = -1;
VI_CHN vibindvoCh = -1;

namespace {

// Indexed by QZ_PIC_SIZE_E, so the entries must stay in the enum's order. The static_assert below
// checks two of them.
constexpr std::array<SIZE_S, QZ_PIC_BUTT> kPicSizes = {{
    {352, 288},   {720, 576},   {720, 480},   {640, 480},   {1024, 768},  {1280, 720},  {1280, 960},
    {1920, 1080}, {1280, 1080}, {2048, 1536}, {2592, 1520}, {2592, 1944}, {3840, 2160}, {4096, 2160},
    {3000, 3000}, {4056, 3040}, {7680, 4320}, {3840, 8640}, {1080, 1280}, {3280, 2464}, {2464, 3280},
}};
static_assert(kPicSizes[QZ_PIC_2048x1536].u32Width == 2048 && kPicSizes[QZ_PIC_2464x3280].u32Height == 3280);

// The four common pools: colour raw and channel frames, then the band raw and channel frames.
struct PoolDef {
    HI_U64 blkSize;
    HI_U32 count;
};
// These fill slots 0 to 3 of astCommPool in order. kMaxPoolCnt is the pool limit given to the
// platform, and it is above the four common pools.
constexpr PoolDef kCommonPools[] = {{27870720, 8}, {18580480, 8}, {9437184, 160}, {6291456, 160}};
constexpr HI_U32 kMaxPoolCnt = 6;

constexpr HI_U64 kFeedBlkSize = 14155776;
constexpr HI_U32 kFeedBlkCnt = 12;

MPP_CHN_S chn(MOD_ID_E mod, HI_S32 dev, HI_S32 ch) { return MPP_CHN_S{mod, dev, ch}; }

// One bind or unbind with the failure line every wrapper prints.
HI_S32 bindCall(bool bind, const MPP_CHN_S &src, const MPP_CHN_S &dst, const char *what, const char *func, int line) {
    const HI_S32 rc = bind ? HI_MPI_SYS_Bind(&src, &dst) : HI_MPI_SYS_UnBind(&src, &dst);
    // A play-mode switch unbinds the pair of the other mode whether or not it is bound: a pair that
    // is not bound is no failure.
    if (rc != HI_SUCCESS && !(!bind && rc == HI_ERR_SYS_UNEXIST))
        printf("\033[0;31m%s failed at %s: LINE: %d with %#x!\033[0;39m\n", what, func, line, static_cast<unsigned>(rc));
    return rc;
}

// Passes the caller's function name and line, so each printed failure names the wrapper that made
// the call.
#define BIND(bind, src, dst, what) bindCall(bind, src, dst, what, __FUNCTION__, __LINE__)

}  // namespace

HI_S32 QZ_SYS_getPicSize(QZ_PIC_SIZE_E enPicSize, SIZE_S *pstSize) {
    // The range check keeps the table lookup in bounds even for a code cast from any int.
    if (pstSize == nullptr || enPicSize < QZ_PIC_CIF || enPicSize >= QZ_PIC_BUTT) {
        kx_printf(KX_LOG_ERROR, "error: no picture size matchs!!!\n");
        return -1;
    }
    *pstSize = kPicSizes[enPicSize];
    return 0;
}

HI_S32 QZ_SYS_initSys() {
    // Results ignored: a system that was not up exits all the same.
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
    VB_CONFIG_S cfg{};
    cfg.u32MaxPoolCnt = kMaxPoolCnt;
    // Pools past the first four stay zeroed by cfg{}.
    for (size_t i = 0; i < std::size(kCommonPools); ++i) {
        cfg.astCommPool[i].u64BlkSize = kCommonPools[i].blkSize;
        cfg.astCommPool[i].u32BlkCnt = kCommonPools[i].count;
        cfg.astCommPool[i].enRemapMode = VB_REMAP_MODE_NONE;
    }
    if (HI_MPI_VB_SetConfig(&cfg) != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VB_SetConfig failed!\n");
        return -1;
    }
    if (HI_MPI_VB_Init() != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VB_Init error!\n");
        return -1;
    }
    if (HI_MPI_SYS_Init() != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_SYS_Init failed!\n");
        return -1;
    }
    return 0;
}

VB_POOL QZ_VB_createPool() {
    VB_POOL_CONFIG_S cfg{};
    cfg.u64BlkSize = kFeedBlkSize;
    cfg.u32BlkCnt = kFeedBlkCnt;
    cfg.enRemapMode = VB_REMAP_MODE_NONE;
    const VB_POOL pool = HI_MPI_VB_CreatePool(&cfg);
    // The pool id is printed whatever the result, and VB_INVALID_POOLID is returned to the caller
    // as it is.
    printf("Pool ID:VbPool = %d\n", static_cast<int>(pool));
    if (pool == VB_INVALID_POOLID) kx_printf(KX_LOG_ERROR, "HI_MPI_VB_CreatePool err!\n");
    return pool;
}

HI_S32 QZ_VB_releaseBlock(VB_BLK block) { return HI_MPI_VB_ReleaseBlock(block); }

HI_S32 QZ_SYS_readYUVData() { return 0; }

HI_S32 QZ_SYS_VIBindVPSS(VI_PIPE ViPipe, VI_CHN ViChn, HI_S32 VpssGrp, HI_S32 VpssChn) {
    return BIND(true, chn(HI_ID_VI, ViPipe, ViChn), chn(HI_ID_VPSS, VpssGrp, VpssChn), "HI_MPI_SYS_Bind(VI-VPSS)");
}

HI_S32 QZ_SYS_VPSSBindVENC(HI_S32 VpssGrp, HI_S32 VpssChn, HI_S32 VencChn) {
    return BIND(true, chn(HI_ID_VPSS, VpssGrp, VpssChn), chn(HI_ID_VENC, 0, VencChn), "HI_MPI_SYS_Bind(VPSS-VENC)");
}

HI_S32 QZ_SYS_VPSSUnBindVENC(HI_S32 VpssGrp, HI_S32 VpssChn, HI_S32 VencChn) {
    return BIND(false, chn(HI_ID_VPSS, VpssGrp, VpssChn), chn(HI_ID_VENC, 0, VencChn), "HI_MPI_SYS_UnBind(VPSS-VENC)");
}

int QZ_SYS_VPSSBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn) {
    return BIND(true, chn(HI_ID_VPSS, vpssGrp, vpssChn), chn(HI_ID_VO, voLayer, voChn), "HI_MPI_SYS_Bind(VPSS-VO)");
}

int QZ_SYS_VPSSUnBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn) {
    return BIND(false, chn(HI_ID_VPSS, vpssGrp, vpssChn), chn(HI_ID_VO, voLayer, voChn), "HI_MPI_SYS_UnBind(VPSS-VO)");
}

HI_S32 QZ_SYS_VPSSBindVPSS(HI_S32 srcGrp, HI_S32 srcChn, HI_S32 dstChn) {
    return BIND(true, chn(HI_ID_VPSS, srcGrp, srcChn), chn(HI_ID_VPSS, 0, dstChn), "HI_MPI_SYS_Bind(VPSS-VPSS)");
}

HI_S32 QZ_SYS_VPSSUnBindVPSS(HI_S32 srcGrp, HI_S32 srcChn, HI_S32 dstChn) {
    return BIND(false, chn(HI_ID_VPSS, srcGrp, srcChn), chn(HI_ID_VPSS, 0, dstChn), "HI_MPI_SYS_UnBind(VPSS-VPSS)");
}

HI_S32 QZ_SYS_VIunBindVO(VI_PIPE ViPipe, VI_CHN ViChn, HI_S32 VoLayer, HI_S32 VoChn) {
    return BIND(false, chn(HI_ID_VI, ViPipe, ViChn), chn(HI_ID_VO, VoLayer, VoChn), "HI_MPI_SYS_UnBind(VI-VO)");
}

HI_S32 QZ_SYS_VIBindVO(VI_PIPE ViPipe, VI_CHN ViChn, HI_S32 VoLayer, HI_S32 VoChn) {
    // The result of unbinding the old pair is not checked, so the new bind is tried in any case.
    if (vibindvoPipe >= 0) QZ_SYS_VIunBindVO(vibindvoPipe, vibindvoCh, VoLayer, VoChn);
    const HI_S32 rc = BIND(true, chn(HI_ID_VI, ViPipe, ViChn), chn(HI_ID_VO, VoLayer, VoChn), "HI_MPI_SYS_Bind(VI-VO)");
    // The record changes only on success. A refused bind leaves vibindvoPipe and vibindvoCh as
    // they were.
    if (rc == HI_SUCCESS) {
        vibindvoPipe = ViPipe;
        vibindvoCh = ViChn;
    }
    return rc;
}

HI_S32 QZ_SYS_VpssBindAvs(HI_S32 VpssGrp, HI_S32 VpssChn, HI_S32 AvsGrp, HI_S32 AvsPipe) {
    return BIND(true, chn(HI_ID_VPSS, VpssGrp, VpssChn), chn(HI_ID_AVS, AvsGrp, AvsPipe), "HI_MPI_SYS_Bind(VPSS-AVS)");
}

HI_S32 QZ_SYS_AVSBindVO(HI_S32 AvsGrp, HI_S32 AvsChn, HI_S32 VoLayer, HI_S32 VoChn) {
    return BIND(true, chn(HI_ID_AVS, AvsGrp, AvsChn), chn(HI_ID_VO, VoLayer, VoChn), "HI_MPI_SYS_Bind(AVS-VO)");
}

HI_S32 QZ_SYS_AVSBindVENC(HI_S32 AvsGrp, HI_S32 AvsChn, HI_S32 VencChn) {
    return BIND(true, chn(HI_ID_AVS, AvsGrp, AvsChn), chn(HI_ID_VENC, 0, VencChn), "HI_MPI_SYS_Bind(AVS-VENC)");
}

HI_S32 QZ_SYS_AVSUnBindVENC(HI_S32 AvsGrp, HI_S32 AvsChn, HI_S32 VencChn) {
    return BIND(false, chn(HI_ID_AVS, AvsGrp, AvsChn), chn(HI_ID_VENC, 0, VencChn), "HI_MPI_SYS_UnBind(AVS-VENC)");
}

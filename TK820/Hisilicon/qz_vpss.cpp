// The three VPSS groups of the pipeline and their channels.
#include "Hisilicon/qz_vpss.h"

#include "logger/logger.h"

namespace {

// The extended channel's number. Group 0 configures and enables it, bound to channel 0.
constexpr VPSS_CHN kExtChn = 4;

VPSS_GRP_ATTR_S grpAttr(HI_U32 w, HI_U32 h) {
    VPSS_GRP_ATTR_S g{};
    g.u32MaxW = w;
    g.u32MaxH = h;
    g.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    g.enDynamicRange = DYNAMIC_RANGE_SDR8;
    g.stFrameRate = {-1, -1};
    g.bNrEn = HI_FALSE;
    return g;
}

VPSS_CHN_ATTR_S chnAttr(HI_U32 w, HI_U32 h) {
    VPSS_CHN_ATTR_S c{};
    c.enChnMode = VPSS_CHN_MODE_USER;
    c.u32Width = w;
    c.u32Height = h;
    c.enVideoFormat = VIDEO_FORMAT_LINEAR;
    c.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    c.enDynamicRange = DYNAMIC_RANGE_SDR8;
    c.enCompressMode = COMPRESS_MODE_NONE;
    c.stFrameRate = {-1, -1};
    c.bMirror = HI_FALSE;
    c.bFlip = HI_FALSE;
    c.u32Depth = 1;
    c.stAspectRatio.enMode = ASPECT_RATIO_NONE;
    return c;
}

// Group 0's extended channel: a quarter-size copy of channel 0 that nothing in the program reads.
VPSS_EXT_CHN_ATTR_S extAttr() {
    VPSS_EXT_CHN_ATTR_S e{};
    e.s32BindChn = 0;
    e.u32Width = 1014;
    e.u32Height = 760;
    e.enVideoFormat = VIDEO_FORMAT_LINEAR;
    e.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    e.enDynamicRange = DYNAMIC_RANGE_SDR8;
    e.enCompressMode = COMPRESS_MODE_NONE;
    e.u32Depth = 8;
    e.stFrameRate = {-1, -1};
    return e;
}

}  // namespace

// Only chnEnable[0] and chnAttrs[0] are read. Each refusal logs and returns -1 at once, and a
// group that was already created stays created.
HI_S32 QZ_VPSS_start(VPSS_GRP grp, const HI_BOOL *chnEnable, const VPSS_GRP_ATTR_S *grpAttrs, const VPSS_CHN_ATTR_S *chnAttrs) {
    HI_S32 rc = HI_MPI_VPSS_CreateGrp(grp, grpAttrs);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VPSS_CreateGrp(grp:%d) failed with %#x!\n", grp, static_cast<unsigned>(rc));
        return -1;
    }
    if (chnEnable[0]) {
        rc = HI_MPI_VPSS_SetChnAttr(grp, 0, &chnAttrs[0]);
        if (rc != HI_SUCCESS) {
            kx_printf(KX_LOG_ERROR, "HI_MPI_VPSS_SetChnAttr failed with %#x\n", static_cast<unsigned>(rc));
            return -1;
        }
        if (grp == 0) {
            const VPSS_EXT_CHN_ATTR_S ext = extAttr();
            rc = HI_MPI_VPSS_SetExtChnAttr(grp, kExtChn, &ext);
            if (rc != HI_SUCCESS) {
                kx_printf(KX_LOG_ERROR, "HI_MPI_VPSS_SetExtChnAttr failed with %#x\n", static_cast<unsigned>(rc));
                return -1;
            }
            HI_MPI_VPSS_EnableChn(grp, 0);  // the extended channel's source; its result does not matter here
        }
        // For group 0, channel 0 was enabled just above, so this enables the extended channel;
        // every other group enables channel 0 here.
        rc = HI_MPI_VPSS_EnableChn(grp, grp == 0 ? kExtChn : 0);
        if (rc != HI_SUCCESS) {
            kx_printf(KX_LOG_ERROR, "HI_MPI_VPSS_EnableChn failed with %#x\n", static_cast<unsigned>(rc));
            return -1;
        }
    }
    rc = HI_MPI_VPSS_StartGrp(grp);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VPSS_StartGrp failed with %#x\n", static_cast<unsigned>(rc));
        return -1;
    }
    return 0;
}

HI_S32 initHiVPSS() {
    struct Group {
        VPSS_GRP grp;
        HI_U32 w, h;
    };
    // Groups 0 and 1 take 4056 by 3040 pictures, and group 2 takes the 1920 by 1080 pictures fed
    // from the GPU.
    constexpr Group kGroups[] = {{0, 4056, 3040}, {1, 4056, 3040}, {2, 1920, 1080}};
    HI_S32 result = 0;
    for (const Group &g : kGroups) {
        HI_BOOL enable[VPSS_MAX_PHY_CHN_NUM] = {HI_TRUE, HI_FALSE, HI_FALSE, HI_FALSE};
        const VPSS_GRP_ATTR_S ga = grpAttr(g.w, g.h);
        // Only element 0 is set from chnAttr; the rest are zero-initialised and never read.
        VPSS_CHN_ATTR_S ca[VPSS_MAX_PHY_CHN_NUM] = {chnAttr(g.w, g.h)};
        // Every group is tried even after one fails. Each result is 0 or -1, so the OR is 0 or -1:
        // -1 | 0 | -1 gives -1.
        result |= QZ_VPSS_start(g.grp, enable, &ga, ca);
    }
    if (result != 0) kx_printf(KX_LOG_ERROR, "VPSS Group Start failed with %d!\n", result);
    return result;
}

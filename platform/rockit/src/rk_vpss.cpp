// Video processing groups. Scaling happens as frames flow (fpv_camera.cpp); here is their set-up.
#include "rk_mpi_vpss.h"

#include "media.h"

using namespace zelrk;

namespace {

// Builds a VPSS error code from a reason.
RK_S32 vpssErr(RK_U32 reason) { return RK_ERR_CODE(RK_ID_VPSS, reason); }

// Not-ready is reported before a bad group number. Groups run from 0 to kVpssGrps - 1.
RK_S32 checkGrp(const Media &md, VPSS_GRP grp) {
    if (!md.sysInit) return vpssErr(RK_ERR_SYS_NOTREADY);
    if (grp < 0 || grp >= kVpssGrps) return vpssErr(RK_ERR_INVALID_DEVID);
    return RK_SUCCESS;
}

// The group must exist for every call after its creation.
RK_S32 checkCreated(const Media &md, VPSS_GRP grp) {
    const RK_S32 r = checkGrp(md, grp);
    if (r != RK_SUCCESS) return r;
    return md.grp[grp].created ? RK_SUCCESS : vpssErr(RK_ERR_UNEXIST);
}

// Builds on checkCreated, so an absent group reports UNEXIST even when the channel number is also
// out of range.
RK_S32 checkChn(const Media &md, VPSS_GRP grp, VPSS_CHN chn) {
    const RK_S32 r = checkCreated(md, grp);
    if (r != RK_SUCCESS) return r;
    return chn >= 0 && chn < kVpssChns ? RK_SUCCESS : vpssErr(RK_ERR_INVALID_CHNID);
}

// Accepts the pair -1/-1 as it stands, or a positive destination rate no higher than the source:
// 30 to 15 passes, 15 to 30 fails, and -1 with 30 fails.
bool validRates(const FRAME_RATE_CTRL_S &f) {
    return (f.s32SrcFrameRate == -1 && f.s32DstFrameRate == -1) ||
           (f.s32DstFrameRate > 0 && f.s32SrcFrameRate >= f.s32DstFrameRate);
}

// Limits are inclusive and apply to each side on its own: with max 8192, 8192x2 passes and 8194x2
// fails.
bool evenSize(RK_U32 w, RK_U32 h, RK_U32 max) { return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0 && w <= max && h <= max; }

// YUV420SP is the only accepted format. Formats in the enum range of 12-bit Bayer formats report
// NOT_SUPPORT and everything else reports ILLEGAL_PARAM, so callers can tell an unsupported raw
// format from a meaningless value.
RK_S32 formatErr(PIXEL_FORMAT_E f) {
    if (f == RK_FMT_YUV420SP) return RK_SUCCESS;
    return vpssErr(f >= RK_FMT_RGB_BAYER_SBGGR_12BPP && f <= RK_FMT_RGB_BAYER_SRGGB_12BPP ? RK_ERR_NOT_SUPPORT
                                                                                        : RK_ERR_ILLEGAL_PARAM);
}

}  // namespace

RK_S32 RK_MPI_VPSS_CreateGrp(VPSS_GRP VpssGrp, const VPSS_GRP_ATTR_S *pstGrpAttr) {
    Call c("VPSS_CreateGrp");
    c.j.num("grp", VpssGrp);
    if (pstGrpAttr != nullptr) c.j.unum("max_w", pstGrpAttr->u32MaxW).unum("max_h", pstGrpAttr->u32MaxH);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkGrp(md, VpssGrp)) return r;
        if (pstGrpAttr == nullptr) return vpssErr(RK_ERR_NULL_PTR);
        VpssGrpState &g = md.grp[VpssGrp];
        // Creating a group that already exists fails with EXIST, so its state is never
        // overwritten.
        if (g.created) return vpssErr(RK_ERR_EXIST);
        // The format is judged before size and rates, so a Bayer group with a bad size reports
        // NOT_SUPPORT.
        if (const RK_S32 r = formatErr(pstGrpAttr->enPixelFormat)) return r;
        // Group sizes may reach 16384 per side, twice the channel limit. Only uncompressed input
        // is accepted.
        if (!evenSize(pstGrpAttr->u32MaxW, pstGrpAttr->u32MaxH, 16384) || !validRates(pstGrpAttr->stFrameRate) ||
            pstGrpAttr->enCompressMode != COMPRESS_MODE_NONE)
            return vpssErr(RK_ERR_ILLEGAL_PARAM);
        // Wiping the whole slot first drops any channel, backup or started flags left in it.
        g = VpssGrpState{};
        g.created = true;
        g.attr = *pstGrpAttr;
        return RK_SUCCESS;
    });
}

// Channel attributes may be set any number of times, before or after EnableChn, and the last
// accepted set is kept.
RK_S32 RK_MPI_VPSS_SetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CHN_ATTR_S *pstChnAttr) {
    Call c("VPSS_SetChnAttr");
    c.j.num("grp", VpssGrp).num("chn", VpssChn);
    // Logged before any check, so rejected arguments are journaled too.
    if (pstChnAttr != nullptr) {
        const VPSS_CHN_ATTR_S &a = *pstChnAttr;
        c.j.num("mode", a.enChnMode).unum("width", a.u32Width).unum("height", a.u32Height).num("format", a.enPixelFormat);
        c.j.num("mirror", a.bMirror).num("flip", a.bFlip).unum("depth", a.u32Depth);
    }
    return lockedCall(c, VpssChn, [&](Media &md) {
        if (const RK_S32 r = checkChn(md, VpssGrp, VpssChn)) return r;
        if (pstChnAttr == nullptr) return vpssErr(RK_ERR_NULL_PTR);
        const VPSS_CHN_ATTR_S &a = *pstChnAttr;
        // Any mode other than user mode reports NOT_SUPPORT before the format and size are
        // checked.
        if (a.enChnMode != VPSS_CHN_MODE_USER) return vpssErr(RK_ERR_NOT_SUPPORT);
        if (const RK_S32 r = formatErr(a.enPixelFormat)) return r;
        // Mirror and flip must be exactly 0 or 1 and the depth at most 8. A width of 8192 passes
        // and 8194 fails.
        if (!evenSize(a.u32Width, a.u32Height, 8192) || !validRates(a.stFrameRate) || a.u32Depth > 8 ||
            (a.bMirror != 0 && a.bMirror != 1) || (a.bFlip != 0 && a.bFlip != 1))
            return vpssErr(RK_ERR_ILLEGAL_PARAM);
        md.grp[VpssGrp].chn[VpssChn].attr = a;
        md.grp[VpssGrp].chn[VpssChn].hasAttr = true;
        return RK_SUCCESS;
    });
}

// Requires an earlier accepted SetChnAttr. Enabling a channel that is already on succeeds again.
RK_S32 RK_MPI_VPSS_EnableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn) {
    Call c("VPSS_EnableChn");
    c.j.num("grp", VpssGrp).num("chn", VpssChn);
    return lockedCall(c, VpssChn, [&](Media &md) {
        if (const RK_S32 r = checkChn(md, VpssGrp, VpssChn)) return r;
        VpssChnState &ch = md.grp[VpssGrp].chn[VpssChn];
        if (!ch.hasAttr) return vpssErr(RK_ERR_NOT_CONFIG);
        ch.enabled = true;
        return RK_SUCCESS;
    });
}

// Needs only a created group, and repeating the call succeeds.
RK_S32 RK_MPI_VPSS_EnableBackupFrame(VPSS_GRP VpssGrp) {
    Call c("VPSS_EnableBackupFrame");
    c.j.num("grp", VpssGrp);
    return lockedCall(c, -1, [&](Media &md) {
        const RK_S32 r = checkCreated(md, VpssGrp);
        if (r == RK_SUCCESS) md.grp[VpssGrp].backupFrame = true;
        return r;
    });
}

// Needs only a created group: no channel has to be enabled, and starting twice succeeds.
RK_S32 RK_MPI_VPSS_StartGrp(VPSS_GRP VpssGrp) {
    Call c("VPSS_StartGrp");
    c.j.num("grp", VpssGrp);
    return lockedCall(c, -1, [&](Media &md) {
        const RK_S32 r = checkCreated(md, VpssGrp);
        if (r == RK_SUCCESS) md.grp[VpssGrp].started = true;
        return r;
    });
}

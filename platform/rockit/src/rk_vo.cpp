// Video output: a plain state machine. Frames bound into a layer are counted, never shown.
#include "rk_mpi_vo.h"

#include "media.h"

using namespace zelrk;

namespace {

// Builds a video-output error code from a reason, so every failure in these calls carries the VO
// module id.
RK_S32 voErr(RK_U32 reason) { return RK_ERR_CODE(RK_ID_VO, reason); }

// Checks run in a fixed order: an uninitialised system reports not-ready before the device number
// is looked at, so a bad device before init gives SYS_NOTREADY. Valid devices run from 0 to
// kVoDevs - 1.
RK_S32 checkDev(const Media &md, VO_DEV dev) {
    if (!md.sysInit) return voErr(RK_ERR_SYS_NOTREADY);
    return dev >= 0 && dev < kVoDevs ? RK_SUCCESS : voErr(RK_ERR_INVALID_DEVID);
}

// Same order as checkDev, for layers 0 to kVoLayers - 1.
RK_S32 checkLayer(const Media &md, VO_LAYER layer) {
    if (!md.sysInit) return voErr(RK_ERR_SYS_NOTREADY);
    return layer >= 0 && layer < kVoLayers ? RK_SUCCESS : voErr(RK_ERR_INVALID_DEVID);
}

// Accepts only sizes with both sides nonzero and even: 1920x1080 passes, while 1921x1080 and
// 0x1080 fail.
bool evenPositive(RK_U32 w, RK_U32 h) { return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0; }

}  // namespace

// Clears only the enabled flag. The layer keeps its attributes and binding, so EnableLayer can
// turn it on again without setting them anew. Disabling twice succeeds.
RK_S32 RK_MPI_VO_DisableLayer(VO_LAYER VoLayer) {
    Call c("VO_DisableLayer");
    c.j.num("layer", VoLayer);
    return lockedCall(c, -1, [&](Media &md) {
        const RK_S32 r = checkLayer(md, VoLayer);
        if (r == RK_SUCCESS) md.layer[VoLayer].enabled = false;
        return r;
    });
}

// Clears the enabled flag and keeps the public attributes, which SetPubAttr may change only while
// the device is off.
RK_S32 RK_MPI_VO_Disable(VO_DEV VoDev) {
    Call c("VO_Disable");
    c.j.num("dev", VoDev);
    return lockedCall(c, -1, [&](Media &md) {
        const RK_S32 r = checkDev(md, VoDev);
        if (r == RK_SUCCESS) md.vo[VoDev].enabled = false;
        return r;
    });
}

RK_S32 RK_MPI_VO_GetPubAttr(VO_DEV VoDev, VO_PUB_ATTR_S *pstPubAttr) {
    Call c("VO_GetPubAttr");
    c.j.num("dev", VoDev);
    return lockedCall(c, -1, [&](Media &md) {
        // Any nonzero check result is returned unchanged; only a zero result goes on.
        if (const RK_S32 r = checkDev(md, VoDev)) return r;
        if (pstPubAttr == nullptr) return voErr(RK_ERR_NULL_PTR);
        *pstPubAttr = md.vo[VoDev].pub;
        return RK_SUCCESS;
    });
}

RK_S32 RK_MPI_VO_SetPubAttr(VO_DEV VoDev, const VO_PUB_ATTR_S *pstPubAttr) {
    Call c("VO_SetPubAttr");
    c.j.num("dev", VoDev);
    // The interface and sync are journaled before validation, so rejected values still appear in
    // the journal entry.
    if (pstPubAttr != nullptr) c.j.num("intf", pstPubAttr->enIntfType).num("sync", pstPubAttr->enIntfSync);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkDev(md, VoDev)) return r;
        if (pstPubAttr == nullptr) return voErr(RK_ERR_NULL_PTR);
        // Attributes are frozen while the device is enabled, so Disable must come first.
        if (md.vo[VoDev].enabled) return voErr(RK_ERR_NOT_PERM);
        const VO_PUB_ATTR_S &a = *pstPubAttr;
        // An interface type of 0 is accepted and leaves the device unconfigured, so Enable then
        // refuses it. The sync must lie in the enum range from 1080P30 to 3840x2160_30 inclusive.
        if ((a.enIntfType != 0 && a.enIntfType != VO_INTF_HDMI) || a.enIntfSync < VO_OUTPUT_1080P30 ||
            a.enIntfSync > VO_OUTPUT_3840x2160_30)
            return voErr(RK_ERR_ILLEGAL_PARAM);
        md.vo[VoDev].pub = a;
        return RK_SUCCESS;
    });
}

// Requires an earlier SetPubAttr with a nonzero interface type. A second Enable without a Disable
// between them fails with EXIST.
RK_S32 RK_MPI_VO_Enable(VO_DEV VoDev) {
    Call c("VO_Enable");
    c.j.num("dev", VoDev);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkDev(md, VoDev)) return r;
        VoDevState &d = md.vo[VoDev];
        if (d.pub.enIntfType == 0) return voErr(RK_ERR_NOT_CONFIG);
        if (d.enabled) return voErr(RK_ERR_EXIST);
        d.enabled = true;
        return RK_SUCCESS;
    });
}

// Validates the whole attribute block before storing anything, so a rejected call leaves the
// previous attributes and hasAttr as they were.
RK_S32 RK_MPI_VO_SetLayerAttr(VO_LAYER VoLayer, const VO_VIDEO_LAYER_ATTR_S *pstLayerAttr) {
    Call c("VO_SetLayerAttr");
    c.j.num("layer", VoLayer);
    if (pstLayerAttr != nullptr)
        c.j.unum("width", pstLayerAttr->stImageSize.u32Width)
            .unum("height", pstLayerAttr->stImageSize.u32Height)
            .unum("fps", pstLayerAttr->u32DispFrmRt);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkLayer(md, VoLayer)) return r;
        if (pstLayerAttr == nullptr) return voErr(RK_ERR_NULL_PTR);
        const VO_VIDEO_LAYER_ATTR_S &a = *pstLayerAttr;
        // The image size and the display rectangle must both be even and nonzero, the display rate
        // must be 1 to 240 inclusive, and the format must be YUV420SP. For example, 1280x720 at 60
        // passes and a rate of 0 fails.
        if (!evenPositive(a.stImageSize.u32Width, a.stImageSize.u32Height) ||
            !evenPositive(a.stDispRect.u32Width, a.stDispRect.u32Height) || a.u32DispFrmRt < 1 || a.u32DispFrmRt > 240 ||
            a.enPixFormat != RK_FMT_YUV420SP)
            return voErr(RK_ERR_ILLEGAL_PARAM);
        md.layer[VoLayer].attr = a;
        // EnableLayer tests hasAttr. Once any attributes have been accepted, it stays set.
        md.layer[VoLayer].hasAttr = true;
        return RK_SUCCESS;
    });
}

// Records which device the layer belongs to, and binding again replaces the device. The device
// need not be enabled.
RK_S32 RK_MPI_VO_BindLayer(VO_LAYER VoLayer, VO_DEV VoDev, RK_U32 enMode) {
    Call c("VO_BindLayer");
    c.j.num("layer", VoLayer).num("dev", VoDev).unum("mode", enMode);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkLayer(md, VoLayer)) return r;
        if (const RK_S32 r = checkDev(md, VoDev)) return r;
        // Modes above VO_LAYER_MODE_VIDEO are rejected, and all lower enum values pass.
        if (enMode > VO_LAYER_MODE_VIDEO) return voErr(RK_ERR_ILLEGAL_PARAM);
        md.layer[VoLayer].bound = true;
        md.layer[VoLayer].dev = VoDev;
        return RK_SUCCESS;
    });
}

// Needs both SetLayerAttr and BindLayer, in either order, before it succeeds. Enabling an already
// enabled layer succeeds again.
RK_S32 RK_MPI_VO_EnableLayer(VO_LAYER VoLayer) {
    Call c("VO_EnableLayer");
    c.j.num("layer", VoLayer);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkLayer(md, VoLayer)) return r;
        VoLayerState &l = md.layer[VoLayer];
        if (!l.hasAttr || !l.bound) return voErr(RK_ERR_NOT_CONFIG);
        l.enabled = true;
        return RK_SUCCESS;
    });
}

// Checks run layer, channel range, null pointer, then layer enabled, and the first one that fails
// sets the error code.
RK_S32 RK_MPI_VO_SetChnAttr(VO_LAYER VoLayer, VO_CHN VoChn, const VO_CHN_ATTR_S *pstChnAttr) {
    Call c("VO_SetChnAttr");
    c.j.num("layer", VoLayer).num("chn", VoChn);
    // Passes VoChn where the layer-wide calls pass -1.
    return lockedCall(c, VoChn, [&](Media &md) {
        if (const RK_S32 r = checkLayer(md, VoLayer)) return r;
        if (VoChn < 0 || VoChn >= kVoChns) return voErr(RK_ERR_INVALID_CHNID);
        if (pstChnAttr == nullptr) return voErr(RK_ERR_NULL_PTR);
        const VoLayerState &l = md.layer[VoLayer];
        // Only EnableLayer sets enabled, and it requires hasAttr, so l.attr below holds validated
        // sizes.
        if (!l.enabled) return voErr(RK_ERR_NOT_PERM);
        const RECT_S &r = pstChnAttr->stRect;
        // Sums are widened to 64 bits so that a huge width cannot wrap past the limit. With a
        // 1920-wide image, X 1280 and width 640 give 1920 and pass, while width 642 gives 1922 and
        // fails.
        if (r.s32X < 0 || r.s32Y < 0 || static_cast<uint64_t>(r.s32X) + r.u32Width > l.attr.stImageSize.u32Width ||
            static_cast<uint64_t>(r.s32Y) + r.u32Height > l.attr.stImageSize.u32Height)
            return voErr(RK_ERR_ILLEGAL_PARAM);
        // Stored per layer and channel, with no overlap check between channels.
        md.voChn[VoLayer][VoChn] = *pstChnAttr;
        return RK_SUCCESS;
    });
}

// Video input: device attributes and enable, the pipe bind, and the channel that opens the camera.
#include "rk_mpi_vi.h"

#include <cstring>
#include <string>

#include "fpv_camera.h"
#include "media.h"
#include "util/zel_path.h"

using namespace zelrk;

namespace {

RK_S32 viErr(RK_U32 reason) { return RK_ERR_CODE(RK_ID_VI, reason); }

// Checks only the system state and the id range; whether the device is configured or enabled is
// left to each call.
RK_S32 checkDev(const Media &md, VI_DEV dev) {
    if (!md.sysInit) return viErr(RK_ERR_SYS_NOTREADY);
    if (dev < 0 || dev >= kViDevs) return viErr(RK_ERR_INVALID_DEVID);
    return RK_SUCCESS;
}

// A pipe out of range is reported as an invalid device id, a channel out of range as an invalid
// channel id.
RK_S32 checkChn(const Media &md, VI_PIPE pipe, VI_CHN chn) {
    if (!md.sysInit) return viErr(RK_ERR_SYS_NOTREADY);
    if (pipe < 0 || pipe >= kViPipes) return viErr(RK_ERR_INVALID_DEVID);
    if (chn < 0 || chn >= kViChns) return viErr(RK_ERR_INVALID_CHNID);
    return RK_SUCCESS;
}

// -1/-1 passes every frame; a positive pair keeps dst of every src frames.
bool validRates(const FRAME_RATE_CTRL_S &f) {
    // For example, 30/15 passes, while 15/30, 30/0 and -1/30 are all rejected.
    return (f.s32SrcFrameRate == -1 && f.s32DstFrameRate == -1) ||
           (f.s32DstFrameRate > 0 && f.s32SrcFrameRate >= f.s32DstFrameRate);
}

// A 12-bit Bayer format gives NOT_SUPPORT and any other format besides NV12 gives ILLEGAL_PARAM.
// The size must be even, non-zero and no larger than the native size, with 1 to 16 buffers and a
// known capture and memory type.
RK_S32 checkChnAttr(const VI_CHN_ATTR_S &a, const Settings &s) {
    const VI_ISP_OPT_S &o = a.stIspOpt;
    if (a.enPixelFormat != RK_FMT_YUV420SP)
        return viErr(a.enPixelFormat >= RK_FMT_RGB_BAYER_SBGGR_12BPP && a.enPixelFormat <= RK_FMT_RGB_BAYER_SRGGB_12BPP
                         ? RK_ERR_NOT_SUPPORT
                         : RK_ERR_ILLEGAL_PARAM);
    const bool sizeOk = a.stSize.u32Width > 0 && a.stSize.u32Height > 0 && a.stSize.u32Width % 2 == 0 &&
                        a.stSize.u32Height % 2 == 0 && a.stSize.u32Width <= s.nativeW && a.stSize.u32Height <= s.nativeH;
    // The name must end with a NUL inside its array and must not be empty, so namesCamera can read
    // it as a C string.
    const bool named = memchr(o.aEntityName, '\0', sizeof o.aEntityName) != nullptr && o.aEntityName[0] != '\0';
    if (!sizeOk || a.enCompressMode != COMPRESS_MODE_NONE || !validRates(a.stFrameRate) || o.u32BufCount < 1 ||
        o.u32BufCount > 16 || !named ||
        (o.enCaptureType != VI_V4L2_CAPTURE_TYPE_VIDEO_CAPTURE &&
         o.enCaptureType != VI_V4L2_CAPTURE_TYPE_VIDEO_CAPTURE_MPLANE) ||
        (o.enMemoryType != VI_V4L2_MEMORY_TYPE_MMAP && o.enMemoryType != VI_V4L2_MEMORY_TYPE_DMABUF))
        return viErr(RK_ERR_ILLEGAL_PARAM);
    return RK_SUCCESS;
}

// The product may pass the camera's node as the board names it or behind the run's root.
bool namesCamera(const char *entity, const Settings &s) {
    // The comparison is made as std::string. When the settings say no camera is present, every
    // name fails, and EnableChn reports UNEXIST.
    return s.fpvPresent && (entity == s.fpvEntity || entity == std::string(zelRoot()) + s.fpvEntity);
}

// Stops the channel; true when it was the camera's.
bool disableChnLocked(Media &md, VI_PIPE pipe, VI_CHN chn) {
    // Only the enable flag is cleared; the attributes stay, so the channel can be enabled again
    // without another SetChnAttr.
    md.viChn[pipe][chn].enabled = false;
    if (md.cameraPipe != pipe || md.cameraChn != chn) return false;
    md.cameraPipe = md.cameraChn = -1;
    return true;
}

}  // namespace

// Device 0, marked configured by SYS_Init, returns whatever attributes are stored, which are
// zeroed until SetDevAttr.
RK_S32 RK_MPI_VI_GetDevAttr(VI_DEV ViDev, VI_DEV_ATTR_S *pstDevAttr) {
    Call c("VI_GetDevAttr");
    c.j.num("dev", ViDev);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkDev(md, ViDev)) return r;
        if (pstDevAttr == nullptr) return viErr(RK_ERR_NULL_PTR);
        if (!md.dev[ViDev].configured) return viErr(RK_ERR_NOT_CONFIG);
        *pstDevAttr = md.dev[ViDev].attr;
        return RK_SUCCESS;
    });
}

// Allowed any number of times while the device is disabled, and refused while it is enabled.
RK_S32 RK_MPI_VI_SetDevAttr(VI_DEV ViDev, const VI_DEV_ATTR_S *pstDevAttr) {
    Call c("VI_SetDevAttr");
    c.j.num("dev", ViDev);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkDev(md, ViDev)) return r;
        if (pstDevAttr == nullptr) return viErr(RK_ERR_NULL_PTR);
        if (md.dev[ViDev].enabled) return viErr(RK_ERR_NOT_PERM);
        md.dev[ViDev].attr = *pstDevAttr;
        md.dev[ViDev].configured = true;
        return RK_SUCCESS;
    });
}

// The answer is the code itself: success means enabled, NOT_PERM means disabled.
RK_S32 RK_MPI_VI_GetDevIsEnable(VI_DEV ViDev) {
    Call c("VI_GetDevIsEnable");
    c.j.num("dev", ViDev);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkDev(md, ViDev)) return r;
        return md.dev[ViDev].enabled ? RK_SUCCESS : viErr(RK_ERR_NOT_PERM);
    });
}

// Needs attributes first, either set by SetDevAttr or preset for device 0. Enabling does not bind
// a pipe.
RK_S32 RK_MPI_VI_EnableDev(VI_DEV ViDev) {
    Call c("VI_EnableDev");
    c.j.num("dev", ViDev);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkDev(md, ViDev)) return r;
        ViDevState &d = md.dev[ViDev];
        if (!d.configured) return viErr(RK_ERR_NOT_CONFIG);
        if (d.enabled) return viErr(RK_ERR_EXIST);
        d.enabled = true;
        return RK_SUCCESS;
    });
}

// Succeeds on a device that is not enabled too. The whole state is reset, attributes included, so
// the device must be configured again before it can be enabled.
RK_S32 RK_MPI_VI_DisableDev(VI_DEV ViDev) {
    Call c("VI_DisableDev");
    c.j.num("dev", ViDev);
    bool stopCamera = false;
    const RK_S32 result = lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkDev(md, ViDev)) return r;
        ViDevState &d = md.dev[ViDev];
        if (d.pipe >= 0)
            for (VI_CHN ch = 0; ch < kViChns; ++ch) stopCamera = disableChnLocked(md, d.pipe, ch) || stopCamera;
        d = ViDevState{};
        return RK_SUCCESS;
    });
    if (stopCamera) cameraStop();
    return result;
}

// Requires an enabled device. Binding the same pipe to the same device again is allowed; a pipe
// that another device holds gives EXIST.
RK_S32 RK_MPI_VI_SetDevBindPipe(VI_DEV ViDev, const VI_DEV_BIND_PIPE_S *pstDevBindPipe) {
    Call c("VI_SetDevBindPipe");
    c.j.num("dev", ViDev);
    if (pstDevBindPipe != nullptr) c.j.unum("num", pstDevBindPipe->u32Num).num("pipe0", pstDevBindPipe->PipeId[0]);
    return lockedCall(c, -1, [&](Media &md) {
        if (const RK_S32 r = checkDev(md, ViDev)) return r;
        if (pstDevBindPipe == nullptr) return viErr(RK_ERR_NULL_PTR);
        if (!md.dev[ViDev].enabled) return viErr(RK_ERR_NOT_PERM);
        // A count of 0 binds PipeId[0] like a count of 1: the program passes its pipe id 0 as the count.
        const VI_PIPE pipe = pstDevBindPipe->PipeId[0];
        if (pstDevBindPipe->u32Num > VI_MAX_PIPE_NUM || pipe < 0 || pipe >= kViPipes) return viErr(RK_ERR_ILLEGAL_PARAM);
        for (VI_DEV d = 0; d < kViDevs; ++d)
            if (d != ViDev && md.dev[d].pipe == pipe) return viErr(RK_ERR_EXIST);
        md.dev[ViDev].pipe = pipe;
        return RK_SUCCESS;
    });
}

// Refused unless some enabled device is bound to this pipe, and refused while the channel is
// enabled.
RK_S32 RK_MPI_VI_SetChnAttr(VI_PIPE ViPipe, VI_CHN ViChn, const VI_CHN_ATTR_S *pstChnAttr) {
    Call c("VI_SetChnAttr");
    c.j.num("pipe", ViPipe).num("chn", ViChn);
    if (pstChnAttr != nullptr) {
        const VI_CHN_ATTR_S &a = *pstChnAttr;
        c.j.unum("width", a.stSize.u32Width).unum("height", a.stSize.u32Height).num("format", a.enPixelFormat);
        c.j.num("compress", a.enCompressMode).unum("depth", a.u32Depth).num("src_fps", a.stFrameRate.s32SrcFrameRate);
        c.j.num("dst_fps", a.stFrameRate.s32DstFrameRate).unum("buf_count", a.stIspOpt.u32BufCount);
        c.j.num("capture_type", a.stIspOpt.enCaptureType).num("memory_type", a.stIspOpt.enMemoryType);
        c.j.str("entity", std::string(a.stIspOpt.aEntityName, strnlen(a.stIspOpt.aEntityName, sizeof a.stIspOpt.aEntityName)));
    }
    const Settings s = settings();
    return lockedCall(c, ViChn, [&](Media &md) {
        if (const RK_S32 r = checkChn(md, ViPipe, ViChn)) return r;
        if (pstChnAttr == nullptr) return viErr(RK_ERR_NULL_PTR);
        bool piped = false;
        for (const ViDevState &d : md.dev) piped = piped || (d.enabled && d.pipe == ViPipe);
        ViChnState &ch = md.viChn[ViPipe][ViChn];
        if (!piped || ch.enabled) return viErr(RK_ERR_NOT_PERM);
        if (const RK_S32 r = checkChnAttr(*pstChnAttr, s)) return r;
        ch.attr = *pstChnAttr;
        ch.hasAttr = true;
        return RK_SUCCESS;
    });
}

// Only a channel whose entity names the camera can be enabled. The camera is started after the
// lock is dropped, and only on success.
RK_S32 RK_MPI_VI_EnableChn(VI_PIPE ViPipe, VI_CHN ViChn) {
    Call c("VI_EnableChn");
    c.j.num("pipe", ViPipe).num("chn", ViChn);
    const Settings s = settings();
    const RK_S32 result = lockedCall(c, ViChn, [&](Media &md) {
        if (const RK_S32 r = checkChn(md, ViPipe, ViChn)) return r;
        ViChnState &ch = md.viChn[ViPipe][ViChn];
        if (!ch.hasAttr) return viErr(RK_ERR_NOT_CONFIG);
        if (ch.enabled) return viErr(RK_ERR_EXIST);
        // This is where the camera's node is opened: a missing camera "does not exist".
        if (!namesCamera(ch.attr.stIspOpt.aEntityName, s)) return viErr(RK_ERR_UNEXIST);
        // A second channel naming the camera, on any pipe, gets BUSY, while the same channel
        // enabled twice already got EXIST above.
        if (md.cameraPipe >= 0) return viErr(RK_ERR_BUSY);  // one camera, opened once
        ch.enabled = true;
        md.cameraPipe = ViPipe;
        md.cameraChn = ViChn;
        return RK_SUCCESS;
    });
    if (result == RK_SUCCESS) cameraStart();
    return result;
}

// Succeeds even for a channel that was never enabled; the camera stops only when this was its
// channel.
RK_S32 RK_MPI_VI_DisableChn(VI_PIPE ViPipe, VI_CHN ViChn) {
    Call c("VI_DisableChn");
    c.j.num("pipe", ViPipe).num("chn", ViChn);
    bool stopCamera = false;
    const RK_S32 result = lockedCall(c, ViChn, [&](Media &md) {
        if (const RK_S32 r = checkChn(md, ViPipe, ViChn)) return r;
        stopCamera = disableChnLocked(md, ViPipe, ViChn);
        return RK_SUCCESS;
    });
    if (stopCamera) cameraStop();
    return result;
}

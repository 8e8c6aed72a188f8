// Media system start and shutdown, and the binds between modules.
#include "rk_mpi_sys.h"

#include "fpv_camera.h"
#include "media.h"

namespace zelrk {

// The one Media instance every module shares. It is built on the first call, and C++ makes that
// function-local static initialisation thread-safe.
Media &media() {
    // Never destroyed: its threads may still run while the process exits.
    static Media &md = *new Media;
    return md;
}

// Resets every table to its default state but leaves sysInit and streamTimeouts alone, so each
// caller decides those. Bumping sysGen and then notifying lets each GetStream waiter find out,
// once it wakes, that the system it waited on is gone.
void mediaClearLocked(Media &md) {
    for (auto &d : md.dev) d = ViDevState{};
    for (auto &pipe : md.viChn)
        for (auto &c : pipe) c = ViChnState{};
    md.cameraPipe = md.cameraChn = -1;
    for (auto &g : md.grp) g = VpssGrpState{};
    // Only the table's reference is dropped. A GetStream waiter holds its own shared_ptr copy, so
    // its channel stays alive until it returns, and it sees the change by comparing pointers.
    for (auto &v : md.venc) v.reset();
    for (auto &v : md.vo) v = VoDevState{};
    for (auto &l : md.layer) l = VoLayerState{};
    for (auto &layer : md.voChn)
        for (auto &c : layer) c = VO_CHN_ATTR_S{};
    md.binds.clear();
    md.sysGen++;
    md.cv.notify_all();
}

// Unlike SYS_Exit, this clears even when the system was never initialised, zeroes the time-out
// counters and always stops the camera.
void mediaReset() {
    Media &md = media();
    {
        std::lock_guard<std::mutex> lk(md.m);
        mediaClearLocked(md);
        md.sysInit = false;
        for (uint64_t &t : md.streamTimeouts) t = 0;
    }
    // The camera is stopped after the lock is released, as mediaClearLocked's contract requires.
    cameraStop();
}

// For example, VPSS 3/2 becomes 3/0, so any channel of a group names the group's input; VENC 5/7
// becomes 0/7.
MPP_CHN_S normalisedDest(const MPP_CHN_S &dst) {
    MPP_CHN_S d = dst;
    if (d.enModId == RK_ID_VPSS) d.s32ChnId = 0;
    if (d.enModId == RK_ID_VENC) d.s32DevId = 0;
    return d;
}

namespace {

RK_S32 sysErr(RK_U32 reason) { return RK_ERR_CODE(RK_ID_SYS, reason); }

// Writes the end as "module/device/channel". A NULL pointer leaves the key out, so a call rejected
// for NULL is still journaled.
void journalChn(Jline &j, const char *key, const MPP_CHN_S *c) {
    if (c == nullptr) return;
    j.str(key, std::to_string(c->enModId) + "/" + std::to_string(c->s32DevId) + "/" + std::to_string(c->s32ChnId));
}

bool sameEnd(const MPP_CHN_S &a, const MPP_CHN_S &b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// Only VI and VPSS can be sources, and only their id ranges are checked: the source does not have
// to exist.
RK_S32 checkSource(const MPP_CHN_S &s) {
    if (s.enModId == RK_ID_VI) {
        if (s.s32DevId < 0 || s.s32DevId >= kViDevs) return sysErr(RK_ERR_INVALID_DEVID);
        if (s.s32ChnId < 0 || s.s32ChnId >= kViChns) return sysErr(RK_ERR_INVALID_CHNID);
        return RK_SUCCESS;
    }
    if (s.enModId == RK_ID_VPSS) {
        if (s.s32DevId < 0 || s.s32DevId >= kVpssGrps) return sysErr(RK_ERR_INVALID_DEVID);
        if (s.s32ChnId < 0 || s.s32ChnId >= kVpssChns) return sysErr(RK_ERR_INVALID_CHNID);
        return RK_SUCCESS;
    }
    return sysErr(RK_ERR_NOT_SUPPORT);
}

// The destination must exist: VPSS group created, VENC channel created, VO layer enabled.
RK_S32 checkDest(const Media &md, const MPP_CHN_S &d) {
    // VENC is keyed by channel id with the device id ignored, and VO uses the channel id as the
    // layer index.
    switch (d.enModId) {
        case RK_ID_VPSS:
            if (d.s32DevId < 0 || d.s32DevId >= kVpssGrps) return sysErr(RK_ERR_INVALID_DEVID);
            return md.grp[d.s32DevId].created ? RK_SUCCESS : sysErr(RK_ERR_UNEXIST);
        case RK_ID_VENC:
            if (d.s32ChnId < 0 || d.s32ChnId >= kVencChns) return sysErr(RK_ERR_INVALID_CHNID);
            return md.venc[d.s32ChnId] ? RK_SUCCESS : sysErr(RK_ERR_UNEXIST);
        case RK_ID_VO:
            if (d.s32ChnId < 0 || d.s32ChnId >= kVoLayers) return sysErr(RK_ERR_INVALID_CHNID);
            return md.layer[d.s32ChnId].enabled ? RK_SUCCESS : sysErr(RK_ERR_UNEXIST);
        default: return sysErr(RK_ERR_NOT_SUPPORT);
    }
}

}  // namespace

}  // namespace zelrk

using namespace zelrk;

// Idempotent: a second Init succeeds without applying the settings to device 0 again.
RK_S32 RK_MPI_SYS_Init(void) {
    Call c("SYS_Init");
    const Settings s = settings();
    return lockedCall(c, -1, [&](Media &md) {
        if (!md.sysInit) {
            md.sysInit = true;
            // The device state another process left behind is found again at every start.
            ViDevState &d0 = md.dev[0];
            // An enabled device 0 also counts as configured and is bound to pipe 0.
            d0.configured = s.dev0Configured || s.dev0Enabled;
            d0.enabled = s.dev0Enabled;
            d0.pipe = s.dev0Enabled ? 0 : -1;
        }
        return RK_SUCCESS;
    });
}

// Exit on a system that is not initialised still succeeds. The camera is stopped only if there was
// a system, and only after the lock is dropped.
RK_S32 RK_MPI_SYS_Exit(void) {
    Call c("SYS_Exit");
    bool wasInit = false;
    const RK_S32 result = lockedCall(c, -1, [&](Media &md) {
        wasInit = md.sysInit;
        if (wasInit) mediaClearLocked(md);
        md.sysInit = false;
        return RK_SUCCESS;
    });
    if (wasInit) cameraStop();
    return result;
}

RK_S32 RK_MPI_SYS_Bind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn) {
    Call c("SYS_Bind");
    journalChn(c.j, "src", pstSrcChn);
    journalChn(c.j, "dst", pstDestChn);
    // An armed failure is matched against the destination's channel id, or -1 when that is NULL.
    return lockedCall(c, pstDestChn != nullptr ? pstDestChn->s32ChnId : -1, [&](Media &md) {
        if (!md.sysInit) return sysErr(RK_ERR_SYS_NOTREADY);
        if (pstSrcChn == nullptr || pstDestChn == nullptr) return sysErr(RK_ERR_NULL_PTR);
        // Every non-zero code is an error, so the first failing check returns its own code.
        if (const RK_S32 r = checkSource(*pstSrcChn)) return r;
        if (const RK_S32 r = checkDest(md, *pstDestChn)) return r;
        const MPP_CHN_S dst = normalisedDest(*pstDestChn);
        // The comparison uses the normalised key: binding VPSS 3/1 after 3/0 gives EXIST. One
        // source may still feed several destinations.
        for (const Bind &b : md.binds)
            if (sameEnd(b.dst, dst)) return sysErr(RK_ERR_EXIST);  // one source per destination
        md.binds.push_back({*pstSrcChn, dst});
        return RK_SUCCESS;
    });
}

// No range or existence checks are made here. The source must match exactly and the destination
// after normalisation; a pair that is not bound gives UNEXIST.
RK_S32 RK_MPI_SYS_UnBind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn) {
    Call c("SYS_UnBind");
    journalChn(c.j, "src", pstSrcChn);
    journalChn(c.j, "dst", pstDestChn);
    return lockedCall(c, pstDestChn != nullptr ? pstDestChn->s32ChnId : -1, [&](Media &md) {
        if (!md.sysInit) return sysErr(RK_ERR_SYS_NOTREADY);
        if (pstSrcChn == nullptr || pstDestChn == nullptr) return sysErr(RK_ERR_NULL_PTR);
        const MPP_CHN_S dst = normalisedDest(*pstDestChn);
        for (auto it = md.binds.begin(); it != md.binds.end(); ++it) {
            if (sameEnd(it->src, *pstSrcChn) && sameEnd(it->dst, dst)) {
                md.binds.erase(it);
                return RK_SUCCESS;
            }
        }
        return sysErr(RK_ERR_UNEXIST);
    });
}

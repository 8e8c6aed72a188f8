// VPSS: groups with their physical and extended channels, the input queue each group's worker takes
// frames from in order, cropping and bilinear scaling into VB blocks, and the hand-over of each output
// to the bound encoders and display and to the channel's user queue.
#include <pthread.h>

#include <cstring>

#include "hisi_out.h"

using namespace zelhisi;

namespace zelhisi {

namespace {

// Starts a "call" journal line carrying the API name and group number.
Jline call(const char *op, int grp) { return std::move(Jline("call").str("op", op).num("grp", grp)); }

// Accepts group numbers from 0 up to VPSS_MAX_GRP_NUM - 1.
bool grpOk(int g) { return g >= 0 && g < VPSS_MAX_GRP_NUM; }

// Checks in order: an invalid id, then a group that is not created, then, only when wantStarted is
// set, a group that is not started.
HI_S32 grpState(int g, bool wantStarted = false) {
    if (!grpOk(g)) return HI_ERR_VPSS_INVALID_DEVID;
    const VpssGrp &gr = out().grp[g];
    if (!gr.created) return HI_ERR_VPSS_UNEXIST;
    if (wantStarted && !gr.started) return HI_ERR_VPSS_NOTREADY;
    return HI_SUCCESS;
}

// A crop rectangle in pixels of a w x h picture: even, inside it, at least 2 x 2.
struct Rect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

// With crop disabled, the whole picture is used. Ratio coordinates are thousandths of the picture.
// The result is rounded down to even and clamped inside the picture at no less than 2 x 2.
// Example: on 1920 x 1080, ratio x 500 with width 600 gives x 960 and width 1152, which is clamped
// to 960.
Rect cropRect(const VPSS_CROP_INFO_S &c, uint32_t w, uint32_t h) {
    if (!c.bEnable) return {0, 0, w, h};
    const RECT_S &r = c.stCropRect;
    // HI_MPI_VPSS_SetChnCrop rejects negative coordinates, so these casts keep their values.
    uint64_t x = static_cast<uint32_t>(r.s32X), y = static_cast<uint32_t>(r.s32Y), cw = r.u32Width, ch = r.u32Height;
    if (c.enCropCoordinate == VPSS_CROP_RATIO_COOR) {
        x = x * w / 1000;
        y = y * h / 1000;
        cw = cw * w / 1000;
        ch = ch * h / 1000;
    }
    Rect o{static_cast<uint32_t>(x) & ~1u, static_cast<uint32_t>(y) & ~1u, static_cast<uint32_t>(cw) & ~1u,
           static_cast<uint32_t>(ch) & ~1u};
    // Input frames are at least 2 x 2 and even, so w - 2 and h - 2 cannot wrap.
    o.x = std::min(o.x, w - 2);
    o.y = std::min(o.y, h - 2);
    o.w = std::clamp<uint32_t>(o.w, 2, w - o.x);
    o.h = std::clamp<uint32_t>(o.h, 2, h - o.y);
    return o;
}

// One channel output of frame `in` (region r of it) at w x h. The output shares the input's block
// when nothing changes; otherwise it takes a block and scales into it, unless nobody will look at it
// (`render` false: the block is only held, as a queue on the board would hold it). NULL when no
// block was free. World lock held; released while scaling.
FramePtr makeOutput(std::unique_lock<std::mutex> &lk, VpssGrp &gr, int g, int c, const FramePtr &in, Rect r, uint32_t w,
                    uint32_t h, bool render) {
    World &wd = world();
    const VIDEO_FRAME_S &iv = in->info.stVFrame;
    // The output starts as a copy of the input's frame info under a fresh frame id.
    auto o = std::make_shared<Frame>(*in);
    o->id = wd.nextFrameId++;
    // When there is no crop and no scaling, the output shares the input's block with one extra
    // reference and no pixels are copied.
    if (r.x == 0 && r.y == 0 && r.w == iv.u32Width && r.h == iv.u32Height && w == iv.u32Width && h == iv.u32Height) {
        refBlockLocked(in->block);
        return o;
    }
    const uint32_t stride = align16(w);
    // Each block holds a luma plane of stride*h bytes plus a half-height chroma plane.
    const BlockRef b = takeBlockLocked(static_cast<uint64_t>(stride) * h * 3 / 2, "vpss " + std::to_string(g) + "/" + std::to_string(c));
    if (!b.valid()) {
        ++gr.noBlock;
        return nullptr;
    }
    if (auto p = poolOf(b.pool)) p->contentKey[b.index] = 0;
    o->block = b;
    VIDEO_FRAME_S &v = o->info.stVFrame;
    v.u32Width = w;
    v.u32Height = h;
    v.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    v.u32Stride[0] = v.u32Stride[1] = v.u32Stride[2] = stride;
    v.u64PhyAddr[0] = blockPhys(b);
    // Chroma follows luma directly. Both chroma entries point at the single interleaved VU plane.
    v.u64PhyAddr[1] = v.u64PhyAddr[2] = v.u64PhyAddr[0] + static_cast<uint64_t>(stride) * h;
    uint8_t *dst = pixelsOf(b, lk);
    v.u64VirAddr[0] = reinterpret_cast<uintptr_t>(dst);
    v.u64VirAddr[1] = v.u64VirAddr[2] = v.u64VirAddr[0] + static_cast<uint64_t>(stride) * h;
    v.u64PrivateData = o->id;
    o->info.u32PoolId = b.pool;
    o->info.enModId = HI_ID_VPSS;
    // Without a consumer, the block is taken and counted as skipped, and its pixels are left as
    // they are.
    if (!render) {
        ++gr.skipped;
        return o;
    }
    // The world lock is released while scaling, which is why callers re-check gr.stop and channel
    // state afterwards.
    scaleFrameLocked(*in, lk, r.x, r.y, r.w, r.h, dst, dst + static_cast<size_t>(stride) * h, stride, w, h);
    return o;
}

// Hands an output to its destinations and its user queue, then lets go of the worker's reference.
void handOut(VpssGrp &gr, int g, int c, const FramePtr &o) {
    // Passes the output to whatever is bound to this group and channel.
    deliverLocked({HI_ID_VPSS, g, c}, o);
    VpssChn &ch = gr.chn[c];
    // A channel with depth N keeps its N newest outputs, each with its own reference. Example:
    // with depth 2, the third output evicts and releases the first.
    if (ch.depth > 0) {
        refBlockLocked(o->block);
        ch.userQ.push_back(o);
        while (ch.userQ.size() > ch.depth) {
            unrefBlockLocked(ch.userQ.front()->block);
            ch.userQ.pop_front();
        }
    }
}

// For each enabled physical channel, collects the enabled extended channels bound to it and makes
// the physical output. Each extended output is then derived from that output, not from the input,
// so it inherits the crop. The worker's reference to each output is released after hand-over.
void process(std::unique_lock<std::mutex> &lk, int g, const FramePtr &in) {
    VpssGrp &gr = out().grp[g];
    const uint32_t iw = in->info.stVFrame.u32Width, ih = in->info.stVFrame.u32Height;
    for (int c = 0; c < VPSS_MAX_PHY_CHN_NUM; ++c) {
        if (gr.stop || !gr.chn[c].enabled) continue;
        std::vector<int> exts;
        bool extWanted = false;
        for (int e = VPSS_MAX_PHY_CHN_NUM; e < VPSS_MAX_CHN_NUM; ++e)
            if (gr.chn[e].enabled && gr.chn[e].bindChn == c) {
                exts.push_back(e);
                extWanted = extWanted || consumedLocked({HI_ID_VPSS, g, e});
            }
        const bool wanted = consumedLocked({HI_ID_VPSS, g, c});
        // Nobody reads the user queues, but on the board they hold blocks: account them all the same.
        if (!wanted && !extWanted && gr.chn[c].depth == 0 && exts.empty()) continue;
        const Rect r = cropRect(gr.chn[c].crop, iw, ih);
        FramePtr o = makeOutput(lk, gr, g, c, in, r, gr.chn[c].w, gr.chn[c].h, wanted || extWanted);
        if (!o) continue;
        // Stop may have been requested while makeOutput had the lock released. In that case the
        // output is only released.
        if (!gr.stop) handOut(gr, g, c, o);
        for (int e : exts) {
            // A stopped group or a disabled extended channel ends the extended outputs for this
            // frame.
            if (gr.stop || !gr.chn[e].enabled) break;
            const VIDEO_FRAME_S &ov = o->info.stVFrame;
            const bool ew = consumedLocked({HI_ID_VPSS, g, e});
            FramePtr x = makeOutput(lk, gr, g, e, o, {0, 0, ov.u32Width, ov.u32Height}, gr.chn[e].w, gr.chn[e].h, ew);
            if (!x) continue;
            if (!gr.stop) handOut(gr, g, e, x);
            // Releases the worker's reference. The destinations and the user queue hold their own
            // references.
            unrefBlockLocked(x->block);
        }
        unrefBlockLocked(o->block);
    }
    // A per-group line for a second is written when the first frame of a later second is
    // processed, and only if that second counted frames. The trailing second is not written here.
    ++gr.processed;
    // Sends processed, journaled per second of media time.
    const uint64_t second = nowUsLocked() / 1000000;
    if (second != gr.second && gr.secProcessed > 0) {
        Jline("vpss").num("grp", g).num("second", static_cast<long long>(gr.second)).num("processed", static_cast<long long>(gr.secProcessed))
            .commit();
        gr.secProcessed = 0;
    }
    gr.second = second;
    ++gr.secProcessed;
}

// Each group has one worker, which takes input frames in order under the world lock. working is
// true during processing so waiters on the world condition can tell when the group is idle. The
// input frame's reference is released once every output has been made.
void worker(int g) {
    char name[16];
    snprintf(name, sizeof name, "sim-vpss-%d", g);
    pthread_setname_np(pthread_self(), name);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    VpssGrp &gr = out().grp[g];
    for (;;) {
        // Wakes on a stop request or a queued frame. Stop wins even when frames are still queued.
        out().vpssWake[g].wait(lk, [&] { return gr.stop || !gr.input.empty(); });
        if (gr.stop) break;
        FramePtr f = gr.input.front();
        gr.input.pop_front();
        gr.working = true;
        process(lk, g, f);
        unrefBlockLocked(f->block);
        gr.working = false;
        w.cv.notify_all();
    }
}

// Releases the reference of every frame in q and empties it.
void dropQueue(std::deque<FramePtr> &q) {
    for (const FramePtr &f : q) unrefBlockLocked(f->block);
    q.clear();
}

// Ends the group's worker (the lock is released while it finishes) and drops its queues.
void stopGroupLocked(std::unique_lock<std::mutex> &lk, int g) {
    VpssGrp &gr = out().grp[g];
    // The join happens without the lock because the worker needs the lock to see stop and exit.
    if (gr.worker.joinable()) {
        gr.stop = true;
        out().vpssWake[g].notify_one();
        world().cv.notify_all();
        std::thread t = std::move(gr.worker);
        lk.unlock();
        t.join();
        lk.lock();
    }
    // Clears the started state, so SendFrame answers NOTREADY, and releases the queued inputs.
    // Channels and user queues are kept.
    gr.stop = false;
    gr.started = false;
    dropQueue(gr.input);
}

}  // namespace

// The input path from bound sources. Frames for a group that is not started are ignored without
// being counted. A full queue counts a drop, and otherwise the frame is queued with its own
// reference.
void vpssInputLocked(int g, const FramePtr &f) {
    if (!grpOk(g)) return;
    VpssGrp &gr = out().grp[g];
    if (!gr.started) return;
    ++gr.received;
    if (gr.input.size() >= static_cast<size_t>(kVpssQueue)) {
        ++gr.inputDropped;
        return;
    }
    refBlockLocked(f->block);
    gr.input.push_back(f);
    out().vpssWake[g].notify_one();
    world().cv.notify_all();
}

// Stops every created group, releases its queues and returns it to its default state.
void vpssTeardownLocked(std::unique_lock<std::mutex> &lk) {
    for (int g = 0; g < VPSS_MAX_GRP_NUM; ++g) {
        if (!out().grp[g].created) continue;
        stopGroupLocked(lk, g);
        VpssGrp &gr = out().grp[g];
        for (VpssChn &c : gr.chn) dropQueue(c.userQ);
        gr = VpssGrp{};
    }
}

}  // namespace zelhisi

extern "C" {

// The maximum size must be even and between 2 and 8192 per side, in NV21 with SDR8. The system
// must be initialised. The group is reset to defaults before being marked created.
HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP g, const VPSS_GRP_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_CreateGrp", g);
    HI_S32 rc;
    if (failFires("VPSS_CreateGrp", g, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_VPSS_NULL_PTR);
    if (!grpOk(g)) return done(j, HI_ERR_VPSS_INVALID_DEVID);
    if (a->u32MaxW < 2 || a->u32MaxH < 2 || a->u32MaxW > 8192 || a->u32MaxH > 8192 || a->u32MaxW % 2 || a->u32MaxH % 2 ||
        a->enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 || a->enDynamicRange != DYNAMIC_RANGE_SDR8)
        return done(j, HI_ERR_VPSS_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.sysInit) return done(j, HI_ERR_VPSS_NOTREADY);
    VpssGrp &gr = out().grp[g];
    if (gr.created) return done(j, HI_ERR_VPSS_EXIST);
    gr = VpssGrp{};
    gr.created = true;
    gr.attr = *a;
    return done(j, HI_SUCCESS);
}

// Works whether the group is started or not. The worker is stopped before the queues are released
// and the group is reset, so no frame is still being processed.
HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP g) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_DestroyGrp", g);
    HI_S32 rc;
    if (failFires("VPSS_DestroyGrp", g, &rc)) return done(j, rc);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    if ((rc = grpState(g)) != HI_SUCCESS) return done(j, rc);
    stopGroupLocked(lk, g);
    VpssGrp &gr = out().grp[g];
    for (VpssChn &c : gr.chn) dropQueue(c.userQ);
    gr = VpssGrp{};
    return done(j, HI_SUCCESS);
}

// Spawns the group's worker. A repeated start is a no-op.
HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP g) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_StartGrp", g);
    HI_S32 rc;
    if (failFires("VPSS_StartGrp", g, &rc)) return done(j, rc);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if ((rc = grpState(g)) != HI_SUCCESS) return done(j, rc);
    VpssGrp &gr = out().grp[g];
    if (gr.started) return done(j.str("note", "no-op"), HI_SUCCESS);
    gr.started = true;
    gr.stop = false;
    gr.worker = std::thread(worker, g);
    return done(j, HI_SUCCESS);
}

// Stops the worker and drops the queued inputs, but keeps channel settings and user queues.
HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP g) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_StopGrp", g);
    HI_S32 rc;
    if (failFires("VPSS_StopGrp", g, &rc)) return done(j, rc);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    if ((rc = grpState(g)) != HI_SUCCESS) return done(j, rc);
    stopGroupLocked(lk, g);
    return done(j, HI_SUCCESS);
}

// Physical channels only, in user mode. The size must be even, at least 2 and within the group's
// maximum. The depth is up to 8, and nothing can change while the channel is enabled.
HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP g, VPSS_CHN c, const VPSS_CHN_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_SetChnAttr", g);
    j.num("chn", c);
    HI_S32 rc;
    if (failFires("VPSS_SetChnAttr", g, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_VPSS_NULL_PTR);
    if (!grpOk(g)) return done(j, HI_ERR_VPSS_INVALID_DEVID);
    if (c < 0 || c >= VPSS_MAX_PHY_CHN_NUM) return done(j, HI_ERR_VPSS_INVALID_CHNID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if ((rc = grpState(g)) != HI_SUCCESS) return done(j, rc);
    VpssGrp &gr = out().grp[g];
    if (a->enChnMode != VPSS_CHN_MODE_USER || a->u32Width < 2 || a->u32Height < 2 || a->u32Width % 2 || a->u32Height % 2 ||
        a->u32Width > gr.attr.u32MaxW || a->u32Height > gr.attr.u32MaxH || a->enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 ||
        a->enCompressMode != COMPRESS_MODE_NONE || a->u32Depth > 8)
        return done(j, HI_ERR_VPSS_ILLEGAL_PARAM);
    VpssChn &ch = gr.chn[c];
    if (ch.enabled) return done(j, HI_ERR_VPSS_NOT_PERM);
    ch.attrSet = true;
    ch.ext = false;
    ch.w = a->u32Width;
    ch.h = a->u32Height;
    ch.depth = a->u32Depth;
    return done(j, HI_SUCCESS);
}

// Writes no journal line. Only width, height and depth are filled, with the frame rate -1/-1, and
// every other field is zero.
HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP g, VPSS_CHN c, VPSS_CHN_ATTR_S *a) {
    ensureStarted();
    HI_S32 rc;
    if (failFires("VPSS_GetChnAttr", g, &rc)) return rc;
    if (a == nullptr) return HI_ERR_VPSS_NULL_PTR;
    if (!grpOk(g)) return HI_ERR_VPSS_INVALID_DEVID;
    if (c < 0 || c >= VPSS_MAX_PHY_CHN_NUM) return HI_ERR_VPSS_INVALID_CHNID;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if ((rc = grpState(g)) != HI_SUCCESS) return rc;
    const VpssChn &ch = out().grp[g].chn[c];
    if (!ch.attrSet) return HI_ERR_VPSS_NOT_CONFIG;
    *a = VPSS_CHN_ATTR_S{};
    a->u32Width = ch.w;
    a->u32Height = ch.h;
    a->u32Depth = ch.depth;
    a->stFrameRate = {-1, -1};
    return HI_SUCCESS;
}

// Extended channels only. The size is limited to 8192 per side rather than by the group maximum,
// and the channel binds to one physical channel whose output it scales.
HI_S32 HI_MPI_VPSS_SetExtChnAttr(VPSS_GRP g, VPSS_CHN c, const VPSS_EXT_CHN_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_SetExtChnAttr", g);
    j.num("chn", c);
    HI_S32 rc;
    if (failFires("VPSS_SetExtChnAttr", g, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_VPSS_NULL_PTR);
    if (!grpOk(g)) return done(j, HI_ERR_VPSS_INVALID_DEVID);
    if (c < VPSS_MAX_PHY_CHN_NUM || c >= VPSS_MAX_CHN_NUM) return done(j, HI_ERR_VPSS_INVALID_CHNID);
    if (a->s32BindChn < 0 || a->s32BindChn >= VPSS_MAX_PHY_CHN_NUM || a->u32Width < 2 || a->u32Height < 2 ||
        a->u32Width % 2 || a->u32Height % 2 || a->u32Width > 8192 || a->u32Height > 8192 ||
        a->enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 || a->enCompressMode != COMPRESS_MODE_NONE || a->u32Depth > 8)
        return done(j, HI_ERR_VPSS_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if ((rc = grpState(g)) != HI_SUCCESS) return done(j, rc);
    VpssChn &ch = out().grp[g].chn[c];
    if (ch.enabled) return done(j, HI_ERR_VPSS_NOT_PERM);
    ch.attrSet = true;
    ch.ext = true;
    ch.bindChn = a->s32BindChn;
    ch.w = a->u32Width;
    ch.h = a->u32Height;
    ch.depth = a->u32Depth;
    return done(j, HI_SUCCESS);
}

// Works for any channel, physical or extended, once attributes are set.
HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP g, VPSS_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_EnableChn", g);
    j.num("chn", c);
    HI_S32 rc;
    if (failFires("VPSS_EnableChn", g, &rc)) return done(j, rc);
    if (!grpOk(g)) return done(j, HI_ERR_VPSS_INVALID_DEVID);
    if (c < 0 || c >= VPSS_MAX_CHN_NUM) return done(j, HI_ERR_VPSS_INVALID_CHNID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if ((rc = grpState(g)) != HI_SUCCESS) return done(j, rc);
    VpssChn &ch = out().grp[g].chn[c];
    if (!ch.attrSet) return done(j, HI_ERR_VPSS_NOT_CONFIG);
    if (ch.enabled) return done(j.str("note", "no-op"), HI_SUCCESS);
    ch.enabled = true;
    return done(j, HI_SUCCESS);
}

// Disabling releases the channel's user queue.
HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP g, VPSS_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_DisableChn", g);
    j.num("chn", c);
    HI_S32 rc;
    if (failFires("VPSS_DisableChn", g, &rc)) return done(j, rc);
    if (!grpOk(g)) return done(j, HI_ERR_VPSS_INVALID_DEVID);
    if (c < 0 || c >= VPSS_MAX_CHN_NUM) return done(j, HI_ERR_VPSS_INVALID_CHNID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if ((rc = grpState(g)) != HI_SUCCESS) return done(j, rc);
    VpssChn &ch = out().grp[g].chn[c];
    if (!ch.enabled) return done(j.str("note", "no-op"), HI_SUCCESS);
    ch.enabled = false;
    dropQueue(ch.userQ);
    return done(j, HI_SUCCESS);
}

// The group must be started. The journal records the frame's layout before validation. The frame
// must be even NV21 within the group maximum, with strides of at least the width. Both planes must
// lie in one referenced block of the named pool.
HI_S32 HI_MPI_VPSS_SendFrame(VPSS_GRP g, VPSS_GRP_PIPE pipe, const VIDEO_FRAME_INFO_S *f, HI_S32 ms) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_SendFrame", g);
    HI_S32 rc;
    if (failFires("VPSS_SendFrame", g, &rc)) return done(j, rc);
    if (f == nullptr) return done(j, HI_ERR_VPSS_NULL_PTR);
    if (!grpOk(g)) return done(j, HI_ERR_VPSS_INVALID_DEVID);
    if (pipe != 0) return done(j, HI_ERR_VPSS_INVALID_CHNID);
    (void)ms;  // the system sends without waiting; a full queue answers at once either way
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if ((rc = grpState(g, true)) != HI_SUCCESS) return done(j, rc);
    VpssGrp &gr = out().grp[g];
    const VIDEO_FRAME_S &v = f->stVFrame;
    j.num("width", v.u32Width).num("height", v.u32Height).num("pool", f->u32PoolId);
    j.num("field", v.enField).num("format", v.enPixelFormat).num("gamut", v.enColorGamut).num("mod", f->enModId);
    j.num("stride0", v.u32Stride[0]).num("stride1", v.u32Stride[1]).num("stride2", v.u32Stride[2]);
    j.num("chroma", static_cast<long long>(v.u64PhyAddr[1] - v.u64PhyAddr[0]));
    j.num("virChroma", static_cast<long long>(v.u64VirAddr[1] - v.u64VirAddr[0]));
    j.num("timeRef", v.u32TimeRef).num("pts", static_cast<long long>(v.u64PTS));
    if (v.enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 || v.u32Width < 2 || v.u32Height < 2 || v.u32Width % 2 ||
        v.u32Height % 2 || v.u32Width > gr.attr.u32MaxW || v.u32Height > gr.attr.u32MaxH || v.u32Stride[0] < v.u32Width ||
        v.u32Stride[1] < v.u32Width)
        return done(j.str("fault", "frame"), HI_ERR_VPSS_ILLEGAL_PARAM);
    // Both planes inside one block of the frame's pool, a block somebody holds.
    auto pool = w.pools.count(f->u32PoolId) ? w.pools[f->u32PoolId] : nullptr;
    BlockRef b;
    if (pool) {
        // The luma plane spans stride0 times height and the chroma plane spans stride1 times half
        // the height.
        const uint64_t start = v.u64PhyAddr[0], end0 = start + static_cast<uint64_t>(v.u32Stride[0]) * v.u32Height;
        const uint64_t cStart = v.u64PhyAddr[1], cEnd = cStart + static_cast<uint64_t>(v.u32Stride[1]) * (v.u32Height / 2);
        if (start >= pool->phys && start < pool->phys + pool->blkSize * pool->count) {
            // The block index comes from the luma start. Example: a start at pool base plus 2.5
            // block sizes is block 2, which spans base+2B to base+3B.
            const uint32_t idx = static_cast<uint32_t>((start - pool->phys) / pool->blkSize);
            const uint64_t bs = pool->phys + pool->blkSize * idx, be = bs + pool->blkSize;
            // A block with no references is not considered held.
            if (end0 <= be && cStart >= bs && cEnd <= be && pool->refs[idx] > 0) b = {pool->id, idx};
        }
    }
    if (!b.valid()) return done(j.str("fault", "outside the pool"), HI_ERR_VPSS_ILLEGAL_PARAM);
    // Unlike the internal input path, a full queue here is reported to the sender as BUSY, with
    // the drop counted.
    if (out().vpssBusy[g] || gr.input.size() >= static_cast<size_t>(kVpssQueue)) {
        ++gr.inputDropped;
        return done(j, HI_ERR_VPSS_BUSY);
    }
    auto fr = std::make_shared<Frame>();
    fr->id = w.nextFrameId++;
    fr->pipe = -1;
    fr->channel = true;
    fr->pulse = v.u32TimeRef;
    fr->block = b;
    fr->info = *f;
    refBlockLocked(b);  // the sender releases its block right after the call
    ++gr.received;
    gr.input.push_back(fr);
    out().vpssWake[g].notify_one();
    w.cv.notify_all();
    return done(j, HI_SUCCESS);
}

// Physical channels only. Ratio crops are bounded by 1000 and absolute crops by the group maximum,
// with a non-zero size. The crop may change while the channel is enabled and applies from the next
// processed frame. Example: ratio x 600 with width 500 ends at 1100 and is rejected.
HI_S32 HI_MPI_VPSS_SetChnCrop(VPSS_GRP g, VPSS_CHN c, const VPSS_CROP_INFO_S *ci) {
    ensureStarted();
    Jline j = call("HI_MPI_VPSS_SetChnCrop", g);
    j.num("chn", c);
    HI_S32 rc;
    if (failFires("VPSS_SetChnCrop", g, &rc)) return done(j, rc);
    if (ci == nullptr) return done(j, HI_ERR_VPSS_NULL_PTR);
    if (!grpOk(g)) return done(j, HI_ERR_VPSS_INVALID_DEVID);
    if (c < 0 || c >= VPSS_MAX_PHY_CHN_NUM) return done(j, HI_ERR_VPSS_INVALID_CHNID);
    const RECT_S &r = ci->stCropRect;
    j.num("enable", ci->bEnable).num("coord", ci->enCropCoordinate).num("x", r.s32X).num("y", r.s32Y).num("w", r.u32Width).num("h", r.u32Height);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if ((rc = grpState(g)) != HI_SUCCESS) return done(j, rc);
    const VpssGrp &gr = out().grp[g];
    const int64_t limW = ci->enCropCoordinate == VPSS_CROP_RATIO_COOR ? 1000 : gr.attr.u32MaxW;
    const int64_t limH = ci->enCropCoordinate == VPSS_CROP_RATIO_COOR ? 1000 : gr.attr.u32MaxH;
    if ((ci->enCropCoordinate != VPSS_CROP_RATIO_COOR && ci->enCropCoordinate != VPSS_CROP_ABS_COOR) || r.u32Width == 0 ||
        r.u32Height == 0 || r.s32X < 0 || r.s32Y < 0 || r.s32X + static_cast<int64_t>(r.u32Width) > limW ||
        r.s32Y + static_cast<int64_t>(r.u32Height) > limH)
        return done(j, HI_ERR_VPSS_ILLEGAL_PARAM);
    out().grp[g].chn[c].crop = *ci;
    return done(j, HI_SUCCESS);
}

}  // extern "C"

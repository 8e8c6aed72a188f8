// VI: devices, pipes and channel 0; dump and channel queues, frame fetches and releases, status.
#include <algorithm>
#include <functional>
#include <vector>
#include <cstring>

#include "hisi_core.h"

using namespace zelhisi;

namespace zelhisi {

namespace {

// Starts the log line that each traced entry point hands to done() along with its result; idx
// holds the device or pipe number the call names.
Jline call(const char *op, int unit) { return std::move(Jline("call").str("op", op).num("idx", unit)); }

// The largest picture the sensor of the device gives in its mode 0; 0 x 0 for devices without one.
SIZE_S sensorOutput(int dev) {
    // Device 1 and any other device outside 0 and 2..6 get 0 x 0, so HI_MPI_VI_SetDevAttr rejects
    // every size for them: a width of at least 1 always exceeds 0.
    if (dev == 0) return {kRgbW, kRgbH};
    if (dev >= 2 && dev <= 6) return {kBandW, 1554};
    return {0, 0};
}

// Valid pipes run from 0 to VI_MAX_PIPE_NUM - 1; negative numbers fail here as well.
bool pipeOk(int p) { return p >= 0 && p < VI_MAX_PIPE_NUM; }

// A fetch blocked in its wait, under the world's lock: it still waits while its queue is empty, its
// pipe unchanged and its deadline ahead. One whose frame has come may not have run yet.
struct Waiter {
    // The queue the fetch waits on, either the pipe's dump queue or its channel queue.
    const std::deque<FramePtr> *q;
    // Deadline on the nowUsLocked() clock; UINT64_MAX for a fetch that waits with no timeout.
    uint64_t deadline;
    // The fetch's own generation test, which turns true once a stop, a channel disable or a
    // destroy has bumped the generation it took.
    const std::function<bool()> *gone;
};
// Each entry points at a Waiter on a fetching thread's stack, so it is pushed and erased within
// that fetch and is read only under the world's lock.
std::vector<const Waiter *> waiters;

// Fetch from a queue: the rules shared by the dump and the channel queues.
HI_S32 fetch(int pipe, bool channel, VIDEO_FRAME_INFO_S *out, HI_S32 ms, Jline &j) {
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    ViPipe &vp = w.pipe[pipe];
    // The channel queue also needs the channel enabled; the dump queue instead needs dump enabled
    // with a nonzero depth, which gives a different error.
    if (!vp.created || (channel && !vp.chnEnabled)) return HI_ERR_VI_UNEXIST;
    if (!channel && (!vp.dump.bEnable || vp.dump.u32Depth == 0)) return HI_ERR_VI_NOT_PERM;
    std::deque<FramePtr> &q = channel ? vp.chnQ : vp.dumpQ;
    // Snapshot of the generation: a stop, channel disable or destroy that happens during the wait
    // moves it, and the fetch then ends with HI_ERR_VI_UNEXIST.
    const uint64_t gen = channel ? vp.chnGeneration : vp.generation;
    // The timeout is in milliseconds; for example ms 40 at now 1,000,000 gives a deadline of
    // 1,040,000, and ms -1 means no deadline at all.
    const uint64_t deadline = ms < 0 ? UINT64_MAX : nowUsLocked() + static_cast<uint64_t>(ms) * 1000;
    const std::function<bool()> gone = [&] { return (channel ? vp.chnGeneration : vp.generation) != gen; };
    // ms 0 polls: there is no wait, and the result depends only on the queue's state right now.
    if (ms != 0) {
        ++w.fetchWaiters;
        const Waiter me{&q, deadline, &gone};
        // Registered so that viBlockedFetchersLocked can count this fetch; it is erased before me
        // leaves scope.
        waiters.push_back(&me);
        // Returns when the generation moves, a frame arrives or the deadline passes, whichever
        // happens first.
        waitUntilLocked(lk, deadline, [&] { return gone() || !q.empty(); });
        waiters.erase(std::find(waiters.begin(), waiters.end(), &me));
        --w.fetchWaiters;
    }
    // Checked before the queue, so a stop that races with a frame arriving yields
    // HI_ERR_VI_UNEXIST rather than the frame.
    if (gone()) return HI_ERR_VI_UNEXIST;
    // Reached on a poll of an empty queue, or on a timeout with nothing queued.
    if (q.empty()) return HI_ERR_VI_BUF_EMPTY;
    FramePtr f = q.front();
    q.pop_front();
    // Keyed by frame id; release() finds the frame here, and destroyPipeLocked moves whatever is
    // still held into the orphans.
    vp.held[f->id] = f;  // the queue's reference becomes the user's
    ++w.counters[pipe].fetched;
    // Pixels wait for a mapping or the output side: a frame fetched and released unseen (the grab
    // thread's discards) costs none.
    *out = f->info;
    j.num("frame", static_cast<long long>(f->id)).num("pulse", static_cast<long long>(f->pulse));
    return HI_SUCCESS;
}

HI_S32 release(int pipe, const VIDEO_FRAME_INFO_S *fr, Jline &j) {
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    // The caller's frame is identified by the id in u64PrivateData, and the address of plane 0
    // must also match, so a stale or altered struct matches nothing.
    const uint64_t id = fr->stVFrame.u64PrivateData;
    j.num("frame", static_cast<long long>(id));
    ViPipe &vp = w.pipe[pipe];
    auto it = vp.held.find(id);
    // Once released, the id leaves held, so a second release of the same frame falls through to
    // HI_ERR_VI_ILLEGAL_PARAM.
    if (it != vp.held.end() && it->second->info.stVFrame.u64PhyAddr[0] == fr->stVFrame.u64PhyAddr[0]) {
        unrefBlockLocked(it->second->block);
        vp.held.erase(it);
        ++w.counters[pipe].released;
        return HI_SUCCESS;
    }
    // Orphans are frames that were held when their pipe was destroyed; the pipe number must still
    // match the one the frame came from.
    auto o = w.orphans.find(id);
    if (o != w.orphans.end() && o->second->pipe == pipe &&
        o->second->info.stVFrame.u64PhyAddr[0] == fr->stVFrame.u64PhyAddr[0]) {
        // Its pipe is gone: the reference still goes.
        unrefBlockLocked(o->second->block);
        w.orphans.erase(o);
        // The block is unreferenced and the orphan entry removed, yet the caller is told the pipe
        // no longer exists and the released counter is left unchanged.
        return HI_ERR_VI_UNEXIST;
    }
    j.str("fault", "not a held frame of this pipe");
    return HI_ERR_VI_ILLEGAL_PARAM;
}

// Called with the world's lock held; each queued frame gives up its block reference before the
// queue is emptied.
void dropQueue(std::deque<FramePtr> &q) {
    for (const FramePtr &f : q) unrefBlockLocked(f->block);
    q.clear();
}

}  // namespace

// Fetches that still wait for a frame (the world's lock held).
int viBlockedFetchersLocked() {
    const uint64_t now = nowUsLocked();
    int n = 0;
    // Uses the same three conditions as the wait in fetch, so a waiter whose frame has already
    // arrived, or whose deadline or generation has ended its wait, is not counted even if its
    // thread has not run yet.
    for (const Waiter *x : waiters) n += x->q->empty() && now < x->deadline && !(*x->gone)() ? 1 : 0;
    return n;
}

void destroyPipeLocked(int p) {
    World &w = world();
    ViPipe &vp = w.pipe[p];
    // Frames still queued belong to no one, so their block references go now.
    dropQueue(vp.dumpQ);
    dropQueue(vp.chnQ);
    // Frames the user holds stay valid: as orphans, a later release still drops their references.
    for (auto &[id, f] : vp.held) w.orphans[id] = f;
    vp.held.clear();
    // Both generations are saved one higher before the reset, so a fetch blocked on the old pipe
    // sees gone() turn true; for example, generation 3 becomes 4 in the fresh pipe, not 0.
    const uint64_t gen = vp.generation + 1, cgen = vp.chnGeneration + 1;
    vp = ViPipe{};
    vp.generation = gen;
    vp.chnGeneration = cgen;
    for (int d = 0; d < VI_MAX_DEV_NUM; ++d)
        if (w.dev[d].boundPipe == p) w.dev[d].boundPipe = -1;
    // Only a stop marked UntilRestart is cleared, and only for pipes below kPipes, the size of
    // sensorStop.
    if (p < kPipes && w.sensorStop[p] == World::Stop::UntilRestart) w.sensorStop[p] = World::Stop::None;
    // Wakes blocked fetches so they see the new generations.
    w.cv.notify_all();
}

}  // namespace zelhisi

extern "C" {

HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV dev, const VI_DEV_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_SetDevAttr", dev);
    HI_S32 rc;
    // When failFires reports true, the code it stored in rc is returned before any argument check.
    if (failFires("VI_SetDevAttr", dev, &rc)) return done(j, rc);
    if (dev < 0 || dev >= VI_MAX_DEV_NUM) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (a == nullptr) return done(j, HI_ERR_VI_NULL_PTR);
    const SIZE_S out = sensorOutput(dev);
    // Only MIPI RGB input is accepted, with a size from 1 x 1 up to the sensor's output from
    // sensorOutput.
    if (a->enIntfMode != VI_MODE_MIPI || a->enInputDataType != VI_DATA_TYPE_RGB || a->stSize.u32Width == 0 ||
        a->stSize.u32Height == 0 || a->stSize.u32Width > out.u32Width || a->stSize.u32Height > out.u32Height)
        return done(j, HI_ERR_VI_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.sysInit) return done(j, HI_ERR_VI_NOTREADY);
    // Attributes are fixed while the device is enabled; disable it first to change them.
    if (w.dev[dev].enabled) return done(j, HI_ERR_VI_NOT_PERM);
    w.dev[dev].attr = *a;
    w.dev[dev].attrSet = true;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetDevAttr(VI_DEV dev, VI_DEV_ATTR_S *a) {
    ensureStarted();
    if (dev < 0 || dev >= VI_MAX_DEV_NUM) return HI_ERR_VI_INVALID_DEVID;
    if (a == nullptr) return HI_ERR_VI_NULL_PTR;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    // Unlike the setters, this call writes no log line and does not consult failFires.
    if (!w.dev[dev].attrSet) return HI_ERR_VI_NOT_CONFIG;
    *a = w.dev[dev].attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_EnableDev(VI_DEV dev) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_EnableDev", dev);
    HI_S32 rc;
    if (failFires("VI_EnableDev", dev, &rc)) return done(j, rc);
    if (dev < 0 || dev >= VI_MAX_DEV_NUM) return done(j, HI_ERR_VI_INVALID_DEVID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.dev[dev].attrSet) return done(j, HI_ERR_VI_NOT_CONFIG);
    // A repeated enable still succeeds; the log line just notes that nothing changed.
    if (w.dev[dev].enabled) j.str("note", "no-op");
    w.dev[dev].enabled = true;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableDev(VI_DEV dev) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_DisableDev", dev);
    HI_S32 rc;
    if (failFires("VI_DisableDev", dev, &rc)) return done(j, rc);
    if (dev < 0 || dev >= VI_MAX_DEV_NUM) return done(j, HI_ERR_VI_INVALID_DEVID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    ViDev &d = w.dev[dev];
    // A device whose bound pipe still exists cannot be disabled; destroy the pipe first.
    if (d.boundPipe >= 0 && w.pipe[d.boundPipe].created) return done(j, HI_ERR_VI_NOT_PERM);
    if (!d.enabled) j.str("note", "no-op");
    d.enabled = false;
    // Disabling also drops the binding, so the device must be bound again after it is re-enabled.
    d.boundPipe = -1;
    w.cv.notify_all();
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetDevBindPipe(VI_DEV dev, const VI_DEV_BIND_PIPE_S *b) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_SetDevBindPipe", dev);
    HI_S32 rc;
    if (failFires("VI_SetDevBindPipe", dev, &rc)) return done(j, rc);
    if (dev < 0 || dev >= VI_MAX_DEV_NUM) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (b == nullptr) return done(j, HI_ERR_VI_NULL_PTR);
    // Exactly one pipe per device is accepted.
    if (b->u32Num != 1 || !pipeOk(b->PipeId[0])) return done(j, HI_ERR_VI_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.dev[dev].enabled) return done(j, HI_ERR_VI_NOT_PERM);
    // A pipe belongs to at most one device; binding the same device again just replaces its pipe.
    for (int d = 0; d < VI_MAX_DEV_NUM; ++d)
        if (d != dev && w.dev[d].boundPipe == b->PipeId[0]) return done(j, HI_ERR_VI_EXIST);
    w.dev[dev].boundPipe = b->PipeId[0];
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_CreatePipe(VI_PIPE p, const VI_PIPE_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_CreatePipe", p);
    HI_S32 rc;
    if (failFires("VI_CreatePipe", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (a == nullptr) return done(j, HI_ERR_VI_NULL_PTR);
    if (a->enPixFmt != PIXEL_FORMAT_RGB_BAYER_12BPP && a->enPixFmt != PIXEL_FORMAT_RGB_BAYER_16BPP)
        return done(j, HI_ERR_VI_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.pipe[p].created) return done(j, HI_ERR_VI_EXIST);
    // The pipe needs a device bound to it, and that device's attributes set its minimum size.
    int dev = -1;
    for (int d = 0; d < VI_MAX_DEV_NUM; ++d)
        if (w.dev[d].boundPipe == p) dev = d;
    if (dev < 0) return done(j, HI_ERR_VI_NOT_PERM);
    // The maximum size must cover the device's size, for example u32MaxW of at least 1920 for a
    // device set to 1920 wide.
    if (a->u32MaxW < w.dev[dev].attr.stSize.u32Width || a->u32MaxH < w.dev[dev].attr.stSize.u32Height)
        return done(j, HI_ERR_VI_ILLEGAL_PARAM);
    w.pipe[p].created = true;
    w.pipe[p].attr = *a;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DestroyPipe(VI_PIPE p) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_DestroyPipe", p);
    HI_S32 rc;
    if (failFires("VI_DestroyPipe", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.pipe[p].created) return done(j, HI_ERR_VI_UNEXIST);
    // A started pipe must be stopped before it can be destroyed.
    if (w.pipe[p].started) return done(j, HI_ERR_VI_NOT_PERM);
    // The binding is looked up before destroyPipeLocked clears it, so it can be restored
    // afterwards.
    const int dev = [&] {
        for (int d = 0; d < VI_MAX_DEV_NUM; ++d)
            if (w.dev[d].boundPipe == p) return d;
        return -1;
    }();
    destroyPipeLocked(p);
    if (dev >= 0) w.dev[dev].boundPipe = p;  // the device binding outlives the pipe
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_StartPipe(VI_PIPE p) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_StartPipe", p);
    HI_S32 rc;
    if (failFires("VI_StartPipe", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.pipe[p].created) return done(j, HI_ERR_VI_UNEXIST);
    // Starting an already started pipe succeeds again.
    w.pipe[p].started = true;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_StopPipe(VI_PIPE p) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_StopPipe", p);
    HI_S32 rc;
    if (failFires("VI_StopPipe", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    ViPipe &vp = w.pipe[p];
    if (!vp.created) return done(j, HI_ERR_VI_UNEXIST);
    vp.started = false;
    // The pipe stays created and its queues keep their frames; only the waits end.
    ++vp.generation;  // blocked fetches end
    ++vp.chnGeneration;
    w.cv.notify_all();
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetChnAttr(VI_PIPE p, VI_CHN c, const VI_CHN_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_SetChnAttr", p);
    HI_S32 rc;
    if (failFires("VI_SetChnAttr", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (c != 0) return done(j, HI_ERR_VI_INVALID_CHNID);
    if (a == nullptr) return done(j, HI_ERR_VI_NULL_PTR);
    // Depth is at most 8, the only accepted format is YVU semiplanar 4:2:0, and both dimensions
    // must be nonzero.
    if (a->u32Depth > 8 || a->enPixelFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 || a->stSize.u32Width == 0 ||
        a->stSize.u32Height == 0)
        return done(j, HI_ERR_VI_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    ViPipe &vp = w.pipe[p];
    if (!vp.created) return done(j, HI_ERR_VI_UNEXIST);
    // Channel attributes can change only while the channel is disabled.
    if (vp.chnEnabled) return done(j, HI_ERR_VI_NOT_PERM);
    vp.chn = *a;
    vp.chnAttr = true;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_EnableChn(VI_PIPE p, VI_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_EnableChn", p);
    HI_S32 rc;
    if (failFires("VI_EnableChn", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (c != 0) return done(j, HI_ERR_VI_INVALID_CHNID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    ViPipe &vp = w.pipe[p];
    if (!vp.created) return done(j, HI_ERR_VI_UNEXIST);
    if (!vp.chnAttr) return done(j, HI_ERR_VI_NOT_CONFIG);
    vp.chnEnabled = true;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_DisableChn(VI_PIPE p, VI_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_DisableChn", p);
    HI_S32 rc;
    if (failFires("VI_DisableChn", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (c != 0) return done(j, HI_ERR_VI_INVALID_CHNID);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    ViPipe &vp = w.pipe[p];
    if (!vp.created) return done(j, HI_ERR_VI_UNEXIST);
    vp.chnEnabled = false;
    // Queued channel frames are dropped and the frame-rate window is cleared; frames the user
    // holds stay held.
    dropQueue(vp.chnQ);
    vp.chnTimes.clear();
    // Ends any channel fetch blocked on this pipe.
    ++vp.chnGeneration;
    w.cv.notify_all();
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_SetPipeDumpAttr(VI_PIPE p, const VI_DUMP_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_SetPipeDumpAttr", p);
    HI_S32 rc;
    if (failFires("VI_SetPipeDumpAttr", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (a == nullptr) return done(j, HI_ERR_VI_NULL_PTR);
    if (a->u32Depth > 8) return done(j, HI_ERR_VI_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    ViPipe &vp = w.pipe[p];
    if (!vp.created) return done(j, HI_ERR_VI_UNEXIST);
    vp.dump = *a;
    // Turning dump off empties the queue.
    if (!a->bEnable) dropQueue(vp.dumpQ);
    // Lowering the depth trims the oldest frames first; for example, 5 queued with a new depth of
    // 2 drops the 3 at the front.
    while (vp.dumpQ.size() > a->u32Depth) {
        unrefBlockLocked(vp.dumpQ.front()->block);
        vp.dumpQ.pop_front();
    }
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VI_GetPipeFrame(VI_PIPE p, VIDEO_FRAME_INFO_S *f, HI_S32 ms) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_GetPipeFrame", p);
    j.num("ms", ms);
    HI_S32 rc;
    if (failFires("VI_GetPipeFrame", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (f == nullptr) return done(j, HI_ERR_VI_NULL_PTR);
    // ms -1 waits without limit, 0 polls, and a positive value waits that many milliseconds.
    if (ms < -1) return done(j, HI_ERR_VI_ILLEGAL_PARAM);
    return done(j, fetch(p, false, f, ms, j));
}

HI_S32 HI_MPI_VI_ReleasePipeFrame(VI_PIPE p, const VIDEO_FRAME_INFO_S *f) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_ReleasePipeFrame", p);
    HI_S32 rc;
    if (failFires("VI_ReleasePipeFrame", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (f == nullptr) return done(j, HI_ERR_VI_NULL_PTR);
    // Dump and channel frames share one held map, so either release call accepts a frame from
    // either queue of the pipe.
    return done(j, release(p, f, j));
}

HI_S32 HI_MPI_VI_GetChnFrame(VI_PIPE p, VI_CHN c, VIDEO_FRAME_INFO_S *f, HI_S32 ms) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_GetChnFrame", p);
    j.num("ms", ms);
    HI_S32 rc;
    if (failFires("VI_GetChnFrame", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (c != 0) return done(j, HI_ERR_VI_INVALID_CHNID);
    if (f == nullptr) return done(j, HI_ERR_VI_NULL_PTR);
    if (ms < -1) return done(j, HI_ERR_VI_ILLEGAL_PARAM);
    return done(j, fetch(p, true, f, ms, j));
}

HI_S32 HI_MPI_VI_ReleaseChnFrame(VI_PIPE p, VI_CHN c, const VIDEO_FRAME_INFO_S *f) {
    ensureStarted();
    Jline j = call("HI_MPI_VI_ReleaseChnFrame", p);
    HI_S32 rc;
    if (failFires("VI_ReleaseChnFrame", p, &rc)) return done(j, rc);
    if (!pipeOk(p)) return done(j, HI_ERR_VI_INVALID_DEVID);
    if (c != 0) return done(j, HI_ERR_VI_INVALID_CHNID);
    if (f == nullptr) return done(j, HI_ERR_VI_NULL_PTR);
    return done(j, release(p, f, j));
}

HI_S32 HI_MPI_VI_QueryChnStatus(VI_PIPE p, VI_CHN c, VI_CHN_STATUS_S *s) {
    ensureStarted();
    HI_S32 rc;
    if (failFires("VI_QueryChnStatus", p, &rc)) return rc;
    if (!pipeOk(p)) return HI_ERR_VI_INVALID_DEVID;
    if (c != 0) return HI_ERR_VI_INVALID_CHNID;
    if (s == nullptr) return HI_ERR_VI_NULL_PTR;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    ViPipe &vp = w.pipe[p];
    if (!vp.created || !vp.chnEnabled) return HI_ERR_VI_UNEXIST;
    const uint64_t now = nowUsLocked();
    uint32_t n = 0;
    // Counts channel frame times within the last second: at now 5,000,000, t from 4,000,001
    // through 5,000,000 counts.
    for (uint64_t t : vp.chnTimes)
        if (t <= now && t + 1000000 > now) ++n;
    *s = VI_CHN_STATUS_S{};
    s->bEnable = HI_TRUE;
    s->u32FrameRate = n;
    s->u32LostFrame = vp.lost;
    s->u32VbFail = vp.vbFail;
    s->stSize = vp.chn.stSize;
    return HI_SUCCESS;
}

}  // extern "C"

// The simulated FPV camera: a frame clock on its own thread (or frames stepped by a test), and for each
// frame its way through the binds. Pictures are rendered and encoded outside the media lock, into
// stream buffers reserved under it.
#include "fpv_camera.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fpv_source.h"
#include "media.h"
#include "rk_sim.h"

namespace zelrk {

namespace {

// One deadline for all retries of a stepped frame; after it the frame goes on and each still-full
// encoder drops it as no-buffer.
constexpr auto kStepBufferWait = std::chrono::seconds(2);
struct Picture {
    uint32_t w = 0, h = 0;
    bool mirror = false, flip = false;
    std::vector<uint8_t> nv12;
};

// One encoder's claim on a stream buffer for the current frame: reserved under the media lock,
// encoded outside it, queued or freed under it again; buf indexes chn->bufs and picture indexes
// cam.pictures.
struct Target {
    std::shared_ptr<VencChnState> chn;
    int buf = -1;
    size_t picture = 0;
    uint32_t len = 0;
    VENC_DATA_TYPE_E type = VENC_DATA_JPEG_PIC;
    const char *drop = nullptr;  // why the encoded picture was not queued
    // hash covers the whole encoded picture; tailHash only a JPEG's bytes from its first 0xFF 0xDB
    // marker on, and stays 0 for H.264.
    uint64_t hash = 0, tailHash = 0;
};

// m guards the clock fields from running to skipped and the condition variable; produce serialises
// produceFrame and with it source, reloadSource, pictures and lastLoss.
struct Camera {
    std::mutex m;
    std::condition_variable cv;
    std::thread thread;
    bool running = false;
    bool stop = false;
    bool paused = false;
    // Set by pause and settings calls to wake the clock thread, which clears it.
    bool changed = false;
    uint64_t next = 0;
    uint64_t produced = 0;
    uint64_t skipped = 0;

    // Held while a frame is produced: the clock thread and stepping tests take turns.
    std::mutex produce;
    std::unique_ptr<FrameSource> source;
    // When true, the next produced frame rebuilds the source from the settings.
    bool reloadSource = true;
    std::vector<Picture> pictures;
    // Loss of the previous frame, so only changes of the flow are journaled.
    std::string lastLoss;
};

Camera &camera() {
    // Never destroyed: its threads may still run while the process exits.
    static Camera &c = *new Camera;
    return c;
}

bool sameChn(const MPP_CHN_S &a, const MPP_CHN_S &b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// Picture index of the size and orientation, added when new.
size_t pictureFor(Camera &cam, size_t used, uint32_t w, uint32_t h, bool mirror, bool flip) {
    // Only the first `used` entries belong to this frame; later ones are leftovers of earlier
    // frames, reused with their buffers. With used 1 holding 1280x720 and a request for 640x360
    // mirrored, slot 1 is taken and 1 returned.
    for (size_t i = 0; i < used; ++i) {
        const Picture &p = cam.pictures[i];
        if (p.w == w && p.h == h && p.mirror == mirror && p.flip == flip) return i;
    }
    if (cam.pictures.size() <= used) cam.pictures.emplace_back();
    Picture &p = cam.pictures[used];
    p.w = w;
    p.h = h;
    p.mirror = mirror;
    p.flip = flip;
    return used;
}

struct Flow {
    std::vector<std::pair<std::shared_ptr<VencChnState>, size_t>> encoders;  // with the picture each takes
    size_t pictures = 0;
    std::string loss;  // the first link missing, or empty
};

// Follows the binds of frame n from the camera's VI channel. Caller holds the media lock.
Flow followFrame(Media &md, Camera &cam, uint64_t n) {
    Flow f;
    if (md.cameraPipe < 0) return f.loss = "vi-disabled", f;
    const ViChnState &vc = md.viChn[md.cameraPipe][md.cameraChn];
    const FRAME_RATE_CTRL_S &fr = vc.attr.stFrameRate;
    // Keeps frame n only when floor((n+1)·dst/src) grows past floor(n·dst/src): with 60 to 30,
    // frame 0 gives 0 and 0 and is dropped, frame 1 gives 1 and 0 and is kept; a dropped frame
    // returns with no loss.
    if (fr.s32SrcFrameRate > 0 && fr.s32DstFrameRate > 0 &&
        (n + 1) * fr.s32DstFrameRate / fr.s32SrcFrameRate == n * fr.s32DstFrameRate / fr.s32SrcFrameRate)
        return f;  // not among the frames the channel keeps
    int dev = -1;
    for (int d = 0; d < kViDevs; ++d)
        if (md.dev[d].enabled && md.dev[d].pipe == md.cameraPipe) dev = d;
    if (dev < 0) return f.loss = "vi-no-device", f;
    const MPP_CHN_S viSrc{RK_ID_VI, dev, md.cameraChn};
    auto addEncoder = [&](int chn, uint32_t w, uint32_t h, bool mirror, bool flip) {
        const size_t p = pictureFor(cam, f.pictures, w, h, mirror, flip);
        if (p == f.pictures) ++f.pictures;
        // md.venc[chn] may be empty; produceFrame skips those entries.
        f.encoders.emplace_back(md.venc[chn], p);
    };
    bool bound = false;
    for (const Bind &b : md.binds) {
        if (!sameChn(b.src, viSrc)) continue;
        bound = true;
        if (b.dst.enModId == RK_ID_VENC) {
            // A direct bind takes the VI channel's own size, neither mirrored nor flipped.
            addEncoder(b.dst.s32ChnId, vc.attr.stSize.u32Width, vc.attr.stSize.u32Height, false, false);
        } else if (b.dst.enModId == RK_ID_VO) {
            md.layer[b.dst.s32ChnId].frames++;
        } else {
            // Any other destination is treated as a VPSS group, chosen by the bind's device id.
            VpssGrpState &g = md.grp[b.dst.s32DevId];
            if (!g.created || !g.started) {
                // The loss is recorded but other binds are still followed, and the later
                // venc-unbound check keeps it.
                f.loss = "vpss-not-started";
                continue;
            }
            for (int c = 0; c < kVpssChns; ++c) {
                VpssChnState &ch = g.chn[c];
                if (!ch.enabled) continue;
                ch.frames++;
                const MPP_CHN_S vpssSrc{RK_ID_VPSS, b.dst.s32DevId, c};
                for (const Bind &vb : md.binds) {
                    if (!sameChn(vb.src, vpssSrc)) continue;
                    if (vb.dst.enModId == RK_ID_VO) md.layer[vb.dst.s32ChnId].frames++;
                    else if (vb.dst.enModId == RK_ID_VENC)
                        addEncoder(vb.dst.s32ChnId, ch.attr.u32Width, ch.attr.u32Height, ch.attr.bMirror != 0,
                                   ch.attr.bFlip != 0);
                }
            }
        }
    }
    // vi-unbound when no bind leaves the VI channel; venc-unbound only when no encoder is reached
    // and no earlier loss was set.
    if (!bound) f.loss = "vi-unbound";
    else if (f.encoders.empty() && f.loss.empty()) f.loss = "venc-unbound";
    return f;
}

// Compared by pointer in produceFrame, so only this return of refusal counts as a full encoder.
constexpr const char *kNoBuffer = "no-buffer";

// Why the channel cannot take a picture of w x h now, or NULL when a buffer is free.
const char *refusal(const VencChnState &c, const Picture &p) {
    // The order of the checks decides the reason journaled; a remaining of 0 counts as not
    // receiving.
    if (!c.receiving || c.remaining == 0) return "not-receiving";
    if (encoderStalled(c.chn)) return "stalled";
    // Picture and channel size must match exactly: a 640x360 VPSS output bound to a 1280x720
    // channel is refused.
    if (p.w != c.attr.stVencAttr.u32PicWidth || p.h != c.attr.stVencAttr.u32PicHeight) return "size";
    for (const StreamBuf &b : c.bufs)
        if (b.state == StreamBuf::State::Free) return nullptr;
    return kNoBuffer;
}

uint64_t tailHash(const uint8_t *d, uint32_t len) {
    for (uint32_t i = 0; i + 1 < len; ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xDB) return fnv1a(d + i, len - i);
    return 0;
}

// Encoded output for short acceptance runs: H.264 appended to one file, one file per JPEG picture.
void dumpStream(const std::string &dir, const VencChnState &c, const uint8_t *data, uint32_t len, uint64_t frame) {
    char path[512];
    const bool avc = c.attr.stVencAttr.enType == RK_VIDEO_ID_AVC;
    // H.264 goes to one appended file per channel; JPEG to one file per frame, frame 42 of channel
    // 1 being venc1_000042.jpg.
    if (avc) snprintf(path, sizeof path, "%s/venc%d.h264", dir.c_str(), c.chn);
    else snprintf(path, sizeof path, "%s/venc%d_%06llu.jpg", dir.c_str(), c.chn, static_cast<unsigned long long>(frame));
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (avc ? O_APPEND : O_TRUNC), 0644);
    // A failed open or short write is only journaled; the picture is still queued.
    if (fd < 0 || write(fd, data, len) != static_cast<ssize_t>(len)) Jline("dump").str("error", path).commit();
    if (fd >= 0) close(fd);
}

void produceFrame(Camera &cam, uint64_t n, int64_t pts, bool waitForBuffers) {
    // Frames of the clock thread and of stepping tests take turns here, so source and pictures are
    // used by one frame at a time.
    std::lock_guard<std::mutex> produceLock(cam.produce);
    // One settings snapshot for the whole frame.
    const Settings s = settings();
    if (cam.reloadSource) {
        std::string err;
        // An unset or empty source directory falls back to the pattern; its error is journaled
        // first.
        cam.source = s.sourceDir.empty() ? nullptr : makeDirSource(s.sourceDir, s.stamp, &err);
        if (!err.empty()) Jline("source").str("error", err).commit();
        if (!cam.source) cam.source = makePatternSource(s.motion);
        cam.reloadSource = false;
    }
    // Journaled for every frame number produced, including frames the flow then drops.
    Jline("vi.frame").unum("n", n).num("pts", pts).commit();

    Media &md = media();
    std::vector<Target> targets;
    Flow flow;
    {
        std::unique_lock<std::mutex> lk(md.m);
        const auto deadline = std::chrono::steady_clock::now() + kStepBufferWait;
        // A stepped frame waits for the consumer to free a buffer, so every frame a test asks for arrives.
        for (;;) {
            // The flow is followed again after each wake, as binds and channels may have changed
            // meanwhile.
            flow = followFrame(md, cam, n);
            bool full = false;
            for (const auto &[c, p] : flow.encoders)
                full = full || (c && refusal(*c, cam.pictures[p]) == kNoBuffer);
            // Clock frames never wait; a stepped frame waits on md.cv only while some encoder
            // lacks just a free buffer, and stops at the deadline.
            if (!waitForBuffers || !full || md.cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
        }
        if (flow.loss != cam.lastLoss)
            Jline(flow.loss.empty() ? "flow.resume" : "flow.stop").unum("frame", n).str("at", flow.loss).commit();
        cam.lastLoss = flow.loss;
        for (const auto &[c, p] : flow.encoders) {
            if (!c) continue;
            // A refused encoder gets no buffer and no picture.
            if (const char *why = refusal(*c, cam.pictures[p])) {
                Jline("venc.drop").num("chn", c->chn).unum("frame", n).str("reason", why).commit();
                continue;
            }
            // buf starts at 0 and is advanced to the first free buffer, which refusal has just
            // found.
            Target t{c, 0, p};
            while (c->bufs[t.buf].state != StreamBuf::State::Free) ++t.buf;
            StreamBuf &b = c->bufs[t.buf];
            // Encoding keeps the buffer from being claimed again while the lock is released.
            b.state = StreamBuf::State::Encoding;
            // Buffer memory is allocated at u32BufSize on the buffer's first use.
            if (!b.mem) b.mem = std::make_unique<uint8_t[]>(c->attr.stVencAttr.u32BufSize);
            targets.push_back(std::move(t));
        }
    }

    // Each picture is rendered at most once, and only when some reserved target takes it.
    for (size_t i = 0; i < flow.pictures; ++i) {
        bool wanted = false;
        for (const Target &t : targets) wanted = wanted || t.picture == i;
        if (!wanted) continue;
        Picture &p = cam.pictures[i];
        // NV12 needs w·h·3/2 bytes: 1280x720 gives 921600 of luma then 460800 of chroma.
        p.nv12.resize(static_cast<size_t>(p.w) * p.h * 3 / 2);
        cam.source->render(n, p.w, p.h, p.nv12.data(), p.nv12.data() + static_cast<size_t>(p.w) * p.h, p.mirror, p.flip);
    }
    for (Target &t : targets) {
        const Picture &p = cam.pictures[t.picture];
        const Nv12View view{p.w, p.h, p.nv12.data(), p.nv12.data() + static_cast<size_t>(p.w) * p.h};
        StreamBuf &b = t.chn->bufs[t.buf];
        // takeOversize may preset tooLarge; the encoders only ever set it, so a preset picture is
        // dropped as too-large whatever its length.
        bool tooLarge = takeOversize(t.chn->chn);
        const uint32_t cap = t.chn->attr.stVencAttr.u32BufSize;
        t.len = t.chn->enc->encode(view, b.mem.get(), cap, &t.type, &tooLarge);
        if (tooLarge) {
            t.drop = "too-large";
            // The next picture becomes IDR so the stream after the gap still decodes.
            t.chn->enc->forceIdr();
        } else if (t.len == 0) {
            t.drop = "encode-failed";
        } else {
            t.hash = fnv1a(b.mem.get(), t.len);
            if (t.type == VENC_DATA_JPEG_PIC) t.tailHash = tailHash(b.mem.get(), t.len);
            // Still ours: nobody sees the buffer before it is queued.
            if (!s.dumpDir.empty()) dumpStream(s.dumpDir, *t.chn, b.mem.get(), t.len, n);
        }
    }

    {
        std::lock_guard<std::mutex> lk(md.m);
        for (Target &t : targets) {
            VencChnState &c = *t.chn;
            StreamBuf &b = c.bufs[t.buf];
            // The channel was replaced or destroyed during encoding: its old state is left alone.
            if (md.venc[c.chn] != t.chn) continue;  // destroyed meanwhile
            if (t.drop != nullptr) {
                b.state = StreamBuf::State::Free;
                Jline("venc.drop").num("chn", c.chn).unum("frame", n).str("reason", t.drop).commit();
                continue;
            }
            b.state = StreamBuf::State::Queued;
            b.len = t.len;
            b.hash = t.hash;
            b.pts = static_cast<uint64_t>(pts);
            b.frame = n;
            b.type = t.type;
            // seq counts only queued pictures of the channel.
            b.seq = c.seq++;
            const uint32_t cap = c.attr.stVencAttr.u32BufSize;
            // Guard bytes follow the data, cut at cap: with len equal to cap minus 3, only 3 are
            // written.
            for (uint32_t i = 0; i < kGuardBytes && t.len + i < cap; ++i) b.mem[t.len + i] = guardByte(i);
            // Stops at 0, after which refusal reports not-receiving.
            if (c.remaining > 0) c.remaining--;
            c.queue.push_back(t.buf);
            Jline out("venc.out");
            out.num("chn", c.chn).unum("seq", b.seq).unum("frame", n).num("pts", pts).unum("len", t.len).num("type", t.type);
            out.unum("hash", t.hash);
            if (t.type == VENC_DATA_JPEG_PIC) out.unum("tail_hash", t.tailHash);
            out.commit();
        }
        // Wakes every waiter on md.cv, stepped frames waiting for buffers among them.
        md.cv.notify_all();
    }
    std::lock_guard<std::mutex> lk(cam.m);
    // Counted for every frame, including those that reached no encoder.
    cam.produced++;
}

void clockLoop() {
    pthread_setname_np(pthread_self(), "sim-fpv-camera");
    Camera &cam = camera();
    std::unique_lock<std::mutex> lk(cam.m);
    int64_t last = monoUs();  // time of the last tick; the first frame comes one period after enable
    auto woken = [&] { return cam.stop || cam.changed; };
    while (!cam.stop) {
        const Settings s = settings();
        // Paused or in step mode, the clock sleeps until woken, then restarts timing so the next
        // tick is a full period later.
        if (cam.paused || s.stepMode) {
            cam.cv.wait(lk, woken);
            cam.changed = false;
            last = monoUs();
            continue;
        }
        // The period in microseconds: 30 fps gives 33333.
        const auto period = static_cast<int64_t>(1e6 / s.fps);
        const int64_t due = last + period;
        const std::chrono::steady_clock::time_point at{std::chrono::microseconds(due)};
        // Woken by a change or stop: the loop restarts and takes the new settings from the same
        // last tick.
        if (cam.cv.wait_until(lk, at, woken)) {
            cam.changed = false;
            continue;
        }
        // A host that fell behind loses the frames it missed, as a real camera would.
        const int64_t missed = (monoUs() - due) / period;
        // Waking at due + 70000 with period 33333 gives missed 2: two frame numbers are skipped
        // and journaled.
        if (missed > 0) {
            Jline("vi.skip").unum("from", cam.next).unum("to", cam.next + missed - 1).commit();
            cam.next += static_cast<uint64_t>(missed);
            cam.skipped += static_cast<uint64_t>(missed);
        }
        // Ticks stay on the period grid, and the pts is the grid time, not the real wake time.
        last = due + missed * period;
        const uint64_t n = cam.next++;
        // cam.m is released while producing, so pause, statistics and stop are not held up by
        // encoding.
        lk.unlock();
        produceFrame(cam, n, last, false);
        lk.lock();
    }
}

}  // namespace

void cameraStart() {
    // Any running clock is stopped and joined before the counters are reset.
    cameraStop();
    Camera &cam = camera();
    std::lock_guard<std::mutex> lk(cam.m);
    cam.running = true;
    cam.stop = false;
    cam.paused = false;
    cam.changed = false;
    cam.next = 0;
    cam.produced = 0;
    cam.skipped = 0;
    cam.reloadSource = true;
    cam.lastLoss.clear();
    cam.thread = std::thread(clockLoop);
}

void cameraStop() {
    Camera &cam = camera();
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(cam.m);
        cam.stop = true;
        cam.running = false;
        // The thread is taken out under the lock and joined outside it, since the clock loop needs
        // cam.m to see stop; a frame in production finishes first.
        t = std::move(cam.thread);
        cam.cv.notify_all();
    }
    if (t.joinable()) t.join();
}

// Pause holds only the clock thread; stepFrames checks running alone.
void cameraPause(bool pause) {
    Camera &cam = camera();
    std::lock_guard<std::mutex> lk(cam.m);
    cam.paused = pause;
    cam.changed = true;
    cam.cv.notify_all();
    Jline(pause ? "vi.pause" : "vi.resume").unum("next", cam.next).commit();
}

void cameraSettingsChanged() {
    Camera &cam = camera();
    std::lock_guard<std::mutex> lk(cam.m);
    cam.changed = true;
    cam.reloadSource = true;
    cam.cv.notify_all();
}

// Frame numbers come from the same counter as the clock's; -1 only when the camera is stopped
// before the first frame, else the count made: stopped after 2 of 3, it returns 2.
int stepFrames(int k) {
    Camera &cam = camera();
    int done = 0;
    for (; done < k; ++done) {
        uint64_t n;
        {
            std::lock_guard<std::mutex> lk(cam.m);
            if (!cam.running) return done == 0 ? -1 : done;
            n = cam.next++;
        }
        produceFrame(cam, n, monoUs(), true);
    }
    return done;
}

FpvStats fpvStats() {
    Camera &cam = camera();
    std::lock_guard<std::mutex> lk(cam.m);
    return {cam.running, cam.next, cam.produced, cam.skipped};
}

}  // namespace zelrk

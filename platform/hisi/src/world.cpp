// The world between calls: slave-sync generators and sensor pulses on the media clock, the frame
// gate, raw frames into VB blocks, their delivery to the dump queues and the ISP.
#include <cstring>

#include "hisi_core.h"

namespace zelhisi {

namespace {

// Pulse k of a train comes at k * num / den ns after the shared epoch.
struct Train {
    // The period of a train is the fraction num/den in nanoseconds. A num of zero means there is
    // no train. num is 128 bits wide so that k * num cannot overflow in at().
    unsigned __int128 num = 0;
    uint64_t den = 1;
    bool enabled = false;  // a configured generator whose enable bits are clear pulses nowhere
    bool exists() const { return num != 0; }
    // Truncating division. With num 1000000000 and den 30, at(1) is 33333333 and at(3) is
    // 100000000.
    uint64_t at(uint64_t k) const { return static_cast<uint64_t>(k * num / den); }
    // Returns the smallest k whose pulse comes strictly after t. It starts from the estimate t *
    // den / num and corrects it both ways, because truncation in at() can put the estimate off by
    // one. Example with num 1e9 and den 30, t 33333333: the estimate is 0. at(0) and at(1) are
    // both at or before t, so k rises to 2, where at(2) is 66666666 and past t.
    uint64_t after(uint64_t t) const {
        uint64_t k = static_cast<uint64_t>((static_cast<unsigned __int128>(t) * den) / num);
        while (at(k) <= t) ++k;
        while (k > 1 && at(k - 1) > t) --k;
        return k;
    }
};

// The first case that applies sets the train: an explicit sensorRate for the pipe, then pipe 0
// when not in slave mode, then the pipe's sync generator. With no clock source, or a zero VsTime,
// it returns an empty train, and that pipe never pulses.
Train trainOf(World &w, int p) {
    Train t;
    if (w.sensorRate[p] > 0) {
        // sensorRate is kept to thousandths, so the period is 1e12 / (rate * 1000) ns. A rate of
        // 29.97 gives den 29970 and a period of 33366700 ns.
        t.num = 1000000000000ull;
        t.den = static_cast<uint64_t>(w.sensorRate[p] * 1000 + 0.5);
        t.enabled = true;
        return t;
    }
    int dev = zeldev::tk820ClockSource(p);
    if (p == 0 && !zeldev::tk820Sensor(0).slaveMode) {
        // Master mode: the IMX577 paces itself at 30 frames a second.
        t.num = 1000000000;
        t.den = 30;
        t.enabled = true;
        return t;
    }
    if (dev < 0) return t;
    const ISP_SLAVE_SNS_SYNC_S &a = w.gen[dev].attr;
    if (a.u32VsTime == 0) return t;
    // The period is VsTime generator cycles at that generator's clock. For example, VsTime 1000000
    // at 30000000 Hz gives 33333333 ns.
    t.num = static_cast<unsigned __int128>(a.u32VsTime) * 1000000000u;
    t.den = dev == 0 ? w.settings.gen0Hz : w.settings.gen1Hz;
    // A train with a period but without both enable bits still advances time; each of its pulses
    // is only counted as a "sync-disabled" drop.
    t.enabled = a.unCfg.stBits.bitHEnable && a.unCfg.stBits.bitVEnable;
    return t;
}

// Drops are counted per reason string. Each rejected pulse adds to exactly one reason, the first
// gate it fails.
void drop(World &w, int p, const char *why) { ++w.counters[p].dropped[why]; }

bool mipiMatches(const MipiDev &m, int p) {
    const img_rect_t &r = m.attr.img_rect;
    if (p == 0) return r.width == kRgbW && r.height == kRgbH;
    // Pipe 0 must match the RGB size exactly. Other pipes need the band width and a height from
    // kBandH to 1554 inclusive.
    return r.width == kBandW && r.height >= kBandH && r.height <= 1554;
}

// Timestamps count microseconds from the PTS base once one is set, else from system init, plus the
// base value. A time before the origin clamps to the base.
uint64_t ptsOf(World &w, uint64_t us) {
    const uint64_t from = w.ptsBaseSet ? w.ptsBaseAt : w.sysInitAt;
    return (us > from ? us - from : 0) + (w.ptsBaseSet ? w.ptsBase : 0);
}

void pulse(World &w, int p, uint64_t k, uint64_t tNs, bool enabled) {
    if (!enabled) return drop(w, p, "sync-disabled");
    // A timed stop ends at the first pulse at or after sensorStopUntilUs. That pulse then goes on
    // through the remaining gates.
    if (w.sensorStop[p] == World::Stop::UntilTime && tNs / 1000 >= w.sensorStopUntilUs[p]) w.sensorStop[p] = World::Stop::None;
    if (w.sensorStop[p] != World::Stop::None) return drop(w, p, "sensor-stop");
    const zeldev::Tk820SensorState st = zeldev::tk820Sensor(p);
    if (!st.clocked) return drop(w, p, "sensor-clock");
    if (st.inReset) return drop(w, p, "sensor-reset");
    if (!st.configured) return drop(w, p, "sensor-config");
    if (!st.outOfStandby) return drop(w, p, "sensor-standby");
    // The sensor makes this frame: its registers latch whatever happens downstream.
    const zeldev::Tk820Latched e = zeldev::tk820FrameStart(p);
    // The FPGA gate applies only to pipes other than 0, and only when the fpgaGate setting is on.
    if (p != 0 && w.settings.fpgaGate && !st.fpgaEnabled) return drop(w, p, "fpga");
    const MipiDev &m = w.mipi[p];
    if (!m.clock) return drop(w, p, "mipi-clock");
    if (m.reset) return drop(w, p, "mipi-reset");
    if (!m.attrs || !mipiMatches(m, p)) return drop(w, p, "mipi-attr");
    const ViDev &d = w.dev[p];
    if (!d.enabled || d.boundPipe != p) return drop(w, p, "vi-dev");
    ViPipe &vp = w.pipe[p];
    if (!vp.created || !vp.started) return drop(w, p, "vi-pipe");
    if (!w.sysInit || !w.vbInit) return drop(w, p, "sys");
    // dropFrames is spent only by pulses that pass every earlier gate, one per pulse.
    if (w.dropFrames[p] > 0) {
        --w.dropFrames[p];
        return drop(w, p, "drop-frames");
    }
    // What the frame shows is fixed now; its pixels are made when something looks at them.
    static const RecipePtr blank = [] {
        auto r = std::make_shared<Recipe>();
        r->kind = Recipe::Kind::Blank;
        return r;
    }();
    RecipePtr recipe = blank;
    if (p != 0) {
        auto r = std::make_shared<Recipe>();
        r->pipe = p;
        r->pulse = k & 0xFFFFFF;
        // This is the counter the frame will have. frameCounter itself rises only after a block is
        // obtained, so a VB failure consumes no counter value.
        r->counter = w.frameCounter[p] + 1;
        r->exposure = e;
        r->mode = st.mode;
        r->tag = w.settings.tag;
        r->noise = w.settings.noise;
        r->noiseDN = w.settings.noiseDN;
        // sceneVersion fills the top byte of the key, so a scene change gives a different key for
        // the same exposure.
        r->key = bandContentKey(p, e) ^ (w.sceneVersion << 56);
        r->scene = sceneLocked();
        recipe = std::move(r);
    }
    const uint32_t size = p == 0 ? kRgbRawSize : kBandRawSize;
    const BlockRef b = takeBlockLocked(size, "vi pipe " + std::to_string(p), recipe);
    // A failed block take counts in two places: the pipe's vbFail and the "vb" drop reason.
    if (!b.valid()) {
        ++vp.vbFail;
        return drop(w, p, "vb");
    }
    auto f = std::make_shared<Frame>();
    f->id = w.nextFrameId++;
    f->pipe = p;
    f->pulse = k & 0xFFFFFF;
    f->counter = ++w.frameCounter[p];
    f->pulseUs = tNs / 1000;
    // Delivery comes readoutDelayUs plus the pipe's skew after the pulse, but never before it.
    // Readout 10000 with skew -15000 clamps to 0, so the frame is due at its pulse time.
    f->dueUs = f->pulseUs + static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(w.settings.readoutDelayUs) + w.settings.skewUs[p]));
    f->block = b;
    f->exposure = e;
    if (p != 0) f->recipe = recipe;
    VIDEO_FRAME_S &v = f->info.stVFrame;
    v.u32Width = p == 0 ? kRgbW : kBandW;
    v.u32Height = p == 0 ? kRgbH : kBandH;
    v.enPixelFormat = p == 0 ? PIXEL_FORMAT_RGB_BAYER_12BPP : PIXEL_FORMAT_RGB_BAYER_16BPP;
    // A positive rawStride for the pipe overrides the default stride.
    v.u32Stride[0] = w.rawStride[p] > 0 ? static_cast<uint32_t>(w.rawStride[p]) : p == 0 ? kRgbRawStride : kBandStride;
    v.u64PhyAddr[0] = blockPhys(b);
    v.u64VirAddr[0] = reinterpret_cast<uintptr_t>(blockPtr(b));
    // TimeRef runs at twice the per-pipe counter: counter 5 gives 10.
    v.u32TimeRef = static_cast<uint32_t>(2 * f->counter);
    v.u64PTS = ptsOf(w, f->pulseUs);
    v.u64PrivateData = f->id;
    f->info.u32PoolId = b.pool;
    f->info.enModId = HI_ID_VI;
    ++w.counters[p].produced;
    // The frame carries the block reference taken above until deliver() drops it.
    w.inFlight.push_back(f);
    if (w.settings.verbose)
        Jline("frame").num("pipe", p).num("pulse", static_cast<long long>(f->pulse))
            .num("counter", static_cast<long long>(f->counter)).num("pts", static_cast<long long>(v.u64PTS)).commit();
}

// If the pipe was stopped or destroyed while the frame was in flight, the frame is dropped and its
// block released. Otherwise the dump queue may take its own reference, the ISP is handed the
// frame, and then the in-flight reference is dropped.
void deliver(World &w, const FramePtr &f) {
    const int p = f->pipe;
    ViPipe &vp = w.pipe[p];
    if (!vp.created || !vp.started) {
        drop(w, p, "vi-pipe");
        unrefBlockLocked(f->block);
        return;
    }
    ++w.counters[p].delivered;
    // The dump queue is bounded by its depth. With depth 2 and a third frame pushed, the oldest
    // entry loses its reference and leaves the queue.
    if (vp.dump.bEnable && vp.dump.u32Depth > 0) {
        refBlockLocked(f->block);
        vp.dumpQ.push_back(f);
        // Newest wins: the oldest unfetched frame goes.
        while (vp.dumpQ.size() > vp.dump.u32Depth) {
            unrefBlockLocked(vp.dumpQ.front()->block);
            vp.dumpQ.pop_front();
        }
    }
    ispDeliverLocked(p, f);
    unrefBlockLocked(f->block);  // the in-flight reference
}

}  // namespace

// Replays every event from processedNs up to the current clock in time order. Each pass finds the
// earliest next event, which is either a train's next pulse or an in-flight frame's due time. It
// delivers every frame due by then and fires every pulse landing exactly then. It returns the next
// future event in microseconds, rounded up, or UINT64_MAX when nothing is pending.
uint64_t advanceLocked() {
    World &w = world();
    const uint64_t tNs = nowUsLocked() * 1000;
    std::array<Train, kPipes> trains;
    for (int p = 0; p < kPipes; ++p)
        if (wiredPipe(p)) trains[p] = trainOf(w, p);
    bool any = false;
    uint64_t best = UINT64_MAX;
    for (;;) {
        best = UINT64_MAX;
        std::array<uint64_t, kPipes> next{};
        for (int p = 0; p < kPipes; ++p) {
            if (!trains[p].exists()) continue;
            // after() is strictly later than processedNs, so a pulse already handled at
            // processedNs is never fired twice.
            next[p] = trains[p].after(w.processedNs);
            best = std::min(best, trains[p].at(next[p]));
        }
        for (const FramePtr &f : w.inFlight) best = std::min(best, f->dueUs * 1000);
        // best is now the first event past the clock, and it is what the function returns.
        if (best > tNs) break;
        any = true;
        // Deliveries first, in order of their time.
        std::stable_sort(w.inFlight.begin(), w.inFlight.end(), [](const FramePtr &a, const FramePtr &b) { return a->dueUs < b->dueUs; });
        while (!w.inFlight.empty() && w.inFlight.front()->dueUs * 1000 <= best) {
            FramePtr f = w.inFlight.front();
            w.inFlight.pop_front();
            deliver(w, f);
        }
        // Pipes whose pulses coincide all fire in the same pass, in pipe order. Frames they create
        // with zero delay are delivered on the next pass.
        for (int p = 0; p < kPipes; ++p)
            if (trains[p].exists() && trains[p].at(next[p]) == best) pulse(w, p, next[p], best, trains[p].enabled);
        w.processedNs = std::max(w.processedNs, best);
        // A pulse may have changed a train (the IMX577 entering slave mode is seen at its next pulse).
    }
    // processedNs catches up to now even when nothing happened, so the next call starts from here.
    w.processedNs = std::max(w.processedNs, tNs);
    journalFramesLocked(tNs / 1000);
    if (any) w.cv.notify_all();
    // Rounding up keeps a caller that waits until the returned time from waking early: 33333333 ns
    // gives 33334 us.
    return best == UINT64_MAX ? UINT64_MAX : (best + 999) / 1000;
}

// Writes at most one journal line per wired pipe each time the whole second changes. Each line
// holds differences from the last journaled snapshot, and a pipe with no change is skipped.
void journalFramesLocked(uint64_t nowUs) {
    World &w = world();
    const uint64_t sec = nowUs / 1000000;
    if (sec == w.aggSecond) return;
    w.aggSecond = sec;
    auto &last = w.journaledCounters;
    for (int p = 0; p < kPipes; ++p) {
        if (!wiredPipe(p)) continue;
        const PipeCounters &c = w.counters[p];
        PipeCounters &l = last[p];
        if (c.produced == l.produced && c.delivered == l.delivered && c.dropped == l.dropped && c.channel == l.channel) continue;
        Jline j("frames");
        j.num("second", static_cast<long long>(sec)).num("pipe", p)
            .num("produced", static_cast<long long>(c.produced - l.produced))
            .num("delivered", static_cast<long long>(c.delivered - l.delivered))
            .num("channel", static_cast<long long>(c.channel - l.channel))
            .num("rendered", static_cast<long long>(c.rendered - l.rendered));
        // Only drop reasons whose count moved appear, each as dropped_ followed by the reason.
        for (const auto &[why, n] : c.dropped) {
            auto it = l.dropped.find(why);
            const uint64_t before = it == l.dropped.end() ? 0 : it->second;
            if (n != before) j.num("dropped_" + why, static_cast<long long>(n - before));
        }
        j.commit();
        // The snapshot becomes the current counters, so the next line reports only what comes
        // after.
        l = c;
    }
}

}  // namespace zelhisi

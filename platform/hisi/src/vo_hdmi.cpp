// VO device 0, video layer 0 and channel 0, with the 60 Hz display tick that shows the newest frame of
// the bound source or repeats the last one, and HDMI output 0 in front of it.
#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "hisi_out.h"

using namespace zelhisi;

namespace zelhisi {

namespace {

// Width, height and frame rate of one interface sync.
struct Sync {
    uint32_t w, h, fps;
};
// Indexed by the device's enIntfSync. HI_MPI_VO_SetVideoLayerAttr requires the layer's display
// rectangle to fit inside the width and height of the selected entry.
constexpr Sync kSync[VO_OUTPUT_BUTT] = {{1920, 1080, 24}, {1920, 1080, 25}, {1920, 1080, 30}, {1920, 1080, 50}, {1920, 1080, 60},
                                        {1280, 720, 50},  {1280, 720, 60},  {3840, 2160, 30}, {3840, 2160, 60}, {0, 0, 0}};

// Starts a journal line of kind "call" that carries the API name. Callers add their own fields,
// then finish the line through done together with the return code.
Jline call(const char *op) { return std::move(Jline("call").str("op", op)); }

// Gives the shown source as text, for example "vpss 1/2". Any module other than VPSS or VI prints
// as "none".
std::string srcName(const MPP_CHN_S &s) {
    const char *mod = s.enModId == HI_ID_VPSS ? "vpss" : s.enModId == HI_ID_VI ? "vi" : "none";
    return std::string(mod) + " " + std::to_string(s.s32DevId) + "/" + std::to_string(s.s32ChnId);
}

// A rectangle fits when it starts at non-negative coordinates, is at least 2 x 2, and ends inside
// w x h. The end is summed in 64 bits so a huge width cannot wrap past the check. Example: x 1900
// with width 40 gives 1940, which exceeds 1920 and is rejected.
bool rectIn(const RECT_S &r, uint32_t w, uint32_t h) {
    return r.s32X >= 0 && r.s32Y >= 0 && r.u32Width >= 2 && r.u32Height >= 2 &&
           static_cast<uint64_t>(r.s32X) + r.u32Width <= w && static_cast<uint64_t>(r.s32Y) + r.u32Height <= h;
}

// Writes one "vo" line with the new and repeated counts of the second that just ended, then zeroes
// both counters. A second in which nothing was shown writes no line.
void journalSecond(VoState &vo) {
    if (vo.secNew + vo.secRepeated == 0) return;
    Jline("vo").num("second", static_cast<long long>(vo.second)).num("new", static_cast<long long>(vo.secNew))
        .num("repeated", static_cast<long long>(vo.secRepeated)).str("source", srcName(vo.shownSrc)).commit();
    vo.secNew = vo.secRepeated = 0;
}

// Performs one display tick at time tickUs. A waiting frame is appended to the display buffers,
// and the oldest buffers are trimmed down to bufLen. With no waiting frame, the last buffer counts
// as repeated. Before anything has been shown, only the tick counter moves.
void tickOnce(VoState &vo, uint64_t tickUs) {
    ++vo.ticks;
    const uint64_t second = tickUs / 1000000;
    // The previous second is journaled before this tick is counted, so each line covers exactly
    // one whole second of ticks.
    if (second != vo.second) {
        journalSecond(vo);
        vo.second = second;
    }
    if (vo.newest) {
        // The newest frame's reference moves into the display buffers.
        vo.shown.push_back(std::move(vo.newest));
        // After this, newest is empty, so the next tick counts a repeat unless voInputLocked hands
        // in another frame.
        vo.newest.reset();
        vo.shownSrc = vo.newestSrc;
        // The reference taken in voInputLocked now belongs to the buffer list. Trimming drops the
        // references of the oldest buffers first, keeping at most bufLen blocks held.
        while (vo.shown.size() > vo.bufLen) {
            unrefBlockLocked(vo.shown.front()->block);
            vo.shown.pop_front();
        }
        ++vo.shownNew;
        ++vo.secNew;
    } else if (!vo.shown.empty()) {
        ++vo.repeated;
        ++vo.secRepeated;
    }
}

// The tick thread is started by HI_MPI_VO_EnableChn and holds the world lock except while it
// waits. Tick k is due at start + k*1000000/60 µs, computed from k rather than added up. Tick 1 is
// at 16666, tick 2 at 33333 and tick 3 at 50000, so rounding never accumulates drift.
void tickLoop() {
    pthread_setname_np(pthread_self(), "sim-vo-tick");
    std::unique_lock<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    const uint64_t start = nowUsLocked();
    uint64_t k = 1;
    auto due = [&] { return start + k * 1000000 / 60; };
    while (!vo.stop) {
        // Returns at the due time or as soon as stop is set. Stop is checked again because both
        // cases wake here.
        waitUntilLocked(lk, due(), [&] { return vo.stop; });
        if (vo.stop) break;
        // A stepped clock may jump many ticks at once: only the first of them can show a new frame.
        for (const uint64_t now = nowUsLocked(); due() <= now; ++k) tickOnce(vo, due());
    }
    // Journals the partial last second once the loop ends.
    journalSecond(vo);
}

// Accepts a single path component of 1 to 100 characters. It must contain no '/' and must not be
// "." or "..", so the dump lands directly inside the sim directory.
bool nameOk(const std::string &n) {
    return !n.empty() && n.size() <= 100 && n.find('/') == std::string::npos && n != "." && n != "..";
}

}  // namespace

// Frames are taken only while device, layer and channel are all enabled.
bool voShowingLocked() {
    const VoState &vo = out().vo;
    return vo.devEnabled && vo.layerEnabled && vo.chnEnabled;
}

// Only the newest frame is kept between ticks. If three frames arrive within one tick interval,
// the first two are released and only the third reaches the screen. Frames arriving while the
// output is not showing are ignored without taking a reference.
void voInputLocked(const MPP_CHN_S &src, const FramePtr &f) {
    VoState &vo = out().vo;
    if (!voShowingLocked()) return;
    // The new block is referenced before the old one is released. When both frames share one
    // block, its count therefore never touches zero in between.
    refBlockLocked(f->block);
    if (vo.newest) unrefBlockLocked(vo.newest->block);
    vo.newest = f;
    vo.newestSrc = src;
}

// Sets stop and wakes the tick thread. The lock is released while joining because the thread needs
// the lock to see stop and leave. Stop is cleared afterwards so the next channel enable starts
// clean. Without a running thread, the call does nothing.
void voStopTickerLocked(std::unique_lock<std::mutex> &lk) {
    VoState &vo = out().vo;
    if (!vo.ticker.joinable()) return;
    vo.stop = true;
    world().cv.notify_all();
    // Moving the thread out leaves vo.ticker unjoinable while the lock is open, so a second caller
    // returns at the joinable check.
    std::thread t = std::move(vo.ticker);
    lk.unlock();
    t.join();
    lk.lock();
    vo.stop = false;
}

// Builds a one-line JSON snapshot of the VO and HDMI state. onAir is true only when HDMI is
// started, the device is enabled and its interface includes HDMI. format reads -1 until HDMI
// attributes have been set.
std::string voQueryLocked() {
    const VoState &vo = out().vo;
    const HdmiState &h = out().hdmi;
    auto b = [](bool v) { return v ? "true" : "false"; };
    const bool onAir = h.started && vo.devEnabled && (vo.pub.enIntfType & VO_INTF_HDMI) != 0;
    return std::string("{\"device\":") + b(vo.devEnabled) + ",\"sync\":" + std::to_string(vo.pub.enIntfSync) +
           ",\"layer\":" + b(vo.layerEnabled) + ",\"bufLen\":" + std::to_string(vo.bufLen) + ",\"chn\":" + b(vo.chnEnabled) +
           ",\"ticks\":" + std::to_string(vo.ticks) + ",\"shownNew\":" + std::to_string(vo.shownNew) +
           ",\"repeated\":" + std::to_string(vo.repeated) + ",\"buffers\":" + std::to_string(vo.shown.size()) +
           ",\"source\":\"" + srcName(vo.shownSrc) + "\",\"hdmi\":{\"init\":" + b(h.init) + ",\"open\":" + b(h.open) +
           ",\"started\":" + b(h.started) + ",\"format\":" + std::to_string(h.attrSet ? h.attr.enVideoFmt : -1) +
           ",\"sink\":\"" + (h.sinkAbsent ? "absent" : "present") + "\",\"onAir\":" + b(onAir) + "}}";
}

// Writes the frame on screen, scaled to the channel's rectangle, as raw NV21 into the simulation
// directory.
std::string voDump(const std::string &name) {
    if (!nameOk(name)) return "error bad file name " + name;
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    VoState &vo = out().vo;
    // Nothing can be dumped before the first tick has moved a frame into the display buffers.
    if (vo.shown.empty()) return "error nothing shown yet";
    if (w.root.empty()) return "error no simulation directory (ZEL_ROOT)";
    FramePtr f = vo.shown.back();
    // The last shown block is referenced so it survives a tick trimming it while the lock is
    // released below.
    refBlockLocked(f->block);
    // The output size is the channel rectangle, not the source frame's size.
    const uint32_t dw = vo.chn.stRect.u32Width, dh = vo.chn.stRect.u32Height;
    const std::string path = w.root + "/sim/" + name;
    // An NV21 picture of w x h takes w*h*3/2 bytes. Example: 1920 x 1080 gives 3110400 bytes, with
    // chroma starting at 2073600.
    std::vector<uint8_t> pic(static_cast<size_t>(dw) * dh * 3 / 2);
    const VIDEO_FRAME_S &v = f->info.stVFrame;
    // Scales the whole source frame into the packed buffer, using a stride equal to the output
    // width for both planes.
    bool ok = scaleFrameLocked(*f, lk, 0, 0, v.u32Width, v.u32Height, pic.data(), pic.data() + static_cast<size_t>(dw) * dh, dw,
                               dw, dh);
    // The file is written without holding the world lock.
    lk.unlock();
    if (ok) {
        std::ofstream o(path, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char *>(pic.data()), static_cast<std::streamsize>(pic.size()));
        ok = static_cast<bool>(o);
    }
    lk.lock();
    // The lock is taken again before releasing the reference, because block counts change only
    // under the lock.
    unrefBlockLocked(f->block);
    return ok ? "ok " + path : "error cannot write " + path;
}

}  // namespace zelhisi

extern "C" {

// Accepts any non-empty combination of CVBS, BT1120 and HDMI with a sync below VO_OUTPUT_USER. The
// attributes are frozen while the device is enabled. An injected failure is checked first and
// overrides every other result, including a null pointer.
HI_S32 HI_MPI_VO_SetPubAttr(VO_DEV d, const VO_PUB_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_SetPubAttr");
    j.num("dev", d);
    HI_S32 rc;
    if (failFires("VO_SetPubAttr", d, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_VO_NULL_PTR);
    if (d != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    if ((a->enIntfType & ~(VO_INTF_CVBS | VO_INTF_BT1120 | VO_INTF_HDMI)) != 0 || a->enIntfType == 0 || a->enIntfSync < 0 ||
        a->enIntfSync >= VO_OUTPUT_USER)
        return done(j, HI_ERR_VO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (vo.devEnabled) return done(j, HI_ERR_VO_NOT_PERM);
    vo.pub = *a;
    vo.pubSet = true;
    return done(j, HI_SUCCESS);
}

// Requires public attributes. Enabling an already enabled device is journaled as a no-op and still
// succeeds.
HI_S32 HI_MPI_VO_Enable(VO_DEV d) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_Enable");
    HI_S32 rc;
    if (failFires("VO_Enable", d, &rc)) return done(j, rc);
    if (d != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (!vo.pubSet) return done(j, HI_ERR_VO_NOT_CONFIG);
    if (vo.devEnabled) return done(j.str("note", "no-op"), HI_SUCCESS);
    vo.devEnabled = true;
    return done(j, HI_SUCCESS);
}

// Refused while the video layer is enabled or HDMI is started, so teardown must go channel, then
// layer, then HDMI stop, then device.
HI_S32 HI_MPI_VO_Disable(VO_DEV d) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_Disable");
    HI_S32 rc;
    if (failFires("VO_Disable", d, &rc)) return done(j, rc);
    if (d != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (vo.layerEnabled || out().hdmi.started) return done(j, HI_ERR_VO_NOT_PERM);
    if (!vo.devEnabled) return done(j.str("note", "no-op"), HI_SUCCESS);
    vo.devEnabled = false;
    return done(j, HI_SUCCESS);
}

// Sets how many shown frames tickOnce keeps, from 3 to 15. It can change only while the layer is
// disabled. A wrong layer number answers with the device-id error.
HI_S32 HI_MPI_VO_SetDisplayBufLen(VO_LAYER l, HI_U32 len) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_SetDisplayBufLen");
    j.num("len", len);
    HI_S32 rc;
    if (failFires("VO_SetDisplayBufLen", l, &rc)) return done(j, rc);
    if (l != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    if (len < 3 || len > 15) return done(j, HI_ERR_VO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (vo.layerEnabled) return done(j, HI_ERR_VO_NOT_PERM);
    vo.bufLen = len;
    return done(j, HI_SUCCESS);
}

// Requires an enabled device and a disabled layer. The display rectangle must fit the sync's
// resolution, and the image size must be 2 to 8192 per side. Only NV21 is accepted, at a display
// rate of 1 to 240.
HI_S32 HI_MPI_VO_SetVideoLayerAttr(VO_LAYER l, const VO_VIDEO_LAYER_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_SetVideoLayerAttr");
    HI_S32 rc;
    if (failFires("VO_SetVideoLayerAttr", l, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_VO_NULL_PTR);
    if (l != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (!vo.devEnabled) return done(j, HI_ERR_VO_NOTREADY);
    if (vo.layerEnabled) return done(j, HI_ERR_VO_NOT_PERM);
    // The index stays in range because SetPubAttr stores only syncs below VO_OUTPUT_USER and
    // refuses changes once the device is enabled.
    const Sync &s = kSync[vo.pub.enIntfSync];
    if (!rectIn(a->stDispRect, s.w, s.h) || a->stImageSize.u32Width < 2 || a->stImageSize.u32Height < 2 ||
        a->stImageSize.u32Width > 8192 || a->stImageSize.u32Height > 8192 || a->enPixFormat != PIXEL_FORMAT_YVU_SEMIPLANAR_420 ||
        a->u32DispFrmRt == 0 || a->u32DispFrmRt > 240)
        return done(j, HI_ERR_VO_ILLEGAL_PARAM);
    vo.layer = *a;
    vo.layerSet = true;
    return done(j, HI_SUCCESS);
}

// Returns the stored attributes whether or not the layer is enabled. NOT_CONFIG is answered until
// they have been set once.
HI_S32 HI_MPI_VO_GetVideoLayerAttr(VO_LAYER l, VO_VIDEO_LAYER_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_GetVideoLayerAttr");
    HI_S32 rc;
    if (failFires("VO_GetVideoLayerAttr", l, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_VO_NULL_PTR);
    if (l != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    if (!out().vo.layerSet) return done(j, HI_ERR_VO_NOT_CONFIG);
    *a = out().vo.layer;
    return done(j, HI_SUCCESS);
}

// Needs stored layer attributes and an enabled device. A repeated enable is a no-op.
HI_S32 HI_MPI_VO_EnableVideoLayer(VO_LAYER l) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_EnableVideoLayer");
    HI_S32 rc;
    if (failFires("VO_EnableVideoLayer", l, &rc)) return done(j, rc);
    if (l != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (!vo.layerSet) return done(j, HI_ERR_VO_NOT_CONFIG);
    if (!vo.devEnabled) return done(j, HI_ERR_VO_NOTREADY);
    if (vo.layerEnabled) return done(j.str("note", "no-op"), HI_SUCCESS);
    vo.layerEnabled = true;
    return done(j, HI_SUCCESS);
}

// Refused while the channel is enabled, which keeps voShowingLocked's three flags disabled in
// reverse order.
HI_S32 HI_MPI_VO_DisableVideoLayer(VO_LAYER l) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_DisableVideoLayer");
    HI_S32 rc;
    if (failFires("VO_DisableVideoLayer", l, &rc)) return done(j, rc);
    if (l != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (vo.chnEnabled) return done(j, HI_ERR_VO_NOT_PERM);
    if (!vo.layerEnabled) return done(j.str("note", "no-op"), HI_SUCCESS);
    vo.layerEnabled = false;
    return done(j, HI_SUCCESS);
}

// The channel rectangle must fit the layer's image size, so the layer has to be enabled first. The
// rectangle also fixes the picture size that voDump writes.
HI_S32 HI_MPI_VO_SetChnAttr(VO_LAYER l, VO_CHN c, const VO_CHN_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_SetChnAttr");
    j.num("chn", c);
    HI_S32 rc;
    if (failFires("VO_SetChnAttr", c, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_VO_NULL_PTR);
    if (l != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    if (c != 0) return done(j, HI_ERR_VO_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (!vo.layerEnabled) return done(j, HI_ERR_VO_NOTREADY);
    if (vo.chnEnabled) return done(j, HI_ERR_VO_NOT_PERM);
    // Width and height must be even because NV21 chroma is half size in both directions. Example:
    // a width of 641 is rejected.
    if (!rectIn(a->stRect, vo.layer.stImageSize.u32Width, vo.layer.stImageSize.u32Height) || a->stRect.u32Width % 2 ||
        a->stRect.u32Height % 2)
        return done(j, HI_ERR_VO_ILLEGAL_PARAM);
    vo.chn = *a;
    vo.chnSet = true;
    return done(j, HI_SUCCESS);
}

// Starts the 60 Hz tick thread. Stop is cleared before the thread exists so it cannot see a stale
// request and exit at once.
HI_S32 HI_MPI_VO_EnableChn(VO_LAYER l, VO_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_EnableChn");
    j.num("chn", c);
    HI_S32 rc;
    if (failFires("VO_EnableChn", c, &rc)) return done(j, rc);
    if (l != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    if (c != 0) return done(j, HI_ERR_VO_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (!vo.chnSet) return done(j, HI_ERR_VO_NOT_CONFIG);
    if (!vo.layerEnabled) return done(j, HI_ERR_VO_NOTREADY);
    if (vo.chnEnabled) return done(j.str("note", "no-op"), HI_SUCCESS);
    vo.chnEnabled = true;
    vo.stop = false;
    vo.ticker = std::thread(tickLoop);
    return done(j, HI_SUCCESS);
}

// chnEnabled is cleared first, so voInputLocked ignores new frames while the ticker is joined.
// Afterwards every held display buffer and the waiting frame are released.
HI_S32 HI_MPI_VO_DisableChn(VO_LAYER l, VO_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VO_DisableChn");
    j.num("chn", c);
    HI_S32 rc;
    if (failFires("VO_DisableChn", c, &rc)) return done(j, rc);
    if (l != 0) return done(j, HI_ERR_VO_INVALID_DEVID);
    if (c != 0) return done(j, HI_ERR_VO_INVALID_CHNID);
    std::unique_lock<std::mutex> lk(world().m);
    VoState &vo = out().vo;
    if (!vo.chnEnabled) return done(j.str("note", "no-op"), HI_SUCCESS);
    vo.chnEnabled = false;
    voStopTickerLocked(lk);
    // The display buffers are let go; the last picture is remembered for no one.
    for (const FramePtr &f : vo.shown) unrefBlockLocked(f->block);
    vo.shown.clear();
    if (vo.newest) unrefBlockLocked(vo.newest->block);
    vo.newest.reset();
    return done(j, HI_SUCCESS);
}

// Succeeds again when HDMI is already initialised.
HI_S32 HI_MPI_HDMI_Init(void) {
    ensureStarted();
    Jline j = call("HI_MPI_HDMI_Init");
    HI_S32 rc;
    if (failFires("HDMI_Init", -1, &rc)) return done(j, rc);
    std::lock_guard<std::mutex> lk(world().m);
    out().hdmi.init = true;
    return done(j, HI_SUCCESS);
}

// Refused while the port is open.
HI_S32 HI_MPI_HDMI_DeInit(void) {
    ensureStarted();
    Jline j = call("HI_MPI_HDMI_DeInit");
    HI_S32 rc;
    if (failFires("HDMI_DeInit", -1, &rc)) return done(j, rc);
    std::lock_guard<std::mutex> lk(world().m);
    HdmiState &h = out().hdmi;
    if (h.open) return done(j, HI_ERR_HDMI_NOT_PERM);
    h.init = false;
    return done(j, HI_SUCCESS);
}

// Requires Init. Opening an open port answers EXIST.
HI_S32 HI_MPI_HDMI_Open(HI_HDMI_ID_E id) {
    ensureStarted();
    Jline j = call("HI_MPI_HDMI_Open");
    HI_S32 rc;
    if (failFires("HDMI_Open", id, &rc)) return done(j, rc);
    if (id != HI_HDMI_ID_0) return done(j, HI_ERR_HDMI_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    HdmiState &h = out().hdmi;
    if (!h.init) return done(j, HI_ERR_HDMI_NOTREADY);
    if (h.open) return done(j, HI_ERR_HDMI_EXIST);
    h.open = true;
    return done(j, HI_SUCCESS);
}

// Closing also forgets started and the attributes, so after reopening, SetAttr must be called
// again before Start.
HI_S32 HI_MPI_HDMI_Close(HI_HDMI_ID_E id) {
    ensureStarted();
    Jline j = call("HI_MPI_HDMI_Close");
    HI_S32 rc;
    if (failFires("HDMI_Close", id, &rc)) return done(j, rc);
    if (id != HI_HDMI_ID_0) return done(j, HI_ERR_HDMI_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    HdmiState &h = out().hdmi;
    if (!h.open) return done(j, HI_ERR_HDMI_NOTREADY);
    h.open = h.started = h.attrSet = false;
    return done(j, HI_SUCCESS);
}

// Reads back whatever attributes the open port holds.
HI_S32 HI_MPI_HDMI_GetAttr(HI_HDMI_ID_E id, HI_HDMI_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_HDMI_GetAttr");
    HI_S32 rc;
    if (failFires("HDMI_GetAttr", id, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_HDMI_NULL_PTR);
    if (id != HI_HDMI_ID_0) return done(j, HI_ERR_HDMI_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    const HdmiState &h = out().hdmi;
    if (!h.open) return done(j, HI_ERR_HDMI_NOTREADY);
    *a = h.attr;
    return done(j, HI_SUCCESS);
}

// The format must be a known non-VESA-custom value and an output mode no higher than YCbCr444.
// Once VO public attributes are set, the format number must equal enIntfSync.
HI_S32 HI_MPI_HDMI_SetAttr(HI_HDMI_ID_E id, const HI_HDMI_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_HDMI_SetAttr");
    HI_S32 rc;
    if (failFires("HDMI_SetAttr", id, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_HDMI_NULL_PTR);
    if (id != HI_HDMI_ID_0) return done(j, HI_ERR_HDMI_INVALID_DEVID);
    j.num("format", a->enVideoFmt);
    std::lock_guard<std::mutex> lk(world().m);
    HdmiState &h = out().hdmi;
    if (!h.open) return done(j, HI_ERR_HDMI_NOTREADY);
    const VoState &vo = out().vo;
    // The formats follow the syncs one for one.
    if (a->enVideoFmt < 0 || a->enVideoFmt >= HI_HDMI_VIDEO_FMT_VESA_CUSTOMER_DEFINE ||
        (vo.pubSet && static_cast<int>(a->enVideoFmt) != static_cast<int>(vo.pub.enIntfSync)) ||
        a->enVidOutMode > HI_HDMI_VIDEO_MODE_YCBCR444)
        return done(j, HI_ERR_HDMI_ILLEGAL_PARAM);
    h.attr = *a;
    h.attrSet = true;
    return done(j, HI_SUCCESS);
}

// Needs an open port with attributes. The sink state only goes into the journal, and Start
// succeeds whether or not a sink is present.
HI_S32 HI_MPI_HDMI_Start(HI_HDMI_ID_E id) {
    ensureStarted();
    Jline j = call("HI_MPI_HDMI_Start");
    HI_S32 rc;
    if (failFires("HDMI_Start", id, &rc)) return done(j, rc);
    if (id != HI_HDMI_ID_0) return done(j, HI_ERR_HDMI_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    HdmiState &h = out().hdmi;
    if (!h.open) return done(j, HI_ERR_HDMI_NOTREADY);
    if (!h.attrSet) return done(j, HI_ERR_HDMI_NOT_CONFIG);
    h.started = true;
    j.str("sink", h.sinkAbsent ? "absent" : "present");
    return done(j, HI_SUCCESS);
}

// Always succeeds for port 0. Stopping a port that is not started is journaled as a no-op.
HI_S32 HI_MPI_HDMI_Stop(HI_HDMI_ID_E id) {
    ensureStarted();
    Jline j = call("HI_MPI_HDMI_Stop");
    HI_S32 rc;
    if (failFires("HDMI_Stop", id, &rc)) return done(j, rc);
    if (id != HI_HDMI_ID_0) return done(j, HI_ERR_HDMI_INVALID_DEVID);
    std::lock_guard<std::mutex> lk(world().m);
    HdmiState &h = out().hdmi;
    if (!h.started) j.str("note", "no-op");
    h.started = false;
    return done(j, HI_SUCCESS);
}

}  // extern "C"

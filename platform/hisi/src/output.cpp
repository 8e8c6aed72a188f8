// The output side's shared pieces: its state, the hand-over of frames along the bind table, bilinear
// scaling, and its control commands and queries.
#include <cstring>

#include "hisi_out.h"

namespace zelhisi {

namespace {

bool sameChn(const MPP_CHN_S &a, const MPP_CHN_S &b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// One plane of n interleaved components.
void scalePlane(const uint8_t *s, uint32_t ss, uint32_t sw, uint32_t sh, uint8_t *d, uint32_t ds, uint32_t dw, uint32_t dh, int n) {
    if (sw == dw && sh == dh) {
        for (uint32_t y = 0; y < dh; ++y) memcpy(d + static_cast<size_t>(y) * ds, s + static_cast<size_t>(y) * ss, static_cast<size_t>(dw) * n);
        return;
    }
    // The taps are computed once per call, one set per axis, and shared by every row and column.
    const ScaleTaps tx = scaleTaps(sw, dw), ty = scaleTaps(sh, dh);
    std::vector<uint32_t> top(static_cast<size_t>(dw) * n), bot(top.size());
    for (uint32_t y = 0; y < dh; ++y) {
        scaleAcross(s + static_cast<size_t>(ty.i0[y]) * ss, tx, n, top.data());
        scaleAcross(s + static_cast<size_t>(ty.i1[y]) * ss, tx, n, bot.data());
        scaleDown(top.data(), bot.data(), ty.f[y], d + static_cast<size_t>(y) * ds, top.size());
    }
}

}  // namespace

Output &out() {
    // Never destroyed: its workers may still run while the process exits.
    static Output &o = *new Output;
    return o;
}

uint8_t *pixelsOf(const BlockRef &b, std::unique_lock<std::mutex> &lk) { return blockPixelsLocked(b, lk); }

// Maps the centre of destination pixel d to a source position in 16.16 fixed point,
// (2d+1)*src/(2*dst) - 0.5, and keeps 8 bits of the fraction. For example, with src 4 and dst 2: d
// 0 gives 32768, so i=0 and f=128, halfway between pixels 0 and 1. d 1 gives 163840, so i=2 and
// f=128.
ScaleTaps scaleTaps(uint32_t src, uint32_t dst) {
    ScaleTaps t;
    t.i0.resize(dst);
    t.i1.resize(dst);
    t.f.resize(dst);
    for (uint32_t d = 0; d < dst; ++d) {
        int64_t pos = (static_cast<int64_t>(2 * d + 1) * src << 16) / (2 * static_cast<int64_t>(dst)) - 32768;
        // Near the left edge the centre falls before pixel 0, so the position is clamped to
        // exactly pixel 0.
        if (pos < 0) pos = 0;
        uint32_t i = static_cast<uint32_t>(pos >> 16);
        uint16_t f = static_cast<uint16_t>((pos >> 8) & 0xFF);
        // At or beyond the last source pixel, both taps point at that pixel with zero weight on
        // the second. This keeps i1 from reading past the row.
        if (i >= src - 1) {
            i = src - 1;
            f = 0;
        }
        t.i0[d] = i;
        t.i1[d] = std::min(i + 1, src - 1);
        t.f[d] = f;
    }
    return t;
}

// Each output value is a*(256-f) + b*f, so it stays in 8.8 fixed point with a maximum of 255*256.
void scaleAcross(const uint8_t *row, const ScaleTaps &tx, int n, uint32_t *out) {
    for (size_t x = 0; x < tx.f.size(); ++x) {
        const uint32_t a = tx.i0[x] * n, b = tx.i1[x] * n, fx = tx.f[x];
        for (int c = 0; c < n; ++c) out[x * n + c] = row[a + c] * (256 - fx) + row[b + c] * fx;
    }
}

// The two 8.8 weights multiply to a total weight of 65536. Adding 32768 rounds before the 16-bit
// shift. For example, top = bot = 200*256 gives 200.
void scaleDown(const uint32_t *top, const uint32_t *bot, uint32_t fy, uint8_t *out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((top[i] * (256 - fy) + bot[i] * fy + 32768) >> 16);
}

// There are two paths. If the block still holds an unrendered RGB recipe and the frame is the
// whole kRgbW x kRgbH picture starting at the block's base, the scaled picture is rendered
// straight from the recipe without producing full-size pixels. Otherwise the block's pixels are
// fetched, and the call returns false if they cannot be. In both paths the lock is released while
// scaling and retaken before returning, so any world state read before the call may have changed.
bool scaleFrameLocked(const Frame &f, std::unique_lock<std::mutex> &lk, uint32_t cx, uint32_t cy, uint32_t cw, uint32_t ch,
                      uint8_t *dy, uint8_t *dc, uint32_t dStride, uint32_t dw, uint32_t dh) {
    const VIDEO_FRAME_S &v = f.info.stVFrame;
    const uint64_t phys = blockPhys(f.block);
    if (RecipePtr r = unrenderedRecipeLocked(f.block);
        r && r->kind == Recipe::Kind::RgbChn && v.u64PhyAddr[0] == phys && v.u32Width == kRgbW && v.u32Height == kRgbH) {
        lk.unlock();
        renderRgbScaled(*r, cx, cy, cw, ch, dy, dc, dStride, dw, dh);
        lk.lock();
        return true;
    }
    uint8_t *base = pixelsOf(f.block, lk);
    if (base == nullptr) return false;
    // The plane addresses are physical. Each plane is found by its offset from the block's
    // physical base inside the mapped pixels.
    const uint8_t *sy = base + (v.u64PhyAddr[0] - phys), *sc = base + (v.u64PhyAddr[1] - phys);
    const uint32_t stride = v.u32Stride[0];
    lk.unlock();
    scaleNv21(sy, sc, stride, cx, cy, cw, ch, dy, dc, dStride, dw, dh);
    lk.lock();
    return true;
}

// Luma is scaled over the full crop. The interleaved VU plane is scaled at half size on both axes
// with two bytes per sample. Because of that, the byte offset cx and the strides are the same for
// both planes, and the chroma rows start at cy/2.
void scaleNv21(const uint8_t *sy, const uint8_t *sc, uint32_t sStride, uint32_t cx, uint32_t cy, uint32_t cw, uint32_t ch,
               uint8_t *dy, uint8_t *dc, uint32_t dStride, uint32_t dw, uint32_t dh) {
    scalePlane(sy + static_cast<size_t>(cy) * sStride + cx, sStride, cw, ch, dy, dStride, dw, dh, 1);
    scalePlane(sc + static_cast<size_t>(cy / 2) * sStride + cx, sStride, cw / 2, ch / 2, dc, dStride, dw / 2, dh / 2, 2);
}

// Hands the frame to every bind whose source matches src. A VPSS destination is picked by device
// id, a VENC destination by channel id, and VO only for device 0, channel 0. Other destination
// modules are ignored.
void deliverLocked(const MPP_CHN_S &src, const FramePtr &f) {
    // A copy: a destination may change the table (it never does today, but a bind is cheap to copy).
    const std::vector<Bind> binds = world().binds;
    for (const Bind &b : binds) {
        if (!sameChn(b.src, src)) continue;
        switch (b.dst.enModId) {
        case HI_ID_VPSS: vpssInputLocked(b.dst.s32DevId, f); break;
        case HI_ID_VENC: vencInputLocked(b.dst.s32ChnId, f); break;
        case HI_ID_VO:
            if (b.dst.s32DevId == 0 && b.dst.s32ChnId == 0) voInputLocked(src, f);
            break;
        default: break;
        }
    }
}

// Returns true if at least one bound destination would take a frame now. That means a receiving
// encoder channel, a VO 0/0 that is showing, or a started VPSS group whose id is in range.
bool consumedLocked(const MPP_CHN_S &src) {
    for (const Bind &b : world().binds) {
        if (!sameChn(b.src, src)) continue;
        if (b.dst.enModId == HI_ID_VENC && vencReceivingLocked(b.dst.s32ChnId)) return true;
        if (b.dst.enModId == HI_ID_VO && b.dst.s32DevId == 0 && b.dst.s32ChnId == 0 && voShowingLocked()) return true;
        if (b.dst.enModId == HI_ID_VPSS && b.dst.s32DevId >= 0 && b.dst.s32DevId < VPSS_MAX_GRP_NUM &&
            out().grp[b.dst.s32DevId].started)
            return true;
    }
    return false;
}

// Builds a JSON object keyed by group number, covering created groups only. Each group carries its
// flags and counters plus a "chn" object for channels whose attributes were set. Crop appears as
// [coordinate mode, x, y, width, height], or null when disabled.
std::string vpssQueryLocked() {
    std::string s = "{";
    bool first = true;
    for (int g = 0; g < VPSS_MAX_GRP_NUM; ++g) {
        const VpssGrp &gr = out().grp[g];
        if (!gr.created) continue;
        s += std::string(first ? "" : ",") + "\"" + std::to_string(g) + "\":{\"started\":" + (gr.started ? "true" : "false") +
             ",\"busy\":" + (out().vpssBusy[g] ? "true" : "false") + ",\"queued\":" + std::to_string(gr.input.size()) +
             ",\"received\":" + std::to_string(gr.received) + ",\"processed\":" + std::to_string(gr.processed) +
             ",\"inputDropped\":" + std::to_string(gr.inputDropped) + ",\"noBlock\":" + std::to_string(gr.noBlock) +
             ",\"skipped\":" + std::to_string(gr.skipped) + ",\"chn\":{";
        bool f2 = true;
        for (int c = 0; c < VPSS_MAX_CHN_NUM; ++c) {
            const VpssChn &ch = gr.chn[c];
            if (!ch.attrSet) continue;
            const RECT_S &r = ch.crop.stCropRect;
            s += std::string(f2 ? "" : ",") + "\"" + std::to_string(c) + "\":{\"enabled\":" + (ch.enabled ? "true" : "false") +
                 ",\"width\":" + std::to_string(ch.w) + ",\"height\":" + std::to_string(ch.h) +
                 ",\"userQueue\":" + std::to_string(ch.userQ.size()) + ",\"crop\":" +
                 (ch.crop.bEnable ? "[" + std::to_string(ch.crop.enCropCoordinate) + "," + std::to_string(r.s32X) + "," +
                                        std::to_string(r.s32Y) + "," + std::to_string(r.u32Width) + "," +
                                        std::to_string(r.u32Height) + "]"
                                  : std::string("null")) +
                 "}";
            f2 = false;
        }
        s += "}}";
        first = false;
    }
    return s + "}";
}

// w[0] is read unchecked, so w must not be empty. Any command this function does not handle
// returns an empty string, including "query" with other arguments.
std::string outputControl(const std::vector<std::string> &w) {
    const std::string &cmd = w[0];
    if (cmd == "venc-script" || cmd == "venc-stall") return vencControl(w);
    if (cmd == "vpss-busy") {
        char *end = nullptr;
        // The group number must use the whole word (end at '\0') and lie in 0..VPSS_MAX_GRP_NUM-1.
        // The state must be exactly "on" or "off".
        const long g = w.size() == 3 ? strtol(w[1].c_str(), &end, 10) : -1;
        if (w.size() != 3 || end == nullptr || *end != '\0' || g < 0 || g >= VPSS_MAX_GRP_NUM || (w[2] != "on" && w[2] != "off"))
            return "error usage: vpss-busy <grp> on|off";
        std::lock_guard<std::mutex> lk(world().m);
        out().vpssBusy[g] = w[2] == "on";
        return "ok";
    }
    if (cmd == "hdmi-sink") {
        if (w.size() != 2 || (w[1] != "absent" && w[1] != "present")) return "error usage: hdmi-sink absent|present";
        std::lock_guard<std::mutex> lk(world().m);
        out().hdmi.sinkAbsent = w[1] == "absent";
        return "ok";
    }
    if (cmd == "vo-dump") {
        if (w.size() > 2) return "error usage: vo-dump [file name]";
        return voDump(w.size() == 2 ? w[1] : "vo-dump.nv21");
    }
    if (cmd == "rgn-dump") {
        char *end = nullptr;
        const long h = w.size() >= 2 ? strtol(w[1].c_str(), &end, 10) : -1;
        // The w.size() < 2 test short-circuits before *end is read. The default file name reuses
        // the handle as it was typed, so "rgn-dump 3" writes rgn-3.argb1555.
        if (w.size() < 2 || w.size() > 3 || *end != '\0' || h < 0 || h >= RGN_HANDLE_MAX) return "error usage: rgn-dump <handle> [file name]";
        return rgnDump(static_cast<int>(h), w.size() == 3 ? w[2] : "rgn-" + w[1] + ".argb1555");
    }
    if (cmd == "query" && w.size() == 2 && (w[1] == "venc" || w[1] == "vpss" || w[1] == "vo" || w[1] == "rgn")) {
        std::lock_guard<std::mutex> lk(world().m);
        if (w[1] == "venc") return "ok " + vencQueryLocked();
        if (w[1] == "vpss") return "ok " + vpssQueryLocked();
        if (w[1] == "vo") return "ok " + voQueryLocked();
        return "ok " + rgnQueryLocked();
    }
    return "";
}

// First tears down the VPSS, VENC and VO workers, which receive the lock to manage while they do
// so. It then releases the block references held by VO's shown frames and newest frame before
// VoState is replaced; replacing the state alone would leave those references unreleased. Finally
// it clears HDMI, regions, attachments and the test toggles.
void outputResetLocked(std::unique_lock<std::mutex> &lk) {
    vpssTeardownLocked(lk);
    vencTeardownLocked(lk);
    voStopTickerLocked(lk);
    Output &o = out();
    for (const FramePtr &f : o.vo.shown) unrefBlockLocked(f->block);
    if (o.vo.newest) unrefBlockLocked(o.vo.newest->block);
    o.vo = VoState{};
    o.hdmi = HdmiState{};
    o.regions.clear();
    o.attach.clear();
    o.vpssBusy = {};
    o.vencStall = {};
    o.lingering.clear();
}

}  // namespace zelhisi

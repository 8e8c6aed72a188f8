// RGN: overlay regions with their ARGB1555 bitmaps, attachments keyed by {module, device, channel}
// that outlive the encoder channels they name, and the blending of attached regions into a picture.
#include <cmath>
#include <fstream>

#include "hisi_out.h"

using namespace zelhisi;

namespace zelhisi {

namespace {

// Starts a "call" log line carrying the operation name and the region handle.
Jline call(const char *op, int h) { return std::move(Jline("call").str("op", op).num("handle", h)); }

bool handleOk(int h) { return h >= 0 && h < RGN_HANDLE_MAX; }

bool sameChn(const MPP_CHN_S &a, const MPP_CHN_S &b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// Full-range BT.601, as the frames are rendered.
struct Yuv {
    int y, u, v;
};

// Reads ARGB1555 as bit 15 for alpha, bits 10..14 for red, 5..9 for green and 0..4 for blue, and
// ignores the alpha bit here. Each 5-bit channel is widened by repeating its top bits: 31 becomes
// 255 and 16 becomes 132. White 0x7FFF maps to Y 255 with U and V at 128.
Yuv toYuv(uint16_t px) {
    auto x8 = [](int v5) { return v5 << 3 | v5 >> 2; };
    const double r = x8(px >> 10 & 31), g = x8(px >> 5 & 31), b = x8(px & 31);
    auto clip = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
    return {clip(0.299 * r + 0.587 * g + 0.114 * b), clip(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
            clip(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

// Computes the 64-bit FNV-1a hash, feeding each pixel's low byte and then its high byte, the same
// byte order as rgnDump writes. An empty bitmap hashes to the starting value.
uint64_t fnv1a(const std::vector<uint16_t> &px) {
    uint64_t h = 1469598103934665603ull;
    for (uint16_t v : px)
        for (int k = 0; k < 2; ++k) {
            h ^= (v >> (8 * k)) & 0xFF;
            h *= 1099511628211ull;
        }
    return h;
}

}  // namespace

// Collects the shown attachments on VENC device 0, channel vencChn, in attachment order, skipping
// any whose region is gone or has no bitmap. Each entry shares ownership of the bitmap, so it
// stays valid even if the region is later destroyed or given a new bitmap.
OverlayJob overlaysLocked(int vencChn) {
    OverlayJob job;
    for (const Attachment &a : out().attach) {
        if (a.chn.enModId != HI_ID_VENC || a.chn.s32DevId != 0 || a.chn.s32ChnId != vencChn || !a.attr.bShow) continue;
        auto it = out().regions.find(a.handle);
        if (it == out().regions.end() || !it->second.px) continue;
        const OVERLAY_CHN_ATTR_S &o = a.attr.unChnAttr.stOverlayChn;
        const SIZE_S &sz = it->second.attr.unAttr.stOverlay.stSize;
        job.regions.push_back({it->second.px, sz.u32Width, sz.u32Height, o.stPoint.s32X, o.stPoint.s32Y, o.u32FgAlpha, o.u32BgAlpha});
    }
    return job;
}

// Regions are blended in job order, each one onto the result of the ones before it. A pixel's
// alpha is fg when bit 15 is set and bg otherwise, in 0..128, where 128 means opaque.
void blendOverlays(const OverlayJob &job, uint8_t *yp, uint8_t *vu, uint32_t stride, uint32_t w, uint32_t h) {
    for (const OverlayJob::One &r : job.regions) {
        // Clipped at the picture's edges; x and y are even, so chroma pairs line up.
        const int64_t x0 = std::max<int64_t>(0, r.x), y0 = std::max<int64_t>(0, r.y);
        // The arithmetic is done in 64 bits so that x plus width cannot overflow. The region end
        // is clipped to the picture size.
        const int64_t x1 = std::min<int64_t>(w, static_cast<int64_t>(r.x) + r.w), y1 = std::min<int64_t>(h, static_cast<int64_t>(r.y) + r.h);
        if (x0 >= x1 || y0 >= y1) continue;
        const std::vector<uint16_t> &px = *r.px;
        // Indexes the bitmap relative to the region's origin. It is only called inside the clipped
        // rectangle, so the index stays within the bitmap.
        auto at = [&](int64_t x, int64_t y) { return px[static_cast<size_t>(y - r.y) * r.w + static_cast<size_t>(x - r.x)]; };
        auto alpha = [&](uint16_t p) { return static_cast<int>((p & 0x8000) ? r.fg : r.bg); };
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x) {
                const uint16_t p = at(x, y);
                const int a = alpha(p);
                if (a == 0) continue;
                uint8_t &dst = yp[static_cast<size_t>(y) * stride + static_cast<size_t>(x)];
                // Rounds to nearest. For example, a = 64, dst = 100 and Y = 200 give (6400 + 12800
                // + 64) / 128 = 150.
                dst = static_cast<uint8_t>((dst * (128 - a) + toYuv(p).y * a + 64) / 128);
            }
        // Chroma per 2 x 2 block: the block's four alphas and colours, pixels outside the region
        // counting with alpha 0.
        for (int64_t cy = y0 / 2; cy <= (y1 - 1) / 2; ++cy)
            for (int64_t cx = x0 / 2; cx <= (x1 - 1) / 2; ++cx) {
                int sumA = 0, sumU = 0, sumV = 0;
                for (int k = 0; k < 4; ++k) {
                    const int64_t x = 2 * cx + (k & 1), y = 2 * cy + (k >> 1);
                    if (x < x0 || x >= x1 || y < y0 || y >= y1) continue;
                    const uint16_t p = at(x, y);
                    const int a = alpha(p);
                    if (a == 0) continue;
                    const Yuv c = toYuv(p);
                    sumA += a;
                    sumU += a * c.u;
                    sumV += a * c.v;
                }
                // The four alphas add up to at most 512. A fully opaque 2 x 2 block replaces the
                // chroma. For example, two opaque pixels give sumA 256, so the result keeps half
                // the old value and takes half from the two pixels' average.
                if (sumA == 0) continue;
                // The chroma plane uses the luma stride, with row cy holding the V/U pair for
                // columns 2cx and 2cx+1.
                uint8_t *c = vu + static_cast<size_t>(cy) * stride + static_cast<size_t>(2 * cx);
                c[0] = static_cast<uint8_t>((c[0] * (512 - sumA) + sumV + 256) / 512);  // V first: NV21
                c[1] = static_cast<uint8_t>((c[1] * (512 - sumA) + sumU + 256) / 512);
            }
    }
}

// Produces JSON with regions keyed by handle, each giving its size, whether it has a bitmap and
// its checksum (sixteen zero digits when it has none), followed by the attachments as an array in
// attachment order.
std::string rgnQueryLocked() {
    std::string s = "{\"regions\":{";
    bool first = true;
    for (const auto &[h, r] : out().regions) {
        const SIZE_S &sz = r.attr.unAttr.stOverlay.stSize;
        char sum[24];
        snprintf(sum, sizeof sum, "%016llx", r.px ? static_cast<unsigned long long>(fnv1a(*r.px)) : 0ull);
        s += std::string(first ? "" : ",") + "\"" + std::to_string(h) + "\":{\"width\":" + std::to_string(sz.u32Width) +
             ",\"height\":" + std::to_string(sz.u32Height) + ",\"bitmap\":" + (r.px ? "true" : "false") + ",\"checksum\":\"" + sum +
             "\"}";
        first = false;
    }
    s += "},\"attachments\":[";
    for (size_t i = 0; i < out().attach.size(); ++i) {
        const Attachment &a = out().attach[i];
        const OVERLAY_CHN_ATTR_S &o = a.attr.unChnAttr.stOverlayChn;
        s += std::string(i ? "," : "") + "{\"handle\":" + std::to_string(a.handle) + ",\"mod\":" + std::to_string(a.chn.enModId) +
             ",\"dev\":" + std::to_string(a.chn.s32DevId) + ",\"chn\":" + std::to_string(a.chn.s32ChnId) +
             ",\"x\":" + std::to_string(o.stPoint.s32X) + ",\"y\":" + std::to_string(o.stPoint.s32Y) +
             ",\"fg\":" + std::to_string(o.u32FgAlpha) + ",\"bg\":" + std::to_string(o.u32BgAlpha) +
             ",\"show\":" + (a.attr.bShow ? "true" : "false") + "}";
    }
    return s + "]}";
}

// Writes a region's bitmap (ARGB1555, little-endian, row by row) into the simulation directory.
std::string rgnDump(int handle, const std::string &name) {
    // The name must be a single path component of at most 100 characters, so the file is always
    // created directly inside the sim directory.
    if (name.empty() || name.size() > 100 || name.find('/') != std::string::npos || name == "." || name == "..")
        return "error bad file name " + name;
    std::shared_ptr<const std::vector<uint16_t>> px;
    std::string root;
    {
        std::lock_guard<std::mutex> lk(world().m);
        auto it = out().regions.find(handle);
        if (it == out().regions.end()) return "error region " + std::to_string(handle) + " does not exist";
        if (!it->second.px) return "error region " + std::to_string(handle) + " has no bitmap";
        px = it->second.px;
        root = world().root;
    }
    if (root.empty()) return "error no simulation directory (ZEL_ROOT)";
    const std::string path = root + "/sim/" + name;
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    for (uint16_t v : *px) {
        const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
        o.write(b, 2);
    }
    // The stream state is checked once after all writes, so a failed open and a failed write both
    // report "cannot write".
    return o ? "ok " + path : "error cannot write " + path;
}

}  // namespace zelhisi

extern "C" {

// Injected failures are checked before any argument check, so they take effect even for a null
// attribute. Only an overlay in ARGB1555 with even sides of 2..8192 and one canvas is accepted.
// The region starts with no bitmap, and an existing handle gives HI_ERR_RGN_EXIST.
HI_S32 HI_MPI_RGN_Create(RGN_HANDLE h, const RGN_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_RGN_Create", h);
    HI_S32 rc;
    if (failFires("RGN_Create", h, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_RGN_NULL_PTR);
    if (!handleOk(h)) return done(j, HI_ERR_RGN_ILLEGAL_PARAM);
    const OVERLAY_ATTR_S &o = a->unAttr.stOverlay;
    j.num("width", o.stSize.u32Width).num("height", o.stSize.u32Height);
    if (a->enType != OVERLAY_RGN || o.enPixelFmt != PIXEL_FORMAT_ARGB_1555 || o.stSize.u32Width < 2 || o.stSize.u32Height < 2 ||
        o.stSize.u32Width > 8192 || o.stSize.u32Height > 8192 || o.stSize.u32Width % 2 || o.stSize.u32Height % 2 ||
        o.u32CanvasNum != 1)
        return done(j, HI_ERR_RGN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(world().m);
    if (out().regions.count(h)) return done(j, HI_ERR_RGN_EXIST);
    out().regions[h] = Region{*a, nullptr};
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_RGN_Destroy(RGN_HANDLE h) {
    ensureStarted();
    Jline j = call("HI_MPI_RGN_Destroy", h);
    HI_S32 rc;
    if (failFires("RGN_Destroy", h, &rc)) return done(j, rc);
    if (!handleOk(h)) return done(j, HI_ERR_RGN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(world().m);
    if (!out().regions.erase(h)) return done(j, HI_ERR_RGN_UNEXIST);
    // Every attachment of the handle is removed together with the region, so overlaysLocked never
    // looks it up again.
    std::erase_if(out().attach, [h](const Attachment &a) { return a.handle == h; });
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_RGN_SetBitMap(RGN_HANDLE h, const BITMAP_S *b) {
    ensureStarted();
    Jline j = call("HI_MPI_RGN_SetBitMap", h);
    HI_S32 rc;
    if (failFires("RGN_SetBitMap", h, &rc)) return done(j, rc);
    if (b == nullptr || b->pData == nullptr) return done(j, HI_ERR_RGN_NULL_PTR);
    if (!handleOk(h)) return done(j, HI_ERR_RGN_ILLEGAL_PARAM);
    {
        std::lock_guard<std::mutex> lk(world().m);
        auto it = out().regions.find(h);
        if (it == out().regions.end()) return done(j, HI_ERR_RGN_UNEXIST);
        const SIZE_S &sz = it->second.attr.unAttr.stOverlay.stSize;
        if (b->enPixelFormat != PIXEL_FORMAT_ARGB_1555 || b->u32Width != sz.u32Width || b->u32Height != sz.u32Height)
            return done(j, HI_ERR_RGN_ILLEGAL_PARAM);
    }
    // Copied at the call: the caller's buffer stays its own.
    const uint16_t *src = static_cast<const uint16_t *>(b->pData);
    // Copies exactly width*height pixels, so the caller's buffer must hold at least that many.
    auto px = std::make_shared<const std::vector<uint16_t>>(src, src + static_cast<size_t>(b->u32Width) * b->u32Height);
    std::lock_guard<std::mutex> lk(world().m);
    auto it = out().regions.find(h);
    if (it == out().regions.end()) return done(j, HI_ERR_RGN_UNEXIST);
    it->second.px = std::move(px);
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_RGN_AttachToChn(RGN_HANDLE h, const MPP_CHN_S *c, const RGN_CHN_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_RGN_AttachToChn", h);
    HI_S32 rc;
    if (failFires("RGN_AttachToChn", h, &rc)) return done(j, rc);
    if (c == nullptr || a == nullptr) return done(j, HI_ERR_RGN_NULL_PTR);
    if (!handleOk(h)) return done(j, HI_ERR_RGN_ILLEGAL_PARAM);
    const OVERLAY_CHN_ATTR_S &o = a->unChnAttr.stOverlayChn;
    j.num("mod", c->enModId).num("dev", c->s32DevId).num("chn", c->s32ChnId).num("x", o.stPoint.s32X).num("y", o.stPoint.s32Y);
    // Only encoder channels are accepted, on device 0, with the channel id in range. The position
    // must be even and in 0..8192, which keeps chroma pairs aligned in blendOverlays, and both
    // alphas must be at most 128.
    if (c->enModId != HI_ID_VENC || c->s32DevId != 0) return done(j, HI_ERR_RGN_ILLEGAL_PARAM);
    if (c->s32ChnId < 0 || c->s32ChnId >= VENC_MAX_CHN_NUM) return done(j, HI_ERR_RGN_INVALID_CHNID);
    if (a->enType != OVERLAY_RGN || o.stPoint.s32X < 0 || o.stPoint.s32Y < 0 || o.stPoint.s32X % 2 || o.stPoint.s32Y % 2 ||
        o.stPoint.s32X > 8192 || o.stPoint.s32Y > 8192 || o.u32FgAlpha > 128 || o.u32BgAlpha > 128)
        return done(j, HI_ERR_RGN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(world().m);
    // The region and the encoder channel must both exist when attaching. One region may be
    // attached to several channels, but attaching the same region to the same channel twice gives
    // HI_ERR_RGN_EXIST.
    if (!out().regions.count(h) || !out().venc[c->s32ChnId]) return done(j, HI_ERR_RGN_UNEXIST);
    for (const Attachment &x : out().attach)
        if (x.handle == h && sameChn(x.chn, *c)) return done(j, HI_ERR_RGN_EXIST);
    out().attach.push_back({h, *c, *a});
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_RGN_DetachFromChn(RGN_HANDLE h, const MPP_CHN_S *c) {
    ensureStarted();
    Jline j = call("HI_MPI_RGN_DetachFromChn", h);
    HI_S32 rc;
    if (failFires("RGN_DetachFromChn", h, &rc)) return done(j, rc);
    if (c == nullptr) return done(j, HI_ERR_RGN_NULL_PTR);
    if (!handleOk(h)) return done(j, HI_ERR_RGN_ILLEGAL_PARAM);
    j.num("mod", c->enModId).num("dev", c->s32DevId).num("chn", c->s32ChnId);
    std::lock_guard<std::mutex> lk(world().m);
    auto &v = out().attach;
    // Because AttachToChn refuses duplicates, at most one entry matches, and removing the first
    // one found is enough.
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->handle == h && sameChn(it->chn, *c)) {
            v.erase(it);
            return done(j, HI_SUCCESS);
        }
    return done(j, HI_ERR_RGN_UNEXIST);
}

}  // extern "C"

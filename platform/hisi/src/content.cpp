// Frame content: band frames rendered from the scene at the latched exposure, their tag, the RGB
// test picture and the grey band channel frames. README.md gives the formulas; tools/band_scene
// computes the same band frames independently.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "hisi_core.h"

namespace zelhisi {

namespace {

constexpr double kLineUs[2] = {21.144781144781145, 29.62962962962963};
constexpr uint16_t kTagMagic = 0xA5C;

// Per pipe, the last clean band picture rendered, so a static scene costs a copy per frame. Its own
// lock: blocks are rendered outside the world lock, from whichever thread first looks at them.
struct BandCache {
    std::mutex m;
    uint64_t key = 0;
    std::vector<uint16_t> pixels;
};
std::array<BandCache, kPipes> bandCache;

// Runs fn on the clean picture of the recipe (rendered first when the cache holds another).
template <typename F>
void withClean(const Recipe &r, F fn) {
    BandCache &c = bandCache[r.pipe];
    std::lock_guard<std::mutex> lk(c.m);
    if (c.key != r.key || c.pixels.empty()) {
        c.pixels.resize(static_cast<size_t>(kBandW) * kBandH);
        renderBand(*r.scene, r.pipe, r.exposure, c.pixels.data(), kBandW);
        c.key = r.key;
    }
    fn(c.pixels.data());
}

}  // namespace

std::shared_ptr<const Scene> sceneLocked() {
    World &w = world();
    if (!w.sceneShared || w.sceneSharedVersion != w.sceneVersion) {
        w.sceneShared = std::make_shared<const Scene>(w.settings.scene);
        w.sceneSharedVersion = w.sceneVersion;
    }
    return w.sceneShared;
}

uint64_t bandContentKey(int pipe, const zeldev::Tk820Latched &e) {
    uint64_t h = 1469598103934665603ull;
    for (uint64_t v : {static_cast<uint64_t>(pipe), static_cast<uint64_t>(e.shutter), static_cast<uint64_t>(e.frameLines),
                       static_cast<uint64_t>(e.gainCode), static_cast<uint64_t>(e.readout),
                       static_cast<uint64_t>(e.lineUs * 1e6)})
        h = (h ^ v) * 1099511628211ull;
    return h & 0x00FFFFFFFFFFFFFFull;
}

double exposureMs(const zeldev::Tk820Latched &e) {
    const double lines = e.frameLines > e.shutter ? static_cast<double>(e.frameLines - e.shutter) : 0.0;
    const double lt = e.lineUs > 25 ? kLineUs[1] : kLineUs[0];
    return (lines * lt + 13.73) / 1000.0;
}

void renderBand(const Scene &sc, int pipe, const zeldev::Tk820Latched &e, uint16_t *out, uint32_t strideSamples, uint32_t first,
                uint32_t step) {
    const int b = pipe - 2;
    const double t = exposureMs(e);
    const double g = std::pow(10.0, static_cast<double>(e.gainCode) / 200.0);
    const double expo = sc.c1[b] * t * g + sc.c2[b];
    const auto &k = sc.k[b];
    const bool flat = k[1] == 0 && k[2] == 0 && k[3] == 0 && k[4] == 0 && k[5] == 0 && k[6] == 0;
    const bool mirror = (e.readout & 1) == 0, flip = (e.readout & 2) == 0;
    std::vector<double> cosA, sinA;
    for (const Scene::Image &im : sc.images) {
        cosA.push_back(std::cos(im.angle * M_PI / 180.0));
        sinA.push_back(std::sin(im.angle * M_PI / 180.0));
    }
    std::vector<double> rho(kBandW);
    for (uint32_t y = first + 1; y <= kBandH; y += step) {
        // The scene point this sensor row shows.
        const int sy = static_cast<int>(flip ? kBandH + 1 - y : y) - 1 - sc.dy[b];
        for (uint32_t x = first + 1, col = 0; x <= kBandW; x += step, ++col) {
            const int sx = static_cast<int>(mirror ? kBandW + 1 - x : x) - 1 - sc.dx[b];
            double r = sc.background[b];
            for (const Scene::Rect &rc : sc.rects)
                if (sx >= rc.x && sx < rc.x + rc.w && sy >= rc.y && sy < rc.y + rc.h) r = rc.rho[b];
            for (size_t i = 0; i < sc.images.size(); ++i) {
                // The picture sample under this point's centre (nearest, no filtering).
                const Scene::Image &im = sc.images[i];
                const double px = sx + 0.5 - im.x, py = sy + 0.5 - im.y;
                const double u = (cosA[i] * px + sinA[i] * py) / im.scale;
                const double v = (-sinA[i] * px + cosA[i] * py) / im.scale;
                if (!(u >= 0 && u < im.w && v >= 0 && v < im.h)) continue;
                const double g = (*im.px)[static_cast<size_t>(std::floor(v)) * im.w + static_cast<size_t>(std::floor(u))];
                r = im.rho0[b] + (im.rho1[b] - im.rho0[b]) * g / im.maxval;
            }
            rho[col] = r;
        }
        uint16_t *row = out + static_cast<size_t>((y - 1 - first) / step) * strideSamples;
        for (uint32_t x = first + 1, col = 0; x <= kBandW; x += step, ++col) {
            double n = k[0];
            if (!flat) {
                const double dx = x - sc.x0[b], dy = y - sc.y0[b];
                const double rr = std::sqrt(dx * dx + dy * dy);
                n = ((((((k[6] * rr + k[5]) * rr + k[4]) * rr + k[3]) * rr + k[2]) * rr + k[1]) * rr + k[0]);
            }
            const double v = sc.darkDN + rho[col] * sc.irradiance[b] * expo * sc.a0[b] / n;
            double q = std::floor(v / 16 + 0.5);
            if (!(q > 0)) q = 0;
            if (q > 4095) q = 4095;
            row[col] = static_cast<uint16_t>(16 * static_cast<int>(q));
        }
    }
}

void addNoise(uint16_t *px, uint32_t strideSamples, int pipe, uint64_t pulse, double sigmaDN, uint32_t first, uint32_t step) {
    // Near-normal noise from the sum of four uniform bytes of a counter hash (variance 4 / 12 after
    // scaling to [0, 1)): cheap enough for six pipes in real time, reproducible per pulse. The
    // counter is the sample's place in the frame, so any grid of samples gets the frame's noise.
    constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
    const double scale = sigmaDN * std::sqrt(3.0) / 255.0;
    const uint64_t state = (static_cast<uint64_t>(pipe) << 40) ^ pulse ^ kGolden;
    for (uint32_t y = first, j = 0; y < kBandH; y += step, ++j) {
        uint16_t *row = px + static_cast<size_t>(j) * strideSamples;
        for (uint32_t x = first, i = 0; x < kBandW; x += step, ++i) {
            uint64_t z = state + (static_cast<uint64_t>(y) * kBandW + x + 1) * kGolden;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            const int sum = static_cast<int>((z & 0xFF) + ((z >> 8) & 0xFF) + ((z >> 16) & 0xFF) + ((z >> 24) & 0xFF));
            const long q = (row[i] >> 4) + std::lround((sum - 510) * scale);
            row[i] = static_cast<uint16_t>(16 * std::min(4095L, std::max(0L, q)));
        }
    }
}

bool loadPgm(const std::string &path, Scene::Image *im, std::string *why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = path + ": cannot be read";
        return false;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Header: "P5", width, height, maxval, separated by white space and comments, then one space.
    size_t pos = 0;
    auto token = [&](long *out) {
        for (;;) {
            while (pos < data.size() && isspace(static_cast<unsigned char>(data[pos]))) ++pos;
            if (pos < data.size() && data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        const size_t start = pos;
        while (pos < data.size() && isdigit(static_cast<unsigned char>(data[pos]))) ++pos;
        if (pos == start || pos - start > 6) return false;
        *out = std::stol(data.substr(start, pos - start));
        return true;
    };
    long w = 0, h = 0, maxval = 0;
    if (data.compare(0, 2, "P5") != 0 || (pos = 2, !token(&w) || !token(&h) || !token(&maxval)) || pos >= data.size() ||
        !isspace(static_cast<unsigned char>(data[pos]))) {
        *why = path + ": not a binary PGM (P5)";
        return false;
    }
    ++pos;
    const size_t bytes = maxval > 255 ? 2 : 1;
    if (w < 1 || h < 1 || w > 16384 || h > 16384 || maxval < 1 || maxval > 65535 ||
        data.size() - pos < static_cast<size_t>(w) * h * bytes) {
        *why = path + ": bad PGM size or maxval";
        return false;
    }
    auto px = std::make_shared<std::vector<uint16_t>>(static_cast<size_t>(w) * h);
    const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + pos;
    for (size_t i = 0; i < px->size(); ++i)
        (*px)[i] = static_cast<uint16_t>(bytes == 2 ? std::min<long>(maxval, p[2 * i] << 8 | p[2 * i + 1]) : std::min<long>(maxval, p[i]));
    im->w = static_cast<uint32_t>(w);
    im->h = static_cast<uint32_t>(h);
    im->maxval = static_cast<uint32_t>(maxval);
    im->px = std::move(px);
    return true;
}

void writeTag(uint16_t *row0, int pipe, uint64_t pulse, uint64_t counter, const zeldev::Tk820Latched &e, int mode) {
    uint16_t t[16] = {kTagMagic,
                      static_cast<uint16_t>(pipe),
                      static_cast<uint16_t>(pulse & 0xFFF),
                      static_cast<uint16_t>((pulse >> 12) & 0xFFF),
                      static_cast<uint16_t>(counter & 0xFFF),
                      static_cast<uint16_t>((counter >> 12) & 0xFFF),
                      static_cast<uint16_t>(e.shutter & 0xFFF),
                      static_cast<uint16_t>((e.shutter >> 12) & 0xFF),
                      static_cast<uint16_t>(e.gainCode & 0x1FF),
                      static_cast<uint16_t>(e.frameLines & 0xFFF),
                      static_cast<uint16_t>((e.frameLines >> 12) & 0xFFF),
                      static_cast<uint16_t>(e.readout),
                      static_cast<uint16_t>(mode),
                      0,
                      0,
                      0};
    unsigned sum = 0;
    for (int i = 0; i < 15; ++i) sum += t[i];
    t[15] = static_cast<uint16_t>(sum & 0xFFF);
    for (int i = 0; i < 16; ++i) row0[i] = static_cast<uint16_t>(t[i] << 4);
}

void bandChannel(const uint16_t *raw, uint8_t *y, uint8_t *vu) {
    for (size_t i = 0; i < static_cast<size_t>(kBandW) * kBandH; ++i) y[i] = static_cast<uint8_t>(raw[i] >> 8);
    memset(vu, 128, static_cast<size_t>(kBandW) * kBandH / 2);
}

void renderRecipe(const Recipe &r, uint8_t *dst, bool same) {
    switch (r.kind) {
    case Recipe::Kind::BandRaw: {
        auto *px = reinterpret_cast<uint16_t *>(dst);
        if (!same || !r.tag) {
            // A block holding the same picture needs only the tag's samples back.
            withClean(r, [&](const uint16_t *clean) { memcpy(px, clean, same ? 16 * 2 : static_cast<size_t>(kBandW) * kBandH * 2); });
        }
        if (r.noise) addNoise(px, kBandStride / 2, r.pipe, r.pulse, r.noiseDN);
        if (r.tag) writeTag(px, r.pipe, r.pulse, r.counter, r.exposure, r.mode);
        break;
    }
    case Recipe::Kind::BandChn: {
        uint8_t *y = dst, *vu = dst + static_cast<size_t>(kBandW) * kBandH;
        Recipe raw = r;
        raw.kind = Recipe::Kind::BandRaw;
        if (same && !r.noise) {
            // Only the luma of the tag's samples differs.
            uint16_t row0[16];
            withClean(raw, [&](const uint16_t *clean) { memcpy(row0, clean, sizeof row0); });
            if (r.tag) writeTag(row0, r.pipe, r.pulse, r.counter, r.exposure, r.mode);
            for (int i = 0; i < 16; ++i) y[i] = static_cast<uint8_t>(row0[i] >> 8);
            break;
        }
        thread_local std::vector<uint16_t> scratch;
        scratch.resize(static_cast<size_t>(kBandW) * kBandH);
        renderRecipe(raw, reinterpret_cast<uint8_t *>(scratch.data()), false);
        bandChannel(scratch.data(), y, vu);
        break;
    }
    case Recipe::Kind::RgbChn: {
        uint8_t *vu = dst + static_cast<size_t>(kRgbChnStride) * kRgbH;
        if (same) stampPulse(dst, vu, r.pulse);
        else renderRgb(dst, vu, r.pulse, r.exposure.timeMs * r.exposure.gain / 10.0, r.srgb);
        break;
    }
    case Recipe::Kind::Blank:
        break;
    }
}

void bandGrid(const Recipe &r, uint16_t *grid) {
    renderBand(*r.scene, r.pipe, r.exposure, grid, kGridW, 8, 16);
    if (r.noise) addNoise(grid, kGridW, r.pipe, r.pulse, r.noiseDN, 8, 16);
}

namespace {

// Linear sRGB test picture: 6 x 4 patches (colours and a grey ramp) over a mid-grey field. Patch
// edges are even, so each 2 x 2 block of the picture has one colour.
const double kPatches[25][3] = {
    {0.17, 0.08, 0.05}, {0.55, 0.30, 0.22}, {0.11, 0.19, 0.34}, {0.10, 0.15, 0.05}, {0.24, 0.22, 0.44}, {0.12, 0.51, 0.40},
    {0.70, 0.20, 0.03}, {0.06, 0.10, 0.39}, {0.55, 0.08, 0.12}, {0.09, 0.04, 0.14}, {0.34, 0.50, 0.05}, {0.75, 0.37, 0.02},
    {0.02, 0.05, 0.29}, {0.07, 0.30, 0.07}, {0.45, 0.03, 0.04}, {0.85, 0.58, 0.01}, {0.51, 0.08, 0.30}, {0.00, 0.24, 0.37},
    {0.88, 0.88, 0.85}, {0.58, 0.59, 0.59}, {0.36, 0.36, 0.36}, {0.19, 0.19, 0.19}, {0.09, 0.09, 0.09}, {0.03, 0.03, 0.03},
    {0.18, 0.18, 0.18}};

constexpr uint32_t kPatchX0 = 400, kPatchY0 = 300, kPatchW = 540, kPatchH = 540, kPatchGap = 20;
constexpr uint32_t kStripeRows = 64, kStripeCells = 32;

int colourAt(uint32_t x, uint32_t y) {
    if (x >= kPatchX0 && y >= kPatchY0 && x < kPatchX0 + 6 * kPatchW && y < kPatchY0 + 4 * kPatchH &&
        (x - kPatchX0) % kPatchW >= kPatchGap && (y - kPatchY0) % kPatchH >= kPatchGap)
        return static_cast<int>(((y - kPatchY0) / kPatchH) * 6 + (x - kPatchX0) / kPatchW);
    return 24;
}

// Rows of the picture come in ten kinds (a row of patches or the field between, with or without the
// pulse stripe): rows of one kind are equal. y is a luma row; chroma row c is luma row 2c's kind.
uint32_t rowKind(uint32_t y) {
    const uint32_t e = y & ~1u;
    const uint32_t band = e >= kPatchY0 && e < kPatchY0 + 4 * kPatchH && (e - kPatchY0) % kPatchH >= kPatchGap
                              ? (e - kPatchY0) / kPatchH
                              : 4;
    return band * 2 + (y >= kRgbH - kStripeRows ? 1 : 0);
}

double srgbCurve(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

uint8_t byte(double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); }

struct RgbColours {
    uint8_t y[25], u[25], v[25];
};

RgbColours rgbColours(double relExposure, bool srgb) {
    RgbColours o;
    for (int i = 0; i < 25; ++i) {
        double c[3];
        for (int k = 0; k < 3; ++k) {
            c[k] = std::min(1.0, std::max(0.0, kPatches[i][k] * relExposure));
            if (srgb) c[k] = srgbCurve(c[k]);
        }
        // Full-range BT.601.
        const double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
        o.y[i] = byte(y * 255);
        o.u[i] = byte(128 + (c[2] - y) * 0.564 * 255);
        o.v[i] = byte(128 + (c[0] - y) * 0.713 * 255);
    }
    return o;
}

// Columns [cx, cx + n) of luma row y, as renderRgb makes them.
void lumaRow(const RgbColours &c, uint64_t pulse, uint32_t y, uint32_t cx, uint32_t n, uint8_t *out) {
    for (uint32_t i = 0; i < n; ++i) out[i] = c.y[colourAt((cx + i) & ~1u, y & ~1u)];
    if (y < kRgbH - kStripeRows) return;
    for (uint32_t x = cx; x < std::min(cx + n, kStripeCells * 64); ++x)
        out[x - cx] = (pulse >> (x / 64)) & 1 ? 255 : 0;
}

// Bytes [cx, cx + n) (cx even) of chroma row r: V then U per pair, grey under the stripe.
void chromaRow(const RgbColours &c, uint32_t r, uint32_t cx, uint32_t n, uint8_t *out) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t x = cx + i;
        const int k = colourAt(x & ~1u, 2 * r);
        out[i] = x & 1 ? c.u[k] : c.v[k];
    }
    if (2 * r < kRgbH - kStripeRows) return;
    for (uint32_t x = cx; x < std::min(cx + n, kStripeCells * 64); ++x) out[x - cx] = 128;
}

// One plane scaled from rows made on demand: each kind of row is made and weighted across once,
// and output rows between two rows of one kind are that kind's row, whatever their weight.
template <typename Make>
void planeScaled(Make make, uint32_t firstRow, uint32_t rowStep, uint32_t sw, uint32_t sh, int n, uint8_t *d, uint32_t ds,
                 uint32_t dw, uint32_t dh) {
    const ScaleTaps tx = scaleTaps(sw, dw), ty = scaleTaps(sh, dh);
    const size_t count = static_cast<size_t>(dw) * n;
    std::array<std::vector<uint32_t>, 10> across;
    std::array<std::vector<uint8_t>, 10> plain;
    std::vector<uint8_t> src(static_cast<size_t>(sw) * n);
    auto acrossOf = [&](uint32_t row, uint32_t kind) -> const uint32_t * {
        if (across[kind].empty()) {
            across[kind].resize(count);
            make(row, src.data());
            scaleAcross(src.data(), tx, n, across[kind].data());
        }
        return across[kind].data();
    };
    for (uint32_t y = 0; y < dh; ++y) {
        const uint32_t r0 = firstRow + ty.i0[y], r1 = firstRow + ty.i1[y];
        const uint32_t k0 = rowKind(r0 * rowStep), k1 = rowKind(r1 * rowStep);
        uint8_t *o = d + static_cast<size_t>(y) * ds;
        if (k0 != k1) {
            scaleDown(acrossOf(r0, k0), acrossOf(r1, k1), ty.f[y], o, count);
            continue;
        }
        if (plain[k0].empty()) {
            const uint32_t *a = acrossOf(r0, k0);
            plain[k0].resize(count);
            scaleDown(a, a, 0, plain[k0].data(), count);
        }
        memcpy(o, plain[k0].data(), count);
    }
}

}  // namespace

RgbStats meterRgb(double relExposure, const ISP_AE_STATISTICS_CFG_S &weights) {
    // Per colour of the picture: clipped linear channels and their luma.
    double lin[25][3], luma[25];
    for (int i = 0; i < 25; ++i) {
        for (int k = 0; k < 3; ++k) lin[i][k] = std::min(1.0, std::max(0.0, kPatches[i][k] * relExposure));
        luma[i] = 0.299 * lin[i][0] + 0.587 * lin[i][1] + 0.114 * lin[i][2];
    }
    double sum = 0, wsum = 0, rgb[3] = {0, 0, 0};
    uint64_t sat = 0, n = 0;
    for (uint32_t y = 8; y < kRgbH; y += 16)
        for (uint32_t x = 8; x < kRgbW; x += 16) {
            const int c = colourAt(x & ~1u, y & ~1u);
            const double wt = weights.au8Weight[y * AE_ZONE_ROW / kRgbH][x * AE_ZONE_COLUMN / kRgbW];
            sum += luma[c] * 255 * wt;
            wsum += wt;
            // Saturated as the 12-bit sample would be (>= 4080 of 4095).
            if (std::max({lin[c][0], lin[c][1], lin[c][2]}) >= 4080.0 / 4095.0) ++sat;
            for (int k = 0; k < 3; ++k) rgb[k] += lin[c][k];
            ++n;
        }
    RgbStats s;
    s.mean = wsum > 0 ? sum / wsum : 0;
    s.satShare = n ? 100.0 * sat / n : 0;
    auto gain = [&](double ch) { return static_cast<uint16_t>(std::clamp(std::lround(ch > 0 ? 256 * rgb[1] / ch : 256), 1L, 4095L)); };
    s.awb = {gain(rgb[0]), 256, 256, gain(rgb[2])};
    return s;
}

void renderRgb(uint8_t *yp, uint8_t *vu, uint64_t pulse, double relExposure, bool srgb) {
    const RgbColours col = rgbColours(relExposure, srgb);
    for (uint32_t y = 0; y < kRgbH; y += 2) {
        uint8_t *r0 = yp + y * kRgbChnStride, *r1 = r0 + kRgbChnStride, *c = vu + (y / 2) * kRgbChnStride;
        for (uint32_t x = 0; x < kRgbW; x += 2) {
            const int i = colourAt(x, y);
            r0[x] = r0[x + 1] = r1[x] = r1[x + 1] = col.y[i];
            c[x] = col.v[i];  // NV21: V first
            c[x + 1] = col.u[i];
        }
    }
    stampPulse(yp, vu, pulse);
}

void renderRgbScaled(const Recipe &r, uint32_t cx, uint32_t cy, uint32_t cw, uint32_t ch, uint8_t *dy, uint8_t *dc,
                     uint32_t dStride, uint32_t dw, uint32_t dh) {
    const RgbColours col = rgbColours(r.exposure.timeMs * r.exposure.gain / 10.0, r.srgb);
    planeScaled([&](uint32_t y, uint8_t *out) { lumaRow(col, r.pulse, y, cx, cw, out); }, cy, 1, cw, ch, 1, dy, dStride, dw,
                dh);
    planeScaled([&](uint32_t row, uint8_t *out) { chromaRow(col, row, cx, cw, out); }, cy / 2, 2, cw / 2, ch / 2, 2, dc,
                dStride, dw / 2, dh / 2);
}

void stampPulse(uint8_t *yp, uint8_t *vu, uint64_t pulse) {
    // The pulse number, 32 cells of 64 x 64 at the bottom left, least significant bit first.
    for (uint32_t bit = 0; bit < kStripeCells; ++bit) {
        const uint8_t v = (pulse >> bit) & 1 ? 255 : 0;
        for (uint32_t y = kRgbH - kStripeRows; y < kRgbH; ++y) memset(yp + y * kRgbChnStride + bit * 64, v, 64);
        for (uint32_t y = (kRgbH - kStripeRows) / 2; y < kRgbH / 2; ++y) memset(vu + y * kRgbChnStride + bit * 64, 128, 64);
    }
}

}  // namespace zelhisi

// Line content: the default test pattern, which ties every value to the line number, band, sample,
// mirrors and start line so that a cube can be checked byte for byte, and the hook that replaces it.
#include "line_content.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace zeldev {

namespace {

// 0..4095 twice, so that a row is one copy from (base + c) without a modulo.
constexpr std::array<uint16_t, 8192> makeRamp() {
    std::array<uint16_t, 8192> r{};
    for (int i = 0; i < 8192; ++i) r[i] = static_cast<uint16_t>(i & 0xFFF);
    return r;
}
constexpr auto kRamp = makeRamp();

std::mutex hookMutex;
std::shared_ptr<const LineContent> hook;

}  // namespace

void patternLineContent(const LineInfo &info, uint16_t *values) {
    const int w = info.samples, b = info.bands;
    for (int r = 0; r < b; ++r) {
        uint16_t *row = values + static_cast<size_t>(r) * w;
        const int rp = info.mirrorV ? b - 1 - r : r;
        if (info.funcControl & 0x80) {
            // MIPI test pattern: columns alternate between black and white.
            for (int c = 0; c < w; ++c) row[c] = ((info.mirrorH ? w - 1 - c : c) & 1) ? 0xFFF : 0x000;
            continue;
        }
        uint32_t base = (info.funcControl & 0x20) ? static_cast<uint32_t>(rp)
                                                   : 3u * rp + 5u * static_cast<uint32_t>(info.n & 0xFFF) + info.roiVerPos;
        base &= 0xFFF;
        if (info.mirrorH)
            std::reverse_copy(kRamp.begin() + base, kRamp.begin() + base + w, row);
        else
            std::copy(kRamp.begin() + base, kRamp.begin() + base + w, row);
        if (rp == 0 && !(info.funcControl & 0x20)) {
            // The line number in the first two samples of band 0, so every line can be identified.
            row[info.mirrorH ? w - 1 : 0] = static_cast<uint16_t>(info.n & 0xFFF);
            if (w > 1) row[info.mirrorH ? w - 2 : 1] = static_cast<uint16_t>((info.n >> 12) & 0xFFF);
        }
    }
}

void setLineContent(LineContent fn) {
    std::lock_guard<std::mutex> lk(hookMutex);
    hook = fn ? std::make_shared<const LineContent>(std::move(fn)) : nullptr;
}

std::shared_ptr<const LineContent> lineContent() {
    static const auto fallback = std::make_shared<const LineContent>(patternLineContent);
    std::lock_guard<std::mutex> lk(hookMutex);
    return hook ? hook : fallback;
}

}  // namespace zeldev

// The FPV camera's pictures. The pattern is defined in normalised coordinates and sampled at each
// output pixel's centre, so every output size is exact without rendering the native picture.
#include "fpv_source.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace zelrk {

namespace {

constexpr int kCols = 32, kRows = 18;

struct Ycc {
    uint8_t y, cb, cr;
};

// 75 % colour bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Ycc kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

// Luma of cell (row, col); ramp is the ramp's value at the sample's column.
uint8_t cellLuma(int row, int col, int ramp, uint64_t n, bool motion) {
    const bool bit = ((n >> (31 - col)) & 1u) != 0;
    switch (row) {
        case 0: return bit ? 235 : 16;
        case 1: return bit ? 16 : 235;
        case 2:
        case 3: return 16;
        case 10:
        case 11: return static_cast<uint8_t>(16 + (219 * (col / 2) * 2 + 15) / 30);  // 16 + round(219 k / 15)
        case 12:
        case 13: return static_cast<uint8_t>(ramp);
        default:
            if (row >= 4 && row <= 9) return kBars[col / 4].y;
            return motion && static_cast<uint64_t>(col) == n % kCols ? 235 : 128;
    }
}

// Cell index of sample i of count samples along one axis (centre at (i + 0.5) / count).
int cellOf(uint32_t i, uint32_t count, int cells) {
    return static_cast<int>((2ull * i + 1) * static_cast<uint64_t>(cells) / (2ull * count));
}

// Draws the pattern's rows firstRow to lastRow; the other rows of the picture are left alone.
void drawPattern(uint64_t n, uint32_t w, uint32_t h, uint8_t *y, uint8_t *uv, bool mirror, bool flip, bool motion,
                 int firstRow, int lastRow) {
    // One line per cell row, then every picture row is a copy of its cell row's line.
    std::vector<uint8_t> luma(static_cast<size_t>(kRows) * w), chroma(static_cast<size_t>(kRows) * w);
    for (uint32_t x = 0; x < w; ++x) {
        const uint32_t xs = mirror ? w - 1 - x : x;
        const int col = cellOf(xs, w, kCols);
        const int ramp = 16 + static_cast<int>(219ull * (2ull * xs + 1) / (2ull * w));
        for (int r = firstRow; r <= lastRow; ++r) luma[static_cast<size_t>(r) * w + x] = cellLuma(r, col, ramp, n, motion);
    }
    for (uint32_t cx = 0; cx < w / 2; ++cx) {
        const uint32_t xs = mirror ? w / 2 - 1 - cx : cx;
        const Ycc bar = kBars[cellOf(xs, w / 2, kCols) / 4];
        for (int r = firstRow; r <= lastRow; ++r) {
            const bool colour = r >= 4 && r <= 9;
            chroma[static_cast<size_t>(r) * w + 2 * cx] = colour ? bar.cb : 128;
            chroma[static_cast<size_t>(r) * w + 2 * cx + 1] = colour ? bar.cr : 128;
        }
    }
    for (uint32_t row = 0; row < h; ++row) {
        const int r = cellOf(flip ? h - 1 - row : row, h, kRows);
        if (r >= firstRow && r <= lastRow) memcpy(y + static_cast<size_t>(row) * w, &luma[static_cast<size_t>(r) * w], w);
    }
    for (uint32_t row = 0; row < h / 2; ++row) {
        const int r = cellOf(flip ? h / 2 - 1 - row : row, h / 2, kRows);
        if (r >= firstRow && r <= lastRow)
            memcpy(uv + static_cast<size_t>(row) * w, &chroma[static_cast<size_t>(r) * w], w);
    }
}

class PatternSource final : public FrameSource {
public:
    explicit PatternSource(bool motion) : motion_(motion) {}
    uint64_t count() const override { return 0; }
    void render(uint64_t n, uint32_t w, uint32_t h, uint8_t *y, uint8_t *uv, bool mirror, bool flip) const override {
        drawPattern(n, w, h, y, uv, mirror, flip, motion_, 0, kRows - 1);
    }

private:
    bool motion_;
};

class DirSource final : public FrameSource {
public:
    DirSource(std::vector<std::vector<uint8_t>> files, bool stamp) : files_(std::move(files)), stamp_(stamp) {}
    uint64_t count() const override { return files_.size(); }
    void render(uint64_t n, uint32_t w, uint32_t h, uint8_t *y, uint8_t *uv, bool mirror, bool flip) const override {
        const std::vector<uint8_t> &f = files_[n % files_.size()];
        const size_t luma = static_cast<size_t>(w) * h;
        if (f.size() == luma * 3 / 2) {
            memcpy(y, f.data(), luma);
            memcpy(uv, f.data() + luma, luma / 2);
        } else {
            memset(y, 128, luma);
            memset(uv, 128, luma / 2);
        }
        if (stamp_) drawPattern(n, w, h, y, uv, mirror, flip, false, 0, 1);
    }

private:
    std::vector<std::vector<uint8_t>> files_;
    bool stamp_;
};

}  // namespace

std::unique_ptr<FrameSource> makePatternSource(bool motion) { return std::make_unique<PatternSource>(motion); }

std::unique_ptr<FrameSource> makeDirSource(const std::string &dir, bool stamp, std::string *err) {
    std::vector<std::filesystem::path> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    std::vector<std::vector<uint8_t>> files;
    for (const auto &p : names) {
        std::ifstream in(p, std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (files.empty()) {
        *err = "no picture files in " + dir;
        return nullptr;
    }
    return std::make_unique<DirSource>(std::move(files), stamp);
}

}  // namespace zelrk

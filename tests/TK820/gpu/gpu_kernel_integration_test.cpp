// The kernel file "HelloWorld_16bit_multi_V1.cl" on pocl's CPU device, its 19 arguments set in the
// runtime's order and sizes by a small harness, against tools/gpu_reference (numpy, from the formulas
// at the top of the kernel file): the slot rule, the EU and BO classes, non-finite inputs, saturation,
// the picture layout, SVM and buffer arguments taking turns, and full-size runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "Database/color_item.h"
#include "Database/config.h"
#include "kernel_rig.h"

using namespace kerneltest;

namespace {

// Picture pixel X whose sensor column X * 2048 / 1920 falls in the 8 columns of case k.
int caseColumn(int k) {
    const int x = (8 * k * 15 + 15) / 16;
    EXPECT_EQ(x * kW / kPW / 8, k);
    return x;
}

// Fills sensor columns 8k..8k+7 of rows 0..15 of band n with dn.
void fillCase(Inputs &in, int n, int k, uint16_t dn) {
    for (int y = 0; y < 16; y++)
        for (int x = 8 * k; x < 8 * k + 8; x++) in.raw[n - 1][size_t(y) * kW + x] = dn;
}

struct SlotRow {
    const char *what;
    uint16_t first, second;  // DN of the pair's first band and of band 5
    int entry;               // palette entry whose colour (grey) the pixel shows
};

// Slot rule on pocl for one index type and range: each row its own columns, luma = entry (grey items).
void checkSlots(uint32_t type, float up, float down, const std::vector<SlotRow> &rows, Rec firstRec = {},
                Rec secondRec = {}) {
    Inputs in;
    const int firstBand = type == 1 ? 3 : type == 2 ? 4 : 2;
    for (size_t k = 0; k < rows.size(); k++) {
        fillCase(in, firstBand, int(k), rows[k].first);
        fillCase(in, 5, int(k), rows[k].second);
    }
    in.para.assign(16, 0);
    firstRec.put(in.para, 0);
    secondRec.put(in.para, 7);
    in.para[14] = up;
    in.para[15] = down;
    in.color = greyItems();
    in.color.resize(800);
    std::vector<uint8_t> out;
    ASSERT_NO_FATAL_FAILURE(rig().run(type, in, 128, 8, false, out));
    for (size_t k = 0; k < rows.size(); k++) {
        const int x = caseColumn(int(k));
        EXPECT_EQ(out[size_t(2) * kPW + x], rows[k].entry) << rows[k].what;
        EXPECT_EQ(out[size_t(kPW) * kPH + x - x % 2], 128) << rows[k].what << ": grey items have no chroma";
    }
}

TEST(GpuKernelSlots, NdviRangeOneToThirtyPercent) {
    checkSlots(1, 1.0f, 0.3f,
               {
                   {"1.00 (v = u): first coloured item", 0, 1000, 99},
                   {"0.31 (v = d + 1): last coloured item", 345, 655, 30},
                   {"0.30 (v = d): grey entry", 350, 650, 29},
                   {"0.15: grey entry", 425, 575, 14},
                   {"both bands 0 (not a number): the colour of 0", 0, 0, 100},
                   {"-0.50", 750, 250, 150},
                   {"-1.00 clamped to -0.99", 1000, 0, 199},
                   {"0.004 rounds to 0", 4980, 5020, 100},
                   {"0.005 rounds to 1 (slot 0)", 995, 1005, 0},
               });
}

TEST(GpuKernelSlots, GndviAndNdwiFullRange) {
    const std::vector<SlotRow> gndvi{
        {"1.00", 0, 1000, 99},
        {"-0.99 takes slot 199", 995, 5, 199},
        {"-1.00 the same colour as -0.99", 1000, 0, 199},
        {"0.00", 500, 500, 100},
        {"both bands 0 (not a number)", 0, 0, 100},
    };
    checkSlots(3, 1.0f, -1.0f, gndvi);
    // NDWI is first minus second: the same rows with the bands swapped give the same slots.
    std::vector<SlotRow> ndwi;
    for (const SlotRow &r : gndvi) ndwi.push_back({r.what, r.second, r.first, r.entry});
    checkSlots(4, 1.0f, -1.0f, ndwi);
}

TEST(GpuKernelSlots, NarrowRangeUsesLevelTen) {
    // |u| and |d| below 10 percent: non-positive values go to slot |v| + 10.
    checkSlots(2, 0.05f, -0.05f,
               {
                   {"-0.03", 515, 485, 13},
                   {"0.03", 485, 515, 2},
                   {"-0.99", 995, 5, 109},
               });
}

TEST(GpuKernelSlots, NonFiniteCalibrationCountsAsZero) {
    // A missing calibration gives infinite reflectance: inf / inf is not a number, index 0.
    Rec infinite;
    infinite.num = kInf;
    checkSlots(1, 1.0f, 0.3f, {{"both bands infinite", 300, 700, 100}}, infinite, infinite);
    Rec nan;
    nan.grey = kNan;
    checkSlots(1, 1.0f, 0.3f, {{"first band not a number", 300, 700, 100}}, nan);
}

TEST(GpuKernelClasses, EuAndBoColourTheirClassesFromAnIndexPalette) {
    // The palette as the program builds it for a full-range index, from a bar whose row r is grey
    // 230 - r / 3: the class items 99, 49, 100, 150, 199 sample rows 0, 150, 300, 450, 597.
    static std::vector<gpuColor> cache(COLOR_ITEM_CACHE_ENTRIES);
    static std::vector<int> idxCache(COLOR_ITEM_IDX_CACHE_ENTRIES);
    if (ColorItemCache == nullptr) ColorItemCache = cache.data();
    if (ColorItemIdxCache == nullptr) ColorItemIdxCache = idxCache.data();
    std::vector<gpuColor> bar(20 * 600);
    for (size_t k = 0; k < bar.size(); k++) {
        const auto g = uint8_t(230 - k / 20 / 3);
        bar[k] = gpuColor{g, g, g, 255};
    }
    std::vector<gpuColor> items(340);  // 200..339 stay zero, as in the program
    loadGpuColorItem(items.data(), 100, -100, 200, bar.data(), 20, 600, nullptr, nullptr);

    Inputs in;
    in.color.resize(items.size() * sizeof(gpuColor));
    std::memcpy(in.color.data(), items.data(), in.color.size());
    in.para.assign(39, 0);
    for (int n = 0; n < 5; n++) Rec{}.put(in.para, size_t(7 * n));
    const float thresholds[4] = {-0.3f, 0.65f, -0.05f, 0.02f};  // a, b, c, d
    std::copy(thresholds, thresholds + 4, in.para.begin() + 35);
    // Bands 2, 3, 4, 5 per class; band 4 equals band 5, so EU and BO see the same t.
    struct ClassRow {
        uint16_t dn[4];
        int luma;
    };
    const ClassRow rows[5] = {
        {{100, 500, 1000, 1000}, 31},  // w = -0.82: no water
        {{500, 600, 500, 500}, 80},    // t = -0.09
        {{500, 500, 500, 500}, 130},   // t = 0
        {{500, 300, 500, 500}, 180},   // t = 0.25
        {{500, 50, 500, 500}, 230},    // t = 0.82
    };
    for (int k = 0; k < 5; k++)
        for (int n = 2; n <= 5; n++) fillCase(in, n, k, rows[k].dn[n - 2]);
    for (uint32_t type : {5u, 6u}) {
        SCOPED_TRACE(type == 5 ? "EU" : "BO");
        std::vector<uint8_t> out;
        ASSERT_NO_FATAL_FAILURE(rig().run(type, in, 128, 8, false, out));
        for (int k = 0; k < 5; k++) {
            const int x = caseColumn(k);
            EXPECT_EQ(out[size_t(2) * kPW + x], rows[k].luma) << "class " << k;
            EXPECT_EQ(out[size_t(kPW) * kPH + x - x % 2], 128) << "class " << k;
        }
        expectMatchesCv(type, in, 128, 8, out);
    }
}

// Reflectance rows, one band each, in one run: calibration, DN and the 16-bit sample expected.
TEST(GpuKernelReflectance, ScaleSaturationAndNonFiniteValues) {
    struct Row {
        const char *what;
        Rec rec;
        uint16_t dn;
        float am;
        uint16_t want;
    };
    const Row rows[5] = {
        {"rho 0.5 on the 32768 scale", {1.0f / 8192, 100, 1}, 4196, 1.0f, 16384},
        {"rho above 2: saturates", {1.0f / 1000, 0, 1}, 3000, 1.0f, 65535},
        {"dark level above DN: negative gives 0", {1.0f, 500, 1}, 400, 1.0f, 0},
        {"missing grey-board value (inf): 0", {kInf, 0, 1}, 1000, 1.0f, 0},
        {"zero matrix times infinite numerator (not a number): 0", {1, 0, kInf}, 1000, 0.0f, 0},
    };
    Inputs in;
    in.para.assign(35, 0);
    for (int n = 0; n < 5; n++) {
        rows[n].rec.put(in.para, size_t(7 * n));
        std::fill(in.raw[n].begin(), in.raw[n].end(), rows[n].dn);
        in.am[n].assign(kPixels, rows[n].am);
    }
    std::vector<uint8_t> out;
    ASSERT_NO_FATAL_FAILURE(rig().run(0, in, 64, 8, false, out));
    const auto *planes = reinterpret_cast<const uint16_t *>(out.data());
    for (int n = 0; n < 5; n++) {
        EXPECT_EQ(planes[n * kPixels + 3 * kW + 5], rows[n].want) << rows[n].what;
        EXPECT_EQ(planes[n * kPixels + 8 * kW], 0) << "outside the NDRange nothing is written";
    }
}

// A deterministic scene over every pixel: varied DNs, a vignetting slope, maps shifted by fractional
// offsets (some points leave the frame, one row not a number), realistic calibration and palette.
Inputs scene(bool maps) {
    Inputs in;
    uint32_t s = 12345;
    const int offsets[5][2] = {{60, 155}, {0, 105}, {0, 0}, {120, -5}, {170, 65}};
    for (int n = 0; n < 5; n++) {
        for (size_t i = 0; i < kPixels; i++) {
            s = s * 1664525u + 1013904223u;
            const int x = int(i % kW), y = int(i / kW);
            in.raw[n][i] = uint16_t(3840 + ((x / 64 + y / 64 + n) % 7) * 4000 + (s >> 22));
        }
        in.am[n].resize(kPixels);
        for (size_t i = 0; i < kPixels; i++) in.am[n][i] = 0.8f + 0.4f * float(i % kW) / kW;
        if (!maps) continue;
        in.map[n].resize(kPixels * 2);
        for (size_t i = 0; i < kPixels; i++) {
            in.map[n][2 * i] = float(i % kW + offsets[n][0]) + 0.25f;
            in.map[n][2 * i + 1] = float(i / kW + offsets[n][1]) + 0.5f;
        }
        for (int x = 0; x < kW; x++) in.map[n][2 * (size_t(7) * kW + x)] = kNan;
    }
    in.color = greyItems();
    for (int j = 0; j < 340; j++) in.color[4 * j + 1] = uint8_t(j * 3), in.color[4 * j + 2] = uint8_t(255 - j);
    return in;
}

std::vector<float> paraFor(uint32_t type) {
    std::vector<float> p;
    auto rec = [&](float num) {
        const float v[7] = {2.0f, 1.5f, 1.0f / 60000, 1.0f / 3000, 3840.0f, num, 1.2f};
        p.insert(p.end(), v, v + 7);
    };
    if (type >= 1 && type <= 4) {
        rec(1.1f), rec(0.9f);
        p.push_back(1.0f);
        p.push_back(type == 1 ? 0.3f : type == 2 ? 0.15f : -1.0f);
        return p;
    }
    for (int n = 0; n < 5; n++) rec(0.8f + 0.1f * n);
    if (type == 5 || type == 6) p.insert(p.end(), {-0.3f, 0.65f, -0.05f, 0.02f});
    return p;
}

TEST(GpuKernelReference, EveryTypeOnAWindow) {
    Inputs in = scene(true);
    const ReferenceFrames frames(in);
    for (uint32_t type = 0; type <= 11; type++) {
        SCOPED_TRACE("type " + std::to_string(type));
        in.para = paraFor(type);
        expectMatchesReference(type, in, 256, 64, false, &frames);
    }
}

TEST(GpuKernelReference, SvmAndBufferArgumentsTakeTurns) {
    // The runtime binds arguments 1-5 and 17 as SVM pointers in one run and as buffers in the next.
    Inputs in = scene(false);
    const ReferenceFrames frames(in);
    in.para = paraFor(0);
    for (bool svm : {true, false, true}) {
        SCOPED_TRACE(svm ? "SVM" : "buffers");
        expectMatchesReference(0, in, 128, 8, svm, &frames);
    }
    in.para = paraFor(1);
    for (bool svm : {false, true}) expectMatchesReference(1, in, 128, 8, svm, &frames);
}

TEST(GpuKernelFullSize, ReflectanceAndNdviOverTheWholeFrameWithTheBuildersMaps) {
    Inputs in = scene(false);
    for (int n = 0; n < 5; n++) {
        in.map[n] = builtMap(n + 1);
        ASSERT_FALSE(in.map[n].empty()) << "band " << n + 1;
    }
    const ReferenceFrames frames(in);
    for (uint32_t type : {0u, 1u}) {
        SCOPED_TRACE("type " + std::to_string(type));
        in.para = paraFor(type);
        expectMatchesReference(type, in, kW, kH, true, &frames);
    }
}

TEST(GpuKernelReference, TypeOutsideTheTableWritesNothing) {
    Inputs in = scene(false);
    in.para = paraFor(5);
    for (uint32_t type : {12u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> out;
        ASSERT_NO_FATAL_FAILURE(rig().run(type, in, 256, 64, false, out));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << "type " << type;
    }
}

TEST(GpuKernelFullSize, MapsPointingOutsideGiveZero) {
    Inputs in;
    in.para = paraFor(0);
    const float far[4] = {-1.0f, 2048.0f, 1e30f, -kInf};
    for (int n = 0; n < 5; n++) {
        std::fill(in.raw[n].begin(), in.raw[n].end(), uint16_t(60000));
        in.map[n].resize(kPixels * 2);
        for (size_t i = 0; i < kPixels * 2; i++) in.map[n][i] = (i & 1) ? float(i / 2 / kW) : far[(i / 2) % 4];
    }
    std::vector<uint8_t> out;
    ASSERT_NO_FATAL_FAILURE(rig().run(0, in, kW, kH, false, out));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace

// Index palettes against a model written in Python from the palette rules, both reading the same
// colour bar: a bar whose every row has its own colour, so that each entry shows the row it came from.
#include "Database/color_item.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Database/config.h"
#include "camera_root.h"
#include "test_support.h"

using namespace zeltest;

namespace {

// The fixture writes this bar under the scratch root before loadConfig, and SetUp then expects it
// in gpuColorRaw_B_R. It is 20 columns by 600 rows of 4 bytes, 48000 bytes in all.
constexpr const char *kBar = "/opt/zel/app/pic/B-R.raw";

// Pixel of row r, column c: R and G the row number, B 100 + the column; an entry with R == G == B
// is therefore one of the palette's greys.
std::string rowCodedBar(uint32_t w, uint32_t h) {
    // Rows are outer and columns inner, four bytes per pixel in R, G, B, X order with X left 0.
    // Row 300 gives R 44 (300 & 0xFF) and G 1 (300 >> 8).
    std::string bytes;
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) {
            // R equals G only in rows 0, 257 and 514, where both are at most 2 while B is at least
            // 100. So no bar pixel passes isGrey, and a grey entry cannot have been copied from
            // the bar.
            const char px[4] = {static_cast<char>(r & 0xFF), static_cast<char>(r >> 8),
                                static_cast<char>(100 + c), 0};
            bytes.append(px, 4);
        }
    return bytes;
}

bool isGrey(const gpuColor &c) {
    return c.R == c.G && c.G == c.B;
}
// Undoes the R, G coding: R 44 and G 1 give 300.
int rowOf(const gpuColor &c) {
    return c.R + 256 * c.G;
}

// Holds the figures the script prints. Level, grey and start reappear in the loader's log line
// checked below, and slots are compared with ColorItemIdxCache.
struct Model {
    long long level = 0, grey = 0, scale = 0, start = 0;
    std::vector<std::string> labels;
    std::vector<int> slots;
    std::vector<gpuColor> entries;
};

// Runs the script with the bar path, the fixed 20 by 600 size, the range and the palette length.
// It adds --zone only for a positive zone total, and each output line starts with a key; lines
// with other keys are skipped.
Model runModel(const std::string &bar, int u, int d, int levelMax, int zoneTotal, int zoneIdx) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     sourceDir() + "/tests/TK820/Database/color_item_model.py",
                                     bar,
                                     "20",
                                     "600",
                                     std::to_string(u),
                                     std::to_string(d),
                                     std::to_string(levelMax)};
    if (zoneTotal > 0)
        argv.insert(argv.end(), {"--zone", std::to_string(zoneTotal), std::to_string(zoneIdx)});
    ToolResult r = runTool(argv, true);
    // A failing script is reported with its output, but parsing still goes on. A short entry list
    // then stops the case at the caller's count assertion.
    EXPECT_EQ(r.status, 0) << r.out;
    Model m;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        f >> key;
        if (key == "level")
            f >> m.level;
        else if (key == "grey")
            f >> m.grey;
        else if (key == "scale")
            f >> m.scale;
        else if (key == "start")
            f >> m.start;
        else if (key == "labels")
            for (std::string s; f >> s;) m.labels.push_back(s);
        else if (key == "slots")
            for (int s; f >> s;) m.slots.push_back(s);
        else if (key == "entry") {
            int c[4];
            f >> c[0] >> c[1] >> c[2] >> c[3];
            // The four numbers are read as int and narrowed to bytes in R, G, B, X order.
            m.entries.push_back({static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]),
                                 static_cast<uint8_t>(c[2]), static_cast<uint8_t>(c[3])});
        }
    }
    return m;
}

// R differs from G, so the sentinel never passes isGrey and cannot be taken for a grey the loader
// wrote. same compares all four bytes, X included.
constexpr gpuColor kSentinel{1, 2, 3, 4};
constexpr char kLabelSentinel = 'Z';

bool same(const gpuColor &a, const gpuColor &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// SetUp keeps the earlier settings for TearDown and switches to the TK820 ones. It copies the
// built camera root and writes the bar before loadConfig, so the load finds it; stdout is captured
// to keep the load quiet.
class Tk820Palette : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = &zelSettings();
        zelUseSettings(&tk820Settings);
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        writeFile(root_.path() + kBar, rowCodedBar(20, 600));
        CaptureStdout quiet;
        ASSERT_EQ(loadConfig(), 0);
        ASSERT_NE(gpuColorRaw_B_R, nullptr);
    }
    void TearDown() override { zelUseSettings(previous_); }

    // A palette of levelMax entries followed by guard entries, and six label slots for five labels.
    void resetOutputs(int levelMax) {
        // levelMax entries plus four guard entries, so any write past levelMax changes a guard.
        palette_.assign(static_cast<size_t>(levelMax) + 4, kSentinel);
        memset(labels_, kLabelSentinel, sizeof labels_);
        // 99 marks the count as never written, since the loaders are expected to write 5.
        labelNum_ = 99;
    }
    bool paletteUntouched() const {
        for (const gpuColor &c : palette_)
            if (!same(c, kSentinel)) return false;
        return true;
    }
    bool labelsUntouched() const {
        for (size_t i = 0; i < sizeof labels_; ++i)
            if (reinterpret_cast<const char *>(labels_)[i] != kLabelSentinel) return false;
        return labelNum_ == 99;
    }

    ScopedRoot root_;
    const ZelProgramSettings *previous_ = nullptr;
    std::vector<gpuColor> palette_;
    // Six slots for five labels: the sixth shows whether writing stops at five.
    char labels_[6][COLOR_DESC_LEN];
    uint32_t labelNum_ = 0;
};

TEST_F(Tk820Palette, MatchesTheModel) {
    struct Case {
        const char *name;
        int u, d, levelMax;
        int zoneTotal, zoneIdx;                         // 0: the whole bar, with labels
        std::vector<std::string> labels;                // empty: the model's only
        std::vector<std::pair<int, int>> coloured;      // ranges of coloured entries; empty: not checked
        std::vector<std::pair<int, int>> entryFromRow;  // entry, bar row (first column)
        std::vector<std::pair<int, int>> entryGrey;     // entry, grey value
    };
    // In "range across zero" (50 to -30) the labels step by (50 + 30) / 4 = 20 hundredths, from
    // 0.50 down to -0.30. The expected greys count up from 150 over grey entries only and wrap
    // after 81. Entries 50-99 are greys 150-199, so entry 130, the first grey after the coloured
    // 100-129, is 200, and entry 161 wraps to 150.
    const Case cases[] = {
        {"whole range",
         100,
         -100,
         200,
         0,
         0,
         {"1.00", "0.50", "0.00", "-0.50", "-1.00"},
         {{0, 199}},
         {{99, 0}, {0, 297}, {100, 300}, {199, 597}},
         {}},
        {"positive range",
         50,
         0,
         200,
         0,
         0,
         {},
         {{0, 49}},
         {{49, 0}, {0, 588}},
         {{50, 150}, {130, 230}, {131, 150}, {199, 218}}},
        {"range across zero",
         50,
         -30,
         200,
         0,
         0,
         {"0.50", "0.30", "0.10", "-0.10", "-0.30"},
         {{0, 49}, {100, 129}},
         {{100, 350}, {129, 553}},
         {{99, 199}, {130, 200}, {160, 230}, {161, 150}}},
        {"small range: slots from 10",
         5,
         -5,
         200,
         0,
         0,
         {"0.50", "0.25", "0.00", "-0.25", "-0.50"},
         {{0, 4}, {10, 14}},
         {},
         {}},
        {"top below 10, bottom far below", 5, -50, 200, 0, 0, {}, {}, {}, {}},
        {"palette shorter than the bottom: starts past the range", 100, -100, 50, 0, 0, {}, {}, {}, {}},
        {"palette shorter than the range", 100, -90, 150, 0, 0, {}, {}, {}, {}},
        {"negative range", -20, -60, 200, 0, 0, {}, {}, {}, {}},
        {"middle zone of three", 50, -30, 200, 3, 1, {}, {{0, 49}, {100, 129}}, {{100, 200 + 100}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The model reads the same bar file the fixture wrote, so both work from identical pixels.
        const Model m = runModel(root_.path() + kBar, c.u, c.d, c.levelMax, c.zoneTotal, c.zoneIdx);
        // Asserted first, so the entry loop below never indexes past what the model gave.
        ASSERT_EQ(m.entries.size(), static_cast<size_t>(c.levelMax));
        resetOutputs(c.levelMax);
        std::string out;
        {
            CaptureStdout capture;
            // A zone total of 0 selects the whole-bar loader, which also fills the labels; the
            // zone loader is handed none.
            if (c.zoneTotal == 0)
                loadGpuColorItem(palette_.data(), c.u, c.d, c.levelMax, gpuColorRaw_B_R, 20, 600, labels_,
                                 &labelNum_);
            else
                loadGpuColorItemByZone(palette_.data(), c.u, c.d, c.levelMax, gpuColorRaw_B_R, 20, 600,
                                       static_cast<uint32_t>(c.zoneTotal), static_cast<uint32_t>(c.zoneIdx));
            out = capture.text();
        }
        char line[96];
        // The expected log line is built from the model's level, grey and start, not its scale.
        // For 20 to 20 it reads "loadGpuColorItem 20 ~ 20 0 1 0".
        snprintf(line, sizeof line, "%s %d ~ %d %lld %lld %lld\n",
                 c.zoneTotal == 0 ? "loadGpuColorItem" : "loadGpuColorItemByZone", c.u, c.d, m.level, m.grey,
                 m.start);
        EXPECT_NE(out.find(line), std::string::npos) << line << out;

        for (size_t j = 0; j < m.entries.size(); ++j) {
            const gpuColor &g = palette_[j], &w = m.entries[j];
            EXPECT_TRUE(same(g, w)) << "entry " << j << ": " << +g.R << " " << +g.G << " " << +g.B << " "
                                    << +g.X << ", model " << +w.R << " " << +w.G << " " << +w.B << " "
                                    << +w.X;
        }
        // The four guard entries must still hold the sentinel.
        for (size_t j = m.entries.size(); j < palette_.size(); ++j)
            EXPECT_TRUE(same(palette_[j], kSentinel)) << j;
        // Only as many slots as the model printed are compared.
        for (size_t k = 0; k < m.slots.size(); ++k)
            EXPECT_EQ(ColorItemIdxCache[k], m.slots[k]) << "sample " << k;

        if (c.zoneTotal == 0) {
            ASSERT_EQ(labelNum_, 5u);
            for (int i = 0; i < 5; ++i)
                EXPECT_STREQ(labels_[i], m.labels[static_cast<size_t>(i)].c_str()) << i;
            // The case's own labels are an extra check, applied only when the case lists them.
            for (int i = 0; i < 5 && !c.labels.empty(); ++i)
                EXPECT_STREQ(labels_[i], c.labels[static_cast<size_t>(i)].c_str()) << i;
            // The sixth slot keeps its sentinel only if exactly five labels were written.
            EXPECT_EQ(labels_[5][0], kLabelSentinel);
        } else {
            EXPECT_TRUE(labelsUntouched());
        }

        // The facts the model must agree with, stated without it.
        if (!c.coloured.empty()) {
            // Each entry must be coloured exactly when it lies inside one of the ranges. Because
            // bar pixels are never grey, a coloured entry is one taken from the bar.
            for (int j = 0; j < c.levelMax; ++j) {
                bool want = false;
                for (auto [from, to] : c.coloured) want = want || (j >= from && j <= to);
                EXPECT_EQ(!isGrey(palette_[static_cast<size_t>(j)]), want) << "entry " << j;
            }
        }
        for (auto [entry, row] : c.entryFromRow) {
            const gpuColor &g = palette_[static_cast<size_t>(entry)];
            EXPECT_EQ(rowOf(g), row) << "entry " << entry;
            // B is 100 plus the column, so 100 means column 0.
            EXPECT_EQ(g.B, 100) << "entry " << entry << " comes from the first column";
        }
        for (auto [entry, y] : c.entryGrey) {
            const gpuColor &g = palette_[static_cast<size_t>(entry)];
            // Grey entries carry X 255, unlike bar pixels, whose X is 0.
            EXPECT_TRUE(isGrey(g) && g.R == y && g.X == 255) << "entry " << entry << ": " << +g.R;
        }
    }
}

TEST_F(Tk820Palette, BadRangesAndBarsReadNothingPastTheirEnds) {
    // Untouched: palette and labels both unchanged. LevelError: palette unchanged but labels
    // written. AllGrey: a full grey ramp with labels.
    enum Outcome { Untouched, LevelError, AllGrey };
    struct Case {
        const char *name;
        int u, d;
        bool nullBar;
        uint32_t rows;                // rows of the bar handed over
        uint32_t zoneTotal, zoneIdx;  // zoneTotal 0: loadGpuColorItem
        Outcome outcome;
        const char *line;
    };
    // "int extremes" spans INT_MAX to INT_MIN, a width that does not fit an int, and expects the
    // same level error as the wide ranges. "bar of no rows" hands over the real bar with 0 rows.
    const Case cases[] = {
        {"no bar", 50, 0, true, 600, 0, 0, Untouched, "loadGpuColorItem: no colour bar"},
        {"bar of no rows", 50, 0, false, 0, 0, 0, Untouched, "loadGpuColorItem: no colour bar"},
        {"equal ends", 20, 20, false, 600, 0, 0, AllGrey, "loadGpuColorItem 20 ~ 20 0 1 0\n"},
        {"bottom above top", 10, 30, false, 600, 0, 0, LevelError, "loadGpuColorItem level error\n"},
        {"wider than the work areas", 400, -100, false, 600, 0, 0, LevelError,
         "loadGpuColorItem level error\n"},
        {"bottom far below the work areas", 0, -700, false, 600, 0, 0, LevelError,
         "loadGpuColorItem level error\n"},
        {"int extremes", INT_MAX, INT_MIN, false, 600, 0, 0, LevelError, "loadGpuColorItem level error\n"},
        {"zone past the last", 50, 0, false, 600, 3, 3, Untouched, "zone 3 of 3 lies outside"},
        {"no zones", 50, 0, false, 600, 0xFFFFFFFF, 0, Untouched, "lies outside"},
        {"zones thinner than a row", 50, 0, false, 600, 601, 0, Untouched, "zone 0 of 601 lies outside"},
        {"zone of no bar", 50, 0, true, 600, 3, 0, Untouched, "loadGpuColorItemByZone: no colour bar"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetOutputs(200);
        // The bar is null only for the cases that flag it; the others pass the bar loaded in
        // SetUp.
        gpuColor *bar = c.nullBar ? nullptr : gpuColorRaw_B_R;
        std::string out;
        {
            CaptureStdout capture;
            // 0xFFFFFFFF marks the "no zones" case, which calls the zone loader with a total of 0.
            // A zoneTotal of 0 in the table otherwise means the whole-bar loader.
            if (c.zoneTotal == 0)
                loadGpuColorItem(palette_.data(), c.u, c.d, 200, bar, 20, c.rows, labels_, &labelNum_);
            else if (c.zoneTotal == 0xFFFFFFFF)
                loadGpuColorItemByZone(palette_.data(), c.u, c.d, 200, bar, 20, c.rows, 0, 0);
            else
                loadGpuColorItemByZone(palette_.data(), c.u, c.d, 200, bar, 20, c.rows, c.zoneTotal,
                                       c.zoneIdx);
            out = capture.text();
        }
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        switch (c.outcome) {
            case Untouched:
                EXPECT_TRUE(paletteUntouched());
                EXPECT_TRUE(labelsUntouched());
                break;
            case LevelError:
                EXPECT_TRUE(paletteUntouched());
                EXPECT_EQ(labelNum_, 5u);  // the labels come before the range is checked
                break;
            case AllGrey:
                // With equal ends nothing is coloured, and every entry is grey at 150 + j % 81.
                // Entry 81 is 150 again and entry 199 is 150 + 37 = 187.
                for (int j = 0; j < 200; ++j) {
                    const gpuColor &g = palette_[static_cast<size_t>(j)];
                    EXPECT_TRUE(isGrey(g) && g.R == 150 + (j % 81)) << j << ": " << +g.R;
                }
                // Entry 200, the first guard, must be unchanged.
                EXPECT_TRUE(same(palette_[200], kSentinel));
                // Each label is the common end divided by 100: 20 gives 0.20.
                for (int i = 0; i < 5; ++i) EXPECT_STREQ(labels_[i], "0.20") << i;
                break;
        }
    }

    // A bar file of the wrong size leaves its bar null, as the loader documents; asking for a
    // palette from it then logs one line, also in the log file, and changes nothing.
    writeFile(root_.path() + "/opt/zel/app/pic/G-R.raw", std::string(48001, '\0'));
    // Freed and nulled first, so the null check after loadConfig reflects this load and not a bar
    // left from an earlier one.
    free(gpuColorRaw_G_R);
    gpuColorRaw_G_R = nullptr;  // as at program start
    {
        CaptureStdout quiet;
        ASSERT_EQ(loadConfig(), 0);
    }
    ASSERT_EQ(gpuColorRaw_G_R, nullptr);
    resetOutputs(200);
    std::string out;
    {
        CaptureStdout capture;
        loadGpuColorItem(palette_.data(), 100, -100, 200, gpuColorRaw_G_R, 20, 600, labels_, &labelNum_);
        out = capture.text();
    }
    EXPECT_TRUE(paletteUntouched());
    EXPECT_TRUE(labelsUntouched());
    // Every occurrence of the name is counted, so a count of 1 means the single "no colour bar"
    // line and no further line from the loader.
    size_t lines = 0;
    for (size_t p = out.find("loadGpuColorItem"); p != std::string::npos;
         p = out.find("loadGpuColorItem", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
    // The log file is read from the scratch root, where the same line must appear.
    EXPECT_NE(readFile(root_.path() + "/mnt/udisk/log1.bin").find("loadGpuColorItem: no colour bar"),
              std::string::npos);
}

}  // namespace

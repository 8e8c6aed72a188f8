// OSD regions and zoom on the simulated media platform: the zoom's crops of VPSS group 0, the raw
// picture conversion to ARGB1555, and how a region is shown and hidden on its encoder channels.
#include "Hisilicon/qz_rgn.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include <SDL_ttf.h>

#include "../../platform/hisi/output_fixture.h"

namespace {

using hisitest::OutputMedia;

class Rgn : public OutputMedia {
protected:
    // The calls of one prefix in the stand-in's journal, as "op" or "op key=value".
    static std::vector<std::string> journal(const std::string &op, const char *key = nullptr) {
        // Returns each journaled call whose "op" starts with the given prefix, in journal order,
        // with the key's value appended when it is a number or a string.
        std::vector<std::string> out;
        for (const std::string &l : zelhisi::journalLines()) {
            cJSON *j = cJSON_Parse(l.c_str());
            // Lines that are not JSON are skipped rather than failing the test.
            if (j == nullptr) continue;
            const cJSON *o = cJSON_GetObjectItemCaseSensitive(j, "op");
            if (cJSON_IsString(o) && std::string(o->valuestring).rfind(op, 0) == 0) {
                // Drops the first seven characters, the "HI_MPI_" prefix, so
                // "HI_MPI_RGN_AttachToChn" with chn 4 becomes "RGN_AttachToChn 4".
                std::string s = std::string(o->valuestring).substr(7);
                const cJSON *v = key != nullptr ? cJSON_GetObjectItemCaseSensitive(j, key) : nullptr;
                if (cJSON_IsNumber(v)) s += " " + std::to_string(static_cast<long long>(v->valuedouble));
                if (cJSON_IsString(v)) s += std::string(" ") + v->valuestring;
                out.push_back(s);
            }
            cJSON_Delete(j);
        }
        return out;
    }
};

// Each zoom size must lead to at most one crop call on VPSS group 0, channel 0, and a repeated
// size must lead to none.
TEST_F(Rgn, ZoomCropsGroupZeroOnceForEachNewSize) {
    startVpss();
    struct Step {
        int size;
        const char *crop;  // enable, coordinates, rectangle, result; empty: no call
    };
    // A repeat of the previous size (0 first, then 250 twice) expects no call; 0 after 500 turns
    // the crop off over the full 4056 x 3040 picture; 1000 and 1200 expect an empty rectangle that
    // the platform refuses.
    const Step steps[] = {
        {0, ""},
        {250, "1,0,125,125,750,750 ok"},
        {250, ""},
        {500, "1,0,250,250,500,500 ok"},
        {0, "0,1,0,0,4056,3040 ok"},
        {1, "1,0,1,1,999,999 ok"},
        {1000, "1,0,500,500,0,0 refused"},
        {1200, "1,0,500,500,0,0 refused"},
    };
    // zoomLast is global: starting at 0 makes the first step a repeat, and resetting it at the end
    // leaves no state for other tests.
    zoomLast = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.size);
        zelhisi::journalClear();
        std::string out;
        {
            zeltest::CaptureStdout capture;
            zoom(s.size);
            out = capture.text();
        }
        // The new size is recorded even when the platform refuses the crop.
        EXPECT_EQ(zoomLast, s.size);
        std::vector<std::string> got;
        for (const std::string &l : zelhisi::journalLines()) {
            cJSON *j = cJSON_Parse(l.c_str());
            const cJSON *o = cJSON_GetObjectItemCaseSensitive(j, "op");
            if (cJSON_IsString(o) && std::string(o->valuestring) == "HI_MPI_VPSS_SetChnCrop") {
                std::string c;
                for (const char *k : {"enable", "coord", "x", "y", "w", "h"})
                    c += (c.empty() ? "" : ",") + std::to_string(static_cast<long long>(
                                                      cJSON_GetObjectItemCaseSensitive(j, k)->valuedouble));
                const std::string rc = cJSON_GetObjectItemCaseSensitive(j, "result")->valuestring;
                // Only the result "0x00000000" counts as success.
                got.push_back(c + (rc == "0x00000000" ? " ok" : " refused"));
                EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "grp")->valuedouble, 0);
                EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "chn")->valuedouble, 0);
            }
            cJSON_Delete(j);
        }
        EXPECT_EQ(got, *s.crop ? std::vector<std::string>{s.crop} : std::vector<std::string>{});
        const bool refused = std::string(s.crop).find("refused") != std::string::npos;
        // A refused crop must be printed, and an accepted one must not be.
        EXPECT_EQ(out.find("HI_MPI_VPSS_SetChnCrop Grp0 failed with a0") != std::string::npos, refused)
            << out;
    }
    zoomLast = 0;
}

// Each case is packed as alpha bit 15, then the top five bits of R, G and B; for example {8, 16,
// 24, 0} gives 1 << 10 | 2 << 5 | 3 = 0x0443.
TEST(RgnPixels, RawPictureBecomesArgb1555) {
    struct Case {
        gpuColor in;
        uint16_t out;
    };
    const Case cases[] = {{{255, 255, 255, 1}, 0xFFFF},
                          {{255, 0, 0, 0}, 0x7C00},
                          {{0, 255, 0, 1}, 0x83E0},
                          {{8, 16, 24, 0}, 0x0443}};
    uint16_t buf[std::size(cases)] = {};
    // RGNCh is global, so slot 2 is cleared before the test and again afterwards, at the end.
    RGNCh[2] = {};
    // A region of four by one, so the conversion writes exactly the four cells of buf.
    RGNCh[2].weight = std::size(cases);
    RGNCh[2].hight = 1;
    RGNCh[2].buf_1555 = buf;
    gpuColor raw[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) raw[i] = cases[i].in;
    loadRawPicToBitsBuf(2, raw);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(buf[i], cases[i].out) << i;
    RGNCh[2] = {};
}

TEST_F(Rgn, ShowDetachesBeforeItAttachesAndHideDetaches) {
    for (int c : {4, 0}) ASSERT_EQ(createVenc(c, PT_H264, 1920, 1080), 0);
    // The channel list is linked: channel 4 first, then channel 0, and the journal order follows
    // it.
    static AttachDevs second{{HI_ID_VENC, 0, 0}, nullptr};
    static AttachDevs first{{HI_ID_VENC, 0, 4}, &second};
    ASSERT_EQ(QZ_RGN_createRegion(4, 810, 390, 300, 300, 1, &first), 0);
    std::vector<gpuColor> pic(300 * 300);
    for (size_t i = 0; i < pic.size(); ++i)
        pic[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7, static_cast<uint8_t>(i % 3 == 0)};
    loadRawPicToBitsBuf(4, pic.data());
    // Shows do nothing while osdOpenStatus is 0, as the end of this test checks.
    osdOpenStatus = 1;
    zelhisi::journalClear();
    upgradeOSD(4);
    // On the first show nothing is attached yet, so there is no detach before each attach.
    EXPECT_EQ(journal("HI_MPI_RGN_", "chn"),
              (std::vector<std::string>{"RGN_SetBitMap", "RGN_AttachToChn 4", "RGN_SetBitMap",
                                        "RGN_AttachToChn 0"}));
    // The stand-in's copy of the bitmap is the region's buffer.
    const std::string dump = zelhisi::control("rgn-dump 4");
    ASSERT_EQ(dump.rfind("ok ", 0), 0u) << dump;
    const std::string got = zeltest::readFile(dump.substr(3));
    ASSERT_EQ(got.size(), 300u * 300 * 2);
    EXPECT_EQ(memcmp(got.data(), RGNCh[4].buf_1555, got.size()), 0);

    // Shown again: each channel detached first; a refused attach on channel 0 is printed, 4 still served.
    ASSERT_EQ(zelhisi::control("fail RGN_AttachToChn after 1 count 1"), "ok");
    zelhisi::journalClear();
    std::string out;
    {
        zeltest::CaptureStdout capture;
        upgradeOSD(4);
        out = capture.text();
    }
    EXPECT_EQ(journal("HI_MPI_RGN_", "chn"),
              (std::vector<std::string>{"RGN_DetachFromChn 4", "RGN_SetBitMap", "RGN_AttachToChn 4",
                                        "RGN_DetachFromChn 0", "RGN_SetBitMap",
                                        "RGN_AttachToChn"}));  // refused: journaled without its channel
    EXPECT_NE(out.find("HI_MPI_RGN_AttachToChn fail. s32Ret="), std::string::npos) << out;
    ASSERT_EQ(zelhisi::control("fail clear"), "ok");
    // The region still counts as opened after one channel refused.
    EXPECT_EQ(RGNCh[4].opened, 1u);

    // Hidden: detached from both (the refused one gives "does not exist", printed); OSD off: shows do
    // nothing.
    zelhisi::journalClear();
    {
        zeltest::CaptureStdout quiet;
        closeOSD(4);
        // The second close of a region that is already hidden adds no further detaches to the
        // journal.
        closeOSD(4);
    }
    EXPECT_EQ(journal("HI_MPI_RGN_", "chn"),
              (std::vector<std::string>{"RGN_DetachFromChn 4", "RGN_DetachFromChn 0"}));
    EXPECT_EQ(RGNCh[4].opened, 0u);
    osdOpenStatus = 0;
    zelhisi::journalClear();
    upgradeOSD(4);
    EXPECT_TRUE(journal("HI_MPI_RGN_").empty());
    osdOpenStatus = 1;
    // A region never created (2) is left alone.
    upgradeOSD(2);
    closeOSD(2);
    EXPECT_TRUE(journal("HI_MPI_RGN_").empty());
}

// The camera root's OSD font is this file (tools/camera_root).
constexpr const char *kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A region over a buffer with guard cells after it, so a write past the region shows.
struct TextRegion {
    // w * h cells for the region, plus 64 guard cells filled with 0xABCD.
    std::vector<uint16_t> cells;
    TextRegion(int handle, uint32_t w, uint32_t h) : cells(static_cast<size_t>(w) * h + 64, 0xABCD) {
        RGNCh[handle] = {};
        RGNCh[handle].weight = w;
        RGNCh[handle].hight = h;
        RGNCh[handle].item = 1;
        RGNCh[handle].buf_1555 = cells.data();
    }
    // Row-major with a stride of w.
    uint16_t at(uint32_t x, uint32_t y, uint32_t w) const { return cells[static_cast<size_t>(y) * w + x]; }
    // Checks every cell from index n onward; with n = 0 this means the whole buffer is untouched.
    bool guardsIntact(size_t n) const {
        for (size_t i = n; i < cells.size(); ++i)
            if (cells[i] != 0xABCD) return false;
        return true;
    }
};

TEST(RgnText, LabelsAreOpaqueWhiteGlyphsOnAClearGroundAndFitTheirRegions) {
    ASSERT_EQ(TTF_Init(), 0);
    TTF_Font *f = TTF_OpenFont(kFont, 23);
    ASSERT_NE(f, nullptr);
    {
        TextRegion r(0, 340, 44);
        ASSERT_EQ(loadStrToBitsBuf(0, "RGB", f), 0);
        size_t glyph = 0, other = 0;
        for (size_t i = 0; i < 340u * 44; ++i) {
            if (r.cells[i] == 0xFFFF)
                ++glyph;
            else if (r.cells[i] != 0)
                ++other;
        }
        EXPECT_GT(glyph, 100u);
        EXPECT_EQ(other, 0u);  // glyph pixels have the alpha bit, the rest are clear
        // "RGB" is narrower than 340 pixels, so the last column stays clear.
        for (uint32_t y = 0; y < 44; ++y) EXPECT_EQ(r.at(339, y, 340), 0) << y;
        EXPECT_TRUE(r.guardsIntact(340u * 44));
    }
    // The index view's labels fit region 3 (220 x 30) at 23 points.
    for (const char *label : {"CORVANE.", "OSTREL.", "450nm", "555nm", "660nm", "720nm", "840nm"}) {
        int w = 0, h = 0;
        // The size is checked first, so a label that is too big fails here and not inside
        // loadStrToBitsBuf.
        ASSERT_EQ(TTF_SizeUTF8(f, label, &w, &h), 0);
        EXPECT_LE(w, 220) << label;
        EXPECT_LE(h, 30) << label;
        TextRegion r(3, 220, 30);
        EXPECT_EQ(loadStrToBitsBuf(3, label, f), 0) << label;
    }
    // Clears the global slots so later tests start from empty regions.
    RGNCh[0] = RGNCh[3] = {};
    TTF_CloseFont(f);
}

TEST(RgnText, AWideLabelIsClippedAndATallOneRefused) {
    ASSERT_EQ(TTF_Init(), 0);
    TTF_Font *f = TTF_OpenFont(kFont, 23);
    ASSERT_NE(f, nullptr);
    std::string wide;
    int w = 0, h = 0;
    // Appends "MW" until the rendered width is at least 440, twice the region's 220.
    while (w < 2 * 220) {
        wide += "MW";
        TTF_SizeUTF8(f, wide.c_str(), &w, &h);
    }
    {
        TextRegion r(3, 220, 30);
        ASSERT_EQ(loadStrToBitsBuf(3, wide.c_str(), f), 0);
        EXPECT_TRUE(r.guardsIntact(220u * 30));
        size_t lastColumn = 0;  // the label runs on to the region's edge, cut there
        // Counts the glyph pixels in column 219, the last one the region holds.
        for (uint32_t y = 0; y < 30; ++y) lastColumn += r.at(219, y, 220) == 0xFFFF;
        EXPECT_GT(lastColumn, 0u);
    }
    {
        // A region only 10 rows high, lower than a 23-point line of text.
        TextRegion r(3, 220, 10);
        std::string out;
        {
            zeltest::CaptureStdout capture;
            EXPECT_EQ(loadStrToBitsBuf(3, "RGB", f), -1);
            out = capture.text();
        }
        EXPECT_NE(out.find("loadStrToBitsBuf error "), std::string::npos) << out;
        // The error line must contain " 10 1" followed by a newline.
        EXPECT_NE(out.find(" 10 1\n"), std::string::npos) << out;
        EXPECT_TRUE(r.guardsIntact(0));  // nothing drawn
    }
    RGNCh[3] = {};
    TTF_CloseFont(f);
}

}  // namespace

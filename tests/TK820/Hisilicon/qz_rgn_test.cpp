// OSD regions and zoom on the simulated media platform: the zoom's crops of VPSS group 0, the raw
// picture conversion to ARGB1555, and how a region is shown and hidden on its encoder channels.
#include "Hisilicon/qz_rgn.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../platform/hisi/output_fixture.h"

namespace {

using hisitest::OutputMedia;

class Rgn : public OutputMedia {
protected:
    // The calls of one prefix in the stand-in's journal, as "op" or "op key=value".
    static std::vector<std::string> journal(const std::string &op, const char *key = nullptr) {
        std::vector<std::string> out;
        for (const std::string &l : zelhisi::journalLines()) {
            cJSON *j = cJSON_Parse(l.c_str());
            if (j == nullptr) continue;
            const cJSON *o = cJSON_GetObjectItemCaseSensitive(j, "op");
            if (cJSON_IsString(o) && std::string(o->valuestring).rfind(op, 0) == 0) {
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

TEST_F(Rgn, ZoomCropsGroupZeroOnceForEachNewSize) {
    startVpss();
    struct Step {
        int size;
        const char *crop;  // enable, coordinates, rectangle, result; empty: no call
    };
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
                got.push_back(c + (rc == "0x00000000" ? " ok" : " refused"));
                EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "grp")->valuedouble, 0);
                EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j, "chn")->valuedouble, 0);
            }
            cJSON_Delete(j);
        }
        EXPECT_EQ(got, *s.crop ? std::vector<std::string>{s.crop} : std::vector<std::string>{});
        const bool refused = std::string(s.crop).find("refused") != std::string::npos;
        EXPECT_EQ(out.find("HI_MPI_VPSS_SetChnCrop Grp0 failed with a0") != std::string::npos, refused)
            << out;
    }
    zoomLast = 0;
}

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
    RGNCh[2] = {};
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
    static AttachDevs second{{HI_ID_VENC, 0, 0}, nullptr};
    static AttachDevs first{{HI_ID_VENC, 0, 4}, &second};
    ASSERT_EQ(QZ_RGN_createRegion(4, 810, 390, 300, 300, 1, &first), 0);
    std::vector<gpuColor> pic(300 * 300);
    for (size_t i = 0; i < pic.size(); ++i)
        pic[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7, static_cast<uint8_t>(i % 3 == 0)};
    loadRawPicToBitsBuf(4, pic.data());
    osdOpenStatus = 1;
    zelhisi::journalClear();
    upgradeOSD(4);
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
    EXPECT_EQ(RGNCh[4].opened, 1u);

    // Hidden: detached from both (the refused one gives "does not exist", printed); OSD off: shows do
    // nothing.
    zelhisi::journalClear();
    {
        zeltest::CaptureStdout quiet;
        closeOSD(4);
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

}  // namespace

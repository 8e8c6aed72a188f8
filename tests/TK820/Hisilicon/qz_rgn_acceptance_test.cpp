// The OSD in the encoded streams, read by independent tools: the colour view's live channel and the
// index view's decoded by ffmpeg with the OSD shown and hidden, and the index recording's stream read
// by ffprobe.
#include "Hisilicon/qz_rgn.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/hisi/output_fixture.h"
#include "Database/config.h"
#include "camera_root.h"

namespace {

constexpr uint32_t kW = 640, kH = 480;
constexpr uint8_t kGrey = 64;

class RgnAcceptance : public hisitest::OutputMedia {
protected:
    void SetUp() override {
        ASSERT_TRUE(zeltest::copyBuiltCameraRoot(root.path(), "TK820"));
        OutputMedia::SetUp();
        startVpss();
        // The colour view's live channel 4 and the index view's 5 at 640 x 480, the index recording 1
        // at 1920 x 1080; channel 0 is there for region 0 to attach to.
        for (int c : {4, 5}) ASSERT_EQ(createVenc(c, PT_H264, kW, kH, 30, 8192), 0);
        for (int c : {0, 1}) ASSERT_EQ(createVenc(c, PT_H264, 1920, 1080, 30, 8192), 0);
        ASSERT_EQ(bind(HI_ID_VPSS, 0, 0, HI_ID_VENC, 0, 4), 0);
        ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 5), 0);
        ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 1), 0);
        memset(&config, 0, sizeof config);
        const uint16_t bands[6] = {450, 555, 660, 720, 840, 0};
        memcpy(config.cmosBand, bands, sizeof bands);
        config.gpuReady = 1;
    }

    // Encodes frames of the same grey picture on channels 4, 5 and 1 from a key frame; the streams.
    std::vector<std::vector<uint8_t>> encode(int frames) {
        std::vector<std::vector<uint8_t>> streams(3);
        const int chns[3] = {4, 5, 1};
        for (int c : chns) {
            HI_MPI_VENC_StopRecvFrame(c);
            EXPECT_EQ(start(c), 0);
        }
        for (int n = 0; n < frames; ++n) {
            EXPECT_EQ(send(0, 4056, 3040, flat(kGrey)), 0);
            EXPECT_EQ(send(2, 1920, 1080, flat(kGrey)), 0);
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(waitPending(chns[i], 1)) << chns[i];
                const std::vector<uint8_t> o = fetch(chns[i]).joined();
                streams[i].insert(streams[i].end(), o.begin(), o.end());
            }
        }
        return streams;
    }

    // The last picture of a stream as ffmpeg decodes it: luma, 640 x 480.
    std::vector<uint8_t> lastLuma(const std::vector<uint8_t> &stream, const std::string &name) {
        const std::string in = root.path() + "/" + name + ".h264", out = root.path() + "/" + name + ".gray";
        writeBytes(in, stream);
        const zeltest::ToolResult r = zeltest::runTool(
            {"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", in, "-f", "rawvideo", "-pix_fmt", "gray", out});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string g = zeltest::readFile(out);
        if (g.size() < kW * kH) return std::vector<uint8_t>(kW * kH, 0);
        return std::vector<uint8_t>(g.end() - kW * kH, g.end());
    }

    // The region's opaque pixels (alpha bit) as a mask over the picture, from the stand-in's copy of
    // its bitmap and where it sits.
    static std::vector<bool> opaque(int handle, uint32_t x0, uint32_t y0) {
        const std::string r = zelhisi::control("rgn-dump " + std::to_string(handle));
        EXPECT_EQ(r.rfind("ok ", 0), 0u) << r;
        const std::string bytes = zeltest::readFile(r.substr(3));
        const std::string q = zelhisi::control("query rgn");
        const size_t at = q.find("\"" + std::to_string(handle) + "\":{\"width\":");
        const uint32_t w = static_cast<uint32_t>(atoi(q.c_str() + q.find(':', q.find("width", at)) + 1));
        std::vector<bool> m(kW * kH, false);
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const uint32_t x = x0 + static_cast<uint32_t>(i / 2) % w, y = y0 + static_cast<uint32_t>(i / 2) / w;
            if ((static_cast<uint8_t>(bytes[i + 1]) & 0x80) != 0 && x < kW && y < kH) m[y * kW + x] = true;
        }
        return m;
    }
};

TEST_F(RgnAcceptance, RegionsShowInTheStreamsWhereTheirBitmapsAreOpaqueAndNowhereElse) {
    zeltest::CaptureStdout quiet;
    ASSERT_EQ(startRGNThread(), 0);
    ASSERT_TRUE(hisitest::eventually([] { return checkMsgBoxReady(&threadOSDMsgBoxHandle) >= 0; }));
    RgnSync(9);
    ASSERT_TRUE(hisitest::eventually([] {
        return zelhisi::control("query rgn").find("{\"handle\":3,\"mod\":8,\"dev\":0,\"chn\":1,") != std::string::npos;
    }));
    const std::vector<std::vector<uint8_t>> shown = encode(3);

    // The index recording at its size.
    const std::string file = root.path() + "/chn1.h264";
    writeBytes(file, shown[2]);
    const zeltest::ToolResult info = zeltest::runTool(
        {"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "stream=codec_name,width,height", "-of", "default=nw=1", file},
        true);
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("codec_name=h264\nwidth=1920\nheight=1080\n"), std::string::npos) << info.out;

    RGNShow(0);
    ASSERT_TRUE(hisitest::eventually([] { return zelhisi::control("query rgn").find("\"attachments\":[]") != std::string::npos; }));
    const std::vector<std::vector<uint8_t>> hidden = encode(3);

    struct View {
        const char *name;
        int stream;
        int region;
    };
    for (const View &v : {View{"colour view, region 0", 0, 0}, View{"index view, region 3", 1, 3}}) {
        SCOPED_TRACE(v.name);
        const std::vector<uint8_t> on = lastLuma(shown[v.stream], std::string("on") + v.name[0]);
        const std::vector<uint8_t> off = lastLuma(hidden[v.stream], std::string("off") + v.name[0]);
        const std::vector<bool> mask = opaque(v.region, 10, 20);
        // Within two pixels of a glyph the encoder smears the edge; everywhere else the pictures agree.
        auto nearGlyph = [&](uint32_t x, uint32_t y) {
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int64_t xx = static_cast<int64_t>(x) + dx, yy = static_cast<int64_t>(y) + dy;
                    if (xx >= 0 && yy >= 0 && xx < kW && yy < kH && mask[static_cast<size_t>(yy * kW + xx)]) return true;
                }
            return false;
        };
        size_t glyph = 0;
        long glyphSum = 0;
        int worstElsewhere = 0, worstHidden = 0;
        const int level = off[kW * kH / 2];  // the grey as decoded
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const size_t i = y * kW + x;
                worstHidden = std::max(worstHidden, std::abs(off[i] - level));
                if (mask[i]) {
                    ++glyph;
                    glyphSum += on[i];
                } else if (!nearGlyph(x, y)) {
                    worstElsewhere = std::max(worstElsewhere, std::abs(on[i] - off[i]));
                }
            }
        ASSERT_GT(glyph, 50u);
        EXPECT_GT(glyphSum / static_cast<long>(glyph), 200) << "the label's glyphs are white";
        EXPECT_LE(worstElsewhere, 4) << "the picture is untouched beside the glyphs";
        EXPECT_LE(worstHidden, 2) << "nothing of the OSD once hidden";
    }
}

}  // namespace

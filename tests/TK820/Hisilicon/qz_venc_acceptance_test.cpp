// What the stream thread hands its consumers, read by independent tools: the H.264 records of the
// recording and live channels joined into streams for ffprobe, and the still and preview JPEGs for
// djpeg and exiftool.
#include "Hisilicon/qz_venc.h"

#include <algorithm>

#include "venc_fixture.h"

namespace {

using namespace venctest;

// The records of one type joined into one stream, in the order they came.
std::vector<uint8_t> joined(const std::vector<Got> &got, uint32_t type) {
    std::vector<uint8_t> out;
    for (const Got &g : got)
        if (g.type == type)
            for (const auto &p : g.packs) out.insert(out.end(), p.begin(), p.end());
    return out;
}

size_t countOf(const std::vector<Got> &got, uint32_t type) {
    return static_cast<size_t>(std::count_if(got.begin(), got.end(), [type](const Got &g) { return g.type == type; }));
}

class QzVencAcceptance : public QzVenc {
protected:
    // ffprobe's codec, size and key-frame flags of a stream.
    void probe(const std::vector<uint8_t> &stream, const std::string &name, uint32_t w, uint32_t h, size_t frames) {
        SCOPED_TRACE(name);
        const std::string file = root.path() + "/" + name + ".h264";
        writeBytes(file, stream);
        const zeltest::ToolResult info = zeltest::runTool(
            {"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "stream=codec_name,width,height", "-of", "default=nw=1", file}, true);
        ASSERT_EQ(info.status, 0) << info.out;
        EXPECT_NE(info.out.find("codec_name=h264"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("width=" + std::to_string(w) + "\n"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("height=" + std::to_string(h) + "\n"), std::string::npos) << info.out;
        const zeltest::ToolResult keys = zeltest::runTool(
            {"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=key_frame", "-of", "csv=p=0", file}, true);
        ASSERT_EQ(keys.status, 0);
        const std::vector<std::string> k = lines(keys.out);
        ASSERT_EQ(k.size(), frames);
        for (size_t n = 0; n < k.size(); ++n) EXPECT_EQ(k[n].substr(0, 1), n % 30 == 0 ? "1" : "0") << "frame " << n;
    }
};

TEST_F(QzVencAcceptance, RecordingAndLiveStreamsAtEachResolutionReadByFfprobe) {
    struct Case {
        uint8_t resolution;
        uint32_t w, h;
    };
    constexpr Case cases[] = {{1, 640, 480}, {2, 1280, 720}, {3, 1920, 1080}};
    // Of 30 frames in, 25 go out: 38 frames give 32 outputs, two key frames apart.
    constexpr int kFrames = 38;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resolution);
        config.videoResolutionVal = c.resolution;
        for (int g = 0; g < 3; ++g) HI_MPI_VPSS_DestroyGrp(g);
        bringUp();
        startThread();
        Sink sink;
        {
            zeltest::CaptureStdout quiet;
            vencStreamControl(4, 1);
            if (c.resolution == 3) vencStreamControl(0, 1);
        }
        size_t outputs = 0;
        for (int n = 0; n < kFrames; ++n) {
            ASSERT_EQ(send(0, 4056, 3040, pattern(n), 2 * n, 40000ull * n), 0) << n;
            outputs += (n * 25) % 30 < 25;
            // Each kept frame's outputs are posted before the next frame goes in (the queue holds two).
            ASSERT_TRUE(zeltest::waitFor([&] { return countOf(sink.got(), VENC_H264_RGB_STREAM) >= outputs; })) << n;
            if (c.resolution == 3) {
                ASSERT_TRUE(zeltest::waitFor([&] { return countOf(sink.got(), VENC_MP4_RGB_STREAM) >= outputs; })) << n;
            }
        }
        const std::vector<Got> got = sink.got();
        probe(joined(got, VENC_H264_RGB_STREAM), "chn4-" + std::to_string(c.resolution), c.w, c.h, outputs);
        if (c.resolution == 3) probe(joined(got, VENC_MP4_RGB_STREAM), "chn0", 1920, 1080, outputs);
        stopThread();
        for (int &s : vencStreamStatus) s = 0;
        unbindAll();
    }
}

TEST_F(QzVencAcceptance, StillAndPreviewJpegsReadByDjpegAndExiftool) {
    bringUp();
    startThread();
    Sink sink;
    {
        zeltest::CaptureStdout quiet;
        vencStreamControl(2, 1);
        vencStreamControl(7, 1);
    }
    ASSERT_EQ(send(1, 4056, 3040, flat(200)), 0);
    ASSERT_EQ(send(2, 1920, 1080, pattern(0)), 0);
    ASSERT_TRUE(zeltest::waitFor([&] { return sink.count() >= 2; }));
    struct Pic {
        uint32_t type, w, h;
    };
    for (const Pic &p : {Pic{PIC_RGB_JPEG_SAVE, 4056, 3040}, Pic{PIC_NDVI_PREVIEW_SAVE, 1024, 768}}) {
        SCOPED_TRACE(p.type);
        const std::vector<Got> got = sink.got();
        const auto it = std::find_if(got.begin(), got.end(), [&](const Got &g) { return g.type == p.type; });
        ASSERT_NE(it, got.end());
        const std::string file = root.path() + "/p" + std::to_string(p.type) + ".jpg";
        writeBytes(file, it->picture);
        const zeltest::ToolResult d = zeltest::runTool({"djpeg", "-grayscale", "-pnm", file}, true);
        ASSERT_EQ(d.status, 0);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> px;
        ASSERT_TRUE(readPgm(d.out, &w, &h, &px));
        EXPECT_EQ(w, p.w);
        EXPECT_EQ(h, p.h);
        if (p.type == PIC_RGB_JPEG_SAVE) {
            EXPECT_NEAR(px[px.size() / 2], 200, 2);
        }
        const zeltest::ToolResult x = zeltest::runTool({"exiftool", "-G", "-s", file}, true);
        ASSERT_EQ(x.status, 0);
        EXPECT_NE(x.out.find("[JFIF]"), std::string::npos) << x.out;
        EXPECT_EQ(x.out.find("[EXIF]"), std::string::npos) << x.out;
    }
}

// A shutter's JPEG keeps its set's number though later shutters latched theirs before it left the
// encoder; a still whose frame nobody numbered takes the latched one.
TEST_F(QzVencAcceptance, StillJpegsKeepTheirSetsNumbers) {
    bringUp();
    startThread();
    Sink sink;
    {
        zeltest::CaptureStdout quiet;
        vencStreamControl(2, 1);
    }
    rememberStillJpegIndex(1000, 7);
    rememberStillJpegIndex(1500, 99);  // its still never comes
    rememberStillJpegIndex(2000, 8);
    const uint32_t latched = getPicSaveIndex(1);
    for (const uint64_t pts : {1000, 2000, 3000}) ASSERT_EQ(send(1, 4056, 3040, flat(200), 0, pts), 0);
    ASSERT_TRUE(zeltest::waitFor([&] { return countOf(sink.got(), PIC_RGB_JPEG_SAVE) >= 3; }));
    std::vector<uint32_t> numbers;
    for (const Got &g : sink.got())
        if (g.type == PIC_RGB_JPEG_SAVE) numbers.push_back(g.saveIdex);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{7, 8, latched}));
    EXPECT_EQ(takeStillJpegIndex(1500), 0u) << "passed over with the later one";
}

// A shutter's still shows the picture of its own pulse or a later one, never an older frame: the
// stand-in's RGB sensor writes the pulse number into its picture (32 cells of 64 x 64 at the bottom
// left, least significant bit first, white for 1), read back from the decoded JPEG.
TEST_F(QzVencAcceptance, StillOfAShutterCarriesItsPulseOrALaterOne) {
    hisitest::Tk820Media::bringUp();  // the sensors on their generators
    bringUp();
    startThread();
    Sink sink;
    stepMs(200);
    ASSERT_TRUE(zelhisi::waitIspIdle(0, 10000));
    const uint64_t shutterPulse = zelhisi::mediaUs() * 30 / 1000000;
    {
        zeltest::CaptureStdout quiet;
        vencStreamControl(2, 1);
    }
    // The still group takes the RGB sensor's channel frames from the shutter on, as the camera sends it
    // the shutter's own frame: frames a loaded host left queued from before are not the shutter's.
    ASSERT_EQ(bind(HI_ID_VI, 0, 0, HI_ID_VPSS, 1, 0), 0);
    ASSERT_TRUE(hisitest::eventually([&] {
        stepMs(30);
        return countOf(sink.got(), PIC_RGB_JPEG_SAVE) >= 1;
    }));
    {
        zeltest::CaptureStdout quiet;
        vencStreamControl(2, 0);
    }
    const std::vector<Got> got = sink.got();
    const auto it = std::find_if(got.begin(), got.end(), [](const Got &g) { return g.type == PIC_RGB_JPEG_SAVE; });
    ASSERT_NE(it, got.end());
    const std::string file = root.path() + "/still.jpg";
    writeBytes(file, it->picture);
    const zeltest::ToolResult d = zeltest::runTool({"djpeg", "-grayscale", "-pnm", file}, true);
    ASSERT_EQ(d.status, 0);
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
    ASSERT_TRUE(readPgm(d.out, &w, &h, &px));
    ASSERT_EQ(w, 4056u);
    ASSERT_EQ(h, 3040u);
    uint64_t pulse = 0;
    for (int b = 0; b < 32; ++b) {
        const int l = px[static_cast<size_t>(h - 33) * w + static_cast<size_t>(b * 64 + 32)];
        EXPECT_TRUE(l < 60 || l > 195) << "cell " << b << " reads " << l;
        if (l > 128) pulse |= 1ull << b;
    }
    EXPECT_GE(pulse, shutterPulse);
    EXPECT_LE(pulse, zelhisi::mediaUs() * 30 / 1000000 + 1);
}

}  // namespace

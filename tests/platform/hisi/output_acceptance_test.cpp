// The output side's pictures read back by independent readers: H.264 streams by ffprobe and ffmpeg,
// JPEG pictures by djpeg and exiftool, the display's dump by ffmpeg; crops and overlay regions seen
// in what they decode.
#include <sys/select.h>

#include <cerrno>
#include <fstream>

#include "output_fixture.h"

namespace {

using namespace hisitest;

// The NAL type is the low five bits of the byte after a 4-byte start code, e.g. 0x67 gives 7;
// packs of 4 bytes or fewer give -1.
int nalType(const std::vector<uint8_t> &p) { return p.size() > 4 ? p[4] & 0x1F : -1; }

// Only the 4-byte start code counts; a 3-byte one fails.
bool startCode(const std::vector<uint8_t> &p) { return p.size() > 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

TEST_F(OutputMedia, H264OutputsFollowFramesOneForOneWithKeyFramesEveryThirtyAndReadByFfprobe) {
    startVpss();
    // VPSS group 2 channel 0 feeds encoder channel 4, 640 × 480 at 30.
    ASSERT_EQ(createVenc(4, PT_H264, 640, 480, 30), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 4), 0);
    ASSERT_EQ(start(4), 0);
    std::vector<uint8_t> stream;
    constexpr int kFrames = 61;
    for (int n = 0; n < kFrames; ++n) {
        // PTS steps are 40000 apart, and each output must carry the PTS of its own frame.
        ASSERT_EQ(send(2, 1920, 1080, pattern(n), 2 * n, 40000ull * n), 0) << n;
        // Zero latency: the output of this frame is there before the next frame is sent.
        ASSERT_TRUE(waitPending(4, 1)) << "no output for frame " << n;
        const Output o = fetch(4);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.pts, 40000ull * n);
        // With 61 frames the key frames are 0, 30 and 60, each given as the standard NAL types
        // SPS, PPS, SEI and IDR slice.
        const bool idr = n % 30 == 0;
        ASSERT_EQ(o.packs.size(), idr ? 4u : 1u) << "output " << n;
        const std::vector<int> want = idr ? std::vector<int>{7, 8, 6, 5} : std::vector<int>{1};
        for (size_t i = 0; i < o.packs.size(); ++i) {
            EXPECT_TRUE(startCode(o.packs[i])) << n << "/" << i;
            EXPECT_EQ(nalType(o.packs[i]), want[i]) << n << "/" << i;
            // The type the encoder reports for each pack must match its NAL header.
            EXPECT_EQ(static_cast<int>(o.types[i]), want[i]);
        }
        if (idr) {
            // Our SEI, not the encoder library's: it carries the frame's PTS.
            const std::string sei(o.packs[2].begin(), o.packs[2].end());
            EXPECT_NE(sei.find("pts=" + std::to_string(40000ull * n)), std::string::npos);
            EXPECT_EQ(sei.find("x264"), std::string::npos);
        }
        // The packs of every output are concatenated into one raw Annex B file for ffprobe.
        const std::vector<uint8_t> all = o.joined();
        stream.insert(stream.end(), all.begin(), all.end());
    }
    const std::string file = root.path() + "/chn4.h264";
    writeBytes(file, stream);
    const zeltest::ToolResult info = zeltest::runTool({"ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                                                       "stream=codec_name,profile,width,height", "-of", "default=nw=1", file},
                                                      true);
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("codec_name=h264"), std::string::npos) << info.out;
    // The stream must be Constrained Baseline at the encoder's size.
    EXPECT_NE(info.out.find("profile=Constrained Baseline"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("width=640"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("height=480"), std::string::npos) << info.out;
    const zeltest::ToolResult frames = zeltest::runTool(
        {"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=key_frame", "-of", "csv=p=0", file}, true);
    ASSERT_EQ(frames.status, 0);
    // ffprobe gives one line per decoded frame, so the count proves no frame was lost or merged.
    const std::vector<std::string> keys = lines(frames.out);
    ASSERT_EQ(keys.size(), static_cast<size_t>(kFrames));
    // Key frames carry side data, which csv appends after a comma.
    for (int n = 0; n < kFrames; ++n) EXPECT_EQ(keys[n].substr(0, 1), n % 30 == 0 ? "1" : "0") << "frame " << n;
}

TEST_F(OutputMedia, JpegOfTheFullPictureAtThreeQualitiesReadByDjpegAndExiftool) {
    startVpss();
    // Channels 2, 6 and 7 take the last arguments 99, 20 and 30; channel 6 is neither bound nor
    // started in this test.
    ASSERT_EQ(createVenc(2, PT_JPEG, 4056, 3040, 0, 0, 99), 0);
    ASSERT_EQ(createVenc(6, PT_JPEG, 4056, 3040, 0, 0, 20), 0);
    ASSERT_EQ(createVenc(7, PT_JPEG, 1024, 768, 0, 0, 30), 0);
    // The full picture goes to group 1 and channel 2; group 2's pictures feed the 1024 × 768
    // channel 7.
    ASSERT_EQ(bind(HI_ID_VPSS, 1, 0, HI_ID_VENC, 0, 2), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 7), 0);
    ASSERT_EQ(start(2), 0);
    // Two preview requests before a frame arrives: two pictures.
    ASSERT_EQ(start(7, 1), 0);
    ASSERT_EQ(start(7, 1), 0);
    EXPECT_EQ(status(7).u32LeftRecvPics, 2u);
    // Group 1 gets one flat picture of 200; group 2 gets three, of which channel 7 takes only the
    // two it was asked for.
    ASSERT_EQ(send(1, 4056, 3040, flat(200)), 0);
    for (int n = 0; n < 3; ++n) ASSERT_EQ(send(2, 1920, 1080, pattern(n)), 0);
    ASSERT_TRUE(waitPending(2, 1));
    ASSERT_TRUE(waitPending(7, 2));
    ASSERT_TRUE(eventually([&] { return status(7).u32LeftEncPics == 0; }));
    // Both requests have been used up: two streams wait and no picture is left to receive, so the
    // third pattern was not taken.
    EXPECT_EQ(status(7).u32LeftStreamFrames, 2u);
    EXPECT_EQ(status(7).u32LeftRecvPics, 0u);
    struct Pic {
        int chn;
        uint32_t w, h;
    };
    for (const Pic &p : {Pic{2, 4056, 3040}, Pic{7, 1024, 768}}) {
        SCOPED_TRACE(p.chn);
        const Output o = fetch(p.chn);
        ASSERT_EQ(o.rc, 0);
        // Headers to the end of the scan header, then the entropy-coded data and EOI.
        ASSERT_EQ(o.packs.size(), 2u);
        const auto &h = o.packs[0], &e = o.packs[1];
        ASSERT_GT(h.size(), 20u);
        // SOI followed by an APP0 marker.
        EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + 4), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}));
        EXPECT_EQ(e[e.size() - 2], 0xFF);
        EXPECT_EQ(e[e.size() - 1], 0xD9);
        // The loop keeps the last FF DA in the header pack as the start-of-scan marker.
        size_t sos = 0;
        for (size_t i = 0; i + 1 < h.size(); ++i)
            if (h[i] == 0xFF && h[i + 1] == 0xDA) sos = i;
        ASSERT_GT(sos, 0u);
        // The big-endian segment length counts itself but not the marker, so the header pack must
        // end right there: SOS at 600 with length 12 means 614 bytes.
        EXPECT_EQ(sos + 2 + (h[sos + 2] << 8 | h[sos + 3]), h.size());
        // The still writer inserts its Exif after APP0 and looks for the tables near the start.
        bool dqt = false;
        // A DQT marker must lie within the first 10240 bytes.
        for (size_t i = 0; i + 1 < std::min<size_t>(h.size(), 10240); ++i) dqt = dqt || (h[i] == 0xFF && h[i + 1] == 0xDB);
        EXPECT_TRUE(dqt);
        const std::string file = root.path() + "/p" + std::to_string(p.chn) + ".jpg";
        writeBytes(file, o.joined());
        // djpeg writes a greyscale PGM to its output, which readPgm parses.
        const zeltest::ToolResult d = zeltest::runTool({"djpeg", "-grayscale", "-pnm", file}, true);
        ASSERT_EQ(d.status, 0);
        uint32_t w = 0, hh = 0;
        std::vector<uint8_t> px;
        ASSERT_TRUE(readPgm(d.out, &w, &hh, &px));
        EXPECT_EQ(w, p.w);
        EXPECT_EQ(hh, p.h);
        if (p.chn == 2) {
            // Only channel 2 got the flat picture of 200, so its centre sample must be within 2 of
            // it.
            EXPECT_NEAR(px[px.size() / 2], 200, 2);
        }
        const zeltest::ToolResult x = zeltest::runTool({"exiftool", "-G", "-s", file}, true);
        ASSERT_EQ(x.status, 0);
        EXPECT_NE(x.out.find("[JFIF]"), std::string::npos) << x.out;
        // JFIF only, no Exif group in the encoder's output.
        EXPECT_EQ(x.out.find("[EXIF]"), std::string::npos) << x.out;
        // The fixed spacing matches exiftool's -s layout, so the width is checked against the
        // whole line.
        EXPECT_NE(x.out.find("ImageWidth                      : " + std::to_string(p.w)), std::string::npos) << x.out;
    }
}

TEST_F(OutputDisplay, KnownPictureSentToGroupTwoIsWhatTheDisplayShows) {
    startVpss();
    ASSERT_EQ(voStart(), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VO, 0, 0), 0);
    // A picture with detail everywhere: the display must show it sample for sample.
    const Fill known = [](uint8_t *y, uint8_t *vu, uint32_t w, uint32_t h) {
        // Luma is (7c + 13r) XOR (c / 8), cut to 8 bits, e.g. column 8, row 0 gives 56 XOR 1 = 57.
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>((c * 7 + r * 13) ^ (c >> 3));
        // The VU plane has h / 2 rows of w bytes, each c × 3 + r cut to 8 bits.
        for (uint32_t r = 0; r < h / 2; ++r)
            for (uint32_t c = 0; c < w; ++c) vu[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(c * 3 + r);
    };
    // NV21 takes w × h × 3 / 2 bytes: 3110400 for 1920 × 1080.
    std::vector<uint8_t> want(1920 * 1080 * 3 / 2);
    known(want.data(), want.data() + 1920 * 1080, 1920, 1080);
    ASSERT_EQ(send(2, 1920, 1080, known), 0);
    // Each poll moves the media clock 20 ms until the display has shown one new picture.
    ASSERT_TRUE(eventually([&] {
        stepMs(20);
        return zelhisi::control("query vo").find("\"shownNew\":1") != std::string::npos;
    }));
    // Later ticks repeat the picture.
    ASSERT_TRUE(eventually([&] {
        // The trailing comma keeps "repeated":0 from matching a count such as 01; the wait ends
        // once any repeat is counted.
        stepMs(20);
        return zelhisi::control("query vo").find("\"repeated\":0,") == std::string::npos;
    }));
    const std::string q = zelhisi::control("query vo");
    EXPECT_NE(q.find("\"source\":\"vpss 2/0\""), std::string::npos) << q;
    // The reply is "ok " followed by the dump path; rfind at position 0 checks that prefix.
    const std::string dump = zelhisi::control("vo-dump shown.nv21");
    ASSERT_EQ(dump.rfind("ok ", 0), 0u) << dump;
    const std::string path = dump.substr(3);
    const std::string got = zeltest::readFile(path);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(memcmp(got.data(), want.data(), want.size()) == 0);
    const std::string wantFile = root.path() + "/want.nv21";
    writeBytes(wantFile, want);
    // Both the dump and the expected bytes are turned into PNG by ffmpeg, and the two PNGs must be
    // identical.
    for (const std::string &f : {path, wantFile}) {
        const zeltest::ToolResult r = zeltest::runTool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv21", "-s",
                                                        "1920x1080", "-i", f, "-frames:v", "1", f + ".png"});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(zeltest::readFile(path + ".png"), zeltest::readFile(wantFile + ".png"));
    // The per-second journal of frames shown.
    EXPECT_TRUE(eventually([&] {
        // Steps 100 ms per poll until the journal holds a vo line for group 2 with exactly one new
        // picture; the comma after 1 rules out 10, 11 and so on.
        stepMs(100);
        for (const std::string &l : zelhisi::journalLines())
            if (l.find("\"event\":\"vo\"") != std::string::npos && l.find("\"source\":\"vpss 2/0\"") != std::string::npos &&
                l.find("\"new\":1,") != std::string::npos)
                return true;
        return false;
    }));
    voStop();
}

TEST_F(OutputDisplay, CropsOfGroupZeroApplyToChannelZeroAndItsExtendedChannelFromTheNextFrame) {
    startVpss();
    ASSERT_EQ(voStart(), 0);
    // Group 0 channel 0 feeds the display, and its channel 4 feeds encoder channel 9 (1014 × 760).
    ASSERT_EQ(bind(HI_ID_VPSS, 0, 0, HI_ID_VO, 0, 0), 0);
    ASSERT_EQ(createVenc(9, PT_JPEG, 1014, 760, 0, 0, 95), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 0, 4, HI_ID_VENC, 0, 9), 0);
    // Luma counts columns, so a crop shows as the range of columns the output spans.
    const Fill ramp = [](uint8_t *y, uint8_t *vu, uint32_t w, uint32_t h) {
        // Luma is 16 + 224c / w in integer arithmetic, so a 4056-wide picture reads 16 at the
        // left, 128 at column 2028 and about 239 at the right.
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(16 + c * 224 / w);
        memset(vu, 128, static_cast<size_t>(w) * h / 2);
    };
    // Samples two columns in from each edge and expects 16 + 224 × the fraction within 3, e.g.
    // 0.125 to 0.875 gives 44 and 212.
    auto expectSpan = [](const std::vector<uint8_t> &luma, uint32_t w, uint32_t row, double from, double to, const char *what) {
        const double left = luma[static_cast<size_t>(row) * w + 2], right = luma[static_cast<size_t>(row) * w + w - 3];
        EXPECT_NEAR(left, 16 + from * 224, 3) << what;
        EXPECT_NEAR(right, 16 + to * 224, 3) << what;
    };
    struct Step {
        VPSS_CROP_INFO_S crop;
        double from, to;
    };
    // In ratio coordinates the fractions follow from x / 1000 and (x + width) / 1000: 125 and 875
    // give 0.125 and 0.875. The first step switches cropping off for the full range.
    const Step steps[] = {
        {{HI_FALSE, VPSS_CROP_ABS_COOR, {0, 0, 4056, 3040}}, 0.0, 1.0},
        {{HI_TRUE, VPSS_CROP_RATIO_COOR, {125, 125, 750, 750}}, 0.125, 0.875},
        {{HI_TRUE, VPSS_CROP_RATIO_COOR, {250, 250, 500, 500}}, 0.25, 0.75},
    };
    int shown = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.from);
        // The crop is set before the frame is sent, so the frame must already show it.
        ASSERT_EQ(HI_MPI_VPSS_SetChnCrop(0, 0, &s.crop), 0);
        ASSERT_EQ(start(9, 1), 0);
        ASSERT_EQ(send(0, 4056, 3040, ramp), 0);
        // Each step sends one frame, so the display's new-picture count must reach the step
        // number.
        ++shown;
        ASSERT_TRUE(eventually([&] {
            stepMs(20);
            return zelhisi::control("query vo").find("\"shownNew\":" + std::to_string(shown)) != std::string::npos;
        }));
        const std::string dump = zelhisi::control("vo-dump crop.nv21");
        ASSERT_EQ(dump.rfind("ok ", 0), 0u);
        const std::string d = zeltest::readFile(dump.substr(3));
        // The middle row of the 1920-wide dump; row 380 below is the middle of the 760-high JPEG.
        expectSpan(std::vector<uint8_t>(d.begin(), d.end()), 1920, 540, s.from, s.to, "channel 0 on the display");
        ASSERT_TRUE(waitPending(9, 1));
        const Output o = fetch(9);
        const std::string file = root.path() + "/ext.jpg";
        writeBytes(file, o.joined());
        const zeltest::ToolResult r = zeltest::runTool({"djpeg", "-grayscale", "-pnm", file}, true);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> px;
        ASSERT_TRUE(readPgm(r.out, &w, &h, &px));
        ASSERT_EQ(w, 1014u);
        expectSpan(px, w, 380, s.from, s.to, "extended channel 4");
    }
    voStop();
}

TEST_F(OutputMedia, RegionIsBlendedIntoTheStreamAndItsAttachmentOutlivesTheChannel) {
    startVpss();
    ASSERT_EQ(createVenc(4, PT_H264, 640, 480, 30, 8192), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 4), 0);
    RGN_ATTR_S ra{};
    ra.enType = OVERLAY_RGN;
    // Region 0: ARGB1555, background colour 0, 340 × 44, one canvas.
    ra.unAttr.stOverlay = {PIXEL_FORMAT_ARGB_1555, 0, {340, 44}, 1};
    ASSERT_EQ(HI_MPI_RGN_Create(0, &ra), 0);
    ra.unAttr.stOverlay.stSize = {300, 300};
    ASSERT_EQ(HI_MPI_RGN_Create(4, &ra), 0);
    // A second create on handle 4 is refused, and a width of 301 is refused where 300 was taken.
    EXPECT_EQ(HI_MPI_RGN_Create(4, &ra), HI_ERR_RGN_EXIST);
    ra.unAttr.stOverlay.stSize = {301, 300};
    EXPECT_EQ(HI_MPI_RGN_Create(5, &ra), HI_ERR_RGN_ILLEGAL_PARAM);
    // Region 0: the left half opaque white (alpha bit), the right half without alpha (background 0).
    std::vector<uint16_t> px(340 * 44);
    // In ARGB1555, 0xFFFF is white with the alpha bit set, and 0x001F is full blue with the alpha
    // bit clear.
    for (int r = 0; r < 44; ++r)
        for (int c = 0; c < 340; ++c) px[r * 340 + c] = c < 170 ? 0xFFFF : 0x001F;
    BITMAP_S bm{PIXEL_FORMAT_ARGB_1555, 340, 44, px.data()};
    ASSERT_EQ(HI_MPI_RGN_SetBitMap(0, &bm), 0);
    px.assign(px.size(), 0);  // the caller's buffer is its own
    // 0xFC00 is alpha set and full red: region 4 is an opaque red square.
    std::vector<uint16_t> px4(300 * 300, 0xFC00);
    BITMAP_S bm4{PIXEL_FORMAT_ARGB_1555, 300, 300, px4.data()};
    ASSERT_EQ(HI_MPI_RGN_SetBitMap(4, &bm4), 0);
    bm4.u32Height = 200;
    // A bitmap height that differs from the region's 300 is refused.
    EXPECT_EQ(HI_MPI_RGN_SetBitMap(4, &bm4), HI_ERR_RGN_ILLEGAL_PARAM);
    RGN_CHN_ATTR_S ca{};
    ca.bShow = HI_TRUE;
    ca.enType = OVERLAY_RGN;
    ca.unChnAttr.stOverlayChn.stPoint = {10, 20};
    ca.unChnAttr.stOverlayChn.u32FgAlpha = 128;
    ca.unChnAttr.stOverlayChn.u32BgAlpha = 0;
    ca.unChnAttr.stOverlayChn.stQpInfo = {HI_TRUE, 20, HI_FALSE};
    ca.unChnAttr.stOverlayChn.stInvertColor = {{340, 44}, 128, HI_FALSE};
    MPP_CHN_S v4{HI_ID_VENC, 0, 4}, v6{HI_ID_VENC, 0, 6};
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(0, &v4, &ca), 0);
    // Attaching twice gives EXIST; channel 6 was never created, so attaching there gives UNEXIST.
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(0, &v4, &ca), HI_ERR_RGN_EXIST);
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(0, &v6, &ca), HI_ERR_RGN_UNEXIST);
    // Region 4 at (810, 390) lies outside a 640 x 480 picture: accepted, clipped.
    ca.unChnAttr.stOverlayChn.stPoint = {810, 390};
    // Region 4 sits wholly outside the 640 × 480 picture and is still attached.
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(4, &v4, &ca), 0);
    ca.unChnAttr.stOverlayChn.stPoint = {11, 20};
    // x = 11 on channel 6 gives ILLEGAL_PARAM, where x = 10 on the same channel gave UNEXIST.
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(4, &v6, &ca), HI_ERR_RGN_ILLEGAL_PARAM);
    const std::string q = zelhisi::control("query rgn");
    EXPECT_NE(q.find("\"handle\":0,\"mod\":8,\"dev\":0,\"chn\":4,\"x\":10,\"y\":20"), std::string::npos) << q;
    const std::string dumped = zelhisi::control("rgn-dump 0");
    ASSERT_EQ(dumped.rfind("ok ", 0), 0u);
    const std::string bytes = zeltest::readFile(dumped.substr(3));
    // The dump holds 2 bytes per pixel: 340 × 44 × 2 = 29920.
    ASSERT_EQ(bytes.size(), 340u * 44 * 2);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF);
    // Byte 400 is the low byte of pixel 200 in row 0, which lies in the right half (0x001F).
    EXPECT_EQ(static_cast<uint8_t>(bytes[2 * 200]), 0x1F);

    // Encodes frames of grey 64 and decodes the last one: luma at (x, y).
    auto decodeLast = [&](int frames) {
        // From an IDR, as a fresh start of the channel gives.
        EXPECT_EQ(HI_MPI_VENC_StopRecvFrame(4), 0);
        // Stopping and starting again puts an IDR first, so ffmpeg can decode the stream from its
        // first byte.
        EXPECT_EQ(start(4), 0);
        std::vector<uint8_t> stream;
        for (int n = 0; n < frames; ++n) {
            EXPECT_EQ(send(2, 1920, 1080, flat(64)), 0);
            EXPECT_TRUE(waitPending(4, 1));
            const std::vector<uint8_t> o = fetch(4).joined();
            stream.insert(stream.end(), o.begin(), o.end());
        }
        const std::string in = root.path() + "/rgn.h264", outFile = root.path() + "/rgn.gray";
        writeBytes(in, stream);
        const zeltest::ToolResult r =
            zeltest::runTool({"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", in, "-f", "rawvideo", "-pix_fmt", "gray", outFile});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string g = zeltest::readFile(outFile);
        // Raw grey output is 640 × 480 bytes per frame; the last frame is the final 307200 bytes.
        EXPECT_EQ(g.size(), 640u * 480 * frames);
        return std::vector<uint8_t>(g.end() - 640 * 480, g.end());
    };
    auto at = [](const std::vector<uint8_t> &l, int x, int y) { return static_cast<int>(l[static_cast<size_t>(y) * 640 + x]); };
    // Reception is started before the first decodeLast, whose stop then has a running channel to
    // stop.
    ASSERT_EQ(start(4), 0);
    std::vector<uint8_t> l = decodeLast(3);
    // Region 0 at (10, 20) spans x 10 to 349 and y 20 to 63: x 90 is column 80 (left, opaque), x
    // 260 is column 250 (right, no alpha), and (400, 200) lies outside.
    EXPECT_NEAR(at(l, 90, 42), 255, 12) << "opaque white inside the region";
    EXPECT_NEAR(at(l, 260, 42), 64, 8) << "pixels without alpha take the background alpha 0";
    EXPECT_NEAR(at(l, 400, 200), 64, 8) << "outside the region";
    ASSERT_EQ(HI_MPI_RGN_DetachFromChn(0, &v4), 0);
    // A second detach finds nothing to detach.
    EXPECT_EQ(HI_MPI_RGN_DetachFromChn(0, &v4), HI_ERR_RGN_UNEXIST);
    l = decodeLast(2);
    EXPECT_NEAR(at(l, 90, 42), 64, 8) << "gone after detach";
    // The comma expression puts the point back to (10, 20), since it was left at (11, 20), then
    // passes ca.
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(0, &v4, &(ca.unChnAttr.stOverlayChn.stPoint = {10, 20}, ca)), 0);
    // The channel goes and comes back (the program's restart): the attachment stays.
    ASSERT_EQ(HI_MPI_VENC_StopRecvFrame(4), 0);
    ASSERT_EQ(HI_MPI_VENC_DestroyChn(4), 0);
    ASSERT_EQ(createVenc(4, PT_H264, 640, 480, 30, 8192), 0);
    // The region's attachment is still listed after the channel was destroyed and created again.
    EXPECT_NE(zelhisi::control("query rgn").find("\"handle\":0,\"mod\":8,\"dev\":0,\"chn\":4"), std::string::npos);
    ASSERT_EQ(start(4), 0);
    l = decodeLast(2);
    EXPECT_NEAR(at(l, 90, 42), 255, 12) << "visible again on the re-created channel";
}

TEST_F(OutputMedia, RgbPictureThroughGroupZeroCarriesItsPulseIntoJpegAndH264) {
    bringUp();
    startVpss();
    // VI pipe 0 feeds group 0, whose channel 0 feeds both the full-size JPEG on 6 and the 640 ×
    // 480 H.264 on 4.
    ASSERT_EQ(bind(HI_ID_VI, 0, 0, HI_ID_VPSS, 0, 0), 0);
    ASSERT_EQ(createVenc(6, PT_JPEG, 4056, 3040, 0, 0, 20), 0);
    ASSERT_EQ(createVenc(4, PT_H264, 640, 480, 25, 4096), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 0, 0, HI_ID_VENC, 0, 6), 0);
    ASSERT_EQ(bind(HI_ID_VPSS, 0, 0, HI_ID_VENC, 0, 4), 0);
    ASSERT_EQ(start(6, 1), 0);
    ASSERT_EQ(start(4), 0);
    // Steps 30 ms per poll until both channels hold a stream.
    ASSERT_TRUE(eventually([&] {
        stepMs(30);
        return status(6).u32LeftStreamFrames >= 1 && status(4).u32LeftStreamFrames >= 1;
    }));
    // The stripe: 32 cells along the bottom left, least significant bit first, white for 1. Every cell
    // must read clearly one way or the other.
    auto stripe = [](const std::vector<uint8_t> &luma, uint32_t w, uint32_t h, double cell, bool *clean) {
        // Bits are collected least significant first, one per cell.
        uint64_t v = 0;
        *clean = true;
        for (int b = 0; b < 32; ++b) {
            // Each bit is read at its cell's centre, half a cell above the bottom row, e.g. with
            // 64-pixel cells bit 0 is at (32, 3007) in the 4056 × 3040 picture.
            const uint32_t x = static_cast<uint32_t>((b + 0.5) * cell), y = h - static_cast<uint32_t>(cell / 2) - 1;
            const int l = luma[static_cast<size_t>(y) * w + x];
            *clean = *clean && (l < 60 || l > 195);
            // A cell counts as 1 above 128, but only readings below 60 or above 195 keep the
            // stripe clean.
            if (l > 128) v |= 1ull << b;
        }
        return v;
    };
    const Output jpeg = fetch(6);
    ASSERT_EQ(jpeg.rc, 0);
    const std::string jf = root.path() + "/preview.jpg";
    writeBytes(jf, jpeg.joined());
    const zeltest::ToolResult d = zeltest::runTool({"djpeg", "-grayscale", "-pnm", jf}, true);
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
    ASSERT_TRUE(readPgm(d.out, &w, &h, &px));
    ASSERT_EQ(w, 4056u);
    ASSERT_EQ(h, 3040u);
    bool clean = false;
    const uint64_t pulse = stripe(px, w, h, 64, &clean);
    EXPECT_TRUE(clean);
    EXPECT_GT(pulse, 0u);
    // Bounded by the media time at 30 per second, plus one: 2 s of media time allows at most 61.
    EXPECT_LE(pulse, zelhisi::mediaUs() * 30 / 1000000 + 1);
    const zeltest::ToolResult x = zeltest::runTool({"exiftool", "-G", "-s", jf}, true);
    EXPECT_NE(x.out.find("[JFIF]"), std::string::npos) << x.out;
    EXPECT_EQ(x.out.find("[EXIF]"), std::string::npos) << x.out;
    // The first H.264 output: our SEI names the pulse, and the picture's stripe says the same.
    const Output idr = fetch(4);
    ASSERT_EQ(idr.packs.size(), 4u);
    const std::string sei(idr.packs[2].begin(), idr.packs[2].end());
    const size_t at = sei.find("pulse=");
    ASSERT_NE(at, std::string::npos);
    // The number is parsed as decimal right after the six characters of "pulse=".
    const uint64_t seiPulse = strtoull(sei.c_str() + at + 6, nullptr, 10);
    const std::string hf = root.path() + "/first.h264", gf = root.path() + "/first.gray";
    writeBytes(hf, idr.joined());
    const zeltest::ToolResult r =
        zeltest::runTool({"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", hf, "-f", "rawvideo", "-pix_fmt", "gray", gf});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string g = zeltest::readFile(gf);
    ASSERT_EQ(g.size(), 640u * 480);
    // The cells are scaled to the 640-wide picture: 64 × 640 / 4056 ≈ 10.1 pixels.
    EXPECT_EQ(stripe(std::vector<uint8_t>(g.begin(), g.end()), 640, 480, 64.0 * 640 / 4056, &clean), seiPulse);
    EXPECT_TRUE(clean);
}

}  // namespace

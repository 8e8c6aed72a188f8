#include <mp4v2/mp4v2.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "h264_stream.h"
#include "mp4_probe.h"
#include "test_support.h"

using zeltest::NalUnit;
using zeltest::TempDir;

// While a file is being written, what is on the medium is a file of its own: every fragment cut so
// far, each starting at an IDR picture or a second after the last cut. A copy taken then (as a kill
// would leave it) plays exactly those pictures; the closed file plays all of them.
TEST(Mp4LayerFragments, MediumHoldsEveryCutFragmentWhileWriting) {
    struct Case {
        int gop;
        int frames;
        int onMedium;  // pictures in the fragments cut before the last picture
        std::vector<int> keys;
    };
    const Case cases[] = {
        {10, 25, 20, {0, 10}},  // cut at every IDR picture
        {100, 45, 30, {0}},     // a long group of pictures is cut after a second (30 frames)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gop);
        TempDir dir;
        const std::string path = dir / "f.mp4";
        MP4FileHandle f = MP4Create(path.c_str());
        ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
        ASSERT_TRUE(MP4SetTimeScale(f, 90000));
        MP4TrackId t = MP4_INVALID_TRACK_ID;
        int written = 0;
        for (const NalUnit &u : zeltest::encodeH264({.frames = c.frames, .gop = c.gop})) {
            const int type = zeltest::nalType(u);
            if (type == 7 && t == MP4_INVALID_TRACK_ID) {
                t = MP4AddH264VideoTrack(f, 90000, 3000, 160, 120, u[5], u[6], u[7], 3);
                MP4AddH264SequenceParameterSet(f, t, u.data() + 4, static_cast<uint16_t>(u.size() - 4));
            } else if (type == 8) {
                MP4AddH264PictureParameterSet(f, t, u.data() + 4, static_cast<uint16_t>(u.size() - 4));
            } else if (type == 1 || type == 5) {
                std::vector<uint8_t> s = zeltest::lengthPrefixed({u});
                ASSERT_TRUE(MP4WriteSample(f, t, s.data(), static_cast<uint32_t>(s.size()),
                                           MP4_INVALID_DURATION, 0, type == 5));
                written++;
            }
        }
        ASSERT_EQ(written, c.frames);

        std::filesystem::copy_file(path, dir / "cut.mp4");
        zeltest::Mp4Probe cut = zeltest::probeMp4(dir / "cut.mp4");
        ASSERT_TRUE(cut.ok) << cut.errors;
        EXPECT_EQ(cut.frames, c.onMedium);
        EXPECT_EQ(cut.packets, c.onMedium);
        EXPECT_EQ(cut.keyPackets, c.keys);

        MP4Close(f);
        zeltest::Mp4Probe whole = zeltest::probeMp4(path);
        ASSERT_TRUE(whole.ok) << whole.errors;
        EXPECT_EQ(whole.errors, "");
        EXPECT_EQ(whole.codec, "h264");
        EXPECT_EQ(whole.frames, c.frames);
        EXPECT_NEAR(whole.duration, c.frames / 30.0, 1e-5);  // ffprobe prints microseconds
    }
}

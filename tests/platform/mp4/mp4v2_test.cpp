/*
 * Tests how the mp4v2 layer refuses bad input and how a file lives from create to close. The tests
 * check that create refuses paths that cannot become a file, that calls on an invalid handle do
 * nothing, and that a file takes one H.264 track with four-byte lengths. Samples are refused until
 * both parameter sets are in and their lengths exactly fill them, and a file that got no sample is
 * deleted at close. Units supplies the parameter sets and one IDR sample from a one-frame encode,
 * and addTrack builds the track from the SPS. The order the tests keep is create, add track, add
 * SPS and PPS, write samples, close.
 */
#include <mp4v2/mp4v2.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "h264_stream.h"
#include "test_support.h"

using zeltest::NalUnit;
using zeltest::TempDir;

namespace {

// Parameter sets and the first picture of a short x264 stream.
struct Units {
    // Both hold the unit with its first four bytes dropped, so index 1 to 3 here are the bytes the
    // acceptance test reads as u[5] to u[7] of the raw unit.
    NalUnit sps, pps;
    // Stays empty if the encode yields no type 5 unit, which the sample test asserts against
    // before using it.
    std::vector<uint8_t> idrSample;
    Units() {
        for (const NalUnit &u : zeltest::encodeH264({.frames = 1})) {
            // Types 7, 8 and 5 are the H.264 sequence parameter set, picture parameter set and IDR
            // slice, and a later unit of the same type overwrites an earlier one.
            if (zeltest::nalType(u) == 7) sps.assign(u.begin() + 4, u.end());
            if (zeltest::nalType(u) == 8) pps.assign(u.begin() + 4, u.end());
            if (zeltest::nalType(u) == 5) idrSample = zeltest::lengthPrefixed({u});
        }
    }
};

// 90000 ticks per second with 3000 per sample gives 30 frames a second, and the last argument 3
// asks for four-byte sample lengths.
MP4TrackId addTrack(MP4FileHandle f, const Units &u) {
    return MP4AddH264VideoTrack(f, 90000, 3000, 160, 120, u.sps[1], u.sps[2], u.sps[3], 3);
}

}  // namespace

TEST(Mp4Layer, CreateRefusesWhatCannotBeAFile) {
    TempDir dir;
    EXPECT_EQ(MP4Create(nullptr), MP4_INVALID_FILE_HANDLE);
    EXPECT_EQ(MP4Create(""), MP4_INVALID_FILE_HANDLE);
    // The subdirectory is never made, so the parent of the path does not exist.
    EXPECT_EQ(MP4Create((dir / "missing/a.mp4").c_str()), MP4_INVALID_FILE_HANDLE);
    EXPECT_EQ(MP4Create(dir.path().c_str()), MP4_INVALID_FILE_HANDLE);  // a directory
    // Calls on no file do nothing.
    EXPECT_FALSE(MP4SetTimeScale(MP4_INVALID_FILE_HANDLE, 90000));
    EXPECT_EQ(MP4AddH264VideoTrack(MP4_INVALID_FILE_HANDLE, 90000, 3000, 160, 120, 66, 192, 30, 3),
              MP4_INVALID_TRACK_ID);
    EXPECT_FALSE(MP4WriteSample(MP4_INVALID_FILE_HANDLE, 1, nullptr, 0));
    // Closing the invalid handle must simply return.
    MP4Close(MP4_INVALID_FILE_HANDLE);
}

TEST(Mp4Layer, TrackTakesOneH264TrackWithFourByteLengths) {
    struct Case {
        const char *what;
        uint32_t timeScale;
        MP4Duration duration;
        uint16_t width, height;
        uint8_t lengthSizeMinusOne;
    };
    // Each row breaks exactly one field of the accepted values 90000, 3000, 160x120 and 3.
    const Case refused[] = {
        {"time scale 0", 0, 3000, 160, 120, 3},       {"duration 0", 90000, 0, 160, 120, 3},
        {"width 0", 90000, 3000, 0, 120, 3},          {"height 0", 90000, 3000, 160, 0, 3},
        {"2-byte lengths", 90000, 3000, 160, 120, 1},
    };
    TempDir dir;
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        MP4FileHandle f = MP4Create((dir / "t.mp4").c_str());
        ASSERT_NE(f, MP4_INVALID_FILE_HANDLE);
        EXPECT_EQ(MP4AddH264VideoTrack(f, c.timeScale, c.duration, c.width, c.height, 66, 192, 30,
                                       c.lengthSizeMinusOne),
                  MP4_INVALID_TRACK_ID);
        // Closing before the next case lets it create the same path again.
        MP4Close(f);
    }
    MP4FileHandle f = MP4Create((dir / "t.mp4").c_str());
    EXPECT_TRUE(MP4SetTimeScale(f, 90000));
    // A zero time scale is refused even after a valid one was set.
    EXPECT_FALSE(MP4SetTimeScale(f, 0));
    EXPECT_EQ(MP4AddH264VideoTrack(f, 90000, 3000, 160, 120, 66, 192, 30, 3), 1u);
    // The first track gets id 1 and a second one on the same file is refused, so a file holds one
    // track.
    EXPECT_EQ(MP4AddH264VideoTrack(f, 90000, 3000, 160, 120, 66, 192, 30, 3), MP4_INVALID_TRACK_ID);
    MP4Close(f);
}

TEST(Mp4Layer, SampleNeedsBothParameterSetsAndLengthsThatFillIt) {
    Units u;
    ASSERT_FALSE(u.idrSample.empty());
    TempDir dir;
    const std::string path = dir / "s.mp4";
    MP4FileHandle f = MP4Create(path.c_str());
    MP4TrackId t = addTrack(f, u);
    ASSERT_EQ(t, 1u);
    const std::vector<uint8_t> &good = u.idrSample;

    // Only the SPS goes in first, so the write below must fail.
    MP4AddH264SequenceParameterSet(f, t, u.sps.data(), static_cast<uint16_t>(u.sps.size()));
    EXPECT_FALSE(MP4WriteSample(f, t, good.data(), static_cast<uint32_t>(good.size())));
    // Size 0 shows that nothing, not even the header, reaches the medium before a sample is
    // accepted.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);  // no header without the picture parameter set
    MP4AddH264PictureParameterSet(f, t, u.pps.data(), static_cast<uint16_t>(u.pps.size()));

    std::vector<uint8_t> tooLong = good;
    // Raising the last byte of the four-byte length by one makes the declared length one byte
    // longer than what follows it.
    tooLong[3]++;  // the length runs past the sample
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {0, 0});  // bytes behind the last unit
    const std::vector<uint8_t> zeroLength = {0, 0, 0, 0};
    struct Case {
        const char *what;
        MP4TrackId track;
        const std::vector<uint8_t> &bytes;
    };
    const std::vector<uint8_t> empty;
    const Case refused[] = {
        {"length past the end", t, tooLong}, {"bytes behind the last unit", t, trailing},
        {"zero length", t, zeroLength},      {"empty", t, empty},
        {"unknown track", t + 1, good},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(MP4WriteSample(f, c.track, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
    }
    // The unchanged sample is still accepted after every refusal, so refused writes leave the
    // track usable.
    EXPECT_TRUE(MP4WriteSample(f, t, good.data(), static_cast<uint32_t>(good.size())));
    EXPECT_GT(std::filesystem::file_size(path), 0u);  // the header is on the medium already
    MP4Close(f);
    EXPECT_TRUE(zeltest::fileExists(path));
}

TEST(Mp4Layer, FileWithoutSamplesIsRemovedAtClose) {
    Units u;
    TempDir dir;
    const std::string path = dir / "e.mp4";
    MP4FileHandle f = MP4Create(path.c_str());
    MP4TrackId t = addTrack(f, u);
    MP4AddH264SequenceParameterSet(f, t, u.sps.data(), static_cast<uint16_t>(u.sps.size()));
    MP4AddH264PictureParameterSet(f, t, u.pps.data(), static_cast<uint16_t>(u.pps.size()));
    // The file is on disk from create on, although nothing may be written to it yet.
    EXPECT_TRUE(zeltest::fileExists(path));
    MP4Close(f);
    EXPECT_FALSE(zeltest::fileExists(path));
}

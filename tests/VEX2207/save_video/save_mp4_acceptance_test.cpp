#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "mp4_probe.h"
#include "recorder_feed.h"

using zeltest::CaptureStdout;
using zeltest::NalUnit;

namespace {

class Recorder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static zeltest::ScopedRoot root;
        ASSERT_TRUE(feed::startRecorder(root));
    }
    void SetUp() override { setStorageWritable(true); }
};

const NalUnit kSei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80};  // user data, unregistered

// Stream of `frames` pictures, IDR every gop, from the camera: SPS, PPS and IDR, then P pictures.
std::vector<NalUnit> stream(int frames, int gop, bool aud = false) {
    return zeltest::encodeH264({.frames = frames, .gop = gop, .aud = aud});
}

}  // namespace

// One recording as a player sees it: pictures, their rate and size, and the points it can start
// from, with units that are no pictures in the stream and a second, different SPS after the first.
TEST_F(Recorder, RecordingReadByFfprobe) {
    const std::vector<NalUnit> camera = stream(45, 10, true);
    NalUnit otherSps = *std::find_if(camera.begin(), camera.end(),
                                     [](const NalUnit &u) { return zeltest::nalType(u) == 7; });
    otherSps[5] = 100;  // High profile
    std::vector<NalUnit> units;
    bool firstPps = true;
    for (const NalUnit &u : camera) {
        const int type = zeltest::nalType(u);
        if (type == 1 || type == 5) units.push_back(kSei);
        units.push_back(u);
        if (type == 8 && std::exchange(firstPps, false)) units.push_back(otherSps);
    }
    const uint32_t n = feed::nextIndex();
    ASSERT_TRUE(feed::postAll(units));
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(getMp4Frame(VIDEO_CHANNEL_RGB), 1u);  // 45 pictures at 30 per second
    ASSERT_EQ(stopSaveMp4(), 0);
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(feed::nextIndex(), n + 1);
    EXPECT_EQ(getMp4Frame(VIDEO_CHANNEL_RGB), 0u);

    zeltest::Mp4Probe p = zeltest::probeMp4(feed::file(n));
    ASSERT_TRUE(p.ok) << feed::file(n) << "\n" << p.errors;
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.profile, "Constrained Baseline");
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 120);
    EXPECT_EQ(p.frames, 45);
    EXPECT_EQ(p.packets, 45);
    EXPECT_NEAR(p.duration, 1.5, 1e-5);
    EXPECT_EQ(p.keyPackets, (std::vector<int>{0, 10, 20, 30, 40}));
}

// 9030 frames at 30 per second are 301 s: the frame that brings the count there closes the file, and
// the next unit opens the next number.
TEST_F(Recorder, SplitsOnFrame9030) {
    const std::vector<NalUnit> gop = stream(30, 30);
    const uint32_t n = feed::nextIndex();
    CaptureStdout out;
    for (int i = 0; i < 302; ++i) ASSERT_TRUE(feed::postAll(gop));
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(feed::nextIndex(), n + 1);
    EXPECT_NE(out.text().find("build mp4file mp4FrameCnt = 9030!"), std::string::npos);
    EXPECT_EQ(getMp4Frame(VIDEO_CHANNEL_RGB), 1u);  // 30 frames into the next file
    ASSERT_EQ(stopSaveMp4(), 0);
    ASSERT_TRUE(feed::drain());

    zeltest::Mp4Probe first = zeltest::probeMp4(feed::file(n));
    ASSERT_TRUE(first.ok) << first.errors;
    EXPECT_EQ(first.packets, 9030);
    EXPECT_EQ(first.frames, 9030);
    EXPECT_NEAR(first.duration, 301.0, 1e-5);
    EXPECT_EQ(first.keyPackets.size(), 301u);
    zeltest::Mp4Probe second = zeltest::probeMp4(feed::file(n + 1));
    ASSERT_TRUE(second.ok) << second.errors;
    EXPECT_EQ(second.frames, 30);
    EXPECT_EQ(second.keyPackets, std::vector<int>{0});
}

// While the medium cannot be written, records are dropped with their blocks and no file is made;
// recording goes on once it can.
TEST_F(Recorder, StorageNotWritableDropsRecords) {
    const int freeBlocks = memp_getFreeNum(vex2207::MEMP_RAW_IMAGE);
    const uint32_t n = feed::nextIndex();
    setStorageWritable(false);
    {
        CaptureStdout out;
        ASSERT_TRUE(feed::postAll(stream(5, 10)));
        ASSERT_TRUE(feed::drain());
        EXPECT_NE(out.text().find("SD card can not write, card full or uninserted card"), std::string::npos);
    }
    EXPECT_EQ(memp_getFreeNum(vex2207::MEMP_RAW_IMAGE), freeBlocks);
    EXPECT_FALSE(zeltest::fileExists(feed::file(n)));

    setStorageWritable(true);
    ASSERT_TRUE(feed::postAll(stream(5, 10)));
    ASSERT_EQ(stopSaveMp4(), 0);
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(zeltest::probeMp4(feed::file(n)).frames, 5);
}

// A file that cannot be created keeps its number, and the next unit tries again.
TEST_F(Recorder, FileThatCannotBeCreatedIsTriedAgain) {
    const uint32_t n = feed::nextIndex();
    const std::vector<NalUnit> units = stream(5, 10);
    ASSERT_TRUE(feed::post(units[0]));  // makes the picture folder current
    ASSERT_TRUE(feed::drain());
    ASSERT_EQ(stopSaveMp4(), 0);
    ASSERT_TRUE(feed::drain());
    ASSERT_EQ(feed::nextIndex(), n + 1);
    // Nothing but an SPS was written, so no file is left of that number.
    EXPECT_FALSE(zeltest::fileExists(feed::file(n)));

    std::filesystem::create_directory(feed::file(n + 1));  // in the way of the next file
    {
        CaptureStdout out;
        ASSERT_TRUE(feed::post(units[0]));
        ASSERT_TRUE(feed::drain());
        EXPECT_NE(out.text().find("error: Create mp4 handle fialed."), std::string::npos);
    }
    EXPECT_EQ(feed::nextIndex(), n + 1);
    std::filesystem::remove(feed::file(n + 1));
    ASSERT_TRUE(feed::postAll(units));
    ASSERT_EQ(stopSaveMp4(), 0);
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(zeltest::probeMp4(feed::file(n + 1)).frames, 5);
    EXPECT_EQ(feed::nextIndex(), n + 2);
}

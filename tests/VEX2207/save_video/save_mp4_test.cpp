/*
 * Tests the MP4 saving entry points with exact-size input. A fixture opens a file under a fresh
 * root and feeds single NAL units through QZ_2MP4_saveStream2MP4. The tests check that malformed
 * units return -1 and leave no track, that only the first SPS makes a track, that failed opens
 * leave no handle and no file, and how many recorded seconds getMp4Frame reports.
 */
#include "save_video/save_mp4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "get_image_hsi/msg_box_types.h"
#include "storage_write_switch.h"
#include "test_support.h"

using zeltest::CaptureStdout;
using zeltest::ScopedRoot;

namespace {

// One recorder entry with a file open under a fresh root, written to directly.
class Entry : public ::testing::Test {
protected:
    // The folder must exist before QZ_2MP4_Start creates the file in it; handle and track begin
    // invalid, and the track appears only when an SPS is saved.
    void SetUp() override {
        root.makeDirs("/mnt/cf_card/");
        h.mp4ProcessBuf = buf.data();
        h.context = {160, 120, 30, 90000, MP4_INVALID_FILE_HANDLE, MP4_INVALID_TRACK_ID, 3000};
        ASSERT_EQ(QZ_2MP4_Start("/mnt/cf_card/t.mp4", &h.context), 0);
    }
    void TearDown() override { QZ_2MP4_Stop(&h.context); }

    // Hands the unit over from a block of exactly its size, so that a read past it shows.
    int save(const std::vector<uint8_t> &unit) {
        // The copy's allocation ends at the unit's last byte, so any read beyond mp4MemLen leaves
        // the block; an empty unit is passed as nullptr with length 0.
        std::vector<uint8_t> exact(unit);
        vex2207::MsgBoxImageMsgInfo msg{};
        msg.msg_type = VENC_MP4_STREAM;
        msg.mp4Mem = exact.empty() ? nullptr : exact.data();
        msg.mp4MemLen = static_cast<uint32_t>(exact.size());
        return QZ_2MP4_saveStream2MP4(&msg, &h);
    }

    ScopedRoot root;
    // A 1 MiB work buffer, handed to the handle as mp4ProcessBuf.
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
    appMp4SaveHandleInfo h{};
};

const std::vector<uint8_t> kSps = {0, 0, 0, 1, 0x67, 66, 192, 30, 0xDA, 0x05, 0x07};
const std::vector<uint8_t> kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x0F, 0xC8};

}  // namespace

// The head-check line prints the first four bytes in decimal, with 0 for bytes the unit lacks;
// 0x65 shows as 101.
TEST_F(Entry, UnitsAreReadOnlyWithinTheirLength) {
    struct Case {
        const char *what;
        std::vector<uint8_t> unit;
        const char *line;
    };
    const Case cases[] = {
        {"nothing", {}, "mp4 nalu head error 0 0 0 0!!!"},
        {"three bytes", {0, 0, 0}, "mp4 nalu head error 0 0 0 0!!!"},
        {"3-byte start code", {0, 0, 1, 0x65, 0x88, 0x84, 0x00}, "mp4 nalu head error 0 0 1 101!!!"},
        {"start code without header", {0, 0, 0, 1}, "mp4 nalu head error 0 0 0 1!!!"},
        {"SPS without profile and level", {0, 0, 0, 1, 0x67, 66, 192}, "error: Can't add track."},
        {"PPS before any SPS", kPps, nullptr},
        {"slice before any SPS", {0, 0, 0, 1, 0x65, 0x88, 0x84}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStdout out;
        EXPECT_EQ(save(c.unit), -1);
        // A null line means only the -1 result and the still-invalid track are checked.
        if (c.line != nullptr) {
            EXPECT_NE(out.text().find(c.line), std::string::npos) << out.text();
        }
        EXPECT_EQ(h.context.m_vTrackId, MP4_INVALID_TRACK_ID);
    }
}

TEST_F(Entry, SecondSequenceParameterSetIsIgnored) {
    CaptureStdout out;
    ASSERT_EQ(save(kSps), 0);
    const MP4TrackId track = h.context.m_vTrackId;
    EXPECT_NE(track, MP4_INVALID_TRACK_ID);
    std::vector<uint8_t> other = kSps;
    other[5] = 100;  // another profile
    EXPECT_EQ(save(other), 0);
    EXPECT_EQ(save({0, 0, 0, 1, 0x67}), 0);  // even one too short to make a track
    EXPECT_EQ(h.context.m_vTrackId, track);
    const std::string text = out.text();
    // find equal to rfind means the success line was printed exactly once, for the first SPS only.
    EXPECT_EQ(text.find("MP4:add sps successful."), text.rfind("MP4:add sps successful."));
    EXPECT_EQ(text.find("Can't add track"), std::string::npos);
    // With the track made, a PPS is accepted, unlike the before-SPS case above.
    EXPECT_EQ(save(kPps), 0);
}

TEST(SaveMp4Files, OpenFailuresLeaveNoFileOpen) {
    ScopedRoot root;
    root.makeDirs("/mnt/cf_card/");
    struct Case {
        const char *path;
        int timeScale;
        const char *line;
    };
    const Case cases[] = {
        {"/mnt/cf_card/missing/a.mp4", 90000, "error: Create mp4 handle fialed."},
        {"/mnt/cf_card/a.mp4", 0, "error: MP4SetTimeScale fialed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The track id starts at 7, not invalid, so a failed Start is shown to reset it.
        MP4V2_CONTEXT ctx{160, 120, 30, c.timeScale, MP4_INVALID_FILE_HANDLE, 7, 3000};
        CaptureStdout out;
        EXPECT_EQ(QZ_2MP4_Start(c.path, &ctx), -1);
        EXPECT_NE(out.text().find(c.line), std::string::npos) << out.text();
        EXPECT_EQ(ctx.m_mp4FHandle, MP4_INVALID_FILE_HANDLE);
        EXPECT_EQ(ctx.m_vTrackId, MP4_INVALID_TRACK_ID);
        EXPECT_FALSE(zeltest::fileExists(root.path() + c.path));
        // Stop on a context that never opened still returns 0.
        EXPECT_EQ(QZ_2MP4_Stop(&ctx), 0);
    }
}

// Seconds are frames / fps, truncated: 59 / 30 gives 1, and 9029 / 30 gives 300. The result is 0
// with no file open, with fps 0, or for VIDEO_CHANNEL or -1.
TEST(SaveMp4Files, SecondsRecordedInTheOpenFile) {
    struct Case {
        int type;
        uint32_t status, frames;
        int fps;
        uint32_t seconds;
    };
    const Case cases[] = {
        {VIDEO_CHANNEL_RGB, 1, 59, 30, 1}, {VIDEO_CHANNEL_RIVER, 1, 9029, 30, 300},
        {VIDEO_CHANNEL_RGB, 0, 90, 30, 0},  // no file open
        {VIDEO_CHANNEL_RGB, 1, 90, 0, 0},   // no frame rate
        {VIDEO_CHANNEL, 1, 90, 30, 0},     {-1, 1, 90, 30, 0},
    };
    for (const Case &c : cases) {
        // Every global entry gets the same values, so the result does not depend on which entry a
        // type selects.
        for (appMp4SaveHandleInfo &h : appMp4SaveHandle) {
            h.Mp4SaveStatus = c.status;
            h.mp4FrameCnt = c.frames;
            h.context.m_vFrateR = c.fps;
        }
        EXPECT_EQ(getMp4Frame(static_cast<videoSaveType>(c.type)), c.seconds) << c.type << " " << c.frames;
    }
    // Zeroes the global handles so later tests start from a clean state.
    for (appMp4SaveHandleInfo &h : appMp4SaveHandle) h = {};
}

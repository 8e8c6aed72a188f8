// TK820's MP4 recorder fed as the encoder stream thread feeds it, its files read by ffprobe: which
// recorder and file a record goes to, the sizes and rates the files declare (the stream's own, else
// its encoder channel's rate), samples and key frames, the split at the first IDR picture past 300 s
// of stream, the stops and a medium that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Hisilicon/qz_venc.h"
#include "hi_mpi.h"
#include "mp4_probe.h"
#include "recorder_feed.h"

using zeltest::CaptureStdout;

namespace {

namespace fs = std::filesystem;

constexpr char kRgb[] = "%s/TK820_VIDEO_RGB_%04d.mp4";
constexpr char kSpec[] = "%s/TK820_VIDEO_%04d.mp4";
constexpr char kIndex[] = "%s/TK820_VIDEO_INDEX_%04d.mp4";
constexpr char kRiver[] = "%s/TK820_VIDEO_RIVER_%04d.mp4";

class Recorder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static zeltest::ScopedRoot root;
        ASSERT_TRUE(feed::startRecorder(root));
    }
    void SetUp() override {
        feed::setWritable(true);
        config.gpuType = GPU_KERNEL_REF;
        startSaveMp4();
        startSaveRgbMp4();
    }
    // Closes both recordings, so that each test starts between files.
    void TearDown() override {
        stopSaveRgbMp4();
        stopSaveMp4();
        ASSERT_TRUE(feed::drain());
    }
};

// The encoder's 25 frames a second of 1920 x 1080 are too slow to make here; a smaller stream at 25
// shows the same: the file declares the stream's size and rate, so it lasts frames / 25 seconds.
TEST_F(Recorder, ColourRecordingReadByFfprobe) {
    std::vector<feed::Frame> fs = feed::frames({.fps = 25, .frames = 45, .gop = 10, .aud = true});
    // A second parameter set pair in a later frame: handed to the same track, which keeps the first.
    fs[20].insert(fs[20].begin(), fs[0].begin(), fs[0].begin() + 2);
    const uint32_t n = appMp4SaveHandle[VIDEO_CHANNEL_RGB].Mp4SaveIndex;
    ASSERT_TRUE(feed::postAll(fs, VENC_MP4_RGB_STREAM));
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(getMp4Frame(VIDEO_CHANNEL_RGB), 1u);  // 45 records at 25 a second
    EXPECT_EQ(appMp4SaveHandle[VIDEO_CHANNEL_RGB].mp4FrameCnt, 45u);
    stopSaveRgbMp4();
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(appMp4SaveHandle[VIDEO_CHANNEL_RGB].Mp4SaveIndex, n + 1);

    const zeltest::Mp4Probe p = zeltest::probeMp4(feed::file(kRgb, n));
    ASSERT_TRUE(p.ok) << feed::file(kRgb, n) << "\n" << p.errors;
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.profile, "Constrained Baseline");  // the track's, from the first SPS
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 120);
    EXPECT_EQ(p.trackWidth, 160);
    EXPECT_EQ(p.trackHeight, 120);
    EXPECT_EQ(p.timeBase, "1/90000");
    EXPECT_EQ(p.frameRate, "25/1");
    EXPECT_NEAR(p.duration, 45 / 25.0, 1e-5);
    // One record, one sample: the SEI and delimiters go with their picture.
    EXPECT_EQ(p.frames, 45);
    EXPECT_EQ(p.packets, 45);
    EXPECT_EQ(p.keyPackets, (std::vector<int>{0, 10, 20, 30, 40}));
}

// The spectral stream's recorder follows the GPU algorithm, its rate the stream's whatever the
// recorder; a bad unit is skipped, a record with nothing valid is not counted.
TEST_F(Recorder, SpectralRecorderFollowsTheAlgorithm) {
    struct Case {
        GPU_KERNEL_TYPE gpu;
        videoSaveType rec;
        const char *pattern;
        int fps;
    };
    const Case cases[] = {
        {GPU_KERNEL_EUI, VIDEO_CHANNEL_RIVER, kRiver, 25}, {GPU_KERNEL_BOI, VIDEO_CHANNEL_RIVER, kRiver, 15},
        {GPU_KERNEL_NDVI, VIDEO_CHANNEL_NDVI, kIndex, 25}, {GPU_KERNEL_NDWI, VIDEO_CHANNEL_NDVI, kIndex, 24},
        {GPU_KERNEL_REF, VIDEO_CHANNEL_SPEC, kSpec, 25},   {GPU_KERNEL_CH1, VIDEO_CHANNEL_SPEC, kSpec, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gpu);
        std::vector<feed::Frame> fs = feed::frames({.fps = c.fps, .frames = 12, .gop = 6});
        fs[3].push_back({0, 0, 1, 0x41, 0x9A});  // three-byte start code
        config.gpuType = c.gpu;
        startSaveMp4();
        const uint32_t n = appMp4SaveHandle[c.rec].Mp4SaveIndex;
        CaptureStdout out;
        ASSERT_TRUE(feed::postAll(fs, VENC_MP4_STREAM));
        ASSERT_TRUE(feed::post({{1, 2, 3, 4, 5}}, VENC_MP4_STREAM));
        ASSERT_TRUE(feed::drain());
        EXPECT_EQ(appMp4SaveHandle[c.rec].mp4FrameCnt, 12u);
        EXPECT_NE(out.text().find("mp4 nalu head error 0 0 1 65!!!"), std::string::npos);
        EXPECT_NE(out.text().find("mp4 nalu head error 1 2 3 4!!!"), std::string::npos);
        stopSaveMp4();
        ASSERT_TRUE(feed::drain());
        const zeltest::Mp4Probe p = zeltest::probeMp4(feed::file(c.pattern, n));
        ASSERT_TRUE(p.ok) << p.errors;
        EXPECT_EQ(p.frameRate, std::to_string(c.fps) + "/1");
        EXPECT_NEAR(p.duration, 12.0 / c.fps, 1e-5);
        EXPECT_EQ(p.frames, 12);
        EXPECT_EQ(p.keyPackets, (std::vector<int>{0, 6}));
        EXPECT_EQ(p.trackWidth, 160);
    }
}

// Past 300 s of stream (9030 records at 30 a second, 7525 at 25: 301 whole seconds) the file ends at
// the next IDR picture, which opens the next file; with groups of 40 pictures, after 226 or 189 groups.
// The pictures between, which the next file could not decode, stay in the first one: none is lost.
TEST_F(Recorder, SplitsAtTheFirstIdrPast300s) {
    struct Case {
        int fps;
        int groups;
    };
    for (const Case c : {Case{30, 226}, Case{25, 189}}) {
        SCOPED_TRACE(c.fps);
        const std::vector<feed::Frame> gop = feed::frames({.fps = c.fps, .frames = 40, .gop = 40});
        appMp4SaveHandleInfo &h = appMp4SaveHandle[VIDEO_CHANNEL_RGB];
        const uint32_t n = h.Mp4SaveIndex;
        const uint32_t records = 40u * static_cast<uint32_t>(c.groups);
        startSaveRgbMp4();
        CaptureStdout out;
        for (int i = 0; i < c.groups; ++i) ASSERT_TRUE(feed::postAll(gop, VENC_MP4_RGB_STREAM));
        ASSERT_TRUE(feed::drain());
        EXPECT_EQ(h.Mp4SaveIndex, n);
        EXPECT_EQ(h.mp4FrameCnt, records);
        ASSERT_TRUE(feed::postAll({gop.begin(), gop.begin() + 10}, VENC_MP4_RGB_STREAM));
        ASSERT_TRUE(feed::drain());
        EXPECT_EQ(h.Mp4SaveIndex, n + 1);
        EXPECT_EQ(h.mp4FrameCnt, 10u);
        EXPECT_NE(out.text().find("build mp4file mp4FrameCnt = " + std::to_string(records) + "!"), std::string::npos);
        char next[40];
        snprintf(next, sizeof next, "TK820_VIDEO_RGB_%04u.mp4", n + 1);
        EXPECT_NE(out.text().find(next), std::string::npos);
        stopSaveRgbMp4();
        ASSERT_TRUE(feed::drain());
        const zeltest::Mp4Probe first = zeltest::probeMp4(feed::file(kRgb, n));
        ASSERT_TRUE(first.ok) << first.errors;
        EXPECT_EQ(first.frames, static_cast<int>(records));
        EXPECT_EQ(first.keyPackets.size(), static_cast<size_t>(c.groups));
        EXPECT_NEAR(first.duration, static_cast<double>(records) / c.fps, 1e-5);  // ffprobe gives microseconds
        const zeltest::Mp4Probe second = zeltest::probeMp4(feed::file(kRgb, n + 1));
        ASSERT_TRUE(second.ok) << second.errors;
        EXPECT_EQ(second.frames, 10);
        EXPECT_EQ(second.keyPackets, std::vector<int>{0});
    }
}

// A stream that says nothing of its rate (no timing information in its SPS), or a rate the encoder
// cannot send (below one frame a second, above the 30 it takes), is declared at the rate its encoder
// channel runs at: 25 frames a second for the recording channels, not the recorder's 30. A rate it
// can send is the stream's own. One file each: a tiny rate would have split it at every IDR picture.
TEST_F(Recorder, StreamRateOrElseItsEncoderChannels) {
    VB_CONFIG_S vb{};
    vb.u32MaxPoolCnt = 1;
    vb.astCommPool[0] = {6291456, 2, VB_REMAP_MODE_NONE, ""};
    ASSERT_EQ(HI_MPI_VB_SetConfig(&vb), 0);
    ASSERT_EQ(HI_MPI_VB_Init(), 0);
    ASSERT_EQ(HI_MPI_SYS_Init(), 0);
    QZ_VENC_PARA_S para{};
    para.enType = PT_H264;
    para.enSize = QZ_PIC_640x480;
    para.enRCMode = QZ_RC_AVBR;
    para.qp = QZ_VENC_H264_QP_M;
    ASSERT_EQ(QZ_VENC_createChannel(&para, VENC_H264_SPEC_CHN), 0);
    ASSERT_EQ(QZ_VENC_getChnFrameRate(VENC_H264_SPEC_CHN), 25);

    using zeltest::NalUnit;
    struct Case {
        const char *name;
        std::function<NalUnit(const NalUnit &)> sps;
        int fps;  // declared
        bool refused;
    };
    const auto timing = [](uint32_t unitsInTick, uint32_t timeScale) {
        return [=](const NalUnit &u) { return zeltest::spsWithTiming(u, unitsInTick, timeScale); };
    };
    const Case cases[] = {
        {"no timing information", zeltest::spsWithoutTiming, 25, false},
        {"a frame in 2^33 s", timing(0xFFFFFFFF, 1), 25, true},
        {"half a frame a second", timing(1, 1), 25, true},
        {"one frame a second", timing(1, 2), 1, false},
        {"30 frames a second", timing(1, 60), 30, false},
        {"31 frames a second", timing(1, 62), 25, true},
        {"120 frames a second", timing(1, 240), 25, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<feed::Frame> fs = feed::frames({.fps = 30, .frames = 12, .gop = 6});
        for (const size_t f : {size_t{0}, size_t{6}})
            for (NalUnit &u : fs[f])
                if (zeltest::nalType(u) == 7) u = c.sps(u);
        startSaveMp4();
        const uint32_t n = appMp4SaveHandle[VIDEO_CHANNEL_SPEC].Mp4SaveIndex;
        CaptureStdout out;
        ASSERT_TRUE(feed::postAll(fs, VENC_MP4_STREAM));
        stopSaveMp4();
        ASSERT_TRUE(feed::drain());
        EXPECT_EQ(appMp4SaveHandle[VIDEO_CHANNEL_SPEC].Mp4SaveIndex, n + 1);
        EXPECT_EQ(out.text().find("frames/s refused") != std::string::npos, c.refused);
        const zeltest::Mp4Probe p = zeltest::probeMp4(feed::file(kSpec, n));
        ASSERT_TRUE(p.ok) << p.errors;
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.frameRate, std::to_string(c.fps) + "/1");
        EXPECT_NEAR(p.duration, 12.0 / c.fps, 1e-5);
        EXPECT_EQ(p.frames, 12);
    }
    HI_MPI_VENC_DestroyChn(VENC_H264_SPEC_CHN);
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
}

// A stop ends the file, and the data of the next recording opens the next number; a stop with no
// file open only clears the count. Frames posted once the recording has stopped are given back and
// open no file: nothing would close it.
TEST_F(Recorder, StopThenDataOpensTheNextFile) {
    const std::vector<feed::Frame> fs = feed::frames({.frames = 5, .gop = 5});
    appMp4SaveHandleInfo &h = appMp4SaveHandle[VIDEO_CHANNEL_SPEC];
    const uint32_t n = h.Mp4SaveIndex;
    CaptureStdout out;
    stopSaveMp4();
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(h.Mp4SaveIndex, n);
    const int free1k = memp_getFreeNum(tk820::MEMP_1K);
    startSaveMp4();
    ASSERT_TRUE(feed::postAll(fs, VENC_MP4_STREAM));
    stopSaveMp4();
    ASSERT_TRUE(feed::postAll(fs, VENC_MP4_STREAM));
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(h.Mp4SaveIndex, n + 1);
    EXPECT_EQ(h.Mp4SaveStatus, 0u);
    EXPECT_FALSE(fs::exists(feed::file(kSpec, n + 1)));
    EXPECT_EQ(memp_getFreeNum(tk820::MEMP_1K), free1k);
    EXPECT_NE(out.text().find("build mp4file mp4FrameCnt = 5!"), std::string::npos);
    EXPECT_TRUE(zeltest::probeMp4(feed::file(kSpec, n)).ok);
    startSaveMp4();
    ASSERT_TRUE(feed::postAll(fs, VENC_MP4_STREAM));
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(h.Mp4SaveStatus, 1u);
    EXPECT_TRUE(fs::exists(feed::file(kSpec, n + 1)));
}

bool boxHasRoom() {
    pollfd p{mp4ThreadMsgBoxHandle.pipefd[1], POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Fills the recorder's box with empty records up to the last byte its pipe takes: the number
// written, -1 on failure.
int fillBox() {
    const int fd = mp4ThreadMsgBoxHandle.pipefd[1];
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    MsgBoxMsgInfo empty{};
    empty.msg_type = VENC_MP4_STREAM;
    int n = 0;
    while (write(fd, &empty, sizeof empty) == static_cast<ssize_t>(sizeof empty)) ++n;
    const bool full = errno == EAGAIN;
    return fcntl(fd, F_SETFL, flags) == 0 && full ? n : -1;
}

// The recorder held on the picture folder's lock with its box full and the encoder waiting to post a
// frame: a stop (a web request that changes the play mode) returns while the box stays full. The
// records already in the box go before the stop, the waiting frame finds the recording stopped and
// is given back, and the file is closed whole: no file is left open behind the stop.
TEST_F(Recorder, AStopReturnsWhileTheBoxIsFull) {
    const std::vector<feed::Frame> fs = feed::frames({.frames = 5, .gop = 5});
    appMp4SaveHandleInfo &h = appMp4SaveHandle[VIDEO_CHANNEL_SPEC];
    const uint32_t n = h.Mp4SaveIndex;
    ASSERT_TRUE(feed::postAll(fs, VENC_MP4_STREAM));
    ASSERT_TRUE(feed::drain());
    const int free1k = memp_getFreeNum(tk820::MEMP_1K);
    // The recorder takes one record and waits on the folder's lock; the box is then filled again, as
    // a recorder that falls behind leaves it, and the encoder has a frame to post.
    const auto pending = [] {
        int bytes = -1;
        return ioctl(mp4ThreadMsgBoxHandle.pipefd[0], FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    pthread_mutex_lock(&mediaDirLock);
    const int written = fillBox();
    const bool full = written > 0 && zeltest::waitFor([&] {
                          return pending() == (written - 1) * static_cast<int>(sizeof(MsgBoxMsgInfo));
                      }) &&
                      fillBox() >= 0;
    std::atomic<pid_t> encoderTid{0};
    std::thread encoder([&] {
        encoderTid = gettid();
        feed::post(fs[0], VENC_MP4_STREAM);
    });
    // The encoder has taken its frame for a running recording and waits for room when the stop comes.
    const bool waiting =
        zeltest::waitFor([&] { return encoderTid.load() != 0 && zeltest::threadSleeps(encoderTid); });
    std::atomic<bool> returned{false};
    std::thread web([&] {
        stopSaveMp4();
        returned = true;
    });
    const bool prompt = full && zeltest::waitFor([&] { return returned.load(); });
    const bool stillFull = !boxHasRoom();
    pthread_mutex_unlock(&mediaDirLock);
    encoder.join();
    web.join();
    EXPECT_TRUE(full);
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(prompt);
    EXPECT_TRUE(stillFull);
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(h.Mp4SaveStatus, 0u);
    EXPECT_EQ(h.Mp4SaveIndex, n + 1);
    EXPECT_FALSE(fs::exists(feed::file(kSpec, n + 1)));
    EXPECT_EQ(memp_getFreeNum(tk820::MEMP_1K), free1k);
    const zeltest::Mp4Probe p = zeltest::probeMp4(feed::file(kSpec, n));
    ASSERT_TRUE(p.ok) << p.errors;
    EXPECT_EQ(p.frames, 5);
}

// Records are dropped, their blocks released, while the medium cannot be written; the open file
// stays open and takes the records that come after.
TEST_F(Recorder, UnwritableStorageDropsRecordsKeepsTheFile) {
    // A whole group of pictures is dropped, so that the pictures written can all be decoded.
    const std::vector<feed::Frame> fs = feed::frames({.frames = 20, .gop = 5});
    appMp4SaveHandleInfo &h = appMp4SaveHandle[VIDEO_CHANNEL_RGB];
    const uint32_t n = h.Mp4SaveIndex;
    const int free1k = memp_getFreeNum(tk820::MEMP_1K);
    ASSERT_TRUE(feed::postAll({fs.begin(), fs.begin() + 10}, VENC_MP4_RGB_STREAM));
    ASSERT_TRUE(feed::drain());
    feed::setWritable(false);
    ASSERT_TRUE(feed::postAll({fs.begin() + 10, fs.begin() + 15}, VENC_MP4_RGB_STREAM));
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(memp_getFreeNum(tk820::MEMP_1K), free1k);
    EXPECT_EQ(h.Mp4SaveStatus, 1u);
    feed::setWritable(true);
    ASSERT_TRUE(feed::postAll({fs.begin() + 15, fs.end()}, VENC_MP4_RGB_STREAM));
    stopSaveRgbMp4();
    ASSERT_TRUE(feed::drain());
    const zeltest::Mp4Probe p = zeltest::probeMp4(feed::file(kRgb, n));
    ASSERT_TRUE(p.ok) << p.errors;
    EXPECT_EQ(p.frames, 15);
    EXPECT_EQ(p.keyPackets, (std::vector<int>{0, 5, 10}));
    EXPECT_EQ(h.Mp4SaveIndex, n + 1);
}

// Both recording: stopping the colour recording closes the colour file, readable, and the spectral
// file goes on taking records.
TEST_F(Recorder, ColourStopLeavesTheSpectralRecordingOpen) {
    const std::vector<feed::Frame> fs = feed::frames({.frames = 10, .gop = 5});
    const uint32_t rgb = appMp4SaveHandle[VIDEO_CHANNEL_RGB].Mp4SaveIndex;
    const uint32_t specIndex = appMp4SaveHandle[VIDEO_CHANNEL_SPEC].Mp4SaveIndex;
    for (const feed::Frame &f : fs) {
        ASSERT_TRUE(feed::post(f, VENC_MP4_RGB_STREAM));
        ASSERT_TRUE(feed::post(f, VENC_MP4_STREAM));
    }
    stopSaveRgbMp4();
    ASSERT_TRUE(feed::postAll(fs, VENC_MP4_STREAM));
    ASSERT_TRUE(feed::drain());
    EXPECT_EQ(appMp4SaveHandle[VIDEO_CHANNEL_SPEC].mp4FrameCnt, 20u);
    EXPECT_EQ(appMp4SaveHandle[VIDEO_CHANNEL_SPEC].Mp4SaveIndex, specIndex);
    const zeltest::Mp4Probe colour = zeltest::probeMp4(feed::file(kRgb, rgb));
    ASSERT_TRUE(colour.ok) << colour.errors;
    EXPECT_EQ(colour.frames, 10);
    stopSaveMp4();
    ASSERT_TRUE(feed::drain());
    const zeltest::Mp4Probe spectral = zeltest::probeMp4(feed::file(kSpec, specIndex));
    ASSERT_TRUE(spectral.ok) << spectral.errors;
    EXPECT_EQ(spectral.frames, 20);
}

TEST_F(Recorder, SwitchesSetTheFlagsThenTheEncoderChannels) {
    static std::vector<int> seen;
    config.H264streamControl = [](CONFIGURATION *c) { seen.push_back(c->mp4out * 10 + c->mp4Rgbout); };
    config.mp4out = config.mp4Rgbout = 0;
    startSaveMp4();
    startSaveRgbMp4();
    stopSaveMp4();
    stopSaveRgbMp4();
    config.H264streamControl = nullptr;
    EXPECT_EQ(seen, (std::vector<int>{10, 11, 1, 0}));
}

}  // namespace

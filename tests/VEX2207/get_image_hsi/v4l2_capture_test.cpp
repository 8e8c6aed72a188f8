// The V4L2 capture helper against the simulated line source: set-up failures with their messages,
// granted buffers, time-outs, a failed queueing, release, and whole lines after the FPGA bring-up.
#include "get_image_hsi/v4l2_capture.h"

#include <gmock/gmock.h>

#include <cmath>

#include "devsim.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "sim_board.h"
#include "util/zel_clock.h"

namespace {

using ::testing::HasSubstr;

// Builds a capture context for one line of `samples` columns by `bands` rows, in RG12 format, with
// three memory-mapped buffers requested. fd -1 marks the device as not open, which is what
// TearDown checks.
v4l2_context_t lineContext(int samples, int bands) {
    v4l2_context_t c{};
    c.dev_name = "/dev/video0";
    c.width = samples;
    c.height = bands;
    c.format = v4l2_fourcc('R', 'G', '1', '2');
    c.fd = -1;
    c.mem_type = V4L2_MEMORY_MMAP;
    c.n_buffers = 3;
    return c;
}

// Each test gets a fresh simulated board from SimBoardTest. ctx belongs to the fixture, so
// TearDown can close whatever a test left open.
class V4l2Capture : public zeltest::SimBoardTest {
protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
        // 16-bit containers, high-aligned: what the bring-up writes to the camera interface.
        std::string dir = root.makeDirs("/sys/devices/platform/rkcif-mipi-lvds2");
        // The length 8 includes the literal's terminating zero byte, so the file holds seven
        // characters plus a NUL.
        zeltest::writeFile(dir + "/compact_test", std::string("0 0 0 0", 8));
        zeltest::writeFile(dir + "/is_high_align", std::string("1 1 1 1", 8));
    }
    void TearDown() override {
        // Only an opened device is deinitialised, and its messages are swallowed so they stay out
        // of the test log.
        if (ctx.fd >= 0) {
            zeltest::CaptureStdout quiet;
            v4l2_deinit(&ctx);
        }
        SimBoardTest::TearDown();
    }
    // Read-modify-write of the simulator's V4L2 settings, so a test changes only the fields its
    // lambda touches.
    void setV4l2(const std::function<void(zeldev::V4l2Settings &)> &change) {
        zeldev::V4l2Settings s = zeldev::v4l2Settings();
        change(s);
        zeldev::setV4l2Settings(s);
    }
    // The FPGA bring-up of the acquisition, through the register layer.
    static void bringUp(int x, int y, int frameRate, int startLine) {
        zeltest::CaptureStdout quiet;
        setFpgaReset_hsi(0);
        // The result is truncated through uint16_t. Example: at 120 lines/s, 1000000/120 is 8333
        // by integer division, 8333/7.6 is 1096.4, and 1096 is written.
        setSensorMaxExposureTime_hsi(0, static_cast<int>(static_cast<uint16_t>(1000000 / frameRate / 7.6)));
        setSensorRoiWidth_hsi(0, 4096);
        setSensorRoiPos_hsi(0, 0);
        // Vertical binning (y > 0) halves both the region height and its start line. For example,
        // a startLine of 600 becomes 300, which is the latchedStart the content check uses.
        setSensorRo1Height_hsi(0, y == 0 ? 2080 : 1040);
        setSensorRo1Pos_hsi(0, y > 0 ? startLine / 2 : startLine);
        for (auto setPos : {setSensorRo2Pos_hsi, setSensorRo3Pos_hsi, setSensorRo4Pos_hsi, setSensorRo5Pos_hsi,
                            setSensorRo6Pos_hsi, setSensorRo7Pos_hsi, setSensorRo8Pos_hsi})
            setPos(0, 0);
        setSensorHorizontalMirror_hsi(0, 1);
        setSensorVerticallyMirror_hsi(0, 1);
        setSensorBinningMode_hsi(0, x, y);
        setfpgaSoftTriggerMode_hsi(0, 0);
        setfpgaPatternMode_hsi(0, 0);
        setfpgaMipiPatternMode_hsi(0, 0);
        setMipiEnable_hsi(0, 1);
        setFpgaStandbyMode_hsi(0);
    }
    // The returned code is v4l2_init's. v4l2_start is called either way, so tests that need
    // streaming assert this code.
    int initAndStart(int samples, int bands) {
        ctx = lineContext(samples, bands);
        int rc = v4l2_init(&ctx);
        v4l2_start(&ctx);
        return rc;
    }

    // Starts with fd -1 so that TearDown skips deinit for a test that never opens the device.
    v4l2_context_t ctx = lineContext(0, 0);
};

// Each case resets the fault table and the simulator settings, injects one fault, and checks the
// return code, the printed message, and how many buffers stay counted.
TEST_F(V4l2Capture, SetUpFailuresAreReportedWithTheirMessages) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int rc;
        const char *message;
        unsigned mapped;  // n_buffers after v4l2_init
    };
    // Returns an arrange step that makes operation `op` on video0 fail with errno `err`.
    auto fail = [](const char *op, int err) {
        return [op, err] { zeldev::failAdd({.device = "video0", .op = op, .err = err}); };
    };
    const Case cases[] = {
        {"no streaming", [this] { setV4l2([](auto &s) { s.streaming = false; }); }, -1,
         "/dev/video0 does not support streaming i/o\n", 3},
        {"node missing", [] { zeldev::failAdd({.device = "/dev/video0", .op = "absent"}); }, -1,
         "Cannot open '/dev/video0': 2, No such file or directory\n", 3},
        {"no V4L2 device", fail("querycap", EINVAL), -1, "/dev/video0 is no V4L2 device\n", 3},
        {"capabilities unreadable", fail("querycap", EIO), -1, "VIDIOC_QUERYCAP error 5, Input/output error\n", 3},
        {"no buffer granted", [this] { setV4l2([](auto &s) { s.grantLimit = 0; }); }, -1,
         "Insufficient buffer memory on /dev/video0\n", 3},
        // The set-up goes on after these two, and reports them.
        {"format refused", fail("s_fmt", EINVAL), -1, "VIDIOC_S_FMT error 22, Invalid argument\n", 3},
        {"no memory mapping", fail("reqbufs", EINVAL), -1,
         "/dev/video0 error 22, Invalid argument does not support memory mapping\n", 0},
        {"no export", fail("expbuf", EINVAL), 0, "get dma buf failed 22, Invalid argument\n", 3},
        {"mapping refused", fail("mmap", ENOMEM), -1, "mmap error 12, Cannot allocate memory\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first keeps the previous case's faults and settings from stacking onto this
        // one.
        zeldev::failClear();
        setV4l2([](auto &s) { s = zeldev::V4l2Settings{}; });
        c.arrange();
        zeltest::CaptureStdout out;
        ctx = lineContext(1024, 260);
        EXPECT_EQ(v4l2_init(&ctx), c.rc);
        EXPECT_THAT(out.text(), HasSubstr(c.message));
        // Zero only where reqbufs or mmap failed. In every other case, including the failed export
        // whose init still returns 0, the three requested buffers stay counted.
        EXPECT_EQ(ctx.n_buffers, c.mapped);
        // deinit runs after every case, failed or not, and must always leave fd at -1.
        v4l2_deinit(&ctx);
        EXPECT_EQ(ctx.fd, -1);
    }
}

TEST_F(V4l2Capture, TwoGrantedBuffersCycleAndForeignIndicesAreRefused) {
    setV4l2([](auto &s) {
        // Only two of the three requested buffers are granted. Step mode makes a line appear only
        // when stepLines asks for one.
        s.grantLimit = 2;
        s.mode = zeldev::LineMode::Step;
    });
    bringUp(2, 3, 120, 0);
    zeltest::CaptureStdout out;
    ASSERT_EQ(initAndStart(1024, 260), 0);
    EXPECT_EQ(ctx.n_buffers, 2u);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(zeldev::stepLines(1), 1);
        int idx = -1;
        ASSERT_EQ(v4l2_get_frame(&ctx, &idx, 1000), 0);
        // Each buffer is requeued at once, so indices alternate 0, 1, 0, 1.
        EXPECT_EQ(idx, i % 2);
        // Two bytes per sample: 1024 × 260 × 2 = 532480.
        EXPECT_EQ(ctx.buffers[idx].bytesused, 1024 * 260 * 2);
        EXPECT_EQ(v4l2_put_frame(&ctx, idx), 0);
    }
    // Index 2 lies past the two granted buffers; 3 and -1 are out of range as well.
    EXPECT_EQ(v4l2_put_frame(&ctx, 2), -1);
    EXPECT_EQ(v4l2_put_frame(&ctx, 3), -1);
    EXPECT_EQ(v4l2_put_frame(&ctx, -1), -1);
}

TEST_F(V4l2Capture, NoLineWithinTheTimeOutGivesMinusOneSilently) {
    {
        zeltest::CaptureStdout quiet;
        ASSERT_EQ(initAndStart(1024, 260), 0);  // streaming, but the sensor was never started
    }
    ASSERT_EQ(zelSetTimeScale(50), 0);  // the second of the time-out passes in 20 ms
    zeltest::CaptureStdout out;
    int idx = 7;
    EXPECT_EQ(v4l2_get_frame(&ctx, &idx, 1000), -1);
    // A time-out leaves the caller's index untouched.
    EXPECT_EQ(idx, 7);
    zelSetTimeScale(1);
    // Not streaming: the node hangs up, the same outcome at once.
    EXPECT_EQ(v4l2_stop(&ctx), 0);
    EXPECT_EQ(v4l2_get_frame(&ctx, &idx, 1000), -1);
    // Neither the time-out nor the hang-up prints anything.
    EXPECT_EQ(out.text(), "");
}

TEST_F(V4l2Capture, AFailedQueueingIsReportedAndTheBufferCanBeQueuedAgain) {
    setV4l2([](auto &s) { s.mode = zeldev::LineMode::Step; });
    bringUp(2, 3, 120, 0);
    zeltest::CaptureStdout out;
    ASSERT_EQ(initAndStart(1024, 260), 0);
    ASSERT_EQ(zeldev::stepLines(1), 1);
    int idx = -1;
    ASSERT_EQ(v4l2_get_frame(&ctx, &idx, 1000), 0);
    // The injected qbuf fault carries no errno, yet the report shows 22.
    zeldev::failAdd({.device = "video0", .op = "qbuf"});
    EXPECT_EQ(v4l2_put_frame(&ctx, idx), -1);
    EXPECT_THAT(out.text(), HasSubstr("VIDIOC_QBUF error 22, Invalid argument\n"));
    // The fault is used up by the first attempt, so queueing the same index again succeeds.
    EXPECT_EQ(v4l2_put_frame(&ctx, idx), 0);
    // All three buffers are in the queue again: three lines in a row find one.
    setV4l2([](auto &s) { s.stepTimeoutMs = 50; });
    // Only a step that finds a queued buffer counts, so 3 here requires all three buffers back in
    // the queue.
    EXPECT_EQ(zeldev::stepLines(3), 3);
}

TEST_F(V4l2Capture, StopThenDeinitReleasesEverything) {
    // Counted before init so the comparison below sees only descriptors this test opened.
    const int before = zeltest::openFdCount();
    std::string text;
    int stop, deinit;
    {
        zeltest::CaptureStdout out;
        initAndStart(1024, 260);
        stop = v4l2_stop(&ctx);
        deinit = v4l2_deinit(&ctx);  // stops streaming a second time
        text = out.text();
    }
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(deinit, 0);
    EXPECT_EQ(ctx.fd, -1);
    EXPECT_EQ(ctx.buffers, nullptr);
    EXPECT_EQ(zeltest::openFdCount(), before);  // the device and the exported buffers are closed
    EXPECT_THAT(text, ::testing::Not(HasSubstr("error")));
}

// The documented test pattern with both mirrors set, computed pixel by pixel.
uint16_t expectedWord(uint64_t n, int r, int c, int samples, int bands, int startLine) {
    // Both mirrors are set, so cp and rp are the unmirrored column and row. Values are 12-bit and
    // shifted into the high bits of each 16-bit word, matching is_high_align. Example with 1024 ×
    // 260, n = 1, start 300: r = 0, c = 0 gives 1023 + 777 + 5 + 300 = 2105, word 33680; r = 259,
    // c = 1023 gives the counter 1, word 16.
    const int cp = samples - 1 - c, rp = bands - 1 - r;
    unsigned v = static_cast<unsigned>((cp + 3 * rp + 5 * n + static_cast<unsigned>(startLine)) % 4096);
    if (rp == 0 && cp == 0) v = n % 4096;
    if (rp == 0 && cp == 1) v = (n >> 12) % 4096;
    return static_cast<uint16_t>(v << 4);
}

TEST_F(V4l2Capture, LinesArriveInOrderWithTheirGeometryContentAndPace) {
    struct Type {
        int x, y, rate, samples, bands;
        bool multiPlanar;
    };
    // The second type also exercises multi-planar buffers.
    for (const Type t : {Type{2, 3, 120, 1024, 260, false}, Type{1, 2, 80, 2048, 520, true}}) {
        SCOPED_TRACE(testing::Message() << "binning " << t.x << "," << t.y);
        zeltest::SteppedClock stepped;  // the test moves line time by hand
        // Closes the previous iteration's device before the buffer type changes.
        if (ctx.fd >= 0) {
            zeltest::CaptureStdout quiet;
            v4l2_deinit(&ctx);
        }
        setV4l2([&](auto &s) { s.multiPlanar = t.multiPlanar; });
        // Cleared so the journal count below sees only this iteration's four lines.
        zeldev::journalClear();
        const int startLine = 600, latchedStart = t.y > 0 ? 300 : 600;
        bringUp(t.x, t.y, t.rate, startLine);
        {
            zeltest::CaptureStdout quiet;
            ASSERT_EQ(initAndStart(t.samples, t.bands), 0);
        }
        ASSERT_EQ(ctx.buf_type, t.multiPlanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE);
        const double periodUs = zeldev::lineFpgaState().periodUs;
        // At 120 lines/s the nominal period is 8333.3 µs; the FPGA's period must lie within 7.6 µs
        // of it.
        ASSERT_NEAR(periodUs, 1e6 / t.rate, 7.6);

        for (uint64_t n = 0; n < 4; ++n) {
            SCOPED_TRACE(n);
            int idx = -1;
            // Nothing before the line's time, then exactly that line.
            EXPECT_EQ(v4l2_get_frame(&ctx, &idx, 30), -1);
            // Advancing by the period, rounded up, makes exactly one more line due.
            zelClockStep(static_cast<uint64_t>(std::ceil(periodUs)));
            ASSERT_EQ(v4l2_get_frame(&ctx, &idx, 2000), 0);
            const buffer &b = ctx.buffers[idx];
            ASSERT_EQ(b.bytesused, t.samples * t.bands * 2);
            // Sequence numbers start at 0 and rise by one per line.
            EXPECT_EQ(b.sequence, static_cast<int>(n));
            const auto *words = static_cast<const uint16_t *>(b.start);
            int bad = 0;
            for (int r = 0; r < t.bands; ++r)
                for (int c = 0; c < t.samples; ++c)
                    bad += words[r * t.samples + c] != expectedWord(n, r, c, t.samples, t.bands, latchedStart);
            EXPECT_EQ(bad, 0);
            ASSERT_EQ(v4l2_put_frame(&ctx, idx), 0);
        }
        // Lines were produced one period apart on the programs' clock.
        auto lines = zeldev::journal("video0", "line");
        ASSERT_EQ(lines.size(), 4u);
        // Consecutive lines must be one period apart, within 1 µs, on the program's clock.
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_NEAR(lines[i].num("clock_us") - lines[i - 1].num("clock_us"), periodUs, 1.0);
    }
}

}  // namespace

// The simulated capture node "/dev/video0" through the seam: what the V4L2 core would do with its
// format, queue and readiness, and how lines that do not fit the format arrive.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "dev_seam.h"
#include "devsim.h"
#include "sim_board.h"
#include "util/zel_clock.h"

namespace {

constexpr uint32_t kRG12 = v4l2_fourcc('R', 'G', '1', '2');

class V4l2Line : public zeltest::SimBoardTest {
protected:
    void TearDown() override {
        if (fd >= 0) devClose(fd);
        SimBoardTest::TearDown();
    }

    int setFormat(uint32_t w, uint32_t h, uint32_t pf, v4l2_format *out = nullptr) {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = w;
        f.fmt.pix.height = h;
        f.fmt.pix.pixelformat = pf;
        int rc = devIoctl(fd, VIDIOC_S_FMT, &f);
        if (out) *out = f;
        return rc;
    }
    int request(unsigned n) {
        v4l2_requestbuffers r{};
        r.count = n;
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = V4L2_MEMORY_MMAP;
        return devIoctl(fd, VIDIOC_REQBUFS, &r) == 0 ? static_cast<int>(r.count) : -1;
    }
    int queue(unsigned i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        return devIoctl(fd, VIDIOC_QBUF, &b);
    }
    int stream(unsigned long request) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return devIoctl(fd, request, &type);
    }
    void *map(unsigned i, size_t *len) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        EXPECT_EQ(devIoctl(fd, VIDIOC_QUERYBUF, &b), 0);
        *len = b.length;
        return devMmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    }
    bool dequeue(v4l2_buffer *b) {
        *b = {};
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        return devIoctl(fd, VIDIOC_DQBUF, b) == 0;
    }
    // The camera interface's attributes as the bring-up writes them: 16-bit containers, high-aligned.
    void writeAttributes(const char *compact, const char *highAlign) {
        std::string dir = root.makeDirs("/sys/devices/platform/rkcif-mipi-lvds2");
        zeltest::writeFile(dir + "/compact_test", compact);
        zeltest::writeFile(dir + "/is_high_align", highAlign);
    }

    int fd = -1;
};

TEST_F(V4l2Line, FormatAndQueueFollowTheVideoCore) {
    zeldev::V4l2Settings s = zeldev::v4l2Settings();
    s.grantLimit = 2;
    zeldev::setV4l2Settings(s);
    fd = devOpen("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    // A size or format the driver cannot give is adjusted, not refused.
    v4l2_format f;
    ASSERT_EQ(setFormat(5000, 3000, v4l2_fourcc('Y', 'U', 'Y', 'V'), &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 4096u);
    EXPECT_EQ(f.fmt.pix.height, 2080u);
    EXPECT_EQ(f.fmt.pix.pixelformat, kRG12);
    ASSERT_EQ(setFormat(1024, 260, kRG12, &f), 0);
    EXPECT_EQ(f.fmt.pix.sizeimage, 1024u * 260 * 2);

    EXPECT_EQ(request(3), 2);
    EXPECT_EQ(setFormat(2048, 520, kRG12), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(queue(0), 0);
    EXPECT_EQ(queue(0), -1);  // already queued
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(queue(2), -1);
    EXPECT_EQ(errno, EINVAL);

    // A second open cannot take the queue away.
    int other = devOpen("/dev/video0", O_RDWR);
    v4l2_requestbuffers r{3, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_MMAP, 0, 0, {}};
    EXPECT_EQ(devIoctl(other, VIDIOC_REQBUFS, &r), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(r.count, 3u);  // a failed request leaves the record as it was
    devClose(other);

    // Closing releases the queue: the next open may set a new format.
    devClose(fd);
    fd = devOpen("/dev/video0", O_RDWR);
    EXPECT_EQ(setFormat(2048, 520, kRG12), 0);
}

TEST_F(V4l2Line, IdleNodeHangsUpAtOnceAndStreamOffWakesAPoller) {
    fd = devOpen("/dev/video0", O_RDWR);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(p.revents & (POLLIN | POLLHUP), POLLHUP);

    ASSERT_EQ(setFormat(1024, 260, kRG12), 0);
    ASSERT_EQ(request(3), 3);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    std::thread poller([&] {
        pollfd q{fd, POLLIN, 0};
        EXPECT_EQ(poll(&q, 1, 10000), 1);
        EXPECT_FALSE(q.revents & POLLIN);
    });
    ASSERT_TRUE(zeltest::waitFor([] { return !zeldev::journal("video0", "stream").empty(); }));
    EXPECT_EQ(stream(VIDIOC_STREAMOFF), 0);
    EXPECT_EQ(stream(VIDIOC_STREAMOFF), 0);  // again: already stopped
    poller.join();

    // The switch makes an idle node wait instead.
    devClose(fd);
    zeldev::V4l2Settings s = zeldev::v4l2Settings();
    s.idleWait = true;
    zeldev::setV4l2Settings(s);
    fd = devOpen("/dev/video0", O_RDWR);
    p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);
}

TEST_F(V4l2Line, LinesThatDoNotFitTheFormatAreFlaggedAndPackedAsTheInterfaceSays) {
    zeldev::V4l2Settings s = zeldev::v4l2Settings();
    s.mode = zeldev::LineMode::Step;
    zeldev::setV4l2Settings(s);
    zeldev::startLineSensor(2, 3, 1096);  // 1024 x 260
    fd = devOpen("/dev/video0", O_RDWR);

    struct Case {
        const char *name;
        uint32_t width, height;
        const char *compact;  // NULL: no attribute files, the driver's defaults (packed)
        uint32_t bytesused;
        bool error;
    };
    const Case cases[] = {
        {"fits", 1024, 260, "0 0 0 0", 1024 * 260 * 2, false},
        {"format wider than the line", 2048, 260, "0 0 0 0", 2048 * 260 * 2, true},
        {"packed 12-bit", 1024, 260, nullptr, 1024 * 260 * 3 / 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.compact) {
            writeAttributes(c.compact, "1 1 1 1");
        } else {
            std::filesystem::remove_all(root.path() + "/sys");
        }
        ASSERT_EQ(request(0), 0);
        ASSERT_EQ(setFormat(c.width, c.height, kRG12), 0);
        ASSERT_EQ(request(1), 1);
        size_t len;
        auto *m = static_cast<uint8_t *>(map(0, &len));
        ASSERT_NE(m, MAP_FAILED);
        ASSERT_EQ(queue(0), 0);
        ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
        const uint64_t n = zeldev::lineFpgaState().nextLine;
        ASSERT_EQ(zeldev::stepLines(1), 1);
        v4l2_buffer b;
        ASSERT_TRUE(dequeue(&b));
        EXPECT_EQ(b.bytesused, c.bytesused);
        EXPECT_EQ((b.flags & V4L2_BUF_FLAG_ERROR) != 0, c.error);
        EXPECT_EQ(b.sequence, n);
        // Both mirrors set: the line number sits in the last two samples of the last band.
        const size_t last = (c.height - 1) * c.width + 1023;
        auto *words = reinterpret_cast<uint16_t *>(m);
        if (c.compact) {
            EXPECT_EQ(words[last], (n & 0xFFF) << 4);
        } else {
            // Two samples in three bytes: the high 8 bits of each, then both low nibbles.
            const size_t i = (259 * 1024 + 1022) / 2 * 3;
            const unsigned stamp = (m[i + 1] << 4) | (m[i + 2] >> 4);
            EXPECT_EQ(stamp, n & 0xFFF);
        }
        ASSERT_EQ(stream(VIDIOC_STREAMOFF), 0);
        devMunmap(m, len);
    }
    EXPECT_EQ(zeldev::lineStats().mismatched, 2u);
}

TEST_F(V4l2Line, LinesWithNoQueuedBufferAreDroppedAndNumberedOn) {
    zeldev::startLineSensor(2, 3, 1096);
    zeldev::V4l2Settings s = zeldev::v4l2Settings();
    s.mode = zeldev::LineMode::Step;
    s.stepTimeoutMs = 20;
    zeldev::setV4l2Settings(s);
    writeAttributes("0 0 0 0", "1 1 1 1");
    fd = devOpen("/dev/video0", O_RDWR);
    ASSERT_EQ(setFormat(1024, 260, kRG12), 0);
    ASSERT_EQ(request(1), 1);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);
    const uint64_t n = zeldev::lineFpgaState().nextLine;
    EXPECT_EQ(zeldev::stepLines(2), 0);
    ASSERT_EQ(queue(0), 0);
    EXPECT_EQ(zeldev::stepLines(1), 1);
    v4l2_buffer b;
    ASSERT_TRUE(dequeue(&b));
    EXPECT_EQ(b.sequence, n + 2);
    EXPECT_EQ(zeldev::lineStats().dropped, 2u);
}

// A producer that runs late puts out its lines back to back. Each line still shows its scheduled
// time, and the capture side keeps a line period per line to requeue its one buffer; a buffer that
// stays out still loses the next line.
TEST_F(V4l2Line, LinesProducedLateKeepTheirTimeAndAPeriodForTheRequeue) {
    zeltest::SteppedClock stepped;
    std::mutex m;
    std::vector<uint64_t> rendered;  // clock time each line was rendered for
    zeldev::setLineContent([&](const zeldev::LineInfo &info, uint16_t *values) {
        zeldev::patternLineContent(info, values);
        std::lock_guard<std::mutex> lk(m);
        rendered.push_back(info.clockUs);
    });
    const uint64_t start = zelClockUs();
    zeldev::startLineSensor(2, 3, 65535);  // about half a second a line
    const uint64_t period = static_cast<uint64_t>(zeldev::lineFpgaState().periodUs);
    writeAttributes("0 0 0 0", "1 1 1 1");
    fd = devOpen("/dev/video0", O_RDWR);
    ASSERT_EQ(setFormat(1024, 260, kRG12), 0);
    ASSERT_EQ(request(1), 1);
    ASSERT_EQ(queue(0), 0);
    ASSERT_EQ(stream(VIDIOC_STREAMON), 0);

    zelClockStep(3 * period + 1);  // three lines due at once
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        v4l2_buffer b;
        ASSERT_TRUE(dequeue(&b));
        EXPECT_EQ(b.sequence, n);
        const uint64_t due = start + (n + 1) * period;
        EXPECT_NEAR(static_cast<double>(b.timestamp.tv_sec * 1000000ull + b.timestamp.tv_usec),
                    static_cast<double>(due), 2.0);
        if (n < 2) {
            ASSERT_EQ(queue(0), 0);
        }
    }
    EXPECT_EQ(zeldev::lineStats().dropped, 0u);
    zelClockStep(period);
    ASSERT_TRUE(zeltest::waitFor([] { return zeldev::lineStats().dropped == 1; }));
    std::lock_guard<std::mutex> lk(m);
    ASSERT_EQ(rendered.size(), 3u);
    for (uint64_t n = 0; n < 3; ++n) EXPECT_NEAR(static_cast<double>(rendered[n]), static_cast<double>(start + (n + 1) * period), 2.0);
}

TEST_F(V4l2Line, ReadingPastABufferFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fd = devOpen("/dev/video0", O_RDWR);
    ASSERT_EQ(setFormat(1024, 260, kRG12), 0);  // 532480 bytes: whole pages
    ASSERT_EQ(request(1), 1);
    size_t len;
    auto *m = static_cast<volatile uint8_t *>(map(0, &len));
    ASSERT_EQ(len, 1024u * 260 * 2);
    EXPECT_EQ(m[len - 1], 0);
    EXPECT_DEATH((void)m[len], "");
    devMunmap(const_cast<uint8_t *>(m), len);
}

}  // namespace

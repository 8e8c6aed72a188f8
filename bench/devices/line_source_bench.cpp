// Time the simulated line source takes to produce one line (render, align, mean) for each binning
// type, against the line period of the type's top rate. Run by hand:
//     build/bench/devices/line_source_bench [lines per type]
#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "dev_seam.h"
#include "devsim.h"

namespace {

// The x and y of each entry go unchanged to startLineSensor; rate is used only to work out that
// call's third argument.
struct Type {
    int x, y, rate;
};
// Eight types; the first column of the table prints the loop index, not x or y.
constexpr Type kTypes[] = {{0, 0, 20}, {0, 1, 30}, {1, 1, 50}, {1, 2, 80},
                           {2, 0, 50}, {2, 1, 80}, {2, 2, 100}, {2, 3, 120}};

}  // namespace

int main(int argc, char **argv) {
    // Help is checked before the count, so "-h 5" still prints the usage and exits 0.
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: line_source_bench [lines per type]\n  times the simulated line source for each binning "
               "type, 20 lines each by default\n");
        return 0;
    }
    int lines = 20;
    if (argc > 2) {
        fprintf(stderr, "line_source_bench: takes at most one number, the lines per type (see --help)\n");
        return 2;
    }
    // wholeNumber keeps lines between 1 and 100000, so the mean at the end never divides by zero;
    // on a bad value it has already printed the reason.
    if (argc > 1 && !zelbench::wholeNumber("line_source_bench", "lines per type", argv[1], 1, 100000, &lines)) return 2;
    zeldev::setProfile(zeldev::Profile::Vex2207);
    zeldev::V4l2Settings s = zeldev::v4l2Settings();
    s.mode = zeldev::LineMode::Step;
    zeldev::setV4l2Settings(s);
    zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
    printf("type  samples x bands  period ms  line ms (mean / best)\n");
    for (size_t i = 0; i < std::size(kTypes); ++i) {
        const Type &t = kTypes[i];
        // 1000000 / t.rate is an integer division done before the double one, and the result is
        // truncated to uint16_t: rate 20 gives 50000 / 7.6 = 6578.9, passed as 6578; rate 120
        // gives 8333 / 7.6, passed as 1096.
        zeldev::startLineSensor(t.x, t.y, static_cast<uint16_t>(1000000 / t.rate / 7.6));
        // Read after the sensor starts so that the format below matches this type's samples and
        // bands.
        const zeldev::LineFpgaState st = zeldev::lineFpgaState();
        int fd = devOpen("/dev/video0", O_RDWR);
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = static_cast<uint32_t>(st.samples);
        f.fmt.pix.height = static_cast<uint32_t>(st.bands);
        f.fmt.pix.pixelformat = v4l2_fourcc('R', 'G', '1', '2');
        // One memory-mapped buffer, queued and dequeued again for every line.
        v4l2_requestbuffers req{1, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_MMAP, 0, 0, {}};
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (devIoctl(fd, VIDIOC_S_FMT, &f) != 0 || devIoctl(fd, VIDIOC_REQBUFS, &req) != 0 ||
            devIoctl(fd, VIDIOC_STREAMON, &type) != 0) {
            fprintf(stderr, "line_source_bench: the capture node did not start\n");
            return 1;
        }
        // best starts far above any real time, so the first line always replaces it.
        double total = 0, best = 1e30;
        for (int n = 0; n < lines; ++n) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            devIoctl(fd, VIDIOC_QBUF, &b);
            // Only stepLines is inside the clock; the queue and dequeue calls around it are not
            // timed.
            auto t0 = std::chrono::steady_clock::now();
            zeldev::stepLines(1);
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            devIoctl(fd, VIDIOC_DQBUF, &b);
            total += ms;
            best = std::min(best, ms);
        }
        printf("%4zu  %7d x %4d  %9.3f  %7.3f / %.3f\n", i, st.samples, st.bands, st.periodUs / 1000, total / lines, best);
        devClose(fd);
    }
    zeldev::resetBoard();
    return 0;
}

// Time of one detection through indentify_process beside the time zbar alone takes to read the
// same frame, at both programs' frame sizes, on flight-like frames with a board and without one;
// optionally the detector's figures over a larger flight-like set than the tests run, or over new
// boards only, their grey tile on each side of the code tile in turn. By hand:
//     build/bench/libcalPanel/calPanel_bench [repeats] [--sweep frames-per-size] [--new-boards]
//                                            [--seed N] [--size WxH] [--no-timing]
#include "AutoGreyBorad.h"

#include <fcntl.h>
#include <unistd.h>
#include <zbar.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <functional>
#include <string>
#include <vector>

#include "flight_measure.h"
#include "flight_scene.h"

namespace {

// The library prints its diagnostics; they are kept out of the figures' way.
class QuietStdout {
public:
    QuietStdout() {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        close(devnull);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

double millis(const std::function<void()> &run, int repeats) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// zbar by itself, as a reader of the frame would use it: every decoder on the 8-bit image.
int zbarAlone(const cv::Mat &gray) {
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(static_cast<unsigned>(gray.cols), static_cast<unsigned>(gray.rows), "Y800", gray.data,
                      static_cast<unsigned long>(gray.cols) * gray.rows);
    return scanner.scan(image);
}

// Boards read by zbar and found by the detector, and frames without a board.
void timeSize(int rows, int cols, int repeats) {
    const std::vector<flightscene::Scene> scenes = flightscene::planSet(rows, cols, 40, 0xBE7C0 + cols);
    struct Sum {
        double detect = 0, zbar = 0;
        int frames = 0;
    } withBoard, without;
    for (const flightscene::Scene &sc : scenes) {
        Sum &sum = sc.kind == flightscene::Kind::Board ? withBoard : without;
        if (sum.frames >= 8) continue;
        flightscene::Frame frame = flightscene::render(sc);
        cv::Mat gray;
        cv::Mat(rows, cols, CV_16U, frame.samples.data()).convertTo(gray, CV_8U, 255.0 / 65520.0);
        std::vector<DataContainer> d(50);
        int count = 0, rc = -1;
        double detect;
        {
            QuietStdout quiet;
            detect = millis([&] { rc = indentify_process(frame.raw(), d.data(), rows, cols, &count); }, repeats);
        }
        if (sc.kind == flightscene::Kind::Board && rc != CALPANEL_OK) continue;  // a board it could not find
        sum.detect += detect;
        sum.zbar += millis([&] { zbarAlone(gray); }, repeats);
        ++sum.frames;
    }
    for (const auto &[what, sum] : {std::pair<const char *, Sum>{"board found", withBoard}, {"no board", without}})
        if (sum.frames)
            printf("%dx%d, %-11s (%d frames): indentify_process %6.1f ms, zbar alone %6.1f ms, ratio %.2f\n", cols, rows,
                   what, sum.frames, sum.detect / sum.frames, sum.zbar / sum.frames, sum.detect / sum.zbar);
}

}  // namespace

int main(int argc, char **argv) {
    int repeats = 3, sweep = 0;
    uint64_t seed = 0x5EEB;
    bool seedGiven = false, timing = true, newBoards = false;
    std::vector<std::pair<int, int>> sizes{{1536, 2048}, {2080, 4096}};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--sweep") == 0 && i + 1 < argc) {
            sweep = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--new-boards") == 0) {
            newBoards = true;
        } else if (strcmp(argv[i], "--no-timing") == 0) {
            timing = false;
        } else if (strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = strtoull(argv[++i], nullptr, 0);
            seedGiven = true;
        } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            int w = 0, h = 0;
            if (sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 64 || h < 64) {
                fprintf(stderr, "%s: --size wants WIDTHxHEIGHT, got '%s'\n", argv[0], argv[i]);
                return 2;
            }
            sizes = {{h, w}};
        } else if (strcmp(argv[i], "--help") == 0) {
            printf("usage: %s [repeats] [--sweep frames-per-size] [--new-boards] [--seed N] [--size WxH] [--no-timing]\n"
                   "  --sweep N  also measure the detector over N flight-like frames per size\n"
                   "  --new-boards  sweep new boards only, the grey tile on each side in turn\n"
                   "  --seed N   seed of the sweep's set (default 0x5EEB plus the frame width)\n"
                   "  --size WxH one frame size instead of both programs'\n"
                   "  --no-timing  only the sweep\n",
                   argv[0]);
            return 0;
        } else if (atoi(argv[i]) > 0) {
            repeats = atoi(argv[i]);
        } else {
            fprintf(stderr, "%s: unknown argument '%s' (try --help)\n", argv[0], argv[i]);
            return 2;
        }
    }
    if (timing)
        for (const auto &[rows, cols] : sizes) timeSize(rows, cols, repeats);
    if (sweep > 0) {
        for (const auto &[rows, cols] : sizes) {
            const uint64_t setSeed = seedGiven ? seed : seed + cols;
            const std::vector<flightscene::Scene> scenes = newBoards ? flightscene::planNewBoards(rows, cols, sweep, setSeed)
                                                                     : flightscene::planSet(rows, cols, sweep, setSeed);
            flightscene::Measured m;
            {
                QuietStdout quiet;
                flightscene::measure(scenes, indentify_process, m);
            }
            printf("\n%dx%d, %d frames:\n%s", cols, rows, sweep, m.report().c_str());
        }
    }
    return 0;
}

// Time of one full-frame detection through indentify_process, and of its two halves (reading the
// code, locating the board), on drawn frames of both programs' sizes. Run by hand:
//     build/bench/libcalPanel/calPanel_bench [repeats]
#include "AutoGreyBorad.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "board_image.h"

namespace {

double millis(const std::function<void()> &run, int repeats, double &best) {
    double total = 0;
    best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        total += ms;
        best = std::min(best, ms);
    }
    return total / repeats;
}

}  // namespace

int main(int argc, char **argv) {
    const int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    struct Size {
        const char *name;
        int rows, cols;
        double module;
    };
    const Size sizes[] = {{"2048x1536", 1536, 2048, 11}, {"4096x2080", 2080, 4096, 14}};
    for (const Size &s : sizes) {
        boardimg::BoardSpec shape;
        shape.text = calpanel::formatBoardCode({"C2301005", 0, {61, 61, 60, 59, 58, 57, 56, 56, 55, 55, 54, 54, 53, 53, 52, 52, 51, 51}});
        shape.angleDeg = 23;
        shape.module = s.module;
        shape.centre = cv::Point2f(s.cols * 0.45f, s.rows * 0.5f);
        boardimg::BoardFrame frame = boardimg::renderBoard(s.rows, s.cols, shape);

        // The library prints its diagnostics; keep them out of the figures' way.
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        std::vector<DataContainer> d(50);
        int count = 0, rc = -1, rq = -1, rb = -1;
        char text[512];
        int x = 0, y = 0;
        double angle = 0, best[3];
        const double whole = millis([&] { rc = indentify_process(frame.raw(), d.data(), s.rows, s.cols, &count); }, repeats, best[0]);
        const double code = millis([&] { rq = identificationQRCode(frame.raw(), text, sizeof text, s.rows, s.cols); }, repeats, best[1]);
        const double board = millis([&] { rb = identificationGreyBoard(frame.raw(), &x, &y, &angle, 90, true, s.rows, s.cols); },
                                    repeats, best[2]);
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(devnull);
        printf("%s: indentify_process %.1f ms (best %.1f, result %d); code %.1f ms (%d); board %.1f ms (%d)\n",
                s.name, whole, best[0], rc, code, rq, board, rb);
    }
    return 0;
}

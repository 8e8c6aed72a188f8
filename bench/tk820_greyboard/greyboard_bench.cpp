// Time of one grey-board evaluation as the capture runs it: the detector on band 2 of a frame set
// holding a board, then the five bands' window means, against the third of a second between two
// evaluations at 30 frame sets a second. The detector alone, at both programs' frame sizes, is
// bench/libcalPanel's. Run by hand:
//     build/bench/tk820_greyboard/greyboard_bench [repeats]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board_image.h"
#include "gpu/calibration.h"
#include "greyboard/greyboard.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char *what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    printf("%-22s median %8.2f ms   max %8.2f ms\n", what, v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char **argv) {
    int repeats = 20;
    if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        printf("usage: %s [repeats]\n  times one grey-board evaluation (detector and five window means), %d times by default\n",
               argv[0], repeats);
        return 0;
    }
    if (argc > 2 || (argc == 2 && (repeats = atoi(argv[1])) <= 0)) {
        fprintf(stderr, "greyboard_bench: expected one positive number of repeats, got \"%s\"\n", argv[argc - 1]);
        return 2;
    }
    zeltest::ScopedRoot root;
    const std::string lib = root.makeDirs("/opt/zel/app") + "/libcalPanel.so";
    std::filesystem::copy_file(CALPANEL_SO, lib);
    if (initMethod() != 0) return 1;

    boardimg::BoardSpec spec;
    spec.text = "C2301005;1;61,61,60,59,58,57,56,56,55,55,54,54,53,53,52,52,51,51";
    spec.newBoard = true;
    spec.module = 14;
    spec.angleDeg = -17;
    spec.centre = cv::Point2f(1000, 760);
    boardimg::BoardFrame frame = boardimg::renderBoard(1536, 2048, spec);
    MsgBoxMsgInfo msg{};
    for (int i = 0; i < 5; ++i) {
        msg.vipipe[i].Raw = frame.raw();
        msg.vipipe[i].time = 20;
        msg.vipipe[i].gain = 1;
        stBand[i].c1 = 1;
        stBand[i].DN_dark = 3840;
        std::fill_n(aMatrix[i], A_MATRIX_BAND_VALUES, 1.0f);
    }

    // The window means log a line per band: kept out of the report.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    std::vector<double> detect, windows, total;
    int found = 0;
    for (int r = 0; r < repeats; ++r) {
        dup2(null, STDOUT_FILENO);
        const Clock::time_point t0 = Clock::now();
        memset(&containers[0], 0, sizeof containers[0]);
        int n = 0;
        const int result = indentify_process.load()(frame.raw(), containers, 1536, 2048, &n);
        const Clock::time_point t1 = Clock::now();
        const Point centre{static_cast<int>(containers[0].grayboard_center.x),
                           static_cast<int>(containers[0].grayboard_center.y)};
        for (int i = 0; i < 5; ++i) calcGreyAverL(i, &msg, centre);
        const Clock::time_point t2 = Clock::now();
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        found += result == 0;
        detect.push_back(ms(t1 - t0));
        windows.push_back(ms(t2 - t1));
        total.push_back(ms(t2 - t0));
    }
    close(null);
    close(saved);
    printf("grey-board evaluation, 2048 x 1536 band frame, %d repeats, board found %d times\n", repeats, found);
    report("detector", detect);
    report("five window means", windows);
    report("evaluation", total);
    printf("budget between evaluations (every tenth of 30 sets a second): 333.33 ms\n");
    return found == repeats ? 0 : 1;
}

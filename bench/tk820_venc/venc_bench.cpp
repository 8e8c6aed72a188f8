// Encoder frames per second through the program's stream thread, at each stream size: channel 4 at
// 640 x 480, 1280 x 720 and 1920 x 1080, channel 0 at 1920 x 1080, the channel-2 still at quality 99
// and the previews at 20 and 30, against the 25 frames a second of the H.264 channels and the one still
// a second. Each leg feeds a frame once the last output has reached the consumer, so the rate is the
// most the stand-in's encoders give with the feed's own cost (drawing a full-size test picture) in it. Runs once with every core and once on two. Run by hand:
//     build/bench/tk820_venc/venc_bench [frames per H.264 leg] [--help]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "venc_fixture.h"

namespace {

struct Leg {
    const char *name;
    int chn;
    uint8_t resolution;  // config.videoResolutionVal for the live channels
    int grp;
    uint32_t w, h;  // the picture sent to the group
    uint32_t type;  // the record type the consumer counts
    double target;  // outputs a second the camera needs
};

constexpr Leg kLegs[] = {
    {"chn 4 640x480", 4, 1, 0, 4056, 3040, VENC_H264_RGB_STREAM, 25},
    {"chn 4 1280x720", 4, 2, 0, 4056, 3040, VENC_H264_RGB_STREAM, 25},
    {"chn 4 1920x1080", 4, 3, 0, 4056, 3040, VENC_H264_RGB_STREAM, 25},
    {"chn 0 1920x1080", 0, 3, 0, 4056, 3040, VENC_MP4_RGB_STREAM, 25},
    {"chn 2 still q99", 2, 3, 1, 4056, 3040, PIC_RGB_JPEG_SAVE, 1},
    {"chn 6 preview q20", 6, 3, 0, 4056, 3040, PIC_RGB_PREVIEW_SAVE, 1},
    {"chn 7 preview q30", 7, 3, 2, 1920, 1080, PIC_NDVI_PREVIEW_SAVE, 1},
};

class Bench : public venctest::QzVenc {
public:
    void TestBody() override {}
    using QzVenc::SetUp;
    using QzVenc::TearDown;

    // Outputs a second of one leg, or a negative value when an output did not come.
    double run(const Leg &leg, int frames) {
        config.videoResolutionVal = leg.resolution;
        for (int g = 0; g < 3; ++g) HI_MPI_VPSS_DestroyGrp(g);
        bringUp();
        startThread();
        venctest::Sink sink;
        const bool h264 = leg.chn == 0 || leg.chn == 4;
        if (h264 || leg.chn == 2) vencStreamControl(static_cast<unsigned>(leg.chn), 1);
        const auto begin = std::chrono::steady_clock::now();
        size_t want = 0;
        bool ok = true;
        for (int n = 0; n < frames && ok; ++n) {
            if (!h264 && leg.chn != 2) vencStreamControl(static_cast<unsigned>(leg.chn), 1);  // one preview per request
            if (send(leg.grp, leg.w, leg.h, pattern(n), 2 * n, 40000ull * n) != 0) ok = false;
            // The live and recording channels keep 25 of every 30 frames.
            want += !h264 || (n * 25) % 30 < 25;
            ok = ok && zeltest::waitFor([&] {
                     const auto g = sink.got();
                     return static_cast<size_t>(std::count_if(g.begin(), g.end(), [&](const venctest::Got &r) { return r.type == leg.type; })) >= want;
                 });
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        stopThread();
        for (int &st : vencStreamStatus) st = 0;
        unbindAll();
        return ok ? static_cast<double>(want) / s : -1;
    }
};

int runAll(int frames, int cores) {
    if (cores > 0) {
        const zelbench::CoreLimit limit = zelbench::limitToCores(zelbench::firstCores(cores));
        if (!limit.ok) {
            fprintf(stderr, "venc_bench: %s\n", limit.said.c_str());
            return 1;
        }
    }
    Bench b;
    b.SetUp();
    printf("%s\n", cores > 0 ? "two cores" : "all cores");
    int rc = 0;
    for (const Leg &leg : kLegs) {
        const bool h264 = leg.chn == 0 || leg.chn == 4;
        double fps;
        {
            zeltest::CaptureStdout quiet;
            fps = b.run(leg, h264 ? frames : std::max(3, frames / 10));
        }
        if (fps < 0) {
            printf("  %-20s no output\n", leg.name);
            rc = 1;
            continue;
        }
        printf("  %-20s %7.1f outputs/s  (needs %.0f: %s)\n", leg.name, fps, leg.target, fps >= leg.target ? "keeps up" : "too slow");
    }
    b.TearDown();
    fflush(stdout);  // the child ends with _exit
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        printf("usage: venc_bench [frames per H.264 leg, default 60]\n");
        return 0;
    }
    const int frames = argc > 1 ? atoi(argv[1]) : 60;
    if (frames < 1) {
        fprintf(stderr, "venc_bench: frames must be a positive number\n");
        return 2;
    }
    int rc = 0;
    // Each run in its own process, so the limit applies to every thread the stand-in starts.
    for (int cores : {0, 2}) {
        fflush(stdout);
        const pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) _exit(runAll(frames, cores));
        int status = 0;
        waitpid(pid, &status, 0);
        rc |= WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return rc;
}

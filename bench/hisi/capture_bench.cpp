// Whether a simulated TK820 keeps up in real time: the six pipes at 30 frames a second with the scene
// and tag on, consumers releasing every frame at once. Reports CPU time per second of media time,
// frames delivered against frames due, and resident memory. Run by hand:
//     build/bench/hisi/capture_bench [seconds] [cores]
// cores limits the process to the first n CPUs (2 for a small CI machine).
#include <sched.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>

#include "bench_support.h"
#include "hisi_fixture.h"

namespace {

class Bench : public hisitest::Tk820Media {
public:
    void TestBody() override {}
    void start() {
        SetUp();
        bringUp();
        zelhisi::setStepped(false);
    }
    void stop() { TearDown(); }
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: capture_bench [seconds] [cores]\n  seconds of media time per run, 10 by default; cores limits the "
               "process to the first n CPUs\n");
        return 0;
    }
    int seconds = 10, cores = 0;
    if (argc > 3) {
        fprintf(stderr, "capture_bench: takes at most two numbers, seconds and cores (see --help)\n");
        return 2;
    }
    if ((argc > 1 && !zelbench::wholeNumber("capture_bench", "seconds", argv[1], 1, 3600, &seconds)) ||
        (argc > 2 && !zelbench::wholeNumber("capture_bench", "cores", argv[2], 1, CPU_SETSIZE, &cores)))
        return 2;
    if (cores > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            fprintf(stderr, "capture_bench: cannot limit to %d cores\n", cores);
            return 2;
        }
    }
    Bench b;
    b.start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> consumers;
    for (int p : hisitest::kVi)
        consumers.emplace_back([p, &stop] {
            VIDEO_FRAME_INFO_S f{};
            while (!stop)
                if (HI_MPI_VI_GetPipeFrame(p, &f, 100) == 0) HI_MPI_VI_ReleasePipeFrame(p, &f);
        });
    uint64_t before[7]{}, renderedBefore[7]{};
    for (int p : hisitest::kVi) {
        before[p] = zelhisi::pipeStats(p).delivered;
        renderedBefore[p] = zelhisi::pipeStats(p).rendered;
    }
    const uint64_t m0 = zelhisi::mediaUs();
    const double c0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpuSeconds() - c0;
    const double media = (zelhisi::mediaUs() - m0) / 1e6;
    stop = true;
    for (auto &t : consumers) t.join();
    uint64_t delivered = 0, rendered = 0;
    for (int p : hisitest::kVi) {
        delivered += zelhisi::pipeStats(p).delivered - before[p];
        rendered += zelhisi::pipeStats(p).rendered - renderedBefore[p];
    }
    printf("media seconds %.2f, CPU %.3f s per media second%s\n", media, cpu / media, cores ? " (limited cores)" : "");
    printf("frames delivered %llu of %.0f due (%.1f%%)\n", static_cast<unsigned long long>(delivered), media * 30 * 6,
           100.0 * delivered / (media * 30 * 6));
    // Pixels are made only for frames something maps or the output side reads: none here, where the
    // consumers release each frame unseen as the grab thread discards stale ones.
    printf("blocks rendered %llu\n", static_cast<unsigned long long>(rendered));
    printf("resident memory %ld MiB\n", rssKb() / 1024);
    b.stop();
    return 0;
}

// Whether a simulated TK820 keeps up in real time: the six pipes at 30 frames a second with the scene
// and tag on, consumers releasing every frame at once. Reports CPU time per second of media time,
// frames delivered against frames due, and resident memory. Run by hand:
//     build/bench/hisi/capture_bench [seconds] [cores]
// cores limits the process to the first n CPUs (2 for a small CI machine).
#include <sys/resource.h>

#include <fstream>

#include "media_bench_args.h"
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
    int seconds = 0, cores = 0;
    if (const int rc = hisibench::mediaBenchArgs("capture_bench", argc, argv, &seconds, &cores); rc >= 0) return rc;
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

// What the output side costs in real time: the RGB picture through VPSS group 0 into the two RGB
// H.264 channels, and 25 GPU pictures a second through group 2 into the two index channels and the
// display, a stream thread fetching every output as the program's does. Reports CPU time per second
// of media time, outputs per channel and second, and resident memory; then the idle camera (the live
// stream's 1920 x 1080 channel alone, nothing fed to group 2), whose cost should stay at 0.2 of a core
// or less, beside its yardstick from the same run: x264 alone on as many pictures of that size as the
// channel encoded; then the same with every encoder stopped (channels not receiving must cost
// nothing). Run by hand:
//     build/bench/hisi/output_bench [seconds] [cores]
#include <sys/resource.h>
#include <sys/select.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "media_bench_args.h"
#include "output_fixture.h"
#include "zel_encoders.h"

namespace {

class Bench : public hisitest::OutputDisplay {
public:
    void TestBody() override {}
    void start() {
        SetUp();
        bringUp();
        // The bring-up's system exit took the test's pools: the feed pool again.
        feedPool = makePool(14155776, 12);
        startVpss();
        bind(HI_ID_VI, 0, 0, HI_ID_VPSS, 0, 0);
        createVenc(0, PT_H264, 1920, 1080, 25, 25600);
        createVenc(4, PT_H264, 640, 480, 25, 4096);
        createVenc(1, PT_H264, 1920, 1080, 25, 25600);
        createVenc(5, PT_H264, 640, 480, 25, 4096);
        bind(HI_ID_VPSS, 0, 0, HI_ID_VENC, 0, 0);
        bind(HI_ID_VPSS, 0, 0, HI_ID_VENC, 0, 4);
        bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 1);
        bind(HI_ID_VPSS, 2, 0, HI_ID_VENC, 0, 5);
        voStart();
        bind(HI_ID_VPSS, 2, 0, HI_ID_VO, 0, 0);
        zelhisi::setStepped(false);
    }
    void stop() {
        voStop();
        TearDown();
    }
    using OutputMedia::send;
    using OutputMedia::flat;
    using OutputMedia::start;
    using OutputMedia::fetch;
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

constexpr int kChns[4] = {0, 4, 1, 5};

// CPU seconds x264 alone takes for n pictures of 1920 x 1080 encoded as channel 0 is (25 a second,
// GOP 30, its bit rate), from a picture like the channel's: flat patches, and a stripe at the bottom
// that changes with every picture, as the pulse number does. Negative when the encoder did not open.
double encoderAlone(uint64_t n) {
    constexpr uint32_t kW = 1920, kH = 1080;
    const std::unique_ptr<zelenc::H264Encoder> enc =
        zelenc::H264Encoder::open({kW, kH, 25, 30, 25600, 25600});
    if (!enc) return -1;
    std::vector<uint8_t> y(kW * kH), c(kW * kH / 2);
    for (uint32_t r = 0; r < kH; ++r)
        for (uint32_t x = 0; x < kW; ++x)
            y[r * kW + x] = static_cast<uint8_t>(40 + 30 * (x * 6 / kW + r * 4 / kH));
    for (uint32_t r = 0; r < kH / 2; ++r)
        for (uint32_t x = 0; x < kW; ++x)
            c[r * kW + x] = static_cast<uint8_t>(x & 1 ? 90 + 20 * (x * 6 / kW) : 160 - 10 * (r * 8 / kH));
    std::vector<zelenc::Nal> nals;
    bool idr = false;
    const double c0 = cpuSeconds();
    for (uint64_t i = 0; i < n; ++i) {
        for (uint32_t bit = 0; bit < 32; ++bit)
            for (uint32_t r = kH - 22; r < kH; ++r)
                memset(&y[r * kW + bit * 30], (i >> bit) & 1 ? 255 : 0, 30);
        enc->encode({kW, kH, y.data(), kW, c.data(), kW, true}, &nals, &idr);
    }
    return cpuSeconds() - c0;
}

enum class Load { Encoding, Idle, Stopped };

void run(Bench &b, int seconds, Load load) {
    const bool feeding = load == Load::Encoding;
    for (int c : kChns) {
        HI_MPI_VENC_StopRecvFrame(c);
        if (load == Load::Encoding || (load == Load::Idle && c == 0)) Bench::start(c);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> outputs[16]{};
    // The program's stream thread: select on the descriptors, status, stream, release.
    std::thread streams([&] {
        int fds[4];
        for (int i = 0; i < 4; ++i) fds[i] = HI_MPI_VENC_GetFd(kChns[i]);
        while (!stop) {
            fd_set rd;
            FD_ZERO(&rd);
            int top = 0;
            for (int fd : fds) {
                FD_SET(fd, &rd);
                top = std::max(top, fd);
            }
            timeval tv{0, 100000};
            if (select(top + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
            for (int i = 0; i < 4; ++i)
                if (FD_ISSET(fds[i], &rd) && Bench::fetch(kChns[i]).rc == 0) ++outputs[kChns[i]];
        }
    });
    // The feed thread: 25 GPU pictures a second into group 2.
    std::thread feed([&] {
        for (int n = 0; feeding && !stop; ++n) {
            b.send(2, 1920, 1080, Bench::flat(static_cast<uint8_t>(n)), 2 * n, 40000ull * n);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    const uint64_t m0 = zelhisi::mediaUs();
    const double c0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpuSeconds() - c0;
    const double media = (zelhisi::mediaUs() - m0) / 1e6;
    stop = true;
    feed.join();
    streams.join();
    const char *what = load == Load::Encoding ? "encoding" : load == Load::Idle ? "idle camera (live stream only)" : "encoders stopped";
    printf("%s: CPU %.3f s per media second; outputs per second:", what, cpu / media);
    for (int c : kChns) printf(" chn %d %.1f", c, outputs[c] / media);
    printf("; resident memory %ld MiB\n", rssKb() / 1024);
    if (load == Load::Idle) {
        // On the camera this is hardware: beyond x264 itself, the stand-in should cost little.
        const double x264 = encoderAlone(outputs[0]);
        printf(
            "  idle camera %.3f of a core (target 0.2 or less); x264 alone on its %llu pictures: %.3f of a "
            "core\n",
            cpu / media, static_cast<unsigned long long>(outputs[0].load()), x264 / media);
    }
    printf("  %s\n  %s\n", zelhisi::control("query venc").c_str(), zelhisi::control("query vpss").c_str());
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 0, cores = 0;
    if (const int rc = hisibench::mediaBenchArgs("output_bench", argc, argv, &seconds, &cores); rc >= 0) return rc;
    Bench b;
    b.start();
    run(b, seconds, Load::Encoding);
    run(b, seconds, Load::Idle);
    run(b, seconds, Load::Stopped);
    b.stop();
    return 0;
}

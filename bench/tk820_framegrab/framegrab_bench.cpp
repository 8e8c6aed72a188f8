// Shutter to consumers in real time on the simulated board: frame sets per second, latency and the
// time per stage, on all cores and on the two cores the dispatch thread is pinned to. See README.md.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Database/config.h"
#include "bench_support.h"
#include "Hisilicon/qz_venc.h"
#include "Hisilicon/qz_vi.h"
#include "Hisilicon/qz_vo.h"
#include "VencPicture/pic_make.h"
#include "doubles.h"
#include "gpu/gpu_runtime.h"
#include "greyboard/greyboard.h"
#include "mode/tri_mode.h"
#include "output_fixture.h"
#include "sony_imx265/imx265.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

extern char **environ;

using namespace tk820;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the system PTS; p stays 0 if the call fails. The report divides PTS differences by 1000 to
// print milliseconds.
uint64_t ptsNow() {
    HI_U64 p = 0;
    HI_MPI_SYS_GetCurPTS(&p);
    return p;
}

// The allocator that memp_fillPool uses to fill the MEMP_GPU_VM pool, in 64-byte aligned blocks;
// the context argument is unused.
void *gpuAlloc(uint32_t size, void *) { return aligned_alloc(64, size); }

// One frame set as a consumer saw it. shutters splits the latency at rgbEnd (the set's
// vipipeRgb.endTick): shot to rgbEnd is waiting, rgbEnd to pts is copying.
struct Arrival {
    uint64_t pts;  // when the consumer got the set
    uint64_t rgbEnd;
};

// When each still JPEG reached the picture box.
std::mutex jpegLock;
// Filled by the picture box thread. shutters pairs entry i with the i-th shutter's rgbEnd, so it
// relies on the JPEGs arriving in shutter order.
std::vector<uint64_t> jpegAt;

std::mutex arrivalsLock;
std::vector<Arrival> arrivals;
// shutters polls this without taking arrivalsLock, to see that a new set has come in. It reads the
// set itself from arrivals under the lock.
std::atomic<uint64_t> arrivedCount{0};

// Frees every pipe's raw buffer, but only when releaseMsgAtomicLock returns 1 for this consumer's
// bit.
void releaseRaw(MsgBoxMsgInfo &m, uint32_t bit) {
    if (releaseMsgAtomicLock(m.vipipeRaw_Atomic, bit) != 1) return;
    for (_ViPipe &v : m.vipipe) memp_free(static_cast<int>(m.gpuRawMemType), v.Raw);
}
void releaseTiff(MsgBoxMsgInfo &m, uint32_t bits) {
    if (releaseMsgAtomicLock(m.tiff_Atomic, bits) == 1) memp_free(MEMP_1K, m.tiff);
}
// Messages with pipeFlag 0 are neither recorded nor counted.
void arrived(const MsgBoxMsgInfo &m) {
    if (m.pipeFlag == 0) return;
    std::lock_guard<std::mutex> lk(arrivalsLock);
    arrivals.push_back({ptsNow(), m.vipipeRgb.endTick});
    ++arrivedCount;
}

// Creates the box, then drains it on a detached thread that waits without limit and never ends.
// Messages whose size is not sizeof(MsgBoxMsgInfo) are dropped. This is why runOne leaves with
// _exit.
template <typename F>
void serve(threadMsgBoxHandleInfo *box, F f) {
    createMsgBox(box);
    std::thread([box, f] {
        for (;;) {
            MsgBoxMsgInfo m{};
            if (fetchMsgByWait(box, &m, sizeof m, -1) == static_cast<int>(sizeof m)) f(m);
        }
    }).detach();
}

// The output fixture is used outside a test runner. The empty TestBody only makes it concrete.
// start brings the board up in order: fixture, VI, VPSS, then the encoder with its still channel
// on, sensors on pipes 2 to 6, and free-running mode.
class Board : public hisitest::OutputMedia {
public:
    void TestBody() override {}
    void start() {
        SetUp();
        bringUp();
        startVpss();
        // The encoder module's channels and stream thread, the still channel receiving.
        initHiVENC();
        QZ_VENC_startGetStream();
        vencStreamControl(VENC_JPG_RGB_CHN, 1);
        for (int p = 2; p <= 6; ++p) imx265_i2c_init(p);
        zelhisi::setStepped(false);
    }
};

// Nearest-rank percentile on a sorted copy; 0 when empty. With 5 values, q = 0.95 gives index
// 0.95·4 + 0.5 = 4.3, so 4; q = 0.5 gives 2.5, so 2.
double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

void report(const char *name, const std::vector<double> &latMs, const std::vector<double> &waitMs, const std::vector<double> &copyMs,
            const std::vector<double> &jpegMs, double seconds) {
    // Rate over all shutters, timed-out ones included. For example, 60 sets in 30 s give 2.00 a
    // second and a 500 ms interval.
    const double rate = latMs.size() / seconds;
    printf("%s: %.2f frame sets a second (%.1f x the 1 a second needed; serves a shutter interval down to %.0f ms)\n", name, rate,
           rate, rate > 0 ? 1000.0 / rate : 0.0);
    printf("  shutter to consumer: median %.1f ms, 95th percentile %.1f ms (needed: under 1000 ms)\n", pct(latMs, 0.5), pct(latMs, 0.95));
    printf("  waiting for the set: median %.1f ms, 95th %.1f ms\n", pct(waitMs, 0.5), pct(waitMs, 0.95));
    printf("  copying five bands and posting: median %.1f ms, 95th %.1f ms\n", pct(copyMs, 0.5), pct(copyMs, 0.95));
    if (!jpegMs.empty())
        printf("  encoding the RGB JPEG: median %.1f ms, 95th %.1f ms (%zu pictures)\n", pct(jpegMs, 0.5), pct(jpegMs, 0.95), jpegMs.size());
}

// Shutters are fired one at a time: each waits for its set, up to 10 s, before the next. Records
// from the previous mode are cleared first, so JPEG pairing starts at index 0.
void shutters(const char *name, PARA_PIC_TYPE type, int count) {
    cfgSet(config.picType, type);
    {
        std::lock_guard<std::mutex> lk(arrivalsLock);
        arrivals.clear();
    }
    {
        std::lock_guard<std::mutex> lk(jpegLock);
        jpegAt.clear();
    }
    std::vector<double> latMs, waitMs, copyMs;
    std::vector<uint64_t> rgbEnds;
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        const uint64_t before = arrivedCount.load();
        const uint64_t shot = ptsNow();
        viSingleTri();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (arrivedCount.load() == before && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (arrivedCount.load() == before) {
            printf("  shutter %d not answered within 10 s\n", i);
            // On a timeout the VI receive flag is reset so the next trigger is not blocked, and
            // the shutter is left out of every statistic.
            ViRecv.store(0);
            continue;
        }
        std::lock_guard<std::mutex> lk(arrivalsLock);
        const Arrival a = arrivals.back();
        // wait + copy equals the latency, since both are cut at the same rgbEnd.
        latMs.push_back((a.pts - shot) / 1000.0);
        waitMs.push_back((a.rgbEnd - shot) / 1000.0);
        copyMs.push_back((a.pts - a.rgbEnd) / 1000.0);
        rgbEnds.push_back(a.rgbEnd);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Let the last pictures leave the encoder.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> jpegMs;
    {
        std::lock_guard<std::mutex> lk(jpegLock);
        // Only as many JPEGs as both lists hold are paired; a missing picture shifts nothing else.
        for (size_t i = 0; i < std::min(jpegAt.size(), rgbEnds.size()); ++i) jpegMs.push_back((jpegAt[i] - rgbEnds[i]) / 1000.0);
    }
    report(name, latMs, waitMs, copyMs, jpegMs, seconds);
}

// Limiting to cores 2 and 3 comes before any thread starts, so every thread started afterwards
// inherits it. The order that follows matters: pools come before the board, each consumer box is
// served before the dispatch threads start, and the first shutter waits until the VI box is ready.
int runOne(const std::string &cores, int count) {
    if (cores == "a73") {
        printf("%s\n", zelbench::limitToCores({2, 3}).said.c_str());
    } else {
        printf("all %u cores\n", std::thread::hardware_concurrency());
    }
    fflush(stdout);
    zeltest::ScopedRoot root;
    // Static, so the scaled settings outlive runOne up to _exit.
    static zeltest::ScaledSettings settings(tk820Settings, 16);
    if (memp_init() != 0) return 1;
    mempGpuMEM_Prepare();
    memp_fillPool(MEMP_GPU_VM, gpuAlloc, nullptr);
    cfgSet(config.workmode, PARA_CAMERA_MODE_I);
    cfgSet(config.gpuReady, static_cast<uint8_t>(1));
    setTrggerPauseFlag(0);
    Board b;
    b.start();
    serve(&threadGpuMsgBoxHandle, [](MsgBoxMsgInfo m) {
        arrived(m);
        releaseRaw(m, DISPATCH_STREAM_VI_TO_GPU);
        if (m.streamProfile & 0x30) releaseTiff(m, 0x30);
    });
    serve(&threadGreyMsgBoxHandle, [](MsgBoxMsgInfo m) { releaseRaw(m, DISPATCH_STREAM_VI_TO_GREYBOARD); });
    serve(&pictureMakeThreadMsgBoxHandle, [](MsgBoxMsgInfo m) {
        if (m.msg_type == PIC_RGB_JPEG_SAVE) {  // from the encoder's stream thread
            {
                std::lock_guard<std::mutex> lk(jpegLock);
                jpegAt.push_back(ptsNow());
            }
            memp_free(MEMP_RGB, m.Savemem);
            return;
        }
        arrived(m);
        releaseRaw(m, DISPATCH_STREAM_VI_TO_RAWTIF);
        releaseTiff(m, DISPATCH_STREAM_VI_TO_RAWTIF);
    });
    serve(&threadVpssMsgBoxHandle, [](MsgBoxMsgInfo m) { memp_free(static_cast<int>(m.gpuResultMemType), m.gpuResult); });
    QZ_StartViDataDispatchThread();
    QZ_VI_StartGetViDataThread();
    while (checkMsgBoxReady(&threadVIMsgBoxHandle) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shutters("play mode I, TIFF (0x82)", PARA_PIC_TIFF, count);
    // The second pass makes getGpuBusyStatus answer 0, so the JPEG path sees an idle GPU.
    zeltest::setDoubleAnswer("getGpuBusyStatus", 0);
    shutters("play mode I, JPEG, idle GPU (0xA1)", PARA_PIC_JPEG, count);
    fflush(stdout);
    // The threads live for the process: leave without tearing the board down under them.
    _exit(0);
}

}  // namespace

// Without --run, the program runs itself once per core setting, each in its own process, because a
// run never returns: it ends in _exit with its core limit still in place. The result is 1 if
// either child fails.
int main(int argc, char **argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: framegrab_bench [shutters]  (both core settings)\n       framegrab_bench --run all|a73 [shutters]\n");
        return 0;
    }
    if (argc > 2 && strcmp(argv[1], "--run") == 0) {
        const std::string cores = argv[2];
        if (cores != "all" && cores != "a73") {
            fprintf(stderr, "framegrab_bench: --run takes all or a73, not %s\n", argv[2]);
            return 2;
        }
        // atoi gives 0 for text that is not a number, so such text is rejected below.
        const int count = argc > 3 ? atoi(argv[3]) : 60;
        if (count < 1) {
            fprintf(stderr, "framegrab_bench: the shutter count must be a positive number\n");
            return 2;
        }
        return runOne(cores, count);
    }
    const char *count = argc > 1 ? argv[1] : "60";
    if (atoi(count) < 1) {
        fprintf(stderr, "framegrab_bench: the shutter count must be a positive number, not %s\n", count);
        return 2;
    }
    int rc = 0;
    for (const char *cores : {"all", "a73"}) {
        char *args[] = {argv[0], const_cast<char *>("--run"), const_cast<char *>(cores), const_cast<char *>(count), nullptr};
        pid_t pid = 0;
        // If a child cannot be started, main returns 1 at once and skips the remaining setting.
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return 1;
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    }
    return rc;
}

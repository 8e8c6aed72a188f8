// Throughput of the cube writer for each binning type: lines a second and MB/s of lines appended
// (open, write, fsync and close of the .dat, and the .txt row) against dd writing lines of the same
// size with oflag=dsync into the same file system, in the same run. Aim: 0.9 of dd, and the type's
// top line rate wherever dd itself reaches it. Run by hand:
//     build/bench/process_image_hsi/cube_writer_bench [--dir DIR] [--mb MB] [--runs N] [--types 0,3,7]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "camera_profile/config.h"
#include "process_image_hsi/image_save_dat.h"
#include "status_monitor/status_monitor.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "web_backend_hsi/web_backend_hsi.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using zelbench::Clock;
using zelbench::since;

constexpr uint32_t kRawBlocks = 8;  // lines on their way to the writer at most

struct Options {
    std::string dir = ".";
    double mb = 256;  // written per type, writer and run
    int runs = 5;     // the best run of each writer counts: the medium is shared with others
    std::vector<int> types{0, 1, 2, 3, 4, 5, 6, 7};
};

void usage(FILE *f) {
    fprintf(f,
            "usage: cube_writer_bench [--dir DIR] [--mb MB] [--runs N] [--types LIST]\n"
            "  --dir DIR     file system to write to (default: the current directory); a temporary\n"
            "                directory is made in it and removed at the end\n"
            "  --mb MB       megabytes each writer writes per binning type and run (default 256)\n"
            "  --runs N      runs of each writer, taken in turns; the best counts (default 5)\n"
            "  --types LIST  binning types, comma-separated (default 0,1,2,3,4,5,6,7)\n");
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "cube_writer_bench: %s needs a value (see --help)\n", a.c_str());
            return false;
        }
        const std::string v = argv[++i];
        char *end = nullptr;
        if (a == "--dir") {
            o->dir = v;
        } else if (a == "--mb") {
            o->mb = strtod(v.c_str(), &end);
            if (*end != '\0' || !(o->mb > 0)) {
                fprintf(stderr, "cube_writer_bench: --mb wants a positive number, not \"%s\"\n", v.c_str());
                return false;
            }
        } else if (a == "--runs") {
            if (!zelbench::wholeNumber("cube_writer_bench", a, v, 1, 100, &o->runs)) return false;
        } else if (a == "--types") {
            o->types.clear();
            for (const char *p = v.c_str(); *p != '\0';) {
                const long t = strtol(p, &end, 10);
                if (end == p || t < 0 || t >= BINNING_TYPE_NUM || (*end != ',' && *end != '\0')) {
                    fprintf(stderr, "cube_writer_bench: --types wants binning types 0-7, not \"%s\"\n", v.c_str());
                    return false;
                }
                o->types.push_back(static_cast<int>(t));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            fprintf(stderr, "cube_writer_bench: unknown option %s (see --help)\n", a.c_str());
            return false;
        }
    }
    return true;
}

// The writer's time for n lines of type b, from the first post until every line block is back.
double timeWriter(int b, int n) {
    const int rawCount = static_cast<int>(zelSettings().memp->pools[MEMP_RAW_IMAGE].count);
    config.spatialSpectral = static_cast<uint8_t>(b);
    setTestSize(4096 / nh_info[b][0], 2080 / nh_info[b][1]);
    setStorageDataSize(2);  // 512 GiB: no block ends during the run
    setMaxDatLine(b);
    setHsiCaptureSaveFlag(1);
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        MsgBoxImageMsgInfo m{};
        m.streamProfile = DISPATCH_STREAM_SAVE;
        m.maxSensorQuantity = 1;
        m.vipipe[0].memType = MEMP_RAW_IMAGE;
        m.vipipe[0].imageSize = static_cast<uint32_t>(raw_width * raw_height * 2);
        m.vipipe[0].lineSamples = static_cast<uint16_t>(raw_width.load());
        m.vipipe[0].lineBands = static_cast<uint16_t>(raw_height.load());
        while ((m.vipipe[0].Raw = memp_malloc(MEMP_RAW_IMAGE)) == nullptr) std::this_thread::yield();
        m.tiff = memp_calloc(MEMP_1KB);
        if (m.tiff != nullptr) m.tiff_Atomic = initMsgAtomicLock(DISPATCH_STREAM_SAVE);
        m.viRaw_Atomic = initMsgAtomicLock(DISPATCH_STREAM_SAVE);
        postViRawToMakeImage(&m, IMAGE_TIFF_SAVE);
    }
    while (memp_getFreeNum(MEMP_RAW_IMAGE) != rawCount || getSaveFinished() != 1) std::this_thread::yield();
    const double s = since(t0);
    setHsiCaptureSaveFlag(0);
    return s;
}

// dd's time for n lines of the given size with a synchronous write each; negative when dd failed.
double timeDd(const std::string &file, int64_t lineBytes, int n) {
    const std::string of = "of=" + file, bs = "bs=" + std::to_string(lineBytes), count = "count=" + std::to_string(n);
    const char *argv[] = {"dd", "if=/dev/zero", of.c_str(), bs.c_str(), count.c_str(), "oflag=dsync", "status=none", nullptr};
    const Clock::time_point t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    const double s = since(t0);
    fs::remove(file);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    std::error_code ec;
    const zelbench::WorkDir dir("cube_writer_bench", o.dir);
    if (!dir.ok()) return 1;
    const std::string &work = dir.path();
    // The writer's medium lives under this root; dd writes beside it.
    setenv("ZEL_ROOT", work.c_str(), 1);
    fs::create_directories(work + "/mnt/cf_card", ec);

    // The program's pools with few line blocks.
    static MempPoolDef pools[MEMP_MAX];
    for (int t = 0; t < MEMP_MAX; ++t) pools[t] = vex2207Settings.memp->pools[t];
    pools[MEMP_RAW_IMAGE].count = kRawBlocks;
    for (int t = MEMP_JPG_CACHE; t < MEMP_MAX; ++t) pools[t].count = 1;
    static MempDef memp = *vex2207Settings.memp;
    memp.pools = pools;
    static ZelProgramSettings settings = vex2207Settings;
    settings.memp = &memp;
    zelUseSettings(&settings);
    if (memp_init() != 0) {
        fprintf(stderr, "cube_writer_bench: the pools cannot be had\n");
        return 1;
    }
    // Every line block touched once, so that no first-touch page fault is timed.
    std::vector<void *> blocks;
    while (void *p = memp_malloc(MEMP_RAW_IMAGE)) blocks.push_back(memset(p, 0x5A, pools[MEMP_RAW_IMAGE].size));
    for (void *p : blocks) memp_free(MEMP_RAW_IMAGE, p);
    pthread_mutex_lock(&devStatus.lock);
    cameraStorageStatus.storageWriteEnable = 1;
    pthread_mutex_unlock(&devStatus.lock);
    if (startImageSaveDatThread() != 0) return 1;
    while (checkMsgBoxReady(&imageMakeThreadMsgBoxHandle) != zelSettings().msgBox->ok) std::this_thread::yield();

    printf("writing into %s, %.0f MB per type, writer and run, best of %d runs\n", work.c_str(), o.mb, o.runs);
    printf("type  samples x bands  line MB  lines  writer lines/s  writer MB/s  dd lines/s  dd MB/s  ratio  top rate  verdict\n");
    int misses = 0;
    for (int b : o.types) {
        const int samples = 4096 / nh_info[b][0], bands = 2080 / nh_info[b][1];
        const int64_t lineBytes = int64_t{samples} * bands * 2;
        const int n = std::max(4, static_cast<int>(o.mb * 1e6 / static_cast<double>(lineBytes)));
        double w = 1e30, d = 1e30;
        for (int r = 0; r < o.runs; ++r) {
            w = std::min(w, timeWriter(b, n));
            for (const fs::directory_entry &e : fs::recursive_directory_iterator(work + "/mnt/cf_card"))
                if (e.is_regular_file() && e.path().extension() != ".txt") fs::remove(e.path(), ec);
            const double t = timeDd(work + "/dd.bin", lineBytes, n);
            if (t < 0) {
                fprintf(stderr, "cube_writer_bench: dd failed\n");
                return 1;
            }
            d = std::min(d, t);
        }
        const double wRate = n / w, dRate = n / d, ratio = wRate / dRate;
        const int top = frameRate_max[b];
        // 0.9 of dd, and the top rate wherever dd itself reaches it.
        const bool nearDd = ratio >= 0.9, topRate = dRate < top || wRate >= top;
        misses += nearDd && topRate ? 0 : 1;
        printf("%4d  %7d x %4d  %7.2f  %5d  %14.1f  %11.1f  %10.1f  %7.1f  %5.2f  %8d  %s\n", b, samples, bands,
               static_cast<double>(lineBytes) / 1e6, n, wRate, wRate * static_cast<double>(lineBytes) / 1e6, dRate,
               dRate * static_cast<double>(lineBytes) / 1e6, ratio, top,
               !nearDd ? "below 0.9 of dd" : !topRate ? "below the top rate" : dRate < top ? "ok (dd below the top rate)" : "ok");
    }
    fs::remove_all(work, ec);
    printf("%d of %zu types below aim\n", misses, o.types.size());
    fflush(stdout);
    _exit(misses == 0 ? 0 : 3);
}

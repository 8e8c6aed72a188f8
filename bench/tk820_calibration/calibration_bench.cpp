// Start-up cost of the multispectral camera's calibration in one run: the digest of the five
// registration maps in MB/s against md5sum on the same files, and the time to compute and write
// "Amatrix.dat" against reading it back. Run by hand:
//     build/bench/tk820_calibration/tk820_calibration_bench [--root DIR] [--runs N]
// The root (a fresh temporary one by default) is laid out by the camera-root builder with the maps.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gpu/calibration.h"
#include "util/program_settings.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(const std::vector<std::string> &args, bool quiet) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The best of runs timings of f, in seconds.
double best(int runs, const std::function<void()> &f) {
    double t = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        t = std::min(t, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    std::string root;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            printf("usage: %s [--root DIR] [--runs N]\n", argv[0]);
            return 0;
        } else if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "--runs" && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            runs = atoi(argv[++i]);
        } else {
            fprintf(stderr, "tk820_calibration_bench: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    bool ownRoot = root.empty();
    if (ownRoot) {
        char tmpl[] = "/tmp/tk820calbench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        root = tmpl;
    }
    if (run({ZEL_BENCH_SOURCE_DIR "/tools/camera_root/camera_root.py", root, "TK820", "--maps"}, true) != 0) {
        fprintf(stderr, "tk820_calibration_bench: the camera-root builder failed for %s\n", root.c_str());
        return 1;
    }
    setenv("ZEL_ROOT", root.c_str(), 1);
    zelUseSettings(&tk820Settings);

    std::vector<std::string> maps;
    for (int n = 1; n <= 5; ++n) maps.push_back(root + "/opt/zel/gpuTk820/Band_" + std::to_string(n) + ".dat");
    const double mb = 5.0 * REG_MAP_FILE_SIZE / 1e6;
    bool ok = true;
    const double ours = best(runs, [&] {
        char out[33];
        for (const std::string &m : maps) ok = ok && Compute_file_md5(m.c_str(), out) == 0;
    });
    std::vector<std::string> md5sum{"md5sum"};
    md5sum.insert(md5sum.end(), maps.begin(), maps.end());
    const double tool = best(runs, [&] { ok = ok && run(md5sum, true) == 0; });
    printf("digest of the five maps (%.0f MB): %.0f MB/s, md5sum %.0f MB/s (%.2f of md5sum)\n", mb, mb / ours,
           mb / tool, tool / ours);

    initCalibrationPara();
    // The module's "write number" lines go to /dev/null meanwhile.
    fflush(stdout);
    const int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const double compute = best(runs, [] { computeAMatrixInverse(); });
    const double read = best(runs, [] { readAMatrixDataFromFile(); });
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    printf("Amatrix.dat: compute and write %.3f s, read back %.3f s (%.1f x)\n", compute, read,
            compute / read);
    if (ownRoot) fs::remove_all(root);
    if (!ok) {
        fprintf(stderr, "tk820_calibration_bench: a digest failed\n");
        return 1;
    }
    return 0;
}

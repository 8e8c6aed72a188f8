/*
 * Shared helpers for the benches: clock differences in seconds, whole-number option checks that
 * explain a rejection on standard error, a temporary directory removed with its object, silencing
 * standard output while keeping a stream to the real one, a seeded test JPEG, and timed dd runs.
 * For load, it names cores as comma lists and sets affinity, and BusyLoad either forks spinning
 * children pinned to cores in turn or starts one stress-ng in its own process group; its
 * destructor kills and reaps every child it still records.
 */
#include "bench_support.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Passed to posix_spawnp so that dd runs with the bench's own environment.
extern char **environ;

namespace zelbench {

namespace fs = std::filesystem;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool wholeNumber(const char *program, const std::string &option, const std::string &value, long lo, long hi,
                 int *out) {
    char *end = nullptr;
    errno = 0;
    const long n = strtol(value.c_str(), &end, 10);
    // strtol skips leading blanks and takes a sign, so " 7" and "+7" pass. "7x" fails on its
    // leftover character and an out-of-range long fails on errno. The empty string is refused
    // explicitly because strtol would read it as 0 with nothing left over.
    if (value.empty() || *end != '\0' || errno != 0 || n < lo || n > hi) {
        fprintf(stderr, "%s: %s wants a number from %ld to %ld, not \"%s\"\n", program, option.c_str(), lo,
                hi, value.c_str());
        return false;
    }
    *out = int(n);
    return true;
}

WorkDir::WorkDir(const char *program, const std::string &parent) {
    std::string pattern = parent + "/" + program + ".XXXXXX";
    // mkdtemp rewrites the XXXXXX in the string itself; on failure path_ stays empty.
    if (mkdtemp(pattern.data()) == nullptr) {
        fprintf(stderr, "%s: cannot make a directory in %s: %s\n", program, parent.c_str(), strerror(errno));
        return;
    }
    // Made absolute so the destructor removes the same directory even if the working directory
    // changes in the meantime.
    path_ = fs::absolute(pattern).string();
}

WorkDir::~WorkDir() {
    std::error_code ec;
    if (ok()) fs::remove_all(path_, ec);
}

FILE *setOutputAside(const char *program) {
    // Flushed first so that output already buffered still reaches the real standard output rather
    // than /dev/null.
    fflush(stdout);
    // This duplicate of descriptor 1 still points at the original output after stdout is reopened,
    // so reports written to it are seen while library prints vanish.
    FILE *report = fdopen(dup(1), "w");
    if (report == nullptr || freopen("/dev/null", "w", stdout) == nullptr) {
        fprintf(stderr, "%s: cannot set the output aside: %s\n", program, strerror(errno));
        return nullptr;
    }
    return report;
}

std::vector<uint8_t> makeJpeg(int width, int height, bool grain, bool grey) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *mem = nullptr;
    unsigned long memSize = 0;
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    const int channels = grey ? 1 : 3;
    cinfo.input_components = channels;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(width) * size_t(channels));
    uint32_t seed = 12345;
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned y = cinfo.next_scanline;
        for (int x = 0; x < width; ++x) {
            uint8_t noise = 0;
            if (grain) {
                seed = seed * 1103515245u + 12345u;
                noise = uint8_t(seed >> 24) & 0x1F;
            }
            uint8_t *px = &row[size_t(x) * size_t(channels)];
            // Values wrap in uint8_t: with no grain, the RGB pixel at x 3, y 5 is (3, 5, 6), and x
            // 300 gives red 44.
            px[0] = uint8_t((grey ? x ^ y : x) + noise);
            if (grey) continue;
            px[1] = uint8_t(y + noise);
            px[2] = uint8_t((x ^ y) + noise);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The buffer of the memory destination is the caller's to free once it is copied out.
    std::vector<uint8_t> out(mem, mem + memSize);
    free(mem);
    jpeg_destroy_compress(&cinfo);
    return out;
}

// Timed from before the first spawn, so process start-up counts. Each size is written in one
// fsynced block to its own file dd_i.bin, which stays in dir. Returns -1 as soon as any dd cannot
// start or fails.
double timeDd(const std::string &dir, const std::vector<int64_t> &sizes) {
    const Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string of = "of=" + dir + "/dd_" + std::to_string(i) + ".bin";
        const std::string bs = "bs=" + std::to_string(sizes[i]);
        const char *argv[] = {"dd",      "if=/dev/zero", of.c_str(),    bs.c_str(),
                              "count=1", "conv=fsync",   "status=none", nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
            return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    }
    return since(t0);
}

std::string coreList(const cpu_set_t &set) {
    std::string list;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) list += (list.empty() ? "" : ",") + std::to_string(c);
    return list;
}

CoreLimit limitToCores(const std::vector<int> &cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    const std::string wanted = coreList(set);
    // pid 0 is the calling thread, and threads it creates afterwards inherit the mask. On failure
    // the message also names the cores actually held.
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        const int err = errno;
        cpu_set_t have;
        CPU_ZERO(&have);
        sched_getaffinity(0, sizeof have, &have);
        return {false, "limiting to cores " + wanted + " failed (" + strerror(err) + "); running on cores " +
                           coreList(have)};
    }
    return {true, "limited to cores " + wanted};
}

std::vector<int> firstCores(int n) {
    std::vector<int> cores(static_cast<size_t>(std::max(n, 0)));
    for (int c = 0; c < n; ++c) cores[static_cast<size_t>(c)] = c;
    return cores;
}

namespace {

// A load's forked child, before it runs: it dies with the bench. System calls only: the bench has
// threads, whose locks a forked child must not touch.
void becomeLoad(pid_t parent) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl, the death signal would never come, so the child leaves at
    // once.
    if (getppid() != parent) _exit(0);
    close_range(3, ~0U, 0);  // the parent's pipes and watches stay its own
}

[[noreturn]] void spin(pid_t parent) {
    becomeLoad(parent);
    volatile unsigned long n = 0;
    for (;;) n = n + 1;
}

}  // namespace

BusyLoad::BusyLoad(int n, const std::vector<int> &cores, Kind kind) : kind_(kind) {
    if (kind_ == Kind::StressNg) {
        startStressNg(n, cores);
        return;
    }
    const pid_t parent = getpid();
    // Stops at the first error; a child already forked stays in children_, so the destructor still
    // kills it.
    for (int i = 0; i < n && error_.empty(); ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            error_ = std::string("cannot start a busy process: ") + strerror(errno);
            return;
        }
        if (pid == 0) spin(parent);
        children_.push_back(pid);
        // Round robin: n 3 over cores {0, 1} pins to 0, 1, 0. A core outside the set's range
        // leaves an empty mask, which sched_setaffinity refuses, and the refusal is recorded in
        // error_.
        const int core = cores[size_t(i) % cores.size()];
        cpu_set_t one;
        CPU_ZERO(&one);
        if (core >= 0 && core < CPU_SETSIZE) CPU_SET(core, &one);
        if (sched_setaffinity(pid, sizeof one, &one) != 0)
            error_ = "cannot pin a busy process to core " + std::to_string(core) + ": " + strerror(errno);
    }
}

std::string BusyLoad::describe(int n, Kind kind) {
    return kind == Kind::StressNg ? "stress-ng --cpu " + std::to_string(n)
                                  : std::to_string(n) + " busy processes";
}

void BusyLoad::startStressNg(int n, const std::vector<int> &cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cores)
        if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &set);
    const std::string list = coreList(set);
    const std::string workers = std::to_string(n);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("cannot start stress-ng: ") + strerror(errno);
        return;
    }
    if (pid == 0) {
        // Its own group, so that its workers go with it; it dies with the bench, and its workers die with
        // it (stress-ng asks for that itself).
        setpgid(0, 0);
        becomeLoad(parent);
        const char *argv[] = {"stress-ng",  "--cpu",   workers.c_str(), "--taskset",
                              list.c_str(), "--quiet", nullptr};
        execvp(argv[0], const_cast<char *const *>(argv));
        // Reached only when exec fails; the poll below then reports exit status 127.
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so that the group exists whichever of the two runs first
    children_.push_back(pid);
    // Running once its n workers are: stress-ng that cannot run (not installed, a core it cannot have)
    // ends first.
    const std::string kids = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    // Polls every 10 ms for up to 10 s, counting the child ids that /proc lists for stress-ng's
    // main thread.
    for (const Clock::time_point t0 = Clock::now(); since(t0) < 10; usleep(10000)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Already reaped by waitpid, so cleared to keep the destructor from killing or waiting
            // on a pid that may be reused.
            children_.clear();
            error_ = "stress-ng --cpu " + workers + " --taskset " + list + " did not run (" +
                     (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status))) +
                     ")";
            return;
        }
        FILE *f = fopen(kids.c_str(), "r");
        int count = 0;
        for (long child = 0; f != nullptr && fscanf(f, "%ld", &child) == 1;) ++count;
        if (f != nullptr) fclose(f);
        if (count >= n) return;
    }
    // Left in children_, so the destructor still kills its group.
    error_ = "stress-ng --cpu " + workers + " started no workers in 10 s";
}

BusyLoad::~BusyLoad() {
    // stress-ng's workers by its group.
    for (const pid_t pid : children_) kill(kind_ == Kind::StressNg ? -pid : pid, SIGKILL);
    // Each child is reaped, retrying when a signal interrupts the wait, so no zombie outlives the
    // object.
    for (const pid_t pid : children_)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

}  // namespace zelbench

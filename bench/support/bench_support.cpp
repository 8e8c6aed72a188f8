#include "bench_support.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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
    if (mkdtemp(pattern.data()) == nullptr) {
        fprintf(stderr, "%s: cannot make a directory in %s: %s\n", program, parent.c_str(), strerror(errno));
        return;
    }
    path_ = fs::absolute(pattern).string();
}

WorkDir::~WorkDir() {
    std::error_code ec;
    if (ok()) fs::remove_all(path_, ec);
}

FILE *setOutputAside(const char *program) {
    fflush(stdout);
    FILE *report = fdopen(dup(1), "w");
    if (report == nullptr || freopen("/dev/null", "w", stdout) == nullptr) {
        fprintf(stderr, "%s: cannot set the output aside: %s\n", program, strerror(errno));
        return nullptr;
    }
    return report;
}

std::vector<uint8_t> makeJpeg(int width, int height, bool grain) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *mem = nullptr;
    unsigned long memSize = 0;
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(width) * 3);
    uint32_t seed = 12345;
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned y = cinfo.next_scanline;
        for (int x = 0; x < width; ++x) {
            uint8_t noise = 0;
            if (grain) {
                seed = seed * 1103515245u + 12345u;
                noise = uint8_t(seed >> 24) & 0x1F;
            }
            row[size_t(x) * 3] = uint8_t(x + noise);
            row[size_t(x) * 3 + 1] = uint8_t(y + noise);
            row[size_t(x) * 3 + 2] = uint8_t((x ^ y) + noise);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> out(mem, mem + memSize);
    free(mem);
    jpeg_destroy_compress(&cinfo);
    return out;
}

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

std::string limitToCores(const std::vector<int> &cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    const std::string wanted = coreList(set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        const int err = errno;
        cpu_set_t have;
        CPU_ZERO(&have);
        sched_getaffinity(0, sizeof have, &have);
        return "limiting to cores " + wanted + " failed (" + strerror(err) + "); running on cores " +
               coreList(have);
    }
    return "limited to cores " + wanted;
}

}  // namespace zelbench

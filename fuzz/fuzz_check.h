// What the fuzz targets share: the invariant check that stops the run, and the start-up that keeps
// a target's files and log lines off the host.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelfuzz {

// Aborts with "fuzz invariant broken: <what>" when ok is false, so that libFuzzer keeps the input.
inline void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "fuzz invariant broken: %s\n", what);
        abort();
    }
}

// Log lines go nowhere: without ZEL_ROOT the fixed paths are placed under a fresh empty root (it
// has no log directory), and standard output is discarded. Aborts when either cannot be done. The
// root lies in memory where there is a tmpfs: the programs sync what they write.
inline void quietScratchRoot() {
    if (getenv("ZEL_ROOT") == nullptr) {
        static char inMemory[] = "/dev/shm/zelfuzz.XXXXXX", onDisk[] = "/tmp/zelfuzz.XXXXXX";
        const char *root = mkdtemp(inMemory);
        if (root == nullptr) root = mkdtemp(onDisk);
        if (root == nullptr) abort();
        setenv("ZEL_ROOT", root, 1);
    }
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}

// The media platform's world, once a call starts it, stands still: its settings file under ZEL_ROOT
// asks for the stepped clock. Left running, its thread journals frames while an input runs, and
// every such input costs libFuzzer a full leak scan. Aborts when the file cannot be written.
inline void steppedMediaPlatform() {
    const char *root = getenv("ZEL_ROOT");
    if (root == nullptr) abort();
    const std::string dir = std::string(root) + "/sim";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) abort();
    FILE *f = fopen((dir + "/hisi.json").c_str(), "w");
    if (f == nullptr) abort();
    const bool written = fputs("{\"clock\": \"stepped\"}\n", f) >= 0;
    if (fclose(f) != 0 || !written) abort();
}

}  // namespace zelfuzz

// What the fuzz targets share: the invariant check that stops the run, and the start-up that keeps
// a target's files and log lines off the host.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zelfuzz {

// Aborts with "fuzz invariant broken: <what>" when ok is false, so that libFuzzer keeps the input.
inline void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "fuzz invariant broken: %s\n", what);
        abort();
    }
}

// Log lines go nowhere: without ZEL_ROOT the fixed paths are placed under a fresh empty root (it
// has no log directory), and standard output is discarded. Aborts when either cannot be done.
inline void quietScratchRoot() {
    if (getenv("ZEL_ROOT") == nullptr) {
        static char root[] = "/tmp/zelfuzz.XXXXXX";
        if (mkdtemp(root) == nullptr) abort();
        setenv("ZEL_ROOT", root, 1);
    }
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}

}  // namespace zelfuzz

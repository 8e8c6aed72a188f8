// The media benches' command line, "[seconds] [cores]".
#pragma once

#include <cstdio>
#include <cstring>

#include "bench_support.h"

namespace hisibench {

// Seconds of media time per run (10 by default) and cores (0: all); given cores, the process and what
// it starts from now on run on the first that many CPUs. -1 when the bench is to run; otherwise the
// exit status: 0 after --help, 2 after one line on standard error.
inline int mediaBenchArgs(const char *program, int argc, char **argv, int *seconds, int *cores) {
    *seconds = 10;
    *cores = 0;
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: %s [seconds] [cores]\n  seconds of media time per run, 10 by default; cores limits the "
               "process to the first n CPUs\n",
               program);
        return 0;
    }
    if (argc > 3) {
        fprintf(stderr, "%s: takes at most two numbers, seconds and cores (see --help)\n", program);
        return 2;
    }
    if ((argc > 1 && !zelbench::wholeNumber(program, "seconds", argv[1], 1, 3600, seconds)) ||
        (argc > 2 && !zelbench::wholeNumber(program, "cores", argv[2], 1, CPU_SETSIZE, cores)))
        return 2;
    if (*cores > 0) {
        const zelbench::CoreLimit limit = zelbench::limitToCores(zelbench::firstCores(*cores));
        if (!limit.ok) {
            fprintf(stderr, "%s: %s\n", program, limit.said.c_str());
            return 2;
        }
    }
    return -1;
}

}  // namespace hisibench

// What pocl made of kernel_KZ's work-item loop for one type: the processor it compiled for and
// whether the loop became vector code, read from pocl's vectoriser remarks. For the kernel's benchmark
// and tests.
#pragma once

#include <CL/cl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gpuref {

struct LoopReport {
    bool ok = false;  // remarks were had; else why says what failed
    std::string why;
    int vectorised = 0;                      // loops of the kernel's source that became vector code
    int width = 0;                           // their vector width
    std::vector<std::string> notVectorised;  // the vectoriser's reasons for the others, each once
    bool vector() const { return ok && vectorised > 0 && notVectorised.empty(); }
    std::string said() const;  // "vector code, width 8" or "scalar: <reasons>"
};

// Runs f with the standard output (where pocl writes its remarks) and error going to a temporary file;
// returns what was written there.
std::string caughtOutput(const std::function<void()> &f);

// The processor pocl compiles for ("haswell"), from its device name ("pthread-haswell-<model>").
std::string poclTarget(cl_device_id device);

// Builds source (the kernel file's text) with the type made a constant, so that only the type's code
// and its loop remain, and has pocl compile its work-group function (by asking for the program's
// binary: nothing runs, so any processor's kernel library may be asked for) while its remarks are
// caught from the standard output. pocl reports only when it compiles, and only with
// POCL_VECTORIZER_REMARKS=1: the caller sets that and an empty POCL_CACHE_DIR, cacheDir, before the
// process's first OpenCL call. POCL_KERNELLIB_NAME (sse2, ssse3, sse41, avx, avx_f16c, avx2, avx512)
// there chooses another processor's kernel library and target than the host's.
LoopReport kernelLoops(cl_context ctx, cl_device_id device, const std::string &source, uint32_t type,
                       const std::string &cacheDir);

}  // namespace gpuref

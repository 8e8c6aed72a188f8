// The GPU runtime brought up on pocl's CPU device over a simulated camera: a small kernel "kernel_KZ"
// with the 19 arguments, scaled-down pools, a FIFO as the serial console, and a table of test
// descriptors in place of the algorithms.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "camera_root.h"
#include "gpu/gpu_runtime.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_path.h"

namespace gputest {

constexpr const char *kKernelFile = "/opt/zel/gpuTk820/HelloWorld_16bit_multi_V1.cl";

// Writes each result sample as the sum of the first and last band's raw samples plus the type value.
constexpr const char *kTestKernel = R"CL(
__kernel void kernel_KZ(__global const uint *type,
                        __global const ushort *raw1, __global const ushort *raw2, __global const ushort *raw3,
                        __global const ushort *raw4, __global const ushort *raw5,
                        __global const float *am1, __global const float *am2, __global const float *am3,
                        __global const float *am4, __global const float *am5,
                        __global const float *map1, __global const float *map2, __global const float *map3,
                        __global const float *map4, __global const float *map5,
                        __global const float *para, __global ushort *ret, __global const uchar4 *color)
{
    size_t i = get_global_id(0);
    ret[i] = (ushort)(raw1[i] + raw5[i] + type[0]);
}
)CL";

// Pool counts of the tests: 5 raw SVM blocks make one frame set, and one more can be held apart.
constexpr uint32_t kVmBlocks = 6;
constexpr uint32_t kVmRtBlocks = 2;

// Lays out the camera and the kernel file (kernelSource NULL: none), installs scaled pools and fills
// the heap pools, and points pocl's cache into the build tree.
inline void prepareCamera(zeltest::ScopedRoot &root, zeltest::ScaledSettings &pools, const char *kernelSource) {
    setenv("POCL_CACHE_DIR", (zeltest::binaryDir() + "/pocl-cache").c_str(), 0);
    ASSERT_TRUE(zeltest::copyBuiltCameraRoot(root.path(), "TK820"));
    root.makeDirs("/opt/zel/gpuTk820");
    // The camera root comes with the product kernel; the tests bring their own, or none.
    if (kernelSource != nullptr) {
        zeltest::writeFile(zelPath(kKernelFile), kernelSource);
    } else {
        unlink(zelPath(kKernelFile).c_str());
    }
    std::span<MempPoolDef> table = pools.editPools();
    table[tk820::MEMP_RGB].count = 5;
    table[tk820::MEMP_RAW].count = 5;
    table[tk820::MEMP_GPU_VM].count = kVmBlocks;
    table[tk820::MEMP_GPU_VM_RT].count = kVmRtBlocks;
    gpuMEMPrepareDestroy = 1;
    ASSERT_EQ(memp_init(), 0);
}

// The serial console as a FIFO the test reads; consoleDebug opens it on every line.
class ConsoleFifo {
public:
    explicit ConsoleFifo(zeltest::ScopedRoot &root) {
        root.makeDirs("/dev");
        const std::string path = zelPath("/dev/ttyAMA0");
        mkfifo(path.c_str(), 0600);
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~ConsoleFifo() { close(fd_); }
    // Everything written since the start.
    const std::string &text() {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
        return text_;
    }

private:
    int fd_ = -1;
    std::string text_;
};

}  // namespace gputest

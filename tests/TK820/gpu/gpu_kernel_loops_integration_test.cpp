// Whether pocl makes the reflectance's work-item loop vector code on the kernel libraries pocl ships
// for processors with AVX2 and with AVX-512, whichever this host has: each is asked for in a child
// process of this test (POCL_KERNELLIB_NAME, read once when pocl starts) with an empty kernel cache,
// and the child only compiles, so nothing runs that this host's processor may lack.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "kernel_loops.h"
#include "test_support.h"

using namespace zeltest;

namespace {

// The child: what pocl made of the loop of type ZEL_LOOP_TYPE, on one line.
TEST(GpuKernelLoopsChild, DISABLED_Report) {
    const char *type = std::getenv("ZEL_LOOP_TYPE");
    const char *cache = std::getenv("POCL_CACHE_DIR");
    ASSERT_TRUE(type != nullptr && cache != nullptr) << "run by GpuKernelLoops only";
    cl_platform_id platform;
    cl_device_id device;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_CPU, 1, &device, nullptr), CL_SUCCESS);
    cl_int err = 0;
    cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const std::string src = readFile(sourceDir() + "/TK820/gpu/HelloWorld_16bit_multi_V1.cl");
    const gpuref::LoopReport r = gpuref::kernelLoops(ctx, device, src, uint32_t(std::atoi(type)), cache);
    std::printf("\nLOOP %s: %s\n", gpuref::poclTarget(device).c_str(), r.said().c_str());
    clReleaseContext(ctx);
}

// The child's line for type on kernel library lib.
std::string loopOn(const std::string &lib, int type) {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "no /proc/self/exe";
    TempDir cache;
    const ToolResult r =
        runTool({"env", "POCL_KERNELLIB_NAME=" + lib, "POCL_VECTORIZER_REMARKS=1",
                 "POCL_CACHE_DIR=" + cache.path(), "ZEL_LOOP_TYPE=" + std::to_string(type), self,
                 "--gtest_filter=GpuKernelLoopsChild.DISABLED_Report", "--gtest_also_run_disabled_tests"},
                true);
    const size_t at = r.out.find("\nLOOP ");
    if (r.status != 0 || at == std::string::npos)
        return "child failed (" + std::to_string(r.status) + "):\n" + r.out;
    return r.out.substr(at + 6, r.out.find('\n', at + 6) - at - 6);
}

TEST(GpuKernelLoops, ReflectanceIsVectorCodeOnTheAvx2AndAvx512KernelLibraries) {
    const struct { const char *lib, *target; } libs[] = {{"avx2", "haswell"}, {"avx512", "skylake-avx512"}};
    for (const auto &l : libs) {
        const std::string got = loopOn(l.lib, 0);
        EXPECT_EQ(got.substr(0, got.find(", width")), std::string(l.target) + ": vector code")
            << "kernel library " << l.lib << ": " << got;
    }
}

}  // namespace

// The GPU runtime's set-up failures. The threads run for the life of their process, so each row runs
// in a process of its own: this binary again, with the row's disabled test alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Database/config.h"
#include "gpu_fixture.h"
#include "util/zel_clock.h"

using namespace zeltest;
using namespace gputest;
using namespace tk820;

namespace {

// Starts the runtime on device type `device` with the kernel source (NULL: no kernel file).
void start(ScopedRoot &root, ScaledSettings &pools, cl_device_type device, const char *kernel) {
    prepareCamera(root, pools, kernel);
    setGpuDeviceType(device);
    memset(&config, 0, sizeof config);
    ASSERT_EQ(QZ_VI_StartGpuThread(), 0);
}

// Set-up stopped early: the pool error every 5 s of the programs' clock, never ready, and the
// ordinary pools serve another thread all the while.
void expectNeverReady(const char *const *lines, cl_device_type device, const char *kernel) {
    ScopedRoot root;
    ScaledSettings pools(tk820Settings, 2);
    ASSERT_EQ(zelSetTimeScale(1000), 0);
    CaptureStdout capture;
    std::atomic<bool> stop{false};
    std::atomic<long> served{0};
    std::thread other([&] {
        while (!stop) {
            if (void *block = memp_malloc(MEMP_1K)) {
                memp_free(MEMP_1K, block);
                ++served;
            }
            // Now and then is enough to show the pools serve; a spinning thread would take a core
            // from the GPU thread for the whole wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // A failed check returns early: the worker is stopped and joined on every way out.
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Joiner() {
            stop = true;
            t.join();
        }
    } joiner{stop, other};
    start(root, pools, device, kernel);
    const std::string error = "gpu mempool error. check mem. want:6 now:0\n";
    ASSERT_TRUE(waitFor([&] { return countOf(capture.text(), error) >= 1; }));
    const long servedAtFirst = served;
    ASSERT_TRUE(waitFor([&] { return countOf(capture.text(), error) >= 3 && served > servedAtFirst; }));
    const std::string out = capture.text();
    size_t at = 0;
    for (const char *const *line = lines; *line != nullptr; ++line) {
        at = out.find(*line, at);
        EXPECT_NE(at, std::string::npos) << *line << " in\n" << out;
    }
    EXPECT_EQ(out.find("GPU kernel inti end"), std::string::npos);
    EXPECT_EQ(out.find("memp_init. size"), std::string::npos);
    EXPECT_EQ(cfgGet(config.gpuKernelStart), 0);
    EXPECT_EQ(cfgGet(config.gpuReady), 0);
    EXPECT_EQ(memp_malloc(MEMP_GPU_VM), nullptr);
}

// A kernel that fails to build or to be created: the error line, and set-up goes on to ready.
void expectReadyAfter(const char *line, const char *kernel) {
    ScopedRoot root;
    ScaledSettings pools(tk820Settings, 2);
    CaptureStdout capture;
    start(root, pools, CL_DEVICE_TYPE_CPU, kernel);
    ASSERT_TRUE(waitFor([] { return cfgGet(config.gpuReady) == 1; }, std::chrono::minutes(5)));
    const std::string out = capture.text();
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "GPU kernel inti end 0\n"), 2u);
    EXPECT_NE(out.find("memp_init. size 31457280 num 2\n"), std::string::npos);
}

const char *const kNoDevice[] = {"CreateContext error!", nullptr};
const char *const kNoFile[] = {"open kernel file error!", "CreateProgram error!", nullptr};

constexpr const char *kBroken = "__kernel void kernel_KZ(__global uint *type) { this does not compile }\n";
constexpr const char *kOtherName = "__kernel void kernel_other(__global uint *type) { type[0] = 1; }\n";

TEST(GpuRuntimeFailureRow, DISABLED_NoDevice) { expectNeverReady(kNoDevice, CL_DEVICE_TYPE_GPU, kTestKernel); }
TEST(GpuRuntimeFailureRow, DISABLED_KernelFileMissing) { expectNeverReady(kNoFile, CL_DEVICE_TYPE_CPU, nullptr); }
TEST(GpuRuntimeFailureRow, DISABLED_KernelDoesNotBuild) {
    expectReadyAfter("clBuildProgram error! errNum = -11\n", kBroken);
}
TEST(GpuRuntimeFailureRow, DISABLED_NoKernelKZ) { expectReadyAfter("clCreateKernel errNum = -46\n", kOtherName); }

TEST(GpuRuntimeFailure, EachRowInItsOwnProcess) {
    for (const char *row : {"NoDevice", "KernelFileMissing", "KernelDoesNotBuild", "NoKernelKZ"}) {
        SCOPED_TRACE(row);
        // The outcome is read from gtest's own report: the GPU thread goes on printing its lines to
        // standard output after the row, in between the words of gtest's summary.
        const zeltest::TempDir dir;
        const std::string report = dir / "report.json";
        const ToolResult r = runTool({"/proc/self/exe", std::string("--gtest_filter=GpuRuntimeFailureRow.DISABLED_") + row,
                                      "--gtest_also_run_disabled_tests", "--gtest_output=json:" + report});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string json = zeltest::readFile(report);
        EXPECT_NE(json.find("\"tests\": 1,"), std::string::npos) << json;
        EXPECT_NE(json.find("\"failures\": 0,"), std::string::npos) << json;
    }
}

}  // namespace

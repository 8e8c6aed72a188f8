// Frame sets through the GPU runtime on the host's OpenCL device, post to result, on the shared-
// virtual-memory path and on the raw-pool upload path, with the time of the uploads, the kernel and
// the read-back per run; the same per-pixel work done by OpenCV on the CPU for reference; and the time
// of one kernel switch, from the request to the barrier lowered. Run by hand:
//     build/bench/tk820_gpu/tk820_gpu_bench [--runs N]
// The kernel is a small one of this benchmark's (raw band 1 plus band 5 plus the type, per sample).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "Database/config.h"
#include "gpu/gpu_runtime.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

extern char **environ;

using namespace tk820;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSamples = 2048 * 1536;

constexpr const char *kKernel = R"CL(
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

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Per run, written by the GPU thread.
struct Times {
    double upload, kernel, readBack;
};
Times last;
std::atomic<int> runsDone{0};

// Runs on the GPU thread once per posted frame set. The SVM path hands the five raw blocks to the
// kernel as pointers, so its upload time covers only setting arguments. The raw-pool path copies
// each band into the runtime's buffers first and reads the result back afterwards.
void *benchAlgo(MsgBoxMsgInfo *msg) {
    cl_command_queue q = gpuKernelObj.commandQueue;
    cl_kernel k = gpuKernelObj.kernel;
    Times t{};
    void *ret = nullptr;
    const bool svm = msg->gpuRawMemType == MEMP_GPU_VM;
    auto start = Clock::now();
    if (svm) {
        ret = memp_malloc(MEMP_GPU_VM_RT);
        // The five raw arguments are consecutive, so band b of the message goes to argument
        // GPU_PARAM_RAW_CH1 + b.
        for (cl_uint b = 0; b < 5; ++b) clSetKernelArgSVMPointer(k, GPU_PARAM_RAW_CH1 + b, msg->vipipe[b].Raw);
        clSetKernelArgSVMPointer(k, GPU_PARAM_RET_POOL, ret);
    } else {
        ret = memp_malloc(MEMP_GPU_RT);
        for (cl_uint b = 0; b < 5; ++b) {
            // The write is blocking (CL_TRUE), so the upload time includes the copy itself and not
            // just the enqueue.
            clEnqueueWriteBuffer(q, gpuKernelObj.memObjects[GPU_PARAM_RAW_CH1 + b], CL_TRUE, 0, GPU_RAW_SIZE,
                                 msg->vipipe[b].Raw, 0, nullptr, nullptr);
            clSetKernelArg(k, GPU_PARAM_RAW_CH1 + b, sizeof(cl_mem), &gpuKernelObj.memObjects[GPU_PARAM_RAW_CH1 + b]);
        }
        clSetKernelArg(k, GPU_PARAM_RET_POOL, sizeof(cl_mem), &gpuKernelObj.memObjects[GPU_PARAM_RET_POOL]);
    }
    t.upload = since(start);
    start = Clock::now();
    size_t global = kSamples;
    // One work-item per sample with no local size, so the OpenCL implementation picks the
    // work-group size.
    clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
    // clFinish makes the kernel time cover execution rather than the enqueue alone.
    clFinish(q);
    t.kernel = since(start);
    start = Clock::now();
    // On the SVM path the kernel wrote straight into ret, so there is nothing to read back and
    // readBack comes out near zero. The raw-pool path reads kSamples * 2 = 6,291,456 bytes.
    if (!svm && ret != nullptr)
        clEnqueueReadBuffer(q, gpuKernelObj.memObjects[GPU_PARAM_RET_POOL], CL_TRUE, 0, kSamples * 2, ret, 0, nullptr,
                            nullptr);
    t.readBack = since(start);
    // Records which pool ret came from, so that memp_free returns it to the same pool.
    msg->gpuResultMemType = svm ? MEMP_GPU_VM_RT : MEMP_GPU_RT;
    last = t;
    // The result goes no further here: the benchmark is its consumer.
    memp_free(static_cast<int>(msg->gpuResultMemType), ret);
    // Incremented only after last is written, so the main thread reads a complete Times once it
    // sees the count rise.
    ++runsDone;
    return nullptr;
}

int benchInit(gpuKernelAlgoInfo *) { return 0; }

// Both descriptors run the same benchAlgo and differ only by name. The switch therefore measures
// the handover, not any change in the work.
gpuKernelAlgoInfo benchDescriptor = {nullptr, 1, "BENCH", benchAlgo, benchInit, nullptr};
gpuKernelAlgoInfo switchDescriptor = {nullptr, 1, "SWITCH", benchAlgo, benchInit, nullptr};  // NDVI

// Polls every 200 µs with no time-out: if pred never becomes true, the benchmark hangs.
void waitUntil(const std::function<bool()> &pred) {
    while (!pred()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Spawns args[0] with its stdout on /dev/null and waits for it. Returns the exit status, or -1
// when the spawn fails or the child ends by a signal.
int run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            printf("usage: %s [--runs N]\n", argv[0]);
            return 0;
        } else if (a == "--runs" && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            runs = atoi(argv[++i]);
        } else {
            fprintf(stderr, "tk820_gpu_bench: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    char tmpl[] = "/tmp/tk820gpubench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    if (run({ZEL_BENCH_SOURCE_DIR "/tools/camera_root/camera_root.py", root, "TK820"}) != 0) {
        fprintf(stderr, "tk820_gpu_bench: the camera-root builder failed for %s\n", root.c_str());
        return 1;
    }
    // ZEL_ROOT is set only after the builder has finished. POCL_CACHE_DIR is set with overwrite 0,
    // so a cache directory already in the environment is kept.
    setenv("ZEL_ROOT", root.c_str(), 1);
    setenv("POCL_CACHE_DIR", ZEL_BENCH_BINARY_DIR "/pocl-cache", 0);
    std::filesystem::create_directories(root + "/opt/zel/gpuTk820");
    std::ofstream(root + "/opt/zel/gpuTk820/HelloWorld_16bit_multi_V1.cl") << kKernel;

    // The pool table with the block counts one frame set at a time needs; the sizes stay.
    std::vector<MempPoolDef> pools(tk820Settings.memp->pools, tk820Settings.memp->pools + MEMP_MAX);
    // Every pool gets one block, and the two raw pools get five, one per band. Only one frame set
    // can be in flight, and each run waits for its blocks to come free.
    for (MempPoolDef &p : pools) p.count = 1;
    pools[MEMP_RAW].count = 5;
    pools[MEMP_GPU_VM].count = 5;
    MempDef memp = *tk820Settings.memp;
    memp.pools = pools.data();
    // The copy points at the local pool table and must be in use before memp_init sizes the pools.
    ZelProgramSettings settings = tk820Settings;
    settings.memp = &memp;
    zelUseSettings(&settings);
    if (memp_init() != 0) return 1;

    // Every kernel slot gets benchDescriptor, so whichever type the runtime starts with runs
    // benchAlgo. The NDVI slot is the target of the later switch.
    for (gpuKernelAlgoInfo *&entry : gpuKernelAlgo) entry = &benchDescriptor;
    gpuKernelAlgo[GPU_KERNEL_NDVI] = &switchDescriptor;
    setGpuDeviceType(CL_DEVICE_TYPE_CPU);
    fflush(stdout);
    // stdout is flushed before the redirect so that pending output isn't lost to /dev/null. While
    // the GPU thread starts, its output goes to /dev/null, and stdout is flushed again before
    // being restored.
    const int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    QZ_VI_StartGpuThread();
    waitUntil([] { return cfgGet(config.gpuReady) == 1; });
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);

    for (int rawType : {MEMP_GPU_VM, MEMP_RAW}) {
        double total = 0, upload = 0, kernel = 0, readBack = 0;
        for (int r = 0; r < runs; ++r) {
            MsgBoxMsgInfo m{};
            m.streamProfile = DISPATCH_STREAM_VI_TO_GPU;
            m.vipipeRaw_Atomic = initMsgAtomicLock(DISPATCH_STREAM_VI_TO_GPU);
            m.gpuRawMemType = static_cast<uint32_t>(rawType);
            for (int b = 0; b < 5; ++b) {
                waitUntil([&] { return memp_getFreeNum(rawType) > 0; });
                m.vipipe[b].Raw = memp_malloc(rawType);
                // Each band gets the value r + b, so the inputs differ by band and by run; for
                // example, run 3, band 2 holds 5 everywhere.
                std::fill_n(static_cast<uint16_t *>(m.vipipe[b].Raw), kSamples, static_cast<uint16_t>(r + b));
            }
            // Read before posting, so that the wait below can only end on this run's increment.
            const int before = runsDone;
            const auto start = Clock::now();
            postViRawToGpu(&m);
            waitUntil([&] { return runsDone > before; });
            // The wall time spans the post, the queueing and all of benchAlgo, so it is at least
            // the sum of the three per-run times.
            total += since(start);
            upload += last.upload;
            kernel += last.kernel;
            readBack += last.readBack;
        }
        printf("%s path: %.1f frame sets/s; per run upload %.2f ms, kernel %.2f ms, read-back %.2f ms\n",
               rawType == MEMP_GPU_VM ? "SVM" : "MEMP_RAW", runs / total, 1e3 * upload / runs, 1e3 * kernel / runs,
               1e3 * readBack / runs);
        if (rawType == MEMP_GPU_VM) {
            // 1536 rows by 2048 columns gives the same 3,145,728 samples as the kernel, with bands
            // 1 and 5 set to the values 1 and 5.
            cv::Mat a(1536, 2048, CV_16U, cv::Scalar(1)), b(1536, 2048, CV_16U, cv::Scalar(5)), out;
            // Keeps the fastest CPU run; the starting 1e9 s is above any real time.
            double cpu = 1e9;
            for (int r = 0; r < runs; ++r) {
                const auto start = Clock::now();
                cv::add(a, b, out);
                // Adds the kernel type, as the kernel's type[0] term does; cv::add saturates at
                // 65535 for 16-bit data.
                cv::add(out, cv::Scalar(getgpuKernelType()), out);
                cpu = std::min(cpu, since(start));
            }
            // The ratio divides the mean kernel time on the SVM path by the fastest OpenCV run.
            printf("OpenCV on the CPU, the same work: %.2f ms; pocl kernel / OpenCV %.2f\n", 1e3 * cpu,
                   (kernel / runs) / cpu);
        }
    }

    const auto start = Clock::now();
    // current changes last, after the barrier is lowered.
    switchGpuKernel(GPU_KERNEL_NDVI);
    // The wait ends when the runtime's current descriptor becomes switchDescriptor.
    waitUntil([] { return gpuKernelObj.current == gpuKernelAlgo[GPU_KERNEL_NDVI]; });
    printf("kernel switch, request to barrier lowered: %.2f ms\n", 1e3 * since(start));
    std::filesystem::remove_all(root);
    return 0;
}

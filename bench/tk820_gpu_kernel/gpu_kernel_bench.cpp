// Every type of the GPU kernel file on one frame set, on pocl's CPU device, with the OpenCV reference
// and with the numpy reference (tools/gpu_reference): ms per frame set per type, frame sets per second,
// and the ratios pocl / OpenCV and pocl / numpy. Inputs are uploaded once, as the runtime does; a run
// is the NDRange to the end. "cpu ms" is the processor time of the process per pocl run: on a shared
// machine, where the wall time also holds the waits for other processes, it divided by the number of
// cores is what the run would take on cores of its own. It also says which processor pocl compiled
// for and, per type, whether the type's work-item loop became vector code (the first cause of a slow
// figure), from pocl's remarks on a build of its own.
#include <CL/cl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cv_reference.h"
#include "kernel_loops.h"

namespace {

constexpr int kW = 2048, kH = 1536;
constexpr size_t kPixels = size_t(kW) * kH;
const char *const kNames[12] = {"REF", "NDVI", "NDRE", "GNDVI", "NDWI", "EU", "BO", "CH1", "CH2", "CH3", "CH4", "CH5"};

// User and system time of the whole process (pocl's worker threads included), in ms.
double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec)) / 1e3;
}

[[noreturn]] void die(const std::string &what, cl_int err = 0) {
    std::fprintf(stderr, "tk820_gpu_kernel_bench: %s (%d)\n", what.c_str(), err);
    std::exit(1);
}
void check(cl_int err, const char *what) {
    if (err != CL_SUCCESS) die(what, err);
}

std::vector<float> para(int type) {
    std::vector<float> p;
    auto rec = [&](float num) {
        const float v[7] = {2.0f, 1.5f, 1.0f / 60000, 1.0f / 3000, 3840.0f, num, 1.2f};
        p.insert(p.end(), v, v + 7);
    };
    if (type >= 1 && type <= 4) {
        rec(1.1f), rec(0.9f);
        p.push_back(1.0f), p.push_back(-1.0f);
        return p;
    }
    for (int n = 0; n < 5; n++) rec(1.0f);
    if (type == 5 || type == 6) p.insert(p.end(), {-0.3f, 0.65f, -0.05f, 0.02f});
    return p;
}

template <typename T>
void save(const std::string &path, const std::vector<T> &v) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

// The reference's own time for type, from its --time line; -1 when it failed.
double referenceMs(const std::string &dir, int type) {
    const std::string cmd = "/usr/bin/python3 '" ZEL_BENCH_SOURCE_DIR "/tools/gpu_reference/gpu_reference.py' --time --type " +
                            std::to_string(type) + " --dir '" + dir + "'";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    double ms = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) std::sscanf(line, "compute ms %lf", &ms);
    return pclose(f) == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 5;
    int only = -1;
    std::string kernelFile = ZEL_BENCH_SOURCE_DIR "/TK820/gpu/HelloWorld_16bit_multi_V1.cl";
    bool reference = true;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("usage: tk820_gpu_kernel_bench [--runs N] [--type T] [--kernel FILE] [--no-reference]\n"
                        "Times every kernel type (or only type T, 0-11) on pocl's CPU device and with the\n"
                        "OpenCV reference (N runs each, default 5), and the numpy reference once per type;\n"
                        "prints ms per frame set, frame sets per second and the ratios pocl / OpenCV and\n"
                        "pocl / numpy. Run it under taskset to see the time on fewer cores. FILE: another\n"
                        "kernel file to time instead of the camera's. Also prints the processor pocl\n"
                        "compiled for and whether each type's loop became vector code; pocl compiles\n"
                        "anew in an empty cache of its own for that. POCL_KERNELLIB_NAME=avx2 (or sse2,\n"
                        "ssse3, sse41, avx, avx_f16c, avx512) has pocl compile for that kernel library and\n"
                        "its processor instead of this one's; the runs then need such a processor.\n");
            return 0;
        }
        if (a == "--runs" && i + 1 < argc && (runs = std::atoi(argv[++i])) > 0) continue;
        if (a == "--type" && i + 1 < argc) {
            char *end = nullptr;
            const long t = std::strtol(argv[++i], &end, 10);
            if (*end == '\0' && t >= 0 && t < 12) {
                only = int(t);
                continue;
            }
        }
        if (a == "--kernel" && i + 1 < argc) {
            kernelFile = argv[++i];
            continue;
        }
        if (a == "--no-reference") {
            reference = false;
            continue;
        }
        std::fprintf(stderr, "tk820_gpu_kernel_bench: bad argument %s (see --help)\n", a.c_str());
        return 2;
    }
    // pocl says what its vectoriser made of a loop only when it compiles: an empty cache, and its
    // remarks on, before the first OpenCL call.
    char cacheDir[] = "/tmp/tk820_gpu_kernel_bench-pocl-XXXXXX";
    if (mkdtemp(cacheDir) == nullptr) die("temporary pocl cache");
    setenv("POCL_CACHE_DIR", cacheDir, 1);
    setenv("POCL_VECTORIZER_REMARKS", "1", 1);
    cl_platform_id platform;
    cl_device_id device;
    cl_int err = clGetPlatformIDs(1, &platform, nullptr);
    check(err, "no OpenCL platform");
    check(clGetDeviceIDs(platform, CL_DEVICE_TYPE_CPU, 1, &device, nullptr), "no CPU device");
    cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    check(err, "context");
    cl_command_queue q = clCreateCommandQueueWithProperties(ctx, device, nullptr, &err);
    check(err, "queue");
    std::ifstream in(kernelFile);
    if (!in) die("cannot read " + kernelFile);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    const char *text = src.c_str();
    cl_program prog = clCreateProgramWithSource(ctx, 1, &text, nullptr, &err);
    check(err, "program");
    cl_int built = CL_SUCCESS;
    gpuref::caughtOutput([&] { built = clBuildProgram(prog, 1, &device, nullptr, nullptr, nullptr); });
    check(built, "build");
    cl_kernel k = clCreateKernel(prog, "kernel_KZ", &err);
    check(err, "kernel");

    // One frame set: varied DNs, a vignetting slope, maps shifted by a fraction of a pixel.
    std::vector<uint16_t> raw(kPixels);
    std::vector<float> am(kPixels), map(kPixels * 2);
    uint32_t s = 1;
    for (size_t i = 0; i < kPixels; i++) {
        s = s * 1664525u + 1013904223u;
        raw[i] = uint16_t(3840 + (s >> 18));
        am[i] = 0.8f + 0.4f * float(i % kW) / kW;
        map[2 * i] = float(i % kW) + 0.25f;
        map[2 * i + 1] = float(i / kW) + 0.5f;
    }
    std::vector<uint8_t> color(340 * 4);
    for (size_t j = 0; j < color.size(); j++) color[j] = uint8_t(j * 7);
    for (int n = 0; n < 5; n++) {
        cl_mem r = clCreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, kPixels * 2, raw.data(), &err);
        check(err, "raw buffer");
        cl_mem a = clCreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, kPixels * 4, am.data(), &err);
        check(err, "matrix buffer");
        cl_mem m = clCreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, kPixels * 8, map.data(), &err);
        check(err, "map buffer");
        clSetKernelArg(k, 1 + n, sizeof r, &r);
        clSetKernelArg(k, 6 + n, sizeof a, &a);
        clSetKernelArg(k, 11 + n, sizeof m, &m);
    }
    void *result = clSVMAlloc(ctx, CL_MEM_READ_WRITE, 0x1E00000, 0);
    if (result == nullptr) die("SVM result block");
    check(clSetKernelArgSVMPointer(k, 17, result), "result argument");
    cl_mem colorBuf = clCreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, color.size(), color.data(), &err);
    check(err, "colour buffer");
    check(clSetKernelArg(k, 18, sizeof colorBuf, &colorBuf), "colour argument");

    char dir[] = "/tmp/tk820_gpu_kernel_bench-XXXXXX";
    if (reference && mkdtemp(dir) == nullptr) die("temporary directory");
    if (reference) {
        for (int n = 1; n <= 5; n++) {
            save(std::string(dir) + "/raw" + std::to_string(n) + ".u16", raw);
            save(std::string(dir) + "/am" + std::to_string(n) + ".f32", am);
            save(std::string(dir) + "/map" + std::to_string(n) + ".f32", map);
        }
        save(std::string(dir) + "/color.u8", color);
    }

    gpuref::CvInputs cvIn;
    for (int n = 0; n < 5; n++) cvIn.raw[n] = raw.data(), cvIn.am[n] = am.data(), cvIn.map[n] = map.data();
    cvIn.color = color.data();
    cvIn.colorBytes = color.size();
    std::vector<uint8_t> cvOut, cvLoose;

    const char *lib = std::getenv("POCL_KERNELLIB_NAME");
    std::printf("pocl compiles for %s (%s)\n", gpuref::poclTarget(device).c_str(),
                lib != nullptr && *lib != '\0' ? (std::string("kernel library ") + lib + " by POCL_KERNELLIB_NAME").c_str()
                                                 : "this processor's choice");
    // The types that share code share a loop: the reflectance, the indices, EU and BO, the previews.
    auto group = [](int type) { return type == 0 ? 0 : type <= 4 ? 1 : type <= 6 ? 2 : 3; };
    std::string loops[4];
    std::printf("%-6s %10s %10s %10s %10s %8s %10s %8s  %s\n", "type", "pocl ms", "cpu ms", "sets/s", "OpenCV ms", "ratio",
                "numpy ms", "ratio", "loop");
    double totalCpu = 0, total = 0, totalCv = 0, totalRef = 0;
    for (int type = 0; type < 12; type++) {
        if (only >= 0 && type != only) continue;
        uint32_t t = uint32_t(type);
        std::vector<float> p = para(type);
        cl_mem tb = clCreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, 4, &t, &err);
        cl_mem pb = clCreateBuffer(ctx, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, p.size() * 4, p.data(), &err);
        clSetKernelArg(k, 0, sizeof tb, &tb);
        clSetKernelArg(k, 16, sizeof pb, &pb);
        const size_t global[2] = {size_t(kW), size_t(kH)};
        const size_t local[2] = {type >= 1 && type <= 4 ? 16u : 32u, 4u};
        cl_int warm = CL_SUCCESS;
        gpuref::caughtOutput([&] {
            warm = clEnqueueNDRangeKernel(q, k, 2, nullptr, global, local, 0, nullptr, nullptr);
            clFinish(q);
        });
        check(warm, "warm-up run");
        const double cpuStart = cpuMs();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; i++) check(clEnqueueNDRangeKernel(q, k, 2, nullptr, global, local, 0, nullptr, nullptr), "run");
        clFinish(q);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
        const double cpu = (cpuMs() - cpuStart) / runs;
        totalCpu += cpu;
        cvIn.para = p.data();
        cvIn.paraFloats = p.size();
        const auto cvStart = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; i++)
            if (!gpuref::cvReference(t, cvIn, cvOut, cvLoose)) die("OpenCV reference refused its inputs");
        const double cvMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cvStart).count() / runs;
        totalCv += cvMs;
        double ref = -1;
        if (reference) {
            save(std::string(dir) + "/para.f32", p);
            ref = referenceMs(dir, type);
        }
        std::string &loop = loops[group(type)];
        if (loop.empty()) loop = gpuref::kernelLoops(ctx, device, src, t, cacheDir).said();
        total += ms;
        totalRef += ref > 0 ? ref : 0;
        if (ref > 0)
            std::printf("%-6s %10.1f %10.1f %10.2f %10.1f %8.2f %10.1f %8.2f  %s\n", kNames[type], ms, cpu, 1000 / ms,
                        cvMs, ms / cvMs, ref, ms / ref, loop.c_str());
        else
            std::printf("%-6s %10.1f %10.1f %10.2f %10.1f %8.2f %10s %8s  %s\n", kNames[type], ms, cpu, 1000 / ms, cvMs,
                        ms / cvMs, "-", "-", loop.c_str());
        clReleaseMemObject(tb);
        clReleaseMemObject(pb);
    }
    if (only < 0)
        std::printf("all    %10.1f %10.1f %10.2f %10.1f %8.2f %10.1f %8.2f\n", total, totalCpu, 12000 / total, totalCv,
                    total / totalCv, totalRef, totalRef > 0 ? total / totalRef : 0.0);
    if (reference) std::filesystem::remove_all(dir);
    std::filesystem::remove_all(cacheDir);
    return 0;
}

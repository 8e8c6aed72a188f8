// Runs the kernel file on pocl's CPU device with the 19 arguments set as the GPU runtime sets them,
// and the numpy reference of tools/gpu_reference over the same inputs.
#pragma once

#include <CL/cl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "camera_root.h"
#include "cv_reference.h"
#include "test_support.h"

namespace kerneltest {

using namespace zeltest;

// The frame is kW x kH sensor pixels and the picture is kPW x kPH. Each byte count follows from
// these: a raw band is kPixels 16-bit samples (0x600000), a matrix is kPixels floats (0xC00000),
// and a map is two floats per pixel (0x1800000). The result area holds five 16-bit planes
// (0x1E00000, 31457280). kPictureBytes is 1920 x 1080 x 1.5: full-size luma followed by
// half-height interleaved chroma.
constexpr int kW = 2048, kH = 1536, kPW = 1920, kPH = 1080;
constexpr size_t kPixels = size_t(kW) * kH;
constexpr size_t kRawBytes = 0x600000, kAmBytes = 0xC00000, kMapBytes = 0x1800000, kRetBytes = 0x1E00000;
constexpr size_t kPictureBytes = 3110400;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// One parameter record of a band: time, gain, greyboardreflect, avgLValueInverse, blacklevel, numerator, threshold.
struct Rec {
    // Only three of the seven slots vary. put() writes time, gain, avgLValueInverse and threshold
    // as 1, grey at slot 2, black at slot 4 and num at slot 5. p must already hold at + 7 floats,
    // because memcpy does not grow it.
    float grey = 1, black = 0, num = 1;
    void put(std::vector<float> &p, size_t at) const {
        const float v[7] = {1, 1, grey, 1, black, num, 1};
        std::memcpy(&p[at], v, sizeof v);
    }
};

// The kernel's inputs; an empty am or map is all 1.0 or the identity map.
struct Inputs {
    // Each band holds kPixels samples, zeroed by the constructor, and run() copies exactly
    // kRawBytes of each.
    std::vector<uint16_t> raw[5];
    std::vector<float> am[5];
    std::vector<float> map[5];
    std::vector<float> para;
    // When color is empty, run() passes four zero bytes in its place.
    std::vector<uint8_t> color;  // RGBX items
    Inputs() {
        for (auto &r : raw) r.assign(kPixels, 0);
    }
};

// Pairs (x, y) interleaved per pixel, so each pixel samples itself; for example i = 2049 gives (1,
// 1). The vector is built once, on first use.
inline const std::vector<float> &identityMap() {
    static const std::vector<float> m = [] {
        std::vector<float> v(kPixels * 2);
        for (size_t i = 0; i < kPixels; i++) {
            v[2 * i] = float(i % kW);
            v[2 * i + 1] = float(i / kW);
        }
        return v;
    }();
    return m;
}
// Built once and shared by every run whose am is empty.
inline const std::vector<float> &onesMatrix() {
    static const std::vector<float> m(kPixels, 1.0f);
    return m;
}

// Grey items: entry j < 200 has R = G = B = j, so a picture's luma names the entry; entries 200..339
// are zero, as no palette fills them.
inline std::vector<uint8_t> greyItems() {
    // 340 items of 4 bytes; the fourth byte is 255 for the grey items and 0 for the zero ones.
    std::vector<uint8_t> c(340 * 4, 0);
    for (int j = 0; j < 200; j++) {
        c[4 * j] = c[4 * j + 1] = c[4 * j + 2] = uint8_t(j);
        c[4 * j + 3] = 255;
    }
    return c;
}

// ASSERT_EQ returns from the enclosing function, so CL_OK works only in functions returning void.
// A failure stops that function at the failing call.
#define CL_OK(call)                                    \
    do {                                               \
        cl_int e_ = (call);                            \
        ASSERT_EQ(e_, CL_SUCCESS) << #call;            \
    } while (0)

// OpenCL on pocl's CPU device with the kernel and the runtime's 19 arguments.
class KernelRig {
public:
    // The last argument 0 leaves an existing POCL_CACHE_DIR as it is; otherwise compiled kernels
    // are cached under the build tree.
    void open() {
        setenv("POCL_CACHE_DIR", (binaryDir() + "/pocl-cache").c_str(), 0);
        cl_uint n = 0;
        CL_OK(clGetPlatformIDs(0, nullptr, &n));
        std::vector<cl_platform_id> platforms(n);
        CL_OK(clGetPlatformIDs(n, platforms.data(), nullptr));
        for (cl_platform_id p : platforms) {
            // device_ is reset after each platform that fails, so the check below sees nullptr
            // unless a later platform supplies a CPU device.
            if (clGetDeviceIDs(p, CL_DEVICE_TYPE_CPU, 1, &device_, nullptr) == CL_SUCCESS) break;
            device_ = nullptr;
        }
        ASSERT_NE(device_, nullptr) << "no OpenCL CPU device (pocl-opencl-icd)";
        cl_int err = 0;
        context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
        CL_OK(err);
        queue_ = clCreateCommandQueueWithProperties(context_, device_, nullptr, &err);
        CL_OK(err);
        // The kernel as the camera-root builder installs it.
        TempDir root;
        // The source is taken from a freshly built camera root and must match the tree's own file
        // byte for byte, so the rig tests what the builder installs.
        ToolResult built = buildCameraRoot(root.path(), "TK820");
        ASSERT_EQ(built.status, 0) << built.out;
        const std::string src = readFile(root / "opt/zel/gpuTk820/HelloWorld_16bit_multi_V1.cl");
        ASSERT_EQ(src, readFile(sourceDir() + "/TK820/gpu/HelloWorld_16bit_multi_V1.cl"));
        const char *text = src.c_str();
        program_ = clCreateProgramWithSource(context_, 1, &text, nullptr, &err);
        CL_OK(err);
        // On a build failure the log is fetched in two calls, first its length and then its text,
        // and the test fails with it.
        if (clBuildProgram(program_, 1, &device_, nullptr, nullptr, nullptr) != CL_SUCCESS) {
            size_t len = 0;
            clGetProgramBuildInfo(program_, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &len);
            std::string log(len, '\0');
            clGetProgramBuildInfo(program_, device_, CL_PROGRAM_BUILD_LOG, len, log.data(), nullptr);
            FAIL() << "kernel build failed:\n" << log;
        }
        kernel_ = clCreateKernel(program_, "kernel_KZ", &err);
        CL_OK(err);
        // The raw, matrix and map buffers are made once at their fixed sizes and rewritten by
        // every run.
        for (int n = 0; n < 5; n++) {
            raw_[n] = clCreateBuffer(context_, CL_MEM_READ_ONLY, kRawBytes, nullptr, &err);
            CL_OK(err);
            am_[n] = clCreateBuffer(context_, CL_MEM_READ_ONLY, kAmBytes, nullptr, &err);
            CL_OK(err);
            map_[n] = clCreateBuffer(context_, CL_MEM_READ_ONLY, kMapBytes, nullptr, &err);
            CL_OK(err);
        }
        ret_ = clCreateBuffer(context_, CL_MEM_READ_WRITE, kRetBytes, nullptr, &err);
        CL_OK(err);
    }

    // cl_mem handles that were never created are still nullptr and are skipped. Any SVM blocks
    // left over from an unfinished run are freed here.
    ~KernelRig() {
        for (cl_mem m : {raw_[0], raw_[1], raw_[2], raw_[3], raw_[4], am_[0], am_[1], am_[2], am_[3], am_[4], map_[0],
                         map_[1], map_[2], map_[3], map_[4], ret_, type_, para_, color_})
            if (m != nullptr) clReleaseMemObject(m);
        for (void *p : svm_) clSVMFree(context_, p);
        if (kernel_ != nullptr) clReleaseKernel(kernel_);
        if (program_ != nullptr) clReleaseProgram(program_);
        if (queue_ != nullptr) clReleaseCommandQueue(queue_);
        if (context_ != nullptr) clReleaseContext(context_);
    }

    // Sets the 19 arguments as the runtime does (raw bands and result as SVM blocks when svm), runs
    // type over gx x gy with the table's work-group, and returns the result area (30 MiB).
    void run(uint32_t type, const Inputs &in, int gx, int gy, bool svm, std::vector<uint8_t> &out) {
        // The type value, parameters and colour items are kept in members because their buffers
        // use CL_MEM_USE_HOST_PTR. The host memory must therefore stay alive while the kernel
        // reads it.
        cl_int err = 0;
        type_value_ = type;
        para_host_ = in.para;
        color_host_ = in.color.empty() ? std::vector<uint8_t>(4, 0) : in.color;
        // The previous run's three small buffers are released first, so every run creates them
        // again at its own sizes.
        for (cl_mem *m : {&type_, &para_, &color_})
            if (*m != nullptr) clReleaseMemObject(*m), *m = nullptr;
        type_ = clCreateBuffer(context_, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR, 4, &type_value_, &err);
        CL_OK(err);
        para_ = clCreateBuffer(context_, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR, para_host_.size() * 4,
                               para_host_.data(), &err);
        CL_OK(err);
        color_ = clCreateBuffer(context_, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR, color_host_.size(),
                                color_host_.data(), &err);
        CL_OK(err);
        // Argument layout: 0 is type, 1 to 5 the raw bands, 6 to 10 the matrices, 11 to 15 the
        // maps, 16 the parameters, 17 the result and 18 the colour items. That makes 19 arguments.
        CL_OK(clSetKernelArg(kernel_, 0, sizeof(cl_mem), &type_));
        for (int n = 0; n < 5; n++) {
            // An empty matrix or map picks the shared all-ones matrix or identity map.
            const std::vector<float> &am = in.am[n].empty() ? onesMatrix() : in.am[n];
            const std::vector<float> &map = in.map[n].empty() ? identityMap() : in.map[n];
            CL_OK(clEnqueueWriteBuffer(queue_, am_[n], CL_TRUE, 0, kAmBytes, am.data(), 0, nullptr, nullptr));
            CL_OK(clEnqueueWriteBuffer(queue_, map_[n], CL_TRUE, 0, kMapBytes, map.data(), 0, nullptr, nullptr));
            CL_OK(clSetKernelArg(kernel_, 6 + n, sizeof(cl_mem), &am_[n]));
            CL_OK(clSetKernelArg(kernel_, 11 + n, sizeof(cl_mem), &map_[n]));
            // With svm, each band gets a fresh SVM block per run, filled from the host copy. The
            // blocks are freed at the end of run().
            if (svm) {
                void *block = svmBlock(kRawBytes);
                ASSERT_NE(block, nullptr);
                std::memcpy(block, in.raw[n].data(), kRawBytes);
                CL_OK(clSetKernelArgSVMPointer(kernel_, 1 + n, block));
            } else {
                CL_OK(clEnqueueWriteBuffer(queue_, raw_[n], CL_TRUE, 0, kRawBytes, in.raw[n].data(), 0, nullptr,
                                           nullptr));
                CL_OK(clSetKernelArg(kernel_, 1 + n, sizeof(cl_mem), &raw_[n]));
            }
        }
        CL_OK(clSetKernelArg(kernel_, 16, sizeof(cl_mem), &para_));
        CL_OK(clSetKernelArg(kernel_, 18, sizeof(cl_mem), &color_));
        void *result = nullptr;
        if (svm) {
            result = svmBlock(kRetBytes);
            ASSERT_NE(result, nullptr);
            // The result starts zeroed in both paths, so bytes the kernel never writes read as 0.
            // expectMatchesReference relies on this past the picture.
            std::memset(result, 0, kRetBytes);
            CL_OK(clSetKernelArgSVMPointer(kernel_, 17, result));
        } else {
            const uint8_t zero = 0;
            CL_OK(clEnqueueFillBuffer(queue_, ret_, &zero, 1, 0, kRetBytes, 0, nullptr, nullptr));
            CL_OK(clSetKernelArg(kernel_, 17, sizeof(cl_mem), &ret_));
        }
        // Types 1 to 4 use 16 x 4 work-groups and the others 32 x 4. gx and gy are passed as
        // given, so for example 2048 x 1536 with type 0 makes 64 x 384 groups.
        const bool index = type >= 1 && type <= 4;
        const size_t global[2] = {size_t(gx), size_t(gy)};
        const size_t local[2] = {index ? 16u : 32u, 4u};
        const size_t offset[2] = {0, 0};
        CL_OK(clEnqueueNDRangeKernel(queue_, kernel_, 2, offset, global, local, 0, nullptr, nullptr));
        CL_OK(clFinish(queue_));
        // out is always kRetBytes long, even for picture types that fill only kPictureBytes of it.
        out.resize(kRetBytes);
        if (svm) {
            std::memcpy(out.data(), result, kRetBytes);
        } else {
            CL_OK(clEnqueueReadBuffer(queue_, ret_, CL_TRUE, 0, kRetBytes, out.data(), 0, nullptr, nullptr));
        }
        for (void *p : svm_) clSVMFree(context_, p);
        svm_.clear();
    }

private:
    // Every block allocated here is recorded in svm_ so that run() or the destructor frees it.
    // Alignment 0 asks for the default.
    void *svmBlock(size_t size) {
        void *p = clSVMAlloc(context_, CL_MEM_READ_WRITE, size, 0);
        if (p != nullptr) svm_.push_back(p);
        return p;
    }

    cl_device_id device_ = nullptr;
    cl_context context_ = nullptr;
    cl_command_queue queue_ = nullptr;
    cl_program program_ = nullptr;
    cl_kernel kernel_ = nullptr;
    cl_mem raw_[5]{}, am_[5]{}, map_[5]{}, ret_ = nullptr, type_ = nullptr, para_ = nullptr, color_ = nullptr;
    uint32_t type_value_ = 0;
    std::vector<float> para_host_;
    std::vector<uint8_t> color_host_;
    std::vector<void *> svm_;
};

// One rig per test binary: the program builds once.
inline KernelRig &rig() {
    // The lambda runs once, so the context is created and the program built only on the first
    // call. Every later test reuses the same buffers.
    static KernelRig *r = [] {
        auto *k = new KernelRig;
        k->open();
        return k;
    }();
    return *r;
}

template <typename T>
void writeVec(const std::string &path, const std::vector<T> &v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

// Runs the numpy reference over the same inputs; out.bin and, for pictures, loose.u8.
// The frames, matrices and maps of inputs written once for the reference, which reads them again
// for every type; the parameter block and the colour items are written with each run.
class ReferenceFrames {
public:
    // Raw bands are always written. A matrix or map file is written only when that input is
    // non-empty, so an absent file marks the empty case.
    explicit ReferenceFrames(const Inputs &in) {
        for (int n = 0; n < 5; n++) {
            writeVec(dir_ / ("raw" + std::to_string(n + 1) + ".u16"), in.raw[n]);
            if (!in.am[n].empty()) writeVec(dir_ / ("am" + std::to_string(n + 1) + ".f32"), in.am[n]);
            if (!in.map[n].empty()) writeVec(dir_ / ("map" + std::to_string(n + 1) + ".f32"), in.map[n]);
        }
    }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
};

// Runs the numpy reference over in (its frames as written in frames); out.bin and, for pictures, loose.u8.
inline void reference(uint32_t type, const Inputs &in, const ReferenceFrames &frames, int gx, int gy,
                      std::vector<uint8_t> &out, std::vector<uint8_t> &loose) {
    // The parameters and colour items are rewritten in the shared directory before each call. Type
    // 0 produces no loose.u8, so loose comes back empty for it.
    const TempDir &dir = frames.dir();
    writeVec(dir / "para.f32", in.para);
    writeVec(dir / "color.u8", in.color);
    ToolResult r = runTool({"/usr/bin/python3", sourceDir() + "/tools/gpu_reference/gpu_reference.py", "--type",
                            std::to_string(type), "--dir", dir.path(), "--global", std::to_string(gx),
                            std::to_string(gy)});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string o = readFile(dir / "out.bin");
    out.assign(o.begin(), o.end());
    const std::string l = type == 0 ? std::string() : readFile(dir / "loose.u8");
    loose.assign(l.begin(), l.end());
}

// The kernel's result against the OpenCV reference inside the window gx x gy: reflectance within one
// step, pictures exact apart from pixels on a slot or class boundary.
inline void expectMatchesCv(uint32_t type, const Inputs &in, int gx, int gy, const std::vector<uint8_t> &got) {
    // cv holds pointers into in, with nullptr for an empty matrix or map, so in must outlive
    // cvReference.
    gpuref::CvInputs cv;
    for (int n = 0; n < 5; n++) {
        cv.raw[n] = in.raw[n].data();
        cv.am[n] = in.am[n].empty() ? nullptr : in.am[n].data();
        cv.map[n] = in.map[n].empty() ? nullptr : in.map[n].data();
    }
    cv.para = in.para.data();
    cv.paraFloats = in.para.size();
    cv.color = in.color.data();
    cv.colorBytes = in.color.size();
    std::vector<uint8_t> want, loose;
    std::string why;
    ASSERT_TRUE(gpuref::cvReference(type, cv, want, loose, &why, gx, gy)) << why;
    size_t bad = 0;
    std::string first;
    // Type 0 compares all five planes, but only inside the gx x gy window, and allows a difference
    // of one step. The test bad++ == 0 records only the first mismatch.
    if (type == 0) {
        const auto *a = reinterpret_cast<const uint16_t *>(got.data());
        const auto *b = reinterpret_cast<const uint16_t *>(want.data());
        for (size_t n = 0; n < 5; n++)
            for (int y = 0; y < gy; y++)
                for (int x = 0; x < gx; x++) {
                    const size_t k = n * kPixels + size_t(y) * kW + x;
                    if (std::abs(int(a[k]) - int(b[k])) > 1 && bad++ == 0)
                        first = "plane " + std::to_string(n) + " (" + std::to_string(x) + ", " + std::to_string(y) +
                                "): kernel " + std::to_string(a[k]) + ", OpenCV " + std::to_string(b[k]);
                }
        EXPECT_EQ(bad, 0u) << "first at " << first;
        return;
    }
    // The window is clipped to the picture. Pixels whose loose byte is non-zero are skipped.
    for (int y = 0; y < std::min(gy, kPH); y++)
        for (int x = 0; x < std::min(gx, kPW); x++) {
            const size_t p = size_t(y) * kPW + x;
            if (loose[p] != 0) continue;
            std::vector<size_t> at{p};
            // Each even (x, y) also owns one chroma pair, in the row of its 2 x 2 block. For
            // example, (4, 6) checks luma byte 11524 and chroma bytes 2073600 + 3 x 1920 + 4 =
            // 2079364 and 2079365.
            if (x % 2 == 0 && y % 2 == 0) {
                const size_t c = size_t(kPW) * kPH + size_t(y / 2) * kPW + x;
                at.push_back(c);
                at.push_back(c + 1);
            }
            for (size_t k : at)
                if (got[k] != want[k] && bad++ == 0)
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") byte " + std::to_string(k) +
                            ": kernel " + std::to_string(got[k]) + ", OpenCV " + std::to_string(want[k]);
        }
    EXPECT_EQ(bad, 0u) << "type " << type << ", first at " << first;
}

// The kernel's result against the numpy reference, and inside the window against the OpenCV one:
// reflectance within one step, pictures exact apart from pixels on a slot or class boundary.
// frames: in's frames already written for the reference (null: written here).
inline void expectMatchesReference(uint32_t type, const Inputs &in, int gx, int gy, bool svm = false,
                                   const ReferenceFrames *frames = nullptr) {
    // Order of checks: the kernel run, the frames written if the caller gave none, the numpy
    // reference, the OpenCV window check, and then the full comparison with numpy.
    std::vector<uint8_t> got, want, loose;
    ASSERT_NO_FATAL_FAILURE(rig().run(type, in, gx, gy, svm, got));
    std::unique_ptr<ReferenceFrames> own;
    // own keeps frames written here alive until the function returns.
    if (frames == nullptr) frames = (own = std::make_unique<ReferenceFrames>(in)).get();
    ASSERT_NO_FATAL_FAILURE(reference(type, in, *frames, gx, gy, want, loose));
    ASSERT_NO_FATAL_FAILURE(expectMatchesCv(type, in, gx, gy, got));
    // A blank scene would agree with anything.
    std::vector<bool> seen(256);
    // Counts distinct byte values inside the window; at least 3 are required. For type 0 a row is
    // 2 x kW bytes, so this reads the low and high bytes of the first samples of plane 0.
    for (int y = 0; y < std::min(gy, kPH); y++)
        for (int x = 0; x < std::min(gx, kPW); x++) seen[got[size_t(y) * (type == 0 ? 2 * kW : kPW) + x]] = true;
    EXPECT_GE(std::count(seen.begin(), seen.end(), true), 3) << "type " << type << ": the scene shows too little";
    if (type == 0) {
        ASSERT_EQ(want.size(), kRetBytes);
        const auto *a = reinterpret_cast<const uint16_t *>(got.data());
        const auto *b = reinterpret_cast<const uint16_t *>(want.data());
        size_t bad = 0, first = 0;
        // Unlike the OpenCV check, this compares every sample of all five planes, not just the
        // window.
        for (size_t k = 0; k < kRetBytes / 2; k++)
            if (std::abs(int(a[k]) - int(b[k])) > 1 && bad++ == 0) first = k;
        EXPECT_EQ(bad, 0u) << "first at plane " << first / kPixels << " pixel " << first % kPixels << ": kernel "
                           << a[first] << ", reference " << b[first];
        return;
    }
    ASSERT_EQ(want.size(), kPictureBytes);
    ASSERT_EQ(loose.size(), size_t(kPW) * kPH);
    size_t bad = 0, looseCount = 0;
    std::string first;
    // Walks the whole picture with the same skipping of loose pixels and chroma pairs as the
    // OpenCV check.
    for (int y = 0; y < kPH; y++)
        for (int x = 0; x < kPW; x++) {
            const size_t p = size_t(y) * kPW + x;
            if (loose[p] != 0) {
                looseCount++;
                continue;
            }
            std::vector<size_t> at{p};
            if (x % 2 == 0 && y % 2 == 0) {
                const size_t c = size_t(kPW) * kPH + size_t(y / 2) * kPW + x;
                at.push_back(c);
                at.push_back(c + 1);
            }
            for (size_t k : at)
                if (got[k] != want[k] && bad++ == 0)
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") byte " + std::to_string(k) +
                            ": kernel " + std::to_string(got[k]) + ", reference " + std::to_string(want[k]);
        }
    EXPECT_EQ(bad, 0u) << "type " << type << ", first at " << first;
    // Fewer than 1% of pixels, 20736, may be loose; with more than that the exact match proves
    // little.
    EXPECT_LT(looseCount, size_t(kPW) * kPH / 100) << "too many boundary pixels to say anything";
    // The picture types must leave every byte past kPictureBytes at the zero that run() wrote.
    EXPECT_TRUE(std::all_of(got.begin() + kPictureBytes, got.end(), [](uint8_t b) { return b == 0; }))
        << "a picture type wrote past the 3,110,400-byte picture";
}


// The builder's registration map of band n as the program hands it to the GPU: the doubles as floats.
inline std::vector<float> builtMap(int n) {
    // The file is an 8-byte header followed by kPixels x 2 doubles, 16 bytes per pixel. Any other
    // size returns an empty vector, which run() would treat as the identity map, so callers must
    // check for it.
    const std::string file = readFile(tk820BuiltMap(n));
    std::vector<float> m(kPixels * 2);
    if (file.size() != 8 + kPixels * 16) return {};
    for (size_t k = 0; k < m.size(); k++) {
        double d;
        // memcpy reads each double from an offset only 8-byte aligned relative to the buffer
        // start, without casting the pointer. Each value is then narrowed to float.
        std::memcpy(&d, file.data() + 8 + 8 * k, 8);
        m[k] = float(d);
    }
    return m;
}


}  // namespace kerneltest

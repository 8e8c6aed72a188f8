// The eight GPU algorithms' host side on pocl's CPU device, every OpenCL call they make seen through
// the recording layer of cl_recorder.h: bindings of the raw bands and the result, parameter blocks,
// refreshes with their pauses (on the stepped clock), read-backs, colour items, display ranges,
// presets, and a failed run giving its block back. The kernel here only reports what it was handed;
// the kernel file's formulas are tested in gpu_kernel_integration_test.
#include "gpu/gpu_algo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Database/config.h"
#include "Hisilicon/qz_rgn.h"
#include "cl_recorder.h"
#include "gpu/calibration.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "thread_apis/msgbox.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"

using namespace zeltest;
using namespace tk820;
using clrec::Call;

namespace {

// Work item (0, 0) writes what it was handed: the type, the first sample of each raw band, the
// first 16 floats of the parameter block and the first colour item.
constexpr const char *kReportKernel = R"CL(
__kernel void kernel_KZ(__global const uint *type,
                        __global const ushort *raw1, __global const ushort *raw2, __global const ushort *raw3,
                        __global const ushort *raw4, __global const ushort *raw5,
                        __global const float *am1, __global const float *am2, __global const float *am3,
                        __global const float *am4, __global const float *am5,
                        __global const float *map1, __global const float *map2, __global const float *map3,
                        __global const float *map4, __global const float *map5,
                        __global const float *para, __global uint *ret, __global const uint *color)
{
    if (get_global_id(0) != 0 || get_global_id(1) != 0) return;
    ret[0] = type[0];
    ret[1] = raw1[0];
    ret[2] = raw2[0];
    ret[3] = raw3[0];
    ret[4] = raw4[0];
    ret[5] = raw5[0];
    for (int k = 0; k < 16; k++) ret[6 + k] = as_uint(para[k]);
    ret[22] = color[0];
}
)CL";

// Tests the host side of the GPU algorithms on a CPU OpenCL device, checking what they hand to the
// device through the cl_recorder journal. SetUpTestSuite builds the shared state once for the
// whole process: the memory pools, the context and queue, the reporting kernel, one buffer bound
// to each argument, the colour bars and the calibration globals. SetUp clears the failure
// switches, the journal and the OSD box. runAlgo runs one algorithm on its own thread under a
// stepped clock and returns its result block, its printed output, its pause and its calls. Each
// test then checks the bindings, writes, reads, pauses, parameter fields or colour items against
// the tables here.
constexpr int kRecFloats = 7;
// Read-back size expected for the index types. Non-index types read back GPU_RET_SIZE instead.
constexpr size_t kPictureBytes = 3110400;

// Expectations for one algorithm type. Band numbers start at 1 so that they equal the kernel
// argument indices raw1 to raw5. block is the parameter block size in bytes, and workGroup is the
// expected local size in dimension 0.
struct Row {
    const char *name;
    std::vector<int> bands;  // from 1
    size_t block;
    size_t workGroup;
    bool index;  // one of the six index pictures
};
// One row per type in type order. Entries 7 to 11 all share the name RAW_Preview and use all five
// bands.
const Row kRows[GPU_KERNEL_TYPE_NUM] = {
    {"REF", {1, 2, 3, 4, 5}, 140, 32, false},         {"NDVI", {3, 5}, 64, 16, true},
    {"NDRE", {4, 5}, 64, 16, true},                   {"GNDVI", {2, 5}, 64, 16, true},
    {"NDWI", {2, 5}, 64, 16, true},                   {"EU Index", {1, 2, 3, 4, 5}, 156, 32, true},
    {"BO Index", {1, 2, 3, 4, 5}, 156, 32, true},     {"RAW_Preview", {1, 2, 3, 4, 5}, 140, 32, false},
    {"RAW_Preview", {1, 2, 3, 4, 5}, 140, 32, false}, {"RAW_Preview", {1, 2, 3, 4, 5}, 140, 32, false},
    {"RAW_Preview", {1, 2, 3, 4, 5}, 140, 32, false}, {"RAW_Preview", {1, 2, 3, 4, 5}, 140, 32, false},
};

// Colour bars whose pixels name their row: R = row / 256, G = row % 256, B tells the bars apart.
std::vector<gpuColor> bar(uint8_t tag) {
    // Every pixel of a row carries that row's number, so rowColour can show which bar row a colour
    // item was taken from.
    std::vector<gpuColor> b(COLOR_BAR_WIDTH * COLOR_BAR_HEIGHT);
    for (uint32_t row = 0; row < COLOR_BAR_HEIGHT; ++row)
        for (uint32_t x = 0; x < COLOR_BAR_WIDTH; ++x)
            b[row * COLOR_BAR_WIDTH + x] = {uint8_t(row / 256), uint8_t(row % 256), tag, 255};
    return b;
}
// These are built before SetUpTestSuite and handed to the program's bar pointers. The tags 200,
// 100 and 50 tell the three bars apart.
std::vector<gpuColor> barGR = bar(200), barBR = bar(100), barRiver = bar(50);

bool sameColour(gpuColor a, gpuColor b) { return memcmp(&a, &b, sizeof a) == 0; }
// Takes the row's first pixel, which by bar() encodes the row number in R and G.
gpuColor rowColour(const std::vector<gpuColor> &b, uint32_t row) { return b[row * COLOR_BAR_WIDTH]; }
// A bar pixel has its tag in B, so an item with all three channels equal and at least 150 is taken
// to be a grey entry.
bool isGrey(gpuColor c) { return c.R == c.G && c.G == c.B && c.B >= 150; }

// Floats are compared by bit pattern so that any difference in rounding fails the test. memcpy
// reads the bits without breaking aliasing rules.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The OpenCL state the runtime's set-up would leave, made here with the reporting kernel.
struct Gpu {
    ScopedRoot root;
    ScaledSettings pools{tk820Settings, 2};
    uint32_t startType = 0;
    gpuAlgoArgs startBlock[19]{};
};
// Created once and never deleted, so the buffers' host memory stays valid for the rest of the
// process.
Gpu *gpu = nullptr;

class GpuAlgo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Guards against repeated suite set-up, because the OpenCL objects and pools are made once
        // per process.
        if (gpu != nullptr) return;
        gpu = new Gpu;
        // Passing 0 as the overwrite flag keeps a cache directory the caller already set.
        setenv("POCL_CACHE_DIR", (binaryDir() + "/pocl-cache").c_str(), 0);
        std::span<MempPoolDef> table = gpu->pools.editPools();
        // The counts are edited before memp_init so that they decide the pool sizes. The VM_RT and
        // RT counts are small so tests can drain them.
        table[MEMP_RAW].count = 5;
        table[MEMP_1M].count = 5;  // a frame set from a pool the GPU does not read
        table[MEMP_GPU_RT].count = 2;
        table[MEMP_GPU_VM].count = 5;
        table[MEMP_GPU_VM_RT].count = 2;
        gpuMEMPrepareDestroy = 1;
        ASSERT_EQ(memp_init(), 0);

        cl_platform_id platform = nullptr;
        ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
        cl_device_id device = nullptr;
        ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_CPU, 1, &device, nullptr), CL_SUCCESS)
            << "no OpenCL CPU device (pocl-opencl-icd)";
        cl_int err = 0;
        gpuKernelObj.context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        gpuKernelObj.commandQueue = clCreateCommandQueueWithProperties(gpuKernelObj.context, device, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        const char *text = kReportKernel;
        gpuKernelObj.program = clCreateProgramWithSource(gpuKernelObj.context, 1, &text, nullptr, &err);
        ASSERT_EQ(clBuildProgram(gpuKernelObj.program, 1, &device, nullptr, nullptr, nullptr), CL_SUCCESS);
        gpuKernelObj.kernel = clCreateKernel(gpuKernelObj.program, "kernel_KZ", &err);
        ASSERT_EQ(err, CL_SUCCESS);
        gpuKernelObj.device = device;

        cl_context ctx = gpuKernelObj.context;
        cl_mem *mem = gpuKernelObj.memObjects;
        // These buffers use the given host memory as their storage.
        const cl_mem_flags ro = CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR;
        mem[GPU_PARAM_KERNEL_TYPE] = clCreateBuffer(ctx, ro, 4, &gpu->startType, nullptr);
        for (int b = 0; b < 5; ++b) {
            mem[GPU_PARAM_RAW_CH1 + b] = clCreateBuffer(ctx, CL_MEM_READ_ONLY, GPU_RAW_SIZE, nullptr, nullptr);
            // The reporting kernel reads no matrix or map.
            mem[GPU_PARAM_AMATRIX_CH1 + b] = clCreateBuffer(ctx, CL_MEM_READ_ONLY, 4, nullptr, nullptr);
            mem[GPU_PARAM_BAND_A + b] = clCreateBuffer(ctx, CL_MEM_READ_ONLY, 4, nullptr, nullptr);
        }
        // The parameter block buffer has room for 19 gpuAlgoArgs records. Each row's block size in
        // kRows is what the algorithms write into it.
        mem[GPU_PARAM_CALIPARA] = clCreateBuffer(ctx, ro, sizeof gpu->startBlock, gpu->startBlock, nullptr);
        mem[GPU_PARAM_RET_POOL] = clCreateBuffer(ctx, CL_MEM_READ_WRITE, GPU_RET_SIZE, nullptr, nullptr);
        mem[GPU_PARAM_COLOR] = clCreateBuffer(ctx, ro, sizeof gpuColorNouse, gpuColorNouse, nullptr);
        // Binds every argument once, as the runtime's set-up would. SetUp's take() drops these
        // calls from the journal.
        for (cl_uint i = 0; i < GPU_PARAM_NUM; ++i) {
            ASSERT_NE(mem[i], nullptr);
            ASSERT_EQ(clSetKernelArg(gpuKernelObj.kernel, i, sizeof(cl_mem), &mem[i]), CL_SUCCESS);
        }
        gpuKernelObj.gpuColorItem = gpuColorBuf;
        gpuKernelObj.ColorDesc = gpuColorBufDesc;
        gpuKernelObj.gpuKernelAlgo = gpuKernelAlgo;
        // Every algorithm entry shares the one kernel object, so the buffers and bindings persist
        // from one type's run to the next.
        for (gpuKernelAlgoInfo *entry : gpuKernelAlgo) entry->obj = &gpuKernelObj;
        gpuColorRaw_G_R = barGR.data();
        gpuColorRaw_B_R = barBR.data();
        gpuColorRaw_River = barRiver.data();
        // The palette work areas loadConfig allocates.
        ColorItemCache = new gpuColor[COLOR_ITEM_CACHE_ENTRIES];
        ColorItemIdxCache = new int[COLOR_ITEM_IDX_CACHE_ENTRIES];
        for (int b = 0; b < 5; ++b) {
            stBand[b].c1 = 0.5;
            stBand[b].c2 = 1.0;
            stBand[b].DN_dark = 64;
            // Defaults that GreyBoardFieldsAtTheRefresh changes and then restores.
            greyboardPara[b] = {0.5f, 1000.0f};
        }
        // The OSD thread's box, read by the test in its place.
        ASSERT_EQ(createMsgBox(&threadOSDMsgBoxHandle), 1);
        CaptureStdout quiet;
        // Needs the context and queue created above. Its output is captured so the test log stays
        // quiet.
        ASSERT_EQ(mempGpuVM_init(gpuKernelObj.context, gpuKernelObj.commandQueue), 0);
    }

    void SetUp() override {
        // Reset here as well, so a test that stopped early with a switch set cannot make later
        // tests fail.
        clrec::failNDRange = CL_SUCCESS;
        clrec::failRead = CL_SUCCESS;
        // Drops calls journaled between tests, and the OSD drain discards stale label orders.
        clrec::take();
        osdOrders();
    }

public:
    // The types whose label the OSD was asked to show since the last call.
    static std::vector<uint32_t> osdOrders() {
        std::vector<uint32_t> types;
        MsgBoxOSDMsgInfo order;
        // Uses a timeout of 0, so it stops as soon as the box holds no full message.
        while (fetchMsgByWait(&threadOSDMsgBoxHandle, &order, sizeof order, 0) == static_cast<int>(sizeof order)) {
            EXPECT_EQ(order.msg_type, OSD_EVT);
            EXPECT_EQ(order.evt, 3u) << "a label order";
            types.push_back(order.data);
        }
        return types;
    }
};

// A frame set whose band b (from 0) starts with sample base + b, time and gain per band.
MsgBoxMsgInfo frameSet(int rawType, uint16_t base, uint32_t type) {
    MsgBoxMsgInfo m{};
    m.gpuRawMemType = static_cast<uint32_t>(rawType);
    m.gpuResultType = type;
    for (int b = 0; b < 5; ++b) {
        m.vipipe[b].Raw = memp_malloc(rawType);
        EXPECT_NE(m.vipipe[b].Raw, nullptr);
        // Only the first sample of each band is set, and it is the sample the reporting kernel
        // echoes. Example: base 1000 gives bands 1 to 5 the samples 1000 to 1004.
        if (m.vipipe[b].Raw != nullptr) static_cast<uint16_t *>(m.vipipe[b].Raw)[0] = static_cast<uint16_t>(base + b);
        m.vipipe[b].time = 2.0 + b;
        m.vipipe[b].gain = 1.5;
    }
    return m;
}

void releaseRaw(MsgBoxMsgInfo &m) {
    // Frees each band's block to the pool named in gpuRawMemType.
    for (_ViPipe &p : m.vipipe) memp_free(static_cast<int>(m.gpuRawMemType), p.Raw);
}

struct Ran {
    void *result;
    uint64_t pausedMs;  // the programs' clock spent asleep
    std::string out;
    std::vector<Call> calls;
};

// Runs type's algorithm on a thread of its own over the stepped clock, stepping 1 ms whenever it
// sleeps: the clock's advance is exactly the pause it asked for, however slow the host.
Ran runAlgo(uint32_t type, MsgBoxMsgInfo &m) {
    Ran r{};
    // Clears the journal, so r.calls holds only this run's calls.
    clrec::take();
    CaptureStdout capture;
    {
        zeltest::SteppedClock stepped;
        const uint64_t start = zelClockMs();
        std::atomic<bool> done{false};
        std::thread t([&] {
            r.result = gpuKernelAlgo[type]->algo(&m);
            done = true;
        });
        // The clock advances only while the algorithm thread is asleep on it, so pausedMs counts
        // only the pauses it asked for.
        while (!done) {
            if (zelClockSleepersWaiting() > 0) {
                zelClockStep(1000);
            } else {
                std::this_thread::yield();
            }
        }
        t.join();
        r.pausedMs = zelClockMs() - start;
    }
    // Read after the stepped clock's scope has closed. The capture started before the thread did,
    // so all of the run's output is included.
    r.out = capture.text();
    r.calls = clrec::take();
    return r;
}

// Keeps the journal order, so back() is the latest call of that kind.
std::vector<Call> only(const std::vector<Call> &calls, Call::Op op) {
    std::vector<Call> out;
    for (const Call &c : calls)
        if (c.op == op) out.push_back(c);
    return out;
}

// Repeated bindings of one index collapse into one entry, so the set shows which arguments were
// bound, not how many times.
std::set<cl_uint> argsSet(const std::vector<Call> &calls, Call::Op op = Call::SetArg) {
    std::set<cl_uint> s;
    for (const Call &c : only(calls, op)) s.insert(c.index);
    return s;
}

// Band numbers are used directly as argument indices, matching the kernel's raw1 to raw5 at
// positions 1 to 5.
std::set<cl_uint> rawArgs(const std::vector<int> &bands) {
    std::set<cl_uint> s;
    for (int b : bands) s.insert(static_cast<cl_uint>(b));
    return s;
}

// Views the result as the reporting kernel's words: 0 is the type, 1 to 5 are the bands' first
// samples, 6 to 21 are the block's first 16 floats and 22 is the first colour item.
const uint32_t *report(void *result) { return static_cast<const uint32_t *>(result); }

// Every type from its initialisation: the first run rebuilds and pauses, the second does neither.
TEST_F(GpuAlgo, EachTypeRunsWithItsBandsBlockAndWorkGroup) {
    for (uint32_t t = 0; t < GPU_KERNEL_TYPE_NUM; ++t) {
        const Row &row = kRows[t];
        SCOPED_TRACE(std::string("type ") + std::to_string(t) + " " + row.name);
        gpuKernelAlgoInfo *algo = gpuKernelAlgo[t];
        EXPECT_STREQ(algo->name, row.name);
        ASSERT_EQ(algo->gpuKernelInit(algo), 0);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "first run" : "second run");
            osdOrders();
            const int vmRtFree = memp_getFreeNum(MEMP_GPU_VM_RT);
            // The base differs for each type and pass, so data left by an earlier run cannot
            // match. Example: type 2 on pass 1 has base 1021.
            MsgBoxMsgInfo m = frameSet(MEMP_RAW, static_cast<uint16_t>(1000 + 10 * t + pass), t);
            Ran r = runAlgo(t, m);
            ASSERT_NE(r.result, nullptr);
            EXPECT_EQ(m.gpuResultMemType, static_cast<uint32_t>(MEMP_GPU_VM_RT));
            // Each successful run takes exactly one block from the VM_RT pool, which the test
            // frees at the end of the pass.
            EXPECT_EQ(memp_getFreeNum(MEMP_GPU_VM_RT), vmRtFree - 1);

            // The kernel saw this algorithm's type and the frame set's used bands.
            const uint32_t *seen = report(r.result);
            EXPECT_EQ(seen[0], t);
            // frameSet adds the 0-based band index, so band b is expected to hold base + b - 1.
            // Example: base 1021 gives band 4 the value 1024.
            for (int b : row.bands) EXPECT_EQ(seen[b], 1000 + 10 * t + pass + (b - 1)) << "band " << b;

            // One blocking 6 MiB write per band used, into that band's buffer bound as its argument.
            std::set<cl_uint> written;
            for (const Call &c : only(r.calls, Call::Write)) {
                for (int b = 0; b < 5; ++b)
                    if (c.mem == gpuKernelObj.memObjects[GPU_PARAM_RAW_CH1 + b]) {
                        written.insert(static_cast<cl_uint>(b + 1));
                        EXPECT_EQ(c.size, GPU_RAW_SIZE);
                        EXPECT_TRUE(c.blocking);
                        EXPECT_EQ(c.ptr, m.vipipe[b].Raw);
                    }
            }
            EXPECT_EQ(written, rawArgs(row.bands));
            std::set<cl_uint> expectSet = rawArgs(row.bands);
            // Only the first run after initialisation rebinds the type and block arguments, and
            // the index types also rebind the colour argument. Later runs rebind only the raw
            // bands.
            if (pass == 0) {
                expectSet.insert({GPU_PARAM_KERNEL_TYPE, GPU_PARAM_CALIPARA});
                if (row.index) expectSet.insert(GPU_PARAM_COLOR);
            }
            EXPECT_EQ(argsSet(r.calls), expectSet);
            EXPECT_EQ(argsSet(r.calls, Call::SetArgSvm), std::set<cl_uint>{GPU_PARAM_RET_POOL});
            // The result is bound by SVM pointer and equals the returned block, so the kernel
            // writes into it directly and no read-back follows.
            EXPECT_EQ(only(r.calls, Call::SetArgSvm).back().ptr, r.result);
            EXPECT_TRUE(only(r.calls, Call::Read).empty());

            // The parameter block, whole, into argument 16's buffer.
            size_t blockWrites = 0;
            for (const Call &c : only(r.calls, Call::Write))
                if (c.mem == gpuKernelObj.memObjects[GPU_PARAM_CALIPARA]) {
                    ++blockWrites;
                    EXPECT_EQ(c.size, row.block);
                    EXPECT_TRUE(c.blocking);
                }
            // The block is written twice on the first run and once on the second.
            EXPECT_EQ(blockWrites, pass == 0 ? 2u : 1u);

            const std::vector<Call> nd = only(r.calls, Call::NDRange);
            ASSERT_EQ(nd.size(), 1u);
            EXPECT_EQ(nd[0].dims, 2u);
            EXPECT_EQ(nd[0].offset[0] + nd[0].offset[1], 0u);
            EXPECT_EQ(nd[0].global[0], 2048u);
            EXPECT_EQ(nd[0].global[1], 1536u);
            EXPECT_EQ(nd[0].local[0], row.workGroup);
            EXPECT_EQ(nd[0].local[1], 4u);

            const std::vector<Call> created = only(r.calls, Call::Create);
            const std::vector<uint32_t> rgn = osdOrders();
            if (pass == 0) {
                std::vector<size_t> sizes;
                for (const Call &c : created) sizes.push_back(c.size);
                std::vector<size_t> want{4, row.block};
                // Index types also create a colour buffer: 800 bytes for types up to 4 and 1360
                // for the EU and BO indices.
                if (row.index) want.push_back(t <= 4 ? 800 : 1360);
                EXPECT_EQ(sizes, want);
                // There are as many releases as creations on the first run.
                EXPECT_EQ(only(r.calls, Call::Release).size(), row.index ? 3u : 2u);
                // The first run's pause is 10 ms for the index types and 100 ms for the others.
                EXPECT_EQ(r.pausedMs, row.index ? 10u : 100u);
                const std::string line = std::string(row.index ? "gpuKernel_RefFlush " : "gpuKernel_Flush ") +
                                         row.name + " end 0\n";
                EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
                // Only the NDWI type prints this initialisation line.
                EXPECT_EQ(r.out.find("GPU kernel NDWI inti end 0\n") != std::string::npos, t == GPU_KERNEL_NDWI);
                EXPECT_EQ(rgn, std::vector<uint32_t>{t});
            } else {
                EXPECT_TRUE(created.empty());
                EXPECT_TRUE(only(r.calls, Call::Release).empty());
                EXPECT_EQ(r.pausedMs, 0u);
                EXPECT_EQ(r.out.find(" end "), std::string::npos);
                EXPECT_TRUE(rgn.empty());
            }
            memp_free(MEMP_GPU_VM_RT, r.result);
            releaseRaw(m);
        }
    }
}

// SVM raw blocks are bound all five, whatever the algorithm uses; raw blocks of any other pool give
// no result and leave every block where it was.
TEST_F(GpuAlgo, RawPoolsDecideTheBinding) {
    gpuKernelNdvi.gpuKernelInit(&gpuKernelNdvi);
    MsgBoxMsgInfo m = frameSet(MEMP_GPU_VM, 300, GPU_KERNEL_NDVI);
    Ran r = runAlgo(GPU_KERNEL_NDVI, m);
    ASSERT_NE(r.result, nullptr);
    std::vector<const void *> bound(5, nullptr);
    for (const Call &c : only(r.calls, Call::SetArgSvm))
        if (c.index >= 1 && c.index <= 5) bound[c.index - 1] = c.ptr;
    for (int b = 0; b < 5; ++b) {
        EXPECT_EQ(bound[b], m.vipipe[b].Raw) << "band " << b + 1;
        EXPECT_EQ(report(r.result)[1 + b], 300u + b);
    }
    // SVM raw blocks are bound by pointer, so no plain raw-band binding and no raw-sized write
    // appears.
    EXPECT_EQ(argsSet(r.calls).count(GPU_PARAM_RAW_CH1), 0u);
    for (const Call &c : only(r.calls, Call::Write)) EXPECT_NE(c.size, GPU_RAW_SIZE);
    memp_free(MEMP_GPU_VM_RT, r.result);
    releaseRaw(m);

    // The snapshots are taken before frameSet, while otherFree is read after it has taken its five
    // blocks. The run must leave all three pools as they were.
    const int vmRt = memp_getFreeNum(MEMP_GPU_VM_RT);
    const int rt = memp_getFreeNum(MEMP_GPU_RT);
    MsgBoxMsgInfo other = frameSet(MEMP_1M, 0, GPU_KERNEL_NDVI);
    const int otherFree = memp_getFreeNum(MEMP_1M);
    r = runAlgo(GPU_KERNEL_NDVI, other);
    EXPECT_EQ(r.result, nullptr);
    EXPECT_TRUE(only(r.calls, Call::NDRange).empty());
    EXPECT_EQ(memp_getFreeNum(MEMP_GPU_VM_RT), vmRt);
    EXPECT_EQ(memp_getFreeNum(MEMP_GPU_RT), rt);
    EXPECT_EQ(memp_getFreeNum(MEMP_1M), otherFree);
    releaseRaw(other);
}

// In the fallback path a two-band index copies only its pair; the other raw arguments keep the
// buffers' last contents, here the reflectance run's.
TEST_F(GpuAlgo, FallbackKeepsTheOtherBandsLastBinding) {
    gpuKernelRef.gpuKernelInit(&gpuKernelRef);
    MsgBoxMsgInfo ref = frameSet(MEMP_RAW, 10, GPU_KERNEL_REF);
    Ran r = runAlgo(GPU_KERNEL_REF, ref);
    ASSERT_NE(r.result, nullptr);
    memp_free(MEMP_GPU_VM_RT, r.result);
    releaseRaw(ref);

    gpuKernelNdvi.gpuKernelInit(&gpuKernelNdvi);
    MsgBoxMsgInfo ndvi = frameSet(MEMP_RAW, 50, GPU_KERNEL_NDVI);
    r = runAlgo(GPU_KERNEL_NDVI, ndvi);
    ASSERT_NE(r.result, nullptr);
    // NDVI writes only bands 3 and 5 (50 + 2 and 50 + 4). Bands 1, 2 and 4 still hold the
    // reflectance run's samples, 10 + b.
    const uint32_t want[5] = {10, 11, 52, 13, 54};
    for (int b = 0; b < 5; ++b) EXPECT_EQ(report(r.result)[1 + b], want[b]) << "band " << b + 1;
    memp_free(MEMP_GPU_VM_RT, r.result);
    releaseRaw(ndvi);
}

// Result from the SVM pool, else the ordinary one through the device buffer and a read-back of the
// result's size, else none.
TEST_F(GpuAlgo, ResultPoolsAndReadBack) {
    std::vector<void *> heldVm, heldRt;
    while (void *b = memp_malloc(MEMP_GPU_VM_RT)) heldVm.push_back(b);
    // The types mix index types, read back at picture size, with non-index types, read back at
    // GPU_RET_SIZE.
    for (uint32_t t : {0u, 1u, 4u, 6u, 9u}) {
        SCOPED_TRACE("type " + std::to_string(t));
        gpuKernelAlgo[t]->gpuKernelInit(gpuKernelAlgo[t]);
        MsgBoxMsgInfo m = frameSet(MEMP_RAW, 70, t);
        Ran r = runAlgo(t, m);
        ASSERT_NE(r.result, nullptr);
        EXPECT_EQ(m.gpuResultMemType, static_cast<uint32_t>(MEMP_GPU_RT));
        bool bound = false;
        for (const Call &c : only(r.calls, Call::SetArg))
            if (c.index == GPU_PARAM_RET_POOL) bound = c.mem == gpuKernelObj.memObjects[GPU_PARAM_RET_POOL];
        EXPECT_TRUE(bound);
        const std::vector<Call> reads = only(r.calls, Call::Read);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].mem, gpuKernelObj.memObjects[GPU_PARAM_RET_POOL]);
        EXPECT_EQ(reads[0].ptr, r.result);
        EXPECT_TRUE(reads[0].blocking);
        EXPECT_EQ(reads[0].size, kRows[t].index ? kPictureBytes : GPU_RET_SIZE);
        EXPECT_EQ(report(r.result)[0], t);
        memp_free(MEMP_GPU_RT, r.result);
        releaseRaw(m);
    }

    while (void *b = memp_malloc(MEMP_GPU_RT)) heldRt.push_back(b);
    MsgBoxMsgInfo m = frameSet(MEMP_RAW, 70, GPU_KERNEL_NDVI);
    Ran r = runAlgo(GPU_KERNEL_NDVI, m);
    EXPECT_EQ(r.result, nullptr);
    EXPECT_TRUE(only(r.calls, Call::NDRange).empty());
    releaseRaw(m);
    // Returns the held blocks so later tests start with full pools.
    for (void *b : heldVm) memp_free(MEMP_GPU_VM_RT, b);
    for (void *b : heldRt) memp_free(MEMP_GPU_RT, b);
}

// The per-frame fields from the rounded time and gain, and the raw preview's dark level on every run;
// the other algorithms take theirs only at a refresh.
TEST_F(GpuAlgo, PerRunFields) {
    // Long values show whether the algorithm rounds them to float before use.
    stBand[2].c1 = 0.123456789012;
    stBand[2].c2 = 0.987654321098;
    stBand[4].c1 = 3.3e-3;
    stBand[4].c2 = 0.25;
    gpuKernelNdvi.gpuKernelInit(&gpuKernelNdvi);
    MsgBoxMsgInfo m = frameSet(MEMP_GPU_VM, 0, GPU_KERNEL_NDVI);
    m.vipipe[2].time = 1.234567890123;
    m.vipipe[2].gain = 7.777777777777;
    m.vipipe[4].time = 0.1;
    m.vipipe[4].gain = 3.0000001;
    Ran r = runAlgo(GPU_KERNEL_NDVI, m);
    ASSERT_NE(r.result, nullptr);
    const uint32_t *seen = report(r.result);
    const int bands[2] = {2, 4};
    for (int rec = 0; rec < 2; ++rec) {
        const int b = bands[rec];
        const float t = static_cast<float>(m.vipipe[b].time);
        const float g = static_cast<float>(m.vipipe[b].gain);
        // Computed in double from the float-rounded time and gain and then rounded once to float,
        // and expected bit for bit. Example for band 5: time 0.1f, gain 3.0000001 rounds to 3.0f,
        // giving 1/(0.0033·0.1·3 + 0.25) ≈ 3.984.
        const float num = static_cast<float>(1.0 / (stBand[b].c1 * double(t) * double(g) + stBand[b].c2));
        // NDVI keeps two records, record 0 for band 3 and record 1 for band 5.
        const gpuAlgoArgs &a = gpuNdviPara.fCaliPara[rec];
        EXPECT_EQ(bits(a.time), bits(t));
        EXPECT_EQ(bits(a.gain), bits(g));
        EXPECT_EQ(bits(a.numerator), bits(num)) << "band " << b + 1;
        // The block's records are kRecFloats floats long, and float 5 of each record is the
        // numerator the kernel read.
        EXPECT_EQ(seen[6 + rec * kRecFloats + 5], bits(num)) << "what the kernel read";
    }
    memp_free(MEMP_GPU_VM_RT, r.result);
    releaseRaw(m);

    // Reflectance: the per-band lines, in band order from 0.
    gpuKernelRef.gpuKernelInit(&gpuKernelRef);
    MsgBoxMsgInfo ref = frameSet(MEMP_GPU_VM, 0, GPU_KERNEL_REF);
    r = runAlgo(GPU_KERNEL_REF, ref);
    ASSERT_NE(r.result, nullptr);
    // With the defaults c1 0.5, c2 1.0, time 2 and gain 1.5, band 0's numerator is 1/(0.5·2·1.5 +
    // 1) = 0.4.
    for (const char *line : {"fCaliParaRef[0].time: 2.000000", "fCaliParaRef[4].gain: 1.500000",
                             "stBand[2].c1 0.123457", "stBand[4].c2 0.250000", "fCaliParaRef[0].numerator: 0.400000"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    memp_free(MEMP_GPU_VM_RT, r.result);
    releaseRaw(ref);

    // A new dark level reaches the raw preview on its next run, the reflectance only after a refresh.
    for (uint32_t t : {uint32_t(GPU_KERNEL_CH1), uint32_t(GPU_KERNEL_REF)}) {
        SCOPED_TRACE("type " + std::to_string(t));
        gpuKernelAlgo[t]->gpuKernelInit(gpuKernelAlgo[t]);
        stBand[0].DN_dark = 64;
        MsgBoxMsgInfo first = frameSet(MEMP_GPU_VM, 0, t);
        r = runAlgo(t, first);
        ASSERT_NE(r.result, nullptr);
        memp_free(MEMP_GPU_VM_RT, r.result);
        releaseRaw(first);
        stBand[0].DN_dark = 80;
        MsgBoxMsgInfo second = frameSet(MEMP_GPU_VM, 0, t);
        r = runAlgo(t, second);
        ASSERT_NE(r.result, nullptr);
        // Word 6 + 4 is record 0's dark level. CH1 sees 80 on its next run, while REF keeps 64
        // because nothing refreshed it between the two runs.
        EXPECT_EQ(report(r.result)[6 + 4], bits(t == GPU_KERNEL_REF ? 64.0f : 80.0f));
        memp_free(MEMP_GPU_VM_RT, r.result);
        releaseRaw(second);
    }
    // Restores the default so later tests see 64.
    stBand[0].DN_dark = 64;
}

// The grey-board fields in 32-bit arithmetic, zero, infinite and not-a-number values included.
TEST_F(GpuAlgo, GreyBoardFieldsAtTheRefresh) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Covers zero reflectance, zero brightness, NaN reflectance and infinite brightness.
    const greyboardParaInfo rows[5] = {{0.47f, 1234.5678f}, {0.0f, 1000.0f}, {0.5f, 0.0f}, {nan, 300.0f}, {0.3f, inf}};
    for (int b = 0; b < 5; ++b) greyboardPara[b] = rows[b];
    gpuKernelRef.gpuKernelInit(&gpuKernelRef);
    MsgBoxMsgInfo m = frameSet(MEMP_GPU_VM, 0, GPU_KERNEL_REF);
    Ran r = runAlgo(GPU_KERNEL_REF, m);
    ASSERT_NE(r.result, nullptr);
    // NaN is matched by kind rather than by bits, because a NaN's payload may differ.
    auto same = [](float a, float b) { return std::isnan(a) ? std::isnan(b) : bits(a) == bits(b); };
    for (int b = 0; b < 5; ++b) {
        SCOPED_TRACE("band " + std::to_string(b + 1));
        const float R = rows[b].greyboardreflect, L = rows[b].avgLValue;
        // The expected values use float arithmetic. Band 3 (L = 0) gets invL = inf, band 5 (L =
        // inf) gets 0, band 2 (R = 0) gets threshold inf and band 4's fields are NaN.
        const float invL = 1.0f / L;
        EXPECT_TRUE(same(fCaliParaRef[b].greyboardreflect, R * invL));
        EXPECT_TRUE(same(fCaliParaRef[b].avgLValueInverse, invL));
        EXPECT_TRUE(same(fCaliParaRef[b].threshold, L / R));
        EXPECT_EQ(fCaliParaRef[b].blacklevel, 64.0f);
    }
    // Word 6 + 2 shows the kernel read band 1's reflectance over brightness.
    EXPECT_EQ(report(r.result)[6 + 2], bits(0.47f * (1.0f / 1234.5678f)));
    // 1234.567749 is 1234.5678 after rounding to float, so the printed value must come from the
    // float.
    for (const char *line : {"fCaliParaRef[0].greyboardreflect: 0.470000", "greyboardPara[0].avgLValue: 1234.567749",
                             "fCaliParaRef[2].avgLValueInverse: inf", "fCaliParaRef[0].blacklevel: 64.000000",
                             "fCaliParaRef[1].threshold: inf", "fCaliParaRef[3].greyboardreflect *: nan"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    memp_free(MEMP_GPU_VM_RT, r.result);
    releaseRaw(m);
    for (greyboardParaInfo &g : greyboardPara) g = {0.5f, 1000.0f};
}

// The four two-band indices' colour items from their default ranges: first coloured item for
// v = u (slot u - 1, the bar's top row), last for v = d + 1, then grey entries.
TEST_F(GpuAlgo, DefaultColourItems) {
    struct Case {
        uint32_t type;
        const std::vector<gpuColor> *bar;
        const char *down;
        int d;
    };
    // d is the range's lower end in hundredths.
    const Case cases[] = {{GPU_KERNEL_NDVI, &barGR, "0.30", 30},
                          {GPU_KERNEL_NDRE, &barGR, "0.15", 15},
                          {GPU_KERNEL_GNDVI, &barGR, "-1.00", -100},
                          {GPU_KERNEL_NDWI, &barBR, "-1.00", -100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(kRows[c.type].name);
        memset(gpuColorBuf, 0, sizeof gpuColorBuf);
        gpuKernelObj.ColorDescNum = 0;
        ASSERT_EQ(gpuKernelAlgo[c.type]->gpuKernelInit(gpuKernelAlgo[c.type]), 0);
        EXPECT_EQ(gpuKernelObj.gpuColorRaw, c.bar->data());
        EXPECT_EQ(gpuKernelObj.ColorDescNum, 5u);
        EXPECT_STREQ(gpuColorBufDesc[0], "1.00");
        EXPECT_STREQ(gpuColorBufDesc[4], c.down);
        // There are level = 100 - d coloured items, each spanning step bar rows. Example: NDVI's d
        // = 30 gives 70 levels.
        const uint32_t level = static_cast<uint32_t>(100 - c.d), step = COLOR_BAR_HEIGHT / level;
        EXPECT_TRUE(sameColour(gpuColorBuf[99], rowColour(*c.bar, 0)));
        // Non-negative ends map to slot d. Negative ends map above 100, so d = -100 gives slot
        // 199.
        const int lastSlot = c.d >= 0 ? c.d : -c.d - 1 + 100;
        EXPECT_TRUE(sameColour(gpuColorBuf[lastSlot], rowColour(*c.bar, (level - 1) * step)));
        if (c.d > 0) {
            // The slot just below the range holds a grey entry.
            EXPECT_TRUE(isGrey(gpuColorBuf[c.d - 1]));
        }
    }
}

// The display range in percent: accepted, clamped for the items only, or refused without change.
TEST_F(GpuAlgo, DisplayRange) {
    gpuKernelNdvi.gpuKernelInit(&gpuKernelNdvi);
    float accept[2] = {80, 20};
    gpuColorNdviFlush = 0;
    EXPECT_EQ(gpuKernelNdvi.gpuKernelPrepareFlush(&gpuKernelNdvi, 0, accept), 0);
    EXPECT_EQ(gpuNdviPara.up, 0.8f);
    EXPECT_EQ(gpuNdviPara.down, 0.2f);
    EXPECT_EQ(gpuColorNdviFlush, 1);
    EXPECT_STREQ(gpuColorBufDesc[0], "0.80");
    EXPECT_STREQ(gpuColorBufDesc[4], "0.20");
    // The range's top slot, 79 for an upper end of 80, takes the bar's top row.
    EXPECT_TRUE(sameColour(gpuColorBuf[79], rowColour(barGR, 0)));

    // The stored range is kept as given, but the descriptions and items are clamped to -1 and 1.
    float wide[2] = {150, -150};
    EXPECT_EQ(gpuKernelNdvi.gpuKernelPrepareFlush(&gpuKernelNdvi, 0, wide), 0);
    EXPECT_EQ(gpuNdviPara.up, 1.5f);
    EXPECT_EQ(gpuNdviPara.down, -1.5f);
    EXPECT_STREQ(gpuColorBufDesc[0], "1.00");
    EXPECT_STREQ(gpuColorBufDesc[4], "-1.00");
    // Slot 199 after clamping corresponds to 200 levels, and row 597 is 199 steps of 3 rows.
    EXPECT_TRUE(sameColour(gpuColorBuf[199], rowColour(barGR, 597)));
    // A later initialisation builds the items from the stored range as the kernel caps it.
    memset(gpuColorBuf, 0, sizeof gpuColorBuf);
    gpuKernelNdvi.gpuKernelInit(&gpuKernelNdvi);
    EXPECT_TRUE(sameColour(gpuColorBuf[199], rowColour(barGR, 597)));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Refused cases: an upper end below the lower end, equal ends, both ends below -100, and NaN
    // at either end.
    const float refused[][2] = {{20, 80}, {50, 50}, {-100, -150}, {nan, 0}, {100, nan}};
    for (const auto &v : refused) {
        SCOPED_TRACE(std::to_string(v[0]) + ", " + std::to_string(v[1]));
        std::vector<gpuColor> items(gpuColorBuf, gpuColorBuf + GPU_COLOR_ITEM_NUM);
        const std::string desc0 = gpuColorBufDesc[0], desc4 = gpuColorBufDesc[4];
        gpuColorNdviFlush = 0;
        float val[2] = {v[0], v[1]};
        EXPECT_EQ(gpuKernelNdvi.gpuKernelPrepareFlush(&gpuKernelNdvi, 0, val), -1);
        EXPECT_EQ(gpuNdviPara.up, 1.5f);
        EXPECT_EQ(gpuNdviPara.down, -1.5f);
        EXPECT_EQ(gpuColorNdviFlush, 0);
        EXPECT_EQ(memcmp(items.data(), gpuColorBuf, sizeof gpuColorBuf), 0);
        EXPECT_EQ(desc0, gpuColorBufDesc[0]);
        EXPECT_EQ(desc4, gpuColorBufDesc[4]);
    }
    // Restores NDVI's default range, the one DefaultColourItems expects.
    gpuNdviPara.up = 1.0f;
    gpuNdviPara.down = 0.3f;
}

// Threshold presets by idx; every call sets the river map and the refresh. The EU index keeps its
// thresholds through an initialisation, the BO index goes back to preset 0.
TEST_F(GpuAlgo, ThresholdPresetsAndPlainRefreshes) {
    struct Preset {
        int idx;
        float a, b, c, d;
    };
    // idx 7 is expected to give preset 1's values, and idx -1 preset 2's values.
    const Preset presets[] = {{1, -0.3f, 0.85f, 0.2f, 0.02f},
                              {7, -0.3f, 0.85f, 0.2f, 0.02f},
                              {2, -0.3f, 0.3f, -0.3f, 0.02f},
                              {-1, -0.3f, 0.3f, -0.3f, 0.02f},
                              {0, -0.3f, 0.65f, -0.05f, 0.02f}};
    for (const Preset &p : presets) {
        SCOPED_TRACE("idx " + std::to_string(p.idx));
        // Cleared before each call, so the river bar can be seen to be set again.
        gpuKernelObj.gpuColorRaw = nullptr;
        gpuKernelBoiFlush = gpuKernelEuiFlush = 0;
        EXPECT_EQ(gpuKernelBoi.gpuKernelPrepareFlush(&gpuKernelBoi, p.idx, nullptr), 0);
        EXPECT_EQ(gpuKernelObj.gpuColorRaw, barRiver.data());
        gpuKernelObj.gpuColorRaw = nullptr;
        EXPECT_EQ(gpuKernelEui.gpuKernelPrepareFlush(&gpuKernelEui, p.idx, nullptr), 0);
        EXPECT_EQ(gpuKernelObj.gpuColorRaw, barRiver.data());
        EXPECT_EQ(gpuKernelBoiFlush, 1);
        EXPECT_EQ(gpuKernelEuiFlush, 1);
        const float boi[4] = {gpuBoiPara.Thread_a, gpuBoiPara.Thread_b, gpuBoiPara.Thread_c, gpuBoiPara.Thread_d};
        const float eui[4] = {gpuEuiPara.threshold_a, gpuEuiPara.threshold_b, gpuEuiPara.threshold_c,
                              gpuEuiPara.threshold_d};
        const float want[4] = {p.a, p.b, p.c, p.d};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(boi[k], want[k]);
            EXPECT_EQ(eui[k], want[k]);
        }
    }
    // Both indices are moved to preset 1 before initialising. Afterwards BO's b is back at preset
    // 0's 0.65, while EU's stays at 0.85.
    gpuKernelBoi.gpuKernelPrepareFlush(&gpuKernelBoi, 1, nullptr);
    gpuKernelEui.gpuKernelPrepareFlush(&gpuKernelEui, 1, nullptr);
    gpuKernelBoi.gpuKernelInit(&gpuKernelBoi);
    gpuKernelEui.gpuKernelInit(&gpuKernelEui);
    EXPECT_EQ(gpuBoiPara.Thread_b, 0.65f);
    EXPECT_EQ(gpuEuiPara.threshold_b, 0.85f);
    // Puts EU back on preset 0 for later tests.
    gpuKernelEui.gpuKernelPrepareFlush(&gpuKernelEui, 0, nullptr);

    // The reflectance and raw preview refreshes clear the colour source and raise their own
    // refresh flag.
    for (uint32_t t : {uint32_t(GPU_KERNEL_REF), uint32_t(GPU_KERNEL_CH3)}) {
        gpuKernelObj.gpuColorRaw = barRiver.data();
        gpuColorRefFlush = gpuColorFlush = 0;
        EXPECT_EQ(gpuKernelAlgo[t]->gpuKernelPrepareFlush(gpuKernelAlgo[t], 0, nullptr), 0);
        EXPECT_EQ(gpuKernelObj.gpuColorRaw, nullptr);
        EXPECT_EQ(t == GPU_KERNEL_REF ? gpuColorRefFlush : gpuColorFlush, 1);
    }
}

// A run whose kernel or read-back failed returns no result, and the block is free again.
TEST_F(GpuAlgo, FailedRunGivesItsBlockBack) {
    gpuKernelNdvi.gpuKernelInit(&gpuKernelNdvi);
    const int vmRt = memp_getFreeNum(MEMP_GPU_VM_RT);
    // The enqueue is journaled and then returns CL_OUT_OF_RESOURCES, which is -5.
    clrec::failNDRange = CL_OUT_OF_RESOURCES;
    MsgBoxMsgInfo m = frameSet(MEMP_GPU_VM, 0, GPU_KERNEL_NDVI);
    Ran r = runAlgo(GPU_KERNEL_NDVI, m);
    // Reset straight after the run, so the failure cannot reach later runs even if an assertion
    // below stops the test.
    clrec::failNDRange = CL_SUCCESS;
    EXPECT_EQ(r.result, nullptr);
    EXPECT_EQ(memp_getFreeNum(MEMP_GPU_VM_RT), vmRt);
    EXPECT_NE(r.out.find("clEnqueueNDRangeKernel error! errNum = -5"), std::string::npos) << r.out;
    releaseRaw(m);

    std::vector<void *> held;
    while (void *b = memp_malloc(MEMP_GPU_VM_RT)) held.push_back(b);
    const int rt = memp_getFreeNum(MEMP_GPU_RT);
    clrec::failRead = CL_INVALID_VALUE;
    m = frameSet(MEMP_GPU_VM, 0, GPU_KERNEL_NDVI);
    r = runAlgo(GPU_KERNEL_NDVI, m);
    clrec::failRead = CL_SUCCESS;
    EXPECT_EQ(r.result, nullptr);
    EXPECT_EQ(memp_getFreeNum(MEMP_GPU_RT), rt);
    // The code is printed in hexadecimal, so CL_INVALID_VALUE, which is -30, shows as 0xffffffe2.
    EXPECT_NE(r.out.find("clEnqueueReadBuffer error! errNum = 0xffffffe2\n"), std::string::npos) << r.out;
    releaseRaw(m);
    // Returns the drained blocks so later tests start with a full pool.
    for (void *b : held) memp_free(MEMP_GPU_VM_RT, b);
}

}  // namespace

// The GPU runtime on pocl's CPU device, started once for the process: the set-up's observables, frame
// sets through the run loop with the pools and use masks they release, the busy status, and kernel
// switches against the GPU pool barrier, read from the serial console, the dispatch box and the
// doubles' journal.
#include "gpu/gpu_runtime.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Database/config.h"
#include "Hisilicon/qz_rgn.h"
#include "Hisilicon/qz_vi.h"
#include "doubles.h"
#include "gpu/calibration.h"
#include "gpu_fixture.h"
#include "thread_apis/msgbox.h"
#include "vo_journal.h"

using namespace zeltest;
using namespace gputest;
using namespace tk820;

namespace {

constexpr size_t kItems = 4096;  // samples the test kernel writes

// What the test descriptors saw.
std::mutex journalMutex;
std::vector<std::pair<std::string, uint32_t>> algoRuns;  // descriptor name, gpuResultType
std::vector<std::string> inits;

// Holds the GPU thread inside a run while closed.
std::mutex gateMutex;
std::condition_variable gateCv;
bool gateClosed = false;
std::atomic<int> runsWaiting{0};

void setGate(bool closed) {
    std::lock_guard<std::mutex> lock(gateMutex);
    gateClosed = closed;
    gateCv.notify_all();
}

// The SVM path of the algorithms in small: raw bands and the result block handed to the kernel as SVM
// pointers. farg[0] not 0 asks for no result; a raw pool other than the SVM one gives none either.
void *testAlgo(MsgBoxMsgInfo *msg) {
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        algoRuns.emplace_back(getGpuKernelCurrentObj()->name, msg->gpuResultType);
    }
    {
        ++runsWaiting;
        std::unique_lock<std::mutex> lock(gateMutex);
        gateCv.wait(lock, [] { return !gateClosed; });
        --runsWaiting;
    }
    if (msg->gpuRawMemType != MEMP_GPU_VM || msg->farg[0] != 0) return nullptr;
    void *ret = memp_malloc(MEMP_GPU_VM_RT);
    if (ret == nullptr) return nullptr;
    cl_kernel k = gpuKernelObj.kernel;
    cl_int err = 0;
    for (cl_uint b = 0; b < 5; ++b) err |= clSetKernelArgSVMPointer(k, GPU_PARAM_RAW_CH1 + b, msg->vipipe[b].Raw);
    err |= clSetKernelArgSVMPointer(k, GPU_PARAM_RET_POOL, ret);
    size_t global = kItems;
    err |= clEnqueueNDRangeKernel(gpuKernelObj.commandQueue, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
    err |= clFinish(gpuKernelObj.commandQueue);
    EXPECT_EQ(err, CL_SUCCESS);
    msg->gpuResultMemType = MEMP_GPU_VM_RT;
    return ret;
}

int testInit(gpuKernelAlgoInfo *info) {
    std::lock_guard<std::mutex> lock(journalMutex);
    inits.emplace_back(info->name);
    return 0;
}

gpuKernelAlgoInfo testDescriptors[8] = {
    {nullptr, 1, "T0", testAlgo, testInit, nullptr}, {nullptr, 1, "T1", testAlgo, testInit, nullptr},
    {nullptr, 1, "T2", testAlgo, testInit, nullptr}, {nullptr, 1, "T3", testAlgo, testInit, nullptr},
    {nullptr, 1, "T4", testAlgo, testInit, nullptr}, {nullptr, 1, "T5", testAlgo, testInit, nullptr},
    {nullptr, 1, "T6", testAlgo, testInit, nullptr}, {nullptr, 1, "T7", testAlgo, testInit, nullptr},
};

struct Camera {
    ScopedRoot root;
    ScaledSettings pools{tk820Settings, 2};
    std::unique_ptr<ConsoleFifo> console;  // after the root is laid out, which empties it
    std::string startOutput;
    // What the set-up did, taken when the camera became ready.
    std::vector<std::string> hdmi;  // the HDMI switches, as the media stand-in's journal shows them
    std::vector<MsgBoxOSDMsgInfo> osd;  // the orders posted to the OSD thread's box
    std::vector<std::string> startInits;
    gpuKernelAlgoInfo *startCurrent = nullptr;
};
Camera *camera = nullptr;  // the threads run for the life of the process

const char *const kSwitchTexts[] = {"mempGpuMEM_Preparedestroy ...\n", "mempGpuVM_freeCheck ...\n",
                                    "mempGpuVM_destroy ...\n", "switch GPU kernel ...\n",
                                    "GPU kernel clear end...\n"};

std::string switchSequence(int texts = 5) {
    std::string s;
    for (int i = 0; i < texts; ++i) s += kSwitchTexts[i];
    return s;
}

std::set<std::string> threadNames() {
    std::set<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = dir != nullptr ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::string comm = readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.insert(comm);
    }
    if (dir != nullptr) closedir(dir);
    return names;
}

// The records the GPU thread posted to the dispatch box, which the test reads in the dispatch thread's
// place; the box is left empty.
std::vector<MsgBoxMsgInfo> dispatched() {
    std::vector<MsgBoxMsgInfo> out;
    MsgBoxMsgInfo m;
    while (fetchMsgByWait(&threadVIMsgBoxHandle, &m, sizeof m, 0) == static_cast<int>(sizeof m)) out.push_back(m);
    return out;
}

uint32_t pending() {
    pthread_mutex_lock(&gpuLock);
    uint32_t n = gpuPop;
    pthread_mutex_unlock(&gpuLock);
    return n;
}

bool poolsFull() {
    for (int t = MEMP_GPU_MEM_START; t < MEMP_MAX; ++t)
        if (mempGpuMEM_freeCheck(t) != 1) return false;
    return true;
}

// A frame set of five raw blocks from rawType, band b's samples all fill + b.
MsgBoxMsgInfo frameSet(int rawType, uint16_t fill) {
    MsgBoxMsgInfo m{};
    m.streamProfile = DISPATCH_STREAM_VI_TO_GPU;
    m.vipipeRaw_Atomic = initMsgAtomicLock(DISPATCH_STREAM_VI_TO_GPU);
    m.gpuRawMemType = static_cast<uint32_t>(rawType);
    for (int b = 0; b < 5; ++b) {
        m.vipipe[b].Raw = memp_malloc(rawType);
        EXPECT_NE(m.vipipe[b].Raw, nullptr);
        if (m.vipipe[b].Raw == nullptr) continue;
        std::fill_n(static_cast<uint16_t *>(m.vipipe[b].Raw), kItems, static_cast<uint16_t>(fill + b));
    }
    return m;
}

class GpuRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (camera != nullptr) return;
        camera = new Camera;
        prepareCamera(camera->root, camera->pools, kTestKernel);
        camera->console = std::make_unique<ConsoleFifo>(camera->root);
        for (int t = 0; t < 12; ++t) gpuKernelAlgo[t] = &testDescriptors[std::min(t, 7)];
        setGpuDeviceType(CL_DEVICE_TYPE_CPU);
        memset(&config, 0, sizeof config);
        config.HDMIen = 1;
        ASSERT_EQ(createMsgBox(&threadVIMsgBoxHandle), 1);
        // The OSD thread's box, read by the test in its place.
        ASSERT_EQ(createMsgBox(&threadOSDMsgBoxHandle), 1);
        CaptureStdout capture;
        ASSERT_EQ(QZ_VI_StartGpuThread(), 0);
        // Preparing the calibration data and compiling the kernel take long on a loaded host.
        ASSERT_TRUE(waitFor([] { return cfgGet(config.gpuReady) == 1; }, std::chrono::minutes(5)));
        camera->startOutput = capture.text();
        camera->hdmi = voSwitches();
        MsgBoxOSDMsgInfo order;
        while (fetchMsgByWait(&threadOSDMsgBoxHandle, &order, sizeof order, 0) == static_cast<int>(sizeof order))
            camera->osd.push_back(order);
        camera->startInits = inits;
        camera->startCurrent = gpuKernelObj.current;
    }

    const std::string &console() { return camera->console->text(); }
};

TEST_F(GpuRuntime, SetUpBringsTheCameraToReady) {
    const std::string &out = camera->startOutput;
    const std::set<std::string> names = threadNames();
    EXPECT_TRUE(names.count("gpuThread") && names.count("gpuThreadSwitch"));
    EXPECT_NE(out.find("@new thread startup gpuThread pid:"), std::string::npos) << out;
    EXPECT_NE(out.find("@new thread startup gpuThreadSwitch pid:"), std::string::npos);
    EXPECT_NE(out.find("clSetKernelArg errNum = 0"), std::string::npos);
    EXPECT_EQ(countOf(out, "GPU kernel inti end 0\n"), 2u);
    EXPECT_NE(out.find("memp_init. size 6291456 num 6\n"), std::string::npos);
    EXPECT_NE(out.find("memp_init. size 31457280 num 2\n"), std::string::npos);
    EXPECT_TRUE(poolsFull());
    EXPECT_EQ(cfgGet(config.gpuKernelStart), 1);

    EXPECT_EQ(camera->hdmi, std::vector<std::string>{"voControl(1)"});
    // The label of the running algorithm asked of the OSD once.
    ASSERT_EQ(camera->osd.size(), 1u);
    EXPECT_EQ(camera->osd[0].msg_type, OSD_EVT);
    EXPECT_EQ(camera->osd[0].evt, 3u);
    EXPECT_EQ(camera->osd[0].data, 0u);
    EXPECT_EQ(camera->startCurrent, gpuKernelAlgo[0]);
    EXPECT_EQ(camera->startInits, std::vector<std::string>{"T0"});
    for (gpuKernelAlgoInfo *entry : gpuKernelAlgo) EXPECT_EQ(entry->obj, &gpuKernelObj);

    // The uploads: every matrix and map as the device holds it.
    std::vector<char> back(GPU_BAND_SIZE);
    for (int b = 0; b < BAND_END; ++b) {
        SCOPED_TRACE("band " + std::to_string(b + 1));
        ASSERT_EQ(clEnqueueReadBuffer(gpuKernelObj.commandQueue, gpuKernelObj.memObjects[GPU_PARAM_AMATRIX_CH1 + b],
                                      CL_TRUE, 0, GPU_AMATRIX_SIZE, back.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(memcmp(back.data(), aMatrix[b], GPU_AMATRIX_SIZE), 0);
        ASSERT_EQ(clEnqueueReadBuffer(gpuKernelObj.commandQueue, gpuKernelObj.memObjects[GPU_PARAM_BAND_A + b], CL_TRUE,
                                      0, GPU_BAND_SIZE, back.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(memcmp(back.data(), fBand[b], GPU_BAND_SIZE), 0);
    }
}

TEST_F(GpuRuntime, FrameSetsReleaseWhatTheyHold) {
    struct Case {
        const char *name;
        int rawType;
        bool noResult;       // the run gives no result
        uint32_t tiffUsers;  // bits of the metadata block's mask (0: no metadata block)
    };
    const Case cases[] = {
        {"result", MEMP_GPU_VM, false, 0},
        {"no result, last holder of the metadata", MEMP_GPU_VM, true, 0x30},
        {"no result, the metadata still held by another", MEMP_GPU_VM, true, 0x32},
        {"raw blocks from a pool the algorithms do not take", MEMP_RGB, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearDoubles();
        const int rawFree = memp_getFreeNum(c.rawType);
        const int kFree = memp_getFreeNum(MEMP_1K);
        gpuKernelAlgoInfo *current = getGpuKernelCurrentObj();
        const uint32_t tick = current->algoTick;
        MsgBoxMsgInfo m = frameSet(c.rawType, 100);
        m.farg[0] = c.noResult ? 1.0f : 0.0f;
        if (c.tiffUsers != 0) {
            m.streamProfile |= DISPATCH_STREAM_GPU_TO_REFJPG;
            m.tiff = memp_malloc(MEMP_1K);
            m.tiff_Atomic = initMsgAtomicLock(c.tiffUsers);
        }
        postViRawToGpu(&m);
        ASSERT_TRUE(waitFor([&] { return memp_getFreeNum(c.rawType) == rawFree && pending() == 0; }));
        EXPECT_EQ(current->algoTick, tick + 1);

        const std::vector<MsgBoxMsgInfo> posted = dispatched();
        if (c.rawType == MEMP_GPU_VM && !c.noResult) {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].msg_type, GPU_KERNEL_RESULT);
            EXPECT_EQ(posted[0].gpuResultType, getgpuKernelType());
            EXPECT_EQ(posted[0].gpuResultMemType, static_cast<uint32_t>(MEMP_GPU_VM_RT));
            // The bytes the host wrote into the SVM blocks reached the kernel, and its result came back.
            auto *result = static_cast<uint16_t *>(posted[0].gpuResult);
            const uint16_t want = static_cast<uint16_t>(100 + 104 + getgpuKernelType());
            EXPECT_EQ(std::count(result, result + kItems, want), static_cast<long>(kItems));
            memp_free(MEMP_GPU_VM_RT, result);
        } else {
            EXPECT_TRUE(posted.empty());
        }
        if (c.tiffUsers == 0x30) {
            EXPECT_EQ(memp_getFreeNum(MEMP_1K), kFree);
        }
        if (c.tiffUsers == 0x32) {
            EXPECT_EQ(m.tiff_Atomic->msgUseModle, 0x02u);
            EXPECT_EQ(releaseMsgAtomicLock(m.tiff_Atomic, 0x02), 1);
            memp_free(MEMP_1K, m.tiff);
        }
        EXPECT_TRUE(poolsFull());
    }
}

TEST_F(GpuRuntime, BusyWithTwoFrameSetsPending) {
    setGate(true);
    MsgBoxMsgInfo first = frameSet(MEMP_GPU_VM, 1);
    first.farg[0] = 1;
    postViRawToGpu(&first);
    ASSERT_TRUE(waitFor([] { return runsWaiting.load() == 1; }));
    EXPECT_EQ(getGpuBusyStatus(), 0);
    MsgBoxMsgInfo second = frameSet(MEMP_RAW, 2);
    postViRawToGpu(&second);
    EXPECT_EQ(getGpuBusyStatus(), 1);
    setGate(false);
    ASSERT_TRUE(waitFor([] { return pending() == 0 && poolsFull(); }));
    EXPECT_EQ(getGpuBusyStatus(), 0);
}

TEST_F(GpuRuntime, SwitchesWaitForEveryGpuBlock) {
    // A request for the running type does nothing; the reset behind it runs the whole sequence.
    const uint32_t running = getgpuKernelType();
    const std::string runningName = gpuKernelAlgo[running]->name;
    const size_t consoleBefore = console().size();
    size_t initsBefore;
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        initsBefore = inits.size();
    }
    switchGpuKernel(static_cast<GPU_KERNEL_TYPE>(running));
    resetGpuKernel();
    ASSERT_TRUE(waitFor([&] { return console().size() >= consoleBefore + switchSequence().size(); }));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(journalMutex);
        return inits.size() > initsBefore;
    }));
    EXPECT_EQ(console().substr(consoleBefore), switchSequence());
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        EXPECT_EQ(std::vector<std::string>(inits.begin() + static_cast<long>(initsBefore), inits.end()),
                  std::vector<std::string>{runningName});
    }

    // A switch while a frame set is on the GPU and a consumer holds an SVM block: the barrier goes up
    // at once, the rest waits for the block.
    const GPU_KERNEL_TYPE target = running == GPU_KERNEL_NDVI ? GPU_KERNEL_REF : GPU_KERNEL_NDVI;
    const size_t switchStart = console().size();
    clearDoubles();
    setGate(true);
    MsgBoxMsgInfo queued = frameSet(MEMP_GPU_VM, 7);
    postViRawToGpu(&queued);
    ASSERT_TRUE(waitFor([] { return runsWaiting.load() == 1; }));
    void *held = memp_malloc(MEMP_GPU_VM);
    ASSERT_NE(held, nullptr);
    switchGpuKernel(target);
    ASSERT_TRUE(waitFor([&] { return console().size() >= switchStart + switchSequence(2).size(); }));
    EXPECT_EQ(console().substr(switchStart), switchSequence(2));
    for (int t = 0; t < MEMP_MAX; ++t) {
        SCOPED_TRACE("pool type " + std::to_string(t));
        void *block = memp_malloc(t);
        EXPECT_EQ(block != nullptr, t < MEMP_GPU_MEM_START);
        memp_free(t, block);
    }
    // The queued run finishes with the old algorithm; with the barrier up it gets no result block.
    setGate(false);
    ASSERT_TRUE(waitFor([] { return pending() == 0 && memp_getFreeNum(MEMP_GPU_VM) == kVmBlocks - 1; }));
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        EXPECT_EQ(algoRuns.back(), std::make_pair(runningName, running));
    }
    EXPECT_TRUE(dispatched().empty());
    EXPECT_EQ(console().substr(switchStart), switchSequence(2));
    EXPECT_EQ(getGpuKernelCurrentObj(), gpuKernelAlgo[running]);

    memp_free(MEMP_GPU_VM, held);
    ASSERT_TRUE(waitFor([&] { return __atomic_load_n(&gpuKernelObj.current, __ATOMIC_ACQUIRE) == gpuKernelAlgo[target]; }));
    EXPECT_EQ(getGpuKernelCurrentObj(), gpuKernelAlgo[target]);
    EXPECT_EQ(gpuMEMPrepareDestroy, 0);
    EXPECT_EQ(console().substr(switchStart), switchSequence());
    EXPECT_EQ(getgpuKernelType(), static_cast<uint32_t>(target));
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        EXPECT_EQ(inits.back(), gpuKernelAlgo[target]->name);
    }
    void *raw = memp_malloc(MEMP_GPU_VM);
    EXPECT_NE(raw, nullptr);
    memp_free(MEMP_GPU_VM, raw);
}

}  // namespace

// GPU runtime: builds the one OpenCL program and kernel at start, uploads the calibration data, fills
// the shared-virtual-memory pools, runs the current algorithm on each frame set and switches between
// algorithms once every GPU pool block is back.
#include "gpu/gpu_runtime.h"

#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Database/config.h"
#include "Hisilicon/qz_rgn.h"
#include "Hisilicon/qz_vi.h"
#include "Hisilicon/qz_video.h"
#include "StatusMonitor/status_monitor.h"
#include "gpu/calibration.h"
#include "gpu/gpu_algo.h"
#include "logger/logger.h"
#include "thread_apis/memp.h"
#include "thread_apis/thread_util.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

using namespace tk820;

// Index into gpuKernelAlgo of the running algorithm. It is written only by _gpuKernelSwitch, with
// release, and read with acquire through getgpuKernelType. Its own address backs kernel argument
// 0, so the kernel reads this variable's storage.
uint32_t gpuKernelType = GPU_KERNEL_REF;
// Colour items and their descriptions, handed to every descriptor through
// gpuKernelObj.gpuColorItem and gpuKernelObj.ColorDesc.
gpuColor gpuColorBuf[GPU_COLOR_ITEM_NUM];
char gpuColorBufDesc[GPU_COLOR_DESC_NUM][COLOR_DESC_LEN];
// Host storage behind the colour argument at set-up, until an algorithm binds its own.
gpuColor gpuColorNouse[1];
gpuKernelObjInfo gpuKernelObj;
// Descriptor table indexed by kernel type; entries 7 to 11 all point at the one raw preview
// descriptor.
gpuKernelAlgoInfo *gpuKernelAlgo[GPU_KERNEL_TYPE_NUM] = {
    &gpuKernelRef,        &gpuKernelNdvi,       &gpuKernelNdre,       &gpuKernelGndvi,
    &gpuKernelNdwi,       &gpuKernelEui,        &gpuKernelBoi,        &gpuKernelRawPreview,
    &gpuKernelRawPreview, &gpuKernelRawPreview, &gpuKernelRawPreview, &gpuKernelRawPreview,
};
// Null until setUpOpenCl stores the first descriptor, so readers through getGpuKernelCurrentObj
// must check for null.
gpuKernelAlgoInfo *gpuKernelCurrentObj = nullptr;
// Frame sets posted to the GPU box and not yet finished running, guarded by gpuLock.
// postViRawToGpu raises it before posting, and gpuThread lowers it after each run, whatever the
// result.
uint32_t gpuPop = 0;
pthread_mutex_t gpuLock = PTHREAD_MUTEX_INITIALIZER;
threadMsgBoxHandleInfo threadGpuMsgBoxHandle;
threadMsgBoxHandleInfo threadGpuMsgSwitchBoxHandle;
// Set by mempGpuVM_init. The map, unmap and destroy helpers use these rather than gpuKernelObj.
cl_context gpuVMcontext = nullptr;
cl_command_queue gpuVMcommandQueue = nullptr;

namespace {

constexpr const char *kKernelFile = "/opt/zel/gpuTk820/HelloWorld_16bit_multi_V1.cl";

// The parameter block argument 16 starts with, until an algorithm hands in its own.
gpuAlgoArgs fCaliPara[GPU_PARAM_NUM];
// With 28-byte records (fCaliParaRef's 140 bytes over five), 532 bytes is 19 records, so
// GPU_PARAM_NUM is 19.
static_assert(sizeof(fCaliPara) == 532);

// One buffer per kernel argument index; copied into gpuKernelObj.memObjects at the end of set-up.
cl_mem memObjects[GPU_PARAM_NUM];

// 0 means not chosen yet; gpuDeviceType fills it on first use.
std::atomic<cl_device_type> deviceType{0};

// Both flags go from 0 to 1 once and are polled by other threads.
void setFlag(uint8_t &flag) { std::atomic_ref<uint8_t>(flag).store(1, std::memory_order_release); }
// The acquire pairs with setFlag's release, so a thread that sees 1 also sees everything written
// before the flag was set, such as the finished OpenCL set-up.
uint8_t readFlag(uint8_t &flag) { return std::atomic_ref<uint8_t>(flag).load(std::memory_order_acquire); }

// Holds gpuLock for the enclosing block, so every early exit unlocks.
struct GpuLockScope {
    GpuLockScope() { pthread_mutex_lock(&gpuLock); }
    ~GpuLockScope() { pthread_mutex_unlock(&gpuLock); }
};

// Takes only the first platform and makes a context over all its devices of the type gpuDeviceType
// picks.
cl_context createContext() {
    cl_platform_id platform = nullptr;
    cl_uint platforms = 0;
    cl_int err = clGetPlatformIDs(1, &platform, &platforms);
    if (err != CL_SUCCESS || platforms == 0) {
        kx_printText(KX_LOG_ERROR, "Failed to find any OpenCL platforms\n");
        return nullptr;
    }
    cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
    cl_context context = clCreateContextFromType(props, gpuDeviceType(), nullptr, nullptr, &err);
    if (err != CL_SUCCESS) return nullptr;
    return context;
}

// Queries the size of the device list, then the list itself, and uses the first device for an
// in-order queue with no properties. *device is written only when the queue exists.
cl_command_queue createCommandQueue(cl_context context, cl_device_id *device) {
    size_t bytes = 0;
    if (clGetContextInfo(context, CL_CONTEXT_DEVICES, 0, nullptr, &bytes) != CL_SUCCESS) {
        printf("clGetContextInfo error!");
        fflush(stdout);
    }
    if (bytes == 0) {
        kx_printText(KX_LOG_ERROR, "No devices available.\n");
        return nullptr;
    }
    std::string list(bytes, '\0');
    if (clGetContextInfo(context, CL_CONTEXT_DEVICES, bytes, list.data(), nullptr) != CL_SUCCESS) {
        printf("clGetContextInfo error!");
        fflush(stdout);
    }
    cl_device_id first = nullptr;
    // memcpy takes the id out of the string's char storage without an aligned cast.
    memcpy(&first, list.data(), sizeof(first));
    cl_int err = CL_SUCCESS;
    cl_command_queue queue = clCreateCommandQueue(context, first, 0, &err);
    if (queue == nullptr) return nullptr;
    *device = first;
    return queue;
}

// The program from the kernel file, built with no options; NULL when the file cannot be read or the
// program not created. A build error is printed and the program is kept.
cl_program createProgram(cl_context context) {
    // The path goes through zelPath. Reading in 4096-byte chunks until fread returns 0 loads a
    // file of any length whole.
    FILE *f = fopen(zelPath(kKernelFile).c_str(), "rb");
    if (f == nullptr) {
        printf("open kernel file error!");
        fflush(stdout);
        return nullptr;
    }
    std::string source;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) source.append(chunk, got);
    fclose(f);
    const char *text = source.c_str();
    cl_int err = CL_SUCCESS;
    // A null lengths array makes OpenCL treat the text as null-terminated, which c_str guarantees.
    cl_program program = clCreateProgramWithSource(context, 1, &text, nullptr, &err);
    if (program == nullptr || err != CL_SUCCESS) {
        printf("clCreateProgramWithSource error! errNum = %d\n", err);
        fflush(stdout);
        return program;
    }
    err = clBuildProgram(program, 0, nullptr, nullptr, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        printf("clBuildProgram error! errNum = %d\n", err);
        fflush(stdout);
    }
    return program;
}

// Steps 4 to 9 of set-up; returns at the first step that leaves nothing to go on with, gpuKernelObj
// then still empty.
void setUpOpenCl() {
    cl_context context = createContext();
    if (context == nullptr) {
        kx_printText(KX_LOG_ERROR, "CreateContext error!\n");
        return;
    }
    cl_device_id device = nullptr;
    cl_command_queue queue = createCommandQueue(context, &device);
    if (queue == nullptr) {
        kx_printText(KX_LOG_ERROR, "CreateCommandQueue error!\n");
        return;
    }
    cl_program program = createProgram(context);
    if (program == nullptr) {
        kx_printText(KX_LOG_ERROR, "CreateProgram error!\n");
        return;
    }
    cl_int err = CL_SUCCESS;
    cl_kernel kernel = clCreateKernel(program, "kernel_KZ", &err);
    if (err != CL_SUCCESS) {
        printf("clCreateKernel errNum = %d\n", err);
        fflush(stdout);
    }

    // With CL_MEM_USE_HOST_PTR the buffer uses the host memory as its storage, so arguments made
    // this way follow the variables they point at.
    const cl_mem_flags ro = CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR;
    memObjects[GPU_PARAM_KERNEL_TYPE] = clCreateBuffer(context, ro, sizeof(gpuKernelType), &gpuKernelType, nullptr);
    // The raw band buffers have no host memory behind them; each is GPU_RAW_SIZE bytes.
    for (int b = 0; b < BAND_END; ++b)
        memObjects[GPU_PARAM_RAW_CH1 + b] = clCreateBuffer(context, CL_MEM_READ_ONLY, GPU_RAW_SIZE, nullptr, nullptr);
    for (int b = 0; b < BAND_END; ++b)
        memObjects[GPU_PARAM_AMATRIX_CH1 + b] = clCreateBuffer(context, ro, GPU_AMATRIX_SIZE, aMatrix[b], nullptr);
    for (int b = 0; b < BAND_END; ++b)
        memObjects[GPU_PARAM_BAND_A + b] = clCreateBuffer(context, ro, GPU_BAND_SIZE, fBand[b], nullptr);
    memObjects[GPU_PARAM_CALIPARA] = clCreateBuffer(context, ro, sizeof(fCaliPara), fCaliPara, nullptr);
    // Result slot, the only read-write argument.
    memObjects[GPU_PARAM_RET_POOL] = clCreateBuffer(context, CL_MEM_READ_WRITE, GPU_RET_SIZE, nullptr, nullptr);
    memObjects[GPU_PARAM_COLOR] = clCreateBuffer(context, ro, sizeof(gpuColorNouse), gpuColorNouse, nullptr);
    cl_int setErr = 0;
    // Argument i takes memObjects[i], so the GPU_PARAM_* indices must match the kernel's parameter
    // order. The error codes are OR'ed together, so a nonzero print shows only that some call
    // failed, not which one.
    for (cl_uint i = 0; i < GPU_PARAM_NUM; ++i) setErr |= clSetKernelArg(kernel, i, sizeof(cl_mem), &memObjects[i]);
    kx_printf(KX_LOG_ERROR, "clSetKernelArg errNum = %d\n", setErr);

    // Blocking writes (CL_TRUE): they have finished by the time the call returns.
    for (int b = 0; b < BAND_END; ++b)
        clEnqueueWriteBuffer(queue, memObjects[GPU_PARAM_AMATRIX_CH1 + b], CL_TRUE, 0, GPU_AMATRIX_SIZE, aMatrix[b], 0,
                             nullptr, nullptr);
    for (int b = 0; b < BAND_END; ++b)
        clEnqueueWriteBuffer(queue, memObjects[GPU_PARAM_BAND_A + b], CL_TRUE, 0, GPU_BAND_SIZE, fBand[b], 0, nullptr,
                             nullptr);
    printf("GPU kernel inti end %d\n", 0);

    gpuKernelObj.context = context;
    gpuKernelObj.commandQueue = queue;
    gpuKernelObj.program = program;
    gpuKernelObj.device = device;
    gpuKernelObj.kernel = kernel;
    gpuKernelObj.gpuColorItem = gpuColorBuf;
    gpuKernelObj.ColorDesc = gpuColorBufDesc;
    gpuKernelObj.gpuKernelAlgo = gpuKernelAlgo;
    // Gives each descriptor its back-pointer; the raw preview entry receives the same pointer five
    // times.
    for (gpuKernelAlgoInfo *entry : gpuKernelAlgo) entry->obj = &gpuKernelObj;
    gpuKernelObj.current = gpuKernelAlgo[gpuKernelType];
    // Published with release for threads such as the one in gpuKernelColorFlush that read it
    // through getGpuKernelCurrentObj.
    __atomic_store_n(&gpuKernelCurrentObj, gpuKernelAlgo[gpuKernelType], __ATOMIC_RELEASE);
    memcpy(gpuKernelObj.memObjects, memObjects, sizeof(memObjects));
    // Runs the current descriptor's initialisation, which, as gpu_algo.h describes, makes its next
    // run refresh its arguments.
    gpuKernelObj.current->gpuKernelInit(gpuKernelObj.current);
    printf("GPU kernel inti end %d\n", 0);
    fflush(stdout);
}

// Releases the holds the GPU thread has on a frame set it ran.
void releaseRun(MsgBoxMsgInfo &msg, bool resultPosted) {
    // The two reflectance output bits, released together.
    constexpr uint32_t refBits = DISPATCH_STREAM_GPU_TO_REFTIF | DISPATCH_STREAM_GPU_TO_REFJPG;
    // When no result was posted, the holds on msg.tiff are dropped here. releaseMsgAtomicLock
    // returning 1 marks the last holder, who returns the block to MEMP_1K.
    if (!resultPosted && (msg.streamProfile & refBits) != 0 && msg.tiff != nullptr) {
        if (releaseMsgAtomicLock(msg.tiff_Atomic, refBits) == 1) memp_free(MEMP_1K, msg.tiff);
    }
    // Only the last holder of the VI-to-GPU bit frees every pipe's raw block, into the pool named
    // by msg.gpuRawMemType.
    if ((msg.streamProfile & DISPATCH_STREAM_VI_TO_GPU) != 0) {
        if (releaseMsgAtomicLock(msg.vipipeRaw_Atomic, DISPATCH_STREAM_VI_TO_GPU) == 1) {
            for (_ViPipe &pipe : msg.vipipe) memp_free(static_cast<int>(msg.gpuRawMemType), pipe.Raw);
        }
    }
}

// Allocation context for memp_fillPool: the SVM context and the flags the pool's blocks get.
struct SvmPool {
    cl_context context;
    cl_mem_flags flags;
};

void *svmAlloc(uint32_t size, void *ctx) {
    auto *pool = static_cast<SvmPool *>(ctx);
    // No context: set-up failed, and there is nothing to allocate from.
    if (pool->context == nullptr) return nullptr;
    // Alignment 0 requests the default alignment.
    return clSVMAlloc(pool->context, pool->flags, size, 0);
}

// Unlike svmAlloc, ctx here is the cl_context itself, which is what mempGpuVM_init and
// mempGpuVM_destroy pass.
void svmFree(void *block, void *ctx) { clSVMFree(static_cast<cl_context>(ctx), block); }

// A zeroed message carrying only the type and target; resetGpuKernel passes target 0, which the
// reset branch does not read.
void postSwitchBox(uint32_t type, uint32_t target) {
    MsgBoxMsgInfo msg{};
    msg.msg_type = type;
    msg.gpuSwitch = target;
    postMsgBox(&threadGpuMsgSwitchBoxHandle, &msg, sizeof(msg));
}

// Names the calling thread and logs its tid.
void startLine(const char *name) {
    prctl(PR_SET_NAME, name);
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", name, static_cast<int>(gettid()));
}

}  // namespace

// Lazily chosen: ZEL_GPU_DEVICE equal to "CPU" gives CL_DEVICE_TYPE_CPU, and anything else, or no
// variable, gives GPU. compare_exchange keeps whichever value was stored first, including one from
// setGpuDeviceType, and that stored value is what is returned.
cl_device_type gpuDeviceType() {
    cl_device_type type = deviceType.load();
    if (type != 0) return type;
    const char *env = getenv("ZEL_GPU_DEVICE");
    type = env != nullptr && strcmp(env, "CPU") == 0 ? CL_DEVICE_TYPE_CPU : CL_DEVICE_TYPE_GPU;
    cl_device_type expected = 0;
    deviceType.compare_exchange_strong(expected, type);
    return deviceType.load();
}

// Affects only contexts created after the call.
void setGpuDeviceType(cl_device_type type) { deviceType.store(type); }

// Fills the read-only and write-only SVM pools in turn. A pool that comes up short of its
// configured count is emptied and retried every 5 s, so the call returns, always with 0, only once
// both are full.
int mempGpuVM_init(cl_context context, cl_command_queue commandQueue) {
    gpuVMcontext = context;
    gpuVMcommandQueue = commandQueue;
    const MempDef &def = *zelSettings().memp;
    struct {
        int type;
        cl_mem_flags flags;
    } const pools[] = {{MEMP_GPU_VM, CL_MEM_READ_ONLY}, {MEMP_GPU_VM_RT, CL_MEM_WRITE_ONLY}};
    for (const auto &p : pools) {
        const int want = static_cast<int>(def.pools[p.type].count);
        SvmPool pool{context, p.flags};
        // Each attempt holds the pool mutex only while it fills; between attempts the other pools
        // serve the camera's other threads.
        for (;;) {
            const int got = memp_fillPool(p.type, svmAlloc, &pool);
            if (got == want) break;
            memp_emptyPool(p.type, svmFree, context);
            // A negative fill count is printed as 0.
            printf("gpu mempool error. check mem. want:%d now:%d\n", want, got < 0 ? 0 : got);
            fflush(stdout);
            zelSleepMs(5000);
        }
        printf("memp_init. size %d num %d\n", static_cast<int>(def.pools[p.type].size), want);
        fflush(stdout);
    }
    mempGpuMEM_Prepare();
    return 0;
}

// A plain memcpy; SVM blocks are host-addressable.
void mempGpuVM_cp(void *dst, const void *src, size_t size) { memcpy(dst, src, size); }

// Blocking map for writing, on the queue saved by mempGpuVM_init.
int mempGpuVM_Map(void *block, size_t size) {
    return clEnqueueSVMMap(gpuVMcommandQueue, CL_TRUE, CL_MAP_WRITE, block, size, 0, nullptr, nullptr);
}

// Non-blocking: returns once the unmap is enqueued.
int mempGpuVM_unMap(void *block) { return clEnqueueSVMUnmap(gpuVMcommandQueue, block, 0, nullptr, nullptr); }

int mempGpuVM_destroy(int type) {
    memp_emptyPool(type, svmFree, gpuVMcontext);
    return 0;
}

// Set-up order: parameters, GPU message box, OpenCL, region sync, SVM pools, then gpuKernelStart,
// which lets gpuThreadSwitch go on. After that it runs each frame set through the current
// descriptor.
void *gpuThread(void *) {
    startLine("gpuThread");
    initPara();
    {
        GpuLockScope lock;
        gpuPop = 0;
    }
    createMsgBoxRetrying(&threadGpuMsgBoxHandle, "gpuThread");
    setUpOpenCl();
    RgnSync(gpuKernelType);
    mempGpuVM_init(gpuKernelObj.context, gpuKernelObj.commandQueue);
    setFlag(config.gpuKernelStart);

    for (;;) {
        MsgBoxMsgInfo msg;
        // A message of the wrong size is dropped without any release.
        if (fetchMsgBox(&threadGpuMsgBoxHandle, &msg, sizeof(msg), nullptr) != static_cast<int>(sizeof(msg))) continue;
        // Stamps the type in force at run time onto the message.
        msg.gpuResultType = getgpuKernelType();
        gpuKernelAlgoInfo *current = getGpuKernelCurrentObj();
        void *result = current->algo(&msg);
        // Counts every run, failed ones included.
        ++current->algoTick;
        {
            GpuLockScope lock;
            --gpuPop;
        }
        if (result != nullptr) {
            msg.gpuResult = result;
            msg.msg_type = GPU_KERNEL_RESULT;
            postMsgToDispatch(&msg);
        }
        // Runs after posting, so a posted result keeps its reflectance holds for the dispatch
        // side.
        releaseRun(msg, result != nullptr);
    }
    return nullptr;
}

// Tears down the prepared GPU memory and waits, polling every 10 ms, until every pool from
// MEMP_GPU_MEM_START to MEMP_MAX has all its blocks back. It then drains the queue before the
// type, descriptor and prepared memory change. Called with the current type, it re-initialises and
// re-prepares the same algorithm.
void _gpuKernelSwitch(uint32_t type) {
    consoleDebug("mempGpuMEM_Preparedestroy ...\n");
    mempGpuMEM_Preparedestroy();
    consoleDebug("mempGpuVM_freeCheck ...\n");
    for (int t = MEMP_GPU_MEM_START; t < MEMP_MAX; ++t) {
        while (mempGpuMEM_freeCheck(t) == 0) zelSleepMs(10);
    }
    consoleDebug("mempGpuVM_destroy ...\n");
    if (gpuKernelObj.commandQueue != nullptr) clFinish(gpuKernelObj.commandQueue);
    consoleDebug("switch GPU kernel ...\n");
    __atomic_store_n(&gpuKernelType, type, __ATOMIC_RELEASE);
    consoleDebug("GPU kernel clear end...\n");
    __atomic_store_n(&gpuKernelCurrentObj, gpuKernelAlgo[type], __ATOMIC_RELEASE);
    gpuKernelCurrentObj->gpuKernelInit(gpuKernelCurrentObj);
    mempGpuMEM_Prepare();
    // Last, as the two above: whoever sees the new algorithm here sees the switch done.
    __atomic_store_n(&gpuKernelObj.current, gpuKernelAlgo[type], __ATOMIC_RELEASE);
}

void *gpuThreadSwitch(void *) {
    startLine("gpuThreadSwitch");
    createMsgBoxRetrying(&threadGpuMsgSwitchBoxHandle, "gpuThreadSwitch");
    while (readFlag(config.gpuKernelStart) == 0) zelSleepMs(100);
    hdmiControl(cfgGet(config.HDMIen));
    setFlag(config.gpuReady);
    for (;;) {
        MsgBoxMsgInfo msg;
        if (fetchMsgBox(&threadGpuMsgSwitchBoxHandle, &msg, sizeof(msg), nullptr) != static_cast<int>(sizeof(msg)))
            continue;
        if (msg.msg_type == GPU_KERNEL_SWITCH) {
            // A type past the table would make a descriptor of whatever lies behind it.
            if (msg.gpuSwitch != gpuKernelType && msg.gpuSwitch < GPU_KERNEL_TYPE_NUM) _gpuKernelSwitch(msg.gpuSwitch);
        } else if (msg.msg_type == GPU_KERNEL_RESET) {
            // Reset keeps the type and reruns the whole switch.
            _gpuKernelSwitch(gpuKernelType);
        }
    }
    return nullptr;
}

// Only the GPU thread is pinned, and only when its creation succeeds; 0 in every case.
int QZ_VI_StartGpuThread() {
    pthread_t gpu;
    pthread_t sw;
    if (pthread_create(&gpu, nullptr, gpuThread, nullptr) == 0) cpuSetThreadOnA73(gpu);
    pthread_create(&sw, nullptr, gpuThreadSwitch, nullptr);
    return 0;
}

// Posts a copy, so the caller's message may be reused as soon as the call returns. The count rises
// before the post so it never lags behind the box.
void postViRawToGpu(MsgBoxMsgInfo *msg) {
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy;
    memcpy(&copy, msg, sizeof(copy));
    copy.msg_type = VI_RAW_TO_GPU;
    {
        GpuLockScope lock;
        ++gpuPop;
    }
    postMsgBox(&threadGpuMsgBoxHandle, &copy, sizeof(copy));
}

// Busy means more than one frame set posted and unfinished, e.g. one running and one queued gives
// 2.
uint8_t getGpuBusyStatus() {
    GpuLockScope lock;
    return gpuPop > 1 ? 1 : 0;
}

void switchGpuKernel(GPU_KERNEL_TYPE type) { postSwitchBox(GPU_KERNEL_SWITCH, static_cast<uint32_t>(type)); }

void resetGpuKernel() { postSwitchBox(GPU_KERNEL_RESET, 0); }

// Acquire pairs with the release stores in setUpOpenCl and _gpuKernelSwitch.
gpuKernelAlgoInfo *getGpuKernelCurrentObj() { return __atomic_load_n(&gpuKernelCurrentObj, __ATOMIC_ACQUIRE); }

uint32_t getgpuKernelType() { return __atomic_load_n(&gpuKernelType, __ATOMIC_ACQUIRE); }

// Forwards the display setting to whichever algorithm is current; its return value is not passed
// on.
void gpuKernelColorFlush(int idx, float *val) {
    printf("idx = %d\n", idx);
    fflush(stdout);
    gpuKernelAlgoInfo *current = getGpuKernelCurrentObj();
    if (current != nullptr && current->gpuKernelPrepareFlush != nullptr) current->gpuKernelPrepareFlush(current, idx, val);
}

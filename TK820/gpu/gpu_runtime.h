// GPU runtime: the OpenCL state, the thread that runs the selected algorithm on every frame set and
// the thread that switches between algorithms.
#pragma once

#include <CL/cl.h>
#include <pthread.h>

#include <cstdint>

#include "Database/color_item.h"
#include "Hisilicon/msg_box_types.h"
#include "gpu/gpu_types.h"
#include "thread_apis/msgbox.h"

constexpr uint32_t GPU_KERNEL_TYPE_NUM = 12;

// Argument indices of the kernel "kernel_KZ".
enum GPU_PARAM_INFO : uint32_t {
    GPU_PARAM_KERNEL_TYPE = 0,
    GPU_PARAM_RAW_CH1,
    GPU_PARAM_RAW_CH2,
    GPU_PARAM_RAW_CH3,
    GPU_PARAM_RAW_CH4,
    GPU_PARAM_RAW_CH5,
    GPU_PARAM_AMATRIX_CH1,
    GPU_PARAM_AMATRIX_CH2,
    GPU_PARAM_AMATRIX_CH3,
    GPU_PARAM_AMATRIX_CH4,
    GPU_PARAM_AMATRIX_CH5,
    GPU_PARAM_BAND_A,
    GPU_PARAM_BAND_B,
    GPU_PARAM_BAND_C,
    GPU_PARAM_BAND_D,
    GPU_PARAM_BAND_E,
    GPU_PARAM_CALIPARA,
    GPU_PARAM_RET_POOL,
    GPU_PARAM_COLOR,
    GPU_PARAM_NUM,
};
static_assert(GPU_PARAM_NUM == 19);

// Byte size of each kernel argument's memory object as set-up creates it.
constexpr size_t GPU_RAW_SIZE = 0x600000;
constexpr size_t GPU_AMATRIX_SIZE = 0xC00000;
constexpr size_t GPU_BAND_SIZE = 0x1800000;
constexpr size_t GPU_RET_SIZE = 0x1E00000;
constexpr size_t GPU_COLOR_ITEM_NUM = 340;
constexpr size_t GPU_COLOR_DESC_NUM = 20;

// The kernel's per-band parameters: seven floats.
struct gpuAlgoArgs {
    float time;
    float gain;
    float greyboardreflect;
    float avgLValueInverse;
    float blacklevel;
    float numerator;
    float threshold;
};
static_assert(sizeof(gpuAlgoArgs) == 28);

struct gpuKernelAlgoInfo;

// The OpenCL state every algorithm shares; one instance, gpuKernelObj.
struct gpuKernelObjInfo {
    cl_context context;
    cl_command_queue commandQueue;
    cl_program program;
    cl_device_id device;
    cl_kernel kernel;
    cl_mem memObjects[GPU_PARAM_NUM];  // the algorithms replace entries 0, 16 and 18
    gpuColor *gpuColorItem;
    gpuColor *gpuColorRaw;  // colour-bar picture of the running algorithm, or NULL
    char (*ColorDesc)[COLOR_DESC_LEN];
    uint32_t ColorDescNum;
    uint32_t gpuKernelType;  // the type the raw preview hands to the kernel
    gpuKernelAlgoInfo **gpuKernelAlgo;
    gpuKernelAlgoInfo *current;
};

// One algorithm. algo runs one frame set and returns its result block or NULL.
struct gpuKernelAlgoInfo {
    gpuKernelObjInfo *obj;
    uint32_t algoTick;  // runs so far, from 1
    const char *name;
    void *(*algo)(MsgBoxMsgInfo *msg);
    int (*gpuKernelInit)(gpuKernelAlgoInfo *info);
    int (*gpuKernelPrepareFlush)(gpuKernelAlgoInfo *info, int idx, float *val);
};

extern uint32_t gpuKernelType;
extern gpuColor gpuColorBuf[GPU_COLOR_ITEM_NUM];
extern char gpuColorBufDesc[GPU_COLOR_DESC_NUM][COLOR_DESC_LEN];
extern gpuColor gpuColorNouse[1];
extern gpuKernelObjInfo gpuKernelObj;
// Indexed by GPU_KERNEL_TYPE; types 7 to 11 share the raw-preview descriptor.
extern gpuKernelAlgoInfo *gpuKernelAlgo[GPU_KERNEL_TYPE_NUM];
extern gpuKernelAlgoInfo *gpuKernelCurrentObj;
extern uint32_t gpuPop;
extern pthread_mutex_t gpuLock;
// The GPU thread's box of frame sets; the GPU thread creates it.
extern threadMsgBoxHandleInfo threadGpuMsgBoxHandle;
extern threadMsgBoxHandleInfo threadGpuMsgSwitchBoxHandle;
extern cl_context gpuVMcontext;
extern cl_command_queue gpuVMcommandQueue;

// The device type the context is made for: GPU on the board. ZEL_GPU_DEVICE=CPU (read at the first
// set-up) or setGpuDeviceType chooses another, as a host without a GPU device needs.
cl_device_type gpuDeviceType();
void setGpuDeviceType(cl_device_type type);

// Asks the switch thread to run algorithm type from the next frame set on; returns at once, the
// switch happens once no frame set is on the GPU.
void switchGpuKernel(GPU_KERNEL_TYPE type);

// Starts the GPU thread and the switch thread (not detached), the GPU thread pinned to the big
// cores; called once, on the pipeline's first start. 0.
int QZ_VI_StartGpuThread();

// 1 while more than one frame set waits for or runs on the GPU, else 0.
uint8_t getGpuBusyStatus();
// Posts a copy of the record, type VI_RAW_TO_GPU, to the GPU thread and counts it as pending; NULL is
// ignored.
void postViRawToGpu(MsgBoxMsgInfo *msg);
// Asks the switch thread to re-initialise the running algorithm.
void resetGpuKernel();
// The running algorithm, or NULL before set-up has chosen one.
gpuKernelAlgoInfo *getGpuKernelCurrentObj();
uint32_t getgpuKernelType();
// Hands a display setting to the running algorithm when it takes one.
void gpuKernelColorFlush(int idx, float *val);

// The two shared-virtual-memory pools: filled here, retried every 5 s until every block is there,
// then the GPU pool barrier comes down. Returns only when the pools are full: 0.
int mempGpuVM_init(cl_context context, cl_command_queue commandQueue);
void mempGpuVM_cp(void *dst, const void *src, size_t size);
// Blocking map of a block for writing / its unmap; the OpenCL result.
int mempGpuVM_Map(void *block, size_t size);
int mempGpuVM_unMap(void *block);
// Frees every free block of the type with the SVM free call. 0.
int mempGpuVM_destroy(int type);

// The threads' bodies and one switch, declared for the tests.
void *gpuThread(void *arg);
void *gpuThreadSwitch(void *arg);
void _gpuKernelSwitch(uint32_t type);

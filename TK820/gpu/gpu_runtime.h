// GPU runtime: the OpenCL state, the thread that runs the selected algorithm on every frame set and
// the thread that switches between algorithms.
#pragma once

#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "gpu/gpu_types.h"
#include "thread_apis/msgbox.h"

// Asks the switch thread to run algorithm type from the next frame set on; returns at once, the
// switch happens once no frame set is on the GPU.
void switchGpuKernel(GPU_KERNEL_TYPE type);

// The GPU thread's box of frame sets; the GPU thread creates it.
extern threadMsgBoxHandleInfo threadGpuMsgBoxHandle;
// 1 while more than one frame set waits for or runs on the GPU, else 0.
uint8_t getGpuBusyStatus();
// Posts a copy of the record, type VI_RAW_TO_GPU, to the GPU thread and counts it as pending.
void postViRawToGpu(MsgBoxMsgInfo *msg);
// Starts the GPU thread and the switch thread (not detached), the GPU thread pinned to the big
// cores; called once, on the pipeline's first start. 0.
int QZ_VI_StartGpuThread();

// GPU runtime: the OpenCL state, the thread that runs the selected algorithm on every frame set and
// the thread that switches between algorithms.
#pragma once

#include "gpu/gpu_types.h"

// Asks the switch thread to run algorithm type from the next frame set on; returns at once, the
// switch happens once no frame set is on the GPU.
void switchGpuKernel(GPU_KERNEL_TYPE type);

// Starts the GPU thread and the switch thread (not detached), the GPU thread pinned to the big
// cores; called once, on the pipeline's first start. 0.
int QZ_VI_StartGpuThread();

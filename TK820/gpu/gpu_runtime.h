// GPU runtime: the OpenCL state, the thread that runs the selected algorithm on every frame set and
// the thread that switches between algorithms.
#pragma once

#include "gpu/gpu_types.h"

// Asks the switch thread to run algorithm type from the next frame set on; returns at once, the
// switch happens once no frame set is on the GPU.
void switchGpuKernel(GPU_KERNEL_TYPE type);

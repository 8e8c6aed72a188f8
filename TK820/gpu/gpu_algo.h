// GPU algorithms: one descriptor per algorithm, each binding a frame set to the kernel its own way.
#pragma once

#include "gpu/gpu_runtime.h"

extern gpuKernelAlgoInfo gpuKernelRef;
extern gpuKernelAlgoInfo gpuKernelNdvi;
extern gpuKernelAlgoInfo gpuKernelNdre;
extern gpuKernelAlgoInfo gpuKernelGndvi;
extern gpuKernelAlgoInfo gpuKernelNdwi;
extern gpuKernelAlgoInfo gpuKernelEui;
extern gpuKernelAlgoInfo gpuKernelBoi;
extern gpuKernelAlgoInfo gpuKernelRawPreview;  // types 7 to 11

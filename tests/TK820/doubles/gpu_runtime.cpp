// Double of the GPU runtime module (gpu/gpu_runtime) until the module is built: it journals its
// calls.
#include "gpu/gpu_runtime.h"

#include "doubles.h"

void switchGpuKernel(GPU_KERNEL_TYPE type) {
    zeltest::DoubleEntry("switchGpuKernel").num("type", type).record();
}

int QZ_VI_StartGpuThread() {
    zeltest::DoubleEntry("QZ_VI_StartGpuThread").record();
    return 0;
}

// Double of the GPU runtime module (gpu/gpu_runtime) until the module is built: it journals its
// calls.
#include "gpu/gpu_runtime.h"

#include "doubles.h"

void switchGpuKernel(GPU_KERNEL_TYPE type) {
    zeltest::DoubleEntry("switchGpuKernel").num("type", type).record();
}

// Double of the GPU algorithms (gpu/gpu_algo) until the module is built: eight descriptors whose run
// journals the frame set's type and returns no result, and whose initialisation journals the call.
#include "gpu/gpu_algo.h"

#include "doubles.h"

namespace {

void *algoDouble(MsgBoxMsgInfo *msg) {
    zeltest::DoubleEntry("gpuKernelAlgo.algo").num("gpuResultType", msg->gpuResultType).record();
    return nullptr;
}

int initDouble(gpuKernelAlgoInfo *info) {
    zeltest::DoubleEntry("gpuKernelAlgo.gpuKernelInit").str("name", info->name).record();
    return 0;
}

}  // namespace

gpuKernelAlgoInfo gpuKernelRef = {nullptr, 1, "REF", algoDouble, initDouble, nullptr};
gpuKernelAlgoInfo gpuKernelNdvi = {nullptr, 1, "NDVI", algoDouble, initDouble, nullptr};
gpuKernelAlgoInfo gpuKernelNdre = {nullptr, 1, "NDRE", algoDouble, initDouble, nullptr};
gpuKernelAlgoInfo gpuKernelGndvi = {nullptr, 1, "GNDVI", algoDouble, initDouble, nullptr};
gpuKernelAlgoInfo gpuKernelNdwi = {nullptr, 1, "NDWI", algoDouble, initDouble, nullptr};
gpuKernelAlgoInfo gpuKernelEui = {nullptr, 1, "EU Index", algoDouble, initDouble, nullptr};
gpuKernelAlgoInfo gpuKernelBoi = {nullptr, 1, "BO Index", algoDouble, initDouble, nullptr};
gpuKernelAlgoInfo gpuKernelRawPreview = {nullptr, 1, "RAW_Preview", algoDouble, initDouble, nullptr};

// Double of the GPU runtime module (gpu/gpu_runtime) until the module is built: it journals its
// calls, answers the busy state the test sets and posts frame sets into the GPU box for the test.
#include "gpu/gpu_runtime.h"

#include "doubles.h"

void switchGpuKernel(GPU_KERNEL_TYPE type) {
    zeltest::DoubleEntry("switchGpuKernel").num("type", type).record();
}

threadMsgBoxHandleInfo threadGpuMsgBoxHandle{};

// Busy as the test says ("getGpuBusyStatus", default 0: idle).
uint8_t getGpuBusyStatus() {
    return static_cast<uint8_t>(zeltest::doubleAnswer("getGpuBusyStatus", 0));
}

void postViRawToGpu(MsgBoxMsgInfo *msg) {
    zeltest::DoubleEntry("postViRawToGpu").record();
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = VI_RAW_TO_GPU;
    postMsgByWait(&threadGpuMsgBoxHandle, &copy, sizeof copy);
}

int QZ_VI_StartGpuThread() {
    zeltest::DoubleEntry("QZ_VI_StartGpuThread").record();
    return 0;
}

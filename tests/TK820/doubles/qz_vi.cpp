// Double of the frame-grab module (Hisilicon/qz_vi) until the module is built: the live-sensor mask is
// what the test set ("checkSenserChannelStatus", default 0x3F); the shutter journals every call,
// refuses as the shutter's first step does (shutter pause, GPU not ready), and counts an accepted
// shutter for the getPicSaveIndex double; the thread starters and the dump depth only journal; a
// post to the dispatch thread journals the record's GPU result fields.
#include "Hisilicon/qz_vi.h"

#include "Database/config.h"
#include "doubles.h"
#include "doubles_shutter.h"
#include "mode/tri_mode.h"

int checkSenserChannelStatus(char *viStatus) {
    const long long mask = zeltest::doubleAnswer("checkSenserChannelStatus", 0x3F);
    zeltest::DoubleEntry("checkSenserChannelStatus").num("mask", mask).record();
    if (viStatus != nullptr) *viStatus = static_cast<char>(mask);
    return 0;
}

int viSingleTri() {
    const bool accepted = getTrggerPauseFlag() == 0 && cfgGet(config.gpuReady) != 0;
    zeltest::DoubleEntry("viSingleTri").num("accepted", accepted ? 1 : 0).record();
    if (accepted) zeltest::acceptedShutters.fetch_add(1);
    return 0;
}

int postMsgToDispatch(MsgBoxMsgInfo *msg) {
    zeltest::DoubleEntry("postMsgToDispatch")
        .num("msg_type", msg->msg_type)
        .num("gpuResult", static_cast<long long>(reinterpret_cast<uintptr_t>(msg->gpuResult)))
        .num("gpuResultType", msg->gpuResultType)
        .num("gpuResultMemType", msg->gpuResultMemType)
        .record();
    return sizeof(*msg);
}

int QZ_VI_StartGetViDataThread() {
    zeltest::DoubleEntry("QZ_VI_StartGetViDataThread").record();
    return 0;
}

int QZ_StartViDataDispatchThread() {
    zeltest::DoubleEntry("QZ_StartViDataDispatchThread").record();
    return 0;
}

void VI_pipeDepthInit() { zeltest::DoubleEntry("VI_pipeDepthInit").record(); }

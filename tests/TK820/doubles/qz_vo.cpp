// Double of the VPSS feed and HDMI output module (Hisilicon/qz_vo) until the module is built: it
// journals its calls; GPU display results go into the feed box for the test to read.
#include "Hisilicon/qz_vo.h"

#include <atomic>
#include <thread>

#include "doubles.h"

namespace {
std::atomic<int> voInside{0};
}

int startVpssRecvThread() {
    zeltest::DoubleEntry("startVpssRecvThread").record();
    return static_cast<int>(zeltest::doubleAnswer("startVpssRecvThread", 0));
}

void setReInitVpssPoolFlag(uint8_t value) { zeltest::DoubleEntry("setReInitVpssPoolFlag").num("value", value).record(); }

// Journals whether another call was inside at the same time (the output is built or torn down by
// one caller at a time); the yield widens the window a second caller would fall into.
int voControl(int en) {
    const int others = voInside.fetch_add(1);
    std::this_thread::yield();
    zeltest::DoubleEntry("voControl").num("en", en).num("overlap", others != 0 || voInside.load() != 1 ? 1 : 0).record();
    voInside.fetch_sub(1);
    return 0;
}

threadMsgBoxHandleInfo threadVpssMsgBoxHandle{};

void postViRawToVpss(MsgBoxMsgInfo *msg) {
    zeltest::DoubleEntry("postViRawToVpss").record();
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = VI_RAW_TO_VPASS;
    postMsgByWait(&threadVpssMsgBoxHandle, &copy, sizeof copy);
}

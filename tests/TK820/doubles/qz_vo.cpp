// Double of the VPSS feed and HDMI module (Hisilicon/qz_vo) until the module is built: GPU display
// results go into the feed box for the test to read.
#include "Hisilicon/qz_vo.h"

#include "doubles.h"

threadMsgBoxHandleInfo threadVpssMsgBoxHandle{};

void postViRawToVpss(MsgBoxMsgInfo *msg) {
    zeltest::DoubleEntry("postViRawToVpss").record();
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = VI_RAW_TO_VPASS;
    postMsgByWait(&threadVpssMsgBoxHandle, &copy, sizeof copy);
}

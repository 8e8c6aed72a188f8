// Double of the grey-board capture (greyboard/greyboard) until the module is built: the dimming mode
// is what the test set ("getGreyBoardDimmingState", default 0: off); frame sets go into the grey box
// for the test to read.
#include "greyboard/greyboard.h"

#include "doubles.h"

threadMsgBoxHandleInfo threadGreyMsgBoxHandle{};

bool getGreyBoardDimmingState(AUTO_GREYBOARD_STATUS *status) {
    if (status != nullptr) *status = GREY_STANDBY;
    return zeltest::doubleAnswer("getGreyBoardDimmingState", 0) != 0;
}

void postViRawToGrey(MsgBoxMsgInfo *msg) {
    zeltest::DoubleEntry("postViRawToGrey").record();
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = VI_RAW_TO_GREY;
    postMsgByWait(&threadGreyMsgBoxHandle, &copy, sizeof copy);
}

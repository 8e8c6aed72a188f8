// Double of the grey-board capture (greyboard/greyboard) until the module is built: start and stop
// set the mode and state as the module does; a test sets any other state with the answer
// "greyBoardState" (the capture thread's outcome), which holds until the next start or stop. Raw frame
// sets go into the grey box for the test to read.
#include "greyboard/greyboard.h"

#include <atomic>

#include "doubles.h"

namespace {
std::atomic<int> mode{0};
std::atomic<int> state{GREY_STANDBY};
}  // namespace

void startGreyBoard() {
    zeltest::DoubleEntry("startGreyBoard").record();
    mode.store(1);
    state.store(GREY_WAIT);
}

void stopGreyBoard() {
    zeltest::DoubleEntry("stopGreyBoard").record();
    mode.store(0);
    state.store(GREY_STANDBY);
}

bool getGreyBoardDimmingState(AUTO_GREYBOARD_STATUS *status) {
    const long long set = zeltest::doubleAnswer("greyBoardState", -1);
    if (set >= 0) {
        state.store(static_cast<int>(set));
        mode.store(set == GREY_WAIT ? 1 : 0);
    }
    if (status != nullptr) *status = static_cast<AUTO_GREYBOARD_STATUS>(state.load());
    return mode.load() != 0;
}

threadMsgBoxHandleInfo threadGreyMsgBoxHandle{};

void postViRawToGrey(MsgBoxMsgInfo *msg) {
    zeltest::DoubleEntry("postViRawToGrey").record();
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = VI_RAW_TO_GREY;
    postMsgByWait(&threadGreyMsgBoxHandle, &copy, sizeof copy);
}

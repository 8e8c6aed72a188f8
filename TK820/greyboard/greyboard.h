// Grey-board capture: the thread that looks for the grey reference board in the raw frame sets while a
// grey capture waits, and the state it reports.
#pragma once

#include "Hisilicon/msg_box_types.h"
#include "thread_apis/msgbox.h"

enum AUTO_GREYBOARD_STATUS : int {
    GREY_STANDBY = 0,
    GREY_WAIT = 1,
    GREY_QR1_FAILED = 2,
    GREY_QR2_FAILED = 3,
    GREY_POSITIONING_FAILED = 4,
    GREY_TIMEOUT_FAILED = 5,  // never set
    GREY_SUCCESS = 6,
};

// The grey-board thread's box; it creates it when it starts.
extern threadMsgBoxHandleInfo threadGreyMsgBoxHandle;

// Whether a grey capture runs; stores the outcome into *status when status is not NULL.
bool getGreyBoardDimmingState(AUTO_GREYBOARD_STATUS *status);
// Posts a copy of the record, type VI_RAW_TO_GREY, to the grey-board thread.
void postViRawToGrey(MsgBoxMsgInfo *msg);

// Grey-board capture: the thread that finds the reference board in the raw frames and stores its
// radiance for the reflectance, and the switches and state the API and the web page use.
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

// Starts a capture: state GREY_WAIT.
void startGreyBoard();
// Stops it: state GREY_STANDBY.
void stopGreyBoard();
// Whether a capture runs; the state into *status when status is not NULL.
bool getGreyBoardDimmingState(AUTO_GREYBOARD_STATUS *status);

// The grey-board thread's box of raw frame sets; it creates it when it starts.
extern threadMsgBoxHandleInfo threadGreyMsgBoxHandle;
// Posts a copy of the record, type VI_RAW_TO_GREY, to the grey-board thread.
void postViRawToGrey(MsgBoxMsgInfo *msg);

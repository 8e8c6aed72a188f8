// The VPSS feed of the GPU's display pictures and the HDMI output: the feed thread and its pool, and
// the VO device, layer, channel and HDMI transmitter.
#pragma once

#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "thread_apis/msgbox.h"

// Starts the feed thread (detached), once for the life of the process: 0 or the creation result.
int startVpssRecvThread();
// 1 asks the feed thread to create its pool again before its next frame (a restart dropped it).
void setReInitVpssPoolFlag(uint8_t value);
// HDMI output on (en not 0) with the default 1080p60 set-up, or off: 0.
int voControl(int en);

// The feed thread's box of GPU display results; the feed thread creates it.
extern threadMsgBoxHandleInfo threadVpssMsgBoxHandle;
// Posts a copy of the record, type VI_RAW_TO_VPASS, to the feed thread, which frees its result.
void postViRawToVpss(MsgBoxMsgInfo *msg);

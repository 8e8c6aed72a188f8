// The VPSS feed of the GPU's display pictures and the HDMI output: the feed thread and its pool, and
// the VO device, layer, channel and HDMI transmitter.
#pragma once

#include "Hisilicon/msg_box_types.h"
#include "thread_apis/msgbox.h"

// The feed thread's box of GPU display results; the feed thread creates it.
extern threadMsgBoxHandleInfo threadVpssMsgBoxHandle;
// Posts a copy of the record, type VI_RAW_TO_VPASS, to the feed thread, which frees its result.
void postViRawToVpss(MsgBoxMsgInfo *msg);

// Frame grab, dispatch and the shutter that every capture source calls.
#pragma once

#include "Hisilicon/msg_box_types.h"

// Writes the live-sensor mask (bit 0 to 5 for pipes 0, 2, 3, 4, 5, 6: enabled and above 10 frames per
// second) into *viStatus; the platform result of the last status query.
int checkSenserChannelStatus(char *viStatus);

// One shutter request: refused while the shutter pause is set or the GPU is not ready; else the
// picture index is latched and a trigger pulse goes out. 0 (callers rely on no result).
int viSingleTri();

// Posts one record to the dispatch box: the record's length, or -1 when the box does not exist.
int postMsgToDispatch(MsgBoxMsgInfo *msg);

// The grab and dispatch threads, started once for the life of the process: 0.
int QZ_VI_StartGetViDataThread();
int QZ_StartViDataDispatchThread();
// Every sensor pipe keeps at most one raw dump frame; set again after a pipeline restart.
void VI_pipeDepthInit();

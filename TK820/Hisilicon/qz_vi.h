// Frame grab, dispatch and the shutter that every capture source calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "Hisilicon/qz_isp.h"
#include "hi_mpi.h"
#include "thread_apis/msgbox.h"

// The dispatch box: frame sets from the grab thread and GPU results from the GPU thread. The grab
// thread creates it.
extern threadMsgBoxHandleInfo threadVIMsgBoxHandle;
// Shutter pending: set by viSingleTri, cleared by the grab thread once a complete set answered it. A
// second shutter while one is pending is answered by the same set.
extern std::atomic<int> ViRecv;
// Per-pipe frame counters; a captured frame gets the value after incrementing.
extern uint32_t pipe_0_id, pipe_2_id, pipe_3_id, pipe_4_id, pipe_5_id, pipe_6_id;
// Exposure read back for bands 0 to 4 and for the RGB sensor at their last capture.
extern expPara pstExpPara[5];
extern expPara pstExpParaRgb;


// One trigger-out pulse on the GPIO device: 0, or -1 when the device cannot be opened.
int flashSignalOut();


// Posts one record to the dispatch box: the record's length, or -1 when the box does not exist.
int postMsgToDispatch(MsgBoxMsgInfo *msg);

// Copies the RGB sensor's exposure at its last capture; NULL is ignored.
void getRgbExposurePara(expPara *para);

// One raw dump frame of the pipe, or one channel-0 frame, into the frame record within *budgetMs: the
// elapsed media time is charged to the budget (never below 0); -1 waits without limit and stays -1.
// 0, or -1 when no frame came.
int VI_pipeRawBufGet(VI_PIPE pipe, void *frameInfo, int *budgetMs);
int VI_chnYuvBufGet(VI_PIPE pipe, void *frameInfo, int *budgetMs);

// Copies one raw band (6,291,456 bytes) out of platform memory. 0 when it copied; -1 when the frame
// is of another size or cannot be mapped: the caller must not hand the destination on as this band,
// since it still holds whatever the block held before.
int QZ_VI_getRawFromFrame(const VIDEO_FRAME_INFO_S *frame, void *dst);
// Copies a whole semi-planar 4:2:0 frame (1.5 x stride x height bytes). 0, or -1 when it cannot be
// mapped.
int QZ_VI_getYuvFromFrame(const VIDEO_FRAME_INFO_S *frame, void *dst);

// Writes the live-sensor mask (bit 0 to 5 for pipes 0, 2, 3, 4, 5, 6: enabled and above 10 frames per
// second) into *viStatus; the platform result of the last status query.
int checkSenserChannelStatus(char *viStatus);

// One shutter request: refused while the shutter pause is set or the GPU is not ready; else the
// picture index is latched and a trigger pulse goes out. 0 (callers rely on no result).
int viSingleTri();

// 1 while the grab thread waits between passes (idle, or its sets not yet handled), else 0. Once the
// caller has made the camera idle and then sees 1, no pass begins until a shutter, a continuous play
// mode or a grey capture.
int viGrabParked();

// The grab and dispatch threads, started once for the life of the process: 0.
int QZ_VI_StartGetViDataThread();
int QZ_StartViDataDispatchThread();
// Every sensor pipe keeps at most one raw dump frame; set again after a pipeline restart.
void VI_pipeDepthInit();

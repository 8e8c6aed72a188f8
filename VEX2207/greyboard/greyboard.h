// Grey-board capture of the hyperspectral camera: the capture request (mode) and its outcome (state)
// that the API and web handlers start, stop and read, and the thread that hands line frames to the
// grey-board detector loaded at run time and passes a frame holding a board on to the cube writer.
#pragma once

#include <sys/time.h>

#include <atomic>

#include "DataContainer.h"
#include "get_image_hsi/msg_box_types.h"
#include "thread_apis/msgbox.h"

// Capture requested.
extern std::atomic<bool> greyBoardDimmingMode;
// Outcome 0-6: 0 stopped, 1 started, 2 no code within the time limit, 3 a code that is not a board's,
// 4 no board within the time limit, 6 board found (5 is never set).
extern std::atomic<int> greyBoardDimmingState;
// Set while the thread examines a frame.
extern std::atomic<bool> grayBoardProcessing;
// Start of the current capture and time of the latest examined frame, on the programs' clock
// (wall time). Written by this module under its own lock.
extern timeval greyBoardStartTime;
extern timeval greyBoardEndTime;

// The detector's result records; the thread hands the array to every call and reads the first.
constexpr int GREY_CONTAINER_NUM = 50;
extern DataContainer containers[GREY_CONTAINER_NUM];
// The detector's entry, resolved by initMethod; NULL until then.
extern std::atomic<IndentifyProcessFunc> indentify_process;
// The thread's box of 616-byte line-frame records, created by the thread.
extern threadMsgBoxHandleInfo grayThreadMsgBoxHandle;

void setGreyBoardDimmingMode(bool mode);
bool getGreyBoardDimmingMode();
void setGreyBoardDimmingState(int state);
int getGreyBoardDimmingState();
void setGrayBoardProcessing(bool processing);
bool getGrayBoardProcessing();

// Start time = now.
void initGreyBoardStartTime();
// Mode 1, state 1, start time now.
void startGreyBoard();
// Mode 0, state 0.
void stopGreyBoard();

// Loads "/opt/zel/app/libcalPanel.so" (under the path root) and resolves "indentify_process": 0; -1
// when the library cannot be loaded; -2 when it has no entry (the library is closed again). A
// loaded library stays for the life of the process.
int initMethod();

// Starts the detached autoGrayBoardThread: 0; -1 for a second start or a thread that cannot be created.
int startGrayBoardThread();
void *autoGrayBoardThread(void *arg);

// Posts a copy of the record with msg_type VI_RAW_TO_GREY to the thread's box, waiting for room.
// The record's blocks pass to the thread with consumer bit DISPATCH_STREAM_RAW2. The post's result:
// 616, or -1 for NULL or when the box does not exist.
int postMsgToGrayBordThread(MsgBoxImageMsgInfo *msg);

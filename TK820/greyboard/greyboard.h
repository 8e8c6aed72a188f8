// Grey-board capture: the thread that finds the reference board in the raw frames and stores its
// radiance for the reflectance, and the switches and state the API and the web page use.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "DataContainer.h"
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

// A capture runs; written by start and stop and by the thread when it ends a capture.
extern std::atomic<bool> greyBoardDimmingMode;
// AUTO_GREYBOARD_STATUS of the current or last capture.
extern std::atomic<int> greyBoardDimmingState;
// Start of the capture and time of the latest evaluation, on the programs' wall clock; the
// time-outs compare whole seconds. Written by start and by the thread.
extern timeval greyBoardStartTime;
extern timeval greyBoardEndTime;

// The detector's entry, resolved once by initMethod; NULL while the library is missing.
extern std::atomic<IndentifyProcessFunc> indentify_process;
// The result area handed to the entry; the thread reads element 0.
constexpr int GREY_CONTAINER_NUM = 50;
extern DataContainer containers[GREY_CONTAINER_NUM];
// Mean board radiance per band of the last successful capture, as written to "averageLValue.dat".
extern double avgLValue[5];

// The grey-board thread's box of raw frame sets; it creates it when it starts.
extern threadMsgBoxHandleInfo threadGreyMsgBoxHandle;

struct Point {
    int x;
    int y;
};

// Starts greyThread (joinable, never joined) once: 0, or -1 when it cannot be created.
int QZ_VI_StartGreyThread();
void *greyThread(void *arg);

// Starts a capture: mode 1, state GREY_WAIT, start time now, grey marker on.
void startGreyBoard();
// Stops it from any state: mode 0, state GREY_STANDBY, marker off.
void stopGreyBoard();
// Whether a capture runs; the state into *status when status is not NULL.
bool getGreyBoardDimmingState(AUTO_GREYBOARD_STATUS *status);

// Posts a copy of the record, type VI_RAW_TO_GREY, to the grey-board thread; NULL is ignored. A post
// that fails (no box) gives up the thread's hold on the set's blocks at once, as the thread would.
void postViRawToGrey(MsgBoxMsgInfo *msg);

// Loads "/opt/zel/app/libcalPanel.so" (under the path root) and resolves "indentify_process": 0; -1
// when the library cannot be loaded; -2 when it has no entry (the library is closed again). A loaded
// library stays for the life of the process.
int initMethod();

// The top-left corner of band cha's 100 x 100 window for the board centre src (found in band 2).
void calcPointOffset(int cha, Point *src, Point *dst);
double calDistance(Coordinate p1, Coordinate p2);
// Mean radiance of the board in band cha around centre into avgLValue[cha]; a band outside 0..4 is
// ignored. The caller has made sure the window fits the frame.
void calcGreyAverL(int cha, MsgBoxMsgInfo *msg, Point centre);
// Radiance of the 100 x 100 window at (column, row) of a 2048-wide band frame, divided by 10000; 0
// when the window does not fit the 2048 x 1536 frame or a pointer is NULL.
void getGreyImageMeanLValue(const uint16_t *image, uint16_t DNdark, double c1, double c2, double t, double g,
                            const float *A, uint16_t row, uint16_t column, double *result);
// Writes avgLValue to "/opt/zel/config/averageLValue.dat" and copies it into greyboardPara.
void updateGreyAverL();

// Older identification through library entries that nothing resolves: always -1.
int greyBoardAuto(unsigned char *raw, int *x, int *y, double *angle, char *sn);
// Distance estimate from the board's area in pixels.
double caleH(double area);

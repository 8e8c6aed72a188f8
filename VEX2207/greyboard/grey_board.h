// Grey-board capture of the hyperspectral camera: the request, the outcome and the processing flag
// that the API and web handlers start, stop and read. The flags are written by the handlers and the
// grey-board thread and read without locks, so each one is an atomic.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

// Outcome of a grey-board capture, 0-6; the web page names them in this order.
enum GREY_BOARD_STATE : int {
    GREY_BOARD_STOPPED = 0,
    GREY_BOARD_STARTED = 1,
    GREY_BOARD_QRCODE1_FAILED = 2,
    GREY_BOARD_QRCODE2_FAILED = 3,
    GREY_BOARD_POSITIONING_FAILED = 4,
    GREY_BOARD_CAPTURE_FAILED = 5,
    GREY_BOARD_CAPTURE_OK = 6,
};

// When the capture was requested (wall clock); the thread counts its time-out from here.
extern timeval greyBoardStartTime;
extern timeval greyBoardEndTime;

void setGreyBoardDimmingMode(bool mode);
bool getGreyBoardDimmingMode();
void setGreyBoardDimmingState(int state);
int getGreyBoardDimmingState();
// Set while a frame is being examined.
void setGrayBoardProcessing(bool processing);
bool getGrayBoardProcessing();

// Requests a capture: mode 1, state 1, start time now.
void startGreyBoard();
// Ends it: mode 0, state 0.
void stopGreyBoard();
// Start time = now.
void initGreyBoardStartTime();

// Grey-board capture of the hyperspectral camera: the capture request (mode) and its outcome (state)
// that the API and web handlers start, stop and read.
#pragma once

#include <sys/time.h>

#include <atomic>

// Capture requested.
extern std::atomic<bool> greyBoardDimmingMode;
// Outcome 0-6: 0 stopped, 1 started, 2 and 4 failed after the time limit, 6 board found.
extern std::atomic<int> greyBoardDimmingState;
// When the current capture started.
extern timeval greyBoardStartTime;

void setGreyBoardDimmingMode(bool mode);
bool getGreyBoardDimmingMode();
void setGreyBoardDimmingState(int state);
int getGreyBoardDimmingState();

// Start time = now.
void initGreyBoardStartTime();
// Mode 1, state 1, start time now.
void startGreyBoard();
// Mode 0, state 0.
void stopGreyBoard();

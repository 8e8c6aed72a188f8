// Grey-board capture: the request and outcome that the handlers share with the capture thread.
#include "greyboard/greyboard.h"

// Set and read by the handlers and the capture thread without a lock.
std::atomic<bool> greyBoardDimmingMode{false};
// 0 is the stopped outcome, as stopGreyBoard writes.
std::atomic<int> greyBoardDimmingState{0};
timeval greyBoardStartTime{};

void setGreyBoardDimmingMode(bool mode) { greyBoardDimmingMode.store(mode); }
bool getGreyBoardDimmingMode() { return greyBoardDimmingMode.load(); }
void setGreyBoardDimmingState(int state) { greyBoardDimmingState.store(state); }
int getGreyBoardDimmingState() { return greyBoardDimmingState.load(); }

void initGreyBoardStartTime() { gettimeofday(&greyBoardStartTime, nullptr); }

// Stores to the atomics directly rather than through the setters; the effect is the same.
void startGreyBoard() {
    greyBoardDimmingMode.store(true);
    greyBoardDimmingState.store(1);
    initGreyBoardStartTime();
}

// The start time is left at its last value.
void stopGreyBoard() {
    greyBoardDimmingMode.store(false);
    greyBoardDimmingState.store(0);
}

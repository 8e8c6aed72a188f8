// Grey-board capture: the request, outcome and processing flags.
#include "greyboard/grey_board.h"

// Set from the wall clock by initGreyBoardStartTime.
timeval greyBoardStartTime;
timeval greyBoardEndTime;

namespace {
// Atomics, so the handlers and the grey-board thread can store and load them without a lock; each
// accessor is one plain store or load.
std::atomic<bool> greyBoardDimmingMode{false};
std::atomic<int> greyBoardDimmingState{GREY_BOARD_STOPPED};
std::atomic<bool> grayBoardProcessing{false};
}  // namespace

void setGreyBoardDimmingMode(bool mode) { greyBoardDimmingMode.store(mode); }
bool getGreyBoardDimmingMode() { return greyBoardDimmingMode.load(); }
void setGreyBoardDimmingState(int state) { greyBoardDimmingState.store(state); }
int getGreyBoardDimmingState() { return greyBoardDimmingState.load(); }
void setGrayBoardProcessing(bool processing) { grayBoardProcessing.store(processing); }
bool getGrayBoardProcessing() { return grayBoardProcessing.load(); }

void initGreyBoardStartTime() { gettimeofday(&greyBoardStartTime, nullptr); }

// These are three separate stores, so a reader can see mode true while the state or start time
// still hold their earlier values.
void startGreyBoard() {
    setGreyBoardDimmingMode(true);
    setGreyBoardDimmingState(GREY_BOARD_STARTED);
    initGreyBoardStartTime();
}

// The start time keeps the value of the last start.
void stopGreyBoard() {
    setGreyBoardDimmingMode(false);
    setGreyBoardDimmingState(GREY_BOARD_STOPPED);
}

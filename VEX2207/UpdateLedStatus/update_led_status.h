// Client of the LED service, a separate process that drives the camera's LEDs from 2-byte state
// words read on its FIFO "/tmp/ledSystemServer". A thread opens the FIFO; the words are written by
// the callers' threads (the status monitor's check and the firmware upgrade).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// One message: the caller's camera status word, written as its 2 bytes in the machine's order.
struct LedStatus {
    uint16_t state;
};
static_assert(sizeof(LedStatus) == 2);

// The FIFO's descriptor, -1 until the LED thread has opened it.
extern std::atomic<int> ledStatusFd;
// The last word handed to sendLedStatusMsg.
extern LedStatus ledStatus;

// The LED client's own lock. It is not the command-server client's ExecLock: the LED thread takes
// it once and never gives it back, which would stop every shell command if the two were one.
namespace led {
extern pthread_mutex_t ExecLock;
}

// Opens the FIFO read-write, trying again every second (printing "zelExecInit error: <FIFO>: <why>")
// until it opens as a FIFO; anything else at that path is never written to. Prints "zelExecInit
// successful".
void ledExecInit();
// The LED thread: ledExecInit, then holds led::ExecLock and sleeps for ever.
void *updateLedStatusThread(void *arg);
// Starts updateLedStatusThread detached; its handle, or 0 after printing
// "startUpdateLedThread[..] thread creat faild!".
pthread_t startUpdateLedThread();
// Stores the word and writes its 2 bytes to the FIFO. Always 0: a word sent before the FIFO is
// open, or while the service leaves the FIFO full, is lost (the caller never waits for the LEDs).
int sendLedStatusMsg(uint16_t state);

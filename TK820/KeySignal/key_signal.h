// The trigger input: the GPIO device "/dev/gpio-tk820" raises SIGIO at each trigger-input or PPS edge;
// in the external trigger mode a trigger-input edge fires one shutter.
#pragma once

// Descriptor of "/dev/gpio-tk820"; negative when the device is missing.
extern int keySignal;

// Reads (and so clears) the device's event word; with bit 0 (trigger input) set in TRI_MODE_EX, one
// shutter and "external trigger!!!" at level 0. Bit 1 (PPS) is left alone.
void key_signal_handler(int signum);

// Blocks SIGIO in the calling thread, so that every thread it starts inherits it blocked. The
// shutter takes locks and logs, which signal context must not: the signal is taken by the waiting
// thread of startKeySignalThread instead, with sigwaitinfo, and never interrupts another thread.
void blockKeySignal();

// Installs key_signal_handler for SIGIO (empty mask, no flags), opens the device read-write into
// keySignal ("open pwmkey error!" at level 0 when it fails) and makes the process its owner with
// O_ASYNC; the two fcntl calls are made even when the open failed. 0.
int keySignalInit();

// Starts the thread that waits for SIGIO and runs key_signal_handler for each delivery: 0 or -1.
int startKeySignalThread();

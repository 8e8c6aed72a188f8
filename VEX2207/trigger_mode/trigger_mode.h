// Trigger modes of the hyperspectral camera: the stored mode that the snapshot metadata carries, and
// the pause and trigger flags that the acquisition reads. The flags are single bytes that several
// threads set and read, so each one is an atomic.
#pragma once

#include <cstdint>

// PhotoMode of table "trigger" in the configuration database; -1 when the database cannot be opened
// or the item is missing (both logged).
int getTriggerMode();

// Timer-trigger pause: set while the web live view is open. While it is set, line frames reach the
// cube writer only on a preview-capture request.
void setTimerTrggerPauseFlag(uint8_t flag);
uint8_t getTimerTrggerPauseFlag();

// Trigger pause: set by the storage manager around a format; sensorTrigger refuses to fire while it
// is set.
void setTrggerPauseFlag(uint8_t flag);
uint8_t getTrggerPauseFlag();

// Trigger flag: 1 after a trigger pulse, copied into the next frame record (pipeFlag) and cleared
// when that frame has been routed.
void setTriggerFlag(uint8_t flag);
uint8_t getTriggerFlag();

// Trigger open status: kept, read by nobody.
void setTriggerOpenStatus(uint8_t status);
uint8_t getTriggerOpenStatus();

// Capture trigger modes.
enum MODE_TYPE : int { TRI_MODE_OFF = 0, TRI_MODE_TIME = 1, TRI_MODE_EXT = 2, TRI_MODE_OVLP = 3, TRI_MODE_TAIL = 4 };
struct modeConfigInfo;

// Requests a mode (with its two arguments when arg is given) from the mode thread: the post's
// result (616, or -1 while the thread has no box).
int setTriMode(MODE_TYPE mode, float *arg);
// The current mode; copies the mode parameters into info when given.
MODE_TYPE getTriMode(modeConfigInfo *info);

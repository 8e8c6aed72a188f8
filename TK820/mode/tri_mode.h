// Trigger modes: the stored mode and its parameters (table trigger of config.db), the thread that
// fires timer and overlap shots and arms the coprocessor's external trigger input, the two pause
// flags, and the scheduled capture (present, not started).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "Mcu/peripheral_cache.h"
#include "thread_apis/msgbox.h"

// The active trigger mode; -1 when the table was unreadable at start, which behaves like off.
enum MODE_TYPE : int32_t {
    TRI_MODE_OFF = 0,
    TRI_MODE_TIME = 1,
    TRI_MODE_EX = 2,
    TRI_MODE_OVLP = 3,
    TRI_MODE_TAIL = 4,
};

struct __attribute__((packed)) m_time_mode {
    float fTime;          // s between timer shots
    float fLowLtdHeight;  // m; no timer shots below it (0: at any height)
};
struct __attribute__((packed)) m_ovlp_mode {
    float fAltitude;     // m above ground
    float fOverlapRate;  // percent
};
struct __attribute__((packed)) m_out_mode {
    uint8_t cSignalTrigType;  // external trigger type sent to the coprocessor
    float fPwmThreshold;
};
struct __attribute__((packed)) modeConfigInfo {
    m_time_mode time_mode;
    m_ovlp_mode ovlp_mode;
    m_out_mode out_mode;
};
static_assert(sizeof(modeConfigInfo) == 21);

// External trigger types, the byte sent to the coprocessor.
enum : uint8_t {
    RISING_EDGE = 0,
    FALLING_EDGE = 1,
    PWM = 2,
    TIRGER_OFF = 3,
    TIRGER_INTERNAL = 4,
};

struct trimodeArbInfo {
    float startHeight;
    float newHeight;
    m_lonAndLatInfo newlocation;
    m_lonAndLatInfo lastlocation;  // where the last overlap shot was taken
};

// Written by the mode thread (and initTrimodePara before it starts); other threads copy it through
// getTriMode.
extern modeConfigInfo modeConfig;
// Read without a lock by other threads, the trigger-input path among them: atomics.
extern std::atomic<MODE_TYPE> mode_type;
// Flight distance in metres between two overlap shots.
extern std::atomic<double> distanceARB;
// The mode thread's own overlap state.
extern trimodeArbInfo trimodeArb;
// Shutter pause (storage format) and timer pause (web live view); single bytes read without locks.
extern std::atomic<uint8_t> triggerPause;
extern std::atomic<uint8_t> timerTriggerPause;
// The mode thread's box of TRI_MODE_CONFIG records (TriMode, farg).
extern threadMsgBoxHandleInfo triModeThreadMsgBoxHandle;
// State of the scheduled-capture thread.
extern std::atomic<uint8_t> captureTaskRunning;

// Overlap distance for an altitude (m) and overlap (percent): altitude x f / 7840000 with
// f = (1 - rate / 100) x 5299200, or 264960 (95 %) above 95 %.
double calcOverlapDistance(float fAltitude, float fOverlapRate);

// Reads the table into modeConfig and mode_type, prints "ovlp: %f, altitude: %f\n" and, in overlap
// mode, sets distanceARB. Always 0.
int initTrimodePara();

// Reads the table into info: TimeInterval (at least 1), MinValidAltitude, SignalTrigType,
// PwmThreshold, Overlap, FlyAltitude, each 0 without its row. PhotoMode; -1 when the database does
// not open or PhotoMode has no row ("load parameter error: PhotoMode\n"), or info is NULL.
int loadSwitchModeFromDB(modeConfigInfo *info);

// PhotoMode of the table; -1 when the database does not open or the row is missing.
int getTriggerMode();

// Starts TriModeThread (detached). 0, or -1 when the thread cannot be created.
int startModeSwitchThread();
void *TriModeThread(void *arg);
// The thread's start before its loop: the reference height and position, 2 s of pause, the
// synchronisation signal type, and the external trigger input disarmed unless in external mode.
void triModeStartUp();

// Posts a mode change with arg[0] and arg[1] (0 and 0 for NULL) to the mode thread: the box write's
// result (640, or -1 before the thread created its box).
int setTriMode(MODE_TYPE mode, float *arg);
// The active mode; with info, also a copy of modeConfig taken without blocking.
MODE_TYPE getTriMode(modeConfigInfo *info);

// Writes a mode and its arguments into the table; the program does not call it.
void saveModeSwitchData(MODE_TYPE mode, float *arg);

// Arms the coprocessor's external trigger input with modeConfig's cSignalTrigType: types 0, 1, 3
// with 0, type 2 with the PWM threshold; any other type sends nothing.
void handleExternalTrigger();

// The shutter pause flag, the storage manager's pause callback (registerStorageInfo). 0.
int setTrggerPauseFlag(uint8_t value);
uint8_t getTrggerPauseFlag();
void setTimerTrggerPauseFlag(uint8_t value);

// One pass of the timer mode: a shot when above fLowLtdHeight less 3 m (any height at 0) and the
// timer is not paused.
void trimodeTimer();
// The timer's wait in ms for an interval of fTime seconds: (int)(fTime x 1000), 1000 when not
// positive. The interval is a host float from the API or the web page, so the conversion is done
// without undefined behaviour, as the board's saturates: too large gives INT_MAX, NaN 0 (so 1000).
int timerWaitMs(float fTime);
// One pass of the overlap mode: a shot, and the reference moved, once the aircraft above 10 m has
// flown distanceARB since the last one.
void trimodeOvlp();
// Great-circle distance in metres, rounded to 0.1 m, between two positions in degrees.
double getDistance(double lat1, double lng1, double lat2, double lng2);

// The scheduled capture: the thread that would post the task's mode in its window; not started.
int startCaptureTaskhread();
void *captureTaskThread(void *arg);
// A decimal YYYYMMDDhhmmss into tm's year, month, day, hour, minute and second (tm_year from 1900,
// tm_mon from 0).
void splitTaskTime(uint64_t t, tm *out);
// The task's start and stop times as the thread uses them: with taskLoop set, both on today's UTC
// date.
void captureTaskWindow(uint64_t startTime, uint64_t stopTime, uint32_t taskLoop, tm *start, tm *stop);
// Now minus the given local time, in seconds.
double compareTime(tm *t);

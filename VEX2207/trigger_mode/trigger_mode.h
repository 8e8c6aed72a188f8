// Trigger modes of the hyperspectral camera: off, timer (with a minimum altitude), external trigger
// through the coprocessor and overlap (a capture each time the camera has flown one footprint less the
// overlap); the stored mode in the configuration database; and the pause and trigger flags that the
// acquisition reads. The flags are single bytes that several threads set and read, so each one is an
// atomic.
#pragma once

#include <atomic>
#include <cstdint>

enum MODE_TYPE : int {
    TRI_MODE_OFF = 0,
    TRI_MODE_TIME = 1,
    TRI_MODE_EXT = 2,
    TRI_MODE_OVLP = 3,
    TRI_MODE_TAIL = 4,
};

struct __attribute__((packed)) m_time_mode {
    float fTime;          // interval, seconds
    float fLowLtdHeight;  // minimum altitude, metres; 0 captures at any height
};

struct __attribute__((packed)) m_ovlp_mode {
    float fAltitude;     // flight altitude, metres
    float fOverlapRate;  // percent
};

struct __attribute__((packed)) m_out_mode {
    uint8_t cSignalTrigType;  // external trigger type of the coprocessor (0-3)
    float fPwmThreshold;
};

struct __attribute__((packed)) modeConfigInfo {
    m_time_mode time_mode;
    m_ovlp_mode ovlp_mode;
    m_out_mode out_mode;
};
static_assert(sizeof(modeConfigInfo) == 21);

// What the mode thread is started with.
struct __attribute__((packed)) triggerConfigInfo {
    float pixSize;            // pixel pitch (3450)
    float overSize;           // pixels across the flight direction (4224)
    float focalLength;        // (2000)
    bool isPro;               // follow the current height and drive the gimbal
    bool isExternalTrigger;   // external trigger through the coprocessor
    void (*controlXPort)(int start);  // gimbal command: 1 start, 0 stop
    void (*viSingleTri)();            // fires one capture
};

struct m_lonAndLatInfo {
    double gps_longitude;  // degrees
    double gps_latitude;
};

struct trimodeArbInfo {
    float startHeight;
    float newHeight;
    m_lonAndLatInfo newlocation;
    m_lonAndLatInfo lastlocation;  // position of the last overlap capture
};

// The mode's parameters; written by the mode thread (and by initTrimodePara before it starts).
extern modeConfigInfo modeConfig;
// The mode thread's own state: positions and heights of the overlap mode, and the trigger distance in
// metres.
extern trimodeArbInfo trimodeArb;
extern std::atomic<double> distanceARB;
// The mode in force (-1 after a failed load, which behaves as off), and the mode and arguments the
// last setTriMode asked for.
extern std::atomic<int> mode_type;
extern std::atomic<int> currentTriMode;
extern std::atomic<float> farg[2];

// Keeps a copy of the record, loads the stored mode and starts TriModeThread (detached). The
// pthread_create result.
int startModeSwitchThread(triggerConfigInfo *info);
void *TriModeThread(void *arg);

// Asks the mode thread for mode with arg[0] and arg[1] (arg NULL keeps the last arguments): a
// TRI_MODE_CONFIG record into its box, waiting for room. The post's result: 616, or -1 while the
// thread has not created its box (the request is dropped).
int setTriMode(MODE_TYPE mode, float *arg);

// The mode in force; copies the parameters into info when it is not NULL.
MODE_TYPE getTriMode(modeConfigInfo *info);

// PhotoMode of table "trigger" in the configuration database; -1 when the database cannot be opened
// or the item is missing (both logged).
int getTriggerMode();

// The stored mode (PhotoMode) with every parameter of table "trigger" into info (an item that cannot
// be read gives 0); -1, with info untouched, when the database cannot be opened, PhotoMode is missing
// or info is NULL.
int loadSwitchModeFromDB(modeConfigInfo *info);

// Stores the mode and its two arguments in table "trigger" (any mode other than timer, external and
// overlap is stored as 0, without arguments). arg may be NULL only for those other modes.
void saveModeSwitchData(MODE_TYPE mode, float *arg);

// Loads the stored mode into mode_type and modeConfig, and the trigger distance for the overlap mode.
void initTrimodePara();

// Ground distance between two overlap captures, in the unit of flyH: the footprint of line pixels at
// height flyH less the overlap (at most 95 percent).
double calcFlyDistance(float flyH, float line, float overlappingRatio);

// Great-circle distance between two positions in degrees, in metres rounded to 0.1 m.
double getDistance(double lat1, double lng1, double lat2, double lng2);

// One overlap check: a capture when the camera is above 10 m and has moved the trigger distance since
// the last one.
void trimodeOvlp();

// Sends the external trigger type (and for type 2 the PWM threshold) to the coprocessor; other types
// send nothing.
void handleExternalTrigger();

// Height above take-off that the modes use (the coprocessor record's barometric AGL altitude).
float getBaroAltitude();
void setBaroAltitude(float height);
// The DLS receiver's position in degrees; NULL is ignored.
void getLonAndLatInfo(m_lonAndLatInfo *info);
void setLonAndLatInfo(m_lonAndLatInfo *info);

// Sleeps sec seconds and usec microseconds of the programs' clock.
void set_timer(long sec, long usec);

// Timer-trigger pause: set while the web live view is open. While it is set, line frames reach the
// cube writer only on a preview-capture request, and the timer mode fires nothing.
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

// Trigger modes: the stored mode and its parameters (table trigger of config.db), and the flight
// distance between two overlap shots.
#pragma once

#include <cstdint>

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

extern modeConfigInfo modeConfig;
extern MODE_TYPE mode_type;
// Flight distance in metres between two overlap shots.
extern double distanceARB;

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

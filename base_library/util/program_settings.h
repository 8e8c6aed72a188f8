// Per-program settings of the base library: what differs between TK820 and VEX2207 (pool table,
// log directory and size, message-box conventions, ...). A program installs its record first thing
// in main; later modules add their fields here.
#pragma once

#include <cstdint>

struct MempPoolDef {
    const char *name;  // status-print name ("0.MEMP_1K")
    uint32_t size;     // block size in bytes
    uint32_t count;    // configured block count
};

// Watchdog feeder: the program's names and encodings of the device requests.
struct WatchdogDef {
    const char *feederName;      // function name in the feeder's error lines ("feedWatchdog", "feed_dog")
    unsigned long setOptions;    // options request (enable 2 / disable 1)
    unsigned long keepAlive;     // keep-alive request
    bool linePrefix;             // "[@LINE: %d >>> FUN: %s] " before the feeder's printed lines
    uint32_t feedPeriodMs;       // keep-alive period
};

struct ZelProgramSettings {
    const char *programName;  // "TK820" or "VEX2207"

    // Memory pools: MEMP_MAX rows; memp_init fills types below heapPoolCount from the heap;
    // types from gpuPoolFirst on are suspended while the GPU pools are torn down.
    const MempPoolDef *pools;
    int poolCount;
    int heapPoolCount;
    int gpuPoolFirst;

    // Message boxes: the success value of createMsgBox/checkMsgBoxReady, and whether
    // fetchMsgByWaitU waits one second on top of its microseconds.
    int msgBoxOk;
    bool waitUAddsSecond;

    // Logger: directory of log1.bin/log2.bin (the fixed one of logLockInit) and the size above
    // which a file is rotated.
    const char *logDir;
    uint32_t logRotateSize;

    // Semaphore set of the shared status block: its System V key, and what P and V return on failure.
    int semKey;
    int semOpFail;
    // Thread pool: whether pool_init binds its workers to CPU cores 2 and 3.
    bool poolOnA73;
    WatchdogDef watchdog;
};

extern const ZelProgramSettings tk820Settings;
extern const ZelProgramSettings vex2207Settings;

// The record in force; TK820's until a program installs its own.
const ZelProgramSettings &zelSettings();

// Installs a record that lives for the rest of the run; NULL is ignored.
void zelUseSettings(const ZelProgramSettings *settings);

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

// One command zone of a handler table: codes first to end - 1 have slots; the END code has none.
struct ApiZoneRange {
    uint8_t first;
    uint8_t end;
};

// Zones of every handler table, in table order: camera information, camera configuration, capture
// control, external data, transmission control, production, network, extended functions, then the
// four microcontroller zones (upgrade, information, configuration, extensions).
constexpr int API_ZONE_COUNT = 12;
constexpr int API_ZONE_MCU_FIRST = 8;

// TCP keep-alive of a connection: idle seconds before the first probe, seconds between probes, probes.
struct ZelKeepAlive {
    int idle;
    int interval;
    int count;
};

// Storage manager: the medium's block device and mount point (board paths, the mount point with its
// trailing slash), the format command (the device is appended to it), the command-server waits
// (tryHard) of unmount and mount and of the format, and the pauses of the format thread.
struct StorageDef {
    const char *devPath;
    const char *mountPath;
    const char *formatCmd;
    int mountTryHard;
    int formatTryHard;
    uint32_t stepPauseMs;  // between the three commands
    uint32_t settleMs;     // after the medium was cleared
};

// Microcontroller firmware upgrade: what a field left empty in the program's upgrade record takes,
// the order of the version bytes of the open command, the form of the printed lines, and the length
// of the run's "second" (every wait of the run is counted in it).
struct UpgradeDef {
    const char *fileInfoPath;  // description file on the medium
    const char *imageDir;      // folder of the images
    const char *coImage;
    const char *dlsImage;
    const char *infoDbPath;  // product-information database
    bool versionMajorFirst;  // major, minor, patch; else patch, minor, major
    bool linePrefix;         // "[@LINE: %d >>> FUN: %s] " before printed lines, with the detailed progress
    uint32_t secondMs;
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

    // Framed protocol: frames are built in one block of pool type apiFramePool, whose block size
    // apiFrameBlockSize is also the largest cmdTxBufMax the writer accepts. Received payloads longer
    // than apiPayloadMax are dropped. apiWriterAllocError is the writer's line when it cannot build a
    // frame; apiShortHeadWarning, when not NULL, is logged when a frame head is cut off at the end of
    // the received bytes.
    int apiFramePool;
    uint32_t apiFrameBlockSize;
    uint16_t apiPayloadMax;
    const char *apiWriterAllocError;
    const char *apiShortHeadWarning;

    // Command zones of the program's handler tables (the END codes of its command list).
    ApiZoneRange apiZones[API_ZONE_COUNT];

    // Command-server client: reply waits in milliseconds for tryHard 0 (and any value other than 1
    // and 2), 1 and 2; the retry period of zelExecInit while the FIFOs are missing, and whether its
    // report goes through the logger (TK820) or straight to standard output (VEX2207).
    uint32_t execWaitMs[3];
    uint32_t execInitRetryMs;
    bool execInitReportLogged;

    // Settings databases: the only table names the access layer puts into a statement, for the
    // configuration and the product-information database (NULL-terminated lists).
    const char *const *configTables;
    const char *const *infoTables;

    // Semaphore set of the shared status block: its System V key, and what P and V return on failure.
    int semKey;
    int semOpFail;
    // Thread pool: whether pool_init binds its workers to CPU cores 2 and 3.
    bool poolOnA73;
    WatchdogDef watchdog;

    // File push: file sizes accepted; the largest frame list; the pool of the list and the frames
    // and its allocation-failure line; the pools a pushed file's block returns to (by image type);
    // the file-send box record (TK820: the 12-byte MsgBoxLinkMsgInfo, else the 32-byte
    // MsgBoxCmdMsgInfo) and its msg_type; how long frame zero waits for the host before it is sent
    // again; how long the box must stay quiet to count as emptied before each attempt; the program's
    // frame-zero wait line; whether the loop also prints its look-ups (VEX2207).
    uint32_t filePushMinFile;
    uint32_t filePushMaxFile;
    uint32_t filePushListMax;
    int filePushFramePool;
    const char *filePushFrameAllocError;
    int filePushRgbPool;
    int filePushImagePool;
    bool fileSendLinkRecord;
    uint32_t fileSendMsgType;
    uint32_t filePushZeroWaitUs;
    uint32_t fileSendDrainWaitUs;
    const char *filePushZeroWaitLine;
    bool filePushLoopChatter;

    // Diagnostic lines: to the serial console (TK820) or standard output, and whether the file-push
    // lines carry the line and function prefix (VEX2207).
    bool diagToConsole;
    bool diagLinePrefix;

    // Production server: device type of the production channel, keep-alive of the command and the
    // media connection.
    uint8_t productionDeviceType;
    ZelKeepAlive productionKeepAlive;
    ZelKeepAlive mediaKeepAlive;

    StorageDef storage;
    UpgradeDef upgrade;
};

extern const ZelProgramSettings tk820Settings;
extern const ZelProgramSettings vex2207Settings;

// The record in force; TK820's until a program installs its own.
const ZelProgramSettings &zelSettings();

// Installs a record that lives for the rest of the run; NULL is ignored.
void zelUseSettings(const ZelProgramSettings *settings);

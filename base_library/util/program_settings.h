// Per-program settings of the base library: what differs between TK820 and VEX2207, one record per
// module, each declared in its module's header and composed here. A program installs its record first
// thing in main. The two programs' records are defined beside the modules, in programs.cpp.
#pragma once

struct MempDef;
struct MsgBoxDef;
struct LoggerDef;
struct ApiProtocolDef;
struct ApiDispatchDef;
struct FilePushDef;
struct ZelDiagDef;
struct ZelExecDef;
struct SqliteDbDef;
struct SemSetDef;
struct ThreadPoolDef;
struct WatchdogDef;
struct ProductionDef;
struct StorageDef;
struct UpgradeDef;

// Every record is present; a test that changes one copies it and points its own copy of the
// program's record at it.
struct ZelProgramSettings {
    const char *programName;  // "TK820" or "VEX2207"
    const MempDef *memp;
    const MsgBoxDef *msgBox;
    const LoggerDef *logger;
    const ApiProtocolDef *apiProtocol;
    const ApiDispatchDef *apiDispatch;
    const FilePushDef *filePush;
    const ZelDiagDef *diag;
    const ZelExecDef *exec;
    const SqliteDbDef *database;
    const SemSetDef *semset;
    const ThreadPoolDef *threadPool;
    const WatchdogDef *watchdog;
    const ProductionDef *production;
    const StorageDef *storage;
    const UpgradeDef *upgrade;
};

extern const ZelProgramSettings tk820Settings;
extern const ZelProgramSettings vex2207Settings;

// The record in force; TK820's until a program installs its own.
const ZelProgramSettings &zelSettings();

// Installs a record that lives for the rest of the run; NULL is ignored.
void zelUseSettings(const ZelProgramSettings *settings);

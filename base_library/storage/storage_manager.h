// Storage manager: size, fill and health of the picture medium, the numbered picture folders
// ("IMG_SET_%03d" with their "IMG_REF_%03d" twins) and the format of the medium on its own thread
// through the command server.
#pragma once

#include <pthread.h>
#include <sys/vfs.h>

#include <atomic>
#include <cstdint>

// The program's medium: block device and mount point (board paths, the mount point with its trailing
// slash), the format command (the device is appended to it), the command-server waits (tryHard) of
// unmount and mount and of the format, and the pauses of the format thread.
struct StorageDef {
    const char *devPath;
    const char *mountPath;
    const char *formatCmd;
    int mountTryHard;
    int formatTryHard;
    uint32_t stepPauseMs;  // between the three commands
    uint32_t settleMs;     // after the medium was cleared
};

// Handed over by the program and kept by pointer for the whole run. Paths are board paths; an
// empty one takes the program's setting. A NULL callback is skipped.
struct registerStorageInfo {
    char storageDevPath[32];    // block device
    char storageMountPath[32];  // mount point, with its trailing slash
    int (*setTrggerPauseFlag)(uint8_t pause);  // 1 pauses capture triggering, 0 resumes it
    int (*setFormatStatus)(uint8_t running);   // 1 while a format runs, 0 after
    int (*resetCaptureNum)();                  // restart capture numbering after the medium was cleared
    // 1 when a format may start. Where the program's status monitor keeps that flag (TK820) it
    // hands it in here; NULL asks the device itself (getStorageStatusInfo).
    int (*getFormatEnable)();
};

struct storageStatusInfo {
    uint32_t totalCapacity;   // MiB
    uint32_t freeCapacity;    // MiB
    int storageHealth;        // 1 usable, 2 present but not writable, 0 no device
    int storageFormatEnable;  // 1 when a format may be started
    int storageWriteEnable;   // 1 when pictures may be written
};

// Free space below which pictures are no longer written.
constexpr uint32_t STORAGE_WRITE_MIN_FREE_MB = 500;

// The current picture folder as a board path (empty until the first folder is made; a format clears
// it) and its number. Both change only under mediaDirLock.
constexpr int MEDIA_DIR_MAX = 64;
extern char mediaDir[MEDIA_DIR_MAX];
extern int mediaDirNum;
extern pthread_mutex_t mediaDirLock;

// Result of the last format: 0 while running (and before the first), 1 success, -1 failure.
extern std::atomic<int> formatSDResult;

// Keeps the record (NULL keeps none: the program's settings and no callbacks). 0.
int initStorageManager(registerStorageInfo *registerInfo);

// Device, health and capacities of the medium into *capacity: 0; -1 without a device node (every
// field 0, "no sd card!"); -3 when the mount point cannot be examined (every field 0). A device node
// that cannot be opened for writing reports health 2 with format and writing disabled and the
// capacities filled in: -2.
int getStorageStatusInfo(storageStatusInfo *capacity);

// TK820's halves of the query. getStorageInfo fills the capacities from the mount point: 0, or -1
// with zero capacities and writing disabled. getStorageDeviceStatus: 0, -1 without the device node,
// -2 when it cannot be opened for reading and writing.
int getStorageInfo(storageStatusInfo *capacity);
int getStorageDeviceStatus();

// The first number 0 to 998 without a set folder ("access %d" printed with the number reached);
// -1 when all 999 exist or the mount path is missing.
int checkDirNum();

// Creates the set folder with the number of checkDirNum (000 when it gives -1) and makes it the
// current folder: 0, or -1 when the mount path is missing or the creation fails.
int creatPicDir();
// TK820's name for creatPicDir.
int QZ_SDCARD_creatPicDir();

// Board path of the current folder into _picDir, making a new folder first when there is none or it
// has gone; when _picDirRef is not NULL, the path of the reference folder with the same number,
// created when missing. The paths are at most MEDIA_DIR_MAX - 1 characters; the callers' buffers
// hold the paths of their medium ("/mnt/cf_card/IMG_SET_000" and a terminator). 0, or -1 when no
// folder could be had (or _picDir is NULL).
int getPicDir(char *_picDir, char *_picDirRef);

// Starts a format on a detached thread: 0. One format at a time: a request while one runs is
// refused with -1 and nothing else happens; -1 also when the thread cannot be started (the result
// then reads -1). The result reads 0 from here until the format is over.
int beginToFormatStorageCard();
// TK820's names of the same.
int beginToFormatSDCard();
int getFormatStorageResult();
int getFormatSDResult();

// The flag that asks the writers to look at the folders again; set after every format.
void setStorageCheckFlag(uint8_t value);
uint8_t getStorageCheckFlag();

// Unmounts, formats and mounts the medium through the command server, then forgets the current
// folder and restarts capture numbering: 1, or -1 at the first failing command.
int clearStorageDevice();

// The format thread's body (VEX2207 and TK820 names); the argument is unused.
void *clearStorageContentThread(void *arg);
void *ClearStorageContentThread(void *arg);

// Host seam: the capacity query calls this in place of statfs; NULL restores statfs.
using StorageStatfsFunc = int (*)(const char *path, struct statfs *buf);
void setStorageStatfsHook(StorageStatfsFunc hook);

// Status monitor: a one-second check thread condenses storage, temperatures, the live sensors and the
// two microcontroller links into the 16-bit status word and sends it to both microcontrollers; the
// per-shutter metadata snapshot, the thread that sets the clock from the DLS GPS time, the CPU
// temperature reader and the serial-console writer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "Database/config.h"
#include "Mcu/peripheral_cache.h"

// Bit numbers of the status word. This program sets bits 0, 1 and 3 to 9; the others stay 0.
enum DEV_STATE_BIT : uint8_t {
    OVERHEAT_BIT = 0,  // CPU above 80.0 degrees C or colour sensor above 75
    NO_STORAGE_DEV_BIT = 1,
    STORAGE_WRITE_PROTECT_BIT = 2,
    STORAGE_FORMAT_BIT = 3,  // a format is running
    STORAGE_CAP_BIT = 4,     // 499 MiB or less free
    STORAGE_WRITE_BIT = 5,   // a picture is being written
    DLS_NC_BIT = 6,
    CP_NC_BIT = 7,    // the coprocessor never answered a heartbeat
    GPS_NG_BIT = 8,   // bit 3 of the DLS status byte
    GPS_SIG_BIT = 9,  // no 3D fix
    UPGRADE_FAILD_BIT = 10,
    UPGRADING_BIT = 11,
    NORMAL_BIT = 12,
    UPGRADE_SUC_BIT = 13,
};

// The word is changed from the check thread, the format thread and the savers. Every change is one
// atomic read-modify-write of `state`, so a bit one thread changes is never lost to another thread's
// plain read-modify-write of the whole word; the link bits are also changed under `lock`.
struct devStatus {
    pthread_mutex_t lock;
    std::atomic<uint16_t> state;
};
static_assert(sizeof(std::atomic<uint16_t>) == 2);

// Layouts shared with the status block.
struct StorageStatusInfo {
    uint32_t totalCapacity;  // MiB
    uint32_t freeCapacity;   // MiB
    int sdCardHealth;        // 1 while a medium is present
    int SDFormatEnable;      // 1 while a medium is present
    int SDWriteEnable;       // 1 while more than 499 MiB are free
};
static_assert(sizeof(StorageStatusInfo) == 20);

struct TemperatureInfo {
    float cpuTemperature;  // degrees C
    float pcbTemperature;  // the coprocessor's barometer temperature
};
static_assert(sizeof(TemperatureInfo) == 8);

// The metadata of one shutter.
struct CameraTiffInfo {
    m_co_mcu_info tiff_comcu;
    m_dls_info tiff_dls;
    m_rtk_info rtk_info;
    CURRENT_TIME localTime;
    CAMERA_PRODUCT_INFO *camera_product_info;
    CAMERA_CALIBRATION_PARA *pstCameraCalibrationParaDeliver;
    // PhotoMode when the shutter fired (getTriggerMode), so that every file of the capture says how
    // it was triggered even when the mode changes while they are written.
    int triggerMode;
};

extern devStatus CameraStatus;
extern StorageStatusInfo cameraStorageStatus;
extern TemperatureInfo cameraTemperature;
extern std::atomic<uint8_t> viChnStatus;  // live-sensor mask, one bit per pipe (0x3F all six)
// The snapshot of the latest shutter, filled by the shutter; its two pointers are set when the check
// thread starts.
extern CameraTiffInfo tiffViTriGlobal;

// Starts checkThread (joinable, never joined): 0, or -1 when it cannot be created.
int startCheckThread();
void *checkThread(void *arg);
// One pass of the check thread: storage, temperatures, live-sensor mask, link bits, then the word to
// both microcontrollers. The thread runs it once a second; tests run it directly.
void checkCameraStatusPass();
// The overheat rule: CPU above 80.0 degrees C or colour sensor above 75.
bool overTemperature(float cpuTemp, int colourTemp);

uint16_t getCameraStatus();
// Sets (setClear not 0) or clears one bit, then sends the whole word to the microcontrollers. 0.
int syncCameraStatus(DEV_STATE_BIT flag, uint8_t setClear);
// The storage manager's format-status callback: syncCameraStatus(STORAGE_FORMAT_BIT, running).
int syncStorageFormatStatus(uint8_t running);

// Copies of the records: 0 (-1 for NULL).
int getTemperatureInfo(TemperatureInfo *temp);
int getcameraStorageStatus(StorageStatusInfo *sdStatus);
// The storage manager's check before a format (registerStorageInfo::getFormatEnable).
int getStorageFormatEnable();
int getStorageWriteEnable();
uint8_t getSenserChannelStatusFlag();

// Under tiffLock, copies the coprocessor, DLS and RTK records of the peripheral cache into *_info;
// the time and the pointers are the caller's. 0 (-1 for NULL).
int getTiffInfo(CameraTiffInfo *_info);

// CPU temperature from "/dev/temp": the result of closing it, negative (and *temperature unchanged)
// when it cannot be opened or read.
int getCpuTemp(float *temperature);

// Starts the detached "UpdateDateTimeThread", which sets the system clock from the DLS GPS time at the
// first valid time and at every change of the GPS hour.
void updateDateTime();
// One look of that thread: sets the clock when the GPS time is valid and its hour differs from
// *lastHour (then remembered). The pause before the next look in ms of the programs' clock.
uint64_t updateDateTimeLook(int *lastHour);

// One formatted line to the serial console "/dev/ttyAMA0", opened on every call (with O_NOCTTY, so the
// console never becomes the program's controlling terminal and a hang-up or break on the line cannot
// signal the program); at most 159 characters. A console that cannot be opened loses the line.
void consoleDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Makes consoleDebug the base library's console sink, so the library's console lines reach it.
void registerConsoleDebugSink();

// Largest three-digit number after "TK830_" among the entries of fileDir whose names start like
// filePrefix: -1 without "/dev/sda1" or when none, -2 when fileDir cannot be opened. Not called by
// the program.
int QZ_SDCARD_checkFileNum(const char *filePrefix, const char *fileDir);

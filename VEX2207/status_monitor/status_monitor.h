// Status monitor: a one-second check thread keeps the camera's 16-bit device-state word, a copy of
// the storage status and the CPU and board temperatures, and hands the word to the DLS's LEDs and to
// the LED service on every pass.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "storage/storage_manager.h"

// Bit numbers of the device-state word. Exactly one of bits 4, 5, 8 and 9 is set after each pass;
// bits 11-15 are always 0.
enum DEV_STATE_BIT : uint8_t {
    OVERHEAT_BIT = 0,        // CPU above 80 °C or board above 75 °C
    NO_STORAGE_DEV_BIT = 1,  // the storage status query fails
    STORAGE_CAP_BIT = 2,     // less than 500 MiB free
    STORAGE_FORMAT_BIT = 3,  // a format is running
    DIS_NC_BIT = 4,          // DLS not connected, capture off
    DIS_NC_FS_BIT = 5,       // DLS not connected, capture on
    UPGRADE_FAILD_BIT = 6,   // never set in this program
    UPGRADING_BIT = 7,
    NORMAL_BIT = 8,     // DLS connected, capture off
    NORMAL_FS_BIT = 9,  // DLS connected, capture on
    UPGRADE_SUC_BIT = 10,
};

enum LEDMODE_TYPE : int { TOTAL_LED_MODE = 1, DLS_LED_MODE = 2, CO_LED_MODE = 3 };

// The callbacks main gives the check thread; any may be NULL.
struct checkFunction {
    int (*checkSenserChannelStatus)(uint8_t *status);  // writes the sensor-channel status byte
    bool (*checkSaveHsiImage)();  // capture on
    int (*setLedMode_mcu)(uint16_t state, int type);
    int (*setLedMode_other)(uint16_t state);
    LEDMODE_TYPE mcuLedModeType;
    bool isPro;
};

struct CameraStatus {
    pthread_mutex_t lock;  // every change of the word; single-word readers go without it
    std::atomic<uint16_t> state;
};

struct TemperatureInfo {
    float cpuTemperature;
    float pcbTemperature;
    float focalTemperature1;  // the rest stay 0 in this program
    float focalTemperature2;
    float centerTemperature;
    float lwirCameraTemperature;
};

extern CameraStatus devStatus;
extern storageStatusInfo cameraStorageStatus;  // replaced and read whole under devStatus.lock
extern TemperatureInfo cameraTemperature;      // likewise
extern std::atomic<int> isOverTemperature;
extern std::atomic<uint8_t> viChnStatus;  // what checkSenserChannelStatus last wrote

// Keeps the record (it must live for the run) and starts the detached check thread. 0, or -1 after
// logging "startCheckThread[..] thread creat faild!".
int startCheckThread(checkFunction *checkF);
void *checkThread(void *arg);

// Sets (setClear nonzero) or clears one bit under the lock, then hands the new word to both LED
// callbacks at once, once the check thread has its record. 0.
int syncCameraStatus(DEV_STATE_BIT flag, uint8_t setClear);
// The storage manager's setFormatStatus: syncCameraStatus(STORAGE_FORMAT_BIT, setClear).
int syncStorageStatus(uint8_t setClear);

// State 1 sets and 0 clears bit 3, 7 or 10, without telling the LEDs; other values do nothing. 0.
int setSDFormatFlag(int state);
int setCameraUpdateStatus(int state);
int setCameraUpdateFinishedStatus(int state);

uint16_t getCameraStatus();
// Copies of the storage and temperature records: 0; -1 for NULL.
int getCameraStorageStatus(storageStatusInfo *info);
int getTemperatureInfo(TemperatureInfo *info);
int getIsOverTemperature();
int getSDFormatEnable();
int getSDWriteEnable();
uint8_t getSenserChannelStatusFlag();

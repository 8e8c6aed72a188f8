// Requests to the coprocessor and the DLS with their answer tracking, the cache getters, the DLS link
// ageing, the magnetometer calibration and the hooks the firmware upgrade sends and checks through.
#pragma once

#include <cstdint>

#include "Mcu/mcu_protocol.h"
#include "Mcu/peripheral_cache.h"

// Getters, each under tiffLock.
uint32_t getGpsFixType();
uint8_t getDlsStatus();
int getBmp280Temp(float *temp);  // coprocessor barometer temperature; 0 (-1 for NULL)
float getBaroAltitude();         // coprocessor agl_altitude
int getLonAndLatInfo(m_lonAndLatInfo *info);  // DLS position in degrees; 0 (-1 for NULL)
uint8_t getCoMcuConnectStatus();

// The DLS link counter as it was, shifting it right by 3 in the same atomic step (255, 31, 3, 0
// without heartbeat answers). Below 8 the DLS position is forgotten (DOPs 9999, barometric altitude 0)
// and, a version being known, the serial becomes twelve '0' and the version empty; at 8 or more with
// no version known, the version is asked for.
uint8_t getDLSConnectStatus();
// With flush, asks the DLS for serial and version (0xD1 0xFF) and waits 6 polls of 100 ms; on time-out
// sends once more and returns -1 without copying. Then ver receives the 8 version bytes and sn 11
// serial characters and a zero, each when not NULL. 0.
int getDlsVerSn(uint8_t flush, uint8_t *ver, uint8_t *sn);
// Writes serial (12 bytes) and version (major, minor, patch) into the DLS. No wait. 0 (-1 for NULL).
int setDlsVerSn(uint8_t *sn, uint8_t *ver);

// The camera status word to both devices' LEDs, little-endian, without waiting.
void setLedMode(uint16_t status);
// 0 once the coprocessor answered result 1 within 6 polls of 100 ms; else sent once more and -1.
int setSyncSignalType(uint8_t type, float value);
int setOutTriMode(uint8_t type, float value);
int setPreviewTriggerEvent(uint8_t type);
// 0 once the device answered result 1 within 10 polls of 100 ms; -1 without resending.
int dlsInfoSubscription(uint8_t value);
int coInfoSubscription(uint8_t value);
// Power mode to the coprocessor, then the DLS: 0 when both answered within 6 polls in all, else -1.
int notifyMcuPowerMode(uint8_t mode);

// Magnetometer calibration: en not 0 clears both links' state first. The coprocessor must answer
// within 6 polls of 100 ms; with the DLS link alive the DLS within 10 polls of 50 ms, else the
// coprocessor is told to stop. 0, or -1 on a time-out.
int setIMUMagCalb(uint8_t en);
// Calibration state of the two links together: 3 for link status 2 (the web page: failed), 2 with
// row 2 for link status 1 (the web page: done), 1 with row 2 once progress has been seen five times,
// else 0 with row 0. mag_quadrant (8 bytes) may be NULL.
uint8_t getIMUMagCalbStatus(uint8_t *mag_quadrant);

// Firmware upgrade hooks. Device 0 is the coprocessor, 1 the DLS. mcuUpgradeSendMsg clears the answer
// flag of 0xC0, 0xC1 or 0xE1 and sends cmdID; 0. checkMcuUpgradeStatus: the answer state of cmd on
// that link, -1 for other devices.
int mcuUpgradeSendMsg(int device, uint8_t cmdID, void *buf, uint16_t len);
int checkMcuUpgradeStatus(int device, mcuProtocolCmd cmd);

struct updateConfig;
// Hands the links to the firmware upgrade: its send and check hooks, the link states, the LED word
// and whether both ports are open. The paths and names of the record are left as they are.
void fillMcuUpgradeConfig(updateConfig *c);

// Requests to the microcontrollers: each resets its answer flag, sends, and (where it waits) polls
// the flag every 100 ms of the programs' clock. Also the DLS link's decay, the magnetometer
// calibration state and the callbacks the firmware upgrade sends and checks through.
#pragma once

#include <cstdint>

// The DLS link counter as it stands (255, 31, 3 or 0 after 0, 1, 2 or 3 calls without a heartbeat
// answer), shifting it right by 3 in the same atomic step. While the link lives and no version is
// known it asks the DLS for it (up to about 0.7 s); once it is lost, without the drone layer
// (config.usePsdk clear), the DLS's serial, version and position are reset.
int getDLSConnectStatus();

// With flush nonzero it first asks the DLS for serial and version and waits 6 x 100 ms; on time-out
// it sends the request once more and returns -1. Then ver receives the 8 version bytes and sn 12
// bytes (11 serial characters and a zero), each when not NULL. 0.
int getDlsVerSn(uint8_t flush, uint8_t *ver, uint8_t *sn);

// Requests that wait for result 1: 0, or -1 on time-out or when the link is not open (nothing sent
// then). Coprocessor: preview trigger (0xE5), trigger output (0xE4), sync signal (0xE3), each sent
// once more on time-out; subscription (0xE7, 10 waits). DLS: subscription (0xE6, 10 waits).
int setPreviewTriggerEvent(uint8_t type);
int setOutTriMode(uint8_t type, float value);
int setSyncSignalType(uint8_t type, float value);
int dlsInfoSubscription(uint8_t value);
int coInfoSubscription(uint8_t value);
// Power mode to the coprocessor, then to the DLS, each answering 1 in turn within 6 waits in all.
int notifyMcuPowerMode(uint8_t mode);

// Magnetometer calibration: en 1 starts (both links' states reset first), 0 stops. 0, or -1 when a
// connected microcontroller did not answer.
int setIMUMagCalb(uint8_t en);
// Calibration state of the two links together: 3 without a DLS link; else, by the lower step of the
// two (the DLS's when equal), 0 (steps 0 and 1), 1 (step 2), 3 (step 5), 2 (step 6), and 0 for the
// steps the firmware leaves undefined (3, 4, above 6). mag_quadrant (8 bytes, may be NULL) receives
// the step owner's quadrant row 0 (step 1) or 2 (steps 2 and 6), else zeros.
uint8_t getIMUMagCalbStatus(uint8_t *mag_quadrant);

// The device-state word (0xE1) to the LEDs: TOTAL_LED_MODE to the coprocessor and then the DLS,
// DLS_LED_MODE to the DLS, CO_LED_MODE to the coprocessor, other types nowhere. No wait. 0; -1 when
// a link it names is not open (the other one still gets the word).
int setLedMode(uint16_t status, int type);
// Writes serial (12 bytes) and version (major, minor, patch) into the DLS (0xE0). No wait. 0; -1 for
// NULL or without the DLS link.
int setDlsVerSn(uint8_t *sn, uint8_t *ver);
// Three temperatures to the coprocessor (0xEA). No wait. 0; -1 without the coprocessor link.
int sendImx991Temp(float temp1, float temp2, float temp3);

// Firmware upgrade callbacks. Device 0 is the coprocessor, 1 the DLS. mcuUpgradeSendMsg resets the
// answer flag of 0xC0, 0xC1 or 0xE1 and sends the request frame cmdID; other devices send nothing.
// Always 0. checkMcuUpgradeStatus: checkMcuSyncStatus of the device's record, -1 for other devices.
int mcuUpgradeSendMsg(int device, uint8_t cmdID, void *buf, uint16_t len);
int checkMcuUpgradeStatus(int device, uint8_t mcuCmd);

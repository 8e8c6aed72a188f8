// Microcontroller firmware upgrade: the program's upgrade record, the pipe that carries the
// microcontrollers' replies from the link threads to the run, the sending of one image frame by frame
// as the microcontroller pulls it, and the upgrade runs of both programs.
#pragma once

#include <cstdint>

// What a field left empty in the program's upgrade record takes, the order of the version bytes of the
// open command, the form of the printed lines, and the length of the run's "second" (every wait of the
// run is counted in it).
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

// Built by the program and kept by pointer for the whole run. A path or name left empty takes the
// program's setting. Ports: 0 coprocessor, 1 DLS.
struct updateConfig {
    char upgradeFileInfo[64];  // the description file
    char databasePath[32];     // product-information database
    char coFirmwareName[16];
    char dlsFirmwareName[16];
    char upgradeFilePath[64];  // folder of the images
    uint8_t useCoMcu;          // the state display runs through the coprocessor
    int (*setDeviceLed)(uint16_t state, int device);
    int (*setOtherLed)(uint16_t state);  // may be NULL
    // Sends one command frame to microcontroller port.
    int (*upgradeSendMsg)(int port, uint8_t cmdID, void *buf, uint16_t len);
    // 1 once microcontroller port has answered request which (0: the open command) with 1.
    int (*checkUpgradeStatus)(int port, uint8_t which);
    int (*getDlsConnectStatus)();  // non-zero while the link is up; may be NULL
    int (*getCoConnectStatus)();   // may be NULL
    // TK820: non-zero when the serial ports of both links are open; NULL counts as open.
    int (*getUartOpenStatus)();
};

// Keeps the record: 0; -1 (logged at level 1) when it is NULL or lacks setDeviceLed, upgradeSendMsg
// or checkUpgradeStatus.
int registerUpgredeInfo(updateConfig *updateconfig);

// The upgrade run of VEX2207 (startUpgrade) and of TK820 (startOta) with the version expected on the
// command line: sends the images the description file asks for, records the new software version,
// then reports success or failure for ever. They never return (unless a report hook says so).
void startUpgrade(char *shell_ver);
void startOta(char *shell_ver);

// Hands one reply of a microcontroller (a command 193 payload) to the run. Replies pass the pipe one
// by one with their length, so replies that arrive together stay apart. Nothing happens before
// initMcuUpgradePipe, for an empty or oversized reply, or when the pipe is full (the reply is lost).
void sendMcuUpgradeMsgToPipe(uint8_t *buf, uint16_t len);

// Creates the pipe (once) and empties it of replies that came before the run: 0, or -1.
int initMcuUpgradePipe();

// Waits without limit for the next reply and copies at most read_max bytes of it (the rest of a longer
// one is dropped): the bytes copied, 0 for an empty reply, -1 without the pipe.
int ReadUpdataPkt(uint8_t *read_buf, int read_max);

// Sends the image "<file_path>/<file_name>" to microcontroller port: opens the upgrade with the three
// version bytes ver (in the order the program sends them) until the microcontroller answers, then
// serves its pulls until it reports success (0) or failure (-1). -1 also when the image cannot be
// opened, is empty, or the record is missing. socFLag is not examined.
int sendSocFileByYmodem(int port, char *file_path, char *file_name, uint8_t *ver, uint8_t socFLag);

// Test seam: called after each report of the endless end with the outcome (0 success, -1 failure);
// the run returns when it gives true. The programs never set it; NULL removes it.
using UpgradeReportHook = bool (*)(int result);
void setUpgradeReportHook(UpgradeReportHook hook);

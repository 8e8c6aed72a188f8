// The two microcontroller links: the coprocessor on "/dev/ttyAMA3" and the DLS on "/dev/ttyAMA2",
// each a framed-protocol channel with its handler table, its send port and its reader threads.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "psdk_api.h"

struct ApiProtocolHandle;
using ApiProtocolHandleinfo = ApiProtocolHandle;

// Index of mcuUsartFd.
enum { UART_MCU_CO = 0, UART_MCU_DLS = 1 };

// The serial ports (-1 while not open) and the DLS pipe (reader to worker; -1 before it exists).
extern int mcuUsartFd[2];
extern int mcuCmdPipeFd[2];
extern pthread_mutex_t coSendLock;
extern pthread_mutex_t dlsSendLock;
// The links' channels; NULL until opened.
extern ApiProtocolHandleinfo *coProtocolHandle;
extern ApiProtocolHandleinfo *dlsProtocolHandle;
// The aircraft record the payload SDK gave at start; zeroed when it gave none.
extern T_DjiAircraftInfoBaseInfo currentAirType;

// Opens both links, starts their threads, then after 1 s subscribes to both devices' reports.
void startMcuCommServer();

// Send ports: one write under the link's send lock when its port is open. 0.
int sendCoData(uint8_t *buf, uint16_t len);
int sendDlsData(uint8_t *buf, uint16_t len);
// The DLS send port on an aircraft that carries the DLS itself: sends nothing. 0.
int sendDlsData_Mop(uint8_t *buf, uint16_t len);
// Hands received DLS bytes to the DLS worker through the pipe.
void sendMcuCmdMsgToPipe(uint8_t *buf, uint16_t len);

// Thread bodies: coUartListen and dlsCmdProcThread take the channel, dlsUartListen nothing.
void *coUartListen(void *arg);
void *dlsUartListen(void *arg);
void *dlsCmdProcThread(void *arg);

// Non-zero when both serial ports are open (the firmware upgrade asks before it starts).
int getMcuUartOpenStatus();

// The microcontroller links: the DLS link, fed by its serial port and by the drone's data channel
// through one pipe and sending only through that channel, and the coprocessor link on its own
// serial port. Each link is a framed-protocol channel with its own handler table and command thread.
#pragma once

#include <cstdint>

struct ApiProtocolHandle;
using ApiProtocolHandleinfo = ApiProtocolHandle;

// The start record main hands over.
struct mcuDeviceInfo {
    const char *dlsUartPath;  // board path of the DLS serial port; NULL: no DLS link
    const char *coUartPath;   // board path of the coprocessor's port; NULL: no coprocessor link
    uint8_t deviceType;       // byte 5 of this camera's frames on both links (14)
    int (*loadMcuProtocolFunction)(ApiProtocolHandleinfo *channel);  // builds a link's handler table
};

// The links' channels; NULL until opened (the coprocessor's stays NULL in this program).
extern ApiProtocolHandleinfo *dlsProtocolHandle;
extern ApiProtocolHandleinfo *coProtocolHandle;
// The DLS pipe: read end, write end. Both 0 until startDlsCommServer creates it.
extern int mcuCmdPipeFd[2];

// Opens the DLS link when dlsUartPath is set, then the coprocessor link when coUartPath is set.
void startMcuCommServer(mcuDeviceInfo *mcuInfo);

// Creates the DLS pipe, opens the DLS channel (send port sendDlsData, 1024-byte frames), builds its
// table and starts dlsUartListen and dlsCmdProcThread. 0; -1 (no thread started) when the pipe or
// the channel cannot be made or mcuInfo is NULL.
int startDlsCommServer(mcuDeviceInfo *mcuInfo);

// Opens the coprocessor channel (send port sendCoData), builds its table, opens coUartPath at 460800
// baud and starts coUartListen. Returns quietly when the channel cannot be opened.
void startCoCommServer(mcuDeviceInfo *mcuInfo);

// Hands received DLS bytes to the command thread: one write into the pipe, so that blocks from the
// serial port and the data channel never mix. Nothing happens before the pipe exists. Called by
// dlsUartListen and by the data channel's receive callback.
void sendMcuCmdMsgToPipe(uint8_t *buf, uint16_t len);

// The DLS channel's send port: the frame leaves through the data channel in pieces of at most 255
// bytes, each followed by 100 ms, under dlsSendLock. -1 at once (nothing sent) while the channel is
// not ready, for NULL with a length, or without registered hooks; else 0.
int sendDlsData(uint8_t *buf, uint16_t len);

// The coprocessor channel's send port: one serial write under coSendLock when the port is open. 0.
int sendCoData(uint8_t *buf, uint16_t len);

// Thread bodies. dlsUartListen takes the mcuDeviceInfo record, the other two the channel.
void *dlsUartListen(void *arg);
void *dlsCmdProcThread(void *arg);
void *coUartListen(void *arg);

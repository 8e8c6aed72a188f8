// The external API port's transport: the framed-protocol channel advanceApiHandle, its reader on the
// serial line "/dev/ttyAMA1" or on a TCP connection the camera opens to the user server, the worker
// that parses and answers on one thread, and in user mode the media connection of the file push.
#pragma once

#include <pthread.h>

#include <cstdint>

struct ApiProtocolHandle;
using ApiProtocolHandleinfo = ApiProtocolHandle;

constexpr uint16_t API_PORT_BUF_SIZE = 1024;

// The API channel; NULL until startApiServer has opened it. Other threads post files to it.
extern ApiProtocolHandleinfo *advanceApiHandle;
// Reader to worker: raw bytes only, no record boundaries. -1 before startApiServer.
extern int apiCmdPipeFd[2];
// Serialises every command frame written to the API medium, and guards apiUsartFd and
// apiCmdSocketTcpFd: the command connection is set to -1 under it and only then closed, so that no
// frame goes to a descriptor number another thread has meanwhile opened again (a picture file,
// another connection).
extern pthread_mutex_t apiSendLock;
// Serial port, command socket and media socket; -1 while not open or not connected.
extern int apiUsartFd;
extern int apiCmdSocketTcpFd;
extern int apiMediaSocketTcpFd;
// Liveness of the command connection: 255 on every received chunk, halved before and after every
// silent wait; the connection is dropped at 0. Read it with apiCmdConnectStatusNow().
extern uint8_t apiCmdConnectStatus;
uint8_t apiCmdConnectStatusNow();

extern uint8_t apiCmdUsartRecBuf[API_PORT_BUF_SIZE];
extern uint8_t apiCmdTcpRecBuf[API_PORT_BUF_SIZE];
extern uint8_t apiCmdProcBuf[API_PORT_BUF_SIZE];

// Periods of the port on the programs' clock. A test may shorten them before startApiServer; the
// command link still drops after seven silent waits, whatever their length. The socket options
// (keep-alive, 2 s send and receive time-outs) and the 3 s connect wait are not among them.
struct ApiPortTiming {
    uint32_t linkWaitMs;        // one wait for input on the command and media connections (2000)
    uint32_t reconnectPauseMs;  // after a failed connect or a dropped connection (1000)
    uint32_t heartbeatMs;       // the worker's heartbeat time-out (2000)
    uint32_t serialRetryMs;     // between two opens of a serial port that did not open (1000)
};
ApiPortTiming apiPortTimingDefaults();
// Installs the periods used by threads started afterwards; NULL restores the defaults.
void setApiPortTiming(const ApiPortTiming *timing);

// Creates the pipe and the channel, lets the command set fill the handler table and starts the
// threads for config.appType and config.apiPortType. A channel that cannot be opened leaves the port
// without threads. Called once; later calls do nothing.
void startApiServer();

// The channel's command send port, under apiSendLock. Serial port type: written when the port is
// open, 0. TCP: 0 when sent or when there is no socket (the frame is dropped); -1 when the send
// fails. Any other port type: -1.
int sendApiCmdMsg(uint8_t *buf, uint16_t len);

// The channel's stream send port (the file push is its only sender): the count sent, or -1 without a
// media socket or when the send fails. It sends under a lock of the media connection's own, which the
// media thread also takes to drop the socket, for the same reason as apiSendLock.
int sendApiMediaFile(uint8_t *buf, uint32_t len);

// Writes received bytes to the worker's pipe when its write end is open.
void sendApiCmdMsgToPipe(uint8_t *buf, uint16_t len);

// TCP connection to config.userServerIP:portNumber, blocking once connected; -1 when it cannot be
// made within 3 s.
int connectTcpServer(uint32_t portNumber);

// Waits up to timeout seconds for a connecting socket to become writable: 0 connected, -1 when the
// socket reports an error, -2 on time-out or a failed wait.
int socketTimeout(int sockfd, int timeout);

// Thread bodies. The serial and TCP readers take nothing; the worker and the media thread the channel.
void *apiCmdThreadUSARTListen(void *arg);
void *apiCmdThreadTCPListen(void *arg);
void *apiCmdProcThread(void *arg);
void *apiMediaCmdProcThread(void *arg);

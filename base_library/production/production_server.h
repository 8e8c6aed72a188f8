// Production server: the production channel served on a TCP port (9333) to one factory or service
// host at a time, and in factory mode the media server on which the file push sends files to it.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "api_protocol/api_protocol.h"

// TCP keep-alive of a connection: idle seconds before the first probe, seconds between probes, probes.
struct ZelKeepAlive {
    int idle;
    int interval;
    int count;
};

// The program's production channel: its device type, and the keep-alive of the command and the media
// connection.
struct ProductionDef {
    uint8_t deviceType;
    ZelKeepAlive keepAlive;
    ZelKeepAlive mediaKeepAlive;
};

constexpr uint16_t PRODUCTION_TCP_PORT = 9333;
constexpr uint32_t API_MEDIA_TCP_PORT_DEFAULT = 23002;

// What the program hands the server before startProductionServer: values of its configuration and
// its production command set. Start from productionServerDefaults().
struct ProductionServerRegistInfo {
    uint32_t appType;           // config.appType: not 0 (factory) also opens the media server and the file push
    uint32_t apiMediaPort;      // config.apiMediaPort
    uint16_t productionPort;    // PRODUCTION_TCP_PORT
    const char *listenAddress;  // dotted IPv4 address to listen on; NULL: all addresses
    // Fills the channel's handler table (the program's loadProductionFunction).
    void (*loadProductionFunction)(ApiProtocolHandleinfo *channel);
    // The program's production worker, started without an argument and never joined.
    void *(*ProductionCmdProcessThread)(void *arg);
    uint32_t bindRetryMs;       // wait before binding again after a failure (6000)
    uint32_t mediaLostPauseMs;  // pause after losing the media client (1000)
};

// Ports 9333 and 23002, user mode, all addresses, no program functions, the periods above.
ProductionServerRegistInfo productionServerDefaults();

// Copies the program's record; used by the next startProductionServer. NULL restores the defaults.
void registerProductionServer(const ProductionServerRegistInfo *info);

// The production channel; NULL until started. The program's handlers answer through it.
extern ApiProtocolHandleinfo *productApiHandle;
// The connected command and media clients, -1 while none. Written by the server threads under
// productionLock (command) or the media lock; the send functions read them under the same lock, so
// a frame never goes to a descriptor that is being closed or has been reused.
extern int client_sock;
extern int client_media_sock;
extern pthread_mutex_t productionLock;

// Opens the production channel, lets the program fill its table and starts the server threads (and
// the media server and the file-push loop when appType is not 0). 0, or -1 when the channel cannot
// be opened or the server is already running; then nothing starts.
int startProductionServer();

// Ends the server threads, closes both servers and the channel. The programs never stop the
// server; tests do. The program's worker thread is not touched.
void stopProductionServer();

// Create (once), configure, bind and listen. 0, or -1 after a bind or listen error.
int openProductionTcpServer();
int openApiMediaTcpServer();

// The port a server listens on (the one bound when its setting is 0), or 0 when it is not listening.
int productionServerPort();
int apiMediaServerPort();

// Server threads: the command server, and the media server (arg: the channel).
void *productionTcpMain(void *arg);
void *ProductMediaCmdProcThread(void *arg);

// Write one whole frame to the command client: len, or -1 without a client or when the write fails.
int sendToProductionClient(uint8_t *msg, uint16_t len);

// Write one whole file-push frame to the media client: len, or -1 without a client or on failure.
int sendProductMediaFile(uint8_t *buf, uint32_t len);

// Local web backend of the hyperspectral camera: a TCP server on 127.0.0.1:9666 for the on-device web
// server, one connection at a time, one JSON object per request, one JSON answer per request. The
// member count of the object picks the kind of request; the handlers change settings, the capture,
// the preview and the grey-board capture, and report status.
#pragma once

#include <atomic>
#include <cstdint>

#include "web_backend/web_tcp_server.h"

// Bytes taken per receive: one request.
constexpr int WEB_RECV_MAX = 1024;
// Consecutive socket() failures after which the camera is shut down.
constexpr int WEB_SOCKET_FAILURES_MAX = 10;
// The program run in place of the process after them, with the argument "shutdown".
constexpr const char *WEB_SHUTDOWN_PROGRAM = "/proc/boot/shutdown";

// Request keys of one-member objects, by index; entry twoItemName is the key of the two-member one.
constexpr int SINGLE_ITEM_NUM = 13;
constexpr int twoItemName = 13;
extern const char *const singleItemName[SINGLE_ITEM_NUM + 1];
// The values of "cmd", in the order of their handlers in handle_method.
constexpr int CMD_VALUE_NUM = 30;
extern const char *const singleItemValue[CMD_VALUE_NUM];
using WebCmdHandler = void (*)();
extern const WebCmdHandler handle_method[CMD_VALUE_NUM];
// Channel names of the sensor; no handler uses them.
extern const char *const sensorChannel[11];

// Focal-plane temperature set by the web page (15 at start, at most 50); nothing reads it.
extern std::atomic<double> distFocalTempVal;
double getFocalTempVal();
// Picture format of the web page; factory reset sets 0, nothing reads it.
extern std::atomic<uint8_t> configImageFormat;

// Starts localNetCommunicateTCP, detached: 0, or -1 when the thread cannot be created.
int startWebCommunicationThread();
// The server: runs for the life of the process, starting its socket again after errors.
void *localNetCommunicateTCP(void *arg);

// Parses one request (a terminated text) and answers it on the client socket. 0; -1 for NULL.
int parseWebCmd(char *recvBuf);

// Solar elevation in degrees of the position at a local date and time of the given zone (hours from
// UTC), by the camera's approximate formulas; calculateBestWorkTimeStatus maps it to 0 (below 30
// degrees), 1 (below 60) or 2.
double calculateSolarElevation(int year, int month, int day, int hour, int minute, int zone, double latitude,
                               double longitude);
int calculateBestWorkTimeStatus(int year, int month, int day, int hour, int minute, int zone, double latitude,
                                double longitude);

// Local web backend: a TCP server on 127.0.0.1:9666 for the on-device web server, one connection at a
// time, one JSON object per request and one reply text per request. The member count of the object
// picks the kind of request; the handlers start and stop the live view, the grey capture, photos,
// storage formatting and the IMU calibration, report status and change settings.
#pragma once

#include <atomic>
#include <cstdint>

#include "web_backend/web_tcp_server.h"

// Bytes taken per receive: one request, shorter than this.
constexpr int WEB_RECV_MAX = 1024;
// Consecutive socket() failures after which the camera is shut down.
constexpr int WEB_SOCKET_FAILURES_MAX = 10;
// The program run in place of the process after them, with the argument "shutdown".
constexpr const char *WEB_SHUTDOWN_PROGRAM = "/proc/boot/shutdown";

// Keys of one-member requests, and the values of "cmd" with their handlers, index by index.
constexpr int SINGLE_ITEM_NUM = 7;
extern const char *const singleItemName[SINGLE_ITEM_NUM];
constexpr int CMD_VALUE_NUM = 25;
extern const char *const singleItemValue[CMD_VALUE_NUM];
using WebCmdHandler = void (*)();
extern const WebCmdHandler handle_method[CMD_VALUE_NUM];

// The index algorithm (GPU_KERNEL_TYPE) last chosen with "setExponentialType".
extern std::atomic<int> indexTypeSettingCache;

// Starts localNetCommunicateTCP, detached: 0, or -1 when the thread cannot be created.
int startWebCommunicationThread();
// The server: runs for the life of the process, building its socket again after errors.
void *localNetCommunicateTCP(void *arg);

// Parses one request (a terminated text) and answers it on the client socket. 0; -1 for NULL.
int parseWebCmd(char *recvBuf);

// The actions of "closeVideo" without a reply: the status publisher calls it when the page has gone
// quiet with the live view on.
void externCloseVideo();

// The number of the newest picture folder "/mnt/udisk/IMG_SET_%03d" (counting from 0 while they
// exist, at most 999), -1 when there is none. getKmlDir: its path into dir; 0 when it exists, else -1.
int checkKmlDirNum();
int getKmlDir(char *dir);

// The vendor reply's values, by config.vendorInfo: 0 the maker's brand, else the second brand.
struct WebVendorInfo {
    const char *logoPath;
    const char *nameCh;
    const char *nameEn;
    const char *email;
};
extern const WebVendorInfo webVendors[2];

// The flight prediction of a six-member request, in single precision as the page expects.
struct FlightPrediction {
    float imgHight, imgWidth, intervalDistance, intervalTime, flightTime, storageCapacity;
    int captureTimes, imgCount;
};
FlightPrediction predictFlight(float height, float speed, int area, float forward, float side, bool oneMbImages);

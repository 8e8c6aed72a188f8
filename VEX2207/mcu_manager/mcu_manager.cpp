// Link start and transport of the microcontrollers: the DLS pipe with its two feeders, the send
// ports of both links, and the command threads that parse the received bytes and keep the heartbeat
// going.
#include "mcu_manager/mcu_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_protocol.h"
#include "common_drivers/uart.h"
#include "logger/logger.h"
#include "mcu_manager/peripheral_cache.h"
#include "thread_apis/thread_util.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

ApiProtocolHandleinfo *dlsProtocolHandle = nullptr;
ApiProtocolHandleinfo *coProtocolHandle = nullptr;
int mcuCmdPipeFd[2] = {0, 0};

namespace {

constexpr uint16_t LINK_BUF_SIZE = 1024;
constexpr uint32_t LINK_FRAME_MAX = 1024;
constexpr uint16_t DLS_PIECE_MAX = 255;  // the data channel's largest piece
constexpr uint64_t DLS_PIECE_GAP_MS = 100;
constexpr uint64_t FIRST_HEARTBEAT_US = 1000000;
constexpr uint64_t HEARTBEAT_PERIOD_US = 1500000;
constexpr UART_InitTypeDef MCU_UART = {460800, 8, 1, 0, 0};

// The locks exist from the start, so a sender that comes before the link never meets an unset one.
pthread_mutex_t dlsSendLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t coSendLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> coUartFd{-1};

uint8_t dlsUartBuf[LINK_BUF_SIZE];
uint8_t coUartBuf[LINK_BUF_SIZE];
uint8_t dlsPipeBuf[LINK_BUF_SIZE];

// The data channel's receive callback may run before the pipe exists, so the descriptors are
// published atomically.
int pipeEnd(int end) { return std::atomic_ref<int>(mcuCmdPipeFd[end]).load(std::memory_order_acquire); }

ApiProtocolRegistHandleinfo linkRegistration(ApiProtocolSendFunc sendPort, uint8_t deviceType) {
    ApiProtocolRegistHandleinfo reg{};
    reg.ApiProtocolSendPort = sendPort;
    reg.cmdProtocolMax = LINK_FRAME_MAX;
    reg.streamRecvMax = LINK_BUF_SIZE;
    reg.deviceType = deviceType;
    return reg;
}

bool startThread(void *(*body)(void *), void *arg) {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, body, arg) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", __FILE_NAME__, __LINE__);
        return false;
    }
    return true;
}

void announce(const char *name) {
    prctl(PR_SET_NAME, name);
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", name, static_cast<int>(gettid()));
}

// A link's command loop: waits for bytes on fd (none: a pure timer) and hands them to the parser.
// The wait's time left carries over, and whenever less than a whole second is left the heartbeat
// goes out and the wait starts again at 1.5 s, so an idle link beats 1 s after start and then every
// 1.5 s.
[[noreturn]] void linkLoop(ApiProtocolHandleinfo *channel, int (*fdOf)(), bool isPipe, uint8_t *buf) {
    uint64_t remainingUs = FIRST_HEARTBEAT_US;
    for (;;) {
        const int fd = fdOf();
        fd_set rd;
        FD_ZERO(&rd);
        if (fd >= 0) FD_SET(fd, &rd);
        const uint64_t realUs = zelRealUs(remainingUs);
        timeval tv{static_cast<time_t>(realUs / 1000000), static_cast<suseconds_t>(realUs % 1000000)};
        const uint64_t before = zelClockUs();
        const int ready = select(fd >= 0 ? fd + 1 : 0, &rd, nullptr, nullptr, &tv);
        const uint64_t spent = zelClockUs() - before;
        remainingUs = remainingUs > spent ? remainingUs - spent : 0;
        if (remainingUs < 1000000) {
            remainingUs = HEARTBEAT_PERIOD_US;
            if (channel->apisPort != nullptr && channel->apisPort->protocolCameraHeart != nullptr)
                channel->apisPort->protocolCameraHeart(channel);
        }
        if (ready <= 0 || fd < 0 || !FD_ISSET(fd, &rd)) continue;
        ssize_t n = isPipe ? read(fd, buf, LINK_BUF_SIZE) : UART_Receive(fd, buf, LINK_BUF_SIZE);
        if (n > 0) {
            channel->ApiFrameParse(channel, buf, static_cast<uint16_t>(n));
        } else {
            // A port whose far end has gone stays readable; do not spin on it.
            zelSleepMs(DLS_PIECE_GAP_MS);
        }
    }
}

int dlsPipeReadEnd() { return pipeEnd(0); }
int coPortFd() { return coUartFd.load(); }

}  // namespace

void sendMcuCmdMsgToPipe(uint8_t *buf, uint16_t len) {
    const int fd = pipeEnd(1);
    if (fd <= 0 || buf == nullptr || len == 0) return;
    if (write(fd, buf, len) < 0) kx_printf(KX_LOG_DEBUG, "MCU: pipe write: %s\n", strerror(errno));
}

int sendDlsData(uint8_t *buf, uint16_t len) {
    const DlsChannelHooks *hooks = getDlsChannelHooks();
    if (hooks == nullptr || hooks->ready == nullptr || hooks->send == nullptr || hooks->ready() <= 0) return -1;
    if (buf == nullptr && len > 0) return -1;
    // The lock keeps one frame's pieces together; the pause after the last piece spaces frames too.
    pthread_mutex_lock(&dlsSendLock);
    for (uint16_t off = 0; off < len;) {
        const uint16_t piece = std::min<uint16_t>(static_cast<uint16_t>(len - off), DLS_PIECE_MAX);
        hooks->send(buf + off, piece);
        off = static_cast<uint16_t>(off + piece);
        zelSleepMs(DLS_PIECE_GAP_MS);
    }
    pthread_mutex_unlock(&dlsSendLock);
    return 0;
}

int sendCoData(uint8_t *buf, uint16_t len) {
    pthread_mutex_lock(&coSendLock);
    const int fd = coUartFd.load();
    if (fd >= 0 && buf != nullptr && len > 0) UART_Transmit(fd, buf, len);
    pthread_mutex_unlock(&coSendLock);
    return 0;
}

void *dlsUartListen(void *arg) {
    announce("dlsUartListen");
    const auto *info = static_cast<const mcuDeviceInfo *>(arg);
    const int fd = info != nullptr && info->dlsUartPath != nullptr
                       ? UART_Init(zelPath(info->dlsUartPath).c_str(), MCU_UART)
                       : -1;
    if (fd < 0) {
        // The data channel still feeds the pipe.
        printf("dls uart init error! \r");
        fflush(stdout);
        return nullptr;
    }
    printf("dls uart init success! uart path: %s\r\n", info->dlsUartPath);
    fflush(stdout);
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        if (select(fd + 1, &rd, nullptr, nullptr, nullptr) <= 0) continue;
        const uint16_t n = UART_Receive(fd, dlsUartBuf, LINK_BUF_SIZE);
        if (n > 0)
            sendMcuCmdMsgToPipe(dlsUartBuf, n);
        else
            zelSleepMs(DLS_PIECE_GAP_MS);  // far end gone: the port stays readable
    }
}

void *dlsCmdProcThread(void *arg) {
    announce("dlsCmdProcThread");
    linkLoop(static_cast<ApiProtocolHandleinfo *>(arg), dlsPipeReadEnd, true, dlsPipeBuf);
}

void *coUartListen(void *arg) {
    announce("coUartListen");
    linkLoop(static_cast<ApiProtocolHandleinfo *>(arg), coPortFd, false, coUartBuf);
}

int startDlsCommServer(mcuDeviceInfo *mcuInfo) {
    if (mcuInfo == nullptr) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        kx_printf(KX_LOG_ERROR, "MCU: pipe: %s\n", strerror(errno));
        return -1;
    }
    ApiProtocolRegistHandleinfo reg = linkRegistration(sendDlsData, mcuInfo->deviceType);
    ApiProtocolHandleinfo *channel = openApiChannel(&reg);
    if (channel == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    std::atomic_ref<int>(mcuCmdPipeFd[0]).store(fds[0], std::memory_order_release);
    std::atomic_ref<int>(mcuCmdPipeFd[1]).store(fds[1], std::memory_order_release);
    if (mcuInfo->loadMcuProtocolFunction != nullptr) mcuInfo->loadMcuProtocolFunction(channel);
    dlsProtocolHandle = channel;
    startThread(dlsUartListen, mcuInfo);
    startThread(dlsCmdProcThread, channel);
    return 0;
}

void startCoCommServer(mcuDeviceInfo *mcuInfo) {
    if (mcuInfo == nullptr) return;
    ApiProtocolRegistHandleinfo reg = linkRegistration(sendCoData, mcuInfo->deviceType);
    ApiProtocolHandleinfo *channel = openApiChannel(&reg);
    if (channel == nullptr) return;
    if (mcuInfo->loadMcuProtocolFunction != nullptr) mcuInfo->loadMcuProtocolFunction(channel);
    const int fd = mcuInfo->coUartPath != nullptr ? UART_Init(zelPath(mcuInfo->coUartPath).c_str(), MCU_UART) : -1;
    if (fd < 0) {
        printf("coProcessor uart init error! \r");
        fflush(stdout);
    }
    coUartFd.store(fd);
    coProtocolHandle = channel;
    startThread(coUartListen, channel);
}

void startMcuCommServer(mcuDeviceInfo *mcuInfo) {
    if (mcuInfo == nullptr) return;
    if (mcuInfo->dlsUartPath != nullptr) startDlsCommServer(mcuInfo);
    if (mcuInfo->coUartPath != nullptr) startCoCommServer(mcuInfo);
}

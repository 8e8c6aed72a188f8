// Link start and transport: the send ports of both links, the coprocessor reader that parses as it
// reads, the DLS reader that hands its bytes through a pipe to the DLS worker, and the heartbeats.
#include "Mcu/mcu_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Mcu/mcu_function.h"
#include "Mcu/mcu_protocol.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_protocol.h"
#include "api_protocol/api_types.h"
#include "common_drivers/uart.h"
#include "logger/logger.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

// Indexed by UART_MCU_CO and UART_MCU_DLS. Each slot is set once by its reader thread when the
// port opens and is not closed here afterwards.
int mcuUsartFd[2] = {-1, -1};
// Slot [0] is the read end used by dlsCmdProcThread and [1] the write end used by dlsUartListen;
// startMcuCommServer sets both before those threads start.
int mcuCmdPipeFd[2] = {-1, -1};
// One lock per port keeps whole frames from two senders from interleaving on the line.
pthread_mutex_t coSendLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t dlsSendLock = PTHREAD_MUTEX_INITIALIZER;
ApiProtocolHandleinfo *coProtocolHandle = nullptr;
ApiProtocolHandleinfo *dlsProtocolHandle = nullptr;
T_DjiAircraftInfoBaseInfo currentAirType = {};

namespace {

constexpr uint16_t LINK_BUF_SIZE = 1024;
constexpr uint32_t LINK_FRAME_MAX = 1024;
// The coprocessor heartbeat period. The DLS worker uses DLS_WAKE_US both as its select time-out
// and as the minimum spacing between heartbeats.
constexpr uint64_t CO_BEAT_US = 1000000;
constexpr uint64_t DLS_WAKE_US = 500000;
constexpr uint64_t SUBSCRIBE_PAUSE_MS = 1000;
constexpr UART_InitTypeDef MCU_UART = {460800, 8, 1, 0, 0};
const char *const CO_UART = "/dev/ttyAMA3";
const char *const DLS_UART = "/dev/ttyAMA2";

uint8_t coUartBuf[LINK_BUF_SIZE];
uint8_t dlsUartBuf[LINK_BUF_SIZE];
uint8_t dlsPipeBuf[LINK_BUF_SIZE];

// The descriptors are set by the reader threads and read by every sender.
int loadFd(int &fd) { return std::atomic_ref<int>(fd).load(std::memory_order_acquire); }
void storeFd(int &fd, int v) { std::atomic_ref<int>(fd).store(v, std::memory_order_release); }

void announce(const char *name) {
    prctl(PR_SET_NAME, name);
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", name, static_cast<int>(gettid()));
}

bool startThread(void *(*body)(void *), void *arg) {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, body, arg) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", __FILE_NAME__, __LINE__);
        return false;
    }
    // Detached, because none of these threads is ever joined.
    pthread_detach(tid);
    return true;
}

void heartbeat(ApiProtocolHandleinfo *channel) {
    // A channel lacking a handler table or a heartbeat hook sends nothing.
    if (channel->apisPort != nullptr && channel->apisPort->protocolCameraHeart != nullptr)
        channel->apisPort->protocolCameraHeart(channel);
}

ApiProtocolHandleinfo *openLink(ApiProtocolSendFunc sendPort) {
    ApiProtocolRegistHandleinfo reg{};
    reg.ApiProtocolSendPort = sendPort;
    reg.cmdProtocolMax = LINK_FRAME_MAX;
    reg.streamRecvMax = LINK_BUF_SIZE;
    reg.deviceType = tk820::API_TK820;
    reg.openFlag = 0;
    ApiProtocolHandleinfo *channel = openApiChannel(&reg);
    // The handler table is attached before the channel is returned. On a NULL channel the caller
    // starts no reader thread for that link.
    if (channel != nullptr) loadMcuProtocolFunction(channel);
    return channel;
}

int sendOn(int &fd, pthread_mutex_t &lock, uint8_t *buf, uint16_t len) {
    pthread_mutex_lock(&lock);
    const int port = loadFd(fd);
    // A closed port, a NULL buffer or a zero length sends nothing, and the return is 0 either way.
    if (port >= 0 && buf != nullptr && len > 0) UART_Transmit(port, buf, len);
    pthread_mutex_unlock(&lock);
    return 0;
}

}  // namespace

int sendCoData(uint8_t *buf, uint16_t len) { return sendOn(mcuUsartFd[UART_MCU_CO], coSendLock, buf, len); }

int sendDlsData(uint8_t *buf, uint16_t len) { return sendOn(mcuUsartFd[UART_MCU_DLS], dlsSendLock, buf, len); }

int sendDlsData_Mop(uint8_t *, uint16_t) { return 0; }

void sendMcuCmdMsgToPipe(uint8_t *buf, uint16_t len) {
    const int fd = loadFd(mcuCmdPipeFd[1]);
    // Bytes arriving before the pipe exists are dropped without a message.
    if (fd < 0 || buf == nullptr || len == 0) return;
    // Bytes from a failed write are lost and logged at debug level only.
    if (write(fd, buf, len) < 0) kx_printf(KX_LOG_DEBUG, "MCU: pipe write: %s\n", strerror(errno));
}

int getMcuUartOpenStatus() {
    return loadFd(mcuUsartFd[UART_MCU_CO]) >= 0 && loadFd(mcuUsartFd[UART_MCU_DLS]) >= 0 ? 1 : 0;
}

void *coUartListen(void *arg) {
    announce("coUartListen");
    auto *channel = static_cast<ApiProtocolHandleinfo *>(arg);
    const int fd = UART_Init(zelPath(CO_UART).c_str(), MCU_UART);
    // On failure the thread ends and the slot stays -1, so sends on this link are dropped and
    // getMcuUartOpenStatus reports 0.
    if (fd < 0) {
        printf("coProcessor uart init error! \r");
        fflush(stdout);
        return nullptr;
    }
    storeFd(mcuUsartFd[UART_MCU_CO], fd);
    // The wait's time left carries over between wake-ups; once less than a second is left a second
    // is added and the heartbeat goes out, so the coprocessor hears one about every second.
    uint64_t remainingUs = CO_BEAT_US;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        const uint64_t realUs = zelRealUs(remainingUs);
        timeval tv{static_cast<time_t>(realUs / 1000000), static_cast<suseconds_t>(realUs % 1000000)};
        const uint64_t before = zelClockUs();
        const int ready = select(fd + 1, &rd, nullptr, nullptr, &tv);
        const uint64_t spent = zelClockUs() - before;
        // On a full time-out, spent uses up the wait and leaves 0; one second is then added, a
        // heartbeat goes out, and the next wait is a whole second.
        remainingUs = remainingUs > spent ? remainingUs - spent : 0;
        if (remainingUs < CO_BEAT_US) {
            remainingUs += CO_BEAT_US;
            heartbeat(channel);
        }
        // The heartbeat bookkeeping runs before this test, so time-outs and select errors still
        // count towards the beat.
        if (ready <= 0 || !FD_ISSET(fd, &rd)) continue;
        const uint16_t n = UART_Receive(fd, coUartBuf, LINK_BUF_SIZE);
        if (n > 0)
            channel->ApiFrameParse(channel, coUartBuf, n);
        else
            zelSleepMs(100);  // far end gone: the port stays readable
    }
}

void *dlsUartListen(void *) {
    announce("dlsUartListen");
    const int fd = UART_Init(zelPath(DLS_UART).c_str(), MCU_UART);
    if (fd < 0) {
        printf("dls uart init error! \r");
        fflush(stdout);
        return nullptr;
    }
    storeFd(mcuUsartFd[UART_MCU_DLS], fd);
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        // There is no time-out here: this thread only moves bytes, and the DLS heartbeats come
        // from dlsCmdProcThread.
        if (select(fd + 1, &rd, nullptr, nullptr, nullptr) <= 0) continue;
        const uint16_t n = UART_Receive(fd, dlsUartBuf, LINK_BUF_SIZE);
        if (n > 0)
            sendMcuCmdMsgToPipe(dlsUartBuf, n);
        else
            zelSleepMs(100);
    }
}

void *dlsCmdProcThread(void *arg) {
    announce("dlsCmdProcThread");
    auto *channel = static_cast<ApiProtocolHandleinfo *>(arg);
    // Read once; startMcuCommServer starts this thread only when the pipe exists.
    const int fd = loadFd(mcuCmdPipeFd[0]);
    // Set half a second in the past so the first wake-up sends a heartbeat at once.
    uint64_t lastBeatUs = zelClockUs() - DLS_WAKE_US;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        const uint64_t realUs = zelRealUs(DLS_WAKE_US);
        timeval tv{static_cast<time_t>(realUs / 1000000), static_cast<suseconds_t>(realUs % 1000000)};
        const int ready = select(fd + 1, &rd, nullptr, nullptr, &tv);
        // A heartbeat at most every half second, on a time-out or a report. Sent on every wake-up, it
        // would wake itself: the DLS answers each heartbeat, and each answer is a wake-up, so the two
        // would beat at the line's full rate.
        const uint64_t now = zelClockUs();
        // For example, with reports every 100 ms a heartbeat goes out only on the first wake-up at
        // least 0.5 s after the last one, not on every report.
        if (ready <= 0 || now - lastBeatUs >= DLS_WAKE_US) {
            lastBeatUs = now;
            heartbeat(channel);
        }
        if (ready <= 0 || !FD_ISSET(fd, &rd)) continue;
        const ssize_t n = read(fd, dlsPipeBuf, LINK_BUF_SIZE);
        if (n > 0) channel->ApiFrameParse(channel, dlsPipeBuf, static_cast<uint16_t>(n));
    }
}

void startMcuCommServer() {
    coProtocolHandle = openLink(sendCoData);
    // The coprocessor reader starts only when its channel opened.
    if (coProtocolHandle != nullptr) startThread(coUartListen, coProtocolHandle);

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of any program this process executes.
    if (pipe2(fds, O_CLOEXEC) == 0) {
        storeFd(mcuCmdPipeFd[0], fds[0]);
        storeFd(mcuCmdPipeFd[1], fds[1]);
    } else {
        kx_printf(KX_LOG_ERROR, "MCU: pipe: %s\n", strerror(errno));
    }
    // The SDK's answer is ignored: the record stays zeroed unless it filled it.
    currentAirType = T_DjiAircraftInfoBaseInfo{};
    DjiAircraftInfo_GetBaseInfo(&currentAirType);
    const ApiProtocolSendFunc dlsPort =
        currentAirType.aircraftType == DJI_AIRCRAFT_TYPE_M400 ? sendDlsData_Mop : sendDlsData;
    dlsProtocolHandle = openLink(dlsPort);
    // The DLS threads need both the channel and the pipe's read end.
    if (dlsProtocolHandle != nullptr && loadFd(mcuCmdPipeFd[0]) >= 0) {
        startThread(dlsUartListen, nullptr);
        startThread(dlsCmdProcThread, dlsProtocolHandle);
    }

    // Sends made before a reader thread has opened its port are dropped, so the pause gives the
    // ports time to open. Each subscription then waits up to about 1 s for its answer.
    zelSleepMs(SUBSCRIBE_PAUSE_MS);
    if (coInfoSubscription(1) != 0) kx_printf(KX_LOG_ERROR, "coprocessor subscription failed\n");
    if (dlsInfoSubscription(1) != 0) kx_printf(KX_LOG_ERROR, "dls subscription failed\n");
}

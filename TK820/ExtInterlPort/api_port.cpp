// API port transport: the readers hand raw bytes through a pipe to one worker that parses them, runs
// the handlers and sends the heartbeat; the send ports write under locks that also guard the
// descriptors, so a frame never reaches a descriptor number that has been closed and reused.
#include "ExtInterlPort/api_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <string>

#include "Database/config.h"
#include "ExtInterlPort/api_function.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_file_push.h"
#include "api_protocol/api_link_write.h"
#include "api_protocol/api_protocol.h"
#include "api_protocol/api_types.h"
#include "common_drivers/uart.h"
#include "logger/logger.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

ApiProtocolHandleinfo *advanceApiHandle = nullptr;
int apiCmdPipeFd[2] = {-1, -1};
pthread_mutex_t apiSendLock = PTHREAD_MUTEX_INITIALIZER;
int apiUsartFd = -1;
int apiCmdSocketTcpFd = -1;
int apiMediaSocketTcpFd = -1;
uint8_t apiCmdConnectStatus = 0;
uint8_t apiCmdUsartRecBuf[API_PORT_BUF_SIZE];
uint8_t apiCmdTcpRecBuf[API_PORT_BUF_SIZE];
uint8_t apiCmdProcBuf[API_PORT_BUF_SIZE];

namespace {

const char *const API_UART = "/dev/ttyAMA1";
constexpr UART_InitTypeDef API_UART_LINE = {460800, 8, 1, 0, 0};
constexpr int CONNECT_WAIT_S = 3;
constexpr int KEEPALIVE_IDLE_S = 10;
constexpr int KEEPALIVE_INTERVAL_S = 2;
constexpr int KEEPALIVE_PROBES = 3;
constexpr int SOCKET_IO_TIMEOUT_S = 2;

// The media socket's own lock: the file push is its only sender, but the media thread closes the
// socket, and a push must not write to a number that another thread has just been given.
pthread_mutex_t apiMediaLock = PTHREAD_MUTEX_INITIALIZER;

pthread_mutex_t timingLock = PTHREAD_MUTEX_INITIALIZER;
ApiPortTiming timingNow = apiPortTimingDefaults();
std::atomic<bool> started{false};
// Set by the TCP reader for every new connection; the worker, which owns the channel's reader state,
// starts the reader afresh before it parses the next bytes, so a frame half-sent by the last host
// is dropped and the new host's first seq is never taken for a repeat.
std::atomic<bool> readerResetPending{false};

struct Lock {
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pthread_mutex_t *m_;
};

ApiPortTiming timing() {
    Lock g(&timingLock);
    return timingNow;
}

int loadFd(int &fd) { return std::atomic_ref<int>(fd).load(std::memory_order_acquire); }
void storeFd(int &fd, int v) { std::atomic_ref<int>(fd).store(v, std::memory_order_release); }
void setStatus(uint8_t v) { std::atomic_ref<uint8_t>(apiCmdConnectStatus).store(v, std::memory_order_relaxed); }

void printLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void printLine(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void announce(const char *name) {
    prctl(PR_SET_NAME, name);
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", name, static_cast<int>(gettid()));
}

// Joinable, never joined: the port lives as long as the process.
bool startThread(void *(*body)(void *), void *arg) {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, body, arg) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", __FILE_NAME__, __LINE__);
        return false;
    }
    return true;
}

// Waits for fd to become readable for ms of the programs' clock (-1: without limit): poll's result.
int waitReadable(int fd, int64_t ms) {
    pollfd p{fd, POLLIN, 0};
    const int realMs = ms < 0 ? -1 : static_cast<int>((zelRealUs(static_cast<uint64_t>(ms) * 1000) + 999) / 1000);
    return poll(&p, 1, realMs);
}

void configureLinkSocket(int fd) {
    const int on = 1;
    const int idle = KEEPALIVE_IDLE_S;
    const int interval = KEEPALIVE_INTERVAL_S;
    const int probes = KEEPALIVE_PROBES;
    const timeval io{SOCKET_IO_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io, sizeof io);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io);
}

// Takes a connection out of use under its senders' lock, then closes it.
void dropSocket(int &fd, pthread_mutex_t *lock) {
    int old;
    {
        Lock g(lock);
        old = loadFd(fd);
        storeFd(fd, -1);
    }
    if (old >= 0) close(old);
}

void heartbeat(ApiProtocolHandleinfo *channel) {
    if (channel->apisPort != nullptr && channel->apisPort->protocolCameraHeart != nullptr)
        channel->apisPort->protocolCameraHeart(channel);
}

}  // namespace

ApiPortTiming apiPortTimingDefaults() { return {2000, 1000, 2000, 1000}; }

void setApiPortTiming(const ApiPortTiming *t) {
    Lock g(&timingLock);
    timingNow = t != nullptr ? *t : apiPortTimingDefaults();
}

uint8_t apiCmdConnectStatusNow() {
    return std::atomic_ref<uint8_t>(apiCmdConnectStatus).load(std::memory_order_relaxed);
}

int sendApiCmdMsg(uint8_t *buf, uint16_t len) {
    Lock g(&apiSendLock);
    switch (cfgGet(config.apiPortType)) {
    case AdvanceApiPort_USART: {
        const int fd = loadFd(apiUsartFd);
        if (fd >= 0 && buf != nullptr && len > 0) UART_Transmit(fd, buf, len);
        return 0;
    }
    case AdvanceApiPort_TCP: {
        const int fd = loadFd(apiCmdSocketTcpFd);
        if (fd < 0) return 0;
        if (apiLinkWrite(fd, buf, len) < 0) {
            kx_printf(KX_LOG_ERROR, "API TCP: send cmd message failed\n");
            return -1;
        }
        return 0;
    }
    default:
        kx_printf(KX_LOG_ERROR, "apiPortType error, send cmd message failed\n");
        return -1;
    }
}

int sendApiMediaFile(uint8_t *buf, uint32_t len) {
    Lock g(&apiMediaLock);
    const int fd = loadFd(apiMediaSocketTcpFd);
    if (fd < 0) return -1;
    const ssize_t n = apiLinkWrite(fd, buf, len);
    if (n < 0) {
        kx_printf(KX_LOG_ERROR, "API Media TCP: send media message failed\n");
        return -1;
    }
    return static_cast<int>(n);
}

void sendApiCmdMsgToPipe(uint8_t *buf, uint16_t len) {
    const int fd = loadFd(apiCmdPipeFd[1]);
    if (fd < 0 || buf == nullptr || len == 0) return;
    if (write(fd, buf, len) < 0) kx_printf(KX_LOG_DEBUG, "API: pipe write: %s\n", strerror(errno));
}

int socketTimeout(int sockfd, int timeout) {
    pollfd p{sockfd, POLLOUT, 0};
    int n;
    while ((n = poll(&p, 1, timeout * 1000)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return -2;
    int err = 0;
    socklen_t errLen = sizeof err;
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) return -1;
    return 0;
}

int connectTcpServer(uint32_t portNumber) {
    uint8_t ip[4];
    for (int i = 0; i < 4; ++i) ip[i] = cfgGet(config.userServerIP[i]);
    char text[16];
    snprintf(text, sizeof text, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kx_printf(KX_LOG_ERROR, "TCP create socket error!\n");
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(portNumber));
    inet_pton(AF_INET, text, &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // A connect refused at once has already reported its error: waiting would find the socket
        // writable with the error gone and hand out a socket that is not connected.
        if (errno != EINPROGRESS || socketTimeout(fd, CONNECT_WAIT_S) < 0) {
            close(fd);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Whether the port opens now; says nothing, where UART_Init says why at every failure.
static bool uartOpens(const std::string &port) {
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void *apiCmdThreadUSARTListen(void *) {
    announce("apiCmdThreadUSARTListen");
    const std::string port = zelPath(API_UART);
    // The port may appear later (a host plugged in after start-up): tried again every second, the
    // failure reported once. A descriptor of -1 is never waited on.
    int fd = UART_Init(port.c_str(), API_UART_LINE);
    if (fd < 0) {
        printLine("api uart init error! \r");
        do {
            zelSleepMs(timing().serialRetryMs);
        } while (!uartOpens(port) || (fd = UART_Init(port.c_str(), API_UART_LINE)) < 0);
    }
    {
        Lock g(&apiSendLock);
        storeFd(apiUsartFd, fd);
    }
    for (;;) {
        const int ready = waitReadable(fd, -1);
        if (ready <= 0) continue;
        const uint16_t n = UART_Receive(fd, apiCmdUsartRecBuf, API_PORT_BUF_SIZE);
        if (n == 0) {
            zelSleepMs(100);  // far end gone: the port stays readable without data
            continue;
        }
        if (cfgGet(config.apiPortType) == AdvanceApiPort_USART) sendApiCmdMsgToPipe(apiCmdUsartRecBuf, n);
    }
}

void *apiCmdThreadTCPListen(void *) {
    announce("apiCmdThreadTCPListen");
    for (;;) {
        const ApiPortTiming t = timing();
        const int fd = connectTcpServer(cfgGet(config.apiCmdPort));
        if (fd < 0) {
            zelSleepMs(t.reconnectPauseMs);
            continue;
        }
        setStatus(255);
        configureLinkSocket(fd);
        readerResetPending.store(true, std::memory_order_release);
        {
            Lock g(&apiSendLock);
            storeFd(apiCmdSocketTcpFd, fd);
        }
        for (;;) {
            uint8_t status = apiCmdConnectStatusNow() >> 1;
            setStatus(status);
            int ready = 0;
            while (status != 0) {
                ready = waitReadable(fd, t.linkWaitMs);
                if (ready != 0) break;
                status >>= 1;
                setStatus(status);
            }
            if (status == 0) break;
            if (ready < 0) {
                kx_printf(KX_LOG_WARNIG, "api cmd select error\n");
                continue;
            }
            const ssize_t n = recv(fd, apiCmdTcpRecBuf, API_PORT_BUF_SIZE, 0);
            setStatus(255);
            printLine("api cmd recv_len = %d\n", static_cast<int>(n));
            if (n < 0) {
                printLine("TCP Error: %s\n", strerror(errno));
                break;
            }
            if (n == 0) break;
            if (cfgGet(config.apiPortType) == AdvanceApiPort_TCP)
                sendApiCmdMsgToPipe(apiCmdTcpRecBuf, static_cast<uint16_t>(n));
        }
        dropSocket(apiCmdSocketTcpFd, &apiSendLock);
        zelSleepMs(t.reconnectPauseMs);
    }
}

void *apiCmdProcThread(void *arg) {
    announce("apiCmdProcThread");
    auto *channel = static_cast<ApiProtocolHandleinfo *>(arg);
    const int fd = loadFd(apiCmdPipeFd[0]);
    const uint64_t beatUs = static_cast<uint64_t>(timing().heartbeatMs) * 1000;
    // The time left carries over from wait to wait. Once less than half the period is left the period
    // is added and the heartbeat goes out: every period on an idle line, and while commands keep
    // arriving at least every period and a half.
    uint64_t remainingUs = beatUs;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const uint64_t before = zelClockUs();
        const int ready = poll(&p, 1, static_cast<int>((zelRealUs(remainingUs) + 999) / 1000));
        const uint64_t spent = zelClockUs() - before;
        remainingUs = remainingUs > spent ? remainingUs - spent : 0;
        if (remainingUs < beatUs / 2) {
            remainingUs += beatUs;
            heartbeat(channel);
        }
        if (ready <= 0 || (p.revents & POLLIN) == 0) continue;
        const ssize_t n = read(fd, apiCmdProcBuf, API_PORT_BUF_SIZE);
        if (n <= 0) continue;
        if (readerResetPending.exchange(false, std::memory_order_acq_rel)) resetApiChannelReader(channel);
        channel->ApiFrameParse(channel, apiCmdProcBuf, static_cast<uint16_t>(n));
    }
}

void *apiMediaCmdProcThread(void *arg) {
    announce("apiMediaCmdProcThread");
    auto *channel = static_cast<ApiProtocolHandleinfo *>(arg);
    zelSleepMs(timing().reconnectPauseMs);
    for (;;) {
        const ApiPortTiming t = timing();
        const int fd = connectTcpServer(cfgGet(config.apiMediaPort));
        if (fd < 0) {
            zelSleepMs(t.reconnectPauseMs);
            continue;
        }
        configureLinkSocket(fd);
        {
            Lock g(&apiMediaLock);
            storeFd(apiMediaSocketTcpFd, fd);
        }
        // Several replies may come in one read, and one may be split over two: each is handled, and
        // the start of one still arriving stays at the front of the buffer.
        uint32_t held = 0;
        for (;;) {
            const int ready = waitReadable(fd, t.linkWaitMs);
            if (ready == 0) continue;
            if (ready < 0) {
                kx_printf(KX_LOG_WARNIG, "api media select error\n");
                continue;
            }
            const ssize_t n = recv(fd, channel->streamRecv + held, channel->streamRecvMax - held, 0);
            if (n < 1) break;
            held += static_cast<uint32_t>(n);
            const uint32_t used = apiFileRecvTake(channel, channel->streamRecv, held);
            held -= used;
            if (held > 0) memmove(channel->streamRecv, channel->streamRecv + used, held);
        }
        dropSocket(apiMediaSocketTcpFd, &apiMediaLock);
        zelSleepMs(t.reconnectPauseMs);
    }
}

void startApiServer() {
    if (started.exchange(true)) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        kx_printf(KX_LOG_ERROR, "API: pipe: %s\n", strerror(errno));
        return;
    }
    storeFd(apiCmdPipeFd[0], fds[0]);
    storeFd(apiCmdPipeFd[1], fds[1]);
    ApiProtocolRegistHandleinfo reg{};
    reg.ApiProtocolSendPort = sendApiCmdMsg;
    reg.ApiStreamSendPort = sendApiMediaFile;
    reg.cmdProtocolMax = 1024;
    reg.streamRecvMax = 1024;
    reg.deviceType = tk820::API_TK820;
    reg.timeOutTick = 10000;
    reg.fileBlockTick = 500;
    reg.openFlag = 5;
    reg.fileTransferFlag = 1;
    reg.fileTransferBlock = 307200;
    ApiProtocolHandleinfo *channel = openApiChannel(&reg);
    if (channel == nullptr) {
        kx_printf(KX_LOG_ERROR, "API: the channel cannot be opened\n");
        return;
    }
    loadApisProtocolFunction(channel);
    advanceApiHandle = channel;

    const bool user = cfgGet(config.appType) == CameraAppModeUser;
    if (cfgGet(config.apiPortType) != AdvanceApiPort_TCP || !user) {
        startThread(apiCmdThreadUSARTListen, nullptr);
        kx_printf(KX_LOG_WARNIG, "api port use usart!\n");
    } else {
        startThread(apiCmdThreadTCPListen, nullptr);
        kx_printf(KX_LOG_WARNIG, "camera user mode, api port use TCP!\n");
    }
    startThread(apiCmdProcThread, channel);
    // In factory mode the production media server carries the file pushes.
    if (user) {
        startThread(apiMediaCmdProcThread, channel);
        startThread(apiMediaFileTransmitThread, channel);
    }
}

// Production server threads and send functions. Both servers take one client at a time; the client
// descriptors are handed over under the senders' locks, and an eventfd lets a test stop every wait.
#include "production/production_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api_protocol/api_file_push.h"
#include "api_protocol/api_link_write.h"
#include "logger/logger.h"
#include "util/program_settings.h"
#include "util/zel_console.h"

// The production channel exists only between startProductionServer and stopProductionServer and is
// NULL outside that span; the TCP thread checks it before every parse.
ApiProtocolHandleinfo *productApiHandle = nullptr;
// Descriptor of the connected production client, -1 while none. In this file it changes only under
// productionLock, so sendToProductionClient never writes to a descriptor that dropClient has
// already closed.
int client_sock = -1;
// The media client's descriptor, -1 while none, guarded the same way by mediaLock.
int client_media_sock = -1;
pthread_mutex_t productionLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Size of each read from the production client and the command limit the channel is opened with,
// so one read never exceeds what the parser was registered for.
constexpr uint32_t kCmdRecvMax = 300;

pthread_mutex_t mediaLock = PTHREAD_MUTEX_INITIALIZER;
// The threads and startProductionServer read these settings, so registerProductionServer has to
// come before the start.
ProductionServerRegistInfo regist = productionServerDefaults();
int productionServerSock = -1;
int mediaServerSock = -1;
// eventfd written once by stopProductionServer. Every wait in waitReadable and pauseOrStop watches
// it. It is never read back, so it stays readable and wakes every current and later wait.
int wakeFd = -1;
// Makes a second start return -1 and a stop without a start do nothing.
bool running = false;
pthread_t tcpThread;
pthread_t mediaThread;
pthread_t pushThread;
// Which threads were really created, so the stop joins only those.
bool tcpStarted = false;
bool mediaStarted = false;
bool pushStarted = false;

// Scoped mutex holder: the lock is released on every return path, including the early returns in
// the send functions.
struct Lock {
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pthread_mutex_t *m_;
};

void printLine(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Waits until fd is readable: 1, 0 when the server is being stopped, -1 on a poll error.
int waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A stop is checked first, so it wins even when data is also waiting. An error or hang-up
        // on fd still returns 1, and the following read or accept reports it.
        if (fds[1].revents != 0) return 0;
        return 1;
    }
}

// Waits ms milliseconds; true when the server is being stopped meanwhile.
bool pauseOrStop(uint32_t ms) {
    pollfd fd{wakeFd, POLLIN, 0};
    int n;
    while ((n = poll(&fd, 1, static_cast<int>(ms))) < 0 && errno == EINTR) {
    }
    // A time-out gives false. A poll error other than EINTR also gives false, so a failing poll
    // acts like a full pause.
    return n > 0;
}

// The results are not checked; a refused option leaves the socket without that keep-alive value.
void setKeepAlive(int fd, const ZelKeepAlive &k) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, sizeof k.idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, sizeof k.interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count);
}

// Creates the server socket once: address reuse and keep-alive. The setsockopt result of the address
// reuse, or -1 when no socket could be made.
int createServerSocket(int *sock, const ZelKeepAlive &k) {
    // A socket from an earlier failed bind is kept, so the retry loops bind the same descriptor
    // again. SOCK_CLOEXEC keeps it out of started child processes.
    if (*sock >= 0) return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    const int ret = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setKeepAlive(fd, k);
    *sock = fd;
    // Only the address-reuse result is returned; keep-alive failures are not reported.
    return ret;
}

bool bindAndListen(int fd, uint32_t port, bool *bindFailed) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // A NULL listenAddress listens on all interfaces. An address that does not parse counts as a
    // bind failure.
    if (regist.listenAddress != nullptr && inet_pton(AF_INET, regist.listenAddress, &addr.sin_addr) != 1) {
        *bindFailed = true;
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *bindFailed = true;
        return false;
    }
    *bindFailed = false;
    // Backlog 1, matching one client at a time.
    return listen(fd, 1) == 0;
}

int boundPort(int fd) {
    if (fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// A port setting of 0 (a host run: any free port) prints the port the system chose once it listens,
// so that whoever started the program can connect; a set port prints nothing more.
void printBoundPort(const char *name, uint32_t setting, int fd) {
    if (setting != 0) return;
    printf("%s port bound:%d\n", name, boundPort(fd));
    fflush(stdout);
}

// SO_ACCEPTCONN tells whether listen already succeeded, so the open functions return at once when
// called again.
bool listening(int fd) {
    if (fd < 0) return false;
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

// One client from the server socket; -1 when the server is being stopped.
int acceptClient(int server) {
    for (;;) {
        if (waitReadable(server) == 0) return -1;
        int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // Aborted or interrupted accepts retry at once. Any other error is logged and followed by
        // a one-second pause, so a persistent error does not spin; a stop during that pause ends
        // the wait.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        kx_printf(KX_LOG_ERROR, "accept: %s\n", strerror(errno));
        if (pauseOrStop(1000)) return -1;
    }
}

// Ends a connection: the shutdown wakes a sender blocked on it, then the descriptor is withdrawn
// under the senders' lock before it is closed, so no sender can write to it afterwards.
void dropClient(int *client, pthread_mutex_t *lock) {
    // The descriptor is read under the lock, but the shutdown runs outside it. A sender blocked in
    // a write holds that lock, and the shutdown makes its write fail so it lets go; only then can
    // the descriptor be cleared and closed under the lock.
    int fd;
    {
        Lock g(lock);
        fd = *client;
    }
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    Lock g(lock);
    *client = -1;
    close(fd);
}

void setClient(int *client, pthread_mutex_t *lock, int fd) {
    Lock g(lock);
    *client = fd;
}

// A failed create is logged and returns false; callers store the result so the stop never joins a
// thread that does not exist.
bool startThread(pthread_t *t, void *(*body)(void *), void *arg, const char *name) {
    if (pthread_create(t, nullptr, body, arg) != 0) {
        kx_printf(KX_LOG_ERROR, "pthread_create %s failed\n", name);
        return false;
    }
    return true;
}

}  // namespace

// Defaults: all interfaces, 6 s between bind retries, a 1 s pause after a lost media client, and
// appType 0, which starts no media or push thread.
ProductionServerRegistInfo productionServerDefaults() {
    ProductionServerRegistInfo r{};
    r.appType = 0;
    r.apiMediaPort = API_MEDIA_TCP_PORT_DEFAULT;
    r.productionPort = PRODUCTION_TCP_PORT;
    r.listenAddress = nullptr;
    r.bindRetryMs = 6000;
    r.mediaLostPauseMs = 1000;
    return r;
}

void registerProductionServer(const ProductionServerRegistInfo *info) {
    // NULL restores the defaults.
    regist = info != nullptr ? *info : productionServerDefaults();
}

int openProductionTcpServer() {
    if (productionServerSock < 0) {
        // Opening fails only when no socket exists; a refused address-reuse option alone does not
        // stop it. The configured port is printed once, when the socket is made.
        if (createServerSocket(&productionServerSock, zelSettings().production->keepAlive) < 0 &&
            productionServerSock < 0) {
            kx_printf(KX_LOG_ERROR, "production server socket: %s\n", strerror(errno));
            return -1;
        }
        printf("product port:%d\n", regist.productionPort);
        fflush(stdout);
    }
    // Once listening, further calls return 0 without binding again.
    if (listening(productionServerSock)) return 0;
    bool bindFailed = false;
    if (!bindAndListen(productionServerSock, regist.productionPort, &bindFailed)) {
        printLine(bindFailed ? "bind error\n" : "listen error\n");
        return -1;
    }
    printBoundPort("product", regist.productionPort, productionServerSock);
    return 0;
}

int openApiMediaTcpServer() {
    if (mediaServerSock < 0) {
        const int ret = createServerSocket(&mediaServerSock, zelSettings().production->mediaKeepAlive);
        if (mediaServerSock < 0) {
            kx_printf(KX_LOG_ERROR, "api media TCP server socket: %s\n", strerror(errno));
            return -1;
        }
        printf("media port:%d\n", static_cast<int>(regist.apiMediaPort));
        fflush(stdout);
        // The address-reuse result is logged as a warning only; it does not stop the open.
        kx_printf(KX_LOG_WARNIG, "1-open api media TCP server setsockopt %d\n", ret);
    }
    if (listening(mediaServerSock)) return 0;
    bool bindFailed = false;
    if (!bindAndListen(mediaServerSock, regist.apiMediaPort, &bindFailed)) {
        kx_printf(KX_LOG_ERROR, bindFailed ? "api media TCP server bind error\n" : "api media TCP server listen error\n");
        return -1;
    }
    printBoundPort("media", regist.apiMediaPort, mediaServerSock);
    return 0;
}

// 0 while not listening; otherwise the real port, which differs from the setting when that was 0.
int productionServerPort() { return listening(productionServerSock) ? boundPort(productionServerSock) : 0; }

int apiMediaServerPort() { return listening(mediaServerSock) ? boundPort(mediaServerSock) : 0; }

void *productionTcpMain(void *arg) {
    (void)arg;
    prctl(PR_SET_NAME, "productionTcpMain");
    for (;;) {
        zelConsolePrint("production server start...\n");
        // Retries every bindRetryMs until the server listens, ending early if a stop arrives.
        if (openProductionTcpServer() == 0) break;
        if (pauseOrStop(regist.bindRetryMs)) return nullptr;
    }
    uint8_t buf[kCmdRecvMax];
    for (;;) {
        printLine("productionTcpMain: wait client connect...\n");
        // Senders see no client while the thread waits for the next one.
        setClient(&client_sock, &productionLock, -1);
        const int fd = acceptClient(productionServerSock);
        if (fd < 0) return nullptr;
        setKeepAlive(fd, zelSettings().production->keepAlive);
        // A new host starts a new conversation: nothing of the last one's frames or numbers carries
        // over, or a frame it left half-sent would swallow this one's first frames.
        resetApiChannelReader(productApiHandle);
        setClient(&client_sock, &productionLock, fd);
        printf("productionTcpMain: client connect, client_sock = %d\n", fd);
        fflush(stdout);
        for (;;) {
            // A stop while connected drops the client and ends the thread. A poll error or a lost
            // client ends only this connection, and the loop accepts again.
            const int ready = waitReadable(fd);
            if (ready == 0) {
                dropClient(&client_sock, &productionLock);
                return nullptr;
            }
            if (ready < 0) {
                printf("select error :%d\n", errno);
                fflush(stdout);
                break;
            }
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                zelConsolePrint("client lost \n");
                break;
            }
            zelConsolePrint("Production:TCP cmd data received length = %d\n", static_cast<int>(n));
            // Each read goes to the parser as it arrives; at most kCmdRecvMax bytes, so the
            // uint16_t length cannot overflow.
            if (productApiHandle != nullptr && productApiHandle->ApiFrameParse != nullptr)
                productApiHandle->ApiFrameParse(productApiHandle, buf, static_cast<uint16_t>(n));
        }
        dropClient(&client_sock, &productionLock);
    }
}

void *ProductMediaCmdProcThread(void *arg) {
    auto *channel = static_cast<ApiProtocolHandleinfo *>(arg);
    prctl(PR_SET_NAME, "ProductMediaCmdProcThread");
    // Without a receive buffer the thread ends at once and the media port is never opened.
    if (channel == nullptr || channel->streamRecv == nullptr || channel->streamRecvMax == 0) return nullptr;
    while (openApiMediaTcpServer() != 0) {
        if (pauseOrStop(regist.bindRetryMs)) return nullptr;
    }
    for (;;) {
        kx_printf(KX_LOG_WARNIG, "wait api media client...\n");
        setClient(&client_media_sock, &mediaLock, -1);
        const int fd = acceptClient(mediaServerSock);
        if (fd < 0) return nullptr;
        setKeepAlive(fd, zelSettings().production->mediaKeepAlive);
        setClient(&client_media_sock, &mediaLock, fd);
        kx_printf(KX_LOG_WARNIG, "api media client connect, client_media_sock = %d\n", fd);
        // Bytes of a reply whose rest is still on the way stay at the front of the buffer.
        uint32_t held = 0;
        for (;;) {
            if (waitReadable(fd) == 0) {
                dropClient(&client_media_sock, &mediaLock);
                return nullptr;
            }
            const ssize_t n = read(fd, channel->streamRecv + held, channel->streamRecvMax - held);
            if (n <= 0) {
                printLine("client lost \n");
                break;
            }
            held += static_cast<uint32_t>(n);
            const uint32_t used = apiFileRecvTake(channel, channel->streamRecv, held);
            held -= used;
            if (held > 0) memmove(channel->streamRecv, channel->streamRecv + used, held);
        }
        dropClient(&client_media_sock, &mediaLock);
        // The pause before the next accept ends early, and the thread returns, on a stop.
        if (pauseOrStop(regist.mediaLostPauseMs)) return nullptr;
    }
}

int sendToProductionClient(uint8_t *msg, uint16_t len) {
    // The lock is held for the whole write, so dropClient cannot close the descriptor mid-write.
    // The result is -1 while no client is connected.
    Lock g(&productionLock);
    if (client_sock < 0) return -1;
    return static_cast<int>(apiLinkWrite(client_sock, msg, len));
}

int sendProductMediaFile(uint8_t *buf, uint32_t len) {
    Lock g(&mediaLock);
    if (client_media_sock < 0) return -1;
    return static_cast<int>(apiLinkWrite(client_media_sock, buf, len));
}

int startProductionServer() {
    if (running) return -1;
    ApiProtocolRegistHandleinfo reg{};
    reg.ApiProtocolSendPort = sendToProductionClient;
    reg.ApiStreamSendPort = sendProductMediaFile;
    reg.cmdProtocolMax = kCmdRecvMax;
    reg.streamRecvMax = 1024;
    reg.deviceType = zelSettings().production->deviceType;
    reg.openFlag = API_OPEN_FILE_PUSH | API_OPEN_DROP_REPEAT;
    // Channel limits: a 1024-byte media receive buffer and 307200-byte file blocks.
    reg.timeOutTick = 10000;
    reg.fileBlockTick = 500;
    reg.fileTransferFlag = 1;
    reg.fileTransferBlock = 307200;
    productApiHandle = openApiChannel(&reg);
    if (productApiHandle == nullptr) {
        kx_printf(KX_LOG_ERROR, "production channel cannot be opened\n");
        return -1;
    }
    // If the eventfd cannot be made, the channel opened above is closed again and nothing is left
    // running.
    wakeFd = eventfd(0, EFD_CLOEXEC);
    if (wakeFd < 0) {
        kx_printf(KX_LOG_ERROR, "production server eventfd: %s\n", strerror(errno));
        closeApiChannel(productApiHandle);
        productApiHandle = nullptr;
        return -1;
    }
    running = true;
    // The camera's handlers are loaded before the TCP thread starts, so they are in place before
    // the first frame is parsed.
    if (regist.loadProductionFunction != nullptr) regist.loadProductionFunction(productApiHandle);
    tcpStarted = startThread(&tcpThread, productionTcpMain, nullptr, "productionTcpMain");
    if (regist.ProductionCmdProcessThread != nullptr) {
        pthread_t worker;
        // The worker is detached; the stop neither wakes nor joins it.
        if (startThread(&worker, regist.ProductionCmdProcessThread, nullptr, "ProductionCmdProcessThread"))
            pthread_detach(worker);
    }
    // Media and push threads run only for a non-zero appType.
    if (regist.appType != 0) {
        mediaStarted = startThread(&mediaThread, ProductMediaCmdProcThread, productApiHandle,
                                   "ProductMediaCmdProcThread");
        pushStarted = startThread(&pushThread, apiMediaFileTransmitThread, productApiHandle,
                                  "apiMediaFileTransmitThread");
    }
    return 0;
}

void stopProductionServer() {
    if (!running) return;
    const uint64_t one = 1;
    // One write wakes every wait on wakeFd at once; a failed write is only logged, and the joins
    // below then wait on threads that were not woken.
    if (write(wakeFd, &one, sizeof one) != sizeof one) kx_printf(KX_LOG_ERROR, "production server wake failed\n");
    if (tcpStarted) pthread_join(tcpThread, nullptr);
    if (mediaStarted) pthread_join(mediaThread, nullptr);
    if (pushStarted) {
        // The push thread does not watch wakeFd; stopApiMediaFileTransmit ends it before the join.
        stopApiMediaFileTransmit(productApiHandle->fileObj);
        pthread_join(pushThread, nullptr);
    }
    tcpStarted = mediaStarted = pushStarted = false;
    // Sockets and the eventfd are closed only after the joins, so no joined thread is still
    // polling or accepting on them.
    for (int *fd : {&productionServerSock, &mediaServerSock, &wakeFd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    // The channel closes last, after every thread that used it has been joined.
    closeApiChannel(productApiHandle);
    productApiHandle = nullptr;
    running = false;
}

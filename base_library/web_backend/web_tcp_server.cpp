// The web backend's TCP server loop, shared by both cameras.
#include "web_backend/web_tcp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

namespace {

constexpr uint64_t kRetryMs = 2000;
constexpr uint64_t kAcceptPauseMs = 100;

// Served by one thread: the listening socket and the socket being waited on (the listening socket
// while no client is connected).
int SvrSkt_dscpt_oldWin = -1;
int SvrSkt_dscpt_acptWin = -1;

std::atomic<int> webPort{WEB_BACKEND_PORT};
std::atomic<int> boundPort{0};
std::atomic<WebSocketFunc> socketHook{nullptr};

int webSocket() {
    const WebSocketFunc hook = socketHook.load();
    return hook != nullptr ? hook(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)
                           : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// In place of the process: the camera's shut-down program. Returns only when it could not run.
void runShutdown(const char *program) {
    const std::string path = zelPath(program);
    execl(path.c_str(), path.c_str(), "shutdown", static_cast<char *>(nullptr));
    kx_printf(KX_LOG_ERROR, "%s could not run: %s\n", program, strerror(errno));
}

// A listening socket on 127.0.0.1 at the port setting, or -1 after the failure's line and pause.
int openListener(const WebTcpServerSettings &settings, int *socketFailures) {
    const int s = webSocket();
    if (s < 0) {
        kx_printf(KX_LOG_ERROR, "Socket Error! shutdown!!!\n");
        // Only a lasting failure shuts the camera down; a passing shortage of descriptors does not.
        if (++*socketFailures >= settings.socketFailuresMax) runShutdown(settings.shutdownProgram);
        zelSleepMs(kRetryMs);
        return -1;
    }
    *socketFailures = 0;
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(webPort.load()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *failure = nullptr;
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        failure = "Bind Error!\n";
    else if (listen(s, 5) != 0)
        failure = "Listen Error!\n";
    if (failure != nullptr) {
        kx_printf(KX_LOG_ERROR, "%s", failure);
        close(s);
        zelSleepMs(kRetryMs);
        return -1;
    }
    socklen_t len = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) == 0) boundPort.store(ntohs(addr.sin_port));
    return s;
}

void closeClient() {
    if (SvrSkt_dscpt_acptWin != SvrSkt_dscpt_oldWin) close(SvrSkt_dscpt_acptWin);
    SvrSkt_dscpt_acptWin = SvrSkt_dscpt_oldWin;
}

// Serves one connection at a time until the socket being waited on goes bad.
void serve(const WebTcpServerSettings &settings) {
    // One byte more than a receive takes, for the terminator.
    std::vector<char> buf(static_cast<size_t>(settings.recvMax) + 1);
    for (;;) {
        pollfd p{SvrSkt_dscpt_acptWin, POLLIN, 0};
        const int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p.revents & POLLNVAL) != 0) {
            fprintf(stderr, "通讯异常\n\n");
            kx_printf(KX_LOG_DEBUG, "down line!\n");
            return;
        }
        if (SvrSkt_dscpt_acptWin == SvrSkt_dscpt_oldWin) {
            const int client = accept4(SvrSkt_dscpt_oldWin, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) SvrSkt_dscpt_acptWin = client;
            // Out of descriptors the waiting client stays queued and the socket stays readable: a
            // pause keeps the loop from spinning until a descriptor is free again.
            else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                zelSleepMs(kAcceptPauseMs);
            continue;
        }
        const ssize_t got = recv(SvrSkt_dscpt_acptWin, buf.data(), static_cast<size_t>(settings.recvMax), 0);
        if (got > 0) {
            buf[static_cast<size_t>(got)] = '\0';
            settings.onRequest();
            if (got == settings.recvMax && settings.fullBufferAnswer != nullptr)
                webAck(settings.fullBufferAnswer);
            else
                settings.parse(buf.data());
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ECONNRESET) fprintf(stderr, "连接端断开\n\n");
        closeClient();
    }
}

}  // namespace

int webTcpStartThread(void *(*thread)(void *)) {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, thread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startWebCommunicationThread", __LINE__);
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

void webTcpServe(const WebTcpServerSettings &settings) {
    int socketFailures = 0;
    for (;;) {
        const int s = openListener(settings, &socketFailures);
        if (s < 0) continue;
        SvrSkt_dscpt_oldWin = SvrSkt_dscpt_acptWin = s;
        if (settings.onListen != nullptr) settings.onListen();
        serve(settings);
        closeClient();
        close(SvrSkt_dscpt_oldWin);
        SvrSkt_dscpt_oldWin = SvrSkt_dscpt_acptWin = -1;
        boundPort.store(0);
        zelSleepMs(kRetryMs);
    }
}

int webAck(const char *text) {
    if (text == nullptr) return -1;
    const ssize_t sent = send(SvrSkt_dscpt_acptWin, text, strlen(text), MSG_NOSIGNAL);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

void setWebBackendPort(int port) {
    webPort.store(port);
}
int getWebBackendBoundPort() {
    return boundPort.load();
}
void setWebSocketHook(WebSocketFunc hook) {
    socketHook.store(hook);
}

// The production server for tests: one program's settings with the pools it needs, free loopback
// ports, and a small production command set in place of the program's: slot 0x01 answers a serial
// number on the server thread, slot 0x60 hands its payload to the worker thread, which answers from
// there. Plain socket helpers for the host's side.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../api_protocol/api_link_fixture.h"
#include "../api_protocol/file_push_fixture.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "production/production_server.h"
#include "test_support.h"
#include "thread_apis/msgbox.h"

namespace prodtest {

using Bytes = std::vector<uint8_t>;

// A command frame as the host builds it: device type 0, frame type byte 0x03.
inline Bytes commandFrame(uint8_t cmd, const Bytes &payload, uint8_t seq) {
    return apitest::makeFrame(cmd, payload, seq, 0, 0x03);
}

inline int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void sendAll(int fd, const Bytes &b) {
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// Exactly n bytes from fd, or fewer when the deadline passes or the peer closes.
inline Bytes readBytes(int fd, size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        uint8_t buf[65536];
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// One command frame from fd: its header, then the rest its len announces.
inline Bytes readCommandFrame(int fd) {
    Bytes f = readBytes(fd, 11);
    if (f.size() < 11) return {};
    const uint16_t len = static_cast<uint16_t>(f[1] | f[2] << 8);
    if (len < 15) return {};
    Bytes rest = readBytes(fd, len - 11u);
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

inline bool nothingToRead(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// A port nothing listens on right now.
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The server threads write these under their locks; a test only watches them.
inline int commandClient() { return __atomic_load_n(&client_sock, __ATOMIC_ACQUIRE); }
inline int mediaClient() { return __atomic_load_n(&client_media_sock, __ATOMIC_ACQUIRE); }

// The stand-in command set and worker.
struct Worker {
    threadMsgBoxHandleInfo box{};
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> exited{false};
    apisFunctionInfo *table = nullptr;
};
inline Worker &worker() {
    static Worker w;
    return w;
}

struct WorkRecord {
    uint8_t len;
    uint8_t data[31];
};

inline void answerSerial(ApiProtocolHandleinfo *ch, uint8_t *, uint16_t) {
    char sn[] = "SN123";
    ch->sendApiProtocolCameraFrame(ch, 0x01, sn, 5);
}

inline void handToWorker(ApiProtocolHandleinfo *, uint8_t *data, uint16_t len) {
    WorkRecord r{};
    r.len = static_cast<uint8_t>(std::min<uint16_t>(len, sizeof r.data));
    memcpy(r.data, data, r.len);
    postMsgBox(&worker().box, &r, sizeof r);
}

inline void loadTestProductionFunction(ApiProtocolHandleinfo *channel) {
    apisFunctionInfo *t = allocApisFunctionInfo();
    t->protocolCameraInfo[1] = answerSerial;
    t->protocolProduction[0] = handToWorker;  // code 0x60
    channel->apisPort = t;
    worker().table = t;
}

inline void *testProductionCmdProcessThread(void *) {
    Worker &w = worker();
    w.started = true;
    while (!w.stop) {
        WorkRecord r{};
        if (fetchMsgByWait(&w.box, &r, sizeof r, 20) == sizeof r && productApiHandle != nullptr)
            productApiHandle->sendApiProtocolCameraFrame(productApiHandle, 0x60, r.data, r.len);
    }
    w.exited = true;
    return nullptr;
}

struct ServerOptions {
    uint32_t appType = 1;
    uint32_t fileBlocks = 1;
    uint32_t zeroWaitUs = 50000;
    int productionPort = 0;  // 0: any free port
    int mediaPort = 0;
};

// A running production server on loopback; stopped, with every pool block checked back, at the end.
class ServerRun {
public:
    ServerRun(const ZelProgramSettings &prog, ServerOptions o = {})
        : settings_(prog, 8, o.fileBlocks, o.zeroWaitUs) {
        {
            zeltest::CaptureStdout quiet;
            EXPECT_EQ(memp_init(), 0);
        }
        Worker &w = worker();
        w.started = w.stop = w.exited = false;
        createMsgBox(&w.box);
        ProductionServerRegistInfo r = productionServerDefaults();
        r.appType = o.appType;
        r.apiMediaPort = static_cast<uint32_t>(o.mediaPort);
        r.productionPort = static_cast<uint16_t>(o.productionPort);
        r.listenAddress = "127.0.0.1";
        r.loadProductionFunction = loadTestProductionFunction;
        r.ProductionCmdProcessThread = testProductionCmdProcessThread;
        r.bindRetryMs = 50;
        r.mediaLostPauseMs = 50;
        registerProductionServer(&r);
        EXPECT_EQ(startProductionServer(), 0);
    }
    ~ServerRun() {
        stopProductionServer();
        Worker &w = worker();
        w.stop = true;
        EXPECT_TRUE(zeltest::waitFor([&] { return w.exited.load(); }));
        freeApisFunctionInfo(w.table);
        w.table = nullptr;
        close(w.box.pipefd[0]);
        close(w.box.pipefd[1]);
        registerProductionServer(nullptr);
        EXPECT_TRUE(pushtest::allPoolsFull(settings())) << "a pool block was not returned";
        memp_release();
    }
    ServerRun(const ServerRun &) = delete;
    ServerRun &operator=(const ServerRun &) = delete;

    const ZelProgramSettings &settings() const { return settings_.settings(); }
    int port() const {
        int p = 0;
        zeltest::waitFor([&] { return (p = productionServerPort()) != 0; });
        return p;
    }
    int mediaPort() const {
        int p = 0;
        zeltest::waitFor([&] { return (p = apiMediaServerPort()) != 0; });
        return p;
    }

private:
    zeltest::ScopedRoot root_;
    pushtest::PushSettings settings_;
};

}  // namespace prodtest

// The API port's send ports and connection helpers, without the port's threads: the descriptors are
// set by hand, as a connection thread would set them.
#include "ExtInterlPort/api_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Database/config.h"
#include "test_support.h"

namespace {

using zeltest::CaptureStdout;

// A listening loopback socket on a free port; backlog as given.
struct LoopbackListener {
    explicit LoopbackListener(int backlog = 4) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~LoopbackListener() { close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

// A port nothing listens on: bound, never listening.
uint16_t closedPort(int *holder) {
    *holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(*holder, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(*holder, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

void useLoopbackServer() {
    const uint8_t ip[4] = {127, 0, 0, 1};
    for (int i = 0; i < 4; ++i) cfgSet(config.userServerIP[i], ip[i]);
}

std::vector<uint8_t> readAll(int fd, size_t want) {
    std::vector<uint8_t> got;
    zeltest::waitFor([&] {
        uint8_t b[256];
        const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) got.insert(got.end(), b, b + n);
        return got.size() >= want;
    });
    return got;
}

class ApiPortSend : public ::testing::Test {
protected:
    void TearDown() override {
        for (int *fd : {&apiCmdSocketTcpFd, &apiMediaSocketTcpFd, &apiUsartFd}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        cfgSet(config.apiPortType, AdvanceApiPort_USART);
    }
};

TEST_F(ApiPortSend, CommandPortResultsByPortType) {
    uint8_t frame[] = {0xAA, 0x10, 0x00, 0x00, 0x03, 0x08, 0x01, 0x00, 0x00, 0xFF, 0x97, 0x01, 0x45, 0x6F, 0x39, 0x78};

    // Serial port type: 0 whether or not the port is open; the bytes reach the far end when it is.
    cfgSet(config.apiPortType, AdvanceApiPort_USART);
    EXPECT_EQ(sendApiCmdMsg(frame, sizeof frame), 0);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    apiUsartFd = slave;
    EXPECT_EQ(sendApiCmdMsg(frame, sizeof frame), 0);
    std::vector<uint8_t> got;
    ASSERT_TRUE(zeltest::waitFor([&] {
        uint8_t b[64];
        fcntl(master, F_SETFL, O_NONBLOCK);
        const ssize_t n = read(master, b, sizeof b);
        if (n > 0) got.insert(got.end(), b, b + n);
        return got.size() >= sizeof frame;
    }));
    EXPECT_EQ(got, std::vector<uint8_t>(frame, frame + sizeof frame));
    close(master);

    // TCP without a socket: dropped silently, 0.
    cfgSet(config.apiPortType, AdvanceApiPort_TCP);
    {
        CaptureStdout out;
        EXPECT_EQ(sendApiCmdMsg(frame, sizeof frame), 0);
        EXPECT_EQ(out.text(), "");
    }
    // TCP to a peer that has gone: -1 with the line, and the process lives on (no SIGPIPE).
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    apiCmdSocketTcpFd = pair[0];
    {
        CaptureStdout out;
        EXPECT_EQ(sendApiCmdMsg(frame, sizeof frame), -1);
        EXPECT_NE(out.text().find("API TCP: send cmd message failed\n"), std::string::npos) << out.text();
    }
    // Any other port type: -1 with its line.
    cfgSet(config.apiPortType, static_cast<AdvanceApiPortType>(2));
    {
        CaptureStdout out;
        EXPECT_EQ(sendApiCmdMsg(frame, sizeof frame), -1);
        EXPECT_NE(out.text().find("apiPortType error, send cmd message failed\n"), std::string::npos) << out.text();
    }
}

TEST_F(ApiPortSend, MediaPortResults) {
    uint8_t data[300];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(sendApiMediaFile(data, sizeof data), -1);  // no socket

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    apiMediaSocketTcpFd = pair[0];
    EXPECT_EQ(sendApiMediaFile(data, sizeof data), static_cast<int>(sizeof data));
    EXPECT_EQ(readAll(pair[1], sizeof data), std::vector<uint8_t>(data, data + sizeof data));

    close(pair[1]);
    CaptureStdout out;
    EXPECT_EQ(sendApiMediaFile(data, sizeof data), -1);
    EXPECT_NE(out.text().find("API Media TCP: send media message failed\n"), std::string::npos) << out.text();
}

TEST(ApiPortConnect, ConnectAndSocketTimeoutResults) {
    useLoopbackServer();

    // A listening port: a blocking, connected socket.
    LoopbackListener up;
    const int fd = connectTcpServer(up.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(socketTimeout(fd, 1), 0);
    close(fd);

    // A port nobody listens on: -1 from connectTcpServer; the socket itself reports the error.
    int holder = -1;
    const uint16_t refused = closedPort(&holder);
    EXPECT_EQ(connectTcpServer(refused), -1);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(refused);
    const int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (rc != 0 && errno == EINPROGRESS) {
        EXPECT_EQ(socketTimeout(s, 2), -1);
    }
    close(s);
    close(holder);

    // A peer whose accept queue is full never completes the connection: -2 after the wait.
    LoopbackListener full(0);
    std::vector<int> fillers;
    int pending = -1;
    for (int i = 0; i < 8 && pending < 0; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in b = a;
        b.sin_port = htons(full.port);
        connect(c, reinterpret_cast<sockaddr *>(&b), sizeof b);
        if (socketTimeout(c, 1) == -2)
            pending = c;
        else
            fillers.push_back(c);
    }
    EXPECT_GE(pending, 0) << "every connection to a full accept queue completed";
    if (pending >= 0) close(pending);
    for (int c : fillers) close(c);
}

}  // namespace

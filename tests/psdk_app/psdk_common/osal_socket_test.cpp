// Socket hooks on loopback.
#include "psdk_common/osal_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "test_support.h"

namespace {

// Binding loopback to port 0 lets the kernel choose a free port, which getsockname reads back. The
// socket is closed again so the test can bind that port itself.
uint16_t freePort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

// Each socket is bound to its own port, so the receiver can check the sender's address against pa.
TEST(OsalSocket, DatagramsCarryTheSendersAddress) {
    int fds = zeltest::openFdCount();
    T_DjiSocketHandle a = nullptr, b = nullptr;
    ASSERT_EQ(Osal_Socket(DJI_SOCKET_MODE_UDP, &a), DJI_RC_SUCCESS);
    ASSERT_EQ(Osal_Socket(DJI_SOCKET_MODE_UDP, &b), DJI_RC_SUCCESS);
    uint16_t pa = freePort(SOCK_DGRAM), pb = freePort(SOCK_DGRAM);
    ASSERT_EQ(Osal_Bind(a, "127.0.0.1", pa), DJI_RC_SUCCESS);
    ASSERT_EQ(Osal_Bind(b, "127.0.0.1", pb), DJI_RC_SUCCESS);
    // sizeof msg includes the terminating NUL, so 8 bytes are sent and received, and buf can be
    // compared as a C string.
    const uint8_t msg[] = "payload";
    uint32_t real = 0;
    ASSERT_EQ(Osal_UdpSendData(a, "127.0.0.1", pb, msg, sizeof msg, &real), DJI_RC_SUCCESS);
    EXPECT_EQ(real, sizeof msg);
    // 16 bytes hold the longest dotted quad, 15 characters, plus its terminator.
    char ip[16] = {};
    uint32_t port = 0;
    uint8_t buf[64] = {};
    ASSERT_EQ(Osal_UdpRecvData(b, ip, &port, buf, sizeof buf, &real), DJI_RC_SUCCESS);
    EXPECT_EQ(real, sizeof msg);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "payload");
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(port, pa);
    EXPECT_EQ(Osal_Close(a), DJI_RC_SUCCESS);
    EXPECT_EQ(Osal_Close(b), DJI_RC_SUCCESS);
    // Closing both sockets brings the descriptor count back to where it started.
    EXPECT_EQ(zeltest::openFdCount(), fds);
}

TEST(OsalSocket, StreamAcceptReportsThePeerPort) {
    T_DjiSocketHandle listener = nullptr, client = nullptr, served = nullptr;
    ASSERT_EQ(Osal_Socket(DJI_SOCKET_MODE_TCP, &listener), DJI_RC_SUCCESS);
    ASSERT_EQ(Osal_Socket(DJI_SOCKET_MODE_TCP, &client), DJI_RC_SUCCESS);
    uint16_t pl = freePort(SOCK_STREAM), pc = freePort(SOCK_STREAM);
    ASSERT_EQ(Osal_Bind(listener, "127.0.0.1", pl), DJI_RC_SUCCESS);
    // The client is bound before connecting, so the peer port that accept reports must be pc.
    ASSERT_EQ(Osal_Bind(client, "127.0.0.1", pc), DJI_RC_SUCCESS);
    ASSERT_EQ(Osal_TcpListen(listener), DJI_RC_SUCCESS);
    ASSERT_EQ(Osal_TcpConnect(client, "127.0.0.1", pl), DJI_RC_SUCCESS);
    char ip[16] = {};
    uint32_t port = 0;
    ASSERT_EQ(Osal_TcpAccept(listener, ip, &port, &served), DJI_RC_SUCCESS);
    EXPECT_EQ(port, pc);
    EXPECT_STREQ(ip, "127.0.0.1");
    uint32_t real = 0;
    ASSERT_EQ(Osal_TcpSendData(served, reinterpret_cast<const uint8_t *>("abc"), 3, &real), DJI_RC_SUCCESS);
    uint8_t buf[8] = {};
    ASSERT_EQ(Osal_TcpRecvData(client, buf, sizeof buf, &real), DJI_RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), real), "abc");
    // The peer has gone: an error result, not a signal that ends the process.
    EXPECT_EQ(Osal_Close(client), DJI_RC_SUCCESS);
    // Results are ignored: the test passes as long as the process is still running after the
    // sends. Three sends give a later one the chance to reach a connection the peer has reset.
    for (int i = 0; i < 3; ++i) Osal_TcpSendData(served, reinterpret_cast<const uint8_t *>("abc"), 3, &real);
    EXPECT_EQ(Osal_Close(served), DJI_RC_SUCCESS);
    EXPECT_EQ(Osal_Close(listener), DJI_RC_SUCCESS);
}

// A host name, three octets, trailing shell text, an empty string, port 0 and a null address are
// each refused before any bind is attempted.
TEST(OsalSocket, RefusesWhatIsNoAddressOrPort) {
    T_DjiSocketHandle s = nullptr;
    ASSERT_EQ(Osal_Socket(DJI_SOCKET_MODE_UDP, &s), DJI_RC_SUCCESS);
    for (const char *addr : {"localhost", "127.0.0", "127.0.0.1; reboot", ""}) {
        SCOPED_TRACE(addr);
        EXPECT_EQ(Osal_Bind(s, addr, 4000), DJI_RC_INVALID_PARAMETER);
    }
    EXPECT_EQ(Osal_Bind(s, "127.0.0.1", 0), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(Osal_Bind(s, nullptr, 4000), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(Osal_Close(s), DJI_RC_SUCCESS);
}

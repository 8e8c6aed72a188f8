// Socket hooks: each handle is a heap cell holding the descriptor.
#include "psdk_common/osal_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The handle must come from newHandle. After Osal_Close the cell is freed and must not be read.
int fdOf(T_DjiSocketHandle h) {
    return *static_cast<int *>(h);
}

bool toAddress(const char *ipAddr, uint32_t port, sockaddr_in &a) {
    // Ports 1-65535 only, so the cast to 16 bits below never truncates.
    if (ipAddr == nullptr || port == 0 || port > 65535) return false;
    // Zeroing clears sin_zero and any other padding before the fields are set.
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ipAddr, &a.sin_addr) == 1;
}

// Either output may be null. ipAddr needs INET_ADDRSTRLEN (16) bytes, and it is left empty when
// conversion fails.
void fromAddress(const sockaddr_in &a, char *ipAddr, uint32_t *port) {
    if (ipAddr != nullptr && inet_ntop(AF_INET, &a.sin_addr, ipAddr, INET_ADDRSTRLEN) == nullptr)
        ipAddr[0] = '\0';
    if (port != nullptr) *port = ntohs(a.sin_port);
}

// On allocation failure the descriptor is closed, so nothing is left open, and *out is untouched.
T_DjiReturnCode newHandle(int fd, T_DjiSocketHandle *out) {
    auto *cell = static_cast<int *>(malloc(sizeof(int)));
    if (cell == nullptr) {
        close(fd);
        return DJI_RC_MEMORY_ALLOC_FAILED;
    }
    *cell = fd;
    *out = cell;
    return DJI_RC_SUCCESS;
}

// On failure realLen is not written. A count of 0 is a success.
T_DjiReturnCode transferred(ssize_t n, uint32_t *realLen) {
    if (n < 0) return DJI_RC_SYSTEM_ERROR;
    *realLen = static_cast<uint32_t>(n);
    return DJI_RC_SUCCESS;
}

}  // namespace

T_DjiReturnCode Osal_Socket(E_DjiSocketMode mode, T_DjiSocketHandle *socketHandle) {
    if (socketHandle == nullptr) return DJI_RC_INVALID_PARAMETER;
    int type;
    if (mode == DJI_SOCKET_MODE_UDP)
        type = SOCK_DGRAM;
    else if (mode == DJI_SOCKET_MODE_TCP)
        type = SOCK_STREAM;
    else
        return DJI_RC_INVALID_PARAMETER;
    // SOCK_CLOEXEC keeps the descriptor out of any program started with exec.
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return DJI_RC_SYSTEM_ERROR;
    return newHandle(fd, socketHandle);
}

T_DjiReturnCode Osal_Close(T_DjiSocketHandle socketHandle) {
    // On this early return the cell is not freed. Past it, the cell is freed whatever close
    // returns, so the handle is dead either way.
    if (socketHandle == nullptr || fdOf(socketHandle) <= 0) return DJI_RC_INVALID_PARAMETER;
    int r = close(fdOf(socketHandle));
    free(socketHandle);
    return r == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_Bind(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port) {
    sockaddr_in a{};
    if (socketHandle == nullptr || !toAddress(ipAddr, port, a)) return DJI_RC_INVALID_PARAMETER;
    return bind(fdOf(socketHandle), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? DJI_RC_SUCCESS
                                                                                     : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_TcpConnect(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port) {
    sockaddr_in a{};
    if (socketHandle == nullptr || !toAddress(ipAddr, port, a)) return DJI_RC_INVALID_PARAMETER;
    return connect(fdOf(socketHandle), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? DJI_RC_SUCCESS
                                                                                        : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_UdpSendData(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port,
                                 const uint8_t *buf, uint32_t len, uint32_t *realLen) {
    sockaddr_in a{};
    if (socketHandle == nullptr || buf == nullptr || realLen == nullptr || len == 0 ||
        !toAddress(ipAddr, port, a))
        return DJI_RC_INVALID_PARAMETER;
    // MSG_DONTWAIT makes a full send buffer fail at once (236) instead of blocking. MSG_NOSIGNAL
    // turns a broken link into an error result.
    return transferred(sendto(fdOf(socketHandle), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<sockaddr *>(&a), sizeof a),
                       realLen);
}

T_DjiReturnCode Osal_UdpRecvData(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port, uint8_t *buf,
                                 uint32_t len, uint32_t *realLen) {
    if (socketHandle == nullptr || ipAddr == nullptr || port == nullptr || buf == nullptr ||
        realLen == nullptr || len == 0)
        return DJI_RC_INVALID_PARAMETER;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // This call blocks until a datagram arrives. A datagram longer than len is cut to len, and its
    // remainder is lost.
    ssize_t n = recvfrom(fdOf(socketHandle), buf, len, 0, reinterpret_cast<sockaddr *>(&a), &alen);
    // The sender's address and port are written only when a datagram was received.
    if (n >= 0) fromAddress(a, ipAddr, port);
    return transferred(n, realLen);
}

T_DjiReturnCode Osal_TcpListen(T_DjiSocketHandle socketHandle) {
    if (socketHandle == nullptr) return DJI_RC_INVALID_PARAMETER;
    return listen(fdOf(socketHandle), 5) == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_TcpAccept(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port,
                               T_DjiSocketHandle *outSocketHandle) {
    if (socketHandle == nullptr || ipAddr == nullptr || port == nullptr || outSocketHandle == nullptr)
        return DJI_RC_INVALID_PARAMETER;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // accept4 blocks until a peer connects. The new descriptor gets SOCK_CLOEXEC like the ones
    // from Osal_Socket.
    int fd = accept4(fdOf(socketHandle), reinterpret_cast<sockaddr *>(&a), &alen, SOCK_CLOEXEC);
    if (fd < 0) return DJI_RC_SYSTEM_ERROR;
    // The peer's address is written before the handle is allocated, so it is filled even when
    // newHandle then fails with 226.
    fromAddress(a, ipAddr, port);
    return newHandle(fd, outSocketHandle);
}

T_DjiReturnCode Osal_TcpSendData(T_DjiSocketHandle socketHandle, const uint8_t *buf, uint32_t len,
                                 uint32_t *realLen) {
    if (socketHandle == nullptr || buf == nullptr || realLen == nullptr || len == 0)
        return DJI_RC_INVALID_PARAMETER;
    // A peer that has gone away is an error result, not a signal that ends the program.
    return transferred(send(fdOf(socketHandle), buf, len, MSG_NOSIGNAL), realLen);
}

T_DjiReturnCode Osal_TcpRecvData(T_DjiSocketHandle socketHandle, uint8_t *buf, uint32_t len,
                                 uint32_t *realLen) {
    if (socketHandle == nullptr || buf == nullptr || realLen == nullptr || len == 0)
        return DJI_RC_INVALID_PARAMETER;
    // A return of 0 bytes with success means the peer closed the connection; the caller must treat
    // it as the end.
    return transferred(recv(fdOf(socketHandle), buf, len, 0), realLen);
}

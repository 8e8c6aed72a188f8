// Socket hooks of the payload SDK: IPv4 datagram and stream sockets behind heap handles.
#pragma once

#include <cstdint>

#include "psdk_api.h"

// Mode 0 datagram, 1 stream; other modes and a NULL handle 227, 226 when the handle cannot be
// allocated, 236 when the socket cannot be made.
T_DjiReturnCode Osal_Socket(E_DjiSocketMode mode, T_DjiSocketHandle *socketHandle);
// Closes the descriptor and frees the handle; 227 for a NULL handle or a descriptor of 0 or less.
T_DjiReturnCode Osal_Close(T_DjiSocketHandle socketHandle);
// Dotted IPv4 text and a port other than 0, else 227; 236 when the call fails.
T_DjiReturnCode Osal_Bind(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port);
T_DjiReturnCode Osal_TcpConnect(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port);
// One non-blocking sendto.
T_DjiReturnCode Osal_UdpSendData(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port,
                                 const uint8_t *buf, uint32_t len, uint32_t *realLen);
// One recvfrom; the sender's dotted address goes into ipAddr (16 bytes) and its port into port.
T_DjiReturnCode Osal_UdpRecvData(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port, uint8_t *buf,
                                 uint32_t len, uint32_t *realLen);
// listen with a backlog of 5.
T_DjiReturnCode Osal_TcpListen(T_DjiSocketHandle socketHandle);
// accept: the peer's address and port and a new handle.
T_DjiReturnCode Osal_TcpAccept(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port,
                               T_DjiSocketHandle *outSocketHandle);
// One send / recv.
T_DjiReturnCode Osal_TcpSendData(T_DjiSocketHandle socketHandle, const uint8_t *buf, uint32_t len,
                                 uint32_t *realLen);
T_DjiReturnCode Osal_TcpRecvData(T_DjiSocketHandle socketHandle, uint8_t *buf, uint32_t len,
                                 uint32_t *realLen);

// Serial hooks of the payload SDK: the drone link on "/dev/ttyS7", raw 8N1, non-blocking, held under
// a whole-file write lock.
#pragma once

#include <cstdint>

#include "psdk_api.h"

// UART 0 and 1 both open "/dev/ttyS7" (through the path root) at baudRate, which must be 115200,
// 230400, 460800, 921600 or 1000000. 226 when the handle cannot be allocated; 236 for another UART
// number, a port another process holds locked, another rate or a failing call, leaving nothing open.
T_DjiReturnCode HalUart_Init(E_DjiHalUartNum uartNum, uint32_t baudRate, T_DjiUartHandle *uartHandle);
// Closes the port and frees the handle; 255 for NULL, 236 when close fails.
T_DjiReturnCode HalUart_DeInit(T_DjiUartHandle uartHandle);
// One write / read; the count in realLen. 227 for a NULL argument or len 0, 236 when the call fails
// (an idle port's read fails too).
T_DjiReturnCode HalUart_WriteData(T_DjiUartHandle uartHandle, const uint8_t *buf, uint32_t len,
                                  uint32_t *realLen);
T_DjiReturnCode HalUart_ReadData(T_DjiUartHandle uartHandle, uint8_t *buf, uint32_t len, uint32_t *realLen);
// UART 0 and 1 are always connected; other numbers and NULL 227.
T_DjiReturnCode HalUart_GetStatus(E_DjiHalUartNum uartNum, T_DjiUartStatus *status);

// Serial-port driver over termios: raw, non-blocking ports for the microcontroller, DLS and API links.
#pragma once

#include <cstdint>

struct UART_InitTypeDef {
    uint32_t baudRate;
    uint32_t WordLength;  // 5 to 8 data bits
    uint32_t StopBits;    // 1 or 2
    uint32_t Parity;      // 0 none, 1 even, 2 odd
    uint32_t HwFlowCtl;   // 0 off, 1 on
};
static_assert(sizeof(UART_InitTypeDef) == 20);

// Opens port read-write, non-blocking and without becoming its controlling terminal, and sets it raw
// with the given line settings (VMIN 0, VTIME 0). The descriptor, or -1 after closing it and printing
// the reason ("s_uartSpeedArray fail!" for a rate outside the table, 38400 among them).
int UART_Init(const char *port, UART_InitTypeDef uart_param);

// One read of at most data_len bytes: the count, 0 on error or when nothing is waiting.
uint16_t UART_Receive(int uartFd, uint8_t *buf, uint16_t data_len);

// Writes the whole buffer, waiting for the port to drain while it is full. The count written: data_len,
// fewer when the port stopped taking bytes for longer than the line needs to drain its buffer, 0 on error.
uint16_t UART_Transmit(int uartFd, const uint8_t *send_buf, uint16_t data_len);

void UART_Deinit(int fd);

// Prints the port's error counters (frame, overrun, parity, break, received, buffer overrun). 0, or -1
// when the driver keeps none (pseudo-terminals).
int uartIcountInfo(int fd);

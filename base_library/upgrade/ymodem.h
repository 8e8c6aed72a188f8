// YMODEM-style packet codec of the upgrade module: packets of 128 or 512 data bytes with their
// number, its complement and a CRC-16, and a first packet naming the file and its size. Neither
// program sends images this way; the microcontrollers pull upgrade frames instead.
#pragma once

#include <cstdint>

constexpr uint8_t YMODEM_TYPE_128 = 0x01;
constexpr uint8_t YMODEM_TYPE_128_ALT = 0xA5;  // also taken as 128 bytes on receipt
constexpr uint8_t YMODEM_TYPE_512 = 0xA7;
constexpr uint32_t YMODEM_DATA_128 = 128;
constexpr uint32_t YMODEM_DATA_512 = 512;
constexpr uint32_t YMODEM_OVERHEAD = 5;  // type, number, complement, CRC-16
constexpr uint32_t YMODEM_PKT_MAX = YMODEM_DATA_512 + YMODEM_OVERHEAD;

// Results of the receive functions for a single control byte, and for what is not a packet.
constexpr int YMODEM_RECV_EOT = -1;    // 4
constexpr int YMODEM_RECV_ACK = -2;    // 6
constexpr int YMODEM_RECV_NAK = -3;    // 21
constexpr int YMODEM_RECV_C = -4;      // 'C'
constexpr int YMODEM_RECV_NOSIZE = -5; // a first packet without a size
constexpr int YMODEM_RECV_A = -6;      // 'A'
constexpr int YMODEM_RECV_BAD = -7;    // short, unknown type, wrong complement or CRC

// CRC-16, polynomial 0x1021, initial value 0 (0x31C3 for "123456789").
uint16_t ymodemCRC(const uint8_t *data, uint32_t len);

// The decimal number at the start of str into *value: 0, or -1 when str does not start with a digit
// or the number passes 32 bits.
int _strToInt(const char *str, uint32_t *value);

// Packet 0 into pkt (YMODEM_PKT_MAX bytes): the file name ("NULL" for NULL or empty), a zero, the
// size text "%d %d %d" (size, 0, 0) and zeros, 128 data bytes. Its length, or 0 when the name does
// not fit.
uint32_t load_ymodemFirstPacket(uint8_t *pkt, const char *fileName, uint32_t fileSize);

// Data packet pktNum into pkt: up to 128 bytes as a 128-byte packet, up to 512 as a 512-byte one,
// padded with 0x1A. Its length, or 0 for more than 512 bytes.
uint32_t load_ymodemDataPacket(uint8_t *pkt, uint8_t pktNum, const uint8_t *data, uint32_t len);

// Writes a packet whole to fd: 0, or -1.
int send_ymodemPacket(int fd, const uint8_t *pkt, uint32_t len);

// Examines received bytes: one control byte gives its result; a good packet gives its data size (128
// or 512) with its number and a pointer to its data; anything else YMODEM_RECV_BAD.
int recv_ymodemPacket(const uint8_t *buf, uint32_t len, uint8_t *pktNum, const uint8_t **data);

// Packet 0: the file name (cut to nameMax - 1 characters) and the size. 0, a control byte's result,
// YMODEM_RECV_NOSIZE, or YMODEM_RECV_BAD (also for another packet number).
int recv_ymodemFirstPacket(const uint8_t *buf, uint32_t len, char *fileName, uint32_t nameMax, uint32_t *fileSize);

// A data packet: its number and data (YMODEM_DATA_512 bytes of room) with their count. 0, a control
// byte's result or YMODEM_RECV_BAD.
int recv_ymodemDataFPacket(const uint8_t *buf, uint32_t len, uint8_t *pktNum, uint8_t *data, uint32_t *dataLen);

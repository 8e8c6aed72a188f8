// Checksums of the framed protocol, the file push and the firmware upgrade: table-driven CRC16
// (reflected 0xA001) and CRC32 (reflected 0xEDB88320), both seeded with 0x3AA3, no final XOR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// 256-entry table of a reflected polynomial, built at compile time.
template <typename T>
constexpr std::array<T, 256> makeCrcTable(T poly) {
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        T crc = static_cast<T>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<T>((crc >> 1) ^ poly) : static_cast<T>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

inline constexpr auto crc_tab16 = makeCrcTable<uint16_t>(0xA001);
inline constexpr auto crc_tab32 = makeCrcTable<uint32_t>(0xEDB88320u);
static_assert(crc_tab16[1] == 0xC0C1 && crc_tab16[255] == 0x4040);
static_assert(crc_tab32[1] == 0x77073096u && crc_tab32[255] == 0x2D02EF8Du);

// The seed of both stream functions: not the usual all-ones, and the peers rely on it.
constexpr uint16_t API_CRC16_SEED = 0x3AA3;
constexpr uint32_t API_CRC32_SEED = 0x00003AA3;

// One byte into a running checksum.
uint16_t crc16_update(uint16_t crc, uint8_t ch);
uint32_t crc32_update(uint32_t crc, uint8_t ch);

// Checksum of nLen bytes from the seed; the seed itself for nLen 0 (pMsg may then be NULL).
uint16_t data_stream_crc16_calc(const uint8_t *pMsg, size_t nLen);
uint32_t data_stream_crc32_calc(const uint8_t *pMsg, size_t nLen);

// Writes the CRC32 of the first len - 4 bytes, little-endian, into the last 4 bytes. Buffers shorter
// than 4 bytes, and NULL, are left alone.
void calculateCRC(void *p_data, uint32_t len);

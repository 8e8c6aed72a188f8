// Checksums of the framed protocol: one table lookup per byte for CRC16 and the running CRC32;
// the CRC32 of a run through libdeflate, which folds with carry-less multiplies where the CPU has them,
// several times faster than a table (every file the push sends is checksummed whole before its first
// frame goes out).
#include "api_protocol/api_crc.h"

#include <libdeflate.h>

uint16_t crc16_update(uint16_t crc, uint8_t ch) {
    return static_cast<uint16_t>((crc >> 8) ^ crc_tab16[(crc ^ ch) & 0xFF]);
}

uint32_t crc32_update(uint32_t crc, uint8_t ch) {
    return (crc >> 8) ^ crc_tab32[(crc ^ ch) & 0xFF];
}

uint16_t data_stream_crc16_calc(const uint8_t *pMsg, size_t nLen) {
    uint16_t crc = API_CRC16_SEED;
    for (size_t i = 0; i < nLen; ++i) crc = crc16_update(crc, pMsg[i]);
    return crc;
}

uint32_t data_stream_crc32_calc(const uint8_t *pMsg, size_t nLen) {
    // libdeflate inverts its register on entry and exit; this one is never inverted.
    if (nLen == 0) return API_CRC32_SEED;
    return ~libdeflate_crc32(~API_CRC32_SEED, pMsg, nLen);
}

void calculateCRC(void *p_data, uint32_t len) {
    if (p_data == nullptr || len < 4) return;
    auto *p = static_cast<uint8_t *>(p_data);
    uint32_t crc = data_stream_crc32_calc(p, len - 4);
    for (int k = 0; k < 4; ++k) p[len - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));
}

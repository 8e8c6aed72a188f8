// Checksums of the framed protocol: one table lookup per byte.
#include "api_protocol/api_crc.h"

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
    uint32_t crc = API_CRC32_SEED;
    for (size_t i = 0; i < nLen; ++i) crc = crc32_update(crc, pMsg[i]);
    return crc;
}

void calculateCRC(void *p_data, uint32_t len) {
    if (p_data == nullptr || len < 4) return;
    auto *p = static_cast<uint8_t *>(p_data);
    uint32_t crc = data_stream_crc32_calc(p, len - 4);
    for (int k = 0; k < 4; ++k) p[len - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));
}

// Checksums of the framed protocol: one table lookup per byte, and for CRC32 over long runs (every
// file the push sends is checksummed whole) eight bytes a step.
#include "api_protocol/api_crc.h"

namespace {

// Slice k advances the register by a byte followed by k zero bytes, so eight slices fold eight bytes
// in one step.
constexpr auto kSlices32 = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    t[0] = crc_tab32;
    for (unsigned i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ crc_tab32[t[k - 1][i] & 0xFF];
    return t;
}();
static_assert(kSlices32[1][1] == ((crc_tab32[1] >> 8) ^ crc_tab32[crc_tab32[1] & 0xFF]));

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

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
    size_t i = 0;
    for (; i + 8 <= nLen; i += 8) {
        const uint32_t lo = crc ^ le32(pMsg + i), hi = le32(pMsg + i + 4);
        const auto &t = kSlices32;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
              t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; i < nLen; ++i) crc = crc32_update(crc, pMsg[i]);
    return crc;
}

void calculateCRC(void *p_data, uint32_t len) {
    if (p_data == nullptr || len < 4) return;
    auto *p = static_cast<uint8_t *>(p_data);
    uint32_t crc = data_stream_crc32_calc(p, len - 4);
    for (int k = 0; k < 4; ++k) p[len - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));
}

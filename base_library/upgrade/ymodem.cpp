// YMODEM-style packets: building, checking and taking apart, over caller buffers.
#include "upgrade/ymodem.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "api_protocol/api_link_write.h"

namespace {

// Fill byte for the unused tail of a data packet.
constexpr uint8_t kPad = 0x1A;

// Built at compile time: entry i is i shifted into the top byte, then run through eight MSB-first
// steps of polynomial 0x1021.
constexpr std::array<uint16_t, 256> makeTable() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
        t[i] = c;
    }
    return t;
}
constexpr auto crcTable = makeTable();
// Entry 1 must equal the polynomial itself, which confirms the shift direction.
static_assert(crcTable[1] == 0x1021);

// Any lone byte other than the five control bytes counts as BAD.
int controlResult(uint8_t b) {
    switch (b) {
        case 4: return YMODEM_RECV_EOT;
        case 6: return YMODEM_RECV_ACK;
        case 21: return YMODEM_RECV_NAK;
        case 'C': return YMODEM_RECV_C;
        case 'A': return YMODEM_RECV_A;
        default: return YMODEM_RECV_BAD;
    }
}

// Finishes a packet whose size data bytes already sit at pkt + 3. It writes the type, the number,
// its complement, and then the CRC of the data alone, high byte first. pkt needs size + 5 bytes.
uint32_t seal(uint8_t *pkt, uint8_t type, uint8_t num, uint32_t size) {
    pkt[0] = type;
    pkt[1] = num;
    pkt[2] = static_cast<uint8_t>(~num);
    const uint16_t crc = ymodemCRC(pkt + 3, size);
    pkt[3 + size] = static_cast<uint8_t>(crc >> 8);
    pkt[4 + size] = static_cast<uint8_t>(crc);
    return size + YMODEM_OVERHEAD;
}

}  // namespace

uint16_t ymodemCRC(const uint8_t *data, uint32_t len) {
    uint16_t crc = 0;
    for (uint32_t i = 0; data != nullptr && i < len; ++i)
        crc = static_cast<uint16_t>(crc << 8) ^ crcTable[(crc >> 8 ^ data[i]) & 0xFF];
    return crc;
}

int _strToInt(const char *str, uint32_t *value) {
    if (str == nullptr || value == nullptr || *str < '0' || *str > '9') return -1;
    uint64_t v = 0;
    // Stops at the first non-digit, so "1000 0 0" gives 1000.
    for (; *str >= '0' && *str <= '9'; ++str) {
        v = v * 10 + static_cast<uint64_t>(*str - '0');
        // Checked after each digit in 64 bits, so "4294967295" passes and "4294967296" returns -1
        // before anything is stored.
        if (v > UINT32_MAX) return -1;
    }
    *value = static_cast<uint32_t>(v);
    return 0;
}

uint32_t load_ymodemFirstPacket(uint8_t *pkt, const char *fileName, uint32_t fileSize) {
    const char *name = fileName != nullptr && fileName[0] != '\0' ? fileName : "NULL";
    uint8_t *data = pkt + 3;
    // Zeroing first supplies the name's terminator and the zeros that follow the size text.
    memset(data, 0, YMODEM_DATA_128);
    char size[32];
    const int sizeLen = snprintf(size, sizeof size, "%u %d %d", fileSize, 0, 0);
    const size_t nameLen = strlen(name);
    // The name, its terminator and the size text must fit in 128 bytes. For example, "fw.bin" with
    // size 1000 needs 6 + 1 + 8 = 15.
    if (sizeLen <= 0 || nameLen + 1 + static_cast<size_t>(sizeLen) > YMODEM_DATA_128) return 0;
    memcpy(data, name, nameLen);
    memcpy(data + nameLen + 1, size, static_cast<size_t>(sizeLen));
    // Always a 128-byte packet numbered 0, so the result is 133.
    return seal(pkt, YMODEM_TYPE_128, 0, YMODEM_DATA_128);
}

uint32_t load_ymodemDataPacket(uint8_t *pkt, uint8_t pktNum, const uint8_t *data, uint32_t len) {
    if (len > YMODEM_DATA_512 || (data == nullptr && len > 0)) return 0;
    // 100 bytes give a 128-byte packet with 28 pad bytes (133 in all). 200 bytes give a 512-byte
    // packet with 312 pad bytes (517 in all). 0 bytes give a packet of pad only.
    const uint32_t size = len <= YMODEM_DATA_128 ? YMODEM_DATA_128 : YMODEM_DATA_512;
    if (len > 0) memcpy(pkt + 3, data, len);
    memset(pkt + 3 + len, kPad, size - len);
    return seal(pkt, size == YMODEM_DATA_128 ? YMODEM_TYPE_128 : YMODEM_TYPE_512, pktNum, size);
}

int send_ymodemPacket(int fd, const uint8_t *pkt, uint32_t len) {
    if (pkt == nullptr || len == 0) return -1;
    // A partial write counts as a failure and is not resumed.
    return apiLinkWrite(fd, pkt, len) == static_cast<ssize_t>(len) ? 0 : -1;
}

int recv_ymodemPacket(const uint8_t *buf, uint32_t len, uint8_t *pktNum, const uint8_t **data) {
    if (buf == nullptr || len == 0) return YMODEM_RECV_BAD;
    // A single byte is always read as a control byte, never as a packet.
    if (len == 1) return controlResult(buf[0]);
    uint32_t size;
    switch (buf[0]) {
        case YMODEM_TYPE_128:
        case YMODEM_TYPE_128_ALT: size = YMODEM_DATA_128; break;
        case YMODEM_TYPE_512: size = YMODEM_DATA_512; break;
        default: return YMODEM_RECV_BAD;
    }
    // Bytes beyond size + 5 are ignored. The number and its complement must XOR to 0xFF, for
    // example 0x03 and 0xFC.
    if (len < size + YMODEM_OVERHEAD || static_cast<uint8_t>(buf[1] ^ buf[2]) != 0xFF) return YMODEM_RECV_BAD;
    // The CRC is read high byte first, matching seal.
    const uint16_t crc = static_cast<uint16_t>(buf[3 + size] << 8 | buf[4 + size]);
    if (ymodemCRC(buf + 3, size) != crc) return YMODEM_RECV_BAD;
    if (pktNum != nullptr) *pktNum = buf[1];
    if (data != nullptr) *data = buf + 3;
    // A positive size is what tells a packet apart from the negative control results.
    return static_cast<int>(size);
}

int recv_ymodemFirstPacket(const uint8_t *buf, uint32_t len, char *fileName, uint32_t nameMax, uint32_t *fileSize) {
    uint8_t num = 0;
    const uint8_t *data = nullptr;
    const int size = recv_ymodemPacket(buf, len, &num, &data);
    // Control results and BAD are passed through unchanged.
    if (size < 0) return size;
    if (num != 0) return YMODEM_RECV_BAD;
    // Bounded by size, so a name without a terminator spans the whole data area and leaves no size
    // text.
    const size_t nameLen = strnlen(reinterpret_cast<const char *>(data), static_cast<size_t>(size));
    if (fileName != nullptr && nameMax > 0) {
        const size_t keep = nameLen < nameMax - 1 ? nameLen : nameMax - 1;
        memcpy(fileName, data, keep);
        fileName[keep] = '\0';
    }
    // The size text follows the name's terminator inside the packet; copy it out terminated.
    char text[YMODEM_DATA_512 + 1] = {};
    // text is zero-filled and one byte larger than any data area, so the copy is always
    // terminated.
    if (nameLen + 1 < static_cast<size_t>(size))
        memcpy(text, data + nameLen + 1, static_cast<size_t>(size) - nameLen - 1);
    uint32_t value = 0;
    // Text with no leading digit, including empty text, gives NOSIZE. fileName has already been
    // written by this point.
    if (_strToInt(text, &value) != 0) return YMODEM_RECV_NOSIZE;
    if (fileSize != nullptr) *fileSize = value;
    return 0;
}

int recv_ymodemDataFPacket(const uint8_t *buf, uint32_t len, uint8_t *pktNum, uint8_t *data, uint32_t *dataLen) {
    const uint8_t *payload = nullptr;
    uint8_t num = 0;
    const int size = recv_ymodemPacket(buf, len, &num, &payload);
    if (size < 0) return size;
    if (pktNum != nullptr) *pktNum = num;
    // data must have room for size bytes, which is 512 for a 512-byte packet.
    if (data != nullptr) memcpy(data, payload, static_cast<size_t>(size));
    if (dataLen != nullptr) *dataLen = static_cast<uint32_t>(size);
    return 0;
}

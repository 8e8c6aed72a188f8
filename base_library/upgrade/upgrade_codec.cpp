// Upgrade frames, the image checksum, reply handling and the description-file parser: pure byte
// work, so that the upgrade run only does the waiting and the sending.
#include "upgrade/upgrade_codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Filled only by parseOtaIniFile, which clears it on every call, so it holds what the last parse
// read; after a -1 it may be partly filled.
otaFileInfo otaInfo{};

namespace {

// Builds the word from two bytes, low byte first, so the image need not be aligned: {0x01, 0x02}
// gives 0x0201.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

enum class Section { None, Version, Dls, Co };

struct Header {
    std::string_view text;
    Section section;
};
constexpr Header kHeaders[] = {
    {"[Version]", Section::Version},
    {"[Dls]", Section::Dls},
    {"[Co]", Section::Co},
};

// One number of the version text as sscanf's %d takes it; false when there is none.
bool takeNumber(const char *&p, uint8_t &out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p) return false;
    // Only the low byte is kept, so "300" stores 44 and "-1" stores 255.
    out = static_cast<uint8_t>(static_cast<unsigned long>(v));
    p = end;
    return true;
}

// "V%d.%d.%d" into the three numbers.
bool parseVersion(const char *text, uint8_t &major, uint8_t &minor, uint8_t &patch) {
    const char *p = text;
    // Each step takes one literal character and then one number. Nothing after the patch number is
    // checked, so "V1.2.3x" passes.
    if (*p++ != 'V' || !takeNumber(p, major)) return false;
    if (*p++ != '.' || !takeNumber(p, minor)) return false;
    if (*p++ != '.' || !takeNumber(p, patch)) return false;
    return true;
}

}  // namespace

uint32_t checkCRC(uint8_t *src, uint32_t size) {
    if (src == nullptr) size = 0;
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < size; i += 2) sum += le16(src + i);
    // The two folds add the carries above bit 15 back into the low word. Example: bytes 01 02 03
    // give the word 0x0201, the folds leave it as it is, the odd byte makes it 0x0204, and the
    // result is 0xFFFFFDFB.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    if (size & 1) sum += src[size - 1];
    return ~sum;
}

uint32_t checkSum(uint8_t *src, uint32_t size, uint32_t old) {
    if (src == nullptr) return old;
    for (uint32_t i = 0; i < size; ++i) old += src[i];
    return old;
}

// Rounds up: 1024 bytes give 2 frames, 1025 give 3, and an empty image gives 0.
uint32_t upgradeFrameTotal(uint32_t imgLen) { return imgLen / UPGRADE_DATA_MAX + (imgLen % UPGRADE_DATA_MAX != 0); }

uint32_t loadUpgradeFrameZero(pktUpgradeFrameZero *out, uint32_t imgCRC, uint32_t imgLen) {
    *out = pktUpgradeFrameZero{};
    out->head = {UPGRADE_FRAME_ZERO, 0, sizeof(pktUpgradeFrameZero)};
    out->imgCRC = imgCRC;
    out->imgLen = imgLen;
    out->frameTotal = upgradeFrameTotal(imgLen);
    // The fill has to come first, because the memcpy then overwrites its first five bytes.
    memset(out->imgName, 'N', sizeof out->imgName - 1);
    memcpy(out->imgName, "stm32", 5);
    out->imgName[sizeof out->imgName - 1] = '\0';
    return sizeof(pktUpgradeFrameZero);
}

uint32_t loadUpgradeDataFrame(uint8_t *out, const uint8_t *img, uint32_t imgLen, uint32_t idx) {
    // Index 0 is frame zero, not a data frame. With an empty image every index is refused.
    if (idx == 0 || idx > upgradeFrameTotal(imgLen)) return 0;
    const uint32_t offset = (idx - 1) * UPGRADE_DATA_MAX;
    // Only the last frame can be short. For 1025 bytes, frame 3 starts at 1024 and carries 1 byte,
    // so its length is 13.
    const uint32_t n = imgLen - offset < UPGRADE_DATA_MAX ? imgLen - offset : UPGRADE_DATA_MAX;
    const pktUpgradeFrame head{UPGRADE_FRAME_DATA, idx, static_cast<uint32_t>(sizeof head + n)};
    memcpy(out, &head, sizeof head);
    memcpy(out + sizeof head, img + offset, n);
    return sizeof head + n;
}

UpgradeAction upgradeReplyAction(const uint8_t *reply, int len, const uint8_t *img, uint32_t imgLen,
                                 uint32_t imgCRC, uint8_t *out, uint32_t *outLen, pktUpgradeFrame *head) {
    *head = pktUpgradeFrame{};
    *outLen = 0;
    // A reply shorter than 12 bytes has no full header and leaves *head zeroed.
    if (reply == nullptr || len < static_cast<int>(sizeof(pktUpgradeFrame))) return UPGRADE_ACT_IGNORE;
    // Copied rather than cast because the reply bytes may be unaligned. Bytes after the header are
    // never read.
    memcpy(head, reply, sizeof *head);
    switch (head->frameType) {
        case UPGRADE_FRAME_REQ:
            if (head->frameIdx == 0) {
                // Built on the stack and then copied into the byte buffer, so out must hold 56
                // bytes here.
                pktUpgradeFrameZero zero;
                *outLen = loadUpgradeFrameZero(&zero, imgCRC, imgLen);
                memcpy(out, &zero, sizeof zero);
            } else {
                *outLen = loadUpgradeDataFrame(out, img, imgLen, head->frameIdx);
            }
            // A pull past the last frame builds nothing and is ignored; it is not treated as a
            // failure.
            return *outLen != 0 ? UPGRADE_ACT_SEND : UPGRADE_ACT_IGNORE;
        case UPGRADE_FRAME_SUCC: return UPGRADE_ACT_DONE;
        // The reason and values of a failure frame stay in the reply; only its header comes back
        // through *head.
        case UPGRADE_FRAME_FAIL: return UPGRADE_ACT_FAILED;
        default: return UPGRADE_ACT_IGNORE;
    }
}

int parseOtaIniFile(char *file_map, uint32_t file_size) {
    otaInfo = otaFileInfo{};
    if (file_map == nullptr) return -1;
    const std::string_view text(file_map, file_size);
    Section section = Section::None;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '[' ends the current section even when it names no known header. Headers are matched
        // anywhere in the text, not only at line starts.
        if (text[i] == '[') {
            section = Section::None;
            for (const Header &h : kHeaders) {
                if (text.substr(i).starts_with(h.text)) {
                    section = h.section;
                    // Minus one because the loop's ++i then steps past the header's last
                    // character.
                    i += h.text.size() - 1;
                    break;
                }
            }
        } else if (text[i] == '=' && section != Section::None) {
            // The name before '=' is not read, so any name is accepted.
            const size_t end = text.find(';', i + 1);
            // An entry without a closing ';' ends the scan, and the result is still 0.
            if (end == std::string_view::npos) break;
            const std::string_view value = text.substr(i + 1, end - i - 1);
            // Empty values and values of 11 or more characters are skipped. For the rest, v's zero
            // fill terminates the copy, so version always ends in a 0.
            if (!value.empty() && value.size() < sizeof otaInfo.version) {
                char v[sizeof otaInfo.version] = {};
                memcpy(v, value.data(), value.size());
                if (section == Section::Version) {
                    if (!parseVersion(v, otaInfo.major, otaInfo.minor, otaInfo.patch)) return -1;
                    memcpy(otaInfo.version, v, sizeof v);
                } else if (value == "1") {
                    (section == Section::Dls ? otaInfo.dlsFlag : otaInfo.coFlag) = 1;
                }
            }
            // Resetting the section means only the first entry after a header counts:
            // "[Dls]a=0;b=1;" leaves dlsFlag at 0.
            section = Section::None;
            // Jumps to the ';', so characters inside the value, such as '[', are never scanned as
            // headers.
            i = end;
        }
    }
    return 0;
}

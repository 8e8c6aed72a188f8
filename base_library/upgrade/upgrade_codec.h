// Byte side of the microcontroller firmware upgrade: the upgrade frames carried by command 193, the
// image checksum, what a microcontroller's reply asks for, and the update description file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "upgrade frames are little-endian records");

// Commands of the microcontroller links that the upgrade sends.
constexpr uint8_t UPGRADE_CMD_OPEN = 0xC0;      // open the upgrade, with three version bytes
constexpr uint8_t UPGRADE_CMD_TRANSMIT = 0xC1;  // upgrade frames, both ways
constexpr uint8_t UPGRADE_CMD_SET_LED = 0xE1;   // state display, a 16-bit word

// Microcontroller ports of the upgrade callbacks.
constexpr int UPGRADE_PORT_CO = 0;
constexpr int UPGRADE_PORT_DLS = 1;

enum UpgradeFrameType : uint32_t {
    UPGRADE_FRAME_ZERO = 0,  // image description, camera to microcontroller
    UPGRADE_FRAME_REQ = 1,   // pull request of frame frameIdx
    UPGRADE_FRAME_DATA = 2,  // one block of the image
    UPGRADE_FRAME_SUCC = 3,  // image taken
    UPGRADE_FRAME_FAIL = 4,  // image refused, with a reason
};

struct __attribute__((packed)) pktUpgradeFrame {
    uint32_t frameType;
    uint32_t frameIdx;  // 0 for frame zero, 1 to frameTotal for data
    uint32_t frameLen;  // header included
};

struct __attribute__((packed)) pktUpgradeFrameZero {
    pktUpgradeFrame head;  // type 0, index 0, length 56
    uint32_t imgCRC;       // checkCRC of the image
    uint32_t imgLen;
    uint32_t frameTotal;  // data frames: imgLen / 512 rounded up
    char imgName[32];     // "stm32" and "N" up to byte 31, which is 0
};

// The failure frame of a microcontroller: the header with frameLen 29, a reason and four values.
struct __attribute__((packed)) pktUpgradeFrameFail {
    pktUpgradeFrame head;
    uint8_t reason;
    uint32_t value[4];
};

static_assert(sizeof(pktUpgradeFrame) == 12 && offsetof(pktUpgradeFrame, frameLen) == 8);
static_assert(sizeof(pktUpgradeFrameZero) == 56 && offsetof(pktUpgradeFrameZero, imgName) == 24);
static_assert(sizeof(pktUpgradeFrameFail) == 29 && offsetof(pktUpgradeFrameFail, value) == 13);

constexpr uint32_t UPGRADE_DATA_MAX = 512;
constexpr uint32_t UPGRADE_FRAME_MAX = sizeof(pktUpgradeFrame) + UPGRADE_DATA_MAX;

// Image checksum: 16-bit little-endian words summed in 32 bits, folded twice, an odd last byte
// added after folding, the 32-bit complement of that. NULL with a size is taken as no bytes.
uint32_t checkCRC(uint8_t *src, uint32_t size);

// old plus the sum of the bytes (for the progress lines only).
uint32_t checkSum(uint8_t *src, uint32_t size, uint32_t old);

// Data frames of an image of imgLen bytes.
uint32_t upgradeFrameTotal(uint32_t imgLen);

// Frame zero of an image. Its length (56).
uint32_t loadUpgradeFrameZero(pktUpgradeFrameZero *out, uint32_t imgCRC, uint32_t imgLen);

// Data frame idx (1 to frameTotal) of the image into out (UPGRADE_FRAME_MAX bytes): its length, or 0
// for an index outside the image.
uint32_t loadUpgradeDataFrame(uint8_t *out, const uint8_t *img, uint32_t imgLen, uint32_t idx);

enum UpgradeAction {
    UPGRADE_ACT_IGNORE,  // nothing to do: another type, an index past the image, a reply too short
    UPGRADE_ACT_SEND,    // send the frame built into out
    UPGRADE_ACT_DONE,    // the microcontroller took the image
    UPGRADE_ACT_FAILED,  // the microcontroller refused it
};

// What one reply of a microcontroller (a command 193 payload of len bytes) asks of the sender of the
// image. For a pull the frame to send is built into out (UPGRADE_FRAME_MAX bytes) with its length in
// *outLen. *head receives the reply's header (zeroed when the reply is shorter than one). Replies are
// taken by their type whatever their frameLen says.
UpgradeAction upgradeReplyAction(const uint8_t *reply, int len, const uint8_t *img, uint32_t imgLen,
                                 uint32_t imgCRC, uint8_t *out, uint32_t *outLen, pktUpgradeFrame *head);

// What the update description file asks for.
struct otaFileInfo {
    char version[11];  // "V%d.%d.%d", 10 characters at most
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t dlsFlag;  // 1: send the DLS image
    uint8_t coFlag;   // 1: send the coprocessor image
};
extern otaFileInfo otaInfo;

// Parses the description file's bytes (not terminated) into otaInfo, which it clears first: sections
// "[Version]", "[Dls]" and "[Co]", each with one name=value; entry. 0, or -1 when the version value
// does not read "V%d.%d.%d" (the parse ends there) or file_map is NULL.
int parseOtaIniFile(char *file_map, uint32_t file_size);

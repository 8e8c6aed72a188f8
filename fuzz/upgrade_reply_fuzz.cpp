// Fuzzes what the upgrade takes from the microcontrollers: their replies to the image sender, the
// pipe that carries them from the link threads to the run, and the YMODEM-style receive side. The
// first byte picks the part; the rest is the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "upgrade/mcu_upgrade.h"
#include "upgrade/upgrade_codec.h"
#include "upgrade/ymodem.h"

using zelfuzz::check;

namespace {

// An image of 1025 bytes: three data frames, the last of one byte.
const std::vector<uint8_t> &image() {
    static const std::vector<uint8_t> img = [] {
        std::vector<uint8_t> v(1025);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 5 + 1);
        return v;
    }();
    return img;
}

void replies(const uint8_t *data, size_t size) {
    std::vector<uint8_t> reply(data, data + size);  // exact size
    uint8_t out[UPGRADE_FRAME_MAX];
    uint32_t outLen = 0;
    pktUpgradeFrame head;
    const std::vector<uint8_t> &img = image();
    const UpgradeAction a = upgradeReplyAction(reply.data(), static_cast<int>(reply.size()), img.data(),
                                               static_cast<uint32_t>(img.size()), 0x12345678, out, &outLen, &head);
    check(a == UPGRADE_ACT_SEND ? outLen >= 13 && outLen <= UPGRADE_FRAME_MAX : outLen == 0, "frame length");
    if (a == UPGRADE_ACT_SEND && head.frameIdx != 0) {
        const uint32_t at = (head.frameIdx - 1) * UPGRADE_DATA_MAX;
        check(memcmp(out + 12, img.data() + at, outLen - 12) == 0, "data frame carries its part of the image");
    }
}

// Chunks of the input, each led by its length byte, pass the pipe and come back one by one.
void pipeChunks(const uint8_t *data, size_t size) {
    static bool ready = initMcuUpgradePipe() == 0;
    check(ready, "pipe");
    uint8_t buf[300];
    for (size_t at = 0; at < size;) {
        const size_t n = data[at] % 200 + 1;
        const uint8_t *chunk = data + at + 1;
        const size_t have = size - at - 1 < n ? size - at - 1 : n;
        at += 1 + have;
        if (have == 0) break;
        sendMcuUpgradeMsgToPipe(const_cast<uint8_t *>(chunk), static_cast<uint16_t>(have));
        const int max = static_cast<int>(chunk[0] % sizeof buf);
        const int got = ReadUpdataPkt(buf, max);
        check(got == static_cast<int>(have < static_cast<size_t>(max) ? have : static_cast<size_t>(max)), "length");
        check(got == 0 || memcmp(buf, chunk, static_cast<size_t>(got)) == 0, "bytes");
    }
}

void ymodem(const uint8_t *data, size_t size) {
    std::vector<uint8_t> pkt(data, data + size);
    char name[16];
    uint32_t fileSize = 0;
    const int first = recv_ymodemFirstPacket(pkt.data(), static_cast<uint32_t>(pkt.size()), name, sizeof name, &fileSize);
    if (first == 0) check(memchr(name, '\0', sizeof name) != nullptr, "name terminated");
    uint8_t out[YMODEM_DATA_512];
    uint32_t outLen = 0;
    uint8_t num = 0;
    if (recv_ymodemDataFPacket(pkt.data(), static_cast<uint32_t>(pkt.size()), &num, out, &outLen) == 0)
        check(outLen == YMODEM_DATA_128 || outLen == YMODEM_DATA_512, "data size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
        case 0: replies(data + 1, size - 1); break;
        case 1: pipeChunks(data + 1, size - 1); break;
        default: ymodem(data + 1, size - 1); break;
    }
    return 0;
}

/*
 * Tests the upgrade codec and its Ymodem helpers against fixed answers. It covers the two
 * checksums, the step that turns a 12-byte reply into the next frame to send, the parse of OTA INI
 * text into the global otaInfo, and Ymodem packet building and receiving. Each test builds its
 * input with the helpers below and calls the codec. It then decodes the output word by word with
 * le32, so byte positions are checked rather than structs.
 */
#include "upgrade/upgrade_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "upgrade/ymodem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies type, frame index and frame length into the first 12 bytes, followed by tail extra bytes;
// every byte not overwritten stays 1.
Bytes reply(uint32_t type, uint32_t idx, uint32_t len = 12, size_t tail = 0) {
    Bytes b(12 + tail, 1);
    const uint32_t f[3] = {type, idx, len};
    memcpy(b.data(), f, sizeof f);
    return b;
}

// The top byte is cast to uint32_t before the shift by 24, so the result stays unsigned.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

Bytes image(size_t n) {
    Bytes img(n);
    for (size_t i = 0; i < n; ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
    return img;
}

}  // namespace

// The expected CRCs fit a sum of little-endian 16-bit words, folded twice, plus any odd last byte,
// then complemented: for {1, 2, 3} the word 0x0201 plus 3 is 0x0204, whose complement is
// 0xFFFFFDFB; checkSum is the byte total plus its start value.
TEST(UpgradeChecksum, KnownAnswers) {
    struct Case {
        Bytes data;
        uint32_t crc;
        uint32_t sum;
    };
    // For the six-byte case 0xFFFF + 0xFFFF + 0x0001 is 0x1FFFF; the first fold gives 0x10000, the
    // second adds the upper half without masking it to reach 0x10001, and the complement is
    // 0xFFFEFFFE.
    const Case cases[] = {
        {{}, 0xFFFFFFFF, 0},
        {{0x01, 0x02}, 0xFFFFFDFE, 3},
        {{0x01, 0x02, 0x03}, 0xFFFFFDFB, 6},          // the odd byte is added after folding
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 0xFFFEFFFE, 1021},  // the second fold keeps its carry
        {{0xFF, 0xFF, 0xFF}, 0xFFFEFF01, 0x2FD},
        {Bytes(200000, 0xFF), 0xFFFF0001, 200000u * 255},  // the word sum wraps in 32 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data.size());
        // checkCRC and checkSum take a non-const pointer, so a mutable copy of the case data is
        // passed.
        Bytes d = c.data;
        EXPECT_EQ(checkCRC(d.data(), static_cast<uint32_t>(d.size())), c.crc);
        EXPECT_EQ(checkSum(d.data(), static_cast<uint32_t>(d.size()), 0), c.sum);
        EXPECT_EQ(checkSum(d.data(), static_cast<uint32_t>(d.size()), 100), c.sum + 100);
    }
}

// 1025 bytes in 512-byte payloads make two full frames and one of a single byte, so three; a data
// frame is a 12-byte header plus payload, 524 or 13 bytes, and indexes 1 to 3 carry data because
// index 0 describes the image.
TEST(UpgradeFrames, PullsOfAnImageOf1025Bytes) {
    const Bytes img = image(1025);
    const uint32_t crc = checkCRC(const_cast<uint8_t *>(img.data()), 1025);
    ASSERT_EQ(upgradeFrameTotal(1025), 3u);
    // At 11 bytes the reply is one byte short of a header and must be ignored.
    Bytes shortReply = reply(UPGRADE_FRAME_REQ, 1);
    shortReply.pop_back();
    struct Case {
        Bytes in;
        UpgradeAction action;
        uint32_t outLen;
        size_t offset;  // of the image bytes a data frame carries
    };
    // Index 4 lies past the last frame and is ignored; SUCC gives DONE and FAIL gives FAILED
    // whatever index or extra bytes come with it, while DATA, ZERO and type 7 arriving as replies
    // are ignored.
    const Case cases[] = {
        {reply(UPGRADE_FRAME_REQ, 1), UPGRADE_ACT_SEND, 524, 0},
        {reply(UPGRADE_FRAME_REQ, 2), UPGRADE_ACT_SEND, 524, 512},
        {reply(UPGRADE_FRAME_REQ, 3), UPGRADE_ACT_SEND, 13, 1024},
        {reply(UPGRADE_FRAME_REQ, 4), UPGRADE_ACT_IGNORE, 0, 0},
        {reply(UPGRADE_FRAME_REQ, 0xFFFFFFFF), UPGRADE_ACT_IGNORE, 0, 0},
        // Replies are taken by their type, whatever their frameLen says.
        {reply(UPGRADE_FRAME_REQ, 3, 999), UPGRADE_ACT_SEND, 13, 1024},
        {reply(UPGRADE_FRAME_SUCC, 0), UPGRADE_ACT_DONE, 0, 0},
        {reply(UPGRADE_FRAME_FAIL, 2, 29, 17), UPGRADE_ACT_FAILED, 0, 0},
        {reply(UPGRADE_FRAME_FAIL, 0), UPGRADE_ACT_FAILED, 0, 0},
        {reply(UPGRADE_FRAME_DATA, 1), UPGRADE_ACT_IGNORE, 0, 0},
        {reply(UPGRADE_FRAME_ZERO, 0), UPGRADE_ACT_IGNORE, 0, 0},
        {reply(7, 1), UPGRADE_ACT_IGNORE, 0, 0},
        {shortReply, UPGRADE_ACT_IGNORE, 0, 0},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case &c = cases[k];
        SCOPED_TRACE(k);
        // out filled with 0xEE and outLen preset to 77 make visible what the call writes: every
        // action but SEND must set outLen to 0.
        uint8_t out[UPGRADE_FRAME_MAX];
        memset(out, 0xEE, sizeof out);
        uint32_t outLen = 77;
        pktUpgradeFrame head;
        EXPECT_EQ(upgradeReplyAction(c.in.data(), static_cast<int>(c.in.size()), img.data(), 1025, crc, out, &outLen,
                                     &head),
                  c.action);
        EXPECT_EQ(outLen, c.outLen);
        // Only a SEND has a frame to decode: its header holds DATA, the index the call stored in
        // head and the frame length, and its payload must match the image at the case's offset.
        if (c.action != UPGRADE_ACT_SEND) continue;
        EXPECT_EQ(le32(out), UPGRADE_FRAME_DATA);
        EXPECT_EQ(le32(out + 4), head.frameIdx);
        EXPECT_EQ(le32(out + 8), c.outLen);
        EXPECT_EQ(Bytes(out + 12, out + c.outLen), Bytes(img.begin() + c.offset, img.begin() + c.offset + c.outLen - 12));
    }
}

// Frame 0 is 56 bytes: the 12-byte header with type and index 0, then the image CRC, size 1025,
// frame count 3 and a 32-byte name field ending in a zero byte.
TEST(UpgradeFrames, FrameZeroDescribesTheImage) {
    const Bytes img = image(1025);
    const uint32_t crc = checkCRC(const_cast<uint8_t *>(img.data()), 1025);
    const Bytes pull = reply(UPGRADE_FRAME_REQ, 0);
    uint8_t out[UPGRADE_FRAME_MAX];
    uint32_t outLen = 0;
    pktUpgradeFrame head;
    ASSERT_EQ(upgradeReplyAction(pull.data(), 12, img.data(), 1025, crc, out, &outLen, &head), UPGRADE_ACT_SEND);
    ASSERT_EQ(outLen, 56u);
    EXPECT_EQ(le32(out), 0u);
    EXPECT_EQ(le32(out + 4), 0u);
    EXPECT_EQ(le32(out + 8), 56u);
    EXPECT_EQ(le32(out + 12), crc);
    EXPECT_EQ(le32(out + 16), 1025u);
    EXPECT_EQ(le32(out + 20), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 24), 32), "stm32" + std::string(26, 'N') + '\0');
}

// Every case checks all fields and expects zeros for what its text lacks, so each call starts
// otaInfo afresh. Version numbers are kept as bytes: 300 becomes 44 and -3 becomes 253. A flag is
// set only by the value "1", a section takes only its first entry, and an entry counts only when a
// ";" ends it.
TEST(UpgradeFileInfo, SectionsAndValues) {
    struct Case {
        std::string text;
        int result;
        std::string version;
        int major, minor, patch, dls, co;
    };
    // A version that fails to parse returns -1 and ends the whole parse, keeping what was read:
    // "V1.x.3" leaves major 1 and never reaches [Dls]; a version string of 11 characters is
    // dropped without error.
    const Case cases[] = {
        {"[Version]\r\nver=V1.2.3;\r\n[Dls]\r\ndls=1;\r\n[Co]\r\nco=1;\r\n", 0, "V1.2.3", 1, 2, 3, 1, 1},
        {"[Version]\nv=V10.20.300;\n[Co]\nc=1;\n", 0, "V10.20.300", 10, 20, 44, 0, 1},  // numbers kept as bytes
        {"[Dls]\nd=10;\n[Co]\nc=0;\n", 0, "", 0, 0, 0, 0, 0},                            // only "1" asks
        {"[Dls]\nd=;\n[Co]\nc= 1;\n", 0, "", 0, 0, 0, 0, 0},
        {"[Version]\nv=V1.2.345678;\n", 0, "", 0, 0, 0, 0, 0},                           // 11 characters
        {"[Version]\nv=V1.x.3;\n[Dls]\nd=1;\n", -1, "", 1, 0, 0, 0, 0},                  // the parse ends
        {"[Dls]\nd=1;[Version]v=V1.2;", -1, "", 1, 2, 0, 1, 0},
        {"[Dls]\na=0;b=1;\n", 0, "", 0, 0, 0, 0, 0},           // one entry per section
        {"d=1;\n[Dlsx]\nc=1;\n[Co] co\nc=1;\n", 0, "", 0, 0, 0, 0, 1},  // a header only has to begin the text
        {"[Other]\nd=1;\n[Co]\n", 0, "", 0, 0, 0, 0, 0},
        {"[Dls]\nd=1", 0, "", 0, 0, 0, 0, 0},                   // no ";" before the end of the file
        {"[Version]\nv=V 1.+2.-3;\n", 0, "V 1.+2.-3", 1, 2, 253, 0, 0},
        {"", 0, "", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string buf = c.text;
        EXPECT_EQ(parseOtaIniFile(buf.data(), static_cast<uint32_t>(buf.size())), c.result);
        EXPECT_EQ(std::string(otaInfo.version), c.version);
        EXPECT_EQ(otaInfo.major, c.major);
        EXPECT_EQ(otaInfo.minor, c.minor);
        EXPECT_EQ(otaInfo.patch, c.patch);
        EXPECT_EQ(otaInfo.dlsFlag, c.dls);
        EXPECT_EQ(otaInfo.coFlag, c.co);
    }
}

// The length stops just before the ";" after "c=1", so that entry is unterminated and coFlag stays
// 0.
TEST(UpgradeFileInfo, ReadsOnlyTheGivenBytes) {
    std::string buf = "[Dls]\nd=1;\n[Co]\nc=1;\n";
    ASSERT_EQ(parseOtaIniFile(buf.data(), static_cast<uint32_t>(buf.find("c=1") + 3)), 0);
    EXPECT_EQ(otaInfo.dlsFlag, 1);
    EXPECT_EQ(otaInfo.coFlag, 0);
    EXPECT_EQ(parseOtaIniFile(nullptr, 10), -1);
}

// 0x31C3 is the standard CRC-16/XMODEM check value for "123456789". A first packet is 133 bytes:
// type, block 0, its complement 0xFF, a 128-byte payload and a two-byte CRC; the payload holds the
// name, a zero byte, the decimal size and " 0 0".
TEST(Ymodem, CrcAndPacketsRoundTrip) {
    const std::string nine = "123456789";
    EXPECT_EQ(ymodemCRC(reinterpret_cast<const uint8_t *>(nine.data()), 9), 0x31C3);

    uint8_t pkt[YMODEM_PKT_MAX];
    ASSERT_EQ(load_ymodemFirstPacket(pkt, "dis.bin", 70000), 133u);
    EXPECT_EQ(pkt[0], YMODEM_TYPE_128);
    EXPECT_EQ(pkt[1], 0);
    EXPECT_EQ(pkt[2], 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pkt + 3), 17), std::string("dis.bin\0" "70000 0 0", 17));
    char name[16];
    uint32_t size = 0;
    EXPECT_EQ(recv_ymodemFirstPacket(pkt, 133, name, sizeof name, &size), 0);
    EXPECT_EQ(std::string(name), "dis.bin");
    EXPECT_EQ(size, 70000u);
    // A 123-character name needs 123 + 1 + 1 + 4 = 129 bytes with size "5", one more than the
    // payload holds, so no packet is built.
    ASSERT_EQ(load_ymodemFirstPacket(pkt, "", 5), 133u);
    EXPECT_EQ(recv_ymodemFirstPacket(pkt, 133, name, 3, &size), 0);
    EXPECT_EQ(std::string(name), "NU");
    EXPECT_EQ(load_ymodemFirstPacket(pkt, std::string(123, 'n').c_str(), 5), 0u);

    struct DataCase {
        uint32_t len;
        uint32_t pktLen;
        uint8_t type;
    };
    // Up to 128 bytes make a 133-byte packet, 129 to 512 bytes a 517-byte one; the receiver
    // returns the whole payload, pktLen - 5 bytes, padded with 0x1A, and 513 bytes fit no packet.
    for (const DataCase &c : {DataCase{100, 133, YMODEM_TYPE_128}, DataCase{128, 133, YMODEM_TYPE_128},
                              DataCase{129, 517, YMODEM_TYPE_512}, DataCase{512, 517, YMODEM_TYPE_512}}) {
        SCOPED_TRACE(c.len);
        const Bytes data = image(c.len);
        ASSERT_EQ(load_ymodemDataPacket(pkt, 7, data.data(), c.len), c.pktLen);
        EXPECT_EQ(pkt[0], c.type);
        uint8_t got[YMODEM_DATA_512];
        uint32_t gotLen = 0;
        uint8_t num = 0;
        ASSERT_EQ(recv_ymodemDataFPacket(pkt, c.pktLen, &num, got, &gotLen), 0);
        EXPECT_EQ(num, 7);
        EXPECT_EQ(gotLen, c.pktLen - 5);
        EXPECT_EQ(Bytes(got, got + c.len), data);
        EXPECT_EQ(Bytes(got + c.len, got + gotLen), Bytes(gotLen - c.len, 0x1A));
    }
    EXPECT_EQ(load_ymodemDataPacket(pkt, 1, image(513).data(), 513), 0u);
}

TEST(Ymodem, ReceivedBytesThatAreNoPacket) {
    uint8_t pkt[YMODEM_PKT_MAX];
    const Bytes data = image(128);
    ASSERT_EQ(load_ymodemDataPacket(pkt, 3, data.data(), 128), 133u);
    struct Case {
        Bytes in;
        int result;
    };
    auto with = [&](size_t at, uint8_t v) {
        Bytes b(pkt, pkt + 133);
        b[at] = v;
        return b;
    };
    // Only the type byte changes, so the CRC stays valid: the other 128-byte type is accepted and
    // returns 128, while the 512 type makes 133 bytes too short.
    auto resealed = [&](uint8_t type) {
        Bytes b(pkt, pkt + 133);
        b[0] = type;
        return b;
    };
    // A single byte 4, 6, 21, 'C' or 'A' maps to a control result; any other single byte, no
    // bytes, a short packet, a wrong complement, a wrong CRC or an unknown type is bad.
    const Case cases[] = {
        {{4}, YMODEM_RECV_EOT},
        {{6}, YMODEM_RECV_ACK},
        {{21}, YMODEM_RECV_NAK},
        {{'C'}, YMODEM_RECV_C},
        {{'A'}, YMODEM_RECV_A},
        {{'B'}, YMODEM_RECV_BAD},
        {{}, YMODEM_RECV_BAD},
        {Bytes(pkt, pkt + 132), YMODEM_RECV_BAD},       // one byte short
        {with(2, 0x00), YMODEM_RECV_BAD},               // complement wrong
        {with(50, pkt[50] ^ 1), YMODEM_RECV_BAD},       // CRC wrong
        {with(0, 0x02), YMODEM_RECV_BAD},               // unknown type
        {resealed(YMODEM_TYPE_128_ALT), 128},           // the other 128-byte type
        {resealed(YMODEM_TYPE_512), YMODEM_RECV_BAD},   // too short for 512
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        const Case &c = cases[k];
        EXPECT_EQ(recv_ymodemPacket(c.in.data(), static_cast<uint32_t>(c.in.size()), nullptr, nullptr), c.result);
    }
    // A first packet needs a number 0 and a size after the name.
    uint32_t size = 0;
    // pkt still holds data packet 3, which is bad as a first packet; a block-0 packet holding only
    // "name" and zeros gives NOSIZE, and a lone ACK byte gives ACK.
    EXPECT_EQ(recv_ymodemFirstPacket(pkt, 133, nullptr, 0, &size), YMODEM_RECV_BAD);
    Bytes noSize(128, 0);
    memcpy(noSize.data(), "name", 4);
    ASSERT_EQ(load_ymodemDataPacket(pkt, 0, noSize.data(), 128), 133u);
    EXPECT_EQ(recv_ymodemFirstPacket(pkt, 133, nullptr, 0, &size), YMODEM_RECV_NOSIZE);
    EXPECT_EQ(recv_ymodemFirstPacket(Bytes{6}.data(), 1, nullptr, 0, &size), YMODEM_RECV_ACK);
}

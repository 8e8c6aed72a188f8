// DLS frames from the DLS link leave through the drone's data channel: in pieces of at most 255
// bytes at least 100 ms apart, and what the aircraft captured decodes as whole frames with the
// host's independent codec (tools/protocol/apiframe.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../psdk_fixture.h"
#include "data_transmission/test_data_transmission.h"
#include "mcu_manager/mcu_manager.h"

namespace {

// Reads the text two hex digits at a time, so an odd trailing digit is dropped.
std::vector<uint8_t> fromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Gives two lowercase digits per byte, high nibble first, so 0xA3 becomes "a3"; unsigned char
// keeps bytes above 127 from shifting as negative values.
std::string toHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A frame of the DLS link as the codec builds it: command cmd, device type 14, payload of n bytes.
std::vector<uint8_t> dlsFrame(int cmd, size_t n) {
    std::string payload;
    // Payload byte i is i*3 cut to eight bits, so i=100 gives 300-256=44.
    for (size_t i = 0; i < n; ++i) payload += static_cast<char>(i * 3);
    zeltest::ToolResult r =
        zeltest::runTool({"/usr/bin/python3", zeltest::sourceDir() + "/tools/protocol/apiframe.py", "build",
                          "--cmd", std::to_string(cmd), "--device", "14", "--payload", toHex(payload)},
                         true);
    EXPECT_EQ(r.status, 0) << r.out;
    // The tool prints the built frame as hex on its first line; only that line is decoded.
    return fromHex(r.out.substr(0, r.out.find('\n')));
}

}  // namespace

TEST(DlsChannel, FramesLeaveInLegalPiecesAndDecode) {
    psdktest::Aircraft aircraft;
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiTest_DataTransmissionStartService(), DJI_RC_SUCCESS);
    std::vector<uint8_t> big = dlsFrame(0xD4, 560);
    std::vector<uint8_t> small = dlsFrame(0xD0, 1);
    // The 560-byte payload plus the 15 bytes the codec adds around it.
    ASSERT_EQ(big.size(), 575u);
    ASSERT_EQ(sendDlsData(big.data(), static_cast<uint16_t>(big.size())), 0);
    ASSERT_EQ(sendDlsData(small.data(), static_cast<uint16_t>(small.size())), 0);

    std::vector<psdksim::Chunk> sent = psdksim::lowSpeedSent();
    // The 575-byte frame goes as 255, 255 and 65, and the 16-byte frame (one payload byte plus 15)
    // goes alone: a piece never joins the tail of one frame with the next.
    ASSERT_EQ(sent.size(), 4u);
    std::vector<size_t> sizes;
    for (const psdksim::Chunk &c : sent) sizes.push_back(c.bytes.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{255, 255, 65, 16}));
    // The 100 ms gap holds in simulated time between every pair of pieces, across frames too.
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].simUs - sent[i - 1].simUs, 100000u) << i;
    for (const psdksim::JournalEntry &e : psdksim::journal("DjiLowSpeedDataChannel_SendData")) {
        EXPECT_EQ(e.result, 0u);
        EXPECT_NE(e.args.find("\"channelAddress\":4"), std::string::npos);
    }

    std::string csv = zeltest::readFile(aircraft.out("lowspeed_tx.csv"));
    // The last column counts the bytes sent before the piece: 0 for the first, 575 (255+255+65)
    // for the fourth.
    EXPECT_NE(csv.find(",255,0\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",16,575\n"), std::string::npos) << csv;
    zeltest::ToolResult decoded =
        zeltest::runTool({"/usr/bin/python3", zeltest::sourceDir() + "/tools/protocol/apiframe.py", "parse",
                          "--stats", toHex(zeltest::readFile(aircraft.out("lowspeed_tx.bin")))},
                         true);
    ASSERT_EQ(decoded.status, 0) << decoded.out;
    // 212 and 208 are 0xD4 and 0xD0; "pending": 0 means no partial frame was left over in the
    // capture.
    EXPECT_NE(decoded.out.find("\"cmd\": 212"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("\"cmd\": 208"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("\"frames\": 2"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("\"pending\": 0"), std::string::npos) << decoded.out;
}

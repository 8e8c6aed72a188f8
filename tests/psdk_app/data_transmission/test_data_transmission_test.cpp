// The drone's data channel: when it becomes ready, the hooks the DLS link sends through, and the
// bytes that arrive from the light sensor.
#include "data_transmission/test_data_transmission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "../psdk_fixture.h"
#include "mcu_manager/mcu_manager.h"
#include "mcu_manager/peripheral_cache.h"

namespace {

// One row of the start-up table: the simulated mount position, an optional failure rule to arm,
// and the return code, ready value and bandwidth split the start service must leave behind.
struct StartCase {
    const char *name;
    int mountPosition;
    const char *rule;  // a failure rule, or nullptr
    T_DjiReturnCode result;
    // Expected getPsdkDataTransmitReady value: 1 once the channel was declared ready, otherwise
    // the -1 the test stores before each start.
    int ready;
    bool dataSplit;  // the 30/60/10 split was set
};

// Ports 1 to 3 become ready and get the split; positions 4 and 0 still return success but stay at
// -1 with no split; an armed failure returns the row's code.
const StartCase kStartCases[] = {
    {"payload port 1", 1, nullptr, DJI_RC_SUCCESS, 1, true},
    {"payload port 2", 2, nullptr, DJI_RC_SUCCESS, 1, true},
    {"payload port 3", 3, nullptr, DJI_RC_SUCCESS, 1, true},
    {"extension port", 4, nullptr, DJI_RC_SUCCESS, -1, false},
    {"unknown position", 0, nullptr, DJI_RC_SUCCESS, -1, false},
    {"channel init fails", 1, "fail DjiLowSpeedDataChannel_Init 236", DJI_RC_UNKNOWN, -1, false},
    {"aircraft information fails", 1, "fail DjiAircraftInfo_GetBaseInfo 228", DJI_RC_SYSTEM_ERROR, -1, false},
    {"registration fails", 2, "fail DjiLowSpeedDataChannel_RegRecvDataCallback 227", DJI_RC_UNKNOWN, -1,
     false},
    // The split comes after the channel was declared ready.
    {"split fails", 3, "fail DjiHighSpeedDataChannel_SetBandwidthProportion 255", DJI_RC_UNKNOWN, 1, false},
};

// An empty optional, meaning no split was ever set, gives false; so does any split other than
// exactly 30 data, 60 video, 10 download.
bool isDataSplit(const std::optional<T_DjiDataChannelBandwidthProportionOfHighspeedChannel> &s) {
    return s && s->dataStream == 30 && s->videoStream == 60 && s->downloadStream == 10;
}

}  // namespace

TEST(DataTransmissionStart, ReadyOnlyOnPayloadPortsAndAfterEveryStep) {
    for (const StartCase &c : kStartCases) {
        SCOPED_TRACE(c.name);
        psdktest::Aircraft aircraft([&](psdksim::Config &cfg) { cfg.mountPosition = c.mountPosition; });
        ASSERT_EQ(aircraft.startQuiet(), 0);
        // The flag is a global that outlives each row's aircraft, so it is cleared here to make -1
        // mean that this start never declared it.
        psdkDataTransmitReady = -1;
        if (c.rule) {
            // Armed only after the aircraft is up, so the failure falls on the start service
            // called below.
            ASSERT_EQ(psdksim::action(c.rule), "ok");
        }
        EXPECT_EQ(DjiTest_DataTransmissionStartService(), c.result);
        EXPECT_EQ(getPsdkDataTransmitReady(), c.ready);
        EXPECT_EQ(isDataSplit(psdksim::bandwidthSplit()), c.dataSplit);
        const DlsChannelHooks *hooks = getDlsChannelHooks();
        ASSERT_NE(hooks, nullptr);
        // The hooks' own ready check must agree in sign with the flag.
        EXPECT_EQ(hooks->ready() > 0, c.ready > 0);
    }
}

// What the light sensor sends through the drone reaches the DLS link's pipe unchanged, whatever
// blocks the channel delivers it in.
TEST(DataTransmission, ArrivingBytesGoIntoTheDlsPipe) {
    // Blocks of 100 bytes make the 300-byte frame arrive as three deliveries, which the block
    // count below checks.
    psdktest::Aircraft aircraft([](psdksim::Config &cfg) { cfg.lowSpeedBlockSize = 100; });
    int fds[2];
    // Non-blocking, so the polled read returns at once when nothing has arrived instead of
    // stalling waitFor.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    mcuCmdPipeFd[0] = fds[0];
    mcuCmdPipeFd[1] = fds[1];
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiTest_DataTransmissionStartService(), DJI_RC_SUCCESS);
    std::vector<uint8_t> frame(300);
    // i * 7 wraps modulo 256, and 7 is odd, so the first 256 bytes all differ; a lost or reordered
    // block changes the comparison.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    psdksim::injectLowSpeed(frame);
    std::vector<uint8_t> got;
    EXPECT_TRUE(zeltest::waitFor([&] {
        uint8_t buf[512];
        ssize_t n = read(fds[0], buf, sizeof buf);
        // A read may return only part of the data; pieces are appended until all 300 bytes are in.
        if (n > 0) got.insert(got.end(), buf, buf + n);
        return got.size() >= frame.size();
    }));
    EXPECT_EQ(got, frame);
    EXPECT_TRUE(zeltest::waitFor([] { return psdksim::lowSpeedDelivered().size() == 3; })) << "blocks of 100";
    for (const psdksim::JournalEntry &e : psdksim::journal("LowSpeedRecvCallback")) EXPECT_EQ(e.result, 0u);
    // The globals are set back to 0 before closing, so nothing later writes to a closed
    // descriptor.
    mcuCmdPipeFd[0] = mcuCmdPipeFd[1] = 0;
    close(fds[0]);
    close(fds[1]);
}

TEST(DataTransmission, ExtensionPortMountNeverReceivesNorSends) {
    psdktest::Aircraft aircraft([](psdksim::Config &cfg) { cfg.mountPosition = 4; });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    // Cleared so the channel begins this test not ready, as the extension-port start leaves it.
    psdkDataTransmitReady = -1;
    ASSERT_EQ(DjiTest_DataTransmissionStartService(), DJI_RC_SUCCESS);
    psdksim::injectLowSpeed(std::vector<uint8_t>{0xAA, 1, 2});
    // On this mount the three injected bytes are counted as dropped, none delivered.
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::lowSpeedDropped() == 3; }));
    EXPECT_TRUE(psdksim::lowSpeedDelivered().empty());
    // The DLS link refuses at once and nothing leaves.
    uint8_t frame[20] = {0xAA};
    EXPECT_EQ(sendDlsData(frame, sizeof frame), -1);
    EXPECT_TRUE(psdksim::lowSpeedSent().empty());
}

TEST(DataTransmission, SendHookPutsOnePieceOnTheExtensionPort) {
    psdktest::Aircraft aircraft;
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiTest_DataTransmissionStartService(), DJI_RC_SUCCESS);
    const DlsChannelHooks *hooks = getDlsChannelHooks();
    // A 255-byte piece is sent; a 256-byte one is refused with -1 and never reaches the channel,
    // so exactly one send is recorded.
    std::vector<uint8_t> piece(255, 0x5A);
    EXPECT_EQ(hooks->send(piece.data(), 255), 0);
    std::vector<uint8_t> tooLong(256, 0x5A);
    EXPECT_EQ(hooks->send(tooLong.data(), 256), -1);
    ASSERT_EQ(psdksim::lowSpeedSent().size(), 1u);
    EXPECT_EQ(psdksim::lowSpeedSent()[0].bytes, piece);
    // The journal holds the call's arguments as JSON; this checks the piece went to channel
    // address 4.
    EXPECT_NE(psdksim::journal("DjiLowSpeedDataChannel_SendData").back().args.find("\"channelAddress\":4"),
              std::string::npos);
    EXPECT_EQ(ReceiveDataFromMobile(piece.data(), 1), DJI_RC_SUCCESS);
}

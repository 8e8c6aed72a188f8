// The DLS link's transport: frames leaving through the data channel in timed pieces, and a running
// link (started once in this process, as main does) whose command thread beats and parses what the
// pipe brings.
#include "mcu_manager/mcu_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "data_channel.h"
#include "mcu_link_fixture.h"
#include "mcu_manager/peripheral_cache.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"

using namespace mcutest;
using zeltest::DataChannelStandIn;

namespace {

const DlsChannelHooks kHooks = {DataChannelStandIn::ready, DataChannelStandIn::send};

std::vector<size_t> sizes(const std::vector<DataChannelStandIn::Piece> &pieces) {
    std::vector<size_t> out;
    for (const auto &p : pieces) out.push_back(p.bytes.size());
    return out;
}

class ScaledClock {
public:
    explicit ScaledClock(double scale) { zelSetTimeScale(scale); }
    ~ScaledClock() { zelSetTimeScale(1); }
};

TEST(DlsSend, FramesLeaveInPiecesOfAtMost255BytesAHundredMillisecondsApart) {
    struct Case {
        uint16_t len;
        std::vector<size_t> pieces;
    };
    ScaledClock fast(5);
    DataChannelStandIn channel;
    setDlsChannelHooks(&kHooks);
    channel.setReady(true);
    std::vector<uint8_t> frame(600);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    for (const Case &c : {Case{300, {255, 45}}, Case{255, {255}}, Case{510, {255, 255}}, Case{1, {1}}, Case{0, {}}}) {
        SCOPED_TRACE(c.len);
        channel.clearPieces();
        const uint64_t start = zelClockUs();
        EXPECT_EQ(sendDlsData(frame.data(), c.len), 0);
        const uint64_t took = zelClockUs() - start;
        const auto pieces = channel.pieces();
        EXPECT_EQ(sizes(pieces), c.pieces);
        // Each piece is followed by 100 ms, the last one included.
        EXPECT_GE(took, 100000 * c.pieces.size());
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(pieces[i].clockUs - pieces[i - 1].clockUs, 100000u);
            }
            joined.insert(joined.end(), pieces[i].bytes.begin(), pieces[i].bytes.end());
        }
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), frame.begin()));
    }
    setDlsChannelHooks(nullptr);
}

TEST(DlsSend, NothingLeavesWhileTheChannelIsNotReady) {
    uint8_t frame[300] = {};
    EXPECT_EQ(sendDlsData(frame, sizeof frame), -1);  // no hooks registered
    DataChannelStandIn channel;
    setDlsChannelHooks(&kHooks);
    const uint64_t start = zelClockUs();
    EXPECT_EQ(sendDlsData(frame, sizeof frame), -1);
    EXPECT_LT(zelClockUs() - start, 100000u);  // dropped at once, without the pieces' pauses
    EXPECT_TRUE(channel.pieces().empty());
    setDlsChannelHooks(nullptr);
}

TEST(DlsSend, FramesFromTwoThreadsStayWhole) {
    ScaledClock fast(10);
    DataChannelStandIn channel;
    setDlsChannelHooks(&kHooks);
    channel.setReady(true);
    std::vector<uint8_t> a(300, 0xAA), b(300, 0xBB);
    std::thread ta([&] {
        for (int i = 0; i < 3; ++i) sendDlsData(a.data(), 300);
    });
    std::thread tb([&] {
        for (int i = 0; i < 3; ++i) sendDlsData(b.data(), 300);
    });
    ta.join();
    tb.join();
    const auto pieces = channel.pieces();
    ASSERT_EQ(pieces.size(), 12u);
    for (size_t i = 0; i < pieces.size(); i += 2) {
        EXPECT_EQ(pieces[i].bytes.size(), 255u);
        EXPECT_EQ(pieces[i].bytes[0], pieces[i + 1].bytes[0]) << "frame " << i / 2 << " was split";
    }
    setDlsChannelHooks(nullptr);
}

// The link of this process: started once and running until the process ends, as on the board.
struct RunningLink {
    zeltest::ScopedRoot *root = new zeltest::ScopedRoot;
    zeltest::ScaledSettings *settings = new zeltest::ScaledSettings(vex2207Settings, 8);
    DataChannelStandIn *channel = new DataChannelStandIn;
    mcuDeviceInfo info{"/dev/ttyS0", nullptr, CAMERA, loadMcuProtocolFunction};
    uint64_t startedUs = 0;
    std::string startOutput;

    RunningLink() {
        // The heartbeat's times are checked against the programs' clock at its own speed: a faster
        // clock would turn a busy host's scheduling delays into whole beats.
        zelSetTimeScale(1);
        config.usePsdk = 1;
        clearMcuState();
        EXPECT_EQ(memp_init(), 0);
        setDlsChannelHooks(&kHooks);
        channel->setReady(true);
        zeltest::CaptureStdout out;
        startedUs = zelClockUs();
        EXPECT_EQ(startDlsCommServer(&info), 0);
        // No serial port under this root: only the data channel feeds the pipe.
        zeltest::waitFor([&] { return out.text().find("dls uart init error! \r") != std::string::npos; });
        startOutput = out.text();
    }
};

RunningLink *started = nullptr;

RunningLink &runningLink() {
    if (started == nullptr) started = new RunningLink;
    return *started;
}

// The link's threads never end; the root goes at the end of the run.
struct RemoveRoot : ::testing::Environment {
    void TearDown() override {
        if (started != nullptr) delete started->root;
    }
};
const auto *const removeRoot = ::testing::AddGlobalTestEnvironment(new RemoveRoot);

std::vector<uint64_t> heartbeatTimes(const DataChannelStandIn &channel) {
    std::vector<uint64_t> out;
    for (const auto &p : channel.pieces())
        if (p.bytes.size() == 16 && p.bytes[6] == 0xD0 && p.bytes[11] == 0x01) out.push_back(p.clockUs);
    return out;
}

TEST(DlsLinkRunning, HeartbeatOneSecondAfterStartThenEveryOneAndAHalf) {
    RunningLink &link = runningLink();
    EXPECT_NE(link.startOutput.find("dls uart init error!"), std::string::npos);
    ASSERT_TRUE(zeltest::waitFor([&] { return heartbeatTimes(*link.channel).size() >= 3; },
                                 std::chrono::seconds(30)));
    const std::vector<uint64_t> t = heartbeatTimes(*link.channel);
    EXPECT_GE(t[0] - link.startedUs, 1000000u);
    EXPECT_LT(t[0] - link.startedUs, 1500000u);
    for (size_t i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i] - t[i - 1], 1500000u);
        EXPECT_LT(t[i] - t[i - 1], 3000000u);
    }
    // The heartbeat is an answer frame of this camera.
    const auto first = link.channel->pieces().front().bytes;
    EXPECT_EQ(first[4], 0x03);
    EXPECT_EQ(first[5], CAMERA);
}

TEST(DlsLinkRunning, BytesInThePipeReachTheHandlers) {
    runningLink();
    // A heartbeat answer arriving in two blocks, as the data channel may deliver it.
    Bytes answer = apitest::makeFrame(0xD0, {0x11}, 1, DLS, 0x03);
    sendMcuCmdMsgToPipe(answer.data(), 5);
    sendMcuCmdMsgToPipe(answer.data() + 5, static_cast<uint16_t>(answer.size() - 5));
    EXPECT_TRUE(zeltest::waitFor([] { return getDlsStatus() == 0x11; }));
    EXPECT_EQ(dlsConnectStatus.load(), 255);
}

}  // namespace

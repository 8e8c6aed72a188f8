// Both links of the multispectral camera against the simulated coprocessor and DLS on their
// pseudo-terminals ("/dev/ttyAMA3", "/dev/ttyAMA2"), started once in this process as main does: the
// frames the simulated devices decode (heartbeats, subscriptions, requests), the subscriptions that
// fail against silent devices, and requests answered once they speak.
#include <gtest/gtest.h>

#include <string>

#include "Mcu/mcu_function.h"
#include "Mcu/mcu_manager.h"
#include "mcu_link_fixture.h"
#include "mcu_sim.h"
#include "run_session.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"

using namespace tkmcu;
using zeltest::JournalEntry;

namespace {

// Both devices silent at first: they decode what arrives and answer nothing.
constexpr char kSettings[] = R"({"devices": [
    {"name": "co", "port": "/dev/ttyAMA3", "deviceType": 11, "silent": true},
    {"name": "dls", "port": "/dev/ttyAMA2", "deviceType": 12, "silent": true, "sn": "ZDLS2401A17",
     "version": [1, 2, 3]}]})";

struct Session {
    zeltest::ScopedRoot *root = new zeltest::ScopedRoot;
    zeltest::ScaledSettings *settings = new zeltest::ScaledSettings(tk820Settings, 16);
    zeltest::McuSim *sim = new zeltest::McuSim(root->path());
    std::string startOutput;

    Session() {
        clearMcuState();
        EXPECT_EQ(memp_init(), 0);
        sim->writeSettings(kSettings);
        EXPECT_TRUE(sim->start());
        zeltest::CaptureStdout out;
        startMcuCommServer();
        startOutput = out.text();
    }
};

Session &session() { return zeltest::RunSession<Session>::get(); }

std::vector<JournalEntry> framesTo(const std::string &device, const std::string &cmd = "") {
    std::vector<JournalEntry> out;
    for (const JournalEntry &e : session().sim->events("frame", device))
        if (cmd.empty() || e["cmd"] == cmd) out.push_back(e);
    return out;
}

TEST(Tk820McuLink, SilentDevicesFailTheSubscriptionsAndHearHeartbeats) {
    Session &s = session();
    EXPECT_NE(s.startOutput.find("coprocessor subscription failed\n"), std::string::npos) << s.startOutput;
    EXPECT_NE(s.startOutput.find("dls subscription failed\n"), std::string::npos) << s.startOutput;
    // The coprocessor's subscription went out before the DLS's, each once with the byte 1.
    const auto co = framesTo("co", "231"), dls = framesTo("dls", "230");
    ASSERT_EQ(co.size(), 1u);
    ASSERT_EQ(dls.size(), 1u);
    EXPECT_EQ(co[0]["payload"], "01");
    EXPECT_EQ(dls[0]["payload"], "01");
    EXPECT_EQ(co[0]["frameType"], "0");
    EXPECT_EQ(co[0]["deviceType"], "4");

    // Heartbeats on both links: code 0 with {1, 0, 0, 0, 0} as answer frames of device type 4; the idle
    // DLS link beats twice as often as the coprocessor's.
    ASSERT_TRUE(zeltest::waitFor([] { return framesTo("co", "0").size() >= 3; }));
    const auto coBeats = framesTo("co", "0"), dlsBeats = framesTo("dls", "0");
    for (const auto *beats : {&coBeats, &dlsBeats})
        for (const JournalEntry &e : *beats) {
            EXPECT_EQ(e["payload"], "0100000000");
            EXPECT_EQ(e["frameType"], "1");
            EXPECT_EQ(e["deviceType"], "4");
        }
    EXPECT_GT(dlsBeats.size(), coBeats.size());
    EXPECT_EQ(getCoMcuConnectStatus(), 0);
    // The payload SDK was never started: no aircraft record, so the DLS send port is the serial one.
    EXPECT_EQ(currentAirType.aircraftType, 0);
}

TEST(Tk820McuLink, DevicesThatSpeakAreConnectedAndAnswerRequests) {
    Session &s = session();
    ASSERT_EQ(s.sim->control("silent co off"), "ok");
    ASSERT_EQ(s.sim->control("silent dls off"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return getCoMcuConnectStatus() == 255 && dlsConnectStatus.load() == 255; }));
    EXPECT_EQ(setSyncSignalType(2, 1.5f), 0);
    const auto sync = framesTo("co", "227");
    ASSERT_FALSE(sync.empty());
    EXPECT_EQ(sync.back()["payload"], "020000c03f");
    EXPECT_EQ(sync.back()["frameType"], "0");
    EXPECT_EQ(coInfoSubscription(1), 0);
    EXPECT_EQ(dlsInfoSubscription(1), 0);

    // The LED word reaches both devices.
    setLedMode(0x0800);
    ASSERT_TRUE(zeltest::waitFor([&] {
        return !s.sim->events("led", "co").empty() && !s.sim->events("led", "dls").empty();
    }));
    EXPECT_EQ(s.sim->events("led", "co").back()["state"], "2048");
    EXPECT_EQ(s.sim->events("led", "dls").back()["state"], "2048");

    uint8_t ver[8], sn[12];
    EXPECT_EQ(getDlsVerSn(1, ver, sn), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(sn), "ZDLS2401A17");
    EXPECT_STREQ(reinterpret_cast<char *>(ver), "V1.2.3");
    EXPECT_EQ(getMcuUartOpenStatus(), 1);

    // The DLS answers every heartbeat, and each answer wakes the link: still about two a second. The
    // clock's readings enclose the two counts, so that the beats counted fall inside the window.
    const uint64_t t0 = zelClockMs();
    const size_t dlsBefore = framesTo("dls", "0").size(), coBefore = framesTo("co", "0").size();
    ASSERT_TRUE(zeltest::waitFor([&] { return framesTo("co", "0").size() >= coBefore + 2; }));
    const size_t dlsBeats = framesTo("dls", "0").size() - dlsBefore;
    const uint64_t windowMs = zelClockMs() - t0;
    EXPECT_LE(dlsBeats, windowMs / 500 + 2) << windowMs << " ms";
    EXPECT_GE(dlsBeats, 1u);
}

}  // namespace

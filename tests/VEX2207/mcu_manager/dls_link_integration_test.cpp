// A session against the simulated DLS: its reports arrive on the serial port (a pseudo-terminal at
// "/dev/ttyS0"), and the camera's requests and their answers travel through the data-channel
// stand-in, whose far end the same simulated DLS holds. The link is started once in this process,
// as main does, with the drone layer on (usePsdk), so attitude and position are not taken from it.
#include <gtest/gtest.h>

#include <cstring>

#include "answered_request.h"
#include "data_channel.h"
#include "mcu_function/mcu_function.h"
#include "mcu_link_fixture.h"
#include "mcu_manager/mcu_manager.h"
#include "mcu_sim.h"
#include "run_session.h"
#include "status_monitor/status_monitor.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"

using namespace mcutest;
using zeltest::DataChannelStandIn;

namespace {

const DlsChannelHooks kHooks = {DataChannelStandIn::ready, DataChannelStandIn::send};

constexpr char kSettings[] = R"({"devices": [{
    "name": "dls", "port": "/dev/ttyS0", "channel": "/sim/psdk/lowspeed_ext", "reportOn": "port",
    "deviceType": 12, "sn": "DLSSIM00042", "version": [2, 3, 4], "status": 5,
    "reports": {"baro": {"periodMs": 150, "pressure": 95000.0, "reference": 101325.0, "temperature": 21.5},
                "attitude": {"periodMs": 200, "roll": 11.0}, "gps": {"periodMs": 200}}}]})";

// The simulated camera and its DLS link; they live until the process ends.
struct Session {
    zeltest::ScopedRoot *root = new zeltest::ScopedRoot;
    zeltest::ScaledSettings *settings = new zeltest::ScaledSettings(vex2207Settings, 16);
    zeltest::McuSim *sim = new zeltest::McuSim(root->path());
    DataChannelStandIn *channel = new DataChannelStandIn;
    mcuDeviceInfo info{"/dev/ttyS0", nullptr, CAMERA, loadMcuProtocolFunction};

    Session() {
        zelSetTimeScale(2);
        config.usePsdk = 1;
        clearMcuState();
        EXPECT_EQ(memp_init(), 0);
        EXPECT_TRUE(channel->openFarEnd(root->path(), [](uint8_t *data, uint16_t len) { sendMcuCmdMsgToPipe(data, len); }));
        channel->setReady(true);
        setDlsChannelHooks(&kHooks);
        sim->writeSettings(kSettings);
        EXPECT_TRUE(sim->start());
        EXPECT_TRUE(zeltest::waitFor([&] { return !sim->events("channel", "dls").empty(); }));
        startMcuCommServer(&info);
    }

    // Asks the simulated DLS for a report now, with the given fields.
    void report(const std::string &kind, const std::string &fields) const {
        EXPECT_EQ(sim->control("set dls " + kind + " " + fields), "ok");
        EXPECT_EQ(sim->control("report dls " + kind), "ok");
    }
};

Session &session() { return zeltest::RunSession<Session>::get(); }

template <typename T>
T cached(T m_dls_info::*field) {
    TiffScope cache;
    return peripheralCache.tiff_dls.*field;
}

float irradianceBand(int i) {
    TiffScope cache;
    return peripheralCache.tiff_dls.dls_irradiance[i];
}

TEST(DlsSession, FillsSerialBarometerIrradianceAndExposure) {
    Session &s = session();
    ASSERT_TRUE(zeltest::waitFor([] { return dlsConnectStatus.load() == 255; }, std::chrono::seconds(10)));
    EXPECT_EQ(getDlsStatus(), 5);

    uint8_t ver[8] = {}, sn[12] = {};
    ASSERT_EQ(answeredByDls(*s.sim, API_CMD_GET_MCU_SN, MCU_GET_SN, [&] { return getDlsVerSn(1, ver, sn); }), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sn)), "DLSSIM00042");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ver)), "V2.3.4");

    ASSERT_TRUE(zeltest::waitFor([] { return cached(&m_dls_info::mcu_baro).imu_pa == 95000.0f; }));
    EXPECT_EQ(cached(&m_dls_info::mcu_baro).temperature, 21.5f);
    EXPECT_GT(cached(&m_dls_info::mcu_baro).bara_altitude, 0.0f);

    s.report("irradiance", R"({"exptime": 100, "bands": 0.75})");
    ASSERT_TRUE(zeltest::waitFor([] { return irradianceBand(134) == 0.75f; }));
    EXPECT_EQ(irradianceBand(0), 0.75f);
    EXPECT_FLOAT_EQ(cached(&m_dls_info::dlsExposureTime), 17.412f);

    s.report("exposure", R"({"exposureTime": 8.5, "gain": 3})");
    ASSERT_TRUE(zeltest::waitFor([] { return cached(&m_dls_info::dlsGain) == 3.0f; }));
    EXPECT_EQ(cached(&m_dls_info::dlsExposureTime), 8.5f);

    // Attitude and position reports reach the camera but are the drone's to write: once a barometer
    // report sent after some of them has been taken, they have been passed over.
    ASSERT_TRUE(zeltest::waitFor([&] {
        int n = 0;
        for (const auto &e : s.sim->events("sent", "dls")) n += e["cmd"] == "211" || e["cmd"] == "213";
        return n >= 4;
    }));
    s.report("baro", R"({"temperature": 22.5})");
    ASSERT_TRUE(zeltest::waitFor([] { return cached(&m_dls_info::mcu_baro).temperature == 22.5f; }));
    EXPECT_EQ(cached(&m_dls_info::mcu_imu).imu_roll, 0.0f);
    EXPECT_EQ(cached(&m_dls_info::dls_gps).gps_longitude, 0);
}

TEST(DlsSession, RequestsAndTheLedWordTravelTheDataChannel) {
    Session &s = session();
    EXPECT_EQ(setLedMode(0x0110, DLS_LED_MODE), 0);
    ASSERT_TRUE(zeltest::waitFor([&] {
        for (const auto &e : s.sim->events("led", "dls"))
            if (e["state"] == "272") return true;
        return false;
    }));
    EXPECT_EQ(answeredByDls(*s.sim, API_CMD_SET_DLS_SUBSCRIPTION, MCU_DLS_SUBSCRIPTION,
                            [] { return dlsInfoSubscription(1); }),
              0);
    for (const auto &e : s.sim->events("frame", "dls")) EXPECT_EQ(e["link"], "channel") << e["cmd"];
    for (const auto &p : s.channel->pieces()) EXPECT_LE(p.bytes.size(), 255u);
    // The coprocessor's link is not open in this program.
    EXPECT_EQ(setSyncSignalType(1, 1.0f), -1);
}

TEST(DlsSession, ShortAnswerIsLoggedAndChangesNothing) {
    Session &s = session();
    s.report("irradiance", R"({"bands": 0.25})");
    ASSERT_TRUE(zeltest::waitFor([] { return irradianceBand(7) == 0.25f; }));
    ASSERT_EQ(s.sim->control("short dls 0xd4 1"), "ok");
    zeltest::CaptureStdout out;
    s.report("irradiance", R"({"bands": 0.5})");
    EXPECT_TRUE(zeltest::waitFor(
        [&] { return out.text().find("MCU: Irradiance data length error") != std::string::npos; }));
    EXPECT_EQ(irradianceBand(7), 0.25f);
    ASSERT_EQ(s.sim->control("short dls 0xd4 off"), "ok");
}

TEST(DlsSession, SilentDlsDecaysAndKeepsItsSerialWithTheDroneLayer) {
    Session &s = session();
    ASSERT_EQ(answeredByDls(*s.sim, API_CMD_GET_MCU_SN, MCU_GET_SN, [] { return getDlsVerSn(1, nullptr, nullptr); }),
              0);
    ASSERT_EQ(s.sim->control("silent dls on"), "ok");
    // Once a heartbeat has gone unanswered, nothing refreshes the counter.
    ASSERT_TRUE(zeltest::waitFor(
        [&] {
            for (const auto &e : s.sim->events("drop", "dls"))
                if (e["reason"] == "silent" && e["cmd"] == "208") return true;
            return false;
        },
        std::chrono::seconds(10)));
    dlsConnectStatus.store(255);
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) seen.push_back(getDLSConnectStatus());
    EXPECT_EQ(seen, (std::vector<int>{255, 31, 3, 0}));
    uint8_t sn[12];
    getDlsVerSn(0, nullptr, sn);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sn)), "DLSSIM00042");
    // A request to a silent DLS times out.
    EXPECT_EQ(dlsInfoSubscription(1), -1);

    ASSERT_EQ(s.sim->control("silent dls off"), "ok");
    EXPECT_TRUE(zeltest::waitFor([] { return dlsConnectStatus.load() == 255; }, std::chrono::seconds(10)));
}

TEST(DlsSession, NothingLeavesWhileTheDataChannelIsNotReady) {
    Session &s = session();
    s.channel->setReady(false);
    const size_t before = s.channel->pieces().size();
    EXPECT_EQ(dlsInfoSubscription(1), -1);
    EXPECT_EQ(setLedMode(0x0100, DLS_LED_MODE), 0);  // sent into a channel that drops it
    EXPECT_EQ(s.channel->pieces().size(), before);
    s.channel->setReady(true);
}

}  // namespace

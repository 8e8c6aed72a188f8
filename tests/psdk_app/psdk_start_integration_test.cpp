// The payload layer started as main starts it, on a simulated camera root with the command server
// running: the network through the command server, the services on the default aircraft (M300 RTK,
// XPort, payload port 1), flight telemetry in the peripheral cache, the DLS link talking to the
// simulated DLS through the drone's data channel, the pilot-app widgets and their floating window,
// and the payload layer's tasks on the programs' clock. The start leaves tasks running for good, so
// this file is one process and one flight, its tests in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../VEX2207/mcu_manager/answered_request.h"
#include "api_protocol/api_types.h"
#include "camera_profile/config.h"
#include "camera_root.h"
#include "command_server.h"
#include "data_transmission/test_data_transmission.h"
#include "fc_subscription/test_fc_subscription.h"
#include "mcu_function/mcu_function.h"
#include "mcu_manager/mcu_manager.h"
#include "mcu_manager/mcu_protocol.h"
#include "mcu_manager/peripheral_cache.h"
#include "mcu_sim.h"
#include "psdk_fixture.h"
#include "psdk_sim.h"
#include "psdk_synthesis.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

namespace {

class PsdkStart : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new zeltest::ScopedRoot;
        ASSERT_EQ(zeltest::buildCameraRoot(root->path(), "VEX2207").status, 0);
        server = new zeltest::CommandServer(root->path());
        ASSERT_TRUE(server->start());
        zelExecInit();
        memcpy(cameraProductInfo.productID, "VEXSIM0001\0", sizeof cameraProductInfo.productID);
        zeltest::CaptureStdout out;
        result = psdkInit();
        printed = out.text();
    }
    static void TearDownTestSuite() {
        // The payload layer's tasks keep running until the process ends; only the stand-ins go.
        delete dls;
        delete server;
    }
    static inline zeltest::ScopedRoot *root = nullptr;
    static inline zeltest::CommandServer *server = nullptr;
    static inline zeltest::McuSim *dls = nullptr;
    static inline int result = -1;
    static inline std::string printed;
};

}  // namespace

TEST_F(PsdkStart, StartsEveryServiceThereIs) {
    EXPECT_EQ(result, 0);
    EXPECT_NE(printed.find("###start psdk instance init\n"), std::string::npos);
    EXPECT_NE(printed.find("**[psdk-cmd]ifconfig eth0 up**\n"), std::string::npos);
    EXPECT_NE(printed.find("###psdk instance init finish\n"), std::string::npos);
    EXPECT_NE(printed.find("s_aircraftInfoBaseInfo.mountPosition:1\n"), std::string::npos);
    EXPECT_NE(printed.find("###PsdkCore application start finish\n"), std::string::npos);
    EXPECT_EQ(
        server->commandTexts(),
        (std::vector<std::string>{"ifconfig eth0 up", "ifconfig eth0 192.0.2.10 netmask 255.255.255.0"}));
    EXPECT_EQ(psdksim::serialNumber(), "VEXSIM0001");
    EXPECT_EQ(getPsdkDataTransmitReady(), 1);
    // The data channel's 30/60/10 comes first; the start-up's own 20/40/40 stays.
    auto split = psdksim::bandwidthSplit();
    ASSERT_TRUE(split);
    EXPECT_EQ(split->dataStream, 20);
    EXPECT_EQ(split->videoStream, 40);
    EXPECT_EQ(split->downloadStream, 40);

    std::vector<std::pair<int, int>> subscribed;
    for (const psdksim::Subscription &s : psdksim::subscriptions()) {
        EXPECT_TRUE(s.callback) << s.topic;
        subscribed.emplace_back(s.topic, s.hz);
    }
    EXPECT_EQ(
        subscribed,
        (std::vector<std::pair<int, int>>{
            {0, 50}, {4, 10}, {7, 10}, {10, 10}, {12, 10}, {13, 1}, {14, 1}, {15, 5}, {17, 1}, {28, 1}}));
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::callCount("Close") >= 5; }));
    for (const psdksim::Finding &f : psdksim::findings()) ADD_FAILURE() << f.check << ": " << f.detail;
}

// Before take-off (5 s) the built-in survey stands at home, 30 N 120 E, 50 m, heading north, on
// 2024-01-05 from 23:59:50 UTC. Each topic comes at its own rate: every one the test reads is
// awaited, the flight status (1 Hz) among them.
TEST_F(PsdkStart, FlightTelemetryFillsThePeripheralCache) {
    ASSERT_TRUE(zeltest::waitFor([] {
        TiffScope scope;
        const m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
        return g.gps_year != 0 && g.gps_hour != 0 && g.gps_fixType != 0 && g.gps_longitude != 0 &&
               g.gps_altitude != 0 && peripheralCache.tiff_dls.mcu_imu.imu_yaw != 0 &&
               g_status_flight.load() != DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_STOPPED;
    }));
    ASSERT_LT(psdksim::simTimeUs(), 5000000u) << "the test expects the aircraft still on the ground";
    TiffScope scope;
    const m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
    EXPECT_EQ(g.gps_year * 10000 + g.gps_month * 100 + g.gps_day, 20240105);
    EXPECT_EQ(g.gps_hour * 10000 + g.gps_min * 100, 235900);
    EXPECT_NEAR(g.gps_latitude, 300000000, 1);
    EXPECT_NEAR(g.gps_longitude, 1200000000, 1);
    EXPECT_EQ(g.gps_latitude_degree, 29 + (g.gps_latitude >= 300000000));
    EXPECT_EQ(g.gps_altitude, 500);
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.mcu_baro.bara_altitude, 50.0f);
    EXPECT_EQ(g.gps_fixType, 3u);
    EXPECT_EQ(g.gps_hdop, 80);
    EXPECT_EQ(g.gps_pdop, 120);
    EXPECT_EQ(g.gps_sn, 18);
    EXPECT_FLOAT_EQ(g.gps_velocity, 0);
    EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.agl_altitude, 0);
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.mcu_imu.imu_yaw, 360);
    EXPECT_EQ(g_status_flight.load(), DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_ON_GROUND);
}

// The DLS sits on the drone's extension port only: its heartbeat answers and the serial-number
// request cross the data channel both ways, through the aircraft's far end.
TEST_F(PsdkStart, DlsLinkTalksThroughTheDrone) {
    static zeltest::ScaledSettings settings(vex2207Settings, 16);
    ASSERT_EQ(memp_init(), 0);
    config.usePsdk = 1;
    dls = new zeltest::McuSim(root->path());
    dls->writeSettings(R"({"devices": [{"name": "dls", "port": null, "channel": "/sim/psdk/lowspeed_ext",
        "deviceType": 12, "sn": "DLSSIM00042", "version": [2, 3, 4]}]})");
    ASSERT_TRUE(dls->start());
    ASSERT_TRUE(zeltest::waitFor([] { return !dls->events("channel", "dls").empty(); }));
    // No DLS serial port on this camera root: the link hears the DLS through the drone alone.
    static mcuDeviceInfo info{"/dev/ttyS0", nullptr, vex2207::API_HSI, loadMcuProtocolFunction};
    startMcuCommServer(&info);
    ASSERT_TRUE(zeltest::waitFor([] { return dlsConnectStatus.load() == 255; }, std::chrono::seconds(10)));
    uint8_t ver[8] = {}, sn[12] = {};
    ASSERT_EQ(mcutest::answeredByDls(*dls, API_CMD_GET_MCU_SN, MCU_GET_SN, [&] { return getDlsVerSn(1, ver, sn); }),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sn), 11), "DLSSIM00042");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ver)), "V2.3.4");
    EXPECT_FALSE(psdksim::lowSpeedSent().empty());
    EXPECT_FALSE(psdksim::lowSpeedDelivered().empty());
}

// The widgets register with both layouts the camera root lays out; the floating window shows the
// status once a second in the app's language (English here), with the version of the DLS behind
// the drone, and the app reads every widget.
TEST_F(PsdkStart, WidgetsShowTheDlsVersionInTheFloatingWindow) {
    psdksim::WidgetRegistration w = psdksim::widgetRegistration();
    EXPECT_EQ(w.handlers.size(), 17u);
    ASSERT_TRUE(w.layouts[0] && w.layouts[1]);
    EXPECT_EQ(w.layouts[1]->size(), 17u);
    ASSERT_TRUE(zeltest::waitFor([] {
        std::optional<std::string> text = psdksim::floatingText();
        return text && text->find("DIS Version: V2.3.4\n") != std::string::npos;
    }));
    EXPECT_EQ(psdksim::floatingText()->rfind("Camera Status: ", 0), 0u);
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::widgetValue(16).has_value(); }));
    for (uint32_t i = 0; i < 16; ++i) EXPECT_TRUE(psdksim::widgetValue(i)) << i;
}

// On the M300 RTK the camera asks once a second about the payloads on the other two ports; both are
// empty here, which is no error.
TEST_F(PsdkStart, PayloadCollaborationAsksAboutTheOtherPorts) {
    const char *op = "DjiPayloadCamera_GetCameraTypeOfPayload";
    ASSERT_TRUE(zeltest::waitFor([&] { return psdksim::callCount(op) >= 2; }));
    std::vector<psdksim::JournalEntry> asked = psdksim::journal(op);
    EXPECT_NE(asked[0].args.find("\"position\":2"), std::string::npos);
    EXPECT_NE(asked[1].args.find("\"position\":3"), std::string::npos);
    for (const psdksim::JournalEntry &e : asked) EXPECT_EQ(e.result, DJI_RC_NONSUPPORT);
    for (const psdksim::LogLine &l : psdksim::logLines()) {
        if (l.text.find("[UserPayloadCollaboration_Task:") != std::string::npos) {
            EXPECT_NE(l.level, DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR) << l.text;
        }
    }
}

// The subscription task reads three topics once a second of the programs' clock.
TEST_F(PsdkStart, TimeScaleTenRunsTheOneSecondTaskTenTimesPerRealSecond) {
    const char *op = "DjiFcSubscription_GetLatestValueOfTopic";
    ASSERT_EQ(zelSetTimeScale(10), 0);
    // The sleep under way when the scale changed still ends on the old scale.
    uint64_t changed = psdksim::callCount(op);
    ASSERT_TRUE(zeltest::waitFor([&] { return psdksim::callCount(op) >= changed + 3; }));
    uint64_t before = psdksim::callCount(op);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    uint64_t cycles = (psdksim::callCount(op) - before) / 3;
    zelSetTimeScale(1);
    EXPECT_GE(cycles, 12u);
    EXPECT_LE(cycles, 24u);
    for (const psdksim::JournalEntry &e : psdksim::journal(op)) EXPECT_EQ(e.result, 0u);
}

// The widget task reads the sensor through the simulated board until the process ends.
int main(int argc, char **argv) {
    psdktest::runAllTestsAndExit(argc, argv);
}

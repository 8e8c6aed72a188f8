// The links against simulated devices in TK820's layouts that report only once subscribed: the reports
// that follow the subscriptions at start and fill the cache, a magnetometer calibration played by the
// DLS as a script, an answer of the wrong length and frames of another device type. Started once in
// this process, as main does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Mcu/mcu_function.h"
#include "Mcu/mcu_manager.h"
#include "mcu_link_fixture.h"
#include "mcu_sim.h"
#include "run_session.h"
#include "thread_apis/memp.h"

using namespace tkmcu;
using zeltest::JournalEntry;

namespace {

constexpr char kSettings[] = R"({"devices": [
    {"name": "co", "port": "/dev/ttyAMA3", "deviceType": 11, "subscription": "0xe7", "long": {"0xe4": 4},
     "asDevice": {"0xd3": 13}, "mag": {"status": 1, "step": 3, "masks": [255, 255, 255]},
     "reports": {"baro": {"periodMs": 100, "pressure": 100000.0}, "attitude": {"periodMs": 100}}},
    {"name": "dls", "port": "/dev/ttyAMA2", "deviceType": 12, "layout": "tk820", "subscription": "0xe6",
     "magScript": [[0, 1, 0, 0, 0], [1, 3, 15, 15, 15], [2, 3, 255, 255, 255]],
     "reports": {"irradiance": {"periodMs": 100, "bands": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                           17, 18]},
                 "gps": {"periodMs": 100, "fixType": 3, "altitude": 1234}}}]})";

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

TEST(Tk820McuReports, ReportsFollowTheSubscriptionsAndFillTheCache) {
    Session &s = session();
    EXPECT_EQ(s.startOutput.find("subscription failed"), std::string::npos) << s.startOutput;
    // Nothing was reported before the device's subscription.
    for (const char *device : {"co", "dls"}) {
        SCOPED_TRACE(device);
        bool subscribed = false;
        for (const JournalEntry &e : s.sim->journal()) {
            if (e["device"] != device) continue;
            if (e["event"] == "subscribed") subscribed = true;
            if (e["event"] == "sent" && e["note"] == "report" && e["cmd"] != "208") {
                EXPECT_TRUE(subscribed) << e["cmd"];
            }
        }
        EXPECT_TRUE(subscribed);
    }
    ASSERT_TRUE(zeltest::waitFor([] {
        TiffScope cache;
        return peripheralCache.tiff_dls.dlsAdaptIrradiance[5] != 0 && peripheralCache.tiff_dls.dls_gps.gps_fixType == 3 &&
               peripheralCache.tiff_comcu.mcu_baro.imu_pa != 0;
    }));
    ASSERT_TRUE(zeltest::waitFor([] { return dlsConnectStatus.load() == 255; }));
    // With the DLS alive and its 3D fix, the next barometer report takes the GPS altitude.
    ASSERT_TRUE(zeltest::waitFor([] {
        TiffScope cache;
        return peripheralCache.tiff_comcu.mcu_baro.bara_altitude == 123.4f;
    }));
    TiffScope cache;
    EXPECT_EQ(peripheralCache.tiff_dls.dls_irradiance[17], 18.0f);
    EXPECT_EQ(peripheralCache.tiff_dls.dlsAdaptIrradiance[0], 9.5f);
    // The coprocessor's attitude came as device type 13 and was dropped.
    EXPECT_EQ(peripheralCache.tiff_comcu.mcu_imu.imu_yaw, 0.0f);
}

TEST(Tk820McuReports, FiveByteTriggerAnswerFailsAfterOneResend) {
    Session &s = session();
    const auto before = s.sim->events("frame", "co").size();
    EXPECT_EQ(setOutTriMode(1, 2.0f), -1);
    // The request and its one resend (which may still be on its way).
    ASSERT_TRUE(zeltest::waitFor([&] {
        int n = 0;
        const auto all = s.sim->events("frame", "co");
        for (size_t i = before; i < all.size(); ++i) n += all[i]["cmd"] == "228";
        return n == 2;
    }));
}

TEST(Tk820McuReports, MagnetometerCalibrationScript) {
    session();
    uint8_t row[8];
    EXPECT_EQ(setIMUMagCalb(1), 0);
    EXPECT_EQ(getIMUMagCalbStatus(row), 0);
    EXPECT_EQ(setIMUMagCalb(0), 0);
    // The coprocessor in progress takes the DLS's state: progress, with the ANDed row 2.
    EXPECT_EQ(getIMUMagCalbStatus(row), 2);
    const uint8_t low4[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(row, low4, 8), 0);
    EXPECT_EQ(setIMUMagCalb(0), 0);
    EXPECT_EQ(getIMUMagCalbStatus(row), 3);
}

}  // namespace

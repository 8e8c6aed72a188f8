// Flight-controller telemetry: each topic's conversion into the peripheral cache, the start-up that
// stops at the first refused subscription, and the flight status the trigger hook reads.
#include "fc_subscription/test_fc_subscription.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../psdk_fixture.h"
#include "camera_emu/test_payload_cam_emu_base.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "share_memory/web_preview.h"

namespace {

// Copies the object's raw bytes, padding included, so a struct can be fed to a callback that takes
// a byte buffer.
template <class T>
std::vector<uint8_t> bytesOf(const T &v) {
    std::vector<uint8_t> b(sizeof(T));
    memcpy(b.data(), &v, sizeof(T));
    return b;
}

// Shorthands for the parts of the peripheral cache that the callbacks fill.
const m_gps_info &gps() {
    return peripheralCache.tiff_dls.dls_gps;
}
const m_imu_info &imu() {
    return peripheralCache.tiff_dls.mcu_imu;
}

// One callback case: the raw payload handed to the callback and a check that reads the cache
// afterwards.
struct Conversion {
    const char *name;
    T_DjiTopicCallback callback;
    std::vector<uint8_t> payload;
    std::function<void()> check;
};

// Threads of this process named like the subscription task.
bool subscriptionTaskRunning() {
    // Each entry under /proc/self/task is a thread of this process; its comm file holds the name,
    // which Linux cuts to 15 characters, so the prefix is matched instead of the full name.
    DIR *d = opendir("/proc/self/task");
    bool found = false;
    for (dirent *e; d && (e = readdir(d));) {
        std::string comm = zeltest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        found = found || comm.rfind("user_subscripti", 0) == 0;
    }
    if (d) closedir(d);
    return found;
}

}  // namespace

// Expected values worked out by hand from the conversions' definitions (57.3 for attitude,
// 57.29577951308232 and truncation towards zero for positions).
TEST(FcSubscriptionConversion, EachTopicLandsInTheCache) {
    // sqrt(0.5) makes {h, 0, 0, ±h} a unit quaternion for a turn of 90 degrees about z.
    const float h = static_cast<float>(std::sqrt(0.5));
    const Conversion cases[] = {
        {"identity quaternion", DjiTest_FcSubscriptionReceiveQuaternionCallback,
         bytesOf(T_DjiFcSubscriptionQuaternion{1, 0, 0, 0}),
         [] {
             // Identity gives roll and pitch 0 but yaw 360: the cases show yaw stored as 360 minus
             // the heading, folded below 360 only when above it (90 rad-degrees x 57.3 = 90.0066
             // gives 269.9934; -90.0066 gives 450.0066 - 360 = 90.0066).
             EXPECT_FLOAT_EQ(imu().imu_roll, 0);
             EXPECT_FLOAT_EQ(imu().imu_pitch, 0);
             EXPECT_FLOAT_EQ(imu().imu_yaw, 360);
         }},
        {"yaw 90", DjiTest_FcSubscriptionReceiveQuaternionCallback,
         bytesOf(T_DjiFcSubscriptionQuaternion{h, 0, 0, h}),
         [] { EXPECT_NEAR(imu().imu_yaw, 269.9934, 0.001); }},
        {"yaw -90", DjiTest_FcSubscriptionReceiveQuaternionCallback,
         bytesOf(T_DjiFcSubscriptionQuaternion{h, 0, 0, -h}),
         [] { EXPECT_NEAR(imu().imu_yaw, 90.0066, 0.001); }},
        // |q| a little above 1 at pitch 90: asin's argument above 1 must not give NaN.
        {"pitch 90, not normalised", DjiTest_FcSubscriptionReceiveQuaternionCallback,
         bytesOf(T_DjiFcSubscriptionQuaternion{0.7075f, 0, 0.7075f, 0}),
         [] { EXPECT_NEAR(imu().imu_pitch, 90.0066, 0.001); }},
        {"velocity", PsdkApp_DataSubscriptionReceiveVelocityCallback,
         bytesOf(T_DjiFcSubscriptionVelocity{{3, 4, -7}, 1}), [] { EXPECT_FLOAT_EQ(gps().gps_velocity, 5); }},
        {"GPS date", PsdkApp_DataSubscriptionReceiveGPSDateCallback, bytesOf(uint32_t{20240105}),
         [] {
             // 20240105 splits as YYYYMMDD into 2024, 1, 5.
             EXPECT_EQ(gps().gps_year, 2024);
             EXPECT_EQ(gps().gps_month, 1);
             EXPECT_EQ(gps().gps_day, 5);
         }},
        {"GPS time", PsdkApp_DataSubscriptionReceiveGPSTimeCallback, bytesOf(uint32_t{235959}),
         [] {
             // 235959 splits as HHMMSS into 23, 59, 59.
             EXPECT_EQ(gps().gps_hour, 23);
             EXPECT_EQ(gps().gps_min, 59);
             EXPECT_EQ(gps().gps_sec, 59);
         }},
        {"GPS details", PsdkApp_DataSubscriptionReceiveGPSDetailsCallback,
         bytesOf(T_DjiFcSubscriptionGpsDetails{80.9f, 120.5f, 3.0f, 0.5f, 0.3f, 0.1f, 18, 6, 24, 7}),
         [] {
             // Dilutions and fix state are truncated towards zero (80.9 to 80, 120.5 to 120, 3.0
             // to 3); the vdop field stays 0 from this record.
             EXPECT_EQ(gps().gps_hdop, 80);
             EXPECT_EQ(gps().gps_pdop, 120);
             EXPECT_EQ(gps().gps_vdop, 0);
             EXPECT_EQ(gps().gps_sn, 18);
             EXPECT_EQ(gps().gps_fixType, 3u);
         }},
        // Values outside the fields' ranges are held to them, not converted with undefined results.
        {"GPS details out of range", PsdkApp_DataSubscriptionReceiveGPSDetailsCallback,
         bytesOf(T_DjiFcSubscriptionGpsDetails{1e9f, -5.0f, 1e10f, 0, 0, 0, 18, 6, 24, 7}),
         [] {
             // Out-of-range values are clamped: 1e9 to 65535, -5 to 0, 1e10 to UINT32_MAX.
             EXPECT_EQ(gps().gps_hdop, 65535);
             EXPECT_EQ(gps().gps_pdop, 0);
             EXPECT_EQ(gps().gps_fixType, UINT32_MAX);
         }},
        {"GPS details not finite", PsdkApp_DataSubscriptionReceiveGPSDetailsCallback,
         bytesOf(T_DjiFcSubscriptionGpsDetails{
             std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
             -std::numeric_limits<float>::infinity(), 0, 0, 0, 18, 6, 24, 7}),
         [] {
             // NaN becomes 0, +infinity the top of the range, -infinity 0.
             EXPECT_EQ(gps().gps_hdop, 0);
             EXPECT_EQ(gps().gps_pdop, 65535);
             EXPECT_EQ(gps().gps_fixType, 0u);
         }},
        {"GPS position", PsdkApp_DataSubscriptionReceiveGpsPositionCallback,
         bytesOf(T_DjiFcSubscriptionGpsPosition{1139580000, 225430000, 123456}),
         [] {
             // Height 123456 gives 1234 after division by 100 and 123.456 after division by 1000.
             EXPECT_EQ(gps().gps_altitude, 1234);
             EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.mcu_baro.bara_altitude, 123.456f);
         }},
        {"longitude 2.0 rad, latitude -0.5 rad", PsdkApp_DataSubscriptionReceiveFusedPositionCallback,
         bytesOf(T_DjiFcSubscriptionPositionFused{2.0, -0.5, 100.0f, 24}),
         [] {
             // 2.0 rad x 57.29577951308232 = 114.59155902616 deg, times 1e7 truncated to
             // 1145915590; 0.59155902616 x 60 = 35.4935416 min, whose fraction x 60 = 29.6124942
             // s, stored x 1e5 as 2961249.
             EXPECT_EQ(gps().gps_longitude, 1145915590);
             EXPECT_EQ(gps().gps_longitude_degree, 114);
             EXPECT_NEAR(gps().gps_longitude_minute, 35.4935416, 1e-6);
             EXPECT_EQ(gps().igps_longitude_minute, 35);
             EXPECT_NEAR(gps().gps_longitude_second, 29.6124942, 1e-6);
             EXPECT_EQ(gps().igps_longitude_second, 2961249);
             // -0.5 rad gives -28.6478897565 deg; truncation towards zero keeps every part
             // negative: -38.8733854 min, -52.4031235 s, -5240312.
             EXPECT_EQ(gps().gps_latitude, -286478897);
             EXPECT_EQ(gps().gps_latitude_degree, -28);
             EXPECT_EQ(gps().igps_latitude_minute, -38);
             EXPECT_NEAR(gps().gps_latitude_second, -52.4031235, 1e-6);
             EXPECT_EQ(gps().igps_latitude_second, -5240312);
         }},
        {"flight status",
         PsdkApp_DataSubscriptionReceiveStatusCallback,
         {2},
         [] { EXPECT_EQ(g_status_flight.load(), DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR); }},
        {"flight status of the wrong size",
         PsdkApp_DataSubscriptionReceiveStatusCallback,
         {1, 0},
         [] { EXPECT_EQ(g_status_flight.load(), DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR); }},
        {"a short velocity record",
         PsdkApp_DataSubscriptionReceiveVelocityCallback,
         {0, 0, 0x40, 0x40},
         [] { EXPECT_FLOAT_EQ(gps().gps_velocity, 5); }},
    };
    // The cases share one cache and run in order, so the wrong-size status and short velocity rely
    // on values left by earlier cases: an undersized payload still returns success but changes
    // nothing.
    for (const Conversion &c : cases) {
        SCOPED_TRACE(c.name);
        T_DjiDataTimestamp stamp{};
        EXPECT_EQ(c.callback(c.payload.data(), static_cast<uint16_t>(c.payload.size()), &stamp),
                  DJI_RC_SUCCESS);
        c.check();
    }
}

// The first fused altitude, 52, becomes the reference and stores 0; 50.5 lies below it and stores
// 0, not -1.5; 60 stores 60 - 52 = 8.
TEST(FcSubscriptionConversion, RelativeAltitudeCountsFromTheFirstFusedAltitude) {
    firstHeightFlag = true;
    const float altitudes[] = {52.0f, 50.5f, 60.0f};
    const float stored[] = {0.0f, 0.0f, 8.0f};
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> b = bytesOf(altitudes[i]);
        PsdkApp_DataSubscriptionReceiveAltitudeFusedCallback(b.data(), 4, nullptr);
        EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.agl_altitude, stored[i]) << altitudes[i];
    }
    EXPECT_FLOAT_EQ(referenceHeight, 52.0f);
}

TEST(FcSubscriptionStart, TheFirstRefusedTopicStopsTheRest) {
    psdktest::Aircraft aircraft;
    ASSERT_EQ(aircraft.startQuiet(), 0);
    // Topic 7 is refused; topics 0 and 4, subscribed before it, succeed and nothing after it is
    // tried, so exactly three calls are journalled.
    ASSERT_EQ(psdksim::action("fail DjiFcSubscription_SubscribeTopic 236 arg 7"), "ok");
    EXPECT_EQ(DjiTest_FcSubscriptionStartService(), DJI_RC_UNKNOWN);
    std::vector<std::string> tried;
    for (const psdksim::JournalEntry &e : psdksim::journal("DjiFcSubscription_SubscribeTopic"))
        tried.push_back(e.args);
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_NE(tried[0].find("\"topic\":0,\"hz\":50,\"callback\":true"), std::string::npos);
    EXPECT_NE(tried[1].find("\"topic\":4,\"hz\":10"), std::string::npos);
    EXPECT_NE(tried[2].find("\"topic\":7,\"hz\":10"), std::string::npos);
    bool logged = false;
    for (const psdksim::LogLine &l : psdksim::logLines())
        logged = logged || l.text.find("Subscribe topic ALTITUDE error.") != std::string::npos;
    EXPECT_TRUE(logged);
    // A failed start must not leave the subscription thread behind.
    EXPECT_FALSE(subscriptionTaskRunning());

    // A failure at initialisation, before any topic, gives the same code and also starts no
    // thread.
    ASSERT_EQ(psdksim::action("fail DjiFcSubscription_Init 255"), "ok");
    EXPECT_EQ(DjiTest_FcSubscriptionStartService(), DJI_RC_UNKNOWN);
    EXPECT_FALSE(subscriptionTaskRunning());
}

TEST(FcSubscriptionSample, SatelliteCountAndShowFlag) {
    uint8_t n = 99;
    // The count starts at 0 with no details received; the 99 shows the call overwrites it.
    EXPECT_EQ(DjiTest_FcSubscriptionGetTotalSatelliteNumber(&n), DJI_RC_SUCCESS);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(DjiTest_FcSubscriptionGetTotalSatelliteNumber(nullptr), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(DjiTest_FcSubscriptionDataShowTrigger(), DJI_RC_SUCCESS);
    EXPECT_EQ(DjiTest_FcSubscriptionDataShowTrigger(), DJI_RC_SUCCESS);
}

// The subscription thread stores the flight status while the trigger hook reads it, with nothing else
// ordering the two (under ThreadSanitizer a plain variable is a reported race). In the air, the hook's
// shot asks for no line; on the ground it does.
TEST(FcSubscriptionStatus, TriggerHookReadsWhatTheCallbackThreadStores) {
    // The first in-air store happens before the thread starts, so every trigger call below sees
    // in-air.
    const uint8_t inAir = DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR;
    ASSERT_EQ(PsdkApp_DataSubscriptionReceiveStatusCallback(&inAir, 1, nullptr), DJI_RC_SUCCESS);
    std::atomic<bool> stop{false};
    std::thread subscription([&] {
        while (!stop.load()) PsdkApp_DataSubscriptionReceiveStatusCallback(&inAir, 1, nullptr);
    });
    setPreviewCaptureFlag(0);
    // Two hundred trigger calls race the storing thread, giving ThreadSanitizer chances to catch
    // an unordered access.
    for (int i = 0; i < 200; ++i) set_psdk_tri_mode(3);
    stop = true;
    subscription.join();
    EXPECT_EQ(getPreviewCaptureFlag(), 0);
    const uint8_t onGround = DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_ON_GROUND;
    ASSERT_EQ(PsdkApp_DataSubscriptionReceiveStatusCallback(&onGround, 1, nullptr), DJI_RC_SUCCESS);
    set_psdk_tri_mode(3);
    EXPECT_EQ(getPreviewCaptureFlag(), 1);
    // Both flags are cleared so later tests begin without a pending preview capture or JPEG save.
    setPreviewCaptureFlag(0);
    isSaveJpegFlag = 0;
}

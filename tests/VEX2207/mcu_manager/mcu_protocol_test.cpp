// The microcontrollers' answers as the link's reader hands them to the program's handler table: what
// each answer stores in the cache and the answer flags, the lengths and sources it is refused for,
// and the link decay that forgets a lost DLS.
#include "mcu_manager/mcu_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mcu_function/mcu_function.h"
#include "mcu_link_fixture.h"

using namespace mcutest;

namespace {

// Payload of n identical bytes; the byte defaults to 1, so a one-byte answer built with it carries
// result 1.
Bytes filled(size_t n, uint8_t v = 1) { return Bytes(n, v); }

bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// Every fixed-length answer: the record that shows it was taken (the answer flag of cmd, or the link
// counter for the heartbeat), its length-error line and its unknown-device line.
struct LengthCase {
    uint8_t cmd;
    uint16_t len;
    // The device whose answers the handler keeps; the test sends the same payload from 0x0D to get
    // the unknown-device line.
    uint8_t device;
    int flag;  // mcuProtocolCmd, or -1 for the heartbeat
    // Matched as a substring of the captured output, so it must be the handler's exact text, even
    // where several commands print the same line.
    const char *lengthLine;
    const char *unknownLine;
};
// Lengths are the exact payload sizes: one byte fewer or more is refused. For 0xD4, 548 = 2 tick
// bytes + 2 single bytes + a 4-byte count + 135 floats of 4 bytes.
constexpr LengthCase kFixedLength[] = {
    {0xC0, 1, DLS, MCU_UPGRADE, "MCU: open upgrade return data length error", "MCU: MCU_UPGRADE, unknown device"},
    {0xD0, 1, DLS, -1, "MCU: heartbeat data length error", "MCU: heartbeat, unknown device"},
    {0xD1, 15, DLS, MCU_GET_SN, "MCU: SN and version data length error", "MCU: MCU_GET_SN, unknown device"},
    {0xD2, 12, DLS, MCU_GET_BARO, "MCU: barometer data length error", "MCU: MCU_GET_BARO, unknown device"},
    {0xD3, 12, CO, MCU_GET_IMU, "MCU: imu data length error", "MCU: MCU_GET_IMU, unknown device"},
    {0xD4, 548, DLS, MCU_GET_IRRADIANCE, "MCU: Irradiance data length error",
     "MCU: MCU_GET_IRRADIANCE, unknown device"},
    {0xD5, 40, DLS, MCU_GET_GPS, "MCU: GPS data length error", "MCU: MCU_GET_GPS, unknown device"},
    {0xD7, 8, DLS, MCU_GET_EXP, "MCU: exposure parameter data length error", "MCU: MCU_LOG, unknown device"},
    {0xE0, 1, DLS, MCU_SET_SN, "MCU: Set SN and version data length error", "MCU: MCU_SET_SN, unknown device"},
    {0xE1, 1, CO, MCU_SET_LED, "MCU: Set Led Status data length error", "MCU: MCU_SET_LED, unknown device"},
    {0xE2, 5, DLS, MCU_MAG_CALIBRATION, "MCU: Mag Calibration data length error",
     "MCU: MCU_MAG_CALIBRATION, unknown device"},
    {0xE5, 1, CO, MCU_PREVIEW_TRIGGER, "MCU: SetPreviewTrigger data length error",
     "MCU: MCU_PREVIEW_TRIGGER, unknown device"},
    {0xE6, 1, DLS, MCU_DLS_SUBSCRIPTION, "MCU: dls subscription data length error",
     "MCU: MCU_DLS_SUBSCRIPTION, unknown device"},
    {0xE7, 15, CO, MCU_CO_SUBSCRIPTION, "MCU: SN and version data length error",
     "MCU: MCU_CO_SUBSCRIPTION, unknown device"},
    {0xE8, 15, DLS, MCU_SET_LPM, "MCU: SN and version data length error", "MCU: MCU_SET_LPM, unknown device"},
    {0xEA, 1, CO, MCU_GET_TEMP, "MCU: LPM data length error, deviceType=11", "MCU: ReadImx991Temp, unknown device"},
};

// Whether the answer was kept: the heartbeat has no flag, so a nonzero connect counter stands for
// it; otherwise checkMcuSyncStatus gives -1 while the flag is unset and the stored result once it
// is set.
bool taken(const LengthCase &c) {
    if (c.flag < 0) return (c.device == DLS ? dlsConnectStatus.load() : coMcuConnectStatus.load()) != 0;
    return checkMcuSyncStatus(c.device == DLS ? &dlsSyncStatus : &coSyncStatus,
                              static_cast<mcuProtocolCmd>(c.flag)) >= 0;
}

TEST(McuAnswers, FixedLengthAnswersAreTakenOnlyAtTheirLengthAndFromTheirDevice) {
    for (const LengthCase &c : kFixedLength) {
        SCOPED_TRACE(testing::Message() << std::hex << "cmd 0x" << int(c.cmd));
        // A fresh link per case clears the cache, flags and counters, so nothing from the previous
        // command makes taken() true.
        McuLink link(false);
        // For a one-byte command this is an empty payload.
        std::string log = link.answer(c.device, c.cmd, filled(c.len - 1));
        EXPECT_TRUE(contains(log, c.lengthLine)) << log;
        log = link.answer(c.device, c.cmd, filled(c.len + 1));
        EXPECT_TRUE(contains(log, c.lengthLine)) << log;
        EXPECT_FALSE(taken(c));

        // Right length, wrong device: the unknown-device line is printed and the flag stays unset.
        log = link.answer(0x0D, c.cmd, filled(c.len));
        EXPECT_TRUE(contains(log, c.unknownLine)) << log;
        EXPECT_FALSE(taken(c));

        // Checked last, so the negative checks above are not hidden by a flag this line sets.
        link.answer(c.device, c.cmd, filled(c.len));
        EXPECT_TRUE(taken(c));
    }
}

TEST(McuAnswers, SyncAndTriggerAnswersTakeOneOrFiveBytes) {
    struct Case {
        uint8_t cmd;
        mcuProtocolCmd flag;
        const char *lengthLine;
    };
    for (const Case &c : {Case{0xE3, MCU_SET_SYNC, "MCU: SyncType data length error"},
                          Case{0xE4, MCU_SET_TRIGGER_TYPE, "MCU: SetTriggerType data length error"}}) {
        SCOPED_TRACE(int(c.cmd));
        McuLink link(false);
        // Lengths around both accepted sizes, 1 and 5, are each refused.
        for (uint16_t len : {0, 2, 4, 6}) EXPECT_TRUE(contains(link.answer(CO, c.cmd, filled(len)), c.lengthLine));
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, c.flag), -1);
        // The five-byte form marks the answer but carries no result, so a request waiting for 1 fails.
        link.answer(CO, c.cmd, filled(5));
        // Flag set with result 0, since the five-byte form carries no result byte.
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, c.flag), 0);
        link.answer(CO, c.cmd, filled(1));
        // Result 1 is the payload's single byte, the value filled() puts there.
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, c.flag), 1);
        // Only the coprocessor sets these.
        link.answer(DLS, c.cmd, filled(1));
        EXPECT_EQ(checkMcuSyncStatus(&dlsSyncStatus, c.flag), -1);
    }
}

TEST(McuAnswers, AnswersFromTheOtherDeviceAreIgnored) {
    struct Case {
        uint8_t cmd;
        uint16_t len;
        uint8_t device;
        mcuProtocolCmd flag;
    };
    // Each command comes from the device that kFixedLength does not name for it, so neither
    // device's flag may be set.
    constexpr Case kCases[] = {
        {0xD4, 548, CO, MCU_GET_IRRADIANCE}, {0xD5, 40, CO, MCU_GET_GPS},      {0xD7, 8, CO, MCU_GET_EXP},
        {0xE0, 1, CO, MCU_SET_SN},           {0xE5, 1, DLS, MCU_PREVIEW_TRIGGER}, {0xE6, 1, CO, MCU_DLS_SUBSCRIPTION},
        {0xE7, 15, DLS, MCU_CO_SUBSCRIPTION},
    };
    McuLink link(false);
    for (const Case &c : kCases) {
        SCOPED_TRACE(int(c.cmd));
        link.answer(c.device, c.cmd, filled(c.len));
        EXPECT_EQ(checkMcuSyncStatus(&dlsSyncStatus, c.flag), -1);
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, c.flag), -1);
    }
    // The refused irradiance and position answers also left the cache untouched.
    TiffScope cache;
    EXPECT_EQ(peripheralCache.tiff_dls.dls_irradiance[0], 0.0f);
    EXPECT_EQ(peripheralCache.tiff_dls.dls_gps.gps_longitude, 0);
}

TEST(McuAnswers, IrradianceFillsEveryBandAndConvertsTheExposureTicks) {
    struct Case {
        uint16_t ticks;
        float exposure;  // (ticks x 869 + 160) / 5000
    };
    McuLink link(false);
    // Exposure in milliseconds from the ticks: 100 gives (100 × 869 + 160) / 5000 = 87060 / 5000 =
    // 17.412, and 0 gives 160 / 5000 = 0.032.
    for (const Case &c : {Case{0, 0.032f}, Case{100, 17.412f}, Case{65535, 11390.015f}}) {
        SCOPED_TRACE(c.ticks);
        Bytes p;
        put<uint16_t>(p, c.ticks);
        put<uint8_t>(p, 1);
        put<uint8_t>(p, 0);
        put<uint32_t>(p, 135);
        // Band values are offset by the ticks, so each case overwrites every band with new numbers
        // and a band left unwritten would show.
        for (int i = 0; i < 135; ++i) put<float>(p, 0.25f * i + c.ticks);
        link.answer(DLS, 0xD4, p);
        TiffScope cache;
        EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.dlsExposureTime, c.exposure);
        for (int i = 0; i < 135; ++i) ASSERT_EQ(peripheralCache.tiff_dls.dls_irradiance[i], 0.25f * i + c.ticks) << i;
    }
    // One byte short changes nothing.
    link.answer(DLS, 0xD4, filled(547, 0x7F));
    TiffScope cache;
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.dlsExposureTime, 11390.015f);
    EXPECT_EQ(peripheralCache.tiff_dls.dls_irradiance[134], 0.25f * 134 + 65535);
}

TEST(McuAnswers, SerialVersionExposureAndLog) {
    McuLink link(false);
    // Twelve serial bytes then three version bytes; the printed serial is the first eleven
    // characters, without the 12th byte 'X', and the version prints as V3.1.4.
    Bytes sn = {'D', 'L', 'S', '0', '1', '2', '3', '4', '5', '6', '7', 'X', 3, 1, 4};
    std::string out = link.answer(DLS, 0xD1, sn);
    EXPECT_TRUE(contains(out, "MCU get SN:DLS01234567,Ver:V3.1.4")) << out;
    EXPECT_TRUE(contains(out, "MCU: DLS SN = DLS01234567, software version = V3.1.4\n")) << out;
    // The coprocessor's answer stores nothing but still prints the DLS's values.
    sn[0] = 'C';
    out = link.answer(CO, 0xD1, sn);
    EXPECT_FALSE(contains(out, "MCU get SN")) << out;
    EXPECT_TRUE(contains(out, "MCU: DLS SN = DLS01234567")) << out;
    uint8_t ver[8], got[12];
    // With 0 the call returns the stored serial and version at once, with no answer served.
    EXPECT_EQ(getDlsVerSn(0, ver, got), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got)), "DLS01234567");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ver)), "V3.1.4");

    // Exposure payload: a float exposure time, then a signed 32-bit gain that the cache holds as a
    // float.
    Bytes exp;
    put<float>(exp, 8.5f);
    put<int32_t>(exp, -3);
    link.answer(DLS, 0xD7, exp);
    {
        TiffScope cache;
        EXPECT_EQ(peripheralCache.tiff_dls.dlsExposureTime, 8.5f);
        EXPECT_EQ(peripheralCache.tiff_dls.dlsGain, -3.0f);
    }

    // Log text: printed up to its terminator, or up to the payload's end when it has none.
    EXPECT_TRUE(contains(link.answer(DLS, 0xD6, {'h', 'i', 0, 'x', 'y'}), "DLS Log: hi\n"));
    EXPECT_TRUE(contains(link.answer(CO, 0xD6, {'a', 'b', 'c'}), "CO Log: abc\n"));
    EXPECT_TRUE(contains(link.answer(0x0D, 0xD6, {'a', 0}), "MCU: MCU_LOG, unknown device"));
    // An empty payload may come without a buffer.
    for (uint8_t device : {DLS, CO}) {
        zeltest::CaptureStdout out;
        // Called directly, because link.answer always passes a buffer.
        mcuProtocolGetLogResult(link.channel(), device, nullptr, 0);
        EXPECT_TRUE(contains(out.text(), device == DLS ? "DLS Log: \n" : "CO Log: \n")) << out.text();
    }
}

TEST(McuAnswers, HeartbeatAnswerAndUpgradeTransmit) {
    McuLink link(false);
    // Either device's heartbeat sets its counter to 255; only the DLS's status byte is read back
    // through getDlsStatus.
    link.answer(DLS, 0xD0, {0x2A});
    link.answer(CO, 0xD0, {0x07});
    EXPECT_EQ(dlsConnectStatus.load(), 255);
    EXPECT_EQ(getCoMcuConnectStatus(), 255);
    EXPECT_EQ(getDlsStatus(), 0x2A);
    // Upgrade pulls of any length only mark the answer; their bytes go to the upgrade run.
    for (uint16_t len : {0, 12, 29}) {
        // Cleared before each length, so a set flag comes from this answer and not the one before.
        resetMcuSyncStatus(&coSyncStatus, MCU_UPGRADE_TRANSMIT);
        link.answer(CO, 0xC1, filled(len));
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, MCU_UPGRADE_TRANSMIT), 0) << len;
    }
    // The heartbeat request: 0xD0 with 1, as an answer frame of this camera.
    mcuProtocolSendHeartBeat(link.channel());
    ASSERT_FALSE(link.sent().empty());
    EXPECT_EQ(apitest::hex(link.sent().back()), apitest::hex(apitest::makeFrame(0xD0, {1}, 0, CAMERA, 0x03)));
}

TEST(McuAnswers, MagnetometerCalibrationFlagsAccumulate) {
    McuLink link(false);
    // Payload: status, step and three quadrant bytes. Bit i of a byte sets index i of its row, so
    // 0x81 sets indices 0 and 7 of row 0.
    EXPECT_TRUE(contains(link.answer(DLS, 0xE2, {2, 1, 0x81, 0x00, 0x02}),
                         "MCU: device=12, status=2, step=1, msg1=129, msg2=0, msg3=2"));
    // Rows accumulate: 0x02 adds index 1 to row 0, giving {1,1,0,0,0,0,0,1}, and row 2 keeps its
    // earlier bit though its byte is now 0. Status and step take the latest values.
    link.answer(DLS, 0xE2, {3, 2, 0x02, 0x00, 0x00});
    // The handler writes these fields under this lock, so the test reads them under it too.
    pthread_mutex_lock(&dlsSyncStatus.lock);
    EXPECT_EQ(dlsSyncStatus.mag_calb_status, 3);
    EXPECT_EQ(dlsSyncStatus.mag_calb_step, 2);
    const uint8_t row0[8] = {1, 1, 0, 0, 0, 0, 0, 1}, row2[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(dlsSyncStatus.mag_calb_quadrant[0], row0, 8), 0);
    EXPECT_EQ(memcmp(dlsSyncStatus.mag_calb_quadrant[2], row2, 8), 0);
    pthread_mutex_unlock(&dlsSyncStatus.lock);
    resetMcuMagCalibrationStatus(&dlsSyncStatus);
    EXPECT_EQ(dlsSyncStatus.mag_calb_quadrant[0][0], 0);
}

TEST(McuAnswers, MagnetometerStateOfBothLinks) {
    struct Case {
        uint8_t step;
        uint8_t result;
        int row;  // quadrant row handed out, -1 for zeros
    };
    McuLink link(false);
    uint8_t rows[8];
    // With the DLS counter at 0 the call answers 3 without looking at any step.
    EXPECT_EQ(getIMUMagCalbStatus(rows), 3);  // no DLS link
    dlsConnectStatus.store(255);
    // Step decides the result and whether rows are handed out: step 2 gives result 1 and row 2,
    // here 0x0F, i.e. {1,1,1,1,0,0,0,0}.
    for (const Case &c : {Case{0, 0, -1}, Case{1, 0, 0}, Case{2, 1, 2}, Case{5, 3, -1}, Case{6, 2, 2}, Case{4, 0, -1}}) {
        SCOPED_TRACE(int(c.step));
        resetMcuMagCalibrationStatus(&dlsSyncStatus);
        resetMcuMagCalibrationStatus(&coSyncStatus);
        // Equal steps: the DLS's rows (0x0F) are handed out, not the coprocessor's (0xF0).
        link.answer(DLS, 0xE2, {0, c.step, 0x0F, 0x0F, 0x0F});
        link.answer(CO, 0xE2, {0, c.step, 0xF0, 0xF0, 0xF0});
        // Filled with 0xEE so the check proves all eight entries are written, zeros included.
        memset(rows, 0xEE, sizeof rows);
        EXPECT_EQ(getIMUMagCalbStatus(rows), c.result);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(rows[i], c.row < 0 ? 0 : (i < 4 ? 1 : 0)) << i;
    }
    // The lower step wins.
    link.answer(CO, 0xE2, {0, 1, 0xF0, 0, 0});
    EXPECT_EQ(getIMUMagCalbStatus(rows), 0);
    EXPECT_EQ(rows[7], 1);
}

TEST(McuAnswers, AttitudeAndPositionOnlyWithoutTheDroneLayer) {
    Bytes imu;
    for (float v : {1.5f, -2.25f, 270.0f}) put<float>(imu, v);
    Bytes gps;
    put<int32_t>(gps, -1139876543);
    put<int32_t>(gps, 225432100);
    put<int32_t>(gps, 1234);
    put<float>(gps, 3.5f);
    // Two-byte fields in order: satellites, pdop, vdop, hdop, fix type, then year (124 is read as
    // 2024), month, day, hour, minute, second, millisecond.
    for (uint16_t v : {12, 150, 120, 90, 3, 124, 5, 17, 8, 30, 15, 250}) put<uint16_t>(gps, v);
    {
        McuLink link(true);
        link.answer(DLS, 0xD3, imu);
        link.answer(DLS, 0xD5, gps);
        // Codes without a slot are ignored too.
        link.answer(DLS, 0xE9, {1});
        link.answer(DLS, 0xF0, {1});
        TiffScope cache;
        EXPECT_EQ(peripheralCache.tiff_dls.mcu_imu.imu_roll, 0.0f);
        EXPECT_EQ(peripheralCache.tiff_dls.dls_gps.gps_longitude, 0);
        // The unslotted codes 0xE9 and 0xF0 leave every answer flag clear.
        EXPECT_EQ(dlsSyncStatus.mcuCmdSyncFlag.load(), 0u);
    }
    McuLink link(false);
    link.answer(DLS, 0xD3, imu);
    link.answer(CO, 0xD3, imu);
    link.answer(DLS, 0xD5, gps);
    TiffScope cache;
    EXPECT_EQ(peripheralCache.tiff_dls.mcu_imu.imu_pitch, -2.25f);
    EXPECT_EQ(peripheralCache.tiff_comcu.mcu_imu.imu_yaw, 270.0f);
    const m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
    EXPECT_EQ(g.gps_longitude, -1139876543);
    EXPECT_EQ(g.gps_altitude, 1234);
    EXPECT_EQ(g.gps_velocity, 3.5f);
    EXPECT_EQ((std::vector<int>{g.gps_sn, g.gps_pdop, g.gps_vdop, g.gps_hdop, int(g.gps_fixType)}),
              (std::vector<int>{12, 150, 120, 90, 3}));
    EXPECT_EQ((std::vector<int>{g.gps_year, g.gps_month, g.gps_day, g.gps_hour, g.gps_min, g.gps_sec, g.gps_msec}),
              (std::vector<int>{2024, 5, 17, 8, 30, 15, 250}));
    // -113.9876543 degrees: 113 degrees west, 59.259258 minutes, 15.55548 seconds.
    EXPECT_EQ(g.gps_longitude_degree, -113);
    EXPECT_NEAR(g.gps_longitude_minute, 59.259258, 1e-6);
    EXPECT_EQ(g.igps_longitude_minute, 59);
    EXPECT_NEAR(g.gps_longitude_second, 15.55548, 1e-5);
    // The integer second is the second scaled by 100000: 15.55548 gives 1555548.
    EXPECT_NEAR(g.igps_longitude_second, 1555548, 1);
    // 22.54321 degrees: 32.5926 minutes, 35.556 seconds.
    EXPECT_EQ(g.gps_latitude_degree, 22);
    EXPECT_EQ(g.igps_latitude_minute, 32);
    EXPECT_NEAR(g.igps_latitude_second, 3555600, 1);
}

TEST(McuBarometer, ThreeDimensionalFixOverridesBothBarometricAltitudes) {
    struct Case {
        uint8_t link;  // DLS counter
        uint32_t fixType;
        bool overridden;
    };
    McuLink link(false);
    // The override needs both a live DLS (255) and a 3D fix; either one alone leaves both
    // altitudes from the barometer.
    for (const Case &c : {Case{255, 3, true}, Case{255, 2, false}, Case{0, 3, false}}) {
        SCOPED_TRACE(testing::Message() << int(c.link) << " fix " << c.fixType);
        {
            TiffScope cache;
            peripheralCache.tiff_dls.dls_gps.gps_fixType = c.fixType;
            // 1234 in the position record becomes an altitude of 123.4 when the override applies.
            peripheralCache.tiff_dls.dls_gps.gps_altitude = 1234;
            // Sentinel: the coprocessor's altitude is only written by the override.
            peripheralCache.tiff_comcu.mcu_baro.bara_altitude = -1.0f;
        }
        // Set after the cache so the barometer answer below sees this counter.
        dlsConnectStatus.store(c.link);
        Bytes b;
        for (float v : {100000.0f, 101000.0f, 21.0f}) put<float>(b, v);
        link.answer(DLS, 0xD2, b);
        TiffScope cache;
        if (c.overridden) {
            EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.mcu_baro.bara_altitude, 123.4f);
            EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.bara_altitude, 123.4f);
        } else {
            EXPECT_NE(peripheralCache.tiff_dls.mcu_baro.bara_altitude, 123.4f);
            EXPECT_EQ(peripheralCache.tiff_comcu.mcu_baro.bara_altitude, -1.0f);
        }
    }
}

// What getDLSConnectStatus leaves of a lost DLS, by whether the drone layer provides the position.
void fillDls(McuLink &link) {
    link.answer(DLS, 0xD1, {'S', 'N', '0', '0', '0', '0', '0', '0', '0', '0', '9', 0, 1, 2, 3});
    Bytes gps;
    put<int32_t>(gps, 1139876543);
    put<int32_t>(gps, 225432100);
    put<int32_t>(gps, 1234);
    put<float>(gps, 1.0f);
    for (uint16_t v : {9, 1, 2, 3, 3, 124, 1, 1, 0, 0, 0, 0}) put<uint16_t>(gps, v);
    link.answer(DLS, 0xD5, gps);
    TiffScope cache;
    // Written directly after the answers, giving the decay known values to keep or clear.
    peripheralCache.tiff_dls.mcu_baro.bara_altitude = 42.0f;
    peripheralCache.tiff_dls.dls_gps.gps_fixType = 3;
    peripheralCache.tiff_dls.dls_gps.gps_longitude = 1139876543;
}

TEST(McuLinkDecay, ThreeChecksWithoutHeartbeatLoseTheLink) {
    for (bool usePsdk : {true, false}) {
        SCOPED_TRACE(usePsdk);
        // The link starts without the drone layer so fillDls's position answer is stored; usePsdk
        // is switched only afterwards.
        McuLink link(false);
        fillDls(link);
        config.usePsdk = usePsdk;
        link.answer(DLS, 0xD0, {0});
        std::vector<int> seen;
        for (int i = 0; i < 5; ++i) seen.push_back(getDLSConnectStatus());
        // Without heartbeats the counter falls 255, 31, 3, 0 over the checks, the steps of a right
        // shift by three bits, and stays at 0.
        EXPECT_EQ(seen, (std::vector<int>{255, 31, 3, 0, 0}));
        // An answer in between starts the count again.
        link.answer(DLS, 0xD0, {0});
        // A heartbeat puts the counter back at 255, so the decay starts over.
        EXPECT_EQ(getDLSConnectStatus(), 255);
        EXPECT_EQ(getDLSConnectStatus(), 31);

        TiffScope cache;
        const m_dls_info &d = peripheralCache.tiff_dls;
        if (usePsdk) {
            // The drone layer writes the position; the DLS's serial stays as it was.
            EXPECT_EQ(std::string(d.dlsSN, 11), "SN000000009");
            EXPECT_EQ(std::string(d.dlsVersion), "V1.2.3");
            EXPECT_EQ(d.dls_gps.gps_longitude, 1139876543);
            EXPECT_EQ(d.dls_gps.gps_fixType, 3u);
            EXPECT_EQ(d.mcu_baro.bara_altitude, 42.0f);
        } else {
            // A lost DLS's serial is reset to twelve '0' characters and its dilution values to
            // 9999, not to zero.
            EXPECT_EQ(std::string(d.dlsSN, sizeof d.dlsSN), "000000000000");
            EXPECT_EQ(d.dlsVersion[0], 0);
            EXPECT_EQ(d.dls_gps.gps_longitude, 0);
            EXPECT_EQ(d.dls_gps.gps_sn, 0);
            EXPECT_EQ(d.dls_gps.gps_fixType, 0u);
            EXPECT_EQ((std::vector<int>{d.dls_gps.gps_pdop, d.dls_gps.gps_vdop, d.dls_gps.gps_hdop}),
                      (std::vector<int>{9999, 9999, 9999}));
            EXPECT_EQ(d.mcu_baro.bara_altitude, 0.0f);
        }
    }
}

}  // namespace

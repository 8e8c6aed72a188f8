// The API command set through the program's dispatcher: which codes the table installs, the answers
// and their layouts, what the settings handlers store (read back with the sqlite3 tool), and requests
// of the wrong length, which change nothing.
#include "api_port/api_port.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "api_port_fixture.h"
#include "command_server.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "greyboard/greyboard.h"
#include "mcu_manager/peripheral_cache.h"
#include "share_memory/web_preview.h"
#include "status_monitor/status_monitor.h"
#include "util/zel_exec.h"

using namespace porttest;

namespace {

// The fixture's database starts with all four transmit counters at 0, so WrongLengthsChangeNothing
// can check that TransSetNum stays "0".
class ApiPort : public PortTest {
protected:
    ApiPort()
        : PortTest({"config.TransSetNum=0", "config.TransSetImageNum=0", "config.TransRefNum=0",
                    "config.TransRefImageNum=0"}) {
        // loadApisProtocolFunction returns the channel it filled and leaves the table in
        // link.ch->apisPort, where the base destructor frees it.
        EXPECT_EQ(loadApisProtocolFunction(link.ch), link.ch);
        table = link.ch->apisPort;
    }
    apisFunctionInfo *table = nullptr;
};

// slotCount adds one heartbeat slot to the size of every zone, giving 101 in all.
TEST_F(ApiPort, TableHasItsHundredAndOneSlotsAndTheListedCommands) {
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(slotCount(table), 101u);
    EXPECT_EQ(table->protocolCameraHeart, protocolSendHeartBeat);
    const std::vector<uint8_t> installed = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09, 0x10, 0x11,
                                            0x20, 0x21, 0x22, 0x23, 0x24, 0x27, 0x28, 0x2A, 0x2B, 0x40, 0x41,
                                            0x42, 0x43, 0x53, 0x54, 0x55, 0x56, 0x80, 0x81, 0x82, 0x83, 0x90,
                                            0x91, 0x92, 0x93, 0x94};
    // Every code 0..255 is resolved through the program's zone layout. Exactly the 37 listed codes
    // have a handler; a code outside every zone, or past its zone's table, has none.
    for (int code = 0; code < 256; ++code) {
        const bool want = std::find(installed.begin(), installed.end(), code) != installed.end();
        EXPECT_EQ(slotOf(table, static_cast<uint8_t>(code)) != nullptr, want) << "code 0x" << std::hex << code;
    }
    // The four MCU zones exist but hold no handler.
    for (auto zone : {&apisFunctionInfo::protocolMcuUpgrade, &apisFunctionInfo::protocolGetMcuInfo,
                      &apisFunctionInfo::protocolSetMcuConfig, &apisFunctionInfo::protocolMcuExtensions})
        for (apiMcuCmdHandler h : table->*zone) EXPECT_EQ(h, nullptr);
    // A null channel gives null back.
    EXPECT_EQ(loadApisProtocolFunction(nullptr), nullptr);
}

TEST_F(ApiPort, HeartBeatCarriesSerialStatusTemperatureAndFlags) {
    memcpy(cameraProductInfo.productID, "VEXSIM000123", 12);  // all twelve characters, no terminator
    devStatus.state.store(0x0110);
    cameraTemperature.pcbTemperature = 31.5f;
    config.photoFormat = PARA_PIC_JPEG;
    config.HDMIen = 0;
    config.OSDen = 1;
    config.linkPicTrans = 0;
    config.h264out = 0;
    config.h264Rgbout = 1;
    config.mp4out = config.mp4Rgbout = 0;
    config.gpuType = 3;
    // Calling the heartbeat handler directly adds exactly one frame, with code 0x00.
    const size_t before = sent().size();
    table->protocolCameraHeart(link.ch);
    const std::vector<Bytes> all = sent();
    ASSERT_EQ(all.size(), before + 1);
    const Bytes &f = all.back();
    EXPECT_EQ(f[6], 0x00);
    // The payload starts at byte 11 and leaves out the last 4 bytes. Its 20 bytes are 12 of
    // serial, the status word, the temperature word and 32 bits of flags.
    const Bytes beat(f.begin() + 11, f.end() - 4);
    ASSERT_EQ(beat.size(), 20u);
    EXPECT_EQ(std::string(beat.begin(), beat.begin() + 12), "VEXSIM000123");
    EXPECT_EQ(at<uint16_t>(beat, 12), 0x0110);
    // Temperature goes as degrees x 100, so 31.5 gives 3150.
    EXPECT_EQ(at<uint16_t>(beat, 14), 3150);
    EXPECT_EQ(at<uint32_t>(beat, 16), 0x03000015u);  // JPEG, OSD, H.264; GPU algorithm 3
    // Degrees x 100 in an unsigned field: below freezing it says 0, above its range its top.
    for (const auto &[celsius, field] : {std::pair{-5.0f, 0}, std::pair{-0.004f, 0}, std::pair{655.36f, 65535},
                                         std::pair{1000.0f, 65535}, std::pair{NAN, 0}}) {
        SCOPED_TRACE(celsius);
        cameraTemperature.pcbTemperature = celsius;
        table->protocolCameraHeart(link.ch);
        const Bytes last = sent().back();
        EXPECT_EQ(at<uint16_t>(Bytes(last.begin() + 11, last.end() - 4), 14), field);
    }
    // The heartbeat handler of the host's beats answers nothing.
    EXPECT_TRUE(exchange(0x00, {1, 2, 3}).empty());
    // config is a global shared by every test, so the format and the two switches set above are
    // put back.
    config.photoFormat = PARA_PIC_TIFF;
    config.OSDen = config.h264Rgbout = 0;
}

TEST_F(ApiPort, InformationAnswers) {
    // A serial shorter than 12 characters goes out with its zero padding, all 12 bytes.
    memcpy(cameraProductInfo.productID, "VEXSIM0001\0\0", 12);
    memcpy(cameraProductInfo.productSoftwareVer, "V1.2.3\0\0", 8);
    cameraStorageStatus = storageStatusInfo{953869, 512000, 1, 1, 1};
    const uint16_t bands[6] = {450, 555, 660, 720, 840, 900};
    memcpy(config.cmosBand, bands, sizeof bands);
    {
        // The peripheral cache is written inside a TiffScope, as every access to it in these tests
        // is.
        TiffScope cache;
        memcpy(peripheralCache.tiff_dls.dlsSN, "DLS12345678X", 12);  // no terminator: 11 are sent
        memcpy(peripheralCache.tiff_dls.dlsVersion, "V2.0.1\0\0", 8);
        peripheralCache.tiff_dls.dls_gps.gps_longitude = 1203456789;
        peripheralCache.tiff_dls.dls_gps.gps_latitude = -301234567;
        peripheralCache.tiff_comcu.mcu_baro.bara_altitude = 45.5f;
        peripheralCache.tiff_comcu.mcu_baro.agl_altitude = 120.25f;
    }
    struct Case {
        uint8_t cmd;
        Bytes request;
        Bytes answer;
    };
    // 0x03 answers the first three storage fields as 32-bit words. 0x05 sends 11 serial
    // characters, with 0 in place of the twelfth ('X'). 0x08 and 0x09 answer to a one-byte
    // request; a two-byte 0x08 and an empty 0x09 get zeros of the answer's size (8 and 16 bytes).
    const Case cases[] = {
        {0x01, {}, Bytes{'V', 'E', 'X', 'S', 'I', 'M', '0', '0', '0', '1', 0, 0}},
        {0x02, {}, Bytes{'V', '1', '.', '2', '.', '3', 0, 0}},
        {0x03, {}, le(953869u, 512000u, 1u)},
        {0x04, {}, le16({450, 555, 660, 720, 840, 900})},
        {0x05, {}, Bytes{'D', 'L', 'S', '1', '2', '3', '4', '5', '6', '7', '8', 0}},
        {0x06, {}, Bytes{'V', '2', '.', '0', '.', '1', 0, 0}},
        {0x08, {1}, le(1203456789, -301234567)},
        {0x08, {1, 2}, Bytes(8, 0)},
        {0x09, {1}, le(1203456789, -301234567, 45.5f, 120.25f)},
        {0x09, {}, Bytes(16, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << int(c.cmd) << " " << apitest::hex(c.request));
        EXPECT_EQ(apitest::hex(ask(c.cmd, c.request)), apitest::hex(c.answer));
    }
    std::string out;
    ask(0x01, {}, &out);
    // The SN handler logs the serial up to its first zero.
    EXPECT_NE(out.find(">>> FUN: protocolGetCameraSn] API: get SN, result: VEXSIM0001\n"), std::string::npos);
    // The storage status is zeroed again for later tests.
    cameraStorageStatus = storageStatusInfo{};
}

TEST_F(ApiPort, FixedAnswers) {
    struct Case {
        uint8_t cmd;
        uint8_t answer;
    };
    // Commands this camera acknowledges without doing anything (0x20's pulse has no trigger device
    // here), and those it refuses.
    constexpr Case cases[] = {{0x20, 1}, {0x27, 0}, {0x2A, 0}, {0x42, 1}, {0x82, 0}, {0x92, 0}, {0x93, 0}};
    // Each command is sent the one-byte request {1}.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << int(c.cmd));
        EXPECT_EQ(ask(c.cmd, {1}), Bytes{c.answer});
    }
}

// Capture-mode requests: mode, then words 0-3.
Bytes modeRequest(int32_t mode, float w0, float w1, float w2, float w3) { return le(mode, w0, w1, w2, w3); }

TEST_F(ApiPort, CaptureModeIsStoredAndAnsweredFromTheStoredTable) {
    struct Case {
        const char *what;
        Bytes request;
        Bytes answer;
        std::vector<std::pair<const char *, const char *>> stored;
    };
    // Cases run in order on one database, so "read" sees what the timer case stored. Every answer
    // is 20 bytes, the mode and words 0-3 as floats, and the handler corrects words: a timer
    // interval (word 2) under 1 s, an external threshold (word 1) of 0 and an overlap altitude
    // (word 0) of 0.
    const Case cases[] = {
        {"read with nothing stored", {0xFF}, Bytes(20, 0), {{"PhotoMode", "0"}}},
        {"timer 0.5 s is raised to 1 s",
         modeRequest(1, 7, 9, 0.5f, 50),
         modeRequest(1, 7, 9, 1, 50),
         {{"PhotoMode", "1"}, {"TimeInterval", "1.000000"}, {"MinValidAltitude", "50.000000"}}},
        {"read", {0xFF, 1, 2}, modeRequest(1, 0, 0, 1, 50), {{"PhotoMode", "1"}}},
        {"timer without its words",
         le(int32_t{1}, int32_t{0}),
         modeRequest(1, 0, 0, 1, 0),
         {{"TimeInterval", "1.000000"}, {"MinValidAltitude", "0.000000"}}},
        {"external with threshold 0 takes 1.5",
         le(int32_t{2}, int32_t{2}, 0.0f, 7.0f, 9.0f),
         le(int32_t{2}, int32_t{2}, 1.5f, 7.0f, 9.0f),
         {{"PhotoMode", "2"}, {"SignalTrigType", "2"}, {"PwmThreshold", "1.500000"}}},
        {"overlap with altitude 0 takes 1",
         modeRequest(3, 0, 80, 7, 9),
         modeRequest(3, 1, 80, 7, 9),
         {{"PhotoMode", "3"}, {"Overlap", "80.000000"}, {"FlyAltitude", "1.000000"}}},
        {"another mode is stored as it came and answered with zeros", modeRequest(9, 1, 2, 3, 4), Bytes(20, 0),
         {{"PhotoMode", "9"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(apitest::hex(ask(0x21, c.request)), apitest::hex(c.answer));
        // Each case checks only the trigger items it names.
        for (const auto &[name, value] : c.stored) EXPECT_EQ(item("trigger", name), value) << name;
    }
}

TEST_F(ApiPort, GreyBoardStartStopAndMappedState) {
    struct Case {
        Bytes request;
        int stateBefore;
        uint8_t answer;
        int stateAfter;
    };
    // 0xFF reads the dimming state through a map: 0→0, 1→2, 2→4, 6→3, 4→6. 1 starts (state 1) and
    // 0 stops (state 0), both answering 1. The value 5 and requests of two or zero bytes answer 0
    // and keep the state.
    const Case cases[] = {
        {{1}, 0, 1, 1},        {{0}, 1, 1, 0},        {{0xFF}, 0, 0, 0}, {{0xFF}, 1, 2, 1},
        {{0xFF}, 2, 4, 2},     {{0xFF}, 6, 3, 6},     {{0xFF}, 4, 6, 4}, {{5}, 4, 0, 4},
        {{1, 0}, 4, 0, 4},     {{}, 4, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << apitest::hex(c.request) << " in state " << c.stateBefore);
        setGreyBoardDimmingState(c.stateBefore);
        EXPECT_EQ(ask(0x22, c.request), Bytes{c.answer});
        EXPECT_EQ(getGreyBoardDimmingState(), c.stateAfter);
    }
    // Start and stop also switch the dimming mode on and off.
    ask(0x22, {1});
    EXPECT_TRUE(getGreyBoardDimmingMode());
    ask(0x22, {0});
    EXPECT_FALSE(getGreyBoardDimmingMode());
}

TEST_F(ApiPort, VideoSettingsAcceptOnlyTheirRange) {
    config.videoBitrateVal = 2;
    config.videoResolution = 3;
    struct Case {
        uint8_t cmd;
        Bytes request;
        uint8_t answer;
        int bitrate, resolution;
    };
    // 0x55 refuses bitrates 0 and 21 and takes 20, and 0xFF answers the current value. 0x56
    // refuses resolutions 0 and 4 and takes 1. A two-byte 0x55 is refused.
    const Case cases[] = {
        {0x55, {0}, 0, 2, 3},   {0x55, {21}, 0, 2, 3},  {0x55, {0xFF}, 2, 2, 3}, {0x55, {20}, 1, 20, 3},
        {0x55, {0xFF}, 20, 20, 3}, {0x55, {5, 5}, 0, 20, 3},
        {0x56, {0}, 0, 20, 3},  {0x56, {4}, 0, 20, 3},  {0x56, {1}, 1, 20, 1},   {0x56, {0xFF}, 1, 20, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << int(c.cmd) << " " << apitest::hex(c.request));
        EXPECT_EQ(ask(c.cmd, c.request), Bytes{c.answer});
        EXPECT_EQ(config.videoBitrateVal, c.bitrate);
        EXPECT_EQ(config.videoResolution, c.resolution);
        // After every case, config and the video table hold the same values.
        EXPECT_EQ(item("video", "VideoBitrate"), std::to_string(c.bitrate));
        EXPECT_EQ(item("video", "Resolution"), std::to_string(c.resolution));
    }
}

TEST_F(ApiPort, WrongLengthsChangeNothing) {
    config.useRtkFlag = 0;
    config.manuExposure = 0;
    const float refBefore = greyboardPara[0].greyboardreflect;
    struct Case {
        uint8_t cmd;
        Bytes request;
    };
    // The refusals fix the set lengths. 0x24 takes 12 bytes (a channel word and two floats), so 11
    // and 13 fail; 0x2B takes 24 (six floats); 0x41 takes at least 24; 0x43 takes 12 (six 16-bit
    // words); 0x53 takes 16; and 0x83 takes 12.
    const Case cases[] = {
        {0x22, {1, 1}}, {0x23, {}},         {0x23, {1, 1}},     {0x24, Bytes(11, 0)}, {0x24, Bytes(13, 0)},
        {0x2B, Bytes(23, 0)}, {0x2B, Bytes(25, 0)}, {0x40, {}}, {0x40, {1, 1}}, {0x41, Bytes(23, 1)},
        {0x43, Bytes(11, 1)}, {0x53, Bytes(15, 1)}, {0x55, {}}, {0x56, {1, 1}}, {0x80, {1, 2, 3}},
        {0x83, Bytes(11, 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << int(c.cmd) << " of " << std::dec << c.request.size());
        EXPECT_EQ(ask(c.cmd, c.request), Bytes{0});
    }
    // No refused request changed config, the first grey-board reflectance, or either database.
    EXPECT_EQ(config.useRtkFlag, 0);
    EXPECT_EQ(config.manuExposure, 0);
    EXPECT_EQ(greyboardPara[0].greyboardreflect, refBefore);
    EXPECT_EQ(item("config", "TransSetNum"), "0");
    EXPECT_EQ(item("info", "ProductIP"), "127.0.0.1");
}

TEST_F(ApiPort, ExposureCommandsReachTheFpga) {
    // Reads a register of the simulated FPGA's interface 0.
    auto reg = [](uint16_t r) {
        uint16_t v = 0;
        read_fpga_reg_hsi(0, r, &v);
        return v;
    };
    // 0x23: 0xFF reads the stored mode; 1 is manual (bit 0 of the control register cleared).
    config.manuExposure = 0;
    EXPECT_EQ(ask(0x23, {0xFF}), Bytes{0});
    EXPECT_EQ(ask(0x23, {1}), Bytes{0});
    EXPECT_EQ(config.manuExposure, 1);
    EXPECT_EQ(reg(FUNC_CONTROL_HSI) & 1, 0);
    EXPECT_EQ(ask(0x23, {0xFF}), Bytes{1});

    // 0x24 channel 0: 5 ms (657 counts of 7.6 us) and gain 2 (6.0 dB, 60 tenths).
    EXPECT_EQ(ask(0x24, le(0u, 5.0f, 2.0f)), Bytes{1});
    // 5 ms / 7.6 us is 657.9, cut to 657 counts split over the high and low registers. Gain 2 is
    // 20*log10(2) = 6.02 dB, stored as 60.
    EXPECT_EQ(reg(MANUAL_TIME_H_HSI) << 8 | reg(MANUAL_TIME_L_HSI), 657);
    EXPECT_EQ(reg(MANUAL_GAIN_H_HSI) << 8 | reg(MANUAL_GAIN_L_HSI), 60);
    float ms = 0;
    readSensorExposureTime_hsi(0, &ms);
    // Read back from the counts, the time is within one count (0.0076 ms) of 5 ms.
    EXPECT_NEAR(ms, 5.0f, 0.0076f);
    // Channel 1 is the first interface; channel 3 does not exist.
    EXPECT_EQ(ask(0x24, le(1u, 2.0f, 1.0f)), Bytes{1});
    // 2 ms gives 263.2 counts, cut to 263.
    EXPECT_EQ(reg(MANUAL_TIME_H_HSI) << 8 | reg(MANUAL_TIME_L_HSI), 263);
    EXPECT_EQ(ask(0x24, le(3u, 9.0f, 4.0f)), Bytes{0});
    // The refused channel 3 leaves the registers at 263.
    EXPECT_EQ(reg(MANUAL_TIME_H_HSI) << 8 | reg(MANUAL_TIME_L_HSI), 263);

    // 0 returns to automatic, which sets bit 0 of the control register again.
    EXPECT_EQ(ask(0x23, {0}), Bytes{0});
    EXPECT_EQ(reg(FUNC_CONTROL_HSI) & 1, 1);
}

TEST_F(ApiPort, GreyBoardReflectancesFillTheFirstSixBands) {
    // Every band starts at 0.5, so bands the command leaves alone show.
    for (int i = 0; i < GREYBOARD_BANDS; ++i) greyboardPara[i].greyboardreflect = 0.5f;
    EXPECT_EQ(ask(0x2B, le(0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f)), Bytes{1});
    // Bands 6-9 keep their 0.5.
    const float want[GREYBOARD_BANDS] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.5f, 0.5f, 0.5f, 0.5f};
    for (int i = 0; i < GREYBOARD_BANDS; ++i) EXPECT_FLOAT_EQ(greyboardPara[i].greyboardreflect, want[i]) << i;
}

TEST_F(ApiPort, ExternalPositionGoesToTheDlsRecordOrTheRtkRecord) {
    // Offsets 0-11 are not read; longitude, latitude and altitude follow.
    const Bytes record = apitest::concat({Bytes(12, 0xEE), le(1203456789, -301234567, 1234)});
    {
        TiffScope cache;
        // Both position records are cleared first, so each write shows where it went.
        peripheralCache.rtk_info = m_rtk_info{};
        peripheralCache.tiff_dls.dls_gps = m_gps_info{};
    }
    // With useRtkFlag 0 the position fills the DLS GPS record, and the RTK record stays unflagged.
    config.useRtkFlag = 0;
    EXPECT_EQ(ask(0x41, record), Bytes{1});
    {
        TiffScope cache;
        const m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
        // Raw values are degrees x 10^7. The 0.740734 minute left over gives 0.740734 x 60 = 44.44
        // seconds.
        EXPECT_EQ(g.gps_longitude, 1203456789);
        EXPECT_EQ(g.gps_latitude, -301234567);
        EXPECT_EQ(g.gps_longitude_degree, 120);
        EXPECT_EQ(g.igps_longitude_minute, 20);  // 0.3456789 degree = 20.740734 minutes
        EXPECT_NEAR(g.gps_longitude_second, 44.44, 0.01);
        // -30.1234567 degrees splits into -30 and 0.1234567 x 60 = 7.4 minutes, of which 7 are
        // whole.
        EXPECT_EQ(g.gps_latitude_degree, -30);
        EXPECT_EQ(g.igps_latitude_minute, 7);
        EXPECT_FALSE(peripheralCache.rtk_info.rtk_info_update);
    }
    config.useRtkFlag = 1;
    // With useRtkFlag 1 the same record, plus 3 extra bytes that are accepted, goes to the RTK
    // record as degrees and is flagged as updated.
    EXPECT_EQ(ask(0x41, apitest::concat({record, Bytes{1, 2, 3}})), Bytes{1});
    {
        TiffScope cache;
        const m_rtk_info &r = peripheralCache.rtk_info;
        EXPECT_TRUE(r.rtk_info_update);
        EXPECT_DOUBLE_EQ(r.rtk_longitude, 120.3456789);
        EXPECT_DOUBLE_EQ(r.rtk_latitude, -30.1234567);
        EXPECT_DOUBLE_EQ(r.rtk_altitude, 1234);
        EXPECT_EQ(r.rtk_longitude_degree, 120);
        EXPECT_EQ(r.irtk_latitude_minute, 7);
    }
    // A record cut before the altitude (the fields it would read) is refused.
    EXPECT_EQ(ask(0x41, Bytes(record.begin(), record.end() - 1)), Bytes{0});
    // A one-byte request is refused as well.
    EXPECT_EQ(ask(0x41, {1}), Bytes{0});
    // The flag is cleared again for later tests.
    config.useRtkFlag = 0;
}

TEST_F(ApiPort, GpsModeAndPreviewChannel) {
    // 0x40 sets useRtkFlag to its byte and answers 1.
    EXPECT_EQ(ask(0x40, {1}), Bytes{1});
    EXPECT_EQ(config.useRtkFlag, 1);
    EXPECT_EQ(ask(0x40, {0}), Bytes{1});
    EXPECT_EQ(config.useRtkFlag, 0);
    // The preview channel cannot be chosen by command; the answer is the channel in use.
    setPreviewChannelType(1);
    // The request byte is ignored: 0 answers 1 while channel 1 is in use, and 0xFF answers 0 while
    // channel 0 is.
    EXPECT_EQ(ask(0x28, {0}), Bytes{1});
    setPreviewChannelType(0);
    EXPECT_EQ(ask(0x28, {0xFF}), Bytes{0});
}

TEST_F(ApiPort, NetworkSettingsAreStoredThenTakenIntoConfig) {
    const uint8_t before[4] = {127, 0, 0, 1};
    memcpy(config.productIP, before, 4);
    // 0x80 stores the address in the info table as dotted text, and 0xFF then answers its four
    // bytes.
    EXPECT_EQ(ask(0x80, {10, 1, 2, 3}), Bytes{1});
    EXPECT_EQ(item("info", "ProductIP"), "10.1.2.3");
    EXPECT_EQ(ask(0x80, {0xFF}), (Bytes{10, 1, 2, 3}));
    EXPECT_EQ(ask(0x81, {192, 168, 9, 200}), Bytes{1});
    EXPECT_EQ(item("info", "UserServerIP"), "192.168.9.200");
    EXPECT_EQ(ask(0x81, {0xFF}), (Bytes{192, 168, 9, 200}));

    // 0x83 carries three 32-bit ports, for commands, media and H.264 sending, each stored under
    // its own item.
    EXPECT_EQ(ask(0x83, le(24001u, 24002u, 24008u)), Bytes{1});
    EXPECT_EQ(item("info", "ApiCmdPort"), "24001");
    EXPECT_EQ(item("info", "ApiMediaPort"), "24002");
    EXPECT_EQ(item("info", "H264SendPort"), "24008");
    EXPECT_EQ(ask(0x83, {0xFF}), le(24001u, 24002u, 24008u));

    // Without the product-information database nothing is stored and config keeps its address.
    std::filesystem::remove(zeltest::infoDb(root.path()));
    // The set fails and answers 0, and the read still gives 10.1.2.3.
    EXPECT_EQ(ask(0x80, {10, 9, 9, 9}), Bytes{0});
    EXPECT_EQ(ask(0x80, {0xFF}), (Bytes{10, 1, 2, 3}));
    // A port set fails the same way.
    EXPECT_EQ(ask(0x83, le(1u, 2u, 3u)), Bytes{0});
}

TEST_F(ApiPort, FactoryDefaults) {
    // The database is edited first, so the reset has values to put back.
    zeltest::sqliteOutput(zeltest::configDb(root.path()),
                 "update config set value='1' where item in ('WorkMode','PhotoFormatType','SyncSignalType');"
                 "update trigger set value='3' where item='PhotoMode';");
    config.photoFormat = PARA_PIC_JPEG;
    config.syncSignalType = 1;
    std::string out;
    // 0x10 rewrites the config, trigger and info items listed below and answers 1.
    EXPECT_EQ(ask(0x10, {}, &out), Bytes{1});
    EXPECT_NE(out.find("API: reset camera, result = 1\n"), std::string::npos);
    const std::pair<std::pair<const char *, const char *>, const char *> stored[] = {
        {{"config", "WorkMode"}, "0"},        {{"config", "PhotoFormatType"}, "0"},
        {{"config", "SyncSignalType"}, "2"},  {{"trigger", "PhotoMode"}, "0"},
        {{"info", "ProductIP"}, "192.168.1.54"}, {{"info", "UserServerIP"}, "192.168.1.234"},
        {{"info", "ApiCmdPort"}, "23001"},    {{"info", "ApiMediaPort"}, "23002"},
        {{"info", "H264SendPort"}, "23008"},
    };
    for (const auto &[where, value] : stored) EXPECT_EQ(item(where.first, where.second), value) << where.second;
    // config takes the same defaults: TIFF format, sync type 2, last octets 54 and 234, and H.264
    // port 23008.
    EXPECT_EQ(config.photoFormat, PARA_PIC_TIFF);
    EXPECT_EQ(config.syncSignalType, 2);
    EXPECT_EQ(config.productIP[3], 54);
    EXPECT_EQ(config.userServerIP[3], 234);
    EXPECT_EQ(config.h264SendPort, 23008u);
}

TEST_F(ApiPort, TransmitTagsRoundTrip) {
    // 0x53 carries four signed 32-bit tags, and -5 is stored as "-5".
    EXPECT_EQ(ask(0x53, le(17, 230, -5, 9)), Bytes{1});
    EXPECT_EQ(item("config", "TransSetNum"), "17");
    EXPECT_EQ(item("config", "TransRefNum"), "-5");
    std::string out;
    // A one-byte 0x54 answers the four stored tags and logs them.
    EXPECT_EQ(ask(0x54, {1}, &out), le(17, 230, -5, 9));
    EXPECT_NE(out.find("API: HDMI control, result = 17, 230, -5, 9\n"), std::string::npos);
    // A two-byte read gets 16 zero bytes.
    EXPECT_EQ(ask(0x54, {1, 1}), Bytes(16, 0));
    std::filesystem::remove(zeltest::configDb(root.path()));
    // Without the config database the read answers zeros and prints the open error.
    EXPECT_EQ(ask(0x54, {1}, &out), Bytes(16, 0));
    EXPECT_NE(out.find("can't open database:"), std::string::npos);
    // Tags that could not be stored are not answered as stored.
    EXPECT_EQ(ask(0x53, le(1, 2, 3, 4), &out), Bytes{0});
    // The failure is logged, followed by the handler's own result line with 0.
    EXPECT_NE(out.find("Set image transmit tag failed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("API: set image transmit tag, result = 0\n"), std::string::npos) << out;
}

TEST_F(ApiPort, FormatIsRefusedWhileTheMediumMayNotBeFormatted) {
    // With an all-zero storage status, 0x11 answers 0.
    cameraStorageStatus = storageStatusInfo{};
    EXPECT_EQ(ask(0x11, {}), Bytes{0});
}

}  // namespace

namespace {

// The shell commands of the API set go to the command-server stand-in, which journals them and runs
// only what it models, inside the camera root.
class ApiPortShell : public ApiPort {
protected:
    ApiPortShell() {
        startShell(server);
    }
    std::vector<std::string> commands() const { return server.commandTexts(); }
    // A command counts as run only if a journaled text matches it exactly.
    bool ran(const std::string &cmd) const {
        const auto c = commands();
        return std::find(c.begin(), c.end(), cmd) != c.end();
    }

    zeltest::CommandServer server{root.path()};
};

TEST_F(ApiPortShell, TimeSyncSetsTheClockThroughTheCommandServer) {
    std::string out;
    // Six 16-bit words, year first, become date's MMDDhhmmYYYY.ss argument, so 2024-03-05 06:07:08
    // gives 030506072024.08.
    EXPECT_EQ(ask(0x43, le16({2024, 3, 5, 6, 7, 8}), &out), Bytes{1});
    EXPECT_TRUE(ran("date 030506072024.08"));
    EXPECT_NE(out.find("Update time to system OK!"), std::string::npos);

    // With date made to fail, the command is still journaled, the answer is 0 and the failure is
    // printed.
    EXPECT_EQ(server.control("fail date"), "ok");
    EXPECT_EQ(ask(0x43, le16({2025, 12, 31, 23, 59, 59}), &out), Bytes{0});
    EXPECT_TRUE(ran("date 123123592025.59"));
    EXPECT_NE(out.find("Failed to update time to system!"), std::string::npos);
}

TEST_F(ApiPortShell, UpgradeFilesAreDeletedAndRebootAndSyncAreSent) {
    const std::string medium = root.path() + "/mnt/cf_card/";
    zeltest::writeFile(medium + "HSI_1.bin", "a");
    zeltest::writeFile(medium + "HSI_2.bin", "b");
    zeltest::writeFile(medium + "other.bin", "c");
    // 0x94 runs rm with the HSI_*.bin pattern, which removes only the matching files on the root's
    // medium.
    EXPECT_EQ(ask(0x94), Bytes{1});
    EXPECT_TRUE(ran("rm /mnt/cf_card/HSI_*.bin"));
    EXPECT_FALSE(zeltest::fileExists(medium + "HSI_1.bin"));
    EXPECT_FALSE(zeltest::fileExists(medium + "HSI_2.bin"));
    EXPECT_TRUE(zeltest::fileExists(medium + "other.bin"));

    EXPECT_EQ(ask(0x90), Bytes{1});
    // The test waits until two commands, the rm and the reboot, are journaled before looking for
    // the reboot.
    EXPECT_TRUE(server.waitForCommands(2));
    EXPECT_TRUE(ran("reboot -f"));
    // 0x91 with two bytes answers 1, and sync is the last command journaled.
    EXPECT_EQ(ask(0x91, {1, 2}), Bytes{1});
    EXPECT_EQ(commands().back(), "sync");
}

}  // namespace

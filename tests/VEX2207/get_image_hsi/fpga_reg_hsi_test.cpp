// The FPGA register layer against the simulated FPGA: encodings on the wire, read-backs,
// read-modify-writes, failures with their log lines, and serialised access from several threads.
#include "get_image_hsi/fpga_reg_hsi.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <vector>

#include "devsim.h"
#include "sim_board.h"

namespace {

using ::testing::HasSubstr;

constexpr int kBus = 3, kAddr = 0x78;

class FpgaRegHsi : public zeltest::SimBoardTest {
protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        zeldev::setI2cSettings({.clockHz = 0, .journalReads = true});
    }
    // A fatal assertion inside this helper returns only from the helper, so a failed poke is
    // reported but the calling test body keeps running.
    static void poke(uint16_t reg, uint8_t v) { ASSERT_EQ(zeldev::i2cPoke(kBus, kAddr, reg, v), 0); }
    static int peek(uint16_t reg) { return zeldev::i2cPeek(kBus, kAddr, reg); }
    // Register writes that reached the FPGA since the last clear, as {reg, value}.
    static std::vector<std::pair<int, int>> writes() {
        // Builds the list from the journal of bus device "i2c-3", keeping the order in which the
        // writes happened.
        std::vector<std::pair<int, int>> w;
        for (const auto &e : zeldev::journal("i2c-3", "write"))
            if (e.result == 3) w.emplace_back(static_cast<int>(e.num("reg")), static_cast<int>(e.num("value")));
        return w;
    }
};

TEST_F(FpgaRegHsi, RegisterMapMatchesTheDevice) {
// R pairs each register's name, as text, with the layer's NAME_HSI address constant.
#define R(name) {#name, name##_HSI}
    const std::pair<std::string, uint16_t> product[] = {
    R(EEPROM_BYTE1), R(EEPROM_BYTE2), R(EEPROM_BYTE3), R(EEPROM_BYTE4), R(EEPROM_BYTE5),
    R(EEPROM_BYTE6), R(EEPROM_BYTE7), R(EEPROM_BYTE8), R(EEPROM_BYTE9), R(EEPROM_BYTE10), R(EEPROM_BYTE11),
    R(EEPROM_BYTE12), R(EEPROM_BYTE13), R(EEPROM_BYTE14), R(EEPROM_BYTE15), R(EEPROM_BYTE16), R(MODE_CONTROL),
    R(FUNC_CONTROL), R(BENNING_CONTROL), R(MIPI_CONTROL), R(MAX_EXPTIME_H), R(MAX_EXPTIME_L),
    R(MANUAL_TIME_H), R(MANUAL_TIME_L), R(CURRENT_TIME_H), R(CURRENT_TIME_L), R(MANUAL_GAIN_H),
    R(MANUAL_GAIN_L), R(CURRENT_GAIN_H), R(CURRENT_GAIN_L), R(BLKLEVEL_H), R(BLKLEVEL_L), R(ROI_HOR_POS_H),
    R(ROI_HOR_POS_L), R(ROI_HOR_WIDTH_H), R(ROI_HOR_WIDTH_L), R(ROI1_VER_POS_H), R(ROI1_VER_POS_L),
    R(ROI1_VER_HEIGHT_H), R(ROI1_VER_HEIGHT_L), R(ROI2_VER_POS_H), R(ROI2_VER_POS_L), R(ROI2_VER_HEIGHT_H),
    R(ROI2_VER_HEIGHT_L), R(ROI3_VER_POS_H), R(ROI3_VER_POS_L), R(ROI3_VER_HEIGHT_H), R(ROI3_VER_HEIGHT_L),
    R(ROI4_VER_POS_H), R(ROI4_VER_POS_L), R(ROI4_VER_HEIGHT_H), R(ROI4_VER_HEIGHT_L), R(ROI5_VER_POS_H),
    R(ROI5_VER_POS_L), R(ROI5_VER_HEIGHT_H), R(ROI5_VER_HEIGHT_L), R(ROI6_VER_POS_H), R(ROI6_VER_POS_L),
    R(ROI6_VER_HEIGHT_H), R(ROI6_VER_HEIGHT_L), R(ROI7_VER_POS_H), R(ROI7_VER_POS_L), R(ROI7_VER_HEIGHT_H),
    R(ROI7_VER_HEIGHT_L), R(ROI8_VER_POS_H), R(ROI8_VER_POS_L), R(ROI8_VER_HEIGHT_H), R(ROI8_VER_HEIGHT_L),
    R(SENSOR_TEMP_H), R(SENSOR_TEMP_L), R(STATUS_REG_H), R(STATUS_REG_L), R(FIRMWARE_VER_H),
    R(FIRMWARE_VER_L), R(IMAGE_MEAN_H), R(IMAGE_MEAN_L), R(AE_OUT_POINT), R(AE_MAX_MEAN), R(AE_MIN_MEAN),
    R(IMAGE_OUT_POINT_H), R(IMAGE_OUT_POINT_L), R(IMAGE_PRE_OUT_POINT_H), R(IMAGE_PRE_OUT_POINT_L),
    R(RESERVED), R(FPGA_REG_END),
    };
#undef R
    const auto &device = zeldev::lineFpgaRegisters();
    // With equal sizes and every product name found below, each product register has a device
    // register and the device has none beyond the product's list.
    ASSERT_EQ(device.size(), std::size(product));
    for (const auto &[name, address] : product) {
        SCOPED_TRACE(name);
        const auto &wanted = name;  // clang 14 cannot capture a structured binding
        auto it = std::find_if(device.begin(), device.end(), [&](const auto &r) { return r.name == wanted; });
        ASSERT_NE(it, device.end());
        EXPECT_EQ(it->address, address);
    }
}

TEST_F(FpgaRegHsi, SettersWriteTheirEncodings) {
    using W = std::vector<std::pair<int, int>>;
    struct Case {
        const char *name;
        std::function<int()> call;
        W expected;
    };
    // Worked encodings: 10000 us / 7.6 us = 1315.8, truncated to 1315 = 0x0523. 100 ms gives 13157
    // = 0x3365, which a 13-bit mask cuts to 0x1365. Gain 2.0 is 20·log10(2) = 6.02 dB, written as
    // 0x3C = 60. Binning packs 2 in the high nibble and 3 in the low one. 40000 = 0x9C40 keeps all
    // 16 bits. A black level of 0x1FFF is masked to 12 bits, giving 0x0FFF.
    const Case cases[] = {
        {"10.0 ms is count 1315", [] { return setSensorManuExposureTime_hsi(0, 10.0f); }, W{{0x3020, 0x05}, {0x3021, 0x23}}},
        {"manual exposure keeps 13 bits", [] { return setSensorManuExposureTime_hsi(0, 100.0f); },  // 13157 = 0x3365
         W{{0x3020, 0x13}, {0x3021, 0x65}}},
        {"gain 2.0 is 6.0 dB", [] { return setSensorManuExposureGain_hsi(0, 2.0f); }, W{{0x3024, 0}, {0x3025, 0x3C}}},
        {"gain below 1 is none", [] { return setSensorManuExposureGain_hsi(0, 0.5f); }, W{{0x3024, 0}, {0x3025, 0}}},
        {"gain 0", [] { return setSensorManuExposureGain_hsi(0, 0.0f); }, W{{0x3024, 0}, {0x3025, 0}}},
        {"binning 2, 3", [] { return setSensorBinningMode_hsi(0, 2, 3); }, W{{0x301C, 0x23}}},
        {"maximum exposure in full 16 bits", [] { return setSensorMaxExposureTime_hsi(0, 40000); },
         W{{0x301E, 0x9C}, {0x301F, 0x40}}},
        {"window width", [] { return setSensorRoiWidth_hsi(0, 4096); }, W{{0x302C, 0x10}, {0x302D, 0}}},
        {"window 3 height", [] { return setSensorRo3Height_hsi(0, 1040); }, W{{0x3038, 0x04}, {0x3039, 0x10}}},
        {"window 8 start", [] { return setSensorRo8Pos_hsi(0, 1000); }, W{{0x304A, 0x03}, {0x304B, 0xE8}}},
        {"black level 12 bits", [] { return setSensorBlackLevel_hsi(0, 0x1FFF); }, W{{0x3028, 0x0F}, {0x3029, 0xFF}}},
        {"MIPI enable", [] { return setMipiEnable_hsi(0, 1); }, W{{0x301D, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the journal before each call leaves only that case's writes for writes() to
        // compare.
        zeldev::journalClear();
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(writes(), c.expected);
    }
}

TEST_F(FpgaRegHsi, ReadBacksConvertTheirCounts) {
    poke(0x301B, 0x00);  // manual mode: the current exposure and gain follow the manual registers
    poke(0x3020, 0x05);
    poke(0x3021, 0x23);
    // Gain registers 0x0104 = 260, read as 26.0 dB, convert to 10^(26/20) ≈ 19.95. The exposure
    // count 1315 above reads back as 1315 × 7.6 us ≈ 9.994 ms.
    poke(0x3024, 0x01);
    poke(0x3025, 0x04);
    float ms = 0, gain = 0;
    ASSERT_EQ(readSensorExposureTime_hsi(0, &ms), 0);
    EXPECT_NEAR(ms, 1315 * 7.6 / 1000, 1e-4);
    ASSERT_EQ(readSensorExposureGain_hsi(0, &gain), 0);
    EXPECT_NEAR(gain, 19.95, 0.01);

    struct Temp {
        uint8_t h, l;
        float celsius;
    };
    // The temperature is a signed 16-bit count in 1/128 °C: 0xFF80 = -128 gives -1.0, 0x0C80 =
    // 3200 gives 25.0, and 0x8000 = -32768 gives -256.0.
    for (const Temp t : {Temp{0xFF, 0x80, -1.0f}, Temp{0x0C, 0x80, 25.0f}, Temp{0x80, 0x00, -256.0f}}) {
        poke(0x304E, t.h);
        poke(0x304F, t.l);
        // Preset to 99, so a call that returns 0 without storing a temperature fails the check.
        float c = 99;
        ASSERT_EQ(readSensorTemperature_hsi(0, &c), 0);
        EXPECT_FLOAT_EQ(c, t.celsius);
    }
    uint16_t version = 0, status = 0;
    uint32_t type = 0;
    poke(0x3051, 0x42);
    // Version and sensor type are not poked, so their expected values are the simulated FPGA's
    // own. Only the status comes from the poke above.
    EXPECT_EQ(readFpgaVersion_hsi(0, &version), 0);
    EXPECT_EQ(version, 0x0100);
    EXPECT_EQ(readFpgaStatus_hsi(0, &status), 0);
    EXPECT_EQ(status, 0x42);
    EXPECT_EQ(readSensorType_hsi(0, &type), 0);
    EXPECT_EQ(type, 5u);
}

TEST_F(FpgaRegHsi, BitSettersKeepTheOtherBitsAndAFailedReadWritesNothing) {
    // Starting from 0xA5, each setter changes one bit and keeps the rest. Mirror sets bit 1
    // (0xA7). Manual mode clears bit 0 (0xA6). Trigger mode 0 sets bit 3 (0xAE). Pattern mode 2
    // clears bit 5 (0x8E).
    poke(0x301B, 0xA5);
    EXPECT_EQ(setSensorHorizontalMirror_hsi(0, 1), 0);
    EXPECT_EQ(peek(0x301B), 0xA7);
    EXPECT_EQ(setSensorManuExposureMode_hsi(0, 1), 0);  // manual clears the automatic bit
    EXPECT_EQ(peek(0x301B), 0xA6);
    EXPECT_EQ(setfpgaSoftTriggerMode_hsi(0, 0), 0);  // trigger mode 0 sets the timing bit
    EXPECT_EQ(peek(0x301B), 0xAE);
    EXPECT_EQ(setfpgaPatternMode_hsi(0, 2), 0);  // only 1 switches the pattern on
    EXPECT_EQ(peek(0x301B), 0x8E);
    poke(0x301A, 0x04);
    EXPECT_EQ(setFpgaReset_hsi(0), 0);
    EXPECT_EQ(peek(0x301A), 0x04);  // the reset bit clears itself, the others stay

    zeltest::CaptureStdout out;
    zeldev::journalClear();
    // The read half of the read-modify-write fails, so the setter must return -1 before writing
    // anything, and the register keeps 0x8E.
    zeldev::failAdd({.device = "i2c-3", .op = "read"});
    EXPECT_EQ(setSensorVerticallyMirror_hsi(0, 1), -1);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(peek(0x301B), 0x8E);
    EXPECT_THAT(out.text(), HasSubstr("[setSensorVerticallyMirror_hsi]"));
    EXPECT_THAT(out.text(), HasSubstr(" .read_fpga_reg read error!"));

    // A two-register write stops after a failed high byte; a failed read leaves the caller's value.
    zeldev::failAdd({.device = "i2c-3", .op = "write"});
    EXPECT_EQ(setSensorManuExposureTime_hsi(0, 10.0f), -1);
    // The journal records only the failed high-byte attempt, so the low byte was never tried.
    EXPECT_EQ(zeldev::journal("i2c-3", "write").size(), 1u);
    EXPECT_THAT(out.text(), HasSubstr(" .write_fpga_reg write error!"));
    // The failure is moved to a later read, so the gain read-back fails partway and must leave the
    // 7.0 already in gain untouched.
    zeldev::failAdd({.device = "i2c-3", .op = "read", .after = 1});
    float gain = 7.0f;
    EXPECT_EQ(readSensorExposureGain_hsi(0, &gain), -1);
    EXPECT_EQ(gain, 7.0f);
}

TEST_F(FpgaRegHsi, EachAccessOpensSelectsAndClosesAndLogsItsFailure) {
    uint16_t v = 0;
    // The journal of a single read shows the access pattern: each access opens the bus, selects
    // the device, transfers and closes, with no descriptor held between calls.
    ASSERT_EQ(read_fpga_reg_hsi(0, FIRMWARE_VER_H_HSI, &v), 0);
    std::vector<std::string> ops;
    for (const auto &e : zeldev::journal("i2c-3")) ops.push_back(e.event);
    EXPECT_EQ(ops, (std::vector<std::string>{"open", "select", "rdwr", "close"}));

    struct Case {
        const char *name;
        zeldev::FailSpec fail;
        bool isWrite;
        const char *line;
    };
    const Case cases[] = {
        {"bus missing", {.device = "/dev/i2c-3", .op = "absent"}, true, "write_fpga_reg: open /dev/i2c-3 error!"},
        {"bus missing on read", {.device = "/dev/i2c-3", .op = "absent"}, false, "read_fpga_reg: open /dev/i2c-3 error!"},
        {"select refused", {.device = "i2c-3", .op = "select"}, true, "write_fpga_reg, i2c address error!"},
        {"select refused on read", {.device = "i2c-3", .op = "select"}, false, "read_fpga_reg, i2c address error!"},
        {"no acknowledge", {.device = "i2c-3", .op = "write", .err = ENXIO}, true, "write fpga register, error, ret = -1!"},
        {"short transfer", {.device = "i2c-3", .op = "short"}, false, "read fpga register, i2c read error, ret = 1!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing earlier failures first makes each case fail only at its own step.
        zeldev::failClear();
        zeldev::failAdd(c.fail);
        zeltest::CaptureStdout out;
        // The sentinel shows that no failing read, and no write case, touches the caller's value.
        v = 0xBEEF;
        EXPECT_EQ(c.isWrite ? write_fpga_reg_hsi(0, MIPI_CONTROL_HSI, 1) : read_fpga_reg_hsi(0, MIPI_CONTROL_HSI, &v), -1);
        EXPECT_EQ(v, 0xBEEF);
        EXPECT_THAT(out.text(), HasSubstr(c.line));
    }
    EXPECT_EQ(write_fpga_reg_hsi(1, MIPI_CONTROL_HSI, 1), -1);  // the table has only bus 0
    // Every descriptor opened was closed again.
    size_t opened = 0;
    // Only opens with a result of 0 or more produced a descriptor. Opens of the absent bus fail
    // and need no close.
    for (const auto &e : zeldev::journal("i2c-3", "open")) opened += e.result >= 0;
    EXPECT_EQ(opened, zeldev::journal("i2c-3", "close").size());
}

TEST_F(FpgaRegHsi, ConcurrentSettersLeaveEveryRegisterConsistent) {
    // Four threads flip their own bit of FUNC_CONTROL while a fifth reads back exposure and gain as
    // the capture thread does; every bit must end as its thread left it.
    using Setter = int (*)(int, int);
    // Each setter is paired with the bit of FUNC_CONTROL it drives.
    const std::pair<Setter, int> setters[] = {{setSensorHorizontalMirror_hsi, 1},
                                              {setSensorVerticallyMirror_hsi, 2},
                                              {setfpgaPatternMode_hsi, 5},
                                              {setfpgaMipiPatternMode_hsi, 7}};
    constexpr int kRounds = 60;
    zeldev::setI2cSettings({.clockHz = 400000, .journalReads = false});  // transfers take bus time, as on the board
    // Collects the layer's log output so the threads do not print to the console.
    zeltest::CaptureStdout quiet;
    // Only its own thread changes a bit, so a bit that is not as its thread just set it was undone
    // by another thread's stale write.
    std::atomic<int> undone{0};
    std::vector<std::thread> threads;
    for (const auto &s : setters)
        threads.emplace_back([s, &undone] {
            for (int i = 0; i < kRounds; ++i) {
                // Each thread alternates its bit every round, offset by its bit number, so the
                // four bits never all change the same way.
                const int want = (i + s.second) % 2;
                s.first(0, want);
                // The bit is checked right after the thread's own set, while other threads are
                // still doing their read-modify-writes.
                if (((peek(FUNC_CONTROL_HSI) >> s.second) & 1) != want) ++undone;
            }
        });
    // This thread's return values are ignored; it only adds read-backs to the same bus traffic.
    threads.emplace_back([] {
        for (int i = 0; i < kRounds; ++i) {
            float ms, gain;
            readSensorExposureTime_hsi(0, &ms);
            readSensorExposureGain_hsi(0, &gain);
        }
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(undone, 0);
    const int func = peek(FUNC_CONTROL_HSI);
    for (const auto &s : setters) {
        SCOPED_TRACE(s.second);
        // The last round has i = 59, so bits 1, 5 and 7 end at 0 and bit 2 ends at 1.
        EXPECT_EQ((func >> s.second) & 1, (kRounds - 1 + s.second) % 2);
    }
    EXPECT_EQ(func & 0x59, 0x01);  // untouched bits as at power-on
}

TEST_F(FpgaRegHsi, StandbySequenceStartsTheSensorWithAFullPulse) {
    zeldev::FpgaSettings s = zeldev::fpgaSettings();
    // The simulated FPGA is made to require a standby pulse of at least 100 us, so a sequence that
    // holds standby too briefly would leave the sensor stopped.
    s.minStandbyPulseUs = 100;
    zeldev::setFpgaSettings(s);
    // Exposure, binning and MIPI are set first, as a start from standby expects.
    ASSERT_EQ(setSensorMaxExposureTime_hsi(0, 1096), 0);
    ASSERT_EQ(setSensorBinningMode_hsi(0, 2, 3), 0);
    ASSERT_EQ(setMipiEnable_hsi(0, 1), 0);
    EXPECT_EQ(setFpgaStandbyMode_hsi(0), 0);
    EXPECT_TRUE(zeldev::lineFpgaState().running);
    // After the sequence the FPGA is running and MODE_CONTROL is back to 0.
    EXPECT_EQ(peek(MODE_CONTROL_HSI), 0);
}

}  // namespace

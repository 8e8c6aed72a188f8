// The simulated line-sensor FPGA: start and stop through the standby and reset bits, the latched
// geometry and line period, and the exposure and gain it reports.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>

#include "dev_seam.h"
#include "devsim.h"
#include "sim_board.h"

namespace {

constexpr uint16_t kMode = 0x301A, kFunc = 0x301B, kBinning = 0x301C, kMipi = 0x301D, kMaxExpH = 0x301E;
constexpr uint16_t kManualTimeH = 0x3020, kCurrentTimeH = 0x3022, kManualGainH = 0x3024, kCurrentGainH = 0x3026;

class LineFpga : public zeltest::SimBoardTest {
protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        zeldev::setI2cSettings({.clockHz = 0, .journalReads = true});
    }
    // One register access as the programs make it: open, select, transfer, close.
    static void write(uint16_t reg, uint8_t v) {
        int fd = devOpen("/dev/i2c-3", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(0x78)), 0);
        uint8_t b[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), v};
        EXPECT_EQ(devWrite(fd, b, 3), 3);
        devClose(fd);
    }
    static int read(uint16_t reg) {
        int fd = devOpen("/dev/i2c-3", O_RDWR);
        uint8_t buf[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
        i2c_msg msgs[2] = {{0x78, 0, 2, buf}, {0x78, I2C_M_RD, 1, buf}};
        i2c_rdwr_ioctl_data data{msgs, 2};
        int rc = devIoctl(fd, I2C_RDWR, &data);
        devClose(fd);
        return rc == 2 ? buf[0] : -1;
    }
    static void write16(uint16_t high, unsigned v) {
        write(high, static_cast<uint8_t>(v >> 8));
        write(static_cast<uint16_t>(high + 1), static_cast<uint8_t>(v));
    }
    static int read16(uint16_t high) { return read(high) << 8 | read(static_cast<uint16_t>(high + 1)); }
    static void setBit(uint16_t reg, int bit, bool on) {
        int v = read(reg);
        write(reg, static_cast<uint8_t>(on ? v | 1 << bit : v & ~(1 << bit)));
    }
    // The program's bring-up: reset, period, binning, free-running, MIPI on, then the standby pulse.
    static void bringUp(int x, int y, unsigned maxExp) {
        setBit(kMode, 1, true);
        write16(kMaxExpH, maxExp);
        write(kBinning, static_cast<uint8_t>(x << 4 | y));
        setBit(kFunc, 3, true);
        write(kMipi, 1);
        setBit(kMode, 0, true);
        setBit(kMode, 0, false);
    }
};

TEST_F(LineFpga, BringUpStartsTheSensorOnlyWithMipiOnAndAStandbyPulse) {
    bringUp(2, 3, 1096);
    EXPECT_TRUE(zeldev::lineFpgaState().running);

    struct Variant {
        const char *name;
        bool pulse;
        bool mipiFirst;
    };
    for (const Variant v : {Variant{"no standby pulse", false, true}, Variant{"MIPI enabled after the pulse", true, false}}) {
        SCOPED_TRACE(v.name);
        setBit(kMode, 1, true);  // reset stops it
        ASSERT_FALSE(zeldev::lineFpgaState().running);
        write(kMipi, 0);
        if (v.mipiFirst) write(kMipi, 1);
        if (v.pulse) {
            setBit(kMode, 0, true);
            setBit(kMode, 0, false);
        }
        if (!v.mipiFirst) write(kMipi, 1);
        EXPECT_FALSE(zeldev::lineFpgaState().running);
    }
    EXPECT_FALSE(zeldev::journal("fpga", "refused").empty());
}

TEST_F(LineFpga, ResetBitClearsItselfAndStopsTheSensor) {
    bringUp(0, 0, 6578);
    write(kMode, 0x04);  // another bit, kept
    setBit(kMode, 1, true);
    EXPECT_EQ(read(kMode), 0x04);
    EXPECT_FALSE(zeldev::lineFpgaState().running);
    EXPECT_EQ(zeldev::lineFpgaState().starts, 1u);
}

TEST_F(LineFpga, AShortStandbyPulseIsRefusedWhenAMinimumIsSet) {
    zeldev::FpgaSettings s = zeldev::fpgaSettings();
    s.minStandbyPulseUs = 1000000;
    zeldev::setFpgaSettings(s);
    bringUp(0, 0, 6578);
    EXPECT_FALSE(zeldev::lineFpgaState().running);
}

TEST_F(LineFpga, GeometryAndPeriodFollowTheBinningAndTheCount) {
    // The eight binning types with their top line rates; the count is the frame period in 7.6 us.
    struct Type {
        int x, y, rate, samples, bands;
    };
    const Type types[] = {{0, 0, 20, 4096, 2080}, {0, 1, 30, 4096, 1040}, {1, 1, 50, 2048, 1040},
                          {1, 2, 80, 2048, 520},  {2, 0, 50, 1024, 2080}, {2, 1, 80, 1024, 1040},
                          {2, 2, 100, 1024, 520}, {2, 3, 120, 1024, 260}};
    for (const Type &t : types) {
        SCOPED_TRACE(testing::Message() << "binning " << t.x << "," << t.y);
        const unsigned count = static_cast<unsigned>(1000000 / t.rate / 7.6);
        bringUp(t.x, t.y, count);
        zeldev::LineFpgaState s = zeldev::lineFpgaState();
        ASSERT_TRUE(s.running);
        EXPECT_EQ(s.samples, t.samples);
        EXPECT_EQ(s.bands, t.bands);
        EXPECT_EQ(s.periodCount, count);
        EXPECT_NEAR(s.periodUs, 1e6 / t.rate, 7.6);
    }
    // Below the read-out time the period is the minimum; with 0 the sensor delivers no lines.
    bringUp(0, 0, 100);
    EXPECT_EQ(zeldev::lineFpgaState().periodCount, 2080u + 54);
    bringUp(0, 1, 0);
    EXPECT_EQ(zeldev::lineFpgaState().periodCount, 0u);
    EXPECT_TRUE(zeldev::lineFpgaState().running);
}

TEST_F(LineFpga, CurrentExposureAndGainFollowTheMode) {
    // Automatic at power-on: the simulation's own exposure and gain.
    zeldev::FpgaSettings s = zeldev::fpgaSettings();
    s.autoExposureMs = 5.0;
    s.autoGain = 40;
    zeldev::setFpgaSettings(s);
    EXPECT_EQ(read16(kCurrentTimeH), 657);  // 5 ms / 7.6 us
    EXPECT_EQ(read16(kCurrentGainH), 40);

    // Manual: the manual registers, masked to 13 and 9 bits, the exposure within the period.
    setBit(kFunc, 0, false);
    write16(kManualTimeH, 0xE523);  // 13 bits: 0x0523 = 1315
    write16(kManualGainH, 0xFE3C);  // 9 bits: 0x03C
    EXPECT_EQ(read(kManualTimeH), 0x05);
    EXPECT_EQ(read16(kCurrentTimeH), 1315);
    EXPECT_EQ(read16(kCurrentGainH), 60);
    bringUp(2, 3, 1096);  // 120 lines/s: at most 1096 - 23
    setBit(kFunc, 0, false);
    write16(kManualTimeH, 5000);
    EXPECT_EQ(read16(kCurrentTimeH), 1073);
}

TEST_F(LineFpga, ReadOnlyRegistersAnswerTheSettingsAndIgnoreWrites) {
    zeldev::FpgaSettings s = zeldev::fpgaSettings();
    s.temperatureRaw = 0xFF80;
    s.version = 0x0203;
    zeldev::setFpgaSettings(s);
    EXPECT_EQ(read16(0x304E), 0xFF80);
    EXPECT_EQ(read16(0x3052), 0x0203);
    EXPECT_EQ(read(0x300A), 5);  // EEPROM byte 1: the sensor type
    write(0x3052, 0x77);
    write(0x4000, 0x77);
    EXPECT_EQ(read16(0x3052), 0x0203);
    EXPECT_EQ(read(0x4000), 0);
    EXPECT_EQ(zeldev::journal("fpga", "ignored").size(), 2u);
}

}  // namespace

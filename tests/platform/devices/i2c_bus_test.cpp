// The simulated I2C bus through the seam: i2c-dev semantics, NAKs, failure switches and the journal.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pthread.h>

#include <cerrno>
#include <thread>

#include "dev_seam.h"
#include "devsim.h"
#include "sim_board.h"
#include "stand_in_process.h"

namespace {

constexpr int kFpga = 0x78;
constexpr uint16_t kVersionH = 0x3052;  // reads 0x01 at power-on
constexpr uint16_t kManualTimeL = 0x3021;

class I2cBus : public zeltest::SimBoardTest {
protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        zeldev::setI2cSettings({.clockHz = 0, .journalReads = true});
    }

    int openBus(int addr = -1) {
        int fd = devOpen("/dev/i2c-3", O_RDWR);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (addr >= 0) {
            EXPECT_EQ(devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(addr)), 0);
        }
        return fd;
    }
    static int writeReg(int fd, uint16_t reg, uint8_t v) {
        uint8_t b[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), v};
        return static_cast<int>(devWrite(fd, b, 3));
    }
    // The programs' read: one combined transfer to addr, the value into the address buffer.
    static int readReg(int fd, int addr, uint16_t reg, uint8_t *out) {
        uint8_t buf[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
        i2c_msg msgs[2] = {{static_cast<uint16_t>(addr), 0, 2, buf}, {static_cast<uint16_t>(addr), I2C_M_RD, 1, buf}};
        i2c_rdwr_ioctl_data data{msgs, 2};
        int rc = devIoctl(fd, I2C_RDWR, &data);
        if (rc == 2) *out = buf[0];
        return rc;
    }
};

TEST_F(I2cBus, SelectAlwaysSucceedsButAnAbsentDeviceNaks) {
    int fd = openBus(0x50);
    EXPECT_EQ(writeReg(fd, kManualTimeL, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    uint8_t v = 0xEE;
    EXPECT_EQ(readReg(fd, 0x50, kVersionH, &v), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(0x80)), -1);
    EXPECT_EQ(errno, EINVAL);

    zeldev::i2cSetAbsent(3, kFpga, true);
    EXPECT_EQ(readReg(fd, kFpga, kVersionH, &v), -1);
    EXPECT_EQ(errno, ENXIO);
    zeldev::i2cSetAbsent(3, kFpga, false);
    EXPECT_EQ(readReg(fd, kFpga, kVersionH, &v), 2);
    EXPECT_EQ(v, 0x01);
    EXPECT_EQ(devClose(fd), 0);
}

TEST_F(I2cBus, TransfersGoToTheirOwnAddress) {
    // The combined transfer names its address in each message; the selected one does not count.
    int other = openBus(0x50);
    uint8_t v = 0;
    EXPECT_EQ(readReg(other, kFpga, kVersionH, &v), 2);
    EXPECT_EQ(v, 0x01);
    // Each open keeps its own selected address.
    int fpga = openBus(kFpga);
    EXPECT_EQ(writeReg(fpga, kManualTimeL, 0x23), 3);
    EXPECT_EQ(writeReg(other, kManualTimeL, 0x24), -1);
    EXPECT_EQ(zeldev::i2cPeek(3, kFpga, kManualTimeL), 0x23);
    // A register set by the simulation reads back over the bus.
    ASSERT_EQ(zeldev::i2cPoke(3, kFpga, 0x3050, 0x5A), 0);
    EXPECT_EQ(readReg(fpga, kFpga, 0x3050, &v), 2);
    EXPECT_EQ(v, 0x5A);
    devClose(fpga);
    devClose(other);
}

TEST_F(I2cBus, CombinedTransferChecksItsMessages) {
    int fd = openBus();
    uint8_t buf[2] = {0x30, 0x52};
    i2c_msg msgs[43];
    for (auto &m : msgs) m = {kFpga, 0, 2, buf};
    i2c_rdwr_ioctl_data tooMany{msgs, 43};
    EXPECT_EQ(devIoctl(fd, I2C_RDWR, &tooMany), -1);
    EXPECT_EQ(errno, EINVAL);
    msgs[1] = {kFpga, I2C_M_RD | I2C_M_TEN, 1, buf};
    i2c_rdwr_ioctl_data badFlags{msgs, 2};
    EXPECT_EQ(devIoctl(fd, I2C_RDWR, &badFlags), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // A NAK fills nothing.
    uint8_t in[1] = {0xEE};
    i2c_msg nak[2] = {{kFpga, 0, 2, buf}, {0x51, I2C_M_RD, 1, in}};
    i2c_rdwr_ioctl_data naked{nak, 2};
    EXPECT_EQ(devIoctl(fd, I2C_RDWR, &naked), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(in[0], 0xEE);
    devClose(fd);
}

TEST_F(I2cBus, FailureSwitches) {
    struct Case {
        const char *name;
        zeldev::FailSpec spec;
        int openErr;       // errno of the open, 0 when it opens
        int selectErr;     // errno of the select
        int results[3];    // three reads in a row: 2, 1 (short), or -errno
    };
    const Case cases[] = {
        {"node vanished", {.device = "/dev/i2c-3", .op = "absent", .count = 0}, ENOENT, 0, {}},
        {"open refused", {.device = "i2c-3", .op = "open"}, EACCES, 0, {}},
        {"select busy", {.device = "i2c-3", .op = "select"}, 0, EBUSY, {2, 2, 2}},
        {"second read fails", {.device = "i2c-3", .op = "read", .after = 1}, 0, 0, {2, -EIO, 2}},
        {"time-out from then on", {.device = "i2c-3", .op = "read", .err = ETIMEDOUT, .count = 0}, 0, 0,
         {-ETIMEDOUT, -ETIMEDOUT, -ETIMEDOUT}},
        {"short transfer", {.device = "i2c-3", .op = "short"}, 0, 0, {1, 2, 2}},
        {"other address only", {.device = "i2c-3", .op = "read", .count = 0, .addr = 0x10}, 0, 0, {2, 2, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zeldev::failClear();
        zeldev::failAdd(c.spec);
        int fd = devOpen("/dev/i2c-3", O_RDWR);
        if (c.openErr != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.openErr);
            continue;
        }
        ASSERT_GE(fd, 0);
        int sel = devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(kFpga));
        EXPECT_EQ(sel == 0 ? 0 : errno, c.selectErr);
        for (int expected : c.results) {
            uint8_t v;
            int rc = readReg(fd, kFpga, kVersionH, &v);
            EXPECT_EQ(rc < 0 ? -errno : rc, expected);
        }
        devClose(fd);
    }
    auto fired = zeldev::journal("i2c-3", "fail");
    EXPECT_FALSE(fired.empty());
}

TEST_F(I2cBus, JournalNamesTheThreadAndDecodesTheRegister) {
    std::thread t([this] {
        pthread_setname_np(pthread_self(), "exposureSetter");
        int fd = openBus(kFpga);
        writeReg(fd, kManualTimeL, 0x23);
        devClose(fd);
    });
    t.join();
    auto writes = zeldev::journal("i2c-3", "write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].thread, "exposureSetter");
    EXPECT_EQ(writes[0].num("addr"), kFpga);
    EXPECT_EQ(writes[0].num("reg"), kManualTimeL);
    EXPECT_EQ(writes[0].num("value"), 0x23);
    EXPECT_EQ(writes[0].result, 3);
    // The same entry, whole, in the journal file under the root.
    bool found = false;
    for (const auto &e : zeltest::readJournal(root.path() + "/sim/journal/devices.jsonl"))
        found = found || (e["event"] == "write" && e["thread"] == "exposureSetter" && e["reg"] == "12321");
    EXPECT_TRUE(found);
}

TEST_F(I2cBus, PathsOutsideTheBoardOpenUnderTheRoot) {
    // With the root already in front the node is still the simulated one.
    int sim = devOpen((root.path() + "/dev/i2c-3").c_str(), O_RDWR);
    EXPECT_GE(sim, 0);
    EXPECT_EQ(devIoctl(sim, I2C_SLAVE_FORCE, static_cast<uintptr_t>(kFpga)), 0);
    devClose(sim);
    // A bus the board does not have is a missing file; a plain file under the root opens for real.
    EXPECT_EQ(devOpen("/dev/i2c-4", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    root.makeDirs("/dev");
    zeltest::writeFile(root.path() + "/dev/ttyS0", "abc");
    int fd = devOpen("/dev/ttyS0", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    EXPECT_EQ(devRead(fd, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(devClose(fd), 0);
}

}  // namespace

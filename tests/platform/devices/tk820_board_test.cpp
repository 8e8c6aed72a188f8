// The multispectral board behind the seam: the GPIO event node, the sensors and FPGA boards on the
// I2C buses, and what the media platform's stand-in reaches through devsim.h.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "dev_seam.h"
#include "devsim.h"
#include "sim_board.h"

namespace {

class Tk820Board : public zeltest::SimBoardTest {
protected:
    Tk820Board() : SimBoardTest(zeldev::Profile::Tk820) {}
};

int i2cWrite(int fd, int addr, std::initializer_list<uint8_t> bytes) {
    if (devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(addr)) != 0) return -2;
    const std::vector<uint8_t> b(bytes);
    return static_cast<int>(devWrite(fd, b.data(), b.size()));
}

// The programs' register read: {reg high, reg low} then one byte; -1 on failure.
int sensorRead(int fd, int addr, uint16_t reg) {
    uint8_t out[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)}, in = 0;
    i2c_msg msgs[2] = {{static_cast<uint16_t>(addr), 0, 2, out}, {static_cast<uint16_t>(addr), I2C_M_RD, 1, &in}};
    i2c_rdwr_ioctl_data d{msgs, 2};
    return devIoctl(fd, I2C_RDWR, &d) == 2 ? in : -1;
}

std::atomic<int> sigioCount{0};
void onSigio(int) { sigioCount.fetch_add(1); }

TEST_F(Tk820Board, GpioEventWordEdgesAndSigio) {
    struct sigaction sa {};
    sa.sa_handler = onSigio;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGIO, &sa, &old), 0);
    const int fd = devOpen("/dev/gpio-tk820", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETOWN, getpid()), 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC), 0);

    uint32_t word = 0xFFFF;
    zeldev::gpioEdge(zeldev::GpioEdge::Trigger, 3);
    EXPECT_EQ(devRead(fd, &word, 4), 0);  // the driver returns 0, not the count
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(devRead(fd, &word, 4), 0);  // never blocks
    EXPECT_EQ(word, 0u);
    zeldev::gpioEdge(zeldev::GpioEdge::Trigger);
    zeldev::gpioEdge(zeldev::GpioEdge::Pps);
    EXPECT_EQ(devRead(fd, &word, 4), 0);
    EXPECT_EQ(word, 3u);
    EXPECT_EQ(zeldev::gpioSigioSends(), 5u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sigioCount.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(sigioCount.load(), 0);
    // A buffer that cannot be written: 4 bytes not copied, and the word is gone all the same.
    zeldev::gpioEdge(zeldev::GpioEdge::Trigger);
    EXPECT_EQ(devRead(fd, nullptr, 4), 4);
    EXPECT_EQ(zeldev::gpioWord(), 0u);
    EXPECT_EQ(devWrite(fd, &word, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    zeldev::gpioFlushJournal();
    EXPECT_EQ(zeldev::journal("gpio-tk820", "read").size(), 4u);
    devClose(fd);
    sigaction(SIGIO, &old, nullptr);
}

TEST_F(Tk820Board, GpioOutputLinesAndFpgaBoards) {
    const int g = devOpen("/dev/gpio-tk820", O_RDWR);
    const int bus = devOpen("/dev/i2c-4", O_RDWR);
    ASSERT_GE(g, 0);
    ASSERT_GE(bus, 0);
    EXPECT_EQ(zeldev::gpioLineLevel(98), 0);
    EXPECT_EQ(i2cWrite(bus, 0x3C, {0x03, 0x00}), -1);  // held in reset while line 98 is low
    EXPECT_EQ(errno, ENXIO);
    for (unsigned long cmd : {3ul, 2ul, 7ul}) {
        EXPECT_EQ(devIoctl(g, 0, uintptr_t{0}), 0);
        EXPECT_EQ(zeldev::gpioLineLevel(98), 0);
        EXPECT_EQ(devIoctl(g, cmd, uintptr_t{0}), 0);
        EXPECT_EQ(zeldev::gpioLineLevel(98), 1) << cmd;
    }
    // The system's set-up enables the board; only the full order does.
    for (auto [reg, value] : {std::pair{0x03, 0x00}, {0x01, 0x0C}, {0x02, 0x18}})
        EXPECT_EQ(i2cWrite(bus, 0x3C, {static_cast<uint8_t>(reg), static_cast<uint8_t>(value)}), 2);
    EXPECT_FALSE(zeldev::tk820Sensor(4).fpgaEnabled);
    EXPECT_EQ(i2cWrite(bus, 0x3C, {0x03, 0x01}), 2);
    EXPECT_TRUE(zeldev::tk820Sensor(4).fpgaEnabled);
    EXPECT_FALSE(zeldev::tk820Sensor(5).fpgaEnabled);
    EXPECT_EQ(zeldev::i2cPeek(4, 0x3C, 0x02), 0x18);
    // The line falling clears the boards.
    EXPECT_EQ(devIoctl(g, 0, uintptr_t{0}), 0);
    EXPECT_FALSE(zeldev::tk820Sensor(4).fpgaEnabled);
    EXPECT_EQ(devIoctl(g, 3, uintptr_t{0}), 0);
    EXPECT_EQ(zeldev::i2cPeek(4, 0x3C, 0x02), 0);
    EXPECT_FALSE(zeldev::tk820Sensor(4).fpgaEnabled);

    // The trigger-out pulse lasts at least 1 ms.
    EXPECT_EQ(devIoctl(g, 1, uintptr_t{0}), 0);
    const auto pulses = zeldev::journal("gpio-tk820", "pulse");
    ASSERT_EQ(pulses.size(), 1u);
    EXPECT_GE(pulses[0].num("fall_ns") - pulses[0].num("rise_ns"), 1000000);
    EXPECT_EQ(zeldev::gpioPulses(), 1u);
    devClose(bus);
    devClose(g);
}

TEST_F(Tk820Board, SensorsAnswerOnlyClockedAndOutOfReset) {
    const int b0 = devOpen("/dev/i2c-0", O_RDWR);
    const int b3 = devOpen("/dev/i2c-3", O_RDWR);
    ASSERT_GE(b0, 0);
    ASSERT_GE(b3, 0);
    // Power-on: clocks off.
    EXPECT_EQ(i2cWrite(b3, 0x10, {0x30, 0x00, 0x00}), -1);
    EXPECT_EQ(errno, ENXIO);
    zeldev::tk820SensorClock(1, true);  // pipes 2 and 3
    zeldev::tk820SensorClock(0, true);
    EXPECT_EQ(i2cWrite(b3, 0x10, {0x30, 0x8D, 0x2A}), 3);
    EXPECT_EQ(sensorRead(b3, 0x10, 0x308D), 0x2A);
    EXPECT_EQ(sensorRead(b3, 0x10, 0x3000), 1);  // standby at power-on
    // A platform write is what a descriptor read sees.
    EXPECT_EQ(zeldev::platformI2cWrite(3, 0x10, 0x308E, 0x05, 3, 7), 0);
    EXPECT_EQ(sensorRead(b3, 0x10, 0x308E), 0x05);
    const auto writes = zeldev::journal("i2c-3", "write");
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().str("origin"), "platform");
    EXPECT_EQ(writes.back().num("frame"), 7);
    // Reset: no answer, and the power-on values afterwards.
    zeldev::tk820SensorReset(1, true);
    EXPECT_EQ(sensorRead(b3, 0x10, 0x308D), -1);
    EXPECT_EQ(zeldev::platformI2cWrite(3, 0x10, 0x308D, 1, 3, 8), -ENXIO);
    zeldev::tk820SensorReset(1, false);
    EXPECT_EQ(sensorRead(b3, 0x10, 0x308D), 0);
    EXPECT_EQ(sensorRead(b3, 0x10, 0x3000), 1);
    zeldev::tk820SensorClock(1, false);
    EXPECT_EQ(sensorRead(b3, 0x10, 0x308D), -1);

    // The IMX577's temperature byte: settable, read-only on the bus.
    EXPECT_EQ(sensorRead(b0, 0x1A, 0x013A), 0x28);
    EXPECT_EQ(zeldev::control("imx577 temp 0x60"), "ok");
    EXPECT_EQ(i2cWrite(b0, 0x1A, {0x01, 0x3A, 0x11}), 3);
    EXPECT_EQ(sensorRead(b0, 0x1A, 0x013A), 0x60);
    // No IMX477 at 0x10 on bus 0.
    EXPECT_EQ(sensorRead(b0, 0x10, 0x0016), -1);
    devClose(b0);
    devClose(b3);
}

TEST_F(Tk820Board, RegistersLatchOneFrameLaterShutterTwo) {
    zeldev::tk820SensorClock(3, true);
    auto w = [](uint16_t reg, uint8_t v) { return zeldev::platformI2cWrite(6, 0x10, reg, v, 6, 0); };
    // Mode 0: V 1576, line timing 1568; out of standby.
    for (auto [reg, v] : {std::pair<uint16_t, uint8_t>{0x3010, 0x28}, {0x3011, 0x06}, {0x3012, 0}, {0x3014, 0x20},
                          {0x3015, 0x06}, {0x3000, 0}, {0x308D, 10}, {0x3204, 0}})
        ASSERT_EQ(w(reg, v), 0);
    const zeldev::Tk820SensorState st = zeldev::tk820Sensor(6);
    EXPECT_TRUE(st.configured);
    EXPECT_TRUE(st.outOfStandby);
    EXPECT_EQ(st.mode, 0);
    zeldev::tk820FrameStart(6);
    zeldev::Tk820Latched l = zeldev::tk820FrameStart(6);
    EXPECT_EQ(l.shutter, 10u);
    EXPECT_EQ(l.frameLines, 1576u);
    EXPECT_NEAR(l.timeMs, ((1576 - 10) * 21.144781144781145 + 13.73) / 1000, 1e-9);
    // Written during frame k: the gain holds from k + 1, the shutter from k + 2.
    ASSERT_EQ(w(0x308D, 100), 0);
    ASSERT_EQ(w(0x3204, 120), 0);
    l = zeldev::tk820FrameStart(6);
    EXPECT_EQ(l.shutter, 10u);
    EXPECT_EQ(l.gainCode, 120u);
    EXPECT_NEAR(l.gain, std::pow(10.0, 0.6), 1e-9);
    l = zeldev::tk820FrameStart(6);
    EXPECT_EQ(l.shutter, 100u);
}

TEST_F(Tk820Board, ForeignNodeAnswersThroughTheSeam) {
    zeldev::registerNode("/dev/hi_mipi", "hi_mipi", [](unsigned long req, uintptr_t arg) {
        if (req == 42) return *reinterpret_cast<int *>(arg) == 7 ? 0 : -EINVAL;
        return -EPERM;
    });
    int v = 7;
    const int fd = devOpen("/dev/hi_mipi", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(devIoctl(fd, 42, &v), 0);
    v = 8;
    EXPECT_EQ(devIoctl(fd, 42, &v), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(devIoctl(fd, 1, &v), -1);
    EXPECT_EQ(errno, EPERM);
    devClose(fd);
    // It survives a power-on, and a failure switch takes it away.
    zeldev::resetBoard();
    ASSERT_EQ(zeldev::profile(), zeldev::Profile::Tk820);  // powered on: the switch is not lost to the power-on
    zeldev::failAdd({.device = "/dev/hi_mipi", .op = "absent", .count = 1});
    EXPECT_EQ(devOpen("/dev/hi_mipi", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    const int again = devOpen("/dev/hi_mipi", O_RDWR);
    EXPECT_GE(again, 0);
    devClose(again);
    zeldev::unregisterNode("/dev/hi_mipi");
}

TEST_F(Tk820Board, ControlTakesGpioCommands) {
    struct Case {
        const char *line, *answer;
    };
    for (const Case &c : {Case{"gpio edge trigger 2", "ok"}, {"gpio edge pps", "ok"}, {"gpio edge flash", "error usage: gpio edge trigger|pps [count], gpio pps <ms>|off"},
                          {"gpio pps 0", "error usage: gpio edge trigger|pps [count], gpio pps <ms>|off"},
                          {"imx577 temp 300", "error usage: imx577 temp <raw byte>"}})
        EXPECT_EQ(zeldev::control(c.line), c.answer) << c.line;
    EXPECT_EQ(zeldev::gpioWord(), 3u);
    // Periodic PPS.
    EXPECT_EQ(zeldev::control("gpio pps 5"), "ok");
    const int fd = devOpen("/dev/gpio-tk820", O_RDWR);
    uint32_t word = 0;
    devRead(fd, &word, 4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (zeldev::gpioWord() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(zeldev::gpioWord(), 2u);
    EXPECT_EQ(zeldev::control("gpio pps off"), "ok");
    devClose(fd);
}

}  // namespace

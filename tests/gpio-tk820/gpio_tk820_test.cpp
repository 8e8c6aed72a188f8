// The trigger and PPS module on the kernel stand-in: what a process sees through /dev/gpio-tk820
// (event word, SIGIO, ioctls) and what the module does to lines, interrupts and pads.
#include "kernel_shim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
extern const kshim_param kshim_param_gpio_irq_type;
extern const char kshim_param_desc_gpio_irq_type[];
extern const kshim_param kshim_param_pin_mux;
}

namespace {

constexpr unsigned kFpgaLine = 98;
constexpr unsigned kTriggerIn = 100;
constexpr unsigned kTriggerOut = 101;
constexpr unsigned kPps = 103;
constexpr unsigned kAllLines[] = {kFpgaLine, kTriggerIn, kTriggerOut, kPps};
const std::string kNode = "gpio-tk820";

// The parameter record's value pointer is read as a bool, so a write here before loadModule
// decides whether that load touches the pads.
bool &pinMux() { return *static_cast<bool *>(kshim_param_pin_mux.value); }

// Puts each warning on its own line so a failed expectation prints all of them at once.
std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// Everything a load takes is given back.
void expectReleased()
{
    for (unsigned gpio : kAllLines)
        EXPECT_FALSE(kshim::gpioRequested(gpio)) << "gpio " << gpio;
    EXPECT_TRUE(kshim::irqActions().empty());
    EXPECT_FALSE(kshim::miscRegistered(kNode));
    // A count of 0 means every register mapping the load made has been unmapped again.
    EXPECT_EQ(kshim::liveMappings(), 0);
}

class GpioTk820 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pin_mux storage is a global that every test shares, so it is set true again here
        // after PinMuxOffLoadsWithoutTouchingPads turns it off.
        kshim::reset();
        pinMux() = true;
    }

    void TearDown() override
    {
        // Files are closed before the unload because an open file holds the module, and
        // unloadModule then returns -EBUSY, as OpenFileHoldsTheModuleAndUnloadGivesAllBack shows.
        for (file *f : files_)
            kshim::closeFile(f);
        EXPECT_EQ(kshim::fasyncEntries(), 0);
        // Unloads only when this test loaded the module and did not unload it itself; tests that
        // unload clear loaded_.
        if (loaded_) {
            EXPECT_EQ(kshim::unloadModule(), 0);
        }
        expectReleased();
        EXPECT_TRUE(kshim::warnings().empty()) << joined(kshim::warnings());
    }

    // Loads the module and opens its node; the event word is drained because the module's data
    // outlives an unload within this process, where a fresh load on the board starts at 0.
    void up()
    {
        ASSERT_EQ(kshim::loadModule(), 0);
        loaded_ = true;
        dev_ = open();
        ASSERT_NE(dev_, nullptr);
        readWord(dev_);
    }

    // Each file that opens is recorded so TearDown closes it; a null result is not recorded.
    file *open()
    {
        file *f = kshim::openDevice(kNode);
        if (f)
            files_.push_back(f);
        return f;
    }

    // The file must be one that open() returned; removing it from files_ keeps TearDown from
    // closing it a second time.
    void close(file *f)
    {
        files_.erase(std::find(files_.begin(), files_.end(), f));
        kshim::closeFile(f);
    }

    static uint32_t readWord(file *f)
    {
        // Prefilled with a nonzero pattern so a read that copies nothing cannot pass for a word of
        // 0. The read itself must return 0, not a byte count.
        uint32_t word = 0xDEADBEEF;
        EXPECT_EQ(kshim::readFile(f, &word, sizeof word), 0);
        return word;
    }

    // Every edge must reach a handler at once (Delivered), unlike the Held edges of
    // EdgeDuringReadLandsInNextWord.
    static void edges(std::initializer_list<unsigned> lines)
    {
        for (unsigned gpio : lines)
            EXPECT_EQ(kshim::risingEdge(gpio), kshim::Edge::Delivered) << "gpio " << gpio;
    }

    bool loaded_ = false;
    file *dev_ = nullptr;
    std::vector<file *> files_;
};

TEST_F(GpioTk820, LoadClaimsLinesInterruptsPadsAndNode)
{
    ASSERT_NO_FATAL_FAILURE(up());

    // Both outputs are claimed and start low.
    for (unsigned gpio : {kFpgaLine, kTriggerOut}) {
        EXPECT_TRUE(kshim::gpioIsOutput(gpio)) << gpio;
        EXPECT_EQ(kshim::gpioLevel(gpio), 0) << gpio;
    }
    for (unsigned gpio : {kTriggerIn, kPps}) {
        EXPECT_TRUE(kshim::gpioRequested(gpio)) << gpio;
        EXPECT_FALSE(kshim::gpioIsOutput(gpio)) << gpio;
    }

    const auto actions = kshim::irqActions();
    // Exactly two interrupt actions exist, one for each input line. They are matched to their line
    // through irqOfGpio, not by the order in which they were registered.
    ASSERT_EQ(actions.size(), 2u);
    struct Want { unsigned gpio; const char *name; };
    for (const Want &w : {Want{kTriggerIn, "trigger_in_gpio"}, Want{kPps, "pps_gpio"}}) {
        SCOPED_TRACE(w.name);
        auto a = std::find_if(actions.begin(), actions.end(), [&](const kshim::IrqAction &x) {
            return x.irq == static_cast<unsigned>(kshim::irqOfGpio(w.gpio));
        });
        ASSERT_NE(a, actions.end());
        EXPECT_EQ(a->name, w.name);
        EXPECT_TRUE(a->shared);
        EXPECT_TRUE(a->rising);
        EXPECT_FALSE(a->falling);
        // The dev_id passed with each interrupt is the address of the gpio_irq_type parameter's
        // storage.
        EXPECT_EQ(a->devId, kshim_param_gpio_irq_type.value);
    }

    EXPECT_TRUE(kshim::miscDynamicMinor(kNode));
    const kshim::FopsInfo ops = kshim::fopsOf(dev_);
    EXPECT_TRUE(ops.ownerIsModule);
    EXPECT_TRUE(ops.read && ops.unlockedIoctl && ops.fasync);
    EXPECT_FALSE(ops.write || ops.poll || ops.open || ops.release || ops.llseek || ops.compatIoctl);

    EXPECT_EQ(kshim::logText(), "kernel NR_IRQS 64 1\n");

    // Four pad writes in this order, each through its own 4-byte mapping; liveMappings 0
    // afterwards means every mapping was released before the load returned.
    const std::vector<kshim::MmioWrite> want = {
        {0x1F00106C, 0x1140}, {0x1F001074, 0x1140}, {0x1F001078, 0x1140}, {0x1F001080, 0x1140}};
    const auto &writes = kshim::mmioWrites();
    ASSERT_EQ(writes.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(writes[i].phys, want[i].phys) << i;
        EXPECT_EQ(writes[i].value, want[i].value) << i;
    }
    for (const kshim::Mapping &m : kshim::mappingsMade())
        EXPECT_EQ(m.size, 4u);
    EXPECT_EQ(kshim::liveMappings(), 0);
}

TEST_F(GpioTk820, ParametersAndLicence)
{
    // gpio_irq_type is a read-only (0444) uint with default 1, and pin_mux is a read-only bool.
    EXPECT_STREQ(kshim_param_gpio_irq_type.name, "gpio_irq_type");
    EXPECT_STREQ(kshim_param_gpio_irq_type.type, "uint");
    EXPECT_EQ(kshim_param_gpio_irq_type.perm, 0444u);
    EXPECT_EQ(*static_cast<const unsigned *>(kshim_param_gpio_irq_type.value), 1u);
    EXPECT_STREQ(kshim_param_desc_gpio_irq_type, "gpio irq type");

    EXPECT_STREQ(kshim_param_pin_mux.type, "bool");
    EXPECT_EQ(kshim_param_pin_mux.perm, 0444u);

    EXPECT_STREQ(kshim_module_license, "GPL");
}

TEST_F(GpioTk820, PinMuxOffLoadsWithoutTouchingPads)
{
    pinMux() = false;
    ASSERT_NO_FATAL_FAILURE(up());
    // With pin_mux off there is no mapping and no register write, but edges still reach the event
    // word: one trigger edge reads as bit 0, that is 1.
    EXPECT_TRUE(kshim::mappingsMade().empty());
    EXPECT_TRUE(kshim::mmioWrites().empty());
    edges({kTriggerIn});
    EXPECT_EQ(readWord(dev_), 1u);
}

TEST_F(GpioTk820, OpenFileHoldsTheModuleAndUnloadGivesAllBack)
{
    ASSERT_NO_FATAL_FAILURE(up());
    // Registering for SIGIO alone is enough to see that the open file, not the fasync entry, keeps
    // unload at -EBUSY.
    ASSERT_EQ(kshim::setAsync(dev_, 5, true), 0);
    EXPECT_EQ(kshim::unloadModule(), -EBUSY);
    EXPECT_TRUE(kshim::miscRegistered(kNode));

    close(dev_);
    EXPECT_EQ(kshim::fasyncEntries(), 0);
    EXPECT_EQ(kshim::unloadModule(), 0);
    loaded_ = false;
    expectReleased();

    // Nothing of the first load is left in the way of a second.
    ASSERT_NO_FATAL_FAILURE(up());
}

TEST_F(GpioTk820, EventWordCollectsEdgesUntilRead)
{
    ASSERT_NO_FATAL_FAILURE(up());
    struct Case { std::vector<unsigned> edges; uint32_t word; };
    // Bit 0 is the trigger input and bit 1 is PPS. For example, the last case gives 2 | 2 | 1 | 2
    // = 3, and repeated edges do not add up.
    const Case cases[] = {
        {{}, 0},                                   // nothing happened: the read does not wait
        {{kTriggerIn, kTriggerIn, kTriggerIn}, 1}, // several edges of one line leave one bit
        {{kPps}, 2},
        {{kTriggerIn, kPps}, 3},
        {{kPps, kPps, kTriggerIn, kPps}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.edges));
        for (unsigned gpio : c.edges)
            EXPECT_EQ(kshim::risingEdge(gpio), kshim::Edge::Delivered);
        // Each read returns straight away, even when the word is 0. Neither the sleep count nor
        // the shim clock may move across the two reads.
        const uint64_t clock = kshim::nowUs();
        const size_t sleeps = kshim::sleeps().size();
        EXPECT_EQ(readWord(dev_), c.word);
        EXPECT_EQ(readWord(dev_), 0u);
        EXPECT_EQ(kshim::sleeps().size(), sleeps);
        EXPECT_EQ(kshim::nowUs(), clock);
        // A read never leaves either interrupt disabled.
        EXPECT_FALSE(kshim::irqDisabled(kshim::irqOfGpio(kTriggerIn)));
        EXPECT_FALSE(kshim::irqDisabled(kshim::irqOfGpio(kPps)));
    }
    EXPECT_EQ(kshim::unhandledIrqs(), 0);
    // Only the start-up line was logged.
    EXPECT_EQ(kshim::log().size(), 1u) << kshim::logText();
}

TEST_F(GpioTk820, EveryEdgeSignalsEachAsyncOwner)
{
    ASSERT_NO_FATAL_FAILURE(up());
    file *other = open();
    ASSERT_NE(other, nullptr);

    edges({kTriggerIn});
    // Edges before any file asks for O_ASYNC signal no one, but they still set bits in the word.
    EXPECT_TRUE(kshim::signals().empty()) << "nobody asked for SIGIO yet";

    ASSERT_EQ(kshim::setAsync(dev_, 7, true), 0);
    ASSERT_EQ(kshim::setAsync(other, 8, true), 0);
    edges({kTriggerIn, kTriggerIn, kPps});
    // Two registered files times three edges gives 6 signals: each edge signals each registered
    // file once, with its own fd.
    ASSERT_EQ(kshim::signals().size(), 6u);
    int toDev = 0, toOther = 0;
    for (const kshim::Signal &s : kshim::signals()) {
        EXPECT_EQ(s.sig, SIGIO);
        EXPECT_EQ(s.band, POLL_IN);
        if (s.filp == dev_ && s.fd == 7)
            toDev++;
        if (s.filp == other && s.fd == 8)
            toOther++;
    }
    EXPECT_EQ(toDev, 3);
    EXPECT_EQ(toOther, 3);

    // Turning O_ASYNC off, or closing, takes a file off the list.
    ASSERT_EQ(kshim::setAsync(other, 8, false), 0);
    edges({kPps});
    // With the other file off the list, one PPS edge adds exactly one signal (6 + 1 = 7), and it
    // goes to dev_.
    ASSERT_EQ(kshim::signals().size(), 7u);
    EXPECT_EQ(kshim::signals().back().filp, dev_);

    close(dev_);
    edges({kTriggerIn});
    EXPECT_EQ(kshim::signals().size(), 7u);
    // The word is one per module, not per file. The other file has never read, so it sees every
    // edge since dev_'s read in up(): trigger and PPS bits, 1 | 2 = 3.
    EXPECT_EQ(readWord(other), 3u);
}

TEST_F(GpioTk820, EdgeDuringReadLandsInNextWord)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_EQ(kshim::setAsync(dev_, 3, true), 0);
    edges({kPps});
    // Runs while the read copies to the user. Edges raised then are held, not lost.
    kshim::onNextUserCopy([] {
        EXPECT_EQ(kshim::risingEdge(kTriggerIn), kshim::Edge::Held);
        EXPECT_EQ(kshim::risingEdge(kPps), kshim::Edge::Held);
    });
    // The word being copied holds only the earlier PPS bit (2). The two held edges are delivered
    // after the read and each still signals: 1 + 2 = 3 signals. They show up in the next word as
    // 3.
    EXPECT_EQ(readWord(dev_), 2u);
    EXPECT_EQ(kshim::signals().size(), 3u) << "held edges still signal when they are delivered";
    EXPECT_EQ(readWord(dev_), 3u);
    EXPECT_EQ(readWord(dev_), 0u);
}

TEST_F(GpioTk820, ShortReadWritesAtMostCount)
{
    ASSERT_NO_FATAL_FAILURE(up());
    const uint32_t word = 3;
    // Copies min(count, 4) bytes and returns 0 every time. Bytes past the copy stay 0xAA, and the
    // word is cleared even when count is 0.
    for (size_t count : {0u, 1u, 2u, 3u, 4u, 8u}) {
        SCOPED_TRACE(count);
        edges({kTriggerIn, kPps});
        std::array<uint8_t, 8> buf;
        buf.fill(0xAA);
        ASSERT_EQ(kshim::readFile(dev_, buf.data(), count), 0);
        const size_t copied = std::min<size_t>(count, 4);
        EXPECT_EQ(std::memcmp(buf.data(), &word, copied), 0);
        for (size_t i = copied; i < buf.size(); i++)
            EXPECT_EQ(buf[i], 0xAA) << "byte " << i;
        EXPECT_EQ(readWord(dev_), 0u);
    }
}

TEST_F(GpioTk820, UnwritableBufferReportsBytesLeftAndStillClears)
{
    ASSERT_NO_FATAL_FAILURE(up());
    struct Case { size_t faultFrom; ssize_t left; };
    // A fault from byte 0 copies nothing and returns 4 bytes left. A fault from byte 2 copies two
    // bytes and returns 2, and buf[0] then holds the low byte of word 1.
    for (const Case c : {Case{0, 4}, Case{2, 2}}) {
        SCOPED_TRACE(c.faultFrom);
        edges({kTriggerIn});
        std::array<uint8_t, 4> buf{};
        kshim::setUserFault(buf.data() + c.faultFrom, buf.size() - c.faultFrom);
        const size_t logged = kshim::log().size();
        EXPECT_EQ(kshim::readFile(dev_, buf.data(), buf.size()), c.left);
        ASSERT_EQ(kshim::log().size(), logged + 1);
        EXPECT_EQ(kshim::log().back().text, "copy_to_user error!\n");
        EXPECT_EQ(buf[0], c.faultFrom > 0 ? 1 : 0);
        // Removes the fault before the follow-up read, which must find the word already cleared.
        kshim::clearFailures();
        EXPECT_EQ(readWord(dev_), 0u);
    }
}

TEST_F(GpioTk820, IoctlOnePulsesTriggerOutForAboutOneMillisecond)
{
    ASSERT_NO_FATAL_FAILURE(up());
    // Pulsed twice to show that a second ioctl 1 behaves like the first. The argument is ignored.
    for (int pulse = 0; pulse < 2; pulse++) {
        SCOPED_TRACE(pulse);
        const size_t levelsBefore = kshim::levelChanges().size();
        const size_t sleepsBefore = kshim::sleeps().size();
        EXPECT_EQ(kshim::ioctlFile(dev_, 1, 0x5A5A), 0);

        const std::vector<kshim::LevelChange> changes(kshim::levelChanges().begin() + levelsBefore,
                                                      kshim::levelChanges().end());
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].gpio, kTriggerOut);
        EXPECT_EQ(changes[0].level, 1);
        EXPECT_EQ(changes[1].gpio, kTriggerOut);
        EXPECT_EQ(changes[1].level, 0);
        // The shim clock advances only through sleeps, so the high phase must include at least
        // 1000 us of them.
        EXPECT_GE(changes[1].atUs - changes[0].atUs, 1000u);
        // The pulse's sleep is bounded near 1 ms, not by the tick (msleep(1) may last 20 ms).
        ASSERT_GT(kshim::sleeps().size(), sleepsBefore);
        for (size_t i = sleepsBefore; i < kshim::sleeps().size(); i++)
            EXPECT_LE(kshim::sleeps()[i].maxUs, 2000u);
        EXPECT_EQ(kshim::gpioLevel(kTriggerOut), 0);
        EXPECT_EQ(kshim::gpioLevel(kFpgaLine), 0);
    }
}

TEST_F(GpioTk820, OtherIoctlsSetTheSensorFpgaLine)
{
    ASSERT_NO_FATAL_FAILURE(up());
    struct Case { unsigned cmd; unsigned long arg; int level; };
    const Case cases[] = {
        {3, 0, 1}, {0, 0, 0}, {2, 0, 1}, {0, 1, 0}, {7, 0, 1}, {0xFFFFFFFFu, 99, 1}, {0, ~0UL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(kshim::ioctlFile(dev_, c.cmd, c.arg), 0);
        EXPECT_EQ(kshim::gpioLevel(kFpgaLine), c.level);
    }
    // No other line is ever driven high here, so the trigger output stays low.
    for (const kshim::LevelChange &l : kshim::levelChanges())
        EXPECT_TRUE(l.gpio == kFpgaLine || l.level == 0) << "gpio " << l.gpio;
    EXPECT_TRUE(kshim::sleeps().empty());
}

TEST_F(GpioTk820, FailedLoadGivesBackWhatItTook)
{
    struct Case {
        const char *what;
        void (*fail)();
        int ret;
        const char *message;
    };
    const Case cases[] = {
        {"trigger interrupt", [] { kshim::failRequestIrq(kshim::irqOfGpio(kTriggerIn), -EBUSY); }, -1,
         "[gpio_tk820_init 173]request_irq error!\n"},
        {"pps interrupt", [] { kshim::failRequestIrq(kshim::irqOfGpio(kPps), -EINVAL); }, -1,
         "[gpio_tk820_init 183]request_irq error!\n"},
        {"misc device", [] { kshim::failMiscRegister(-EBUSY); }, -EBUSY, "misc_register error!"},
        {"fpga line", [] { kshim::failGpioRequest(kFpgaLine, -EBUSY); }, -EBUSY, "gpio 98 request error!"},
        {"trigger out line", [] { kshim::failGpioRequest(kTriggerOut, -EBUSY); }, -EBUSY,
         "gpio 101 request error!"},
        {"trigger in line", [] { kshim::failGpioRequest(kTriggerIn, -EBUSY); }, -EBUSY,
         "gpio 100 request error!"},
        {"pps line", [] { kshim::failGpioRequest(kPps, -EBUSY); }, -EBUSY, "gpio 103 request error!"},
        {"pad register", [] { kshim::failIoremap(0x1F001078); }, -ENOMEM, "ioremap 0x1f001078 error!"},
    };
    // reset starts each case from an empty shim, since the previous case's failed load left its
    // records behind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kshim::reset();
        c.fail();
        // A refused interrupt makes the load return -1 rather than the request's error code. Every
        // other failure returns the code of the step that failed.
        EXPECT_EQ(kshim::loadModule(), c.ret);
        EXPECT_NE(kshim::logText().find(c.message), std::string::npos) << kshim::logText();
        EXPECT_EQ(kshim::logText().find("NR_IRQS"), std::string::npos);
        expectReleased();
        EXPECT_TRUE(kshim::warnings().empty()) << joined(kshim::warnings());
        // No edge reaches a handler of the failed load.
        EXPECT_EQ(kshim::risingEdge(kTriggerIn), kshim::Edge::NoHandler);
        EXPECT_EQ(kshim::risingEdge(kPps), kshim::Edge::NoHandler);
    }
}

}  // namespace

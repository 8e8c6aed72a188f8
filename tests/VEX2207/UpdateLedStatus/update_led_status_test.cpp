// The LED client: a plain file left at the FIFO's path is never written and the thread keeps looking
// until a FIFO is there; words reach the FIFO as 2 bytes, little-endian, in order; a word sent before
// the FIFO is open is lost; and a service that stops reading never holds a caller up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "UpdateLedStatus/update_led_status.h"
#include "test_support.h"
#include "util/zel_clock.h"

using namespace std::chrono_literals;

TEST(LedClient, UsesOnlyAFifoAndWritesEachWordWhole) {
    zeltest::ScopedRoot root;
    const std::string fifo = root.makeDirs("/tmp") + "/ledSystemServer";
    zelSetTimeScale(50);  // the thread's one-second retries
    zeltest::writeFile(fifo, "");
    startUpdateLedThread();

    // The thread has tried the plain file at least twice; it stays untouched.
    zeltest::CaptureStdout out;
    ASSERT_TRUE(zeltest::waitFor([&] {
        const std::string t = out.text();
        return t.find("zelExecInit error") != t.rfind("zelExecInit error");
    }));
    EXPECT_NE(out.text().find("zelExecInit error: " + fifo + ": not a FIFO\n"), std::string::npos)
        << out.text();
    EXPECT_EQ(sendLedStatusMsg(16), 0);
    EXPECT_EQ(ledStatusFd.load(), -1);
    EXPECT_EQ(zeltest::readFile(fifo), "");
    EXPECT_EQ(ledStatus.state, 16);

    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(zeltest::waitFor([&] { return ledStatusFd.load() >= 0; }));
    EXPECT_NE(out.text().find("zelExecInit successful"), std::string::npos);

    for (uint16_t w : {uint16_t{128}, uint16_t{0x0102}, uint16_t{1024}}) EXPECT_EQ(sendLedStatusMsg(w), 0);
    uint8_t got[8] = {};
    ASSERT_EQ(read(reader, got, sizeof got), 6);
    const uint8_t expected[6] = {0x80, 0x00, 0x02, 0x01, 0x00, 0x04};
    EXPECT_EQ(memcmp(got, expected, 6), 0);

    // Nobody reads: once the FIFO is full the words are dropped, and every call still returns.
    auto flood = std::async(std::launch::async, [] {
        for (int i = 0; i < 40000; ++i) sendLedStatusMsg(static_cast<uint16_t>(i));
    });
    ASSERT_EQ(flood.wait_for(10s), std::future_status::ready) << "a full FIFO blocked the caller";
    EXPECT_EQ(ledStatus.state, static_cast<uint16_t>(39999));
    close(reader);
}

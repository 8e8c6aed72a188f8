/*
 * Checks the serial-port driver against a pseudo-terminal. Each test opens a PtyPair, hands its
 * slave path to UART_Init, and inspects what the master end sees: the termios settings through
 * tcgetattr on the master, and the bytes through non-blocking reads. The settings tests map each
 * requested rate and line format onto termios flags. The refusal tests capture stdout to match the
 * driver's log line and compare open descriptor counts, to show that every refused open left
 * nothing behind. The transmit tests push 60000 bytes, once with a thread draining the master and
 * once with nobody reading, and each test ends with UART_Deinit on the descriptor it opened.
 */
#include "common_drivers/uart.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using zeltest::CaptureStdout;

namespace {

// A pseudo-terminal: the program opens the slave by name, the test plays the peer on the master.
struct PtyPair {
    // These three calls must run in this order before the slave path returned by ptsname can be
    // opened by the driver.
    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
    }
    // Only the master is closed here, because the driver opens and closes the slave through
    // UART_Init and UART_Deinit.
    ~PtyPair() { close(master); }
    // The slave's settings as the far end sees them.
    struct termios settings() const {
        // Attributes read through the master reflect what the driver set on the slave, so the test
        // can check them without using the driver's descriptor.
        struct termios tio{};
        EXPECT_EQ(tcgetattr(master, &tio), 0);
        return tio;
    }
    // Everything queued at the master now, without waiting.
    std::string drain() const {
        std::string got;
        char buf[4096];
        // Polls with a zero timeout, so the loop stops as soon as the queue is empty instead of
        // blocking; with nothing queued it returns an empty string.
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    int master = -1;
    std::string slave;
};

// The fields are rate, word length, stop bits, parity and flow control, as the format cases below
// show: stop bits 2 sets CSTOPB and flow 1 sets CRTSCTS.
constexpr UART_InitTypeDef kLink = {460800, 8, 1, 0, 0};


std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // Byte i is i*7 plus i/251, truncated to 8 bits, so the pattern does not repeat every 256
    // bytes and a dropped or reordered chunk changes the comparison. For example, i=251 gives
    // (1757+1) mod 256 = 222, and i=256 gives 1 where i=0 gave 0.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

}  // namespace

TEST(Uart, LinkSettingsAre460800Raw8N1) {
    PtyPair pty;
    int fd = UART_Init(pty.slave.c_str(), kLink);
    ASSERT_GE(fd, 0);
    struct termios tio = pty.settings();
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B460800));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B460800));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & CREAD, static_cast<tcflag_t>(CREAD));
    // Raw mode means no canonical line editing, echo or signal characters, so control bytes in the
    // frame below reach the peer unchanged.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    // Input translation and software flow control are off: with ICRNL set a 0x0D would arrive as
    // 0x0A, and with IXON set 0x11 and 0x13 would be taken as XON and XOFF.
    EXPECT_EQ(tio.c_iflag & (BRKINT | ICRNL | INPCK | ISTRIP | IXON), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // VMIN and VTIME of zero, together with the O_NONBLOCK checked next, make a read return at
    // once with whatever is queued.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    // Bytes pass untouched both ways, and a read with nothing waiting returns at once.
    uint8_t buf[16];
    // With nothing queued, the non-blocking read returns 0 rather than holding up the test.
    EXPECT_EQ(UART_Receive(fd, buf, sizeof buf), 0);
    // The frame holds CR, LF, 0x03, XON, XOFF and DEL, each of which a cooked terminal would alter
    // or act on.
    const uint8_t frame[] = {0xAA, 0x10, 0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F};
    EXPECT_EQ(UART_Transmit(fd, frame, sizeof frame), sizeof frame);
    ASSERT_TRUE(zeltest::waitFor([&] { return pty.drain() == std::string(frame, frame + sizeof frame); }));
    ASSERT_EQ(write(pty.master, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    std::string got;
    // Reads accumulate in got across attempts, because one UART_Receive may return only part of
    // the frame or 0 while it is still in flight.
    ASSERT_TRUE(zeltest::waitFor([&] {
        uint16_t n = UART_Receive(fd, buf, sizeof buf);
        got.append(buf, buf + n);
        return got.size() >= sizeof frame;
    }));
    EXPECT_EQ(got, std::string(frame, frame + sizeof frame));
    UART_Deinit(fd);
}

TEST(Uart, EveryTableRateAndLineFormatIsApplied) {
    const struct {
        uint32_t rate;
        speed_t speed;
    } rates[] = {{576000, B576000}, {500000, B500000}, {460800, B460800}, {230400, B230400},
                 {115200, B115200}, {57600, B57600},   {19200, B19200},   {9600, B9600},
                 {4800, B4800},     {2400, B2400},     {1200, B1200},     {300, B300}};
    PtyPair pty;
    // One pseudo-terminal is reopened for each rate, and SCOPED_TRACE tags any failure with the
    // rate being tried.
    for (const auto &r : rates) {
        SCOPED_TRACE(r.rate);
        int fd = UART_Init(pty.slave.c_str(), {r.rate, 8, 1, 0, 0});
        ASSERT_GE(fd, 0);
        struct termios tio = pty.settings();
        EXPECT_EQ(cfgetospeed(&tio), r.speed);
        UART_Deinit(fd);
    }
    struct Format {
        UART_InitTypeDef p;
        tcflag_t mask, want;
    };
    // A pseudo-terminal forces 8 bits without parity enable, so only these bits show at its far end.
    const Format formats[] = {
        {{9600, 8, 2, 0, 0}, CSTOPB | CRTSCTS, CSTOPB},
        {{9600, 8, 1, 0, 1}, CSTOPB | CRTSCTS, CRTSCTS},
        {{9600, 8, 1, 2, 0}, PARODD, PARODD},
        {{9600, 8, 1, 0, 0}, CSTOPB | CRTSCTS, 0},
    };
    for (const Format &f : formats) {
        SCOPED_TRACE(testing::Message() << f.p.WordLength << " bits, stop " << f.p.StopBits << ", parity "
                                        << f.p.Parity << ", flow " << f.p.HwFlowCtl);
        int fd = UART_Init(pty.slave.c_str(), f.p);
        ASSERT_GE(fd, 0);
        struct termios tio = pty.settings();
        // Only the bits in mask are compared. For example, {9600, 8, 2, 0, 0} must show CSTOPB
        // without CRTSCTS, while parity 2 is judged only by PARODD.
        EXPECT_EQ(tio.c_cflag & f.mask, f.want);
        EXPECT_EQ(tio.c_iflag & INPCK, 0u);  // parity generated, never checked
        UART_Deinit(fd);
    }
}

TEST(Uart, BadSettingsAreRefusedAndTheDeviceClosed) {
    PtyPair pty;
    zeltest::TempDir dir;
    const std::string plain = dir / "not-a-tty";
    // An empty regular file opens without error but is not a terminal, so it gets past open and is
    // refused at tcgetattr.
    zeltest::writeFile(plain, "");
    struct Case {
        std::string port;
        UART_InitTypeDef p;
        const char *line;
    };
    // Each case breaks one field of an otherwise valid setup: 38400 and 0 are rates outside the
    // driver's table, and flow 2, word lengths 9 and 4, parity 3 and stop bits 0 and 3 are out of
    // range. The last two cases fail at open and at tcgetattr.
    const Case cases[] = {
        {pty.slave, {38400, 8, 1, 0, 0}, "s_uartSpeedArray fail!"},
        {pty.slave, {0, 8, 1, 0, 0}, "s_uartSpeedArray fail!"},
        {pty.slave, {460800, 8, 1, 0, 2}, "HwFlowCtl fail!"},
        {pty.slave, {460800, 9, 1, 0, 0}, "WordLength fail!"},
        {pty.slave, {460800, 4, 1, 0, 0}, "WordLength fail!"},
        {pty.slave, {460800, 8, 1, 3, 0}, "Parity fail!"},
        {pty.slave, {460800, 8, 0, 0, 0}, "StopBits fail!"},
        {pty.slave, {460800, 8, 3, 0, 0}, "StopBits fail!"},
        {dir / "missing", kLink, "open uart fail!"},
        {plain, kLink, "tcgetattr fail!"},
    };
    // Comparing the descriptor count before and after all the cases shows that any device opened
    // before a check failed was closed again.
    const int fdsBefore = zeltest::openFdCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        int fd;
        {
            // The capture has its own scope so that the printed text is collected before the
            // expectations run.
            CaptureStdout cap;
            fd = UART_Init(c.port.c_str(), c.p);
            out = cap.text();
        }
        EXPECT_EQ(fd, -1);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    EXPECT_EQ(zeltest::openFdCount(), fdsBefore);
}

// One write to a pseudo-terminal takes only part of a large buffer; the rest must follow, in order.
TEST(Uart, TransmitSendsTheWholeBufferWhenThePortFills) {
    PtyPair pty;
    int fd = UART_Init(pty.slave.c_str(), kLink);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> data = pattern(60000);
    std::string got;
    // The peer reads the master while the transmit runs, so the pty buffer keeps emptying and all
    // 60000 bytes can go out. The 10 s deadline stops the thread if bytes go missing.
    std::thread peer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[4096];
        while (got.size() < data.size() && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {pty.master, POLLIN, 0};
            // The 50 ms poll timeout lets the loop recheck the deadline and the byte count between
            // reads.
            if (poll(&p, 1, 50) != 1 || !(p.revents & POLLIN)) continue;
            ssize_t n = read(pty.master, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
    });
    // 60000 fits in uint16_t, the driver's length type, so the cast keeps the full size.
    EXPECT_EQ(UART_Transmit(fd, data.data(), static_cast<uint16_t>(data.size())), data.size());
    peer.join();
    EXPECT_EQ(got.size(), data.size());
    // Comparing content as well as size catches chunks that were resent or skipped after a partial
    // write.
    EXPECT_TRUE(got == std::string(data.begin(), data.end()));
    UART_Deinit(fd);
}

// With nobody reading, the count returned is exactly what reached the peer, never more.
TEST(Uart, TransmitToAStalledPortReportsWhatWentOut) {
    PtyPair pty;
    int fd = UART_Init(pty.slave.c_str(), kLink);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> data = pattern(60000);
    // With no reader the pty buffer fills and stays full, so only part goes out, and the return
    // value must equal exactly what the drain below finds at the master.
    uint16_t sent = UART_Transmit(fd, data.data(), static_cast<uint16_t>(data.size()));
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, data.size());
    const std::string got = pty.drain();
    EXPECT_EQ(got.size(), sent);
    EXPECT_TRUE(got == std::string(data.begin(), data.begin() + sent));
    UART_Deinit(fd);
}

TEST(Uart, ErrorCountersNeedARealPort) {
    PtyPair pty;
    int fd = UART_Init(pty.slave.c_str(), kLink);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(uartIcountInfo(fd), -1);  // pseudo-terminals keep no counters
    UART_Deinit(fd);
}

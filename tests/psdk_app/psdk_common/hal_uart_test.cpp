// Serial hooks on a pseudo-terminal linked as "/dev/ttyS7" under a temporary root: the test plays
// the aircraft on the master, where the port's settings can be read too.
#include "psdk_common/hal_uart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The master end is the aircraft's side, and the slave end appears as root/dev/ttyS7. The slave's
// terminal settings can be read back through the master.
struct LinkedPty {
    LinkedPty() {
        // O_NONBLOCK makes an empty read return at once, so read() below can poll inside waitFor
        // instead of blocking past its deadline.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        root.makeDirs("/dev");
        // The slave cannot be opened until grantpt and unlockpt succeed, so the link is made after
        // both.
        EXPECT_EQ(symlink(ptsname(master), (root.path() + "/dev/ttyS7").c_str()), 0);
    }
    ~LinkedPty() { close(master); }
    // Bytes are gathered in chunks of up to 512 until at least want have arrived or the deadline
    // passes. The result can therefore be shorter than want on timeout, or longer if more was
    // waiting.
    std::vector<uint8_t> read(size_t want,
                              std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
        std::vector<uint8_t> got;
        zeltest::waitFor(
            [&] {
                uint8_t buf[512];
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0) got.insert(got.end(), buf, buf + n);
                return got.size() >= want;
            },
            deadline);
        return got;
    }
    zeltest::ScopedRoot root;
    int master = -1;
};

}  // namespace

// NUM_0 resolves to the linked pty here. Its settings are checked through the master: raw 8N1, no
// flow control, no input or output translation, no line discipline, and VMIN and VTIME both 0.
TEST(HalUart, OpensTheLinkRawAtTheAskedRate) {
    LinkedPty pty;
    T_DjiUartHandle h = nullptr;
    ASSERT_EQ(HalUart_Init(DJI_HAL_UART_NUM_0, 921600, &h), DJI_RC_SUCCESS);
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.master, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), B921600);
    EXPECT_EQ(cfgetospeed(&tio), B921600);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    // Line ends and flow-control bytes pass unchanged both ways.
    const std::vector<uint8_t> bytes = {0x0A, 0x0D, 0x11, 0x13, 0x03, 0x00, 0xFF};
    uint32_t real = 0;
    ASSERT_EQ(HalUart_WriteData(h, bytes.data(), bytes.size(), &real), DJI_RC_SUCCESS);
    EXPECT_EQ(real, bytes.size());
    EXPECT_EQ(pty.read(bytes.size()), bytes);
    ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<uint8_t> back;
    // With VMIN 0 a read may return fewer bytes than were written, so reads are repeated until all
    // seven have arrived.
    ASSERT_TRUE(zeltest::waitFor([&] {
        uint8_t buf[32];
        if (HalUart_ReadData(h, buf, sizeof buf, &real) == DJI_RC_SUCCESS)
            back.insert(back.end(), buf, buf + real);
        return back.size() >= bytes.size();
    }));
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(pty.read(1, std::chrono::milliseconds(50)).empty()) << "echo";
    EXPECT_EQ(HalUart_DeInit(h), DJI_RC_SUCCESS);
}

// The port is present, yet Init at 57600 fails. The test checks that this refusal leaves the
// descriptor count unchanged.
TEST(HalUart, RefusalsLeaveNoDescriptorOpen) {
    LinkedPty pty;
    int fds = zeltest::openFdCount();
    T_DjiUartHandle h = nullptr;
    EXPECT_EQ(HalUart_Init(DJI_HAL_UART_NUM_0, 57600, &h), DJI_RC_SYSTEM_ERROR);
    EXPECT_EQ(zeltest::openFdCount(), fds);

    // Another process holds the port under a write lock.
    int ready[2];
    // The pipe makes the parent wait until the child has reported whether it holds the lock, so
    // Init is tried only while the lock is in place.
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = open((pty.root.path() + "/dev/ttyS7").c_str(), O_RDWR | O_NOCTTY);
        // A zeroed flock with l_len 0 covers the whole file.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        bool locked = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
        char c = locked ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        // The child sleeps holding the lock until it is killed. _exit keeps it from running the
        // test framework's exit handlers.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(HalUart_Init(DJI_HAL_UART_NUM_1, 921600, &h), DJI_RC_SYSTEM_ERROR);
    // The fcntl lock goes away when the holding process ends, and waitpid makes sure it has ended
    // before Init is tried again.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // Both pipe ends are closed first, so the count can match the one taken before the pipe was
    // made.
    EXPECT_EQ(zeltest::openFdCount(), fds);

    // Once the lock is gone the port opens.
    ASSERT_EQ(HalUart_Init(DJI_HAL_UART_NUM_1, 115200, &h), DJI_RC_SUCCESS);
    EXPECT_EQ(HalUart_DeInit(h), DJI_RC_SUCCESS);
    EXPECT_EQ(zeltest::openFdCount(), fds);
}

// An empty root has no device, so Init fails. GetStatus still reports NUM_1 as connected, and the
// null and zero-length cases are refused.
TEST(HalUart, MissingPortStatusAndArguments) {
    zeltest::ScopedRoot root;
    T_DjiUartHandle h = nullptr;
    EXPECT_EQ(HalUart_Init(DJI_HAL_UART_NUM_0, 460800, &h), DJI_RC_SYSTEM_ERROR);
    T_DjiUartStatus status{};
    EXPECT_EQ(HalUart_GetStatus(DJI_HAL_UART_NUM_1, &status), DJI_RC_SUCCESS);
    EXPECT_TRUE(status.isConnect);
    EXPECT_EQ(HalUart_GetStatus(DJI_HAL_UART_NUM_0, nullptr), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(HalUart_DeInit(nullptr), DJI_RC_UNKNOWN);
    uint32_t real = 0;
    uint8_t b = 0;
    EXPECT_EQ(HalUart_WriteData(nullptr, &b, 1, &real), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(HalUart_ReadData(&b, &b, 0, &real), DJI_RC_INVALID_PARAMETER);
}

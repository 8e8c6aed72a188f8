// Serial ports: termios set-up from a fixed baud table, single non-blocking reads, and writes that
// finish the frame even when the port's buffer fills, since a cut frame is lost to the peer.
#include "common_drivers/uart.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

struct BaudEntry {
    uint32_t rate;
    speed_t speed;
};

// Searched in this order; 38400 is deliberately absent.
constexpr std::array<BaudEntry, 12> s_uartSpeedArray = {{
    {576000, B576000},
    {500000, B500000},
    {460800, B460800},
    {230400, B230400},
    {115200, B115200},
    {57600, B57600},
    {19200, B19200},
    {9600, B9600},
    {4800, B4800},
    {2400, B2400},
    {1200, B1200},
    {300, B300},
}};

// A port that accepts nothing for this long, or for the time its line needs to send a full transmit
// buffer if that is longer, has stopped.
constexpr int kMinStallMs = 1000;
constexpr int kTxBufferBytes = 4096;

int fail(int fd, const char *why) {
    if (fd >= 0) close(fd);
    printf("%s\n", why);
    return -1;
}

int stallLimitMs(int fd) {
    uint32_t rate = 9600;  // unknown speeds count as slow, so the wait errs long
    struct termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        speed_t s = cfgetospeed(&tio);
        for (const BaudEntry &e : s_uartSpeedArray)
            if (e.speed == s) rate = e.rate;
    }
    const long drainMs = static_cast<long>(kTxBufferBytes) * 10 * 1000 / rate;
    return static_cast<int>(std::max<long>(kMinStallMs, drainMs));
}

}  // namespace

int UART_Init(const char *port, UART_InitTypeDef uart_param) {
    if (port == nullptr) return fail(-1, "open uart fail!");
    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(-1, "open uart fail!");
    struct termios tio{};
    if (tcgetattr(fd, &tio) != 0) return fail(fd, "tcgetattr fail!");

    const auto *baud = std::find_if(s_uartSpeedArray.begin(), s_uartSpeedArray.end(),
                                    [&](const BaudEntry &e) { return e.rate == uart_param.baudRate; });
    if (baud == s_uartSpeedArray.end()) return fail(fd, "s_uartSpeedArray fail!");
    cfsetispeed(&tio, baud->speed);
    cfsetospeed(&tio, baud->speed);

    tio.c_cflag |= CLOCAL | CREAD;
    switch (uart_param.HwFlowCtl) {
        case 0: tio.c_cflag &= ~CRTSCTS; break;
        case 1: tio.c_cflag |= CRTSCTS; break;
        default: return fail(fd, "HwFlowCtl fail!");
    }

    tio.c_cflag &= ~CSIZE;
    switch (uart_param.WordLength) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        case 8: tio.c_cflag |= CS8; break;
        default: return fail(fd, "WordLength fail!");
    }

    switch (uart_param.Parity) {
        case 0: tio.c_cflag &= ~PARENB; break;
        case 1: tio.c_cflag = (tio.c_cflag | PARENB) & ~PARODD; break;
        case 2: tio.c_cflag |= PARENB | PARODD; break;
        default: return fail(fd, "Parity fail!");
    }

    switch (uart_param.StopBits) {
        case 1: tio.c_cflag &= ~CSTOPB; break;
        case 2: tio.c_cflag |= CSTOPB; break;
        default: return fail(fd, "StopBits fail!");
    }

    // Raw: the links carry binary frames. INPCK is cleared too, so parity is sent but not checked.
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return fail(fd, "tcsetattr fail!");
    return fd;
}

uint16_t UART_Receive(int uartFd, uint8_t *buf, uint16_t data_len) {
    if (buf == nullptr) return 0;
    ssize_t n = read(uartFd, buf, data_len);
    return n > 0 ? static_cast<uint16_t>(n) : 0;
}

uint16_t UART_Transmit(int uartFd, const uint8_t *send_buf, uint16_t data_len) {
    using Clock = std::chrono::steady_clock;
    if (send_buf == nullptr) return 0;
    size_t done = 0;
    const auto stall = std::chrono::milliseconds(stallLimitMs(uartFd));
    auto deadline = Clock::now() + stall;
    while (done < data_len) {
        ssize_t n = write(uartFd, send_buf + done, data_len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            deadline = Clock::now() + stall;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        struct pollfd pfd = {uartFd, POLLOUT, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    }
    return static_cast<uint16_t>(done);
}

void UART_Deinit(int fd) {
    if (fd >= 0) close(fd);
}

int uartIcountInfo(int fd) {
    struct serial_icounter_struct icount{};
    if (ioctl(fd, TIOCGICOUNT, &icount) < 0) return -1;
    printf("uart: frame:%d overrun: %d parity: %d brk:%d\n", icount.frame, icount.overrun, icount.parity,
           icount.brk);
    printf("uart: rx:%d buf_overrun: %d\n", icount.rx, icount.buf_overrun);
    return 0;
}

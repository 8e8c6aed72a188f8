// Serial hooks over termios.
#include "psdk_common/hal_uart.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/zel_path.h"

namespace {

constexpr const char *kLinkPort = "/dev/ttyS7";

// B0 marks an unsupported rate, which Init refuses. For example, 57600 maps to B0 and Init returns
// 236.
speed_t speedOf(uint32_t baudRate) {
    switch (baudRate) {
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        case 1000000:
            return B1000000;
        default:
            return B0;
    }
}

// Continues only when no other process holds a lock on the port, then takes the write lock.
bool lockPort(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK) return false;
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_SETLKW, &lock) == 0;
}

// Raw 8N1 with no hardware or software flow control and no line editing. VMIN and VTIME of 0 make
// read return at once with whatever has arrived.
bool setRaw(int fd, speed_t speed) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8;
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // Input received before the new settings take effect is discarded.
    if (tcflush(fd, TCIFLUSH) != 0) return false;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

T_DjiReturnCode HalUart_Init(E_DjiHalUartNum uartNum, uint32_t baudRate, T_DjiUartHandle *uartHandle) {
    if (uartHandle == nullptr) return DJI_RC_INVALID_PARAMETER;
    // The handle is a heap cell holding the descriptor; each failure path below frees it.
    auto *cell = static_cast<int *>(malloc(sizeof(int)));
    if (cell == nullptr) return DJI_RC_MEMORY_ALLOC_FAILED;
    speed_t speed = speedOf(baudRate);
    if ((uartNum != DJI_HAL_UART_NUM_0 && uartNum != DJI_HAL_UART_NUM_1) || speed == B0) {
        free(cell);
        return DJI_RC_SYSTEM_ERROR;
    }
    std::string port = zelPath(kLinkPort);
    // O_NOCTTY keeps the port from becoming the process's controlling terminal; O_NDELAY makes
    // reads and writes non-blocking.
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
    // The lock is taken before the settings change, so a port held by another process is left as
    // it was.
    if (fd < 0 || !lockPort(fd) || !setRaw(fd, speed)) {
        if (fd >= 0) close(fd);
        free(cell);
        return DJI_RC_SYSTEM_ERROR;
    }
    *cell = fd;
    *uartHandle = cell;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode HalUart_DeInit(T_DjiUartHandle uartHandle) {
    if (uartHandle == nullptr) return DJI_RC_UNKNOWN;
    // Closing the descriptor also drops the fcntl lock taken in Init.
    int r = close(*static_cast<int *>(uartHandle));
    free(uartHandle);
    return r == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

T_DjiReturnCode HalUart_WriteData(T_DjiUartHandle uartHandle, const uint8_t *buf, uint32_t len,
                                  uint32_t *realLen) {
    if (uartHandle == nullptr || buf == nullptr || realLen == nullptr || len == 0)
        return DJI_RC_INVALID_PARAMETER;
    // write may send fewer than len bytes; the caller learns the count from realLen and must send
    // the rest itself.
    ssize_t n = write(*static_cast<int *>(uartHandle), buf, len);
    if (n < 0) return DJI_RC_SYSTEM_ERROR;
    *realLen = static_cast<uint32_t>(n);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode HalUart_ReadData(T_DjiUartHandle uartHandle, uint8_t *buf, uint32_t len, uint32_t *realLen) {
    if (uartHandle == nullptr || buf == nullptr || realLen == nullptr || len == 0)
        return DJI_RC_INVALID_PARAMETER;
    ssize_t n = read(*static_cast<int *>(uartHandle), buf, len);
    if (n < 0) return DJI_RC_SYSTEM_ERROR;
    *realLen = static_cast<uint32_t>(n);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode HalUart_GetStatus(E_DjiHalUartNum uartNum, T_DjiUartStatus *status) {
    if (status == nullptr || (uartNum != DJI_HAL_UART_NUM_0 && uartNum != DJI_HAL_UART_NUM_1))
        return DJI_RC_INVALID_PARAMETER;
    // Nothing is probed; the answer does not depend on whether the port is open.
    status->isConnect = true;
    return DJI_RC_SUCCESS;
}

// Device seam: the calls through which the programs reach device nodes that need ioctl or mmap
// (I2C buses, V4L2 capture, GPIO, temperature, MIPI, watchdog). On the board they are the system
// calls; on the host they reach the simulated board, whose descriptors are real, so that select(),
// poll() and fcntl() on them work as they stand.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// open(2). path is the board path as the program writes it ("/dev/i2c-3"), or that path already
// placed under ZEL_ROOT. A descriptor, or -1 with errno.
int devOpen(const char *path, int flags, mode_t mode = 0);

// close(2); on the host the device first drops what belonged to this open (a selected I2C address,
// a V4L2 buffer queue). 0, or -1 with errno.
int devClose(int fd);

// read(2) and write(2): a value >= 0, or -1 with errno.
ssize_t devRead(int fd, void *buf, size_t n);
ssize_t devWrite(int fd, const void *buf, size_t n);

// ioctl(2): arg is an integer or a pointer, as the request defines. A failing request leaves the
// record arg points to as the caller set it. The result, or -1 with errno.
int devIoctl(int fd, unsigned long request, uintptr_t arg);
inline int devIoctl(int fd, unsigned long request, void *arg) {
    return devIoctl(fd, request, reinterpret_cast<uintptr_t>(arg));
}

// mmap(2) and munmap(2). A mapping of a simulated buffer is followed by an inaccessible page, so a
// read past its end faults; devMunmap removes both.
void *devMmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
int devMunmap(void *addr, size_t len);

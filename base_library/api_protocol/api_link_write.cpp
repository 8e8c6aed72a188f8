// Whole writes to a link; a peer that has gone away is an error return, never a dead process.
#include "api_protocol/api_link_write.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

// write() with SIGPIPE blocked; a SIGPIPE this write raised is taken off the thread again, one that
// was already pending is left for its owner.
ssize_t writeHoldingSigpipe(int fd, const uint8_t *p, size_t n) {
    sigset_t pipeOnly, saved, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t w = write(fd, p, n);
    const int err = errno;
    if (w < 0 && err == EPIPE && !alreadyPending) {
        const timespec noWait{};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = err;
    return w;
}

}  // namespace

ssize_t apiLinkWrite(int fd, const void *data, size_t len) {
    if (fd < 0 || (data == nullptr && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    bool socket = true;
    size_t done = 0;
    while (done < len) {
        ssize_t w = -1;
        if (socket) {
            w = send(fd, p + done, len - done, MSG_NOSIGNAL);
            if (w < 0 && errno == ENOTSOCK) socket = false;
        }
        if (!socket) w = writeHoldingSigpipe(fd, p + done, len - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(len);
}

// Message boxes over anonymous pipes. Records are at most 640 bytes, far below PIPE_BUF, so one
// write is atomic with respect to other posters and one read takes one record.
#include "thread_apis/msgbox.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logger/logger.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"

namespace {

constexpr uint64_t kBoxRetryMs = 1000;

// The descriptors as another thread may be publishing them (see threadMsgBoxHandleInfo).
int readEnd(threadMsgBoxHandleInfo *box) {
    return std::atomic_ref<int>(box->pipefd[0]).load(std::memory_order_acquire);
}
int writeEnd(threadMsgBoxHandleInfo *box) {
    return std::atomic_ref<int>(box->pipefd[1]).load(std::memory_order_acquire);
}
void publish(threadMsgBoxHandleInfo *box, int readFd, int writeFd) {
    std::atomic_ref<int>(box->pipefd[0]).store(readFd, std::memory_order_release);
    std::atomic_ref<int>(box->pipefd[1]).store(writeFd, std::memory_order_release);
}

bool boxExists(threadMsgBoxHandleInfo *box) {
    return box != nullptr && readEnd(box) >= 0 && writeEnd(box) >= 0;
}

struct timeval msToTimeval(uint32_t ms) {
    struct timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return tv;
}

void drain(threadMsgBoxHandleInfo *box, int recordSize, int waitU) {
    char buf[640];
    while (fetchMsgByWaitU(box, buf, recordSize, waitU) > 0) {
    }
}

}  // namespace

int createMsgBox(threadMsgBoxHandleInfo *box) {
    if (box == nullptr) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        publish(box, -1, -1);
        return -1;
    }
    publish(box, fds[0], fds[1]);
    if (!boxExists(box)) return -1;
    return zelSettings().msgBox->ok;
}

void createMsgBoxRetrying(threadMsgBoxHandleInfo *box, const char *thread) {
    for (bool told = false; createMsgBox(box) < 0; told = true) {
        if (!told) kx_printf(KX_LOG_ERROR, "%s: createMsgBox failed: %s\n", thread, strerror(errno));
        zelSleepMs(kBoxRetryMs);
    }
}

int checkMsgBoxReady(threadMsgBoxHandleInfo *box) { return boxExists(box) ? zelSettings().msgBox->ok : -1; }

int postMsgBox(threadMsgBoxHandleInfo *box, void *msg, uint16_t len) {
    const int fd = box != nullptr ? writeEnd(box) : -1;
    if (fd < 0 || msg == nullptr) return -1;
    for (;;) {
        ssize_t w = write(fd, msg, len);
        if (w == static_cast<ssize_t>(len)) return len;
        if (w < 0 && errno == EINTR) continue;
        return -1;
    }
}

int postMsgByWait(threadMsgBoxHandleInfo *box, void *msg, int len) {
    if (len < 0 || len > UINT16_MAX) return -1;
    return postMsgBox(box, msg, static_cast<uint16_t>(len));
}

namespace {

// Whether the pipe has room for a record, waiting at most waitMs (negative: no limit). A pipe reports
// room while it has a free buffer, and a record far below PIPE_BUF always fits in one.
int pollRoom(int fd, int waitMs) {
    pollfd p{fd, POLLOUT, 0};
    int ret;
    do {
        ret = poll(&p, 1, waitMs);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return -1;  // no reader, or no pipe
    return ret > 0 && (p.revents & POLLOUT) != 0 ? 1 : 0;
}

}  // namespace

int postMsgIfRoom(threadMsgBoxHandleInfo *box, void *msg, int len) {
    const int fd = box != nullptr ? writeEnd(box) : -1;
    if (fd < 0 || msg == nullptr || len < 0 || len > UINT16_MAX) return -1;
    const int room = pollRoom(fd, 0);
    if (room <= 0) return room;
    return postMsgBox(box, msg, static_cast<uint16_t>(len));
}

int waitMsgBoxRoom(threadMsgBoxHandleInfo *box) {
    const int fd = box != nullptr ? writeEnd(box) : -1;
    if (fd < 0) return -1;
    return pollRoom(fd, -1) > 0 ? 0 : -1;
}

int fetchMsgBox(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, struct timeval *wait) {
    const int fd = box != nullptr ? readEnd(box) : -1;
    if (fd < 0 || msg == nullptr) return -1;
    fd_set rd;
    int ret;
    do {  // a signal is no error: Linux leaves the time not slept in *wait for the next round
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        ret = select(fd + 1, &rd, nullptr, nullptr, wait);
    } while (ret < 0 && errno == EINTR);
    if (ret <= 0) return ret;
    ssize_t n = read(fd, msg, len);
    return n == static_cast<ssize_t>(len) ? len : ret;
}

int fetchMsgByWait(threadMsgBoxHandleInfo *box, void *msg, int len, int waitMs) {
    if (len < 0 || len > UINT16_MAX) return -1;
    if (waitMs < 0) return fetchMsgBox(box, msg, static_cast<uint16_t>(len), nullptr);
    struct timeval tv = msToTimeval(static_cast<uint32_t>(waitMs));
    return fetchMsgBox(box, msg, static_cast<uint16_t>(len), &tv);
}

int fetchMsgByWaitC(threadMsgBoxHandleInfo *box, void *msg, int len, uint32_t *waitMs) {
    if (waitMs == nullptr || len < 0 || len > UINT16_MAX) return -1;
    struct timeval tv = msToTimeval(*waitMs);
    int ret = fetchMsgBox(box, msg, static_cast<uint16_t>(len), &tv);
    // Linux select leaves the time not slept in the timeval.
    *waitMs = static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    return ret;
}

int fetchMsgByWaitU(threadMsgBoxHandleInfo *box, void *msg, int len, int waitU) {
    if (len < 0 || len > UINT16_MAX) return -1;
    if (waitU < 0) waitU = 0;
    struct timeval tv{};
    tv.tv_sec = zelSettings().msgBox->waitUAddsSecond ? 1 + waitU / 1000000 : waitU / 1000000;
    tv.tv_usec = waitU % 1000000;
    return fetchMsgBox(box, msg, static_cast<uint16_t>(len), &tv);
}

void clearImageMsg(threadMsgBoxHandleInfo *box) { drain(box, 616, 10); }

void clearMsg(threadMsgBoxHandleInfo *box) { drain(box, 640, 0); }

msgBoxAtomic *initMsgAtomicLock(uint32_t count) {
    auto *lock = static_cast<msgBoxAtomic *>(calloc(1, sizeof(msgBoxAtomic)));
    if (lock == nullptr) return nullptr;
    if (pthread_mutex_init(&lock->msgLock, nullptr) != 0) {
        free(lock);
        return nullptr;
    }
    lock->msgUseModle = count;
    return lock;
}

int releaseMsgAtomicLock(msgBoxAtomic *lock, uint32_t clearflag) {
    if (lock == nullptr) return 1;
    pthread_mutex_lock(&lock->msgLock);
    lock->msgUseModle &= ~clearflag;
    bool last = lock->msgUseModle == 0;
    pthread_mutex_unlock(&lock->msgLock);
    if (!last) return 0;
    // No other consumer holds a bit any more, so nobody can touch the mask after this point.
    pthread_mutex_destroy(&lock->msgLock);
    free(lock);
    return 1;
}

int createSemBinary(void *sem) {
    if (sem == nullptr) return -1;
    return sem_init(static_cast<sem_t *>(sem), 0, 0);
}

int postSemBinary(void *sem) {
    if (sem == nullptr) return -1;
    return sem_post(static_cast<sem_t *>(sem));
}

int waitSemBinary(void *sem) {
    if (sem == nullptr) return -1;
    auto *s = static_cast<sem_t *>(sem);
    int ret;
    while ((ret = sem_wait(s)) != 0 && errno == EINTR) {
    }
    if (ret != 0) return -1;
    while (sem_trywait(s) == 0) {
    }
    return 0;
}

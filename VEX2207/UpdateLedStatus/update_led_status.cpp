// LED service client: the FIFO "/tmp/ledSystemServer", opened by the LED thread and written by
// whoever has a state to show.
#include "UpdateLedStatus/update_led_status.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logger/logger.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

std::atomic<int> ledStatusFd{-1};
LedStatus ledStatus{0};

namespace led {
pthread_mutex_t ExecLock = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

constexpr char kLedFifo[] = "/tmp/ledSystemServer";
constexpr uint64_t kRetryMs = 1000;
constexpr uint64_t kSettleMs = 3500;
constexpr uint64_t kIdleStepMs = 200;

// A descriptor of the FIFO, or -1 with why it failed. Non-blocking, so a service that stops reading
// never holds up the status monitor or the upgrade once the FIFO is full. A plain file or a directory
// left at the path is not the service: it is closed again and never written.
int openLedFifo(const char **why) {
    const int fd = open(zelPath(kLedFifo).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        *why = "not a FIFO";
        return -1;
    }
    return fd;
}

}  // namespace

void ledExecInit() {
    int fd;
    const char *why = "";
    while ((fd = openLedFifo(&why)) < 0) {
        zelSleepMs(kRetryMs);
        // Named, so that it is not taken for the command server's FIFOs.
        printf("zelExecInit error: %s: %s\n", zelPath(kLedFifo).c_str(), why);
        fflush(stdout);
    }
    ledStatusFd.store(fd);
    printf("zelExecInit successful\n");
    fflush(stdout);
}

void *updateLedStatusThread(void *) {
    prctl(PR_SET_NAME, "updateLedStatus");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "updateLedStatusThread",
              static_cast<int>(gettid()));
    ledExecInit();
    // Taken once and kept: nothing else in the process takes this lock.
    pthread_mutex_lock(&led::ExecLock);
    zelSleepMs(kSettleMs);
    for (;;) zelSleepMs(kIdleStepMs);
    return nullptr;
}

pthread_t startUpdateLedThread() {
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, updateLedStatusThread, nullptr) != 0) {
        printf("%s[%d] thread creat faild!\n", "startUpdateLedThread", __LINE__);
        fflush(stdout);
        return 0;
    }
    pthread_detach(thread);
    return thread;
}

int sendLedStatusMsg(uint16_t state) {
    std::atomic_ref<uint16_t>(ledStatus.state).store(state);
    const LedStatus msg{state};
    // One write of 2 bytes: a FIFO never splits it, so concurrent callers cannot interleave halves.
    const ssize_t written = write(ledStatusFd.load(), &msg, sizeof msg);
    (void)written;
    return 0;
}

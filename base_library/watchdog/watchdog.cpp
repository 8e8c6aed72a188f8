// Watchdog feeder and disabler. The request encodings are the program's (TK820's differ from the
// Linux interface); set-timeout and get-timeout are the Linux ones on both.
#include "watchdog/watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "logger/logger.h"
#include "thread_apis/thread_util.h"
#include "util/program_settings.h"
#include "util/zel_path.h"

namespace {

constexpr int kTimeoutSeconds = 5;

// ioctl is variadic, so this gives it the fixed signature that WatchdogIoctl needs.
int systemIoctl(int fd, unsigned long request, int *arg) { return ioctl(fd, request, arg); }

std::atomic<WatchdogIoctl> wdIoctl{systemIoctl};
std::atomic<int> wdFd{-1};  // the feeder's descriptor, for the disabler

void sleepMs(uint32_t ms) {
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Each interruption leaves the time still owed in ts, so the full period is slept.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The line-and-function prefix of the feeder's own lines, where the program prints one.
void linePrefix(int line) {
    const WatchdogDef &wd = *zelSettings().watchdog;
    // Called with the feeder's own __LINE__, so the prefix names lines in this file.
    if (wd.linePrefix) printf("[@LINE: %d >>> FUN: %s] ", line, wd.feederName);
}

void *feeder() {
    const WatchdogDef &wd = *zelSettings().watchdog;
    prctl(PR_SET_NAME, "feedWatchdog");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "feedWatchdog", gettid());

    int fd = open(zelPath("/dev/watchdog").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        kx_printf(KX_LOG_ERROR, "Watchdog device not enabled.\n");
        // The whole process ends here, not only this thread.
        exit(-1);
    }
    // Loaded once: a hook installed after the feeder has started is not used by it, while
    // disableCard loads the hook anew.
    WatchdogIoctl request = wdIoctl.load();

    int timeout = kTimeoutSeconds;
    int ret = request(fd, WDIOC_SETTIMEOUT, &timeout);
    if (ret < 0) {
        kx_printf(KX_LOG_ERROR, "[Error]%s(%d): ioctl ret =%d\n", wd.feederName, __LINE__, ret);
        close(fd);
        return reinterpret_cast<void *>(-1);
    }
    int options = WDIOS_ENABLECARD;
    ret = request(fd, wd.setOptions, &options);
    if (ret < 0) {
        kx_printf(KX_LOG_ERROR, "[Error]%s(%d): ioctl ret =%d\n", wd.feederName, __LINE__, ret);
        close(fd);
        return reinterpret_cast<void *>(-1);
    }
    // Published only after the card is enabled, so closeWatchdog returns -1 until then and after a
    // failed setup.
    wdFd.store(fd);
    // A failure is only logged; timeout then still shows the value the set request left in it.
    ret = request(fd, WDIOC_GETTIMEOUT, &timeout);
    if (ret < 0) kx_printf(KX_LOG_ERROR, "[Error]%s(%d): ioctl ret =%d\n", wd.feederName, __LINE__, ret);
    linePrefix(__LINE__);
    printf("Resp: timeout=%d\n", timeout);
    linePrefix(__LINE__);
    printf("Watchdog enable.\n");
    fflush(stdout);

    for (;;) {
        int dummy = 0;
        ret = request(fd, wd.keepAlive, &dummy);
        if (ret < 0) kx_printf(KX_LOG_ERROR, "[Error]%s(%d): ioctl ret =%d\n", wd.feederName, __LINE__, ret);
        // The period is read again each round, so a changed setting applies from the next
        // keep-alive.
        sleepMs(zelSettings().watchdog->feedPeriodMs);
    }
}

int disableCard() {
    int fd = wdFd.load();
    if (fd < 0) return -1;
    int options = WDIOS_DISABLECARD;
    // Uses the same options request as enabling, with WDIOS_DISABLECARD in place of
    // WDIOS_ENABLECARD.
    int ret = wdIoctl.load()(fd, zelSettings().watchdog->setOptions, &options);
    if (ret < 0) {
        kx_printf(KX_LOG_ERROR, "[Error]%s(%d): ioctl ret =%d\n", "closeWatchdog", __LINE__, ret);
        return -1;
    }
    fprintf(stderr, "Watchdog card disabled.\n");
    return 0;
}

}  // namespace

void setWatchdogIoctl(WatchdogIoctl fn) { wdIoctl.store(fn != nullptr ? fn : systemIoctl); }

// Both names run the same feeder, as closeWatchdog and closeWatchDog below both run the same
// disabler.
void *feedWatchdog(void *) { return feeder(); }

void *feed_dog(void *) { return feeder(); }

int closeWatchdog() { return disableCard(); }

int closeWatchDog() { return disableCard(); }

pthread_t start_watchdog_thread() {
    pthread_t tid{};
    if (pthread_create(&tid, nullptr, feedWatchdog, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "start_watchdog_thread", 110);
        return 0;
    }
    // Detached, so its resources are released on their own if it returns after a failed setup.
    pthread_detach(tid);
    return tid;
}

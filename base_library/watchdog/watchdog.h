// Hardware watchdog: a detached thread arms "/dev/watchdog" with a 5 s timeout and feeds it every
// second; the disabler turns the card off. Both programs carry it; neither starts it.
#pragma once

#include <pthread.h>

#include <cstdint>

// The program's names and encodings of the device requests.
struct WatchdogDef {
    const char *feederName;    // function name in the feeder's error lines ("feedWatchdog", "feed_dog")
    unsigned long setOptions;  // options request (enable 2 / disable 1)
    unsigned long keepAlive;   // keep-alive request
    bool linePrefix;           // "[@LINE: %d >>> FUN: %s] " before the feeder's printed lines
    uint32_t feedPeriodMs;     // keep-alive period
};

// Starts the feeder detached. Its id, or 0 after logging "start_watchdog_thread[110] thread creat faild!".
pthread_t start_watchdog_thread();

// The feeder (feed_dog in TK820): opens the node (the process exits with -1 when it cannot), sets the
// timeout, enables the card and sends a keep-alive every period for ever. It returns (void*)-1 only
// when setting the timeout or enabling fails.
void *feedWatchdog(void *arg);
void *feed_dog(void *arg);

// Disables the card opened by the feeder ("Watchdog card disabled.\n" on standard error): 0; -1 when
// no feeder holds the device or the request fails (the card is then still armed).
int closeWatchdog();
int closeWatchDog();

// Every watchdog request goes through this function (ioctl(2) by default), so that a bench can watch
// the requests on a stand-in node. NULL restores ioctl(2).
using WatchdogIoctl = int (*)(int fd, unsigned long request, int *arg);
void setWatchdogIoctl(WatchdogIoctl fn);

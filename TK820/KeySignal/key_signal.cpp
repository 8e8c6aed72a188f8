/*
 * Turns SIGIO from the trigger GPIO device into shutters without running the shutter in signal
 * context. keySignalInit installs the handler and arms asynchronous notification; blockKeySignal
 * masks SIGIO so that threads started afterwards inherit the mask; the thread from
 * startKeySignalThread then takes each SIGIO with sigwaitinfo and calls key_signal_handler itself.
 */
#include "KeySignal/key_signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "Hisilicon/qz_vi.h"
#include "dev_seam.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"

int keySignal = -1;

namespace {

// Bit 0 of the device's event word, the trigger-input edge.
constexpr uint32_t kTriggerEdge = 0x01;

sigset_t keySignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    return set;
}

void *keySignalThread(void *) {
    pthread_setname_np(pthread_self(), "keySignalThread");
    const sigset_t set = keySignalSet();
    for (;;) {
        siginfo_t info;
        // Any other return, such as -1 when the wait is interrupted, just waits again.
        if (sigwaitinfo(&set, &info) == SIGIO) key_signal_handler(SIGIO);
    }
    return nullptr;
}

}  // namespace

void key_signal_handler(int) {
    // Stays 0 when the read copies nothing (the word is cleared all the same).
    uint32_t word = 0;
    devRead(keySignal, &word, sizeof word);
    if ((word & kTriggerEdge) != 0 && getTriMode(nullptr) == TRI_MODE_EX) {
        viSingleTri();
        kx_printf(KX_LOG_ERROR, "external trigger!!!\n");
    }
}

void blockKeySignal() {
    const sigset_t set = keySignalSet();
    // Call before starting other threads, or they keep SIGIO unblocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int keySignalInit() {
    struct sigaction action = {};
    action.sa_handler = key_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGIO, &action, nullptr);
    keySignal = devOpen("/dev/gpio-tk820", O_RDWR);
    if (keySignal < 0) kx_printf(KX_LOG_ERROR, "open pwmkey error!\n");
    fcntl(keySignal, F_SETOWN, getpid());
    fcntl(keySignal, F_SETFL, fcntl(keySignal, F_GETFL) | O_ASYNC);
    return 0;
}

int startKeySignalThread() {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, keySignalThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "create keySignalThread failed\n");
        return -1;
    }
    return 0;
}

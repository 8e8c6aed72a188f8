// Start-up steps of the hyperspectral program that are its own: network address, sensor-channel
// check and the idle key GPIO.
#include "camera_startup/camera_startup.h"

#include <fcntl.h>

#include <cstdio>

#include "camera_profile/config.h"
#include "dev_seam.h"
#include "logger/logger.h"
#include "util/zel_exec.h"

int keySignal = -1;

namespace {

constexpr int kReplyWait = 1;  // tryHard 1: 5 s for each reply
constexpr unsigned long kKeyGpioMode = 4;

}  // namespace

int setCameraIp() {
    const CONFIGURATION c = config;
    char ipCmd[64];
    char gwCmd[64] = "";
    // The factory network has no gateway; the product network's is .1 of the camera's own.
    if (c.appType == CameraAppModeFactory) {
        snprintf(ipCmd, sizeof ipCmd, "ifconfig eth0 %d.%d.%d.%d", c.factoryIP[0], c.factoryIP[1],
                 c.factoryIP[2], c.factoryIP[3]);
    } else {
        snprintf(ipCmd, sizeof ipCmd, "ifconfig eth0 %d.%d.%d.%d", c.productIP[0], c.productIP[1],
                 c.productIP[2], c.productIP[3]);
        snprintf(gwCmd, sizeof gwCmd, "route add default gw %d.%d.%d.1", c.productIP[0], c.productIP[1],
                 c.productIP[2]);
    }
    printf("set IP:%s\n", ipCmd);
    fflush(stdout);
    if (executeManualCommand(ipCmd, kReplyWait) != 0) {
        kx_printf(KX_LOG_ERROR, "Failed to set camera ip address\n");
        return -1;
    }
    if (gwCmd[0] != '\0' && executeManualCommand(gwCmd, kReplyWait) != 0) {
        kx_printf(KX_LOG_ERROR, "Failed to set camera net gw\n");
        return -1;
    }
    return 0;
}

int checkSenserChannelStatus(uint8_t *status) {
    if (status == nullptr) return -1;
    *status = 0;
    return 0;
}

int key_signal_init() {
    keySignal = devOpen("/dev/hsi_gpio", O_RDWR);
    if (keySignal < 0) printf("open gpio error!\n");
    devIoctl(keySignal, kKeyGpioMode, uintptr_t{0});
    printf("write his_gpio:4\n");
    fflush(stdout);
    return 0;
}

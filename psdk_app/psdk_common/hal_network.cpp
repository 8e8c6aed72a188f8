// Network hooks: the interface is configured by the command server, never by a shell here.
#include "psdk_common/hal_network.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

#include "psdk_common/psdk_logger.h"
#include "util/zel_exec.h"

namespace {

// The single interface both ifconfig commands name; the address and mask arguments never choose
// it.
constexpr const char *kInterface = "eth0";

// The address re-written from its parsed value, so that only a dotted quad reaches the command.
bool dottedQuad(const char *text, std::array<char, INET_ADDRSTRLEN> &out) {
    in_addr a{};
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1 &&
           inet_ntop(AF_INET, &a, out.data(), static_cast<socklen_t>(out.size())) != nullptr;
}

// Success is only a zero result; the command is printed after it ran, whatever the result.
bool runCommand(char *cmd) {
    int r = executeManualCommand(cmd, 1);
    printf("**[psdk-cmd]%s**\n", cmd);
    return r == 0;
}

}  // namespace

T_DjiReturnCode HalNetWork_Init(const char *ipAddr, const char *netMask, T_DjiNetworkHandle *) {
    std::array<char, INET_ADDRSTRLEN> address{}, mask{};
    if (!dottedQuad(ipAddr, address) || !dottedQuad(netMask, mask)) {
        PSDK_LOG_ERROR("hal network config param error");
        return DJI_RC_INVALID_PARAMETER;
    }
    char cmd[128];
    snprintf(cmd, sizeof cmd, "ifconfig %s up", kInterface);
    if (!runCommand(cmd)) {
        PSDK_LOG_ERROR(
            "Can't open the network.Probably the program not execute with root permission.Please use "
            "the root permission to execute the program.");
        return DJI_RC_SYSTEM_ERROR;
    }
    // Each quad is at most 15 characters, so the text fits in 128 bytes; a truncated command (n at
    // least the buffer size) is refused and not run.
    int n = snprintf(cmd, sizeof cmd, "ifconfig %s %s netmask %s", kInterface, address.data(), mask.data());
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd || !runCommand(cmd)) {
        PSDK_LOG_ERROR(
            "Can't config the ip address of network.Probably the program not execute with root "
            "permission.Please use the root permission to execute the program.");
        return DJI_RC_SYSTEM_ERROR;
    }
    return DJI_RC_SUCCESS;
}

// The interface stays up with its address; the handle was never set by Init.
T_DjiReturnCode HalNetWork_DeInit(T_DjiNetworkHandle) {
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode HalNetWork_GetDeviceInfo(T_DjiHalNetworkDeviceInfo *deviceInfo) {
    if (deviceInfo == nullptr) return DJI_RC_INVALID_PARAMETER;
    // Only the adapter's vid and pid are written; other fields of deviceInfo are left as the
    // caller had them.
    deviceInfo->usbNetAdapter.vid = 0x2207;
    deviceInfo->usbNetAdapter.pid = 0x0019;
    return DJI_RC_SUCCESS;
}

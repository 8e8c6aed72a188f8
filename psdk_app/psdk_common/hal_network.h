// Network hooks of the payload SDK: "eth0" brought up and addressed through the command server.
#pragma once

#include "psdk_api.h"

// Runs "ifconfig eth0 up", then "ifconfig eth0 <address> netmask <mask>", through the command
// server. 227 for a NULL or non-dotted-quad address or mask (nothing is run), 236 when a command
// fails.
T_DjiReturnCode HalNetWork_Init(const char *ipAddr, const char *netMask, T_DjiNetworkHandle *halObj);
// Nothing to undo; 0.
T_DjiReturnCode HalNetWork_DeInit(T_DjiNetworkHandle halObj);
// The USB network adapter the SDK should look for: vid 0x2207, pid 0x0019. 227 for NULL.
T_DjiReturnCode HalNetWork_GetDeviceInfo(T_DjiHalNetworkDeviceInfo *deviceInfo);

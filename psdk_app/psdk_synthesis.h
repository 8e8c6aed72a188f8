// Start-up of the drone payload layer: the SDK's platform hooks, its core, the camera's name and
// version, and the payload services chosen by adapter, aircraft type and mount position.
#pragma once

#include <cstdint>

#include "psdk_api.h"

// What the aircraft reported at start-up.
extern T_DjiAircraftInfoBaseInfo aircraftBaseInfo;

// The steps of the services' start-up, in the order psdkInit takes them.
enum PsdkService : uint32_t {
    PSDK_SERVICE_DATA_TRANSMISSION = 1u << 0,
    PSDK_SERVICE_CAMERA_EMU = 1u << 1,
    PSDK_SERVICE_GIMBAL = 1u << 2,
    PSDK_SERVICE_BANDWIDTH_SPLIT = 1u << 3,
    PSDK_SERVICE_FC_SUBSCRIPTION = 1u << 4,
    PSDK_SERVICE_XPORT = 1u << 5,
    PSDK_SERVICE_WIDGET = 1u << 6,
    PSDK_SERVICE_PAYLOAD_COLLABORATION = 1u << 7,
};

// The PsdkService bits psdkInit starts for this aircraft: the gimbal emulation on the standard
// adapter and without one (types 1 and 3), the XPort service on the XPort (2), neither on an unknown
// adapter; payload collaboration on an M300 RTK, or on an M30, M3T or M210 RTK V2 with the camera on
// payload port 2.
uint32_t psdkSelectServices(const T_DjiAircraftInfoBaseInfo &info);

// Brings the camera up as a payload of the drone. main calls it once, after the configuration and
// the network address and before the DLS link, and runs on whatever it returns. 0 once the SDK
// application was started (failed services are only logged); 236 when a hook registration or the
// core set-up failed, in which case no service was started.
int psdkInit();

// The SDK's console: its formatted line, unchanged, on standard output. 0.
T_DjiReturnCode DjiUser_PrintConsole(const uint8_t *data, uint16_t dataLen);

// High-power request pin of the payload port, not used by the camera: opens "/dev/gpio-tk840"
// (through the path root; 1 when it cannot be opened), and asks for high (ioctl 6) or low (ioctl 7)
// power.
T_DjiReturnCode DjiTest_HighPowerApplyPinInit();
T_DjiReturnCode DjiTest_WriteHighPowerApplyPin(E_DjiPowerManagementPinState pinState);

// The drone's low-speed data channel: DLS frames between the light sensor on the drone's extension
// port and the camera's DLS link.
#pragma once

#include <cstdint>

#include "psdk_api.h"

// -1 at start; 1 once the receive callback is registered. The DLS link reads it before every send
// and treats 0 or less as not ready.
extern int psdkDataTransmitReady;
int getPsdkDataTransmitReady();

// Installs the DLS link's channel hooks, initialises the channel, reads the mount position and, on
// payload ports 1 to 3 only, registers the receive callback on the extension-port channel, declares
// the channel ready and sets the high-speed split 30/60/10. 0 (also for other mount positions, where
// the channel never becomes ready); 255 when a channel call fails; 236 when the aircraft information
// cannot be read.
T_DjiReturnCode DjiTest_DataTransmissionStartService();

// Receive callback: the bytes go unchanged into the DLS pipe. Always 0.
T_DjiReturnCode ReceiveDataFromOnboardComputer(const uint8_t *data, uint16_t len);
// Never registered; 0.
T_DjiReturnCode ReceiveDataFromMobile(const uint8_t *data, uint16_t len);

// USB bulk hooks of the payload SDK, for a link the camera does not use: the record is filled at
// start-up but never registered.
#pragma once

#include <cstdint>

#include "psdk_api.h"

// As the USB device, opens endpoint 1 (written) and endpoint 2 (read) of "/dev/usb-ffs/bulk/" (through
// the path root); as the host nothing is opened. 226 when the handle cannot be allocated, 236 when an
// endpoint cannot be opened.
T_DjiReturnCode HalUsbBulk_Init(T_DjiHalUsbBulkInfo usbBulkInfo, T_DjiUsbBulkHandle *usbBulkHandle);
// Closes the endpoints and frees the handle; 227 for NULL.
T_DjiReturnCode HalUsbBulk_DeInit(T_DjiUsbBulkHandle usbBulkHandle);
// One write / read on the endpoints (nothing as the host); 227 for NULL, 236 when the call fails.
T_DjiReturnCode HalUsbBulk_WriteData(T_DjiUsbBulkHandle usbBulkHandle, const uint8_t *buf, uint32_t len,
                                     uint32_t *realLen);
T_DjiReturnCode HalUsbBulk_ReadData(T_DjiUsbBulkHandle usbBulkHandle, uint8_t *buf, uint32_t len,
                                    uint32_t *realLen);
// vid 0x0955, pid 0x7020; 227 for NULL.
T_DjiReturnCode HalUsbBulk_GetDeviceInfo(T_DjiHalUsbBulkDeviceInfo *deviceInfo);

// USB bulk hooks over the function-FS endpoints.
#include "psdk_common/hal_usb_bulk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "util/zel_path.h"

namespace {

// Endpoint 1 is only written and endpoint 2 only read.
constexpr const char *kEndpointOut = "/dev/usb-ffs/bulk/ep1";
constexpr const char *kEndpointIn = "/dev/usb-ffs/bulk/ep2";

// A descriptor of -1 marks an endpoint that is not open, so DeInit closes only non-negative ones.
struct UsbBulk {
    bool isUsbHost;
    int epOut;
    int epIn;
};

}  // namespace

T_DjiReturnCode HalUsbBulk_Init(T_DjiHalUsbBulkInfo usbBulkInfo, T_DjiUsbBulkHandle *usbBulkHandle) {
    if (usbBulkHandle == nullptr) return DJI_RC_INVALID_PARAMETER;
    auto *h = static_cast<UsbBulk *>(malloc(sizeof(UsbBulk)));
    if (h == nullptr) return DJI_RC_MEMORY_ALLOC_FAILED;
    *h = UsbBulk{usbBulkInfo.isUsbHost, -1, -1};
    if (!h->isUsbHost) {
        h->epOut = open(zelPath(kEndpointOut).c_str(), O_RDWR | O_CLOEXEC);
        h->epIn = open(zelPath(kEndpointIn).c_str(), O_RDWR | O_CLOEXEC);
        // Both endpoints must open; one that did open is closed before the handle is freed.
        if (h->epOut < 0 || h->epIn < 0) {
            if (h->epOut >= 0) close(h->epOut);
            if (h->epIn >= 0) close(h->epIn);
            free(h);
            return DJI_RC_SYSTEM_ERROR;
        }
    }
    *usbBulkHandle = h;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode HalUsbBulk_DeInit(T_DjiUsbBulkHandle usbBulkHandle) {
    if (usbBulkHandle == nullptr) return DJI_RC_INVALID_PARAMETER;
    auto *h = static_cast<UsbBulk *>(usbBulkHandle);
    if (h->epOut >= 0) close(h->epOut);
    if (h->epIn >= 0) close(h->epIn);
    free(h);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode HalUsbBulk_WriteData(T_DjiUsbBulkHandle usbBulkHandle, const uint8_t *buf, uint32_t len,
                                     uint32_t *realLen) {
    // Unlike the UART hooks, len 0 is not refused here; it goes through to write as is.
    if (usbBulkHandle == nullptr || buf == nullptr || realLen == nullptr) return DJI_RC_INVALID_PARAMETER;
    auto *h = static_cast<UsbBulk *>(usbBulkHandle);
    *realLen = 0;
    // As the host, nothing is sent, yet the call reports success with 0 bytes.
    if (h->isUsbHost) return DJI_RC_SUCCESS;
    ssize_t n = write(h->epOut, buf, len);
    if (n < 0) return DJI_RC_SYSTEM_ERROR;
    *realLen = static_cast<uint32_t>(n);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode HalUsbBulk_ReadData(T_DjiUsbBulkHandle usbBulkHandle, uint8_t *buf, uint32_t len,
                                    uint32_t *realLen) {
    if (usbBulkHandle == nullptr || buf == nullptr || realLen == nullptr) return DJI_RC_INVALID_PARAMETER;
    auto *h = static_cast<UsbBulk *>(usbBulkHandle);
    *realLen = 0;
    // The read side behaves the same way as the host: success with no data.
    if (h->isUsbHost) return DJI_RC_SUCCESS;
    ssize_t n = read(h->epIn, buf, len);
    if (n < 0) return DJI_RC_SYSTEM_ERROR;
    *realLen = static_cast<uint32_t>(n);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode HalUsbBulk_GetDeviceInfo(T_DjiHalUsbBulkDeviceInfo *deviceInfo) {
    if (deviceInfo == nullptr) return DJI_RC_INVALID_PARAMETER;
    // Fixed identifiers, returned whatever mode Init chose.
    deviceInfo->vid = 0x0955;
    deviceInfo->pid = 0x7020;
    return DJI_RC_SUCCESS;
}

// psdkInit: hook records, registrations, core, identity, and the services in their order.
#include "psdk_synthesis.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "camera_emu/test_payload_cam_emu_base.h"
#include "camera_profile/config.h"
#include "data_transmission/test_data_transmission.h"
#include "fc_subscription/test_fc_subscription.h"
#include "gimbal_emu/test_payload_gimbal_emu.h"
#include "payload_collaboration/test_payload_collaboration.h"
#include "psdk_common/hal_network.h"
#include "psdk_common/hal_uart.h"
#include "psdk_common/hal_usb_bulk.h"
#include "psdk_common/osal.h"
#include "psdk_common/osal_fs.h"
#include "psdk_common/osal_socket.h"
#include "psdk_common/psdk_logger.h"
#include "util/zel_path.h"
#include "widget/test_widget.h"
#include "xport/test_payload_xport.h"

// Zero until psdkInit fills it from DjiAircraftInfo_GetBaseInfo. startGimbal and
// psdkSelectServices read it afterwards.
T_DjiAircraftInfoBaseInfo aircraftBaseInfo;

namespace {

// psdkInit returns an int, so the SDK code is converted once here.
constexpr int kPsdkInitFailed = static_cast<int>(DJI_RC_SYSTEM_ERROR);
constexpr const char *kAlias = "VEP2207";
constexpr const char *kHighPowerNode = "/dev/gpio-tk840";
constexpr unsigned long kHighPowerSet = 6;
constexpr unsigned long kHighPowerReset = 7;

// Stays -1 until DjiTest_HighPowerApplyPinInit opens the node. Until then the ioctl in
// DjiTest_WriteHighPowerApplyPin gets -1, fails and gives 236.
int s_highPowerFd = -1;

T_DjiReturnCode startGimbal() {
    printf("aircraftBaseInfo.djiAdapterType:%d\n", aircraftBaseInfo.djiAdapterType);
    return DjiTest_GimbalStartService();
}

T_DjiReturnCode setStartupSplit() {
    return DjiHighSpeedDataChannel_SetBandwidthProportion({20, 40, 40});
}

// One start-up step: the PsdkService bit that enables it, the function that starts it, and the
// text logged when that function fails.
struct ServiceStep {
    uint32_t service;
    T_DjiReturnCode (*start)();
    const char *failure;
};

// psdkInit walks this table top to bottom, so the row order is the start order.
const ServiceStep kServiceSteps[] = {
    {PSDK_SERVICE_DATA_TRANSMISSION, DjiTest_DataTransmissionStartService, "widget sample init error"},
    {PSDK_SERVICE_CAMERA_EMU, DjiTest_CameraEmuBaseStartService, "camera emu common init error"},
    {PSDK_SERVICE_GIMBAL, startGimbal, "psdk gimbal init error"},
    {PSDK_SERVICE_BANDWIDTH_SPLIT, setStartupSplit,
     "set bandwidth distribution for high-speed channel error\n"},
    {PSDK_SERVICE_FC_SUBSCRIPTION, DjiTest_FcSubscriptionStartService,
     "data subscription sample init error\n"},
    {PSDK_SERVICE_XPORT, DjiTest_XPortStartService, "psdk xport init error"},
    {PSDK_SERVICE_WIDGET, DjiTest_WidgetStartService, "widget sample init error"},
    {PSDK_SERVICE_PAYLOAD_COLLABORATION, DjiTest_PayloadCollaborationStartService,
     "psdk payload collaboration init error\n"},
};

}  // namespace

// Five services are always selected. For example, an XPort adapter on an M300 RTK adds XPORT and
// PAYLOAD_COLLABORATION but no GIMBAL, whatever the mount position.
uint32_t psdkSelectServices(const T_DjiAircraftInfoBaseInfo &info) {
    uint32_t services = PSDK_SERVICE_DATA_TRANSMISSION | PSDK_SERVICE_CAMERA_EMU |
                        PSDK_SERVICE_BANDWIDTH_SPLIT | PSDK_SERVICE_FC_SUBSCRIPTION | PSDK_SERVICE_WIDGET;
    int adapter = info.djiAdapterType;
    if (adapter == DJI_SDK_ADAPTER_TYPE_STANDARD || adapter == DJI_SDK_ADAPTER_TYPE_NONE)
        services |= PSDK_SERVICE_GIMBAL;
    if (adapter == DJI_SDK_ADAPTER_TYPE_XPORT) services |= PSDK_SERVICE_XPORT;
    int type = info.aircraftType;
    bool port2 = info.mountPosition == DJI_MOUNT_POSITION_PAYLOAD_PORT_2;
    bool collaboratesOnPort2 = type == DJI_AIRCRAFT_TYPE_M30 || type == DJI_AIRCRAFT_TYPE_M3T ||
                               type == DJI_AIRCRAFT_TYPE_M210RTK_V2;
    // An M300 RTK gets collaboration on any port; the other three types get it only on port 2.
    if ((collaboratesOnPort2 && port2) || type == DJI_AIRCRAFT_TYPE_M300_RTK)
        services |= PSDK_SERVICE_PAYLOAD_COLLABORATION;
    return services;
}

int psdkInit() {
    // These are positional aggregate initialisers, so each list must follow the field order of its
    // SDK struct.
    const T_DjiOsalHandler osalHandler = {
        Osal_TaskCreate,
        Osal_TaskDestroy,
        Osal_TaskSleepMs,
        Osal_MutexCreate,
        Osal_MutexDestroy,
        Osal_MutexLock,
        Osal_MutexUnlock,
        Osal_SemaphoreCreate,
        Osal_SemaphoreDestroy,
        Osal_SemaphoreWait,
        Osal_SemaphoreTimedWait,
        Osal_SemaphorePost,
        Osal_GetTimeMs,
        Osal_GetTimeUs,
        Osal_GetRandomNum,
        Osal_Malloc,
        Osal_Free,
    };
    const T_DjiHalUartHandler uartHandler = {HalUart_Init, HalUart_DeInit, HalUart_WriteData,
                                             HalUart_ReadData, HalUart_GetStatus};
    const T_DjiHalNetworkHandler networkHandler = {HalNetWork_Init, HalNetWork_DeInit,
                                                   HalNetWork_GetDeviceInfo};
    const T_DjiFileSystemHandler fileSystemHandler = {
        Osal_FileOpen, Osal_FileClose, Osal_FileWrite, Osal_FileRead, Osal_FileSeek,
        Osal_FileSync, Osal_DirOpen,   Osal_DirClose,  Osal_DirRead,  Osal_Mkdir,
        Osal_Unlink,   Osal_Rename,    Osal_Stat,
    };
    const T_DjiSocketHandler socketHandler = {
        Osal_Socket,    Osal_Close,     Osal_Bind,       Osal_UdpSendData, Osal_UdpRecvData,
        Osal_TcpListen, Osal_TcpAccept, Osal_TcpConnect, Osal_TcpSendData, Osal_TcpRecvData,
    };
    const T_DjiLoggerConsole printConsole = {DjiUser_PrintConsole, DJI_LOGGER_CONSOLE_LOG_LEVEL_INFO, true};
    // Filled but not registered: the camera does not use the USB bulk link.
    const T_DjiHalUsbBulkHandler usbBulkHandler = {HalUsbBulk_Init, HalUsbBulk_DeInit, HalUsbBulk_WriteData,
                                                   HalUsbBulk_ReadData, HalUsbBulk_GetDeviceInfo};
    (void)usbBulkHandler;
    // The version reported to the SDK is 3.8.0.0.
    const T_DjiFirmwareVersion firmwareVersion = {3, 8, 0, 0};

    // Each registration that fails returns at once. No later hook, the core or any service is
    // touched.
    if (DjiPlatform_RegOsalHandler(&osalHandler) != DJI_RC_SUCCESS) {
        puts("register osal handler error");
        return kPsdkInitFailed;
    }
    if (DjiPlatform_RegHalUartHandler(&uartHandler) != DJI_RC_SUCCESS) {
        puts("register hal uart handler error");
        return kPsdkInitFailed;
    }
    if (DjiPlatform_RegHalNetworkHandler(&networkHandler) != DJI_RC_SUCCESS) {
        puts("register hal network handler error");
        return kPsdkInitFailed;
    }
    if (DjiPlatform_RegSocketHandler(&socketHandler) != DJI_RC_SUCCESS) {
        fputs("register osal socket handler error", stdout);
        return kPsdkInitFailed;
    }
    if (DjiLogger_AddConsole(&printConsole) != DJI_RC_SUCCESS) {
        puts("add printf console error");
        return kPsdkInitFailed;
    }
    if (DjiPlatform_RegFileSystemHandler(&fileSystemHandler) != DJI_RC_SUCCESS) {
        puts("register osal filesystem handler error");
        return kPsdkInitFailed;
    }

    puts("###start psdk instance init");
    // From here failures are logged through the SDK logger, whose console was added above.
    if (DjiCore_Init() != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Core init error");
        return kPsdkInitFailed;
    }
    // The base info must be read before psdkSelectServices uses it below.
    if (DjiAircraftInfo_GetBaseInfo(&aircraftBaseInfo) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("get aircraft base info error");
        return kPsdkInitFailed;
    }
    puts("###psdk instance init finish");
    if (DjiCore_SetAlias(kAlias) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("set alias error");
        return kPsdkInitFailed;
    }
    if (DjiCore_SetFirmwareVersion(firmwareVersion) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("set firmware version error");
        return kPsdkInitFailed;
    }
    // The serial field may fill all its bytes without a terminator: hand the SDK a terminated copy.
    char serial[sizeof cameraProductInfo.productID + 1] = {};
    // Exactly the field's size is copied, so the extra last byte stays 0 and terminates the
    // string.
    memcpy(serial, cameraProductInfo.productID, sizeof cameraProductInfo.productID);
    if (DjiCore_SetSerialNumber(serial) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("set serial number error");
        return kPsdkInitFailed;
    }

    uint32_t services = psdkSelectServices(aircraftBaseInfo);
    for (const ServiceStep &step : kServiceSteps) {
        // The short-circuit means a step that is not selected is never called. A failing step is
        // only logged, and the loop goes on to the next one.
        if ((services & step.service) && step.start() != DJI_RC_SUCCESS) PSDK_LOG_ERROR("%s", step.failure);
    }

    // A failed application start is only logged; psdkInit still returns 0.
    if (DjiCore_ApplicationStart() != DJI_RC_SUCCESS) PSDK_LOG_ERROR("start sdk application error");
    puts("###PsdkCore application start finish");
    return 0;
}

T_DjiReturnCode DjiUser_PrintConsole(const uint8_t *data, uint16_t dataLen) {
    if (data == nullptr) return DJI_RC_INVALID_PARAMETER;
    // With dataLen 0 nothing is written. Flushing on each call makes every line appear at once,
    // even when stdout is buffered.
    fwrite(data, 1, dataLen, stdout);
    fflush(stdout);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_HighPowerApplyPinInit() {
    // The descriptor is kept for the life of the process and never closed here.
    s_highPowerFd = open(zelPath(kHighPowerNode).c_str(), O_RDWR | O_CLOEXEC);
    if (s_highPowerFd < 0) {
        puts("open highpower error!");
        return 1;
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_WriteHighPowerApplyPin(E_DjiPowerManagementPinState pinState) {
    bool high = pinState == DJI_POWER_MANAGEMENT_PIN_STATE_SET;
    int r = ioctl(s_highPowerFd, high ? kHighPowerSet : kHighPowerReset, 0);
    // The message is printed whether or not the ioctl succeeded.
    puts(high ? "highpower apply!" : "lowpower apply!");
    return r == 0 ? DJI_RC_SUCCESS : DJI_RC_SYSTEM_ERROR;
}

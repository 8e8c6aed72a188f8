// Data channel start-up, the receive callback into the DLS pipe, and the send hooks of the DLS link.
#include "data_transmission/test_data_transmission.h"

#include <cstdio>

#include "mcu_manager/mcu_manager.h"
#include "mcu_manager/peripheral_cache.h"
#include "psdk_common/psdk_logger.h"

int psdkDataTransmitReady = -1;

namespace {

T_DjiAircraftInfoBaseInfo s_aircraftInfoBaseInfo;

// One piece of a DLS frame through the channel to the extension port.
int sendPieceToDrone(const uint8_t *data, uint16_t len) {
    return DjiLowSpeedDataChannel_SendData(DJI_CHANNEL_ADDRESS_EXTENSION_PORT, data, len) == DJI_RC_SUCCESS
               ? 0
               : -1;
}

const DlsChannelHooks kDroneChannel = {getPsdkDataTransmitReady, sendPieceToDrone};

}  // namespace

int getPsdkDataTransmitReady() {
    return psdkDataTransmitReady;
}

T_DjiReturnCode DjiTest_DataTransmissionStartService() {
    setDlsChannelHooks(&kDroneChannel);
    if (DjiLowSpeedDataChannel_Init() != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("init data transmission module error.");
        return DJI_RC_UNKNOWN;
    }
    if (DjiAircraftInfo_GetBaseInfo(&s_aircraftInfoBaseInfo) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("get aircraft base info error");
        return DJI_RC_SYSTEM_ERROR;
    }
    printf("s_aircraftInfoBaseInfo.mountPosition:%d\n", s_aircraftInfoBaseInfo.mountPosition);
    // The DLS hangs on the extension port and reaches a camera on payload ports 1 to 3 only.
    int mount = s_aircraftInfoBaseInfo.mountPosition;
    if (mount != DJI_MOUNT_POSITION_PAYLOAD_PORT_1 && mount != DJI_MOUNT_POSITION_PAYLOAD_PORT_2 &&
        mount != DJI_MOUNT_POSITION_PAYLOAD_PORT_3)
        return DJI_RC_SUCCESS;
    if (DjiLowSpeedDataChannel_RegRecvDataCallback(DJI_CHANNEL_ADDRESS_EXTENSION_PORT,
                                                   ReceiveDataFromOnboardComputer) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("register receive data from onboard coputer error.");
        return DJI_RC_UNKNOWN;
    }
    psdkDataTransmitReady = 1;
    T_DjiDataChannelBandwidthProportionOfHighspeedChannel split = {30, 60, 10};
    if (DjiHighSpeedDataChannel_SetBandwidthProportion(split) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Set data channel bandwidth width proportion error.");
        return DJI_RC_UNKNOWN;
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode ReceiveDataFromOnboardComputer(const uint8_t *data, uint16_t len) {
    // The pipe only reads the bytes; its interface takes them without const.
    sendMcuCmdMsgToPipe(const_cast<uint8_t *>(data), len);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode ReceiveDataFromMobile(const uint8_t *, uint16_t) {
    return DJI_RC_SUCCESS;
}

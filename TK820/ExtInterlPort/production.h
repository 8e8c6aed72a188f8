// Production (factory) command set of the multispectral camera on the base library's production
// server: the handler table, whose factory commands are installed only in factory mode, and the
// worker that runs the calibration steps and sends the aging reports outside the server's reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api_protocol/api_protocol.h"
#include "thread_apis/msgbox.h"

// Calibration packet, the payload of command 0x64. Exposures are indexed by pipe (entry 1 is pipe 1,
// which has no sensor).
struct __attribute__((packed)) productionCalibMsgInfo {
    uint32_t iCmd;           // step 0 to 9
    uint32_t ExposureMode;   // 0 automatic, else manual
    float fExposureTime[8];  // ms
    float fGain[8];
    uint32_t TimeInterval;  // aging: seconds between shots and reports
};
static_assert(sizeof(productionCalibMsgInfo) == 76 && offsetof(productionCalibMsgInfo, TimeInterval) == 72);

// Result of a step, the payload of the camera's 0x64 frame. Exposures are indexed by band: entries
// 0-4 pipes 2-6, entry 5 pipe 0, entries 6-7 zero.
struct __attribute__((packed)) productionCalibResultMsgInfo {
    uint8_t chSN[12];  // productID
    float fExposureTime[8];
    float fGain[8];
    int32_t iCmdRet;         // 0 success, -1 failure
    uint32_t iFileCount;     // .tif plus .jpg files on the medium, 0 where the step counts none
    int8_t chDefaultConfig;  // 0
};
static_assert(sizeof(productionCalibResultMsgInfo) == 85 && offsetof(productionCalibResultMsgInfo, iCmdRet) == 76);

// Aging report, the payload of the camera's 0x65 frames.
struct __attribute__((packed)) productionAgingMsgInfo {
    uint8_t camera_sn[11];    // first 11 characters of productID
    uint32_t send_number;     // reports sent, this one included
    uint32_t trigger_number;  // picture index
    float cpu_temp;
    float board_temp;
    float fpga_temp[8];  // entries 0-5: the colour sensor's temperature; 6-7: 0
    uint32_t sd_free_capacity;  // MiB
    uint16_t camera_status;
    float mcu_imu_pa;  // coprocessor pressure, height above reference and attitude
    float mcu_imu_height;
    float mcu_imu_roll;
    float mcu_imu_pitch;
    float mcu_imu_yaw;
    uint8_t dls_sn[11];
    float dls_imu_pa;
    float dls_imu_height;
    float dls_imu_roll;
    float dls_imu_pitch;
    float dls_imu_yaw;
    float dls_irradiance[18];
};
static_assert(sizeof(productionAgingMsgInfo) == 188);
static_assert(offsetof(productionAgingMsgInfo, send_number) == 11 &&
              offsetof(productionAgingMsgInfo, sd_free_capacity) == 59 &&
              offsetof(productionAgingMsgInfo, camera_status) == 63 && offsetof(productionAgingMsgInfo, dls_sn) == 85 &&
              offsetof(productionAgingMsgInfo, dls_irradiance) == 116);

// Codes of the production zone.
enum production_cmd_code : uint8_t {
    API_CMD_SET_CAM_SN = 0x60,
    API_CMD_SET_CAM_IP = 0x61,
    API_CMD_SET_CAM_MAC = 0x62,
    API_CMD_SET_CAM_START_MODE = 0x63,
    API_CMD_SET_CAM_CALIB = 0x64,
    API_CMD_SET_CAM_AGING = 0x65,
    API_CMD_SET_CAM_VER = 0x66,
    API_CMD_SET_CAM_BAND_INFO = 0x67,
    API_CMD_SET_VI_CAM_HDMI_CH = 0x68,
    API_CMD_WRITE_CONFIG = 0x69,
    API_CMD_SET_CAM_MODULE_SN = 0x6A,
    API_CMD_SET_NET_TEST = 0x6B,
};

// Link events of the worker box (productEvt of a LINK_PRODUCT_EVT record); nothing in this program
// posts them.
constexpr uint32_t PRODUCT_LINK_UP = 1;
constexpr uint32_t PRODUCT_LINK_DOWN = 2;

// The report record; its counter grows for the life of the process. Built without tiffLock.
extern productionAgingMsgInfo aging_info;
// The worker's box (tk820::MsgBoxMsgInfo records), created by the worker.
extern threadMsgBoxHandleInfo productThreadMsgBoxHandle;
extern std::atomic<uint32_t> _productAging;
extern std::atomic<uint32_t> _productLink;
extern std::atomic<int> TimeInterval_test;

// Builds the production table into channel->apisPort from config.appType as it stands (a change by
// 0x63 takes effect at the next start). NULL, or a table that cannot be allocated, installs nothing.
void loadProductionFunction(ApiProtocolHandleinfo *channel);

// The worker: started by the production server, never returns. While aging runs it reports every
// TimeInterval_test seconds; an interval of 0 reports once a second, since a zero wait would send
// reports in a tight loop that floods the factory link and the processor.
void *ProductionCmdProcessThread(void *arg);

// Runs one calibration packet and sends its 85-byte answer as 0x64 on the production channel. The
// step's iCmdRet.
int ProductionPktProcess(const productionCalibMsgInfo *pkt);

// Sends the next aging report as 0x65 on the production channel.
void ProductionAging();

// Factory handlers (one-byte answers: 1 done, 0 failed or a payload of the wrong length).
// The serial is exactly the 12 payload bytes (a zero byte among them ends it): nothing past the
// payload is read, and the text reaches the database as a bound value.
void protocolSetCameraSN(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetProductionIP(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetNetMac(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
// Both modes: 0xFF answers appType; another byte is stored for the next start.
void protocolSetStartMode(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
// Posts a 76-byte packet to the worker, which answers later; a full pool drops it without an answer.
void protocolProductionCalibration(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetSoftwareVersion(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetBandInfo(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetHdmiPreviewChn(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolWriteConfig(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraModuleSn(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
// 1 starts "iperf3 -s &" through the shell (never the command server); answer 1 when it started.
void protocolSetCameraNetTest(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);

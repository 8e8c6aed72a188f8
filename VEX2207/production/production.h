// Production (factory) command set of the hyperspectral camera on the base library's production
// server: the handler table, whose factory commands are installed only when the camera starts in
// factory mode, the worker that runs the calibration steps, and the aging reports it sends every 3 s
// while aging runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "api_protocol/api_protocol.h"
#include "thread_apis/msgbox.h"

// Calibration packet, the payload of command 0x64.
struct __attribute__((packed)) productionCalibMsgInfo {
    uint32_t iCmd;           // PRODUCTION_CALIB_STEP
    uint32_t ExposureMode;   // capture step: 0 automatic exposure, else manual
    float fExposureTime[8];  // manual: element 0, milliseconds
    float fGain[8];          // manual: element 0
    uint32_t TimeInterval;   // not used
};
static_assert(sizeof(productionCalibMsgInfo) == 76);

// Result of a calibration step, the payload of the camera's 0x64 frame.
struct __attribute__((packed)) productionCalibResultMsgInfo {
    uint8_t chSN[12];        // productID
    float fExposureTime[8];  // element 0 read back from the FPGA, the rest 0
    float fGain[8];          // likewise
    int32_t iCmdRet;         // 0 success, -1 failure
    uint32_t iFileCount;     // cube data files on the medium, 0 when they cannot be counted
    int8_t chDefaultConfig;  // 0
};
static_assert(sizeof(productionCalibResultMsgInfo) == 85);
static_assert(__builtin_offsetof(productionCalibResultMsgInfo, iCmdRet) == 76);

// Aging report, the payload of the camera's 0x65 frames.
struct __attribute__((packed)) productionAgingMsgInfo {
    uint8_t camera_sn[11];  // first 11 characters of productID
    uint32_t send_number;   // 1 for the first report of the process
    uint32_t trigger_number;  // picture save index
    float cpu_temp;
    float board_temp;
    float fpga_temp[8];         // 0
    uint32_t sd_free_capacity;  // MiB
    uint16_t camera_status;     // device-state word
    float mcu_imu_pa;           // coprocessor barometer and attitude
    float mcu_imu_height;
    float mcu_imu_roll;
    float mcu_imu_pitch;
    float mcu_imu_yaw;
    uint8_t dls_sn[11];
    float dls_imu_pa;  // DLS barometer and attitude
    float dls_imu_height;
    float dls_imu_roll;
    float dls_imu_pitch;
    float dls_imu_yaw;
    float dls_irradiance[18];
};
static_assert(sizeof(productionAgingMsgInfo) == 188);
static_assert(__builtin_offsetof(productionAgingMsgInfo, send_number) == 11 &&
              __builtin_offsetof(productionAgingMsgInfo, sd_free_capacity) == 59 &&
              __builtin_offsetof(productionAgingMsgInfo, camera_status) == 63 &&
              __builtin_offsetof(productionAgingMsgInfo, dls_sn) == 85 &&
              __builtin_offsetof(productionAgingMsgInfo, dls_imu_pa) == 96 &&
              __builtin_offsetof(productionAgingMsgInfo, dls_irradiance) == 116);

enum PRODUCTION_CALIB_STEP : uint32_t {
    PRODUCTION_CALIB_CAPTURE = 0,
    PRODUCTION_CALIB_FORMAT = 1,
    PRODUCTION_CALIB_NOP2 = 2,
    PRODUCTION_CALIB_DELETE_LAST = 3,
    PRODUCTION_CALIB_DEFAULTS = 4,
    PRODUCTION_CALIB_NOP5 = 5,
    PRODUCTION_CALIB_AGING_START = 6,
    PRODUCTION_CALIB_AGING_STOP = 7,
};

// Link events of the worker box (msgCmd of an API_PRODUCT_EVT record); nothing in this program posts
// them.
constexpr uint32_t PRODUCT_LINK_UP = 1;
constexpr uint32_t PRODUCT_LINK_DOWN = 2;

// Period of the aging reports, on the programs' clock.
constexpr uint32_t PRODUCTION_AGING_PERIOD_MS = 3000;

// The report record; its counter grows for the life of the process.
extern productionAgingMsgInfo aging_info;
// The worker's box (MsgBoxCmdMsgInfo records), created by the worker.
extern threadMsgBoxHandleInfo productThreadMsgBoxHandle;
// The worker wakes every 3 s while either is 1.
extern std::atomic<uint32_t> _productLink;
extern std::atomic<uint32_t> _productAging;

// Builds the production table into channel->apisPort: 0x01, 0x53, 0x54, 0x63, 0x90 and 0x91 always,
// the factory commands only while config.appType is not 0. The channel, or NULL when the table
// cannot be allocated (or channel is NULL).
ApiProtocolHandleinfo *loadProductionFunction(ApiProtocolHandleinfo *channel);

// The worker: runs the calibration packets posted by 0x64 and, while aging runs, sends the aging
// report whenever 3 s of waiting have passed; the wait carries over across packets.
void *ProductionCmdProcessThread(void *arg);

// Runs one calibration step and sends its 85-byte result as command 0x64 on the production channel.
// The step's result (iCmdRet).
int ProductionPktProcess(productionCalibMsgInfo *pkt);

// Sends the next aging report (send_number + 1) as command 0x65 on the production channel.
void ProductionAging();

// Handlers of the factory commands (replies of one byte: 1 done, 0 failed or wrong length).
void protocolSetCameraSN(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetProductionIP(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetNetMac(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetStartMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
// Hands the packet to the worker; no reply until the worker's result.
void protocolProductionCalibration(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetSoftwareVersion(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetBandInfo(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetHdmiPreviewChn(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolWriteConfig(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
// 1 starts the network test server ("iperf3 -s &", the one command that bypasses the command
// server); the reply is 1 when it started.
void protocolSetCameraNetTest(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);

// Present but not installed; they reconfigure the capture and send no reply. ROI: four 32-bit words
// x, y, width, height (16 bytes). Binning: one byte, the binning type.
void protocolSetRoiInfo(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
void protocolSetBinMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);

// Production (factory) command set of the hyperspectral camera on the base library's production
// server: the handler table, whose factory commands are installed only when the camera starts in
// factory mode, the worker that runs the calibration steps, and the aging reports it sends every 3 s
// while aging runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "api_protocol/api_protocol.h"
#include "production/production_records.h"
#include "thread_apis/msgbox.h"

// The records (production_records.h) as this camera fills them: a packet's exposure is entry 0 only
// (TimeInterval is not used); a result carries entry 0 read back from the FPGA, the rest 0, and counts
// the cube data files; the aging report's fpga_temp is all 0.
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
// Hands the packet to the worker, which answers with its result; a packet that cannot reach the
// worker (no pool block, a failed post) is answered with one byte 0 at once.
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

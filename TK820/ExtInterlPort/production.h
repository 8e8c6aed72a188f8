// Production (factory) command set of the multispectral camera on the base library's production
// server: the handler table, whose factory commands are installed only in factory mode, and the
// worker that runs the calibration steps and sends the aging reports outside the server's reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api_protocol/api_protocol.h"
#include "production/production_records.h"
#include "thread_apis/msgbox.h"

// The records (production_records.h) as this camera fills them: a packet indexes its exposures by
// pipe (entry 1 is pipe 1, which has no sensor); a result by band (entries 0-4 pipes 2-6, entry 5
// pipe 0, entries 6-7 zero) and counts the .tif and .jpg files; the aging report's fpga_temp holds
// the colour sensor's temperature in entries 0-5.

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
// Posts a 76-byte packet to the worker, which answers later. A packet of another length, or one that
// cannot reach the worker (no pool block, a failed post), is answered with one byte 0 at once.
void protocolProductionCalibration(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetSoftwareVersion(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetBandInfo(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetHdmiPreviewChn(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolWriteConfig(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
void protocolSetCameraModuleSn(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);
// 1 starts "iperf3 -s &" through the shell (never the command server); answer 1 when it started.
void protocolSetCameraNetTest(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen);

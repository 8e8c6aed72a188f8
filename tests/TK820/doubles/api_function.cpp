// Double of the API command set (ExtInterlPort/api_function) until the module is built: a table of
// two entries that exercises the transport. The periodic slot sends a heartbeat of its own (code
// 0x00, a four-byte count from 1), and code 0x01 answers any payload with the same bytes. The
// handlers that the production table shares answer one byte, 1, with their code, after journaling
// the call ("apiHandler", its code and payload length).
#include "ExtInterlPort/api_function.h"

#include <atomic>
#include <cstdint>

#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_protocol.h"
#include "doubles.h"

namespace {

std::atomic<uint32_t> beats{0};

void testHeartBeat(ApiProtocolHandleinfo *channel) {
    uint32_t n = beats.fetch_add(1) + 1;
    sendApiProtocolCameraFrame(channel, 0x00, &n, sizeof n);
}

void testEcho(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    sendApiProtocolCameraFrame(channel, 0x01, dataBuf, dataLen);
}

void shared(ApiProtocolHandleinfo *channel, uint8_t code, uint16_t dataLen) {
    zeltest::DoubleEntry("apiHandler").num("code", code).num("len", dataLen).record();
    uint8_t one = 1;
    sendApiProtocolCameraFrame(channel, code, &one, 1);
}

}  // namespace

void protocolGetCameraSn(ApiProtocolHandleinfo *c, uint8_t *, uint16_t n) { shared(c, 0x01, n); }
void protocolGetCameraWaveBand(ApiProtocolHandleinfo *c, uint8_t *, uint16_t n) { shared(c, 0x04, n); }
void protocolSetImageTransmit(ApiProtocolHandleinfo *c, uint8_t *, uint16_t n) { shared(c, 0x50, n); }
void protocolSetCameraNetStream(ApiProtocolHandleinfo *c, uint8_t *, uint16_t n) { shared(c, 0x51, n); }
void protocolSetCameraHdmi(ApiProtocolHandleinfo *c, uint8_t *, uint16_t n) { shared(c, 0x52, n); }
void protocolSetImageTransmitTag(ApiProtocolHandleinfo *c, uint8_t *, uint16_t n) { shared(c, 0x53, n); }
void protocolGetImageTransmitTag(ApiProtocolHandleinfo *c, uint8_t *, uint16_t n) { shared(c, 0x54, n); }
void protocolShellReboot(ApiProtocolHandleinfo *c, uint8_t *, uint16_t n) { shared(c, 0x90, n); }
void protocolShellSync(ApiProtocolHandleinfo *c, uint8_t *, uint16_t n) { shared(c, 0x91, n); }

void loadApisProtocolFunction(ApiProtocolHandleinfo *channel) {
    zeltest::DoubleEntry("loadApisProtocolFunction").record();
    if (channel == nullptr) return;
    apisFunctionInfo *table = allocApisFunctionInfo();
    if (table == nullptr) return;
    table->protocolCameraHeart = testHeartBeat;
    if (table->protocolCameraInfo.size() > 1) table->protocolCameraInfo[1] = testEcho;
    channel->apisPort = table;
}

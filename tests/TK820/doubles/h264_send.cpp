// Double of the live H.264 stream module (VencH264/h264_send) until the module is built: each switch
// journals its call, sets or clears its flag and applies the flags through config.H264streamControl,
// as the module does, so that the flags and the encoder channels can be checked together.
#include "VencH264/h264_send.h"

#include <atomic>

#include "Database/config.h"
#include "doubles.h"
#include "doubles_consumer.h"

namespace {

void streamSwitch(const char *name, uint8_t &flag, uint8_t value) {
    zeltest::DoubleEntry(name).record();
    cfgSet(flag, value);
    if (config.H264streamControl != nullptr) config.H264streamControl(&config);
}

}  // namespace

void startH264Stream() {
    streamSwitch("startH264Stream", config.h264out, 1);
}
void stopH264Stream() {
    streamSwitch("stopH264Stream", config.h264out, 0);
}
void startH264RgbStream() {
    streamSwitch("startH264RgbStream", config.h264Rgbout, 1);
}
void stopH264RgbStream() {
    streamSwitch("stopH264RgbStream", config.h264Rgbout, 0);
}

// The transport: kept as set, journaled; the TCP connection thread is not there, so nothing dials.
namespace {
std::atomic<uint8_t> sendChannel{0};
}

void setH264SendChannel(uint8_t channel) {
    zeltest::DoubleEntry("setH264SendChannel").num("channel", channel).record();
    sendChannel.store(channel);
}
uint8_t getH264SendChannel() {
    return sendChannel.load();
}
void openH264TcpConnect() {
    zeltest::DoubleEntry("openH264TcpConnect").record();
}
void closeH264TcpConnect() {
    zeltest::DoubleEntry("closeH264TcpConnect").record();
}

int postMsgToH264SendThread(MsgBoxMsgInfo *msg) {
    zeltest::DoubleEntry("postMsgToH264SendThread").num("type", msg->msg_type).num("packs", msg->VencBlkNum).record();
    zeltest::consumeRecord(*msg);
    return 0;
}

// The program starts the thread; the double has none.
int startH264SendThread() {
    zeltest::DoubleEntry("startH264SendThread").record();
    return 0;
}

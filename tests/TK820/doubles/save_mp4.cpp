// Double of the MP4 recording module (VencMp4/save_mp4) until the module is built: each switch
// journals its call, sets or clears its flag and applies the flags through config.H264streamControl,
// as the module does, so that the flags and the encoder channels can be checked together.
#include "VencMp4/save_mp4.h"

#include "Database/config.h"
#include "doubles.h"
#include "doubles_consumer.h"

namespace {

void recordingSwitch(const char *name, uint8_t &flag, uint8_t value) {
    zeltest::DoubleEntry(name).record();
    cfgSet(flag, value);
    if (config.H264streamControl != nullptr) config.H264streamControl(&config);
}

}  // namespace

void startSaveMp4() {
    recordingSwitch("startSaveMp4", config.mp4out, 1);
}
void startSaveRgbMp4() {
    recordingSwitch("startSaveRgbMp4", config.mp4Rgbout, 1);
}
void stopSaveMp4() {
    recordingSwitch("stopSaveMp4", config.mp4out, 0);
}
void stopSaveRgbMp4() {
    recordingSwitch("stopSaveRgbMp4", config.mp4Rgbout, 0);
}

int postMsgToSaveMp4Thread(MsgBoxMsgInfo *msg) {
    zeltest::DoubleEntry("postMsgToSaveMp4Thread").num("type", msg->msg_type).num("packs", msg->VencBlkNum).record();
    zeltest::consumeRecord(*msg);
    return 0;
}

// The program starts the thread; the double has none.
int startSaveMp4Thread() {
    zeltest::DoubleEntry("startSaveMp4Thread").record();
    return 0;
}

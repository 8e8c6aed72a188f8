// Double of the web preview module (Web/web_preview) until the module is built: it journals its
// posts and hands them to the test consumer.
#include "Web/web_preview.h"

#include "doubles.h"
#include "doubles_consumer.h"

void postViRawToPreview(MsgBoxMsgInfo *msg, MsgBoxMsgType type) {
    zeltest::DoubleEntry("postViRawToPreview").num("type", type).record();
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = type;
    zeltest::consumeRecord(copy);
}

uint8_t getWritePreviewImageFlag() { return zeltest::writePreviewFlag().load(); }

// The program starts the thread; the double has none.
int startWebPreviewThread() {
    zeltest::DoubleEntry("startWebPreviewThread").record();
    return 0;
}

// TK820's stream and recording switches as tests observe them: every application of the stream flags
// to the encoder channels, and every stop record posted to the recorder's box, entered into the
// doubles' journal as "H264streamControl" (the four flags) and "stopRecord" (its type), in call order
// among the doubles' own calls.
#pragma once

#include "Database/config.h"
#include "VencMp4/save_mp4.h"
#include "doubles.h"
#include "thread_apis/msgbox.h"

namespace zeltest {

inline void (*&wrappedStreamControl())(CONFIGURATION *) {
    static void (*f)(CONFIGURATION *) = nullptr;
    return f;
}

// Moves the stop records waiting in the recorder's box into the journal.
inline void journalStopRecords() {
    if (checkMsgBoxReady(&mp4ThreadMsgBoxHandle) == -1) return;
    MsgBoxMsgInfo m;
    while (fetchMsgByWait(&mp4ThreadMsgBoxHandle, &m, sizeof m, 0) == static_cast<int>(sizeof m))
        DoubleEntry("stopRecord").num("type", m.msg_type).record();
}

inline void journalingStreamControl(CONFIGURATION *c) {
    journalStopRecords();
    DoubleEntry("H264streamControl")
        .num("h264out", c->h264out)
        .num("mp4out", c->mp4out)
        .num("h264Rgbout", c->h264Rgbout)
        .num("mp4Rgbout", c->mp4Rgbout)
        .record();
    if (wrappedStreamControl() != nullptr) wrappedStreamControl()(c);
}

// Creates the recorder's box, whose thread does not run in these tests, and puts the journaling
// control in front of config.H264streamControl (again after a configuration load replaced it).
inline void journalStreamSwitches() {
    if (checkMsgBoxReady(&mp4ThreadMsgBoxHandle) == -1) createMsgBox(&mp4ThreadMsgBoxHandle);
    if (config.H264streamControl != journalingStreamControl) {
        wrappedStreamControl() = config.H264streamControl;
        config.H264streamControl = journalingStreamControl;
    }
}

}  // namespace zeltest

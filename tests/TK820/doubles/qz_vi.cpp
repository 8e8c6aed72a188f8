// Double of the frame-grab module (Hisilicon/qz_vi) until the module is built: the mask is what the
// test set ("checkSenserChannelStatus", default 0x3F), the result 0.
#include "Hisilicon/qz_vi.h"

#include "doubles.h"

int checkSenserChannelStatus(char *viStatus) {
    const long long mask = zeltest::doubleAnswer("checkSenserChannelStatus", 0x3F);
    zeltest::DoubleEntry("checkSenserChannelStatus").num("mask", mask).record();
    if (viStatus != nullptr) *viStatus = static_cast<char>(mask);
    return 0;
}

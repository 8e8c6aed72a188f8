// Double of the colour sensor's driver (sony_imx577/imx577) until it is built: the temperature is
// what the test set ("getImx577Temperature", default 40); the answer -1000 stands for a failed read.
#include "sony_imx577/imx577.h"

#include "doubles.h"

namespace {
constexpr long long kFailedRead = -1000;
}

int getImx577Temperature(int pipe, int *temperature) {
    const long long t = zeltest::doubleAnswer("getImx577Temperature", 40);
    zeltest::DoubleEntry("getImx577Temperature").num("pipe", pipe).num("temperature", t).record();
    if (t == kFailedRead) return -1;
    if (temperature != nullptr) *temperature = static_cast<int>(t);
    return 0;
}

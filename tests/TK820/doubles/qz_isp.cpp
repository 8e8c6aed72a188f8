// Double of the ISP module (Hisilicon/qz_isp) until the module is built: the exposure mode is kept as
// the module keeps it (every pipe takes it), and every call is journaled with its arguments.
#include "Hisilicon/qz_isp.h"

#include <atomic>

#include "doubles.h"

namespace {
std::atomic<int> exposureMode{0};
}

int setExposureMode(int mode) {
    zeltest::DoubleEntry("setExposureMode").num("mode", mode).record();
    exposureMode.store(mode != 0 ? 1 : 0);
    return 0;
}

int getExposureMode() {
    return exposureMode.load();
}

int QZ_ISP_setExposurePara(int pipe, expPara *pstExpPara) {
    if (pstExpPara == nullptr) return -1;
    zeltest::DoubleEntry("QZ_ISP_setExposurePara")
        .num("pipe", pipe)
        .real("time", pstExpPara->f32ExpTimeMs)
        .real("gain", pstExpPara->f32AGain)
        .record();
    return 0;
}

// Double of the ISP module (Hisilicon/qz_isp) until the module is built: the exposure mode is kept as
// the module keeps it (every pipe takes it), pipe 1 has no ISP and refuses the exposure calls, and
// every call is journaled with its arguments. QZ_ISP_getExposurePara gives back what was set per pipe.
#include "Hisilicon/qz_isp.h"

#include <array>
#include <atomic>
#include <mutex>

#include "doubles.h"

namespace {
std::atomic<int> exposureMode{0};
std::mutex paraLock;
std::array<expPara, 7> paras{};
constexpr int NO_ISP_PIPE = 1;
}  // namespace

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
    const bool ok = pipe >= 0 && pipe < static_cast<int>(paras.size()) && pipe != NO_ISP_PIPE;
    zeltest::DoubleEntry entry("QZ_ISP_setExposurePara");
    entry.num("pipe", pipe).real("time", pstExpPara->f32ExpTimeMs).real("gain", pstExpPara->f32AGain);
    // Only a refusal carries a result, so that the journal of the calls that succeed reads as before.
    if (!ok) entry.num("result", -1);
    entry.record();
    if (!ok) return -1;
    std::lock_guard<std::mutex> g(paraLock);
    paras[pipe] = *pstExpPara;
    return 0;
}

int QZ_ISP_getExposurePara(int pipe, expPara *pstExpPara) {
    if (pstExpPara == nullptr || pipe < 0 || pipe >= static_cast<int>(paras.size()) || pipe == NO_ISP_PIPE)
        return -1;
    std::lock_guard<std::mutex> g(paraLock);
    *pstExpPara = paras[pipe];
    return 0;
}

// Double of the video encoding module (Hisilicon/qz_venc) until the module is built: it journals
// its calls.
#include "Hisilicon/qz_venc.h"

#include "doubles.h"

void vencStreamControl(unsigned ch, unsigned en) {
    zeltest::DoubleEntry("vencStreamControl").num("ch", ch).num("en", en).record();
}

int initHiVENC() {
    zeltest::DoubleEntry("initHiVENC").record();
    return static_cast<int>(zeltest::doubleAnswer("initHiVENC", 0));
}

int QZ_VENC_startGetStream() {
    zeltest::DoubleEntry("QZ_VENC_startGetStream").record();
    return static_cast<int>(zeltest::doubleAnswer("QZ_VENC_startGetStream", 0));
}

int closeVenc(int VeChn) {
    zeltest::DoubleEntry("closeVenc").num("ch", VeChn).record();
    return static_cast<int>(zeltest::doubleAnswer("closeVenc", 0));
}

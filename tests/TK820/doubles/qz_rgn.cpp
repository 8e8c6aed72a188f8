// Double of the OSD module (Hisilicon/qz_rgn) until its thread is built: journals its calls.
#include "Hisilicon/qz_rgn.h"

#include "doubles.h"

void RGNShow(int enable) {
    zeltest::DoubleEntry("RGNShow").num("enable", enable).record();
}

void RgnSync(unsigned type) {
    zeltest::DoubleEntry("RgnSync").num("type", type).record();
}

void RgnGreySync(unsigned status) {
    zeltest::DoubleEntry("RgnGreySync").num("status", status).record();
}

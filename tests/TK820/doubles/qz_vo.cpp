// Double of the VPSS feed and HDMI output module (Hisilicon/qz_vo) until the module is built: it
// journals its calls.
#include "Hisilicon/qz_vo.h"

#include "doubles.h"

int startVpssRecvThread() {
    zeltest::DoubleEntry("startVpssRecvThread").record();
    return static_cast<int>(zeltest::doubleAnswer("startVpssRecvThread", 0));
}

void setReInitVpssPoolFlag(uint8_t value) { zeltest::DoubleEntry("setReInitVpssPoolFlag").num("value", value).record(); }

int voControl(int en) {
    zeltest::DoubleEntry("voControl").num("en", en).record();
    return 0;
}

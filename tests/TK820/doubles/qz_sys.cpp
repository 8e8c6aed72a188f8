// Double of the media binds module (Hisilicon/qz_sys) until the module is built: it journals its
// calls and answers as the test sets it.
#include "Hisilicon/qz_sys.h"

#include "doubles.h"

int QZ_SYS_VPSSBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn) {
    zeltest::DoubleEntry("QZ_SYS_VPSSBindVO")
        .num("grp", vpssGrp)
        .num("chn", vpssChn)
        .num("layer", voLayer)
        .num("voChn", voChn)
        .record();
    return static_cast<int>(zeltest::doubleAnswer("QZ_SYS_VPSSBindVO", 0));
}

int QZ_SYS_VPSSUnBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn) {
    zeltest::DoubleEntry("QZ_SYS_VPSSUnBindVO")
        .num("grp", vpssGrp)
        .num("chn", vpssChn)
        .num("layer", voLayer)
        .num("voChn", voChn)
        .record();
    return static_cast<int>(zeltest::doubleAnswer("QZ_SYS_VPSSUnBindVO", 0));
}

// Double of the video encoding module (Hisilicon/qz_venc) until the module is built: it journals
// its calls.
#include "Hisilicon/qz_venc.h"

#include "doubles.h"

void vencStreamControl(unsigned ch, unsigned en) {
    zeltest::DoubleEntry("vencStreamControl").num("ch", ch).num("en", en).record();
}

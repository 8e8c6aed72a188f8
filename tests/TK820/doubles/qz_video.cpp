// Double of the media pipeline module (Hisilicon/qz_video) until the module is built: it journals
// its calls and keeps config.HDMIen as the module does.
#include "Hisilicon/qz_video.h"

#include "Database/config.h"
#include "doubles.h"

void hdmiControl(int en) {
    zeltest::DoubleEntry("hdmiControl").num("en", en).record();
    cfgSet(config.HDMIen, static_cast<uint8_t>(en != 0 ? 1 : 0));
}

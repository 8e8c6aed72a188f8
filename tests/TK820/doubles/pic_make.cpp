// Double of the picture-making module (VencPicture/pic_make) until the module is built: the index
// changes once a shutter was accepted (the real one advances per completed frame set, so tests rely
// only on "the index changed"); the API's single shutter goes to the viSingleTri double.
#include "VencPicture/pic_make.h"

#include "Hisilicon/qz_vi.h"
#include "doubles.h"
#include "doubles_shutter.h"

namespace zeltest {
std::atomic<uint32_t> acceptedShutters{0};
}

uint32_t getPicSaveIndex(int isShoot) {
    zeltest::DoubleEntry("getPicSaveIndex").num("isShoot", isShoot).record();
    return 1 + zeltest::acceptedShutters.load();
}

void CameraShootSingle() {
    zeltest::DoubleEntry("CameraShootSingle").record();
    viSingleTri();
}

// Double of the frame-grab module's shutter (Hisilicon/qz_vi) until the module is built: it journals
// every call, refuses as the shutter's first step does (shutter pause, GPU not ready), and counts an
// accepted shutter for the getPicSaveIndex double.
#include "Hisilicon/qz_vi.h"

#include "Database/config.h"
#include "doubles.h"
#include "doubles_shutter.h"
#include "mode/tri_mode.h"

int viSingleTri() {
    const bool accepted = getTrggerPauseFlag() == 0 && cfgGet(config.gpuReady) != 0;
    zeltest::DoubleEntry("viSingleTri").num("accepted", accepted ? 1 : 0).record();
    if (accepted) zeltest::acceptedShutters.fetch_add(1);
    return 0;
}

// The check thread itself, started once in this process as main does: the snapshot pointers, the word
// cleared at its start, and one pass per second of the programs' clock sending the word to both
// microcontrollers.
#include <gtest/gtest.h>

#include "../Mcu/mcu_link_fixture.h"
#include "StatusMonitor/status_monitor.h"
#include "doubles.h"
#include "test_support.h"
#include "util/zel_clock.h"

using namespace tkmcu;

namespace {

size_t ledFrames(const McuLink &link) {
    size_t n = 0;
    for (const Bytes &f : link.sent())
        if (f.size() >= 13 && f[6] == 0xE1) ++n;
    return n;
}

TEST(Tk820CheckThread, ClearsTheWordAndSendsItOnceASecond) {
    McuLink link;
    zeltest::ScopedRoot root;
    root.makeDirs("/dev");
    zeltest::writeFile(root.path() + "/dev/sda1", "");
    dlsConnectStatus.store(255);
    coMcuConnectStatus.store(255);
    {
        TiffScope cache;
        peripheralCache.tiff_dls.dls_gps.gps_fixType = 3;
        // A known version: a live DLS is not asked for it (and so nothing waits for an answer).
        memcpy(peripheralCache.tiff_dls.dlsVersion, "V1.0.0", 7);
    }
    CameraStatus.state.store(0xFFFF);
    zelClockSetStepped(true);
    ASSERT_EQ(startCheckThread(), 0);
    // Read as the grab thread reads the snapshot: under its lock.
    auto snapshot = [] {
        TiffScope cache;
        return tiffViTriGlobal;
    };
    ASSERT_TRUE(zeltest::waitFor([&] { return snapshot().camera_product_info != nullptr; }));
    EXPECT_EQ(snapshot().camera_product_info, &cameraProductInfo);
    EXPECT_EQ(snapshot().pstCameraCalibrationParaDeliver, cameraCalibrationLoadPara);
    EXPECT_TRUE(zeltest::waitFor([] { return getCameraStatus() == 0; }));
    // Each step comes while the thread sleeps on the clock: one during its pass, before it sleeps
    // again, would move its next second on by the step.
    auto asleep = [] { return zelClockSleepersWaiting() == 1; };
    // Nothing before the first second has passed.
    ASSERT_TRUE(zeltest::waitFor(asleep));
    zelClockStep(999'000);
    EXPECT_EQ(ledFrames(link), 0u);
    for (size_t second = 1; second <= 3; ++second) {
        ASSERT_TRUE(zeltest::waitFor(asleep)) << second;
        zelClockStep(second == 1 ? 1'000 : 1'000'000);
        EXPECT_TRUE(zeltest::waitFor([&] { return ledFrames(link) == 2 * second; })) << second;
    }
    // The clock stays stepped: the thread, never stopped, sleeps on until the process ends and so
    // never sends on the link this test takes down.
}

}  // namespace

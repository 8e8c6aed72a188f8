// The FPV camera's H.264 reaches the drone's live view through the sender the camera emulation
// installs: the media stand-in's encoder, stepped frame by frame, into the simulated aircraft's
// capture, which ffprobe decodes with every frame and the M300 RTK's delimiters.
#include <gtest/gtest.h>

#include "../psdk_fixture.h"
#include "camera_profile/config.h"
#include "camera_root.h"
#include "mp4_probe.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "rk_sim.h"
#include "rockchip/fpv_venc.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"

TEST(FpvLiveView, EncoderFramesReachTheAircraftAndDecode) {
    static zeltest::ScaledSettings settings(vex2207Settings, 2);
    // The payload layer's and the encoder's tasks run until the process ends.
    psdktest::Aircraft aircraft;
    aircraft.leaveRunning();
    ASSERT_EQ(zeltest::buildCameraRoot(aircraft.root(), "VEX2207").status, 0);
    {
        zeltest::CaptureStdout quiet;
        loadConfig(2);
    }
    setUsePsdkMode(1);
    ASSERT_EQ(memp_init(), 0);
    ASSERT_EQ(psdksim::action("fail DjiXPort_Init 255 next 1"), "ok");
    ASSERT_EQ(psdksim::action("fail DjiLowSpeedDataChannel_Init 255 next 1"), "ok");
    ASSERT_EQ(psdksim::action("fail DjiFcSubscription_Init 255 next 1"), "ok");
    ASSERT_EQ(psdksim::action("fail DjiWidget_Init 255 next 1"), "ok");
    ASSERT_EQ(psdkInit(), 0);

    zelrk::reset();
    ASSERT_EQ(zelrk::control("set fpv.mode step"), "ok");
    ASSERT_EQ(startFpvJpgSaveThread(), 0);
    zelSetTimeScale(1000);  // the loop's 3 s before its set-up
    initHiVENC();
    ASSERT_TRUE(zeltest::waitFor([] { return zelrk::streamWaiters() >= 1; }));
    zelSetTimeScale(1);

    constexpr int kFrames = 20;
    ASSERT_EQ(zelrk::stepFrames(kFrames), kFrames);
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::liveView().delimiters >= kFrames; }));
    for (const psdksim::Finding &f : psdksim::findings()) ADD_FAILURE() << f.check << ": " << f.detail;
    for (const psdksim::VideoPiece &p : psdksim::liveView().pieces) EXPECT_EQ(p.result, 0u);

    zeltest::Mp4Probe probe = zeltest::probeMp4(aircraft.out("liveview.h264"));
    ASSERT_TRUE(probe.ok) << probe.errors;
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.width, 1920);
    EXPECT_EQ(probe.height, 1080);
    EXPECT_EQ(probe.frames, kFrames);
}

// The FPV encoder's H.264 through the live-video sender to the simulated aircraft's live view, read
// back by ffprobe: one aircraft type per test binary, since the camera emulation chooses its stream
// type once per process.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "../psdk_fixture.h"
#include "camera_emu/test_payload_cam_emu_media.h"
#include "h264_stream.h"
#include "mp4_probe.h"

namespace liveview {

// x264's units grouped into access units, each ending with its picture's slice.
inline std::vector<std::vector<uint8_t>> accessUnits(const std::vector<zeltest::NalUnit> &units) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> unit;
    for (const zeltest::NalUnit &u : units) {
        unit.insert(unit.end(), u.begin(), u.end());
        int type = zeltest::nalType(u);
        if (type == 1 || type == 5) {
            out.push_back(unit);
            unit.clear();
        }
    }
    return out;
}

// Sends 40 frames on an aircraft of this type; delimited: whether frames over 40 bytes must end in
// an access-unit delimiter.
inline void run(int aircraftType, bool delimited) {
    psdktest::Aircraft aircraft([&](psdksim::Config &c) { c.aircraftType = aircraftType; });
    aircraft.leaveRunning();
    ASSERT_EQ(psdksim::action("fail DjiXPort_Init 255 next 1"), "ok");
    ASSERT_EQ(psdksim::action("fail DjiLowSpeedDataChannel_Init 255 next 1"), "ok");
    ASSERT_EQ(psdksim::action("fail DjiFcSubscription_Init 255 next 1"), "ok");
    ASSERT_EQ(psdksim::action("fail DjiWidget_Init 255 next 1"), "ok");
    ASSERT_EQ(psdkInit(), 0);
    ASSERT_EQ(psdksim::cameraRegistration().videoStreamType, delimited ? 1 : 0);

    zeltest::H264Options options;
    options.frames = 40;
    std::vector<std::vector<uint8_t>> frames = accessUnits(zeltest::encodeH264(options));
    ASSERT_EQ(frames.size(), 40u);
    uint64_t long_frames = 0;
    for (const std::vector<uint8_t> &f : frames) {
        long_frames += f.size() > 40;
        PsdkPayloadCamera_SendVideoFrame(f.data(), static_cast<uint32_t>(f.size()));
    }
    EXPECT_GT(long_frames, 0u);
    EXPECT_EQ(psdksim::liveView().delimiters, delimited ? long_frames : 0);
    EXPECT_EQ(psdksim::liveView().pieces.back().frame, 40u) << "the capture's frame index";
    for (const psdksim::Finding &f : psdksim::findings()) ADD_FAILURE() << f.check << ": " << f.detail;

    zeltest::Mp4Probe probe = zeltest::probeMp4(aircraft.out("liveview.h264"));
    ASSERT_TRUE(probe.ok) << probe.errors;
    // A delimiter after the last frame opens an access unit that the capture ends before its picture.
    std::string errors = probe.errors;
    const std::string dangling = "missing picture in access unit with size 6\n";
    if (delimited && errors.size() >= dangling.size() && errors.ends_with(dangling))
        errors.erase(errors.rfind('\n', errors.size() - dangling.size() - 1) + 1);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.width, options.width);
    EXPECT_EQ(probe.frames, 40);
}

}  // namespace liveview

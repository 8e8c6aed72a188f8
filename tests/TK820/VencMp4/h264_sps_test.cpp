// The SPS reader against parameter sets from libx264 (with their emulation prevention bytes) and
// written bit by bit: sizes after cropping, frame fields, high-profile fields, the VUI before the
// timing information, a stream without timing information, and units it must refuse.
#include "VencMp4/h264_sps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "h264_stream.h"

namespace {

using zeltest::BitWriter;
using zeltest::NalUnit;

NalUnit x264Sps(int width, int height, int fps) {
    for (const NalUnit &u :
         zeltest::encodeH264({.width = width, .height = height, .fps = fps, .frames = 1, .gop = 1}))
        if (zeltest::nalType(u) == 7) return u;
    return {};
}

// A high-profile 4:2:0 SPS of 1920 x 1080 coded as fields (34 map units of 2 x 16 rows, 8 rows cut),
// with a scaling matrix and every VUI part before the timing information.
NalUnit highFieldSps(uint32_t unitsInTick, uint32_t timeScale) {
    BitWriter w;
    w.u(8, 100);
    w.u(8, 0);
    w.u(8, 40);
    w.ue(0);  // id
    w.ue(1);  // chroma_format_idc 4:2:0
    w.ue(0);  // bit depths
    w.ue(0);
    w.u(1, 0);
    w.u(1, 1);  // seq_scaling_matrix_present_flag
    for (int i = 0; i < 8; ++i) {
        w.u(1, i == 0);
        if (i == 0)
            for (int j = 0; j < 16; ++j) w.se(j == 0 ? 8 : 1);  // scaling list 16, 17, ... 31
    }
    w.ue(4);  // log2_max_frame_num_minus4
    w.ue(0);  // pic_order_cnt_type
    w.ue(2);
    w.ue(4);  // reference frames
    w.u(1, 0);
    w.ue(119);  // 120 macroblocks wide
    w.ue(33);   // 34 map units
    w.u(1, 0);  // frame_mbs_only_flag: fields
    w.u(1, 1);
    w.u(1, 1);
    w.u(1, 1);  // cropping: 2 units of 4 rows at the bottom
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(2);
    w.u(1, 1);  // VUI
    w.u(1, 1);  // aspect ratio: extended SAR
    w.u(8, 255);
    w.u(16, 1);
    w.u(16, 1);
    w.u(1, 1);  // overscan
    w.u(1, 0);
    w.u(1, 1);  // video signal type with colour description
    w.u(3, 5);
    w.u(1, 0);
    w.u(1, 1);
    w.u(24, 0x010101);
    w.u(1, 1);  // chroma location
    w.ue(0);
    w.ue(0);
    w.u(1, 1);  // timing
    w.u(32, unitsInTick);
    w.u(32, timeScale);
    w.u(1, 1);
    return w.unit(0x67);
}

bool hasEmulationPrevention(const NalUnit &u) {
    for (size_t i = 6; i < u.size(); ++i)
        if (u[i - 2] == 0 && u[i - 1] == 0 && u[i] == 3) return true;
    return false;
}

TEST(H264Sps, SizeAndRate) {
    struct Case {
        std::string name;
        NalUnit sps;
        int width, height;
        double rate;
    };
    const Case cases[] = {
        {"x264 160x120 (cropped) at 30", x264Sps(160, 120, 30), 160, 120, 30},
        {"x264 176x144 at 15", x264Sps(176, 144, 15), 176, 144, 15},
        {"x264 1920x1080 at 25", x264Sps(1920, 1080, 25), 1920, 1080, 25},
        {"no timing information", zeltest::spsWithoutTiming(x264Sps(160, 120, 30)), 160, 120, 0},
        {"timing alone, a frame a second", zeltest::spsWithTiming(x264Sps(160, 120, 30), 1, 2), 160, 120, 1},
        {"high profile, fields, 25", highFieldSps(1, 50), 1920, 1080, 25},
        {"high profile, fields, 29.97", highFieldSps(1001, 60000), 1920, 1080, 60000 / 2002.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.sps.size(), 5u);
        H264SpsInfo info{};
        ASSERT_TRUE(parseH264Sps(c.sps.data() + 4, static_cast<uint32_t>(c.sps.size() - 4), &info));
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_DOUBLE_EQ(info.frameRate, c.rate);
    }
    // The 32-bit tick of 1 is written with emulation prevention, which the reader must skip.
    EXPECT_TRUE(hasEmulationPrevention(highFieldSps(1, 50)));
}

TEST(H264Sps, RefusesWhatIsNoWholeSps) {
    const NalUnit sps = x264Sps(160, 120, 30);
    NalUnit pps = sps;
    pps[4] = 0x68;
    BitWriter pocType3;
    pocType3.u(24, 0x42C01E);
    pocType3.ue(0);
    pocType3.ue(0);
    pocType3.ue(3);
    const NalUnit bad = pocType3.unit(0x67);
    struct Case {
        const char *name;
        const uint8_t *unit;
        uint32_t len;
    };
    const Case cases[] = {
        {"another unit", pps.data() + 4, static_cast<uint32_t>(pps.size() - 4)},
        {"cut after the level", sps.data() + 4, 4},
        {"cut in the VUI", sps.data() + 4, static_cast<uint32_t>(sps.size() - 8)},
        {"picture order type 3", bad.data() + 4, static_cast<uint32_t>(bad.size() - 4)},
        {"NULL", nullptr, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        H264SpsInfo info{7, 8, 9};
        EXPECT_FALSE(parseH264Sps(c.unit, c.len, &info));
        EXPECT_EQ(info.width, 7);
        EXPECT_EQ(info.frameRate, 9);
    }
}

}  // namespace

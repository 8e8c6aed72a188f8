// The value conversions both still-picture writers share: truncation into unsigned fields, fixed-width
// texts, and the GPS position's magnitudes from a DLS fix or an RTK record.
#include "image_metadata/still_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// The RTK members the position reads; each camera's m_rtk_info has them among others.
struct TestRtk {
    // The RTK test fills these through a brace list in declaration order, so moving a member
    // shifts the values it receives.
    double rtk_altitude;
    int rtk_latitude_degree, irtk_latitude_minute;
    double rtk_latitude_second;
    int rtk_longitude_degree, irtk_longitude_minute;
    double rtk_longitude_second;
};

}  // namespace

TEST(StillImage, TruncationIntoUnsignedFields) {
    struct Case {
        double v;
        uint32_t u32, u16;
    };
    // Truncation drops the fraction (12.99 gives 12) and sends negatives and NaN to 0. It also
    // clamps at the field's maximum: 70000.7 fits 32 bits as 70000 but is held to 65535 in 16
    // bits, and 5e9 or infinity give 4294967295.
    const Case cases[] = {
        {0.0, 0, 0},
        {-3.5, 0, 0},
        {std::nan(""), 0, 0},
        {12.99, 12, 12},
        {70000.7, 70000, 65535},
        {5e9, 4294967295u, 65535},
        {std::numeric_limits<double>::infinity(), 4294967295u, 65535},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(stillTruncU32(c.v), c.u32);
        EXPECT_EQ(stillTruncU16(c.v), c.u16);
    }
}

TEST(StillImage, FixedWidthFieldsBecomeTerminatedTexts) {
    // There is no terminator inside the four bytes, yet the text stops at the field's width:
    // "ABCD".
    const char full[4] = {'A', 'B', 'C', 'D'};
    const char shortField[6] = "AB";
    EXPECT_EQ(std::string(stillCstr(full).s), "ABCD");
    EXPECT_EQ(std::string(stillCstr(shortField).s), "AB");
}

TEST(StillImage, GpsPositionIsMagnitudesWithTheHemisphereLeftToTheCaller) {
    m_gps_info g{};
    // A negative latitude with negative parts still gives south false: only magnitudes come back,
    // and the hemisphere is the caller's to set.
    g.gps_latitude = -5000000;
    g.gps_latitude_degree = -33;
    g.igps_latitude_minute = -12;
    g.gps_latitude_second = -7.25;
    g.gps_longitude = 1512000000;
    g.gps_longitude_degree = 151;
    g.igps_longitude_minute = 12;
    g.gps_longitude_second = 30.5;
    // The altitude keeps its sign, unlike the angle parts.
    g.gps_altitude = -125;
    const StillPosition p = stillGpsPosition(g);
    EXPECT_FALSE(p.south);
    EXPECT_FALSE(p.west);
    EXPECT_EQ(p.latDeg, 33u);
    EXPECT_EQ(p.latMin, 12u);
    EXPECT_DOUBLE_EQ(p.latSec, 7.25);
    EXPECT_EQ(p.lonDeg, 151u);
    EXPECT_EQ(p.lonMin, 12u);
    EXPECT_DOUBLE_EQ(p.lonSec, 30.5);
    EXPECT_EQ(p.altitude, -125);
}

// The altitude is truncated toward zero (±1234.9 gives ±1234) and clamped to ±4294967295, and NaN
// gives 0.
TEST(StillImage, RtkAltitudeIsTruncatedAndHeldToThirtyTwoBits) {
    struct Case {
        double altitude;
        int64_t want;
    };
    const Case cases[] = {
        {1234.9, 1234}, {-1234.9, -1234}, {1e12, 4294967295}, {-1e12, -4294967295}, {std::nan(""), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.altitude);
        // The negative latitude parts (-45, -30, -15.5) come back as 45, 30 and 15.5 in every
        // altitude case.
        const TestRtk r{c.altitude, -45, -30, -15.5, 170, 5, 0.25};
        const StillPosition p = stillRtkPosition(r);
        EXPECT_EQ(p.altitude, c.want);
        EXPECT_EQ(p.latDeg, 45u);
        EXPECT_EQ(p.latMin, 30u);
        EXPECT_DOUBLE_EQ(p.latSec, 15.5);
        EXPECT_EQ(p.lonDeg, 170u);
        EXPECT_EQ(p.lonMin, 5u);
        EXPECT_DOUBLE_EQ(p.lonSec, 0.25);
    }
}

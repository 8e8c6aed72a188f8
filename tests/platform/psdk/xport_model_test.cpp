// The simulated XPort's motion: clamping or refusing targets against the limits in force, linear
// moves over the action time, resets, yaw held or following the aircraft, stalls.
#include <gtest/gtest.h>

#include "../../../platform/psdk/src/xport_model.h"

using psdksim::XPortModel;

namespace {

constexpr uint64_t kS = 1000000;

// The system's own limits: roll 200/-200, pitch joint 300/-1250, Euler 300/-900, extension
// 300/-1200, yaw 1500/-1500.
XPortModel withSystemLimits() {
    XPortModel m(0);
    m.setLimit(0, {200, -200});
    m.setLimit(1, {300, -1250});
    m.setLimit(2, {300, -900});
    m.setLimit(3, {300, -1200});
    m.setLimit(4, {1500, -1500});
    return m;
}

}  // namespace

TEST(XPortModel, PowersUpLevelWithFactoryLimitsAndTheAircraftsHeading) {
    XPortModel m(330);
    psdksim::XPortAttitude a = m.at(0, 10);
    EXPECT_EQ(a.pitch, 0);
    EXPECT_EQ(a.roll, 0);
    EXPECT_EQ(a.yaw, -300) << "heading 330 held in free mode, brought into (-1800, 1800]";
    EXPECT_FALSE(a.moving);
    EXPECT_EQ(m.limit(2).upperLimit, 300);
    EXPECT_EQ(m.limit(2).lowerLimit, -900);
    EXPECT_EQ(m.limit(1).lowerLimit, -1350);
}

TEST(XPortModel, MovesLinearlyOverTheActionTime) {
    XPortModel m = withSystemLimits();
    ASSERT_EQ(m.rotate(-700, 200, 1 * kS, 0, false), -700);
    EXPECT_EQ(m.at(1 * kS, 0).pitch, 0);
    EXPECT_DOUBLE_EQ(m.at(1 * kS + kS / 2, 0).pitch, -175);
    EXPECT_DOUBLE_EQ(m.at(2 * kS, 0).pitch, -350);
    psdksim::XPortAttitude end = m.at(3 * kS, 0);
    EXPECT_EQ(end.pitch, -700);
    EXPECT_FALSE(end.moving);
    EXPECT_FALSE(end.reach.pitch) << "a target inside the limits is no limit";
    EXPECT_TRUE(m.at(2 * kS, 0).moving);

    // A new rotation starts from where the gimbal stands; action time 0 jumps.
    ASSERT_EQ(m.rotate(0, 0, 4 * kS, 0, false), 0);
    EXPECT_EQ(m.at(4 * kS, 0).pitch, 0);
    m.rotate(-100, 100, 5 * kS, 0, false);
    m.rotate(-300, 100, 5 * kS + kS / 2, 0, false);
    EXPECT_DOUBLE_EQ(m.at(5 * kS + kS / 2, 0).pitch, -50);
    EXPECT_DOUBLE_EQ(m.at(6 * kS, 0).pitch, -175);
}

TEST(XPortModel, TargetsOutsideTheLimitsAreClampedOrRefused) {
    struct Case {
        int32_t target;
        double aircraftPitch;
        bool refuse;
        std::optional<int32_t> taken;
    };
    const Case cases[] = {
        {-1100, 0, false, -900},  // the Euler limit
        {500, 0, false, 300},
        {-900, 0, false, -900},
        {-1100, 0, true, std::nullopt},
        {-900, 0, true, -900},
        // Nose up 40 degrees: the joint limit -1250 allows only -850 of Euler pitch.
        {-900, 40, false, -850},
        {-900, 40, true, std::nullopt},
    };
    for (const Case &c : cases) {
        XPortModel m = withSystemLimits();
        EXPECT_EQ(m.rotate(c.target, 300, 0, c.aircraftPitch, c.refuse), c.taken)
            << c.target << " at aircraft pitch " << c.aircraftPitch;
        if (!c.taken) {
            EXPECT_EQ(m.at(10 * kS, 0).pitch, 0) << "a refused rotation moves nothing";
        }
    }
    XPortModel m = withSystemLimits();
    m.rotate(-1100, 300, 0, 0, false);
    EXPECT_FALSE(m.at(kS, 0).reach.pitch) << "not there yet";
    EXPECT_TRUE(m.at(3 * kS, 0).reach.pitch) << "arrived on the limit it was held to";
}

TEST(XPortModel, ResetsApplyAtOnceAndEndAMove) {
    struct Case {
        int mode;
        double pitch;
        double yaw;
    };
    // Aircraft heading 90 after the gimbal held yaw 0 in free mode with pitch moving to -600.
    const Case cases[] = {{1, -300, 900}, {3, 0, 900}, {11, -900, 900}, {12, -900, 0}};
    for (const Case &c : cases) {
        XPortModel m = withSystemLimits();
        m.rotate(-600, 200, 0, 0, false);
        m.reset(c.mode, kS, 90);
        EXPECT_EQ(m.at(kS, 90).pitch, c.pitch) << "mode " << c.mode;
        EXPECT_EQ(m.at(5 * kS, 90).pitch, c.pitch) << "mode " << c.mode << ": the move is over";
        EXPECT_EQ(m.at(5 * kS, 90).yaw, c.yaw) << "mode " << c.mode;
    }
}

TEST(XPortModel, YawFollowsTheAircraftInYawFollowMode) {
    XPortModel m(0);
    m.setMode(DJI_GIMBAL_MODE_YAW_FOLLOW, 0, 0);
    m.reset(DJI_GIMBAL_RESET_MODE_YAW, 0, 0);
    EXPECT_EQ(m.at(0, 330).yaw, -300);
    EXPECT_EQ(m.at(0, 180).yaw, 1800);
    EXPECT_EQ(m.at(0, 45).yaw, 450);
    // Free again: the yaw stays where it was when the mode changed.
    m.setMode(DJI_GIMBAL_MODE_FREE, 0, 45);
    EXPECT_EQ(m.at(0, 200).yaw, 450);
}

TEST(XPortModel, AStalledGimbalStopsAndResumesWithTheTimeItHadLeft) {
    XPortModel m = withSystemLimits();
    m.rotate(-400, 400, 0, 0, false);  // -100 per second
    m.setStalled(true, 1 * kS);
    EXPECT_EQ(m.at(3 * kS, 0).pitch, -100);
    EXPECT_TRUE(m.at(3 * kS, 0).moving);
    m.setStalled(false, 3 * kS);
    EXPECT_EQ(m.at(4 * kS, 0).pitch, -200);
    EXPECT_EQ(m.at(6 * kS, 0).pitch, -400);
}

// The emulated gimbal on a camera without an XPort, started by psdkInit on a simulated aircraft and
// driven through its handlers as the pilot's app drives them: moves to targets and at speeds, the
// limits with and without the pitch extension, refusals, resets, fine tuning, following the aircraft,
// and the calibration. Its task runs for good, so the file is one process and one flight; each test
// begins with the gimbal at rest, level and facing the aircraft's heading.
#include "gimbal_emu/test_payload_gimbal_emu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "../psdk_fixture.h"
#include "util/zel_clock.h"

namespace {

using psdksim::action;
using psdktest::logCount;

T_DjiGimbalCommonHandler h;

T_DjiGimbalAttitudeInformation info() {
    T_DjiGimbalAttitudeInformation a{};
    EXPECT_EQ(h.GetAttitudeInformation(&a), DJI_RC_SUCCESS);
    return a;
}

T_DjiAttitude3d speed() {
    T_DjiAttitude3d s{};
    EXPECT_EQ(h.GetRotationSpeed(&s), DJI_RC_SUCCESS);
    return s;
}

T_DjiAttitude3d joint() {
    T_DjiAttitude3d j{};
    EXPECT_EQ(h.GetJointAngle(&j), DJI_RC_SUCCESS);
    return j;
}

T_DjiGimbalSystemState systemState() {
    T_DjiGimbalSystemState s{};
    EXPECT_EQ(h.GetSystemState(&s), DJI_RC_SUCCESS);
    return s;
}

T_DjiGimbalCalibrationState calibration() {
    T_DjiGimbalCalibrationState c{};
    EXPECT_EQ(h.GetCalibrationState(&c), DJI_RC_SUCCESS);
    return c;
}

bool still() {
    T_DjiAttitude3d s = speed();
    return s.pitch == 0 && s.roll == 0 && s.yaw == 0;
}

int32_t aircraftYaw() {
    return info().attitude.yaw - joint().yaw;
}

T_DjiReturnCode rotate(E_DjiGimbalRotationMode mode, T_DjiAttitude3d value, uint32_t actionTime,
                       bool pitchOnly = false) {
    T_DjiGimbalRotationProperty p{};
    p.rotationValueInvalidFlag = {false, pitchOnly, pitchOnly};
    p.actionTime = actionTime;
    return h.Rotate(mode, p, value);
}

// An absolute move as fast as the gimbal goes, waited for.
void moveTo(T_DjiAttitude3d target) {
    ASSERT_EQ(rotate(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, target, 1), DJI_RC_SUCCESS);
    ASSERT_TRUE(zeltest::waitFor(still));
}

void expectAttitude(const T_DjiAttitude3d &a, const T_DjiAttitude3d &want) {
    EXPECT_EQ(a.pitch, want.pitch);
    EXPECT_EQ(a.roll, want.roll);
    EXPECT_EQ(a.yaw, want.yaw);
}

class GimbalEmu : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A standard adapter on an M350 RTK: the gimbal emulation starts, the payload collaboration
        // does not. The data channel and the telemetry service stay out: the gimbal's task is alone.
        aircraft = new psdktest::Aircraft([](psdksim::Config &c) {
            c.adapterType = DJI_SDK_ADAPTER_TYPE_STANDARD;
            c.aircraftType = DJI_AIRCRAFT_TYPE_M350_RTK;
            c.timeScale = 5;
        });
        ASSERT_EQ(action("fail DjiLowSpeedDataChannel_Init 255 next 1"), "ok");
        ASSERT_EQ(action("fail DjiFcSubscription_SubscribeTopic 255 always arg 4"), "ok");
        // The camera emulation's task would outlive the aircraft: it stays out too.
        ASSERT_EQ(action("fail DjiPayloadCamera_Init 255 next 1"), "ok");
        ASSERT_EQ(psdkInit(), 0);
        ASSERT_TRUE(psdksim::gimbalHandlers());
        h = *psdksim::gimbalHandlers();
        // The telemetry service logs the same line for its own subscription of the topic.
        ASSERT_TRUE(zeltest::waitFor([] { return logCount("[UserGimbal_Task:") == 1; }));
        ASSERT_EQ(logCount("Subscribe topic quaternion success."), 2u);
    }
    static void TearDownTestSuite() { delete aircraft; }

    void SetUp() override {
        ASSERT_EQ(h.RestoreFactorySettings(), DJI_RC_SUCCESS);
        ASSERT_EQ(h.Reset(DJI_GIMBAL_RESET_MODE_PITCH_AND_YAW), DJI_RC_SUCCESS);
        if (info().attitude.roll != 0) moveTo({0, 0, info().attitude.yaw});
    }

    static inline psdktest::Aircraft *aircraft = nullptr;
};

}  // namespace

TEST_F(GimbalEmu, StartsOnThePlainAdapter) {
    EXPECT_EQ(psdksim::journal("DjiGimbal_RegCommonHandler").back().result, DJI_RC_SUCCESS);
    EXPECT_EQ(logCount("psdk gimbal init error"), 0u);
    T_DjiGimbalCalibrationState c = calibration();
    EXPECT_FALSE(c.calibratingFlag);
    EXPECT_TRUE(c.lastCalibrationResult);
    // The gimbal task's subscription without a callback merged into the telemetry's.
    bool quaternion = false;
    for (const psdksim::Subscription &s : psdksim::subscriptions()) quaternion = quaternion || s.topic == 0;
    EXPECT_TRUE(quaternion);
}

// 300 down over 1 s: -300 / 100 x 100 = -300, truncated after one more step to -301 a second.
TEST_F(GimbalEmu, AbsoluteRotationRunsAtTruncatedSpeedUntilItReachesTheTarget) {
    uint64_t t0 = psdksim::simTimeUs();
    ASSERT_EQ(action("gimbal_rotate 1 -300 0 0 100 ry"), "ok");
    EXPECT_EQ(psdksim::journal("GimbalRotate").back().result, DJI_RC_SUCCESS);
    EXPECT_EQ(speed().pitch, -301);
    std::vector<int32_t> seen;
    ASSERT_TRUE(zeltest::waitFor(
        [&] {
            seen.push_back(info().attitude.pitch);
            return seen.back() == -300;
        },
        std::chrono::seconds(10)));
    uint64_t t1 = psdksim::simTimeUs();
    EXPECT_GE(t1 - t0, 990000u) << "0.301 a pass of 1 ms needs 997 passes";
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "it only moves down";
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](int32_t p) { return p < 0 && p > -300; }), 3);
    EXPECT_TRUE(still());
    expectAttitude(info().attitude, {-300, 0, 0});
    EXPECT_FALSE(info().reachLimitFlag.pitch);
    size_t between = 0;
    for (const psdksim::GimbalPoll &p : psdksim::gimbalPolls("GetAttitudeInformation"))
        between +=
            p.simUs > t0 && p.simUs < t1 && p.attitude.attitude.pitch < 0 && p.attitude.attitude.pitch > -300;
    EXPECT_GE(between, 3u) << "the app saw the gimbal on its way";
}

// A move under way refuses another move (result 0 with a warning) until it ends or a reset stops it;
// an action time of 0 is refused the same way instead of dividing by it.
TEST_F(GimbalEmu, RefusedRotationsLeaveTheMoveAlone) {
    {
        // The programs' clock stands still: the gimbal's task takes no pass, so a move just begun is still
        // where it began, however slowly the test itself runs.
        zeltest::SteppedClock stopped;
        ASSERT_EQ(rotate(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, {-600, 0, 0}, 300, true), DJI_RC_SUCCESS);
        T_DjiAttitude3d moving = speed();
        EXPECT_EQ(moving.pitch, -201);
        struct Refusal {
            const char *what;
            E_DjiGimbalRotationMode mode;
            T_DjiAttitude3d value;
            uint32_t time;
        };
        const Refusal refusals[] = {
            {"relative", DJI_GIMBAL_ROTATION_MODE_RELATIVE_ANGLE, {100, 0, 0}, 100},
            {"absolute", DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, {0, 0, 0}, 100},
            {"speed", DJI_GIMBAL_ROTATION_MODE_SPEED, {100, 0, 0}, 0},
        };
        for (const Refusal &r : refusals) {
            SCOPED_TRACE(r.what);
            size_t warnings = logCount("gimbal is rotating.");
            EXPECT_EQ(rotate(r.mode, r.value, r.time, true), DJI_RC_SUCCESS);
            EXPECT_EQ(logCount("gimbal is rotating."), warnings + 1);
            EXPECT_EQ(speed().pitch, moving.pitch);
        }
        ASSERT_EQ(h.Reset(DJI_GIMBAL_RESET_MODE_PITCH_AND_YAW), DJI_RC_SUCCESS);
        EXPECT_TRUE(still());
        EXPECT_EQ(info().attitude.pitch, 0);
    }

    EXPECT_EQ(rotate(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, {-300, 0, 0}, 0, true), DJI_RC_SUCCESS);
    EXPECT_EQ(logCount("gimbal rotation action time is 0."), 1u);
    EXPECT_TRUE(still());

    ASSERT_EQ(rotate(DJI_GIMBAL_ROTATION_MODE_RELATIVE_ANGLE, {50, 0, 0}, 10, true), DJI_RC_SUCCESS);
    ASSERT_TRUE(zeltest::waitFor(still));
    EXPECT_EQ(info().attitude.pitch, 50);
}

TEST_F(GimbalEmu, LimitsFollowThePitchExtension) {
    struct Case {
        bool extension;
        T_DjiAttitude3d target;
        T_DjiAttitude3d reached;
        T_DjiGimbalReachLimitFlag atLimit;
    };
    const Case cases[] = {
        {false, {-500, 0, 0}, {-500, 0, 0}, {false, false, false}},
        {false, {-1100, 0, 0}, {-900, 0, 0}, {true, false, false}},
        {false, {200, 0, 0}, {100, 0, 0}, {true, false, false}},
        {true, {-1100, 0, 0}, {-1100, 0, 0}, {false, false, false}},
        {true, {-1500, 0, 0}, {-1200, 0, 0}, {true, false, false}},
        {true, {300, 0, 0}, {300, 0, 0}, {true, false, false}},
        {false, {0, 150, -2000}, {0, 100, -1800}, {false, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "extension " << c.extension << " target " << c.target.pitch << " "
                                        << c.target.roll << " " << c.target.yaw);
        SetUp();
        ASSERT_EQ(h.SetPitchRangeExtensionEnabled(c.extension), DJI_RC_SUCCESS);
        moveTo(c.target);
        T_DjiGimbalAttitudeInformation a = info();
        expectAttitude(a.attitude, c.reached);
        EXPECT_EQ(a.reachLimitFlag.pitch, c.atLimit.pitch);
        EXPECT_EQ(a.reachLimitFlag.roll, c.atLimit.roll);
        EXPECT_EQ(a.reachLimitFlag.yaw, c.atLimit.yaw);
    }
    // Turning the extension off pulls a pitch beyond -900 back to the limit.
    SetUp();
    ASSERT_EQ(h.SetPitchRangeExtensionEnabled(true), DJI_RC_SUCCESS);
    moveTo({-1100, 0, 0});
    ASSERT_EQ(h.SetPitchRangeExtensionEnabled(false), DJI_RC_SUCCESS);
    EXPECT_TRUE(
        zeltest::waitFor([] { return info().attitude.pitch == -900 && info().reachLimitFlag.pitch; }));
}

// With the aircraft turned east and fine-tune offsets of 20 (pitch) and 30 (yaw), each reset mode
// puts its axes where the app expects them and stops a move under way; mode 4 does not exist.
TEST_F(GimbalEmu, ResetModes) {
    ASSERT_EQ(action("heading_step 90"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return std::abs(aircraftYaw() - 900) <= 1; }));
    int32_t east = aircraftYaw();
    ASSERT_EQ(h.FineTuneAngle({20, 0, 30}), DJI_RC_SUCCESS);
    struct Case {
        int mode;
        T_DjiReturnCode rc;
        int32_t pitch;
        int32_t yaw;
    };
    const Case cases[] = {
        {DJI_GIMBAL_RESET_MODE_YAW, DJI_RC_SUCCESS, -500, east + 30},
        {DJI_GIMBAL_RESET_MODE_PITCH_AND_YAW, DJI_RC_SUCCESS, 20, east + 30},
        {DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD_AND_YAW, DJI_RC_SUCCESS, 20 - 900, east + 30},
        {DJI_GIMBAL_RESET_MODE_PITCH_DOWNWARD_UPWARD, DJI_RC_SUCCESS, 20 - 900, 300},
        {4, DJI_RC_INVALID_PARAMETER, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        moveTo({-500, 0, 300});
        zeltest::SteppedClock stopped;  // the move stays where it began
        ASSERT_EQ(rotate(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, {-400, 0, 300}, 500), DJI_RC_SUCCESS);
        EXPECT_EQ(h.Reset(static_cast<E_DjiGimbalResetMode>(c.mode)), c.rc);
        if (c.rc != DJI_RC_SUCCESS) {
            EXPECT_EQ(logCount("reset mode is invalid: 4."), 1u);
            EXPECT_FALSE(still()) << "a refused reset leaves the move running";
            ASSERT_EQ(h.Reset(DJI_GIMBAL_RESET_MODE_YAW), DJI_RC_SUCCESS);
            continue;
        }
        EXPECT_TRUE(still());
        T_DjiAttitude3d a = info().attitude;
        EXPECT_EQ(a.pitch, c.pitch);
        EXPECT_EQ(a.yaw, c.yaw);
    }
    ASSERT_EQ(action("heading_step -90"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return std::abs(aircraftYaw()) <= 1; }));
}

TEST_F(GimbalEmu, FineTuneAtALimitGives257) {
    moveTo({-900, 0, 0});
    ASSERT_TRUE(info().reachLimitFlag.pitch);
    EXPECT_EQ(h.FineTuneAngle({0, 0, 5}), DJI_RC_SUCCESS) << "the pitch sits on its limit but takes no step";
    EXPECT_EQ(h.FineTuneAngle({-10, 0, 0}), DJI_RC_OUT_OF_RANGE);
    expectAttitude(info().attitude, {-900, 0, 5});
    EXPECT_EQ(h.FineTuneAngle({10, 0, 0}), DJI_RC_SUCCESS);
    expectAttitude(info().attitude, {-890, 0, 5});
    expectAttitude(systemState().fineTuneAngle, {0, 0, 5});
}

// The calibration takes 2 s and reports progress 0 until it completes with 100.
TEST_F(GimbalEmu, CalibrationReportsZeroUntilItCompletesAtTwoSeconds) {
    uint64_t t0 = psdksim::simTimeUs();
    ASSERT_EQ(action("gimbal_calibrate"), "ok");
    EXPECT_EQ(logCount("start calibrate gimbal."), 1u);
    ASSERT_TRUE(zeltest::waitFor([&] { return psdksim::simTimeUs() >= t0 + 1000000; }));
    T_DjiGimbalCalibrationState c = calibration();
    ASSERT_LT(psdksim::simTimeUs(), t0 + 1900000) << "read too late to tell";
    EXPECT_TRUE(c.calibratingFlag);
    EXPECT_EQ(c.currentCalibrationProgress, 0);
    EXPECT_EQ(c.currentCalibrationStage, DJI_GIMBAL_CALIBRATION_STAGE_PROCESSING);

    ASSERT_TRUE(zeltest::waitFor([] { return !calibration().calibratingFlag; }));
    uint64_t t2 = psdksim::simTimeUs();
    // The start is taken in whole milliseconds.
    EXPECT_GE(t2 - t0, 1999000u);
    c = calibration();
    EXPECT_EQ(c.currentCalibrationProgress, 100);
    EXPECT_EQ(c.currentCalibrationStage, DJI_GIMBAL_CALIBRATION_STAGE_COMPLETE);
    EXPECT_TRUE(c.lastCalibrationResult);

    size_t shownCalibrating = 0;
    for (const psdksim::GimbalPoll &p : psdksim::gimbalPolls("GetCalibrationState")) {
        if (p.simUs < t0 || !p.calibration.calibratingFlag) continue;
        ++shownCalibrating;
        EXPECT_EQ(p.calibration.currentCalibrationProgress, 0) << "at " << p.simUs - t0 << " us";
    }
    EXPECT_GE(shownCalibrating, 1u);
}

TEST_F(GimbalEmu, SpeedControlRunsUntilEveryMovingAxisIsAtItsLimit) {
    ASSERT_EQ(rotate(DJI_GIMBAL_ROTATION_MODE_SPEED, {-1800, 0, 900}, 0), DJI_RC_SUCCESS);
    expectAttitude(speed(), {-1800, 0, 900});
    ASSERT_TRUE(zeltest::waitFor(still));
    T_DjiGimbalAttitudeInformation a = info();
    expectAttitude(a.attitude, {-900, 0, 1800});
    EXPECT_TRUE(a.reachLimitFlag.pitch);
    EXPECT_TRUE(a.reachLimitFlag.yaw);

    EXPECT_EQ(rotate(static_cast<E_DjiGimbalRotationMode>(5), {0, 0, 0}, 100), DJI_RC_NONSUPPORT);
    EXPECT_EQ(logCount("gimbal rotation mode invalid: 5."), 1u);
}

// In FPV mode the gimbal turns with the aircraft; in free mode it holds its heading. A mode the
// gimbal does not know is logged once, not at every pass.
TEST_F(GimbalEmu, FollowsTheAircraftByMode) {
    ASSERT_EQ(action("gimbal_mode 1"), "ok");
    ASSERT_EQ(action("heading_step 30"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return std::abs(aircraftYaw() - 300) <= 1; }));
    EXPECT_EQ(joint().yaw, 0);
    int32_t turned = info().attitude.yaw;
    EXPECT_NEAR(turned, 300, 1);

    ASSERT_EQ(h.SetMode(DJI_GIMBAL_MODE_FREE), DJI_RC_SUCCESS);
    ASSERT_EQ(action("heading_step -30"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return std::abs(aircraftYaw()) <= 1; }));
    EXPECT_EQ(info().attitude.yaw, turned);

    ASSERT_EQ(h.SetMode(static_cast<E_DjiGimbalMode>(7)), DJI_RC_SUCCESS);
    ASSERT_TRUE(zeltest::waitFor([] { return logCount("gimbal mode invalid: 7.") >= 1; }));
    uint64_t t = psdksim::simTimeUs();
    ASSERT_TRUE(zeltest::waitFor([&] { return psdksim::simTimeUs() > t + 200000; }));
    EXPECT_EQ(logCount("gimbal mode invalid: 7."), 1u);
}

TEST_F(GimbalEmu, SmoothingAndSpeedPercentageOnPitchAndYawOnly) {
    ASSERT_EQ(action("gimbal_smooth 1 30"), "ok");
    EXPECT_EQ(psdksim::journal("GimbalSetControllerSmoothFactor").back().result, DJI_RC_NONSUPPORT);
    EXPECT_EQ(logCount("axis is not supported."), 1u);
    EXPECT_EQ(h.SetControllerMaxSpeedPercentage(80, DJI_GIMBAL_AXIS_ROLL), DJI_RC_NONSUPPORT);
    for (E_DjiGimbalAxis axis : {DJI_GIMBAL_AXIS_PITCH, DJI_GIMBAL_AXIS_YAW}) {
        EXPECT_EQ(h.SetControllerSmoothFactor(30, axis), DJI_RC_SUCCESS);
        EXPECT_EQ(h.SetControllerMaxSpeedPercentage(80, axis), DJI_RC_SUCCESS);
    }
    ASSERT_EQ(h.SetPitchRangeExtensionEnabled(true), DJI_RC_SUCCESS);
    ASSERT_EQ(h.SetMode(DJI_GIMBAL_MODE_YAW_FOLLOW), DJI_RC_SUCCESS);
    ASSERT_EQ(h.FineTuneAngle({5, 0, 0}), DJI_RC_SUCCESS);
    T_DjiGimbalSystemState s = systemState();
    EXPECT_EQ(s.smoothFactor.pitch, 30);
    EXPECT_EQ(s.smoothFactor.yaw, 30);
    EXPECT_EQ(s.maxSpeedPercentage.pitch, 80);
    EXPECT_EQ(s.maxSpeedPercentage.yaw, 80);

    ASSERT_EQ(action("gimbal_restore"), "ok");
    s = systemState();
    EXPECT_FALSE(s.pitchRangeExtensionEnabledFlag);
    EXPECT_EQ(s.gimbalMode, DJI_GIMBAL_MODE_FREE);
    expectAttitude(s.fineTuneAngle, {0, 0, 0});
    EXPECT_EQ(s.smoothFactor.pitch, 0);
    EXPECT_EQ(s.smoothFactor.yaw, 0);
    EXPECT_EQ(s.maxSpeedPercentage.pitch, 1);
    EXPECT_EQ(s.maxSpeedPercentage.yaw, 1);
}

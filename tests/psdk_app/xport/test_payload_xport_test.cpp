// XPort sweep control over the simulated XPort (M350 RTK, payload port 1, time scale 10): start-up,
// the attitude into the metadata cache, and the command table with the order and timing of the
// rotations and capture switches. The payload layer's tasks run for the rest of the process, so this
// file is one flight and its tests run in order. An M300 RTK would also start the payload
// collaboration's task, which reads the mount position that a test here changes in flight.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../psdk_fixture.h"
#include "camera_emu/test_payload_cam_emu_base.h"
#include "mcu_manager/peripheral_cache.h"
#include "util/zel_clock.h"
#include "xport/test_payload_xport.h"

namespace {

using psdksim::action;

constexpr double kScale = 10;
constexpr uint64_t kS = 1000000;

bool logged(const std::string &text) {
    for (const psdksim::LogLine &l : psdksim::logLines())
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

std::vector<psdksim::XPortRotation> rotationsSince(size_t from) {
    std::vector<psdksim::XPortRotation> all = psdksim::xportRotations();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
}

// The capture switches since the last clear: "what value" in order, and their times.
std::vector<std::string> switches() {
    std::vector<std::string> out;
    for (const capture::Event &e : capture::events()) out.push_back(e.what + " " + std::to_string(e.value));
    return out;
}

uint64_t at(const char *what, int value) {
    for (const capture::Event &e : capture::events())
        if (e.what == what && e.value == value) return e.simUs;
    return 0;
}

// The timed commands run on the stepped clock, each step once the flight's threads have finished their
// passes: a command's sleeps end on time however slow the host.
constexpr uint64_t kStep = 50000;

// Posts a command and steps the clock until the control task has run it to its end.
void run(uint32_t cmd, size_t rotations, uint64_t stepUs = kStep) {
    zeltest::SteppedClock stepped;
    size_t before = psdksim::xportRotations().size();
    uint64_t releases = psdksim::callCount("DjiXPort_ReleaseControlPermissionSync");
    ControlXPort(cmd);
    bool releasing = cmd >= 1 && cmd <= 3;
    ASSERT_TRUE(zeltest::stepClockUntil(
        [&] {
            return psdksim::xportRotations().size() >= before + rotations && !isMoving &&
                   (!releasing || psdksim::callCount("DjiXPort_ReleaseControlPermissionSync") > releases);
        },
        stepUs))
        << "command " << cmd;
}

// On the stepped clock a wait ends on the first step at or past its time.
void expectBetween(uint64_t v, uint64_t from, uint64_t expected, const char *what) {
    EXPECT_GE(v, from + expected) << what;
    EXPECT_LT(v, from + expected + kStep) << what;
}

class XPort : public testing::Test {
protected:
    static void SetUpTestSuite() {
        aircraft = new psdktest::Aircraft([](psdksim::Config &c) {
            c.timeScale = kScale;
            c.aircraftType = DJI_AIRCRAFT_TYPE_M350_RTK;
        });
        aircraft->leaveRunning();
        ASSERT_EQ(action("fail DjiLowSpeedDataChannel_Init 255 next 1"), "ok");
        ASSERT_EQ(action("fail DjiFcSubscription_Init 255 next 1"), "ok");
        ASSERT_EQ(psdkInit(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&threadXportMsgSwitchBoxHandle) >= 0; }));
    }
    void SetUp() override { capture::clear(); }
    static void TearDownTestSuite() { delete aircraft; }
    static inline psdktest::Aircraft *aircraft = nullptr;
};

}  // namespace

TEST_F(XPort, StartUpSetsTheLimitsYawFollowAndAYawReset) {
    std::vector<std::string> limits;
    for (const psdksim::JournalEntry &e : psdksim::journal("DjiXPort_SetLimitAngleSync"))
        limits.push_back(e.args);
    EXPECT_EQ(limits,
              (std::vector<std::string>{
                  R"("category":0,"upper":200,"lower":-200)", R"("category":1,"upper":300,"lower":-1250)",
                  R"("category":2,"upper":300,"lower":-900)", R"("category":3,"upper":300,"lower":-1200)",
                  R"("category":4,"upper":1500,"lower":-1500)"}));
    ASSERT_EQ(psdksim::journal("DjiXPort_SetGimbalModeSync").size(), 1u);
    EXPECT_EQ(psdksim::journal("DjiXPort_SetGimbalModeSync")[0].args, R"("mode":2)");
    EXPECT_EQ(psdksim::journal("DjiXPort_ResetSync")[0].args, R"("mode":1)");
    EXPECT_EQ(psdksim::xportState().mode, DJI_GIMBAL_MODE_YAW_FOLLOW);
    // The task reads the five limits back once a second and sets the speed factor every 100 ms once
    // the camera is up.
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::callCount("DjiXPort_GetLimitAngleSync") >= 10; }));
    EXPECT_TRUE(DjiTest_CameraIsInited());
    EXPECT_FLOAT_EQ(psdksim::xportState().speedFactor, 1.0f);
    // Two reads of the limits are ten passes apart.
    EXPECT_GE(psdksim::callCount("DjiXPort_SetSpeedConversionFactor"), 10u);
}

TEST_F(XPort, MountPositionFourStopsTheStartUpAfterTheFourPitchAndRollLimits) {
    uint64_t before = psdksim::callCount("DjiXPort_SetLimitAngleSync");
    psdksim::config().mountPosition = DJI_MOUNT_POSITION_EXTENSION_PORT;
    EXPECT_EQ(DjiTest_XPortStartService(), DJI_RC_SYSTEM_ERROR);
    psdksim::config().mountPosition = DJI_MOUNT_POSITION_PAYLOAD_PORT_1;
    EXPECT_EQ(psdksim::callCount("DjiXPort_SetLimitAngleSync"), before + 4);
    EXPECT_TRUE(logged("payload mount position is unknown."));
}

TEST_F(XPort, AttitudeReportsReachTheMetadataCache) {
    ASSERT_EQ(action("xport fix -900 0 -300"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] {
        TiffScope lock;
        return peripheralCache.tiff_comcu.mcu_imu.imu_yaw == 330.0f;
    }));
    {
        TiffScope lock;
        EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_imu.imu_pitch, 0) << "nadir";
        EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_imu.imu_roll, 0);
    }
    ASSERT_EQ(action("xport fix 150 -25 450"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] {
        TiffScope lock;
        return peripheralCache.tiff_comcu.mcu_imu.imu_yaw == 45.0f;
    }));
    TiffScope lock;
    EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_imu.imu_pitch, 105);
    EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_imu.imu_roll, -2.5f);
    EXPECT_EQ(action("xport fix off"), "ok");
}

TEST_F(XPort, HoldingCommandsRotateAndReleaseWithoutCapturing) {
    setPitchAngle(30);
    struct Case {
        uint32_t cmd;
        int32_t pitch;
        bool releases;
    };
    const Case cases[] = {{0, 0, false}, {1, 0, true}, {2, -900, true}, {3, -300, true}};
    for (const Case &c : cases) {
        size_t from = psdksim::xportRotations().size();
        uint64_t releases = psdksim::callCount("DjiXPort_ReleaseControlPermissionSync");
        run(c.cmd, 1);
        std::vector<psdksim::XPortRotation> r = rotationsSince(from);
        ASSERT_EQ(r.size(), 1u) << c.cmd;
        EXPECT_EQ(r[0].mode, DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE);
        EXPECT_EQ(r[0].value.pitch, c.pitch) << c.cmd;
        EXPECT_EQ(r[0].property.actionTime, 10u);
        EXPECT_FALSE(r[0].property.rotationValueInvalidFlag.pitch);
        EXPECT_TRUE(r[0].property.rotationValueInvalidFlag.roll &&
                    r[0].property.rotationValueInvalidFlag.yaw);
        EXPECT_EQ(psdksim::callCount("DjiXPort_ReleaseControlPermissionSync") - releases,
                  c.releases ? 1u : 0u);
    }
    EXPECT_TRUE(switches().empty());
    // Command 1 ends with the release's result.
    ASSERT_EQ(action("fail DjiXPort_ReleaseControlPermissionSync 258 next 1"), "ok");
    run(1, 1);
    EXPECT_TRUE(logged("Release XPort error: 258."));
}

TEST_F(XPort, OneLineCommandsAskForALineAndASnapshot) {
    struct Case {
        uint32_t cmd;
        bool opensCube;  // 4 makes a one-line cube; 5 stores into a cube that is already open
    };
    for (const Case c : {Case{4, true}, Case{5, false}}) {
        isManulTakePhoto = false;
        isSaveFlag = false;
        isSaveJpegFlag = 0;
        setPreviewCaptureFlag(0);
        size_t from = psdksim::xportRotations().size();
        ControlXPort(c.cmd);
        ASSERT_TRUE(zeltest::waitFor([] {
            return getSaveFpvJpegFlag() == 1 && getPreviewCaptureFlag() == 1;
        })) << c.cmd;
        EXPECT_TRUE(isManulTakePhoto) << c.cmd;
        EXPECT_EQ(isSaveFlag, c.opensCube) << c.cmd;
        EXPECT_EQ(psdksim::xportRotations().size(), from) << c.cmd;
        EXPECT_TRUE(switches().empty()) << c.cmd;
    }
    isManulTakePhoto = false;
    isSaveFlag = false;
    setPreviewCaptureFlag(0);
}

TEST_F(XPort, VerticalSweepRecordsTheCaptureLegAndACommandPostedMeanwhileRunsAfterIt) {
    setActionTime(3);
    EXPECT_EQ(actionTime.load(), 300u);
    isAutoGrayFlag = 1;
    size_t from = psdksim::xportRotations().size();
    zeltest::SteppedClock stepped;
    ControlXPort(6);
    ASSERT_TRUE(zeltest::stepClockUntil([] { return isMoving.load(); }, kStep));
    ControlXPort(0);
    ASSERT_TRUE(
        zeltest::stepClockUntil([&] { return psdksim::xportRotations().size() >= from + 4 && !isMoving; }, kStep));
    std::vector<psdksim::XPortRotation> r = rotationsSince(from);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].value.pitch, -1100);
    EXPECT_EQ(r[0].targetPitch, -900) << "clamped by the XPort";
    EXPECT_EQ(r[0].property.actionTime, 300u);
    EXPECT_EQ(r[1].value.pitch, -700);
    EXPECT_EQ(r[1].property.actionTime, 300u);
    EXPECT_EQ(r[2].value.pitch, 0);
    EXPECT_EQ(r[2].property.actionTime, 300u);
    EXPECT_EQ(r[3].value.pitch, 0) << "command 0, after the sweep";
    EXPECT_EQ(r[3].property.actionTime, 10u);

    EXPECT_EQ(switches(), (std::vector<std::string>{"setHsiCaptureSaveFlag 1", "startSaveImage 1",
                                                    "startSaveImage 0", "setHsiCaptureSaveFlag 0"}));
    uint64_t open = at("setHsiCaptureSaveFlag", 1), on = at("startSaveImage", 1);
    uint64_t off = at("startSaveImage", 0), close = at("setHsiCaptureSaveFlag", 0);
    expectBetween(open, r[0].simUs, 5 * kS, "capture on 5 s after the first rotation");
    expectBetween(on, open, 100000, "capture on 100 ms after the cube opened");
    expectBetween(r[1].simUs, on, 0, "the capture leg starts with capture on");
    expectBetween(off, on, 4 * kS, "the leg's 3 s and one more");
    expectBetween(close, off, 100000, "the cube closes 100 ms after capture off");
    expectBetween(r[2].simUs, close, 0, "back to level after the cube");
    expectBetween(r[3].simUs, r[2].simUs, 3 * kS, "the next command after the 3 s return");
    EXPECT_EQ(isAutoGrayFlag.load(), 0);

    // During the leg the reported pitch rises from nadir towards -700 (Pitch_C 0 to 20).
    std::vector<int32_t> leg;
    for (const psdksim::XPortReport &rep : psdksim::xportReports())
        if (rep.simUs >= on && rep.simUs <= off) leg.push_back(rep.info.attitude.pitch);
    ASSERT_GE(leg.size(), 10u);
    EXPECT_LE(leg.front(), -850);
    EXPECT_EQ(leg.back(), -700);
    for (size_t i = 1; i < leg.size(); ++i) EXPECT_GE(leg[i], leg[i - 1]);
}

TEST_F(XPort, FreeSweepGoesBetweenTheChosenAnglesAndEndsTheMode) {
    setSrcPitchAngle(10);
    setDestPitchAngle(60);
    setActionTime(2);
    xportMode = 3;
    size_t from = psdksim::xportRotations().size();
    zeltest::CaptureStdout out;
    run(7, 3);
    std::vector<psdksim::XPortRotation> r = rotationsSince(from);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].value.pitch, -100);
    EXPECT_EQ(r[0].property.actionTime, 200u);
    EXPECT_EQ(r[1].value.pitch, -600);
    EXPECT_EQ(r[1].property.actionTime, 200u);
    EXPECT_EQ(r[2].value.pitch, 0);
    EXPECT_EQ(xportMode.load(), 0);
    EXPECT_EQ(switches(), (std::vector<std::string>{"setHsiCaptureSaveFlag 1", "startSaveImage 1",
                                                    "startSaveImage 0", "setHsiCaptureSaveFlag 0"}));
    expectBetween(at("startSaveImage", 0), at("startSaveImage", 1), 3 * kS, "2 s and one more");
    std::string text = out.text();
    EXPECT_NE(text.find("xportAtitude.pitch:-100\ndestPitchAngle:-600\nactionTime:3\n"), std::string::npos);
    EXPECT_NE(text.find("xportAtitude.pitch2:0\n"), std::string::npos);
}

TEST_F(XPort, ARefusedRotationStillOpensAndClosesTheCube) {
    psdksim::config().xportRefuseOutOfRange = true;
    setActionTime(1);
    size_t from = psdksim::xportRotations().size();
    run(6, 3);
    psdksim::config().xportRefuseOutOfRange = false;
    std::vector<psdksim::XPortRotation> r = rotationsSince(from);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].result, DJI_RC_OUT_OF_RANGE);
    EXPECT_TRUE(logged("rotate XPort error: 257."));
    EXPECT_EQ(r[1].result, DJI_RC_SUCCESS);
    EXPECT_EQ(switches(), (std::vector<std::string>{"setHsiCaptureSaveFlag 1", "startSaveImage 1",
                                                    "startSaveImage 0", "setHsiCaptureSaveFlag 0"}));
}

// An XPort slow to accept its moves (3 s here, longer than a wait may run late) does not lengthen
// either sweep's capture: the leg's wait counts from capture on, not from the move's acceptance.
TEST_F(XPort, ASlowXPortDoesNotLengthenTheCaptureLeg) {
    psdksim::config().xportAckDelayMs = 3000;
    for (uint32_t cmd : {6u, 7u}) {
        capture::clear();
        setSrcPitchAngle(10);
        setDestPitchAngle(60);
        setActionTime(2);
        xportMode = 3;
        run(cmd, 3);
        expectBetween(at("startSaveImage", 0), at("startSaveImage", 1), 3 * kS,
                      cmd == 6 ? "command 6" : "command 7");
    }
    psdksim::config().xportAckDelayMs = 0;
}

// 700 s do not fit the XPort's 16 bits of 0.01 s: the leg is held to 655 s, and the capture waits for
// that move and its one second, not for the 700 s asked.
TEST_F(XPort, ALongSweepIsHeldToTheLongestMoveAndTheCaptureToThatMove) {
    for (uint32_t seconds : {700u, UINT32_MAX}) {
        setActionTime(seconds);
        EXPECT_EQ(actionTime.load(), 65500u) << seconds;
    }
    size_t from = psdksim::xportRotations().size();
    run(6, 3, kS);
    std::vector<psdksim::XPortRotation> r = rotationsSince(from);
    ASSERT_EQ(r.size(), 3u);
    const uint64_t move = r[1].property.actionTime * 10000ull;
    EXPECT_EQ(move, 655 * kS);
    EXPECT_EQ(at("startSaveImage", 0) - at("startSaveImage", 1), move + kS)
        << "the move and its second, not the 700 s asked";
}

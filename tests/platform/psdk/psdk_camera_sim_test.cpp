// The simulated aircraft's camera, live-view sink and XPort, driven with handlers and callbacks of
// the test's own: state rules, the pilot's camera actions, the app's polls, the sink's captures and
// framing checks, and the XPort's operations, reports and switches.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../psdk_app/psdk_fixture.h"

namespace {

using psdksim::action;

// Guards g_calls and g_reports, which handlers and the attitude callback fill from whatever thread
// the simulator calls them on while the test reads them.
std::mutex g_mutex;
std::vector<std::string> g_calls;
// Every no-argument handler returns this, so setting it makes the shutter action fail.
T_DjiReturnCode g_answer = DJI_RC_SUCCESS;
// setInterval stores here and getInterval reads back, so the app's poll sees what the pilot set.
T_DjiCameraPhotoTimeIntervalSettings g_interval{};
std::vector<T_DjiGimbalAttitudeInformation> g_reports;

void called(const std::string &what) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_calls.push_back(what);
}

// Returns a copy taken under the lock, so the caller compares without holding it.
std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_calls;
}

// Single-photo shooting is what the app-view check later finds as shootingState 1.
T_DjiReturnCode getState(T_DjiCameraSystemState *s) {
    *s = {};
    s->shootingState = DJI_CAMERA_SHOOTING_SINGLE_PHOTO;
    return DJI_RC_SUCCESS;
}
T_DjiReturnCode setMode(E_DjiCameraMode m) {
    called("SetMode " + std::to_string(m));
    return DJI_RC_SUCCESS;
}
T_DjiReturnCode getMode(E_DjiCameraMode *m) {
    *m = DJI_CAMERA_MODE_SHOOT_PHOTO;
    return DJI_RC_SUCCESS;
}
// This one function fills five slots of kCommon, so a "no args" entry cannot tell which of them
// ran.
T_DjiReturnCode noArgs() {
    called("no args");
    return g_answer;
}
T_DjiReturnCode setShootMode(E_DjiCameraShootPhotoMode) {
    return DJI_RC_SUCCESS;
}
T_DjiReturnCode getShootMode(E_DjiCameraShootPhotoMode *m) {
    *m = DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE;
    return DJI_RC_SUCCESS;
}
T_DjiReturnCode setBurst(E_DjiCameraBurstCount) {
    return DJI_RC_SUCCESS;
}
T_DjiReturnCode getBurst(E_DjiCameraBurstCount *n) {
    *n = DJI_CAMERA_BURST_COUNT_3;
    return DJI_RC_SUCCESS;
}
T_DjiReturnCode setInterval(T_DjiCameraPhotoTimeIntervalSettings s) {
    g_interval = s;
    return DJI_RC_SUCCESS;
}
T_DjiReturnCode getInterval(T_DjiCameraPhotoTimeIntervalSettings *s) {
    *s = g_interval;
    return DJI_RC_SUCCESS;
}
T_DjiReturnCode getSd(T_DjiCameraSDCardState *s) {
    *s = {};
    s->totalSpaceInMB = 1000;
    return DJI_RC_SUCCESS;
}

// The initialisers are positional and must follow the field order of T_DjiCameraCommonHandler, or
// a handler lands in the wrong slot.
const T_DjiCameraCommonHandler kCommon = {getState, setMode,     getMode,      noArgs,       noArgs,
                                          noArgs,   noArgs,      setShootMode, getShootMode, setBurst,
                                          getBurst, setInterval, getInterval,  getSd,        noArgs};

T_DjiReturnCode onAttitude(T_DjiGimbalAttitudeInformation info) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_reports.push_back(info);
    return DJI_RC_SUCCESS;
}

std::vector<T_DjiGimbalAttitudeInformation> reports() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_reports;
}

// True if any finding's detail contains the text anywhere.
bool found(const std::string &text) {
    for (const psdksim::Finding &f : psdksim::findings())
        if (f.detail.find(text) != std::string::npos) return true;
    return false;
}

// A file that cannot be opened gives an empty string.
std::string fileText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Needs n of at least 4. The frame is a 00 00 00 01 start code and then 0x55 fill, and delimited
// appends a start code with an access unit delimiter (type 9), so frame(50, true) is 56 bytes.
std::vector<uint8_t> frame(size_t n, bool delimited) {
    std::vector<uint8_t> f(n, 0x55);
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
    if (delimited) f.insert(f.end(), {0x00, 0x00, 0x00, 0x01, 0x09, 0x10});
    return f;
}

T_DjiReturnCode send(const std::vector<uint8_t> &bytes) {
    return DjiPayloadCamera_SendVideoStream(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

TEST(PsdkCameraSim, HandlersAreCalledAsThePilotAndTheAppWould) {
    psdktest::Aircraft aircraft;
    // The order is enforced: camera init before the aircraft starts is refused, handlers before
    // init are refused, and a null or partial handler table is refused.
    EXPECT_EQ(DjiPayloadCamera_Init(), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    ASSERT_EQ(aircraft.startQuiet(), 0);
    EXPECT_EQ(action("shutter"), "error no camera handlers (registered after the application started?)");
    EXPECT_EQ(DjiPayloadCamera_RegCommonHandler(&kCommon), DJI_RC_NONSUPPORT_IN_CURRENT_STATE)
        << "before the camera's init";
    ASSERT_EQ(DjiPayloadCamera_Init(), DJI_RC_SUCCESS);
    T_DjiCameraCommonHandler partial = kCommon;
    partial.FormatSDCard = nullptr;
    EXPECT_EQ(DjiPayloadCamera_RegCommonHandler(nullptr), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(DjiPayloadCamera_RegCommonHandler(&partial), DJI_RC_INVALID_PARAMETER);
    ASSERT_EQ(DjiPayloadCamera_RegCommonHandler(&kCommon), DJI_RC_SUCCESS);

    EXPECT_EQ(action("camera_mode 1"), "ok");
    EXPECT_EQ(action("interval 3 2"), "ok");
    EXPECT_EQ(g_interval.captureCount, 3);
    EXPECT_EQ(g_interval.timeIntervalSeconds, 2);
    EXPECT_EQ(action("interval 256 2"), "error interval takes a count (0-255) and seconds");
    g_answer = DJI_RC_SYSTEM_ERROR;
    EXPECT_EQ(action("shutter"), "error handler returned 236");
    g_answer = DJI_RC_SUCCESS;
    EXPECT_EQ(action("zoom_start 1 78"), "error no optical zoom handlers");
    // Only two handler calls are recorded: camera_mode reaches SetMode, and the failed shutter
    // reaches noArgs. setInterval records nothing, and the refused interval and zoom actions never
    // reach a handler.
    EXPECT_EQ(calls(), (std::vector<std::string>{"SetMode 1", "no args"}));
    std::vector<psdksim::JournalEntry> shots = psdksim::journal("StartShootPhoto");
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_TRUE(shots[0].outgoing);
    // The shutter shows in the journal as one outgoing StartShootPhoto carrying the handler's
    // error.
    EXPECT_EQ(shots[0].result, DJI_RC_SYSTEM_ERROR);

    // The app's view: the state at 5 Hz, the rest once a second, in memory and in app_view.jsonl.
    // The first once-a-second read with the handlers in place may only come at the next whole second,
    // and one may have come between the registration and the interval action.
    ASSERT_TRUE(zeltest::waitFor([] {
        const auto interval = psdksim::appView("GetPhotoTimeIntervalSettings");
        return psdksim::appViewHistory("GetSystemState").size() >= 3 && interval &&
               interval->find("\"captureCount\":3") != std::string::npos;
    }));
    EXPECT_NE(psdksim::appView("GetSystemState")->find("\"shootingState\":1"), std::string::npos);
    EXPECT_NE(fileText(aircraft.out("app_view.jsonl")).find("\"getter\":\"GetSDCardState\""),
              std::string::npos);

    EXPECT_EQ(DjiPayloadCamera_SetVideoStreamType(static_cast<E_DjiCameraVideoStreamType>(2)),
              DJI_RC_INVALID_PARAMETER);
    char address[16];
    uint16_t port = 1;
    // Port starts at 1, so reading 0 proves the call wrote it.
    ASSERT_EQ(DjiPayloadCamera_GetVideoStreamRemoteAddress(address, &port), DJI_RC_SUCCESS);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(port, 0);
}

TEST(PsdkCameraSim, LiveViewKeepsThePiecesAndChecksTheirFraming) {
    psdktest::Aircraft aircraft([](psdksim::Config &c) { c.videoBytesPerSecond = 10000; });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    EXPECT_EQ(send(frame(100, false)), DJI_RC_NONSUPPORT_IN_CURRENT_STATE) << "before the camera's init";
    ASSERT_EQ(DjiPayloadCamera_Init(), DJI_RC_SUCCESS);
    ASSERT_EQ(DjiPayloadCamera_SetVideoStreamType(DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT),
              DJI_RC_SUCCESS);
    EXPECT_EQ(DjiPayloadCamera_SendVideoStream(nullptr, 10), DJI_RC_INVALID_PARAMETER);
    // The throughput model: 10000 bytes/s at the whole share is 1000 bytes per 100 ms window.
    psdksim::config().videoBytesPerSecond = 0;
    // 65001 bytes is refused for size alone, as the journal note shows.
    EXPECT_EQ(send(std::vector<uint8_t>(65001, 0)), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(psdksim::journal("DjiPayloadCamera_SendVideoStream").back().note, "oversized chunk");

    EXPECT_EQ(send(frame(50, true)), DJI_RC_SUCCESS);
    EXPECT_EQ(send(frame(30, false)), DJI_RC_SUCCESS);
    // Each piece in this run is accepted, and framing problems only become findings.
    EXPECT_EQ(send(frame(20, true)), DJI_RC_SUCCESS) << "the sink reports, it does not refuse";
    EXPECT_TRUE(found("a delimiter after a frame of 20 bytes"));
    EXPECT_EQ(send(frame(60, false)), DJI_RC_SUCCESS);
    EXPECT_EQ(send(frame(10, false)), DJI_RC_SUCCESS);
    EXPECT_TRUE(found("a frame of 60 bytes without a delimiter"));

    // After a refused piece the next one must start a frame.
    ASSERT_EQ(action("fail DjiPayloadCamera_SendVideoStream 255 next 1"), "ok");
    // The fail action makes only the next call return 255.
    EXPECT_EQ(send(frame(100, false)), 255u);
    // Thirty bytes with no start code right after a refused piece are flagged as continuing a
    // frame.
    EXPECT_EQ(send(std::vector<uint8_t>(30, 0x77)), DJI_RC_SUCCESS);
    EXPECT_TRUE(found("a piece continues a frame after a failed piece"));

    psdksim::LiveView view = psdksim::liveView();
    // The two delimited frames give the two delimiters.
    EXPECT_EQ(view.delimiters, 2u);
    // Every SendVideoStream call is a piece: the pre-init call, the null call, the oversized
    // chunk, the six accepted pieces and the refused 100-byte piece, which is index 8.
    ASSERT_EQ(view.pieces.size(), 10u);
    uint64_t accepted = 0;
    for (const psdksim::VideoPiece &p : view.pieces)
        if (p.result == 0) accepted += p.length;
    // Only accepted pieces reach the byte store: 56 + 30 + 26 + 60 + 10 + 30 = 212.
    EXPECT_EQ(view.bytes.size(), accepted);
    std::string h264 = fileText(aircraft.out("liveview.h264"));
    EXPECT_EQ(std::vector<uint8_t>(h264.begin(), h264.end()), view.bytes);
    std::string csv = fileText(aircraft.out("liveview.csv"));
    EXPECT_EQ(csv.rfind("sim_us,length,offset,result,frame\n", 0), 0u);
    // The refused piece's row carries length 100, its offset, result 255 and frame 0.
    EXPECT_NE(csv.find(",100," + std::to_string(view.pieces[8].offset) + ",255,0\n"), std::string::npos);
    // The frame index: 50+6, 30, 20+6, 60, 10, then the piece after the refused one.
    std::vector<uint64_t> frames;
    for (const psdksim::VideoPiece &p : view.pieces)
        if (p.result == 0) frames.push_back(p.frame);
    EXPECT_EQ(frames, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));

    // At 10000 bytes/s and a video share of 80 % a 100 ms window takes 800 bytes.
    psdksim::config().videoBytesPerSecond = 10000;
    ASSERT_EQ(DjiHighSpeedDataChannel_SetBandwidthProportion({10, 80, 10}), DJI_RC_SUCCESS);
    bool busy = false;
    // Five 300-byte sends total 1500 bytes. Unless a window boundary falls between them, the third
    // one passes 800 and is refused as busy.
    for (int i = 0; i < 5 && !busy; ++i) busy = send(frame(300, false)) == DJI_RC_BUSY;
    EXPECT_TRUE(busy);
}

TEST(PsdkCameraSim, XPortOperationsReportsAndSwitches) {
    psdktest::Aircraft aircraft;
    EXPECT_EQ(DjiXPort_Init(), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    ASSERT_EQ(aircraft.startQuiet(), 0);
    // XPort init fails before the aircraft starts, and a gimbal call fails before XPort init.
    EXPECT_EQ(DjiXPort_SetGimbalModeSync(DJI_GIMBAL_MODE_YAW_FOLLOW), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    psdksim::config().adapterType = DJI_SDK_ADAPTER_TYPE_NONE;
    // The adapter type is restored at once so the next init can succeed.
    EXPECT_EQ(DjiXPort_Init(), DJI_RC_NONSUPPORT) << "no XPort on this aircraft";
    psdksim::config().adapterType = DJI_SDK_ADAPTER_TYPE_XPORT;
    ASSERT_EQ(DjiXPort_Init(), DJI_RC_SUCCESS);

    T_DjiXPortLimitAngle limit{};
    ASSERT_EQ(DjiXPort_GetLimitAngleSync(DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_JOINT_ANGLE, &limit),
              DJI_RC_SUCCESS);
    EXPECT_EQ(limit.upperLimit, 450);
    EXPECT_EQ(limit.lowerLimit, -1350);
    EXPECT_EQ(DjiXPort_SetLimitAngleSync(static_cast<E_DjiXPortLimitAngleCategory>(5), {1, 0}),
              DJI_RC_INVALID_PARAMETER);
    // Here the first field, the upper limit, lies below the second, the lower limit.
    EXPECT_EQ(DjiXPort_SetLimitAngleSync(DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_EULER_ANGLE, {-10, 10}),
              DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(DjiXPort_ResetSync(static_cast<E_DjiGimbalResetMode>(4)), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(DjiXPort_SetSpeedConversionFactor(0), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(DjiXPort_RegReceiveAttitudeInformationCallback(nullptr), DJI_RC_INVALID_PARAMETER);
    ASSERT_EQ(DjiXPort_RegReceiveAttitudeInformationCallback(onAttitude), DJI_RC_SUCCESS);

    T_DjiGimbalRotationProperty p{};
    // Roll and yaw are marked invalid, so only the pitch value takes part.
    p.rotationValueInvalidFlag.roll = p.rotationValueInvalidFlag.yaw = true;
    p.actionTime = 65535;  // the longest move the interface can ask for
    EXPECT_EQ(DjiXPort_RotateSync(DJI_GIMBAL_ROTATION_MODE_SPEED, p, {-100, 0, 0}), DJI_RC_NONSUPPORT);
    EXPECT_EQ(DjiXPort_RotateSync(static_cast<E_DjiGimbalRotationMode>(3), p, {-100, 0, 0}),
              DJI_RC_INVALID_PARAMETER);
    ASSERT_EQ(DjiXPort_RotateSync(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, p, {-1100, 0, 0}), DJI_RC_SUCCESS);
    std::vector<psdksim::XPortRotation> rotations = psdksim::xportRotations();
    // All three calls are recorded, including the two refused ones.
    ASSERT_EQ(rotations.size(), 3u);
    EXPECT_EQ(rotations.back().property.actionTime, 65535u);
    EXPECT_EQ(rotations.back().targetPitch, -900) << "clamped to the factory Euler limit";
    EXPECT_EQ(psdksim::journal("DjiXPort_RotateSync").back().note, "target clamped");
    EXPECT_TRUE(psdksim::xportState().moving);

    psdksim::config().xportRefuseOutOfRange = true;
    // With this flag set, the same target is refused instead of clamped.
    EXPECT_EQ(DjiXPort_RotateSync(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, p, {-1100, 0, 0}),
              DJI_RC_OUT_OF_RANGE);
    p.actionTime = 0;
    ASSERT_EQ(DjiXPort_RotateSync(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, p, {-450, 0, 0}), DJI_RC_SUCCESS);
    // With an action time of 0 the state already holds the target right after the call.
    EXPECT_EQ(psdksim::xportState().pitch, -450);
    EXPECT_EQ(DjiXPort_ReleaseControlPermissionSync(), DJI_RC_SUCCESS);
    EXPECT_TRUE(psdksim::xportState().released);

    // Reports reach the callback about ten times a second and the trajectory file row by row.
    ASSERT_TRUE(zeltest::waitFor([] { return reports().size() >= 5; }));
    EXPECT_EQ(reports().back().attitude.pitch, -450);
    ASSERT_EQ(action("xport fix -900 0 -300"), "ok");
    // The fix action sets the reported attitude, and the wait keys on yaw because pitch was -900
    // before only by chance of the clamp.
    ASSERT_TRUE(zeltest::waitFor([] { return reports().back().attitude.yaw == -300; }));
    EXPECT_EQ(reports().back().attitude.pitch, -900);
    std::vector<psdksim::XPortReport> trajectory = psdksim::xportReports();
    ASSERT_GE(trajectory.size(), 5u);
    uint64_t span = trajectory.back().simUs - trajectory.front().simUs;
    // The number of reports per 100 ms should be about 1. For example, 6 reports spanning 500000
    // µs give 5 × 100000 / 500000 = 1.0.
    EXPECT_NEAR(static_cast<double>(trajectory.size() - 1) * 100000.0 / static_cast<double>(span), 1.0, 0.3);
    std::string csv = fileText(aircraft.out("xport.csv"));
    EXPECT_EQ(csv.rfind("sim_us,pitch,roll,yaw,target,moving,reach_pitch,reach_roll,reach_yaw\n", 0), 0u);
    // A row with the fixed attitude, target -450 and moving 0.
    EXPECT_NE(csv.find(",-900,0,-300,-450,0,0,0,0\n"), std::string::npos);
    ASSERT_EQ(action("xport reports off"), "ok");
    EXPECT_EQ(action("xport stall maybe"), "error xport stall takes on or off");
    EXPECT_EQ(DjiXPort_DeInit(), DJI_RC_SUCCESS);
    // After DeInit, gimbal calls are refused again.
    EXPECT_EQ(DjiXPort_ResetSync(DJI_GIMBAL_RESET_MODE_YAW), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
}

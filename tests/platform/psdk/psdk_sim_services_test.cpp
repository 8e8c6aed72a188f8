// The simulated aircraft's gimbal service, other payloads, positioning and time sync: their state and
// argument rules, the pilot's gimbal actions and the app's gimbal polls against handlers of the
// test's own, the aircraft's clock for local times, event positions from the flight profile, and the
// newest-PPS callback once a simulated second.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../../psdk_app/psdk_fixture.h"

namespace {

using psdksim::action;

constexpr double kPi = 3.14159265358979323846;

// Gimbal handlers that only record what reached them.
struct Recorded {
    // Guards every field below, because the pilot's actions and the app's polls run the handlers
    // while the test reads the record, and each access locks it.
    std::mutex m;
    // Only the setter-style handlers append here; the getters do not, so the app's steady polling
    // never disturbs the exact sequence the pilot test compares.
    std::vector<std::string> calls;
    // Arguments of the most recent Rotate only; each later Rotate overwrites all three.
    E_DjiGimbalRotationMode mode{};
    T_DjiGimbalRotationProperty property{};
    T_DjiAttitude3d value{};
};
// Shared by every test in this file and never cleared, so the exact call list in the pilot test
// holds only while no earlier test gets a handler to note anything.
Recorded g_rec;

void note(const std::string &call) {
    std::lock_guard<std::mutex> lk(g_rec.m);
    g_rec.calls.push_back(call);
}

// Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(g_rec.m);
    return g_rec.calls;
}

// Fills every member, since registration refuses a record with even one handler missing; the
// getters answer fixed values that the poll test checks (pitch -450, speed -301, yaw-follow mode,
// calibrating).
T_DjiGimbalCommonHandler recordingHandlers() {
    T_DjiGimbalCommonHandler h{};
    h.GetSystemState = [](T_DjiGimbalSystemState *s) {
        *s = {};
        s->gimbalMode = DJI_GIMBAL_MODE_YAW_FOLLOW;
        return DJI_RC_SUCCESS;
    };
    h.GetAttitudeInformation = [](T_DjiGimbalAttitudeInformation *a) {
        *a = {{-450, 0, 120}, {false, false, false}};
        return DJI_RC_SUCCESS;
    };
    h.GetCalibrationState = [](T_DjiGimbalCalibrationState *c) {
        *c = {true, true, 0, DJI_GIMBAL_CALIBRATION_STAGE_PROCESSING};
        return DJI_RC_SUCCESS;
    };
    // The inner block releases the lock before note takes it again; std::mutex is not recursive,
    // so calling note while still holding it would deadlock.
    h.Rotate = [](E_DjiGimbalRotationMode mode, T_DjiGimbalRotationProperty p, T_DjiAttitude3d v) {
        {
            std::lock_guard<std::mutex> lk(g_rec.m);
            g_rec.mode = mode;
            g_rec.property = p;
            g_rec.value = v;
        }
        note("Rotate");
        return DJI_RC_SUCCESS;
    };
    h.StartCalibrate = [] {
        note("StartCalibrate");
        return DJI_RC_SUCCESS;
    };
    // The journal string puts the axis first, so the line "gimbal_smooth 1 30" must arrive as axis
    // 1, factor 30 to match "Smooth 1 30".
    h.SetControllerSmoothFactor = [](uint8_t f, E_DjiGimbalAxis axis) {
        note("Smooth " + std::to_string(axis) + " " + std::to_string(f));
        return DJI_RC_SUCCESS;
    };
    h.SetPitchRangeExtensionEnabled = [](bool on) {
        note(std::string("Extension ") + (on ? "1" : "0"));
        return DJI_RC_SUCCESS;
    };
    h.SetControllerMaxSpeedPercentage = [](uint8_t p, E_DjiGimbalAxis axis) {
        note("MaxSpeed " + std::to_string(axis) + " " + std::to_string(p));
        return DJI_RC_SUCCESS;
    };
    h.RestoreFactorySettings = [] {
        note("Restore");
        return DJI_RC_SUCCESS;
    };
    h.SetMode = [](E_DjiGimbalMode m) {
        note("Mode " + std::to_string(m));
        return DJI_RC_SUCCESS;
    };
    h.Reset = [](E_DjiGimbalResetMode m) {
        note("Reset " + std::to_string(m));
        // Fails only for mode 4, which lets the pilot test show that the action line still answers
        // "ok" while the journal keeps the handler's own result.
        return m == 4 ? DJI_RC_INVALID_PARAMETER : DJI_RC_SUCCESS;
    };
    h.FineTuneAngle = [](T_DjiAttitude3d a) {
        note("FineTune " + std::to_string(a.pitch) + " " + std::to_string(a.roll) + " " +
             std::to_string(a.yaw));
        return DJI_RC_SUCCESS;
    };
    h.GetRotationSpeed = [](T_DjiAttitude3d *s) {
        *s = {-301, 0, 0};
        return DJI_RC_SUCCESS;
    };
    h.GetJointAngle = [](T_DjiAttitude3d *j) {
        *j = {-450, 0, 120};
        return DJI_RC_SUCCESS;
    };
    return h;
}

// Answers busy without writing the time; the PPS test expects this first result to be journaled
// and the calls to go on.
T_DjiReturnCode ppsNotYet(uint64_t *) {
    return DJI_RC_BUSY;
}
// The written 123000 is what the journal's args must later show as localTimeUs.
T_DjiReturnCode ppsAt(uint64_t *us) {
    *us = 123000;
    return DJI_RC_SUCCESS;
}

// The local clock the app sees, read through the platform's OSAL handler; this is the time
// DjiTimeSync_TransferToAircraftTime maps to aircraft time.
uint64_t localNowUs() {
    uint64_t us = 0;
    DjiPlatform_GetOsalHandler()->GetTimeUs(&us);
    return us;
}

}  // namespace

TEST(PsdkSimServices, StateAndArgumentRules) {
    // A standard adapter makes the gimbal service available, unlike the default XPort in
    // NoGimbalServiceOnAnXPort; payload 2 carries zoom data and a focal length, payload 3 a type
    // only.
    psdktest::Aircraft aircraft([](psdksim::Config &c) {
        c.adapterType = DJI_SDK_ADAPTER_TYPE_STANDARD;
        c.payloads[2] = {DJI_CAMERA_TYPE_Z30, T_DjiCameraOpticalZoomSpec{300, 100, 10}, 480};
        c.payloads[3] = {DJI_CAMERA_TYPE_H20, std::nullopt, std::nullopt};
    });
    E_DjiCameraType type{};
    T_DjiCameraOpticalZoomSpec spec{};
    uint16_t focal = 0;
    T_DjiTimeSyncAircraftTime t{};
    T_DjiGimbalCommonHandler handlers = recordingHandlers();
    // A copy with one handler nulled, to show registration checks each member rather than just the
    // record pointer.
    T_DjiGimbalCommonHandler oneMissing = handlers;
    oneMissing.GetJointAngle = nullptr;
    // Three long so that the count 3 is refused by value, not by any shortage of buffer.
    T_DjiPositioningEventInfo events[3] = {};
    T_DjiPositioningPositionInfo positions[3] = {};
    struct Case {
        const char *what;
        std::function<T_DjiReturnCode()> call;
        T_DjiReturnCode expected;
    };
    // Before the core is started every service refuses with "not supported in current state",
    // whatever the argument.
    const Case beforeCore[] = {
        {"gimbal", [] { return DjiGimbal_Init(); }, DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"payload type",
         [&] { return DjiPayloadCamera_GetCameraTypeOfPayload(DJI_MOUNT_POSITION_PAYLOAD_PORT_2, &type); },
         DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"positioning", [] { return DjiPositioning_Init(); }, DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"time sync", [] { return DjiTimeSync_Init(); }, DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
    };
    for (const Case &c : beforeCore) EXPECT_EQ(c.call(), c.expected) << c.what;

    ASSERT_EQ(aircraft.startQuiet(), 0);
    // Until the test registers its own handlers there are none, so the pilot's gimbal actions have
    // nothing to reach.
    ASSERT_FALSE(psdksim::gimbalHandlers()) << "the quiet start holds the gimbal emulation back";
    // Run in array order, and the order matters: several cases only hold because an earlier one
    // has or has not initialised its service yet, for example task index before and after
    // positioning init.
    const Case cases[] = {
        {"handlers before gimbal init", [&] { return DjiGimbal_RegCommonHandler(&handlers); },
         DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"gimbal init", [] { return DjiGimbal_Init(); }, DJI_RC_SUCCESS},
        {"gimbal init again", [] { return DjiGimbal_Init(); }, DJI_RC_SUCCESS},
        {"no handler record", [] { return DjiGimbal_RegCommonHandler(nullptr); }, DJI_RC_INVALID_PARAMETER},
        {"a handler missing", [&] { return DjiGimbal_RegCommonHandler(&oneMissing); },
         DJI_RC_INVALID_PARAMETER},
        {"handlers", [&] { return DjiGimbal_RegCommonHandler(&handlers); }, DJI_RC_SUCCESS},

        {"own position",
         [&] { return DjiPayloadCamera_GetCameraTypeOfPayload(DJI_MOUNT_POSITION_PAYLOAD_PORT_1, &type); },
         DJI_RC_INVALID_PARAMETER},
        {"extension port",
         [&] { return DjiPayloadCamera_GetCameraTypeOfPayload(DJI_MOUNT_POSITION_EXTENSION_PORT, &type); },
         DJI_RC_INVALID_PARAMETER},
        {"no type record",
         [] { return DjiPayloadCamera_GetCameraTypeOfPayload(DJI_MOUNT_POSITION_PAYLOAD_PORT_2, nullptr); },
         DJI_RC_INVALID_PARAMETER},
        {"type",
         [&] { return DjiPayloadCamera_GetCameraTypeOfPayload(DJI_MOUNT_POSITION_PAYLOAD_PORT_2, &type); },
         DJI_RC_SUCCESS},
        {"zoom",
         [&] {
             return DjiPayloadCamera_GetCameraOpticalZoomSpecOfPayload(DJI_MOUNT_POSITION_PAYLOAD_PORT_2,
                                                                       &spec);
         },
         DJI_RC_SUCCESS},
        {"focal length",
         [&] {
             return DjiPayloadCamera_GetCameraHybridZoomFocalLengthOfPayload(
                 DJI_MOUNT_POSITION_PAYLOAD_PORT_2, &focal);
         },
         DJI_RC_SUCCESS},
        {"no zoom data",
         [&] {
             // Port 3 exists but has no zoom data, so the answer is "not supported" rather than
             // the invalid parameter given for ports that cannot hold a payload.
             return DjiPayloadCamera_GetCameraOpticalZoomSpecOfPayload(DJI_MOUNT_POSITION_PAYLOAD_PORT_3,
                                                                       &spec);
         },
         DJI_RC_NONSUPPORT},
        {"no focal length",
         [&] {
             return DjiPayloadCamera_GetCameraHybridZoomFocalLengthOfPayload(
                 DJI_MOUNT_POSITION_PAYLOAD_PORT_3, &focal);
         },
         DJI_RC_NONSUPPORT},

        {"task index before positioning", [] { return DjiPositioning_SetTaskIndex(0); },
         DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"aircraft time before time sync", [&] { return DjiTimeSync_TransferToAircraftTime(0, &t); },
         DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"positioning", [] { return DjiPositioning_Init(); }, DJI_RC_SUCCESS},
        {"task index", [] { return DjiPositioning_SetTaskIndex(0); }, DJI_RC_SUCCESS},
        {"no events", [&] { return DjiPositioning_GetPositionInformationSync(0, events, positions); },
         DJI_RC_INVALID_PARAMETER},
        {"three events", [&] { return DjiPositioning_GetPositionInformationSync(3, events, positions); },
         DJI_RC_INVALID_PARAMETER},
        {"no position record", [&] { return DjiPositioning_GetPositionInformationSync(1, events, nullptr); },
         DJI_RC_INVALID_PARAMETER},
        {"no aircraft time record", [] { return DjiTimeSync_TransferToAircraftTime(0, nullptr); },
         DJI_RC_INVALID_PARAMETER},
        {"callback before time sync", [] { return DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(ppsAt); },
         DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"time sync", [] { return DjiTimeSync_Init(); }, DJI_RC_SUCCESS},
        {"no callback", [] { return DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(nullptr); },
         DJI_RC_INVALID_PARAMETER},
    };
    // The case name is streamed into each failure so a broken step can be told apart.
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    // Each value comes from the config lambda above: Z30 on port 2 with zoom 300/100/10 and hybrid
    // focal length 480.
    EXPECT_EQ(type, DJI_CAMERA_TYPE_Z30);
    EXPECT_EQ(spec.maxFocalLength, 300);
    EXPECT_EQ(spec.minFocalLength, 100);
    EXPECT_EQ(spec.focalLengthStep, 10);
    EXPECT_EQ(focal, 480);
    ASSERT_TRUE(psdksim::gimbalHandlers());

    // The pilot swaps and removes payloads while flying.
    EXPECT_EQ(action("payload 3 99"), "ok");
    // A type the pilot sets takes effect for the app at once, even a number such as 99 that the
    // expectation names by value only.
    EXPECT_EQ(DjiPayloadCamera_GetCameraTypeOfPayload(DJI_MOUNT_POSITION_PAYLOAD_PORT_3, &type),
              DJI_RC_SUCCESS);
    EXPECT_EQ(type, 99);
    // "none" removes the payload, and the port then answers "not supported" like one never
    // configured.
    EXPECT_EQ(action("payload 3 none"), "ok");
    EXPECT_EQ(DjiPayloadCamera_GetCameraTypeOfPayload(DJI_MOUNT_POSITION_PAYLOAD_PORT_3, &type),
              DJI_RC_NONSUPPORT);
    // A port outside 1-3, a missing type, a type of 256 and a type given as a name are each
    // refused with a line starting "error ".
    for (const char *bad : {"payload 4 20", "payload 2", "payload 2 256", "payload 2 z30"})
        EXPECT_EQ(action(bad).substr(0, 6), "error ") << bad;

    // De-initialising drops the registered handlers, so a later pilot gimbal action fails with a
    // message rather than calling into them.
    EXPECT_EQ(DjiGimbal_DeInit(), DJI_RC_SUCCESS);
    EXPECT_FALSE(psdksim::gimbalHandlers());
    EXPECT_EQ(action("gimbal_calibrate"), "error no gimbal handlers registered");
}

// psdksim::reset reloads the config from the settings file under the scoped root; JSON keys are
// mount positions, and a bad key becomes a finding while the other ports still load.
TEST(PsdkSimServices, PayloadsFromTheSettingsFile) {
    zeltest::ScopedRoot root;
    zeltest::writeFile(
        root.path() + "/sim/psdk.json",
        R"({"payloads": {"2": {"cameraType": 43, "opticalZoom": {"max": 200, "min": 50, "step": 5},)"
        R"("hybridFocalLength": 900}, "3": {"cameraType": 99}, "4": {"cameraType": 20}}})");
    psdksim::reset();
    const psdksim::Config &c = psdksim::config();
    // Port 1 is absent from the file and reads back as camera type -1.
    EXPECT_EQ(c.payloads[1].cameraType, -1);
    // The numeric type 43 in the file comes back as DJI_CAMERA_TYPE_H20T.
    EXPECT_EQ(c.payloads[2].cameraType, DJI_CAMERA_TYPE_H20T);
    ASSERT_TRUE(c.payloads[2].opticalZoom);
    EXPECT_EQ(c.payloads[2].opticalZoom->maxFocalLength, 200);
    EXPECT_EQ(c.payloads[2].opticalZoom->minFocalLength, 50);
    EXPECT_EQ(c.payloads[2].opticalZoom->focalLengthStep, 5);
    EXPECT_EQ(c.payloads[2].hybridFocalLength, 900);
    EXPECT_EQ(c.payloads[3].cameraType, 99);
    EXPECT_FALSE(c.payloads[3].opticalZoom);
    EXPECT_FALSE(c.payloads[3].hybridFocalLength);
    ASSERT_EQ(psdksim::findings().size(), 1u);
    EXPECT_NE(psdksim::findings()[0].detail.find("\"4\" must be a mount position 1-3"), std::string::npos);
    // Reset once more while the scoped root still exists, so the config loaded from this file is
    // replaced before the next test runs.
    psdksim::reset();
}

// On an XPort the XPort is the gimbal.
TEST(PsdkSimServices, NoGimbalServiceOnAnXPort) {
    psdktest::Aircraft aircraft;
    ASSERT_EQ(aircraft.startQuiet(), 0);
    // The XPort already fills the gimbal role, so init is refused outright, and registration then
    // fails because the service never initialised.
    EXPECT_EQ(DjiGimbal_Init(), DJI_RC_NONSUPPORT);
    T_DjiGimbalCommonHandler handlers = recordingHandlers();
    EXPECT_EQ(DjiGimbal_RegCommonHandler(&handlers), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
}

TEST(PsdkSimServices, PilotCallsAndAppReadsTheGimbalHandlers) {
    psdktest::Aircraft aircraft([](psdksim::Config &c) {
        c.adapterType = DJI_SDK_ADAPTER_TYPE_NONE;
        c.timeScale = 2;
    });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    T_DjiGimbalCommonHandler handlers = recordingHandlers();
    ASSERT_EQ(DjiGimbal_Init(), DJI_RC_SUCCESS);
    ASSERT_EQ(DjiGimbal_RegCommonHandler(&handlers), DJI_RC_SUCCESS);

    // The fields are mode, pitch, roll, yaw and action time, then flag letters: "ry" marks roll
    // and yaw invalid, so only pitch -300 counts over 100 (1 s).
    EXPECT_EQ(action("gimbal_rotate 1 -300 0 0 100 ry"), "ok");
    {
        std::lock_guard<std::mutex> lk(g_rec.m);
        EXPECT_EQ(g_rec.mode, DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE);
        EXPECT_EQ(g_rec.value.pitch, -300);
        EXPECT_EQ(g_rec.property.actionTime, 100u);
        EXPECT_FALSE(g_rec.property.rotationValueInvalidFlag.pitch);
        EXPECT_TRUE(g_rec.property.rotationValueInvalidFlag.roll);
        EXPECT_TRUE(g_rec.property.rotationValueInvalidFlag.yaw);
    }
    // Values the app would not send reach the handlers as they are: the longest action time, mode 7.
    // A time the interface cannot carry is the pilot's mistake.
    EXPECT_EQ(action("gimbal_rotate 7 0 0 0 70000"), "error gimbal_rotate time is 0-65535 (0.01 s)");
    // 65535 is the largest time accepted, while 70000 was refused before any handler ran; with no
    // flag letters, roll stays valid.
    EXPECT_EQ(action("gimbal_rotate 7 0 0 0 65535"), "ok");
    {
        std::lock_guard<std::mutex> lk(g_rec.m);
        EXPECT_EQ(g_rec.mode, 7);
        EXPECT_EQ(g_rec.property.actionTime, 65535u);
        EXPECT_FALSE(g_rec.property.rotationValueInvalidFlag.roll);
    }
    // Each line answers "ok" even when its handler fails, as "gimbal_reset 4" does here.
    for (const char *line :
         {"gimbal_reset 4", "gimbal_calibrate", "gimbal_mode 1", "gimbal_fine_tune -10 0 5",
          "gimbal_smooth 1 30", "gimbal_max_speed 2 80", "gimbal_extension 1", "gimbal_restore"})
        EXPECT_EQ(action(line), "ok") << line;
    // Exactly two Rotate entries, because the 70000 line never reached the handler; the remaining
    // entries follow the loop's order.
    EXPECT_EQ(calls(), (std::vector<std::string>{"Rotate", "Rotate", "Reset 4", "StartCalibrate", "Mode 1",
                                                 "FineTune -10 0 5", "Smooth 1 30", "MaxSpeed 2 80",
                                                 "Extension 1", "Restore"}));
    ASSERT_FALSE(psdksim::journal("GimbalReset").empty());
    EXPECT_EQ(psdksim::journal("GimbalReset").back().result, DJI_RC_INVALID_PARAMETER);
    // Refused in turn: no time, a negative time, an unknown flag letter, a factor of 256, an
    // extension value other than 0 or 1, and an unknown command.
    for (const char *bad :
         {"gimbal_rotate 1 -300 0 0", "gimbal_rotate 1 0 0 0 -1", "gimbal_rotate 1 0 0 0 10 x",
          "gimbal_smooth 0 256", "gimbal_extension 2", "gimbal_spin"})
        EXPECT_EQ(action(bad).substr(0, 6), "error ") << bad;

    // The app reads the attitude at 10 Hz and the rest at 1 Hz of simulated time: once in each slot.
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::gimbalPolls("GetJointAngle").size() >= 3; }));
    // Integer division puts each poll in a 100 ms slot of simulated time, e.g. 1234567 and 1299999
    // both fall in slot 12 and would fail as two polls in one slot.
    std::vector<psdksim::GimbalPoll> attitude = psdksim::gimbalPolls("GetAttitudeInformation");
    std::vector<psdksim::GimbalPoll> joint = psdksim::gimbalPolls("GetJointAngle");
    for (size_t i = 1; i < attitude.size(); ++i)
        EXPECT_GT(attitude[i].simUs / 100000, attitude[i - 1].simUs / 100000);
    for (size_t i = 1; i < joint.size(); ++i)
        EXPECT_GT(joint[i].simUs / 1000000, joint[i - 1].simUs / 1000000);
    // At 10 Hz against 1 Hz there are about ten attitude polls per joint-angle interval; five per
    // interval leaves room for timing slack.
    EXPECT_GE(attitude.size(), 5 * (joint.size() - 1));
    EXPECT_EQ(attitude.back().attitude.attitude.pitch, -450);
    EXPECT_EQ(psdksim::gimbalPolls("GetSystemState").back().systemState.gimbalMode,
              DJI_GIMBAL_MODE_YAW_FOLLOW);
    EXPECT_EQ(psdksim::gimbalPolls("GetRotationSpeed").back().angles.pitch, -301);
    EXPECT_TRUE(psdksim::gimbalPolls("GetCalibrationState").back().calibration.calibratingFlag);
    // The app's own log of what each getter returned, with the raw handler values.
    std::string view = zeltest::readFile(aircraft.out("app_view.jsonl"));
    EXPECT_NE(view.find(R"("service":"gimbal","getter":"GetAttitudeInformation","result":0,"pitch":-450)"),
              std::string::npos)
        << view.substr(0, 200);
}

// The aircraft's time is the flight's UTC start (2024-01-05 23:59:50) plus the simulated time of a
// local time; an event's position is the flight profile's there, and none before the flight.
TEST(PsdkSimServices, AircraftTimeAndEventPositionsFollowTheFlight) {
    // Simulated time runs ten times faster than wall time, so the 12 s wait below passes quickly.
    psdktest::Aircraft aircraft([](psdksim::Config &c) { c.timeScale = 10; });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiPositioning_Init(), DJI_RC_SUCCESS);
    // More than 12 s of flight puts aircraft time past midnight, with the flight starting at
    // 23:59:50.
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::simTimeUs() > 12000000; }));

    uint64_t sim = psdksim::simTimeUs();
    // Read right after the simulated time, so both stand for nearly the same instant; the 0.05 s
    // tolerance below covers the gap.
    uint64_t local = localNowUs();
    T_DjiTimeSyncAircraftTime now{};
    ASSERT_EQ(DjiTimeSync_TransferToAircraftTime(local, &now), DJI_RC_SUCCESS);
    // Past midnight: 12 s after 23:59:50 is 00:00:02 of the next day.
    EXPECT_EQ(now.year * 10000 + now.month * 100 + now.day, 20240106);
    // Seconds since midnight of the 6th: sim 12.3 s gives 23:59:50 + 12.3 s = 00:00:02.3, i.e.
    // 12.3 - 10 = 2.3.
    double secondsOfDay = now.hour * 3600 + now.minute * 60 + now.second + now.microsecond / 1e6;
    EXPECT_NEAR(secondsOfDay, sim / 1e6 - 10, 0.05);

    // 10 s earlier in local time is 10 s earlier in aircraft time.
    T_DjiTimeSyncAircraftTime earlier{};
    // Ten seconds earlier falls about 2 s into the flight, still before midnight on the 5th, so
    // its seconds plus 10 equal a full day plus those of now.
    ASSERT_EQ(DjiTimeSync_TransferToAircraftTime(local - 10000000, &earlier), DJI_RC_SUCCESS);
    EXPECT_EQ(earlier.day, 5);
    EXPECT_EQ(earlier.hour * 3600 + earlier.minute * 60 + earlier.second + 10,
              24 * 3600 + now.hour * 3600 + now.minute * 60 + now.second);
    EXPECT_EQ(earlier.microsecond, now.microsecond);

    // Event set 3, points 0 and 1: point 0 near 2 s of flight is before the climb starts at 5 s,
    // so the height difference is 3 m/s times (sim - 5), e.g. 22.2 m at 12.4 s.
    T_DjiPositioningEventInfo events[2] = {{3, 0, earlier}, {3, 1, now}};
    T_DjiPositioningPositionInfo positions[2] = {};
    ASSERT_EQ(DjiPositioning_GetPositionInformationSync(2, events, positions), DJI_RC_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        double t = (sim - (i == 0 ? 10000000.0 : 0.0)) / 1e6;
        // The profile's raw fused-position bytes at time t, copied into the struct to get the
        // expected latitude (in radians) and altitude.
        std::vector<uint8_t> fused = psdksim::profileValue(DJI_FC_SUBSCRIPTION_TOPIC_POSITION_FUSED, t);
        T_DjiFcSubscriptionPositionFused expected{};
        memcpy(&expected, fused.data(), sizeof expected);
        const T_DjiPositioningPositionInfo &p = positions[i];
        EXPECT_EQ(p.eventInfo.eventSetIndex, 3);
        EXPECT_EQ(p.eventInfo.targetPointIndex, i);
        EXPECT_NEAR(p.targetPointPosition.latitude, expected.latitude * 180 / kPi, 1e-6);
        EXPECT_NEAR(p.targetPointPosition.longitude, 120.0, 1e-9);
        EXPECT_NEAR(p.targetPointPosition.height, expected.altitude, 0.2);
        EXPECT_EQ(p.positionSolutionProperty, DJI_POSITIONING_SOLUTION_PROPERTY_FIXED);
    }
    // The climb (3 m/s from 5 s) tells the two times apart.
    EXPECT_NEAR(positions[1].targetPointPosition.height - positions[0].targetPointPosition.height,
                3 * (sim / 1e6 - 5), 0.5);

    // One second before the flight's start, so there is no profile position to give and the call
    // is out of range.
    T_DjiPositioningEventInfo beforeFlight = {4, 0, {2024, 1, 5, 23, 59, 49, 0}};
    EXPECT_EQ(DjiPositioning_GetPositionInformationSync(1, &beforeFlight, positions), DJI_RC_OUT_OF_RANGE);
}

// The aircraft asks the payload for its newest PPS edge once a simulated second; "not yet" is no
// fault.
TEST(PsdkSimServices, NewestPpsAskedOnceASecond) {
    psdktest::Aircraft aircraft([](psdksim::Config &c) { c.timeScale = 10; });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiTimeSync_Init(), DJI_RC_SUCCESS);
    ASSERT_EQ(DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(ppsNotYet), DJI_RC_SUCCESS);
    // At least two busy answers are seen before the callback is swapped, so "not yet" demonstrably
    // does not stop the polling.
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::callCount("PpsCallback") >= 2; }));
    // Registering again replaces the callback, and the next call returns success.
    ASSERT_EQ(DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(ppsAt), DJI_RC_SUCCESS);
    ASSERT_TRUE(zeltest::waitFor([] {
        std::vector<psdksim::JournalEntry> j = psdksim::journal("PpsCallback");
        return !j.empty() && j.back().result == 0;
    }));
    std::vector<psdksim::JournalEntry> calls = psdksim::journal("PpsCallback");
    EXPECT_EQ(calls.front().result, DJI_RC_BUSY);
    EXPECT_NE(calls.back().args.find("\"localTimeUs\":123000"), std::string::npos);
    // Each call falls in a later whole simulated second than the one before, which is the
    // once-a-second rule.
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GT(calls[i].simUs / 1000000, calls[i - 1].simUs / 1000000) << "one call a second";
}

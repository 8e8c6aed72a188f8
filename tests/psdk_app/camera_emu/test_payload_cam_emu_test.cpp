// Camera emulation on the simulated aircraft (M300 RTK, payload port 1), driven by the pilot's
// actions and read through the app's polls: shots, storage, zoom, interval shooting, the XPort
// command a shot posts, and the live-video sender's pieces. The service's task runs for the rest of
// the process, so this file is one flight and its tests run in order: first without an XPort, then
// with one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../psdk_fixture.h"
#include "camera_emu/test_payload_cam_emu_base.h"
#include "camera_emu/test_payload_cam_emu_media.h"
#include "status_monitor/status_monitor.h"
#include "util/zel_clock.h"
#include "xport/test_payload_xport.h"

namespace {

using psdksim::action;

constexpr double kScale = 5;

void setStorage(uint32_t total, uint32_t free) {
    pthread_mutex_lock(&devStatus.lock);
    cameraStorageStatus = {total, free, 1, 1, 1};
    pthread_mutex_unlock(&devStatus.lock);
}

bool logged(const std::string &text) {
    for (const psdksim::LogLine &l : psdksim::logLines())
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

int countLogged(const std::string &text) {
    int n = 0;
    for (const psdksim::LogLine &l : psdksim::logLines()) n += l.text.find(text) != std::string::npos;
    return n;
}

// The integer member key of the app's latest view of a getter, or -1.
long viewed(const char *getter, const std::string &key) {
    std::optional<std::string> v = psdksim::appView(getter);
    if (!v) return -1;
    std::string k = "\"" + key + "\":";
    size_t at = v->find(k);
    if (at == std::string::npos) return -1;
    std::string rest = v->substr(at + k.size());
    if (rest.rfind("true", 0) == 0) return 1;
    if (rest.rfind("false", 0) == 0) return 0;
    return std::stol(rest);
}

// The app's view of one getter after a simulated time.
std::vector<std::string> viewsSince(const char *getter, uint64_t simUs) {
    std::vector<std::string> out;
    for (const psdksim::AppViewEntry &e : psdksim::appViewHistory(getter))
        if (e.simUs >= simUs) out.push_back(e.values);
    return out;
}

bool waitSim(uint64_t simUs) {
    return zeltest::waitFor([&] { return psdksim::simTimeUs() >= simUs; });
}

class CameraEmu : public testing::Test {
protected:
    static void SetUpTestSuite() {
        aircraft = new psdktest::Aircraft([](psdksim::Config &c) { c.timeScale = kScale; });
        aircraft->leaveRunning();
        setStorage(1000, 800);
        // No XPort yet, and no data channel or subscriptions to start tasks.
        ASSERT_EQ(action("fail DjiXPort_Init 255 next 1"), "ok");
        ASSERT_EQ(action("fail DjiLowSpeedDataChannel_Init 255 next 1"), "ok");
        ASSERT_EQ(action("fail DjiFcSubscription_Init 255 next 1"), "ok");
        ASSERT_EQ(psdkInit(), 0);
    }
    static void TearDownTestSuite() { delete aircraft; }
    static inline psdktest::Aircraft *aircraft = nullptr;
};

}  // namespace

TEST_F(CameraEmu, StartUpRegistersTheHandlersAndTheStreamTypeOfTheAircraft) {
    psdksim::CameraRegistration r = psdksim::cameraRegistration();
    EXPECT_TRUE(r.inited && r.common && r.metering && r.digitalZoom && r.opticalZoom && r.tapZoom);
    EXPECT_EQ(r.videoStreamType, DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT) << "an M300 RTK";
    EXPECT_TRUE(DjiTest_CameraIsInited());
    E_DjiCameraVideoStreamType type = DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT;
    EXPECT_EQ(DjiTest_CameraGetVideoStreamType(&type), DJI_RC_SUCCESS);
    EXPECT_EQ(type, DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT);
    EXPECT_TRUE(logged("Get video stream remote address: 127.0.0.1, port: 0"));
    ASSERT_TRUE(zeltest::waitFor([] { return viewed("GetSDCardState", "isVerified") == 1; }));
    EXPECT_EQ(viewed("GetSDCardState", "totalSpaceInMB"), 1000);
    EXPECT_EQ(viewed("GetSDCardState", "availableCaptureCount"), 200);
    EXPECT_EQ(viewed("GetSDCardState", "availableRecordingTimeInSeconds"), 400);
}

// On the stepped clock: the app polls the shooting state at 5 Hz and a shot lasts 52 cycles of the
// camera task, so on a scaled real-time clock a host that stalls the app's poll for a tenth of a second
// misses the shot. Each step (two of the task's periods) comes once every thread has finished its pass.
TEST_F(CameraEmu, AShotWithoutAnXPortReturnsToIdleOnce) {
    constexpr uint64_t kStepUs = 20000;
    zeltest::SteppedClock stepped;
    isSaveJpegFlag = 0;
    uint64_t t0 = psdksim::simTimeUs();
    ASSERT_EQ(action("shutter"), "ok");
    ASSERT_TRUE(zeltest::stepClockUntil([] { return viewed("GetSystemState", "shootingState") == 1; }, kStepUs));
    ASSERT_TRUE(zeltest::stepClockUntil([] { return viewed("GetSystemState", "shootingState") == 0; }, kStepUs));
    // Nothing closes the shot from outside: it must not come back every 52 cycles.
    uint64_t idle = psdksim::simTimeUs();
    ASSERT_TRUE(zeltest::stepClockUntil([&] { return psdksim::simTimeUs() >= idle + 2000000; }, kStepUs));
    std::vector<std::string> states = viewsSince("GetSystemState", idle);
    ASSERT_GE(states.size(), 3u);
    for (const std::string &state : states) EXPECT_NE(state.find("\"shootingState\":0"), std::string::npos);
    EXPECT_GE(idle - t0, 500000u);
    EXPECT_EQ(getSaveFpvJpegFlag(), 0) << "nothing takes the shot without an XPort";
}

TEST_F(CameraEmu, RecordingAndModeAnswers) {
    EXPECT_EQ(action("record_start"), "ok");
    EXPECT_EQ(action("record_stop"), "error handler returned 228") << "the emulated camera never records";
    EXPECT_EQ(action("tap_zoom_at 0.5 0.5"), "error handler returned 236");
    EXPECT_TRUE(logged("tap zoom is not enabled."));
    EXPECT_EQ(action("camera_mode 1"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return viewed("GetMode", "mode") == 1; }));
    // While lines are being recorded the mode stays, and a shot in a sweeping XPort mode is ignored.
    startSaveImage(1);
    xportMode = 2;
    EXPECT_EQ(action("camera_mode 0"), "ok");
    uint64_t t0 = psdksim::simTimeUs();
    EXPECT_EQ(action("shutter"), "ok");
    ASSERT_TRUE(waitSim(t0 + 1200000));
    EXPECT_EQ(viewed("GetMode", "mode"), 1);
    for (const std::string &s : viewsSince("GetSystemState", t0))
        EXPECT_NE(s.find("\"shootingState\":0"), std::string::npos) << s;
    startSaveImage(0);
    xportMode = 0;
    EXPECT_EQ(action("camera_mode 0"), "ok");
}

TEST_F(CameraEmu, TheCardReadsFullAt100MBAndAFormatStartsTheNumbersAgain) {
    setStorage(1000, 100);
    {
        zeltest::CaptureStdout out;
        ASSERT_EQ(action("shutter"), "ok");
        ASSERT_TRUE(
            zeltest::waitFor([&] { return out.text().find("sd card is full\n") != std::string::npos; }));
    }
    ASSERT_TRUE(zeltest::waitFor([] { return viewed("GetSDCardState", "isFull") == 1; }));
    // The shot's 4 MB off a card with 2 MB left wraps below zero: 0 left.
    setStorage(1000, 2);
    ASSERT_EQ(action("shutter"), "ok");
    uint64_t shot = psdksim::simTimeUs();
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::callCount("StartShootPhoto") >= 3; }));
    // The shot is over before the format, or its 4 MB would come off the formatted card. Every read of
    // the state after the first one since the shutter began after it.
    ASSERT_TRUE(zeltest::waitFor([&] {
        std::vector<std::string> states = viewsSince("GetSystemState", shot);
        return states.size() >= 2 && states.back().find("\"shootingState\":0") != std::string::npos;
    }));

    datIndex = 7;
    storageCheckFlag = 0;
    setStorage(1000, 900);
    ASSERT_EQ(action("format_sd"), "ok");
    EXPECT_EQ(datIndex, 1);
    EXPECT_EQ(storageCheckFlag, 1);
    EXPECT_EQ(jpgCaptureNum.load(), 1u);
    pthread_mutex_lock(&fpvJpegLibLock);
    EXPECT_STREQ(jpgPicPath, "/mnt/cf_card/IMG_SET_000");
    pthread_mutex_unlock(&fpvJpegLibLock);
    ASSERT_TRUE(zeltest::waitFor([] { return viewed("GetSDCardState", "isFull") == 0; }));
    EXPECT_EQ(viewed("GetSDCardState", "remainSpaceInMB"), 900);
}

TEST_F(CameraEmu, ContinuousZoomStepsBySpeedAndStaysWithin100To200) {
    EXPECT_EQ(action("optical_focal 170"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return viewed("GetOpticalZoomFocalLength", "focalLength") == 100; }));
    uint64_t t0 = psdksim::simTimeUs();
    // Speed 72: 5 per 100 ms, 50 a second, up to the upper end, where it stays for a further second.
    ASSERT_EQ(action("zoom_start 1 72"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return viewed("GetOpticalZoomFocalLength", "focalLength") == 200; },
                                 std::chrono::seconds(30)));
    ASSERT_TRUE(waitSim(psdksim::simTimeUs() + 1000000));
    ASSERT_EQ(action("zoom_stop"), "ok");
    std::vector<long> in;
    for (const std::string &v : viewsSince("GetOpticalZoomFocalLength", t0))
        in.push_back(std::stol(v.substr(v.find("\"focalLength\":") + 14)));
    ASSERT_GE(in.size(), 3u);
    for (size_t i = 1; i < in.size(); ++i) {
        EXPECT_EQ(in[i] % 5, 0) << in[i];
        EXPECT_GE(in[i], in[i - 1]);
        EXPECT_LE(in[i] - in[i - 1], 100) << "about 50 a second";
    }
    EXPECT_EQ(in.back(), 200);
    // Speed 78: 35 per 100 ms, out to the lower end.
    ASSERT_EQ(action("zoom_start 0 78"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return viewed("GetOpticalZoomFocalLength", "focalLength") == 100; }));
    ASSERT_EQ(action("zoom_stop"), "ok");
    EXPECT_EQ(action("digital_zoom 2.5"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] {
        std::optional<std::string> v = psdksim::appView("GetDigitalZoomFactor");
        return v && v->find("\"factor\":2.5") != std::string::npos;
    }));
}

TEST_F(CameraEmu, IntervalShootingTakesItsCountOrGoesOnForEver) {
    ASSERT_EQ(action("shoot_mode 6"), "ok");
    ASSERT_EQ(action("interval 3 1"), "ok");
    ASSERT_EQ(action("shutter"), "ok");
    ASSERT_TRUE(
        zeltest::waitFor([] { return logged("interval taking photograph count:3 interval_time:1s"); }));
    EXPECT_TRUE(logged("interval taking photograph count:1 interval_time:1s"));
    EXPECT_TRUE(logged("interval taking photograph count:2 interval_time:1s"));
    uint64_t t0 = psdksim::simTimeUs();
    ASSERT_TRUE(waitSim(t0 + 2500000));
    EXPECT_FALSE(logged("count:4"));
    EXPECT_NE(psdksim::appView("GetSystemState")->find("\"shootingState\":0"), std::string::npos);

    // A second press with the same settings shoots the set count again, not a count run down to 0.
    ASSERT_EQ(action("shutter"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] {
        return countLogged("interval taking photograph count:3 interval_time:1s") == 2 || logged("count:4");
    }));
    EXPECT_EQ(countLogged("interval taking photograph count:1 interval_time:1s"), 2);
    t0 = psdksim::simTimeUs();
    ASSERT_TRUE(waitSim(t0 + 2500000));
    EXPECT_FALSE(logged("count:4"));
    EXPECT_NE(psdksim::appView("GetSystemState")->find("\"shootingState\":0"), std::string::npos);

    ASSERT_EQ(action("interval 255 1"), "ok");
    ASSERT_EQ(action("shutter"), "ok");
    ASSERT_TRUE(zeltest::waitFor(
        [] { return countLogged("interval taking photograph always, interval_time:1s") >= 4; }));
    // Stopped about 40 of its 52 cycles into that shot: the next test's shot still lasts 52 cycles.
    ASSERT_TRUE(waitSim(psdksim::simTimeUs() + 400000));
    ASSERT_EQ(action("stop_shoot"), "ok");
    ASSERT_EQ(action("shoot_mode 1"), "ok");
}

TEST_F(CameraEmu, LiveVideoGoesInPiecesWithTheDelimiterAfterLongFrames) {
    auto pieces = [](size_t from) {
        std::vector<psdksim::VideoPiece> all = psdksim::liveView().pieces;
        std::vector<uint32_t> out;
        for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].length);
        return out;
    };
    // The encoder's buffer: the frame, then bytes that are not the sender's to touch.
    std::vector<uint8_t> buffer(140100, 0xAB);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
    // Each frame begins with a slice behind its start code.
    const uint8_t slice[] = {0, 0, 0, 1, 0x65};
    std::copy(std::begin(slice), std::end(slice), buffer.begin());
    std::vector<uint8_t> original = buffer;

    size_t n = psdksim::liveView().pieces.size();
    PsdkPayloadCamera_SendVideoFrame(buffer.data(), 70000);
    EXPECT_EQ(pieces(n), (std::vector<uint32_t>{65000, 5006}));
    EXPECT_EQ(psdksim::liveView().pieces[n].frame, psdksim::liveView().pieces[n + 1].frame) << "one frame";
    auto split = psdksim::bandwidthSplit();
    ASSERT_TRUE(split);
    EXPECT_EQ(split->videoStream, 80) << "the first frame sets the 10/80/10 split";
    std::vector<uint8_t> bytes = psdksim::liveView().bytes;
    std::vector<uint8_t> tail(bytes.end() - 6, bytes.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 1, 9, 0x10}));
    EXPECT_TRUE(std::equal(bytes.end() - 70006, bytes.end() - 6, original.begin()));

    struct Case {
        uint32_t len;
        std::vector<uint32_t> pieces;
    };
    const Case cases[] = {{40, {40}}, {41, {47}}, {64997, {65000, 3}}, {130000, {65000, 65000, 6}}};
    for (const Case &c : cases) {
        n = psdksim::liveView().pieces.size();
        PsdkPayloadCamera_SendVideoFrame(buffer.data(), c.len);
        EXPECT_EQ(pieces(n), c.pieces) << c.len;
        bytes = psdksim::liveView().bytes;
        std::vector<uint8_t> expected(original.begin(), original.begin() + c.len);
        if (c.len > 40) expected.insert(expected.end(), {0, 0, 0, 1, 9, 0x10});
        EXPECT_TRUE(
            std::equal(bytes.end() - static_cast<long>(expected.size()), bytes.end(), expected.begin()))
            << c.len;
    }
    EXPECT_EQ(buffer, original) << "the caller's buffer is only read";

    // A refused piece drops the rest of its frame.
    ASSERT_EQ(action("fail DjiPayloadCamera_SendVideoStream 255 next 1"), "ok");
    n = psdksim::liveView().pieces.size();
    zeltest::CaptureStdout out;
    PsdkPayloadCamera_SendVideoFrame(buffer.data(), 140000);
    EXPECT_EQ(pieces(n), (std::vector<uint32_t>{65000}));
    EXPECT_NE(out.text().find("send video stream error: 0x000000FF. 0 65000\n"), std::string::npos);
    for (const psdksim::Finding &f : psdksim::findings()) ADD_FAILURE() << f.check << ": " << f.detail;
}

TEST_F(CameraEmu, WithAnXPortAShotPostsItsCommandAfter52CyclesAndNeverWhileMoving) {
    // The shot's 10 ms cycles are measured in simulated time: at a lower speed a busy host's delays
    // between them weigh less.
    ASSERT_EQ(zelSetTimeScale(2), 0);
    ASSERT_EQ(DjiTest_XPortStartService(), DJI_RC_SUCCESS);
    // The camera task posts from now on: the box must not wait for the task that reads it.
    ASSERT_GE(checkMsgBoxReady(&threadXportMsgSwitchBoxHandle), 0);
    // Command 4 (XPort mode 0): a line into a one-line cube and a snapshot, then the shot is over.
    isSaveJpegFlag = 0;
    setPreviewCaptureFlag(0);
    uint64_t t0 = psdksim::simTimeUs();
    ASSERT_EQ(action("shutter"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return getSaveFpvJpegFlag() == 1; }));
    uint64_t t1 = psdksim::simTimeUs();
    EXPECT_GE(t1 - t0, 500000u);
    EXPECT_LE(t1 - t0, 1500000u);
    EXPECT_EQ(getPreviewCaptureFlag(), 1);
    EXPECT_TRUE(isManulTakePhoto);
    EXPECT_TRUE(isSaveFlag);
    ASSERT_TRUE(zeltest::waitFor([] { return viewed("GetSystemState", "shootingState") == 0; }));

    isMoving = true;
    isSaveJpegFlag = 0;
    t0 = psdksim::simTimeUs();
    ASSERT_EQ(action("shutter"), "ok");
    ASSERT_TRUE(waitSim(t0 + 2000000));
    EXPECT_EQ(getSaveFpvJpegFlag(), 0) << "nothing is posted while the XPort moves";
    EXPECT_EQ(viewed("GetSystemState", "shootingState"), 1) << "the shot waits for the XPort";
    uint64_t released = psdksim::simTimeUs();
    isMoving = false;
    ASSERT_TRUE(zeltest::waitFor([] { return getSaveFpvJpegFlag() == 1; }));
    EXPECT_LE(psdksim::simTimeUs() - released, 1500000u);
    zelSetTimeScale(kScale);
}

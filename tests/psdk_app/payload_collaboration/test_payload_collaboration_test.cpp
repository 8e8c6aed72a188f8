// Payload collaboration on a simulated aircraft: once a second the camera (on port 1) asks about the
// payloads on ports 2 and 3, takes the zoom data of the camera types it knows, and logs what it does
// not know or cannot get. Its task runs for good, so the file is one process and one flight.
#include "payload_collaboration/test_payload_collaboration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../psdk_fixture.h"

namespace {

using psdksim::action;
using psdktest::logCount;

// Calls of op about a position.
size_t asked(const char *op, int position) {
    size_t n = 0;
    std::string arg = "\"position\":" + std::to_string(position);
    for (const psdksim::JournalEntry &e : psdksim::journal(op)) n += e.args.find(arg) != std::string::npos;
    return n;
}

// Waits for the passes of the task to come round twice, so that one whole pass saw the change.
void twoPasses() {
    size_t start = psdksim::callCount("DjiAircraftInfo_GetBaseInfo");
    ASSERT_TRUE(
        zeltest::waitFor([&] { return psdksim::callCount("DjiAircraftInfo_GetBaseInfo") >= start + 2; }));
}

constexpr const char *kType = "DjiPayloadCamera_GetCameraTypeOfPayload";
constexpr const char *kZoom = "DjiPayloadCamera_GetCameraOpticalZoomSpecOfPayload";
constexpr const char *kFocal = "DjiPayloadCamera_GetCameraHybridZoomFocalLengthOfPayload";

}  // namespace

TEST(PayloadCollaboration, AsksAboutTheOtherPayloadsEverySecond) {
    psdktest::Aircraft aircraft([](psdksim::Config &c) {
        c.timeScale = 10;
        c.payloads[2] = {DJI_CAMERA_TYPE_Z30, T_DjiCameraOpticalZoomSpec{300, 100, 10}, 480};
        c.payloads[3] = {99, std::nullopt, std::nullopt};
    });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiTest_PayloadCollaborationStartService(), DJI_RC_SUCCESS);
    twoPasses();

    // A Z30 on port 2: type, zoom and focal length; an unknown type 99 on port 3: logged, no zoom
    // queries; nothing about the camera's own port.
    EXPECT_GE(asked(kType, 2), 1u);
    EXPECT_GE(asked(kType, 3), 1u);
    EXPECT_EQ(asked(kType, 1), 0u);
    EXPECT_GE(asked(kZoom, 2), 1u);
    EXPECT_GE(asked(kFocal, 2), 1u);
    EXPECT_EQ(asked(kZoom, 3) + asked(kFocal, 3), 0u);
    EXPECT_GE(logCount("Not find payload parameters."), 1u);
    EXPECT_EQ(logCount("Optical zoom specification: max 300"), 0u) << "the answers are shown only on request";

    ASSERT_EQ(DjiTest_PayloadCollaborationDataShowTrigger(), DJI_RC_SUCCESS);
    EXPECT_TRUE(zeltest::waitFor([] {
        return logCount("Optical zoom specification: max 300, min 100, step 10.") >= 1 &&
               logCount("Hybrid zoom focal length: 480.") >= 1;
    }));
    ASSERT_EQ(DjiTest_PayloadCollaborationDataShowTrigger(), DJI_RC_SUCCESS);

    // An H20 without zoom data: both queries fail and are logged. An XTS has no zoom to ask about.
    ASSERT_EQ(action("payload 3 42"), "ok");
    EXPECT_TRUE(zeltest::waitFor([] {
        return logCount("Get optical zoom specification error.") >= 1 &&
               logCount("Get hybrid zoom focal length error.") >= 1;
    }));
    ASSERT_EQ(action("payload 3 41"), "ok");
    twoPasses();
    size_t zoomQueries = asked(kZoom, 3) + asked(kFocal, 3);
    size_t unknown = logCount("Not find payload parameters.");
    twoPasses();
    EXPECT_EQ(asked(kZoom, 3) + asked(kFocal, 3), zoomQueries);

    // Empty ports answer 224 and are passed over without an error line.
    ASSERT_EQ(action("payload 2 none"), "ok");
    ASSERT_EQ(action("payload 3 none"), "ok");
    twoPasses();
    size_t errors = 0;
    for (const psdksim::LogLine &l : psdksim::logLines())
        errors += l.level == DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR;
    twoPasses();
    size_t later = 0;
    for (const psdksim::LogLine &l : psdksim::logLines())
        later += l.level == DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR;
    EXPECT_EQ(later, errors);
    EXPECT_EQ(logCount("Not find payload parameters."), unknown);
    EXPECT_EQ(psdksim::journal(kType).back().result, DJI_RC_NONSUPPORT);

    // Without the aircraft's information the pass ends early.
    ASSERT_EQ(action("fail DjiAircraftInfo_GetBaseInfo 236 next 1"), "ok");
    EXPECT_TRUE(
        zeltest::waitFor([] { return logCount("get aircraft information error: 0x000000EC.") == 1; }));
}

// Time sync on a simulated aircraft: the newest PPS edge in the camera's clock, the handler pair
// behind the SDK's callback, the aircraft asking for the edge once a second, and the task showing the
// aircraft's time. The task runs for good, so the file is one process and one flight.
#include "time_sync/test_time_sync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../psdk_fixture.h"

namespace {

using psdksim::action;
using psdktest::logCount;

T_DjiReturnCode noInit() {
    return DJI_RC_SUCCESS;
}

}  // namespace

TEST(TimeSync, NewestPpsEdgeReachesTheAircraft) {
    psdktest::Aircraft aircraft([](psdksim::Config &c) { c.timeScale = 10; });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    // Before any handler or edge.
    uint64_t us = 0;
    EXPECT_EQ(DjiTest_TimeSyncGetNewestPpsTriggerLocalTimeUs(&us), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    T_DjiTestTimeSyncHandler noResponse = {nullptr, PsdkApp_GetNewestPpsTriggerLocalTimeUs};
    T_DjiTestTimeSyncHandler noNewest = {noInit, nullptr};
    EXPECT_EQ(DjiTest_TimeSyncRegHandler(&noResponse), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(DjiTest_TimeSyncRegHandler(&noNewest), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(logCount("reg time sync handler PpsSignalResponseInit error"), 1u);
    EXPECT_EQ(logCount("reg time sync handler GetNewestPpsTriggerLocalTimeUs error"), 1u);
    EXPECT_EQ(PsdkApp_GetNewestPpsTriggerLocalTimeUs(nullptr), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(logCount("Input pointer is null."), 1u);
    EXPECT_EQ(PsdkApp_GetNewestPpsTriggerLocalTimeUs(&us), DJI_RC_BUSY);
    EXPECT_EQ(logCount("PPS have not been triggered."), 1u);

    // Failures of the start-up's steps, each before the task exists.
    struct Case {
        const char *rule;
        T_DjiReturnCode rc;
        const char *line;
    };
    const Case failures[] = {
        {"fail DjiTimeSync_Init 236 next 1", DJI_RC_SYSTEM_ERROR, "time synchronization module init error."},
        {"fail DjiTimeSync_RegGetNewestPpsTriggerTimeCallback 227 next 1", DJI_RC_INVALID_PARAMETER,
         "register GetNewestPpsTriggerLocalTimeUsCallback error."},
    };
    for (const Case &c : failures) {
        SCOPED_TRACE(c.rule);
        ASSERT_EQ(action(c.rule), "ok");
        EXPECT_EQ(DjiTest_TimeSyncStartService(), c.rc);
        EXPECT_EQ(logCount(c.line), 1u);
    }
    // Before the task exists: its first reading of the aircraft's time comes later.
    const uint64_t taskStartUs = psdksim::simTimeUs();
    ASSERT_EQ(DjiTest_TimeSyncStartService(), DJI_RC_SUCCESS);

    // Until an edge comes the aircraft hears 258; then the edge's time in microseconds.
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::callCount("PpsCallback") >= 1; }));
    EXPECT_EQ(psdksim::journal("PpsCallback").front().result, DJI_RC_BUSY);
    rtkTimeOutCount = 3;
    PsdkApp_PpsirqHandler();
    EXPECT_EQ(rtkTimeOutCount, 255);
    EXPECT_EQ(rtkTimeOnline, 1);
    ASSERT_EQ(PsdkApp_GetNewestPpsTriggerLocalTimeUs(&us), DJI_RC_SUCCESS);
    EXPECT_EQ(us % 1000, 0u);
    uint32_t nowMs = 0;
    DjiPlatform_GetOsalHandler()->GetTimeMs(&nowMs);
    EXPECT_LE(us, uint64_t{nowMs} * 1000);
    EXPECT_GT(us, 0u);
    ASSERT_TRUE(
        zeltest::waitFor([] { return psdksim::journal("PpsCallback").back().result == DJI_RC_SUCCESS; }));
    EXPECT_NE(psdksim::journal("PpsCallback").back().args.find("\"localTimeUs\":" + std::to_string(us)),
              std::string::npos);

    // The task shows the aircraft's time, which is the flight's clock (2024-01-05 23:59:50 at 0).
    ASSERT_TRUE(zeltest::waitFor([] { return logCount("current aircraft time is ") >= 1; }));
    uint64_t readAfterUs = taskStartUs;
    for (const psdksim::JournalEntry &e : psdksim::journal("DjiLogger_UserLogOutput")) {
        size_t at = e.args.find("current aircraft time is ");
        if (at == std::string::npos) continue;
        int y, mo, d, hh, mm, ss;
        ASSERT_EQ(sscanf(e.args.c_str() + at, "current aircraft time is %d-%d-%d %d:%d:%d", &y, &mo, &d, &hh,
                         &mm, &ss),
                  6);
        int shown = (d - 5) * 86400 + hh * 3600 + mm * 60 + ss - (23 * 3600 + 59 * 60 + 50);
        EXPECT_EQ(y * 100 + mo, 202401);
        // Whole seconds, read before the line is logged and after the task's previous line (or its
        // start): the task late between the reading and the line leaves no bound below e.simUs.
        EXPECT_LE(shown, e.simUs / 1e6 + 1.0);
        EXPECT_GE(shown, readAfterUs / 1e6 - 2.0);
        readAfterUs = e.simUs;
    }
}

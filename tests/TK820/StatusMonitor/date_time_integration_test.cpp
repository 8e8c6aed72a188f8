// Setting the clock from the DLS GPS time through the command-server stand-in, which journals "date"
// and never runs it.
#include <gtest/gtest.h>

#include "Mcu/peripheral_cache.h"
#include "StatusMonitor/status_monitor.h"
#include "command_server.h"
#include "test_support.h"
#include "util/zel_exec.h"

namespace {

// Writes only the six time fields of the cached DLS GPS record, inside a TiffScope; the rest of
// the record keeps its values between rows.
void setGpsTime(int year, int month, int day, int hour, int min, int sec) {
    TiffScope cache;
    m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
    g.gps_year = year;
    g.gps_month = month;
    g.gps_day = day;
    g.gps_hour = hour;
    g.gps_min = min;
    g.gps_sec = sec;
}

TEST(Tk820DateTime, SetAtTheFirstValidTimeAndAtEachNewHour) {
    zeltest::SettingsCopy settings(tk820Settings);
    zeltest::ScopedRoot root;
    zeltest::CommandServer server(root.path());
    zeltest::ShortExecWaits waits(1500, 3000, 10000);
    ASSERT_TRUE(server.start());
    zelExecInit();

    struct Row {
        const char *name;
        int year, month, day, hour, min, sec;
        uint64_t pause;
        std::vector<std::string> commands;  // all so far
    };
    // The expected command is "date" with MMDDhhmmYYYY.ss taken from the GPS fields. For example,
    // 2024-03-07 09:05:03 gives 030709052024.03, and 10:00:00 gives 030710002024.00.
    const std::string first = "date 030709052024.03";
    const std::string second = "date 030710002024.00";
    // The first four rows carry years 1900, 1915, 0 and 15, which are not set and return a pause
    // of 10000. Valid times return 1000 and send a command only when the hour differs from the
    // last one set.
    const Row rows[] = {
        {"no date yet (raw 0)", 1900, 1, 1, 0, 0, 0, 10000, {}},
        {"raw 15", 1915, 3, 7, 9, 0, 0, 10000, {}},
        {"cleared record", 0, 0, 0, 0, 0, 0, 10000, {}},
        {"year 15", 15, 3, 7, 9, 0, 0, 10000, {}},
        {"first valid time", 2024, 3, 7, 9, 5, 3, 1000, {first}},
        {"same hour", 2024, 3, 7, 9, 59, 59, 1000, {first}},
        {"next hour", 2024, 3, 7, 10, 0, 0, 1000, {first, second}},
        {"again in it", 2024, 3, 7, 10, 0, 1, 1000, {first, second}},
    };
    // -1 matches no hour, so the first valid time always sends a command; updateDateTimeLook keeps
    // the last hour in this variable.
    int lastHour = -1;
    std::string out;
    {
        zeltest::CaptureStdout cap;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            setGpsTime(r.year, r.month, r.day, r.hour, r.min, r.sec);
            EXPECT_EQ(updateDateTimeLook(&lastHour), r.pause);
            // commandTexts holds every command the server has journalled, so each row lists all
            // commands so far.
            EXPECT_EQ(server.commandTexts(), r.commands);
        }
        out = cap.text();
    }
    EXPECT_NE(out.find("Update time to system OK!"), std::string::npos) << out;

    // A failed command is logged and tried again only at the next hour change.
    ASSERT_EQ(server.control("fail date"), "ok");
    setGpsTime(2024, 3, 7, 11, 0, 0);
    {
        zeltest::CaptureStdout cap;
        updateDateTimeLook(&lastHour);
        out = cap.text();
    }
    EXPECT_NE(out.find("Failed to update time to system!"), std::string::npos) << out;
    // At 11:30, still hour 11, nothing is sent. The count of 3 shows the failed attempt was
    // journalled and hour 11 counts as done.
    setGpsTime(2024, 3, 7, 11, 30, 0);
    updateDateTimeLook(&lastHour);
    EXPECT_EQ(server.commandTexts().size(), 3u);
    setGpsTime(2024, 3, 7, 12, 0, 0);
    updateDateTimeLook(&lastHour);
    EXPECT_EQ(server.commandTexts().back(), "date 030712002024.00");
    server.stop();
}

}  // namespace

// The serial console as the simulated microcontrollers journal it: consoleDebug's lines, cut at 159
// characters, lost without a console, and the base library's console lines through the sink.
#include <gtest/gtest.h>

#include <string>

#include "StatusMonitor/status_monitor.h"
#include "mcu_sim.h"
#include "test_support.h"
#include "util/zel_console.h"

namespace {

std::vector<std::string> consoleLines(const zeltest::McuSim &sim) {
    std::vector<std::string> lines;
    for (const zeltest::JournalEntry &e : sim.events("console")) lines.push_back(e["line"]);
    return lines;
}

TEST(Tk820Console, LinesReachTheConsole) {
    zeltest::SettingsCopy settings(tk820Settings);
    zeltest::ScopedRoot root;
    // Without a console the line is lost and nothing fails.
    consoleDebug("lost %d\n", 1);

    zeltest::McuSim sim(root.path());
    sim.writeSettings(R"({"devices": [], "console": "/dev/ttyAMA0"})");
    ASSERT_TRUE(sim.start());
    consoleDebug("value %d of %s\n", 7, "seven");
    const std::string longLine(200, 'x');
    consoleDebug("%s", longLine.c_str());
    ASSERT_TRUE(zeltest::waitFor([&] { return consoleLines(sim).size() >= 2; }));
    EXPECT_EQ(consoleLines(sim), (std::vector<std::string>{"value 7 of seven", longLine.substr(0, 159)}));

    registerConsoleDebugSink();
    zelConsolePrint("from the library %s\n", "ok");
    setZelConsoleSink(nullptr);
    ASSERT_TRUE(zeltest::waitFor([&] { return consoleLines(sim).size() >= 3; }));
    EXPECT_EQ(consoleLines(sim).back(), "from the library ok");
    EXPECT_TRUE(sim.stop());
}

}  // namespace

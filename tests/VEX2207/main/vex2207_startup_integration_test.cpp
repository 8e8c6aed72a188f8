// The VEX2207 program started as a process on a simulated camera: the network address it sets for
// each application type, the firmware upgrade of the arguments "1 V…" against the simulated DLS (and
// nothing of the capture started), a normal start with the database's work mode 0 (the payload layer
// runs all the same), and the status words that reach the LED service.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <filesystem>

#include "program_run.h"

using namespace std::chrono_literals;
using vexrun::ProgramRun;

namespace {

bool has(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name.substr(0, 15)) != names.end();
}

// The threads of the capture, the FPV snapshots and encoder, the status check and the production
// server (names as the threads give them, cut to 15 characters).
const std::vector<std::string> kWorkerThreads = {
    "checkThread",      "getImageThread", "viDataDispatchThread", "imageSaveDatThread",
    "fpvJpgSaveThread", "fpvVencLoop",    "productionTcpMain"};

// The commands the program sent before the payload layer's first network command: those of its own
// address set-up.
std::vector<std::string> addressCommands(const std::vector<std::string> &all) {
    const auto sdk = std::find(all.begin(), all.end(), "ifconfig eth0 up");
    return {all.begin(), sdk};
}

}  // namespace

TEST(Vex2207Start, NetworkAddressOfEachApplicationType) {
    struct Case {
        const char *name;
        std::vector<std::string> sets;
        bool refuseAddress;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"factory: its address alone",
         {"config.AppType=1", "info.FactoryIP=192.168.8.251", "info.ApiMediaPort=0"},
         false,
         {"ifconfig eth0 192.168.8.251"}},
        {"user: the product address, then the gateway of its network",
         {"config.AppType=0", "info.ProductIP=192.168.1.54"},
         false,
         {"ifconfig eth0 192.168.1.54", "route add default gw 192.168.1.1"}},
        {"user, address refused: no gateway, and the start goes on",
         {"config.AppType=0", "info.ProductIP=192.168.1.54"},
         true,
         {"ifconfig eth0 192.168.1.54"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run(c.sets);
        ASSERT_EQ(run.built().status, 0) << run.built().out;
        ASSERT_TRUE(run.startStandIns());
        if (c.refuseAddress) {
            ASSERT_EQ(run.commands().control("fail ifconfig eth0 192.168.1.54"), "ok");
        }
        ASSERT_TRUE(run.start({}, 4.0));
        // The payload layer's own "ifconfig eth0 up" follows the address set-up.
        ASSERT_TRUE(zeltest::waitFor(
            [&] {
                const std::vector<std::string> all = run.commandTexts();
                return std::find(all.begin(), all.end(), "ifconfig eth0 up") != all.end();
            },
            90s))
            << run.output();
        const std::vector<std::string> all = run.commandTexts();
        EXPECT_EQ(addressCommands(all), c.expected);
        const bool anyRoute = std::any_of(all.begin(), all.end(),
                                          [](const std::string &t) { return t.rfind("route", 0) == 0; });
        EXPECT_EQ(anyRoute, c.expected.size() == 2);
        EXPECT_NE(run.output().find("set IP:" + c.expected[0]), std::string::npos);
        EXPECT_EQ(run.output().find("Failed to set camera ip address") != std::string::npos, c.refuseAddress);
        EXPECT_TRUE(run.running());
    }
}

// "1 V1.2" with a description file of version 1.2.3 that asks for the DLS image: the image reaches the
// simulated DLS through the drone's data channel, the product database records the version, the LED
// service sees "upgrading" and then "success" every 3 s, and nothing of the capture starts.
TEST(Vex2207Start, UpgradeArgumentsRunTheUpgradeAndNothingElse) {
    ProgramRun run;
    ASSERT_EQ(run.built().status, 0) << run.built().out;
    std::filesystem::create_directories(run / "mnt/cf_card/update/update/soc");
    zeltest::writeFile(run / "mnt/cf_card/update/update/FileInfo.ini",
                       "[Version]\nversion=V1.2.3;\n[Dls]\ndls=1;\n[Co]\nco=0;\n");
    std::string image(1500, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
    zeltest::writeFile(run / "mnt/cf_card/update/update/soc/dis.bin", image);
    ASSERT_TRUE(run.startStandIns(true));
    ASSERT_TRUE(run.start({"1", "V1.2"}, 4.0));

    ASSERT_TRUE(zeltest::waitFor(
        [&] {
            const std::vector<int> w = vexrun::ledWords(run);
            return std::count(w.begin(), w.end(), 1024) >= 2 || !run.running();
        },
        60s))
        << run.output();
    EXPECT_EQ(run.dls().events("upgrade-done", "dls").size(), 1u);
    EXPECT_EQ(zeltest::readFile(run.dls().imagePath("dls")), image);
    EXPECT_EQ(zeltest::sqliteOutput(zeltest::infoDb(run.root()),
                                    "SELECT value FROM info WHERE item = 'SoftwareVersion';", {"-noheader"}),
              "V1.2.3\n");
    const std::string out = run.output();
    EXPECT_NE(out.find("prepare to update.Ver:V1.2"), std::string::npos);
    EXPECT_NE(out.find("Upgrade success, please reboot"), std::string::npos);

    // Upgrading, then success again and again: the words in the order shown. The first may be lost
    // when the LED thread has not opened the FIFO yet; nothing else may be missing or out of place.
    std::vector<int> words = vexrun::ledWords(run);
    if (!words.empty() && words.front() == 128) words.erase(words.begin());
    EXPECT_GE(words.size(), 2u);
    EXPECT_TRUE(std::all_of(words.begin(), words.end(), [](int w) { return w == 1024; }))
        << testing::PrintToString(vexrun::ledWords(run));

    // The LED thread holds its own lock for good; the database writes still had their "sync".
    const std::vector<std::string> cmds = run.commandTexts();
    EXPECT_GE(std::count(cmds.begin(), cmds.end(), "sync"), 2);

    const std::vector<std::string> threads = run.threadNames();
    EXPECT_TRUE(has(threads, "updateLedStatus")) << testing::PrintToString(threads);
    for (const std::string &t : kWorkerThreads) EXPECT_FALSE(has(threads, t)) << t;
    EXPECT_EQ(out.find("@new thread startup getImageThread"), std::string::npos);
}

// Work mode 0 in the database and a single argument "1": a normal start, with the payload layer's
// tasks, the capture and FPV threads, the production server and the status check, whose words reach
// the LED service.
TEST(Vex2207Start, WorkModeZeroStillFliesAsAPayload) {
    ProgramRun run({"config.WorkMode=0"});
    ASSERT_EQ(run.built().status, 0) << run.built().out;
    ASSERT_TRUE(run.startStandIns());
    ASSERT_TRUE(run.start({"1"}, 4.0));
    const std::vector<std::string> expected = {"user_camera_task", "user_xport_task", "user_widget_task",
                                               "checkThread",      "getImageThread",  "imageSaveDatThread",
                                               "fpvVencLoop",      "updateLedStatus", "productionTcpMain"};
    ASSERT_TRUE(zeltest::waitFor(
        [&] {
            const std::vector<std::string> t = run.threadNames();
            return std::all_of(expected.begin(), expected.end(),
                               [&](const std::string &n) { return has(t, n); });
        },
        30s))
        << testing::PrintToString(run.threadNames()) << run.output();
    EXPECT_EQ(run.output().find("prepare to update"), std::string::npos);

    // The status monitor's word once a second: exactly one of the DLS/capture bits 4, 5, 8, 9 each.
    ASSERT_TRUE(zeltest::waitFor([&] { return vexrun::ledWords(run).size() >= 3; }, 30s));
    for (int w : vexrun::ledWords(run)) {
        const int states = ((w >> 4) & 1) + ((w >> 5) & 1) + ((w >> 8) & 1) + ((w >> 9) & 1);
        EXPECT_EQ(states, 1) << w;
        EXPECT_EQ(w & 0xF800, 0) << w;
    }
    EXPECT_TRUE(run.running());
}

// The production port of a factory-mode camera, as main starts it, driven by the factory client of
// tools/ on loopback: the serial and start mode, a calibration step's 85-byte result and the aging
// reports (188 bytes) every 3 s of the programs' clock, which runs 5 times faster here. The worker
// runs for the life of the process, so the binary ends through _exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "camera_profile/config.h"
#include "camera_root.h"
#include "command_server.h"
#include "production/production.h"
#include "production/production_server.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

using namespace zeltest;

namespace {

constexpr double kScale = 5;

ScopedRoot *root;
int port;

// One JSON line of the client: its numbers, strings and the first element of its lists.
struct Line {
    std::string text;
    std::string str(const std::string &key) const {
        std::smatch m;
        return std::regex_search(text, m, std::regex("\"" + key + "\": \"([^\"]*)\"")) ? m[1].str() : "";
    }
    double num(const std::string &key) const {
        std::smatch m;
        return std::regex_search(text, m, std::regex("\"" + key + "\": \\[?(-?[0-9.eE+-]+)")) ? std::stod(m[1])
                                                                                            : -12345;
    }
};

// Runs the client with the arguments; its exit status and lines.
struct ClientRun {
    int status;
    std::vector<Line> lines;
};
ClientRun client(std::vector<std::string> args) {
    static int seq = 1;
    std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tools/factory_client/factory_client.py",
                                     "--port", std::to_string(port), "--seq", std::to_string(seq)};
    seq = (seq + 16) % 256;
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolResult r = runTool(argv, true);
    ClientRun out{r.status, {}};
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        out.lines.push_back({r.out.substr(at, nl - at)});
    return out;
}

TEST(FactoryClient, SerialAndStartMode) {
    ClientRun r = client({"sn"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].str("serial"), "VEXSIM0001");
    EXPECT_EQ(r.lines[0].num("length"), 12);

    struct Case {
        std::vector<std::string> args;
        int reply;
        const char *stored;
    };
    const Case cases[] = {
        {{"start-mode"}, 1, "1"},           // reads the running mode, writes nothing
        {{"start-mode", "0"}, 1, "0"},      // stored for the next start
        {{"start-mode"}, 1, "0"},           // the running mode is still the factory's
        {{"send", "0x63", "ffff"}, 0, "0"},  // wrong length
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        r = client(c.args);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.lines.size(), 1u);
        const Line &l = r.lines[0];
        EXPECT_EQ(l.text.find("\"payload\"") != std::string::npos ? std::stoi(l.str("payload"), nullptr, 16)
                                                                 : static_cast<int>(l.num("reply")),
                  c.reply);
        EXPECT_EQ(sqliteOutput(configDb(root->path()), "select value from config where item='AppType';",
                               {"-noheader"}),
                  std::string(c.stored) + "\n");
    }
}

TEST(FactoryClient, CalibrationResult) {
    for (const char *name : {"HSC_20240101_VEP2207_0001.dat", "HSC_20240101_VEP2207_0002.dat",
                             "HSC_20240102_VEP2207_0001.dat", "HSC_20240101_VEP2207_0001.hdr"})
        writeFile(root->path() + "/mnt/cf_card/IMG_SET_000/" + name, "x");
    ClientRun r = client({"calib", "0", "--manual", "--time", "5", "--gain", "2"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    const Line &l = r.lines[0];
    EXPECT_EQ(l.str("sn"), "VEXSIM0001");
    EXPECT_EQ(l.num("iCmdRet"), -1) << "nothing captures in this test, so the save index stays";
    EXPECT_NEAR(l.num("fExposureTime"), 5.0, 0.0076);
    EXPECT_NEAR(l.num("fGain"), 2.0, 0.03);
    EXPECT_EQ(l.num("iFileCount"), 3);
    EXPECT_EQ(l.num("chDefaultConfig"), 0);

    r = client({"calib", "99"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.lines.at(0).num("iCmdRet"), -1);
}

TEST(FactoryClient, AgingReportsEveryThreeSecondsAndCarriesTheWaitOverAPacket) {
    // Real seconds; the camera's 3 s are 0.6 s here. The packet comes 1.5 s of the camera's clock
    // after the first report.
    const double period = 3.0 / kScale;
    const ClientRun r = client({"--timeout", "10", "aging", "--reports", "3", "--start", "--stop", "--nudge", "1",
                          "--nudge-delay", std::to_string(1.5 / kScale)});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> events;
    for (const Line &l : r.lines) events.push_back(l.str("event") + (l.str("event") == "calib" ? std::to_string(int(l.num("step"))) : ""));
    ASSERT_EQ(events, (std::vector<std::string>{"calib6", "aging", "calib2", "aging", "aging", "calib7"}));
    const Line &start = r.lines[0], &first = r.lines[1], &nudge = r.lines[2], &second = r.lines[3],
               &third = r.lines[4];
    EXPECT_EQ(first.num("send_number"), 1);
    EXPECT_EQ(second.num("send_number"), 2);
    EXPECT_EQ(third.num("send_number"), 3);
    EXPECT_EQ(first.str("camera_sn"), "VEXSIM0001");
    EXPECT_EQ(start.num("iCmdRet"), 0);

    EXPECT_GE(first.num("t") - start.num("t"), period - 0.01);
    // The wait runs on across the packet: the second report comes 3 s after the first plus the
    // time the step took, not 3 s after the step.
    EXPECT_LT(second.num("t") - nudge.num("t"), period * 0.75);
    EXPECT_GE(second.num("t") - first.num("t"), period - 0.01);
    // Against the first report's time, so that one report read late on a loaded host does not make
    // the next period look short.
    EXPECT_GE(third.num("t") - first.num("t"), 2 * period - 0.01);
    EXPECT_LT(third.num("t") - second.num("t"), period * 2.5);
    EXPECT_EQ(_productAging.load(), 0u);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    root = new ScopedRoot;
    buildCameraRoot(root->path(), "VEX2207", {"config.AppType=1"});
    auto *settings = new SettingsCopy(vex2207Settings);
    std::span<MempPoolDef> pools = settings->editPools();
    for (size_t t = 0; t < pools.size(); ++t)
        pools[t].count = t == vex2207::MEMP_1KB ? 64 : t == vex2207::MEMP_1MB ? 2 : 0;
    if (memp_init() != 0) return 1;
    registerSettingsDbs(vex2207Settings);
    {
        CaptureStdout quiet;
        loadConfig(2);
    }
    auto *server = new CommandServer(root->path());
    server->writeSettings(R"({"boardPaths": true})");
    if (!server->start()) return 1;
    zelExecInit();
    zelSetTimeScale(kScale);

    // As main registers the production server.
    ProductionServerRegistInfo r = productionServerDefaults();
    r.appType = config.appType;
    r.productionPort = 0;
    r.apiMediaPort = 0;
    r.listenAddress = "127.0.0.1";
    r.loadProductionFunction = [](ApiProtocolHandleinfo *channel) { loadProductionFunction(channel); };
    r.ProductionCmdProcessThread = ProductionCmdProcessThread;
    registerProductionServer(&r);
    if (config.appType != CameraAppModeFactory || startProductionServer() != 0) return 1;
    if (!waitFor([] { return (port = productionServerPort()) != 0 && productThreadMsgBoxHandle.pipefd[1] > 0; }))
        return 1;

    const int result = RUN_ALL_TESTS();
    stopProductionServer();
    server->stop();
    fflush(stdout);
    _exit(result);
}

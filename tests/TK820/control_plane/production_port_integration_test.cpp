// The production port of the control-plane program as the factory client sees it: in factory mode
// the setters and a calibration step are answered; in user mode only 0x63 (and the API commands the
// table shares) is, and the factory commands get no answer at all.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "control_plane_run.h"

namespace {

using namespace std::chrono_literals;
using tk820run::ControlPlaneRun;

int productionPort(const ControlPlaneRun &run) {
    if (!run.waitForOutput("production port ")) return 0;
    std::smatch m;
    const std::string out = run.output();
    return std::regex_search(out, m, std::regex("production port ([0-9]+)")) ? std::stoi(m[1]) : 0;
}

// The client's exit status and its standard output.
// An answer that should come gets 20 s; one that should not, 1 s.
// Each run starts on a sequence number of its own: the camera drops a frame that repeats the last
// one it took, which a random first number would now and then do.
zeltest::ToolResult client(int port, bool answered, std::vector<std::string> args) {
    static int seq = 1;
    std::vector<std::string> argv = {"/usr/bin/python3", zeltest::sourceDir() + "/tools/factory_client/factory_client.py",
                                     "--camera", "tk820", "--port", std::to_string(port), "--timeout",
                                     answered ? "20" : "1", "--seq", std::to_string(seq)};
    seq = (seq + 16) % 256;
    argv.insert(argv.end(), args.begin(), args.end());
    return zeltest::runTool(argv, false);
}

TEST(ProductionPort, FactoryAndUserModeAnswers) {
    struct Case {
        std::vector<std::string> args;
        bool factory, user;  // answered in that mode
    };
    const Case cases[] = {
        {{"start-mode"}, true, true},
        {{"set", "sn", "ZC8201234567"}, true, false},
        {{"set", "ip", "127.0.0.1"}, true, false},
        {{"set", "mac", "0:1:2:3:4:5"}, true, false},
        {{"calib", "2"}, true, false},
        {{"set", "version", "1.2.3"}, true, false},
        {{"set", "bands", "450", "555", "660", "720", "840", "0"}, true, false},
        {{"set", "hdmi", "6"}, true, false},
        {{"set", "write-config"}, true, false},
        {{"set", "module-sn"}, true, false},
        {{"set", "net-test", "2"}, true, false},
    };
    for (int appType : {1, 0}) {
        SCOPED_TRACE(appType);
        ControlPlaneRun run(appType, 0, false);
        ASSERT_TRUE(run.start(5.0));
        const int port = productionPort(run);
        ASSERT_GT(port, 0) << run.output();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.args.back());
            const bool answered = appType == 1 ? c.factory : c.user;
            const zeltest::ToolResult r = client(port, answered, c.args);
            EXPECT_EQ(r.status, answered ? 0 : 1) << r.out;
            if (c.args[0] == "start-mode" && r.status == 0) {
                EXPECT_NE(r.out.find("\"reply\": " + std::to_string(appType)), std::string::npos) << r.out;
            }
        }
    }
}

}  // namespace

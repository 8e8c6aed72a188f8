// The production port of the TK820 program as the factory client of tools/ sees it, on the whole
// simulated camera: in factory mode the setters and the calibration steps are answered, a manual test
// shot goes through the video pipeline and its answer carries the exposures the ISP took; in user mode
// only 0x63 (and the API commands the table shares) is, and the factory commands get no answer at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "program_run.h"

using namespace std::chrono_literals;
using tk820run::cameraRows;
using tk820run::kScale;
using tk820run::ProgramRun;

namespace {

// The client's exit status and its standard output. An answer that should come gets timeout
// seconds; one that should not, 1 s. Each run starts on a sequence number of its own: the camera
// drops a frame that repeats the last one it took, which a random first number would now and then do.
zeltest::ToolResult client(int port, bool answered, std::vector<std::string> args, int timeout = 20) {
    static int seq = 1;
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     zeltest::sourceDir() + "/tools/factory_client/factory_client.py",
                                     "--camera", "tk820", "--port", std::to_string(port), "--timeout",
                                     answered ? std::to_string(timeout) : "1", "--seq", std::to_string(seq)};
    seq = (seq + 16) % 256;
    argv.insert(argv.end(), args.begin(), args.end());
    return zeltest::runTool(argv, false);
}

// A list of numbers of the client's JSON line.
std::vector<double> listField(const std::string &line, const std::string &key) {
    std::vector<double> out;
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"" + key + "\": \\[([^\\]]*)\\]"))) return out;
    const std::string items = m[1].str();
    for (size_t at = 0; at < items.size();) {
        size_t used = 0;
        out.push_back(std::stod(items.substr(at), &used));
        at = items.find(',', at + used);
        if (at == std::string::npos) break;
        ++at;
    }
    return out;
}

size_t mediumFiles(const ProgramRun &run, const std::string &prefix) {
    size_t n = 0;
    std::error_code ec;
    for (const auto &f : std::filesystem::recursive_directory_iterator(run / "mnt/udisk", ec))
        if (f.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace

TEST(Tk820ProductionPort, FactoryAndUserModeAnswers) {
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
        ProgramRun run(cameraRows({"config.AppType=" + std::to_string(appType)}));
        ASSERT_EQ(run.built().status, 0) << run.built().out;
        ASSERT_TRUE(run.startStandIns());
        ASSERT_TRUE(run.start({}, kScale));
        // The configured port is printed as the camera has it; the port bound, since it is 0 here.
        ASSERT_TRUE(run.waitForOutput("product port:0\n")) << run.output();
        const int port = run.boundPort();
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
        EXPECT_TRUE(run.running());
    }
}

// A manual test shot from the factory station on the started camera: the exposures reach the ISP of
// each sensor pipe and come back by band (bands 1-5 are pipes 2-6, band 6 the colour pipe 0), the
// shutter goes through the pipeline to a frame set on the medium, and the answer counts its files.
TEST(Tk820ProductionPort, ManualTestShotThroughThePipeline) {
    ProgramRun run(cameraRows());
    ASSERT_EQ(run.built().status, 0) << run.built().out;
    ASSERT_TRUE(run.startStandIns());
    ASSERT_TRUE(run.start({}, kScale));
    const int port = run.boundPort();
    ASSERT_GT(port, 0) << run.output();
    ASSERT_TRUE(run.waitForOutput("parasSet. Camera startup")) << run.output();

    const zeltest::ToolResult r = client(port, true,
                                         {"calib", "0", "--manual", "--times", "5,0,10,11,12,13,14", "--gains",
                                          "1,0,2,2,2,2,3"},
                                         120);
    ASSERT_EQ(r.status, 0) << r.out << run.output();
    // The sensors keep the exposure time in whole lines: within a hundredth of a millisecond.
    const std::vector<double> times = listField(r.out, "fExposureTime");
    const std::vector<double> gains = listField(r.out, "fGain");
    const double wantTimes[8] = {10, 11, 12, 13, 14, 5, 0, 0};
    const double wantGains[8] = {2, 2, 2, 2, 3, 1, 0, 0};
    ASSERT_EQ(times.size(), 8u) << r.out;
    ASSERT_EQ(gains.size(), 8u) << r.out;
    for (int band = 0; band < 8; ++band) {
        EXPECT_NEAR(times[band], wantTimes[band], 0.01) << "band " << band + 1 << ": " << r.out;
        EXPECT_NEAR(gains[band], wantGains[band], 0.01) << "band " << band + 1 << ": " << r.out;
    }
    // The step's result and file count are read a fixed second after the shutter, which the host's
    // pipeline may or may not have finished the set in; the set itself reaches the medium.
    EXPECT_EQ(run.count("ioctl trigger!!!"), 1u) << run.output();
    EXPECT_TRUE(zeltest::waitFor([&] { return mediumFiles(run, "TK820_0001_") >= 6; }, 120s)) << run.output();
    EXPECT_TRUE(run.running());
}

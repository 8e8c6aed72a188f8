// The README's simulation of the multispectral camera, run as a user runs it (without the install and
// build steps): TK820 and its stand-ins fly the default tk820 survey (captures in the TIFF type by
// timer with the transmission on), and what the camera produced is read again here with the
// independent readers: every band TIFF with tiffinfo (one 16-bit sample a pixel), every RGB JPEG with
// djpeg, the capture folder's trigger.kml with xmllint, and every received file against the medium's
// with cmp. A scenario that expects more than it takes fails, and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> filesEndingIn(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    if (!fs::is_directory(dir)) return out;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
        const std::string p = e.path();
        if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

zeltest::ToolResult simulate(const std::string &run, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", zeltest::sourceDir() + "/tools/simulate/simulate.py",
                                     "--program", "TK820", "--run", run, "--build-dir", zeltest::binaryDir()};
    argv.insert(argv.end(), more.begin(), more.end());
    return zeltest::runTool(argv);
}

class Tk820Simulation : public testing::Test {
protected:
    static void SetUpTestSuite() {
        run = new zeltest::TempDir;
        result = new zeltest::ToolResult(simulate(run->path()));
        medium = run->path() + "/camera/mnt/udisk";
        received = run->path() + "/camera/sim/user_server/files";
    }
    static void TearDownTestSuite() {
        delete result;
        delete run;
    }
    void SetUp() override { ASSERT_EQ(result->status, 0) << result->out; }

    static inline zeltest::TempDir *run = nullptr;
    static inline zeltest::ToolResult *result = nullptr;
    static inline std::string medium, received;
};

TEST_F(Tk820Simulation, ReportsEveryActionAnsweredAndPasses) {
    EXPECT_NE(result->out.find("API 0x50 01 (transmission on): answered 01"), std::string::npos) << result->out;
    EXPECT_NE(result->out.find("API 0x13 00 (TIFF type): answered 00"), std::string::npos) << result->out;
    EXPECT_NE(result->out.find("pool/drop errors in the program's log: 0"), std::string::npos) << result->out;
    EXPECT_NE(result->out.find("result: PASS"), std::string::npos) << result->out;
    EXPECT_EQ(zeltest::readFile(run->path() + "/report.txt"), result->out.substr(result->out.find("TK820 survey")));
}

TEST_F(Tk820Simulation, BandTiffsAndJpegsReadByTheirReaders) {
    const std::vector<std::string> tiffs = filesEndingIn(medium, "nm.tif");
    const std::vector<std::string> jpegs = filesEndingIn(medium, "_RGB.jpg");
    ASSERT_GE(tiffs.size(), 10u);
    // Five bands to every RGB picture.
    EXPECT_EQ(tiffs.size(), jpegs.size() * 5);
    for (const std::string &t : tiffs) {
        SCOPED_TRACE(t);
        const zeltest::ToolResult r = zeltest::runTool({"tiffinfo", t}, true);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Bits/Sample: 16"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Samples/Pixel: 1"), std::string::npos) << r.out;
    }
    for (const std::string &j : jpegs) {
        SCOPED_TRACE(j);
        const zeltest::ToolResult r = zeltest::runTool({"sh", "-c", "djpeg \"$0\" > /dev/null", j});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Tk820Simulation, TrackAndTransmittedFilesMatch) {
    const std::vector<std::string> kml = filesEndingIn(medium, "trigger.kml");
    ASSERT_EQ(kml.size(), 1u);
    const zeltest::ToolResult lint = zeltest::runTool({"xmllint", "--noout", kml[0]});
    EXPECT_EQ(lint.status, 0) << lint.out;
    // The DLS's track moves north in steps of 0.00003 degree: the points carry its latitudes.
    const std::string track = zeltest::readFile(kml[0]);
    EXPECT_NE(track.find("113.987654,22.5432"), std::string::npos) << track;

    std::vector<std::string> pictures = filesEndingIn(medium, ".tif");
    for (const std::string &j : filesEndingIn(medium, ".jpg")) pictures.push_back(j);
    ASSERT_FALSE(pictures.empty());
    for (const std::string &p : pictures) {
        SCOPED_TRACE(p);
        const std::string got = received + p.substr(medium.size());
        const zeltest::ToolResult r = zeltest::runTool({"cmp", p, got});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// A scenario expecting more captures than its timer takes fails with exit 1 and a FAIL line.
TEST(Tk820SimulationShortfall, FailsWhenCapturesAreMissing) {
    zeltest::TempDir scenario;
    const std::string source = zeltest::sourceDir() + "/tools/simulate/scenarios/tk820";
    fs::copy(source, scenario.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    zeltest::writeFile(scenario / "expect.json", R"({"timeScale": 4, "minTIF": 500, "settleSeconds": 1})");
    zeltest::TempDir run;
    const zeltest::ToolResult r = simulate(run.path(), {"--scenario", scenario.path()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("result: FAIL:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("expected at least 500"), std::string::npos) << r.out;
}

TEST(Tk820SimulationCommandLine, RefusesInOneLine) {
    const zeltest::ToolResult bad = zeltest::runTool(
        {"/usr/bin/python3", zeltest::sourceDir() + "/tools/simulate/simulate.py", "--program", "TK821"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1) << bad.out;
    zeltest::TempDir scenario;
    zeltest::writeFile(scenario / "actions.json", R"([{"at": 1, "api": "0x10 01"}])");
    zeltest::writeFile(scenario / "expect.json", "{}");
    const zeltest::ToolResult reset = zeltest::runTool({"/usr/bin/python3",
                                                        zeltest::sourceDir() + "/tools/simulate/simulate.py",
                                                        "--program", "TK820", "--scenario", scenario.path()});
    EXPECT_EQ(reset.status, 2);
    EXPECT_NE(reset.out.find("factory"), std::string::npos) << reset.out;
}

}  // namespace

// The README's simulation of the multispectral camera, run as a user runs it (without the install and
// build steps): TK820 and its stand-ins fly the default tk820 survey (captures in the TIFF type by
// timer with the transmission on), and what the camera produced is read again here with the
// independent readers: every band TIFF with tiffinfo (one 16-bit sample a pixel), every RGB JPEG with
// djpeg, the capture folder's trigger.kml with xmllint, and every received file against the medium's
// with cmp. The grey capture started from the web page finds the board of the scene, the band reader
// gets every scene patch's reflectance back from the files, and the quick looks are PNGs that PIL
// reads. A scenario that expects more than it takes fails, and says so.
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
    std::vector<std::string> jpegs = filesEndingIn(medium, "_RGB.jpg");
    ASSERT_GE(tiffs.size(), 10u);
    // Five bands to every RGB picture of the set folders, and the grey-board shot's five.
    const auto greyShot = [](const std::string &p) { return p.find("(greyboard)") != std::string::npos; };
    const auto inRef = [](const std::string &p) { return p.find("/IMG_REF_") != std::string::npos; };
    EXPECT_EQ(std::count_if(tiffs.begin(), tiffs.end(), greyShot), 5);
    EXPECT_EQ(tiffs.size() - 5, (jpegs.size() - std::count_if(jpegs.begin(), jpegs.end(), inRef)) * 5);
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
    // One track in each folder of the pair: the TIFF captures' and the JPEG captures'.
    const std::vector<std::string> kml = filesEndingIn(medium, "trigger.kml");
    ASSERT_EQ(kml.size(), 2u);
    for (const std::string &k : kml) {
        const zeltest::ToolResult lint = zeltest::runTool({"xmllint", "--noout", k});
        EXPECT_EQ(lint.status, 0) << lint.out;
    }
    // The DLS's track moves north in steps of 0.00003 degree: the points carry its latitudes.
    const std::string track = zeltest::readFile(medium + "/IMG_SET_000/trigger.kml");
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

// The board is found, and the strongest check: the reflectance of every scene patch, computed from the
// band TIFFs, their metadata and the grey-board shot alone, is the scene's within quantisation, and
// the reflectance JPEGs keep the patches' ratios; a scene that differs by 2 % in one band is caught.
TEST_F(Tk820Simulation, GreyCaptureAndPatchReflectancesFromTheFiles) {
    EXPECT_NE(result->out.find(R"(web {"cmd":"getGreyCaptureStatus"}: answered {"ack":"greyCaptureOK"})"),
              std::string::npos) << result->out;
    const std::string tool = zeltest::sourceDir() + "/tools/simulate/tk820_reflectance.py";
    const std::string expect = run->path() + "/expect.json";
    const zeltest::ToolResult r = zeltest::runTool({"/usr/bin/python3", tool, run->path() + "/camera", expect});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("FAULT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("IMG_SET_000/TK820_0001 patch 5: 0.0800 0.1000 0.4000 0.4500 0.4800"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("/TK820_REF_"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("DIFFER"), std::string::npos) << r.out;

    zeltest::TempDir other;
    fs::create_directory_symlink(run->path() + "/camera/mnt", other / "mnt");
    fs::create_directories(other / "sim");
    fs::copy_file(run->path() + "/camera/sim/board.pgm", other / "sim/board.pgm");
    std::string scene = zeltest::readFile(run->path() + "/camera/sim/hisi.json");
    const std::string patch = R"("rho": [0.12, 0.17, 0.22, 0.25, 0.28])";
    ASSERT_NE(scene.find(patch), std::string::npos) << scene;
    scene.replace(scene.find(patch), patch.size(), R"("rho": [0.12, 0.17, 0.2244, 0.25, 0.28])");
    zeltest::writeFile(other / "sim/hisi.json", scene);
    const zeltest::ToolResult wrong = zeltest::runTool({"/usr/bin/python3", tool, other.path(), expect});
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_NE(wrong.out.find("FAULT TK820_0001 patch 2 at 660 nm"), std::string::npos) << wrong.out;
}

// A composite of three bands for every capture and the NDVI live picture, PNGs that PIL reads whole.
TEST_F(Tk820Simulation, QuickLooksArePngs) {
    const std::vector<std::string> pngs = filesEndingIn(run->path() + "/quicklook", ".png");
    ASSERT_FALSE(pngs.empty());
    EXPECT_NE(std::find(pngs.begin(), pngs.end(), run->path() + "/quicklook/TK820_0001.png"), pngs.end());
    EXPECT_EQ(std::count_if(pngs.begin(), pngs.end(),
                            [](const std::string &p) { return p.find("indexPhoto") != std::string::npos; }),
              1);
    std::vector<std::string> check = {"/usr/bin/python3", "-c", R"(
import sys
from PIL import Image
for p in sys.argv[1:]:
    with Image.open(p) as im:
        im.verify()
    with Image.open(p) as im:
        im.load()
        print(im.format, im.mode, im.size[0] > 0 and im.size[1] > 0)
)"};
    check.insert(check.end(), pngs.begin(), pngs.end());
    const zeltest::ToolResult r = zeltest::runTool(check);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string want;
    for (size_t i = 0; i < pngs.size(); ++i) want += "PNG RGB True\n";
    EXPECT_EQ(r.out, want);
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

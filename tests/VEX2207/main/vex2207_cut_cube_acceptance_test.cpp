// VEX2207 killed with SIGKILL while it records a cube, as a power loss would stop it: every line of
// the .dat that has its row in the line log is whole, at most the line of the moment of the cut is
// there without a row, and the block has no header yet. The header tool of tools/ rebuilds it from
// the rows, and python3-spectral then reads every line, each the simulated source's line.
#include <gtest/gtest.h>

#include <filesystem>

#include "../process_image_hsi/cube_files.h"
#include "program_run.h"

using namespace std::chrono_literals;
using vexrun::ProgramRun;

namespace {

constexpr int kBinning = 7;  // 1024 samples, 260 bands
constexpr int64_t kLineBytes = 1024 * 260 * 2;
constexpr int kStartLine = 464 / 2;  // the band file's start line, halved for spectral binning

std::string firstFile(const std::string &dir, const std::string &ending) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().string().ends_with(ending)) return e.path().string();
    return "";
}

// The rows of the log that were written whole (a last row cut off in its write has no line end).
std::vector<std::vector<std::string>> wholeRows(const std::string &txt) {
    std::vector<std::vector<std::string>> rows = cubetest::logRows(txt);
    const std::string text = zeltest::readFile(txt);
    if (!rows.empty() && !text.ends_with("\n")) rows.pop_back();
    return rows;
}

}  // namespace

TEST(Vex2207Killed, CutCubeIsWholeToItsLastRowAndReadsWithARebuiltHeader) {
    ProgramRun run({"trigger.SpatialSpectral=" + std::to_string(kBinning), "trigger.FrameRate=20"});
    ASSERT_EQ(run.built().status, 0) << run.built().out;
    ASSERT_TRUE(run.startStandIns());
    ASSERT_TRUE(run.start({}, 2.0));

    // The pilot turns the altitude trigger off, chooses the forward sweep mode and switches the
    // manual capture on.
    const std::string pilot = run / "sim/psdk.sock";
    ASSERT_TRUE(zeltest::waitFor([&] { return zeltest::sendControl(pilot, "widget 11 0") == "ok"; }, 30s))
        << run.output();
    ASSERT_EQ(zeltest::sendControl(pilot, "widget 1 1"), "ok");
    ASSERT_EQ(zeltest::sendControl(pilot, "widget 2 1"), "ok");
    const std::string folder = run / "mnt/cf_card/IMG_SET_000";
    std::string dat;
    ASSERT_TRUE(zeltest::waitFor(
        [&] {
            dat = firstFile(folder, ".dat");
            std::error_code ec;
            return !dat.empty() &&
                   static_cast<int64_t>(std::filesystem::file_size(dat, ec)) >= 12 * kLineBytes;
        },
        30s))
        << run.output();
    const int status = run.kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_EQ(firstFile(folder, ".hdr"), "") << "a block's header comes only when it closes";
    const std::string txt = firstFile(folder, ".txt");
    ASSERT_FALSE(txt.empty());
    const std::vector<std::vector<std::string>> rows = wholeRows(txt);
    const int64_t n = static_cast<int64_t>(rows.size());
    ASSERT_GE(n, 11);  // the twelfth line may be the one without its row
    // The block's number ends the cube's name: "HSC_<date>_VEP2207_0001.dat".
    const std::string block = dat.substr(dat.size() - 8, 4);
    for (int64_t i = 0; i < n; ++i) {
        ASSERT_GE(rows[i].size(), 2u);
        EXPECT_EQ(rows[i][0], block);
        EXPECT_EQ(rows[i][1], std::to_string(i + 1));
    }
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(dat));
    EXPECT_GE(size, n * kLineBytes) << "a row without its whole line";
    EXPECT_LE(size, (n + 1) * kLineBytes) << "more than the line of the cut without a row";

    const zeltest::ToolResult tool =
        zeltest::runTool({"/usr/bin/python3", zeltest::sourceDir() + "/tools/cube_header/cube_header.py", dat,
                          "--wavelengths", run / "opt/zel/config/4-8.txt"});
    ASSERT_EQ(tool.status, 0) << tool.out;
    const std::string hdr = dat.substr(0, dat.size() - 4) + ".hdr";
    const cubetest::CubeFacts f = cubetest::readCube(hdr, dat, kStartLine);
    ASSERT_EQ(f.status, 0) << f.out;
    EXPECT_EQ(f["samples"], "1024");
    EXPECT_EQ(f["bands"], "260");
    EXPECT_EQ(f["lines"], std::to_string(n));
    EXPECT_EQ(f["interleave"], "bil");
    EXPECT_EQ(f["wavelengths"], "260");
    EXPECT_EQ(f["mismatches"], "0") << "every line is a line of the source, whole";
    // The source's line numbers rise from line to line: no line twice, none out of its place.
    std::vector<long> numbers;
    std::stringstream in(f["line_numbers"]);
    for (std::string v; std::getline(in, v, ',');) numbers.push_back(std::stol(v));
    ASSERT_EQ(static_cast<int64_t>(numbers.size()), n);
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
}

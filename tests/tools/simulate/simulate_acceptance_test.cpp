// The README's simulation, run as a user runs it (without the install and build steps), at the time scale it
// chooses from what the host sustains: VEX2207 and the stand-ins fly the default survey, and everything the
// camera produced is read again here with the independent readers: the three cubes with python3-spectral and
// gdalinfo, the FPV snapshot with exiftool and the live view with ffprobe; the quick looks are PNGs of their
// cubes, the line log's times are the flight's, the stand-ins journaled the camera's side of the run, and
// nothing the run started is left running. The same survey flown where the altitude capture cannot start
// fails, and says so.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../../VEX2207/process_image_hsi/cube_files.h"
#include "stand_in_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Cube {
    std::string dat, hdr;
    int block = 0;
};

std::vector<std::string> filesEndingIn(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
        const std::string p = e.path();
        if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// "key value" lines of a reader's output.
std::map<std::string, std::string> facts(const std::string &out) {
    std::map<std::string, std::string> f;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        if (const size_t sp = line.find(' '); sp != std::string::npos) f[line.substr(0, sp)] = line.substr(sp + 1);
        at = end + 1;
    }
    return f;
}

// What python3-spectral reads of a cube: its shape, element type and wavelengths.
std::map<std::string, std::string> spectralRead(const Cube &c) {
    static const char *kRead =
        "import sys, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "import numpy as np\n"
        "from spectral import envi\n"
        "img = envi.open(sys.argv[1], sys.argv[2])\n"
        "cube = img.load()\n"
        "print('lines', cube.shape[0])\n"
        "print('samples', cube.shape[1])\n"
        "print('bands', cube.shape[2])\n"
        "print('dtype', np.dtype(img.dtype).name)\n"
        "print('wavelengths', len(img.bands.centers or []))\n"
        "print('max', int(cube.max()))\n";
    const zeltest::ToolResult r = zeltest::runTool({"/usr/bin/python3", "-c", kRead, c.hdr, c.dat});
    EXPECT_EQ(r.status, 0) << r.out;
    return facts(r.out);
}

// The row count and one column of the line log's rows of a block.
std::vector<double> logColumn(const std::string &folder, int block, size_t column) {
    std::vector<double> out;
    for (const std::string &log : filesEndingIn(folder, ".txt"))
        for (const std::vector<std::string> &row : cubetest::logRows(log))
            if (row.size() > column && std::stoi(row[0]) == block) out.push_back(std::stod(row[column]));
    return out;
}

// Seconds of a line-log time ("2024:01:06-00:00:05.341"), as UTC: differences are what count.
double logSeconds(const std::string &text) {
    std::tm t{};
    int ms = 0;
    if (sscanf(text.c_str(), "%d:%d:%d-%d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec, &ms) != 7)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(timegm(&t)) + ms / 1000.0;
}

// The line log's times of a block's rows.
std::vector<double> logTimes(const std::string &folder, int block) {
    std::vector<double> out;
    for (const std::string &log : filesEndingIn(folder, ".txt"))
        for (const std::vector<std::string> &row : cubetest::logRows(log))
            if (row.size() > 9 && std::stoi(row[0]) == block) out.push_back(logSeconds(row[9]));
    return out;
}

// Width and height from a PNG's IHDR chunk; 0 x 0 when the file is no PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string &path) {
    const std::string b = zeltest::readFile(path);
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]);
    };
    return {be32(16), be32(20)};
}

// Processes whose working directory lies in dir: the run starts each of its own there.
std::vector<std::string> processesIn(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir("/proc");
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        char link[PATH_MAX];
        const std::string cwd = std::string("/proc/") + e->d_name + "/cwd";
        const ssize_t n = readlink(cwd.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (std::string(link).rfind(dir, 0) == 0) out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

class Simulation : public testing::Test {
protected:
    static void SetUpTestSuite() {
        run = new zeltest::TempDir();
        result = new zeltest::ToolResult(zeltest::runTool(
            {"/usr/bin/python3", zeltest::sourceDir() + "/tools/simulate/simulate.py", "--run", run->path(),
             "--build-dir", zeltest::binaryDir()}));
        root = run->path() + "/camera";
        medium = root + "/mnt/cf_card";
    }
    static void TearDownTestSuite() {
        delete result;
        delete run;
    }
    void SetUp() override { ASSERT_EQ(result->status, 0) << result->out; }

    static std::vector<Cube> cubes() {
        std::vector<Cube> out;
        for (const std::string &dat : filesEndingIn(medium, ".dat")) {
            Cube c{dat, dat.substr(0, dat.size() - 4) + ".hdr", 0};
            c.block = std::stoi(dat.substr(dat.size() - 8, 4));
            out.push_back(c);
        }
        return out;
    }

    static inline zeltest::TempDir *run = nullptr;
    static inline zeltest::ToolResult *result = nullptr;
    static inline std::string root, medium;
};

// A shot's one line, the sweep at 5 lines a second over 11 s, and the capture by altitude at 20
// lines a second from within 4 m of 50 m to 7 m above it. Each cube reads whole in both readers, as
// its header and its line log say, and is a picture of the scene (not the source's test pattern,
// which climbs to 4095).
TEST_F(Simulation, ThreeCubesReadWholeByPythonSpectralAndGdal) {
    const std::vector<Cube> all = cubes();
    ASSERT_EQ(all.size(), 3u) << result->out;
    const int minLines[] = {1, 40, 60}, maxLines[] = {1, 60, 200};
    for (size_t i = 0; i < all.size(); ++i) {
        const Cube &c = all[i];
        SCOPED_TRACE(c.dat);
        ASSERT_TRUE(zeltest::fileExists(c.hdr));
        std::map<std::string, std::string> s = spectralRead(c);
        EXPECT_EQ(s["samples"], "1024");
        EXPECT_EQ(s["bands"], "260");
        EXPECT_EQ(s["dtype"], "uint16");
        EXPECT_EQ(s["wavelengths"], "260");
        const int lines = std::stoi(s["lines"]);
        EXPECT_GE(lines, minLines[i]);
        EXPECT_LE(lines, maxLines[i]);
        EXPECT_LT(std::stoi(s["max"]), 4095 << 4);
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(c.dat)), int64_t{1024} * 260 * 2 * lines);
        EXPECT_EQ(logColumn(fs::path(c.dat).parent_path(), c.block, 0).size(), static_cast<size_t>(lines));

        const zeltest::ToolResult g = zeltest::runTool({"gdalinfo", c.dat}, true);
        ASSERT_EQ(g.status, 0) << g.out;
        EXPECT_NE(g.out.find("Driver: ENVI/"), std::string::npos) << g.out;
        EXPECT_NE(g.out.find("Size is 1024, " + std::to_string(lines)), std::string::npos) << g.out;
        EXPECT_NE(g.out.find("Band 260 "), std::string::npos);
        EXPECT_EQ(g.out.find("Band 261 "), std::string::npos);

        const auto [w, h] = pngSize(run->path() + "/quicklook/" + fs::path(c.dat).stem().string() + ".png");
        EXPECT_EQ(w, 1024u);
        EXPECT_EQ(h, static_cast<uint32_t>(std::max(lines, 16)));
    }
    // The shot was taken on the ground, the altitude capture between its thresholds on the climb.
    EXPECT_EQ(logColumn(medium, all[0].block, 7), std::vector<double>{0.0});
    const std::vector<double> heights = logColumn(medium, all[2].block, 7);
    ASSERT_FALSE(heights.empty());
    EXPECT_GT(*std::min_element(heights.begin(), heights.end()), 45.0);
    EXPECT_GE(*std::max_element(heights.begin(), heights.end()), 50.0);
}

// At any time scale the times the program wrote are the flight's: the sweep's lines 0.2 s apart (5 a
// second), the altitude capture's 0.05 s (20 a second), and the capture starting about 35 s after the
// shot: the shot came at 3 s of the flight, the climb passes 46 m at 38.3 s, and the widget task looks
// at the altitude once a second. Taken from the host's clock they would be closer by the time scale.
TEST_F(Simulation, TheLineLogsTimesAreTheFlights) {
    const std::vector<Cube> all = cubes();
    ASSERT_EQ(all.size(), 3u) << result->out;
    const std::vector<double> shot = logTimes(medium, all[0].block), sweep = logTimes(medium, all[1].block),
                              capture = logTimes(medium, all[2].block);
    ASSERT_EQ(shot.size(), 1u);
    ASSERT_GE(sweep.size(), 40u);
    ASSERT_GE(capture.size(), 60u);
    EXPECT_NEAR((sweep.back() - sweep.front()) / static_cast<double>(sweep.size() - 1), 0.2, 0.01);
    EXPECT_NEAR((capture.back() - capture.front()) / static_cast<double>(capture.size() - 1), 0.05, 0.0025);
    EXPECT_GT(capture.front() - shot.front(), 38.3 - 4.0 - 0.5);
    EXPECT_LT(capture.front() - shot.front(), 38.3 - 3.0 + 1.5);
}

TEST_F(Simulation, TheShotsSnapshotReadsInExiftoolWithTheAircraftsPosition) {
    const std::vector<std::string> jpgs = filesEndingIn(medium, ".jpg");
    ASSERT_EQ(jpgs.size(), 1u) << result->out;
    const zeltest::ToolResult r = zeltest::runTool(
        {"exiftool", "-s", "-s", "-s", "-n", "-ImageWidth", "-ImageHeight", "-GPSLatitude", "-GPSLongitude", "-Error",
         jpgs[0]},
        true);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> v;
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        v.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(v.size(), 4u) << r.out;  // no Error line
    EXPECT_EQ(v[0], "1920");
    EXPECT_EQ(v[1], "1080");
    EXPECT_NEAR(std::stod(v[2]), 30.0, 1e-4);
    EXPECT_NEAR(std::stod(v[3]), 120.0, 1e-4);
}

TEST_F(Simulation, TheLiveViewDecodesInFfprobe) {
    const zeltest::ToolResult r = zeltest::runTool(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1",
         root + "/sim/psdk/liveview.h264"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::map<std::string, std::string> f = [&] {
        std::string spaced = r.out;
        std::replace(spaced.begin(), spaced.end(), '=', ' ');
        return facts(spaced);
    }();
    EXPECT_EQ(f.at("codec_name"), "h264");
    EXPECT_EQ(f.at("width"), "1920");
    EXPECT_EQ(f.at("height"), "1080");
    EXPECT_GE(std::stoi(f.at("nb_read_frames")), 20);  // 5 frames a second for the whole run
}

// The camera's side of the run in the stand-ins' journals, every pilot action taken, and the report
// with every reader's result; the stand-ins and the program ended with the run.
TEST_F(Simulation, JournalsReportAndNothingLeftRunning) {
    std::vector<std::string> commands;
    for (const zeltest::JournalEntry &e : zeltest::readJournal(root + "/sim/journal/command_server.jsonl"))
        if (e["event"] == "command") commands.push_back(e["cmd"]);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "ifconfig eth0 127.0.0.1"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "route add default gw 127.0.0.1"), commands.end());

    int words = 0, capturing = 0;
    for (const zeltest::JournalEntry &e : zeltest::readJournal(root + "/sim/journal/led_service.jsonl")) {
        if (e["event"] != "word") continue;
        ++words;
        capturing += e["value"] == "512";
    }
    EXPECT_GE(words, 10);
    EXPECT_GE(capturing, 1) << "the status word shows a capture";

    int frames = 0;
    for (const zeltest::JournalEntry &e : zeltest::readJournal(root + "/sim/journal/mcu_sim.jsonl"))
        frames += e["event"] == "frame" && e["link"] == "channel";
    EXPECT_GE(frames, 10) << "the DLS behind the drone hears the camera";

    int actions = 0;
    for (const zeltest::JournalEntry &e : zeltest::readJournal(root + "/sim/journal/psdk.jsonl")) {
        if (e["op"] != "action") continue;
        ++actions;
        EXPECT_EQ(e["note"], "ok") << e["line"];
    }
    EXPECT_EQ(actions, 11);  // the waits too

    const std::string report = zeltest::readFile(run->path() + "/report.txt");
    EXPECT_NE(report.find("Cubes (3)"), std::string::npos) << report;
    EXPECT_NE(report.find("Read 8 outputs with the independent readers, 0 failed.\nNothing missing.\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report, result->out.substr(result->out.find("VEX2207 on a simulated camera"))) << "printed as kept";

    EXPECT_EQ(processesIn(run->path()), std::vector<std::string>{});
    for (const char *name : {"command_server", "led_service", "mcu_sim"})
        EXPECT_FALSE(fs::exists(root + "/sim/" + name + ".sock")) << name << " did not clean up";
}

// The survey flown no higher than 40 m: the capture by altitude (above 46 m) is out of reach, and the
// run fails with one line that names it.
TEST(SimulationShortfall, ACaptureOutOfReachFailsTheRunNamingIt) {
    zeltest::TempDir dir;
    const std::string scenario = dir.path() + "/low";
    fs::copy(zeltest::sourceDir() + "/tools/simulate/scenarios/survey", scenario, fs::copy_options::recursive);
    zeltest::writeFile(scenario + "/sim/psdk/flight.csv",
                       "t,lat,lon,alt,heading,pitch,roll,status\n"
                       "0,30,120,50,0,0,0,1\n5,30,120,50,0,0,0,2\n8,30,120,65,0,0,0,2\n33,30,120,65,0,0,0,2\n"
                       "39,30,120,90,0,0,0,2\n");
    const zeltest::ToolResult r = zeltest::runTool(
        {"/usr/bin/python3", zeltest::sourceDir() + "/tools/simulate/simulate.py", "--scenario", scenario, "--run",
         dir.path() + "/run", "--build-dir", zeltest::binaryDir()});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string line = "report: missing: the capture by altitude: no cube (2 of 3 declared cubes made)\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(processesIn(dir.path()), std::vector<std::string>{});
}

}  // namespace

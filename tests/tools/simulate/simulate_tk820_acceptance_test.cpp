// The README's simulation of the multispectral camera, run as a user runs it (without the install and
// build steps): TK820 and its stand-ins fly the default tk820 survey (TIFF captures by timer and
// trigger edges, the live view and index preview fetched as the web page does, JPEG captures, the
// H.264 live stream to the user server's sink and an MP4 recording, with the transmission on), and
// what the camera produced is read again here with the independent readers: every band TIFF and JPEG
// with exiftool -validate (no error, exactly the warnings of the camera's tag tables), the TIFFs with
// tiffinfo and gdalinfo, the JPEGs and previews with djpeg, the XMP packets with xmllint, each
// trigger.kml with xmllint and ogrinfo, the recording and the received stream with ffprobe, every
// received file against the medium's with cmp, and the progress rows with sqlite3. The grey capture
// started from the web page finds the board of the scene, the band reader gets every scene patch's
// reflectance back from the files, and the quick looks are PNGs that PIL reads. A scenario that
// expects more than it takes fails, and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera_root.h"
#include "exif_warnings.h"
#include "mp4_probe.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> filesMatching(const std::string &dir, const std::string &pattern) {
    const std::regex re(pattern);
    std::vector<std::string> out;
    if (!fs::is_directory(dir)) return out;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir))
        if (std::regex_search(e.path().filename().string(), re)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

zeltest::ToolResult simulate(const std::string &run, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", zeltest::sourceDir() + "/tools/simulate/simulate.py",
                                     "--program", "TK820", "--run", run, "--build-dir", zeltest::binaryDir()};
    argv.insert(argv.end(), more.begin(), more.end());
    return zeltest::runTool(argv);
}

// exiftool -validate over the files in one run: each file's warnings, sorted; errors fail the test.
std::map<std::string, std::vector<std::string>> validate(const std::vector<std::string> &files) {
    std::vector<std::string> argv = {"exiftool", "-a", "-s", "-validate", "-warning", "-error"};
    argv.insert(argv.end(), files.begin(), files.end());
    const zeltest::ToolResult r = zeltest::runTool(argv, true);
    std::map<std::string, std::vector<std::string>> out;
    std::string current = files.size() == 1 ? files[0] : "";
    for (const std::string &l : linesOf(r.out)) {
        if (l.rfind("======== ", 0) == 0) current = l.substr(9);
        EXPECT_NE(l.rfind("Error", 0), 0u) << current << ": " << l;
        if (l.rfind("Warning", 0) == 0) out[current].push_back(l.substr(l.find(": ") + 2));
    }
    for (auto &[file, w] : out) std::sort(w.begin(), w.end());
    return out;
}

std::vector<std::string> expectedWarnings(const std::vector<std::string> &own) {
    std::vector<std::string> w = zeltest::kGpsVersionWarnings;
    w.insert(w.end(), zeltest::kBothWarnings.begin(), zeltest::kBothWarnings.end());
    w.insert(w.end(), own.begin(), own.end());
    std::sort(w.begin(), w.end());
    return w;
}

// The width and height djpeg decodes, from its PNM header.
std::string decodedSize(const std::string &jpeg) {
    const zeltest::ToolResult r =
        zeltest::runTool({"sh", "-c", "djpeg -pnm \"$0\" | head -c 32 | sed -n 2p; djpeg -outfile /dev/null \"$0\"", jpeg});
    EXPECT_EQ(r.status, 0) << jpeg << ": " << r.out;
    return r.out.substr(0, r.out.find('\n'));
}

class Tk820Simulation : public testing::Test {
protected:
    static void SetUpTestSuite() {
        run = new zeltest::TempDir();
        result = new zeltest::ToolResult(simulate(run->path()));
        medium = run->path() + "/camera/mnt/udisk";
        received = run->path() + "/camera/sim/user_server";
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
    for (const char *line : {"API 0x50 01 (transmission on): answered 01", "API 0x13 00 (TIFF type): answered 00",
                             "API 0x13 01 (JPEG type): answered 01", "API 0x51 01 (colour live stream over UDP): answered 01",
                             "API 0x25 01 (colour recording on): answered 01", "web {\"cmd\":\"openVideo\"}: answered",
                             "wait transmitted: met in", "pool/drop errors in the program's log: 0", "result: PASS"})
        EXPECT_NE(result->out.find(line), std::string::npos) << line << "\n" << result->out;
    EXPECT_EQ(zeltest::readFile(run->path() + "/report.txt"), result->out.substr(result->out.find("TK820 survey")));
}

TEST_F(Tk820Simulation, BandTiffsReadByExiftoolTiffinfoAndGdalinfo) {
    const std::vector<std::string> tiffs = filesMatching(medium, R"(nm\.tif$)");
    ASSERT_GE(tiffs.size(), 20u);
    const std::map<std::string, std::vector<std::string>> warnings = validate(tiffs);
    for (const std::string &t : tiffs) {
        SCOPED_TRACE(t);
        EXPECT_EQ(warnings.count(t) ? warnings.at(t) : std::vector<std::string>{},
                  expectedWarnings(zeltest::kTiffWarnings));
        const zeltest::ToolResult info = zeltest::runTool({"tiffinfo", t}, true);
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_NE(info.out.find("Image Width: 2048 Image Length: 1536"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Bits/Sample: 16"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Samples/Pixel: 1"), std::string::npos) << info.out;
        const zeltest::ToolResult gdal = zeltest::runTool({"gdalinfo", t}, true);
        EXPECT_EQ(gdal.status, 0) << gdal.out;
        EXPECT_NE(gdal.out.find("Size is 2048, 1536"), std::string::npos) << gdal.out;
        EXPECT_TRUE(std::regex_search(gdal.out, std::regex(R"(\nBand 1 Block=\d+x\d+ Type=UInt16,)"))) << gdal.out;
        EXPECT_EQ(gdal.out.find("Band 2"), std::string::npos) << gdal.out;
    }
}

TEST_F(Tk820Simulation, JpegsAndPreviewsReadByExiftoolAndDjpeg) {
    const std::vector<std::string> rgb = filesMatching(medium, R"(_RGB\.jpg$)");
    const std::vector<std::string> ref = filesMatching(medium, R"(^TK820_REF_\d{4}_\d{3}nm\.jpg$)");
    ASSERT_GE(ref.size(), 15u);
    // Five reflectance bands to every colour picture of the ref folder.
    EXPECT_EQ(ref.size(), filesMatching(medium + "/IMG_REF_000", R"(_RGB\.jpg$)").size() * 5);
    std::vector<std::string> jpegs = rgb;
    jpegs.insert(jpegs.end(), ref.begin(), ref.end());
    const std::map<std::string, std::vector<std::string>> warnings = validate(jpegs);
    for (const std::string &j : jpegs) {
        SCOPED_TRACE(j);
        EXPECT_EQ(warnings.count(j) ? warnings.at(j) : std::vector<std::string>{},
                  expectedWarnings(zeltest::kJpegWarnings));
        EXPECT_EQ(decodedSize(j), j.ends_with("_RGB.jpg") ? "4056 3040" : "2048 1536");
    }
    // The live view is the colour channel's picture, the index preview the index channel's.
    const std::vector<std::string> live = filesMatching(run->path() + "/preview", "rgbPhoto");
    const std::vector<std::string> index = filesMatching(run->path() + "/preview", "indexPhoto");
    ASSERT_EQ(live.size(), 1u);
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(decodedSize(live[0]), "4056 3040");
    EXPECT_EQ(decodedSize(index[0]), "1024 768");
}

TEST_F(Tk820Simulation, XmpPacketsParseWithXmllint) {
    const std::vector<std::string> pictures = filesMatching(medium, R"(nm\.(tif|jpg)$|_RGB\.jpg$)");
    ASSERT_FALSE(pictures.empty());
    // One exiftool run writes every picture's packet to a file of its own.
    zeltest::TempDir out;
    std::vector<std::string> argv = {"exiftool", "-q", "-b", "-XMP", "-w", out.path() + "/%f_%e.xmp"};
    argv.insert(argv.end(), pictures.begin(), pictures.end());
    const zeltest::ToolResult x = zeltest::runTool(argv);
    ASSERT_EQ(x.status, 0) << x.out;
    std::vector<std::string> lint = {"xmllint", "--noout"};
    for (const std::string &p : pictures) {
        SCOPED_TRACE(p);
        const std::string file = out.path() + "/" + fs::path(p).stem().string() + "_" + fs::path(p).extension().string().substr(1) + ".xmp";
        ASSERT_TRUE(fs::exists(file));
        // The packet up to its padding's first zero byte.
        const std::string raw = zeltest::readFile(file);
        const std::string packet = raw.substr(0, raw.find('\0'));
        EXPECT_NE(packet.find("<x:xmpmeta"), std::string::npos) << packet;
        zeltest::writeFile(file, packet);
        lint.push_back(file);
    }
    const zeltest::ToolResult r = zeltest::runTool(lint);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

// Each folder's track holds one point per colour picture, at positions the DLS's GPS reported.
TEST_F(Tk820Simulation, TracksReadByXmllintAndOgrinfo) {
    const std::vector<std::string> kmls = filesMatching(medium, R"(^trigger\.kml$)");
    ASSERT_EQ(kmls.size(), 2u);
    const std::set<long> latitudes = {225432100, 225432400, 225432700, 225433000, 225433300};
    for (const std::string &kml : kmls) {
        SCOPED_TRACE(kml);
        const zeltest::ToolResult lint = zeltest::runTool({"xmllint", "--noout", kml});
        EXPECT_EQ(lint.status, 0) << lint.out;
        const zeltest::ToolResult ogr = zeltest::runTool({"ogrinfo", "-ro", "-al", "-q", kml}, true);
        ASSERT_EQ(ogr.status, 0) << ogr.out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(ogr.out, m, std::regex(R"(LINESTRING Z \(([^)]*)\))"))) << ogr.out;
        std::istringstream points(m[1].str());
        size_t n = 0;
        for (std::string p; std::getline(points, p, ',');) {
            ++n;
            double lon = 0, lat = 0;
            std::istringstream(p) >> lon >> lat;
            EXPECT_NEAR(lon, 113.9876543, 1e-6) << p;
            EXPECT_TRUE(latitudes.count(std::lround(lat * 1e7))) << p;
        }
        EXPECT_EQ(n, filesMatching(fs::path(kml).parent_path(), R"(_RGB\.jpg$)").size());
    }
}

TEST_F(Tk820Simulation, RecordingAndReceivedStreamReadByFfprobe) {
    const std::vector<std::string> mp4 = filesMatching(medium, R"(^TK820_VIDEO_RGB_\d{4}\.mp4$)");
    ASSERT_EQ(mp4.size(), 1u);
    const zeltest::Mp4Probe p = zeltest::probeMp4(mp4[0]);
    ASSERT_TRUE(p.ok) << p.errors;
    EXPECT_EQ(p.codec, "h264");
    // The encoder's pictures, declared in the track as they are: its size and its 25 a second.
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
    EXPECT_EQ(p.trackWidth, 1920);
    EXPECT_EQ(p.trackHeight, 1080);
    EXPECT_EQ(p.timeBase, "1/90000");
    EXPECT_EQ(p.frameRate, "25/1");
    EXPECT_GE(p.frames, 30);
    EXPECT_NEAR(p.duration, p.frames / 25.0, 1e-5);
    EXPECT_EQ(p.frames, p.packets);
    ASSERT_FALSE(p.keyPackets.empty());
    EXPECT_EQ(p.keyPackets[0], 0);
    // The recorder's line of the frames it wrote into the file.
    std::string written;
    bool open = false;
    for (const std::string &l : linesOf(zeltest::readFile(run->path() + "/logs/TK820.log"))) {
        if (l.ends_with("/TK820_VIDEO_RGB_0001.mp4")) open = true;
        if (open && l.rfind("build mp4file mp4FrameCnt = ", 0) == 0 && l != "build mp4file mp4FrameCnt = 0!") {
            written = l.substr(28, l.size() - 29);
            break;
        }
    }
    EXPECT_EQ(std::to_string(p.frames), written);

    // The sink's Annex-B file: ffprobe counts the frames the sink counted, at the live stream's size.
    const zeltest::ToolResult probe = zeltest::runTool(
        {"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=codec_name,width,height,nb_read_packets",
         "-of", "default=noprint_wrappers=1", received + "/stream.h264"});
    ASSERT_EQ(probe.status, 0) << probe.out;
    EXPECT_NE(probe.out.find("codec_name=h264\nwidth=1920\nheight=1080\n"), std::string::npos) << probe.out;
    const std::string sink = zeltest::readFile(run->path() + "/stream.json");
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(sink, counts, std::regex(R"(frames=(\d+) gaps=0 lost=0 repeats=0 bad=0)"))) << sink;
    EXPECT_NE(probe.out.find("nb_read_packets=" + counts[1].str() + "\n"), std::string::npos) << probe.out << sink;
    EXPECT_GE(std::stoi(counts[1]), 100);
}

TEST_F(Tk820Simulation, TransmittedFilesProgressRowsAndBlock) {
    std::vector<std::string> pictures = filesMatching(medium, R"(\.(tif|jpg)$)");
    ASSERT_GE(pictures.size(), 50u);
    for (const std::string &p : pictures) {
        SCOPED_TRACE(p);
        const zeltest::ToolResult r = zeltest::runTool({"cmp", p, received + "/files" + p.substr(medium.size())});
        EXPECT_EQ(r.status, 0) << r.out;
    }
    // Every group is with the host: the next ones follow the raw and the reflectance captures.
    const size_t raw = filesMatching(medium + "/IMG_SET_000", R"(^TK820_\d{4}_450nm\.tif$)").size();
    const size_t reflectance = filesMatching(medium + "/IMG_REF_000", R"(^TK820_REF_\d{4}_450nm\.jpg$)").size();
    EXPECT_EQ(zeltest::sqliteOutput(run->path() + "/camera/opt/zel/config/config.db",
                                    "SELECT item, value FROM config WHERE item LIKE 'Trans%' ORDER BY item;",
                                    {"-noheader"}),
              "TransRefImageNum|" + std::to_string(reflectance + 1) + "\nTransRefNum|0\nTransSetImageNum|" +
                  std::to_string(raw + 1) + "\nTransSetNum|0\n");
    // The shared block as the web client read it while the camera ran.
    const std::string block = zeltest::readFile(run->path() + "/block.json");
    EXPECT_NE(block.find(R"("status": 0)"), std::string::npos) << block;
    for (const char *field : {R"(\"size\": 504)", R"(\"dlsConnectStatus\": 1)", R"(\"dlsSN\": \"SIMDLS00001\")",
                              R"(\"gpsLatitude\": 225433300)", R"(\"storageWriteEnable\": 1)"})
        EXPECT_NE(block.find(field), std::string::npos) << field << "\n" << block;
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
    const std::vector<std::string> pngs = filesMatching(run->path() + "/quicklook", R"(\.png$)");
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
    zeltest::writeFile(scenario / "actions.json",
                       R"([{"at": 0, "api": "0x13 00", "answer": "00"},
                           {"at": 1, "api": "0x21 01000000 00000000 00000000 00000040 00000000", "answer": "01000000"},
                           {"at": 4, "api": "0x21 00000000 00000000 00000000 00000000 00000000", "answer": "00000000"}])");
    zeltest::writeFile(scenario / "expect.json", R"({"timeScale": 4, "minTIF": 500, "minMP4": 1, "settleSeconds": 1})");
    zeltest::TempDir run;
    const zeltest::ToolResult r = simulate(run.path(), {"--scenario", scenario.path()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("result: FAIL:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("expected at least 500"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 MP4 recordings, expected at least 1"), std::string::npos) << r.out;
}

TEST(Tk820SimulationCommandLine, RefusesInOneLine) {
    const zeltest::ToolResult bad = zeltest::runTool(
        {"/usr/bin/python3", zeltest::sourceDir() + "/tools/simulate/simulate.py", "--program", "TK821"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1) << bad.out;
    const zeltest::ToolResult binned = zeltest::runTool(
        {"/usr/bin/python3", zeltest::sourceDir() + "/tools/simulate/simulate.py", "--program", "TK820", "--binning", "3"});
    EXPECT_EQ(binned.status, 2);
    EXPECT_NE(binned.out.find("TK820 takes no binning type"), std::string::npos) << binned.out;
    zeltest::TempDir scenario;
    zeltest::writeFile(scenario / "expect.json", "{}");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([{"at": 1, "api": "0x10 01"}])", "factory"},
        {R"([{"at": 1, "wait": "forever"}])", "a wait is one of transmitted"},
        {R"([{"at": 1, "web": "{}", "mcu": "ping"}])", "an action needs"},
    };
    for (const auto &[actions, why] : cases) {
        zeltest::writeFile(scenario / "actions.json", actions);
        const zeltest::ToolResult r = zeltest::runTool({"/usr/bin/python3",
                                                        zeltest::sourceDir() + "/tools/simulate/simulate.py",
                                                        "--program", "TK820", "--scenario", scenario.path()});
        EXPECT_EQ(r.status, 2) << actions;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
    }
}

}  // namespace

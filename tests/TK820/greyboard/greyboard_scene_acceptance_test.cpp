// Grey-board capture on the simulated camera's scene: a new board drawn by the detector tests'
// generator is placed in the HiSilicon stand-in's scene, whose five band frames tools/band_scene
// renders independently from the scene formula; the capture, with the built detector installed by
// the camera-root builder, must store each band's board radiance, reflectance x irradiance, which
// python3 reads back from "averageLValue.dat", and the picture thread must save the frame set it was
// found in as five grey-board TIFFs, which tiffinfo and tifffile read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../VencPicture/pic_make_fixture.h"
#include "Database/config.h"
#include "VencPicture/pic_make.h"
#include "board_image.h"
#include "gpu/calibration.h"
#include "gpu/gpu_runtime.h"
#include "greyboard/greyboard.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_path.h"

using namespace tk820;

namespace {

constexpr int kRows = 1536, kCols = 2048;
constexpr size_t kBandPixels = size_t{kRows} * kCols;
constexpr int kShutter = 631, kLines = 1576;  // about 20 ms at line time 21.14 us
// The sensors' parallax in the scene, band by band, as the camera root's registration maps undo it.
constexpr int kDx[5] = {60, 0, 0, 120, 170}, kDy[5] = {155, 105, 0, -5, 65};
// List entries 1, 4, 8, 10 and 14 of the code: 450, 555, 660, 720 and 840 nm.
const std::string kCode = "C2301005;1;61,61,60,59,58,57,56,56,55,55,54,54,53,53,52,52,51,51";
constexpr double kRho[5] = {0.61, 0.58, 0.55, 0.54, 0.52};
constexpr double kIrradiance = 2000;

zeltest::ScopedRoot *root;

void writePgm(const std::string &path, const cv::Mat &value) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << value.cols << " " << value.rows << "\n4095\n";
    for (int y = 0; y < value.rows; ++y)
        for (int x = 0; x < value.cols; ++x) {
            const int v = static_cast<int>(std::lround(value.at<float>(y, x)));
            out.put(static_cast<char>(v >> 8)).put(static_cast<char>(v & 0xFF));
        }
}

TEST(GreyBoardScene, StoredRadianceIsBoardReflectanceTimesIrradiance) {
    const zeltest::ToolResult built = zeltest::runTool(
        {zeltest::sourceDir() + "/tools/camera_root/camera_root.py", root->path(), "TK820", "--calpanel", CALPANEL_SO});
    ASSERT_EQ(built.status, 0) << built.out;
    ASSERT_EQ(initMethod(), 0);

    // The board upright at its module size; its grey tile (level 2400 of 4095) gets reflectance rho.
    boardimg::BoardSpec board;
    board.text = kCode;
    board.newBoard = true;
    board.module = 14;
    const boardimg::BoardCanvas canvas = boardimg::drawBoard(board);
    ASSERT_GT(canvas.grey.width, 360);
    const std::string dir = root->makeDirs("/sim");
    writePgm(dir + "/board.pgm", canvas.value);
    const double x = (kCols - kDx[4] - canvas.value.cols) / 2.0, y = (kRows - kDy[0] - canvas.value.rows) / 2.0;
    std::ostringstream scene;
    auto list = [](const auto &v) {
        std::string out = "[";
        for (int b = 0; b < 5; ++b) out += (b ? ", " : "") + std::to_string(v[b]);
        return out + "]";
    };
    scene << "{\"dx\": " << list(kDx) << ", \"dy\": " << list(kDy) << ", \"images\": [{\"file\": \"board.pgm\", "
          << "\"x\": " << x << ", \"y\": " << y << ", \"rho1\": [";
    for (int b = 0; b < 5; ++b) scene << (b ? ", " : "") << kRho[b] * 4095 / 2400;
    scene << "]}]}";
    zeltest::writeFile(dir + "/scene.json", scene.str());

    const double t = ((kLines - kShutter) * 21.144781144781145 + 13.73) / 1000;
    std::vector<std::string> frames(5);
    for (int b = 0; b < 5; ++b) {
        const std::string out = dir + "/band" + std::to_string(b) + ".raw";
        const zeltest::ToolResult r = zeltest::runTool(
            {"/usr/bin/python3", zeltest::sourceDir() + "/tools/band_scene/band_scene.py", "render", "--pipe",
             std::to_string(b + 2), "--shutter", std::to_string(kShutter), "--gain", "0", "--lines",
             std::to_string(kLines), "--scene", dir + "/scene.json", "--out", out});
        ASSERT_EQ(r.status, 0) << r.out;
        frames[b] = zeltest::readFile(out);
        ASSERT_EQ(frames[b].size(), kBandPixels * 2);
        // The scene's calibration: unit vignetting, c1 1, c2 0, dark level 3840.
        stBand[b] = {};
        stBand[b].c1 = 1;
        stBand[b].DN_dark = 3840;
        std::fill_n(aMatrix[b], kBandPixels, 1.0f);
    }
    const uint16_t bands[5] = {450, 555, 660, 720, 840};
    for (int b = 0; b < 5; ++b) cfgSet(config.cmosBand[b], bands[b]);

    const pictest::Folders folders = pictest::freshFolders();
    const int free0 = memp_getFreeNum(MEMP_RAW);
    startGreyBoard();
    for (int i = 0; i < 10 && greyBoardDimmingState == GREY_WAIT; ++i) {
        MsgBoxMsgInfo m{};
        m.streamProfile = DISPATCH_STREAM_VI_TO_GREYBOARD;
        m.gpuRawMemType = MEMP_RAW;
        for (int b = 0; b < 5; ++b) {
            m.vipipe[b].Raw = memp_malloc(MEMP_RAW);
            ASSERT_NE(m.vipipe[b].Raw, nullptr);
            memcpy(m.vipipe[b].Raw, frames[b].data(), frames[b].size());
            m.vipipe[b].time = t;
            m.vipipe[b].gain = 1.0;
        }
        m.vipipeRaw_Atomic = initMsgAtomicLock(DISPATCH_STREAM_VI_TO_GREYBOARD);
        postViRawToGrey(&m);
        // Back in the pool: released by the capture, or, once the board is found, by the picture
        // thread after saving the set.
        ASSERT_TRUE(zeltest::waitFor([&] { return memp_getFreeNum(MEMP_RAW) == free0; }));
    }
    ASSERT_EQ(greyBoardDimmingState.load(), GREY_SUCCESS);
    MsgBoxMsgInfo reset{};
    ASSERT_TRUE(zeltest::waitFor([&] {
        return fetchMsgByWait(&threadGpuMsgSwitchBoxHandle, &reset, sizeof reset, 0) == static_cast<int>(sizeof reset);
    }));
    ASSERT_TRUE(zeltest::waitFor(pictest::idle));

    // The shot in the set folder, named with the grey-board counter (the process's first shot: 1):
    // the frame set as it came, band by band, in 16-bit TIFFs of the band size.
    const std::vector<std::string> names = {"TK820_0001_(greyboard)450nm.tif", "TK820_0001_(greyboard)555nm.tif",
                                            "TK820_0001_(greyboard)660nm.tif", "TK820_0001_(greyboard)720nm.tif",
                                            "TK820_0001_(greyboard)840nm.tif"};
    ASSERT_EQ(pictest::filesIn(folders.set), names);
    std::vector<std::string> files;
    for (const std::string &name : names) {
        files.push_back(folders.set + "/" + name);
        const zeltest::ToolResult info = zeltest::runTool({"tiffinfo", files.back()}, true);
        EXPECT_EQ(info.status, 0) << info.out;
        for (const char *line : {"Image Width: 2048 Image Length: 1536", "Bits/Sample: 16", "Samples/Pixel: 1"})
            EXPECT_NE(info.out.find(line), std::string::npos) << name << "\n" << info.out;
    }
    std::vector<std::string> check = {"/usr/bin/python3", "-c", R"(
import sys, numpy, tifffile
for tif, raw in zip(sys.argv[1:6], sys.argv[6:11]):
    got = tifffile.imread(tif)
    assert got.dtype == numpy.uint16 and got.shape == (1536, 2048), (tif, got.dtype, got.shape)
    assert numpy.array_equal(got, numpy.fromfile(raw, dtype="<u2").reshape(1536, 2048)), tif
print("ok")
)"};
    check.insert(check.end(), files.begin(), files.end());
    for (int b = 0; b < 5; ++b) check.push_back(dir + "/band" + std::to_string(b) + ".raw");
    const zeltest::ToolResult pixels = zeltest::runTool(check);
    EXPECT_EQ(pixels.status, 0) << pixels.out;
    EXPECT_EQ(pixels.out, "ok\n");

    const zeltest::ToolResult py = zeltest::runTool(
        {"/usr/bin/python3", "-c",
         "import struct,sys; d=open(sys.argv[1],'rb').read(); print(len(d)); print(*struct.unpack('<5d', d))",
         zelPath("/opt/zel/config/averageLValue.dat")},
        true);
    ASSERT_EQ(py.status, 0) << py.out;
    std::istringstream in(py.out);
    size_t size = 0;
    in >> size;
    EXPECT_EQ(size, 40u);
    // Samples are quantised to 16: half a step over the exposure at most, on average over the window.
    const double tolerance = 8 / t + 1e-6;
    for (int b = 0; b < 5; ++b) {
        double stored = 0;
        in >> stored;
        EXPECT_NEAR(stored, kRho[b] * kIrradiance, tolerance) << "band " << b;
        EXPECT_NEAR(greyboardPara[b].greyboardreflect, kRho[b], 1e-6) << "band " << b;
    }
}

}  // namespace

// The threads run for the rest of the process: the binary leaves with _exit once the root is removed.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The picture thread's world: its camera root, pools, storage and the thread itself.
    pictest::World &world = pictest::world();
    root = &world.root;
    createMsgBox(&threadGpuMsgSwitchBoxHandle);
    QZ_VI_StartGreyThread();
    int rc = 1;
    if (zeltest::waitFor([] { return checkMsgBoxReady(&threadGreyMsgBoxHandle) >= 0; })) rc = RUN_ALL_TESTS();
    delete &world;
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

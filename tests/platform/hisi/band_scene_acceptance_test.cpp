// Band frames checked by an independent renderer (tools/band_scene, written from the formula in
// platform/hisi/README.md): byte for byte, for several pulses at two exposures, with their tags.
#include <cstdio>
#include <fstream>
#include <set>

#include "hisi_fixture.h"

namespace {

using namespace hisitest;

// Runs a command; its exit status and what it printed (both streams).
int run(const std::string &cmd, std::string *out) {
    // Merges stderr into the pipe, so one string holds everything the command printed.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    out->clear();
    while (fgets(buf, sizeof buf, p) != nullptr) *out += buf;
    const int st = pclose(p);
    // A command ended by a signal returns -1, the same value as a failed popen, so neither can
    // pass as exit status 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The same text goes to the simulator and, as scene.json, to the renderer, so both draw one scene;
// each array has one entry per band pipe, 2 to 6.
const std::string kScene = R"({"background": [0.2, 0.25, 0.3, 0.35, 0.4], "irradiance": [900, 1000, 1100, 1200, 1300],
    "rects": [{"x": 100, "y": 200, "w": 300, "h": 150, "rho": [0.9, 0.8, 0.7, 0.6, 0.5]},
              {"x": 1500, "y": 1000, "w": 400, "h": 400, "rho": [0.05, 0.1, 0.15, 0.2, 0.25]}],
    "dx": [60, 0, 0, 120, 170], "dy": [155, 105, 0, -5, 65], "c1": [1.1, 0.9, 1.0, 1.2, 0.8], "c2": [5, 0, 2, 0, 1],
    "a0": [1.0, 1.05, 0.95, 1.0, 1.1], "k": [[1, 0, 1e-7, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0, 0], [1, 1e-5, 0, 0, 0, 0, 0],
    [1, 0, 0, 0, 0, 0, 0], [1.02, 0, 0, 1e-10, 0, 0, 0]]})";

TEST_F(Tk820Media, IndependentRendererAgreesWithBandFrames) {
    zeltest::TempDir dir;
    // The scene is set before bring-up, so the first frames already show it.
    ASSERT_EQ(zelhisi::control("scene " + kScene), "ok");
    std::ofstream(dir.path() + "/scene.json") << kScene;
    bringUp();
    stepMs(300);
    std::vector<std::string> files;
    auto grab = [&](const char *label) {
        for (int p : {2, 3, 4, 5, 6}) {
            VIDEO_FRAME_INFO_S f{};
            ASSERT_EQ(HI_MPI_VI_GetPipeFrame(p, &f, 0), 0) << p;
            // BAND_DIR, when set, keeps the frames after the test; the check step reads them from
            // whatever paths are recorded in files.
            const std::string name = (getenv("BAND_DIR") ? std::string(getenv("BAND_DIR")) : dir.path()) + "/" + label + "-" + std::to_string(p) + ".raw";
            std::ofstream(name, std::ios::binary)
                .write(reinterpret_cast<const char *>(rawPixels(f)), 4096 * 1536);
            files.push_back(name);
            HI_MPI_VI_ReleasePipeFrame(p, &f);
        }
    };
    grab("auto-a");
    // A later pulse under the same auto exposure, so the renderer sees more than one pulse.
    stepMs(40);
    grab("auto-b");
    for (int p : {2, 3, 4, 5, 6}) {
        ISP_EXPOSURE_ATTR_S e{};
        HI_MPI_ISP_GetExposureAttr(p, &e);
        e.enOpType = OP_TYPE_MANUAL;
        // All five band pipes switch to a fixed manual exposure; the 200 ms that follow let the
        // new values reach the frames of the third grab.
        e.stManual = {OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, 2500, 4096, 1024, 1024};
        ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(p, &e), 0);
    }
    stepMs(200);
    grab("manual");
    const std::string tool = "/usr/bin/python3 " + zeltest::sourceDir() + "/tools/band_scene/band_scene.py";
    std::set<std::string> gains;
    for (const std::string &f : files) {
        std::string out;
        // Fifteen frames in all: five pipes at each of three grabs.
        EXPECT_EQ(run(tool + " check " + f + " --scene " + dir.path() + "/scene.json", &out), 0) << f << ": " << out;
        EXPECT_EQ(out.rfind("ok pipe ", 0), 0u) << out;
        // Whatever follows " S " in each verdict is kept, so frames that report the same exposure
        // collapse into one set entry.
        gains.insert(out.substr(out.find(" S ")));
    }
    // The auto and manual grabs must report at least two different exposures.
    EXPECT_GE(gains.size(), 2u);  // two exposures at least
    // As a new user would: help, and a bad argument answered in one line.
    std::string out;
    EXPECT_EQ(run(tool + " --help", &out), 0);
    EXPECT_NE(out.find("check FRAME"), std::string::npos);
    // Exit code 2 and a one-line message for a pipe outside 2-6.
    EXPECT_EQ(run(tool + " render --pipe 9 --shutter 1 --gain 0 --out " + dir.path() + "/x.raw", &out), 2);
    EXPECT_EQ(out, "band_scene.py: pipe 9 is not a band pipe (2-6)\n");
    EXPECT_EQ(run(tool + " check", &out), 2);
    // A check with no frame must also be refused in exactly one line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// A grey board with a blocky code, as an 8-bit PGM, and a 16-bit ramp.
void writePictures(const std::string &dir) {
    std::string board(400 * 300, '\0');
    uint32_t lcg = 12345;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            uint8_t v = 180;  // the grey field
            const int mx = (x - 100) / 8, my = (y - 50) / 8;
            // Only the 200 x 200 area from (100, 50) gets the code; mx and my run 0 to 24 in
            // 8-pixel steps, and everything else stays at 180.
            if (x >= 100 && y >= 50 && mx < 25 && my < 25) {
                // The 32-bit generator wraps modulo 2^32 and advances once per code pixel, so the
                // bit it feeds depends on the scan order.
                lcg = lcg * 1103515245 + 12345;
                v = ((mx * 31 + my * 17) ^ (lcg >> 16)) & 1 ? 255 : 0;
            }
            board[y * 400 + x] = static_cast<char>(v);
        }
    std::ofstream(dir + "/board.pgm", std::ios::binary) << "P5\n# board\n400 300\n255\n" << board;
    std::string ramp;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            // Values stay within the header's maxval of 1000: at x = 63, y = 63, 1071 % 1001 gives
            // 70.
            const int v = (x * 16 + y) % 1001;
            // With a maxval above 255, PGM stores each sample as two bytes, most significant
            // first.
            ramp += static_cast<char>(v >> 8);
            ramp += static_cast<char>(v & 0xFF);
        }
    std::ofstream(dir + "/ramp.pgm", std::ios::binary) << "P5 64 64 1000\n" << ramp;
}

TEST_F(Tk820Media, PlacedPicturesAgreeWithIndependentRenderer) {
    zeltest::TempDir dir;
    writePictures(dir.path());
    // board.pgm is a relative name and the ramp an absolute path, so both ways of naming a picture
    // are exercised.
    const std::string scene = R"({"background": [0.2, 0.25, 0.3, 0.35, 0.4], "dx": [60, 0, 0, 120, 170], "dy": [155, 105, 0, -5, 65],
        "rects": [{"x": 600, "y": 450, "w": 700, "h": 500, "rho": [0.5, 0.5, 0.5, 0.5, 0.5]}],
        "images": [{"file": "board.pgm", "x": 700, "y": 500, "angle": 17, "scale": 1.25,
                    "rho0": [0.02, 0.03, 0.04, 0.05, 0.06], "rho1": [0.8, 0.75, 0.7, 0.65, 0.6]},
                   {"file": ")" + dir.path() + R"(/ramp.pgm", "x": 1500, "y": 200, "scale": 2,
                    "rho0": [0, 0, 0, 0, 0], "rho1": [1, 0.9, 0.8, 0.7, 0.6]}]})";
    std::ofstream(dir.path() + "/scene.json") << scene;
    // Relative picture names are taken from the settings directory.
    zeltest::ScopedRoot root;
    root.makeDirs("/sim");
    // A relative name resolves under the root's sim directory, as the error at 238 shows, so the
    // board is copied there.
    std::ofstream(root.path() + "/sim/board.pgm", std::ios::binary) << std::ifstream(dir.path() + "/board.pgm", std::ios::binary).rdbuf();
    // The simulator is reset so it starts again under the new root.
    zelhisi::reset();
    zelhisi::setStepped(true);
    ASSERT_EQ(zelhisi::control("scene " + scene), "ok");
    // A picture that cannot be read is refused with the scene unchanged.
    EXPECT_EQ(zelhisi::control(R"(scene {"background": [1, 1, 1, 1, 1], "images": [{"file": "none.pgm"}]})"),
              "error bad value of scene.images: " + root.path() + "/sim/none.pgm: cannot be read");
    EXPECT_EQ(zelhisi::control(R"(scene {"images": [{"file": "board.pgm", "tilt": 3}]})"), "error unknown key scene.images.tilt");
    bringUp();
    stepMs(300);
    const std::string tool = "/usr/bin/python3 " + zeltest::sourceDir() + "/tools/band_scene/band_scene.py";
    for (int p : {2, 3, 4, 5, 6}) {
        VIDEO_FRAME_INFO_S f{};
        ASSERT_EQ(HI_MPI_VI_GetPipeFrame(p, &f, 0), 0) << p;
        const uint16_t *px = rawPixels(f);
        // The code's dark and light modules both show: the picture is really in the frame.
        std::set<uint16_t> levels(px + 2048 * 700 + 900, px + 2048 * 700 + 1100);
        EXPECT_GE(levels.size(), 2u) << p;
        const std::string name = dir.path() + "/img-" + std::to_string(p) + ".raw";
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(px), 4096 * 1536);
        HI_MPI_VI_ReleasePipeFrame(p, &f);
        std::string out;
        EXPECT_EQ(run(tool + " check " + name + " --scene " + dir.path() + "/scene.json", &out), 0) << p << ": " << out;
    }
}

// Noise is off by default (the byte-for-byte checks above); switched on, it is seeded by pipe and
// pulse, so a rerun of the same steps gives the same frames.
TEST_F(Tk820Media, NoiseIsSeededByPipeAndPulse) {
    // Each capture brings the board up from scratch and ends with TearDown and SetUp, so all three
    // runs follow the same steps from the same state.
    auto capture = [&](bool noise, std::vector<uint16_t> *out, uint32_t *pulse) {
        ASSERT_EQ(zelhisi::control(noise ? "noise on 3" : "noise off"), "ok");
        bringUp();
        ISP_EXPOSURE_ATTR_S e{};
        HI_MPI_ISP_GetExposureAttr(4, &e);
        e.enOpType = OP_TYPE_MANUAL;
        // Manual exposure on pipe 4 only, the pipe whose frame is compared.
        e.stManual = {OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, 2500, 2048, 1024, 1024};
        ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(4, &e), 0);
        stepMs(300);
        VIDEO_FRAME_INFO_S f{};
        ASSERT_EQ(HI_MPI_VI_GetPipeFrame(4, &f, 0), 0);
        const uint16_t *px = rawPixels(f);
        out->assign(px, px + 2048 * 1536);
        *pulse = readTag(px).pulse;
        HI_MPI_VI_ReleasePipeFrame(4, &f);
        TearDown();
        SetUp();
    };
    std::vector<uint16_t> clean, noisy, again;
    uint32_t p1 = 0, p2 = 0, p3 = 0;
    capture(false, &clean, &p1);
    capture(true, &noisy, &p2);
    capture(true, &again, &p3);
    // Equal pulses make the two noisy frames comparable, and make the clean frame a valid
    // reference for them.
    ASSERT_EQ(p1, p2);
    ASSERT_EQ(p2, p3);
    // Same pipe and pulse with noise on must give identical frames.
    EXPECT_EQ(noisy, again);
    // Against the clean picture of the same pulse: unbiased, about the asked deviation.
    double sum = 0, sq = 0;
    // The loop below starts at index 2048, skipping the first row, so n counts the other 1535
    // rows.
    const size_t n = 2048 * 1535;
    for (size_t i = 2048; i < 2048 * 1536; ++i) {
        // Differences are divided by 16 before the mean is compared with 0 and the RMS with the 3
        // asked for by "noise on 3".
        const double d = (static_cast<double>(noisy[i]) - clean[i]) / 16;
        sum += d;
        sq += d * d;
    }
    EXPECT_NEAR(sum / n, 0, 0.05);
    EXPECT_NEAR(std::sqrt(sq / n), 3, 0.3);
}

}  // namespace

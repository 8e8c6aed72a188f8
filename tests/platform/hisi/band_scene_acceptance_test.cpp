// Band frames checked by an independent renderer (tools/band_scene, written from the formula in
// platform/hisi/README.md): byte for byte, for several pulses at two exposures, with their tags.
#include <cstdio>
#include <fstream>

#include "hisi_fixture.h"

namespace {

using namespace hisitest;

// Runs a command; its exit status and what it printed (both streams).
int run(const std::string &cmd, std::string *out) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    out->clear();
    while (fgets(buf, sizeof buf, p) != nullptr) *out += buf;
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const std::string kScene = R"({"background": [0.2, 0.25, 0.3, 0.35, 0.4], "irradiance": [900, 1000, 1100, 1200, 1300],
    "rects": [{"x": 100, "y": 200, "w": 300, "h": 150, "rho": [0.9, 0.8, 0.7, 0.6, 0.5]},
              {"x": 1500, "y": 1000, "w": 400, "h": 400, "rho": [0.05, 0.1, 0.15, 0.2, 0.25]}],
    "dx": [60, 0, 0, 120, 170], "dy": [155, 105, 0, -5, 65], "c1": [1.1, 0.9, 1.0, 1.2, 0.8], "c2": [5, 0, 2, 0, 1],
    "a0": [1.0, 1.05, 0.95, 1.0, 1.1], "k": [[1, 0, 1e-7, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0, 0], [1, 1e-5, 0, 0, 0, 0, 0],
    [1, 0, 0, 0, 0, 0, 0], [1.02, 0, 0, 1e-10, 0, 0, 0]]})";

TEST_F(Tk820Media, IndependentRendererAgreesWithBandFrames) {
    zeltest::TempDir dir;
    ASSERT_EQ(zelhisi::control("scene " + kScene), "ok");
    std::ofstream(dir.path() + "/scene.json") << kScene;
    bringUp();
    stepMs(300);
    std::vector<std::string> files;
    auto grab = [&](const char *label) {
        for (int p : {2, 3, 4, 5, 6}) {
            VIDEO_FRAME_INFO_S f{};
            ASSERT_EQ(HI_MPI_VI_GetPipeFrame(p, &f, 0), 0) << p;
            const std::string name = (getenv("BAND_DIR") ? std::string(getenv("BAND_DIR")) : dir.path()) + "/" + label + "-" + std::to_string(p) + ".raw";
            std::ofstream(name, std::ios::binary)
                .write(reinterpret_cast<const char *>(f.stVFrame.u64VirAddr[0]), 4096 * 1536);
            files.push_back(name);
            HI_MPI_VI_ReleasePipeFrame(p, &f);
        }
    };
    grab("auto-a");
    stepMs(40);
    grab("auto-b");
    for (int p : {2, 3, 4, 5, 6}) {
        ISP_EXPOSURE_ATTR_S e{};
        HI_MPI_ISP_GetExposureAttr(p, &e);
        e.enOpType = OP_TYPE_MANUAL;
        e.stManual = {OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, 2500, 4096, 1024, 1024};
        ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(p, &e), 0);
    }
    stepMs(200);
    grab("manual");
    const std::string tool = "/usr/bin/python3 " + zeltest::sourceDir() + "/tools/band_scene/band_scene.py";
    std::set<std::string> gains;
    for (const std::string &f : files) {
        std::string out;
        EXPECT_EQ(run(tool + " check " + f + " --scene " + dir.path() + "/scene.json", &out), 0) << f << ": " << out;
        EXPECT_EQ(out.rfind("ok pipe ", 0), 0u) << out;
        gains.insert(out.substr(out.find(" S ")));
    }
    EXPECT_GE(gains.size(), 2u);  // two exposures at least
    // As a new user would: help, and a bad argument answered in one line.
    std::string out;
    EXPECT_EQ(run(tool + " --help", &out), 0);
    EXPECT_NE(out.find("check FRAME"), std::string::npos);
    EXPECT_EQ(run(tool + " render --pipe 9 --shutter 1 --gain 0 --out " + dir.path() + "/x.raw", &out), 2);
    EXPECT_EQ(out, "band_scene.py: pipe 9 is not a band pipe (2-6)\n");
    EXPECT_EQ(run(tool + " check", &out), 2);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace

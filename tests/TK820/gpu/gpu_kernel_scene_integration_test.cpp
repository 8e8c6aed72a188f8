// The kernel on pocl over band frames rendered by tools/band_scene from a scene of patches, with the
// camera-root builder's registration maps: each patch's reflectance at three exposure and gain pairs,
// patch edges lined up across the five planes, and the NDVI picture's colours as ffmpeg reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_rig.h"

using namespace kerneltest;

namespace {

// Band frames rendered by tools/band_scene from a scene of patches, parallax as the builder's maps
// undo it, unit sensor calibration: reflectance = (DN - dark) x 1 / (t x g) x 1 / E.
struct Patch {
    int x, y, w, h;
    float rho[5];
};
const Patch kPatches[2] = {{600, 500, 300, 200, {0.1f, 0.2f, 0.5f, 0.4f, 0.6f}},
                           {1000, 800, 250, 250, {0.8f, 0.6f, 0.4f, 0.2f, 0.05f}}};
constexpr float kBackground = 0.3f, kIrradiance = 2000.0f, kDark = 3840.0f;

std::string sceneJson() {
    std::string rects;
    for (const Patch &p : kPatches) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "%s{\"x\": %d, \"y\": %d, \"w\": %d, \"h\": %d, \"rho\": [%g, %g, %g, %g, %g]}",
                      rects.empty() ? "" : ", ", p.x, p.y, p.w, p.h, p.rho[0], p.rho[1], p.rho[2], p.rho[3], p.rho[4]);
        rects += buf;
    }
    return "{\"dx\": [60, 0, 0, 120, 170], \"dy\": [155, 105, 0, -5, 65], \"rects\": [" + rects + "]}";
}

TEST(GpuKernelScene, PatchReflectanceAtThreeExposuresAlignedEdgesAndNdviColours) {
    TempDir dir;
    writeFile(dir / "scene.json", sceneJson());
    Inputs in;
    for (int n = 0; n < 5; n++) {
        in.map[n] = builtMap(n + 1);
        ASSERT_FALSE(in.map[n].empty());
    }
    struct Exposure {
        int lines, shutter, gain;
    };
    for (const Exposure &e : {Exposure{1000, 500, 0}, Exposure{1000, 900, 200}, Exposure{1500, 300, 20}}) {
        SCOPED_TRACE("lines " + std::to_string(e.lines) + " shutter " + std::to_string(e.shutter) + " gain " +
                     std::to_string(e.gain));
        const double t = ((e.lines - e.shutter) * 21.144781144781145 + 13.73) / 1000.0;
        const double g = std::pow(10.0, e.gain / 200.0);
        for (int n = 0; n < 5; n++) {
            const std::string frame = dir / ("band" + std::to_string(n + 1));
            ToolResult r = runTool({"/usr/bin/python3", sourceDir() + "/tools/band_scene/band_scene.py", "render",
                                    "--pipe", std::to_string(n + 2), "--shutter", std::to_string(e.shutter), "--gain",
                                    std::to_string(e.gain), "--lines", std::to_string(e.lines), "--scene",
                                    dir / "scene.json", "--out", frame});
            ASSERT_EQ(r.status, 0) << r.out;
            const std::string bytes = readFile(frame);
            ASSERT_EQ(bytes.size(), kRawBytes);
            std::memcpy(in.raw[n].data(), bytes.data(), kRawBytes);
        }
        in.para.assign(35, 0);
        for (int n = 0; n < 5; n++) {
            Rec rec;
            rec.black = kDark;
            rec.num = float(1.0 / (double(float(t)) * double(float(g))));
            rec.grey = 1.0f * (1.0f / kIrradiance);
            rec.put(in.para, size_t(7 * n));
        }
        std::vector<uint8_t> out;
        ASSERT_NO_FATAL_FAILURE(rig().run(0, in, kW, kH, true, out));
        const auto *planes = reinterpret_cast<const uint16_t *>(out.data());
        // DN steps of 16: half a step of reflectance error, on the 32768 scale, plus one for rounding.
        const double tol = 8.0 / (kIrradiance * t * g) * 32768 + 1;
        auto at = [&](int n, int x, int y) { return double(planes[size_t(n) * kPixels + size_t(y) * kW + x]); };
        for (int n = 0; n < 5; n++) {
            for (const Patch &p : kPatches)
                EXPECT_NEAR(at(n, p.x + p.w / 2, p.y + p.h / 2), p.rho[n] * 32768.0, tol) << "band " << n + 1;
            EXPECT_NEAR(at(n, 300, 300), kBackground * 32768.0, tol) << "band " << n + 1;
        }
        // Edges: along the middle row of each patch, the first column of the patch in every plane.
        for (const Patch &p : kPatches) {
            const int y = p.y + p.h / 2;
            for (int n = 0; n < 5; n++) {
                int edge = -1;
                const double mid = (kBackground + p.rho[n]) / 2 * 32768.0;
                for (int x = p.x - 20; x < p.x + 20 && edge < 0; x++)
                    if ((at(n, x, y) - mid) * (at(n, x + 1, y) - mid) <= 0 && at(n, x, y) != at(n, x + 1, y))
                        edge = x + 1;
                EXPECT_NEAR(edge, p.x, 1) << "band " << n + 1 << ", patch at " << p.x;
            }
        }
    }

    // The same frames as an NDVI live picture over the full range, read back by ffmpeg (nv21, full
    // range BT.601) into RGB: each patch shows the colour item its value selects. The PNG is left in
    // the build tree for a person to look at.
    std::memmove(&in.para[7], &in.para[28], 7 * sizeof(float));  // the pair: band 3, then band 5
    std::memmove(&in.para[0], &in.para[14], 7 * sizeof(float));
    in.para.resize(16);
    in.para[14] = 1.0f;
    in.para[15] = -1.0f;
    in.color = greyItems();
    for (int j = 0; j < 200; j++) in.color[4 * j + 1] = uint8_t(j * 3), in.color[4 * j + 2] = uint8_t(255 - j);
    in.color.resize(800);
    std::vector<uint8_t> out;
    ASSERT_NO_FATAL_FAILURE(rig().run(1, in, kW, kH, true, out));
    const std::string pic = dir / "ndvi.nv21", rgb = dir / "ndvi.rgb";
    writeFile(pic, std::string(out.begin(), out.begin() + kPictureBytes));
    const std::vector<std::string> input{"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv21", "-s",
                                         "1920x1080", "-color_range", "pc", "-i", pic, "-vf",
                                         "scale=in_range=pc:in_color_matrix=bt601"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> a = input;
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    ToolResult conv = runTool(with({"-f", "rawvideo", "-pix_fmt", "rgb24", rgb}));
    ASSERT_EQ(conv.status, 0) << conv.out;
    ToolResult png = runTool(with({"-frames:v", "1", binaryDir() + "/gpu_kernel_ndvi.png"}));
    EXPECT_EQ(png.status, 0) << png.out;
    const std::string pixels = readFile(rgb);
    ASSERT_EQ(pixels.size(), size_t(kPW) * kPH * 3);
    struct Spot {
        int u, v;
        float red, nir;
    };
    std::vector<Spot> spots{{300, 300, kBackground, kBackground}};
    for (const Patch &p : kPatches) spots.push_back({p.x + p.w / 2, p.y + p.h / 2, p.rho[2], p.rho[4]});
    for (const Spot &s : spots) {
        const int X = s.u * kPW / kW, Y = s.v * kPH / kH;
        const double ndvi = (double(s.nir) - s.red) / (double(s.nir) + s.red);
        const int v = int(std::floor(ndvi * 100 + 0.5));
        const int entry = v > 0 ? v - 1 : -v + 100;
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(uint8_t(pixels[(size_t(Y) * kPW + X) * 3 + c]), in.color[4 * entry + c], 6)
                << "NDVI " << ndvi << " at (" << s.u << ", " << s.v << "), entry " << entry << ", channel " << c;
    }
}

}  // namespace

// The aircraft's ground scene as the line source delivers it, one line at a time in step mode, with
// the aircraft hovering 20 m above home and the payload layer's services held back: bars across the
// track at the ground sample the height and binning give, each material's spectrum in the bands of
// the band files' order, the exposure's share of the signal, the XPort's pitch (sky at the horizon,
// a wider ground sample when tilted), the source's own pattern back after a reset, and the settings.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../../psdk_app/psdk_fixture.h"
#include "dev_seam.h"
#include "devsim.h"

namespace {

constexpr int kSamples = 1024, kBands = 260;  // binning type 7: 4 pixels, 8 sensor rows
// 20 m above the ground, x 3.45 um x 4 / 20 mm = 13.8 mm of ground a sample: bars every 20 samples at nadir.
constexpr double kBarSpacing = 0.276;

// Home (the first key frame: the ground) and, a millisecond later, 20 m above it.
constexpr const char *kHover =
    "t,lat,lon,alt,heading,pitch,roll,status\n"
    "0,30,120,50,0,0,0,2\n"
    "0.001,30,120,70,0,0,0,2\n";

// The band of the band files whose centre is nearest nm: 2080 rows over 400-1000 nm, 8 rows a band.
int bandAt(double nm) {
    return static_cast<int>(std::lround(((nm - 400.0) * 2080.0 / 600.0 - 3.5) / 8.0));
}

struct Line {
    uint32_t n = 0;
    std::vector<uint16_t> v;  // bands x samples, 12-bit
    uint16_t at(int band, int sample) const { return v[static_cast<size_t>(band) * kSamples + sample]; }
};

// Lengths of the runs of equal values along a band, the first and last (cut by the line's ends) left out.
std::vector<int> innerRuns(const Line &l, int band) {
    std::vector<int> runs{1};
    for (int c = 1; c < kSamples; ++c) {
        if (l.at(band, c) == l.at(band, c - 1))
            ++runs.back();
        else
            runs.push_back(1);
    }
    if (runs.size() < 3) return {};
    return {runs.begin() + 1, runs.end() - 1};
}

class SimSceneLines : public testing::Test {
protected:
    void SetUp() override {
        zeltest::writeFile(aircraft.out("hover.csv"), kHover);
        // The camera interface hands the 12-bit values over as they are.
        const std::string dir = aircraft.root() + "/sys/devices/platform/rkcif-mipi-lvds2";
        std::filesystem::create_directories(dir);
        zeltest::writeFile(dir + "/compact_test", "0 0 0 0");
        zeltest::writeFile(dir + "/is_high_align", "0 0 0 0");
        zeldev::setProfile(zeldev::Profile::Vex2207);
        zeldev::resetBoard();
        zeldev::V4l2Settings s = zeldev::v4l2Settings();
        s.mode = zeldev::LineMode::Step;
        zeldev::setV4l2Settings(s);
        zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
        ASSERT_EQ(aircraft.startQuiet(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return psdksim::simTimeUs() > 1000; })) << "still on the ground";
        zeldev::startLineSensor(2, 3, 6578);

        fd = devOpen("/dev/video0", O_RDWR);
        ASSERT_GE(fd, 0);
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = kSamples;
        f.fmt.pix.height = kBands;
        f.fmt.pix.pixelformat = v4l2_fourcc('R', 'G', '1', '2');
        ASSERT_EQ(devIoctl(fd, VIDIOC_S_FMT, &f), 0);
        v4l2_requestbuffers r{};
        r.count = 1;
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(devIoctl(fd, VIDIOC_REQBUFS, &r), 0);
        v4l2_buffer b = buffer();
        ASSERT_EQ(devIoctl(fd, VIDIOC_QUERYBUF, &b), 0);
        length = b.length;
        mapped = devMmap(nullptr, length, PROT_READ, MAP_SHARED, fd, b.m.offset);
        ASSERT_NE(mapped, MAP_FAILED);
        ASSERT_EQ(devIoctl(fd, VIDIOC_QBUF, &b), 0);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(devIoctl(fd, VIDIOC_STREAMON, &type), 0);
    }
    void TearDown() override {
        if (mapped != MAP_FAILED) devMunmap(mapped, length);
        if (fd >= 0) devClose(fd);
        zeldev::resetBoard();
    }

    static v4l2_buffer buffer() {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        return b;
    }

    Line grab() {
        Line l;
        EXPECT_EQ(zeldev::stepLines(1), 1);
        v4l2_buffer b = buffer();
        EXPECT_EQ(devIoctl(fd, VIDIOC_DQBUF, &b), 0);
        const auto *w = static_cast<const uint16_t *>(mapped);
        l.n = b.sequence;
        l.v.assign(w, w + static_cast<size_t>(kSamples) * kBands);
        EXPECT_EQ(devIoctl(fd, VIDIOC_QBUF, &b), 0);
        return l;
    }

    // The XPort turned to pitch (0.1 degree) at once, as the payload would turn it.
    static void pointXPort(int32_t pitch) {
        T_DjiGimbalRotationProperty p{};
        p.rotationValueInvalidFlag.roll = true;
        p.rotationValueInvalidFlag.yaw = true;
        ASSERT_EQ(DjiXPort_RotateSync(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, p, {pitch, 0, 0}), DJI_RC_SUCCESS);
    }

    psdktest::Aircraft aircraft{[](psdksim::Config &c) {
        c.flightProfile = "hover.csv";
        c.sceneBarSpacing = kBarSpacing;
    }};
    int fd = -1;
    void *mapped = MAP_FAILED;
    size_t length = 0;
};

// Without an XPort the camera looks straight down: soil and grass alternate every 10 samples, the
// first square right of the middle being soil; grass has its green bump, red dip and red edge, soil
// rises slowly; half the exposure gives half the signal over the black level.
TEST_F(SimSceneLines, NadirLineShowsBarsAndSpectraAtTheGroundSample) {
    const Line l = grab();
    const int nir = bandAt(800), red = bandAt(670), green = bandAt(550);
    for (int band : {nir, red, green}) {
        const std::vector<int> runs = innerRuns(l, band);
        ASSERT_GE(runs.size(), 90u) << band;
        EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](int r) { return r == 10; })) << band;
    }
    const int soil = kSamples / 2, grass = kSamples / 2 - 1;
    EXPECT_GT(l.at(red, soil), l.at(red, grass));
    EXPECT_LT(l.at(nir, soil), l.at(nir, grass));
    EXPECT_GT(l.at(nir, grass), 3 * l.at(red, grass)) << "red edge";
    EXPECT_GT(l.at(green, grass), l.at(red, grass)) << "green bump";
    EXPECT_GT(l.at(nir, soil), l.at(green, soil));
    EXPECT_GT(l.at(green, soil), l.at(bandAt(450), soil));

    zeldev::FpgaSettings s = zeldev::fpgaSettings();
    const double black = 64;  // the power-on black level
    const double full = l.at(nir, grass) - black;
    s.autoExposureMs /= 2;
    zeldev::setFpgaSettings(s);
    const Line half = grab();
    EXPECT_NEAR(half.at(nir, grass) - black, full / 2, 0.02 * full);
}

// Level, the XPort sees only sky, brighter in the blue; at nadir the bars come back, and tilted 45
// degrees forward a sample covers sqrt(2) times the ground, so a bar spans 10 / sqrt(2) samples.
TEST_F(SimSceneLines, TheXPortsPitchTiltsTheLine) {
    ASSERT_EQ(DjiXPort_Init(), DJI_RC_SUCCESS);
    const Line level = grab();
    const std::vector<uint16_t> &v = level.v;
    for (int band : {bandAt(470), bandAt(800)}) {
        const uint16_t first = level.at(band, 0);
        for (int c = 1; c < kSamples; ++c) ASSERT_EQ(level.at(band, c), first) << band << " " << c;
    }
    EXPECT_GT(level.at(bandAt(470), 0), 2 * level.at(bandAt(900), 0));
    EXPECT_GT(*std::min_element(v.begin(), v.end()), 64);

    pointXPort(-900);
    const std::vector<int> nadir = innerRuns(grab(), bandAt(800));
    ASSERT_FALSE(nadir.empty());
    EXPECT_TRUE(std::all_of(nadir.begin(), nadir.end(), [](int r) { return r == 10; }));

    pointXPort(-450);
    const std::vector<int> tilted = innerRuns(grab(), bandAt(800));
    ASSERT_GE(tilted.size(), 120u);
    double mean = 0;
    for (int r : tilted) {
        EXPECT_GE(r, 7);
        EXPECT_LE(r, 8);
        mean += r;
    }
    EXPECT_NEAR(mean / tilted.size(), 10 / std::sqrt(2.0), 0.05);
}

// Once the aircraft is reset the source's test pattern is back: the line number sits in the last
// word of the last row.
TEST_F(SimSceneLines, AResetGivesTheLinesBackToTheSourcesPattern) {
    const Line scene = grab();
    EXPECT_NE(scene.at(kBands - 1, kSamples - 1), scene.n % 4096);
    psdksim::reset();
    for (int i = 0; i < 3; ++i) {
        const Line l = grab();
        EXPECT_EQ(l.at(kBands - 1, kSamples - 1), l.n % 4096);
    }
}

TEST(SimSceneSettings, SceneFromTheSettingsFile) {
    struct Case {
        const char *json;
        std::optional<double> spacing;
        const char *fault;  // in the settings finding; nullptr: none
    };
    const Case cases[] = {
        {R"({})", std::nullopt, nullptr},
        {R"({"scene":null})", std::nullopt, nullptr},
        {R"({"scene":{"barSpacing":0.5}})", 0.5, nullptr},
        {R"({"scene":{"barSpacing":0}})", std::nullopt, "\"barSpacing\" must be a length in metres above 0"},
        {R"({"scene":{}})", std::nullopt, "\"barSpacing\" must be a length in metres above 0"},
        {R"({"scene":{"barSpacing":"wide"}})", std::nullopt, "\"barSpacing\" must be a number"},
        {R"({"scene":2})", std::nullopt, "\"scene\" must be an object or null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        zeltest::ScopedRoot root;
        std::filesystem::create_directories(root.path() + "/sim/psdk");
        zeltest::writeFile(root.path() + "/sim/psdk.json", c.json);
        psdksim::reset();
        EXPECT_EQ(psdksim::config().sceneBarSpacing, c.spacing);
        std::string faults;
        for (const psdksim::Finding &f : psdksim::findings()) faults += f.detail + "\n";
        if (c.fault)
            EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
        else
            EXPECT_EQ(faults, "");
        psdksim::reset();
    }
}

}  // namespace

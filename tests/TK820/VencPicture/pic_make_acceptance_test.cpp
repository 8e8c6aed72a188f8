// The picture thread's files read back by independent readers: tifffile gets the band pixels sent,
// exiftool finds one capture's time, position and CaptureId in all six files of a capture, djpeg
// decodes the colour picture and the reflectance JPEGs to the bytes numpy computes from the result
// planes, xmllint reads the track, and grey-board shots carry their own counter.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "pic_make_fixture.h"

using namespace pictest;
using zeltest::runTool;
using zeltest::ToolResult;

namespace {

std::string run(const std::vector<std::string> &argv) {
    const ToolResult r = runTool(argv, true);
    EXPECT_EQ(r.status, 0) << argv[0] << "\n" << r.out;
    return r.out;
}

// exiftool's values of one tag, one line per file in the order given.
std::vector<std::string> tagOf(const std::string &tag, const std::vector<std::string> &files) {
    std::vector<std::string> argv = {"exiftool", "-q", "-s3", "-n", "-f", "-" + tag};
    argv.insert(argv.end(), files.begin(), files.end());
    std::vector<std::string> out;
    std::istringstream in(run(argv));
    for (std::string l; std::getline(in, l);)
        if (l.rfind("========", 0) != 0) out.push_back(l);
    return out;
}

// Runs a python3 program over the files; its last line must be "ok".
void pythonCheck(const std::string &program, const std::vector<std::string> &files) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), files.begin(), files.end());
    const ToolResult r = runTool(argv, false);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}

uint16_t rawPattern(int band, uint32_t k) { return static_cast<uint16_t>(k * 7 + band * 1000); }

class PicMakeAcceptance : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        cameraStorageStatus.SDWriteEnable = 1;
        zeltest::tiffListClear();
    }
    void TearDown() override {
        EXPECT_TRUE(waitFor(idle));
        zeltest::tiffListClear();
    }
};

// A shutter completing while capture 12 is written does not change the capture's id. The trigger
// method is the shutter's (the picture world has no settings database to read one from meanwhile).
TEST_F(PicMakeAcceptance, TiffCaptureReadsBackAsOneCapture) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    const Folders f = freshFolders();
    resetcaptureNum();
    shutter(12);
    postRaw(12, PIC_TIF_SAVE, rawPattern);
    for (int i = 0; i < 30; ++i) setPicSaveIndex();
    postRgb(12, 4056, 3040);
    ASSERT_TRUE(waitFor(idle));
    std::vector<std::string> files;
    for (int nm : {450, 555, 660, 720, 840}) files.push_back(f.set + "/TK820_0012_" + std::to_string(nm) + "nm.tif");
    pythonCheck(R"(
import sys, numpy, tifffile
k = numpy.arange(2048 * 1536, dtype=numpy.uint32)
for band, path in enumerate(sys.argv[1:]):
    got = tifffile.imread(path)
    want = ((k * 7 + band * 1000) & 0xFFFF).astype(numpy.uint16).reshape(1536, 2048)
    assert got.shape == (1536, 2048) and got.dtype == numpy.uint16, (path, got.shape, got.dtype)
    assert numpy.array_equal(got, want), path
print("ok")
)",
                files);
    files.push_back(f.set + "/TK820_0012_RGB.jpg");
    for (const std::string tag :
         {"XMP:CaptureId", "DateTimeOriginal", "GPSLatitude", "GPSLongitude", "XMP:TriggerMethod"}) {
        SCOPED_TRACE(tag);
        const std::vector<std::string> v = tagOf(tag, files);
        ASSERT_EQ(v.size(), 6u);
        for (const std::string &s : v) EXPECT_EQ(s, v[0]);
        if (tag == "XMP:CaptureId") {
            EXPECT_EQ(v[0], "12");
        }
        if (tag == "GPSLatitude") {
            EXPECT_EQ(v[0], "30.2");  // 30 degrees 12 minutes
        }
        if (tag == "XMP:TriggerMethod") {
            EXPECT_EQ(v[0], "1");  // the snapshot of capture 12
        }
    }
    EXPECT_EQ(tagOf("XMP:SensorId", files), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    const ToolResult d = runTool({"sh", "-c", "djpeg -pnm '" + files.back() + "' | head -c 15"}, true);
    EXPECT_EQ(d.out.substr(0, 13), "P6\n4056 3040\n");
    // The track holds the capture's point.
    const std::string kml = zeltest::readFile(f.set + "/trigger.kml");
    EXPECT_NE(kml.find("        120.000001,30.000001,62.5\n"), std::string::npos) << kml;
    EXPECT_EQ(runTool({"xmllint", "--noout", f.set + "/trigger.kml"}).status, 0);
}

// Each band is scaled by its own maximum: 32767 becomes 254, 40000 and 65535 become 255, an all-zero
// band stays black; a gradient across and down the band decodes close to numpy's bytes, row by row.
// The description is the brightest pixel's reflectance (planes hold 1.0 as 32768), so byte / 255 x
// description is the reflectance.
TEST_F(PicMakeAcceptance, ReflectanceJpegsDecodeToTheScaledPlanes) {
    cfgSet(config.picType, PARA_PIC_JPEG);
    const Folders f = freshFolders();
    zeltest::CaptureStdout out;
    postRef(13, [](int band, uint32_t k) -> uint16_t {
        switch (band) {
            case 0: return 32767;
            case 1: return 40000;
            case 2: return 65535;
            case 3: return 0;
            default: return static_cast<uint16_t>((k % 2048) * 10 + (k / 2048) * 3);  // up to 0.7652
        }
    });
    ASSERT_TRUE(waitFor(idle));
    const std::string log = out.text();
    EXPECT_NE(log.find("refValueMax = 0.499992\n"), std::string::npos);
    EXPECT_NE(log.find("refValueMax = 0.000000\n"), std::string::npos);
    std::vector<std::string> files;
    for (int nm : {450, 555, 660, 720, 840}) files.push_back(f.ref + "/TK820_REF_0013_" + std::to_string(nm) + "nm.jpg");
    pythonCheck(R"(
import subprocess, sys, numpy
def decode(path):
    pgm = subprocess.run(["djpeg", "-pnm", path], check=True, capture_output=True).stdout
    assert pgm.startswith(b"P5\n2048 1536\n255\n"), pgm[:20]
    return numpy.frombuffer(pgm[len(b"P5\n2048 1536\n255\n"):], dtype=numpy.uint8).reshape(1536, 2048)
for path, value in zip(sys.argv[1:5], (254, 255, 255, 0)):
    img = decode(path)
    assert (img == value).all(), (path, numpy.unique(img))
plane = (numpy.arange(2048) * 10 + numpy.arange(1536)[:, None] * 3).astype(numpy.uint16)
ref = numpy.float32(plane.max() / 65535.0)
want = numpy.trunc(plane / 65535.0 * float(numpy.float32(1) / ref) * 255.0)
img = decode(sys.argv[5])
diff = numpy.abs(img.astype(int) - want.astype(int))
assert diff.max() <= 3 and diff.mean() < 1, (diff.max(), diff.mean())
description = float(sys.argv[6])
error = numpy.abs(img / 255.0 * description - plane / 32768.0)
assert error.max() < 4 / 255.0 * description, error.max()
print("ok")
)",
                {files[0], files[1], files[2], files[3], files[4],
                 run({"exiftool", "-b", "-ImageDescription", files[4]})});
    EXPECT_EQ(tagOf("XMP:TriggerMethod", files), std::vector<std::string>(5, "3"));  // the set's snapshot copy
    const char *const descriptions[] = {" 0.999969", " 1.220703", " 1.999969", " 0.000000", " 0.765228"};
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(run({"exiftool", "-b", "-ImageDescription", files[i]}), descriptions[i]) << files[i];
}

// Grey-board shots count from 1 on their own counter, into the set folder, with CaptureIds of their
// own range.
TEST_F(PicMakeAcceptance, GreyBoardShotsCarryTheirCounter) {
    cfgSet(config.picType, PARA_PIC_JPEG);
    const Folders f = freshFolders();
    for (int shot = 1; shot <= 7; ++shot) {
        for (const std::string &name : filesIn(f.set)) std::filesystem::remove(f.set + "/" + name);
        postRaw(12, PIC_TIF_SAVE_FROM_GREY, [](int, uint32_t) -> uint16_t { return 100; });
        ASSERT_TRUE(waitFor(idle));
    }
    const std::vector<std::string> names = filesIn(f.set);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "TK820_0007_(greyboard)450nm.tif");
    EXPECT_EQ(tagOf("XMP:CaptureId", {f.set + "/" + names[0]}), (std::vector<std::string>{"1000007"}));
    // The grey-board thread's snapshot, not a shutter's.
    EXPECT_EQ(tagOf("GPSLatitude", {f.set + "/" + names[0]})[0].substr(0, 7), "30.5333");  // 512 % 60 minutes
}

}  // namespace

// Pictures written with full metadata, read back by independent readers: exiftool lists every tag and
// XMP property as written, djpeg and tiffinfo decode the pictures, xmllint parses the XMP packet.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "image_metadata/qz_exif.h"
#include "mcu_manager/mcu_protocol.h"
#include "qz_exif_fixture.h"
#include "test_support.h"

using namespace zeltest;

namespace {

using Tag = std::tuple<std::string, std::string, std::string>;  // group, name, value

// A reader's output; its exit status must be 0.
std::string run(const std::vector<std::string> &argv, bool stdoutOnly = false) {
    const ToolResult r = runTool(argv, stdoutOnly);
    // A failing reader is reported with its name and its output, and the test goes on with
    // whatever text it printed.
    EXPECT_EQ(r.status, 0) << argv[0] << "\n" << r.out;
    return r.out;
}

// exiftool's listing of the metadata groups this writer fills, in the order exiftool found them.
std::vector<Tag> listed(const std::string &path) {
    // exiftool -a keeps duplicate tags, -G1 prefixes each line with its family-1 group in
    // brackets, -n prints values without conversion and -s prints tag names instead of
    // descriptions.
    const std::string out = run({"exiftool", "-a", "-G1", "-n", "-s", path}, true);
    // Splits a line such as "[ExifIFD] ExposureTime : 0.0078125" into group, name and value; lines
    // of any other shape are skipped.
    const std::regex line(R"(^\[([\w-]+)\]\s+(\w+)\s*: (.*)$)");
    // Only IFD0, ExifIFD, GPS and the XMP groups are kept, so groups this writer does not fill,
    // such as File or Composite, drop out of the comparison.
    const std::regex ours(R"(IFD0|ExifIFD|GPS|XMP-.*)");
    std::vector<Tag> tags;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line) && std::regex_match(m[1].str(), ours))
            tags.emplace_back(m[1], m[2], m[3]);
    }
    return tags;
}

const std::string kDate = "2024:05:06 07:08:09";
const std::string kFlightId = "a<b&c\"d'e>";  // escaped in the packet, as it stands for the reader

// The tags listed for the EXIF and GPS directories in exiftool's order; the values follow from the
// fixture, for example FNumber from fNumber 220 as 2.2 and FocalLength from 520 as 5.2.
const std::vector<Tag> &exifAndGps(bool jpeg) {
    static const std::vector<Tag> forJpeg = {
        {"ExifIFD", "ExposureTime", "0.0078125"},
        {"ExifIFD", "FNumber", "2.2"},
        {"ExifIFD", "ISOSpeed", "150"},
        {"ExifIFD", "ExifVersion", "0230"},
        {"ExifIFD", "DateTimeOriginal", kDate},
        {"ExifIFD", "CreateDate", kDate},
        // exiftool reads the field as an APEX value, 2^(2.2/2)
        {"ExifIFD", "MaxApertureValue", "2.14354692507259"},
        {"ExifIFD", "MeteringMode", "1"},
        {"ExifIFD", "FocalLength", "5.2"},
        {"ExifIFD", "ExposureMode", "1"},
        {"ExifIFD", "FocalLengthIn35mmFormat", "50"},
        {"GPS", "GPSVersionID", "1 0 0 0"},
        {"GPS", "GPSLatitudeRef", "N"},
        {"GPS", "GPSLatitude", "31.2345833333333"},  // 31 14' 4.5"
        {"GPS", "GPSLongitudeRef", "E"},
        {"GPS", "GPSLongitude", "121.473680555556"},  // 121 28' 25.25"
        {"GPS", "GPSAltitudeRef", "0"},
        {"GPS", "GPSAltitude", "123.4"},
        {"GPS", "GPSDOP", "1.5"},
        {"GPS", "GPSSpeedRef", "K"},
        {"GPS", "GPSSpeed", "19.8"},
    };
    // The TIFF list is built from the JPEG list by position, so index 6 must stay
    // MaxApertureValue: a tag inserted earlier in forJpeg would make this erase the wrong one.
    static const std::vector<Tag> forTiff = [] {
        std::vector<Tag> t = forJpeg;
        t.erase(t.begin() + 6);  // no MaxApertureValue
        return t;
    }();
    // Both lists are static locals, built once and shared by every call.
    return jpeg ? forJpeg : forTiff;
}

const std::vector<Tag> &xmp() {
    // Each value comes from the fixture's record, its snapshot or channel 1's calibration: Version
    // is productHardwareVer, Serial is productID, and the _NM sequences carry the seven
    // "n"-prefixed polynomial terms against six plain ones. FlightId appears unescaped because
    // exiftool returns the text after XML parsing.
    static const std::vector<Tag> tags = {
        {"XMP-x", "XMPToolkit", "XMP Core 4.4.0"},
        {"XMP-rdf", "About", "Corvane Camera Information"},
        {"XMP-Corvane", "BootTimestamp", "2024:05:06 07:08:09.010"},
        {"XMP-Corvane", "RadiometricCalibration", "0.0001,0.0002,0.0003,0.0004"},
        {"XMP-Corvane", "RadiometricCalibration_NM", "1.1,1.2,1.3,1.4"},
        {"XMP-Corvane", "FlightId", kFlightId},
        {"XMP-Corvane", "CaptureId", "42"},
        {"XMP-Corvane", "Version", "H2.1"},
        {"XMP-Corvane", "TriggerMethod", "2"},
        {"XMP-Corvane", "DarkRowValue", "100,101,102,103"},
        {"XMP-Camera", "Serial", "HSI220700042"},
        {"XMP-Camera", "Std", "bas"},
        {"XMP-Camera", "RigName", "Corvane VEX2207"},
        {"XMP-Camera", "BandType", "OTH"},
        {"XMP-Camera", "POLParameter", "3"},
        {"XMP-Camera", "LWIRFpaTemp", "30.25"},
        {"XMP-Camera", "LWIRCameraTemp", "31.50"},
        {"XMP-Camera", "SWIRFpaTemp", "-5.75"},
        {"XMP-Camera", "BandName", "Green"},
        {"XMP-Camera", "CentralWavelength", "555"},
        {"XMP-Camera", "WavelengthFWHM", "25"},
        {"XMP-Camera", "VignettingCenter", "960.5,540.5"},
        {"XMP-Camera", "VignettingCenter_NM", "961,541"},
        {"XMP-Camera", "VignettingPolynomial", "1.0,-0.5,0.25,-0.125,0.0625,-0.03125"},
        {"XMP-Camera", "VignettingPolynomial_NM", "n1.0,n-0.5,n0.25,n-0.125,n0.0625,n-0.03125,n0.015625"},
        {"XMP-Camera", "ModelType", "perspective"},
        {"XMP-Camera", "PrincipalPoint", "4.8,3.6"},
        {"XMP-Camera", "PerspectiveFocalLength", "5.200000"},
        {"XMP-Camera", "PerspectiveDistortion", "0.1,-0.2,0.3,-0.4,0.5"},
        {"XMP-Camera", "BandSensitivity", "0.85"},
        {"XMP-Camera", "RigCameraIndex", "1"},
        {"XMP-Camera", "IrradianceExposureTime", "0.007812500"},
        {"XMP-Camera", "IrradianceGain", "1.500000"},
        {"XMP-Camera", "Gain", "1.500000"},
        {"XMP-Camera", "STDIrradianceExposureTime", "0.012500000"},
        {"XMP-Camera", "STDIrradianceGain", "2.000000"},
        {"XMP-Camera", "Irradiance", "0.750000"},
        {"XMP-Camera", "IrradianceYaw", "181.125000"},
        {"XMP-Camera", "IrradiancePitch", "-2.250000"},
        {"XMP-Camera", "IrradianceRoll", "1.500000"},
        {"XMP-Camera", "Temperature", "23.4"},
        {"XMP-Camera", "RelativeAltitude", "56.7"},
        {"XMP-Camera", "RtkUsage", "0"},
        {"XMP-Camera", "HorAccuracy", "0.900000"},
        {"XMP-Camera", "HgtAccuracy", "1.200000"},
        {"XMP-Camera", "RelativeOpticalCenterX", "0.01"},
        {"XMP-Camera", "RelativeOpticalCenterY", "-0.02"},
        {"XMP-Camera", "RelativeOpticalCenterZ", "0.03"},
        {"XMP-DLS", "Serial", "DLS00012345"},
        {"XMP-DLS", "SwVersion", "V1.2.3"},
        {"XMP-DLS", "SensorId", "1"},
        {"XMP-DLS", "CenterWavelength", "555"},
        {"XMP-DLS", "Bandwidth", "25"},
        {"XMP-DLS", "TimeStamp", "2024:05:06 07:08:09.010"},
        {"XMP-DLS", "Exposure", "3.500000"},
        {"XMP-DLS", "Gain", "16.000000"},
        {"XMP-DLS", "SpectralIrradiance", "0.750000"},
        {"XMP-DLS", "RawMeasurement", "1,2,3"},
        {"XMP-DLS", "OffMeasurement", "12.5"},
        {"XMP-DLS", "Yaw", "90.500000"},
        {"XMP-DLS", "Pitch", "0.250000"},
        {"XMP-DLS", "Roll", "0.500000"},
    };
    return tags;
}

// Joins the parts in the order given, which must be the order in which exiftool lists the groups,
// since expectTags compares by position.
std::vector<Tag> concat(std::initializer_list<std::vector<Tag>> parts) {
    std::vector<Tag> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Tag by tag, so that a difference shows where it is.
void expectTags(const std::vector<Tag> &got, const std::vector<Tag> &want) {
    // The size check names a count mismatch at once; the loop below then pads the shorter list
    // with empty tags, so each extra or missing tag fails at its own index.
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : Tag{}, i < want.size() ? want[i] : Tag{}) << "tag " << i;
}

// The XMP packet as exiftool extracts it is a well-formed XML document.
void expectWellFormedXmp(const std::string &picture, const TempDir &dir) {
    // -b -XMP makes exiftool print the packet itself rather than the properties read from it.
    const std::string packet = run({"exiftool", "-b", "-XMP", picture}, true);
    // rfind from position 0 can match only at the start, so this checks that the packet begins
    // with its xpacket header.
    EXPECT_EQ(packet.rfind("<?xpacket begin=", 0), 0u) << packet;
    writeFile(dir / "packet.xml", packet);
    // xmllint --noout prints nothing when the document parses; a parse failure shows as text here
    // and as a non-zero status in run.
    EXPECT_EQ(run({"xmllint", "--noout", dir / "packet.xml"}), "");
}

}  // namespace

// The description bit adds ImageDescription, which reads "255.00000" from the fixture's refMax of
// 255.
TEST(QzExifAcceptance, JpegWithFullMetadataReadsBackAndDecodes) {
    TempDir dir;
    const std::string path = dir / "HSI_REF_0001_fpv.jpg";
    PictureFixture f(path);
    // A FlightId holding all five XML special characters replaces the fixture's, so the packet
    // only parses if they are escaped.
    setText(f.md.FlightId, kFlightId);
    int ret;
    {
        // Keeps what the saver prints out of the test's own output; the scope ends before the
        // result is checked.
        CaptureStdout quiet;
        ret = saveImageWithMetadata(&f.md, IMAGE_SAVE_JPEG | IMAGE_SAVE_FILE | IMAGE_SAVE_DESCRIPTION);
    }
    ASSERT_EQ(ret, 0);

    // Width and height come from imageWidth and imageHeight, Make, Model and Software from the
    // product info, and BlackLevel from channel 1's calibration record.
    const std::vector<Tag> ifd0 = {
        {"IFD0", "ImageWidth", "32"},
        {"IFD0", "ImageHeight", "16"},
        {"IFD0", "ImageDescription", "255.00000"},
        {"IFD0", "Make", "Corvane"},
        {"IFD0", "Model", "VEX2207"},
        {"IFD0", "XResolution", "72"},
        {"IFD0", "YResolution", "72"},
        {"IFD0", "ResolutionUnit", "2"},
        {"IFD0", "Software", "V1.0.3"},
        {"IFD0", "ModifyDate", kDate},
        {"IFD0", "BlackLevelRepeatDim", "1 1"},
        {"IFD0", "BlackLevel", "15"},
    };
    expectTags(listed(path), concat({ifd0, xmp(), exifAndGps(true)}));

    // djpeg -pnm writes a binary PPM: the P6 header with width, height and maximum value, then
    // three bytes per pixel.
    const std::string ppm = run({"djpeg", "-pnm", path}, true);
    const std::string header = "P6\n32 16\n255\n";
    EXPECT_EQ(ppm.substr(0, header.size()), header);
    // 32 × 16 × 3 = 1536 pixel bytes after the header, so an exact size means the whole picture
    // decoded.
    EXPECT_EQ(ppm.size(), header.size() + 32 * 16 * 3);

    // The packet of the TIFF test is checked by the same helper, with a file of its own in its own
    // folder.
    expectWellFormedXmp(path, dir);
}

TEST(QzExifAcceptance, TiffWithFullMetadataReadsBackAndDecodes) {
    TempDir dir;
    const std::string path = dir / "HSI_0001_fpv.tif";
    PictureFixture f(path);
    // The TIFF layout stores the raw 16-bit pixels that useRaw lays out, and without the
    // description bit it has no ImageDescription.
    f.useRaw();
    setText(f.md.FlightId, kFlightId);
    int ret;
    {
        CaptureStdout quiet;
        ret = saveImageWithMetadata(&f.md, IMAGE_SAVE_TIFF | IMAGE_SAVE_FILE);
    }
    ASSERT_EQ(ret, 0);

    // libtiff passes over the two fields whose types this camera writes otherwise than it expects;
    // it has nothing else to say.
    const std::string info = run({"tiffinfo", path});
    // libtiff's complaints would carry "Error"; none is allowed.
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    // FNumber is written as type 10 and ISOSpeed as type 3, types libtiff does not expect for
    // those tags; these are the only two warnings accepted.
    const std::vector<std::string> known = {R"(Warning, Wrong data type 10 for "FNumber"; tag ignored.)",
                                            R"(Warning, Wrong data type 3 for "ISOSpeed"; tag ignored.)"};
    for (const std::string &k : known) EXPECT_NE(info.find(k), std::string::npos) << k << "\n" << info;
    size_t mentions = 0;
    // Counts every occurrence of "Warning", stepping one byte past each match, so a third warning
    // of any kind fails the count below.
    for (size_t at = info.find("Warning"); at != std::string::npos; at = info.find("Warning", at + 1))
        ++mentions;
    EXPECT_EQ(mentions, known.size()) << info;
    EXPECT_NE(info.find("Image Width: 32 Image Length: 16"), std::string::npos) << info;
    EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
    EXPECT_NE(info.find("Photometric Interpretation: min-is-black"), std::string::npos) << info;
    // The strip as tiffinfo dumps it, in hex.
    const std::string dump = run({"tiffinfo", "-d", path}, true);
    // "Strip 0:\n" is nine characters long; the hex bytes of the strip start right after it.
    const size_t strip = dump.find("Strip 0:\n");
    ASSERT_NE(strip, std::string::npos) << dump;
    std::istringstream hex(dump.substr(strip + 9));
    std::vector<uint8_t> pixels;
    // Reads at most as many bytes as the picture has (32 × 16 × 2 = 1024), and stops early at the
    // first token that is not hex.
    for (unsigned byte; pixels.size() < f.image.size() && hex >> std::hex >> byte;)
        pixels.push_back(uint8_t(byte));
    EXPECT_EQ(pixels, f.image);

    // The strip offset depends on how long the TIFF data before it came out, so it is taken from
    // exiftool itself (-s3 prints the bare value) and only the first line is used.
    const std::string strips = run({"exiftool", "-s3", "-StripOffsets", path}, true);
    // BlackLevel here is channel 1's raw 4096, where the JPEG list has 15; channel 0's value of 1
    // must not appear in either.
    const std::vector<Tag> ifd0 = {
        {"IFD0", "SubfileType", "0"},
        {"IFD0", "ImageWidth", "32"},
        {"IFD0", "ImageHeight", "16"},
        {"IFD0", "BitsPerSample", "16"},
        {"IFD0", "Compression", "1"},
        {"IFD0", "PhotometricInterpretation", "1"},
        {"IFD0", "Make", "Corvane"},
        {"IFD0", "Model", "VEX2207"},
        {"IFD0", "StripOffsets", strips.substr(0, strips.find('\n'))},
        {"IFD0", "Orientation", "1"},
        {"IFD0", "SamplesPerPixel", "1"},
        {"IFD0", "RowsPerStrip", "16"},
        {"IFD0", "StripByteCounts", "1024"},
        {"IFD0", "PlanarConfiguration", "1"},
        {"IFD0", "Software", "V1.0.3"},
        {"IFD0", "ModifyDate", kDate},
        {"IFD0", "BlackLevelRepeatDim", "1 1"},
        {"IFD0", "BlackLevel", "4096"},
    };
    // The same packet and EXIF and GPS lists as the JPEG test, less MaxApertureValue.
    expectTags(listed(path), concat({ifd0, xmp(), exifAndGps(false)}));

    expectWellFormedXmp(path, dir);
}

namespace {

// A coordinate split as the drone layer does it: every part truncated towards zero, so south and
// west carry the sign in the degrees, the minutes and the seconds alike.
struct SignedDms {
    int degree, iminute;
    double second;
};
// Truncating each part keeps the sign in all of them: -12.3456789 gives degree -12, minute
// -20.740734 and so iminute -20, then second -44.444.
SignedDms splitSigned(double degrees) {
    SignedDms d{};
    d.degree = int(std::trunc(degrees));
    const double minute = (degrees - d.degree) * 60.0;
    d.iminute = int(std::trunc(minute));
    d.second = (minute - d.iminute) * 60.0;
    return d;
}

// Fills the DLS position of the snapshot from a coordinate in 1e-7 degree, the way the drone layer
// (all parts signed) or the DLS link (signed degrees, positive minutes and seconds) writes it.
void setPosition(m_gps_info &g, int32_t lat, int32_t lon, bool droneLayer) {
    // The raw value in 1e-7 degree is stored for both writers; only the split into parts differs.
    g.gps_latitude = lat;
    g.gps_longitude = lon;
    if (droneLayer) {
        // Dividing by 1e7 in double keeps the full precision of the 32-bit value.
        const SignedDms a = splitSigned(lat / 1e7), o = splitSigned(lon / 1e7);
        g.gps_latitude_degree = a.degree;
        g.igps_latitude_minute = a.iminute;
        g.gps_latitude_second = a.second;
        g.gps_longitude_degree = o.degree;
        g.igps_longitude_minute = o.iminute;
        g.gps_longitude_second = o.second;
    } else {
        // splitDegrees fills both the float and the integer minute and second fields; the
        // drone-layer branch sets only iminute and the float second, so the other two keep the
        // values the fixture gave them.
        splitDegrees(lat, g.gps_latitude_degree, g.gps_latitude_minute, g.igps_latitude_minute,
                     g.gps_latitude_second, g.igps_latitude_second);
        splitDegrees(lon, g.gps_longitude_degree, g.gps_longitude_minute, g.igps_longitude_minute,
                     g.gps_longitude_second, g.igps_longitude_second);
    }
}

}  // namespace

// Every hemisphere, from either writer of the position: exiftool reads the position back to a
// hundredth of a second of arc, with the hemisphere in the reference letter only.
TEST(QzExifAcceptance, GpsPositionReadsBackInEveryHemisphere) {
    struct Case {
        int32_t lat, lon;
    };
    // All four sign combinations of the same coordinate, plus a point where latitude is -0.45 and
    // longitude -0.12 degrees, so the sign can sit only in the minutes and seconds.
    const Case cases[] = {{-123456789, -770432100}, {123456789, 770432100},
                          {-123456789, 770432100},  {123456789, -770432100},
                          {-4500000, -1200000}};  // within the first degree, where the degrees are 0
    // Each case is written twice, once per writer, as p0.jpg to p9.jpg, named after the count
    // written so far.
    TempDir dir;
    std::vector<std::tuple<std::string, int32_t, int32_t>> written;
    for (const Case &c : cases)
        for (bool droneLayer : {true, false}) {
            const std::string path = dir / ("p" + std::to_string(written.size()) + ".jpg");
            PictureFixture f(path);
            // Only the DLS position changes; md starts zeroed, so picUseRtk stays off and the DLS
            // position is the one the saver writes.
            setPosition(f.info.tiff_dls.dls_gps, c.lat, c.lon, droneLayer);
            int ret;
            {
                CaptureStdout quiet;
                ret = saveImageWithMetadata(&f.md, IMAGE_SAVE_JPEG | IMAGE_SAVE_FILE);
            }
            ASSERT_EQ(ret, 0);
            written.emplace_back(path, c.lat, c.lon);
        }

    // One reader run over every picture: a row per file, in the order given.
    std::vector<std::string> argv = {"exiftool", "-n", "-T", "-GPS:GPSLatitudeRef", "-GPS:GPSLatitude",
                                     "-GPS:GPSLongitudeRef", "-GPS:GPSLongitude"};
    for (const auto &w : written) argv.push_back(std::get<0>(w));
    // Extraction with >> splits on tabs and newlines alike, so the rows are read as four fields
    // per picture, in the order the files were passed.
    std::istringstream out(run(argv, true));
    for (const auto &[path, lat, lon] : written) {
        SCOPED_TRACE(path + " " + std::to_string(lat) + " " + std::to_string(lon));
        std::string latRef, lonRef;
        double latAbs = -1, lonAbs = -1;
        out >> latRef >> latAbs >> lonRef >> lonAbs;
        EXPECT_EQ(latRef, lat < 0 ? "S" : "N");
        EXPECT_EQ(lonRef, lon < 0 ? "W" : "E");
        // 0.01 / 3600 is about 2.8e-6 degree, coarser than the 1e-7 degree resolution of the
        // input.
        constexpr double kHundredthSecond = 0.01 / 3600;
        // For -123456789 both writers must give 12.3456789, with the sign carried only by the
        // reference letter.
        EXPECT_NEAR(latAbs, std::fabs(lat / 1e7), kHundredthSecond);
        EXPECT_NEAR(lonAbs, std::fabs(lon / 1e7), kHundredthSecond);
    }
}

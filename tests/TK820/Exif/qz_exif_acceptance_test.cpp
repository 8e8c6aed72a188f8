// Band pictures written with full metadata, read back by independent readers: exiftool lists every
// tag as written and validates them with only the warnings the camera's tag tables cause, tiffdump
// and tiffinfo show the directory and its strip, tifffile reads the pixels, djpeg decodes the JPEGs,
// xmllint parses the XMP packet, which matches its golden text, and the band reader of tools/ gets the
// inputs back.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "exif_warnings.h"
#include "qz_exif_fixture.h"

using namespace zeltest;

namespace {

using Tag = std::tuple<std::string, std::string, std::string>;  // group, name, value

std::string run(const std::vector<std::string> &argv, bool stdoutOnly = true) {
    const ToolResult r = runTool(argv, stdoutOnly);
    EXPECT_EQ(r.status, 0) << argv[0] << "\n" << r.out;
    return r.out;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A band picture written to a file in the run's directory.
std::string write(const TempDir &dir, const std::string &name, uint8_t vendor, bool jpeg,
                  void (*change)(BandPicture &) = nullptr) {
    const std::string path = dir / name;
    BandPicture f(path);
    f.pic.vendorInfo = vendor;
    if (jpeg) f.useJpeg(makeJpeg(32, 16));
    if (change != nullptr) change(f);
    const Written w = save(f, jpeg ? IMG_SAVE_JPEG | IMG_SAVE_FILE | IMG_SAVE_DESCRIPTION : IMG_SAVE_TIFF | IMG_SAVE_FILE);
    EXPECT_EQ(w.ret, 0);
    EXPECT_TRUE(fileExists(path)) << w.out;
    return path;
}

// exiftool's listing of the three directories, in the order exiftool found them.
std::vector<Tag> listed(const std::string &path) {
    const std::regex line(R"(^\[([\w-]+)\]\s+(\w+)\s*: (.*)$)");
    std::vector<Tag> tags;
    for (const std::string &l : linesOf(run({"exiftool", "-a", "-G1", "-n", "-s", path}))) {
        std::smatch m;
        if (std::regex_match(l, m, line) && std::regex_match(m[1].str(), std::regex("IFD0|ExifIFD|GPS")))
            tags.emplace_back(m[1], m[2], m[3]);
    }
    return tags;
}

void expectTags(const std::vector<Tag> &got, const std::vector<Tag> &want) {
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : Tag{}, i < want.size() ? want[i] : Tag{}) << "tag " << i;
}

const std::string kDate = "2024:05:06 07:08:09";

std::vector<Tag> exifAndGps(bool jpeg) {
    std::vector<Tag> t = {
        {"ExifIFD", "ExposureTime", "0.002"},
        {"ExifIFD", "FNumber", "2.8"},
        {"ExifIFD", "ISOSpeed", "1600"},
        {"ExifIFD", "ExifVersion", "0230"},
        {"ExifIFD", "DateTimeOriginal", kDate},
        {"ExifIFD", "CreateDate", kDate},
        {"ExifIFD", "MeteringMode", "1"},
        {"ExifIFD", "FocalLength", "5.75"},
        {"ExifIFD", "ExposureMode", "0"},
        {"ExifIFD", "FocalLengthIn35mmFormat", "36"},
        {"GPS", "GPSVersionID", "1 0 0 0"},
        {"GPS", "GPSLatitudeRef", "N"},
        {"GPS", "GPSLatitude", "31.2345833333333"},
        {"GPS", "GPSLongitudeRef", "E"},
        {"GPS", "GPSLongitude", "121.473680555556"},
        {"GPS", "GPSAltitudeRef", "0"},
        {"GPS", "GPSAltitude", "123.4"},
        {"GPS", "GPSDOP", "1.5"},
        {"GPS", "GPSSpeedRef", "K"},
        {"GPS", "GPSSpeed", "19.8"},
    };
    // exiftool reads MaxApertureValue as an APEX value: 2^(2.8/2)
    if (jpeg) t.insert(t.begin() + 6, Tag{"ExifIFD", "MaxApertureValue", "2.63901582154579"});
    return t;
}

// The packet of tag 700 as exiftool extracts it, up to the padding's first zero byte.
std::string packetOf(const std::string &path) {
    const std::string raw = run({"exiftool", "-b", "-XMP", path});
    return raw.substr(0, raw.find('\0'));
}

}  // namespace

// Every tag of the three directories with the value written, in both layouts.
TEST(QzExifAcceptance, ExiftoolListsEveryTag) {
    TempDir dir;
    const std::string tif = write(dir, "band.tif", 0, false);
    const std::string jpg = write(dir, "rgb.jpg", 1, true);
    std::vector<Tag> tiff = {
        {"IFD0", "SubfileType", "0"},
        {"IFD0", "ImageWidth", "32"},
        {"IFD0", "ImageHeight", "16"},
        {"IFD0", "BitsPerSample", "16"},
        {"IFD0", "Compression", "1"},
        {"IFD0", "PhotometricInterpretation", "1"},
        {"IFD0", "Make", "Corvane"},
        {"IFD0", "Model", "TK820"},
        {"IFD0", "StripOffsets", linesOf(run({"exiftool", "-s3", "-StripOffsets", tif})).at(0)},
        {"IFD0", "Orientation", "1"},
        {"IFD0", "SamplesPerPixel", "1"},
        {"IFD0", "RowsPerStrip", "16"},
        {"IFD0", "StripByteCounts", "1024"},
        {"IFD0", "PlanarConfiguration", "1"},
        {"IFD0", "Software", "V1.2.3"},  // exiftool drops the trailing space; tiffdump shows it
        {"IFD0", "ModifyDate", kDate},
        {"IFD0", "BlackLevelRepeatDim", "1 1"},
        {"IFD0", "BlackLevel", "4096"},
    };
    const std::vector<Tag> ext = exifAndGps(false);
    tiff.insert(tiff.end(), ext.begin(), ext.end());
    expectTags(listed(tif), tiff);

    std::vector<Tag> jpeg = {
        {"IFD0", "ImageWidth", "32"},
        {"IFD0", "ImageHeight", "16"},
        {"IFD0", "ImageDescription", " 0.734000"},
        {"IFD0", "Make", "OSTREL"},
        {"IFD0", "Model", "TK820"},
        {"IFD0", "XResolution", "72"},
        {"IFD0", "YResolution", "72"},
        {"IFD0", "ResolutionUnit", "2"},
        {"IFD0", "Software", "V1.2.3"},
        {"IFD0", "ModifyDate", kDate},
        {"IFD0", "BlackLevelRepeatDim", "1 1"},
        {"IFD0", "BlackLevel", "15"},
    };
    const std::vector<Tag> jext = exifAndGps(true);
    jpeg.insert(jpeg.end(), jext.begin(), jext.end());
    expectTags(listed(jpg), jpeg);
}

// exiftool -validate finds no error, and exactly the warnings the tag tables cause; a new one fails.
TEST(QzExifAcceptance, ValidateGivesOnlyTheKnownWarnings) {
    TempDir dir;
    struct Case {
        const char *name;
        uint8_t vendor;
        bool jpeg;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"band.tif", 0, false, kTiffWarnings},
        {"rgb.jpg", 1, true, kJpegWarnings},
        // Without a brand the packet is the rig block alone, outside any RDF element.
        {"plain.tif", 2, false, [] {
             std::vector<std::string> w = kTiffWarnings;
             for (const char *e : {"VignettingCenter", "VignettingCenter_NM", "VignettingPolynomial",
                                   "VignettingPolynomial_NM", "PerspectiveDistortion"})
                 w.push_back(std::string("Improperly enclosed XMP property: rdf:Description/Camera:") + e +
                             "/rdf:Seq/rdf:li 10");
             w.push_back("Undefined XMP namespace: rdf");
             return w;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(dir, c.name, c.vendor, c.jpeg);
        std::vector<std::string> got;
        for (const std::string &l : linesOf(run({"exiftool", "-a", "-s", "-validate", "-warning", "-error", path}))) {
            EXPECT_NE(l.rfind("Error", 0), 0u) << l;
            if (l.rfind("Warning", 0) == 0) got.push_back(l.substr(l.find(": ") + 2));
        }
        std::vector<std::string> want = kGpsVersionWarnings;
        want.insert(want.end(), kBothWarnings.begin(), kBothWarnings.end());
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// A full band: tiffdump shows the directory in the table's order with StripOffsets at T, tiffinfo
// reads it with one complaint (ISOSpeed's type), and tifffile reads the input pixels back.
TEST(QzExifAcceptance, FullBandReadsBackWithTiffReaders) {
    TempDir dir;
    const std::string path = write(dir, "band.tif", 0, false, [](BandPicture &f) {
        f.useRaw(2048, 1536);
        for (size_t i = 0; i < f.image.size(); i += 2) f.image[i + 1] = uint8_t(i * 7 >> 9);
    });
    const std::string dump = run({"tiffdump", path});
    std::vector<std::string> tags;
    const std::regex entry(R"(^(?:\w+ )?\(?(\d+)\)? ?(?:\(0x[0-9a-f]+\) )?\w+ \(\d+\) .*$)");
    for (const std::string &l : linesOf(dump))
        if (std::smatch m; std::regex_match(l, m, entry)) tags.push_back(m[1]);
    const std::vector<std::string> order = {"254", "256", "257", "258", "259", "262",   "271",   "272",   "273",  "274",
                                            "277", "278", "279", "284", "305", "306",   "700",   "34665", "34853", "50713",
                                            "50714"};
    EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + long(std::min(tags.size(), order.size()))), order)
        << dump;
    std::smatch strip;
    ASSERT_TRUE(std::regex_search(dump, strip, std::regex(R"(StripOffsets \(273\) LONG \(4\) 1<(\d+)>)"))) << dump;
    const long T = std::stol(strip[1]);
    EXPECT_EQ(T % 4, 0);
    EXPECT_NE(dump.find("StripByteCounts (279) LONG (4) 1<6291456>"), std::string::npos);
    EXPECT_NE(dump.find("Software (305) ASCII (2) 8<V1.2.3 \\0>"), std::string::npos) << dump;

    const std::string info = run({"tiffinfo", path}, false);
    EXPECT_NE(info.find("Image Width: 2048 Image Length: 1536"), std::string::npos) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    const std::regex warning("Warning");
    EXPECT_EQ(std::distance(std::sregex_iterator(info.begin(), info.end(), warning), std::sregex_iterator()), 1) << info;
    EXPECT_NE(info.find(R"(Wrong data type 3 for "ISOSpeed")"), std::string::npos) << info;

    // The pixels as tifffile reads them, against the strip's bytes at T in the file.
    const std::string check =
        "import sys, tifffile, numpy\n"
        "a = tifffile.imread(sys.argv[1])\n"
        "raw = numpy.fromfile(sys.argv[1], dtype='<u2', offset=int(sys.argv[2]))\n"
        "assert a.shape == (1536, 2048) and a.dtype == numpy.uint16, (a.shape, a.dtype)\n"
        "expect = (numpy.arange(2048 * 1536, dtype=numpy.uint32) & 0xFF) | "
        "(((numpy.arange(2048 * 1536, dtype=numpy.uint64) * 14 >> 9) & 0xFF) << 8)\n"
        "assert (a.ravel() == expect.astype(numpy.uint16)).all()\n"
        "assert (a.ravel() == raw).all()\n"
        "print('ok')\n";
    EXPECT_EQ(run({"/usr/bin/python3", "-c", check, path, std::to_string(T)}, false), "ok\n");
}

// djpeg decodes every JPEG the writer makes, of every brand.
TEST(QzExifAcceptance, JpegsDecode) {
    TempDir dir;
    for (uint8_t vendor : {0, 1, 2}) {
        SCOPED_TRACE(int(vendor));
        const std::string path = write(dir, "rgb" + std::to_string(vendor) + ".jpg", vendor, true);
        const std::string ppm = run({"djpeg", "-pnm", path});
        const std::string header = "P6\n32 16\n255\n";
        EXPECT_EQ(ppm.substr(0, header.size()), header);
        EXPECT_EQ(ppm.size(), header.size() + 32 * 16 * 3);
    }
}

// The packet as exiftool extracts it: well-formed for xmllint and, line by line with its leading
// spaces, the golden text of its brand.
TEST(QzExifAcceptance, PacketMatchesItsGoldenText) {
    TempDir dir;
    struct Case {
        const char *name;
        uint8_t vendor;
        bool jpeg;
        const char *golden;
    };
    const Case cases[] = {
        {"band.tif", 0, false, "xmp_corvane_tiff.xml"},
        {"rgb.jpg", 1, true, "xmp_ostrel_jpeg.xml"},
        {"plain.tif", 2, false, "xmp_nobrand_tiff.xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packet = packetOf(write(dir, c.name, c.vendor, c.jpeg));
        const std::vector<std::string> got = linesOf(packet);
        const std::vector<std::string> want =
            linesOf(readFile(sourceDir() + "/tests/TK820/Exif/golden/" + c.golden));
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got.size(), want.size());
        for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
        const std::string xml = dir / (std::string(c.name) + ".xml");
        writeFile(xml, packet);
        // Without a brand the rdf prefix has no declaration (the block stands alone): libxml2 parses
        // it and says so; a branded packet is a complete XMP document.
        const std::string lint = run({"xmllint", "--noout", "--nonet", xml}, false);
        if (c.vendor < 2) {
            EXPECT_EQ(lint, "");
        }
    }
}

// Text from the DLS with a control byte and a quote still makes a well-formed packet.
TEST(QzExifAcceptance, PacketWithOutsideBytesIsWellFormed) {
    TempDir dir;
    const std::string path = write(dir, "band.tif", 0, false, [](BandPicture &f) {
        setText(f.info.tiff_dls.dlsSN, "DL\x02S\"0<1&\xff");
    });
    const std::string packet = packetOf(path);
    EXPECT_NE(packet.find("<DLS:Serial>DL?S&quot;0&lt;1&amp;?</DLS:Serial>"), std::string::npos) << packet;
    writeFile(dir / "packet.xml", packet);
    EXPECT_EQ(run({"xmllint", "--noout", "--nonet", dir / "packet.xml"}, false), "");
}

// The band reader of tools/ reads what photogrammetry tools read and gets the record's inputs back.
TEST(QzExifAcceptance, BandReaderGetsTheInputsBack) {
    TempDir dir;
    const std::string tif = write(dir, "band.tif", 0, false, [](BandPicture &f) {
        f.info.tiff_dls.dls_gps.gps_latitude = -350362500;
        f.info.tiff_dls.dls_gps.gps_latitude_degree = -35;
        f.info.tiff_dls.dls_gps.igps_latitude_minute = 2;
        f.info.tiff_dls.dls_gps.gps_latitude_second = 10.5;
        f.info.tiff_dls.dls_gps.gps_altitude = -15;
    });
    const std::string jpg = write(dir, "rgb.jpg", 1, true, [](BandPicture &f) {
        f.pic.iWaveLength = 0;
        f.pic.iPhotoCaptureId = 5;
    });
    const std::string check =
        "import json, subprocess, sys\n"
        "out = subprocess.run(['/usr/bin/python3', sys.argv[1], sys.argv[2], sys.argv[3], '--pixels'],\n"
        "                     capture_output=True, text=True, check=True).stdout\n"
        "t, j = json.loads(out)\n"
        "assert t['layout'] == 'tiff' and j['layout'] == 'jpeg', (t['layout'], j['layout'])\n"
        "b = t['band']\n"
        "assert b == {'BandName': 'Red', 'CentralWavelength': 650, 'WavelengthFWHM': 16,\n"
        "             'RigName': 'Corvane TK820', 'RigCameraIndex': 2, 'Irradiance': 2.5,\n"
        "             'VignettingCenter': [1024.5, 768.5],\n"
        "             'VignettingPolynomial': [1.0, -0.5, 0.25, -0.125, 0.0625, -0.03125]}, b\n"
        "assert t['brand'] == {'prefix': 'Corvane', 'RadiometricCalibration': [0.5, 0.00022, 0.00023],\n"
        "                      'RadiometricCalibration_NM': [0.25, 10.00022, 10.00023], 'CaptureId': 42},"
        " t['brand']\n"
        "assert t['dls'] == {'SpectralIrradiance': 2.5, 'RawMeasurement': 19.0}, t['dls']\n"
        "e = t['exif']\n"
        "assert e['DateTimeOriginal'] == '2024:05:06 07:08:09' and e['ExposureTime'] == 0.002, e\n"
        "assert e['ISOSpeed'] == 1600 and e['GPSAltitude'] == -1.5, e\n"
        "assert abs(e['GPSLatitude'] + (35 + 2 / 60 + 10.5 / 3600)) < 1e-9, e\n"
        "assert abs(e['GPSLongitude'] - (121 + 28 / 60 + 25.25 / 3600)) < 1e-9, e\n"
        "assert t['pixels'] == {'count': 512, 'min': 0, 'max': 511, 'sum': 511 * 512 // 2}, t['pixels']\n"
        "assert j['brand']['prefix'] == 'OSTREL' and j['band']['CentralWavelength'] == 0, j\n"
        "assert j['band']['RigCameraIndex'] == 5 and j['band']['Irradiance'] == 5.5, j['band']\n"
        "assert j['dls']['RawMeasurement'] == 10.0, j['dls']\n"
        "print('ok')\n";
    EXPECT_EQ(run({"/usr/bin/python3", "-c", check, sourceDir() + "/tools/band_reader/band_reader.py", tif, jpg}, false),
              "ok\n");
}

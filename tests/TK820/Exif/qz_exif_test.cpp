// The band picture writer through QZ_EXIF_rawPicFillExifNSave: the bytes of the TIFF and JPEG layouts,
// the tags read back by the tests' own TIFF reader, the XMP packet and its padding, the refusals, the
// file handling and the storage write lock.
#include "Exif/qz_exif.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qz_exif_fixture.h"

using namespace zeltest;

namespace {

constexpr uint32_t kTiffToMemory = IMG_SAVE_TIFF | IMG_SAVE_MEMORY;
constexpr uint32_t kJpegToMemory = IMG_SAVE_JPEG | IMG_SAVE_MEMORY;

// The TIFF data of a memory result: its directories up to the strip.
Parsed tagsOfTiff(const Bytes &mem) {
    return readTiff(mem.data(), mem.size());
}

// The directories of either layout.
Parsed tagsOf(const Bytes &mem) {
    return mem.size() > 2 && mem[0] == 0xFF ? tagsOfJpeg(mem) : tagsOfTiff(mem);
}

std::string packetOf(const Bytes &mem) {
    return valueOf(tagsOf(mem).tags, I0, 700);
}

Bytes fileBytes(const std::string &path) {
    const std::string s = readFile(path);
    return Bytes(s.begin(), s.end());
}

size_t dqtOffset(const Bytes &jpg) {
    for (size_t i = 2; i + 1 < jpg.size(); ++i)
        if (jpg[i] == 0xFF && jpg[i + 1] == 0xDB) return i;
    return 0;
}

}  // namespace

// A full-size raw band: one strip of 6,291,456 bytes at T, a multiple of 4 one to four zero bytes past
// the directories; the memory result is the file's bytes.
TEST(QzExifTiff, FullBandStripFollowsThePaddedDirectories) {
    ScopedRoot root;
    BandPicture f(root.path() + "/IMG_SET_001/band.tif");
    root.makeDirs("/IMG_SET_001");
    f.useRaw(2048, 1536);
    const Written w = save(f, IMG_SAVE_TIFF | IMG_SAVE_FILE | IMG_SAVE_MEMORY);
    ASSERT_GT(w.ret, 0) << w.out;
    const Parsed p = tagsOfTiff(w.mem);
    EXPECT_EQ(valueOf(p.tags, I0, 279), "6291456");
    const uint32_t T = uint32_t(std::stoul(valueOf(p.tags, I0, 273)));
    EXPECT_EQ(T % 4, 0u);
    EXPECT_EQ(size_t(w.ret), T + f.image.size());
    // One to four zero bytes between the end of the directories and their values, and the strip.
    ASSERT_LT(p.end, T);
    EXPECT_LE(T - p.end, 4u);
    EXPECT_EQ(Bytes(w.mem.begin() + long(p.end), w.mem.begin() + T), Bytes(T - p.end, 0));
    EXPECT_TRUE(std::equal(f.image.begin(), f.image.end(), w.mem.begin() + T));
    EXPECT_EQ(fileBytes(f.pic.fileName), w.mem);
    EXPECT_TRUE(std::regex_search(w.out, std::regex(R"(@savePic: \S+band\.tif ret:\d+ )" + std::to_string(w.ret) +
                                                     R"( \d+\n)")))
        << w.out;
}

// A JFIF picture: its APP0 is dropped and the Exif segment follows the start of image, enlarged to
// D = (N rounded down to 4) + 4 with FF D9 first in the padding; then the input from its DQT on.
TEST(QzExifJpeg, SegmentTakesThePlaceOfTheApp0) {
    ScopedRoot root;
    BandPicture f(root.path() + "/rgb.jpg");
    f.useJpeg(makeJpeg(48, 32));
    ASSERT_EQ(Bytes(f.image.begin(), f.image.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
    const Written w = save(f, IMG_SAVE_JPEG | IMG_SAVE_FILE | IMG_SAVE_MEMORY | IMG_SAVE_DESCRIPTION);
    ASSERT_GT(w.ret, 0) << w.out;
    EXPECT_EQ(Bytes(w.mem.begin(), w.mem.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE1}));
    const JpegParts parts = splitJpeg(w.mem);
    EXPECT_EQ(parts.D % 4, 0u);
    // The library's content ends with the last value of its directories; FF D9 follows.
    const Parsed p = readTiff(parts.tiff.data(), parts.tiff.size());
    const std::string tiff(parts.tiff.begin(), parts.tiff.end());
    const size_t pad = tiff.rfind(std::string("\xFF\xD9", 2));
    ASSERT_NE(pad, std::string::npos);
    const uint32_t N = uint32_t(pad) + 10;  // marker, length, "Exif\0\0" and the TIFF data
    EXPECT_EQ(parts.D, (N & ~3u) + 4);
    EXPECT_EQ(tiff.substr(pad + 2), std::string(parts.D - N, '\0'));
    const size_t dqt = dqtOffset(f.image);
    EXPECT_EQ(parts.rest, Bytes(f.image.begin() + long(dqt), f.image.end()));
    EXPECT_EQ(size_t(w.ret), 2 + (parts.D + 2) + (f.image.size() - dqt));
    EXPECT_EQ(fileBytes(f.pic.fileName), w.mem);
    EXPECT_EQ(valueOf(p.tags, I0, 271), "Corvane");
}

// A picture that already carries Exif, or is no JPEG, is refused before anything is written.
TEST(QzExifJpeg, PictureWithExifOrNotJpegIsRefused) {
    ScopedRoot root;
    BandPicture done;
    done.useJpeg(makeJpeg(16, 16));
    const Written first = save(done, kJpegToMemory);
    ASSERT_GT(first.ret, 0);
    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"has Exif", first.mem},
        {"PNG", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0}},
    };
    for (const auto &[name, input] : cases) {
        SCOPED_TRACE(name);
        BandPicture f(root.path() + "/refused.jpg");
        f.useJpeg(input);
        std::fill(f.pool.begin(), f.pool.begin() + 16, 0xEE);
        const Written w = save(f, IMG_SAVE_JPEG | IMG_SAVE_FILE | IMG_SAVE_MEMORY);
        EXPECT_EQ(w.ret, 0);
        EXPECT_NE(w.out.find("cannot create exif! jpeg exist exif"), std::string::npos) << w.out;
        EXPECT_NE(w.out.find("ret:-1 0 "), std::string::npos) << w.out;
        EXPECT_FALSE(fileExists(f.pic.fileName));
        EXPECT_EQ(f.pool[0], 0xEE);
    }
}

// A 2,000-byte JPEG is probed within its own bytes and spliced whole.
TEST(QzExifJpeg, ShortPictureIsProbedWithinItsBytes) {
    ScopedRoot root;
    Bytes small = makeJpeg(8, 8);
    ASSERT_LT(small.size(), 2000u);
    // An APP2 segment grows it to 2,000 bytes before its DQT.
    const size_t grow = 2000 - small.size();
    Bytes com = {0xFF, 0xE2, uint8_t((grow - 2) >> 8), uint8_t(grow - 2)};
    com.resize(grow, 'c');
    small.insert(small.begin() + 2, com.begin(), com.end());
    ASSERT_EQ(small.size(), 2000u);
    // Exactly its bytes on the heap: a read past them is caught by the sanitizer build.
    BandPicture f;
    f.useJpeg(small);
    const Written w = save(f, kJpegToMemory);
    ASSERT_GT(w.ret, 0) << w.out;
    const JpegParts parts = splitJpeg(w.mem);
    EXPECT_EQ(parts.rest, Bytes(small.begin() + long(dqtOffset(small)), small.end()));
}

// The brand decides Make, the prefix of its XMP block and the form of OffMeasurement; without a
// brand the packet is the rig block alone.
TEST(QzExifTags, BrandDecidesMakeAndPacket) {
    ScopedRoot root;
    struct Case {
        uint8_t vendor;
        const char *make;
        const char *prefixLine;
        const char *off;
    };
    const Case cases[] = {
        {0, "Corvane", "xmlns:Corvane=\"http://ns.corvane.com/tk820/1.0/\">", "12.34567"},
        {1, "OSTREL", "xmlns:OSTREL=\"http://ns.ostrel.com/tk820/1.0/\">", "12.345"},
        {2, "absent", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.vendor));
        for (uint32_t layout : {kTiffToMemory, kJpegToMemory}) {
            BandPicture f;
            if (layout == kJpegToMemory) f.useJpeg(makeJpeg(16, 16));
            f.pic.vendorInfo = c.vendor;
            const Written w = save(f, layout);
            ASSERT_GT(w.ret, 0);
            EXPECT_EQ(valueOf(tagsOf(w.mem).tags, I0, 271), c.make);
            const std::string packet = packetOf(w.mem);
            if (c.prefixLine != nullptr) {
                EXPECT_EQ(packet.rfind("<?xpacket begin=", 0), 0u);
                EXPECT_NE(packet.find(c.prefixLine), std::string::npos) << packet;
                EXPECT_NE(packet.find(std::string("<DLS:OffMeasurement>") + c.off + "</DLS:OffMeasurement>"),
                          std::string::npos);
            } else {
                EXPECT_EQ(packet.rfind("   <rdf:Description rdf:about=\"Corvane Camera Information\"\n"
                                       " xmlns:Camera=\"http://pix4d.com/camera/1.0/\">\n",
                                       0),
                          0u)
                    << packet;
                const std::string end = "         </rdf:Description>\n";
                EXPECT_EQ(packet.substr(packet.find('\0') - end.size(), end.size()), end);
                EXPECT_EQ(packet.find("DLS:"), std::string::npos);
            }
        }
    }
}

// Values of the EXIF and GPS directories, one change of the record each.
TEST(QzExifTags, ValuesFollowTheRecord) {
    ScopedRoot root;
    struct Case {
        const char *name;
        std::function<void(BandPicture &)> change;
        int ifd;
        uint16_t tag;
        const char *want;
    };
    const auto latitude = [](int32_t e7, int deg, int min, double sec) {
        return [=](BandPicture &f) {
            m_gps_info &g = f.info.tiff_dls.dls_gps;
            g.gps_latitude = e7;
            g.gps_latitude_degree = deg;
            g.igps_latitude_minute = min;
            g.gps_latitude_second = sec;
        };
    };
    const std::vector<Case> cases = {
        {"south", latitude(-350362500, -35, 2, 10.5), GP, 1, "S"},
        {"south", latitude(-350362500, -35, 2, 10.5), GP, 2, "35/1 2/1 1050000/100000"},
        // The degree field is 0 in the first degree south; the position's sign still tells.
        {"half a degree south", latitude(-5000000, 0, 30, 0), GP, 1, "S"},
        {"half a degree south", latitude(-5000000, 0, 30, 0), GP, 2, "0/1 30/1 0/100000"},
        {"north", latitude(5000000, 0, 30, 0), GP, 1, "N"},
        {"west from RTK", [](BandPicture &f) { f.pic.picUseRtk = 1; f.info.rtk_info.rtk_longitude = -0.25; }, GP, 3, "W"},
        {"RTK latitude", [](BandPicture &f) { f.pic.picUseRtk = 1; }, GP, 2, "33/1 51/1 2450000/100000"},
        {"RTK altitude", [](BandPicture &f) { f.pic.picUseRtk = 1; }, GP, 6, "456/10"},
        {"below sea level", [](BandPicture &f) { f.info.tiff_dls.dls_gps.gps_altitude = -15; }, GP, 5, "1"},
        {"below sea level", [](BandPicture &f) { f.info.tiff_dls.dls_gps.gps_altitude = -15; }, GP, 6, "15/10"},
        {"above sea level", [](BandPicture &) {}, GP, 5, "0"},
        {"version", [](BandPicture &) {}, GP, 0, "1 0 0 0"},
        {"DOP", [](BandPicture &) {}, GP, 11, "150/100"},
        {"speed", [](BandPicture &) {}, GP, 13, "1980000/100000"},
        {"six-character software", [](BandPicture &) {}, I0, 305, "V1.2.3 "},
        {"shorter software", [](BandPicture &f) { setText(f.product.productSoftwareVer, "V1.2"); }, I0, 305, "V1.2"},
        {"eight-character software", [](BandPicture &f) { setText(f.product.productSoftwareVer, "V10.20.3"); }, I0,
         305, "V10.20."},
        {"exposure 0.002 s", [](BandPicture &) {}, EX, 33434, "1/500"},
        {"gain 16", [](BandPicture &) {}, EX, 34867, "1600"},
        {"exposure 2.5 s", [](BandPicture &f) { f.pic.integralTime = 2.5; }, EX, 33434, "2500/1000"},
        {"exposure 1 s", [](BandPicture &f) { f.pic.integralTime = 1.0; }, EX, 33434, "1/1"},
        {"exposure 0", [](BandPicture &f) { f.pic.integralTime = 0; }, EX, 33434, "0/1"},
        {"negative exposure", [](BandPicture &f) { f.pic.integralTime = -1; }, EX, 33434, "0/1"},
        {"exposure too short", [](BandPicture &f) { f.pic.integralTime = 1e-12; }, EX, 33434, "1/4294967295"},
        {"f-number", [](BandPicture &) {}, EX, 33437, "280/100"},
        {"focal length", [](BandPicture &) {}, EX, 37386, "575/100"},
        {"35 mm focal length", [](BandPicture &) {}, EX, 41989, "36"},
        {"no MaxApertureValue in a TIFF", [](BandPicture &) {}, EX, 37381, "absent"},
        {"date", [](BandPicture &) {}, I0, 306, "2024:05:06 07:08:09"},
        {"original date", [](BandPicture &) {}, EX, 36867, "2024:05:06 07:08:09"},
        {"black level of band 2", [](BandPicture &) {}, I0, 50714, "4096"},
        {"black level repeat", [](BandPicture &) {}, I0, 50713, "1 1"},
        {"no description in a TIFF", [](BandPicture &) {}, I0, 270, "absent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BandPicture f;
        c.change(f);
        const Written w = save(f, kTiffToMemory);
        ASSERT_GT(w.ret, 0);
        EXPECT_EQ(valueOf(tagsOfTiff(w.mem).tags, c.ifd, c.tag), c.want);
    }
}

// The JPEG layout's own tags: ImageDescription with bit 0x10, the resolution, MaxApertureValue and
// the black level on the 8-bit scale.
TEST(QzExifTags, JpegLayoutTags) {
    ScopedRoot root;
    BandPicture f;
    f.useJpeg(makeJpeg(16, 16));
    const Written w = save(f, kJpegToMemory | IMG_SAVE_DESCRIPTION);
    ASSERT_GT(w.ret, 0);
    const Parsed p = tagsOfJpeg(w.mem);
    EXPECT_EQ(valueOf(p.tags, I0, 270), " 0.734000");
    EXPECT_EQ(p.tags.at({I0, 270}).count, 10u);
    EXPECT_EQ(valueOf(p.tags, I0, 282), "72/1");
    EXPECT_EQ(valueOf(p.tags, I0, 296), "2");
    EXPECT_EQ(valueOf(p.tags, EX, 37381), "280/100");
    EXPECT_EQ(valueOf(p.tags, I0, 50714), "15");  // 4096 / 65535 x 255
    EXPECT_EQ(valueOf(p.tags, I0, 273), "absent");
    const std::vector<uint16_t> ifd0 = {256, 257, 270, 271, 272, 282, 283, 296, 305, 306, 700, 34665, 34853, 50713, 50714};
    EXPECT_EQ(p.order[I0], ifd0);

    BandPicture plain;
    plain.useJpeg(makeJpeg(16, 16));
    const Written without = save(plain, kJpegToMemory);
    EXPECT_EQ(valueOf(tagsOfJpeg(without.mem).tags, I0, 270), "absent");
}

// The TIFF layout's IFD0 in the order of its table, the pointers where the library puts them.
TEST(QzExifTags, TiffLayoutOrder) {
    ScopedRoot root;
    BandPicture f;
    const Written w = save(f, kTiffToMemory);
    ASSERT_GT(w.ret, 0);
    const Parsed p = tagsOfTiff(w.mem);
    const std::vector<uint16_t> ifd0 = {254, 256, 257, 258, 259, 262, 271, 272, 273, 274,   277,
                                        278, 279, 284, 305, 306, 700, 34665, 34853, 50713, 50714};
    EXPECT_EQ(p.order[I0], ifd0);
    const std::vector<uint16_t> exif = {33434, 33437, 34867, 36864, 36867, 36868, 37383, 37386, 41986, 41989};
    EXPECT_EQ(p.order[EX], exif);
    const std::vector<uint16_t> gps = {0, 1, 2, 3, 4, 5, 6, 11, 12, 13};
    EXPECT_EQ(p.order[GP], gps);
}

// The irradiances: the adapted value of the band, and the raw DLS channel of the wavelength.
TEST(QzExifXmp, IrradianceByBandAndWavelength) {
    ScopedRoot root;
    struct Case {
        uint16_t nm;
        const char *raw;
    };
    const Case cases[] = {
        {0, "10.000000"},     // the colour image: DLS value 0
        {650, "19.000000"},   // channel 9
        {655, "19.000000"},   // by wavelength / 10
        {940, "27.000000"},   // channel 17, the last
        {1000, "10.000000"},  // no entry: as 0 nm
        {65535, "10.000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nm);
        BandPicture f;
        f.pic.iWaveLength = c.nm;
        const std::string packet = packetOf(save(f, kTiffToMemory).mem);
        EXPECT_NE(packet.find(std::string("<DLS:RawMeasurement>") + c.raw + "<"), std::string::npos) << packet;
        EXPECT_NE(packet.find("<Camera:CentralWavelength>" + std::to_string(c.nm) + "<"), std::string::npos);
        EXPECT_NE(packet.find("<Camera:Irradiance>2.500000<"), std::string::npos);
        EXPECT_NE(packet.find("<DLS:SpectralIrradiance>2.500000<"), std::string::npos);
    }
}

// Tag 700 is the text and 1 to 4 padding bytes, the first two zero, the rest spaces: every residue
// of the text's length.
TEST(QzExifXmp, PaddingForEveryTextLength) {
    ScopedRoot root;
    std::set<size_t> residues;
    for (std::string id = "F"; id.size() <= 8; id += "G") {
        BandPicture f;
        f.flightId = id;
        f.pic.flightId = f.flightId.c_str();
        char text[QZ_EXIF_XMP_BUFFER_SIZE];
        const int len = QZ_EXIF_composeXmp(&f.pic, IMG_SAVE_TIFF, text, sizeof text);
        ASSERT_GT(len, 0);
        const std::string raw = packetOf(save(f, kTiffToMemory).mem);
        EXPECT_EQ(raw.substr(0, size_t(len)), std::string(text, size_t(len)));
        const size_t pad = 4 - size_t(len) % 4;
        EXPECT_EQ(raw.size(), size_t(len) + pad);
        EXPECT_EQ(raw.substr(size_t(len)), std::string("\0\0  ", 4).substr(0, pad));
        residues.insert(size_t(len) % 4);
    }
    EXPECT_EQ(residues, (std::set<size_t>{0, 1, 2, 3}));
}

// Bytes from the DLS and the calibration file reach the packet only as legal XML: control bytes and
// bytes above printable ASCII become '?', markup characters are escaped.
TEST(QzExifXmp, OutsideTextIsEscaped) {
    ScopedRoot root;
    BandPicture f;
    setText(f.info.tiff_dls.dlsSN, "S\x01N\"\xc3\xa9<&'>");
    f.flightId = "a<b&c\"d'e>\x7f";
    f.pic.flightId = f.flightId.c_str();
    const std::string packet = packetOf(save(f, kTiffToMemory).mem);
    EXPECT_NE(packet.find("<DLS:Serial>S?N&quot;??&lt;&amp;&apos;&gt;</DLS:Serial>"), std::string::npos) << packet;
    EXPECT_NE(packet.find("<Corvane:FlightId>a&lt;b&amp;c&quot;d&apos;e&gt;?</Corvane:FlightId>"), std::string::npos);
}

// Numbers far beyond sane ones (an INI double of 1e300 prints 300 digits) and every text at its
// longest: the packet does not fit its buffer and is left out, the picture is still written.
TEST(QzExifXmp, PacketThatDoesNotFitIsLeftOut) {
    ScopedRoot root;
    BandPicture f;
    for (CAMERA_CALIBRATION_PARA &c : f.cal) {
        memset(&c, '&', sizeof c);
        for (double &v : c.PrincipalPoint) v = -1e300;
        for (double &v : c.chRadiometricCalibrationfirst) v = -1e300;
        for (double &v : c.chRadiometricCalibrationfirst_NM) v = -1e300;
    }
    f.pic.PictureShootArg = {-1e300, -1e300};
    const Written w = save(f, kTiffToMemory);
    ASSERT_GT(w.ret, 0) << w.out;
    EXPECT_EQ(packetOf(w.mem), "absent");
    EXPECT_EQ(valueOf(tagsOfTiff(w.mem).tags, I0, 305), "V1.2.3 ");
}

// Failures write nothing, return 0 and still print the result line.
TEST(QzExif, FailuresWriteNothing) {
    ScopedRoot root;
    struct Case {
        const char *name;
        std::function<void(BandPicture &)> change;
        uint32_t type;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"no directory", [](BandPicture &f) { setText(f.pic.fileName, "/mnt/udisk/none/x.tif"); },
         IMG_SAVE_TIFF | IMG_SAVE_FILE | IMG_SAVE_MEMORY, "qz_exif file open error:No such file or directory"},
        {"no pool", [](BandPicture &f) { f.pic.savePool = nullptr; }, kTiffToMemory, "fmemopen error"},
        {"two layouts", [](BandPicture &) {}, kTiffToMemory | IMG_SAVE_JPEG, "@savePic"},
        {"no layout", [](BandPicture &) {}, IMG_SAVE_MEMORY, "@savePic"},
        {"no snapshot", [](BandPicture &f) { f.pic.tiff = nullptr; }, kTiffToMemory, "@savePic"},
        // A band larger than its pool block would be cut off there.
        {"larger than the block", [](BandPicture &f) { f.useRaw(2048, 1540); }, kTiffToMemory, "exceeds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BandPicture f;
        c.change(f);
        if (f.pic.savePool != nullptr) f.pool[0] = 0xEE;
        const Written w = save(f, c.type);
        EXPECT_EQ(w.ret, 0);
        EXPECT_NE(w.out.find(c.message), std::string::npos) << w.out;
        EXPECT_TRUE(std::regex_search(w.out, std::regex(R"(@savePic: \S* ret:-1 0 \d+\n)"))) << w.out;
    }
}

// An existing file of the same name is replaced whole, never appended to.
TEST(QzExifFile, ExistingFileIsReplaced) {
    ScopedRoot root;
    const std::string path = root.path() + "/band.tif";
    writeFile(path, std::string(100000, 'x'));
    BandPicture f(path);
    const Written w = save(f, IMG_SAVE_TIFF | IMG_SAVE_FILE | IMG_SAVE_MEMORY);
    ASSERT_GT(w.ret, 0);
    EXPECT_EQ(fileBytes(path), w.mem);
}

// A board path goes under the run's root, and descriptor 0 (a process without standard input gets
// it first) is a good descriptor.
TEST(QzExifFile, DescriptorZeroIsAGoodDescriptor) {
    ScopedRoot root;
    root.makeDirs("/mnt/udisk/IMG_SET_001");
    BandPicture f("/mnt/udisk/IMG_SET_001/band.tif");
    Written w;
    {
        CaptureStdout cap;
        const int savedIn = dup(0);
        ASSERT_GE(savedIn, 0);
        close(0);
        w.ret = QZ_EXIF_rawPicFillExifNSave(&f.pic, IMG_SAVE_TIFF | IMG_SAVE_FILE | IMG_SAVE_MEMORY);
        dup2(savedIn, 0);
        close(savedIn);
        w.out = cap.text();
        if (w.ret > 0) w.mem.assign(f.pool.begin(), f.pool.begin() + w.ret);
    }
    ASSERT_GT(w.ret, 0) << w.out;
    EXPECT_NE(w.out.find("ret:0 " + std::to_string(w.ret)), std::string::npos) << w.out;
    EXPECT_EQ(fileBytes(root.path() + "/mnt/udisk/IMG_SET_001/band.tif"), w.mem);
}

// A reader that takes the storage write lock, as the transmission does, only ever finds the file
// complete, however often it is rewritten.
TEST(QzExifFile, ReaderUnderTheLockNeverSeesAFileBeingWritten) {
    ScopedRoot root;
    const std::string path = root.path() + "/band.tif";
    BandPicture f(path);
    f.useRaw(128, 128);
    const Written w = save(f, IMG_SAVE_TIFF | IMG_SAVE_MEMORY);
    ASSERT_GT(w.ret, 0);
    std::atomic<bool> done{false};
    std::atomic<int> looks{0}, torn{0};
    std::thread reader([&] {
        while (!done) {
            lockStorageMutex();
            if (fileExists(path) && fileBytes(path) != w.mem) ++torn;
            unlockStorageMutex();
            ++looks;
            std::this_thread::yield();  // lets the writer have the lock between looks
        }
    });
    {
        CaptureStdout quiet;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < 20 || (looks < 20 && std::chrono::steady_clock::now() < deadline); ++i)
            QZ_EXIF_rawPicFillExifNSave(&f.pic, IMG_SAVE_TIFF | IMG_SAVE_FILE);
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GE(looks, 20);
}

// The longest band TIFF: every text at its longest, sane numbers at their widest. The transmission
// reads band files into 6,297,600-byte blocks, 6,144 bytes more than the strip; this packet takes the
// directories past them. The file is written whole; the memory result, which would be cut off at the
// end of its block, is refused.
TEST(QzExifTiff, LongestBandIsLargerThanItsBlock) {
    ScopedRoot root;
    BandPicture f(root.path() + "/longest.tif");
    f.useRaw(2048, 1536);
    const std::string t29(29, '9');
    for (CAMERA_CALIBRATION_PARA &c : f.cal) {
        for (auto *group : {&c.chRadiometricCalibration, &c.chRadiometricCalibration_NM})
            for (auto &s : *group) setText(s, t29);
        for (auto *group : {&c.chVignettingCenter, &c.chVignettingCenter_NM})
            for (auto &s : *group) setText(s, t29);
        for (auto &s : c.chVignettingPolynomial) setText(s, t29);
        for (auto &s : c.chVignettingPolynomial_NM) setText(s, t29);
        for (auto &s : c.chPerspectiveDistortion) setText(s, t29);
        for (auto *s : {&c.chBandSe, &c.chOffMeasurement, &c.RelativeOpticalCenterX, &c.RelativeOpticalCenterY})
            setText(*s, t29);
        for (int &v : c.DarkRowValue) v = -2147483647 - 1;
        for (double *v : {&c.PrincipalPoint[0], &c.PrincipalPoint[1], &c.chRadiometricCalibrationfirst[0],
                          &c.chRadiometricCalibrationfirst_NM[0]})
            *v = -99999.999999;
    }
    f.bandName = std::string(19, 'R');
    f.pic.chBandName = f.bandName.c_str();
    f.pic.iCaptureCount = f.pic.iTriggerMode = 2147483648u;
    f.pic.iWaveLength = f.pic.iWaveLengthFWHM = 65535;
    f.info.localTime = {-2147483647 - 1, -128, -128, -128, -128, -128, -2147483647 - 1};
    const Written w = save(f, IMG_SAVE_TIFF | IMG_SAVE_FILE | IMG_SAVE_MEMORY);
    const Bytes file = fileBytes(f.pic.fileName);
    ASSERT_GT(file.size(), f.image.size());
    const size_t T = std::stoul(valueOf(tagsOfTiff(file).tags, I0, 273));
    printf("longest band TIFF: strip at %zu, %zu bytes against the %u-byte block\n", T, file.size(),
           QZ_EXIF_TIFF_POOL_SIZE);
    EXPECT_EQ(file.size(), T + f.image.size());
    EXPECT_NE(packetOf(file), "absent");
    EXPECT_GT(file.size(), size_t(QZ_EXIF_TIFF_POOL_SIZE));
    EXPECT_EQ(w.ret, 0);
    EXPECT_NE(w.out.find("exceeds its 6297600-byte block"), std::string::npos) << w.out;
}

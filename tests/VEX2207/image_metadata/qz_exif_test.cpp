// The metadata writer through saveImageWithMetadata: the bytes of the JPEG and TIFF layouts, the tags
// read back by a small TIFF reader of the test's own, the XMP packet, and the refusals.
#include "image_metadata/qz_exif.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qz_exif_fixture.h"
#include "still_reader.h"
#include "test_support.h"

using namespace zeltest;

namespace {

// The three modes most tests use; file output is added per test where a file is checked.
constexpr uint32_t kJpegToMemory = IMAGE_SAVE_JPEG | IMAGE_SAVE_MEMORY | IMAGE_SAVE_DESCRIPTION;
constexpr uint32_t kFpvSnapshot = IMAGE_SAVE_JPEG | IMAGE_SAVE_FILE | IMAGE_SAVE_DESCRIPTION;  // 21
constexpr uint32_t kTiffToMemory = IMAGE_SAVE_TIFF | IMAGE_SAVE_MEMORY;

struct Written {
    int ret = 0;
    std::string out;  // what the call printed
    Bytes mem;        // the returned count of bytes of savePool
};

// Captures what the call prints. A positive return is the count of bytes placed in savePool, which
// is copied; a file-only save returns 0, so mem then stays empty.
Written save(PictureFixture &f, uint32_t type) {
    Written w;
    CaptureStdout cap;
    w.ret = saveImageWithMetadata(&f.md, type);
    w.out = cap.text();
    if (w.ret > 0) w.mem.assign(f.pool.begin(), f.pool.begin() + w.ret);
    return w;
}

Bytes fileBytes(const std::string &path) {
    const std::string s = readFile(path);
    return Bytes(s.begin(), s.end());
}

// The first DQT marker after SOI; 0 means none, never a real offset, since the search starts at 2.
size_t dqtOffset(const Bytes &jpg) {
    for (size_t i = 2; i + 1 < jpg.size(); ++i)
        if (jpg[i] == 0xFF && jpg[i + 1] == 0xDB) return i;
    return 0;
}

// The packet text of tag 700 and the padding after it.
struct Packet {
    std::string text;
    std::string padding;
};

// Splits tag 700's value at the end of the xpacket trailer: the text through the trailer and its
// final newline, then the padding after it. Without a trailer the whole value counts as text.
Packet packetOf(const Tags &tags) {
    const std::string raw = valueOf(tags, I0, 700);
    const std::string end = "<?xpacket end=\"w\"?>\n";
    const size_t at = raw.find(end);
    if (at == std::string::npos) return {raw, ""};
    return {raw.substr(0, at + end.size()), raw.substr(at + end.size())};
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace

TEST(QzExifJpeg, SegmentGoesInPlaceOfTheApp0AndEndsOnAFourByteMultiple) {
    ScopedRoot root;
    PictureFixture f(root.path() + "/HSI_REF_0001_fpv.jpg");
    // Memory and file output in one call, so the two can be compared byte for byte.
    const Written w = save(f, kJpegToMemory | IMAGE_SAVE_FILE);
    const Bytes file = fileBytes(root.path() + "/HSI_REF_0001_fpv.jpg");
    ASSERT_GT(w.ret, 0) << w.out;
    EXPECT_EQ(size_t(w.ret), file.size());
    EXPECT_EQ(w.mem, file);

    const JpegParts p = splitJpeg(file);
    // The segment spans its two marker bytes plus D, D counting its own length field and
    // everything after it.
    EXPECT_EQ(p.D % 4, 0u);
    // The library's content ends where FF D9 stands; zero bytes fill the segment after it.
    const Bytes segment(file.begin() + 2, file.begin() + 4 + p.D);
    size_t ffd9 = 0;
    // Searches backwards for the last FF D9 in the segment; ffd9 stays 0 when there is none, and
    // the loop stops before index 0, which holds the marker.
    for (size_t i = segment.size() - 2; i > 0 && ffd9 == 0; --i)
        if (segment[i] == 0xFF && segment[i + 1] == 0xD9) ffd9 = i;
    ASSERT_GT(ffd9, 0u);
    // The segment's first two bytes are the marker, so the library's content, length field
    // included, is the ffd9 - 2 bytes before FF D9.
    const uint32_t L = uint32_t(ffd9 - 2);
    EXPECT_EQ(p.D, QZ_EXIF_paddedSegmentLength(L));
    // Every byte after FF D9 up to the end of the segment must be zero.
    for (size_t i = ffd9 + 2; i < segment.size(); ++i) EXPECT_EQ(segment[i], 0) << i;

    // Then the picture from its quantisation table on; its JFIF APP0 is gone.
    const size_t dqt = dqtOffset(f.image);
    // SOI takes 2 bytes and the JFIF APP0 18 (its marker plus a length of 16), so DQT starts at
    // 20.
    ASSERT_EQ(dqt, 20u);  // libjpeg writes SOI, APP0, DQT
    EXPECT_EQ(p.rest, Bytes(f.image.begin() + long(dqt), f.image.end()));
    // SOI, the padded segment and the picture from its DQT on, with nothing else between them.
    EXPECT_EQ(size_t(w.ret), 2 + (p.D + 2) + (f.image.size() - dqt));
    const std::string text(file.begin(), file.end());
    EXPECT_EQ(text.find("JFIF"), std::string::npos);

    // The log line names the file and, further on, reports the byte count the call returned.
    EXPECT_NE(w.out.find("@savePic: " + root.path() + "/HSI_REF_0001_fpv.jpg ret:"), std::string::npos)
        << w.out;
    EXPECT_NE(w.out.find(", fpwSize= " + std::to_string(w.ret) + ", time = "), std::string::npos) << w.out;
}

TEST(QzExifJpeg, PaddedSegmentLength) {
    struct Case {
        uint32_t L, D;
    };
    // D is the smallest multiple of four at least L + 3: L 1002 gives 1005, rounded up to 1008; L
    // 1001 gives 1004 exactly.
    for (const Case c :
         {Case{1001, 1004}, Case{1000, 1004}, Case{1002, 1008}, Case{999, 1004}, Case{1003, 1008}}) {
        SCOPED_TRACE(c.L);
        EXPECT_EQ(QZ_EXIF_paddedSegmentLength(c.L), c.D);
        // Room for FF D9 and at most a word of zeros after the library's L + 2 bytes.
        EXPECT_GE(c.D + 2 - (c.L + 2), 3u);
        EXPECT_LE(c.D + 2 - (c.L + 2), 6u);
    }
}

// Every tag with its type, count and value, in the order written.
TEST(QzExifTags, JpegDirectoriesHoldEveryTagOnce) {
    ScopedRoot root;
    PictureFixture f("");
    const Written w = save(f, kJpegToMemory);
    const Parsed parsed = tagsOfJpeg(w.mem);
    struct Want {
        int ifd;
        uint16_t tag, type;
        uint32_t count;
        std::string value;
    };
    const std::string date = "2024:05:06 07:08:09";
    // ASCII counts include the terminating zero, so "Corvane" is 8 and the date 20. Types: 1 BYTE,
    // 2 ASCII, 3 SHORT, 4 LONG (the two directory offsets), 5 RATIONAL, 7 UNDEFINED, 10 SRATIONAL.
    // GPS seconds and speed are in hundred-thousandths: 4.5" is 450000/100000.
    const std::vector<Want> want = {
        {I0, 256, 3, 1, "32"},
        {I0, 257, 3, 1, "16"},
        {I0, 270, 2, 10, "255.00000"},
        {I0, 271, 2, 8, "Corvane"},
        {I0, 272, 2, 8, "VEX2207"},
        {I0, 282, 5, 1, "72/1"},
        {I0, 283, 5, 1, "72/1"},
        {I0, 296, 3, 1, "2"},
        {I0, 305, 2, 7, "V1.0.3"},
        {I0, 306, 2, 20, date},
        {I0, 700, 7, 0, ""},  // the packet: its own test
        {I0, 34665, 4, 1, ""},
        {I0, 34853, 4, 1, ""},
        {I0, 50713, 3, 2, "1 1"},
        {I0, 50714, 3, 1, "15"},  // 4096 on the 8-bit scale
        {EX, 33434, 5, 1, "1/128"},
        {EX, 33437, 10, 1, "220/100"},
        {EX, 34867, 3, 1, "150"},
        {EX, 36864, 7, 4, "0230"},
        {EX, 36867, 2, 20, date},
        {EX, 36868, 2, 20, date},
        {EX, 37381, 10, 1, "220/100"},
        {EX, 37383, 3, 1, "1"},
        {EX, 37386, 5, 1, "520/100"},
        {EX, 41986, 3, 1, "1"},
        {EX, 41989, 3, 1, "50"},
        {GP, 0, 1, 4, "1 0 0 0"},
        {GP, 1, 2, 2, "N"},
        {GP, 2, 5, 3, "31/1 14/1 450000/100000"},
        {GP, 3, 2, 2, "E"},
        {GP, 4, 5, 3, "121/1 28/1 2525000/100000"},
        {GP, 5, 1, 1, "0"},
        {GP, 6, 5, 1, "1234/10"},
        {GP, 11, 5, 1, "150/100"},
        {GP, 12, 2, 2, "K"},
        {GP, 13, 5, 1, "1980000/100000"},
    };
    std::vector<uint16_t> order[3];
    for (const Want &t : want) {
        SCOPED_TRACE(std::to_string(t.ifd) + "/" + std::to_string(t.tag));
        order[t.ifd].push_back(t.tag);
        const auto it = parsed.tags.find({t.ifd, t.tag});
        ASSERT_NE(it, parsed.tags.end());
        EXPECT_EQ(it->second.type, t.type);
        // A count of 0 or an empty value leaves that field unchecked, for the packet, whose length
        // has its own test, and for the directory offsets, which depend on the layout.
        if (t.count != 0) {
            EXPECT_EQ(it->second.count, t.count);
        }
        if (!t.value.empty()) {
            EXPECT_EQ(valueOf(parsed.tags, t.ifd, t.tag), t.value);
        }
    }
    // The reader records every tag it meets, so an extra, repeated or reordered tag in any
    // directory fails here.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(parsed.order[i], order[i]) << "IFD " << i;
}

// Cases that change one input and show in a few tags.
TEST(QzExifTags, ValuesFollowTheRecordAndTheSnapshot) {
    using Expect = std::vector<std::tuple<int, uint16_t, std::string>>;
    struct Case {
        const char *what;
        std::function<void(PictureFixture &)> change;
        Expect expect;
        uint32_t type = kJpegToMemory;
    };
    // Only the sign of the raw latitude and the degrees change; the reference becomes S and the
    // parts are written as magnitudes.
    const auto south = [](PictureFixture &f) {
        m_gps_info &g = f.info.tiff_dls.dls_gps;
        g.gps_latitude = -360000000;
        g.gps_latitude_degree = -36;
        g.igps_latitude_minute = 0;
        g.gps_latitude_second = 0;
    };
    // Builds a change that sets both RTK flags; the RTK position replaces the DLS one only when
    // both are set.
    const auto rtk = [](bool use, bool updated) {
        return [=](PictureFixture &f) {
            f.md.picUseRtk = use;
            f.info.rtk_info.rtk_info_update = updated;
        };
    };
    // The fixture's DLS position, which must stand whenever RTK is not both asked for and updated.
    const Expect dlsPosition = {{GP, 1, "N"}, {GP, 2, "31/1 14/1 450000/100000"}, {GP, 6, "1234/10"}};
    // Other rules these cases pin down: an exposure of 0 or below is written as 1/4294967295, one
    // under a second as 1/N, one of a second or more in thousandths (2.5 s is 2500/1000); ISO is
    // the gain times 100, so 1000 would be 100000 and is held at 65535; altitude is the magnitude
    // over 10 with reference 1 below sea level; speed is written in km/h.
    const std::vector<Case> cases = {
        {"latitude -36 degrees is south", south, {{GP, 1, "S"}, {GP, 2, "36/1 0/1 0/100000"}}},
        {"half a degree south of the equator, where the degrees are 0",
         [](PictureFixture &f) {
             // With 0 degrees the hemisphere can only come from the sign of the raw value,
             // -5000000, which is half a degree south.
             m_gps_info &g = f.info.tiff_dls.dls_gps;
             g.gps_latitude = -5000000;
             g.gps_latitude_degree = 0;
             g.igps_latitude_minute = 30;
             g.gps_latitude_second = 0;
         },
         {{GP, 1, "S"}, {GP, 2, "0/1 30/1 0/100000"}}},
        {"-35 2' 10.5\" with the sign in every part, as the drone layer writes it",
         [](PictureFixture &f) {
             // Minutes and seconds are negative too; the written parts are their magnitudes, 35, 2
             // and 10.5.
             m_gps_info &g = f.info.tiff_dls.dls_gps;
             g.gps_latitude = -350362500;
             g.gps_latitude_degree = -35;
             g.igps_latitude_minute = -2;
             g.gps_latitude_second = -10.5;
         },
         {{GP, 1, "S"}, {GP, 2, "35/1 2/1 1050000/100000"}}},
        {"longitude -120 degrees is west",
         [](PictureFixture &f) {
             // Only the degrees change; the minutes and seconds stay the fixture's 28 and 25.25.
             f.info.tiff_dls.dls_gps.gps_longitude = -1200000000;
             f.info.tiff_dls.dls_gps.gps_longitude_degree = -120;
         },
         {{GP, 3, "W"}, {GP, 4, "120/1 28/1 2525000/100000"}}},
        {"altitude below sea level",
         [](PictureFixture &f) { f.info.tiff_dls.dls_gps.gps_altitude = -55; },
         {{GP, 5, "1"}, {GP, 6, "55/10"}}},
        {"10 m/s is 36 km/h",
         [](PictureFixture &f) { f.info.tiff_dls.dls_gps.gps_velocity = 10.0f; },
         {{GP, 13, "3600000/100000"}}},
        {"RTK position when asked for and updated",
         rtk(true, true),
         {{GP, 1, "S"},
          {GP, 2, "33/1 51/1 2450000/100000"},
          {GP, 3, "E"},
          {GP, 4, "151/1 12/1 5512500/100000"},
          {GP, 6, "456/10"},
          {GP, 11, "150/100"},  // DOP and speed stay the DLS's
          {GP, 13, "1980000/100000"}}},
        {"RTK asked for but never updated", rtk(true, false), dlsPosition},
        {"RTK updated but not asked for", rtk(false, true), dlsPosition},
        {"exposure 0", [](PictureFixture &f) { f.md.exposureTime = 0; }, {{EX, 33434, "1/4294967295"}}},
        {"exposure 1 s", [](PictureFixture &f) { f.md.exposureTime = 1; }, {{EX, 33434, "1/1"}}},
        {"exposure over 1 s",
         [](PictureFixture &f) { f.md.exposureTime = 2.5f; },
         {{EX, 33434, "2500/1000"}}},
        {"negative exposure",
         [](PictureFixture &f) { f.md.exposureTime = -1; },
         {{EX, 33434, "1/4294967295"}}},
        {"gain beyond the ISO field",
         [](PictureFixture &f) { f.md.exposureGain = 1000; },
         {{EX, 34867, "65535"}}},
        {"empty Make adds no tag",
         [](PictureFixture &f) { setText(f.info.camera_product_info.vendorInfo, ""); },
         {{I0, 271, "absent"}, {I0, 272, "VEX2207"}}},
        {"empty Model and Software add no tags",
         [](PictureFixture &f) {
             // Both fields emptied in one case, to show each is left out independently of Make.
             setText(f.info.camera_product_info.productName, "");
             setText(f.info.camera_product_info.productSoftwareVer, "");
         },
         {{I0, 271, "Corvane"}, {I0, 272, "absent"}, {I0, 305, "absent"}}},
        {"a Make that fills its field",
         [](PictureFixture &f) { setText(f.info.camera_product_info.vendorInfo, "0123456789ABCDEF"); },
         {{I0, 271, "0123456789ABCDEF"}}},
        {"ImageDescription needs its bit",
         nullptr,
         {{I0, 270, "absent"}},
         IMAGE_SAVE_JPEG | IMAGE_SAVE_MEMORY},
        {"refMax below 1", [](PictureFixture &f) { f.md.refMax = 0.5f; }, {{I0, 270, "0.5000000"}}},
        {"a channel without a calibration record",
         [](PictureFixture &f) { f.md.imageChanId = 6; },
         {{I0, 50714, "0"}}},
        {"no calibration at all",
         [](PictureFixture &f) { f.info.pstCameraCalibrationParaDeliver = nullptr; },
         {{I0, 50714, "0"}}},
        {"TIFF layout",
         [](PictureFixture &f) { f.useRaw(); },
         {{I0, 254, "0"},
          {I0, 258, "16"},
          {I0, 259, "1"},
          {I0, 262, "1"},
          {I0, 270, "absent"},
          {I0, 274, "1"},
          {I0, 277, "1"},
          {I0, 278, "16"},
          {I0, 279, "1024"},
          {I0, 282, "absent"},
          {I0, 284, "1"},
          {I0, 50714, "4096"},
          {EX, 37381, "absent"}},
         kTiffToMemory | IMAGE_SAVE_DESCRIPTION},
    };
    // A fresh root and fixture per case, so one case's change cannot carry into the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRoot root;
        PictureFixture f("");
        if (c.change) c.change(f);
        const Written w = save(f, c.type);
        ASSERT_GT(w.ret, 0) << w.out;
        const Parsed parsed =
            (c.type & IMAGE_SAVE_TIFF) ? readTiff(w.mem.data(), w.mem.size()) : tagsOfJpeg(w.mem);
        for (const auto &[ifd, tag, value] : c.expect)
            EXPECT_EQ(valueOf(parsed.tags, ifd, tag), value) << tag;
    }
}

TEST(QzExifTiff, StripFollowsThePaddedTiffData) {
    ScopedRoot root;
    PictureFixture f(root.path() + "/HSI_0001_fpv.tif");
    f.useRaw();
    const Written w = save(f, kTiffToMemory | IMAGE_SAVE_FILE);
    ASSERT_GT(w.ret, 0) << w.out;
    EXPECT_EQ(fileBytes(root.path() + "/HSI_0001_fpv.tif"), w.mem);
    const Parsed parsed = readTiff(w.mem.data(), w.mem.size());
    // Tag 273 is the strip offset; the strip runs from there to the end of the output.
    const uint32_t T = uint32_t(std::stoul(valueOf(parsed.tags, I0, 273)));
    EXPECT_EQ(T % 4, 0u);
    EXPECT_EQ(size_t(w.ret), T + f.image.size());
    EXPECT_EQ(Bytes(w.mem.begin() + T, w.mem.end()), f.image);
    // At most a word of zeros between the TIFF data and the strip.
    EXPECT_EQ(w.mem[T - 1], 0);
}

TEST(QzExifJpeg, PictureThatAlreadyCarriesExifIsRefused) {
    ScopedRoot root;
    PictureFixture first("");
    // A saved picture, which carries an EXIF segment, is fed back in as the input of a second
    // save.
    const Written once = save(first, kJpegToMemory);
    ASSERT_GT(once.ret, 0);

    const std::string name = root.path() + "/again.jpg";
    PictureFixture f(name);
    f.useJpeg(once.mem);
    const Written w = save(f, kFpvSnapshot | IMAGE_SAVE_MEMORY);
    EXPECT_EQ(w.ret, QZ_EXIF_ERR_HAS_EXIF);
    EXPECT_FALSE(fileExists(name));
    // Neither file nor memory output happens: the pool keeps its 0xEE filling.
    EXPECT_EQ(f.pool, Bytes(f.pool.size(), 0xEE));
    EXPECT_NE(w.out.find("cannot create exif! jpeg exist exif"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("@savePic: " + name + " ret:-1, fpwSize= 0, time = "), std::string::npos) << w.out;
}

TEST(QzExif, InputThatCannotBeLaidOutIsRefused) {
    const Bytes jpeg = makeJpeg(8, 8);
    struct Case {
        const char *what;
        std::function<void(PictureFixture &)> change;
        uint32_t type;
    };
    // Each input is refused with QZ_EXIF_ERR_BAD_INPUT before anything is written: no file, pool
    // untouched. Twelve bytes of the generated JPEG end inside its APP0, well before the DQT at
    // 20.
    const std::vector<Case> cases = {
        {"no snapshot", [](PictureFixture &f) { f.md.tiffInfo = nullptr; }, kFpvSnapshot},
        {"no picture", [](PictureFixture &f) { f.md.imageData = nullptr; }, kFpvSnapshot},
        {"empty picture", [](PictureFixture &f) { f.md.imageLength = 0; }, kFpvSnapshot},
        {"no layout", nullptr, IMAGE_SAVE_FILE},
        {"both layouts", nullptr, IMAGE_SAVE_JPEG | IMAGE_SAVE_TIFF | IMAGE_SAVE_FILE},
        {"not a JPEG", [](PictureFixture &f) { f.useJpeg(Bytes(64, 0x55)); }, kFpvSnapshot},
        {"a JPEG cut before its quantisation table",
         [&](PictureFixture &f) { f.useJpeg(Bytes(jpeg.begin(), jpeg.begin() + 12)); }, kFpvSnapshot},
        // The bytes after the given length complete the header: a probe that read them would accept it.
        {"a JPEG whose length ends inside its APP0", [](PictureFixture &f) { f.md.imageLength = 12; },
         kFpvSnapshot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRoot root;
        const std::string name = root.path() + "/refused.jpg";
        PictureFixture f(name);
        if (c.change) c.change(f);
        const Written w = save(f, c.type | IMAGE_SAVE_MEMORY);
        EXPECT_EQ(w.ret, QZ_EXIF_ERR_BAD_INPUT);
        EXPECT_FALSE(fileExists(name));
        EXPECT_EQ(f.pool, Bytes(f.pool.size(), 0xEE));
        EXPECT_NE(w.out.find("@savePic: " + name + " ret:-1, fpwSize= 0"), std::string::npos) << w.out;
    }
    CaptureStdout quiet;
    // A null record is refused as well, with the same code.
    EXPECT_EQ(saveImageWithMetadata(nullptr, kFpvSnapshot), QZ_EXIF_ERR_BAD_INPUT);
}

TEST(QzExifFile, ExistingFileIsReplacedWhole) {
    ScopedRoot root;
    const std::string name = root.path() + "/HSI_REF_0001_fpv.jpg";
    // The old file is far longer than the new one, so any of its bytes left at the end would show
    // in the comparison below.
    writeFile(name, std::string(100000, 'x'));
    PictureFixture f(name);
    const Written w = save(f, kFpvSnapshot | IMAGE_SAVE_MEMORY);
    ASSERT_GT(w.ret, 0) << w.out;
    EXPECT_EQ(fileBytes(name), w.mem);
}

// A board path is written beneath the test's root; with file output alone the call returns 0.
TEST(QzExifFile, BoardPathGoesUnderTheRoot) {
    ScopedRoot root;
    root.makeDirs("/mnt/cf_card/IMG_SET_000");
    PictureFixture f("/mnt/cf_card/IMG_SET_000/HSI_REF_0001_fpv.jpg");
    const Written w = save(f, kFpvSnapshot);
    EXPECT_EQ(w.ret, 0) << w.out;
    // The file holds the picture and its metadata, so it is longer than the picture alone.
    EXPECT_GT(fileBytes(root.path() + "/mnt/cf_card/IMG_SET_000/HSI_REF_0001_fpv.jpg").size(),
              f.image.size());
}

TEST(QzExifFile, FileThatCannotBeOpenedIsReportedAndNothingIsWritten) {
    ScopedRoot root;
    const std::string name = root.path() + "/no/such/folder/x.jpg";
    PictureFixture f(name);
    const Written w = save(f, kFpvSnapshot | IMAGE_SAVE_MEMORY);
    // The open error is reported and the memory output is not filled either, although it was asked
    // for.
    EXPECT_EQ(w.ret, QZ_EXIF_ERR_WRITE);
    EXPECT_EQ(f.pool, Bytes(f.pool.size(), 0xEE));
    EXPECT_NE(w.out.find("qz_exif file open error:No such file or directory"), std::string::npos) << w.out;
    EXPECT_NE(w.out.find("@savePic: " + name + " ret:-1, fpwSize= 0"), std::string::npos) << w.out;
}

TEST(QzExifXmp, PacketLinesAndPadding) {
    ScopedRoot root;
    PictureFixture f("");
    const Written w = save(f, kJpegToMemory);
    const Parsed parsed = tagsOfJpeg(w.mem);
    const Packet p = packetOf(parsed.tags);
    // The tag is the text padded to a word: two zero bytes, then blanks.
    EXPECT_EQ(parsed.tags.at({I0, 700}).count, (p.text.size() & ~size_t(3)) + 4);
    EXPECT_EQ(p.padding, std::string("\0\0  ", 4).substr(0, p.padding.size()));

    // Everything but the elements, spaces and all.
    const std::regex element(
        R"(^( {9}</?(Corvane|Camera|DLS):\w+>.*| {12}</?rdf:Seq>| {15}<rdf:li>.*</rdf:li>)$)");
    std::vector<std::string> skeleton;
    const std::vector<std::string> lines = linesOf(p.text);
    for (const std::string &l : lines)
        if (!std::regex_match(l, element)) skeleton.push_back(l);
    // Spaces are compared exactly as listed, block by block, with the three namespaces inserted
    // from their macros.
    const std::vector<std::string> want = {
        R"(<?xpacket begin=" " id="W5M0MpCehiHzreSzNTczkc9d"?>)",
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="XMP Core 4.4.0">)",
        R"(   <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)",
        R"(      <rdf:Description rdf:about="Corvane Camera Information")",
        std::string(R"( xmlns:Corvane=")") + XMP_NS_CORVANE + "\">",
        R"(      </rdf:Description>)",
        R"(   <rdf:Description rdf:about="Corvane Camera Information")",
        std::string(R"( xmlns:Camera=")") + XMP_NS_CAMERA + "\">",
        R"(         </rdf:Description>)",
        R"(      <rdf:Description rdf:about="Corvane Camera Information")",
        std::string(R"( xmlns:DLS=")") + XMP_NS_DLS + "\">",
        R"(      </rdf:Description>)",
        R"(   </rdf:RDF>)",
        R"(</x:xmpmeta>)",
        "",
        R"(<?xpacket end="w"?>)",
    };
    EXPECT_EQ(skeleton, want) << p.text;

    // A simple element is one line; a sequence five.
    EXPECT_NE(p.text.find("\n         <Corvane:CaptureId>42</Corvane:CaptureId>\n"), std::string::npos);
    EXPECT_NE(p.text.find("\n         <Corvane:DarkRowValue>\n"
                          "            <rdf:Seq>\n"
                          "               <rdf:li>100,101,102,103</rdf:li>\n"
                          "            </rdf:Seq>\n"
                          "         </Corvane:DarkRowValue>\n"),
              std::string::npos)
        << p.text;
    std::vector<std::string> sequences;
    // A sequence's opening element stands alone on its line, while a simple element carries its
    // value on the same line and so does not match.
    const std::regex opening(R"(^ {9}<(\w+:\w+)>$)");
    for (const std::string &l : lines)
        if (std::smatch m; std::regex_match(l, m, opening)) sequences.push_back(m[1]);
    const std::vector<std::string> wantSequences = {
        "Corvane:RadiometricCalibration", "Corvane:RadiometricCalibration_NM", "Corvane:DarkRowValue",
        "Camera:VignettingCenter",        "Camera:VignettingCenter_NM",        "Camera:VignettingPolynomial",
        "Camera:VignettingPolynomial_NM", "Camera:PerspectiveDistortion",
    };
    EXPECT_EQ(sequences, wantSequences);
}

TEST(QzExifXmp, TextValuesAreEscaped) {
    ScopedRoot root;
    PictureFixture f("");
    setText(f.md.FlightId, "a<b&c\"d'e>");
    // Each byte that is a control character or not part of valid UTF-8 becomes "?", while the
    // valid two-byte é is kept: \x01, \xff and each of \xe0 and \x80 give one "?" apiece.
    setText(f.info.tiff_dls.dlsSN, "S\x01N\xff\xc3\xa9\xe0\x80");  // a control byte, broken and good UTF-8
    // A field filled to its last byte has no terminator; the packet must hold exactly its 64
    // characters.
    setText(f.md.dlsRawMeasurement, std::string(64, 'r'));         // fills its field: no terminator
    const Written w = save(f, kJpegToMemory);
    const std::string text = packetOf(tagsOfJpeg(w.mem).tags).text;
    EXPECT_NE(text.find("<Corvane:FlightId>a&lt;b&amp;c&quot;d&apos;e&gt;</Corvane:FlightId>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<DLS:Serial>S?N?\xc3\xa9?"
                        "?</DLS:Serial>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<DLS:RawMeasurement>" + std::string(64, 'r') + "</DLS:RawMeasurement>"),
              std::string::npos);
}

// Every text at its full width and all of it escaped, numbers at their longest: the packet does not fit
// its buffer and is left out, and the picture is written without it.
TEST(QzExifXmp, PacketTooLongForItsBufferIsLeftOut) {
    // A double quote escapes to six bytes, so each filled text grows sixfold; every byte of each
    // calibration record before iDarkRowValue is filled with it.
    ScopedRoot root;
    PictureFixture f("");
    const char c = '"';
    for (CAMERA_CALIBRATION_PARA &cal : f.cal) {
        memset(&cal, c, offsetof(CAMERA_CALIBRATION_PARA, iDarkRowValue));
        for (uint32_t &v : cal.iDarkRowValue) v = 4294967295u;
        cal.refTime = cal.refGain = -FLT_MAX;
    }
    memset(&f.info.camera_product_info, c, sizeof f.info.camera_product_info);
    memset(f.info.tiff_dls.dlsSN, c, sizeof f.info.tiff_dls.dlsSN);
    memset(f.info.tiff_dls.dlsVersion, c, sizeof f.info.tiff_dls.dlsVersion);
    memset(f.md.FlightId, c, sizeof f.md.FlightId);
    memset(f.md.dlsRawMeasurement, c, sizeof f.md.dlsRawMeasurement);
    CAMERA_OPTICAL_INFO &o = f.md.camera_optical_info;
    memset(o.chanWaveLength, c, sizeof o.chanWaveLength);
    memset(o.chanWaveLengthFWHM, c, sizeof o.chanWaveLengthFWHM);
    memset(o.chanBandName, c, sizeof o.chanBandName);
    memset(o.BandType, c, sizeof o.BandType);
    // The largest unsigned 32-bit value and, below, the most negative float and year give the
    // longest printed numbers.
    f.md.captureCount = f.md.triggerMode = 4294967295u;
    f.md.exposureTime = f.md.exposureGain = f.md.dlsSpectralIrradiance = -FLT_MAX;
    f.info.localTime.iYear = -2147483647 - 1;
    f.info.tiff_comcu.mcu_baro.temperature = -FLT_MAX;

    const Written w = save(f, kJpegToMemory);
    ASSERT_GT(w.ret, 0) << w.out;
    const Parsed parsed = tagsOfJpeg(w.mem);
    // The packet is absent, while the other tags are still written; Make holds all sixteen quotes
    // of its full-width field.
    EXPECT_EQ(valueOf(parsed.tags, I0, 700), "absent");
    EXPECT_EQ(valueOf(parsed.tags, I0, 271), std::string(16, c));
    EXPECT_NE(w.out.find("xmp packet longer than"), std::string::npos) << w.out;
}

TEST(QzExif, WritersInSeveralThreadsGetTheirOwnPictures) {
    ScopedRoot root;
    constexpr int kThreads = 4;
    // Each picture is saved once on its own first, and its bytes are the reference for the
    // threaded saves.
    std::vector<Bytes> alone(kThreads), together(kThreads);
    std::vector<std::unique_ptr<PictureFixture>> f;
    for (int i = 0; i < kThreads; ++i) {
        f.push_back(std::make_unique<PictureFixture>(root.path() + "/p" + std::to_string(i) + ".jpg"));
        f[i]->md.captureCount = uint32_t(i);
        // Each fixture gets a different width and capture count, so a picture crossed between
        // threads would show.
        f[i]->useJpeg(makeJpeg(8 + 8 * i, 8));
    }
    // One capture covers the serial saves and all the threads.
    CaptureStdout quiet;
    for (int i = 0; i < kThreads; ++i) {
        const int n = saveImageWithMetadata(&f[i]->md, kFpvSnapshot | IMAGE_SAVE_MEMORY);
        ASSERT_GT(n, 0);
        alone[i].assign(f[i]->pool.begin(), f[i]->pool.begin() + n);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Four threads each save their own picture ten times at once; each file is read after
            // its thread's last save.
            for (int round = 0; round < 10; ++round) saveImageWithMetadata(&f[i]->md, kFpvSnapshot);
            together[i] = fileBytes(root.path() + "/p" + std::to_string(i) + ".jpg");
        });
    for (std::thread &t : threads) t.join();
    // A file written under contention must equal the same picture saved alone.
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(together[i], alone[i]) << i;
}

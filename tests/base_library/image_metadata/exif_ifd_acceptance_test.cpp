// Builds all five IFDs with every value type, splices the segment into a JPEG made by libjpeg and
// has exiftool and tiffdump read it back.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "image_metadata/exif_ifd.h"
#include "jpeg_image.h"
#include "test_support.h"

namespace {

using zeltest::makeJpeg;
using Bytes = std::vector<uint8_t>;

// Decodes a JPEG file and returns its size, or 0x0 when libjpeg cannot.
std::pair<int, int> decodedSize(const std::string &path) {
    // Returns {0, 0} only when the file cannot be opened; every other path reports the size
    // libjpeg decoded.
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) return {0, 0};
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, fp);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // One row buffer of width times components bytes is reused for every scanline. Each row is
    // discarded; the loop exists so every scanline is read before jpeg_finish_decompress, which
    // libjpeg expects.
    std::vector<uint8_t> row(size_t(cinfo.output_width) * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
    }
    // The size is copied out before jpeg_destroy_decompress releases the decompressor state.
    const std::pair<int, int> size{int(cinfo.output_width), int(cinfo.output_height)};
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(fp);
    return size;
}

// A reader's output; its exit status must be 0.
std::string run(const std::vector<std::string> &argv, bool stdoutOnly = false) {
    // EXPECT rather than ASSERT, so a failing tool still hands back its output for the parsing
    // below. The failure message carries the tool name and what it printed.
    zeltest::ToolResult r = zeltest::runTool(argv, stdoutOnly);
    EXPECT_EQ(r.status, 0) << argv[0] << "\n" << r.out;
    return r.out;
}

// One tag of the round trip, with what each reader is expected to report. exiftool's text is its
// value with -n (its own conversions only, such as rationals to decimals and GPS degrees); tiffdump's
// is the list between < and >.
struct Tag {
    IFD_TYPE ifd;
    uint16_t id;
    uint16_t type;
    // Element count as written in the entry, so a RATIONAL or SRATIONAL with count 1 takes two
    // words of num.
    uint32_t count;
    // One 32-bit word per value, rationals as numerator then denominator, signed values as their
    // two's-complement casts. The table also puts BYTE and SBYTE values here rather than in bytes.
    std::vector<uint32_t> num = {};
    // Raw bytes for ASCII and UNDEFINED, built with an explicit length so embedded and trailing
    // NULs survive.
    std::string bytes = {};
    const char *exiftool;
    const char *tiffdump;
};

// The (pointer, length) constructor keeps the terminating NUL that a plain literal would drop: 19
// characters plus NUL gives count 20.
const std::string kDate = std::string("2024:05:06 07:08:09\0", 20);

// All ten value types, in and out of line, over the five IFDs; inserted deliberately out of order.
const std::vector<Tag> &roundTripTags() {
    // Built once and shared by Built and the test, so both sides compare against the same entries.
    // Ids within an IFD are not ascending (0x0132 before 0x010F), which is what the sort check on
    // tiffdump's listing exercises. Rationals show exiftool's arithmetic: {300, 4} becomes 75, and
    // latitude 35 + 2/60 + 10.5/3600 becomes 35.03625.
    static const std::vector<Tag> tags = {
        {IFD_0TH, 0x0132, TYPE_ASCII, 20, {}, kDate, "2024:05:06 07:08:09", "2024:05:06 07:08:09\\0"},
        {IFD_0TH, 0x010F, TYPE_ASCII, 4, {}, std::string("Zel\0", 4), "Zel", "Zel\\0"},
        {IFD_0TH, 0x0110, TYPE_ASCII, 6, {}, std::string("TK820\0", 6), "TK820", "TK820\\0"},
        {IFD_0TH, 0x010E, TYPE_ASCII, 19, {}, std::string("Round trip picture\0", 19), "Round trip picture",
         "Round trip picture\\0"},
        {IFD_0TH, 0x011A, TYPE_RATIONAL, 1, {72, 1}, {}, "72", "72"},
        {IFD_0TH, 0x011B, TYPE_RATIONAL, 1, {300, 4}, {}, "75", "75"},
        {IFD_0TH, 0x0128, TYPE_SHORT, 1, {2}, {}, "2", "2"},
        {IFD_0TH, 0x0131, TYPE_ASCII, 8, {}, std::string("V1.2.3 \0", 8), "V1.2.3", "V1.2.3 \\0"},
        {IFD_0TH, 0x0213, TYPE_SHORT, 1, {1}, {}, "1", "1"},
        {IFD_0TH, 0x9C9C, TYPE_BYTE, 6, {'H', 0, 'i', 0, 0, 0}, {}, "Hi", "0x48 00 0x69 00 00 00"},
        {IFD_0TH, 0xC61A, TYPE_SHORT, 1, {64}, {}, "64", "64"},
        // Private tags for the signed integer types, which the EXIF tags hardly use; a validating
        // reader notes them as unknown, and nothing else.
        {IFD_0TH, 0xFE01, TYPE_SBYTE, 3, {uint32_t(-5), 7, uint32_t(-128)}, {}, "-5 7 -128", "-5 7 -128"},
        {IFD_0TH, 0xFE02, TYPE_SSHORT, 3, {uint32_t(-300), 300, uint32_t(-32768)}, {}, "-300 300 -32768",
         "-300 300 -32768"},
        {IFD_0TH, 0xFE03, TYPE_SLONG, 2, {uint32_t(-70000), 70000}, {}, "-70000 70000", "-70000 70000"},
        {IFD_0TH, 0xFE04, TYPE_SLONG, 1, {uint32_t(-1)}, {}, "-1", "-1"},
        {IFD_0TH, 0xFE05, TYPE_SBYTE, 1, {uint32_t(-1)}, {}, "-1", "-1"},

        {IFD_EXIF, 0x829A, TYPE_RATIONAL, 1, {1, 500}, {}, "0.002", "0.002"},
        {IFD_EXIF, 0x829D, TYPE_RATIONAL, 1, {28, 10}, {}, "2.8", "2.8"},
        {IFD_EXIF, 0x8827, TYPE_SHORT, 1, {1600}, {}, "1600", "1600"},
        {IFD_EXIF, 0x9000, TYPE_UNDEFINED, 4, {}, "0230", "0230", "0x30 0x32 0x33 0x30"},
        {IFD_EXIF, 0x9003, TYPE_ASCII, 20, {}, kDate, "2024:05:06 07:08:09", "2024:05:06 07:08:09\\0"},
        {IFD_EXIF, 0x9101, TYPE_UNDEFINED, 4, {}, std::string("\1\2\3\0", 4), "1 2 3 0", "0x1 0x2 0x3 00"},
        {IFD_EXIF, 0x9203, TYPE_SRATIONAL, 1, {uint32_t(-3), 2}, {}, "-1.5", "-1.5"},
        {IFD_EXIF, 0x9204, TYPE_SRATIONAL, 1, {uint32_t(-1), 2}, {}, "-0.5", "-0.5"},
        {IFD_EXIF, 0x920A, TYPE_RATIONAL, 1, {55, 10}, {}, "5.5", "5.5"},
        {IFD_EXIF, 0x9214, TYPE_SHORT, 3, {16, 8, 4}, {}, "16 8 4", "16 8 4"},
        {IFD_EXIF, 0xA214, TYPE_SHORT, 2, {16, 8}, {}, "16 8", "16 8"},
        {IFD_EXIF, 0x9286, TYPE_UNDEFINED, 13, {}, std::string("ASCII\0\0\0Hello", 13), "Hello",
         "0x41 0x53 0x43 0x49 0x49 00 00 00 0x48 0x65 0x6c 0x6c 0x6f"},
        {IFD_EXIF, 0xA000, TYPE_UNDEFINED, 4, {}, "0100", "0100", "0x30 0x31 0x30 0x30"},
        {IFD_EXIF, 0xA001, TYPE_SHORT, 1, {1}, {}, "1", "1"},
        {IFD_EXIF, 0xA002, TYPE_LONG, 1, {32}, {}, "32", "32"},
        {IFD_EXIF, 0xA003, TYPE_LONG, 1, {16}, {}, "16", "16"},
        {IFD_EXIF, 0xA432, TYPE_RATIONAL, 4, {24, 1, 70, 1, 28, 10, 4, 1}, {}, "24 70 2.8 4", "24 70 2.8 4"},
        {IFD_EXIF, 0xA420, TYPE_ASCII, 33, {}, std::string("0123456789abcdef0123456789abcdef\0", 33),
         "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef\\0"},

        {IFD_IO, 0x0001, TYPE_ASCII, 4, {}, std::string("R98\0", 4), "R98", "R98\\0"},
        {IFD_IO, 0x0002, TYPE_UNDEFINED, 4, {}, "0100", "0100", "0x30 0x31 0x30 0x30"},

        {IFD_GPS, 0x0000, TYPE_BYTE, 4, {2, 3, 0, 0}, {}, "2 3 0 0", "0x2 0x3 00 00"},
        {IFD_GPS, 0x0001, TYPE_ASCII, 2, {}, std::string("S\0", 2), "S", "S\\0"},
        {IFD_GPS, 0x0002, TYPE_RATIONAL, 3, {35, 1, 2, 1, 1050000, 100000}, {}, "35.03625", "35 2 10.5"},
        {IFD_GPS, 0x0003, TYPE_ASCII, 2, {}, std::string("E\0", 2), "E", "E\\0"},
        {IFD_GPS, 0x0004, TYPE_RATIONAL, 3, {149, 1, 7, 1, 30, 1}, {}, "149.125", "149 7 30"},
        {IFD_GPS, 0x0005, TYPE_BYTE, 1, {1}, {}, "1", "0x1"},
        {IFD_GPS, 0x0006, TYPE_RATIONAL, 1, {15, 10}, {}, "1.5", "1.5"},
        {IFD_GPS, 0x001D, TYPE_ASCII, 11, {}, std::string("2024:05:06\0", 11), "2024:05:06", "2024:05:06\\0"},

        {IFD_1ST, 0x0103, TYPE_SHORT, 1, {6}, {}, "6", "6"},
        {IFD_1ST, 0x011A, TYPE_RATIONAL, 1, {72, 1}, {}, "72", "72"},
        {IFD_1ST, 0x011B, TYPE_RATIONAL, 1, {72, 1}, {}, "72", "72"},
        {IFD_1ST, 0x0128, TYPE_SHORT, 1, {2}, {}, "2", "2"},
    };
    return tags;
}

// Gives exiftool's -G1 group name, used both to build lookup keys and to label traces. The "?"
// fallback matches no listing line.
const char *exiftoolGroup(IFD_TYPE t) {
    switch (t) {
    case IFD_0TH: return "IFD0";
    case IFD_1ST: return "IFD1";
    case IFD_EXIF: return "ExifIFD";
    case IFD_GPS: return "GPS";
    case IFD_IO: return "InteropIFD";
    default: return "?";
    }
}

// Owns the table array for the test's lifetime and frees it on destruction.
struct Built {
    Built() {
        for (IFD_TYPE t : {IFD_0TH, IFD_EXIF, IFD_IO, IFD_GPS, IFD_1ST}) {
            // r starts nonzero so a call that never writes it fails the check.
            int r = 1;
            arr = insertIfdTableToIfdTableArray(arr, t, &r);
            EXPECT_EQ(r, 0);
        }
        for (const Tag &t : roundTripTags()) {
            int r = 1;
            TagNodeInfo *info = createTagInfo(t.id, t.type, t.count, &r);
            EXPECT_NE(info, nullptr) << t.id;
            if (info == nullptr) continue;
            // Copies whichever buffer createTagInfo allocated; the byte count is four per num
            // entry.
            if (info->numData != nullptr) memcpy(info->numData, t.num.data(), t.num.size() * 4);
            if (info->byteData != nullptr) memcpy(info->byteData, t.bytes.data(), t.bytes.size());
            EXPECT_EQ(insertTagNodeToIfdTableArray(arr, t.ifd, info), 0) << t.id;
            // Each info is freed after its insertion attempt, whatever the result.
            freeTagInfo(info);
        }
        // Kept as a member so the test can compare exiftool's extracted thumbnail and the length
        // and offset tags against it.
        thumbnail = makeJpeg(8, 8);
        EXPECT_EQ(setThumbnailDataOnIfdTableArray(arr, thumbnail.data(), uint32_t(thumbnail.size())), 0);
    }
    ~Built() { freeIfdTableArray(arr); }
    // Linear scan of the null-terminated array of IfdTable pointers; returns nullptr when no table
    // has that type.
    IfdTable *table(IFD_TYPE t) const {
        for (void **p = arr; *p != nullptr; ++p)
            if (static_cast<IfdTable *>(*p)->ifdType == t) return static_cast<IfdTable *>(*p);
        return nullptr;
    }
    void **arr = nullptr;
    Bytes thumbnail;
};

}  // namespace

// Builds the segment, splices it the way the writers do, then checks the result against two
// independent readers.
TEST(ExifIfdAcceptance, FiveIfdsSplicedIntoAJpegReadBackByExiftoolAndTiffdump) {
    zeltest::TempDir dir;
    Built built;
    const Bytes picture = makeJpeg(32, 16);

    // The writers' way: probe the picture, write its head and the segment into a work buffer, then
    // append the picture from its first DQT marker.
    Bytes probeCopy = picture;
    jpegImgApp1SegInfo seg{};
    int r = 1;
    // The probe runs on a copy because it takes a mutable buffer; only seg.JpegDQTOffset is used
    // afterwards.
    createIfdTableArray(reinterpret_cast<char *>(probeCopy.data()), int(probeCopy.size()), &r, &seg);
    ASSERT_EQ(r, 0);
    // An offset above 2 means the first DQT marker lies past the 2-byte SOI.
    ASSERT_GT(seg.JpegDQTOffset, 2);
    Bytes in = picture;
    // The input is zero-padded to 128 KiB and the work buffer matches that size, giving the writer
    // room for the head plus the segment.
    in.resize(0x20000);
    Bytes work(in.size());
    const int len = _updateExifSegmentInJPEGFile(in.data(), reinterpret_cast<const char *>(work.data()), int(in.size()), built.arr);
    ASSERT_GT(len, 0);
    const size_t segStart = size_t(seg.JpegDQTOffset);
    // The work buffer holds the picture's head up to the DQT offset, then the 2-byte APP1 marker
    // and len bytes. For example, with the offset at 20 and len 1000, the first 1022 bytes come
    // from work and the picture resumes at its byte 20.
    Bytes file(work.begin(), work.begin() + long(segStart) + 2 + len);
    file.insert(file.end(), picture.begin() + seg.JpegDQTOffset, picture.end());
    const std::string jpg = dir / "picture.jpg";
    zeltest::writeFile(jpg, std::string(file.begin(), file.end()));

    // The file variant splices the same bytes.
    {
        // Swallows what the file variant prints; the scope ends before its output file is read.
        zeltest::CaptureStdout quiet;
        Bytes again = picture;
        r = updateExifSegmentInJPEGFile(reinterpret_cast<char *>(again.data()), (dir / "variant.jpg").c_str(),
                                        int(again.size()), built.arr);
    }
    // r now holds the file variant's return, which must equal the buffer variant's segment length.
    EXPECT_EQ(r, len);
    EXPECT_EQ(zeltest::readFile(dir / "variant.jpg"), std::string(file.begin(), file.end()));

    // The picture itself is intact.
    EXPECT_EQ(decodedSize(jpg), (std::pair<int, int>{32, 16}));

    // exiftool: every tag in its IFD with its value; validation finds nothing but the private tags.
    const std::string listing = run({"exiftool", "-a", "-G1", "-n", "-H", "-s", "-u", jpg});
    // Keys use lowercase 4-digit hex so they match the ones key() builds.
    std::map<std::string, std::string> seen;  // "IFD0 0x010f" -> value
    // Matches lines such as "[IFD0] 0x010f Make : Zel". -G1 supplies the bracketed group, -H the
    // hex id and -n the raw value. Lines of other shapes are skipped.
    const std::regex line(R"(^\[([A-Za-z0-9]+)\]\s+0x([0-9a-f]{4})\s+\S+\s*: (.*)$)");
    size_t from = 0;
    while (from < listing.size()) {
        size_t to = listing.find('\n', from);
        if (to == std::string::npos) to = listing.size();
        std::smatch m;
        const std::string l = listing.substr(from, to - from);
        // A repeated group and id overwrites the earlier value.
        if (std::regex_match(l, m, line)) seen[m[1].str() + " 0x" + m[2].str()] = m[3].str();
        from = to + 1;
    }
    auto key = [](IFD_TYPE ifd, uint16_t id) {
        char k[32];
        snprintf(k, sizeof(k), "%s 0x%04x", exiftoolGroup(ifd), id);
        return std::string(k);
    };
    for (const Tag &t : roundTripTags()) {
        // operator[] yields an empty string for a tag exiftool did not list, so a missing tag
        // shows as a value mismatch.
        EXPECT_EQ(seen[key(t.ifd, t.id)], t.exiftool) << key(t.ifd, t.id) << "\n" << listing;
    }
    EXPECT_EQ(seen[key(IFD_IO, 0x0001)], "R98");  // the interoperability IFD was found through its pointer
    // The library adds the length tag itself; its value must equal the thumbnail's byte size.
    EXPECT_EQ(seen[key(IFD_1ST, TAG_JPEG_INTERCHANGE_FORMAT_LENGTH)], std::to_string(built.thumbnail.size()));
    // stdout only, so the compared bytes are exactly the embedded thumbnail.
    const std::string thumb = run({"exiftool", "-b", "-ThumbnailImage", jpg}, true);
    EXPECT_EQ(thumb, std::string(built.thumbnail.begin(), built.thumbnail.end()));
    const std::string validate = run({"exiftool", "-validate", "-warning", "-error", "-a", "-S", jpg});
    // The five warnings are the five private tags 0xFE01 to 0xFE05.
    EXPECT_NE(validate.find("Validate: 5 Warnings (all minor)"), std::string::npos) << validate;
    EXPECT_EQ(validate.find("Error"), std::string::npos) << validate;
    size_t warnings = 0;
    // The prefix stops before the last hex digit, so it matches the warning for each of the five
    // private tags.
    constexpr std::string_view kOnlyWarning = "Warning: [minor] Unknown IFD0 tag 0xfe0";
    // "Warnings (all minor)" in the summary line does not contain "Warning:", so only individual
    // warnings are counted and prefix-checked.
    for (size_t at = validate.find("Warning:"); at != std::string::npos; at = validate.find("Warning:", at + 1)) {
        ++warnings;
        EXPECT_EQ(validate.compare(at, kOnlyWarning.size(), kOnlyWarning), 0) << validate;
    }
    EXPECT_EQ(warnings, 5u) << validate;

    // tiffdump: the TIFF data of the segment as a TIFF file, each directory by its offset.
    const std::string tif = dir / "body.tif";
    // 10 bytes cover the APP1 marker, the length field and the 6-byte "Exif\0\0" identifier. The
    // TIFF header starts there, so ifd->offset values can be passed straight to tiffdump.
    const size_t tiffStart = segStart + 10;
    zeltest::writeFile(tif, std::string(file.begin() + long(tiffStart), file.begin() + long(segStart) + 2 + len));
    struct Dumped {
        std::string type;
        uint32_t count;
        std::string values;
    };
    // Known tags print as "Name (id)", others as "id (0xhex)".
    const std::regex entry(R"(^(?:\w+ \((\d+)\)|(\d+) \(0x[0-9a-f]+\)) (\w+) \((\d+)\) (\d+)<(.*)>$)");
    // Indexed by the entry's TIFF type code 1 to 10; index 0 is unused.
    const char *typeNames[] = {"", "BYTE", "ASCII", "SHORT", "LONG", "RATIONAL", "SBYTE", "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL"};
    for (IFD_TYPE t : {IFD_0TH, IFD_EXIF, IFD_IO, IFD_GPS, IFD_1ST}) {
        SCOPED_TRACE(exiftoolGroup(t));
        const IfdTable *ifd = built.table(t);
        // -o starts the dump at this IFD's offset; -m 100 lets the longest values (33 ASCII bytes)
        // print in full.
        const std::string dump = run({"tiffdump", "-m", "100", "-o", std::to_string(ifd->offset), tif});
        std::map<uint16_t, Dumped> tags;
        std::vector<uint16_t> order;
        // tiffdump goes on along the next-IFD chain: read the first directory only.
        size_t at = dump.find("\nDirectory ");
        // The "Directory" header line is skipped; entries run until the blank line that ends the
        // directory.
        ASSERT_NE(at, std::string::npos) << dump;
        at = dump.find('\n', at + 1) + 1;
        while (at < dump.size() && dump[at] != '\n') {
            size_t end = dump.find('\n', at);
            if (end == std::string::npos) end = dump.size();
            const std::string l = dump.substr(at, end - at);
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, entry)) << l;
            // A failed regex_match leaves m empty, so only matched lines are recorded. A known
            // tag's id comes from group 1, an unknown one's from group 2.
            if (m.size() == 7) {
                const auto id = uint16_t(std::stoul(m[1].matched ? m[1].str() : m[2].str()));
                tags[id] = {m[3].str(), uint32_t(std::stoul(m[5].str())), m[6].str()};
                order.push_back(id);
            }
            at = end + 1;
        }
        // Entries are listed in file order, so this checks that the writer sorted the deliberately
        // unsorted input by id.
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << dump;
        size_t expected = 0;
        for (const Tag &tag : roundTripTags()) {
            if (tag.ifd != t) continue;
            ++expected;
            // ASSERT stops this IFD's checks at the first missing tag rather than reading a
            // default-constructed entry.
            ASSERT_EQ(tags.count(tag.id), 1u) << tag.id << "\n" << dump;
            const Dumped &d = tags[tag.id];
            EXPECT_EQ(d.type, typeNames[tag.type]) << tag.id;
            EXPECT_EQ(d.count, tag.count) << tag.id;
            EXPECT_EQ(d.values, tag.tiffdump) << tag.id << "\n" << dump;
        }
        // The library's own tags: pointers and the thumbnail's place.
        auto longValue = [&](uint16_t id) {
            // Pointer and thumbnail-place tags must each be a single LONG; the value text is
            // returned for comparison.
            EXPECT_EQ(tags[id].type, "LONG") << id;
            EXPECT_EQ(tags[id].count, 1u) << id;
            return tags[id].values;
        };
        if (t == IFD_0TH) {
            // IFD0 gains the Exif and GPS pointers and the Interop pointer sits in the Exif IFD,
            // so expected counts them and the size check rejects any extra entry.
            expected += 2;
            EXPECT_EQ(longValue(TAG_EXIF_IFD_POINTER), std::to_string(built.table(IFD_EXIF)->offset));
            EXPECT_EQ(longValue(TAG_GPS_IFD_POINTER), std::to_string(built.table(IFD_GPS)->offset));
            // IFD0's next-IFD link must point at IFD1.
            EXPECT_NE(dump.find("next " + std::to_string(built.table(IFD_1ST)->offset) + " "), std::string::npos) << dump;
        } else if (t == IFD_EXIF) {
            expected += 1;
            EXPECT_EQ(longValue(TAG_INTEROPERABILITY_IFD_POINTER), std::to_string(built.table(IFD_IO)->offset));
        } else if (t == IFD_1ST) {
            expected += 2;
            EXPECT_EQ(longValue(TAG_JPEG_INTERCHANGE_FORMAT_LENGTH), std::to_string(built.thumbnail.size()));
            // The thumbnail must sit at the end of IFD1's block. For example, IFD1 at 900 with
            // length 300 and a 200-byte thumbnail gives 1000.
            EXPECT_EQ(longValue(TAG_JPEG_INTERCHANGE_FORMAT),
                      std::to_string(ifd->offset + ifd->length - built.thumbnail.size()));
        }
        EXPECT_EQ(tags.size(), expected) << dump;
    }
}

/*
 * Checks the Exif tag-table library end to end. Tests build IFD tables through the Ifds wrapper,
 * run the layout pass fixLengthAndOffsetInIfdTables, call writeExifSegment, and decode the bytes
 * with a small reader (le16, le32, directoryAt, tiffBytes) that shares no code with the writer.
 * Every write here runs the layout pass first. That pass sets each table's offset and length, adds
 * or rewrites pointer tags, and drops tags without values. Other tests cover JPEG probing,
 * splicing a segment into a buffer or file, lookups, removals, thumbnails and the text dumps.
 * Expected bytes are written as hex strings in stored order.
 */
#include "image_metadata/exif_ifd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_metadata/exif_ifd_dump.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are skipped and digits are read in pairs, so "FFD8 01" gives {0xFF, 0xD8, 0x01}. An odd
// trailing digit is dropped, and std::stoul throws on a pair that is not hex.
Bytes hex(std::string_view h) {
    Bytes out;
    std::string digits;
    for (char c : h)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Appends the parts in the order given, so the expected segments read left to right as they are
// laid out.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One tag as a caller adds it: numeric values for numeric types, bytes for ASCII and UNDEFINED.
struct Tag {
    IFD_TYPE ifd;
    uint16_t id;
    uint16_t type;
    uint32_t count;
    // add copies these four bytes per element into numData, so a RATIONAL takes two elements:
    // numerator, then denominator.
    std::vector<uint32_t> num = {};
    // add copies bytes.size() bytes into byteData, so the string must be no longer than the buffer
    // createTagInfo sized from type and count.
    std::string bytes = {};
};

// An IFD table array freed at the end of the scope.
struct Ifds {
    Ifds() = default;
    // insertIfdTableToIfdTableArray may return a new array pointer, so arr is reassigned on every
    // call. r starts at 1, so a call that leaves it unset fails the check.
    Ifds(std::initializer_list<IFD_TYPE> types, const std::vector<Tag> &tags = {}) {
        for (IFD_TYPE t : types) {
            int r = 1;
            arr = insertIfdTableToIfdTableArray(arr, t, &r);
            EXPECT_EQ(r, 0);
        }
        for (const Tag &t : tags) EXPECT_EQ(add(t), 0) << t.id;
    }
    // Copying is deleted below so that each array is freed exactly once.
    ~Ifds() { freeIfdTableArray(arr); }
    Ifds(const Ifds &) = delete;
    Ifds &operator=(const Ifds &) = delete;

    // createTagInfo sizes a value buffer from type and count. add fills whichever of numData or
    // byteData is non-null and then inserts the tag. The info is freed right after insertion, so
    // the table must hold its own copy. When creation fails, its error code is returned.
    int add(const Tag &t) {
        int r = 1;
        TagNodeInfo *info = createTagInfo(t.id, t.type, t.count, &r);
        if (info == nullptr) return r;
        if (info->numData != nullptr) memcpy(info->numData, t.num.data(), t.num.size() * 4);
        if (info->byteData != nullptr) memcpy(info->byteData, t.bytes.data(), t.bytes.size());
        r = insertTagNodeToIfdTableArray(arr, t.ifd, info);
        freeTagInfo(info);
        return r;
    }
    // Walks the null-terminated array of IfdTable pointers and returns the first table of the
    // requested type. It returns nullptr when that type is absent or arr is null.
    IfdTable *table(IFD_TYPE t) const {
        for (void **p = arr; p != nullptr && *p != nullptr; ++p)
            if (static_cast<IfdTable *>(*p)->ifdType == t) return static_cast<IfdTable *>(*p);
        return nullptr;
    }

    void **arr = nullptr;
};

// Lays out and writes the segment; *ret gets writeExifSegment's result.
Bytes segmentOf(Ifds &ifds, int *ret = nullptr) {
    // 0x10002 bytes is enough for the largest 16-bit length field plus the two marker bytes.
    Bytes out(0x10002);
    const int laid = fixLengthAndOffsetInIfdTables(ifds.arr);
    // A non-positive layout result is passed through as the error, and nothing is written.
    const int r = laid > 0 ? writeExifSegment(out.data(), int(out.size()), ifds.arr) : laid;
    if (ret != nullptr) *ret = r;
    // r is the segment's length field, which counts everything after the two marker bytes. A 44
    // therefore gives a 46-byte segment, and any error gives an empty one.
    out.resize(r > 0 ? size_t(r) + 2 : 0);
    return out;
}

// A reader of the written TIFF data, kept apart from the writer's code.
struct Entry {
    uint16_t tag, type;
    // value is the raw 4-byte field. It holds either the inline value or an offset into the TIFF
    // data.
    uint32_t count, value;
};

// vector::at throws on a bad index, so a wrong offset fails the test instead of reading past the
// segment.
uint16_t le16(const Bytes &b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
uint32_t le32(const Bytes &b, size_t at) { return uint32_t(le16(b, at) | uint32_t(le16(b, at + 2)) << 16); }

struct Directory {
    std::vector<Entry> entries;
    // Offset of the next IFD in the chain, or 0 where the chain ends.
    uint32_t next = 0;
};

// The directory at a TIFF offset inside a segment (TIFF data starts at byte 10).
Directory directoryAt(const Bytes &seg, uint32_t offset) {
    // The 10 bytes are the 2 marker, 2 length and 6 identifier bytes, and TIFF offsets count from
    // there. A 2-byte entry count is followed by 12-byte entries (tag, type, count, value), then
    // the next-IFD offset.
    const size_t at = 10 + offset;
    Directory d;
    const uint16_t n = le16(seg, at);
    for (uint16_t i = 0; i < n; ++i) {
        const size_t e = at + 2 + 12 * size_t(i);
        d.entries.push_back({le16(seg, e), le16(seg, e + 2), le32(seg, e + 4), le32(seg, e + 8)});
    }
    d.next = le32(seg, at + 2 + 12 * size_t(n));
    return d;
}

Bytes tiffBytes(const Bytes &seg, uint32_t offset, size_t n) {
    return Bytes(seg.begin() + 10 + offset, seg.begin() + 10 + offset + long(n));
}

// Splits a field back into little-endian bytes so it compares directly with the cases' hex
// strings.
Bytes fieldBytes(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The writers' 32-byte JFIF stub: SOI, APP0 "JFIF", and the start of a DQT segment at offset 20.
const Bytes kStub = hex("FFD8 FFE0 0010 4A46494600 0101 01 0060 0060 00 00 FFDB 0043 00 03 02 02 03 02 02 03");

// A little-endian Exif APP1 segment as another program would have written it.
const Bytes kOldExif = hex("FFE1 0016 457869660000 4949 2A00 08000000 0000 00000000");

}  // namespace

// The value is 10 bytes, too big for the 4-byte field, so it goes after the directory at 8 + 2 +
// 12 + 4 = 26. The IFD then takes 2 + 12 + 4 + 10 = 28 bytes. The length field is 16 (2 length, 6
// identifier, 8 TIFF header) plus 28, which gives 44.
TEST(ExifIfd, WorkedExampleTenByteAsciiValue) {
    Ifds ifds({IFD_0TH}, {{IFD_0TH, 0x010F, TYPE_ASCII, 10, {}, std::string("ZelCamera\0", 10)}});
    int ret = 0;
    const Bytes seg = segmentOf(ifds, &ret);
    EXPECT_EQ(ret, 44);
    const Bytes expected = cat({hex("FFE1 002C 457869660000 4949 2A00 08000000"),  // header, length 16 + 28
                                hex("0100 0F01 0200 0A000000 1A000000 00000000"),  // one entry, offset 26
                                text(std::string_view("ZelCamera\0", 10))});
    EXPECT_EQ(seg, expected);
    EXPECT_EQ(ifds.table(IFD_0TH)->offset, 8);
    EXPECT_EQ(ifds.table(IFD_0TH)->length, 28);
}

TEST(ExifIfd, ValuesGoInTheEntryOrTheDataAreaByTypeAndCount) {
    struct Case {
        const char *name;
        std::vector<Tag> tags;
        std::vector<std::string_view> fields;  // the entries' 4-byte value fields, in tag order
        std::vector<std::string_view> data;    // out-of-line bytes at the offset in the field, or ""
        int length;                            // the segment's length field
    };
    // A one-entry IFD with an inline value gives 16 + 18 = 34. A 6-byte value adds 6 (40), and 5
    // BYTEs are padded to 6. With two entries the directory is 2 + 24 + 4 = 30 bytes, so data
    // starts at 38 (0x26) and the RATIONAL after 12 LONG bytes at 50 (0x32). BYTE 0x1FF keeps only
    // its low byte. The signed case's four entries put its data at 8 + 54 = 62 (0x3E).
    const Case cases[] = {
        {"SHORT x2 fits the entry", {{IFD_0TH, 0x0212, TYPE_SHORT, 2, {2, 1}}}, {"02000100"}, {""}, 34},
        {"SHORT x3 goes out", {{IFD_0TH, 0x0102, TYPE_SHORT, 3, {8, 8, 0x1234}}}, {"1A000000"}, {"0800 0800 3412"}, 40},
        {"LONG x3 takes 12 bytes, the next value starts 12 later",
         {{IFD_0TH, 0x0111, TYPE_LONG, 3, {1, 2, 0x01020304}}, {IFD_0TH, 0x011A, TYPE_RATIONAL, 1, {72, 1}}},
         {"26000000", "32000000"},
         {"01000000 02000000 04030201", "48000000 01000000"},
         66},
        {"RATIONAL x1 always goes out", {{IFD_0TH, 0x011A, TYPE_RATIONAL, 1, {300, 1}}}, {"1A000000"}, {"2C010000 01000000"}, 42},
        {"LONG x1 fits", {{IFD_0TH, 0x0201, TYPE_LONG, 1, {0xA0B0C0D0}}}, {"D0C0B0A0"}, {""}, 34},
        {"BYTE x4 fits", {{IFD_0TH, 0x0001, TYPE_BYTE, 4, {2, 3, 0, 0x1FF}}}, {"020300FF"}, {""}, 34},
        {"BYTE x5 goes out, padded to even", {{IFD_0TH, 0x0001, TYPE_BYTE, 5, {1, 2, 3, 4, 5}}}, {"1A000000"}, {"0102030405 00"}, 40},
        {"ASCII x3 fits, left-aligned", {{IFD_0TH, 0x010F, TYPE_ASCII, 3, {}, std::string("ab\0", 3)}}, {"61620000"}, {""}, 34},
        {"UNDEFINED x4 fits", {{IFD_0TH, 0x9000, TYPE_UNDEFINED, 4, {}, "0230"}}, {"30323330"}, {""}, 34},
        {"signed types", {{IFD_0TH, 0x0001, TYPE_SBYTE, 1, {uint32_t(-2)}}, {IFD_0TH, 0x0002, TYPE_SSHORT, 2, {uint32_t(-2), 5}},
          {IFD_0TH, 0x0003, TYPE_SLONG, 1, {uint32_t(-2)}}, {IFD_0TH, 0x0004, TYPE_SRATIONAL, 1, {uint32_t(-1), 3}}},
         {"FE000000", "FEFF0500", "FEFFFFFF", "3E000000"},
         {"", "", "", "FFFFFFFF 03000000"},
         16 + 2 + 48 + 4 + 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ifds ifds({IFD_0TH}, c.tags);
        int ret = 0;
        const Bytes seg = segmentOf(ifds, &ret);
        // ASSERT ends the case here, so offsets are never followed in a segment of the wrong size.
        ASSERT_EQ(ret, c.length);
        const Directory d = directoryAt(seg, 8);
        ASSERT_EQ(d.entries.size(), c.fields.size());
        for (size_t i = 0; i < d.entries.size(); ++i) {
            EXPECT_EQ(d.entries[i].count, c.tags[i].count);
            EXPECT_EQ(fieldBytes(d.entries[i].value), hex(c.fields[i]));
            // An empty data string marks an inline value, whose field is not an offset and must
            // not be followed.
            const Bytes data = hex(c.data[i]);
            if (!data.empty()) {
                EXPECT_EQ(tiffBytes(seg, d.entries[i].value, data.size()), data);
            }
        }
    }
}

// Tags are inserted in no particular order, yet the directory comes out sorted, with the Exif
// pointer that the layout adds placed among the caller's tags by its number.
TEST(ExifIfd, EntriesAreWrittenInAscendingTagOrder) {
    // Inserted out of order, and with a caller's tag above the pointer that the layout adds.
    Ifds ifds({IFD_0TH, IFD_EXIF},
              {{IFD_0TH, 0xC61A, TYPE_SHORT, 1, {64}},
               {IFD_0TH, 0x0132, TYPE_ASCII, 6, {}, std::string("later", 6)},
               {IFD_0TH, 0x010F, TYPE_ASCII, 6, {}, std::string("first", 6)},
               {IFD_0TH, 0x0100, TYPE_SHORT, 1, {640}},
               {IFD_EXIF, 0x9000, TYPE_UNDEFINED, 4, {}, "0230"}});
    const Bytes seg = segmentOf(ifds);
    ASSERT_FALSE(seg.empty());
    const Directory d = directoryAt(seg, 8);
    std::vector<uint16_t> order;
    for (const Entry &e : d.entries) order.push_back(e.tag);
    EXPECT_EQ(order, (std::vector<uint16_t>{0x0100, 0x010F, 0x0132, TAG_EXIF_IFD_POINTER, 0xC61A}));
    // The out-of-line values follow the same order.
    EXPECT_LT(d.entries[1].value, d.entries[2].value);
    EXPECT_EQ(tiffBytes(seg, d.entries[1].value, 6), text(std::string_view("first", 6)));
}

TEST(ExifIfd, LayoutPlacesIfdsAndSetsThePointerTags) {
    // Each present IFD gets one tag, so the first entry of a directory found at an offset shows
    // which IFD was placed there.
    const Tag marks[] = {
        {IFD_0TH, 0x0110, TYPE_ASCII, 6, {}, std::string("model", 6)},
        {IFD_EXIF, 0x9000, TYPE_UNDEFINED, 4, {}, "0230"},
        {IFD_IO, 0x0001, TYPE_ASCII, 4, {}, std::string("R98", 4)},
        {IFD_GPS, 0x0000, TYPE_BYTE, 4, {2, 3, 0, 0}},
        {IFD_1ST, 0x0103, TYPE_SHORT, 1, {6}},
    };
    struct Placed {
        IFD_TYPE ifd;
        uint32_t offset;
    };
    struct Pointer {
        IFD_TYPE in;
        uint16_t tag;
        uint32_t value;
    };
    struct Case {
        const char *name;
        std::vector<IFD_TYPE> ifds;
        std::vector<Tag> extra;
        std::vector<Placed> placed;
        std::vector<Pointer> pointers;
        uint32_t next0th;
    };
    // The 0th IFD keeps the 6-byte model out of line. With the Exif pointer it is 2 + 24 + 4 + 6 =
    // 36 bytes, so Exif sits at 44. Exif plus its interoperability pointer is 30 bytes, which puts
    // interoperability at 74. Without pointers the 0th IFD is 24 bytes and the 1st starts at 32.
    // With all five, the 0th IFD has three entries (48 bytes), giving 56, 86, 104 and 122 whatever
    // the insertion order.
    const Case cases[] = {
        {"Exif pointer added and aimed past the 0th IFD",
         {IFD_0TH, IFD_EXIF}, {}, {{IFD_0TH, 8}, {IFD_EXIF, 8 + 36}}, {{IFD_0TH, TAG_EXIF_IFD_POINTER, 44}}, 0},
        {"interoperability pointer in the Exif IFD",
         {IFD_0TH, IFD_EXIF, IFD_IO}, {}, {{IFD_EXIF, 44}, {IFD_IO, 44 + 30}},
         {{IFD_0TH, TAG_EXIF_IFD_POINTER, 44}, {IFD_EXIF, TAG_INTEROPERABILITY_IFD_POINTER, 74}}, 0},
        {"GPS pointer", {IFD_0TH, IFD_GPS}, {}, {{IFD_GPS, 44}}, {{IFD_0TH, TAG_GPS_IFD_POINTER, 44}}, 0},
        {"1st IFD chained from the 0th", {IFD_0TH, IFD_1ST}, {}, {{IFD_1ST, 32}}, {}, 32},
        {"all five in the order 0th, Exif, interoperability, GPS, 1st",
         {IFD_1ST, IFD_GPS, IFD_IO, IFD_EXIF, IFD_0TH}, {},
         {{IFD_0TH, 8}, {IFD_EXIF, 56}, {IFD_IO, 86}, {IFD_GPS, 104}, {IFD_1ST, 122}},
         {{IFD_0TH, TAG_EXIF_IFD_POINTER, 56}, {IFD_0TH, TAG_GPS_IFD_POINTER, 104}, {IFD_EXIF, TAG_INTEROPERABILITY_IFD_POINTER, 86}},
         122},
        {"placeholders without their IFDs become 0",
         {IFD_0TH},
         {{IFD_0TH, TAG_EXIF_IFD_POINTER, TYPE_LONG, 1, {7}}, {IFD_0TH, TAG_GPS_IFD_POINTER, TYPE_LONG, 1, {9}}},
         {{IFD_0TH, 8}},
         {{IFD_0TH, TAG_EXIF_IFD_POINTER, 0}, {IFD_0TH, TAG_GPS_IFD_POINTER, 0}}, 0},
        {"interoperability placeholder without its IFD becomes 0",
         {IFD_0TH, IFD_EXIF}, {{IFD_EXIF, TAG_INTEROPERABILITY_IFD_POINTER, TYPE_LONG, 1, {5}}}, {{IFD_EXIF, 44}},
         {{IFD_EXIF, TAG_INTEROPERABILITY_IFD_POINTER, 0}}, 0},
        {"a pointer given as SHORT is rewritten as one LONG",
         {IFD_0TH, IFD_EXIF}, {{IFD_0TH, TAG_EXIF_IFD_POINTER, TYPE_SHORT, 3, {1, 2, 3}}}, {{IFD_EXIF, 44}},
         {{IFD_0TH, TAG_EXIF_IFD_POINTER, 44}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ifds ifds;
        // The tables are inserted by hand rather than through the constructor, so that ASSERT can
        // stop a case that fails to build.
        for (IFD_TYPE t : c.ifds) {
            int r = 1;
            ifds.arr = insertIfdTableToIfdTableArray(ifds.arr, t, &r);
            ASSERT_EQ(r, 0);
        }
        // Marks go only into IFDs the case created, since adding to a missing IFD fails.
        for (const Tag &m : marks)
            if (ifds.table(m.ifd) != nullptr) {
                ASSERT_EQ(ifds.add(m), 0);
            }
        for (const Tag &t : c.extra) ASSERT_EQ(ifds.add(t), 0);
        const Bytes seg = segmentOf(ifds);
        ASSERT_FALSE(seg.empty());

        for (const Placed &p : c.placed) {
            EXPECT_EQ(ifds.table(p.ifd)->offset, p.offset) << p.ifd;
            // The directory found there starts with that IFD's own tag.
            const Directory d = directoryAt(seg, p.offset);
            ASSERT_FALSE(d.entries.empty());
            for (const Tag &m : marks)
                if (m.ifd == p.ifd) {
                    EXPECT_EQ(d.entries[0].tag, m.id);
                }
        }
        for (const Pointer &p : c.pointers) {
            bool found = false;
            // Each pointer tag must come out as one LONG holding the target's offset, whatever
            // type and count the caller gave it.
            for (const Entry &e : directoryAt(seg, ifds.table(p.in)->offset).entries) {
                if (e.tag != p.tag) continue;
                found = true;
                EXPECT_EQ(e.type, TYPE_LONG);
                EXPECT_EQ(e.count, 1u);
                EXPECT_EQ(e.value, p.value) << p.tag;
            }
            EXPECT_TRUE(found) << p.tag;
        }
        EXPECT_EQ(directoryAt(seg, 8).next, c.next0th);
        // The length field covers exactly the IFDs laid out.
        uint32_t sum = 0;
        // The 18 bytes are the 2 marker, 2 length, 6 identifier and 8 TIFF header bytes. Each
        // table's length includes its out-of-line data, so the lengths account for all the rest.
        for (IFD_TYPE t : c.ifds) sum += ifds.table(t)->length;
        EXPECT_EQ(seg.size(), 18u + sum);
    }
}

TEST(ExifIfd, ThumbnailFollowsThe1stIfdAndTag513PointsAtIt) {
    Ifds ifds({IFD_0TH, IFD_1ST}, {{IFD_1ST, 0x0103, TYPE_SHORT, 1, {6}}});
    Bytes thumb = hex("FFD8 0102 03 FFD9");
    // The 1st IFD holds only the compression tag; the two thumbnail tags checked below come from
    // the layout.
    ASSERT_EQ(setThumbnailDataOnIfdTableArray(ifds.arr, thumb.data(), uint32_t(thumb.size())), 0);
    const Bytes seg = segmentOf(ifds);
    ASSERT_FALSE(seg.empty());
    const IfdTable *first = ifds.table(IFD_1ST);
    uint32_t offset = 0, length = 0;
    for (const Entry &e : directoryAt(seg, first->offset).entries) {
        if (e.tag == TAG_JPEG_INTERCHANGE_FORMAT) offset = e.value;
        if (e.tag == TAG_JPEG_INTERCHANGE_FORMAT_LENGTH) length = e.value;
    }
    EXPECT_EQ(length, thumb.size());
    // The thumbnail takes the last bytes of the 1st IFD's length, so the layout counts it as part
    // of that IFD.
    EXPECT_EQ(offset, uint32_t(first->offset) + first->length - thumb.size());
    EXPECT_EQ(tiffBytes(seg, offset, thumb.size()), thumb);
    EXPECT_EQ(seg.size(), 10u + offset + thumb.size());  // the thumbnail ends the segment

    uint32_t len = 0;
    int r = 1;
    // The copy is heap memory that the caller releases with free.
    uint8_t *copy = getThumbnailDataOnIfdTableArray(ifds.arr, &len, &r);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Bytes(copy, copy + len), thumb);
    free(copy);
}

TEST(ExifIfd, SegmentBeyondSixteenBitsIsRefusedInsteadOfWrapping) {
    // Length field = 16 + 18 (one-entry directory) + the even-rounded value size.
    struct Case {
        uint32_t count;
        int result;
    };
    // A count of 65500 gives 16 + 18 + 65500 = 65534, which fits. A count of 65501 is rounded to
    // 65502 and gives 65536, one past 0xFFFF, as does 65502. Both writers must return
    // EXIF_ERR_WRITE rather than store a wrapped length.
    for (const Case &c : {Case{65500, 65534}, Case{65501, EXIF_ERR_WRITE}, Case{65502, EXIF_ERR_WRITE},
                          Case{200000, EXIF_ERR_WRITE}}) {
        SCOPED_TRACE(c.count);
        Ifds ifds({IFD_0TH}, {{IFD_0TH, 0x927C, TYPE_UNDEFINED, c.count, {}, std::string(c.count, 'x')}});
        Bytes out(0x10002);
        const int laid = fixLengthAndOffsetInIfdTables(ifds.arr);
        EXPECT_EQ(laid > 0 ? writeExifSegment(out.data(), int(out.size()), ifds.arr) : laid, c.result);
        std::vector<uint8_t> in = kStub;
        // The buffers are far larger than any segment, so a failure can only come from the 16-bit
        // length limit.
        in.resize(0x20000);
        Bytes big(in.size());
        EXPECT_EQ(_updateExifSegmentInJPEGFile(in.data(), reinterpret_cast<const char *>(big.data()), int(in.size()), ifds.arr),
                  c.result);
    }
}

TEST(ExifIfd, DuplicatesAreRefusedAndTheFirstKept) {
    Ifds ifds({IFD_0TH}, {{IFD_0TH, 0x0100, TYPE_SHORT, 1, {640}}});
    EXPECT_EQ(ifds.add({IFD_0TH, 0x0100, TYPE_LONG, 1, {1234}}), EXIF_ERR_ALREADY_PRESENT);
    int r = 1;
    // getTagInfo returns a separate TagNodeInfo that the caller frees with freeTagInfo.
    TagNodeInfo *kept = getTagInfo(ifds.arr, IFD_0TH, 0x0100, &r);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->type, TYPE_SHORT);
    EXPECT_EQ(kept->numData[0], 640u);
    freeTagInfo(kept);

    // A second IFD of a type present: NULL and -11, and the caller's array still works.
    EXPECT_EQ(insertIfdTableToIfdTableArray(ifds.arr, IFD_0TH, &r), nullptr);
    EXPECT_EQ(r, EXIF_ERR_ALREADY_PRESENT);
    // The failed IFD insertion did not invalidate the old pointer, so ifds.arr is kept and still
    // accepts tags.
    EXPECT_EQ(ifds.add({IFD_0TH, 0x0101, TYPE_SHORT, 1, {480}}), 0);
    // A successful insertion may move the array, so the result is stored back.
    ifds.arr = insertIfdTableToIfdTableArray(ifds.arr, IFD_GPS, &r);
    ASSERT_NE(ifds.arr, nullptr);
    EXPECT_EQ(queryTagNodeIsExist(ifds.arr, IFD_0TH, 0x0101), 1);
    EXPECT_EQ(ifds.table(IFD_0TH)->tagCount, 2);
}

TEST(ExifIfd, ArgumentErrors) {
    int r = 1;
    struct Create {
        uint16_t type;
        uint32_t count;
        int result;
    };
    // Types 0 and 11 are refused, and so is a zero count, with distinct codes.
    for (const Create &c : {Create{0, 1, EXIF_ERR_BAD_TYPE}, Create{11, 1, EXIF_ERR_BAD_TYPE},
                            Create{TYPE_SHORT, 0, EXIF_ERR_ZERO_COUNT}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(createTagInfo(0x0100, c.type, c.count, &r), nullptr);
        EXPECT_EQ(r, c.result);
    }
    Ifds ifds({IFD_0TH});
    EXPECT_EQ(ifds.add({IFD_GPS, 0x0001, TYPE_ASCII, 2, {}, "N"}), EXIF_ERR_NO_SUCH_IFD);
    TagNodeInfo *t = createTagInfo(0x0100, TYPE_SHORT, 1, &r);
    EXPECT_EQ(insertTagNodeToIfdTableArray(nullptr, IFD_0TH, t), EXIF_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(insertTagNodeToIfdTableArray(ifds.arr, IFD_0TH, nullptr), EXIF_ERR_MISSING_ARGUMENT);
    // Insertion checks the type again, because a caller can edit a TagNodeInfo after createTagInfo
    // has validated it.
    t->type = 11;
    EXPECT_EQ(insertTagNodeToIfdTableArray(ifds.arr, IFD_0TH, t), EXIF_ERR_BAD_TYPE);
    freeTagInfo(t);
    // IFD_UNKNOWN is refused before the null array is used.
    EXPECT_EQ(insertIfdTableToIfdTableArray(nullptr, IFD_UNKNOWN, &r), nullptr);
    EXPECT_EQ(r, EXIF_ERR_NO_SUCH_IFD);
    EXPECT_EQ(fixLengthAndOffsetInIfdTables(nullptr), EXIF_ERR_MISSING_ARGUMENT);
}

TEST(ExifIfd, TagValuesStartZeroed) {
    // Dirty a block of the size the tag will ask for, so that the allocator would hand it back.
    for (const auto &[type, count] : {std::pair<uint16_t, uint32_t>{TYPE_RATIONAL, 40}, {TYPE_UNDEFINED, 320}}) {
        void *dirty = malloc(320);
        memset(dirty, 0xA5, 320);
        free(dirty);
        int r = 1;
        TagNodeInfo *t = createTagInfo(0x9286, type, count, &r);
        ASSERT_NE(t, nullptr);
        // Numeric types get numData and byte types get byteData, so whichever is set is checked.
        const auto *p = t->numData != nullptr ? reinterpret_cast<const uint8_t *>(t->numData) : t->byteData;
        EXPECT_EQ(Bytes(p, p + 320), Bytes(320, 0)) << type;
        freeTagInfo(t);
    }
}

TEST(ExifIfd, TagsWithoutValuesAreKeptUntilTheLayoutDropsThem) {
    Ifds ifds({IFD_0TH}, {{IFD_0TH, 0x0100, TYPE_SHORT, 1, {640}}});
    // Built directly rather than through createTagInfo, so its zero count is never checked at
    // creation.
    TagNodeInfo noCount{0x0101, TYPE_SHORT, 0, nullptr, nullptr, 0};
    uint32_t v = 5;
    TagNodeInfo noBuffer{0x0102, TYPE_ASCII, 4, &v, nullptr, 0};  // ASCII values live in byteData
    EXPECT_EQ(insertTagNodeToIfdTableArray(ifds.arr, IFD_0TH, &noCount), 0);
    EXPECT_EQ(insertTagNodeToIfdTableArray(ifds.arr, IFD_0TH, &noBuffer), 0);
    EXPECT_EQ(queryTagNodeIsExist(ifds.arr, IFD_0TH, 0x0101), 1);
    EXPECT_EQ(ifds.table(IFD_0TH)->tagCount, 3);
    // The layout pass drops both empty tags, and tagCount falls from 3 to 1.
    const Bytes seg = segmentOf(ifds);
    ASSERT_EQ(directoryAt(seg, 8).entries.size(), 1u);
    EXPECT_EQ(directoryAt(seg, 8).entries[0].tag, 0x0100);
    EXPECT_EQ(ifds.table(IFD_0TH)->tagCount, 1);
    EXPECT_EQ(queryTagNodeIsExist(ifds.arr, IFD_0TH, 0x0102), 0);
}

TEST(ExifIfd, ProbeReportsTheSegmentLayout) {
    struct Case {
        const char *name;
        Bytes jpeg;
        int result;
        int app1;
        int dqt;
    };
    // Offsets count from the buffer start. An APP0 of length 0x10 puts DQT at 2 + 2 + 16 = 20, and
    // the XMP APP1 of length 0x1F gives 2 + 2 + 31 = 35. Three skipped segments give 2 + 6 + 4 + 5
    // = 17. A DQT offset of -1 means none was found, and an APP1 offset of 0 means no Exif
    // segment.
    const Case cases[] = {
        {"no start-of-image marker", hex("FFD9 FFDB 0043"), EXIF_ERR_NOT_JPEG, 0, -1},
        {"DQT right after the start", hex("FFD8 FFDB 0043 00"), 0, 0, 2},
        {"the writers' JFIF stub", kStub, 0, 0, 20},
        {"Exif APP1 present", cat({hex("FFD8"), kOldExif, hex("FFDB 0043")}), EXIF_ERR_EXIF_EXISTS, 2, -1},
        {"Exif after APP0", cat({hex("FFD8 FFE0 0004 0000"), kOldExif}), EXIF_ERR_EXIF_EXISTS, 8, -1},
        {"big-endian Exif is valid", hex("FFD8 FFE1 0016 457869660000 4D4D 002A 00000008 0000 00000000"),
         EXIF_ERR_EXIF_EXISTS, 2, -1},
        {"reserved other than 42", hex("FFD8 FFE1 0016 457869660000 4949 2B00 08000000 0000 00000000"),
         EXIF_ERR_INVALID_APP1, 0, -1},
        {"byte order mark other than II or MM", hex("FFD8 FFE1 0016 457869660000 4D49 2A00 08000000 0000 00000000"),
         EXIF_ERR_INVALID_APP1, 0, -1},
        {"XMP APP1 is skipped", cat({hex("FFD8 FFE1 001F"), text(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)), hex("FFDB")}),
         0, 0, 35},
        {"other application segments are skipped", hex("FFD8 FFE0 0004 0000 FFE2 0002 FFED 0003 00 FFDB 0043"), 0, 0, 17},
        {"first other marker is not DQT", hex("FFD8 FFE0 0004 0000 FFFE 0003 41 FFDB"), 0, 0, -1},
        {"nothing after the start", hex("FFD8"), EXIF_ERR_READ, 0, -1},
        {"segment length cut short", hex("FFD8 FFE0 00"), EXIF_ERR_READ, 0, -1},
        {"segment runs past the buffer", hex("FFD8 FFE0 0100 0000"), EXIF_ERR_NOT_JPEG, 0, -1},
        {"segment length below 2", hex("FFD8 FFE0 0001 FFDB"), EXIF_ERR_NOT_JPEG, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buf = c.jpeg;
        jpegImgApp1SegInfo seg;
        // Filling with 0x5A shows that the probe writes both offsets on every path, errors
        // included.
        memset(&seg, 0x5A, sizeof(seg));
        int r = 1;
        // None of these buffers yields a table array, and the probe result arrives through r.
        EXPECT_EQ(createIfdTableArray(reinterpret_cast<char *>(buf.data()), int(buf.size()), &r, &seg), nullptr);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(seg.App1StartOffset, c.app1);
        EXPECT_EQ(seg.JpegDQTOffset, c.dqt);
    }
    // The header of a found segment is kept with its length in host order.
    Bytes buf = cat({hex("FFD8"), kOldExif});
    jpegImgApp1SegInfo seg{};
    int r = 0;
    createIfdTableArray(reinterpret_cast<char *>(buf.data()), int(buf.size()), &r, &seg);
    // Copied out: the header is packed, and its fields may sit unaligned.
    const APP1_HEADER h = seg.App1Header;
    // EXPECT_EQ takes its arguments by reference, so the packed fields are read into locals first.
    const uint16_t length = h.length, order = h.tiff.byteOrder;
    const uint32_t first = h.tiff.Ifd0thOffset;
    EXPECT_EQ(length, 0x16);
    EXPECT_EQ(order, 0x4949);
    EXPECT_EQ(first, 8u);
}

TEST(ExifIfd, UpdateWritesTheInputHeadThenTheSegment) {
    Ifds ifds({IFD_0TH, IFD_EXIF, IFD_GPS},
              {{IFD_0TH, 0x010F, TYPE_ASCII, 7, {}, std::string("ZelCam", 7)},
               {IFD_EXIF, 0x9000, TYPE_UNDEFINED, 4, {}, "0230"},
               {IFD_GPS, 0x0001, TYPE_ASCII, 2, {}, std::string("N", 2)}});
    Bytes in = kStub;
    in.resize(10240);
    Bytes out(10240, 0xEE);
    const int len = _updateExifSegmentInJPEGFile(in.data(), reinterpret_cast<const char *>(out.data()), 10240, ifds.arr);
    ASSERT_GT(len, 0);
    // The output starts with the input up to its DQT at 20. The FFE1 marker follows, then the
    // big-endian length at 22 and 23, and the TIFF byte order at 20 + 2 + 2 + 6 = 30.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), Bytes(kStub.begin(), kStub.begin() + 20));
    EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 22), hex("FFE1"));
    EXPECT_EQ(out[22] << 8 | out[23], len);
    EXPECT_EQ(Bytes(out.begin() + 30, out.begin() + 32), text("II"));
    // Nothing after the segment.
    EXPECT_EQ(out[20 + 2 + size_t(len)], 0xEE);

    // In place: the writers may hand their work buffer holding the stub as both.
    Bytes work = kStub;
    work.resize(10240);
    // Input and output may be the same buffer, and the result is byte for byte the same.
    EXPECT_EQ(_updateExifSegmentInJPEGFile(work.data(), reinterpret_cast<const char *>(work.data()), 10240, ifds.arr), len);
    EXPECT_EQ(Bytes(work.begin(), work.begin() + 22 + len), Bytes(out.begin(), out.begin() + 22 + len));

    // An old Exif segment is replaced from its own offset.
    Bytes withExif = cat({hex("FFD8 FFE0 0004 0000"), kOldExif, hex("FFDB 0043")});
    withExif.resize(1024);
    Bytes out2(1024);
    // The old Exif segment at offset 8 is replaced in place. Its head is kept, and the new
    // segment, the same as before, starts at 8.
    EXPECT_EQ(_updateExifSegmentInJPEGFile(withExif.data(), reinterpret_cast<const char *>(out2.data()), 1024, ifds.arr), len);
    EXPECT_EQ(Bytes(out2.begin(), out2.begin() + 10), hex("FFD8 FFE0 0004 0000 FFE1"));
    EXPECT_EQ(Bytes(out2.begin() + 8, out2.begin() + 8 + 2 + len), Bytes(out.begin() + 20, out.begin() + 22 + len));
}

TEST(ExifIfd, UpdateFailures) {
    Ifds ifds({IFD_0TH}, {{IFD_0TH, 0x010F, TYPE_ASCII, 7, {}, std::string("ZelCam", 7)}});
    Ifds noZeroth({IFD_EXIF}, {{IFD_EXIF, 0x9000, TYPE_UNDEFINED, 4, {}, "0230"}});
    Bytes notJpeg = hex("0000 FFDB");
    Bytes stub = kStub;
    Bytes out(64);
    auto update = [&](Bytes &in, int size, void **arr) {
        return _updateExifSegmentInJPEGFile(in.data(), reinterpret_cast<const char *>(out.data()), size, arr);
    };
    // An array with no 0th IFD returns 0 rather than an error code.
    EXPECT_EQ(update(stub, 32, noZeroth.arr), 0);
    EXPECT_EQ(update(notJpeg, int(notJpeg.size()), ifds.arr), EXIF_ERR_NOT_JPEG);
    EXPECT_EQ(update(stub, 32, ifds.arr), EXIF_ERR_WRITE);  // 20 + 44 bytes do not fit in 32
    EXPECT_EQ(update(stub, 32, nullptr), EXIF_ERR_MISSING_ARGUMENT);
}

TEST(ExifIfd, LookUpsAndRemovals) {
    Ifds ifds({IFD_0TH, IFD_EXIF, IFD_GPS},
              {{IFD_0TH, 0x011A, TYPE_RATIONAL, 1, {72, 1}}, {IFD_EXIF, 0x9000, TYPE_UNDEFINED, 4, {}, "0230"}});
    int r = 1;
    TagNodeInfo *t = getTagInfo(ifds.arr, IFD_0TH, 0x011A, &r);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(t->numData[0], 72u);
    EXPECT_EQ(t->numData[1], 1u);
    t->numData[0] = 1;  // a copy: the table keeps its own values
    freeTagInfo(t);
    // getTagInfoFromIfd reads from a table directly and still sees the original 72, since the edit
    // touched only the freed copy.
    t = getTagInfoFromIfd(ifds.table(IFD_0TH), 0x011A, &r);
    EXPECT_EQ(t->numData[0], 72u);
    freeTagInfo(t);
    EXPECT_EQ(getTagInfo(ifds.arr, IFD_IO, 1, &r), nullptr);
    EXPECT_EQ(r, EXIF_ERR_NO_SUCH_IFD);
    // A missing tag in a present IFD reports the same code as a missing IFD.
    EXPECT_EQ(getTagInfo(ifds.arr, IFD_0TH, 0x0100, &r), nullptr);
    EXPECT_EQ(r, EXIF_ERR_NO_SUCH_IFD);

    EXPECT_EQ(getIfdType(ifds.table(IFD_GPS)), IFD_GPS);
    EXPECT_EQ(getIfdType(nullptr), IFD_UNKNOWN);
    EXPECT_EQ(removeTagNodeFromIfdTableArray(ifds.arr, IFD_0TH, 0x011A), 0);
    EXPECT_EQ(removeTagNodeFromIfdTableArray(ifds.arr, IFD_0TH, 0x011A), EXIF_ERR_NO_SUCH_IFD);
    EXPECT_EQ(ifds.table(IFD_0TH)->tagCount, 0);
    EXPECT_EQ(removeIfdTableFromIfdTableArray(ifds.arr, IFD_EXIF), 0);
    EXPECT_EQ(removeIfdTableFromIfdTableArray(ifds.arr, IFD_EXIF), EXIF_ERR_NO_SUCH_IFD);
    // Removal closes the gap: the remaining tables keep their order and the null terminator
    // follows them.
    EXPECT_EQ(ifds.arr[0], ifds.table(IFD_0TH));
    EXPECT_EQ(ifds.arr[1], ifds.table(IFD_GPS));
    EXPECT_EQ(ifds.arr[2], nullptr);
    // The freed type can be inserted again.
    ifds.arr = insertIfdTableToIfdTableArray(ifds.arr, IFD_EXIF, &r);
    EXPECT_EQ(r, 0);

    // len starts non-zero to show that it is reset to 0 when there is no 1st IFD.
    uint32_t len = 7;
    EXPECT_EQ(getThumbnailDataOnIfdTableArray(ifds.arr, &len, &r), nullptr);
    EXPECT_EQ(r, EXIF_ERR_NO_SUCH_IFD);
    EXPECT_EQ(len, 0u);
    uint8_t b = 1;
    EXPECT_EQ(setThumbnailDataOnIfdTableArray(ifds.arr, &b, 1), EXIF_ERR_NO_SUCH_IFD);
}

TEST(ExifIfd, DumpsNameTheIfdsAndTags) {
    Ifds ifds({IFD_0TH, IFD_GPS},
              {{IFD_0TH, 0x010F, TYPE_ASCII, 7, {}, std::string("ZelCam", 7)},
               {IFD_0TH, 0x0102, TYPE_SHORT, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
               {IFD_GPS, 0x0002, TYPE_RATIONAL, 1, {35, 1}},
               {IFD_GPS, 0x0004, TYPE_SRATIONAL, 1, {uint32_t(-7), 2}}});
    std::string brief;
    {
        zeltest::CaptureStdout cap;
        dumpIfdTableArray(ifds.arr);
        brief = cap.text();
    }
    // rfind at position 0 checks that the dump begins with the 0th IFD header.
    EXPECT_EQ(brief.rfind("\n{0th IFD}\n", 0), 0u) << brief;
    EXPECT_NE(brief.find("0x010F Make"), std::string::npos) << brief;
    EXPECT_NE(brief.find("type=2 count=7 value=\"ZelCam\""), std::string::npos) << brief;
    // The brief dump prints the first eight values and then an ellipsis.
    EXPECT_NE(brief.find("value=1 2 3 4 5 6 7 8 ...\n"), std::string::npos) << brief;
    EXPECT_NE(brief.find("\n{GPS IFD}\n"), std::string::npos) << brief;
    EXPECT_NE(brief.find("GPSLatitude"), std::string::npos) << brief;
    EXPECT_NE(brief.find("value=-7/2"), std::string::npos) << brief;

    // Verbose mode is global, so it is turned off again before later tests run.
    setVerbose(1);
    char *s = nullptr;
    ASSERT_NE(getIfdTableDump(ifds.table(IFD_0TH), &s), nullptr);
    // Both calls use the same s, and the second adds to the first, since the text holds both IFDs.
    // Offset and length are still 0 because no layout has run.
    ASSERT_NE(getIfdTableDump(ifds.table(IFD_GPS), &s), nullptr);
    setVerbose(0);
    const std::string verbose = s;
    free(s);
    EXPECT_NE(verbose.find("{0th IFD} tags=2 offset=0 length=0"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("value=1 2 3 4 5 6 7 8 9 10\n"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("{GPS IFD}"), std::string::npos) << verbose;

    struct Name {
        int ifd;
        uint16_t tag;
        std::string_view name;
    };
    // Names depend on the IFD, so the same tag 0x829A is named in the Exif IFD and unknown in GPS.
    for (const Name &n : {Name{IFD_0TH, 0x8769, "ExifIFDPointer"}, Name{IFD_EXIF, 0x829A, "ExposureTime"},
                          Name{IFD_GPS, 0x0002, "GPSLatitude"}, Name{IFD_IO, 0x0001, "InteroperabilityIndex"},
                          Name{IFD_GPS, 0x829A, "Unknown"}, Name{IFD_0TH, 0xFFFF, "Unknown"}})
        EXPECT_EQ(getTagName(n.ifd, n.tag), n.name);
}

TEST(ExifIfdFiles, SpliceAndRemoveSegmentsInFiles) {
    zeltest::TempDir dir;
    const Bytes jpeg = hex("FFD8 FFE0 0004 0000 FFDB 0005 000102 FFDA 0002 1234 FFD9");
    Ifds ifds({IFD_0TH}, {{IFD_0TH, 0x010F, TYPE_ASCII, 7, {}, std::string("ZelCam", 7)}});
    Bytes in = jpeg;
    std::string printed;
    int len = 0;
    {
        zeltest::CaptureStdout cap;
        // The segment goes in before the DQT at offset 8, and the call also prints one line to
        // stdout, pinned below.
        len = updateExifSegmentInJPEGFile(reinterpret_cast<char *>(in.data()), (dir / "exif.jpg").c_str(), int(in.size()),
                                          ifds.arr);
        printed = cap.text();
    }
    EXPECT_EQ(printed, "vvvv 0 8\n");
    ASSERT_GT(len, 0);
    const std::string withExif = zeltest::readFile(dir / "exif.jpg");
    // The file grows by the marker (2) plus the segment's length field.
    ASSERT_EQ(withExif.size(), jpeg.size() + 2 + size_t(len));
    EXPECT_EQ(withExif.substr(0, 10), std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xE1", 10));
    EXPECT_EQ(withExif.substr(10 + size_t(len)), std::string(jpeg.begin() + 8, jpeg.end()));

    // Updating a file that has a segment replaces it.
    Bytes again(withExif.begin(), withExif.end());
    int results[4];
    {
        zeltest::CaptureStdout cap;
        results[0] = updateExifSegmentInJPEGFile(reinterpret_cast<char *>(again.data()), (dir / "again.jpg").c_str(),
                                                 int(again.size()), ifds.arr);
        // Removal from a file without a segment still writes an unchanged copy and returns 0,
        // while a missing input gives EXIF_ERR_READ.
        results[1] = removeExifSegmentFromJPEGFile((dir / "exif.jpg").c_str(), (dir / "plain.jpg").c_str());
        results[2] = removeExifSegmentFromJPEGFile((dir / "plain.jpg").c_str(), (dir / "plain2.jpg").c_str());
        results[3] = removeExifSegmentFromJPEGFile((dir / "missing.jpg").c_str(), (dir / "x.jpg").c_str());
    }
    EXPECT_EQ(results[0], len);
    // Updating a file that already has a segment gives the same bytes as the first insertion.
    EXPECT_EQ(zeltest::readFile(dir / "again.jpg"), withExif);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(results[3], EXIF_ERR_READ);
    EXPECT_EQ(zeltest::readFile(dir / "plain.jpg"), std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(zeltest::readFile(dir / "plain2.jpg"), std::string(jpeg.begin(), jpeg.end()));

    // The same XMP APP1 as in the probe test, placed after APP0. Removing it restores the plain
    // file, and a second removal copies it unchanged.
    const Bytes xmp = cat({hex("FFE1 001F"), text(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29))});
    const Bytes withXmp = cat({hex("FFD8 FFE0 0004 0000"), xmp, Bytes(jpeg.begin() + 8, jpeg.end())});
    zeltest::writeFile(dir / "xmp.jpg", std::string(withXmp.begin(), withXmp.end()));
    EXPECT_EQ(removeAdobeMetadataSegmentFromJPEGFile((dir / "xmp.jpg").c_str(), (dir / "noxmp.jpg").c_str()), 0);
    EXPECT_EQ(zeltest::readFile(dir / "noxmp.jpg"), std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(removeAdobeMetadataSegmentFromJPEGFile((dir / "noxmp.jpg").c_str(), (dir / "same.jpg").c_str()), 0);
    EXPECT_EQ(zeltest::readFile(dir / "same.jpg"), std::string(jpeg.begin(), jpeg.end()));
}

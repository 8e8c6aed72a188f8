// The test reader of still pictures: directories and the spliced segment.
#include "still_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace zeltest {

// Reads two bytes as little-endian, so 0x2A 0x00 gives 42.
uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
    // The top byte is widened first, so the shift by 24 stays in unsigned arithmetic.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
// JPEG marker and length fields are big-endian, so 0xFF 0xD8 gives 0xFFD8.
uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Reads IFD0 of little-endian TIFF data and the Exif and GPS IFDs it points to.
Parsed readTiff(const uint8_t *tiff, size_t size) {
    Parsed out;
    // Checks the "II" byte-order mark and the TIFF number 42.
    EXPECT_EQ(le16(tiff), 0x4949);
    EXPECT_EQ(le16(tiff + 2), 42);
    const auto readIfd = [&](int ifd, uint32_t at) {
        if (at + 2 > size) {
            ADD_FAILURE() << "IFD " << ifd << " at " << at << " outside " << size;
            return;
        }
        const uint16_t n = le16(tiff + at);
        // A directory is a 2-byte count, then 12-byte entries, then a 4-byte next-IFD offset.
        // Three entries at offset 8 reach 8 + 2 + 36 + 4 = 50.
        out.end = std::max(out.end, size_t(at) + 2 + 12 * size_t(n) + 4);
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t *e = tiff + at + 2 + 12 * i;
            Entry entry{le16(e + 2), le32(e + 4), {}};
            // The byte size of each TIFF field type (BYTE, ASCII, SHORT, LONG, RATIONAL,
            // UNDEFINED, SRATIONAL). Any other type makes at() throw.
            static const std::map<uint16_t, uint32_t> unit = {{1, 1}, {2, 1}, {3, 2}, {4, 4},
                                                              {5, 8}, {7, 1}, {10, 8}};
            const uint32_t bytes = unit.at(entry.type) * entry.count;
            // A value of four bytes or fewer sits in the entry's offset field itself. A longer one
            // is at that offset from the TIFF start.
            const uint8_t *v = bytes <= 4 ? e + 8 : tiff + le32(e + 8);
            EXPECT_LE(size_t(v - tiff) + bytes, size) << "tag " << le16(e);
            entry.raw.assign(v, v + bytes);
            out.end = std::max(out.end, size_t(v - tiff) + bytes);
            out.tags[{ifd, le16(e)}] = entry;
            out.order[ifd].push_back(le16(e));
        }
    };
    readIfd(I0, le32(tiff + 4));
    // Tags 34665 and 34853 of IFD0 hold the offsets of the Exif and GPS IFDs.
    if (out.tags.count({I0, 34665})) readIfd(EX, le32(out.tags[{I0, 34665}].raw.data()));
    if (out.tags.count({I0, 34853})) readIfd(GP, le32(out.tags[{I0, 34853}].raw.data()));
    return out;
}

// The value as text: ASCII up to its terminator, UNDEFINED as it stands, numbers separated by blanks,
// rationals as n/d.
std::string valueOf(const Tags &tags, int ifd, uint16_t tag) {
    const auto it = tags.find({ifd, tag});
    if (it == tags.end()) return "absent";
    const Entry &e = it->second;
    std::ostringstream s;
    // A count of 0 gives "" for every type.
    for (uint32_t i = 0; i < e.count; ++i) {
        // ASCII and UNDEFINED return on the first pass. ASCII stops at the first NUL within count
        // bytes.
        if (e.type == 2)
            return std::string(reinterpret_cast<const char *>(e.raw.data()),
                               strnlen(reinterpret_cast<const char *>(e.raw.data()), e.count));
        if (e.type == 7) return std::string(e.raw.begin(), e.raw.end());
        if (i > 0) s << ' ';
        const uint8_t *p = e.raw.data();
        switch (e.type) {
            case 1:
                s << unsigned(p[i]);
                break;
            case 3:
                s << le16(p + 2 * i);
                break;
            case 4:
                s << le32(p + 4 * i);
                break;
            case 5:
                // Each RATIONAL is two LONGs, written for example as 72/1, once for each of count
                // values.
                s << le32(p + 8 * i) << '/' << le32(p + 8 * i + 4);
                break;
            case 10:
                s << int32_t(le32(p + 8 * i)) << '/' << int32_t(le32(p + 8 * i + 4));
                break;
        }
    }
    return s.str();
}

JpegParts splitJpeg(const Bytes &jpg) {
    JpegParts p;
    EXPECT_GE(jpg.size(), 12u);
    if (jpg.size() < 12) return p;
    EXPECT_EQ(be16(&jpg[0]), 0xFFD8);
    EXPECT_EQ(be16(&jpg[2]), 0xFFE1);
    EXPECT_EQ(std::string(jpg.begin() + 6, jpg.begin() + 12), std::string("Exif\0\0", 6));
    // The APP1 length counts its own two bytes and the content, so the segment ends at 4 + D. With
    // D = 100, the TIFF data is bytes 12 to 103 (92 bytes) and rest starts at 104.
    p.D = be16(&jpg[4]);
    EXPECT_LE(4 + p.D, jpg.size());
    p.tiff.assign(jpg.begin() + 12, jpg.begin() + 4 + p.D);
    p.rest.assign(jpg.begin() + 4 + p.D, jpg.end());
    return p;
}

Parsed tagsOfJpeg(const Bytes &jpg) {
    const JpegParts p = splitJpeg(jpg);
    return readTiff(p.tiff.data(), p.tiff.size());
}

}  // namespace zeltest

// A small reader of the still pictures the metadata writers produce, for their tests: the little-endian
// TIFF directories (IFD0 and the Exif and GPS IFDs it points to) and the JPEG's spliced APP1 segment.
// Faults in what it reads are test failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zeltest {

using Bytes = std::vector<uint8_t>;

uint16_t le16(const uint8_t *p);
uint32_t le32(const uint8_t *p);
uint16_t be16(const uint8_t *p);

// IFDs of the reader: 0 for IFD0, and the two pointed to from it.
enum Ifd { I0 = 0, EX = 1, GP = 2 };

struct Entry {
    uint16_t type = 0;
    uint32_t count = 0;
    Bytes raw;  // the value's bytes
};
using Tags = std::map<std::pair<int, uint16_t>, Entry>;

struct Parsed {
    Tags tags;
    std::vector<uint16_t> order[3];  // tag numbers as they stand in each directory
    size_t end = 0;                  // end of the last directory or value read
};

// Reads IFD0 of little-endian TIFF data and the Exif and GPS IFDs it points to.
Parsed readTiff(const uint8_t *tiff, size_t size);

// The value as text: ASCII up to its terminator, UNDEFINED as it stands, numbers separated by blanks,
// rationals as n/d; "absent" for a missing tag.
std::string valueOf(const Tags &tags, int ifd, uint16_t tag);

// A JPEG picture split into its pieces: the segment's length field D, the TIFF data and what follows.
struct JpegParts {
    uint32_t D = 0;
    Bytes tiff;  // the segment's content after "Exif\0\0"
    Bytes rest;  // after the segment
};
JpegParts splitJpeg(const Bytes &jpg);
Parsed tagsOfJpeg(const Bytes &jpg);

}  // namespace zeltest

// What both cameras' still-picture writers share: the JFIF stub the library lays the APP1 segment out
// behind, one tag added from plain values, the probe of an input JPEG, the JPEG splice after the
// start-of-image marker and the TIFF with its strip after the directories, the sink that writes the
// pieces to a file and a memory buffer, the line form of the XMP packet with its XML escaping, and
// the conversions of the values both fill alike (fixed-width texts, truncated numbers, the GPS
// position). Each program keeps its own tag tables and packet elements.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image_metadata/exif_ifd.h"
#include "mcu_link/peripheral_records.h"

// A JPEG head whose APP0 the library copies in front of the new APP1 segment: start of image, JFIF
// 1.1 at 96 x 96 dpi, then the start of a quantisation table at offset 20, where the segment goes.
inline constexpr uint8_t jpegDeceptiveHdr[32] = {
    0xFF, 0xD8,  // SOI
    0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00, 0x01, 0x01, 0x01,
    0x00, 0x60, 0x00, 0x60, 0x00, 0x00,                                      // APP0
    0xFF, 0xDB, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03,  // DQT
};

// The work buffer holds the stub's head and the new APP1 segment; nothing larger is ever written.
constexpr uint32_t STILL_WORK_SIZE = 10240;
constexpr uint32_t STILL_SEGMENT_AT = 20;  // the APP1 segment, in place of the stub's DQT
constexpr uint32_t STILL_TIFF_AT = STILL_SEGMENT_AT + 10;  // its "II", after marker, length and "Exif\0\0"
static_assert(jpegDeceptiveHdr[STILL_SEGMENT_AT] == 0xFF && jpegDeceptiveHdr[STILL_SEGMENT_AT + 1] == 0xDB);

constexpr uint16_t STILL_TAG_STRIP_OFFSETS = 273;

// Adds one tag to the IFD ifdType: createTagInfo, the value copied, insertTagNodeToIfdTableArray,
// freeTagInfo. The value: count words from words for BYTE, SHORT, LONG and their signed kinds, count
// pairs (numerator, denominator) for RATIONAL and SRATIONAL; for ASCII up to count - 1 bytes of the
// terminated text bytes, then a terminator; for UNDEFINED count bytes from bytes. A NULL source leaves
// the value zero. The insertion's result; -1 when the tag cannot be created, with the library's code
// in *createResult (not NULL). The caller logs.
int stillAddTag(void **ifdArray, IFD_TYPE ifdType, uint16_t tagId, uint16_t type, uint32_t count,
                const uint32_t *words, const void *bytes, int *createResult);

// The probe of an input JPEG within its own length bytes (at most STILL_WORK_SIZE are looked at).
enum class StillJpegProbe {
    ok,       // *dqt: offset of the first quantisation-table marker, 2 or more
    hasExif,  // an Exif APP1 segment is there already
    notJpeg,  // no start of image, or no quantisation table within the bytes looked at
};
StillJpegProbe stillProbeJpeg(const uint8_t *data, uint32_t length, uint32_t *dqt);

// Serialises the directories behind the stub's head: work is STILL_WORK_SIZE bytes that begin with
// jpegDeceptiveHdr. The segment's length field L, or -1 when the library gave no result, or no APP1
// marker at STILL_SEGMENT_AT or no "II" at STILL_TIFF_AT.
int stillSerialise(uint8_t *work, void **ifdArray);

// The length field D of the spliced APP1 segment for the library's length field L: with N = L + 2
// (the segment with its marker), N rounded down to a multiple of four, plus 4. This leaves 3 to 6
// bytes after the library's content, where FF D9 and zero bytes go.
constexpr uint32_t stillPaddedSegmentLength(uint32_t L) {
    return ((L + 2) & ~3u) + 4;
}

// The offset T of the strip for TIFF data of S bytes: S rounded down to a multiple of four, plus 4,
// so 1 to 4 zero bytes stand between the directories and the strip.
constexpr uint32_t stillStripOffset(uint32_t S) {
    return (S & ~3u) + 4;
}

// One picture as the pieces written in order.
struct StillPiece {
    const uint8_t *p;
    size_t n;
};
struct StillLayout {
    StillPiece pieces[4];
    size_t total;  // bytes of all pieces
};

// JPEG: the input's start-of-image marker, the segment of work enlarged to D (its length field set in
// work) and padded with FF D9 and zero bytes, then the input from its quantisation table at dqt on;
// whatever stood between (an APP0) is dropped.
StillLayout stillJpegLayout(uint8_t *work, int L, const uint8_t *jpeg, uint32_t length, uint32_t dqt);

// TIFF: the TIFF data of work (S = L - 8 bytes) with StripOffsets set to T in its IFD0 entry, zero
// bytes up to T, then the pixels. False when the IFD0 has no StripOffsets entry.
bool stillTiffLayout(uint8_t *work, int L, const uint8_t *pixels, uint32_t length, StillLayout *out);

// Writes the pieces to a descriptor and/or a memory buffer (either may be absent: fd -1, mem NULL).
// The two fail apart: a memory buffer too small stops the memory copy (nothing more is copied) but not
// the file, and a failed write stops the file but not the memory copy.
class StillSink {
public:
    StillSink(int fd, uint8_t *mem, size_t memCap) : fd_(fd), mem_(mem), memCap_(memCap) {}
    void put(const uint8_t *p, size_t n);
    void put(const StillLayout &layout) {
        for (const StillPiece &piece : layout.pieces) put(piece.p, piece.n);
    }
    int fileError() const { return fileErr_; }  // errno of the first failed write, 0
    bool memOverflow() const { return memOverflow_; }
    size_t memBytes() const { return memLen_; }

private:
    int fd_;
    uint8_t *mem_;
    size_t memCap_;
    size_t memLen_ = 0;
    int fileErr_ = 0;
    bool memOverflow_ = false;
};

// Which bytes of a value the packet keeps as they are: every valid UTF-8 sequence, or printable ASCII
// only. The rest (control bytes, broken UTF-8, bytes above 0x7E) becomes '?': XML cannot carry control
// bytes or invalid UTF-8, and escaping alone does not make them legal.
enum class XmpBytes { utf8, printableAscii };

// The packet text in a bounded buffer: lines with their leading spaces, each ending in a line feed.
// A simple element is one line at 9 spaces; a sequence element five lines (the opening tag at 9,
// <rdf:Seq> at 12, <rdf:li> with the value at 15, </rdf:Seq> at 12, the closing tag at 9). Values
// are formatted bounded and XML-escaped. ok() is false once anything did not fit: the packet is then
// incomplete and must be left out.
class XmpPacketText {
public:
    XmpPacketText(char *out, size_t cap, XmpBytes bytes) : out_(out), cap_(cap), bytes_(bytes) {}
    bool ok() const { return ok_; }
    size_t size() const { return len_; }

    // One line of the text as it stands.
    void line(int indent, const char *text);
    // The two lines that open a description block:
    // <rdf:Description rdf:about="about"\n xmlns:prefix="uri">
    void open(int indent, const char *about, const char *prefix, const char *uri);
    void simple(const char *prefix, const char *name, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    void seq(const char *prefix, const char *name, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

private:
    void element(const char *prefix, const char *name, bool sequence);
    void put(const char *s, size_t n);
    void put(const char *s);
    void spaces(int n);
    void tag(const char *prefix, const char *name, bool closing);
    void escaped(const char *text);

    char *out_;
    size_t cap_;
    XmpBytes bytes_;
    size_t len_ = 0;
    bool ok_ = true;
    char value_[1024];
};

// A malloc'ed buffer, freed with free().
struct StillFreeDeleter {
    void operator()(void *p) const { free(p); }
};
using StillBuffer = std::unique_ptr<uint8_t, StillFreeDeleter>;

// An IFD table array that frees itself.
struct StillIfdArray {
    void **arr = nullptr;
    ~StillIfdArray() { freeIfdTableArray(arr); }
};

// A fixed-width text field as a terminated string, for "%s": a field that fills its width has no
// terminator. Lives to the end of the full expression.
template <size_t N>
struct StillCstr {
    char s[N + 1];
};
template <size_t N>
StillCstr<N> stillCstr(const char (&field)[N]) {
    StillCstr<N> c{};
    memcpy(c.s, field, strnlen(field, N));
    return c;
}

// Truncation into an unsigned field; NaN and negatives give 0, too large values the largest.
uint32_t stillTruncU32(double v);
uint32_t stillTruncU16(double v);

// A position as the GPS tags carry it: the hemisphere in the reference letters, the rest magnitudes.
struct StillPosition {
    bool south, west;
    uint32_t latDeg, latMin, lonDeg, lonMin;
    double latSec, lonSec;
    int64_t altitude;  // 0.1 m
};

// The magnitudes of a position's degree, minute and second fields, which carry the sign; the
// hemispheres are left false and the altitude 0, since how a sign is told differs between the cameras.
StillPosition stillMagnitudes(int latDeg, int latMin, double latSec, int lonDeg, int lonMin, double lonSec);

// The DLS's GPS fix with its altitude as it stands, and an RTK record (each camera's m_rtk_info) with
// the altitude truncated to whole units and held to the 32-bit magnitude, 0 when it is not a number.
StillPosition stillGpsPosition(const m_gps_info &g);
template <typename Rtk>
StillPosition stillRtkPosition(const Rtk &r) {
    StillPosition p =
        stillMagnitudes(r.rtk_latitude_degree, r.irtk_latitude_minute, r.rtk_latitude_second,
                        r.rtk_longitude_degree, r.irtk_longitude_minute, r.rtk_longitude_second);
    const double alt = std::trunc(r.rtk_altitude);
    p.altitude = std::isfinite(alt) ? int64_t(std::clamp(alt, -4294967295.0, 4294967295.0)) : 0;
    return p;
}

// Still pictures with EXIF: the tag helper, the JPEG probe, the serialisation behind the stub, the two
// layouts, the sink and the XMP packet text that both cameras' writers use.
#include "image_metadata/still_image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Little-endian helpers, matching the "II" byte order of the TIFF data that the library writes.
void putLe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
uint32_t getLe32(const uint8_t *p) {
    // p[3] is widened to uint32_t before the 24-bit shift, so a high byte of 0x80 or more does not
    // shift into the sign bit of an int.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t getLe16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Sets StripOffsets of the TIFF data's IFD0 to value; false when the entry is not there.
bool patchStripOffsets(uint8_t *tiff, uint32_t size, uint32_t value) {
    // The TIFF header needs 8 bytes, and the offset of IFD0 is at byte 4.
    if (size < 8) return false;
    const uint32_t ifd0 = getLe32(tiff + 4);
    // The 2-byte entry count of IFD0 must lie within the data.
    if (ifd0 > size || size - ifd0 < 2) return false;
    const uint16_t count = getLe16(tiff + ifd0);
    for (uint32_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each and follow the count; the value field is at +8. Example: with
        // IFD0 at 8, entry 3 starts at 8+2+36=46 and its value is at 54. Only the first matching
        // entry is changed.
        const uint32_t at = ifd0 + 2 + 12 * i;
        if (at + 12 > size) return false;
        if (getLe16(tiff + at) == STILL_TAG_STRIP_OFFSETS) {
            putLe32(tiff + at + 8, value);
            return true;
        }
    }
    return false;
}

// FF D9 and zero bytes: the padding of the enlarged segment, and (from its third byte) the zeros
// before the strip.
constexpr uint8_t kTail[6] = {0xFF, 0xD9, 0, 0, 0, 0};

// Length of the valid UTF-8 sequence at s, 0 when it is not one.
size_t utf8Length(const unsigned char *s) {
    // Lead bytes C2..DF start 2-byte sequences, E0..EF 3-byte and F0..F4 4-byte. C0, C1, F5 and
    // above, and continuation bytes used as leads all return 0. Since NUL fails every range check,
    // the scan returns before reading past a string's terminator.
    const unsigned char c = s[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The second byte's range is narrowed after E0, ED, F0 and F4. Example: E0 80 80 is rejected
    // because 80 is below A0, and F4 90 80 80 (above U+10FFFF) because 90 is above 8F.
    if (s[1] < lo || s[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    return n;
}

}  // namespace

// Returns -1 with createTagInfo's code in *createResult when the record cannot be made; otherwise
// returns the insert's code. The insert copies the values, so the record is freed at 610 whatever
// the outcome.
int stillAddTag(void **ifdArray, IFD_TYPE ifdType, uint16_t tagId, uint16_t type, uint32_t count,
                const uint32_t *words, const void *bytes, int *createResult) {
    *createResult = 0;
    TagNodeInfo *info = createTagInfo(tagId, type, count, createResult);
    if (info == nullptr) return -1;
    // The value buffers come zeroed, so a missing value leaves zeros (and a terminator).
    switch (type) {
        case TYPE_ASCII:
            if (bytes != nullptr)
                memcpy(info->byteData, bytes, strnlen(static_cast<const char *>(bytes), count - 1));
            break;
        case TYPE_UNDEFINED:
            if (bytes != nullptr) memcpy(info->byteData, bytes, count);
            break;
        case TYPE_RATIONAL:
        case TYPE_SRATIONAL:
            // Rationals take two words (8 bytes) per value, the other numeric types one word (4
            // bytes), and UNDEFINED takes count bytes.
            if (words != nullptr) memcpy(info->numData, words, size_t(count) * 8);
            break;
        default:
            if (words != nullptr) memcpy(info->numData, words, size_t(count) * 4);
            break;
    }
    const int r = insertTagNodeToIfdTableArray(ifdArray, ifdType, info);
    freeTagInfo(info);
    return r;
}

// *dqt is written only when the result is ok.
StillJpegProbe stillProbeJpeg(const uint8_t *data, uint32_t length, uint32_t *dqt) {
    jpegImgApp1SegInfo seg{};
    int r = 0;
    // Only the input's own bytes are probed, however short it is.
    createIfdTableArray(reinterpret_cast<char *>(const_cast<uint8_t *>(data)), int(std::min(length, STILL_WORK_SIZE)),
                        &r, &seg);
    if (seg.App1StartOffset != 0 || r == EXIF_ERR_EXIF_EXISTS) return StillJpegProbe::hasExif;
    // A DQT offset of -1 means no DQT was found. An offset below 2 leaves no room for the 2-byte
    // SOI that stillJpegLayout copies, and one at or past length lies outside the input.
    if (r != 0 || seg.JpegDQTOffset < 2 || uint32_t(seg.JpegDQTOffset) >= length) return StillJpegProbe::notJpeg;
    *dqt = uint32_t(seg.JpegDQTOffset);
    return StillJpegProbe::ok;
}

int stillSerialise(uint8_t *work, void **ifdArray) {
    // The stub's head stands before the segment, so the work buffer is both the input and the output.
    const int L = _updateExifSegmentInJPEGFile(work, reinterpret_cast<const char *>(work), int(STILL_WORK_SIZE),
                                               ifdArray);
    // L at or below 8 covers a negative code and 0 (no 0th IFD). The marker FF E1 and the "II"
    // byte order are checked at the fixed positions where both layouts expect the segment and the
    // TIFF data.
    if (L <= 8 || work[STILL_SEGMENT_AT] != 0xFF || work[STILL_SEGMENT_AT + 1] != 0xE1 ||
        work[STILL_TIFF_AT] != 0x49 || work[STILL_TIFF_AT + 1] != 0x49)
        return -1;
    return L;
}

// n is the segment's size including its 2 marker bytes. The length field is rewritten big-endian
// to the padded length D, and the gap D+2-n is filled from kTail's 6 bytes. Only the input's SOI
// is kept before the segment; everything from its DQT onward follows, so other segments in between
// are dropped. Example: L=100 gives n=102, and if D=104 the padding is FF D9 00 00.
StillLayout stillJpegLayout(uint8_t *work, int L, const uint8_t *jpeg, uint32_t length, uint32_t dqt) {
    const uint32_t n = uint32_t(L) + 2;
    const uint32_t D = stillPaddedSegmentLength(uint32_t(L));
    uint8_t *segment = work + STILL_SEGMENT_AT;
    segment[2] = uint8_t(D >> 8);
    segment[3] = uint8_t(D);
    StillLayout out{};
    out.pieces[0] = {jpeg, 2};
    out.pieces[1] = {segment, n};
    out.pieces[2] = {kTail, D + 2 - n};
    out.pieces[3] = {jpeg + dqt, length - dqt};
    out.total = 2 + (D + 2) + (length - dqt);
    return out;
}

bool stillTiffLayout(uint8_t *work, int L, const uint8_t *pixels, uint32_t length, StillLayout *out) {
    // The length field's 2 bytes and the 6-byte "Exif" id precede the TIFF data. Example: L=208
    // gives S=200.
    const uint32_t S = uint32_t(L) - 8;
    const uint32_t T = stillStripOffset(S);
    uint8_t *tiff = work + STILL_TIFF_AT;
    // The pixels go at offset T, so StripOffsets in IFD0 must point there. The layout fails when
    // IFD0 has no such entry.
    if (!patchStripOffsets(tiff, S, T)) return false;
    *out = StillLayout{};
    out->pieces[0] = {tiff, S};
    // The gap between the TIFF data and the strip is taken from the zero bytes of kTail, starting
    // at its third byte.
    out->pieces[1] = {kTail + 2, T - S};
    out->pieces[2] = {pixels, length};
    out->pieces[3] = {nullptr, 0};
    out->total = size_t(T) + length;
    return true;
}

// Both targets are optional. A piece that does not fit the memory buffer is dropped whole, and the
// overflow flag stays set so later pieces are not stored either.
void StillSink::put(const uint8_t *p, size_t n) {
    if (n == 0) return;
    if (mem_ != nullptr && !memOverflow_) {
        if (n > memCap_ - memLen_) {
            memOverflow_ = true;
        } else {
            memcpy(mem_ + memLen_, p, n);
            memLen_ += n;
        }
    }
    // Short writes continue from where they stopped, and EINTR is retried. A zero-byte write is
    // recorded as EIO. The first error is kept in fileErr_ and stops all later file output.
    while (fd_ >= 0 && fileErr_ == 0 && n > 0) {
        const ssize_t w = write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            fileErr_ = w < 0 ? errno : EIO;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

void XmpPacketText::line(int indent, const char *text) {
    spaces(indent);
    put(text);
    put("\n");
}

// The namespace declaration goes on its own line after a single space.
void XmpPacketText::open(int indent, const char *about, const char *prefix, const char *uri) {
    spaces(indent);
    put("<rdf:Description rdf:about=\"");
    put(about);
    put("\"\n xmlns:");
    put(prefix);
    put("=\"");
    put(uri);
    put("\">\n");
}

// A value that does not fit value_, or a format error, clears ok_. Every later put is then a
// no-op, so the packet is reported as failed rather than written with a cut-off value.
void XmpPacketText::simple(const char *prefix, const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(value_, sizeof value_, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof value_) ok_ = false;
    element(prefix, name, false);
}

// Like simple, but the value is wrapped in an rdf:Seq with a single rdf:li.
void XmpPacketText::seq(const char *prefix, const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(value_, sizeof value_, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof value_) ok_ = false;
    element(prefix, name, true);
}

// The element opens at column 9, with rdf:Seq at column 12 and rdf:li at column 15. A simple value
// stays on one line, while a sequence places its closing tag back at column 9.
void XmpPacketText::element(const char *prefix, const char *name, bool sequence) {
    spaces(9);
    tag(prefix, name, false);
    if (sequence) {
        put("\n");
        line(12, "<rdf:Seq>");
        spaces(15);
        put("<rdf:li>");
    }
    escaped(value_);
    if (sequence) {
        put("</rdf:li>\n");
        line(12, "</rdf:Seq>");
        spaces(9);
    }
    tag(prefix, name, true);
    put("\n");
}

// Writes are all-or-nothing. Comparing n with cap_ - len_ avoids overflowing len_ + n, and once
// ok_ is false it stays false, so callers check it once at the end.
void XmpPacketText::put(const char *s, size_t n) {
    if (!ok_ || n > cap_ - len_) {
        ok_ = false;
        return;
    }
    memcpy(out_ + len_, s, n);
    len_ += n;
}

void XmpPacketText::put(const char *s) {
    put(s, strlen(s));
}

void XmpPacketText::spaces(int n) {
    for (int i = 0; i < n; ++i) put(" ", 1);
}

void XmpPacketText::tag(const char *prefix, const char *name, bool closing) {
    put(closing ? "</" : "<");
    put(prefix);
    put(":");
    put(name);
    put(">");
}

void XmpPacketText::escaped(const char *text) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    while (*s != 0) {
        const unsigned char c = *s;
        switch (c) {
            case '&':
                put("&amp;", 5);
                break;
            case '<':
                put("&lt;", 4);
                break;
            case '>':
                put("&gt;", 4);
                break;
            case '"':
                put("&quot;", 6);
                break;
            case '\'':
                put("&apos;", 6);
                break;
            default:
                if (c < 0x20) {
                    put("?", 1);
                } else if (c < 0x7F) {
                    put(reinterpret_cast<const char *>(s), 1);
                } else if (c == 0x7F) {
                    put(bytes_ == XmpBytes::utf8 ? "\x7F" : "?", 1);
                } else if (const size_t n = bytes_ == XmpBytes::utf8 ? utf8Length(s) : 0; n != 0) {
                    put(reinterpret_cast<const char *>(s), n);
                    s += n;
                    // s has already moved past the whole sequence, so the ++s below is skipped.
                    continue;
                } else {
                    put("?", 1);
                }
        }
        ++s;
    }
}

uint32_t stillTruncU32(double v) {
    // !(v > 0) also catches NaN. Values at or above 4294967295 clamp to it, and all others
    // truncate toward zero, for example 2.9 becomes 2.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return uint32_t(v);
}

uint32_t stillTruncU16(double v) {
    // Example: 70000.4 becomes 65535, and -3 becomes 0.
    return std::min<uint32_t>(stillTruncU32(v), 65535);
}

StillPosition stillMagnitudes(int latDeg, int latMin, double latSec, int lonDeg, int lonMin, double lonSec) {
    // From 64 bits, so that the most negative field has a magnitude too.
    const auto magnitude = [](int v) { return uint32_t(v < 0 ? -int64_t(v) : int64_t(v)); };
    StillPosition p{};
    p.latDeg = magnitude(latDeg);
    p.latMin = magnitude(latMin);
    p.latSec = std::fabs(latSec);
    p.lonDeg = magnitude(lonDeg);
    p.lonMin = magnitude(lonMin);
    p.lonSec = std::fabs(lonSec);
    return p;
}

StillPosition stillGpsPosition(const m_gps_info &g) {
    StillPosition p =
        stillMagnitudes(g.gps_latitude_degree, g.igps_latitude_minute, g.gps_latitude_second,
                        g.gps_longitude_degree, g.igps_longitude_minute, g.gps_longitude_second);
    // Altitude is copied without taking its magnitude.
    p.altitude = g.gps_altitude;
    return p;
}

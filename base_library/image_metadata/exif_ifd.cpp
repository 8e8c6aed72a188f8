// EXIF IFD library: IFD tables and tags in memory, the JPEG probe, the offset layout and the APP1
// segment writer, plus the file variants that splice or drop segments in whole files.
#include "image_metadata/exif_ifd.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint16_t kSoi = 0xFFD8;
constexpr uint16_t kDqt = 0xFFDB;
constexpr uint16_t kApp0 = 0xFFE0;
constexpr uint16_t kApp1 = 0xFFE1;
constexpr uint16_t kApp15 = 0xFFEF;
constexpr uint32_t kMaxSegmentLength = 0xFFFF;  // the 16-bit length field of a JPEG segment
// Number of header bytes the probe reads and the writer counts. The length field excludes the two
// marker bytes, which is why kApp1HeaderSize - 2 appears below.
constexpr uint32_t kApp1HeaderSize = sizeof(APP1_HEADER);
constexpr uint32_t kTiffStart = 10;  // marker, length and "Exif\0\0" precede the TIFF data
constexpr char kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // with its terminating zero: 29 bytes

// The IFDs follow each other in this order in the TIFF data.
constexpr std::array<IFD_TYPE, 5> kLayoutOrder = {IFD_0TH, IFD_EXIF, IFD_IO, IFD_GPS, IFD_1ST};

// Template for a little-endian TIFF header with the 0th IFD at offset 8, right after the 8-byte
// TIFF header, which is where the layout places it. length stays 0 for the probe or writer to
// fill.
APP1_HEADER defaultApp1Header() {
    APP1_HEADER h{};
    h.marker = kApp1;
    h.length = 0;
    memcpy(h.id, kExifId, sizeof(h.id));
    h.tiff.byteOrder = 0x4949;
    h.tiff.reserved = 42;
    h.tiff.Ifd0thOffset = 8;
    return h;
}

// Accepts every type code from BYTE to SRATIONAL in enum order; the shape helpers below sort that
// range into byte, short, long and rational widths.
bool validType(uint16_t type) { return type >= TYPE_BYTE && type <= TYPE_SRATIONAL; }

bool isByteType(uint16_t type) {
    return type == TYPE_BYTE || type == TYPE_ASCII || type == TYPE_SBYTE || type == TYPE_UNDEFINED;
}
bool isShortType(uint16_t type) { return type == TYPE_SHORT || type == TYPE_SSHORT; }
bool isLongType(uint16_t type) { return type == TYPE_LONG || type == TYPE_SLONG; }
bool isRationalType(uint16_t type) { return type == TYPE_RATIONAL || type == TYPE_SRATIONAL; }

// ASCII and UNDEFINED keep their bytes in byteData; every other type keeps uint32_t words in numData.
bool usesByteData(uint16_t type) { return type == TYPE_ASCII || type == TYPE_UNDEFINED; }

// Bytes of the value buffer that a tag of this type and count needs in memory.
uint64_t valueBufferSize(uint16_t type, uint32_t count) {
    // Numeric types keep one word per value and two for rationals (numerator, then denominator).
    // So BYTE and SHORT also cost 4 bytes each here: SHORT with count 3 needs 12 bytes.
    if (usesByteData(type)) return count;
    return uint64_t{count} * (isRationalType(type) ? 8 : 4);
}

// Bytes the value takes in the data area; 0 when it fits in the entry.
uint64_t outOfLineSize(uint16_t type, uint32_t count) {
    // Values of up to four bytes sit inside the 12-byte entry. Longer byte-sized values are padded
    // to an even length: count 5 gives 6, count 6 gives 6.
    if (isByteType(type)) return count > 4 ? (uint64_t{count} + 1) & ~uint64_t{1} : 0;
    if (isShortType(type)) return count > 2 ? uint64_t{count} * 2 : 0;
    if (isLongType(type)) return count > 1 ? uint64_t{count} * 4 : 0;
    // Rationals take 8 bytes each and never fit the 4-byte slot, so any count above 0 goes out of
    // line.
    return uint64_t{count} * 8;
}

// Scans the NULL-terminated array. A NULL array yields no table, and only the first table of a
// type is ever found.
IfdTable *findIfd(void **arr, IFD_TYPE type) {
    if (arr == nullptr) return nullptr;
    for (void **p = arr; *p != nullptr; ++p) {
        auto *t = static_cast<IfdTable *>(*p);
        if (t->ifdType == type) return t;
    }
    return nullptr;
}

TagNode *findTag(IfdTable *ifd, uint16_t tagId) {
    for (TagNode *n = ifd->tags; n != nullptr; n = n->next)
        if (n->tagId == tagId) return n;
    return nullptr;
}

void freeNode(TagNode *n) {
    free(n->numData);
    free(n->byteData);
    free(n);
}

// Detaches the node and fixes the count but does not free it; callers pair it with freeNode.
void unlinkNode(IfdTable *ifd, TagNode *n) {
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        ifd->tags = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    ifd->tagCount--;
}

// Links the node in before the first tag with a higher number.
void linkSorted(IfdTable *ifd, TagNode *node) {
    TagNode *prev = nullptr;
    TagNode *cur = ifd->tags;
    // Stops at the first tag whose id is not lower, keeping the list in ascending id order, which
    // is the order the writer emits entries.
    while (cur != nullptr && cur->tagId < node->tagId) {
        prev = cur;
        cur = cur->next;
    }
    node->prev = prev;
    node->next = cur;
    if (prev != nullptr)
        prev->next = node;
    else
        ifd->tags = node;
    if (cur != nullptr) cur->prev = node;
    ifd->tagCount++;
}

// Copies count values of the given type; the copy's buffers are NULL where the source has none.
bool copyValues(uint16_t type, uint32_t count, const uint32_t *num, const uint8_t *bytes, uint32_t **numOut,
                uint8_t **bytesOut) {
    *numOut = nullptr;
    *bytesOut = nullptr;
    // A count of 0 gives size 0, which succeeds with both outputs left NULL.
    const uint64_t size = valueBufferSize(type, count);
    if (size == 0) return true;
    if (usesByteData(type)) {
        // A missing source buffer is not an error; the copy simply has none, and hasValues then
        // reports it as empty.
        if (bytes == nullptr) return true;
        *bytesOut = static_cast<uint8_t *>(malloc(size));
        if (*bytesOut == nullptr) return false;
        memcpy(*bytesOut, bytes, size);
    } else {
        if (num == nullptr) return true;
        *numOut = static_cast<uint32_t *>(malloc(size));
        if (*numOut == nullptr) return false;
        memcpy(*numOut, num, size);
    }
    return true;
}

bool hasValues(uint16_t type, uint32_t count, const uint32_t *num, const uint8_t *bytes) {
    // True only for a positive count backed by the buffer its type actually uses; a SHORT tag with
    // only byteData set counts as empty.
    return count > 0 && (usesByteData(type) ? bytes != nullptr : num != nullptr);
}

// Sets a one-value LONG tag, adding it when missing and add is set; an existing tag of another
// shape is made a one-value LONG, since a pointer or offset must be one. Returns 1 when a tag was
// added or reshaped (the IFD's size may have changed), 0 when only the value was set or nothing was
// there, -1 when memory ran out.
int setLongTag(IfdTable *ifd, uint16_t tagId, uint32_t value, bool add) {
    TagNode *n = findTag(ifd, tagId);
    if (n == nullptr && !add) return 0;
    // Fast path: a well-formed one-value LONG is updated in place, so the IFD size cannot change.
    if (n != nullptr && n->type == TYPE_LONG && n->count == 1 && n->numData != nullptr && n->error == 0) {
        n->numData[0] = value;
        return 0;
    }
    // Allocated before the node is touched, so running out of memory leaves an existing tag
    // unchanged.
    auto *num = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
    if (num == nullptr) return -1;
    num[0] = value;
    // Reshape: the old type's buffers are released, and error is cleared so the next layout keeps
    // the tag.
    if (n != nullptr) {
        free(n->numData);
        free(n->byteData);
        n->byteData = nullptr;
        n->numData = num;
        n->type = TYPE_LONG;
        n->count = 1;
        n->error = 0;
        return 1;
    }
    n = static_cast<TagNode *>(calloc(1, sizeof(TagNode)));
    if (n == nullptr) {
        free(num);
        return -1;
    }
    n->tagId = tagId;
    n->type = TYPE_LONG;
    n->count = 1;
    n->numData = num;
    linkSorted(ifd, n);
    return 1;
}

uint32_t thumbnailLength(const IfdTable *ifd) {
    // Only a 1st IFD with an attached thumbnail buffer has a thumbnail. The length comes from the
    // first length tag with a usable numeric value; tags marked with error or stored as bytes are
    // passed over.
    if (ifd->ifdType != IFD_1ST || ifd->p == nullptr) return 0;
    for (const TagNode *n = ifd->tags; n != nullptr; n = n->next)
        if (n->tagId == TAG_JPEG_INTERCHANGE_FORMAT_LENGTH && n->error == 0 && n->count >= 1 && !usesByteData(n->type) &&
            n->numData != nullptr)
            return n->numData[0];
    return 0;
}

uint64_t ifdSize(const IfdTable *ifd) {
    // A 2-byte entry count plus the 4-byte next-IFD offset; each tag adds 12 bytes and its
    // out-of-line bytes. Example: one SHORT of count 1 and one ASCII of count 10 give 6 + 12 + 12
    // + 10 = 40.
    uint64_t size = 2 + 4;
    for (const TagNode *n = ifd->tags; n != nullptr; n = n->next) size += 12 + outOfLineSize(n->type, n->count);
    return size + thumbnailLength(ifd);
}

// Bounded writer over the caller's buffer; stops at the first write that does not fit.
class SegmentWriter {
public:
    SegmentWriter(uint8_t *buf, size_t cap) : buf_(buf), cap_(cap) {}
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    void bytes(const void *p, size_t n) {
        // pos_ never exceeds cap_, so cap_ - pos_ cannot wrap. After one failure ok_ stays false
        // and later writes do nothing, so callers only need to check once at the end.
        if (!ok_ || n > cap_ - pos_) {
            ok_ = false;
            return;
        }
        if (n > 0) memcpy(buf_ + pos_, p, n);
        pos_ += n;
    }
    void zeros(size_t n) {
        if (!ok_ || n > cap_ - pos_) {
            ok_ = false;
            return;
        }
        memset(buf_ + pos_, 0, n);
        pos_ += n;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    // TIFF data is always emitted little-endian, matching the 0x4949 header; only the JPEG marker
    // and length fields use be16.
    void le16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        bytes(b, 2);
    }
    void le32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes(b, 4);
    }
    void be16(uint16_t v) {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 2);
    }

private:
    uint8_t *buf_;
    size_t cap_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The value bytes of a tag in file order: one byte per BYTE/SBYTE, two per SHORT/SSHORT, four per
// LONG/SLONG, eight per RATIONAL/SRATIONAL, the bytes themselves for ASCII/UNDEFINED.
void writeValues(SegmentWriter &w, const TagNode *n) {
    // Writes exactly count bytes, so an ASCII value must already hold any terminating zero the
    // caller wants.
    if (usesByteData(n->type)) {
        w.bytes(n->byteData, n->count);
        return;
    }
    // Rationals keep numerator and denominator as separate words, hence two words per value.
    const uint64_t words = isRationalType(n->type) ? uint64_t{n->count} * 2 : n->count;
    for (uint64_t i = 0; i < words && w.ok(); ++i) {
        const uint32_t v = n->numData[i];
        // Each word is narrowed to the type's width, so the higher bits of a BYTE or SHORT word
        // are dropped.
        if (n->type == TYPE_BYTE || n->type == TYPE_SBYTE)
            w.u8(uint8_t(v));
        else if (isShortType(n->type))
            w.le16(uint16_t(v));
        else
            w.le32(v);
    }
}

// Writes one IFD at the writer's position, which must be the IFD's laid-out offset.
bool writeIfd(SegmentWriter &w, const IfdTable *ifd) {
    // IFD offsets are relative to the TIFF header, which starts kTiffStart bytes into the segment.
    // A mismatch means the tables are not being written in the order they were laid out.
    if (w.pos() != kTiffStart + ifd->offset) return false;
    uint16_t count = 0;
    for (const TagNode *n = ifd->tags; n != nullptr; n = n->next) {
        // A tag without values inserted after the layout has nothing to write.
        if (n->error != 0 || !hasValues(n->type, n->count, n->numData, n->byteData)) return false;
        ++count;
    }
    w.le16(count);
    // Out-of-line data starts right after the entry table and the next-IFD offset, in tag order.
    // Example: an IFD at 8 with 3 entries puts its first data block at 8 + 2 + 36 + 4 = 50.
    uint64_t data = uint64_t{ifd->offset} + 2 + 12 * uint64_t{count} + 4;
    for (const TagNode *n = ifd->tags; n != nullptr; n = n->next) {
        w.le16(n->tagId);
        w.le16(n->type);
        w.le32(n->count);
        const uint64_t out = outOfLineSize(n->type, n->count);
        if (out > 0) {
            w.le32(uint32_t(data));
            data += out;
        } else {
            const size_t start = w.pos();
            writeValues(w, n);
            // Pads the 4-byte value slot with zeros: a SHORT of count 1 writes 2 bytes, then 2
            // zeros.
            w.zeros(4 - (w.pos() - start));
        }
    }
    // Set by the layout to the 1st IFD's offset in the 0th IFD, and to 0 in every other table.
    w.le32(ifd->nextIfdOffset);
    for (const TagNode *n = ifd->tags; n != nullptr; n = n->next) {
        if (outOfLineSize(n->type, n->count) == 0) continue;
        writeValues(w, n);
        // Matches the even-length padding that outOfLineSize counts.
        if (isByteType(n->type) && (n->count & 1)) w.u8(0);
    }
    const uint32_t thumb = thumbnailLength(ifd);
    // The thumbnail ends the 1st IFD's block, which is the position the layout stores in the JPEG
    // interchange format tag.
    if (thumb > 0) w.bytes(ifd->p, thumb);
    // Fails when tags changed after the layout, because the written size then differs from the
    // stored length.
    return w.ok() && w.pos() == kTiffStart + uint64_t{ifd->offset} + ifd->length;
}

// Sources the probe reads from: the caller's buffer, or a stdio stream for the file variants.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual bool read(void *p, size_t n) = 0;
    virtual bool seek(long offset) = 0;
    virtual long tell() = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t *buf, size_t size) : buf_(buf), size_(size) {}
    bool read(void *p, size_t n) override {
        // n > size_ - pos_ cannot overflow; a short read fails without consuming anything.
        if (n > size_ - pos_) return false;
        memcpy(p, buf_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool seek(long offset) override {
        // Seeking to exactly size_ is allowed, so a later read there is what fails.
        if (offset < 0 || size_t(offset) > size_) return false;
        pos_ = size_t(offset);
        return true;
    }
    long tell() override { return long(pos_); }

private:
    const uint8_t *buf_;
    size_t size_;
    size_t pos_ = 0;
};

class FileSource : public ByteSource {
public:
    explicit FileSource(FILE *fp) : fp_(fp) {}
    // A short read counts as failure, whether from end of file or a stream error.
    bool read(void *p, size_t n) override { return fread(p, 1, n, fp_) == n; }
    bool seek(long offset) override { return offset >= 0 && fseek(fp_, offset, SEEK_SET) == 0; }
    long tell() override { return ftell(fp_); }

private:
    FILE *fp_;
};

// JPEG marker and length fields are big-endian whatever the TIFF byte order is.
bool readBe16(ByteSource &src, uint16_t *v) {
    uint8_t b[2];
    if (!src.read(b, 2)) return false;
    *v = uint16_t(b[0] << 8 | b[1]);
    return true;
}

struct ProbeResult {
    int code = 0;           // 0 no Exif, 1 Exif found, or a negative code
    long stopOffset = -1;   // first marker that is not an application segment (or the Exif segment)
};

// Walks the application segments after the start-of-image marker. Stops at the Exif APP1 segment
// or at the first other marker, which is where a new segment goes.
ProbeResult probeJpeg(ByteSource &src, jpegImgApp1SegInfo *seg) {
    // Defaults are set first, so every error return leaves seg holding the no-Exif values.
    seg->App1Header = defaultApp1Header();
    seg->App1StartOffset = 0;
    seg->JpegDQTOffset = -1;
    ProbeResult r;
    uint16_t marker = 0;
    if (!readBe16(src, &marker)) return {EXIF_ERR_READ, -1};
    if (marker != kSoi) return {EXIF_ERR_NOT_JPEG, -1};
    for (;;) {
        // at is the offset of the marker about to be read, and it becomes the splice point if the
        // walk stops here.
        const long at = src.tell();
        if (at < 0) return {EXIF_ERR_NOT_JPEG, -1};
        if (!readBe16(src, &marker)) return {EXIF_ERR_READ, -1};
        // Any marker outside APP0 to APP15 ends the walk. A DQT there is also recorded, and
        // spliceOf prefers it as the insertion point.
        if (marker < kApp0 || marker > kApp15) {
            if (marker == kDqt) seg->JpegDQTOffset = int(at);
            r.stopOffset = at;
            return r;
        }
        uint16_t len = 0;
        if (!readBe16(src, &len)) return {EXIF_ERR_READ, -1};
        // A length below 2 would step backwards or stand still.
        if (len < 2) return {EXIF_ERR_NOT_JPEG, -1};
        // Only an APP1 long enough to hold the 5 compared id bytes is checked; the sixth zero of
        // the id is not compared.
        if (marker == kApp1 && len >= 2 + 5) {
            char id[5];
            if (!src.read(id, sizeof(id))) return {EXIF_ERR_READ, -1};
            if (memcmp(id, kExifId, sizeof(id)) == 0) {
                uint8_t h[kApp1HeaderSize];
                // Rewinds to the marker to read the whole header at once. h[10] to h[17] is the
                // TIFF header, after the marker, the length and the six id bytes.
                if (!src.seek(at)) return {EXIF_ERR_NOT_JPEG, -1};
                if (!src.read(h, sizeof(h))) return {EXIF_ERR_READ, -1};
                const uint16_t order = uint16_t(h[10] | h[11] << 8);
                if (order != 0x4949 && order != 0x4D4D) return {EXIF_ERR_INVALID_APP1, -1};
                // The rest of the TIFF header is in the byte order it announces.
                const bool le = order == 0x4949;
                const uint16_t reserved = le ? uint16_t(h[12] | h[13] << 8) : uint16_t(h[12] << 8 | h[13]);
                const uint32_t first = le ? uint32_t(h[14] | h[15] << 8 | h[16] << 16 | uint32_t(h[17]) << 24)
                                          : uint32_t(uint32_t(h[14]) << 24 | h[15] << 16 | h[16] << 8 | h[17]);
                // The length must cover at least the header after the marker; otherwise the TIFF
                // header would lie outside the segment.
                if (reserved != 42 || len < kApp1HeaderSize - 2) return {EXIF_ERR_INVALID_APP1, -1};
                seg->App1Header.marker = kApp1;
                seg->App1Header.length = len;
                memcpy(seg->App1Header.id, h + 4, sizeof(seg->App1Header.id));
                seg->App1Header.tiff.byteOrder = order;
                seg->App1Header.tiff.reserved = reserved;
                seg->App1Header.tiff.Ifd0thOffset = first;
                seg->App1StartOffset = int(at);
                r.code = 1;
                r.stopOffset = at;
                return r;
            }
        }
        // Skips the segment, whose length counts itself but not the 2 marker bytes. A non-Exif
        // APP1 reaches here with its id already read, which the absolute seek makes harmless.
        if (!src.seek(at + 2 + len)) return {EXIF_ERR_NOT_JPEG, -1};
    }
}

// Where a new segment goes in the probed input, and where the copied rest of the input resumes.
struct Splice {
    long before;
    long resume;
};

Splice spliceOf(const ProbeResult &r, const jpegImgApp1SegInfo &seg) {
    // Replacing: the old segment spans its marker plus the length field's count. At 20 with length
    // 1000, the copy resumes at 1022.
    if (r.code == 1) return {seg.App1StartOffset, long(seg.App1StartOffset) + 2 + seg.App1Header.length};
    // Inserting: before equals resume, so nothing is dropped.
    if (seg.JpegDQTOffset >= 0) return {seg.JpegDQTOffset, seg.JpegDQTOffset};
    return {r.stopOffset, r.stopOffset};
}

void freeIfd(IfdTable *ifd) {
    TagNode *n = ifd->tags;
    while (n != nullptr) {
        TagNode *next = n->next;
        freeNode(n);
        n = next;
    }
    // The thumbnail buffer belongs to the table.
    free(ifd->p);
    free(ifd);
}

TagNodeInfo *copyToInfo(const TagNode *n, int *pResult) {
    // The copy is the caller's to release with freeTagInfo. freeTagInfo accepts NULL, so a failed
    // calloc takes the same cleanup path.
    auto *info = static_cast<TagNodeInfo *>(calloc(1, sizeof(TagNodeInfo)));
    if (info == nullptr || !copyValues(n->type, n->count, n->numData, n->byteData, &info->numData, &info->byteData)) {
        freeTagInfo(info);
        if (pResult != nullptr) *pResult = EXIF_ERR_NO_MEMORY;
        return nullptr;
    }
    info->tagId = n->tagId;
    info->type = n->type;
    info->count = n->count;
    info->error = n->error;
    if (pResult != nullptr) *pResult = 0;
    return info;
}

// The shared probe record of the file variants.
jpegImgApp1SegInfo g_fileSeg;
// init overwrites both records, and each file variant reads them right after its own init call.
ProbeResult g_fileProbe;

struct FileCloser {
    void operator()(FILE *fp) const {
        if (fp != nullptr) fclose(fp);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Copies the input from offset from up to offset to (or its end when to is negative).
bool copyRange(FILE *in, long from, long to, FILE *out) {
    // With to negative, the copy runs until fread returns nothing, and succeeds only at a real end
    // of file. With a bound, running out early is a failure.
    if (fseek(in, from, SEEK_SET) != 0) return false;
    std::array<char, 8192> buf;
    // -1 marks an unbounded copy; from equal to to copies nothing.
    long left = to < 0 ? -1 : to - from;
    while (left != 0) {
        const size_t want = left < 0 ? buf.size() : std::min<size_t>(buf.size(), size_t(left));
        const size_t got = fread(buf.data(), 1, want, in);
        if (got == 0) return left < 0 && feof(in);
        if (fwrite(buf.data(), 1, got, out) != got) return false;
        if (left > 0) left -= long(got);
    }
    return true;
}

// Copies the file without the bytes [dropFrom, dropTo); an empty range copies it whole.
int copyFileWithout(FILE *in, const char *outPath, long dropFrom, long dropTo) {
    // Failing to open the output is reported as EXIF_ERR_READ.
    FilePtr out(fopen(outPath, "wb"));
    if (!out) return EXIF_ERR_READ;
    if (dropTo > dropFrom) {
        // Writes bytes [0, dropFrom) and then [dropTo, end).
        if (!copyRange(in, 0, dropFrom, out.get()) || !copyRange(in, dropTo, -1, out.get())) return EXIF_ERR_WRITE;
    } else if (!copyRange(in, 0, -1, out.get())) {
        return EXIF_ERR_WRITE;
    }
    if (fflush(out.get()) != 0) return EXIF_ERR_WRITE;
    // release() hands the stream to fclose so its result can be checked and the deleter does not
    // close it again.
    return fclose(out.release()) == 0 ? 0 : EXIF_ERR_WRITE;
}

}  // namespace

// Treats JPEGFileName as buffSize bytes of JPEG data and only probes them. *result gets
// EXIF_ERR_EXIF_EXISTS when an Exif APP1 is present, 0 when none is, or a negative probe code, and
// jpegImgApp1Seg receives the offsets. No table array is built, and the return is always NULL.
void **createIfdTableArray(char *JPEGFileName, int buffSize, int *result, jpegImgApp1SegInfo *jpegImgApp1Seg) {
    int code;
    if (jpegImgApp1Seg == nullptr) {
        code = EXIF_ERR_MISSING_ARGUMENT;
    } else if (JPEGFileName == nullptr || buffSize <= 0) {
        // Defaults are still written, so the caller's record is defined even on bad input.
        jpegImgApp1Seg->App1Header = defaultApp1Header();
        jpegImgApp1Seg->App1StartOffset = 0;
        jpegImgApp1Seg->JpegDQTOffset = -1;
        code = EXIF_ERR_READ;
    } else {
        MemorySource src(reinterpret_cast<const uint8_t *>(JPEGFileName), size_t(buffSize));
        code = probeJpeg(src, jpegImgApp1Seg).code;
        if (code == 1) code = EXIF_ERR_EXIF_EXISTS;
    }
    if (result != nullptr) *result = code;
    return nullptr;
}

// A NULL array counts as empty. On success the old array is freed, and the returned one must
// replace it. On every failure NULL comes back and the old array stays valid and owned by the
// caller.
void **insertIfdTableToIfdTableArray(void **ifdTableArray, IFD_TYPE ifdType, int *pResult) {
    int dummy;
    int &res = pResult != nullptr ? *pResult : dummy;
    // Only types from IFD_0TH through IFD_IO in enum order can be added.
    if (ifdType < IFD_0TH || ifdType > IFD_IO) {
        res = EXIF_ERR_NO_SUCH_IFD;
        return nullptr;
    }
    if (findIfd(ifdTableArray, ifdType) != nullptr) {
        res = EXIF_ERR_ALREADY_PRESENT;
        return nullptr;
    }
    size_t n = 0;
    while (ifdTableArray != nullptr && ifdTableArray[n] != nullptr) ++n;
    // Room for the n existing tables, the new one and the terminator.
    auto **arr = static_cast<void **>(calloc(n + 2, sizeof(void *)));
    auto *ifd = static_cast<IfdTable *>(calloc(1, sizeof(IfdTable)));
    if (arr == nullptr || ifd == nullptr) {
        free(arr);
        free(ifd);
        res = EXIF_ERR_NO_MEMORY;
        return nullptr;
    }
    ifd->ifdType = ifdType;
    for (size_t i = 0; i < n; ++i) arr[i] = ifdTableArray[i];
    arr[n] = ifd;
    // Only the pointer array is freed; the tables themselves move into the new array.
    free(ifdTableArray);
    res = 0;
    return arr;
}

// Returns a zeroed buffer sized for count values, which the caller fills before insertion and
// releases with freeTagInfo. Rationals get 8 bytes per value (two words); other numeric types get
// 4.
TagNodeInfo *createTagInfo(uint16_t tagId, uint16_t type, uint32_t count, int *pResult) {
    int dummy;
    int &res = pResult != nullptr ? *pResult : dummy;
    if (!validType(type)) {
        res = EXIF_ERR_BAD_TYPE;
        return nullptr;
    }
    if (count == 0) {
        res = EXIF_ERR_ZERO_COUNT;
        return nullptr;
    }
    auto *info = static_cast<TagNodeInfo *>(calloc(1, sizeof(TagNodeInfo)));
    if (info == nullptr) {
        res = EXIF_ERR_NO_MEMORY;
        return nullptr;
    }
    info->tagId = tagId;
    info->type = type;
    info->count = count;
    // Zeroed so that values the caller leaves unset never carry stale heap bytes into a picture.
    if (usesByteData(type))
        info->byteData = static_cast<uint8_t *>(calloc(count, 1));
    else
        info->numData = static_cast<uint32_t *>(calloc(count, isRationalType(type) ? 8 : 4));
    // Only one of the two buffers is allocated, so both being NULL means that allocation failed.
    if (info->byteData == nullptr && info->numData == nullptr) {
        free(info);
        res = EXIF_ERR_NO_MEMORY;
        return nullptr;
    }
    res = 0;
    return info;
}

// The info is copied, so the caller still owns and frees it. A second tag with the same id in one
// IFD is refused.
int insertTagNodeToIfdTableArray(void **ifdTableArray, IFD_TYPE ifdType, TagNodeInfo *tagNodeInfo) {
    if (ifdTableArray == nullptr || tagNodeInfo == nullptr) return EXIF_ERR_MISSING_ARGUMENT;
    if (!validType(tagNodeInfo->type)) return EXIF_ERR_BAD_TYPE;
    IfdTable *ifd = findIfd(ifdTableArray, ifdType);
    if (ifd == nullptr) return EXIF_ERR_NO_SUCH_IFD;
    if (findTag(ifd, tagNodeInfo->tagId) != nullptr) return EXIF_ERR_ALREADY_PRESENT;
    auto *node = static_cast<TagNode *>(calloc(1, sizeof(TagNode)));
    if (node == nullptr) return EXIF_ERR_ADD_TAG;
    node->tagId = tagNodeInfo->tagId;
    node->type = tagNodeInfo->type;
    node->count = tagNodeInfo->count;
    // A tag with no values is still linked but marked with error. Lookups can find it, and the
    // next layout removes it.
    if (hasValues(node->type, node->count, tagNodeInfo->numData, tagNodeInfo->byteData)) {
        if (!copyValues(node->type, node->count, tagNodeInfo->numData, tagNodeInfo->byteData, &node->numData,
                        &node->byteData)) {
            freeNode(node);
            return EXIF_ERR_ADD_TAG;
        }
    } else {
        node->error = 1;
    }
    linkSorted(ifd, node);
    return 0;
}

// Accepts NULL, which copyToInfo's failure path relies on.
void freeTagInfo(void *tag) {
    if (tag == nullptr) return;
    auto *info = static_cast<TagNodeInfo *>(tag);
    free(info->numData);
    free(info->byteData);
    free(info);
}

// Frees every table with its tags and thumbnail, then the array.
void freeIfdTableArray(void **ifdArray) {
    if (ifdArray == nullptr) return;
    for (void **p = ifdArray; *p != nullptr; ++p) freeIfd(static_cast<IfdTable *>(*p));
    free(ifdArray);
}

// The size as it would be laid out now, including tags still marked with error and the thumbnail.
int64_t calcIfdSize(const IfdTable *ifd) {
    if (ifd == nullptr) return EXIF_ERR_MISSING_ARGUMENT;
    return int64_t(ifdSize(ifd));
}

// Each pass drops tags marked with error and assigns consecutive offsets from 8 in kLayoutOrder.
// It then sets the 1st IFD link, the thumbnail offset and the Exif, Interoperability and GPS
// pointers. Adding or reshaping a pointer tag changes an IFD's size and moves later offsets, so
// the pass repeats; the following pass finds those tags well formed and only updates values.
// Returns the end offset of the TIFF data, 0 without a 0th IFD, or a negative code.
int fixLengthAndOffsetInIfdTables(void **ifdTableArray) {
    if (ifdTableArray == nullptr) return EXIF_ERR_MISSING_ARGUMENT;
    for (;;) {
        for (void **p = ifdTableArray; *p != nullptr; ++p) {
            auto *ifd = static_cast<IfdTable *>(*p);
            TagNode *n = ifd->tags;
            while (n != nullptr) {
                TagNode *next = n->next;
                if (n->error != 0) {
                    unlinkNode(ifd, n);
                    freeNode(n);
                }
                n = next;
            }
            // Reset so that only the link set below is non-zero.
            ifd->nextIfdOffset = 0;
        }
        IfdTable *zeroth = findIfd(ifdTableArray, IFD_0TH);
        if (zeroth == nullptr) return 0;

        // The segment's length field counts 8 bytes ahead of the TIFF data; every offset and the
        // length field must stay within 16 bits rather than wrap.
        uint64_t next = 8;
        for (IFD_TYPE t : kLayoutOrder) {
            IfdTable *ifd = findIfd(ifdTableArray, t);
            if (ifd == nullptr) continue;
            const uint64_t size = ifdSize(ifd);
            // The extra 8 covers the bytes the length field counts before the TIFF data (the
            // length field and the id). A 42-byte 0th IFD at 8 needs 8 + 42 + 8 = 58, well below
            // 0xFFFF.
            if (next + size + 8 > kMaxSegmentLength) return EXIF_ERR_WRITE;
            // Fits in 16 bits by the check above.
            ifd->offset = uint16_t(next);
            ifd->length = uint16_t(size);
            next += size;
        }

        int added = 0;
        // Counts the tags setLongTag added or reshaped; a negative result aborts the layout.
        auto step = [&added](int r) {
            if (r < 0) return false;
            added += r;
            return true;
        };
        IfdTable *first = findIfd(ifdTableArray, IFD_1ST);
        IfdTable *exif = findIfd(ifdTableArray, IFD_EXIF);
        IfdTable *io = findIfd(ifdTableArray, IFD_IO);
        IfdTable *gps = findIfd(ifdTableArray, IFD_GPS);
        if (first != nullptr) {
            zeroth->nextIfdOffset = first->offset;
            const uint32_t thumb = thumbnailLength(first);
            // The thumbnail's offset is the block end minus its length: offset 200, length 1000
            // and thumbnail 900 give 300.
            if (thumb > 0 &&
                !step(setLongTag(first, TAG_JPEG_INTERCHANGE_FORMAT, uint32_t(first->offset) + first->length - thumb, true)))
                return EXIF_ERR_ADD_TAG;
        }
        if (exif != nullptr) {
            if (!step(setLongTag(zeroth, TAG_EXIF_IFD_POINTER, exif->offset, true))) return EXIF_ERR_ADD_TAG;
            // Without an Interoperability IFD, an existing pointer tag is set to 0 and none is
            // added.
            if (!step(setLongTag(exif, TAG_INTEROPERABILITY_IFD_POINTER, io != nullptr ? io->offset : 0, io != nullptr)))
                return EXIF_ERR_ADD_TAG;
        } else if (!step(setLongTag(zeroth, TAG_EXIF_IFD_POINTER, 0, false))) {
            return EXIF_ERR_ADD_TAG;
        }
        if (!step(setLongTag(zeroth, TAG_GPS_IFD_POINTER, gps != nullptr ? gps->offset : 0, gps != nullptr)))
            return EXIF_ERR_ADD_TAG;
        // A stable layout: next is the TIFF data size, for example 50 for a single 42-byte 0th
        // IFD.
        if (added == 0) return int(next);
    }
}

// Needs a finished layout. total is the APP1 length field: the header bytes after the marker plus
// every table's stored length. Writes total + 2 bytes and returns total, 0 without a 0th IFD, or a
// negative code.
int writeExifSegment(uint8_t *out, int outSize, void **ifdTableArray) {
    if (out == nullptr || ifdTableArray == nullptr || outSize < 0) return EXIF_ERR_MISSING_ARGUMENT;
    if (findIfd(ifdTableArray, IFD_0TH) == nullptr) return 0;
    uint64_t total = kApp1HeaderSize - 2;
    for (void **p = ifdTableArray; *p != nullptr; ++p) total += static_cast<IfdTable *>(*p)->length;
    // The length field has 16 bits, and the buffer must also hold the two marker bytes.
    if (total > kMaxSegmentLength || total + 2 > uint64_t(outSize)) return EXIF_ERR_WRITE;

    SegmentWriter w(out, size_t(outSize));
    const APP1_HEADER h = defaultApp1Header();
    // The header is emitted field by field in file byte order rather than copied as a struct.
    w.be16(h.marker);
    w.be16(uint16_t(total));
    w.bytes(h.id, sizeof(h.id));
    w.le16(h.tiff.byteOrder);
    w.le16(h.tiff.reserved);
    w.le32(h.tiff.Ifd0thOffset);
    // Tables are written back to back in layout order, and writeIfd checks that each one starts
    // where the layout put it.
    for (IFD_TYPE t : kLayoutOrder) {
        const IfdTable *ifd = findIfd(ifdTableArray, t);
        if (ifd != nullptr && !writeIfd(w, ifd)) return EXIF_ERR_WRITE;
    }
    // Any difference between the summed table lengths and the bytes actually written fails here.
    if (!w.ok() || w.pos() != total + 2) return EXIF_ERR_WRITE;
    return int(total);
}

// Lays out the tables and probes the input buffer. It then copies the input up to the splice point
// into the output buffer and writes the new segment right after it, within buffSize bytes in all.
// Returns the segment length, or the layout result when that is 0 or negative.
int _updateExifSegmentInJPEGFile(uint8_t *inJPEGFileName, const char *outJPGEFileName, int buffSize, void **ifdTableArray) {
    if (inJPEGFileName == nullptr || outJPGEFileName == nullptr || ifdTableArray == nullptr)
        return EXIF_ERR_MISSING_ARGUMENT;
    if (buffSize <= 0) return EXIF_ERR_READ;
    const int laid = fixLengthAndOffsetInIfdTables(ifdTableArray);
    if (laid <= 0) return laid;
    jpegImgApp1SegInfo seg{};
    MemorySource src(inJPEGFileName, size_t(buffSize));
    const ProbeResult r = probeJpeg(src, &seg);
    // Probe results 0 and 1 both go on: 1 replaces the old segment, 0 inserts a new one.
    if (r.code < 0) return r.code;
    const Splice s = spliceOf(r, seg);
    // The output is a buffer the caller hands in through a const pointer; it is written as a stream.
    auto *out = reinterpret_cast<uint8_t *>(const_cast<char *>(outJPGEFileName));
    // memmove lets the output be the input buffer itself.
    memmove(out, inJPEGFileName, size_t(s.before));
    return writeExifSegment(out + s.before, buffSize - int(s.before), ifdTableArray);
}

TagNodeInfo *getTagInfoFromIfd(void *ifdTable, uint16_t tagId, int *pResult) {
    if (ifdTable == nullptr) {
        if (pResult != nullptr) *pResult = EXIF_ERR_MISSING_ARGUMENT;
        return nullptr;
    }
    const TagNode *n = findTag(static_cast<IfdTable *>(ifdTable), tagId);
    if (n == nullptr) {
        // A missing tag is also reported as EXIF_ERR_NO_SUCH_IFD.
        if (pResult != nullptr) *pResult = EXIF_ERR_NO_SUCH_IFD;
        return nullptr;
    }
    return copyToInfo(n, pResult);
}

TagNodeInfo *getTagInfo(void **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId, int *pResult) {
    if (ifdTableArray == nullptr) {
        if (pResult != nullptr) *pResult = EXIF_ERR_MISSING_ARGUMENT;
        return nullptr;
    }
    IfdTable *ifd = findIfd(ifdTableArray, ifdType);
    if (ifd == nullptr) {
        if (pResult != nullptr) *pResult = EXIF_ERR_NO_SUCH_IFD;
        return nullptr;
    }
    return getTagInfoFromIfd(ifd, tagId, pResult);
}

int queryTagNodeIsExist(void **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId) {
    // A NULL array simply yields 0, since findIfd accepts it.
    IfdTable *ifd = findIfd(ifdTableArray, ifdType);
    return ifd != nullptr && findTag(ifd, tagId) != nullptr ? 1 : 0;
}

int removeIfdTableFromIfdTableArray(void **ifdTableArray, IFD_TYPE ifdType) {
    if (ifdTableArray == nullptr) return EXIF_ERR_MISSING_ARGUMENT;
    // Frees the first table of that type and shifts the later pointers, terminator included, down
    // one slot; the allocation is not shrunk.
    for (void **p = ifdTableArray; *p != nullptr; ++p) {
        if (static_cast<IfdTable *>(*p)->ifdType != ifdType) continue;
        freeIfd(static_cast<IfdTable *>(*p));
        for (; *p != nullptr; ++p) p[0] = p[1];
        return 0;
    }
    return EXIF_ERR_NO_SUCH_IFD;
}

int removeTagNodeFromIfdTableArray(void **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId) {
    if (ifdTableArray == nullptr) return EXIF_ERR_MISSING_ARGUMENT;
    IfdTable *ifd = findIfd(ifdTableArray, ifdType);
    TagNode *n = ifd != nullptr ? findTag(ifd, tagId) : nullptr;
    // A missing IFD and a missing tag both give EXIF_ERR_NO_SUCH_IFD.
    if (n == nullptr) return EXIF_ERR_NO_SUCH_IFD;
    unlinkNode(ifd, n);
    freeNode(n);
    return 0;
}

IFD_TYPE getIfdType(void *ifdTable) {
    return ifdTable != nullptr ? static_cast<IfdTable *>(ifdTable)->ifdType : IFD_UNKNOWN;
}

uint8_t *getThumbnailDataOnIfdTableArray(void **ifdTableArray, uint32_t *pLength, int *pResult) {
    // Returns a copy of the thumbnail, which the caller releases with free. After the argument
    // checks, *pLength is 0 on every failure, and a missing 1st IFD or thumbnail both give
    // EXIF_ERR_NO_SUCH_IFD.
    int dummy;
    int &res = pResult != nullptr ? *pResult : dummy;
    if (ifdTableArray == nullptr || pLength == nullptr) {
        res = EXIF_ERR_MISSING_ARGUMENT;
        return nullptr;
    }
    *pLength = 0;
    IfdTable *first = findIfd(ifdTableArray, IFD_1ST);
    const uint32_t len = first != nullptr ? thumbnailLength(first) : 0;
    if (len == 0) {
        res = EXIF_ERR_NO_SUCH_IFD;
        return nullptr;
    }
    auto *copy = static_cast<uint8_t *>(malloc(len));
    if (copy == nullptr) {
        res = EXIF_ERR_NO_MEMORY;
        return nullptr;
    }
    memcpy(copy, first->p, len);
    *pLength = len;
    res = 0;
    return copy;
}

int setThumbnailDataOnIfdTableArray(void **ifdTableArray, uint8_t *pData, uint32_t length) {
    // The data is copied. The length tag gets the size and the offset tag a placeholder 0, which
    // the next layout replaces with the real position. The old buffer is freed only after both
    // tags are set.
    if (ifdTableArray == nullptr || pData == nullptr) return EXIF_ERR_MISSING_ARGUMENT;
    if (length == 0) return EXIF_ERR_ZERO_COUNT;
    IfdTable *first = findIfd(ifdTableArray, IFD_1ST);
    if (first == nullptr) return EXIF_ERR_NO_SUCH_IFD;
    auto *copy = static_cast<uint8_t *>(malloc(length));
    if (copy == nullptr) return EXIF_ERR_NO_MEMORY;
    memcpy(copy, pData, length);
    if (setLongTag(first, TAG_JPEG_INTERCHANGE_FORMAT_LENGTH, length, true) < 0 ||
        setLongTag(first, TAG_JPEG_INTERCHANGE_FORMAT, 0, true) < 0) {
        free(copy);
        return EXIF_ERR_NO_MEMORY;
    }
    free(first->p);
    first->p = copy;
    return 0;
}

int init(FILE *fp) {
    // Probes the stream from its start into the shared records and returns 1, 0 or a negative
    // code. A stream that cannot seek gets the no-Exif defaults and EXIF_ERR_NOT_JPEG.
    if (fp == nullptr) return EXIF_ERR_READ;
    FileSource src(fp);
    if (src.seek(0)) {
        g_fileProbe = probeJpeg(src, &g_fileSeg);
    } else {
        g_fileSeg = {0, -1, defaultApp1Header()};
        g_fileProbe = {EXIF_ERR_NOT_JPEG, -1};
    }
    printf("vvvv %d %d\n", g_fileSeg.App1StartOffset, g_fileSeg.JpegDQTOffset);
    return g_fileProbe.code;
}

int updateExifSegmentInJPEGFile(char *inJPEGFileName, const char *outJPGEFileName, int buffSize, void **ifdTableArray) {
    // Builds the new file in three writes: the input up to the splice point, the fresh segment,
    // and the input from the resume point on. The buffer is opened with fmemopen so that init can
    // probe it as a stream. Returns the segment's length field, the layout result when that is 0
    // or negative, or a negative code.
    if (inJPEGFileName == nullptr || outJPGEFileName == nullptr || ifdTableArray == nullptr)
        return EXIF_ERR_MISSING_ARGUMENT;
    if (buffSize <= 0) return EXIF_ERR_READ;
    const int laid = fixLengthAndOffsetInIfdTables(ifdTableArray);
    if (laid <= 0) return laid;
    FilePtr in(fmemopen(inJPEGFileName, size_t(buffSize), "rb"));
    if (!in) return EXIF_ERR_READ;
    const int probed = init(in.get());
    if (probed < 0) return probed;
    const Splice s = spliceOf(g_fileProbe, g_fileSeg);
    // A replaced segment reaching past the buffer would make restLen wrap when converted to
    // size_t.
    if (s.resume > buffSize) return EXIF_ERR_NOT_JPEG;

    // Scratch space for the largest possible segment: 0xFFFF counted bytes plus the marker.
    std::unique_ptr<uint8_t, decltype(&free)> seg(static_cast<uint8_t *>(malloc(kMaxSegmentLength + 2)), &free);
    if (!seg) return EXIF_ERR_NO_MEMORY;
    const int len = writeExifSegment(seg.get(), kMaxSegmentLength + 2, ifdTableArray);
    if (len <= 0) return len;

    FilePtr out(fopen(outJPGEFileName, "wb"));
    if (!out) return EXIF_ERR_READ;
    const auto *inBytes = reinterpret_cast<const uint8_t *>(inJPEGFileName);
    const size_t restLen = size_t(buffSize - s.resume);
    if (fwrite(inBytes, 1, size_t(s.before), out.get()) != size_t(s.before) ||
        fwrite(seg.get(), 1, size_t(len) + 2, out.get()) != size_t(len) + 2 ||
        fwrite(inBytes + s.resume, 1, restLen, out.get()) != restLen || fflush(out.get()) != 0)
        return EXIF_ERR_WRITE;
    return fclose(out.release()) == 0 ? len : EXIF_ERR_WRITE;
}

int removeExifSegmentFromJPEGFile(const char *inJPEGFileName, const char *outJPGEFileName) {
    if (inJPEGFileName == nullptr || outJPGEFileName == nullptr) return EXIF_ERR_MISSING_ARGUMENT;
    FilePtr in(fopen(inJPEGFileName, "rb"));
    if (!in) return EXIF_ERR_READ;
    const int probed = init(in.get());
    if (probed < 0) return probed;
    // Without an Exif segment, the file is copied unchanged.
    if (probed == 1) {
        const Splice s = spliceOf(g_fileProbe, g_fileSeg);
        return copyFileWithout(in.get(), outJPGEFileName, s.before, s.resume);
    }
    return copyFileWithout(in.get(), outJPGEFileName, 0, 0);
}

int removeAdobeMetadataSegmentFromJPEGFile(const char *inJPEGFileName, const char *outJPGEFileName) {
    // Walks the application segments as the probe does and drops the first APP1 carrying the XMP
    // id. If none comes before the first other marker, the file is copied whole.
    if (inJPEGFileName == nullptr || outJPGEFileName == nullptr) return EXIF_ERR_MISSING_ARGUMENT;
    FilePtr in(fopen(inJPEGFileName, "rb"));
    if (!in) return EXIF_ERR_READ;
    FileSource src(in.get());
    uint16_t marker = 0;
    if (!readBe16(src, &marker)) return EXIF_ERR_READ;
    if (marker != kSoi) return EXIF_ERR_NOT_JPEG;
    long dropFrom = 0;
    long dropTo = 0;
    for (;;) {
        const long at = src.tell();
        if (at < 0) return EXIF_ERR_NOT_JPEG;
        if (!readBe16(src, &marker)) return EXIF_ERR_READ;
        if (marker < kApp0 || marker > kApp15) break;
        uint16_t len = 0;
        if (!readBe16(src, &len)) return EXIF_ERR_READ;
        if (len < 2) return EXIF_ERR_NOT_JPEG;
        // The id is compared with its terminating zero included.
        if (marker == kApp1 && len >= 2 + sizeof(kXmpId)) {
            char id[sizeof(kXmpId)];
            if (!src.read(id, sizeof(id))) return EXIF_ERR_READ;
            if (memcmp(id, kXmpId, sizeof(id)) == 0) {
                // The dropped range spans the marker, the length field and the payload.
                dropFrom = at;
                dropTo = at + 2 + len;
                break;
            }
        }
        if (!src.seek(at + 2 + len)) return EXIF_ERR_NOT_JPEG;
    }
    return copyFileWithout(in.get(), outJPGEFileName, dropFrom, dropTo);
}

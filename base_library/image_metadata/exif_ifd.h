// EXIF IFD library: IFD tables and their tags built in memory, the probe of a JPEG's segment layout,
// the offset layout of the IFDs, and the APP1 "Exif" segment with little-endian TIFF data. The still
// writers splice the segment into their pictures themselves; the file variants do it for whole files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum IFD_TYPE {
    IFD_UNKNOWN = 0,
    IFD_0TH = 1,  // primary image
    IFD_1ST = 2,  // thumbnail
    IFD_EXIF = 3,
    IFD_GPS = 4,
    IFD_IO = 5,  // interoperability
};

// TIFF field types; any other type is refused.
enum : uint16_t {
    TYPE_BYTE = 1,
    TYPE_ASCII = 2,
    TYPE_SHORT = 3,
    TYPE_LONG = 4,
    TYPE_RATIONAL = 5,
    TYPE_SBYTE = 6,
    TYPE_UNDEFINED = 7,
    TYPE_SSHORT = 8,
    TYPE_SLONG = 9,
    TYPE_SRATIONAL = 10,
};

// Tags the layout maintains itself.
constexpr uint16_t TAG_JPEG_INTERCHANGE_FORMAT = 513;         // thumbnail offset, 1st IFD
constexpr uint16_t TAG_JPEG_INTERCHANGE_FORMAT_LENGTH = 514;  // thumbnail length, 1st IFD
constexpr uint16_t TAG_EXIF_IFD_POINTER = 34665;              // 0th IFD
constexpr uint16_t TAG_GPS_IFD_POINTER = 34853;               // 0th IFD
constexpr uint16_t TAG_INTEROPERABILITY_IFD_POINTER = 40965;  // Exif IFD

// Result codes. There is no -6.
constexpr int EXIF_ERR_READ = -1;              // stream cannot be opened or read
constexpr int EXIF_ERR_WRITE = -2;             // write failed, or the segment exceeds its 16-bit length
constexpr int EXIF_ERR_NOT_JPEG = -3;          // no start-of-image marker, or a seek failed
constexpr int EXIF_ERR_INVALID_APP1 = -4;      // Exif APP1 segment with an invalid header
constexpr int EXIF_ERR_EXIF_EXISTS = -5;       // the JPEG already has an Exif APP1 segment
constexpr int EXIF_ERR_BAD_TYPE = -7;          // value type outside 1..10
constexpr int EXIF_ERR_ZERO_COUNT = -8;
constexpr int EXIF_ERR_MISSING_ARGUMENT = -9;
constexpr int EXIF_ERR_NO_SUCH_IFD = -10;      // also: no such tag, for the look-ups
constexpr int EXIF_ERR_ALREADY_PRESENT = -11;
constexpr int EXIF_ERR_ADD_TAG = -12;
constexpr int EXIF_ERR_NO_MEMORY = -13;

// One tag as the caller builds it. numData holds one uint32_t per value for BYTE, SHORT, LONG,
// SBYTE, SSHORT, SLONG and two (numerator, denominator) for RATIONAL and SRATIONAL; byteData holds
// the bytes of ASCII (terminator included in count) and UNDEFINED. error is 1 for a tag without values.
struct TagNodeInfo {
    uint16_t tagId;
    uint16_t type;
    uint32_t count;
    uint32_t *numData;
    uint8_t *byteData;
    uint16_t error;
};

// A tag inside an IFD. The list of one IFD is kept in ascending tag order, the order TIFF readers
// require of the written entries.
struct TagNode {
    uint16_t tagId;
    uint16_t type;
    uint32_t count;
    uint32_t *numData;
    uint8_t *byteData;
    uint16_t error;
    TagNode *prev;
    TagNode *next;
};

// offset and length (position and size in the TIFF data) are set by the layout. p holds the
// thumbnail bytes of the 1st IFD (their length is the value of tag 514), NULL elsewhere.
struct IfdTable {
    IFD_TYPE ifdType;
    uint16_t tagCount;
    TagNode *tags;
    uint32_t nextIfdOffset;
    uint16_t offset;
    uint16_t length;
    uint8_t *p;
};

// Fields in host order; the byte order on the wire is set by the writer: marker and length
// big-endian as in every JPEG segment, the TIFF header little-endian.
struct TIFF_HEADER {
    uint16_t byteOrder;     // 0x4949 ("II")
    uint16_t reserved;      // 42
    uint32_t Ifd0thOffset;  // 8
};

#pragma pack(push, 1)
struct APP1_HEADER {
    uint16_t marker;  // 0xFFE1
    uint16_t length;  // segment length without the marker
    char id[6];       // "Exif" and two zero bytes
    TIFF_HEADER tiff;
};
#pragma pack(pop)

struct IFD_TAG {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t offset;  // the value itself when it fits in 4 bytes, else its offset in the TIFF data
};

static_assert(sizeof(TIFF_HEADER) == 8);
static_assert(sizeof(APP1_HEADER) == 18 && offsetof(APP1_HEADER, id) == 4 && offsetof(APP1_HEADER, tiff) == 10);
static_assert(sizeof(IFD_TAG) == 12 && offsetof(IFD_TAG, offset) == 8);

// Result of one probe. App1StartOffset: offset of the Exif APP1 segment, 0 when there is none;
// JpegDQTOffset: offset of the first DQT marker, -1 when not found.
struct jpegImgApp1SegInfo {
    int App1StartOffset;
    int JpegDQTOffset;
    APP1_HEADER App1Header;
};

// Probes the JPEG held in the buffer JPEGFileName (buffSize bytes) and fills *jpegImgApp1Seg; no
// IFDs are parsed and the result is always NULL. *result: 0 without an Exif APP1 segment, -5 with
// one, -1 short read or no buffer, -3 not a JPEG or a bad skip, -4 invalid Exif header, -9 no record.
void **createIfdTableArray(char *JPEGFileName, int buffSize, int *result, jpegImgApp1SegInfo *jpegImgApp1Seg);

// Appends an empty IFD of ifdType and returns the new array; the old array is freed and its tables
// move over. NULL array: a new one. NULL with -11 (type present), -10 (not a valid IFD type) or -13;
// then the old array stays valid.
void **insertIfdTableToIfdTableArray(void **ifdTableArray, IFD_TYPE ifdType, int *pResult);

// A tag record with a zeroed value buffer of count values of its type. NULL with -7 (bad type),
// -8 (count 0) or -13.
TagNodeInfo *createTagInfo(uint16_t tagId, uint16_t type, uint32_t count, int *pResult);

// Inserts a copy of the tag (values copied) into the IFD of that type, at its place in tag order.
// A tag without values is kept marked error and dropped at layout. 0, -9 (NULL argument),
// -7 (bad type), -10 (no such IFD), -11 (tag number present; the first stays), -12 (no memory).
int insertTagNodeToIfdTableArray(void **ifdTableArray, IFD_TYPE ifdType, TagNodeInfo *tagNodeInfo);

// Frees a tag record from createTagInfo or a look-up, with its values. NULL is ignored.
void freeTagInfo(void *tag);

// Lays out the IFDs, probes the input JPEG (buffer of buffSize bytes) and writes into the output
// buffer (also buffSize bytes) the input's bytes before its Exif APP1 segment or, without one, before
// its first DQT marker, then the new APP1 segment; nothing after it. Returns the segment's length
// field (its size without the 2 marker bytes), 0 when there is no 0th IFD, or a negative code
// (-2 also when the output does not fit or the segment would exceed 65535 bytes).
int _updateExifSegmentInJPEGFile(uint8_t *inJPEGFileName, const char *outJPGEFileName, int buffSize, void **ifdTableArray);

// Frees every IFD (tags, values, thumbnail) and the array. NULL is ignored.
void freeIfdTableArray(void **ifdArray);

// Drops tags without values, sizes and places the IFDs (0th at 8, then Exif, interoperability,
// GPS, 1st) and keeps the pointer and thumbnail tags in step, repeating until nothing is added.
// The size of the TIFF data on success, 0 without a 0th IFD, -9, -12, or -2 when the segment would
// not fit its 16-bit length and offset fields.
int fixLengthAndOffsetInIfdTables(void **ifdTableArray);

// Bytes of one IFD: directory, out-of-line values and, for the 1st IFD, the thumbnail. -9 for NULL.
int64_t calcIfdSize(const IfdTable *ifd);

// Writes the APP1 segment of laid-out IFDs into out (outSize bytes). The length field, 0 without a
// 0th IFD, -9, or -2 when it does not fit or the tables changed since the layout.
int writeExifSegment(uint8_t *out, int outSize, void **ifdTableArray);

// Look-ups and removal. getTagInfo/getTagInfoFromIfd return a copy (free with freeTagInfo) or NULL
// with -9 or -10 (no such IFD or tag). The removals return 0, -9 or -10.
TagNodeInfo *getTagInfo(void **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId, int *pResult);
TagNodeInfo *getTagInfoFromIfd(void *ifdTable, uint16_t tagId, int *pResult);
int queryTagNodeIsExist(void **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId);  // 1 or 0
int removeIfdTableFromIfdTableArray(void **ifdTableArray, IFD_TYPE ifdType);
int removeTagNodeFromIfdTableArray(void **ifdTableArray, IFD_TYPE ifdType, uint16_t tagId);
IFD_TYPE getIfdType(void *ifdTable);  // IFD_UNKNOWN for NULL

// Thumbnail of the 1st IFD. The getter returns a malloc'd copy and its length, or NULL with -9 or
// -10. The setter copies the bytes and sets tag 514 to their length and tag 513 (placed by the
// layout), adding them when missing: 0, -8, -9, -10 (no 1st IFD), -13.
uint8_t *getThumbnailDataOnIfdTableArray(void **ifdTableArray, uint32_t *pLength, int *pResult);
int setThumbnailDataOnIfdTableArray(void **ifdTableArray, uint8_t *pData, uint32_t length);

// File variants. They share one probe record in the library: not for concurrent use.
//
// Probes the stream from its start into the shared record and prints "vvvv %d %d\n" with the Exif
// and DQT offsets. 0 (no Exif), 1 (Exif found) or a negative code.
int init(FILE *fp);

// Like _updateExifSegmentInJPEGFile, but writes the file outJPGEFileName and copies the rest of the
// input buffer after the segment, skipping an old Exif segment. The length field or a negative code.
int updateExifSegmentInJPEGFile(char *inJPEGFileName, const char *outJPGEFileName, int buffSize, void **ifdTableArray);

// Copy the JPEG file inJPEGFileName to outJPGEFileName without its Exif APP1 segment, or without its
// first XMP APP1 segment. 0 (also when there was nothing to drop) or a negative code.
int removeExifSegmentFromJPEGFile(const char *inJPEGFileName, const char *outJPGEFileName);
int removeAdobeMetadataSegmentFromJPEGFile(const char *inJPEGFileName, const char *outJPGEFileName);

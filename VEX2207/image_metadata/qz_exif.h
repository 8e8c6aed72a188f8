// Metadata writer: one picture with EXIF, GPS and an XMP packet (IFD0 tag 700), built with the EXIF
// IFD library and written to a file, into a caller's memory buffer, or both. A finished JPEG gets the
// APP1 segment spliced in; raw 16-bit pixels become a one-strip little-endian TIFF.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "image_metadata/exif_ifd.h"
#include "image_metadata/still_image.h"
#include "mcu_manager/peripheral_cache.h"

// Optics and band of the picture's channel. Texts are fixed-width: a text that fills its field has no
// terminator.
struct CAMERA_OPTICAL_INFO {
    uint16_t exposureMode;
    uint16_t focalLength;            // hundredths of a mm
    uint16_t focalLengthIn35mmFilm;  // mm
    uint16_t fNumber;                // f-number x 100
    uint16_t polPara;
    char chanWaveLength[32];
    char chanWaveLengthFWHM[16];
    char chanBandName[16];
    char BandType[8];
};

// One picture to write, filled by the caller and only read here. Texts are fixed-width as above.
struct IMAGE_METADATA {
    char fileName[100];
    char FlightId[32];
    uint32_t captureCount;
    uint32_t imageWidth;
    uint32_t imageHeight;
    uint32_t imageChanId;  // calibration record of the channel
    uint32_t triggerMode;
    float exposureTime;  // s
    float exposureGain;
    float refMax;
    float dlsSpectralIrradiance;
    char dlsRawMeasurement[64];
    uint8_t *imageData;  // JPEG bit stream, or 16-bit little-endian pixels row by row
    uint32_t imageLength;
    uint8_t picUseRtk;  // 1: position from the RTK record when it has been updated
    CAMERA_OPTICAL_INFO camera_optical_info;
    CAMERA_TIFF_INFO *tiffInfo;
    uint8_t *savePool;  // at least imageLength + 10240 bytes for IMAGE_SAVE_MEMORY
};

// imageSaveType bits.
constexpr uint32_t IMAGE_SAVE_JPEG = 0x01;         // imageData is a JPEG bit stream
constexpr uint32_t IMAGE_SAVE_TIFF = 0x02;         // imageData is raw 16-bit pixels, one strip
constexpr uint32_t IMAGE_SAVE_FILE = 0x04;         // write fileName (replacing a file of that name)
constexpr uint32_t IMAGE_SAVE_MEMORY = 0x08;       // write into savePool
constexpr uint32_t IMAGE_SAVE_DESCRIPTION = 0x10;  // ImageDescription with refMax (JPEG layout)

// Results of saveImageWithMetadata besides 0 and the byte count.
constexpr int QZ_EXIF_ERR_NO_BUFFER = -1;
constexpr int QZ_EXIF_ERR_HAS_EXIF = -2;  // the JPEG already carries an Exif APP1 segment
constexpr int QZ_EXIF_ERR_IFD0 = -3;
constexpr int QZ_EXIF_ERR_EXIF_IFD = -4;
constexpr int QZ_EXIF_ERR_GPS_IFD = -5;
constexpr int QZ_EXIF_ERR_NO_SEGMENT = -6;
constexpr int QZ_EXIF_ERR_WRITE = -7;      // the file or the memory buffer could not be opened or written
constexpr int QZ_EXIF_ERR_BAD_INPUT = -8;  // no record or snapshot, no pixels, not one layout, or a
                                           // JPEG without a quantisation table among its first 10240 bytes

// Namespaces of the XMP packet. Stored pictures carry these URIs: they never change.
constexpr char XMP_NS_RDF[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr char XMP_NS_CORVANE[] = "http://ns.corvane.com/xmp/corvane/1.0/";
constexpr char XMP_NS_CAMERA[] = "http://ns.corvane.com/xmp/camera/1.0/";
constexpr char XMP_NS_DLS[] = "http://ns.corvane.com/xmp/dls/1.0/";

// Identifier of XMP APP1 segments, which heads the XMP buffer.
inline constexpr char xmpJpegProfile[] = "http://ns.adobe.com/xap/1.0/";

// Serialises picture writes on the storage medium.
extern pthread_mutex_t writeStorageLock;
void writeStorageLockInit();  // the lock is statically initialised; this only re-initialises it
void lockStorageMutex();
void unlockStorageMutex();

// Writes one picture (data) in the layout and to the targets of imageSaveType. The bytes written into
// savePool when the record has one, else 0; or a QZ_EXIF_ERR_ code. Nothing is written on a failure
// before the first write; a partial file is not removed. Prints one "@savePic" line on every path.
int saveImageWithMetadata(IMAGE_METADATA *data, uint32_t imageSaveType);

// Adds one tag to the IFD of ifdType: count 32-bit words for BYTE, SHORT and LONG, count pairs for
// RATIONAL and SRATIONAL (from values); for ASCII up to count - 1 characters of text, terminated; for
// UNDEFINED count bytes of text. 0, -1 when the tag cannot be created (logged), or the insertion's code.
int QZ_EXIF_addIFDNode(void **ifdArray, IFD_TYPE ifdType, uint16_t tag, uint16_t type, uint32_t count,
                       const uint32_t *values, const char *text);
int QZ_EXIF_addIFD0thNode(void **ifdArray, uint16_t tag, uint16_t type, uint32_t count,
                          const uint32_t *values, const char *text);
int QZ_EXIF_addIFDexifNode(void **ifdArray, uint16_t tag, uint16_t type, uint32_t count,
                           const uint32_t *values, const char *text);
int QZ_EXIF_addIFDgpsNode(void **ifdArray, uint16_t tag, uint16_t type, uint32_t count,
                          const uint32_t *values, const char *text);

// Add the tags of one table to the array: the IFD0 head of the JPEG or the TIFF layout, the IFD0 tail
// (pointers and black level), the Exif IFD and the GPS IFD. The IFDs must exist and the record must
// carry its snapshot. 0, or the number of tags that could not be added.
int QZ_EXIF_loadJPGHdrTags(void **ifdArray, const IMAGE_METADATA *data, uint32_t imageSaveType);
int QZ_EXIF_loadTIFFHdrTags(void **ifdArray, const IMAGE_METADATA *data, uint32_t imageSaveType);
int QZ_EXIF_loadIFD0thTable(void **ifdArray, const IMAGE_METADATA *data, uint32_t imageSaveType);
int QZ_EXIF_loadEXIFTable(void **ifdArray, const IMAGE_METADATA *data, uint32_t imageSaveType);
int QZ_EXIF_loadGPSTable(void **ifdArray, const IMAGE_METADATA *data, uint32_t imageSaveType);

// Size of the XMP buffer: APP1 marker, length, identifier, packet text, two zero bytes.
constexpr uint32_t QZ_EXIF_XMP_BUFFER_SIZE = 6000;
// Offset of the packet text in the XMP buffer.
constexpr uint32_t QZ_EXIF_XMP_PACKET_OFFSET = 4 + sizeof(xmpJpegProfile);

// Builds the XMP buffer of the record: *xmpBuf (QZ_EXIF_XMP_BUFFER_SIZE bytes, free() it) and
// *packetLength, the packet text's length. 0; or -1, with *xmpBuf NULL, for an incomplete record, or
// (logged) when the packet would not fit or there is no memory.
int QZ_EXIF_loadXMP(const IMAGE_METADATA *data, uint8_t **xmpBuf, uint32_t *packetLength);
inline int QZ_EXIF_loadXMPTable(const IMAGE_METADATA *data, uint8_t **xmpBuf, uint32_t *packetLength) {
    return QZ_EXIF_loadXMP(data, xmpBuf, packetLength);
}

// The length field D of the spliced APP1 segment for the library's length field L: a multiple of four
// that leaves 3 to 6 bytes after the library's content, where FF D9 and zero bytes go.
constexpr uint32_t QZ_EXIF_paddedSegmentLength(uint32_t L) {
    return stillPaddedSegmentLength(L);
}

// Still image writer: one band picture (16-bit raw pixels as a one-strip TIFF, or a finished JPEG)
// with its IFD0, EXIF and GPS directories and the XMP packet that photogrammetry software reads as a
// camera rig, written to a file on the medium and/or into a memory buffer; and the storage write lock
// that orders picture writes with the image transmission's reads.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>

#include "StatusMonitor/status_monitor.h"
#include "image_metadata/exif_ifd.h"
#include "image_metadata/still_image.h"

// Exposure written into the XMP.
struct PictureShootInfo {
    double integralTime;  // s
    double integralGain;
};

// One band picture to write, filled by the saver and only read here.
struct m_picData {
    char fileName[100];  // full path; printed in the result line
    uint8_t *data;       // TIFF: 16-bit little-endian pixels row by row; JPEG: the whole bit stream
    uint32_t length;     // bytes at data
    uint32_t num;        // not read here
    uint32_t iCaptureCount;
    uint32_t picW;
    uint32_t picH;
    uint32_t iPhotoCaptureId;  // sensor 0-5: calibration record and DLS irradiance
    uint32_t iTriggerMode;     // MODE_TYPE value
    double integralTime;       // s, EXIF ExposureTime
    double integralGain;       // EXIF ISOSpeed
    PictureShootInfo PictureShootArg;
    const char *chBandName;
    uint16_t iWaveLength;  // nm, 0 for the colour camera
    uint16_t iWaveLengthFWHM;
    uint16_t iChannelNum;  // not read here
    uint8_t picUseRtk;     // 1: position from the RTK record, 0: from the DLS GPS
    uint8_t vendorInfo;    // 0 Corvane, 1 OSTREL, other: no brand
    float focalLength;     // hundredths of a mm
    uint32_t focalLengthIn35mmFormat;  // mm
    float fNumber;                     // f-number x 100
    float refMax;                      // maximum reflectance, with IMG_SAVE_DESCRIPTION
    uint8_t *savePool;                 // receives the picture with IMG_SAVE_MEMORY
    CameraTiffInfo *tiff;              // the shutter's snapshot
    const char *flightId;
};

// imgSaveType bits. The savers pass 6 (TIFF to file), 5 (JPEG to file) and 21 (JPEG to file with
// ImageDescription).
constexpr uint32_t IMG_SAVE_JPEG = 0x01;         // data is a JPEG bit stream
constexpr uint32_t IMG_SAVE_TIFF = 0x02;         // data is 16-bit raw pixels, one strip
constexpr uint32_t IMG_SAVE_FILE = 0x04;         // write fileName
constexpr uint32_t IMG_SAVE_MEMORY = 0x08;       // write into savePool
constexpr uint32_t IMG_SAVE_DESCRIPTION = 0x10;  // ImageDescription with refMax (JPEG layout)

// Capacity of savePool by layout: the transmission's pool blocks.
constexpr uint32_t QZ_EXIF_JPEG_POOL_SIZE = 20971520;
constexpr uint32_t QZ_EXIF_TIFF_POOL_SIZE = 6297600;
// The buffer the XMP packet is composed in; the packet and its padding must fit it.
constexpr uint32_t QZ_EXIF_XMP_BUFFER_SIZE = 6000;

// Namespaces of the XMP packet. Stored pictures carry these URIs: they never change. The camera
// namespace is the published rig namespace photogrammetry tools read, the same for both brands.
constexpr char QZ_XMP_NS_RDF[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr char QZ_XMP_NS_CAMERA[] = "http://pix4d.com/camera/1.0/";

// What each brand (vendorInfo 0 and 1) writes: Make, the prefix of its own XMP block, and the URIs of
// its own block and of its DLS block.
struct QzExifBrand {
    const char *make;
    const char *prefix;
    const char *uri;
    const char *dlsUri;
};
inline constexpr QzExifBrand qzExifBrands[2] = {
    {"Corvane", "Corvane", "http://ns.corvane.com/tk820/1.0/", "http://ns.corvane.com/tk820/dls/1.0/"},
    {"OSTREL", "OSTREL", "http://ns.ostrel.com/tk820/1.0/", "http://ns.ostrel.com/tk820/dls/1.0/"},
};

// DLS irradiance channel by wavelength / 10. A wavelength of 1000 nm or more has no entry: it takes
// channel 0 as 0 nm does, and the table is never read past its end.
extern const std::array<uint8_t, 100> SPECTRUM_MAP;

// The storage write lock: held from the opening of a picture file until after its fsync, and by the
// transmission while it reads a file, so a reader never sees a file half written.
extern pthread_mutex_t WriteSdLock;
void WriteSdLockInit();  // default attributes; called once at start-up
void lockStorageMutex();
void unlockStorageMutex();

// Builds and writes one picture in the layout and to the targets of imgSaveType. The number of bytes
// written into savePool with IMG_SAVE_MEMORY, else 0; 0 on every failure (NULL record or snapshot,
// not exactly one layout, a JPEG that already carries Exif or is not a JPEG, a memory result larger
// than its pool block). An existing file of the same name is replaced. Prints
// "@savePic: %s ret:%d %d %lld" on every path.
int QZ_EXIF_rawPicFillExifNSave(m_picData *picData, uint32_t imgSaveType);

// Adds one tag to the IFD ifdType. The value by type: BYTE, SHORT and LONG count words of numData;
// ASCII the terminated string (at most count - 1 bytes of it); RATIONAL and SRATIONAL count pairs of
// words (numerator, denominator); UNDEFINED count bytes at numData; other types none. 0; -1 when the
// tag cannot be created ("createTagInfo: ret=%d" on standard output); the library's negative result
// when the insertion fails.
int QZ_EXIF_addIFDNode(void **ifdArray, IFD_TYPE ifdType, uint16_t tagId, uint16_t type, uint32_t count,
                       uint32_t *numData, char *string);

// The XMP packet text of the picture (no padding) into out: its length, or -1 when it does not fit
// cap bytes (the picture is then written without tag 700).
int QZ_EXIF_composeXmp(const m_picData *picData, uint32_t imgSaveType, char *out, size_t cap);

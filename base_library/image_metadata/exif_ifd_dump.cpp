// Text dumps of IFD tables: one heading per IFD, one line per tag with its name, type, count and
// values, printed or collected into a growing string.
#include "image_metadata/exif_ifd_dump.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A tag number and the name printed for it. Look-ups scan a table from its start and take the
// first match, so the order of entries does not matter unless a number appears twice.
struct TagName {
    uint16_t id;
    const char *name;
};

// Tags of the 0th, 1st and Exif directories.
constexpr TagName kImageTags[] = {
    {0x00FE, "NewSubfileType"},
    {0x0100, "ImageWidth"},
    {0x0101, "ImageLength"},
    {0x0102, "BitsPerSample"},
    {0x0103, "Compression"},
    {0x0106, "PhotometricInterpretation"},
    {0x010E, "ImageDescription"},
    {0x010F, "Make"},
    {0x0110, "Model"},
    {0x0111, "StripOffsets"},
    {0x0112, "Orientation"},
    {0x0115, "SamplesPerPixel"},
    {0x0116, "RowsPerStrip"},
    {0x0117, "StripByteCounts"},
    {0x011A, "XResolution"},
    {0x011B, "YResolution"},
    {0x011C, "PlanarConfiguration"},
    {0x0128, "ResolutionUnit"},
    {0x012D, "TransferFunction"},
    {0x0131, "Software"},
    {0x0132, "DateTime"},
    {0x013B, "Artist"},
    {0x013E, "WhitePoint"},
    {0x013F, "PrimaryChromaticities"},
    {0x0201, "JPEGInterchangeFormat"},
    {0x0202, "JPEGInterchangeFormatLength"},
    {0x0211, "YCbCrCoefficients"},
    {0x0212, "YCbCrSubSampling"},
    {0x0213, "YCbCrPositioning"},
    {0x0214, "ReferenceBlackWhite"},
    {0x02BC, "XMLPacket"},
    {0x8298, "Copyright"},
    {0x829A, "ExposureTime"},
    {0x829D, "FNumber"},
    {0x8769, "ExifIFDPointer"},
    {0x8822, "ExposureProgram"},
    {0x8824, "SpectralSensitivity"},
    {0x8825, "GPSInfoIFDPointer"},
    {0x8827, "PhotographicSensitivity"},
    {0x8828, "OECF"},
    {0x8830, "SensitivityType"},
    {0x8831, "StandardOutputSensitivity"},
    {0x8832, "RecommendedExposureIndex"},
    {0x8833, "ISOSpeed"},
    {0x8834, "ISOSpeedLatitudeyyy"},
    {0x8835, "ISOSpeedLatitudezzz"},
    {0x9000, "ExifVersion"},
    {0x9003, "DateTimeOriginal"},
    {0x9004, "DateTimeDigitized"},
    {0x9010, "OffsetTime"},
    {0x9011, "OffsetTimeOriginal"},
    {0x9012, "OffsetTimeDigitized"},
    {0x9101, "ComponentsConfiguration"},
    {0x9102, "CompressedBitsPerPixel"},
    {0x9201, "ShutterSpeedValue"},
    {0x9202, "ApertureValue"},
    {0x9203, "BrightnessValue"},
    {0x9204, "ExposureBiasValue"},
    {0x9205, "MaxApertureValue"},
    {0x9206, "SubjectDistance"},
    {0x9207, "MeteringMode"},
    {0x9208, "LightSource"},
    {0x9209, "Flash"},
    {0x920A, "FocalLength"},
    {0x9214, "SubjectArea"},
    {0x927C, "MakerNote"},
    {0x9286, "UserComment"},
    {0x9290, "SubSecTime"},
    {0x9291, "SubSecTimeOriginal"},
    {0x9292, "SubSecTimeDigitized"},
    {0x9C9B, "XPTitle"},
    {0x9C9C, "XPComment"},
    {0x9C9D, "XPAuthor"},
    {0x9C9E, "XPKeywords"},
    {0x9C9F, "XPSubject"},
    {0xA000, "FlashpixVersion"},
    {0xA001, "ColorSpace"},
    {0xA002, "PixelXDimension"},
    {0xA003, "PixelYDimension"},
    {0xA004, "RelatedSoundFile"},
    {0xA005, "InteroperabilityIFDPointer"},
    {0xA20B, "FlashEnergy"},
    {0xA20C, "SpatialFrequencyResponse"},
    {0xA20E, "FocalPlaneXResolution"},
    {0xA20F, "FocalPlaneYResolution"},
    {0xA210, "FocalPlaneResolutionUnit"},
    {0xA214, "SubjectLocation"},
    {0xA215, "ExposureIndex"},
    {0xA217, "SensingMethod"},
    {0xA300, "FileSource"},
    {0xA301, "SceneType"},
    {0xA302, "CFAPattern"},
    {0xA401, "CustomRendered"},
    {0xA402, "ExposureMode"},
    {0xA403, "WhiteBalance"},
    {0xA404, "DigitalZoomRatio"},
    {0xA405, "FocalLengthIn35mmFilm"},
    {0xA406, "SceneCaptureType"},
    {0xA407, "GainControl"},
    {0xA408, "Contrast"},
    {0xA409, "Saturation"},
    {0xA40A, "Sharpness"},
    {0xA40B, "DeviceSettingDescription"},
    {0xA40C, "SubjectDistanceRange"},
    {0xA420, "ImageUniqueID"},
    {0xA430, "CameraOwnerName"},
    {0xA431, "BodySerialNumber"},
    {0xA432, "LensSpecification"},
    {0xA433, "LensMake"},
    {0xA434, "LensModel"},
    {0xA435, "LensSerialNumber"},
    {0xA500, "Gamma"},
    {0xC619, "BlackLevelRepeatDim"},
    {0xC61A, "BlackLevel"},
};

// GPS tags are numbered from 0 inside their own directory and reuse numbers of image tags, so they
// need a separate table; getTagName picks the table by IFD type.
constexpr TagName kGpsTags[] = {
    {0x00, "GPSVersionID"},       {0x01, "GPSLatitudeRef"},       {0x02, "GPSLatitude"},
    {0x03, "GPSLongitudeRef"},    {0x04, "GPSLongitude"},         {0x05, "GPSAltitudeRef"},
    {0x06, "GPSAltitude"},        {0x07, "GPSTimeStamp"},         {0x08, "GPSSatellites"},
    {0x09, "GPSStatus"},          {0x0A, "GPSMeasureMode"},       {0x0B, "GPSDOP"},
    {0x0C, "GPSSpeedRef"},        {0x0D, "GPSSpeed"},             {0x0E, "GPSTrackRef"},
    {0x0F, "GPSTrack"},           {0x10, "GPSImgDirectionRef"},   {0x11, "GPSImgDirection"},
    {0x12, "GPSMapDatum"},        {0x13, "GPSDestLatitudeRef"},   {0x14, "GPSDestLatitude"},
    {0x15, "GPSDestLongitudeRef"}, {0x16, "GPSDestLongitude"},    {0x17, "GPSDestBearingRef"},
    {0x18, "GPSDestBearing"},     {0x19, "GPSDestDistanceRef"},   {0x1A, "GPSDestDistance"},
    {0x1B, "GPSProcessingMethod"}, {0x1C, "GPSAreaInformation"},  {0x1D, "GPSDateStamp"},
    {0x1E, "GPSDifferential"},    {0x1F, "GPSHPositioningError"},
};

// Interoperability tags also reuse low numbers (1 and 2), so they too are looked up only for an
// IFD_IO directory.
constexpr TagName kInteropTags[] = {
    {0x0001, "InteroperabilityIndex"},
    {0x0002, "InteroperabilityVersion"},
    {0x1000, "RelatedImageFileFormat"},
    {0x1001, "RelatedImageWidth"},
    {0x1002, "RelatedImageLength"},
};

// N is deduced from the array, so the tables need no end marker. Returns nullptr when the number
// is absent, and getTagName turns that into "Unknown".
template <size_t N>
const char *lookUp(const TagName (&table)[N], uint16_t id) {
    for (const TagName &t : table)
        if (t.id == id) return t.name;
    return nullptr;
}

// Heading text for a dump; IFD_UNKNOWN and any value outside 1..5 print as "Unknown".
const char *ifdName(IFD_TYPE type) {
    switch (type) {
    case IFD_0TH: return "0th";
    case IFD_1ST: return "1st";
    case IFD_EXIF: return "Exif";
    case IFD_GPS: return "GPS";
    case IFD_IO: return "Interoperability";
    default: return "Unknown";
    }
}

// Read by appendValues and dumpText for every dump and changed only through setVerbose, so the
// setting applies to the whole library.
int g_verbose = 0;
// In brief mode at most this many values are shown per tag; for ASCII, at most this many
// characters.
constexpr uint32_t kBriefValues = 8;

void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 128-byte stack buffer. vsnprintf returns the length the text would have had, so
// the min caps the append at the 127 bytes actually written; longer output is cut off. A negative
// result (format error) or empty output appends nothing.
void appendf(std::string &s, const char *fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n > 0) s.append(buf, std::min(size_t(n), sizeof(buf) - 1));
}

// Values are rendered according to the tag's type. A tag marked error has no value buffers and
// prints "(no value)".
void appendValues(std::string &s, const TagNode *n) {
    if (n->error != 0) {
        s += "(no value)";
        return;
    }
    // Example: a tag with count 20 in brief mode shows 8 values and then " ...". In verbose mode
    // shown equals count.
    const uint32_t shown = g_verbose != 0 ? n->count : std::min(n->count, kBriefValues);
    // ASCII prints as one quoted string and stops early at a NUL, so the terminator counted in
    // count is never shown. Bytes outside 0x20..0x7E print as \xNN escapes.
    if (n->type == TYPE_ASCII && n->byteData != nullptr) {
        s += '"';
        for (uint32_t i = 0; i < shown && n->byteData[i] != 0; ++i) {
            const uint8_t c = n->byteData[i];
            if (c >= 0x20 && c < 0x7F)
                s += char(c);
            else
                appendf(s, "\\x%02x", c);
        }
        s += '"';
    } else {
        for (uint32_t i = 0; i < shown; ++i) {
            if (i > 0) s += ' ';
            // numData holds one uint32_t per value, which is narrowed to the type's width for
            // printing: an SSHORT stored as 0xFFFF prints -1, and a BYTE prints only its low 8
            // bits. Rationals take two words per value, at 2*i and 2*i+1. UNDEFINED reads byteData
            // and prints 00 when there is none.
            switch (n->type) {
            case TYPE_UNDEFINED: appendf(s, "%02X", n->byteData != nullptr ? n->byteData[i] : 0); break;
            case TYPE_BYTE: appendf(s, "%u", n->numData[i] & 0xFFu); break;
            case TYPE_SBYTE: appendf(s, "%d", int(int8_t(n->numData[i]))); break;
            case TYPE_SHORT: appendf(s, "%u", n->numData[i] & 0xFFFFu); break;
            case TYPE_SSHORT: appendf(s, "%d", int(int16_t(n->numData[i]))); break;
            case TYPE_LONG: appendf(s, "%u", n->numData[i]); break;
            case TYPE_SLONG: appendf(s, "%d", int32_t(n->numData[i])); break;
            case TYPE_RATIONAL: appendf(s, "%u/%u", n->numData[2 * i], n->numData[2 * i + 1]); break;
            case TYPE_SRATIONAL:
                appendf(s, "%d/%d", int32_t(n->numData[2 * i]), int32_t(n->numData[2 * i + 1]));
                break;
            default: break;
            }
        }
    }
    // Marks a cut-off list. Shown can only be smaller than count in brief mode.
    if (shown < n->count) s += " ...";
}

// The heading "\n{0th IFD}" comes first, followed in verbose mode by the layout fields, which are
// only meaningful after fixLengthAndOffsetInIfdTables. Then the tag list is walked in its stored
// order, which is ascending tag number.
std::string dumpText(const IfdTable *ifd) {
    std::string s;
    appendf(s, "\n{%s IFD}", ifdName(ifd->ifdType));
    if (g_verbose != 0)
        appendf(s, " tags=%u offset=%u length=%u nextIfdOffset=%u", ifd->tagCount, ifd->offset, ifd->length,
                ifd->nextIfdOffset);
    s += '\n';
    for (const TagNode *n = ifd->tags; n != nullptr; n = n->next) {
        // The name is padded to 28 columns so the type and count fields line up for the usual
        // names.
        appendf(s, "  0x%04X %-28s type=%u count=%u value=", n->tagId, getTagName(ifd->ifdType, n->tagId), n->type,
                n->count);
        appendValues(s, n);
        s += '\n';
    }
    return s;
}

}  // namespace

// Tables are chosen by directory: GPS and interoperability have their own, and every other type
// (0th, 1st, Exif, unknown) uses kImageTags. The result is never NULL and points to static text.
const char *getTagName(int ifdType, uint16_t tagId) {
    const char *name = nullptr;
    if (ifdType == IFD_GPS)
        name = lookUp(kGpsTags, tagId);
    else if (ifdType == IFD_IO)
        name = lookUp(kInteropTags, tagId);
    else
        name = lookUp(kImageTags, tagId);
    return name != nullptr ? name : "Unknown";
}

void setVerbose(int verbose) { g_verbose = verbose; }

// The text is built before *pp is touched, so a failed build leaves the caller's string as it was.
// *pp must be NULL or a NUL-terminated malloc'd string. When realloc fails it returns NULL and the
// old block is still valid in *pp. Example: *pp is "ab" and the text is 10 bytes: the block grows
// to 13 and the text plus its terminator is copied from offset 2.
char *getIfdTableDump(void *pIfd, char **pp) {
    if (pIfd == nullptr || pp == nullptr) return nullptr;
    // std::string may throw bad_alloc; catching it keeps exceptions from leaving this
    // plain-pointer interface.
    try {
        const std::string text = dumpText(static_cast<const IfdTable *>(pIfd));
        const size_t old = *pp != nullptr ? strlen(*pp) : 0;
        auto *grown = static_cast<char *>(realloc(*pp, old + text.size() + 1));
        if (grown == nullptr) return nullptr;
        memcpy(grown + old, text.c_str(), text.size() + 1);
        *pp = grown;
        return grown;
    } catch (...) {
        return nullptr;
    }
}

// A dump that throws while it is being built prints nothing at all.
void dumpIfdTable(void *pIfd) {
    if (pIfd == nullptr) return;
    try {
        fputs(dumpText(static_cast<const IfdTable *>(pIfd)).c_str(), stdout);
    } catch (...) {
    }
}

// The array ends at its first NULL entry, and tables are printed in array order.
void dumpIfdTableArray(void **ifdArray) {
    if (ifdArray == nullptr) return;
    for (void **p = ifdArray; *p != nullptr; ++p) dumpIfdTable(*p);
}

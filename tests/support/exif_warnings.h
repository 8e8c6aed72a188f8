// exiftool -validate's warnings on the camera's band pictures (TK820), each caused by the camera's tag
// tables, which stored pictures and the tools reading them rely on: not to be "fixed". A test that
// validates a picture expects exactly these, so a new warning fails it.
#pragma once

#include <string>
#include <vector>

namespace zeltest {

// GPSVersionID is 1.0.0.0 on purpose.
inline const std::vector<std::string> kGpsVersionWarnings = [] {
    std::vector<std::string> w;
    for (const char *tag : {"0x0006 GPSAltitude", "0x0005 GPSAltitudeRef", "0x000b GPSDOP", "0x0002 GPSLatitude",
                            "0x0001 GPSLatitudeRef", "0x0004 GPSLongitude", "0x0003 GPSLongitudeRef",
                            "0x000d GPSSpeed", "0x000c GPSSpeedRef"})
        w.push_back(std::string("GPS tag ") + tag + " requires GPSVersionID 2.0.0.0 or higher");
    return w;
}();
inline const std::vector<std::string> kBothWarnings = {
    "Non-standard format (undef) for IFD0 0x02bc ApplicationNotes",  // tag 700 is UNDEFINED
    "Non-standard format (int16u) for ExifIFD 0x8833 ISOSpeed",      // ISOSpeed is a SHORT
};
inline const std::vector<std::string> kTiffWarnings = {
    "Missing required TIFF ExifIFD tag 0xa000 FlashpixVersion",
    "Missing required TIFF ExifIFD tag 0xa001 ColorSpace",
    "Missing required TIFF IFD0 tag 0x011a XResolution",
    "Missing required TIFF IFD0 tag 0x011b YResolution",
    "Missing required TIFF GPS tag 0x001b GPSProcessingMethod",  // not in the GPS table
};
inline const std::vector<std::string> kJpegWarnings = {
    "[minor] Non-standard XMP at JPEG-APP1-IFD0-XMP",  // the packet is tag 700, not an XMP segment
    "Missing required JPEG ExifIFD tag 0x9101 ComponentsConfiguration",
    "Missing required JPEG ExifIFD tag 0xa000 FlashpixVersion",
    "Missing required JPEG ExifIFD tag 0xa001 ColorSpace",
    "Missing required JPEG ExifIFD tag 0xa002 ExifImageWidth",
    "Missing required JPEG ExifIFD tag 0xa003 ExifImageHeight",
    "[minor] IFD0 tag 0x0100 ImageWidth is not allowed in JPEG",
    "[minor] IFD0 tag 0x0101 ImageHeight is not allowed in JPEG",
    "[minor] Missing required JPEG IFD0 tag 0x0213 YCbCrPositioning",
};

}  // namespace zeltest

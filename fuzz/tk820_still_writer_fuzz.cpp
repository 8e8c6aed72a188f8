// Fuzzes the multispectral camera's still image writer with arbitrary record values, texts and JPEG
// bytes, as the databases, the INI file and the DLS may hand them in, writing the memory result
// (bit 0x08). Input layout: byte 0 chooses the layout (bit 0 JPEG, bit 1 ImageDescription), byte 1 the
// brand, byte 2 the position source, bytes 3 and 4 the raw band's width and height (1-64); then the
// raw bytes of the snapshot's records, one calibration record, the product record and the picture's
// numbers (zeros where the input ends); then the band name and the flight id, each after a length
// byte; the rest is the JPEG stream or the raw pixels. The pool and the input sit in heap blocks of
// exactly their sizes, so a write or read past them is caught. The result must be 0, or a TIFF or
// JPEG of the layout: the strip or the input's tail where the layout puts it, the directories within
// the result, and an XMP packet of printable ASCII.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Exif/qz_exif.h"
#include "fuzz_check.h"

using zelfuzz::check;

namespace {

// The picture's numeric fields, as raw bytes of the input.
struct Numbers {
    uint32_t iCaptureCount, iPhotoCaptureId, iTriggerMode;
    double integralTime, integralGain;
    PictureShootInfo shoot;
    uint16_t iWaveLength, iWaveLengthFWHM;
    float focalLength;
    uint32_t focalLengthIn35mmFormat;
    float fNumber, refMax;
};

// Takes n bytes (zeros past the end).
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    void take(void *out, size_t n) {
        memset(out, 0, n);
        const size_t k = n < left_ ? n : left_;
        memcpy(out, p_, k);
        p_ += k;
        left_ -= k;
    }
    uint8_t byte() {
        uint8_t b;
        take(&b, 1);
        return b;
    }
    std::string text() {
        std::string s(byte(), '\0');
        take(s.data(), s.size());
        return s.substr(0, strnlen(s.c_str(), s.size()));
    }
    std::vector<uint8_t> rest() { return std::vector<uint8_t>(p_, p_ + left_); }

private:
    const uint8_t *p_;
    size_t left_;
};

uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// The TIFF data of tiffSize bytes: its IFD0 lies within them; tag 700, when there, is printable text
// (and line feeds) up to its padding. Returns StripOffsets, 0 when absent.
uint32_t checkTiff(const uint8_t *tiff, size_t tiffSize) {
    check(tiffSize >= 8 && memcmp(tiff, "II*\0", 4) == 0, "TIFF header");
    const uint32_t ifd0 = le32(tiff + 4);
    check(ifd0 + 2 <= tiffSize, "IFD0 within the TIFF data");
    const uint16_t n = le16(tiff + ifd0);
    check(ifd0 + 2 + 12 * size_t(n) + 4 <= tiffSize, "IFD0 entries within the TIFF data");
    uint32_t strip = 0;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t *e = tiff + ifd0 + 2 + 12 * i;
        if (le16(e) == 273) strip = le32(e + 8);
        if (le16(e) == 700) {
            const uint32_t count = le32(e + 4), at = le32(e + 8);
            check(at + size_t(count) <= tiffSize, "XMP packet within the TIFF data");
            size_t len = 0;
            while (len < count && tiff[at + len] != 0) ++len;
            check(count - len >= 1 && count - len <= 4, "packet padded by 1 to 4 bytes");
            for (size_t k = 0; k < len; ++k)
                check(tiff[at + k] == '\n' || (tiff[at + k] >= 0x20 && tiff[at + k] < 0x7F), "packet printable");
        }
    }
    return strip;
}

std::vector<uint8_t> jpegPool(QZ_EXIF_JPEG_POOL_SIZE), tiffPool(QZ_EXIF_TIFF_POOL_SIZE);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelfuzz::quietScratchRoot();
    // The writer reads the media platform's clock for its timing line.
    zelfuzz::steppedMediaPlatform();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in(data, size);
    const uint8_t mode = in.byte();
    const bool jpeg = mode & 1;

    m_picData pic{};
    pic.vendorInfo = in.byte() % 4;
    pic.picUseRtk = in.byte() & 1;
    const uint32_t w = 1 + in.byte() % 64, h = 1 + in.byte() % 64;

    CameraTiffInfo info{};
    in.take(&info.tiff_comcu, sizeof info.tiff_comcu);
    in.take(&info.tiff_dls, sizeof info.tiff_dls);
    in.take(&info.rtk_info, sizeof info.rtk_info);
    uint8_t update;  // a bool holds 0 or 1
    memcpy(&update, &info.rtk_info.rtk_info_update, 1);
    info.rtk_info.rtk_info_update = update & 1;
    in.take(&info.localTime, sizeof info.localTime);
    CAMERA_PRODUCT_INFO product;
    in.take(&product, sizeof product);
    Numbers num;
    in.take(&num, sizeof num);
    // Only the band's record is read; the others stay zero.
    CAMERA_CALIBRATION_PARA cal[CAMERA_CALIBRATION_RECORDS]{};
    in.take(&cal[num.iPhotoCaptureId % CAMERA_CALIBRATION_RECORDS], sizeof cal[0]);
    num.iPhotoCaptureId %= 8;  // now and then past the six records
    info.camera_product_info = &product;
    info.pstCameraCalibrationParaDeliver = cal;
    const std::string bandName = in.text(), flightId = in.text();

    std::vector<uint8_t> image = in.rest();
    if (!jpeg) image.resize(size_t(w) * h * 2);
    if (image.empty()) return 0;

    pic.data = image.data();
    pic.length = uint32_t(image.size());
    pic.picW = w;
    pic.picH = h;
    pic.iCaptureCount = num.iCaptureCount;
    pic.iPhotoCaptureId = num.iPhotoCaptureId;
    pic.iTriggerMode = num.iTriggerMode;
    pic.integralTime = num.integralTime;
    pic.integralGain = num.integralGain;
    pic.PictureShootArg = num.shoot;
    pic.chBandName = bandName.c_str();
    pic.iWaveLength = num.iWaveLength;
    pic.iWaveLengthFWHM = num.iWaveLengthFWHM;
    pic.focalLength = num.focalLength;
    pic.focalLengthIn35mmFormat = num.focalLengthIn35mmFormat;
    pic.fNumber = num.fNumber;
    pic.refMax = num.refMax;
    pic.tiff = &info;
    pic.flightId = flightId.c_str();
    std::vector<uint8_t> &pool = jpeg ? jpegPool : tiffPool;
    pic.savePool = pool.data();

    const uint32_t type = (jpeg ? IMG_SAVE_JPEG : IMG_SAVE_TIFF) | IMG_SAVE_MEMORY | ((mode & 2) ? IMG_SAVE_DESCRIPTION : 0);
    const int ret = QZ_EXIF_rawPicFillExifNSave(&pic, type);
    check(ret >= 0 && size_t(ret) <= pool.size(), "result within the pool");
    if (ret == 0) return 0;
    const uint8_t *out = pool.data();
    if (jpeg) {
        check(ret >= 12 && out[0] == 0xFF && out[1] == 0xD8 && out[2] == 0xFF && out[3] == 0xE1, "SOI, then APP1");
        check(memcmp(out + 6, "Exif\0\0", 6) == 0, "Exif segment");
        const uint32_t D = uint32_t(out[4] << 8 | out[5]);
        check(D % 4 == 0 && 4 + size_t(D) <= size_t(ret), "segment a multiple of four within the result");
        const size_t tail = size_t(ret) - 4 - D;
        check(tail <= image.size() && tail >= 2, "the input's tail follows the segment");
        check(memcmp(out + 4 + D, image.data() + image.size() - tail, tail) == 0, "the input's tail as it was");
        check(out[4 + D] == 0xFF && out[5 + D] == 0xDB, "the tail starts at the quantisation table");
        checkTiff(out + 12, D - 8);
    } else {
        const uint32_t T = checkTiff(out, size_t(ret));
        check(T % 4 == 0 && size_t(T) + image.size() == size_t(ret), "strip at T, the result T + length");
        check(memcmp(out + T, image.data(), image.size()) == 0, "pixels as given");
    }
    return 0;
}

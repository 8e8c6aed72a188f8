// One band picture's record as a saver fills it, with a snapshot and calibration whose every value is
// distinct, so that a value taken from the wrong field, band or DLS channel shows.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Exif/qz_exif.h"
#include "jpeg_image.h"
#include "metadata_snapshot.h"
#include "still_reader.h"
#include "test_support.h"

namespace zeltest {

// The constructor points pic and info at this object's own members (product, cal, bandName,
// flightId, image and pool), so the record is only sound while this object is neither copied nor
// moved.
struct BandPicture {
    // Indexed by band: the picture is of band 2 (iPhotoCaptureId), so the saver's values come from
    // cal[2], while cal[0] holds decoys and the others stay zero.
    CAMERA_CALIBRATION_PARA cal[CAMERA_CALIBRATION_RECORDS]{};
    CAMERA_PRODUCT_INFO product{};
    CameraTiffInfo info{};
    m_picData pic{};
    std::string bandName = "Red";
    std::string flightId = "ABCDEFGHIJKLMNOPQ";
    Bytes image;
    Bytes pool;

    explicit BandPicture(const std::string &fileName = "") {
        // Band 0 holds values that must not appear: the picture is of band 2.
        setText(cal[0].chBandSe, "wrong");
        cal[0].BlackLevel = 1;
        CAMERA_CALIBRATION_PARA &c = cal[2];
        const char *radio[] = {"0.00021", "0.00022", "0.00023"};
        for (int i = 0; i < 3; ++i) {
            setText(c.chRadiometricCalibration[i], radio[i]);
            // The _NM texts carry a leading "1", so a value taken from the wrong group of the same
            // band cannot match.
            setText(c.chRadiometricCalibration_NM[i], std::string("1") + radio[i]);
        }
        c.chRadiometricCalibrationfirst[0] = 0.5;
        // The same value on the 8-bit scale: 0.5 / 65535 × 255 is about 0.001945.
        c.chRadiometricCalibrationfirst[1] = 0.5 / 65535 * 255;
        c.chRadiometricCalibrationfirst_NM[0] = 0.25;
        c.chRadiometricCalibrationfirst_NM[1] = 0.25 / 65535 * 255;
        // Dark rows 100 to 103, one per index.
        for (int i = 0; i < 4; ++i) c.DarkRowValue[i] = 100 + i;
        setText(c.chVignettingCenter[0], "1024.5");
        setText(c.chVignettingCenter[1], "768.5");
        setText(c.chVignettingCenter_NM[0], "1025");
        setText(c.chVignettingCenter_NM[1], "769");
        const char *poly[] = {"1.0", "-0.5", "0.25", "-0.125", "0.0625", "-0.03125", "0.015625"};
        for (int i = 0; i < 6; ++i) setText(c.chVignettingPolynomial[i], poly[i]);
        // The plain polynomial takes the first six coefficients and the _NM one all seven, each
        // with a leading "2".
        for (int i = 0; i < 7; ++i) setText(c.chVignettingPolynomial_NM[i], std::string("2") + poly[i]);
        const char *dist[] = {"0.1", "-0.2", "0.3", "-0.4", "0.5"};
        for (int i = 0; i < 5; ++i) setText(c.chPerspectiveDistortion[i], dist[i]);
        setText(c.chBandSe, "0.85");
        setText(c.chOffMeasurement, "12.34567");
        setText(c.RelativeOpticalCenterX, "0.01");
        setText(c.RelativeOpticalCenterY, "-0.02");
        c.PrincipalPoint[0] = 4.8;
        c.PrincipalPoint[1] = 3.6;
        // On the 8-bit scale of the JPEG layout this is 4096 / 65535 × 255 ≈ 15.94, which the
        // tests expect as "15".
        c.BlackLevel = 4096;

        setText(product.productSoftwareVer, "V1.2.3");
        setText(product.productHardwareVer, "H2.1");
        setText(product.productID, "TG8200000042");

        fillPeripherals(info);
        // Channel i holds 10 + i; a 650 nm band reads channel 9 and so shows 19.
        for (int i = 0; i < DLS_IRRADIANCE_CHANNELS; ++i) info.tiff_dls.dls_irradiance[i] = 10.0f + i;
        // Index i holds 0.5 + i; index 2, the picture's band, gives the 2.5 the XMP tests expect.
        for (int i = 0; i < DLS_ADAPT_IRRADIANCE; ++i) info.tiff_dls.dlsAdaptIrradiance[i] = 0.5f + i;
        info.camera_product_info = &product;
        // The whole array is handed over; the saver picks the band's record from it.
        info.pstCameraCalibrationParaDeliver = cal;

        setText(pic.fileName, fileName);
        pic.iCaptureCount = 42;
        pic.picW = 32;
        pic.picH = 16;
        pic.iPhotoCaptureId = 2;
        pic.iTriggerMode = 3;
        // 0.002 s, which the tests expect as ExposureTime "1/500".
        pic.integralTime = 0.002;
        // Gain 16, which the tests expect as ISO "1600".
        pic.integralGain = 16.0;
        pic.PictureShootArg = {0.0015, 2.5};
        // A pointer into bandName: whoever reassigns bandName must set this again, as the
        // longest-band test does.
        pic.chBandName = bandName.c_str();
        pic.iWaveLength = 650;
        pic.iWaveLengthFWHM = 16;
        pic.picUseRtk = 0;
        pic.vendorInfo = 0;
        pic.focalLength = 575.9f;
        pic.focalLengthIn35mmFormat = 36;
        // The tests expect this as FNumber "280/100".
        pic.fNumber = 280.5f;
        pic.refMax = 0.734f;
        pic.tiff = &info;
        pic.flightId = flightId.c_str();
        // Fills image and pool for the default 32 × 16 raw band.
        useRaw();
    }

    // 16-bit little-endian pixels, each its own index.
    void useRaw(uint32_t w = 32, uint32_t h = 16) {
        pic.picW = w;
        pic.picH = h;
        // Two bytes per pixel; the size_t cast keeps the product out of 32-bit arithmetic.
        image.resize(size_t(w) * h * 2);
        for (size_t i = 0; i < image.size() / 2; ++i) {
            // Low byte first; for example pixel 300 is stored as 0x2C 0x01.
            image[2 * i] = uint8_t(i);
            image[2 * i + 1] = uint8_t(i >> 8);
        }
        use(image, QZ_EXIF_TIFF_POOL_SIZE);
    }
    void useJpeg(Bytes jpeg) {
        image = std::move(jpeg);
        use(image, QZ_EXIF_JPEG_POOL_SIZE);
    }
    // The pool is the transmission's block of the layout: a write past it is caught by the sanitizer.
    void use(Bytes &bytes, uint32_t poolSize) {
        pic.data = bytes.data();
        pic.length = uint32_t(bytes.size());
        // 0xEE marks every pool byte the saver leaves alone; the refusal tests check the first
        // byte still holds it.
        pool.assign(poolSize, 0xEE);
        // Asks the vector to drop spare capacity, so the heap block ends where the pool ends.
        pool.shrink_to_fit();
        pic.savePool = pool.data();
    }
};

// One call: its result, what it printed, and the memory result.
struct Written {
    // Greater than 0 is the byte count of the memory result; 0 is a failure.
    int ret = 0;
    std::string out;
    Bytes mem;
};

inline Written save(BandPicture &f, uint32_t type) {
    Written w;
    // Standard output is captured only while the saver runs.
    CaptureStdout cap;
    w.ret = QZ_EXIF_rawPicFillExifNSave(&f.pic, type);
    w.out = cap.text();
    // Only a positive result copies the pool's first ret bytes; on failure mem stays empty.
    if (w.ret > 0) w.mem.assign(f.pool.begin(), f.pool.begin() + w.ret);
    return w;
}

}  // namespace zeltest

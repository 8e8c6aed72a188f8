// One picture's record as a saver fills it, with a snapshot and calibration whose every value is
// distinct, so that a value taken from the wrong field or the wrong channel shows.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "image_metadata/qz_exif.h"
#include "jpeg_image.h"
#include "metadata_snapshot.h"

namespace zeltest {

// md points into this object: tiffInfo at info, info's calibration pointer at cal, imageData at
// image and savePool at pool. A copy of the fixture would keep pointing into the original, so each
// test builds its own and keeps it where it is.
struct PictureFixture {
    // Indexed by channel; imageChanId 1 selects cal[1], the record whose values the tests expect.
    CAMERA_CALIBRATION_PARA cal[CAMERA_CALIBRATION_RECORDS]{};
    CAMERA_TIFF_INFO info{};
    IMAGE_METADATA md{};
    std::vector<uint8_t> image;
    std::vector<uint8_t> pool;

    explicit PictureFixture(const std::string &fileName) {
        // Channel 0 holds values that must not appear: the picture is of channel 1.
        for (int i = 0; i < 4; ++i) setText(cal[0].chRadiometricCalibration[i], "wrong");
        setText(cal[0].chBandSensitivity, "wrong");
        // A black level distinct from channel 1's 4096, so taking the wrong record shows in tag
        // 50714.
        cal[0].iBlackLevel = 1;

        CAMERA_CALIBRATION_PARA &c = cal[1];
        const char *radio[] = {"0.0001", "0.0002", "0.0003", "0.0004"};
        const char *radioNew[] = {"1.1", "1.2", "1.3", "1.4"};
        for (int i = 0; i < 4; ++i) {
            setText(c.chRadiometricCalibration[i], radio[i]);
            setText(c.chRadiometricCalibration_new[i], radioNew[i]);
            // Dark row values 100 to 103, written as one comma-separated sequence in the packet.
            c.iDarkRowValue[i] = 100 + uint32_t(i);
        }
        setText(c.chVignettingCenter[0], "960.5");
        setText(c.chVignettingCenter[1], "540.5");
        setText(c.chVignettingCenter_new[0], "961");
        setText(c.chVignettingCenter_new[1], "541");
        const char *poly[] = {"1.0", "-0.5", "0.25", "-0.125", "0.0625", "-0.03125", "0.015625"};
        for (int i = 0; i < 6; ++i) setText(c.chVignettingPolynomial[i], poly[i]);
        // Seven new terms against six plain ones, each prefixed "n", so a value taken from the
        // wrong array or the wrong count shows.
        for (int i = 0; i < 7; ++i) setText(c.chVignettingPolynomial_new[i], std::string("n") + poly[i]);
        const char *dist[] = {"0.1", "-0.2", "0.3", "-0.4", "0.5"};
        for (int i = 0; i < 5; ++i) setText(c.chPerspectiveDistortion[i], dist[i]);
        setText(c.chBandSensitivity, "0.85");
        setText(c.chOffMeasurement, "12.5");
        setText(c.chRelativeOpticalCenterX, "0.01");
        setText(c.chRelativeOpticalCenterY, "-0.02");
        setText(c.chRelativeOpticalCenterZ, "0.03");
        setText(c.chPrincipalPoint[0], "4.8");
        setText(c.chPrincipalPoint[1], "3.6");
        c.iBlackLevel = 4096;
        c.refTime = 0.0125f;
        c.refGain = 2.0f;

        fillPeripherals(info);
        info.tiff_dls.dlsExposureTime = 3.5f;
        info.tiff_dls.dlsGain = 16.0f;
        CAMERA_PRODUCT_INFO &p = info.camera_product_info;
        setText(p.productSoftwareVer, "V1.0.3");
        setText(p.productHardwareVer, "H2.1");
        setText(p.productID, "HSI220700042");
        setText(p.productName, "VEX2207");
        setText(p.productSTD, "bas");
        setText(p.vendorInfo, "Corvane");
        info.pstCameraCalibrationParaDeliver = cal;
        info.camera_sensor_temp_info.lwirFpaTemp = 30.25f;
        info.camera_sensor_temp_info.lwirCameraTemp = 31.5f;
        info.camera_sensor_temp_info.swirFpaTemp = -5.75f;

        setText(md.fileName, fileName);
        // Seventeen letters; tests that exercise escaping overwrite it.
        setText(md.FlightId, "ABCDEFGHIJKLMNOPQ");
        md.captureCount = 42;
        md.imageWidth = 32;
        md.imageHeight = 16;
        md.imageChanId = 1;
        md.triggerMode = 2;
        md.exposureTime = 0.0078125f;  // 1/128 s
        md.exposureGain = 1.5f;
        md.refMax = 255.0f;
        md.dlsSpectralIrradiance = 0.75f;
        setText(md.dlsRawMeasurement, "1,2,3");
        md.camera_optical_info.exposureMode = 1;
        // Hundredths: 520 is a focal length of 5.2 and fNumber 220 is 2.2, written as 520/100 and
        // 220/100.
        md.camera_optical_info.focalLength = 520;
        md.camera_optical_info.focalLengthIn35mmFilm = 50;
        md.camera_optical_info.fNumber = 220;
        md.camera_optical_info.polPara = 3;
        setText(md.camera_optical_info.chanWaveLength, "555");
        setText(md.camera_optical_info.chanWaveLengthFWHM, "25");
        setText(md.camera_optical_info.chanBandName, "Green");
        setText(md.camera_optical_info.BandType, "OTH");
        md.tiffInfo = &info;
        // The picture's size matches imageWidth and imageHeight, the values the saver writes to
        // the width and height tags.
        useJpeg(makeJpeg(32, 16));
    }

    // Replaces the picture and points md at it again, then builds a pool sized for the new length.
    void useJpeg(std::vector<uint8_t> jpeg) {
        image = std::move(jpeg);
        md.imageData = image.data();
        md.imageLength = uint32_t(image.size());
        usePool();
    }
    // 16-bit little-endian pixels, each its own index.
    void useRaw() {
        // Two bytes per pixel, low byte first: pixel 300 is stored as 0x2C then 0x01, so a shifted
        // or swapped byte shows.
        image.resize(size_t(md.imageWidth) * md.imageHeight * 2);
        for (size_t i = 0; i < image.size() / 2; ++i) {
            image[2 * i] = uint8_t(i);
            image[2 * i + 1] = uint8_t(i >> 8);
        }
        md.imageData = image.data();
        md.imageLength = uint32_t(image.size());
        usePool();
    }
    void usePool() {
        // The pool has the picture's size plus 10240 bytes of room and is filled with 0xEE, so a
        // refused save can be shown to have left every byte untouched. savePool is set again
        // because assign may move the buffer.
        pool.assign(image.size() + 10240, 0xEE);
        md.savePool = pool.data();
    }
};

}  // namespace zeltest

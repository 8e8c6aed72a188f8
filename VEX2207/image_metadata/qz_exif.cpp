// Metadata writer: the IFD0, Exif and GPS tables and the XMP packet of one picture, the APP1 segment
// the EXIF library lays out from them, and the JPEG or TIFF layout written to a file and/or memory.
#include "image_metadata/qz_exif.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger/logger.h"
#include "util/time_util.h"
#include "util/zel_console.h"
#include "util/zel_path.h"

// Serialises the picture files that writePicture writes; it is held from opening a file until
// after its fsync.
pthread_mutex_t writeStorageLock = PTHREAD_MUTEX_INITIALIZER;

// Re-initialises the statically initialised mutex with default attributes; it must not run while
// any thread holds or waits on the lock.
void writeStorageLockInit() {
    pthread_mutex_init(&writeStorageLock, nullptr);
}
void lockStorageMutex() {
    pthread_mutex_lock(&writeStorageLock);
}
void unlockStorageMutex() {
    pthread_mutex_unlock(&writeStorageLock);
}

namespace {

// The packet starts at QZ_EXIF_XMP_PACKET_OFFSET. The 4 bytes held back cover the two terminating
// zeros and the padding up to the four-byte boundary, so the XMP tag buildSegment adds stays
// inside the buffer.
constexpr uint32_t kXmpPacketMax =
    QZ_EXIF_XMP_BUFFER_SIZE - QZ_EXIF_XMP_PACKET_OFFSET - 4;  // room for padding
constexpr char kAbout[] = "Corvane Camera Information";

constexpr uint16_t TAG_XMP = 700;

// Falls back to an all-zero calibration when there is no table or the channel index lies outside
// it, so callers always get a record to read.
const CAMERA_CALIBRATION_PARA &calibrationOf(const IMAGE_METADATA *data) {
    static const CAMERA_CALIBRATION_PARA none{};
    const CAMERA_CALIBRATION_PARA *cal = data->tiffInfo->pstCameraCalibrationParaDeliver;
    if (cal == nullptr || data->imageChanId >= CAMERA_CALIBRATION_RECORDS) return none;
    return cal[data->imageChanId];
}

// snprintf for texts that are meant to be cut to their field.
__attribute__((format(printf, 3, 4))) void cutText(char *out, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, size, fmt, ap);
    va_end(ap);
}

// "YYYY:MM:DD hh:mm:ss" and its terminator: the 20 bytes of the EXIF date tags.
void dateTime(const m_current_time &t, char (&out)[20]) {
    // The 20 bytes hold exactly 19 characters and the terminator; a value wider than its field is
    // cut to fit.
    cutText(out, sizeof out, "%04d:%02d:%02d %02d:%02d:%02d", t.iYear, t.chMon, t.chDay, t.chHour, t.chMin,
            t.chSec);
}

int addShort(void **arr, IFD_TYPE ifd, uint16_t tag, uint32_t v) {
    // The single value is passed by address as a one-element array.
    return QZ_EXIF_addIFDNode(arr, ifd, tag, TYPE_SHORT, 1, &v, nullptr);
}
int addLong(void **arr, IFD_TYPE ifd, uint16_t tag, uint32_t v) {
    return QZ_EXIF_addIFDNode(arr, ifd, tag, TYPE_LONG, 1, &v, nullptr);
}
int addRational(void **arr, IFD_TYPE ifd, uint16_t tag, uint16_t type, uint32_t num, uint32_t den) {
    const uint32_t v[2] = {num, den};
    return QZ_EXIF_addIFDNode(arr, ifd, tag, type, 1, v, nullptr);
}
// An ASCII tag of the text's own length; an empty text adds none.
template <size_t N>
int addText(void **arr, uint16_t tag, const char (&field)[N]) {
    // strnlen keeps a field that fills all N bytes without a terminator in bounds; the count adds
    // 1 for the terminator the ASCII type includes.
    const size_t len = strnlen(field, N);
    if (len == 0) return 0;
    return QZ_EXIF_addIFDNode(arr, IFD_0TH, tag, TYPE_ASCII, uint32_t(len + 1), nullptr, stillCstr(field).s);
}

// Make, Model and Software, in both layouts; the library keeps every IFD in tag order.
int addProductTexts(void **arr, const CAMERA_PRODUCT_INFO &p) {
    // Gives the number of tags that failed, 0 to 3, which the callers add to their failure counts.
    return (addText(arr, 271, p.vendorInfo) != 0) + (addText(arr, 272, p.productName) != 0) +
           (addText(arr, 305, p.productSoftwareVer) != 0);
}

void buildPacket(XmpPacketText &x, const IMAGE_METADATA *d) {
    const CAMERA_TIFF_INFO &ti = *d->tiffInfo;
    const CAMERA_PRODUCT_INFO &p = ti.camera_product_info;
    const CAMERA_CALIBRATION_PARA &cal = calibrationOf(d);
    const CAMERA_OPTICAL_INFO &o = d->camera_optical_info;
    const m_current_time &t = ti.localTime;
    const m_gps_info &gps = ti.tiff_dls.dls_gps;
    const m_imu_info &imu = ti.tiff_comcu.mcu_imu;
    const m_imu_info &dlsImu = ti.tiff_dls.mcu_imu;
    // A millisecond stamp shared by BootTimestamp and the DLS TimeStamp.
    char stamp[40];
    snprintf(stamp, sizeof stamp, "%04d:%02d:%02d %02d:%02d:%02d.%03d", t.iYear, t.chMon, t.chDay, t.chHour,
             t.chMin, t.chSec, t.milliSec);

    x.line(0, "<?xpacket begin=\" \" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>");
    x.line(0, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 4.4.0\">");
    char rdf[96];
    snprintf(rdf, sizeof rdf, "<rdf:RDF xmlns:rdf=\"%s\">", XMP_NS_RDF);
    x.line(3, rdf);

    const char *B = "Corvane";
    x.open(6, kAbout, B, XMP_NS_CORVANE);
    x.simple(B, "BootTimestamp", "%s", stamp);
    x.seq(B, "RadiometricCalibration", "%s,%s,%s,%s", stillCstr(cal.chRadiometricCalibration[0]).s,
          stillCstr(cal.chRadiometricCalibration[1]).s, stillCstr(cal.chRadiometricCalibration[2]).s,
          stillCstr(cal.chRadiometricCalibration[3]).s);
    x.seq(B, "RadiometricCalibration_NM", "%s,%s,%s,%s", stillCstr(cal.chRadiometricCalibration_new[0]).s,
          stillCstr(cal.chRadiometricCalibration_new[1]).s, stillCstr(cal.chRadiometricCalibration_new[2]).s,
          stillCstr(cal.chRadiometricCalibration_new[3]).s);
    x.simple(B, "FlightId", "%s", stillCstr(d->FlightId).s);
    x.simple(B, "CaptureId", "%u", d->captureCount);
    x.simple(B, "Version", "%s", stillCstr(p.productHardwareVer).s);
    x.simple(B, "TriggerMethod", "%u", d->triggerMode);
    x.seq(B, "DarkRowValue", "%u,%u,%u,%u", cal.iDarkRowValue[0], cal.iDarkRowValue[1], cal.iDarkRowValue[2],
          cal.iDarkRowValue[3]);
    x.line(6, "</rdf:Description>");

    const char *C = "Camera";
    x.open(3, kAbout, C, XMP_NS_CAMERA);
    x.simple(C, "Serial", "%s", stillCstr(p.productID).s);
    x.simple(C, "STD", "%s", stillCstr(p.productSTD).s);
    x.simple(C, "RigName", "Corvane %s", stillCstr(p.productName).s);
    x.simple(C, "BandType", "%s", stillCstr(o.BandType).s);
    x.simple(C, "POLParameter", "%d", o.polPara);
    x.simple(C, "LWIRFpaTemp", "%.2f", double(ti.camera_sensor_temp_info.lwirFpaTemp));
    x.simple(C, "LWIRCameraTemp", "%.2f", double(ti.camera_sensor_temp_info.lwirCameraTemp));
    x.simple(C, "SWIRFpaTemp", "%.2f", double(ti.camera_sensor_temp_info.swirFpaTemp));
    x.simple(C, "BandName", "%s", stillCstr(o.chanBandName).s);
    x.simple(C, "CentralWavelength", "%s", stillCstr(o.chanWaveLength).s);
    x.simple(C, "WavelengthFWHM", "%s", stillCstr(o.chanWaveLengthFWHM).s);
    x.seq(C, "VignettingCenter", "%s,%s", stillCstr(cal.chVignettingCenter[0]).s,
          stillCstr(cal.chVignettingCenter[1]).s);
    x.seq(C, "VignettingCenter_NM", "%s,%s", stillCstr(cal.chVignettingCenter_new[0]).s,
          stillCstr(cal.chVignettingCenter_new[1]).s);
    const auto &vp = cal.chVignettingPolynomial;
    // %.15s caps each polynomial term at 15 characters.
    x.seq(C, "VignettingPolynomial", "%.15s,%.15s,%.15s,%.15s,%.15s,%.15s", stillCstr(vp[0]).s,
          stillCstr(vp[1]).s, stillCstr(vp[2]).s, stillCstr(vp[3]).s, stillCstr(vp[4]).s, stillCstr(vp[5]).s);
    const auto &vn = cal.chVignettingPolynomial_new;
    x.seq(C, "VignettingPolynomial_NM", "%.15s,%.15s,%.15s,%.15s,%.15s,%.15s,%.15s", stillCstr(vn[0]).s,
          stillCstr(vn[1]).s, stillCstr(vn[2]).s, stillCstr(vn[3]).s, stillCstr(vn[4]).s, stillCstr(vn[5]).s,
          stillCstr(vn[6]).s);
    x.simple(C, "ModelType", "%s", "perspective");
    x.simple(C, "PrincipalPoint", "%s,%s", stillCstr(cal.chPrincipalPoint[0]).s,
             stillCstr(cal.chPrincipalPoint[1]).s);
    // focalLength is in hundredths, so 1050 prints 10.500000; the Exif focal length uses the same
    // value over 100.
    x.simple(C, "PerspectiveFocalLength", "%f", o.focalLength / 100.0);
    const auto &pd = cal.chPerspectiveDistortion;
    x.seq(C, "PerspectiveDistortion", "%s,%s,%s,%s,%s", stillCstr(pd[0]).s, stillCstr(pd[1]).s,
          stillCstr(pd[2]).s, stillCstr(pd[3]).s, stillCstr(pd[4]).s);
    x.simple(C, "BandSensitivity", "%s", stillCstr(cal.chBandSensitivity).s);
    x.simple(C, "RigCameraIndex", "%u", d->imageChanId);
    x.simple(C, "IrradianceExposureTime", "%.9f", double(d->exposureTime));
    x.simple(C, "IrradianceGain", "%.6f", double(d->exposureGain));
    // Gain and IrradianceGain both carry exposureGain.
    x.simple(C, "Gain", "%.6f", double(d->exposureGain));
    x.simple(C, "STDIrradianceExposureTime", "%.9f", double(cal.refTime));
    x.simple(C, "STDIrradianceGain", "%.6f", double(cal.refGain));
    x.simple(C, "Irradiance", "%.6f", double(d->dlsSpectralIrradiance));
    x.simple(C, "IrradianceYaw", "%.6f", double(imu.imu_yaw));
    x.simple(C, "IrradiancePitch", "%.6f", double(imu.imu_pitch));
    x.simple(C, "IrradianceRoll", "%.6f", double(imu.imu_roll));
    x.simple(C, "Temperature", "%.1f", double(ti.tiff_comcu.mcu_baro.temperature));
    x.simple(C, "RelativeAltitude", "%.1f", double(ti.tiff_comcu.mcu_baro.agl_altitude));
    x.simple(C, "RtkUsage", "%d", d->picUseRtk);
    // The dilution values are in hundredths, so 150 gives 1.500000.
    x.simple(C, "HorAccuracy", "%.6f", gps.gps_hdop / 100.0);
    x.simple(C, "HgtAccuracy", "%.6f", gps.gps_vdop / 100.0);
    x.simple(C, "RelativeOpticalCenterX", "%s", stillCstr(cal.chRelativeOpticalCenterX).s);
    x.simple(C, "RelativeOpticalCenterY", "%s", stillCstr(cal.chRelativeOpticalCenterY).s);
    x.simple(C, "RelativeOpticalCenterZ", "%s", stillCstr(cal.chRelativeOpticalCenterZ).s);
    x.line(9, "</rdf:Description>");

    const char *D = "DLS";
    x.open(6, kAbout, D, XMP_NS_DLS);
    x.simple(D, "Serial", "%s", stillCstr(ti.tiff_dls.dlsSN).s);
    x.simple(D, "SwVersion", "%s", stillCstr(ti.tiff_dls.dlsVersion).s);
    x.simple(D, "SensorId", "%u", d->imageChanId);
    x.simple(D, "CenterWavelength", "%s", stillCstr(o.chanWaveLength).s);
    x.simple(D, "Bandwidth", "%s", stillCstr(o.chanWaveLengthFWHM).s);
    x.simple(D, "TimeStamp", "%s", stamp);
    x.simple(D, "Exposure", "%.6f", double(ti.tiff_dls.dlsExposureTime));
    x.simple(D, "Gain", "%.6f", double(ti.tiff_dls.dlsGain));
    x.simple(D, "SpectralIrradiance", "%.6f", double(d->dlsSpectralIrradiance));
    x.simple(D, "RawMeasurement", "%s", stillCstr(d->dlsRawMeasurement).s);
    x.simple(D, "OffMeasurement", "%s", stillCstr(cal.chOffMeasurement).s);
    x.simple(D, "Yaw", "%.6f", double(dlsImu.imu_yaw));
    x.simple(D, "Pitch", "%.6f", double(dlsImu.imu_pitch));
    x.simple(D, "Roll", "%.6f", double(dlsImu.imu_roll));
    x.line(6, "</rdf:Description>");

    x.line(3, "</rdf:RDF>");
    x.line(0, "</x:xmpmeta>");
    x.line(0, "");
    x.line(0, "<?xpacket end=\"w\"?>");
}

// The reference letter carries the hemisphere and the rational values are magnitudes. The sign may
// sit in the coordinate, the degrees (0 in the first degree south or west) or, as the drone layer
// writes them, in the minutes and seconds too: any of them negative means south or west.
StillPosition positionOf(const IMAGE_METADATA *d) {
    const CAMERA_TIFF_INFO &ti = *d->tiffInfo;
    const auto negative = [](double coordinate, int deg, int min, double sec) {
        return coordinate < 0 || deg < 0 || min < 0 || sec < 0;
    };
    // RTK is used only when the picture asks for it and the RTK record has been updated; otherwise
    // the position comes from the DLS GPS fix.
    if (d->picUseRtk == 1 && ti.rtk_info.rtk_info_update) {
        const m_rtk_info &r = ti.rtk_info;
        StillPosition p = stillRtkPosition(r);
        // For example, latitude -0.5 with degree 0 and minute -30 is negative, so it is taken as
        // south.
        p.south =
            negative(r.rtk_latitude, r.rtk_latitude_degree, r.irtk_latitude_minute, r.rtk_latitude_second);
        p.west = negative(r.rtk_longitude, r.rtk_longitude_degree, r.irtk_longitude_minute,
                          r.rtk_longitude_second);
        return p;
    }
    const m_gps_info &g = ti.tiff_dls.dls_gps;
    StillPosition p = stillGpsPosition(g);
    p.south = negative(g.gps_latitude, g.gps_latitude_degree, g.igps_latitude_minute, g.gps_latitude_second);
    p.west =
        negative(g.gps_longitude, g.gps_longitude_degree, g.igps_longitude_minute, g.gps_longitude_second);
    return p;
}

// What the result line reports.
struct Outcome {
    // Stays -1 unless a file is opened, so the result line shows -1 for memory-only or failed
    // writes.
    int fd = -1;
    size_t memBytes = 0;
};

// Everything up to the APP1 segment in work: its length field L, or a result code.
int buildSegment(const IMAGE_METADATA *data, uint32_t type, uint8_t *work) {
    StillIfdArray ifds;
    int r = 0;
    // A NULL array starts a new one holding IFD0.
    ifds.arr = insertIfdTableToIfdTableArray(nullptr, IFD_0TH, &r);
    if (ifds.arr == nullptr) {
        kx_printf(KX_LOG_ERROR, "insert IFD_0TH Table To Ifd TableArray failed: ret=%d\n", r);
        return QZ_EXIF_ERR_IFD0;
    }
    if (type & IMAGE_SAVE_JPEG)
        QZ_EXIF_loadJPGHdrTags(ifds.arr, data, type);
    else
        QZ_EXIF_loadTIFFHdrTags(ifds.arr, data, type);
    uint8_t *xmp = nullptr;
    uint32_t packet = 0;
    // When the XMP cannot be built, the tag is left out and the picture is written without it. A
    // 1001-byte packet gives a tag of (1001 & ~3) + 4 = 1004 bytes: the packet, its two zeros and
    // one space.
    if (QZ_EXIF_loadXMP(data, &xmp, &packet) == 0) {
        // The tag ends on a four-byte boundary: the packet's two zero bytes, then the buffer's spaces.
        QZ_EXIF_addIFD0thNode(ifds.arr, TAG_XMP, TYPE_UNDEFINED, (packet & ~3u) + 4, nullptr,
                              reinterpret_cast<const char *>(xmp + QZ_EXIF_XMP_PACKET_OFFSET));
        free(xmp);
    }
    QZ_EXIF_loadIFD0thTable(ifds.arr, data, type);

    // The insert may return a new array, so ifds.arr takes the result only when it is not NULL.
    void **grown = insertIfdTableToIfdTableArray(ifds.arr, IFD_EXIF, &r);
    if (grown == nullptr) {
        kx_printf(KX_LOG_ERROR, "insert Ifd_EXIF Table To Ifd TableArray failed: ret=%d\n", r);
        return QZ_EXIF_ERR_EXIF_IFD;
    }
    ifds.arr = grown;
    QZ_EXIF_loadEXIFTable(ifds.arr, data, type);
    grown = insertIfdTableToIfdTableArray(ifds.arr, IFD_GPS, &r);
    if (grown == nullptr) {
        kx_printf(KX_LOG_ERROR, "insert Ifd_GPS Table To Ifd TableArray failed: ret=%d\n", r);
        return QZ_EXIF_ERR_GPS_IFD;
    }
    ifds.arr = grown;
    QZ_EXIF_loadGPSTable(ifds.arr, data, type);

    // L is the APP1 length field; 0 or less means no segment was built.
    const int L = stillSerialise(work, ifds.arr);
    return L > 0 ? L : QZ_EXIF_ERR_NO_SEGMENT;
}

int writePicture(IMAGE_METADATA *data, uint32_t type, const char *fileName, Outcome &out) {
    const bool jpeg = (type & IMAGE_SAVE_JPEG) != 0;
    // Exactly one of JPEG and TIFF must be requested; both or neither is bad input, as are an
    // empty image and missing metadata.
    if (data == nullptr || data->tiffInfo == nullptr || data->imageData == nullptr ||
        data->imageLength == 0 || jpeg == ((type & IMAGE_SAVE_TIFF) != 0))
        return QZ_EXIF_ERR_BAD_INPUT;

    StillBuffer work(static_cast<uint8_t *>(calloc(1, STILL_WORK_SIZE)));
    if (!work) {
        kx_printf(KX_LOG_ERROR, "exifMsg malloc error %s %d\n", __func__, __LINE__);
        return QZ_EXIF_ERR_NO_BUFFER;
    }
    // The fixed header bytes go to the start of the zeroed work buffer before the segment is built
    // into it.
    memcpy(work.get(), jpegDeceptiveHdr, sizeof jpegDeceptiveHdr);

    uint32_t dqt = 0;
    if (jpeg) {
        // A JPEG that already carries an EXIF segment is refused rather than given a second one;
        // the probe also fills dqt, which stillJpegLayout uses.
        const StillJpegProbe probe = stillProbeJpeg(data->imageData, data->imageLength, &dqt);
        if (probe == StillJpegProbe::hasExif) {
            kx_printf(KX_LOG_WARNIG, "cannot create exif! jpeg exist exif\n");
            return QZ_EXIF_ERR_HAS_EXIF;
        }
        if (probe != StillJpegProbe::ok) return QZ_EXIF_ERR_BAD_INPUT;
    }

    const int L = buildSegment(data, type, work.get());
    if (L < 0) return L;

    const bool toFile = (type & IMAGE_SAVE_FILE) != 0;
    uint8_t *mem = (type & IMAGE_SAVE_MEMORY) != 0 ? data->savePool : nullptr;
    // With neither a file nor a memory target (memory requested but no savePool), the segment is
    // built, nothing is written, and 0 is returned.
    if (!toFile && mem == nullptr) return 0;

    StillLayout layout{};
    if (jpeg)
        layout = stillJpegLayout(work.get(), L, data->imageData, data->imageLength, dqt);
    else if (!stillTiffLayout(work.get(), L, data->imageData, data->imageLength, &layout))
        return QZ_EXIF_ERR_NO_SEGMENT;

    if (toFile) {
        lockStorageMutex();
        char path[512];
        // errno is preset so that, when zelRootPath fails and open is skipped, the log line still
        // has a cause to print.
        errno = ENAMETOOLONG;
        // A picture of the same name is replaced whole.
        if (zelRootPath(path, sizeof path, fileName) == 0)
            out.fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The lock is released before returning, so a failed open does not block later writers.
        if (out.fd < 0) {
            const int err = errno;
            unlockStorageMutex();
            kx_printf(KX_LOG_WARNIG, "qz_exif file open error:%s\n", strerror(err));
            return QZ_EXIF_ERR_WRITE;
        }
    }
    // The memory target may take the image length plus the work size; output beyond that sets
    // memOverflow.
    StillSink sink(out.fd, mem, size_t(data->imageLength) + STILL_WORK_SIZE);
    sink.put(layout);
    out.memBytes = sink.memBytes();
    // A memory overflow is reported as ENOSPC and takes precedence over a file write error.
    int err = sink.memOverflow() ? ENOSPC : sink.fileError();
    if (out.fd >= 0) {
        // fsync runs before the unlock, so the next writer starts only after this file's data was
        // flushed; the first error seen is the one reported.
        if (fsync(out.fd) != 0 && err == 0) err = errno;
        unlockStorageMutex();
        if (close(out.fd) != 0 && err == 0) err = errno;
    }
    if (err != 0) {
        kx_printf(KX_LOG_WARNIG, "qz_exif file write error:%s\n", strerror(err));
        return QZ_EXIF_ERR_WRITE;
    }
    // With a memory target the result is the byte count written to savePool; a file-only write
    // gives 0.
    return mem != nullptr ? int(out.memBytes) : 0;
}

}  // namespace

int QZ_EXIF_addIFDNode(void **ifdArray, IFD_TYPE ifdType, uint16_t tag, uint16_t type, uint32_t count,
                       const uint32_t *values, const char *text) {
    int created = 0;
    // created carries the tag creation's own status; a nonzero value becomes -1 with a log line,
    // otherwise the add's result is passed on.
    const int r = stillAddTag(ifdArray, ifdType, tag, type, count, values, text, &created);
    if (created != 0) {
        kx_printf(KX_LOG_ERROR, "createTagInfo failed: ret=%d\n", created);
        return -1;
    }
    return r;
}

int QZ_EXIF_addIFD0thNode(void **ifdArray, uint16_t tag, uint16_t type, uint32_t count,
                          const uint32_t *values, const char *text) {
    return QZ_EXIF_addIFDNode(ifdArray, IFD_0TH, tag, type, count, values, text);
}

int QZ_EXIF_addIFDexifNode(void **ifdArray, uint16_t tag, uint16_t type, uint32_t count,
                           const uint32_t *values, const char *text) {
    return QZ_EXIF_addIFDNode(ifdArray, IFD_EXIF, tag, type, count, values, text);
}

int QZ_EXIF_addIFDgpsNode(void **ifdArray, uint16_t tag, uint16_t type, uint32_t count,
                          const uint32_t *values, const char *text) {
    return QZ_EXIF_addIFDNode(ifdArray, IFD_GPS, tag, type, count, values, text);
}

int QZ_EXIF_loadJPGHdrTags(void **ifdArray, const IMAGE_METADATA *data, uint32_t imageSaveType) {
    const CAMERA_PRODUCT_INFO &p = data->tiffInfo->camera_product_info;
    char date[20];
    dateTime(data->tiffInfo->localTime, date);
    int failed = 0;
    // Each helper returns 0 on success, so failed counts the tags that could not be added.
    failed += addShort(ifdArray, IFD_0TH, 256, data->imageWidth) != 0;
    failed += addShort(ifdArray, IFD_0TH, 257, data->imageHeight) != 0;
    if (imageSaveType & IMAGE_SAVE_DESCRIPTION) {
        char desc[10];  // "%.9f" cut to its first 9 characters
        cutText(desc, sizeof desc, "%.9f", double(data->refMax));
        // The count is the full 10 bytes with the terminator. "%.9f" always yields at least 11
        // characters, so the text is always 9: refMax 1.5 gives "1.5000000".
        failed += QZ_EXIF_addIFD0thNode(ifdArray, 270, TYPE_ASCII, sizeof desc, nullptr, desc) != 0;
    }
    failed += addProductTexts(ifdArray, p);
    failed += addRational(ifdArray, IFD_0TH, 282, TYPE_RATIONAL, 72, 1) != 0;
    failed += addRational(ifdArray, IFD_0TH, 283, TYPE_RATIONAL, 72, 1) != 0;
    failed += addShort(ifdArray, IFD_0TH, 296, 2) != 0;  // inch
    failed += QZ_EXIF_addIFD0thNode(ifdArray, 306, TYPE_ASCII, sizeof date, nullptr, date) != 0;
    return failed;
}

int QZ_EXIF_loadTIFFHdrTags(void **ifdArray, const IMAGE_METADATA *data, uint32_t) {
    const CAMERA_PRODUCT_INFO &p = data->tiffInfo->camera_product_info;
    char date[20];
    dateTime(data->tiffInfo->localTime, date);
    int failed = 0;
    // The TIFF tags describe one uncompressed strip of 16-bit single-sample rows: the rows per
    // strip equal the height, and the byte count is width x height x 2.
    failed += addLong(ifdArray, IFD_0TH, 254, 0) != 0;
    failed += addShort(ifdArray, IFD_0TH, 256, data->imageWidth) != 0;
    failed += addShort(ifdArray, IFD_0TH, 257, data->imageHeight) != 0;
    failed += addShort(ifdArray, IFD_0TH, 258, 16) != 0;
    failed += addShort(ifdArray, IFD_0TH, 259, 1) != 0;  // no compression
    failed += addShort(ifdArray, IFD_0TH, 262, 1) != 0;  // black is zero
    failed += addProductTexts(ifdArray, p);
    failed +=
        addLong(ifdArray, IFD_0TH, STILL_TAG_STRIP_OFFSETS, 0) != 0;  // set once the TIFF data's size is known
    failed += addShort(ifdArray, IFD_0TH, 274, 1) != 0;
    failed += addShort(ifdArray, IFD_0TH, 277, 1) != 0;
    failed += addShort(ifdArray, IFD_0TH, 278, data->imageHeight) != 0;
    // For example, 640 x 480 gives 614400 bytes.
    failed += addLong(ifdArray, IFD_0TH, 279, data->imageWidth * data->imageHeight * 2) != 0;
    failed += addShort(ifdArray, IFD_0TH, 284, 1) != 0;
    failed += QZ_EXIF_addIFD0thNode(ifdArray, 306, TYPE_ASCII, sizeof date, nullptr, date) != 0;
    return failed;
}

int QZ_EXIF_loadIFD0thTable(void **ifdArray, const IMAGE_METADATA *data, uint32_t imageSaveType) {
    const uint32_t black = calibrationOf(data).iBlackLevel;
    const uint32_t repeat[2] = {1, 1};
    int failed = 0;
    // The library points these at their IFDs.
    failed += addLong(ifdArray, IFD_0TH, TAG_EXIF_IFD_POINTER, 0) != 0;
    failed += addLong(ifdArray, IFD_0TH, TAG_GPS_IFD_POINTER, 0) != 0;
    // One black level for the whole picture, with a repeat pattern of 1 by 1.
    failed += QZ_EXIF_addIFD0thNode(ifdArray, 50713, TYPE_SHORT, 2, repeat, nullptr) != 0;
    // The calibration's black level is on the 16-bit scale; a JPEG has 8 bits.
    const uint32_t level = (imageSaveType & IMAGE_SAVE_JPEG) ? uint32_t(black / 65535.0 * 255) : black;
    failed += addShort(ifdArray, IFD_0TH, 50714, level) != 0;
    return failed;
}

int QZ_EXIF_loadEXIFTable(void **ifdArray, const IMAGE_METADATA *data, uint32_t imageSaveType) {
    const CAMERA_OPTICAL_INFO &o = data->camera_optical_info;
    char date[20];
    dateTime(data->tiffInfo->localTime, date);
    // 1/x seconds with x the truncated reciprocal; 0 gives the shortest time the field can say, and a
    // time over 1 s, whose reciprocal truncates to 0, is given in milliseconds.
    const double t = data->exposureTime;
    // An exposure of 0 or below keeps 1/4294967295 s. 0.004 s has reciprocal 250 and gives 1/250;
    // 0.003 s gives 1/333; 2.5 s has reciprocal 0.4 and gives 2500/1000.
    uint32_t num = 1, den = 4294967295u;
    if (t > 0) {
        const double reciprocal = 1.0 / t;
        if (reciprocal >= 1) {
            den = stillTruncU32(reciprocal);
        } else {
            num = stillTruncU32(t * 1000);
            den = 1000;
        }
    }
    int failed = 0;
    failed += addRational(ifdArray, IFD_EXIF, 33434, TYPE_RATIONAL, num, den) != 0;
    // fNumber is in hundredths, so 280 over 100 reads as f/2.8.
    failed += addRational(ifdArray, IFD_EXIF, 33437, TYPE_SRATIONAL, o.fNumber, 100) != 0;
    // The ISO value is gain x 100, so a gain of 1.5 gives 150.
    failed += addShort(ifdArray, IFD_EXIF, 34867, stillTruncU16(double(data->exposureGain) * 100)) != 0;
    // The Exif version is four characters with no terminator.
    failed += QZ_EXIF_addIFDexifNode(ifdArray, 36864, TYPE_UNDEFINED, 4, nullptr, "0230") != 0;
    failed += QZ_EXIF_addIFDexifNode(ifdArray, 36867, TYPE_ASCII, sizeof date, nullptr, date) != 0;
    failed += QZ_EXIF_addIFDexifNode(ifdArray, 36868, TYPE_ASCII, sizeof date, nullptr, date) != 0;
    if (imageSaveType & IMAGE_SAVE_JPEG)
        failed += addRational(ifdArray, IFD_EXIF, 37381, TYPE_SRATIONAL, o.fNumber, 100) != 0;
    failed += addShort(ifdArray, IFD_EXIF, 37383, 1) != 0;
    failed += addRational(ifdArray, IFD_EXIF, 37386, TYPE_RATIONAL, o.focalLength, 100) != 0;
    failed += addShort(ifdArray, IFD_EXIF, 41986, o.exposureMode) != 0;
    failed += addShort(ifdArray, IFD_EXIF, 41989, o.focalLengthIn35mmFilm) != 0;
    return failed;
}

int QZ_EXIF_loadGPSTable(void **ifdArray, const IMAGE_METADATA *data, uint32_t) {
    const m_gps_info &gps = data->tiffInfo->tiff_dls.dls_gps;
    const StillPosition p = positionOf(data);
    const uint32_t version[4] = {1, 0, 0, 0};
    // Seconds are kept to 1/100000 and truncated, so 12.345678 becomes 1234567/100000.
    const uint32_t lat[6] = {p.latDeg, 1, p.latMin, 1, stillTruncU32(p.latSec * 100000), 100000};
    const uint32_t lon[6] = {p.lonDeg, 1, p.lonMin, 1, stillTruncU32(p.lonSec * 100000), 100000};
    // A reference of 1 means below sea level. The magnitude is capped to fit the 32-bit numerator
    // and written over 10, so a p.altitude of 1234 reads as 123.4.
    const uint32_t below = p.altitude < 0 ? 1 : 0;
    const int64_t altitude = std::min<int64_t>(p.altitude < 0 ? -p.altitude : p.altitude, 4294967295);
    int failed = 0;
    failed += QZ_EXIF_addIFDgpsNode(ifdArray, 0, TYPE_BYTE, 4, version, nullptr) != 0;
    failed += QZ_EXIF_addIFDgpsNode(ifdArray, 1, TYPE_ASCII, 2, nullptr, p.south ? "S" : "N") != 0;
    failed += QZ_EXIF_addIFDgpsNode(ifdArray, 2, TYPE_RATIONAL, 3, lat, nullptr) != 0;
    failed += QZ_EXIF_addIFDgpsNode(ifdArray, 3, TYPE_ASCII, 2, nullptr, p.west ? "W" : "E") != 0;
    failed += QZ_EXIF_addIFDgpsNode(ifdArray, 4, TYPE_RATIONAL, 3, lon, nullptr) != 0;
    failed += QZ_EXIF_addIFDgpsNode(ifdArray, 5, TYPE_BYTE, 1, &below, nullptr) != 0;
    failed += addRational(ifdArray, IFD_GPS, 6, TYPE_RATIONAL, uint32_t(altitude), 10) != 0;
    // pdop is in hundredths.
    failed += addRational(ifdArray, IFD_GPS, 11, TYPE_RATIONAL, gps.gps_pdop, 100) != 0;
    failed += QZ_EXIF_addIFDgpsNode(ifdArray, 12, TYPE_ASCII, 2, nullptr, "K") != 0;
    // m/s to km/h
    failed += addRational(ifdArray, IFD_GPS, 13, TYPE_RATIONAL,
                          stillTruncU32(double(gps.gps_velocity) * 3.6 * 100000), 100000) != 0;
    return failed;
}

int QZ_EXIF_loadXMP(const IMAGE_METADATA *data, uint8_t **xmpBuf, uint32_t *packetLength) {
    // Both outputs are cleared before any other check, so a caller never sees a stale pointer
    // after a failure.
    if (xmpBuf == nullptr || packetLength == nullptr) return -1;
    *xmpBuf = nullptr;
    *packetLength = 0;
    if (data == nullptr || data->tiffInfo == nullptr) return -1;
    StillBuffer buf(static_cast<uint8_t *>(malloc(QZ_EXIF_XMP_BUFFER_SIZE)));
    if (!buf) {
        kx_printf(KX_LOG_ERROR, "xmp malloc error\n");
        return -1;
    }
    uint8_t *b = buf.get();
    // The buffer is filled with spaces, so any bytes the XMP tag reads past the packet's two zeros
    // are spaces.
    memset(b, ' ', QZ_EXIF_XMP_BUFFER_SIZE);
    XmpPacketText x(reinterpret_cast<char *>(b + QZ_EXIF_XMP_PACKET_OFFSET), kXmpPacketMax, XmpBytes::utf8);
    buildPacket(x, data);
    if (!x.ok()) {
        kx_printf(KX_LOG_ERROR, "xmp packet longer than %u bytes, not written\n", unsigned(kXmpPacketMax));
        return -1;
    }
    const uint32_t len = uint32_t(x.size());
    // total runs from the marker to past the two zeros; the big-endian length field below excludes
    // the two marker bytes.
    const uint32_t total = QZ_EXIF_XMP_PACKET_OFFSET + len + 2;
    b[0] = 0xFF;
    b[1] = 0xE1;
    b[2] = uint8_t((total - 2) >> 8);
    b[3] = uint8_t(total - 2);
    memcpy(b + 4, xmpJpegProfile, sizeof xmpJpegProfile);
    b[QZ_EXIF_XMP_PACKET_OFFSET + len] = 0;
    b[QZ_EXIF_XMP_PACKET_OFFSET + len + 1] = 0;
    *xmpBuf = buf.release();
    *packetLength = len;
    return 0;
}

int saveImageWithMetadata(IMAGE_METADATA *data, uint32_t imageSaveType) {
    const long start = currentTimeMillis();
    // One extra byte keeps a name that fills the whole field terminated; NULL data leaves the name
    // empty for the result line.
    char fileName[sizeof(IMAGE_METADATA::fileName) + 1] = "";
    if (data != nullptr) memcpy(fileName, data->fileName, strnlen(data->fileName, sizeof data->fileName));
    Outcome out;
    const int ret = writePicture(data, imageSaveType, fileName, out);
    // The line prints the descriptor, -1 when no file was opened, the bytes written to memory, and
    // the elapsed milliseconds.
    zelConsolePrint("@savePic: %s ret:%d, fpwSize= %d, time = %ld\n", fileName, out.fd, int(out.memBytes),
                    currentTimeMillis() - start);
    return ret;
}

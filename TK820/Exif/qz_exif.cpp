// Still image writer: the IFD0 tables of the TIFF and JPEG layouts, the EXIF and GPS tables and the
// three-block XMP packet of one band picture, laid out by the EXIF library and written through the
// base library's layouts to the file and/or the caller's pool block.
#include "Exif/qz_exif.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hi_mpi.h"
#include "logger/logger.h"
#include "util/zel_path.h"

pthread_mutex_t WriteSdLock = PTHREAD_MUTEX_INITIALIZER;

void WriteSdLockInit() {
    pthread_mutex_init(&WriteSdLock, nullptr);
}
void lockStorageMutex() {
    pthread_mutex_lock(&WriteSdLock);
}
void unlockStorageMutex() {
    pthread_mutex_unlock(&WriteSdLock);
}

namespace {

constexpr std::array<uint8_t, 100> makeSpectrumMap() {
    std::array<uint8_t, 100> m{};
    constexpr struct {
        int nm;
        uint8_t channel;
    } entries[] = {{450, 2},  {490, 3},  {530, 5},  {550, 6},  {570, 6},  {610, 8},  {650, 9},  {660, 9},
                   {680, 10}, {720, 12}, {750, 13}, {780, 13}, {800, 14}, {840, 15}, {900, 16}, {940, 17}};
    for (const auto &e : entries) m[size_t(e.nm / 10)] = e.channel;
    return m;
}

constexpr char kAbout[] = "Corvane Camera Information";
constexpr char kModel[] = "TK820";
constexpr uint16_t TAG_XMP = 700;
// Room for the padding: the tag's count is the text length rounded down to four, plus 4.
constexpr size_t kXmpTextMax = QZ_EXIF_XMP_BUFFER_SIZE - 4;

const char *orEmpty(const char *s) {
    return s != nullptr ? s : "";
}

const CAMERA_CALIBRATION_PARA &calibrationOf(const m_picData *d) {
    static const CAMERA_CALIBRATION_PARA none{};
    const CAMERA_CALIBRATION_PARA *cal = d->tiff->pstCameraCalibrationParaDeliver;
    if (cal == nullptr || d->iPhotoCaptureId >= CAMERA_CALIBRATION_RECORDS) return none;
    return cal[d->iPhotoCaptureId];
}

const QzExifBrand *brandOf(const m_picData *d) {
    return d->vendorInfo < 2 ? &qzExifBrands[d->vendorInfo] : nullptr;
}

double adaptedIrradiance(const m_picData *d) {
    if (d->iPhotoCaptureId >= DLS_ADAPT_IRRADIANCE) return 0;
    return double(d->tiff->tiff_dls.dlsAdaptIrradiance[d->iPhotoCaptureId]);
}

double rawIrradiance(const m_picData *d) {
    const size_t at = d->iWaveLength / 10u;
    return double(d->tiff->tiff_dls.dls_irradiance[at < SPECTRUM_MAP.size() ? SPECTRUM_MAP[at] : 0]);
}

// "YYYY:MM:DD hh:mm:ss" and its terminator: the 20 bytes of the EXIF date tags (longer numbers are
// cut to the field).
void dateTime(const CURRENT_TIME &t, char (&out)[20]) {
    char full[64];
    snprintf(full, sizeof full, "%04d:%02d:%02d %02d:%02d:%02d", t.iYear, t.chMon, t.chDay, t.chHour, t.chMin,
             t.chSec);
    memcpy(out, full, sizeof out - 1);
    out[sizeof out - 1] = '\0';
}

int addWords(void **arr, IFD_TYPE ifd, uint16_t tag, uint16_t type, uint32_t count, const uint32_t *v) {
    return QZ_EXIF_addIFDNode(arr, ifd, tag, type, count, const_cast<uint32_t *>(v), nullptr);
}
int addShort(void **arr, IFD_TYPE ifd, uint16_t tag, uint32_t v) {
    return addWords(arr, ifd, tag, TYPE_SHORT, 1, &v);
}
int addLong(void **arr, IFD_TYPE ifd, uint16_t tag, uint32_t v) {
    return addWords(arr, ifd, tag, TYPE_LONG, 1, &v);
}
int addRational(void **arr, IFD_TYPE ifd, uint16_t tag, uint32_t num, uint32_t den) {
    const uint32_t v[2] = {num, den};
    return addWords(arr, ifd, tag, TYPE_RATIONAL, 1, v);
}
int addText(void **arr, IFD_TYPE ifd, uint16_t tag, uint32_t count, const char *text) {
    return QZ_EXIF_addIFDNode(arr, ifd, tag, TYPE_ASCII, count, nullptr, const_cast<char *>(text));
}

// ExposureTime as a valid rational: 1/x with x the truncated reciprocal up to 1 s; above 1 s the time
// in milliseconds (the reciprocal would truncate to a zero denominator); 0 or a negative time 0/1;
// the denominator saturates for times too short for it.
void exposureRational(double t, uint32_t *num, uint32_t *den) {
    if (!(t > 0)) {
        *num = 0;
        *den = 1;
    } else if (t > 1) {
        *num = stillTruncU32(t * 1000);
        *den = 1000;
    } else {
        *num = 1;
        *den = std::max<uint32_t>(stillTruncU32(1.0 / t), 1);
    }
}

void addMakeAndModel(void **arr, const m_picData *d) {
    if (const QzExifBrand *b = brandOf(d)) addText(arr, IFD_0TH, 271, uint32_t(strlen(b->make) + 1), b->make);
    addText(arr, IFD_0TH, 272, sizeof kModel, kModel);
}

void addTiffHead(void **arr, const m_picData *d) {
    addLong(arr, IFD_0TH, 254, 0);
    addShort(arr, IFD_0TH, 256, d->picW);
    addShort(arr, IFD_0TH, 257, d->picH);
    addShort(arr, IFD_0TH, 258, 16);
    addShort(arr, IFD_0TH, 259, 1);  // no compression
    addShort(arr, IFD_0TH, 262, 1);  // black is zero
    addMakeAndModel(arr, d);
    // A LONG kept in its entry: the value T, known once the directories are laid out, is set in place
    // and the size does not change.
    addLong(arr, IFD_0TH, STILL_TAG_STRIP_OFFSETS, 0);
    addShort(arr, IFD_0TH, 274, 1);
    addShort(arr, IFD_0TH, 277, 1);
    addShort(arr, IFD_0TH, 278, d->picH);  // one strip
    addLong(arr, IFD_0TH, 279, d->picW * d->picH * 2);
    addShort(arr, IFD_0TH, 284, 1);
}

void addJpegHead(void **arr, const m_picData *d, uint32_t type) {
    addShort(arr, IFD_0TH, 256, d->picW);
    addShort(arr, IFD_0TH, 257, d->picH);
    if (type & IMG_SAVE_DESCRIPTION) {
        char full[512];
        snprintf(full, sizeof full, "%9f", double(d->refMax));
        char desc[10] = {};  // the first 9 characters
        memcpy(desc, full, strnlen(full, 9));
        addText(arr, IFD_0TH, 270, sizeof desc, desc);
    }
    addMakeAndModel(arr, d);
    addRational(arr, IFD_0TH, 282, 72, 1);
    addRational(arr, IFD_0TH, 283, 72, 1);
    addShort(arr, IFD_0TH, 296, 2);  // inch
}

// Software, DateTime, the packet, the two IFD pointers and the black level.
void addIfd0Tail(void **arr, const m_picData *d, uint32_t type, const char *date, uint8_t *xmp, uint32_t xmpCount) {
    const CAMERA_PRODUCT_INFO *p = d->tiff->camera_product_info;
    char software[8] = {};
    if (p != nullptr) memcpy(software, p->productSoftwareVer, strnlen(p->productSoftwareVer, 7));
    // A version of six characters ("V1.2.3") is written with a space after it.
    if (strlen(software) == 6) software[6] = ' ';
    addText(arr, IFD_0TH, 305, sizeof software, software);
    addText(arr, IFD_0TH, 306, 20, date);
    if (xmp != nullptr)
        QZ_EXIF_addIFDNode(arr, IFD_0TH, TAG_XMP, TYPE_UNDEFINED, xmpCount, reinterpret_cast<uint32_t *>(xmp), nullptr);
    // The library points these at their IFDs; it keeps IFD0 in tag order, so they stand after 700.
    addLong(arr, IFD_0TH, TAG_EXIF_IFD_POINTER, 0);
    addLong(arr, IFD_0TH, TAG_GPS_IFD_POINTER, 0);
    const uint32_t repeat[2] = {1, 1};
    addWords(arr, IFD_0TH, 50713, TYPE_SHORT, 2, repeat);
    // The calibration's black level is on the 16-bit scale; a JPEG has 8 bits.
    const unsigned black = calibrationOf(d).BlackLevel;
    addShort(arr, IFD_0TH, 50714, (type & IMG_SAVE_JPEG) ? uint32_t(black / 65535.0 * 255.0) : black);
}

void addExifTable(void **arr, const m_picData *d, uint32_t type, const char *date) {
    uint32_t num, den;
    exposureRational(d->integralTime, &num, &den);
    addRational(arr, IFD_EXIF, 33434, num, den);
    addRational(arr, IFD_EXIF, 33437, stillTruncU32(d->fNumber), 100);
    addShort(arr, IFD_EXIF, 34867, stillTruncU16(d->integralGain * 100.0));
    char version[] = "0230";
    QZ_EXIF_addIFDNode(arr, IFD_EXIF, 36864, TYPE_UNDEFINED, 4, reinterpret_cast<uint32_t *>(version), nullptr);
    addText(arr, IFD_EXIF, 36867, 20, date);
    addText(arr, IFD_EXIF, 36868, 20, date);
    if (type & IMG_SAVE_JPEG) addRational(arr, IFD_EXIF, 37381, stillTruncU32(d->fNumber), 100);
    addShort(arr, IFD_EXIF, 37383, 1);  // average
    addRational(arr, IFD_EXIF, 37386, stillTruncU32(d->focalLength), 100);
    addShort(arr, IFD_EXIF, 41986, 0);  // auto
    addShort(arr, IFD_EXIF, 41989, std::min<uint32_t>(d->focalLengthIn35mmFormat, 65535));
}

// The hemisphere comes from the sign of the coordinate itself: the degree field is the value
// truncated with its sign, so within the first degree south or west it is 0 and cannot tell.
StillPosition positionOf(const m_picData *d) {
    const CameraTiffInfo &ti = *d->tiff;
    if (d->picUseRtk) {
        const m_rtk_info &r = ti.rtk_info;
        StillPosition p = stillRtkPosition(r);
        p.south = r.rtk_latitude < 0;
        p.west = r.rtk_longitude < 0;
        return p;
    }
    const m_gps_info &g = ti.tiff_dls.dls_gps;
    StillPosition p = stillGpsPosition(g);
    p.south = g.gps_latitude < 0;
    p.west = g.gps_longitude < 0;
    return p;
}

void addGpsTable(void **arr, const m_picData *d) {
    const m_gps_info &gps = d->tiff->tiff_dls.dls_gps;
    const StillPosition p = positionOf(d);
    const uint32_t version[4] = {1, 0, 0, 0};  // as the camera has always written it
    const uint32_t lat[6] = {p.latDeg, 1, p.latMin, 1, stillTruncU32(p.latSec * 100000), 100000};
    const uint32_t lon[6] = {p.lonDeg, 1, p.lonMin, 1, stillTruncU32(p.lonSec * 100000), 100000};
    const uint32_t below = p.altitude < 0 ? 1 : 0;
    const uint32_t altitude = uint32_t(std::min<int64_t>(p.altitude < 0 ? -p.altitude : p.altitude, 4294967295));
    addWords(arr, IFD_GPS, 0, TYPE_BYTE, 4, version);
    addText(arr, IFD_GPS, 1, 2, p.south ? "S" : "N");
    addWords(arr, IFD_GPS, 2, TYPE_RATIONAL, 3, lat);
    addText(arr, IFD_GPS, 3, 2, p.west ? "W" : "E");
    addWords(arr, IFD_GPS, 4, TYPE_RATIONAL, 3, lon);
    addWords(arr, IFD_GPS, 5, TYPE_BYTE, 1, &below);
    addRational(arr, IFD_GPS, 6, altitude, 10);
    addRational(arr, IFD_GPS, 11, gps.gps_pdop, 100);
    addText(arr, IFD_GPS, 12, 2, "K");
    // m/s to km/h
    addRational(arr, IFD_GPS, 13, stillTruncU32(double(gps.gps_velocity) * 3.6 * 100000), 100000);
}

// The rig block, alone or between the brand's two blocks.
void cameraBlock(XmpPacketText &x, const m_picData *d, uint32_t type) {
    const CameraTiffInfo &ti = *d->tiff;
    const CAMERA_CALIBRATION_PARA &cal = calibrationOf(d);
    static const CAMERA_PRODUCT_INFO noProduct{};
    const CAMERA_PRODUCT_INFO &p = ti.camera_product_info != nullptr ? *ti.camera_product_info : noProduct;
    const m_imu_info &imu = ti.tiff_comcu.mcu_imu;
    const m_gps_info &gps = ti.tiff_dls.dls_gps;
    const char *C = "Camera";
    x.open(3, kAbout, C, QZ_XMP_NS_CAMERA);
    x.simple(C, "Serial", "%.11s", p.productID);
    x.simple(C, "STD", "%s", p.productID[1] == 'G' ? "bas" : p.productID[1] == 'H' ? "pro" : "oth");
    x.simple(C, "RigName", "%s", "Corvane TK820");
    x.simple(C, "BandType", "%s", (type & IMG_SAVE_JPEG) ? "RGB" : "VNIR");
    x.simple(C, "POLParameter", "%d", 0);
    x.simple(C, "LWIRFpaTemp", "%s", "0.0");
    x.simple(C, "LWIRCameraTemp", "%s", "0.0");
    x.simple(C, "SWIRFpaTemp", "%s", "0.0");
    x.simple(C, "BandName", "%s", orEmpty(d->chBandName));
    x.simple(C, "CentralWavelength", "%d", d->iWaveLength);
    x.simple(C, "WavelengthFWHM", "%d", d->iWaveLengthFWHM);
    x.seq(C, "VignettingCenter", "%.15s,%.15s", stillCstr(cal.chVignettingCenter[0]).s,
          stillCstr(cal.chVignettingCenter[1]).s);
    x.seq(C, "VignettingCenter_NM", "%.15s,%.15s", stillCstr(cal.chVignettingCenter_NM[0]).s,
          stillCstr(cal.chVignettingCenter_NM[1]).s);
    const auto &vp = cal.chVignettingPolynomial;
    x.seq(C, "VignettingPolynomial", "%.15s,%.15s,%.15s,%.15s,%.15s,%.15s", stillCstr(vp[0]).s,
          stillCstr(vp[1]).s, stillCstr(vp[2]).s, stillCstr(vp[3]).s, stillCstr(vp[4]).s, stillCstr(vp[5]).s);
    const auto &vn = cal.chVignettingPolynomial_NM;
    x.seq(C, "VignettingPolynomial_NM", "%.15s,%.15s,%.15s,%.15s,%.15s,%.15s,%.15s", stillCstr(vn[0]).s,
          stillCstr(vn[1]).s, stillCstr(vn[2]).s, stillCstr(vn[3]).s, stillCstr(vn[4]).s, stillCstr(vn[5]).s,
          stillCstr(vn[6]).s);
    x.simple(C, "ModelType", "%s", "perspective");
    x.simple(C, "PrincipalPoint", "%f,%f", cal.PrincipalPoint[0], cal.PrincipalPoint[1]);
    x.simple(C, "PerspectiveFocalLength", "%s", "7.761871");
    const auto &pd = cal.chPerspectiveDistortion;
    x.seq(C, "PerspectiveDistortion", "%.13s,%.13s,%.13s,%.13s,%.13s", stillCstr(pd[0]).s, stillCstr(pd[1]).s,
          stillCstr(pd[2]).s, stillCstr(pd[3]).s, stillCstr(pd[4]).s);
    x.simple(C, "BandSensitivity", "%s", stillCstr(cal.chBandSe).s);
    x.simple(C, "RigCameraIndex", "%d", int(d->iPhotoCaptureId));
    x.simple(C, "IrradianceExposureTime", "%.9f", d->PictureShootArg.integralTime);
    x.simple(C, "IrradianceGain", "%.6f", d->PictureShootArg.integralGain);
    x.simple(C, "Gain", "%.6f", d->PictureShootArg.integralGain);
    x.simple(C, "STDIrradianceExposureTime", "%s", "1");
    x.simple(C, "STDIrradianceGain", "%s", "1");
    x.simple(C, "Irradiance", "%.6f", adaptedIrradiance(d));
    x.simple(C, "IrradianceYaw", "%.6f", double(imu.imu_yaw));
    x.simple(C, "IrradiancePitch", "%.6f", double(imu.imu_pitch));
    x.simple(C, "IrradianceRoll", "%.6f", double(imu.imu_roll));
    x.simple(C, "Temperature", "%.1f", double(ti.tiff_comcu.mcu_baro.temperature));
    x.simple(C, "RelativeAltitude", "%.1f", double(ti.tiff_comcu.mcu_baro.agl_altitude));
    x.simple(C, "RtkUsage", "%d", d->picUseRtk);
    x.simple(C, "HorAccuracy", "%.6f", gps.gps_hdop / 100.0);
    x.simple(C, "HgtAccuracy", "%.6f", gps.gps_vdop / 100.0);
    x.simple(C, "RelativeOpticalCenterX", "%s", stillCstr(cal.RelativeOpticalCenterX).s);
    x.simple(C, "RelativeOpticalCenterY", "%s", stillCstr(cal.RelativeOpticalCenterY).s);
    x.simple(C, "RelativeOpticalCenterZ", "%s", "0.0");
    x.line(9, "</rdf:Description>");
}

void composePacket(XmpPacketText &x, const m_picData *d, uint32_t type) {
    const QzExifBrand *brand = brandOf(d);
    if (brand == nullptr) {
        cameraBlock(x, d, type);
        return;
    }
    const CameraTiffInfo &ti = *d->tiff;
    const CAMERA_CALIBRATION_PARA &cal = calibrationOf(d);
    const CURRENT_TIME &t = ti.localTime;
    const int first = (type & IMG_SAVE_JPEG) ? 1 : 0;
    char stamp[128];
    snprintf(stamp, sizeof stamp, "%04d:%02d:%02d %02d:%02d:%02d.%03d", t.iYear, t.chMon, t.chDay, t.chHour, t.chMin,
             t.chSec, t.chMil);

    x.line(0, "<?xpacket begin=\" \" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>");
    x.line(0, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 4.4.0\">");
    char rdf[96];
    snprintf(rdf, sizeof rdf, "<rdf:RDF xmlns:rdf=\"%s\">", QZ_XMP_NS_RDF);
    x.line(3, rdf);

    const char *B = brand->prefix;
    x.open(6, kAbout, B, brand->uri);
    x.simple(B, "BootTimestamp", "%s", stamp);
    x.seq(B, "RadiometricCalibration", "%f,%.15s,%.15s", cal.chRadiometricCalibrationfirst[first],
          stillCstr(cal.chRadiometricCalibration[1]).s, stillCstr(cal.chRadiometricCalibration[2]).s);
    x.seq(B, "RadiometricCalibration_NM", "%f,%.15s,%.15s", cal.chRadiometricCalibrationfirst_NM[first],
          stillCstr(cal.chRadiometricCalibration_NM[1]).s, stillCstr(cal.chRadiometricCalibration_NM[2]).s);
    x.simple(B, "FlightId", "%s", orEmpty(d->flightId));
    x.simple(B, "CaptureId", "%d", int(d->iCaptureCount));
    x.simple(B, "Version", "%s", "V1");
    x.simple(B, "TriggerMethod", "%d", int(d->iTriggerMode));
    x.seq(B, "DarkRowValue", "%d,%d,%d,%d", cal.DarkRowValue[0], cal.DarkRowValue[1], cal.DarkRowValue[2],
          cal.DarkRowValue[3]);
    x.line(6, "</rdf:Description>");

    cameraBlock(x, d, type);

    const m_dls_info &dls = ti.tiff_dls;
    const char *D = "DLS";
    x.open(6, kAbout, D, brand->dlsUri);
    x.simple(D, "Serial", "%.11s", dls.dlsSN);
    x.simple(D, "SwVersion", "%.6s", dls.dlsVersion);
    x.simple(D, "SensorId", "%d", int(d->iPhotoCaptureId));
    x.simple(D, "CenterWavelength", "%d", d->iWaveLength);
    x.simple(D, "Bandwidth", "%d", d->iWaveLengthFWHM);
    x.simple(D, "TimeStamp", "%s", stamp);
    x.simple(D, "Exposure", "%.6f", 166.0);
    x.simple(D, "Gain", "%.6f", 16.0);
    x.simple(D, "SpectralIrradiance", "%.6f", adaptedIrradiance(d));
    x.simple(D, "RawMeasurement", "%.6f", rawIrradiance(d));
    if (d->vendorInfo == 0)
        x.simple(D, "OffMeasurement", "%s", stillCstr(cal.chOffMeasurement).s);
    else
        x.simple(D, "OffMeasurement", "%.6s", stillCstr(cal.chOffMeasurement).s);
    x.simple(D, "Yaw", "%.6f", double(dls.mcu_imu.imu_yaw));
    x.simple(D, "Pitch", "%.6f", double(dls.mcu_imu.imu_pitch));
    x.simple(D, "Roll", "%.6f", double(dls.mcu_imu.imu_roll));
    x.line(6, "</rdf:Description>");

    x.line(3, "</rdf:RDF>");
    x.line(0, "</x:xmpmeta>");
    x.line(0, "");
    x.line(0, "<?xpacket end=\"w\"?>");
}

// The directories of the picture serialised behind the stub in work: the APP1 length field L, or 0.
int serialise(const m_picData *d, uint32_t type, uint8_t *work) {
    char date[20];
    dateTime(d->tiff->localTime, date);

    StillIfdArray ifds;
    int r = 0;
    ifds.arr = insertIfdTableToIfdTableArray(nullptr, IFD_0TH, &r);
    if (ifds.arr == nullptr) {
        printf("insert IFD_0TH Table To Ifd TableArray: ret=%d\n", r);
        return 0;
    }
    if (type & IMG_SAVE_JPEG)
        addJpegHead(ifds.arr, d, type);
    else
        addTiffHead(ifds.arr, d);

    // The packet buffer is pre-filled with spaces: the tag's padding after the text is two zero bytes,
    // then spaces. A packet that does not fit is left out, as when the buffer cannot be had.
    StillBuffer xmp(static_cast<uint8_t *>(malloc(QZ_EXIF_XMP_BUFFER_SIZE)));
    uint32_t xmpCount = 0;
    if (xmp) {
        memset(xmp.get(), ' ', QZ_EXIF_XMP_BUFFER_SIZE);
        const int len = QZ_EXIF_composeXmp(d, type, reinterpret_cast<char *>(xmp.get()), kXmpTextMax);
        if (len < 0) {
            xmp.reset();
        } else {
            xmp.get()[len] = 0;
            xmp.get()[len + 1] = 0;
            xmpCount = (uint32_t(len) & ~3u) + 4;
        }
    }
    addIfd0Tail(ifds.arr, d, type, date, xmp.get(), xmpCount);
    xmp.reset();

    void **grown = insertIfdTableToIfdTableArray(ifds.arr, IFD_EXIF, &r);
    if (grown == nullptr) {
        printf("insert Ifd_EXIF Table To Ifd TableArray: ret=%d\n", r);
        return 0;
    }
    ifds.arr = grown;
    addExifTable(ifds.arr, d, type, date);
    grown = insertIfdTableToIfdTableArray(ifds.arr, IFD_GPS, &r);
    if (grown == nullptr) {
        printf("insert Ifd_GPS Table To Ifd TableArray: ret=%d\n", r);
        return 0;
    }
    ifds.arr = grown;
    addGpsTable(ifds.arr, d);

    const int L = stillSerialise(work, ifds.arr);
    return L > 0 ? L : 0;
}

// Steps 2 to 9 of one call: the result, and the descriptor for the result line in *fd.
int writePicture(m_picData *d, uint32_t type, const char *fileName, int *fd) {
    const bool jpeg = (type & IMG_SAVE_JPEG) != 0;
    if (d == nullptr || d->tiff == nullptr || d->data == nullptr || jpeg == ((type & IMG_SAVE_TIFF) != 0)) return 0;

    StillBuffer work(static_cast<uint8_t *>(calloc(1, STILL_WORK_SIZE)));
    if (!work) {
        printf("malloc error %s %d\n", "QZ_EXIF_rawPicFillExifNSave", 979);
        return 0;
    }
    memcpy(work.get(), jpegDeceptiveHdr, sizeof jpegDeceptiveHdr);

    // The probe reads no further than the picture's own length, however short it is.
    uint32_t dqt = 0;
    if (jpeg && stillProbeJpeg(d->data, d->length, &dqt) != StillJpegProbe::ok) {
        printf("cannot create exif! jpeg exist exif\n");
        return 0;
    }

    const int L = serialise(d, type, work.get());
    if (L <= 0) return 0;
    StillLayout layout{};
    if (jpeg)
        layout = stillJpegLayout(work.get(), L, d->data, d->length, dqt);
    else if (!stillTiffLayout(work.get(), L, d->data, d->length, &layout))
        return 0;

    uint8_t *mem = nullptr;
    if (type & IMG_SAVE_MEMORY) {
        if (d->savePool == nullptr) {
            printf("fmemopen error\n");
            return 0;
        }
        mem = d->savePool;
    }
    const size_t memCap = jpeg ? QZ_EXIF_JPEG_POOL_SIZE : QZ_EXIF_TIFF_POOL_SIZE;

    if (type & IMG_SAVE_FILE) {
        lockStorageMutex();
        char path[512];
        errno = ENAMETOOLONG;
        // A picture of the same name is replaced, never appended to: appended, its offsets would point
        // into the old picture. Descriptor 0 is a valid descriptor (a process started without standard
        // input gets it first); only a negative result is a failure.
        if (zelRootPath(path, sizeof path, fileName) == 0) *fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (*fd < 0) {
            const int err = errno;
            unlockStorageMutex();
            kx_printf(KX_LOG_WARNIG, "qz_exif file open error:%s\n", strerror(err));
            return 0;
        }
    }
    StillSink sink(*fd, mem, memCap);
    sink.put(layout);
    int fileErr = sink.fileError();
    if (*fd >= 0) {
        if (fsync(*fd) != 0 && fileErr == 0) fileErr = errno;
        unlockStorageMutex();
        if (close(*fd) != 0 && fileErr == 0) fileErr = errno;
    }
    if (fileErr != 0) kx_printf(KX_LOG_WARNIG, "qz_exif file write error:%s\n", strerror(fileErr));
    if (mem == nullptr) return 0;
    // A picture cut off at the end of its pool block is lost data, not a result.
    if (sink.memOverflow()) {
        kx_printf(KX_LOG_WARNIG, "qz_exif picture of %zu bytes exceeds its %zu-byte block\n", layout.total, memCap);
        return 0;
    }
    return int(sink.memBytes());
}

}  // namespace

const std::array<uint8_t, 100> SPECTRUM_MAP = makeSpectrumMap();

int QZ_EXIF_addIFDNode(void **ifdArray, IFD_TYPE ifdType, uint16_t tagId, uint16_t type, uint32_t count,
                       uint32_t *numData, char *string) {
    const uint8_t *bytes = type == TYPE_ASCII       ? reinterpret_cast<const uint8_t *>(string)
                           : type == TYPE_UNDEFINED ? reinterpret_cast<const uint8_t *>(numData)
                                                    : nullptr;
    const bool words = type == TYPE_BYTE || type == TYPE_SHORT || type == TYPE_LONG || type == TYPE_RATIONAL ||
                       type == TYPE_SRATIONAL;
    int created = 0;
    const int r = stillAddTag(ifdArray, ifdType, tagId, type, count, words ? numData : nullptr, bytes, &created);
    if (created != 0) {
        printf("createTagInfo: ret=%d\n", created);
        return -1;
    }
    return r;
}

int QZ_EXIF_composeXmp(const m_picData *picData, uint32_t imgSaveType, char *out, size_t cap) {
    if (picData == nullptr || picData->tiff == nullptr || out == nullptr) return -1;
    XmpPacketText x(out, cap, XmpBytes::printableAscii);
    composePacket(x, picData, imgSaveType);
    return x.ok() ? int(x.size()) : -1;
}

int QZ_EXIF_rawPicFillExifNSave(m_picData *picData, uint32_t imgSaveType) {
    HI_U64 start = 0;
    HI_MPI_SYS_GetCurPTS(&start);
    char fileName[sizeof(m_picData::fileName) + 1] = "";
    if (picData != nullptr) memcpy(fileName, picData->fileName, strnlen(picData->fileName, sizeof picData->fileName));
    int fd = -1;
    const int ret = writePicture(picData, imgSaveType, fileName, &fd);
    HI_U64 end = start;
    HI_MPI_SYS_GetCurPTS(&end);
    printf("@savePic: %s ret:%d %d %lld\n", fileName, fd, ret, static_cast<long long>(end - start));
    return ret;
}

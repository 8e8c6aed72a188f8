// Camera configuration of the multispectral program: compiled-in defaults, the settings databases,
// the calibration file, the grey-board L values and the colour bars, read once by main before any
// worker thread starts; afterwards threads read and change single fields.
#include "Database/config.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "Hisilicon/qz_venc.h"
#include "database/config_files.h"
#include "database/db_row.h"
#include "database/sqlite_db.h"
#include "gpu/calibration.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "util/inifile.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

// It starts zeroed as a static; initConfiguration and the loaders fill it, and threads then use
// cfgGet and cfgSet on single fields.
CONFIGURATION config;
CAMERA_PRODUCT_INFO cameraProductInfo;
CAPTURE_TASK cameraCaptureTask;
greyboardParaInfo greyboardPara[MONO_BANDS];
// The calibration reader fills the first MONO_BANDS of these six records; getCalibrationData hands
// out all six.
CAMERA_CALIBRATION_PARA cameraCalibrationLoadPara[CAMERA_CALIBRATION_RECORDS];

// Each bar stays null until loadColorBar succeeds for it; the palette builders check for null
// before sampling.
gpuColor *gpuColorRaw_B_R = nullptr;
gpuColor *gpuColorRaw_G_R = nullptr;
gpuColor *gpuColorRaw_River = nullptr;
gpuColor *greyColorRaw = nullptr;
gpuColor *ColorItemCache = nullptr;
int *ColorItemIdxCache = nullptr;

const char allChar[53] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(sizeof allChar - 1 == 52);

// Rows are reached through the values of CAMERA_SPECTRUM_MAP, so their order must match the map's
// row numbers.
constexpr bandMsg bandVal[BAND_TABLE_ROWS] = {
    {0, 0, "RGB"},          {410, 35, "BLUE-410"},   {450, 30, "BLUE"},     {490, 25, "GREEN-490"},
    {530, 27, "GREEN-530"}, {555, 27, "GREEN"},      {570, 32, "YELLOW-570"}, {610, 30, "ORANGE-610"},
    {650, 27, "RED-650"},   {660, 22, "RED"},        {680, 25, "RED-680"},  {720, 10, "REDEDGE"},
    {750, 10, "REDEDGE-750"}, {780, 13, "NIR-780"},  {800, 35, "NIR-800"},  {840, 30, "NIR"},
    {900, 35, "NIR-900"},   {940, 30, "NIR-940"},    {720, 15, "REDEDGE-720 HP"},
};

// A short initializer would leave the last rows zeroed without a diagnostic; checking the last row
// proves that all nineteen are written.
static_assert(bandVal[BAND_TABLE_ROWS - 1].band == 720 && bandVal[BAND_TABLE_ROWS - 1].fwhm == 15,
              "every row of the band table is given");
// These tie the literal counts in the loops and in the palette code to the declared sizes.
static_assert(std::size(greyboardPara) == 5 && std::size(cameraCalibrationLoadPara) == 6);
static_assert(COLOR_ITEM_CACHE_ENTRIES == 680 && COLOR_ITEM_IDX_CACHE_ENTRIES == 340);

namespace {

// The map is built at compile time: index is wavelength / 10 and value is band-table row, and
// every index without an entry is 0. For example, 555 nm gives index 55, row 5, "GREEN".
constexpr std::array<uint8_t, 100> makeSpectrumMap() {
    struct Entry {
        uint8_t index, row;
    };
    constexpr Entry entries[] = {
        {41, 1},  {45, 2},  {49, 3},  {53, 4},  {55, 5},  {57, 6},  {61, 7},  {65, 8},  {66, 9},
        {68, 10}, {72, 11}, {75, 12}, {78, 13}, {80, 14}, {84, 15}, {90, 16}, {94, 17}, {99, 18},
    };
    std::array<uint8_t, 100> map{};
    for (const Entry &e : entries) map[e.index] = e.row;
    return map;
}
constexpr auto spectrumMap = makeSpectrumMap();
static_assert(spectrumMap[72] == 11 && spectrumMap[99] == BAND_ROW_720_HP && spectrumMap[50] == 0);

}  // namespace

const std::array<uint8_t, 100> CAMERA_SPECTRUM_MAP = spectrumMap;

namespace {

constexpr const char *BAR_B_R = "/opt/zel/app/pic/B-R.raw";
constexpr const char *BAR_G_R = "/opt/zel/app/pic/G-R.raw";
constexpr const char *BAR_RIVER = "/opt/zel/app/pic/river.raw";
constexpr const char *GREY_PIC = "/opt/zel/app/pic/grey.raw";

// The picture type the host, the page or a reset chose; config.picType leaves it while play mode II
// runs, and the live view's close returns to it.
std::atomic<PARA_PIC_TYPE> chosenPicType{PARA_PIC_TIFF};

// Calibration texts keep at most 29 characters and their zero byte.
constexpr int CALIBRATION_TEXT = 30;

// Whatever the file holds, the lens model of every band is this one.
constexpr double PRINCIPAL_POINT[2] = {3.455676, 2.724967};
constexpr double PERSPECTIVE_DISTORTION[5] = {0.00204529, -5.3046e-6, -1.078e-6, -3.16091e-5, -0.0001808998};

// Band-table row of a wavelength; the map covers 0 to 999 nm, and a longer wavelength is described
// like an unmapped one (row 0, "RGB") rather than read past the map.
int bandRow(uint16_t band, char use720BandHp) {
    if (band == 720 && use720BandHp == 1) return BAND_ROW_720_HP;
    // For example, 720 nm with the flag at 1 gives row 18, and without it row 11. 1000 nm gives
    // index 100, which is past the map, so row 0.
    return band / 10 < static_cast<int>(CAMERA_SPECTRUM_MAP.size()) ? CAMERA_SPECTRUM_MAP[band / 10] : 0;
}

// key is one buffer shared by the lambdas, which read it when called, so each snprintf must set
// the key before its read. A missing integer reads 1, a missing real 0, and a missing text the
// given default, cut to 29 characters.
void readCalibrationSection(const char *section, CAMERA_CALIBRATION_PARA &c, const char *buf) {
    char key[48];
    auto text = [&](char *field, const char *defaultValue = "") {
        read_profile_string(section, key, field, CALIBRATION_TEXT, defaultValue, buf);
    };
    auto integer = [&]() { return read_profile_int(section, key, 1, buf); };
    auto real = [&]() { return read_profile_double(section, key, 0, buf); };

    snprintf(key, sizeof key, "RadiometricCalibration1");
    c.chRadiometricCalibrationfirst[0] = real();
    // The second element scales the 16-bit coefficient to 8 bits; for example, 65535 gives 255.
    c.chRadiometricCalibrationfirst[1] = c.chRadiometricCalibrationfirst[0] / 65535 * 255;
    // The loop starts at 1: keys 2 and 3 fill entries 1 and 2, and entry 0 of the text array is
    // not read here.
    for (int i = 1; i < 3; ++i) {
        snprintf(key, sizeof key, "RadiometricCalibration%d", i + 1);
        text(c.chRadiometricCalibration[i]);
    }
    snprintf(key, sizeof key, "RadiometricCalibration1_new");
    c.chRadiometricCalibrationfirst_NM[0] = real();
    c.chRadiometricCalibrationfirst_NM[1] = c.chRadiometricCalibrationfirst_NM[0] / 65535 * 255;
    for (int i = 1; i < 3; ++i) {
        snprintf(key, sizeof key, "RadiometricCalibration%d_new", i + 1);
        text(c.chRadiometricCalibration_NM[i]);
    }
    for (int i = 0; i < 4; ++i) {
        snprintf(key, sizeof key, "DarkRowValue%d", i + 1);
        c.DarkRowValue[i] = integer();
    }
    for (int i = 0; i < 2; ++i) {
        snprintf(key, sizeof key, "VignettingCenter%d", i + 1);
        text(c.chVignettingCenter[i]);
    }
    for (int i = 0; i < 2; ++i) {
        snprintf(key, sizeof key, "VignettingCenter%d_new", i + 1);
        text(c.chVignettingCenter_NM[i]);
    }
    for (int i = 0; i < 6; ++i) {
        snprintf(key, sizeof key, "VignettingPolynomial%d", i + 1);
        text(c.chVignettingPolynomial[i]);
    }
    for (int i = 0; i < 7; ++i) {
        // These keys are numbered from 0 to 6, while the other keys of this section are numbered
        // from 1.
        snprintf(key, sizeof key, "VignettingPolynomial%d_new", i);
        text(c.chVignettingPolynomial_NM[i]);
    }
    snprintf(key, sizeof key, "PerspectiveFocalLength");
    text(c.chPerspectiveFocalLength);
    for (int i = 0; i < 5; ++i) {
        snprintf(key, sizeof key, "PerspectiveDistortion%d", i + 1);
        text(c.chPerspectiveDistortion[i]);
    }
    snprintf(key, sizeof key, "BootTimeStamp");
    c.BootTimeStamp = integer();
    snprintf(key, sizeof key, "TimeStamp");
    c.TimeStamp = static_cast<unsigned int>(integer());
    snprintf(key, sizeof key, "BandSensitivity");
    text(c.chBandSe);
    snprintf(key, sizeof key, "RawMeasurement");
    text(c.chRawMeasurement);
    snprintf(key, sizeof key, "OffMeasurement");
    text(c.chOffMeasurement);
    snprintf(key, sizeof key, "BlackLevel");
    c.BlackLevel = static_cast<unsigned short>(integer());
    snprintf(key, sizeof key, "RelativeOpticalCenterX");
    text(c.RelativeOpticalCenterX, "0.000");
    snprintf(key, sizeof key, "RelativeOpticalCenterY");
    text(c.RelativeOpticalCenterY, "0.000");
    // readCameraCalibrationThread replaces these with PRINCIPAL_POINT once every section is read.
    for (int i = 0; i < 2; ++i) {
        snprintf(key, sizeof key, "PrincipalPoint%d", i + 1);
        c.PrincipalPoint[i] = real();
    }
}

void readAverageLValue() {
    double values[MONO_BANDS];
    // A short file gives the whole doubles it holds; the other bands keep their values.
    const int count = readAverageLValues(values, MONO_BANDS);
    // Only the first count bands change; for example, a file of three doubles sets bands 1 to 3
    // and logs three lines.
    for (int i = 0; i < count; ++i) {
        greyboardPara[i].avgLValue = static_cast<float>(values[i]);
        kx_printf(KX_LOG_WARNIG, "read averageLValue.dat: band[%d] avgLValue %f\n", i + 1,
                  greyboardPara[i].avgLValue);
    }
}

// This reads AppType alone, ahead of the calibration file; a database that does not open leaves
// config.appType as it was.
void readAppType() {
    SettingsDb db(CONFIG_DB);
    if (!db) return;
    DbRowText v;
    readDbRow(db.get(), "config", "AppType", v);
    // Only the low byte of the stored number is kept, as in loadSqliteConfigTable; for example,
    // 257 gives 1.
    config.appType = static_cast<CameraAppServerMode>(static_cast<uint8_t>(rowToInt(v.data())));
}

void allocatePaletteAreas() {
    // Tests load the configuration many times; the program once.
    if (ColorItemCache == nullptr)
        ColorItemCache = static_cast<gpuColor *>(calloc(COLOR_ITEM_CACHE_ENTRIES, sizeof(gpuColor)));
    if (ColorItemIdxCache == nullptr)
        ColorItemIdxCache = static_cast<int *>(calloc(COLOR_ITEM_IDX_CACHE_ENTRIES, sizeof(int)));
}

// loadGpuColorRaw takes a writable text, so the path is copied into a local buffer first; a path
// beyond 63 characters would be cut.
void loadColorBar(gpuColor **buf, const char *file, uint32_t w, uint32_t h, int alpha) {
    char path[64];
    snprintf(path, sizeof path, "%s", file);
    loadGpuColorRaw(buf, path, w, h, alpha);
}

// Copies a product text into its fixed-width field: cut to the field, never past it.
template <size_t N>
void loadProductText(sqlite3 *db, const char *item, char (&field)[N]) {
    // When the query fails, the field keeps its earlier contents.
    DbRowText v;
    if (readDbRow(db, "info", item, v) != SQLITE_OK) {
        kx_printf(KX_LOG_ERROR, "load parameter error: %s\n", item);
        return;
    }
    rowToField(field, N, v.data());
}

// Each scalar is copied with one relaxed atomic load of the source, so a concurrent cfgSet is seen
// whole or not at all.
template <typename T>
void copyRelaxed(T &dst, T &src) {
    dst = cfgGet(src);
}
// The bandMsg overload is declared before the array template so that copying cmosBandMsg element
// by element finds it; its colName goes through the array template one character at a time.
void copyRelaxed(bandMsg &dst, bandMsg &src);
template <typename T, size_t N>
void copyRelaxed(T (&dst)[N], T (&src)[N]) {
    for (size_t i = 0; i < N; ++i) copyRelaxed(dst[i], src[i]);
}
void copyRelaxed(bandMsg &dst, bandMsg &src) {
    copyRelaxed(dst.band, src.band);
    copyRelaxed(dst.fwhm, src.fwhm);
    copyRelaxed(dst.colName, src.colName);
}

// Any int fits the 16-byte text (at most 11 characters and a zero byte); an item name is cut to 31
// characters.
int saveConfigNumber(const char *item, int value) {
    char table[] = "config";
    char name[32];
    char text[16];
    snprintf(name, sizeof name, "%s", item);
    snprintf(text, sizeof text, "%d", value);
    return UpdateConfigDirect(table, name, text);
}

}  // namespace

void initConfiguration() {
    // The sixth entry, 0, is the colour sensor; through bandRow it becomes band-table row 0,
    // "RGB".
    constexpr uint16_t bands[6] = {450, 555, 660, 720, 840, 0};
    std::copy(std::begin(bands), std::end(bands), config.cmosBand);
    config.use720BandHp = 0;
    config.appType = CameraAppModeFactory;
    config.workmode = PARA_CAMERA_MODE_I;
    config.exposureMode = ISP_AUTO_EXPOSURE;
    config.powerMode = POWER_MODE_NORMAL;
    memcpy(config.factoryIP, DEFAULT_FACTORY_IP, 4);
    memcpy(config.productIP, DEFAULT_PRODUCT_IP, 4);
    memcpy(config.userServerIP, DEFAULT_USER_SERVER_IP, 4);
    config.vendorInfo = 1;
    config.apiCmdPort = 23001;
    config.apiMediaPort = 23002;
    config.h264SendPort = 23008;
    config.HDMIen = 0;
    config.OSDen = 1;
    config.rawSave = 0;
    config.refSave = 0;
    config.picType = PARA_PIC_TIFF;
    config.linkPicTrans = 0;
    config.h264out = 0;
    config.mp4out = 0;
    config.h264Rgbout = 1;
    config.mp4Rgbout = 0;
    config.apiPortType = AdvanceApiPort_USART;
    config.useRtkFlag = 0;
    config.syncSignalType = 2;
    config.videoBitrateVal = 4;
    config.videoResolutionVal = 3;
}

// The calibration text is loaded whole before any section is parsed, so a load error returns
// before any record changes.
int readCameraCalibrationThread() {
    readAppType();
    std::array<char, INI_FILE_MAX_SIZE> buf{};
    // The limit is the INI reader's buffer; the message keeps the text the factory tools know.
    if (const int rc = loadCalibrationIni(buf, "Config file len > 10240"); rc != 0) return rc;
    // Sections 1..5 fill records 0..4; a key missing from a section takes that reader's default
    // rather than keeping the old value.
    for (int n = 1; n <= MONO_BANDS; ++n) {
        char section[32];
        snprintf(section, sizeof section, "CalibrationCoefficient%d", n);
        readCalibrationSection(section, cameraCalibrationLoadPara[n - 1], buf.data());
    }
    // This runs after the sections, so these constants win over PrincipalPoint and the
    // PerspectiveDistortion texts read from the file.
    for (int n = 0; n < MONO_BANDS; ++n) {
        CAMERA_CALIBRATION_PARA &c = cameraCalibrationLoadPara[n];
        std::copy(std::begin(PRINCIPAL_POINT), std::end(PRINCIPAL_POINT), c.PrincipalPoint);
        for (int i = 0; i < 5; ++i)
            snprintf(c.chPerspectiveDistortion[i], CALIBRATION_TEXT, "%.13f", PERSPECTIVE_DISTORTION[i]);
    }
    return 0;
}

int launchReadCameraCalibrationThread() { return readCameraCalibrationThread(); }

// The fields are read in order and the first failed query returns -1: fields before it are already
// updated, and the rest keep their values.
int loadCameraCaptureTaskPara() {
    SettingsDb db(CONFIG_DB);
    if (!db) return -1;
    DbRowText v;
    auto read = [&](const char *item) {
        if (readDbRow(db.get(), "task", item, v) == SQLITE_OK) return true;
        kx_printf(KX_LOG_ERROR, "read config.db task table failed. database:%s\n", sqlite3_errmsg(db.get()));
        return false;
    };
    CAPTURE_TASK &t = cameraCaptureTask;
    if (!read("TaskEnable")) return -1;
    t.taskEnable = static_cast<uint32_t>(rowToInt(v.data()));
    if (!read("TaskLoop")) return -1;
    t.taskLoop = static_cast<uint32_t>(rowToInt(v.data()));
    if (!read("StartTime")) return -1;
    t.startTime = rowToU64(v.data());
    if (!read("StopTime")) return -1;
    t.stopTime = rowToU64(v.data());
    if (!read("TaskCaptureMode")) return -1;
    t.captureMode = static_cast<uint32_t>(rowToInt(v.data()));
    if (!read("TaskPara1")) return -1;
    t.taskPara1 = rowToFloat(v.data());
    if (!read("TaskPara2")) return -1;
    t.taskPara2 = rowToFloat(v.data());
    return 0;
}

int loadSqliteConfigTable() {
    SettingsDb db(CONFIG_DB);
    if (!db) return -1;
    bool failed = false;
    // A missing row, like a failed query, reads as an empty text and so gives 0, not the default.
    auto configNumber = [&](const char *item) {
        DbRowText v;
        if (readDbRow(db.get(), "config", item, v) != SQLITE_OK) failed = true;
        return rowToInt(v.data());
    };
    auto configByte = [&](const char *item) { return static_cast<uint8_t>(configNumber(item)); };
    config.appType = static_cast<CameraAppServerMode>(configByte("AppType"));
    config.workmode = static_cast<PARA_CAMERA_MODE>(configByte("WorkMode"));
    config.gpuType = static_cast<GPU_KERNEL_TYPE>(configByte("GpuMode"));
    config.OSDen = configByte("OSD");
    config.HDMIen = configByte("HDMI");
    // The savers and the live view's return know only band TIFFs and reflectance JPEGs: any other
    // stored value would leave every shutter saving the colour JPEG alone.
    const int picType = configNumber("PhotoFormatType");
    // For example, a stored 1 gives JPEG, while 0, 2 or an empty row give TIFF. chosenPicType is
    // set to the same value so that the live view's return starts from it.
    config.picType = picType == PARA_PIC_JPEG ? PARA_PIC_JPEG : PARA_PIC_TIFF;
    chosenPicType.store(config.picType);
    config.apiPortType = static_cast<AdvanceApiPortType>(configByte("ApiPortType"));
    config.syncSignalType = configByte("SyncSignalType");
    config.powerMode = static_cast<KERNEL_POWER_MODE>(configByte("PowerMode"));

    DbRowText v;
    // The video rows change their fields only when the query succeeds.
    if (readDbRow(db.get(), "video", "VideoBitrate", v) == SQLITE_OK)
        config.videoBitrateVal = static_cast<uint8_t>(rowToInt(v.data()));
    if (readDbRow(db.get(), "video", "VideoResolution", v) == SQLITE_OK) {
        auto r = static_cast<uint8_t>(rowToInt(v.data()));
        // For example, a stored 0 or 4 loads as 3, while 1, 2 and 3 are kept.
        config.videoResolutionVal = r >= 1 && r <= 3 ? r : 3;
    }
    return failed ? -1 : 0;
}

// Missing rows do not make this fail; it returns -1 only when the database does not open.
int loadSqliteInfoTable() {
    SettingsDb db(INFO_DB);
    if (!db) return -1;
    sqlite3 *h = db.get();
    DbRowText v;
    // A missing row reads as an empty text and gives 0.
    auto number = [&](const char *item) {
        readDbRow(h, "info", item, v);
        return rowToInt(v.data());
    };

    config.webLanguage = static_cast<uint8_t>(number("Language"));
    loadDbAddress(h, "FactoryIP", "FactoryIP", config.factoryIP);
    loadDbAddress(h, "ProductIP", "ProductIP", config.productIP);
    loadDbAddress(h, "ExtendNetIP", "extendNetIP", config.extendNetIP);
    loadDbAddress(h, "UserServerIP", "userServerIP", config.userServerIP);
    config.apiCmdPort = static_cast<uint32_t>(number("ApiCmdPort"));
    config.apiMediaPort = static_cast<uint32_t>(number("ApiMediaPort"));
    config.h264SendPort = static_cast<uint32_t>(number("H264SendPort"));

    loadProductText(h, "SN", cameraProductInfo.productID);
    loadProductText(h, "SoftwareVersion", cameraProductInfo.productSoftwareVer);
    loadProductText(h, "HardwareVersion", cameraProductInfo.productHardwareVer);

    if (readDbRow(h, "info", "VendorInfo", v) != SQLITE_OK) kx_printf(KX_LOG_ERROR, "load parameter error: VendorInfo\n");
    config.vendorInfo = static_cast<uint8_t>(rowToInt(v.data()));

    for (int i = 0; i < MONO_BANDS; ++i) {
        char item[16];
        snprintf(item, sizeof item, "Cmos%dBand", i + 1);
        int band = number(item);
        // Outside the field's range a wavelength would wrap onto another band: take it as none.
        config.cmosBand[i] = static_cast<uint16_t>(band >= 0 && band <= UINT16_MAX ? band : 0);
    }
    config.use720BandHp = static_cast<char>(number("Use720BandHP"));
    // All six entries are described, including the colour sensor's, which keeps its default of 0
    // and so takes row 0, "RGB".
    for (int i = 0; i < 6; ++i) {
        config.cmosBandMsg[i] = bandVal[bandRow(config.cmosBand[i], config.use720BandHp)];
        printf("band = %d, fwhm = %d, name = %s\n", config.cmosBandMsg[i].band, config.cmosBandMsg[i].fwhm,
               config.cmosBandMsg[i].colName);
    }

    readDbRow(h, "info", "Mac", v);
    rowToString(reinterpret_cast<char *>(config.macAddress), sizeof config.macAddress, v.data());
    return 0;
}

// The order matters: initConfiguration must run before the database loaders, or its defaults would
// overwrite the stored values. Because it runs after the calibration reader, its appType default
// replaces the one readAppType stored until loadSqliteConfigTable reads AppType again. The palette
// areas are allocated before the bars, and the loaders' results are not checked.
int loadConfig() {
    readAverageLValue();
    initCalibrationPara();
    launchReadCameraCalibrationThread();
    initConfiguration();
    generateString(config.flightId);
    initTrimodePara();
    loadCameraCaptureTaskPara();
    allocatePaletteAreas();
    loadColorBar(&gpuColorRaw_B_R, BAR_B_R, COLOR_BAR_WIDTH, COLOR_BAR_HEIGHT, 0);
    loadColorBar(&gpuColorRaw_G_R, BAR_G_R, COLOR_BAR_WIDTH, COLOR_BAR_HEIGHT, 0);
    loadColorBar(&gpuColorRaw_River, BAR_RIVER, COLOR_BAR_WIDTH, COLOR_BAR_HEIGHT, 0);
    loadColorBar(&greyColorRaw, GREY_PIC, GREY_PIC_SIZE, GREY_PIC_SIZE, 1);
    loadSqliteConfigTable();
    loadSqliteInfoTable();
    // The record carries the stream switch as a function pointer, so a holder of a copy from
    // getConfig can call it with its own flags.
    config.H264streamControl = H264streamControl;
    return 0;
}

int getConfig(CONFIGURATION *_config) {
    if (_config == nullptr) return -1;
    // A whole-record copy beside threads that store single fields would be a data race.
    CONFIGURATION &d = *_config;
    CONFIGURATION &s = config;
    copyRelaxed(d.cmosBand, s.cmosBand);
    copyRelaxed(d.use720BandHp, s.use720BandHp);
    copyRelaxed(d.cmosBandMsg, s.cmosBandMsg);
    copyRelaxed(d.appType, s.appType);
    copyRelaxed(d.workmode, s.workmode);
    copyRelaxed(d.gpuType, s.gpuType);
    copyRelaxed(d.exposureMode, s.exposureMode);
    copyRelaxed(d.powerMode, s.powerMode);
    copyRelaxed(d.webLanguage, s.webLanguage);
    copyRelaxed(d.factoryIP, s.factoryIP);
    copyRelaxed(d.productIP, s.productIP);
    copyRelaxed(d.extendNetIP, s.extendNetIP);
    copyRelaxed(d.userServerIP, s.userServerIP);
    copyRelaxed(d.macAddress, s.macAddress);
    copyRelaxed(d.vendorInfo, s.vendorInfo);
    copyRelaxed(d.apiCmdPort, s.apiCmdPort);
    copyRelaxed(d.apiMediaPort, s.apiMediaPort);
    copyRelaxed(d.h264SendPort, s.h264SendPort);
    copyRelaxed(d.HDMIen, s.HDMIen);
    copyRelaxed(d.OSDen, s.OSDen);
    copyRelaxed(d.rawSave, s.rawSave);
    copyRelaxed(d.refSave, s.refSave);
    copyRelaxed(d.picType, s.picType);
    copyRelaxed(d.linkPicTrans, s.linkPicTrans);
    copyRelaxed(d.h264out, s.h264out);
    copyRelaxed(d.mp4out, s.mp4out);
    copyRelaxed(d.h264Rgbout, s.h264Rgbout);
    copyRelaxed(d.mp4Rgbout, s.mp4Rgbout);
    copyRelaxed(d.gpuReady, s.gpuReady);
    copyRelaxed(d.gpuKernelStart, s.gpuKernelStart);
    copyRelaxed(d.apiPortType, s.apiPortType);
    copyRelaxed(d.useRtkFlag, s.useRtkFlag);
    copyRelaxed(d.syncSignalType, s.syncSignalType);
    copyRelaxed(d.cameraLPM, s.cameraLPM);
    copyRelaxed(d.H264streamControl, s.H264streamControl);
    copyRelaxed(d.flightId, s.flightId);
    copyRelaxed(d.videoBitrateVal, s.videoBitrateVal);
    copyRelaxed(d.videoResolutionVal, s.videoResolutionVal);
    return 0;
}

int getCameraInfo(CAMERA_PRODUCT_INFO *productInfo) {
    if (productInfo == nullptr) return -1;
    *productInfo = cameraProductInfo;
    return 0;
}

int getCalibrationData(CAMERA_CALIBRATION_PARA *p) {
    if (p == nullptr) return -1;
    std::copy(std::begin(cameraCalibrationLoadPara), std::end(cameraCalibrationLoadPara), p);
    return 0;
}

// For example, us = 1 234 567 gives second 1 and millisecond 234.
void getCurrentTime(CURRENT_TIME *t) {
    if (t == nullptr) return;
    // The programs' wall clock: the system's on the board, the flight's GPS time on a simulated camera.
    const uint64_t us = zelWallUs();
    const time_t seconds = static_cast<time_t>(us / 1000000u);
    struct tm lt;
    localtime_r(&seconds, &lt);
    t->iYear = lt.tm_year + 1900;
    t->chMon = static_cast<char>(lt.tm_mon + 1);
    t->chDay = static_cast<char>(lt.tm_mday);
    t->chHour = static_cast<char>(lt.tm_hour);
    t->chMin = static_cast<char>(lt.tm_min);
    t->chSec = static_cast<char>(lt.tm_sec);
    t->chMil = static_cast<int>(us % 1000000u / 1000u);
}

uint8_t getAppType() { return static_cast<uint8_t>(cfgGet(config.appType)); }

void setPicType(PARA_PIC_TYPE type) { cfgSet(config.picType, type); }

PARA_PIC_TYPE getPicType() { return cfgGet(config.picType); }

// The memory is updated before the database write, so a failed write still leaves the new type
// chosen and in force.
int savePicType(PARA_PIC_TYPE type) {
    chosenPicType.store(type);
    setPicType(type);
    return saveConfigNumber("PhotoFormatType", static_cast<int>(type));
}

PARA_PIC_TYPE getChosenPicType() { return chosenPicType.load(); }

int saveWorkMode(PARA_CAMERA_MODE mode) { return saveConfigNumber("WorkMode", static_cast<int>(mode)); }

int setGreyboardRef(float *value) {
    if (value == nullptr) return -1;
    // The GPU reads these while the API thread sets them.
    for (int i = 0; i < MONO_BANDS; ++i) cfgSet(greyboardPara[i].greyboardreflect, value[i]);
    return 0;
}

// A non-zero flag turns its channel on and 0 turns it off; every flag is read with an atomic load.
void H264streamControl(CONFIGURATION *argsObj) {
    if (argsObj == nullptr) return;
    vencStreamControl(5, cfgGet(argsObj->h264out) != 0 ? 1 : 0);
    vencStreamControl(1, cfgGet(argsObj->mp4out) != 0 ? 1 : 0);
    vencStreamControl(4, cfgGet(argsObj->h264Rgbout) != 0 ? 1 : 0);
    vencStreamControl(0, cfgGet(argsObj->mp4Rgbout) != 0 ? 1 : 0);
}

// The size is checked against filew x fileh x 4 bytes before mapping; for example, a 20 x 600 bar
// needs a file of 48 000 bytes. A size of 0 is rejected here, since it cannot be mapped.
int loadGpuColorRaw(gpuColor **buf, char *file, uint32_t filew, uint32_t fileh, int Alpha) {
    if (buf == nullptr || file == nullptr) return -1;
    const uint64_t pixels = static_cast<uint64_t>(filew) * fileh;
    std::string path = zelPath(file);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kx_printf(KX_LOG_ERROR, "loadGpuColorRaw: open %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || pixels == 0 || static_cast<uint64_t>(st.st_size) != pixels * 4) {
        printf("loadRawPicToBitsBuf file_size error\n");
        close(fd);
        return -1;
    }
    void *map = mmap(nullptr, pixels * 4, PROT_READ, MAP_PRIVATE, fd, 0);
    // The descriptor is closed straight after mmap; the mapping stays valid until munmap.
    close(fd);
    if (map == MAP_FAILED) {
        kx_printf(KX_LOG_ERROR, "loadGpuColorRaw: mmap %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // The old copy at *buf is freed only after the new one is complete, so every failure leaves
    // the previous bar in place.
    auto *out = static_cast<gpuColor *>(malloc(pixels * sizeof(gpuColor)));
    if (out == nullptr) {
        munmap(map, pixels * 4);
        return -1;
    }
    const auto *src = static_cast<const uint8_t *>(map);
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint8_t *p = src + i * 4;
        gpuColor &c = out[i];
        c.R = p[0];
        c.G = p[1];
        c.B = p[2];
        // With Alpha 1 only pure white (255, 255, 255) becomes transparent; every other pixel, and
        // every pixel with Alpha 0, is opaque.
        c.X = Alpha == 1 && c.R == 255 && c.G == 255 && c.B == 255 ? 0 : 255;
    }
    munmap(map, pixels * 4);
    free(*buf);
    *buf = out;
    return 0;
}

void generateString(unsigned char *dest) {
    if (dest == nullptr) return;
    // The generator is seeded with the current second, so two calls within that second give the
    // same identifier.
    std::minstd_rand gen(static_cast<std::minstd_rand::result_type>(time(nullptr)));
    for (int i = 0; i < 17; ++i) dest[i] = static_cast<unsigned char>(allChar[gen() % 52]);
    dest[17] = 0;
}

// The quotient is truncated toward zero; for example, 2.4 gives 100.
int calcIntegralTimeRegVal(float time) { return static_cast<int>(time / 0.024); }

// For example, "3fA0" with n = 2 gives the bytes 0x3f and 0xa0. src must hold at least 2n
// characters, and a character outside 0-9, a-f and A-F counts as 0.
void StrToHex(unsigned char *dest, char *src, int n) {
    if (dest == nullptr || src == nullptr) return;
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        return 0;
    };
    for (int i = 0; i < n; ++i)
        dest[i] = static_cast<unsigned char>(nibble(src[2 * i]) << 4 | nibble(src[2 * i + 1]));
}

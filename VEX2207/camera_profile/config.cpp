// Camera configuration of the hyperspectral program: compiled-in defaults, then the calibration INI
// file, the grey-board L values and the two settings databases, read once by main before any worker
// thread starts.
#include "camera_profile/config.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "database/config_files.h"
#include "database/db_row.h"
#include "database/sqlite_db.h"
#include "logger/logger.h"
#include "util/inifile.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

// The program's one configuration record. initConfiguration zeroes it and sets defaults, then the
// two settings databases overwrite it. getConfig hands out whole copies, so callers never hold a
// pointer into it.
CONFIGURATION config;
// Product identity texts, filled only by loadProductText. A field whose row is missing or empty
// keeps its earlier contents, which are zero from static initialisation.
CAMERA_PRODUCT_INFO cameraProductInfo;
// Only the first calibrationCount records are read from the INI file. The rest stay
// zero-initialised, yet getCalibrationData copies all CAMERA_CALIBRATION_RECORDS of them.
CAMERA_CALIBRATION_PARA cameraCalibrationLoadPara[CAMERA_CALIBRATION_RECORDS];

// Compiled-in per-band grey-board values. readGreyBoradLValue replaces the L value of as many
// bands as the file holds, and setGreyboardRef replaces the reflectance of every band.
greyboardParaInfo greyboardPara[GREYBOARD_BANDS] = {
    {0.61f, 0.0026222f}, {0.61f, 0.0026222f}, {0.61f, 0.0066222f}, {0.61f, 0.0066222f}, {0.61f, 0.0066222f},
    {0.61f, 0.0066222f}, {0.46f, 0.0066222f}, {0.61f, 0.0066222f}, {0.61f, 0.0066222f}, {0.61f, 0.0066222f},
};

// Rows of wavelength text, FWHM text and name, as printed in loadSqliteInfoTable. Row 0 doubles as
// the answer for any wavelength the spectrum map does not know. Row 17 serves 720 nm when
// use720BandHp is 1, and rows 18 to 21 are always copied into mixCmosBandMsg.
const bandMsg bandVal[BAND_TABLE_ROWS] = {
    {"410", "35", "BLUE-410"},     {"450", "30", "BLUE"},         {"490", "25", "GREEN-490"},
    {"530", "27", "GREEN-530"},    {"555", "27", "GREEN"},        {"570", "32", "YELLOW-570"},
    {"610", "30", "ORANGE-610"},   {"650", "27", "RED-650"},      {"660", "22", "RED"},
    {"680", "25", "RED-680"},      {"720", "10", "REDEDGE"},      {"750", "10", "REDEDGE-750"},
    {"780", "13", "NIR-780"},      {"800", "35", "NIR-800"},      {"840", "30", "NIR"},
    {"900", "35", "NIR-900"},      {"940", "30", "NIR-900"},      {"720", "15", "REDEDGE-720 HP"},
    {"100", "10", "MIXRED"},       {"110", "20", "MIXREG"},       {"11000", "3000", "LWIR"},
    {"1300", "400", "SWIR"},       {"1445", "37", "SWIR"},        {"1610", "90", "SWIR"},
    {"761", "1.5", "REDEDGE-761"}, {"778", "13", "REDEDGE-778"},
};

namespace {

constexpr int BAND_ROW_720_HP = 17;
constexpr int BAND_ROW_MIX_FIRST = 18;
constexpr int MIX_BANDS = 4;

// Builds at compile time a table indexed by wavelength divided by 10 that gives a bandVal row. For
// example, 840 nm gives index 84 and row 14 "NIR", while 761 nm gives index 76 and row 24. Indices
// 10 to 15 point at the rows from 18 on.
constexpr std::array<uint8_t, 100> makeSpectrumMap() {
    struct Entry {
        uint8_t index, row;
    };
    constexpr Entry entries[] = {
        {10, 18}, {11, 19}, {12, 20}, {13, 21}, {14, 22}, {15, 23}, {45, 1},  {49, 2},  {53, 3},
        {55, 4},  {57, 5},  {61, 6},  {65, 7},  {66, 8},  {68, 9},  {72, 10}, {75, 11}, {76, 24},
        {77, 25}, {78, 12}, {80, 13}, {84, 14}, {90, 15}, {94, 16}, {99, 17},
    };
    // Value-initialised, so every index without an entry yields row 0.
    std::array<uint8_t, 100> map{};
    // Each index appears once in entries, so no assignment overwrites another.
    for (const Entry &e : entries) map[e.index] = e.row;
    return map;
}
constexpr auto spectrumMap = makeSpectrumMap();
// Spot checks run at compile time: a listed index, an unlisted one (50 gives 0) and the last slot.
static_assert(spectrumMap[72] == 10 && spectrumMap[84] == 14 && spectrumMap[50] == 0 && spectrumMap[99] == 17);

}  // namespace

// Exported copy of the compile-time table, so other files can map wavelengths without the
// constexpr helper.
const std::array<uint8_t, 100> CAMERA_SPECTRUM_MAP = spectrumMap;

namespace {

// Seventeen characters plus the terminator. The static_assert keeps the memcpy in
// initConfiguration copying the terminator too.
constexpr char DEFAULT_MAC[] = "02:00:00:22:07:01";
static_assert(sizeof(DEFAULT_MAC) == 18);

// Number of calibration sections loadConfig was asked for.
int calibrationCount = 0;

// Reads one row of the info table into a fixed text field. A failed query is logged and an empty
// text is ignored; in both cases the field keeps its old value. N passes the field's real size to
// rowToField.
template <size_t N>
void loadProductText(sqlite3 *db, const char *item, char (&field)[N]) {
    DbRowText v;
    if (readDbRow(db, "info", item, v) != SQLITE_OK) {
        kx_printf(KX_LOG_ERROR, "load parameter error: %s\n", item);
        return;
    }
    if (v[0] != '\0') rowToField(field, N, v.data());
}

// Band-table row of a wavelength; the map covers 0 to 999 nm, everything else is row 0.
int bandRow(uint16_t band, char use720BandHp) {
    // The high-performance 720 row is chosen only when the flag is exactly 1. Any other flag value
    // falls through to the map's REDEDGE row 10.
    if (band == 720 && use720BandHp == 1) return BAND_ROW_720_HP;
    // Integer division groups wavelengths by tens: 555 and 559 both give index 55, row 4 "GREEN".
    // 1300 gives index 130, which is past the map, so the result is row 0.
    return band / 10 < static_cast<int>(CAMERA_SPECTRUM_MAP.size()) ? CAMERA_SPECTRUM_MAP[band / 10] : 0;
}

// Reads one INI section from the in-memory file into a record. The lambdas capture key by
// reference, so each snprintf must set the key before its call. Integers default to 1, the two
// reference doubles to 0, the optical-centre texts to "0.000", and other texts take no default.
void readCalibrationSection(const char *section, CAMERA_CALIBRATION_PARA &c, const char *buf) {
    char key[48];
    auto text = [&](char *field, int size, const char *defaultValue = nullptr) {
        read_profile_string(section, key, field, size, defaultValue, buf);
    };
    auto integer = [&]() { return static_cast<uint32_t>(read_profile_int(section, key, 1, buf)); };

    // The first coefficient text carries the whole set; the others are single numbers.
    for (int i = 0; i < 4; ++i) {
        snprintf(key, sizeof key, "RadiometricCalibration%d", i + 1);
        // These field sizes are given as numbers rather than taken from the field with sizeof.
        text(c.chRadiometricCalibration[i], i == 0 ? 128 : 30);
    }
    for (int i = 0; i < 4; ++i) {
        snprintf(key, sizeof key, "RadiometricCalibration%d_new", i + 1);
        text(c.chRadiometricCalibration_new[i], i == 0 ? 128 : 30);
    }
    for (int i = 0; i < 4; ++i) {
        snprintf(key, sizeof key, "DarkRowValue%d", i + 1);
        c.iDarkRowValue[i] = integer();
    }
    for (int i = 0; i < 2; ++i) {
        snprintf(key, sizeof key, "VignettingCenter%d", i + 1);
        text(c.chVignettingCenter[i], sizeof c.chVignettingCenter[i]);
    }
    for (int i = 0; i < 2; ++i) {
        snprintf(key, sizeof key, "VignettingCenter%d_new", i + 1);
        text(c.chVignettingCenter_new[i], sizeof c.chVignettingCenter_new[i]);
    }
    for (int i = 0; i < 6; ++i) {
        snprintf(key, sizeof key, "VignettingPolynomial%d", i + 1);
        text(c.chVignettingPolynomial[i], sizeof c.chVignettingPolynomial[i]);
    }
    for (int i = 0; i < 7; ++i) {
        // These keys are numbered from 0, VignettingPolynomial0_new to VignettingPolynomial6_new,
        // unlike the other groups, which start at 1.
        snprintf(key, sizeof key, "VignettingPolynomial%d_new", i);
        text(c.chVignettingPolynomial_new[i], sizeof c.chVignettingPolynomial_new[i]);
    }
    snprintf(key, sizeof key, "PerspectiveFocalLength");
    text(c.chPerspectiveFocalLength, sizeof c.chPerspectiveFocalLength);
    for (int i = 0; i < 5; ++i) {
        snprintf(key, sizeof key, "PerspectiveDistortion%d", i + 1);
        text(c.chPerspectiveDistortion[i], sizeof c.chPerspectiveDistortion[i]);
    }
    snprintf(key, sizeof key, "BootTimeStamp");
    c.iBootTimeStamp = integer();
    snprintf(key, sizeof key, "TimeStamp");
    c.iTimeStamp = integer();
    snprintf(key, sizeof key, "BandSensitivity");
    text(c.chBandSensitivity, sizeof c.chBandSensitivity);
    snprintf(key, sizeof key, "RawMeasurement");
    text(c.chRawMeasurement, sizeof c.chRawMeasurement);
    snprintf(key, sizeof key, "OffMeasurement");
    text(c.chOffMeasurement, sizeof c.chOffMeasurement);
    snprintf(key, sizeof key, "BlackLevel");
    c.iBlackLevel = integer();
    snprintf(key, sizeof key, "RelativeOpticalCenterX");
    text(c.chRelativeOpticalCenterX, sizeof c.chRelativeOpticalCenterX, "0.000");
    snprintf(key, sizeof key, "RelativeOpticalCenterY");
    text(c.chRelativeOpticalCenterY, sizeof c.chRelativeOpticalCenterY, "0.000");
    snprintf(key, sizeof key, "RelativeOpticalCenterZ");
    text(c.chRelativeOpticalCenterZ, sizeof c.chRelativeOpticalCenterZ, "0.000");
    for (int i = 0; i < 2; ++i) {
        snprintf(key, sizeof key, "PrincipalPoint%d", i + 1);
        text(c.chPrincipalPoint[i], sizeof c.chPrincipalPoint[i]);
    }
    snprintf(key, sizeof key, "STDIrradianceExposureTime");
    // Read as a double with default 0 and narrowed to float.
    c.refTime = static_cast<float>(read_profile_double(section, key, 0, buf));
    snprintf(key, sizeof key, "STDIrradianceGain");
    c.refGain = static_cast<float>(read_profile_double(section, key, 0, buf));
}

}  // namespace

// Every field not set here is left at 0 by the memset. The database loaders run after this and
// replace many of these defaults.
void initConfiguration() {
    memset(&config, 0, sizeof config);
    // Six sensor wavelengths, the last two both 840 nm. loadSqliteInfoTable replaces them all.
    constexpr uint16_t bands[6] = {450, 555, 660, 720, 840, 840};
    std::copy(std::begin(bands), std::end(bands), config.cmosBand);
    config.use720BandHp = 0;
    config.appType = CameraAppModeUser;
    config.photoFormat = PARA_PIC_TIFF;
    config.workmode = PARA_CAMERA_MODE_I;
    config.exposureMode = ISP_AUTO_EXPOSURE;
    config.powerMode = POWER_MODE_NORMAL;
    memcpy(config.factoryIP, DEFAULT_FACTORY_IP, 4);
    memcpy(config.productIP, DEFAULT_PRODUCT_IP, 4);
    memcpy(config.userServerIP, DEFAULT_USER_SERVER_IP, 4);
    memcpy(config.macAddress, DEFAULT_MAC, sizeof DEFAULT_MAC);
    // Default ports. loadSqliteInfoTable overwrites them, and a missing row there gives 0, not
    // these values.
    config.apiCmdPort = 23001;
    config.apiMediaPort = 23002;
    config.h264SendPort = 23008;
    config.gpuType = 3;
    config.apiPortType = AdvanceApiPort_TCP;
    config.syncSignalType = 2;
    config.videoBitrateVal = 2;
    config.videoResolution = 3;
    config.swirMaxExpTime = 5;

    // The flight id only tells flights apart; the generator is seeded with the start time.
    constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Two starts within the same second get the same seed and hence the same id.
    std::minstd_rand gen(static_cast<std::minstd_rand::result_type>(time(nullptr)));
    // gen() % 52 indexes only the 52 letters, never the string's terminator at index 52. The 17
    // letters are then terminated at index 17.
    for (int i = 0; i < 17; ++i) config.flightId[i] = static_cast<uint8_t>(letters[gen() % 52]);
    config.flightId[17] = 0;
}

// Called directly by loadConfig, before initConfiguration. A nonzero code from the INI loader is
// returned with no record read. Sections are named from 1: record k reads
// CalibrationCoefficient(k+1).
int readCameraCalibrationThread() {
    // The whole INI file is held on the stack and zero-initialised.
    std::array<char, INI_FILE_MAX_SIZE> buf{};
    if (const int rc = loadCalibrationIni(buf, "Config file len > 9216"); rc != 0) return rc;
    for (int k = 0; k < calibrationCount; ++k) {
        char section[40];
        snprintf(section, sizeof section, "CalibrationCoefficient%d", k + 1);
        readCalibrationSection(section, cameraCalibrationLoadPara[k], buf.data());
    }
    return 0;
}

int readGreyBoradLValue() {
    double lValues[GREYBOARD_BANDS];
    // Returns the number of values read, or a negative value on failure. It never returns more
    // than GREYBOARD_BANDS, so the loop below stays inside greyboardPara.
    const int values = readAverageLValues(lValues, GREYBOARD_BANDS);
    if (values < 0) {
        kx_printf(KX_LOG_WARNIG, "read averageLValue from file failed\n");
        return -1;
    }
    // A short file updates the bands it holds whole; the others keep their values.
    for (int i = 0; i < values; ++i) {
        greyboardPara[i].avgLValue = static_cast<float>(lValues[i]);
        kx_printf(KX_LOG_WARNIG, "read averageLValue.dat: band[%d] avgLValue %f\n", i + 1, greyboardPara[i].avgLValue);
    }
    if (values < GREYBOARD_BANDS)
        kx_printf(KX_LOG_WARNIG, "averageLValue.dat holds %d of %d values\n", values, GREYBOARD_BANDS);
    return 0;
}

// Every item is read even after a failure. failed only decides the return value, so the fields
// read up to that point still change. Results are cut to the field's width; for example, a stored
// 258 gives syncSignalType 2.
int loadSqliteConfigTable() {
    SettingsDb settings(CONFIG_DB);
    if (!settings) return -1;
    sqlite3 *db = settings.get();
    bool failed = false;
    // A missing row reads as an empty text and so gives 0, not the default; so does a failed query.
    auto number = [&](const char *table, const char *item) {
        DbRowText v;
        if (readDbRow(db, table, item, v) != SQLITE_OK) failed = true;
        return rowToInt(v.data());
    };
    // The enum fields keep only the low byte of the stored number.
    config.photoFormat = static_cast<PARA_PIC_TYPE>(number("config", "PhotoFormatType") & 0xFF);
    config.appType = static_cast<CameraAppServerMode>(number("config", "AppType") & 0xFF);
    config.apiPortType = static_cast<AdvanceApiPortType>(number("config", "ApiPortType") & 0xFF);
    config.syncSignalType = static_cast<uint8_t>(number("config", "SyncSignalType"));
    // The stored WorkMode goes into usePsdk; config.workmode keeps the default set by
    // initConfiguration.
    config.usePsdk = static_cast<uint8_t>(number("config", "WorkMode"));
    config.swirMaxExpTime = static_cast<uint8_t>(number("config", "SwirMaxExpTime"));
    config.videoBitrateVal = static_cast<uint8_t>(number("video", "VideoBitrate"));
    config.videoResolution = static_cast<uint8_t>(number("video", "Resolution"));
    config.HDMIen = static_cast<uint8_t>(number("video", "HDMI"));
    config.storageSizeType = static_cast<uint8_t>(number("trigger", "StorageSizeType"));
    config.spatialSpectral = static_cast<uint8_t>(number("trigger", "SpatialSpectral"));
    config.frameRate = static_cast<uint8_t>(number("trigger", "FrameRate"));
    return failed ? -1 : 0;
}

// Once the database opens, this returns 0 however many rows fail. Only the product texts and
// VendorInfo log a failed query.
int loadSqliteInfoTable() {
    SettingsDb settings(INFO_DB);
    if (!settings) return -1;
    sqlite3 *db = settings.get();
    DbRowText v;

    readDbRow(db, "info", "Language", v);
    config.webLanguage = static_cast<uint8_t>(rowToInt(v.data()));

    loadDbAddress(db, "FactoryIP", "FactoryIP", config.factoryIP);
    loadDbAddress(db, "ProductIP", "ProductIP", config.productIP);
    loadDbAddress(db, "UserServerIP", "userServerIP", config.userServerIP);

    readDbRow(db, "info", "ApiCmdPort", v);
    config.apiCmdPort = static_cast<uint32_t>(rowToInt(v.data()));
    readDbRow(db, "info", "ApiMediaPort", v);
    config.apiMediaPort = static_cast<uint32_t>(rowToInt(v.data()));
    readDbRow(db, "info", "H264SendPort", v);
    config.h264SendPort = static_cast<uint32_t>(rowToInt(v.data()));

    loadProductText(db, "SN", cameraProductInfo.productID);
    loadProductText(db, "SoftwareVersion", cameraProductInfo.productSoftwareVer);
    loadProductText(db, "HardwareVersion", cameraProductInfo.productHardwareVer);

    if (readDbRow(db, "info", "VendorInfo", v) != SQLITE_OK) kx_printf(KX_LOG_ERROR, "load parameter error: VendorInfo\n");
    config.vendorInfo = static_cast<uint8_t>(rowToInt(v.data()));

    // Six sensors are read, each from a Cmos<n>Band row counted from 1.
    for (int i = 0; i < 6; ++i) {
        char item[16];
        snprintf(item, sizeof item, "Cmos%dBand", i + 1);
        readDbRow(db, "info", item, v);
        int band = rowToInt(v.data());
        // Outside the field's range a wavelength would wrap onto another band: take it as unknown.
        config.cmosBand[i] = static_cast<uint16_t>(band >= 0 && band <= UINT16_MAX ? band : 0);
    }
    readDbRow(db, "info", "Use720BandHP", v);
    config.use720BandHp = static_cast<char>(rowToInt(v.data()));
    for (int i = 0; i < 6; ++i) {
        // The band-table row is copied by value, so cmosBandMsg does not point into bandVal. The
        // use720BandHp read just above must already be set here.
        config.cmosBandMsg[i] = bandVal[bandRow(config.cmosBand[i], config.use720BandHp)];
        printf("band = %s, fwhm = %s, name = %s\n", config.cmosBandMsg[i].band, config.cmosBandMsg[i].fwhm,
               config.cmosBandMsg[i].colName);
    }
    // The mix bands always take table rows 18 to 21, whatever the database holds.
    for (int i = 0; i < MIX_BANDS; ++i) config.mixCmosBandMsg[i] = bandVal[BAND_ROW_MIX_FIRST + i];

    // The MAC stays a terminated text.
    readDbRow(db, "info", "Mac", v);
    // Bounded by the field's size, as the comment above says.
    rowToString(reinterpret_cast<char *>(config.macAddress), sizeof config.macAddress, v.data());

    readDbRow(db, "info", "PolDirection", v);
    config.polDirection = static_cast<uint16_t>(rowToInt(v.data()));
    return 0;
}

// The order matters. Calibration and grey-board loading do not touch config. initConfiguration
// then resets config to defaults, and the two databases overwrite it, the info table last. num is
// clamped: a negative value reads no sections. The loaders' results are ignored, so this always
// returns 0.
int loadConfig(int num) {
    calibrationCount = std::clamp(num, 0, CAMERA_CALIBRATION_RECORDS);
    readCameraCalibrationThread();
    readGreyBoradLValue();
    initConfiguration();
    loadSqliteConfigTable();
    loadSqliteInfoTable();
    return 0;
}

// Copies the whole record. A null pointer gives -1.
int getConfig(CONFIGURATION *_config) {
    if (_config == nullptr) return -1;
    *_config = config;
    return 0;
}

int getCameraInfo(CAMERA_PRODUCT_INFO *productInfo) {
    if (productInfo == nullptr) return -1;
    *productInfo = cameraProductInfo;
    return 0;
}

// p must hold CAMERA_CALIBRATION_RECORDS records.
int getCalibrationData(CAMERA_CALIBRATION_PARA *p) {
    if (p == nullptr) return -1;
    std::copy(std::begin(cameraCalibrationLoadPara), std::end(cameraCalibrationLoadPara), p);
    return 0;
}

void getCurrentTime(CURRENT_TIME *t) {
    if (t == nullptr) return;
    // The programs' wall clock: the system's on the board, the flight's GPS time on a simulated camera.
    const uint64_t us = zelWallUs();
    // The microsecond clock is split into whole seconds and milliseconds. For example, 1234567 us
    // gives 1 s and chMSec 234. localtime_r applies the local time zone.
    const time_t seconds = static_cast<time_t>(us / 1000000u);
    struct tm lt;
    localtime_r(&seconds, &lt);
    t->iYear = lt.tm_year + 1900;
    t->chMon = static_cast<char>(lt.tm_mon + 1);
    t->chDay = static_cast<char>(lt.tm_mday);
    t->chHour = static_cast<char>(lt.tm_hour);
    t->chMin = static_cast<char>(lt.tm_min);
    t->chSec = static_cast<char>(lt.tm_sec);
    t->chMSec = static_cast<uint16_t>(us % 1000000u / 1000u);
}

// Masked to the low byte of the enum value.
uint8_t getAppType() { return static_cast<uint8_t>(config.appType & 0xFF); }

uint16_t getPolDirection() { return config.polDirection; }

PARA_PIC_TYPE getPhotoFormatPara() { return config.photoFormat; }

PARA_CAMERA_MODE protocolgetCameraPlayMode() { return config.workmode; }

// The in-memory value changes before the database write, so it stays changed even when
// UpdateConfigDirect fails. That function's result is returned.
int setPhotoFormatPara(PARA_PIC_TYPE value) {
    config.photoFormat = value;
    char table[] = "config";
    char item[] = "PhotoFormatType";
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return UpdateConfigDirect(table, item, text);
}

void setUsePsdkMode(uint8_t value) { config.usePsdk = value; }

// value must hold GREYBOARD_BANDS floats. Only the reflectance of each band changes.
int setGreyboardRef(float *value) {
    if (value == nullptr) return -1;
    for (int i = 0; i < GREYBOARD_BANDS; ++i) {
        greyboardPara[i].greyboardreflect = value[i];
        printf("band[%d] greyboardreflect %f\n", i, greyboardPara[i].greyboardreflect);
    }
    return 0;
}

// Each of the count items fills one 128-byte row of values; the static_assert ties that row size
// to DB_ITEM_VALUE_BUF. A failed read is not reported, and a count of 0 or less reads nothing.
int readConfigItems(const char *table, const char *const *items, int count, char (*values)[128]) {
    static_assert(DB_ITEM_VALUE_BUF == 128);
    SettingsDb settings(CONFIG_DB);
    if (!settings) return -1;
    sqlite3 *db = settings.get();
    for (int i = 0; i < count; ++i) {
        DbRowText v;
        readDbRow(db, table, items[i], v);
        memcpy(values[i], v.data(), v.size());
    }
    return 0;
}

// Returns the stored PhotoMode after filling the part of data that mode uses: 1 fills time_mode, 2
// fills out_mode, 3 fills ovlp_mode. Any other value is returned with data untouched. A missing or
// empty PhotoMode, or a closed database, gives -1.
int getModeSwitchData(MODE_DATA *data) {
    if (data == nullptr) return -1;
    SettingsDb settings(CONFIG_DB);
    if (!settings) return -1;
    sqlite3 *db = settings.get();
    DbRowText v;
    if (readDbRow(db, "trigger", "PhotoMode", v) != SQLITE_OK || v[0] == '\0') {
        kx_printf(KX_LOG_ERROR, "load parameter error: PhotoMode\n");
        return -1;
    }
    int mode = rowToInt(v.data());
    // The parameters are stored as "%f" texts; a missing one reads 0.
    auto real = [&](const char *item) {
        DbRowText t;
        readDbRow(db, "trigger", item, t);
        return rowToFloat(t.data());
    };
    switch (mode) {
    case 1:
        data->time_mode.fTime = real("TimeInterval");
        data->time_mode.fLowLtdHeight = real("MinValidAltitude");
        break;
    case 2:
        readDbRow(db, "trigger", "SignalTrigType", v);
        data->out_mode.cSignalTrigType = static_cast<uint8_t>(rowToInt(v.data()));
        data->out_mode.fPwmThreshold = real("PwmThreshold");
        break;
    case 3:
        // The stored overlap is a percentage, so 80 becomes 0.8.
        data->ovlp_mode.fOverlapRate = real("Overlap") / 100;
        data->ovlp_mode.fAltitude = real("FlyAltitude");
        break;
    default:
        break;
    }
    return mode;
}

// Camera configuration of the hyperspectral program: the records filled once at start-up from
// compiled-in defaults, the two settings databases, the calibration INI file and the grey-board
// L values, the band table, and the small getters and setters around them.
#pragma once

#include <array>
#include <cstdint>

// One band of the band table: texts as they go into the metadata.
struct bandMsg {
    char band[30];     // centre wavelength in nm
    char fwhm[20];     // bandwidth in nm
    char colName[20];  // band name
};
static_assert(sizeof(bandMsg) == 70);

enum CameraAppServerMode : uint32_t { CameraAppModeUser = 0, CameraAppModeFactory = 1 };
enum PARA_PIC_TYPE : uint32_t { PARA_PIC_TIFF = 0, PARA_PIC_JPEG = 1 };
enum PARA_CAMERA_MODE : uint32_t { PARA_CAMERA_MODE_I = 0, PARA_CAMERA_MODE_II = 1 };
enum ISP_EXPOSURE_MODE : uint32_t { ISP_AUTO_EXPOSURE = 0, ISP_MENU_EXPOSURE = 1 };
enum KERNEL_POWER_MODE : uint32_t { POWER_MODE_NORMAL = 0, POWER_MODE_LPM = 1 };
enum AdvanceApiPortType : uint32_t { AdvanceApiPort_USART = 0, AdvanceApiPort_TCP = 1 };

struct Configuration {
    uint16_t cmosBand[6];  // centre wavelength per sensor channel, nm
    char use720BandHp;     // 1: a 720 nm channel is the narrow high-precision one
    bandMsg cmosBandMsg[6];
    bandMsg mixCmosBandMsg[6];  // entries 0 to 3: band-table rows 18 to 21
    CameraAppServerMode appType;
    PARA_PIC_TYPE photoFormat;
    PARA_CAMERA_MODE workmode;
    ISP_EXPOSURE_MODE exposureMode;
    KERNEL_POWER_MODE powerMode;
    uint8_t manuExposure;
    uint8_t webLanguage;
    uint8_t factoryIP[4];
    uint8_t productIP[4];
    uint8_t extendNetIP[4];
    uint8_t userServerIP[4];
    uint8_t macAddress[20];  // text, always terminated
    uint8_t vendorInfo;
    uint32_t apiCmdPort;
    uint32_t apiMediaPort;
    uint32_t h264SendPort;
    uint8_t linkPicTrans;
    uint8_t h264out;
    uint8_t mp4out;
    uint8_t h264Rgbout;
    uint8_t mp4Rgbout;
    uint8_t gpuReady;
    uint8_t gpuKernelStart;
    uint8_t gpuType;
    uint8_t HDMIen;
    uint8_t OSDen;
    AdvanceApiPortType apiPortType;
    uint8_t useRtkFlag;
    uint8_t syncSignalType;
    uint8_t usePsdk;
    uint8_t currentTestMode;
    uint16_t polDirection;
    uint8_t videoBitrateVal;
    uint8_t videoResolution;
    uint8_t videoEncodeType;
    uint8_t videoRcMode;
    uint8_t videoFrameRate;
    uint8_t flightId[18];  // 17 letters and a zero byte
    uint8_t swirMaxExpTime;
    uint8_t storageSizeType;  // cube block size: 0 1 GiB, 1 5 GiB, 2 512 GiB
    uint8_t spatialSpectral;  // binning type 0 to 7
    uint8_t frameRate;        // line rate, frames per second
};
typedef Configuration CONFIGURATION;

// Fixed-width texts: a value that fills its field has no terminator, so every reader reads at most
// the field's size (printf "%.12s" and the like).
struct CAMERA_PRODUCT_INFO {
    char productSoftwareVer[8];
    char productHardwareVer[8];
    char productID[12];  // camera serial
    char productName[16];
    char productSTD[8];
    char vendorInfo[16];
};
static_assert(sizeof(CAMERA_PRODUCT_INFO) == 68);

// Calibration texts of one sensor channel, copied into the metadata as they stand; always terminated.
struct CAMERA_CALIBRATION_PARA {
    char chRadiometricCalibration[4][128];
    char chRadiometricCalibration_new[4][128];
    char chVignettingCenter[2][16];
    char chVignettingCenter_new[2][16];
    char chVignettingPolynomial[6][32];
    char chVignettingPolynomial_new[7][32];
    char chPerspectiveFocalLength[16];
    char chPerspectiveDistortion[5][16];
    char chBandSensitivity[16];
    char chRawMeasurement[16];
    char chOffMeasurement[16];
    char chRelativeOpticalCenterX[16];
    char chRelativeOpticalCenterY[16];
    char chRelativeOpticalCenterZ[16];
    char chPrincipalPoint[2][16];
    uint32_t iDarkRowValue[4];
    uint32_t iBootTimeStamp;
    uint32_t iTimeStamp;
    uint32_t iBlackLevel;
    float refTime;
    float refGain;
};

struct greyboardParaInfo {
    float greyboardreflect;  // reflectance of the grey board in this band
    float avgLValue;         // mean radiance of the board in this band
};

struct CURRENT_TIME {
    int iYear;
    char chMon;
    char chDay;
    char chHour;
    char chMin;
    char chSec;
    uint16_t chMSec;
};

// Parameters of the stored trigger mode; which member holds depends on the mode.
union MODE_DATA {
    struct {
        float fTime;
        float fLowLtdHeight;
    } time_mode;
    struct {
        float fAltitude;
        float fOverlapRate;
    } ovlp_mode;
    struct {
        uint8_t cSignalTrigType;
        float fPwmThreshold;
    } out_mode;
};
static_assert(sizeof(MODE_DATA) == 8);

constexpr int CAMERA_CALIBRATION_RECORDS = 6;
constexpr int GREYBOARD_BANDS = 10;
constexpr int BAND_TABLE_ROWS = 26;

extern CONFIGURATION config;
extern CAMERA_PRODUCT_INFO cameraProductInfo;
extern CAMERA_CALIBRATION_PARA cameraCalibrationLoadPara[CAMERA_CALIBRATION_RECORDS];
extern greyboardParaInfo greyboardPara[GREYBOARD_BANDS];

// Band table; row 17 is the narrow 720 nm band, rows 18 to 21 the mixed bands.
extern const bandMsg bandVal[BAND_TABLE_ROWS];

// Band-table row by wavelength / 10; a wavelength without a band of its own gives row 0.
extern const std::array<uint8_t, 100> CAMERA_SPECTRUM_MAP;
static_assert(sizeof(CAMERA_SPECTRUM_MAP) == 100);

// Loads everything: calibration file (num sections, at most six), grey-board L values, defaults,
// config.db, product_info.db, in this order. Always 0.
int loadConfig(int num);

// Sets config to the compiled-in defaults, with a fresh flight id.
void initConfiguration();

// Reads the calibration sections of the remembered count into cameraCalibrationLoadPara. 0; -1 when
// the file cannot be read, -2 when it is too long.
int readCameraCalibrationThread();

// Reads the ten doubles of "averageLValue.dat" into the avgLValue fields. 0 (entries past the end of a
// short file keep their values), -1 when the file cannot be opened.
int readGreyBoradLValue();

// Fill config (and the product record) from config.db and product_info.db. A database that cannot be
// opened leaves the fields alone: -1. loadSqliteConfigTable also returns -1 when a query failed.
int loadSqliteConfigTable();
int loadSqliteInfoTable();

// Copies of the records; -1 for NULL, else 0. getCalibrationData copies all six records.
int getConfig(CONFIGURATION *_config);
int getCameraInfo(CAMERA_PRODUCT_INFO *productInfo);
int getCalibrationData(CAMERA_CALIBRATION_PARA *p);

// Local time with milliseconds; NULL is ignored.
void getCurrentTime(CURRENT_TIME *t);

uint8_t getAppType();
uint16_t getPolDirection();
PARA_PIC_TYPE getPhotoFormatPara();
PARA_CAMERA_MODE protocolgetCameraPlayMode();

// Sets photoFormat and stores it in config.PhotoFormatType; the result of the database update.
int setPhotoFormatPara(PARA_PIC_TYPE value);

// Memory only.
void setUsePsdkMode(uint8_t value);

// Sets the reflectance of the ten grey-board bands from value[0..9]; -1 for NULL, else 0.
int setGreyboardRef(float *value);

// Reads the stored trigger mode and its parameters into data: the mode (1 timer, 2 external,
// 3 overlap; other modes leave data alone), -1 when the database cannot be opened, PhotoMode is
// missing, or data is NULL.
int getModeSwitchData(MODE_DATA *data);

// Reads count items of one table of the configuration database, opened read-only once for all of
// them: values[i] receives item i's text (at most 127 characters, terminated), empty when no row
// has it. 0; -1, after "can't open database:%s\n", when the database cannot be opened.
int readConfigItems(const char *table, const char *const *items, int count, char (*values)[128]);

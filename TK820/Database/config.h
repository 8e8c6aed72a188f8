// Camera configuration of the multispectral program: the records filled once at start-up from the
// compiled-in defaults, the two settings databases, the calibration file, the grey-board L values and
// the colour bars; the band table; and the getters and setters around them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "gpu/gpu_types.h"

// One band: centre wavelength and bandwidth in nm, and its name.
struct _bandMsg {
    int band;
    int fwhm;
    char colName[20];
};
typedef _bandMsg bandMsg;
static_assert(sizeof(bandMsg) == 28);

enum CameraAppServerMode : uint32_t { CameraAppModeUser = 0, CameraAppModeFactory = 1 };
enum PARA_CAMERA_MODE : uint32_t { PARA_CAMERA_MODE_I = 0, PARA_CAMERA_MODE_II = 1 };
enum ISP_EXPOSURE_MODE : uint32_t { ISP_AUTO_EXPOSURE = 0, ISP_MENU_EXPOSURE = 1 };
enum KERNEL_POWER_MODE : uint32_t { POWER_MODE_NORMAL = 0, POWER_MODE_LPM = 1 };
enum PARA_PIC_TYPE : uint32_t { PARA_PIC_TIFF = 0, PARA_PIC_JPEG = 1 };
enum AdvanceApiPortType : uint32_t { AdvanceApiPort_USART = 0, AdvanceApiPort_TCP = 1 };

struct Configuration;
typedef Configuration CONFIGURATION;

// Every field is a byte or a 32-bit word (arrays of them), so that one store writes it: threads
// share the record without a lock, through cfgGet and cfgSet.
struct Configuration {
    uint16_t cmosBand[6];  // nm; entries 0-4 the mono bands, 5 the colour sensor
    char use720BandHp;     // 1: a 720 nm band is the narrow red-edge filter
    bandMsg cmosBandMsg[6];
    CameraAppServerMode appType;
    PARA_CAMERA_MODE workmode;
    GPU_KERNEL_TYPE gpuType;
    ISP_EXPOSURE_MODE exposureMode;
    KERNEL_POWER_MODE powerMode;
    uint8_t webLanguage;
    uint8_t factoryIP[4];
    uint8_t productIP[4];
    uint8_t extendNetIP[4];
    uint8_t userServerIP[4];
    // "%x:%x:%x:%x:%x:%x" text; a longer row is cut to 19 characters, so the zero byte stays.
    uint8_t macAddress[20];
    uint8_t vendorInfo;
    uint32_t apiCmdPort;
    uint32_t apiMediaPort;
    uint32_t h264SendPort;
    uint8_t HDMIen;
    uint8_t OSDen;
    uint8_t rawSave;
    uint8_t refSave;
    PARA_PIC_TYPE picType;
    uint8_t linkPicTrans;
    uint8_t h264out;
    uint8_t mp4out;
    uint8_t h264Rgbout;
    uint8_t mp4Rgbout;
    uint8_t gpuReady;
    uint8_t gpuKernelStart;
    AdvanceApiPortType apiPortType;
    uint8_t useRtkFlag;
    uint8_t syncSignalType;
    uint8_t cameraLPM;
    void (*H264streamControl)(CONFIGURATION *argsObj);
    uint8_t flightId[18];  // 17 letters and a zero byte
    uint8_t videoBitrateVal;
    uint8_t videoResolutionVal;
};
// getConfig copies field by field: a field added here must be added there.
static_assert(sizeof(Configuration) == 312);

// Run-time access to a field of config that threads change: one relaxed atomic load or store, so a
// reader sees the old or the new value and never a torn one.
template <typename T>
T cfgGet(T &field) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
void cfgSet(T &field, T value) {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Fixed-width texts that need not end in a zero byte: a 12-character serial fills productID, so
// readers take at most the field's size ("%.12s"). The rows are cut to the fields when loaded: the
// production port can store longer texts ("V10.20.30" keeps "V10.20.3"), and copied whole they
// would run over the record.
struct CAMERA_PRODUCT_INFO {
    char productSoftwareVer[8];
    char productHardwareVer[8];
    char productID[12];  // camera serial
};
static_assert(sizeof(CAMERA_PRODUCT_INFO) == 28);

// Capture task of table task, and the payload of API command 0x93: packed as on the wire.
struct __attribute__((packed)) CAPTURE_TASK {
    uint32_t taskEnable;
    uint32_t taskLoop;
    uint64_t startTime;  // decimal YYYYMMDDhhmmss
    uint64_t stopTime;
    uint32_t captureMode;
    float taskPara1;
    float taskPara2;
};
static_assert(sizeof(CAPTURE_TASK) == 36);

struct greyboardParaInfo {
    float greyboardreflect;  // reflectance of the grey board in this band
    float avgLValue;         // average brightness of the board in this band
};

// Calibration texts of one mono band, copied into the picture metadata; every text holds at most 29
// characters and a zero byte.
struct CAMERA_CALIBRATION_PARA {
    char chRadiometricCalibration[3][30];
    char chRadiometricCalibration_NM[3][30];
    unsigned int uiCaptureID;
    int DarkRowValue[4];
    char chVignettingCenter[2][30];
    char chVignettingCenter_NM[2][30];
    char chVignettingPolynomial[6][30];
    char chVignettingPolynomial_NM[7][30];
    char chPerspectiveFocalLength[30];
    char chPerspectiveDistortion[5][30];
    int BootTimeStamp;
    unsigned int TimeStamp;
    char chBandSe[30];
    char chRawMeasurement[30];
    char chOffMeasurement[30];
    unsigned short BlackLevel;
    char RelativeOpticalCenterX[30];
    char RelativeOpticalCenterY[30];
    double PrincipalPoint[2];
    double chRadiometricCalibrationfirst[2];     // the coefficient, and it / 65535 x 255
    double chRadiometricCalibrationfirst_NM[2];  // the same of the new calibration
};

struct CURRENT_TIME {
    int iYear;
    char chMon;  // 1-12
    char chDay;
    char chHour;
    char chMin;
    char chSec;
    int chMil;  // milliseconds of the current second
};

constexpr int MONO_BANDS = 5;
constexpr int CAMERA_CALIBRATION_RECORDS = 6;
constexpr int BAND_TABLE_ROWS = 19;
constexpr int BAND_ROW_720_HP = 18;
constexpr int COLOR_ITEM_CACHE_ENTRIES = 680;
constexpr int COLOR_ITEM_IDX_CACHE_ENTRIES = 340;
constexpr uint32_t COLOR_BAR_WIDTH = 20;
constexpr uint32_t COLOR_BAR_HEIGHT = 600;
constexpr uint32_t GREY_PIC_SIZE = 300;

extern CONFIGURATION config;
extern CAMERA_PRODUCT_INFO cameraProductInfo;
extern CAPTURE_TASK cameraCaptureTask;
extern greyboardParaInfo greyboardPara[MONO_BANDS];
extern CAMERA_CALIBRATION_PARA cameraCalibrationLoadPara[CAMERA_CALIBRATION_RECORDS];

// Band table: row 0 is the colour sensor's "RGB", row 18 the narrow 720 nm red edge.
extern const bandMsg bandVal[BAND_TABLE_ROWS];

// Band-table row by wavelength / 10; a wavelength without a band of its own gives row 0. A
// wavelength of 1000 nm or more has no entry: it is described like an unmapped one (row 0), never
// looked up past the map.
extern const std::array<uint8_t, 100> CAMERA_SPECTRUM_MAP;
static_assert(sizeof(CAMERA_SPECTRUM_MAP) == 100);

// The 52 letters of flight identifiers, and a zero byte.
extern const char allChar[53];

// Colour bars, heap copies of the raw files: three 20 x 600 index bars and the 300 x 300 grey
// picture. NULL when the file was missing or had the wrong size.
extern gpuColor *gpuColorRaw_B_R;
extern gpuColor *gpuColorRaw_G_R;
extern gpuColor *gpuColorRaw_River;
extern gpuColor *greyColorRaw;

// Palette work areas (COLOR_ITEM_CACHE_ENTRIES colours, COLOR_ITEM_IDX_CACHE_ENTRIES slot numbers),
// allocated by loadConfig and never freed.
extern gpuColor *ColorItemCache;
extern int *ColorItemIdxCache;

// Fills every record of the configuration at start-up, before any other thread exists: L values,
// calibration coefficients and texts, compiled defaults, flight id, trigger table, capture task,
// palette areas, colour bars, config.db, product_info.db. Missing or bad inputs leave defaults and
// start-up goes on; a short "averageLValue.dat" gives only the whole doubles it holds. Always 0.
int loadConfig();

// The compiled-in defaults; fields without one keep their value (zero at start).
void initConfiguration();

// Reads the five calibration sections into cameraCalibrationLoadPara (after config.db's AppType
// into config.appType). 0; -1 when the file does not open, -2 when it holds 9216 characters or
// more; either way every record stays as it was.
int readCameraCalibrationThread();
// Runs readCameraCalibrationThread on the caller's thread; its result.
int launchReadCameraCalibrationThread();

// Table task into cameraCaptureTask. 0; -1 when the database does not open or a read failed, with
// "read config.db task table failed. database:%s\n".
int loadCameraCaptureTaskPara();

// Table config (and video) of config.db into config; a missing row gives 0. -1 when the database
// does not open (every field keeps its value) or a config-table query failed, else 0.
int loadSqliteConfigTable();

// Table info of product_info.db into config and cameraProductInfo, then the band descriptions.
// An address row that is not four dot-separated numbers (or is empty) keeps the compiled default
// with the key's "load parameter error" line, as a failed query does. A band row outside 0-65535
// loads as 0 (no band) rather than wrapping onto another band. -1 when the database does not open
// (every field keeps its value), else 0.
int loadSqliteInfoTable();

// Copies config field by field, each with one atomic load. -1 for NULL, else 0.
int getConfig(CONFIGURATION *_config);
// Copies cameraProductInfo; -1 for NULL, else 0.
int getCameraInfo(CAMERA_PRODUCT_INFO *productInfo);
// Copies all six calibration records; -1 for NULL, else 0.
int getCalibrationData(CAMERA_CALIBRATION_PARA *p);

// Local time with the milliseconds of the current second; NULL is ignored.
void getCurrentTime(CURRENT_TIME *t);

uint8_t getAppType();
// The picture type in force (config.picType), memory only. Play mode II makes band TIFFs for as long
// as it runs; the chosen type below is the one to return to.
void setPicType(PARA_PIC_TYPE type);
PARA_PIC_TYPE getPicType();
// Chooses the picture type, the one way for every setter: in force and chosen at once, then written as
// "%d" text to config PhotoFormatType; the database update's result.
int savePicType(PARA_PIC_TYPE type);
// The picture type last chosen: the stored one after loadConfig, then the last savePicType.
PARA_PIC_TYPE getChosenPicType();
// Writes the value as "%d" text to config WorkMode; the database update's result.
int saveWorkMode(PARA_CAMERA_MODE mode);

// Copies five floats into the greyboardreflect fields; -1 for NULL, else 0.
int setGreyboardRef(float *value);

// Switches the four video channels from the stream flags of argsObj: the spectral live stream (5),
// the spectral recording (1), the colour live stream (4), the colour recording (0). NULL is ignored.
void H264streamControl(CONFIGURATION *argsObj);

// Loads a raw colour bar of filew x fileh little-endian pixels (R in bits 0-7, G 8-15, B 16-23)
// into a new heap copy at *buf (a previous copy is freed). Alpha 0: every pixel opaque; 1: white
// pixels transparent. A file of any other size prints "loadRawPicToBitsBuf file_size error" and
// leaves *buf as it was. 0, or -1 when nothing was loaded.
int loadGpuColorRaw(gpuColor **buf, char *file, uint32_t filew, uint32_t fileh, int Alpha);

// 17 random letters of allChar and a zero byte into dest (18 bytes), from a generator seeded with
// the current second: two calls within a second give the same identifier.
void generateString(unsigned char *dest);

// Register value of an integration time: (int)(time / 0.024).
int calcIntegralTimeRegVal(float time);
// Turns 2n hexadecimal characters of either case into n bytes; another character counts as 0.
void StrToHex(unsigned char *dest, char *src, int n);

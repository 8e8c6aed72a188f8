// Pilot-app widgets: the scan settings the pilot enters and the FPGA configuration derived from
// them, the capture and sweep controls, the automatic capture by altitude, and the floating window
// that shows the camera's status once a second.
#include "widget/test_widget.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "camera_profile/config.h"
#include "database/sqlite_db.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "get_image_hsi/get_image_hsi.h"
#include "mcu_function/mcu_function.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/image_save_dat.h"
#include "psdk_common/capture_controls.h"
#include "psdk_common/psdk_logger.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "util/zel_path.h"
#include "web_backend_hsi/web_backend_hsi.h"
#include "xport/test_payload_xport.h"

std::atomic<int> flyHeight{10};
std::atomic<float> flySpeed{20.0f};
std::atomic<uint8_t> currentBinningType{7};
std::atomic<int> minHeight{10};
std::atomic<int> frameRate{60};
std::atomic<int> maxFrameRate{60};
std::atomic<float> maxFlySpeed{20.0f};
std::atomic<uint16_t> exp_max_time{24};
std::atomic<float> expTimeVal{10.0f};
std::atomic<float> gainVal{10.0f};
std::atomic<int> mannulMode{0};
std::atomic<int> manulSetFlag{0};
std::atomic<uint8_t> xportMode{0};
std::atomic<uint8_t> datSizeType{0};
std::atomic<uint8_t> isAutoTrigger{1};
std::atomic<uint8_t> isAutoGrayFlag{0};
std::atomic<bool> isYangjiao1{false};
std::atomic<bool> isYangjiao2{false};
std::atomic<int32_t> xportPitchAngle1{0};
std::atomic<int32_t> xportPitchAngle2{0};
std::atomic<int32_t> recordPitchAngle1{0};
std::atomic<int32_t> recordPitchAngle2{0};
std::atomic<int> recordFlyHeight{10};
std::atomic<int> recordMinHeight{10};
std::atomic<int> recordBinningType{7};
std::atomic<float> recordFlySpeed{20.0f};

namespace {

constexpr uint32_t kTaskPeriodMs = 1000;
constexpr int kSensor = 0;  // the line sensor's FPGA, I2C id 0
constexpr const char *kConfigDb = "/opt/zel/config/config.db";
constexpr const char *kWidgetDir = "/opt/zel/app/";

// Optics: 3.45 um pixels behind a 20 mm lens, so a pixel sees height x 3.45 / 20000 m of ground.
constexpr double kPixelPitchUm = 3.45;
constexpr double kFocalLengthUm = 20000.0;
// The FPGA counts exposure in 7.6 us; its register holds 13 bits, and read-out takes 23 counts.
constexpr double kExposureUnitUs = 7.6;
constexpr int kMaxExposureCount = 8191;
constexpr int kReadOutCount = 23;
// A free sweep turns 0.0395 degree per line.
constexpr double kSweepDegreesPerLine = 0.0395;

constexpr int kMinFlyHeight = 10, kMaxFlyHeight = 500;
constexpr float kMinFlySpeed = 0.2f;
constexpr int kMaxGain = 20;
constexpr int kLastBinningItem = 5;  // list item v selects binning type v + 2
constexpr int kBinningItemOffset = 2;
constexpr int kMaxAngleTowardsHorizon = 110, kMaxAnglePastVertical = 20;
// A half turn: the app sends no negative angle, and a raw one held here cannot overflow the
// conversions to degrees below the horizon and to XPort pitch.
constexpr int kMinAngle = -180;
constexpr int kMinPitchAngle = -20, kMaxPitchAngle = 110;
constexpr int kStartWithin = 4, kStopFrom = 7;  // auto-trigger distances, m
constexpr uint8_t kGreyBinning = 4;
constexpr int kGreyMinHeight = 100;
constexpr uint32_t kGreySweepSeconds = 21;
constexpr uint8_t kLockedSizeType = 100;
constexpr int32_t kLastSizeType = 2;  // 0 1 GiB, 1 5 GiB, 2 512 GiB

constexpr uint32_t kXPortVerticalSweep = 6, kXPortFreeSweep = 7;

// Optional directory in place of kWidgetDir (never set by the program).
char s_widgetFileDirPath[200];
bool s_isWidgetFileDirPathConfigured = false;

T_DjiTaskHandle s_widgetTestThread;

// The entered start and end angles, degrees from the vertical, as widgets 13 and 15 show them (-1
// after a change until the next pass). The XPort module's srcPitchAngle and destPitchAngle are the
// free sweep's XPort pitches.
struct EnteredAngles {
    std::atomic<int32_t> srcPitchAngle{0};
    std::atomic<int32_t> destPitchAngle{0};
} entered;

const T_DjiWidgetHandlerListItem s_widgetHandlerList[] = {
    {0, DJI_WIDGET_TYPE_SWITCH, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {1, DJI_WIDGET_TYPE_LIST, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {2, DJI_WIDGET_TYPE_SWITCH, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {3, DJI_WIDGET_TYPE_INT_INPUT_BOX, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {4, DJI_WIDGET_TYPE_LIST, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {5, DJI_WIDGET_TYPE_INT_INPUT_BOX, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {6, DJI_WIDGET_TYPE_BUTTON, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {7, DJI_WIDGET_TYPE_SWITCH, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {8, DJI_WIDGET_TYPE_INT_INPUT_BOX, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {9, DJI_WIDGET_TYPE_INT_INPUT_BOX, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {10, DJI_WIDGET_TYPE_LIST, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {11, DJI_WIDGET_TYPE_SWITCH, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {12, DJI_WIDGET_TYPE_LIST, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {13, DJI_WIDGET_TYPE_INT_INPUT_BOX, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {14, DJI_WIDGET_TYPE_LIST, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {15, DJI_WIDGET_TYPE_INT_INPUT_BOX, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
    {16, DJI_WIDGET_TYPE_BUTTON, DjiTestWidget_SetWidgetValue, DjiTestWidget_GetWidgetValue, nullptr},
};
static_assert(std::size(s_widgetHandlerList) == 17);

// What a widget shows in place of its value until the task's next pass: the placeholder of a widget
// an XPort mode locks, or the 0 of the gain and time until they are read back. Only shown: the values
// the camera runs with stay as they were, so a placeholder never reaches the sensor, the FPGA or the
// database, even when the mode drops to 0 before the next pass.
struct Placeholder {
    std::atomic<bool> shown{false};
    std::atomic<int32_t> value{0};
};
Placeholder s_placeholders[std::size(s_widgetHandlerList)];

void showPlaceholder(uint32_t index, int32_t value) {
    s_placeholders[index].value = value;
    s_placeholders[index].shown = true;
}

// Status texts by bit of the camera status word (DEV_STATE_BIT); the lowest set bit of 0-10 wins.
constexpr int kStatusBits = 11;
const char *const systemStatusCH[kStatusBits] = {
    "相机过热", "未插存储设备", "存储设备容量不足", "存储卡格式化中", "DIS未连接",  "DIS未连接,数据采集中",
    "升级失败", "升级中",       "相机正常",         "相机正常,数据采集中", "升级成功",
};
const char *const systemStatusEN[kStatusBits] = {
    "Camera overheating",
    "No memory disk",
    "Insufficient memory card capacity",
    "SD card formatting",
    "No DLS connection",
    "No DLS connection, collecting data",
    "Upgrade failed",
    "During upgrade",
    "Normal",
    "Normal, collecting data",
    "Upgrade succeeded",
};
// Before the status monitor's first pass the word has none of the bits.
constexpr const char *kStatusUnknownCH = "状态未知";
constexpr const char *kStatusUnknownEN = "Unknown";

// The last text shown; a language other than English or Chinese keeps it.
char s_floatingText[301];
// Passes of the task that leave a notice to the pilot in the floating window before the status
// comes back, so that it can be read.
constexpr int kNoticePasses = 5;
std::atomic<int> s_noticePasses{0};

// The binning tables for a type, 0 for a type outside 0-7 (no lines at all).
int spatialBinning(int type) {
    return type >= 0 && type < BINNING_TYPE_NUM ? nh_info[type][0] : 0;
}

int lineRateMax(int type) {
    return type >= 0 && type < BINNING_TYPE_NUM ? frameRate_max[type] : 0;
}

// The ground speed at which rate lines per second give square pixels at the current height and
// binning: rate x 3.45 um x height x binning / 20 mm.
float speedAtRate(int rate) {
    return static_cast<float>(rate * kPixelPitchUm * flyHeight.load() * spatialBinning(currentBinningType.load()) /
                              kFocalLengthUm);
}

// The line rate for the current speed, one line per ground pixel: speed x 20 mm / (height x 3.45 um
// x binning), truncated and held to 0-maxFrameRate. A height or binning of 0 (a locked widget's
// placeholder) has no ground pixel: any speed outruns it and the cap holds.
int rateAtSpeed() {
    const double pixels = flyHeight.load() * (kPixelPitchUm / 1000.0) * spatialBinning(currentBinningType.load());
    double rate = flySpeed.load() * (kFocalLengthUm / 1000.0) / pixels;
    const int cap = maxFrameRate.load();
    if (std::isnan(rate) || rate < 0) rate = 0;
    return rate >= cap ? cap : static_cast<int>(rate);
}

// The longest exposure at a line rate: the line period in 7.6 us counts, at most 8191, less the
// read-out, in whole ms. A rate of 0 has no line period, so only the register's limit holds.
uint16_t exposureLimitMs(int rate) {
    int count = rate > 0 ? static_cast<int>((1000000 / rate) / kExposureUnitUs) : kMaxExposureCount;
    count = std::min(count, kMaxExposureCount);
    return static_cast<uint16_t>(std::max(0, static_cast<int>((count - kReadOutCount) * kExposureUnitUs / 1000)));
}

// Degrees below the horizon of an angle from the vertical.
int32_t belowHorizon(int32_t angle, bool towardsHorizon) {
    return towardsHorizon ? 90 - angle : 90 + angle;
}

void postFpgaCfg(int rate) {
    FpgaCfg cfg = {currentBinningType.load(), static_cast<uint8_t>(rate), static_cast<uint16_t>(flyHeight.load()),
                   static_cast<uint16_t>(minHeight.load()), flySpeed.load()};
    postMsgToSetFpgaCfg(&cfg);
}

// Widget 0: the vertical sweep over the grey board at binning type 4's full line rate.
void startGreySweep() {
    isAutoGrayFlag = 1;
    setActionTime(kGreySweepSeconds);
    currentBinningType = kGreyBinning;
    minHeight = kGreyMinHeight;
    recordMinHeight = kGreyMinHeight;
    maxFrameRate = frameRate_max[kGreyBinning];
    frameRate = maxFrameRate.load();
    flySpeed = speedAtRate(frameRate);
    postFpgaCfg(frameRate);
    maxFlySpeed = speedAtRate(maxFrameRate);
    exp_max_time = exposureLimitMs(frameRate);
    ControlXPort(kXPortVerticalSweep);
}

// Widget 6: height, speed and binning to the FPGA, with the line rate the speed needs.
void applyScanSettings() {
    printf("flyHeight:%d\n", flyHeight.load());
    printf("minHeight:%d\n", minHeight.load());
    printf("frameRate:%d\n", frameRate.load());
    printf("currentBinningType:%d\n", currentBinningType.load());
    if (manulSetFlag != 0) return;
    maxFrameRate = lineRateMax(currentBinningType);
    printf("maxFrameRate:%d\n", maxFrameRate.load());
    maxFlySpeed = speedAtRate(maxFrameRate);
    frameRate = rateAtSpeed();
    flySpeed = speedAtRate(frameRate);
    postFpgaCfg(frameRate);
    exp_max_time = exposureLimitMs(frameRate);
    // The exposure goes back to automatic in the widgets and the configuration; the sensor keeps
    // its mode until the pilot sets it.
    mannulMode = 0;
    config.manuExposure = 0;
    recordFlyHeight = flyHeight.load();
    recordMinHeight = minHeight.load();
    recordBinningType = currentBinningType.load();
    recordFlySpeed = flySpeed.load();
}

// Widgets 12-15: the direction (angle empty) or the angle of the start (first) or end point. The
// recorded pair is the one to change: the shown angles may still be the -1 of a change earlier in
// this second.
void enterAngle(bool first, std::optional<int32_t> angle) {
    int32_t a[2];
    getRecordAngle(&a[0], &a[1]);
    int32_t &mine = a[first ? 0 : 1];
    if (angle) mine = *angle;
    const bool towards = (first ? isYangjiao1 : isYangjiao2).load();
    mine = std::clamp(mine, kMinAngle, towards ? kMaxAngleTowardsHorizon : kMaxAnglePastVertical);
    (first ? xportPitchAngle1 : xportPitchAngle2) = belowHorizon(mine, towards);
    recordAngle(a[0], a[1]);
    entered.srcPitchAngle = -1;
    entered.destPitchAngle = -1;
}

bool appInEnglish() {
    T_DjiMobileAppInfo app = {};
    app.appLanguage = DJI_MOBILE_APP_LANGUAGE_CHINESE;
    DjiAircraftInfo_GetMobileAppInfo(&app);
    return app.appLanguage == DJI_MOBILE_APP_LANGUAGE_ENGLISH;
}

// The sweep asked for is longer than any move the XPort can be given: it runs over the longest one,
// faster, with fewer lines per degree. The pilot is told why.
void noticeShortenedSweep(uint32_t seconds) {
    PSDK_LOG_WARN("free sweep of %u s shortened to %u s, the longest XPort move.", seconds,
                  XPORT_MAX_ACTION_SECONDS);
    char text[200];
    if (appInEnglish())
        snprintf(text, sizeof text, "Free sweep of %u s shortened to %u s: the XPort takes no longer move.\n",
                 seconds, XPORT_MAX_ACTION_SECONDS);
    else
        snprintf(text, sizeof text, "自由摆扫时间%u秒超过云台上限,已缩短为%u秒\n", seconds,
                 XPORT_MAX_ACTION_SECONDS);
    if (DjiWidgetFloatingWindow_ShowMessage(text) == DJI_RC_SUCCESS) s_noticePasses = kNoticePasses;
}

// Widget 16: a sweep from the lower to the higher of the two angles, as long as the line rate needs
// to cover it. At a line rate of 0 no line would be taken and the length has no value: refused.
void startFreeSweep(int32_t value) {
    const int rate = frameRate.load();
    if (rate <= 0) {
        PSDK_LOG_WARN("free sweep refused: the line rate is 0.");
        return;
    }
    const int32_t a1 = xportPitchAngle1.load(), a2 = xportPitchAngle2.load();
    setSrcPitchAngle(std::max(a1, a2));
    setDestPitchAngle(std::min(a1, a2));
    const auto seconds = static_cast<uint32_t>(std::abs(a2 - a1) / (rate * kSweepDegreesPerLine));
    printf("自由摆扫时间:%u\n", seconds);
    if (seconds > XPORT_MAX_ACTION_SECONDS) noticeShortenedSweep(seconds);
    setActionTime(seconds);
    ControlXPort(kXPortFreeSweep);
    printf("自由摆扫 value:%d\n", value);
}

void storeStorageSizeType(int32_t value) {
    char table[] = "trigger";
    char item[] = "StorageSizeType";
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    int rc = UpdateConfigDirect(table, item, text);
    if (rc != 0) PSDK_LOG_ERROR("store storage size type error: %d.", rc);
}

const char *typeName(E_DjiWidgetType type) {
    static const char *const names[] = {"Unknown", "Button", "Switch", "Scale", "List", "Int input box"};
    const auto t = static_cast<unsigned>(type);
    return t < std::size(names) ? names[t] : names[0];
}

// "FlyAltitude" (whole metres) and "RefFlyVelocity" of the "trigger" table; an unreadable database
// or a missing row keeps the value there is.
void loadScanSettings() {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(zelPath(kConfigDb).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        PSDK_LOG_ERROR("open %s error: %s.", kConfigDb, db != nullptr ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return;
    }
    char table[] = "trigger";
    char altitude[] = "FlyAltitude";
    char velocity[] = "RefFlyVelocity";
    char value[DB_ITEM_VALUE_BUF] = {};
    ReadDBItemByName(db, table, altitude, value);
    if (value[0] != '\0') {
        const long m = std::clamp<long>(strtol(value, nullptr, 10), INT_MIN, INT_MAX);
        flyHeight = static_cast<int>(m);
        recordFlyHeight = static_cast<int>(m);
    }
    memset(value, 0, sizeof value);
    ReadDBItemByName(db, table, velocity, value);
    if (value[0] != '\0') {
        flySpeed = strtof(value, nullptr);
        recordFlySpeed = flySpeed.load();
    }
    sqlite3_close(db);
}

// "<widget dir>widget_file/<screen>" into out; false when it does not fit.
bool screenDir(char (&out)[256], const std::string &widgetDir, const char *screen) {
    int n = snprintf(out, sizeof out, "%swidget_file/%s", widgetDir.c_str(), screen);
    if (n >= 0 && static_cast<size_t>(n) < sizeof out) return true;
    PSDK_LOG_ERROR("widget path too long: %s.", widgetDir.c_str());
    return false;
}

// The status texts of the floating window.
void formatFloatingText(bool english) {
    const uint16_t status = getCameraStatus();
    const char *state = english ? kStatusUnknownEN : kStatusUnknownCH;
    for (int bit = 0; bit < kStatusBits; ++bit) {
        if (status & (1u << bit)) {
            state = english ? systemStatusEN[bit] : systemStatusCH[bit];
            break;
        }
    }
    CAMERA_PRODUCT_INFO product = {};
    getCameraInfo(&product);
    char cameraVersion[sizeof product.productSoftwareVer + 1] = {};
    memcpy(cameraVersion, product.productSoftwareVer, sizeof product.productSoftwareVer);
    uint8_t dls[8] = {};
    getDlsVerSn(0, dls, nullptr);
    char dlsVersion[sizeof dls + 1] = {};
    memcpy(dlsVersion, dls, sizeof dls);
    storageStatusInfo storage = {};
    getStorageStatusInfo(&storage);
    char capacity[32];
    snprintf(capacity, sizeof capacity, "%0.2f G", storage.freeCapacity / 1024.0);
    const char *format =
        english ? "Camera Status: %s\nMax speed: %.1fm/s\nFree Capacity: %s\nExp Time: %f\nGain: %f\n"
                  "Camera Version: %s\nDIS Version: %s\n"
                : "相机状态: %s\n最大飞行速度: %.1fm/s\n存储卡剩余容量: %s\n积分时间：%f\n增益：%f\n"
                  "相机版本号: %s\nDIS版本号: %s\n";
    snprintf(s_floatingText, sizeof s_floatingText, format, state, static_cast<double>(maxFlySpeed.load()),
             capacity, static_cast<double>(expTimeVal.load()), static_cast<double>(gainVal.load()),
             cameraVersion, dlsVersion);
}

}  // namespace

void recordAngle(int32_t angle1, int32_t angle2) {
    recordPitchAngle1 = angle1;
    recordPitchAngle2 = angle2;
}

void getRecordAngle(int32_t *angle1, int32_t *angle2) {
    if (angle1 != nullptr) *angle1 = recordPitchAngle1.load();
    if (angle2 != nullptr) *angle2 = recordPitchAngle2.load();
}

T_DjiReturnCode DjiTestWidget_SetWidgetValue(E_DjiWidgetType widgetType, uint32_t index, int32_t value, void *) {
    PSDK_LOG_INFO("Set widget value, widgetType = %s, widgetIndex = %d ,widgetValue = %d", typeName(widgetType),
                  static_cast<int>(index), value);
    printf("s_widgetValueList[index]:%d\n", value);
    // An XPort mode locks the scan and exposure widgets (3-10): they keep a placeholder until the
    // task's next pass puts the applied value back.
    const bool locked = xportMode.load() != 0;
    const bool manual = mannulMode.load() > 0;
    switch (index) {
        case 0:
            if (isAutoGrayFlag != 0 || manulSetFlag != 0 || locked || getXportMoveStatus()) break;
            // Only the XPort's sweep ends a grey sweep: without one the flag would stay set for good.
            if (checkMsgBoxReady(&threadXportMsgSwitchBoxHandle) < 0) {
                PSDK_LOG_WARN("grey sweep refused: no XPort.");
                break;
            }
            startGreySweep();
            break;
        case 1:
            if (isAutoGrayFlag != 0 || getXportMoveStatus()) break;
            xportMode = static_cast<uint8_t>(value);
            // Modes 0-3 post commands 0, 2, 4 and 6.
            ControlXPort(2u * static_cast<uint32_t>(value));
            if (value == 0 && getSaveImageStatus() != 0) {
                captureOff();
                manulSetFlag = 0;
            }
            break;
        case 2:
            if (isAutoTrigger != 0 || !locked) break;
            if (value != 0)
                captureOn();
            else
                captureOff();
            manulSetFlag = value;
            break;
        case 3:
            if (locked)
                showPlaceholder(index, 0);
            else
                flyHeight = std::clamp<int32_t>(value, kMinFlyHeight, kMaxFlyHeight);
            break;
        case 4:
            if (locked)
                showPlaceholder(index, -kBinningItemOffset);  // binning type 0
            else if (value >= 0 && value <= kLastBinningItem)
                currentBinningType = static_cast<uint8_t>(value + kBinningItemOffset);
            break;
        case 5:
            if (locked) {
                showPlaceholder(index, 0);
            } else {
                flySpeed = std::max(static_cast<float>(value) / 10.0f, kMinFlySpeed);
                printf("flySpeed:%f\n", static_cast<double>(flySpeed.load()));
            }
            break;
        case 6:
            if (value == 1 && !locked) applyScanSettings();
            break;
        case 7:
            if (locked) {
                showPlaceholder(index, -1);
                break;
            }
            mannulMode = value;
            config.manuExposure = static_cast<uint8_t>(value);
            setSensorManuExposureMode_hsi(kSensor, value != 0);
            if (value != 0) {
                printf("手动曝光\n");
                setSensorManuExposureGain_hsi(kSensor, gainVal.load());
                setSensorManuExposureTime_hsi(kSensor, expTimeVal.load());
            } else {
                printf("自动曝光\n");
            }
            break;
        case 8:
            // The value applied is the one widget 7 applies again until the sensor is read back.
            if (!locked && manual) {
                gainVal = static_cast<float>(std::min(value, kMaxGain));
                setSensorManuExposureGain_hsi(kSensor, gainVal.load());
            }
            showPlaceholder(index, 0);
            break;
        case 9:
            // A negative time would pass the cap and wrap in the sensor's register.
            if (!locked && manual && value >= 0) {
                expTimeVal = static_cast<float>(std::min<int32_t>(value, exp_max_time.load()));
                setSensorManuExposureTime_hsi(kSensor, expTimeVal.load());
            }
            showPlaceholder(index, 0);
            break;
        case 10:
            if (locked) {
                showPlaceholder(index, kLockedSizeType);
                break;
            }
            if (value < 0 || value > kLastSizeType) break;
            config.storageSizeType = static_cast<uint8_t>(value);
            datSizeType = static_cast<uint8_t>(value);
            setStorageDataSize(value);
            setMaxDatLine(config.spatialSpectral);
            storeStorageSizeType(value);
            break;
        case 11:
            isAutoTrigger = static_cast<uint8_t>(value);
            break;
        case 12:
            isYangjiao1 = value != 0;
            enterAngle(true, std::nullopt);
            break;
        case 13:
            enterAngle(true, value);
            break;
        case 14:
            isYangjiao2 = value != 0;
            enterAngle(false, std::nullopt);
            break;
        case 15:
            enterAngle(false, value);
            break;
        case 16:
            if (value == 1 && !locked && getSaveImageStatus() == 0 && !getXportMoveStatus() &&
                xportPitchAngle1.load() != xportPitchAngle2.load() && manulSetFlag == 0)
                startFreeSweep(value);
            break;
        default:
            break;
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTestWidget_GetWidgetValue(E_DjiWidgetType, uint32_t index, int32_t *value, void *) {
    if (value == nullptr) return DJI_RC_SUCCESS;
    if (index < std::size(s_placeholders) && s_placeholders[index].shown) {
        *value = s_placeholders[index].value;
        return DJI_RC_SUCCESS;
    }
    switch (index) {
        case 0: *value = isAutoGrayFlag.load(); break;
        case 1: *value = xportMode.load(); break;
        case 2: *value = manulSetFlag.load(); break;
        case 3: *value = flyHeight.load(); break;
        case 4: *value = currentBinningType.load() - kBinningItemOffset; break;
        case 5: *value = static_cast<int32_t>(flySpeed.load() * 10.0f); break;
        case 7: *value = mannulMode.load(); break;
        case 8: *value = static_cast<int32_t>(std::lround(gainVal.load())); break;
        case 9: *value = static_cast<int32_t>(std::lround(expTimeVal.load())); break;
        case 10: *value = datSizeType.load(); break;
        case 11: *value = isAutoTrigger.load(); break;
        case 12: *value = isYangjiao1.load(); break;
        case 13: *value = entered.srcPitchAngle.load(); break;
        case 14: *value = isYangjiao2.load(); break;
        case 15: *value = entered.destPitchAngle.load(); break;
        default: break;  // the buttons (6, 16) have no value
    }
    return DJI_RC_SUCCESS;
}

void checkAutoTrigger() {
    if (isAutoTrigger == 0 || xportMode == 0) return;
    float altitude;
    {
        TiffScope lock;
        altitude = peripheralCache.tiff_comcu.mcu_baro.agl_altitude;
    }
    // Whole metres, truncated: 4.9 m below is 4 away. Not a number compares false both ways.
    const double away = std::trunc(static_cast<double>(altitude) - flyHeight.load());
    if (away >= -kStartWithin && away <= kStartWithin) {
        if (manulSetFlag == 0) {
            captureOn();
            manulSetFlag = 1;
        }
    } else if (std::fabs(away) >= kStopFrom && manulSetFlag != 0) {
        captureOff();
        manulSetFlag = 0;
    }
}

void DjiTest_WidgetTaskPass() {
    checkAutoTrigger();
    int32_t a1 = 0, a2 = 0;
    getRecordAngle(&a1, &a2);
    entered.srcPitchAngle = a1;
    entered.destPitchAngle = a2;
    float gain = 0, time = 0;
    if (readSensorExposureGain_hsi(kSensor, &gain) == 0) gainVal = gain;
    if (readSensorExposureTime_hsi(kSensor, &time) == 0) expTimeVal = time;
    for (Placeholder &p : s_placeholders) p.shown = false;
    if (xportMode != 0) {
        flyHeight = recordFlyHeight.load();
        minHeight = recordMinHeight.load();
        currentBinningType = static_cast<uint8_t>(recordBinningType.load());
        flySpeed = recordFlySpeed.load();
    }
    mannulMode = config.manuExposure;
    datSizeType = config.storageSizeType;

    T_DjiMobileAppInfo app = {};
    // What the app does not answer is shown in Chinese.
    app.appLanguage = DJI_MOBILE_APP_LANGUAGE_CHINESE;
    DjiAircraftInfo_GetMobileAppInfo(&app);
    if (app.appLanguage == DJI_MOBILE_APP_LANGUAGE_ENGLISH || app.appLanguage == DJI_MOBILE_APP_LANGUAGE_CHINESE)
        formatFloatingText(app.appLanguage == DJI_MOBILE_APP_LANGUAGE_ENGLISH);
    if (s_noticePasses > 0) {
        --s_noticePasses;
        return;
    }
    T_DjiReturnCode rc = DjiWidgetFloatingWindow_ShowMessage(s_floatingText);
    if (rc != DJI_RC_SUCCESS) PSDK_LOG_ERROR("Floating window show message error, stat = 0x%08llX", rc);
}

void *DjiTest_WidgetTask(void *) {
    for (;;) {
        DjiTest_WidgetTaskPass();
        DjiPlatform_GetOsalHandler()->TaskSleepMs(kTaskPeriodMs);
    }
    return nullptr;
}

T_DjiReturnCode DjiTest_WidgetStartService() {
    frameRate = config.frameRate;
    exp_max_time = exposureLimitMs(frameRate);
    currentBinningType = config.spatialSpectral;
    // What the acquisition runs with is also what an XPort mode puts back until widget 6 applies.
    recordBinningType = config.spatialSpectral;
    maxFrameRate = lineRateMax(currentBinningType);
    datSizeType = config.storageSizeType;
    loadScanSettings();
    maxFlySpeed = speedAtRate(maxFrameRate);
    xportPitchAngle1 = std::clamp(belowHorizon(recordPitchAngle1, isYangjiao1), kMinPitchAngle, kMaxPitchAngle);
    xportPitchAngle2 = std::clamp(belowHorizon(recordPitchAngle2, isYangjiao2), kMinPitchAngle, kMaxPitchAngle);

    T_DjiReturnCode rc = DjiWidget_Init();
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Dji test widget init error, stat = 0x%08llX", rc);
        return rc;
    }
    const std::string widgetDir = zelPath(s_isWidgetFileDirPathConfigured ? s_widgetFileDirPath : kWidgetDir);
    printf("DjiUser widget path:%s\n", widgetDir.c_str());
    char tempPath[256];
    if (!screenDir(tempPath, widgetDir, "en_big_screen")) return DJI_RC_INVALID_PARAMETER;
    printf("DjiUser tempPath path:%s\n", tempPath);
    rc = DjiWidget_RegDefaultUiConfigByDirPath(tempPath);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Add default widget ui config error, stat = 0x%08llX", rc);
        return rc;
    }
    rc = DjiWidget_RegUiConfigByDirPath(DJI_MOBILE_APP_LANGUAGE_ENGLISH, DJI_MOBILE_APP_SCREEN_TYPE_BIG_SCREEN,
                                        tempPath);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Add widget ui config error, stat = 0x%08llX", rc);
        return rc;
    }
    if (!screenDir(tempPath, widgetDir, "cn_big_screen")) return DJI_RC_INVALID_PARAMETER;
    rc = DjiWidget_RegUiConfigByDirPath(DJI_MOBILE_APP_LANGUAGE_CHINESE, DJI_MOBILE_APP_SCREEN_TYPE_BIG_SCREEN,
                                        tempPath);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Add widget ui config error, stat = 0x%08llX", rc);
        return rc;
    }
    rc = DjiWidget_RegHandlerList(s_widgetHandlerList, std::size(s_widgetHandlerList));
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Set widget handler list error, stat = 0x%08llX", rc);
        return rc;
    }
    if (DjiPlatform_GetOsalHandler()->TaskCreate("user_widget_task", DjiTest_WidgetTask, 2048, nullptr,
                                                 &s_widgetTestThread) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Dji widget test task create error.");
        return DJI_RC_UNKNOWN;
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_WidgetSetConfigFilePath(const char *path) {
    if (path == nullptr) return DJI_RC_INVALID_PARAMETER;
    snprintf(s_widgetFileDirPath, sizeof s_widgetFileDirPath, "%s", path);
    s_isWidgetFileDirPathConfigured = true;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_WidgetLogAppend(const char *, ...) {
    return DJI_RC_SUCCESS;
}

// Local web backend: the TCP server for the on-device web server and the requests it answers.
#include "Web/web_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "Database/config.h"
#include "Database/para_set.h"
#include "Hisilicon/qz_vi.h"
#include "Mcu/mcu_function.h"
#include "StatusMonitor/status_monitor.h"
#include "Web/web_preview.h"
#include "database/sqlite_db.h"
#include "greyboard/greyboard.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "shareMem/share_mem.h"
#include "storage/storage_manager.h"
#include "thread_apis/thread_util.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"
#include "web_backend/web_tcp_server.h"

// Member names a one-member request may carry. Entry 0 ("cmd") takes a command word from
// singleItemValue. The others pick a setter by their position in singleItem's switch, so this
// order must match that switch.
const char *const singleItemName[SINGLE_ITEM_NUM] = {
    "cmd", "setVideoType", "setExponentialType", "setLanguage", "setCameraWorkMode", "photoType", "setSyncSignalType",
};

// Command words of a "cmd" request: the word at position i runs handle_method[i], so both tables
// must keep the same order and the same length, CMD_VALUE_NUM.
const char *const singleItemValue[CMD_VALUE_NUM] = {
    "startFormatSdCard", "getFormatSdCardStatus", "startImuCalibration", "closeImuCalibration",
    "getImuCalibrationStatus", "factoryReset", "openGreyCapture", "closeGreyCapture", "getGreyCaptureStatus",
    "getVideoType", "getExponentialType", "openVideo", "closeVideo", "opentakePhoto", "takePhotoStatus",
    "getVideoData", "getSnVersion", "getDlsSnVersion", "getLanguage", "getApiPortInfo", "getKmlFileStatus",
    "getSyncSignalType", "getExposureValue", "getSensorModuleInfo", "getVendorInfo",
};

// The names and addresses of the two brands the page can show.
const WebVendorInfo webVendors[2] = {
    {"logoImage/corvane.png", "科瓦恩光谱科技有限公司", "Corvane Spectral Technology Co., Ltd.", "support@corvane.example"},
    {"logoImage/ostrel.png", "奥斯特雷尔光电有限公司", "Ostrel Photonics Co., Ltd.", "service@ostrel.example"},
};

// Last index kernel set through setExponentialType; setVideoType(1) and openVideo switch to it
// when entering index mode. It starts at 1, and getExponentialType reports 1 while it holds 0.
std::atomic<int> indexTypeSettingCache{1};

namespace {

// Members of the replies built on one line are separated by a comma and 24 spaces.
#define SEP ",                        "
// Grey-board state names, indexed by the AUTO_GREYBOARD_STATUS value; the first two entries are
// both "greyCaptureWait", and a state outside the table is answered with entry 0.
constexpr const char *kGreyStateNames[] = {"greyCaptureWait",   "greyCaptureWait",       "greyQrcode1Failed",
                                           "greyQrcode2Failed", "greyPositioningFailed", "greyCaptureFailed",
                                           "greyCaptureOK"};
// Picture folders are named kMediaDir + kPicDirName + three digits, for example
// "/mnt/udisk/IMG_SET_007"; checkKmlDirNum probes numbers 0 up to kPicDirMax - 1.
constexpr const char *kMediaDir = "/mnt/udisk/";
constexpr const char *kPicDirName = "IMG_SET_";
constexpr int kPicDirMax = 999;

// The request being answered, by the server's one thread.
cJSON *root = nullptr;
// The one member of a one-member request, set by parseWebCmd just before singleItem. Both pointers
// are cleared once the tree is deleted, so neither outlives its request.
cJSON *item = nullptr;

// Wraps one word as {"ack":"word"}. The frame takes 10 of the 96 bytes plus the terminator, so
// words up to 85 characters go out whole; snprintf cuts longer ones.
void ack(const char *word) {
    char buf[96];
    snprintf(buf, sizeof buf, "{\"ack\":\"%s\"}", word);
    webAck(buf);
}

void reply(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats a whole JSON reply into 512 bytes and sends it; vsnprintf cuts a longer reply at 511
// characters.
void reply(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    webAck(buf);
}

// Writes one setting as text: table info to the product database, the others to the configuration
// database; the values go in as bound values. 0, or -1 when the text does not fit or the store failed.
int store(const char *table, const char *key, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The table and key are copied into 16- and 32-byte buffers (snprintf cuts longer names), but the
// choice of database uses the caller's table text. Example: store("info", "Language", "%d", 1)
// hands "1" to UpdateInfoDirect.
int store(const char *table, const char *key, const char *fmt, ...) {
    char tableName[16], itemName[32], value[SETTING_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(value, sizeof value, fmt, ap);
    va_end(ap);
    // A negative count is an encoding error; a count of at least the buffer size means vsnprintf
    // truncated the value, which is refused rather than stored cut off.
    if (n < 0 || static_cast<size_t>(n) >= sizeof value) return -1;
    snprintf(tableName, sizeof tableName, "%s", table);
    snprintf(itemName, sizeof itemName, "%s", key);
    const int r = strcmp(table, "info") == 0 ? UpdateInfoDirect(tableName, itemName, value)
                                             : UpdateConfigDirect(tableName, itemName, value);
    return r == 0 ? 0 : -1;
}

// Member values are texts. A missing member or one that is not a text gives NULL: such a request is
// refused as unknown, since reading the absent text would crash the server thread.
const char *memberText(const char *name) {
    // Lookup is case sensitive: "exposureValue" does not find "ExposureValue".
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsString(m) && m->valuestring != nullptr ? m->valuestring : nullptr;
}

// Base-10 strtol with no end check: "12abc" gives 12, "abc" or "" gives 0. Where long is wider
// than int, the clamp keeps "99999999999" at INT_MAX instead of wrapping.
int textInt(const char *t) {
    const long v = strtol(t, nullptr, 10);
    return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// Four dot-separated decimal numbers from 0 to 255, nothing else: an address that is not one would be
// taken into config and on to the network set-up unchecked.
bool parseAddress(const char *t, uint8_t (&ip)[4]) {
    unsigned v[4];
    char tail;
    int used = 0;
    if (sscanf(t, "%3u.%3u.%3u.%3u%n%c", &v[0], &v[1], &v[2], &v[3], &used, &tail) != 4 || t[used] != '\0') return false;
    for (int i = 0; i < 4; ++i) {
        if (v[i] > 255) return false;
        ip[i] = static_cast<uint8_t>(v[i]);
    }
    // sscanf lets a sign or blanks through before a number.
    for (const char *p = t; *p != '\0'; ++p)
        if ((*p < '0' || *p > '9') && *p != '.') return false;
    return true;
}

// Sets the four address bytes of the running config one at a time through cfgSet.
void setAddress(uint8_t (&field)[4], const uint8_t (&ip)[4]) {
    for (int i = 0; i < 4; ++i) cfgSet(field[i], ip[i]);
}

// ---- one-member setters

void setVideoType(int v) {
    // Only 1 selects index mode, with the cached kernel. Every other value selects colour mode
    // with the reflectance kernel, and webPreviewType keeps the value as given.
    if (v == 1) {
        protocolSetCameraPlayMode(PARA_CAMERA_MODE_II, static_cast<GPU_KERNEL_TYPE>(indexTypeSettingCache.load()));
    } else {
        protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
        // Re-applies a chosen JPEG picture type after the switch back to colour mode.
        if (getChosenPicType() == PARA_PIC_JPEG) setPicType(PARA_PIC_JPEG);
    }
    webPreviewType.store(v);
    ack("setVideoTypeOK");
}

void setExponentialType(int v) {
    // The kernel cannot change in colour mode: the request is refused and the cache is left as it
    // was.
    if (protocolgetCameraPlayMode() == PARA_CAMERA_MODE_I) return ack("setExponentialTypeFailed");
    protocolSetCameraPlayMode(PARA_CAMERA_MODE_II, static_cast<GPU_KERNEL_TYPE>(v));
    indexTypeSettingCache.store(v);
    ack("setExponentialTypeOK");
}

void setLanguage(int v) {
    // The running value changes before the row is written, so it stays changed even when the reply
    // is "setLanguageFailed".
    cfgSet(config.webLanguage, static_cast<uint8_t>(v));
    ack(store("info", "Language", "%d", v) == 0 ? "setLanguageOK" : "setLanguageFailed");
}

void setCameraWorkMode(int v) {
    // Non-zero selects index mode with the configured GPU kernel, zero selects colour mode; only a
    // 0 result from protocolSetCameraPlayMode is reported as OK.
    const int r = v != 0 ? protocolSetCameraPlayMode(PARA_CAMERA_MODE_II, cfgGet(config.gpuType))
                         : protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
    ack(r == 0 ? "setCameraWorkModeOK" : "setCameraWorkModeFailed");
}

void setPhotoType(int v) {
    // Only band TIFFs (0) and reflectance JPEGs (1) exist: any other type, stored, would leave every
    // shutter saving the colour JPEG alone, across restarts.
    if (v != 0 && v != 1) return ack("setParameterFailed");
    // Reflectance JPEGs need colour mode with the reflectance kernel, so that mode is set before
    // the type is saved.
    if (v == 1) protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
    ack(savePicType(static_cast<PARA_PIC_TYPE>(v)) == 0 ? "setParameterOK" : "setParameterFailed");
}

void setSyncSignal(int v) {
    // Only the low byte is kept: 258 becomes 2 and -1 becomes 255, in the config, the signal
    // set-up and the stored row alike.
    const auto type = static_cast<uint8_t>(v);
    cfgSet(config.syncSignalType, type);
    setSyncSignalType(type, 1.5f);
    ack(store("config", "SyncSignalType", "%d", type) == 0 ? "setSyncSignalTypeOK" : "setSyncSignalTypeFailed");
}

// ---- commands

void handleStartFormatSdCard() {
    // Formatting starts only when getStorageFormatEnable returns exactly 1.
    if (getStorageFormatEnable() != 1) return ack("openFormatFailed");
    beginToFormatSDCard();
    ack("openFormatOK");
}

void handleGetFormatSdCardStatus() {
    // A result other than 0, 1 or -1 gets no answer at all.
    switch (getFormatSDResult()) {
    case 0: return ack("formatting");
    case 1: return ack("formatSuccess");
    case -1: return ack("formatFailed");
    default: return;
    }
}

void handleStartImuCalibration() {
    setIMUMagCalb(1);
    ack("openImuCalibrationOK");
}

void handleCloseImuCalibration() {
    setIMUMagCalb(0);
    ack("closeImuCalibrationOK");
}

// The eight range values go out as quoted decimal texts.
void imuStatusReply(const char *word, const uint8_t (&r)[8]) {
    reply("{\"ack\":\"%s\",\"range1\":\"%d\",\"range2\":\"%d\",\"range3\":\"%d\",\"range4\":\"%d\",\"range5\":\"%d\","
          "\"range6\":\"%d\",\"range7\":\"%d\",\"range8\":\"%d\"}",
          word, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
}

void handleGetImuCalibrationStatus() {
    uint8_t q[8] = {};
    // Statuses 0 and 1 report the eight values the getter filled in; 2 reports all ones and 3 all
    // zeros whatever the getter wrote. Any other status is answered with an empty text.
    switch (getIMUMagCalbStatus(q)) {
    case 0: return imuStatusReply("imuCalibrationWait", q);
    case 1: return imuStatusReply("imuCalibrationWait2", q);
    case 2: return imuStatusReply("imuCalibrationOK", {1, 1, 1, 1, 1, 1, 1, 1});
    case 3: return imuStatusReply("imuCalibrationFailed", {0, 0, 0, 0, 0, 0, 0, 0});
    default: webAck(""); return;
    }
}

// Each default is set in the running config and written to its row. The results of the writes are
// not checked, so the reply is always "factoryResetOK".
void handleFactoryReset() {
    store("config", "WorkMode", "%d", 0);
    cfgSet(config.workmode, PARA_CAMERA_MODE_I);
    store("trigger", "PhotoMode", "%d", 0);
    savePicType(PARA_PIC_TIFF);
    cfgSet(config.syncSignalType, static_cast<uint8_t>(2));
    store("config", "SyncSignalType", "%d", 2);
    constexpr uint8_t product[4] = {192, 168, 1, 54}, server[4] = {192, 168, 1, 234};
    setAddress(config.productIP, product);
    setAddress(config.extendNetIP, product);
    setAddress(config.userServerIP, server);
    cfgSet(config.apiCmdPort, 23001u);
    cfgSet(config.apiMediaPort, 23002u);
    cfgSet(config.h264SendPort, 23008u);
    store("info", "ProductIP", "%s", "192.168.1.54");
    store("info", "ExtendNetIP", "%s", "192.168.1.54");
    store("info", "UserServerIP", "%s", "192.168.1.234");
    store("info", "ApiCmdPort", "%d", 23001);
    store("info", "ApiMediaPort", "%d", 23002);
    store("info", "H264SendPort", "%d", 23008);
    ack("factoryResetOK");
}

void handleOpenGreyCapture() {
    // Grey capture is refused unless storage writing is enabled, as for a single shot.
    if (getStorageWriteEnable() != 1) return ack("openGreyCaptureFailed");
    startGreyBoard();
    ack("openGreyCaptureOK");
}

void handleCloseGreyCapture() {
    stopGreyBoard();
    ack("closeGreyCaptureOK");
}

void handleGetGreyCaptureStatus() {
    AUTO_GREYBOARD_STATUS state = GREY_STANDBY;
    getGreyBoardDimmingState(&state);
    constexpr int kStates = static_cast<int>(sizeof kGreyStateNames / sizeof kGreyStateNames[0]);
    // An index outside the name table falls back to the first name.
    ack(kGreyStateNames[state >= 0 && state < kStates ? state : 0]);
}

void handleGetVideoType() { reply("{\"videoType\":\"%d\"}", webPreviewType.load()); }

void handleGetExponentialType() {
    const int v = indexTypeSettingCache.load();
    // A cached 0 is reported as 1.
    reply("{\"ExponentialType\":\"%d\"}", v == 0 ? 1 : v);
}

void handleOpenVideo() {
    // A non-zero preview type asks for an index picture (channel 7) in index mode with the cached
    // kernel; 0 asks for a colour picture (channel 6) in colour mode.
    if (webPreviewType.load() != 0) {
        protocolSetCameraPlayMode(PARA_CAMERA_MODE_II, static_cast<GPU_KERNEL_TYPE>(indexTypeSettingCache.load()));
        startWebPreviewImage(1);
    } else {
        protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
        startWebPreviewImage(0);
    }
    // The timer trigger stays paused while the live view runs; externCloseVideo resumes it.
    setTimerTrggerPauseFlag(1);
    ack("openVideoOK");
}

void handleCloseVideo() {
    externCloseVideo();
    ack("closeVideoOK");
}

void handleOpentakePhoto() {
    if (getStorageWriteEnable() != 1) return ack("openTakePhotoFailed");
    // One capture is triggered; takePhotoStatus answers "takePhotoOK" whatever that capture did.
    viSingleTri();
    ack("openTakePhotoOK");
}

void handleTakePhotoStatus() { ack("takePhotoOK"); }

void handleGetVideoData() {
    if (!webPreviewImage.load()) return ack("getVideoFailed");
    const int type = webPreviewType.load();
    // The reply names the file of the current selector.
    reply(type != 0 ? "{\"url\":\"video/indexPhoto%d.jpg\",\"videoCount\":\"%u\"}"
                    : "{\"url\":\"video/rgbPhoto%d.jpg\",\"videoCount\":\"%u\"}",
          previewTickFlag.load(), videoCount.load());
    // The selector is flipped before the next picture is asked for. Example: ticker 0, selector 0:
    // the reply names rgbPhoto0, fetch_add returns 0, and the selector becomes (0 + 1) & 1 = 1.
    previewTickFlag.store(static_cast<uint8_t>((previewTicker.fetch_add(1) + 1) & 1));
    // While a picture is still being written no new one is asked for and videoCount stays put, but
    // the selector has still flipped.
    if (!writePreviewImage.load()) {
        startWebPreviewImage(type != 0 ? 1 : 0);
        videoCount.fetch_add(1);
    }
}

void handleGetSnVersion() {
    CAMERA_PRODUCT_INFO info{};
    getCameraInfo(&info);
    // The product fields need not end in a terminator: strnlen and %.*s keep the printing within
    // each array.
    reply("{\"sn\":\"%.*s\",\"softVersion\":\"%.*s\"}", static_cast<int>(strnlen(info.productID, sizeof info.productID)),
          info.productID, static_cast<int>(strnlen(info.productSoftwareVer, sizeof info.productSoftwareVer)),
          info.productSoftwareVer);
}

void handleGetDlsSnVersion() {
    // One byte more than printed is zeroed in each buffer; %.11s and %.8s print at most 11 and 8
    // bytes.
    uint8_t ver[9] = {}, sn[12] = {};
    getDlsVerSn(0, ver, sn);
    reply("{\"dlsSn\":\"%.11s\",\"dlsSoftVersion\":\"%.8s\"}", reinterpret_cast<char *>(sn), reinterpret_cast<char *>(ver));
}

// 0 is Chinese; any other value is English.
void handleGetLanguage() { reply("{\"languageType\":\"%s\"}", cfgGet(config.webLanguage) == 0 ? "Chinese" : "English"); }

void handleGetApiPortInfo() {
    CONFIGURATION c;
    getConfig(&c);
    // Reads a copy of the whole configuration; each address byte is printed as a decimal part of a
    // dotted address.
    reply("{\"ApiPortType\":\"%d\",\"IP\":\"%d.%d.%d.%d\",\"serverIP\":\"%d.%d.%d.%d\"}", static_cast<int>(c.apiPortType),
          c.extendNetIP[0], c.extendNetIP[1], c.extendNetIP[2], c.extendNetIP[3], c.userServerIP[0], c.userServerIP[1],
          c.userServerIP[2], c.userServerIP[3]);
}

void handleKmlFileStatus() {
    char dir[128];
    // Only checks that a picture folder exists; the folder name itself goes unused.
    if (getKmlDir(dir) != 0) return ack("kmlFileStatusFailed");
    printf("getKmlDir OK");
    ack("kmlFileStatusOK");
}

void handleGetSyncSignalType() { reply("{\"SyncSignalType\":\"%d\"}", cfgGet(config.syncSignalType)); }

void handleGetExposureValue() {
    // Fixed values: "all" and the five channels always report 50.
    webAck("{\"all\":\"50\"" SEP "\"channel1\":\"50\"" SEP "\"channel2\":\"50\"" SEP "\"channel3\":\"50\"" SEP
           "\"channel4\":\"50\"" SEP "\"channel5\":\"50\"}");
}

void handleGetSensorModuleInfo() { webAck("{\"SensorModuleType\":\"1\",\"SensorModuleID\":\"\"}"); }

void handleGetVendorInfo() {
    // 0 selects the first brand entry; any other value selects the second.
    const WebVendorInfo &v = webVendors[cfgGet(config.vendorInfo) == 0 ? 0 : 1];
    reply("{\"LogoPath\":\"%s\"" SEP "\"VendorCh\":\"©%s\"" SEP "\"VendorEn\":\"©%s\"" SEP "\"Email\":\"%s\"}", v.logoPath,
          v.nameCh, v.nameEn, v.email);
}

// The scan runs over every name and keeps the last match. A member without a name, with an unknown
// name, or whose value is not a text is refused.
void singleItem() {
    int index = -1;
    for (int i = 0; i < SINGLE_ITEM_NUM; ++i)
        if (item->string != nullptr && strcmp(item->string, singleItemName[i]) == 0) index = i;
    if (index < 0 || !cJSON_IsString(item) || item->valuestring == nullptr) return ack("unknownCommand");
    if (index == 0) {
        for (int i = 0; i < CMD_VALUE_NUM; ++i)
            if (strcmp(item->valuestring, singleItemValue[i]) == 0) return handle_method[i]();
        return ack("unknownCommand");
    }
    // Setter values come as texts and are read with textInt, so "1" and "1x" both give 1.
    const int v = textInt(item->valuestring);
    switch (index) {
    case 1: return setVideoType(v);
    case 2: return setExponentialType(v);
    case 3: return setLanguage(v);
    case 4: return setCameraWorkMode(v);
    case 5: return setPhotoType(v);
    // The default case is index 6, "setSyncSignalType", since only indices 1 to 6 reach this
    // switch.
    default: return setSyncSignal(v);
    }
}

// Only the first member is checked to be "ChannelName"; the value is just printed as its low byte
// (300 prints 44) and answered OK.
void exposureGain() {
    const char *value = memberText("ExposureValue");
    if (value == nullptr) return ack("unknownCommand");
    printf("exposureValue = %d\n", textInt(value) & 0xFF);
    ack("setExposureGainOK");
}

// Steps run in order and stop at the first failure. A valid port type is stored even when an
// address then fails, and a product address already applied stays when the server address fails.
void apiPortSettings() {
    const char *type = memberText("ApiPortType"), *ip = memberText("IP"), *server = memberText("serverIP");
    if (type == nullptr || ip == nullptr || server == nullptr) return ack("unknownCommand");
    const int portType = textInt(type);
    cfgSet(config.apiPortType, static_cast<AdvanceApiPortType>(portType));
    if (store("config", "ApiPortType", "%d", portType) != 0) return ack("ApiPortTypeFailed");
    // Addresses go on to the network set-up: only four numbers from 0 to 255 are taken.
    uint8_t product[4], user[4];
    // The product address is checked and written to both its rows before the running config
    // changes, so a refused address leaves the running addresses as they were.
    if (!parseAddress(ip, product) || store("info", "ProductIP", "%s", ip) != 0 || store("info", "ExtendNetIP", "%s", ip) != 0)
        return ack("ApiPortIpFailed");
    setAddress(config.productIP, product);
    setAddress(config.extendNetIP, product);
    if (!parseAddress(server, user) || store("info", "UserServerIP", "%s", server) != 0) return ack("ApiPortIpFailed");
    setAddress(config.userServerIP, user);
    ack("ApiPortTypeOK");
}

void flightPrediction() {
    // All six members are required. The numbers are read with strtof and textInt without checks,
    // so text that is not a number reads as 0.
    const char *h = memberText("height"), *v = memberText("flightSpeed"), *a = memberText("flightArea"),
               *f = memberText("forwardDirection"), *s = memberText("sideDirection"), *fmt = memberText("imageFormat");
    if (h == nullptr || v == nullptr || a == nullptr || f == nullptr || s == nullptr || fmt == nullptr)
        return ack("unknownCommand");
    const float height = strtof(h, nullptr), speed = strtof(v, nullptr), forward = strtof(f, nullptr),
                side = strtof(s, nullptr);
    const int area = textInt(a);
    printf("iFlightArea = %d\n", area);
    printf("飞行高度=%f, 速度=%f, 面积=%d, 航向ovlp=%f, 旁向ovlp=%f\n", height, speed, area, forward, side);
    // An image format of exactly "1" selects the smaller per-image size in the storage estimate.
    const FlightPrediction p = predictFlight(height, speed, area, forward, side, strcmp(fmt, "1") == 0);
    reply("{\"imgHight\":\"%.1f\"" SEP "\"imgWidth\":\"%.1f\"" SEP "\"intervalDistance\":\"%.1f\"" SEP
          "\"intervalTime\":\"%.1f\"" SEP "\"flightTime\":\"%.1f\"" SEP "\"captureTimes\":\"%d\"" SEP
          "\"imgCount\": \"%d\"" SEP "\"storageCapacity\":\"%.1f\"}",
          p.imgHight, p.imgWidth, p.intervalDistance, p.intervalTime, p.flightTime, p.captureTimes, p.imgCount,
          p.storageCapacity);
}

// Modes: 1 time interval, 2 external signal, 3 overlap. Any other value stores only PhotoMode and
// turns triggering off with no arguments.
void captureMode() {
    const char *mode = memberText("captureMode");
    if (mode == nullptr) return ack("unknownCommand");
    const int m = textInt(mode);
    // Every member the mode reads must be there before anything is stored.
    const char *first = nullptr, *second = nullptr, *velocity = nullptr;
    if (m == 1) first = memberText("timeInterval"), second = memberText("minValidAltitude");
    else if (m == 2) first = memberText("signalTrigType"), second = memberText("pwmThreshold");
    else if (m == 3) first = memberText("overlap"), second = memberText("flyAltitude"), velocity = memberText("refFlyVelocity");
    if (m >= 1 && m <= 3 && (first == nullptr || second == nullptr || (m == 3 && velocity == nullptr)))
        return ack("unknownCommand");
    // Texts stored as received must fit whole, or the mode would be set and its rows left as they
    // were: the next start would load another mode than the page was told.
    const char *verbatim[] = {mode, m == 1 ? second : m == 2 || m == 3 ? first : nullptr, velocity};
    for (const char *t : verbatim)
        if (t != nullptr && strlen(t) > SETTING_TEXT_MAX) return ack("setParameterFailed");
    // The rows of the mode are stored together or not at all, and the mode runs only once they are: a
    // mode answered as set must be the one the next start loads. Each mode stores one number, and a
    // float as "%f" fits its row.
    char number[SETTING_TEXT_MAX + 1] = {};
    const auto asText = [&number](double v) {
        snprintf(number, sizeof number, "%f", v);
        return number;
    };
    std::vector<SettingValue> rows = {{"PhotoMode", mode}};
    float arg[2] = {};
    MODE_TYPE type = TRI_MODE_OFF;
    switch (m) {
    case 1: {
        const float t = strtof(first, nullptr);
        arg[0] = t;
        arg[1] = strtof(second, nullptr);
        // The stored interval is held at 1 or more, but the running mode gets the raw value.
        // Example: "0.5" stores "1.000000" while arg[0] is 0.5.
        rows.insert(rows.end(), {{"TimeInterval", asText(t < 1 ? 1.0 : static_cast<double>(t))},
                                 {"MinValidAltitude", second}});
        type = TRI_MODE_TIME;
        break;
    }
    case 2: {
        arg[0] = strtof(first, nullptr);
        float p = strtof(second, nullptr);
        // !(p > 0) also catches NaN. A threshold that is zero, negative or not a number (strtof
        // gives 0) becomes 1.5 in both the row and the running mode.
        if (!(p > 0)) p = 1.5f;
        arg[1] = p;
        rows.insert(rows.end(), {{"SignalTrigType", first}, {"PwmThreshold", asText(static_cast<double>(p))}});
        type = TRI_MODE_EX;
        break;
    }
    case 3: {
        arg[0] = strtof(first, nullptr);
        float alt = strtof(second, nullptr);
        // A non-positive or unreadable altitude becomes 1.0 in both the row and the running mode.
        if (!(alt > 0)) alt = 1.0f;
        arg[1] = alt;
        rows.insert(rows.end(), {{"Overlap", first},
                                 {"FlyAltitude", asText(static_cast<double>(alt))},
                                 {"RefFlyVelocity", velocity}});
        type = TRI_MODE_OVLP;
        break;
    }
    default: break;
    }
    if (saveSettings("trigger", rows) != 0) return ack("setParameterFailed");
    // TRI_MODE_OFF gets no argument array; every other mode gets its two values.
    setTriMode(type, type == TRI_MODE_OFF ? nullptr : arg);
    ack("setParameterOK");
}

// Only the first member's name is checked; the second member's name is never looked at.
bool firstMemberIs(const char *name) {
    const cJSON *first = root->child;
    return first != nullptr && first->string != nullptr && strcmp(first->string, name) == 0;
}

}  // namespace

// Position i answers singleItemValue[i]; both tables must stay in the same order.
const WebCmdHandler handle_method[CMD_VALUE_NUM] = {
    handleStartFormatSdCard, handleGetFormatSdCardStatus, handleStartImuCalibration, handleCloseImuCalibration,
    handleGetImuCalibrationStatus, handleFactoryReset, handleOpenGreyCapture, handleCloseGreyCapture,
    handleGetGreyCaptureStatus, handleGetVideoType, handleGetExponentialType, handleOpenVideo, handleCloseVideo,
    handleOpentakePhoto, handleTakePhotoStatus, handleGetVideoData, handleGetSnVersion, handleGetDlsSnVersion,
    handleGetLanguage, handleGetApiPortInfo, handleKmlFileStatus, handleGetSyncSignalType, handleGetExposureValue,
    handleGetSensorModuleInfo, handleGetVendorInfo,
};

// Requests are told apart only by how many members they hold. Text that does not parse, or parses
// to something other than an object, counts as 0 members and is answered "unknownCommand". Every
// non-null buffer returns 0.
int parseWebCmd(char *recvBuf) {
    if (recvBuf == nullptr) return -1;
    root = cJSON_Parse(recvBuf);
    if (root == nullptr) {
        const char *at = cJSON_GetErrorPtr();
        kx_printf(KX_LOG_DEBUG, "Error before: [%s]\n", at != nullptr ? at : "");
    }
    const int members = cJSON_IsObject(root) ? cJSON_GetArraySize(root) : 0;
    switch (members) {
    case 1:
        item = root->child;
        singleItem();
        break;
    case 2:
        if (firstMemberIs("ChannelName")) exposureGain();
        else ack("unknownCommand");
        break;
    case 3: apiPortSettings(); break;
    case 6: flightPrediction(); break;
    case 9: captureMode(); break;
    default: ack("unknownCommand");
    }
    // The tree is deleted after every request; cJSON_Delete accepts a null root.
    cJSON_Delete(root);
    root = item = nullptr;
    return 0;
}

// Stops the preview channel of the current type and any running grey capture. It then puts back
// the last chosen picture type, with colour mode for JPEG, and resumes the timer trigger that
// openVideo paused.
void externCloseVideo() {
    stopWebPreviewImage(webPreviewType.load() != 0 ? 1 : 0);
    if (getGreyBoardDimmingState(nullptr)) stopGreyBoard();
    // Back to the type last chosen, by whichever setter: the API's, the page's or a reset.
    const PARA_PIC_TYPE chosen = getChosenPicType();
    if (chosen == PARA_PIC_JPEG) protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
    setPicType(chosen);
    setTimerTrggerPauseFlag(0);
}

// Counts consecutive folders from IMG_SET_000 and returns the number of the last one, or -1 when
// IMG_SET_000 is missing. Example: 000 and 001 exist, 002 does not: the loop stops at 2 and
// returns 1. A gap ends the count, and the result is at most 998.
int checkKmlDirNum() {
    int n = 0;
    char dir[128];
    struct stat st{};
    for (; n < kPicDirMax; ++n) {
        snprintf(dir, sizeof dir, "%s%s%03d", kMediaDir, kPicDirName, n);
        if (stat(zelPath(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    }
    return n - 1;
}

// dir must hold 128 bytes. When no folder exists, it is still filled, with "IMG_SET_-01", and -1
// is returned.
int getKmlDir(char *dir) {
    if (dir == nullptr) return -1;
    const int n = checkKmlDirNum();
    snprintf(dir, 128, "%s%s%03d", kMediaDir, kPicDirName, n);
    return n >= 0 ? 0 : -1;
}

namespace {
// A count of shots or lines from a quotient: 0 for a quotient that is not a positive number, held at
// INT_MAX above it (converting an infinite or too large float to int is undefined).
int toCount(double q) {
    // !(q > 0) also catches NaN. Example: 12.7 gives 12.
    if (!(q > 0)) return 0;
    return q >= INT_MAX ? INT_MAX : static_cast<int>(std::floor(q));
}
int mulCount(int a, int b) {
    // The product is formed in 64 bits, then held at INT_MAX: 100000 × 100000 gives INT_MAX rather
    // than wrapping.
    long long p = static_cast<long long>(a) * b;
    return p > INT_MAX ? INT_MAX : static_cast<int>(p);
}
}  // namespace

FlightPrediction predictFlight(float height, float speed, int area, float forward, float side, bool oneMbImages) {
    FlightPrediction p{};
    const float g = height * 0.044f;
    p.imgHight = g * 15.36f;
    p.imgWidth = g * 20.48f;
    p.intervalDistance = (1 - forward / 100) * p.imgHight;
    const float lineSpacing = (1 - side / 100) * p.imgWidth;
    // An area of zero or less gives r 0, so the counts and the flight time come out 0.
    const double r = area > 0 ? std::sqrt(static_cast<double>(area)) : 0;
    // Without a positive spacing or speed there is no flight to count: the counts stay 0.
    const bool flies = p.intervalDistance > 0 && lineSpacing > 0 && speed > 0;
    const int shots = flies ? toCount(r / p.intervalDistance) : 0;
    const int lines = flies ? toCount(r / lineSpacing) : 0;
    p.captureTimes = mulCount(shots, lines);
    // With no positive speed, interval time and flight time stay 0.
    if (speed > 0) {
        p.intervalTime = p.intervalDistance / speed;
        p.flightTime = flies ? static_cast<float>(r * (lines + 2.0) / speed) : 0;
    }
    // Each capture counts six images, and each image counts 6 units of storage, or 1 with
    // oneMbImages, divided by 1024.
    p.imgCount = mulCount(p.captureTimes, 6);
    p.storageCapacity = static_cast<float>(p.imgCount) * (oneMbImages ? 1 : 6) / 1024;
    return p;
}

int startWebCommunicationThread() {
    // The serving loop runs on its own thread, started by webTcpStartThread.
    return webTcpStartThread(localNetCommunicateTCP);
}

void *localNetCommunicateTCP(void *) {
    // Names the thread and logs its start. It then serves requests: each one goes to parseWebCmd
    // and also calls updateWebConnectFlag.
    prctl(PR_SET_NAME, "localNetCommunicateTCP");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "localNetCommunicateTCP", static_cast<int>(gettid()));
    const WebTcpServerSettings settings{
        .recvMax = WEB_RECV_MAX,
        .socketFailuresMax = WEB_SOCKET_FAILURES_MAX,
        .shutdownProgram = WEB_SHUTDOWN_PROGRAM,
        .parse = parseWebCmd,
        .onRequest = updateWebConnectFlag,
        .onListen = nullptr,
        // A request must be shorter than the buffer: one that fills it may be cut off.
        .fullBufferAnswer = "{\"ack\":\"unknownCommand\"}"};
    webTcpServe(settings);
}

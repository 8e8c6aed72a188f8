// Local web backend: the TCP server for the on-device web server and the requests it answers.
#include "web_backend_hsi/web_server_hsi.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "api_port/api_port.h"
#include "camera_profile/config.h"
#include "database/sqlite_db.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "get_image_hsi/get_image_hsi.h"
#include "greyboard/greyboard.h"
#include "logger/logger.h"
#include "mcu_function/mcu_function.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "process_image_hsi/image_save_dat.h"
#include "share_memory/share_memory.h"
#include "share_memory/web_preview.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "thread_apis/thread_util.h"
#include "trigger_mode/trigger_mode.h"
#include "util/program_settings.h"
#include "util/time_util.h"
#include "util/zel_clock.h"
#include "util/zel_console.h"
#include "util/zel_path.h"
#include "web_backend/web_tcp_server.h"
#include "web_backend_hsi/web_backend_hsi.h"

// These are the member names of one-member requests, and singleItem turns the name into the index
// that picks the handler. Index 0 (cmd) looks its value up in singleItemValue. singleItem searches
// only the first SINGLE_ITEM_NUM entries, while parseWebCmd also reads the entry at twoItemName
// for two-member requests.
const char *const singleItemName[SINGLE_ITEM_NUM + 1] = {
    "cmd",          "setVideoType",   "setLanguage",    "GetChannelAttribute", "setSyncSignalType",
    "setTestMode",  "setFocalTemp",   "setDLSTimeSync", "setWorkMode",         "psdkMode",
    "setStorageDataSize", "setFpvCapture", "captureMode", "ChannelName",
};

// These are the command words of a cmd request, in the same order as handle_method: the word at
// index i runs handle_method[i], so the two arrays must change together.
const char *const singleItemValue[CMD_VALUE_NUM] = {
    "startFormatSdCard", "getFormatSdCardStatus", "startImuCalibration", "closeImuCalibration",
    "getImuCalibrationStatus", "factoryReset", "openGreyCapture", "closeGreyCapture", "getGreyCaptureStatus",
    "getVideoType", "openVideo", "closeVideo", "opentakePhoto", "takePhotoStatus", "getVideoData",
    "getSnVersion", "getDlsSnVersion", "getLanguage", "getApiPortInfo", "getKmlFileStatus",
    "getSyncSignalType", "getVendorInfo", "getBestWorkTime", "getDLSTimeSynStatus", "startNuc", "getWorkMode",
    "getPsdktStatus", "getStorageDataSize", "getFpvCaptureStatus", "getCurrentCaptureMode",
};

const char *const sensorChannel[11] = {"channel1", "channel2", "channel3", "channel4", "channel5", "channel6",
                                       "channel7", "channel8", "channel9", "channel10", "ALL"};

// Focal temperature from the page, held at kFocalTempMax at most and read through getFocalTempVal.
std::atomic<double> distFocalTempVal{15.0};
// Picture format of the web page; factoryReset puts it back to 0.
std::atomic<uint8_t> configImageFormat{0};

namespace {

constexpr double kFocalTempMax = 50.0;
// Answer words indexed by getGreyBoardDimmingState. States 0 and 1 both answer greyCaptureWait.
constexpr const char *kGreyStateNames[] = {"greyCaptureWait",   "greyCaptureWait",       "greyQrcode1Failed",
                                           "greyQrcode2Failed", "greyPositioningFailed", "greyCaptureFailed",
                                           "greyCaptureOK"};

// The request being answered, by the server's one thread.
cJSON *root = nullptr;

using Members = std::initializer_list<std::pair<const char *, std::string>>;

// One JSON object of text members; cJSON escapes what the texts carry (serials come from outside).
void answer(Members members) {
    // Builds the object, prints it without whitespace, hands the text to webAck and then frees
    // both. If the object or the printed text cannot be allocated, nothing is sent. For example,
    // answer({{"a","1"}}) sends {"a":"1"}.
    cJSON *o = cJSON_CreateObject();
    if (o == nullptr) return;
    for (const auto &[name, value] : members) cJSON_AddStringToObject(o, name, value.c_str());
    if (char *text = cJSON_PrintUnformatted(o)) {
        webAck(text);
        cJSON_free(text);
    }
    cJSON_Delete(o);
}

// Every plain answer has one member, ack; for example, ack("startNuc") would send
// {"ack":"startNuc"}.
void ack(const char *word) { answer({{"ack", word}}); }

std::string text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char *fmt, ...) {
    // vsnprintf writes into 128 bytes and always terminates, so a longer result is cut at 127
    // characters.
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The octets are printed in array order, first octet first.
std::string ipText(const uint8_t (&ip)[4]) { return text("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]); }

// A fixed-width field that may fill its width without a terminator.
template <size_t N>
std::string field(const char (&f)[N]) {
    // strnlen stops at N, so a field that fills its width without a terminator is read no further
    // than its array; a char[8] holding eight letters gives all eight.
    return std::string(f, strnlen(f, N));
}

// Request values arrive as texts and are read as numbers; a JSON number is taken as it is.

bool valueText(const cJSON *item, std::string *out) {
    // A string value is copied as it is. A number is printed with %.15g, so 3 becomes "3" and 2.5
    // becomes "2.5". Any other type fails, and so does a missing member, because cJSON's type
    // checks are false for NULL.
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        *out = item->valuestring;
        return true;
    }
    if (cJSON_IsNumber(item)) {
        *out = text("%.15g", item->valuedouble);
        return true;
    }
    return false;
}

bool valueInt(const cJSON *item, int *out) {
    std::string t;
    // Text without leading digits reads as 0 and does not fail. For example, "12abc" gives 12,
    // "abc" gives 0 and "99999999999" gives INT_MAX.
    if (!valueText(item, &t)) return false;
    // Read as atoi would, but a number past the int range is held at its end instead of wrapping.
    const long long v = strtoll(t.c_str(), nullptr, 10);
    *out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
    return true;
}

bool valueDouble(const cJSON *item, double *out) {
    std::string t;
    if (!valueText(item, &t)) return false;
    *out = atof(t.c_str());
    return true;
}

// Looks up a top-level member of the current request by exact, case-sensitive name. A missing
// member gives NULL, which the value readers then refuse.
const cJSON *member(const char *name) { return cJSON_GetObjectItemCaseSensitive(root, name); }

void setVideoType(int v) {
    // Both the preview type and the camera preview channel take the value, and nothing is stored.
    setPreviewChannelType(v);
    setCameraPreviewChannel(v);
    zelConsolePrint("[web] set videoType: %d\n", v);
    ack("setVideoTypeOK");
}

// The setting in config follows only a stored value, so that what the camera does and what it
// loads at the next start agree.
void setLanguage(int v) {
    // The value is cut to 8 bits before it is stored and used, so 257 becomes 1.
    const auto lang = static_cast<uint8_t>(v);
    if (saveSetting("info", "Language", "%d", lang) != 0) return ack("setLanguageFailed");
    config.webLanguage = lang;
    ack("setLanguageOK");
}

// Only sensor 0 is read, and it is reported under the fixed name channel1 with two decimals. The
// read results are not checked, so a value the read leaves untouched is answered as 0.00.
void getChannelAttribute() {
    float time = 0, gain = 0;
    readSensorExposureTime_hsi(0, &time);
    readSensorExposureGain_hsi(0, &gain);
    zelConsolePrint("ChannelName: channel1, ChannelGain:%f, ChannelExposureTime:%f\n", gain, time);
    answer({{"ChannelName", "channel1"}, {"ChannelGain", text("%.2f", gain)}, {"ChannelExposureTime", text("%.2f", time)}});
}

// The value is stored first. Only when that succeeds do config and the running sync signal change,
// with 1.5 passed as the second argument.
void setSyncSignal(int v) {
    const auto type = static_cast<uint8_t>(v);
    if (saveSetting("config", "SyncSignalType", "%d", type) != 0) return ack("setSyncSignalTypeFailed");
    config.syncSignalType = type;
    setSyncSignalType(type, 1.5f);
    ack("setSyncSignalTypeOK");
}

// Nothing is stored. Test mode 0 selects preview type 1, and any other value selects preview type
// 0.
void setTestMode(int v) {
    config.currentTestMode = static_cast<uint8_t>(v);
    setPreviewChannelType(v == 0 ? 1 : 0);
    zelConsolePrint("testModeValue:%d\n", v);
    ack("setTestModeOK");
}

// Values above 50 are held at 50, so 72.5 stores 50 while the console still prints 72.5. Negative
// values pass unchanged.
void setFocalTemp(double v) {
    distFocalTempVal.store(v > kFocalTempMax ? kFocalTempMax : v);
    zelConsolePrint("[Web]forcalTemp:%f\n", v);
    ack("setFocalTempOK");
}

// The value is stored as WorkMode in table config before config.usePsdk follows it.
void setPsdkMode(int v) {
    const auto mode = static_cast<uint8_t>(v);
    if (saveSetting("config", "WorkMode", "%d", mode) != 0) return ack("psdkSetFailed");
    config.usePsdk = mode;
    ack("psdkSetOK");
}

// After the value is stored, setStorageDataSize applies it, and setMaxDatLine then runs with the
// current config.spatialSpectral.
void setStorageSize(int v) {
    if (saveSetting("trigger", "StorageSizeType", "%d", v) != 0) return ack("setStorageDataSizeFailed");
    setStorageDataSize(v);
    setMaxDatLine(config.spatialSpectral);
    ack("setStorageDataSizeOK");
}

// Any nonzero value asks for the timer mode with interval 2 and minimum altitude 0, meaning any
// height. A value of 0 asks for off and keeps the last arguments. The answer is OK whatever
// setTriMode returns.
void setFpvCapture(int v) {
    zelConsolePrint("fpvCaptureValue:%d\n", v);
    if (v != 0) {
        float arg[2] = {2, 0};
        setTriMode(TRI_MODE_TIME, arg);
    } else {
        setTriMode(TRI_MODE_OFF, nullptr);
    }
    ack("setFpvCaptureOK");
}

// The save flag takes the raw value, while capture-on becomes 1 for any nonzero value, so 1 and 2
// both turn capture on.
void setCaptureMode(int v) {
    zelConsolePrint("captureModeTemp = %d\n", v);
    setHsiCaptureSaveFlag(v);
    startSaveImage(v != 0 ? 1 : 0);
    ack("setCaptureModeOK");
}

void singleItem(const cJSON *item) {
    // A name that is not in the table leaves the index at -1.
    int index = -1;
    for (int i = 0; i < SINGLE_ITEM_NUM; ++i)
        if (item->string != nullptr && strcmp(item->string, singleItemName[i]) == 0) index = i;
    // For cmd, a string value equal to a command word runs the matching handle_method entry. Any
    // other value, including a non-string, answers unknownCommand.
    if (index == 0) {
        for (int i = 0; i < CMD_VALUE_NUM; ++i)
            if (cJSON_IsString(item) && strcmp(item->valuestring, singleItemValue[i]) == 0) return handle_method[i]();
        return ack("unknownCommand");
    }
    int v = 0;
    double d = 0;
    // Every other item must read both as int and as double, so true, null or an object is refused.
    // A text such as "abc" still passes as 0 and 0.0.
    if (index < 0 || !valueInt(item, &v) || !valueDouble(item, &d)) return ack("unknownCommand");
    switch (index) {
    case 1: return setVideoType(v);
    case 2: return setLanguage(v);
    case 3: return getChannelAttribute();
    case 4: return setSyncSignal(v);
    case 5: return setTestMode(v);
    case 6: return setFocalTemp(d);
    // DLS time sync and work mode are only logged and acknowledged; they change nothing.
    case 7:
        zelConsolePrint("[Web]dlsTimeSync:%d\n", v);
        return ack("setDLSTimeSyncOK");
    case 8:
        zelConsolePrint("workModeValue:%d\n", v);
        return ack("setWorkModeOK");
    case 9: return setPsdkMode(v);
    case 10: return setStorageSize(v);
    case 11: return setFpvCapture(v);
    case 12: return setCaptureMode(v);
    default: return ack("unknownCommand");
    }
}

void startFormatSdCard() {
    // && skips beginToFormatStorageCard when formatting is not enabled (not 1). Only a 0 result
    // from it counts as started.
    ack(getSDFormatEnable() == 1 && beginToFormatStorageCard() == 0 ? "openFormatOK" : "openFormatFailed");
}

void getFormatSdCardStatus() {
    // 0 means still formatting and 1 means done; any other result is answered as a failure.
    switch (getFormatStorageResult()) {
    case 0: return ack("formatting");
    case 1: return ack("formatSuccess");
    default: return ack("formatFailed");
    }
}

void startImuCalibration() {
    setIMUMagCalb(1);
    ack("openImuCalibrationOK");
}

void closeImuCalibration() {
    setIMUMagCalb(0);
    ack("closeImuCalibrationOK");
}

void getImuCalibrationStatus() {
    char buf[256];
    // This always answers the wait state with eight zero ranges, whatever the calibration does.
    snprintf(buf, sizeof buf,
             "{\"ack\":\"imuCalibrationWait\",\"range1\":\"%d\",\"range2\":\"%d\",\"range3\":\"%d\",\"range4\":\"%d\","
             "\"range5\":\"%d\",\"range6\":\"%d\",\"range7\":\"%d\",\"range8\":\"%d\"}",
             0, 0, 0, 0, 0, 0, 0, 0);
    webAck(buf);
}

// The defaults of the API's factory reset, the extended address and the web page's picture format.
void factoryReset() {
    // ExtendNetIP is read from config.productIP after setCameraDefaults has run, and its save
    // result is not checked.
    setCameraDefaults();
    saveSetting("info", "ExtendNetIP", "%s", ipText(config.productIP).c_str());
    configImageFormat.store(0);
    ack("factoryResetOK");
}

void openGreyCapture() {
    // Refused unless storage writing is enabled (getSDWriteEnable returns 1).
    if (getSDWriteEnable() != 1) return ack("openGreyCaptureFailed");
    startGreyBoard();
    ack("openGreyCaptureOK");
}

void closeGreyCapture() {
    stopGreyBoard();
    ack("closeGreyCaptureOK");
}

void getGreyCaptureStatus() {
    const int state = getGreyBoardDimmingState();
    constexpr int kStates = static_cast<int>(sizeof kGreyStateNames / sizeof kGreyStateNames[0]);
    // A state outside the table, negative or too large, answers the same as state 0; state 7, for
    // example, gives greyCaptureWait.
    ack(kGreyStateNames[state >= 0 && state < kStates ? state : 0]);
}

void getVideoType() {
    zelConsolePrint("[Web] get videoType:%d\n", getPreviewChannelType());
    answer({{"videoType", text("%d", getPreviewChannelType())}});
}

void openVideo() {
    // The timer trigger stays paused for as long as the live view is open.
    setTimerTrggerPauseFlag(1);
    startWebPreview();
    ack("openVideoOK");
}

void closeVideo() {
    // The pause is cleared before the preview stops, and a running grey-board capture is stopped
    // too.
    setTimerTrggerPauseFlag(0);
    stopWebPreview();
    stopGreyBoard();
    ack("closeVideoOK");
}

void openTakePhoto() {
    // Needs storage writing enabled. The method sets the one-line capture, the FPV shot and the
    // preview request, and takePhotoStatus answers inTakePhoto while the preview capture flag is
    // still 1.
    if (getSDWriteEnable() != 1) return ack("openTakePhotoFailed");
    isManulTakePhoto.store(true);
    setSaveFpvJpegFlag();  // takes the shot before its line can move the index on
    setPreviewCaptureFlag(1);
    ack("openTakePhotoOK");
}

void takePhotoStatus() { ack(getPreviewCaptureFlag() == 1 ? "inTakePhoto" : "takePhotoOK"); }

// The newest preview picture. Line-frame previews are counted by the preview thread; FPV pictures
// arrive at the encoder's pace, so the page's requests advance the tick.
void getVideoData() {
    if (getWebPreviewFlag() == 0) return ack("getVideoFailed");
    int picture;
    uint32_t count;
    // For line-frame previews (type not 0), the page gets the picture the tick points at and the
    // tick moves on. videoCount is raised only while no preview image is being written, and the
    // answer carries the count from before that raise.
    if (getPreviewChannelType() != 0) {
        picture = getPreviewTickFlag();
        advancePreviewTick();
        count = getWritePreviewImageFlag() != 0 ? videoCount.load() : videoCount.fetch_add(1);
    } else {
        // For FPV (type 0), the page gets the other picture and the count is only read; for
        // example, tick 0 gives indexPhoto1.jpg.
        picture = 1 - getPreviewTickFlag();
        count = videoCount.load();
    }
    answer({{"url", text("video/indexPhoto%d.jpg", picture)}, {"videoCount", text("%u", count)}});
}

void getSnVersion() {
    answer({{"sn", field(cameraProductInfo.productID)}, {"softVersion", field(cameraProductInfo.productSoftwareVer)}});
}

void getDlsSnVersion() {
    // The buffers start zeroed, so a shorter reply still ends in a terminator, and field bounds a
    // reply that fills its buffer.
    char ver[8] = {}, sn[12] = {};
    getDlsVerSn(0, reinterpret_cast<uint8_t *>(ver), reinterpret_cast<uint8_t *>(sn));
    answer({{"dlsSn", field(sn)}, {"dlsSoftVersion", field(ver)}});
}

// Any nonzero language answers English; 0 answers Chinese.
void getLanguage() { answer({{"languageType", config.webLanguage != 0 ? "English" : "Chinese"}}); }

void getApiPortInfo() {
    answer({{"ApiPortType", text("%d", static_cast<int>(config.apiPortType))},
            {"IP", ipText(config.productIP)},
            {"serverIP", ipText(config.userServerIP)}});
}

// The newest picture folder exists when the first one does: the folders are numbered from 000 on.
void getKmlFileStatus() {
    const int firstFree = checkDirNum();
    char first[64];
    snprintf(first, sizeof first, "%sIMG_SET_000", zelSettings().storage->mountPath);
    struct stat st{};
    // A checkDirNum result above 0 counts as found straight away. A result below 0 falls back to
    // looking for folder 000 on the mount path, and exactly 0 counts as not found.
    const bool found = firstFree > 0 || (firstFree < 0 && stat(zelPath(first).c_str(), &st) == 0);
    if (found) zelConsolePrint("getKmlDir OK\n");
    ack(found ? "kmlFileStatusOK" : "kmlFileStatusFailed");
}

void getSyncSignalType() { answer({{"SyncSignalType", text("%d", config.syncSignalType)}}); }

void getVendorInfo() {
    // vendorInfo is set to 1 before the fixed vendor texts are sent.
    config.vendorInfo = 1;
    answer({{"LogoPath", "logoImage/ostrel.png"},
            {"VendorCh", "科瓦恩光谱"},
            {"VendorEn", "Corvane Spectral"},
            {"Email", "support@corvane.com"}});
}

void getBestWorkTime() {
    m_gps_info gps;
    {
        // The GPS record is copied while TiffScope holds its lock, so the time and position below
        // come from one record.
        TiffScope lock;
        gps = peripheralCache.tiff_dls.dls_gps;
    }
    // The stored position is divided by 1e7, so 1234567890 becomes 123.456789.
    const double lat = gps.gps_latitude / 1e7, lon = gps.gps_longitude / 1e7;
    int utc[4] = {gps.gps_year, gps.gps_month, gps.gps_day, gps.gps_hour}, local[4] = {};
    UTCToLocalTime(lat, lon, utc, local);
    // The local date and hour come from UTCToLocalTime, while the minute is the GPS minute
    // unchanged and the zone comes from calculateTimezone.
    const int status = calculateBestWorkTimeStatus(local[0], local[1], local[2], local[3], gps.gps_min,
                                                   calculateTimezone(lat, lon), lat, lon);
    // The time is the GPS (UTC) time: month, day, hour and minute with two digits each, then the
    // four-digit year, a dot and the seconds.
    answer({{"Time", text("%02d%02d%02d%02d%04d.%02d", gps.gps_month, gps.gps_day, gps.gps_hour, gps.gps_min,
                          gps.gps_year, gps.gps_sec)},
            {"currentStatus", text("%d", status)}});
}

void getDLSTimeSynStatus() {}
// startNuc and the three getters below answer fixed values without asking the hardware.
void startNuc() { ack("openNucOK"); }
void getWorkMode() { answer({{"workMode", "0"}}); }
void getPsdktStatus() { answer({{"currentPsdkStatus", "0"}}); }
void getStorageDataSize() { answer({{"storageDataSize", "5"}}); }
// A mode that failed to load (-1) behaves as off.
void getFpvCaptureStatus() {
    const MODE_TYPE mode = getTriMode(nullptr);
    // Only timer, external and overlap count as on; off, TRI_MODE_TAIL and -1 all answer 0.
    const bool on = mode == TRI_MODE_TIME || mode == TRI_MODE_EXT || mode == TRI_MODE_OVLP;
    answer({{"currentFpvStatus", on ? "1" : "0"}});
}
void getCurrentCaptureMode() { answer({{"currentCaptureMode", text("%d", getSaveImageStatus())}}); }

void storagePrediction() {
    int b = 0, fps = 0, minutes = 0;
    // All three values must read as numbers. A binning outside 0 to 7, or a negative rate or time,
    // is refused.
    if (!valueInt(member("spatialSpectral"), &b) || !valueInt(member("frameRate"), &fps) ||
        !valueInt(member("time"), &minutes) || b < 0 || b >= BINNING_TYPE_NUM || fps < 0 || minutes < 0)
        return ack("unknownCommand");
    zelConsolePrint("spatialSpectral:%d\n", b);
    zelConsolePrint("frameRate:%d\n", fps);
    zelConsolePrint("flyTime:%d\n", minutes);
    // Rates and times from outside can make a product past 64 bits: such a request is refused.
    int64_t lines = 0, bytes = 0;
    // lines = fps·60·minutes, and bytes = samples·bands·2·lines. For binning 2 ({2,2}) at 50 lines
    // per second for 10 minutes, lines is 30000 and bytes is 2048·1040·2·30000 = 127795200000.
    if (__builtin_mul_overflow(static_cast<int64_t>(fps) * 60, minutes, &lines) ||
        __builtin_mul_overflow(static_cast<int64_t>(4096 / nh_info[b][0]) * (2080 / nh_info[b][1]) * 2, lines,
                               &bytes))
        return ack("unknownCommand");
    // The shift comes before the conversion and drops the fraction, so the one decimal is always
    // .0; the example above gives 119.0.
    const double gib = static_cast<double>(bytes >> 30);
    zelConsolePrint("iPicCount:%" PRId64 "\n", lines);
    zelConsolePrint("dCapbility:%f\n", gib);
    char buf[160];
    snprintf(buf, sizeof buf, "{\"captureTimes\":\"%" PRId64 "\",                        \"storageCapacity\":\"%.1f\"}",
             lines, gib);
    webAck(buf);
}

bool ipOctets(const std::string &dotted, uint8_t (&ip)[4]) {
    in_addr a{};
    // inet_pton takes only four dotted decimal octets. s_addr is in network order, so ip[0] is the
    // first number written.
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return false;
    memcpy(ip, &a.s_addr, 4);
    return true;
}

void networkSetting() {
    int portType = 0;
    std::string productText, serverText;
    // Each setting is stored before its config field changes, in this order: port type, then
    // product address (as ProductIP and ExtendNetIP), then server address. A failure stops there,
    // and the earlier steps stay stored and applied.
    if (!valueInt(member("ApiPortType"), &portType) || !valueText(member("IP"), &productText) ||
        !valueText(member("serverIP"), &serverText))
        return ack("unknownCommand");
    // Only dotted addresses are taken: the start-up makes the network commands of them.
    uint8_t ip[4], server[4];
    if (!ipOctets(productText, ip) || !ipOctets(serverText, server)) return ack("ApiPortIpFailed");
    if (saveSetting("config", "ApiPortType", "%d", portType) != 0) return ack("ApiPortTypeFailed");
    // The full port type is stored, but config keeps only its low 8 bits; 258 is stored as 258
    // while config holds 2.
    config.apiPortType = static_cast<AdvanceApiPortType>(portType & 0xFF);
    if (saveSetting("info", "ProductIP", "%s", productText.c_str()) != 0 ||
        saveSetting("info", "ExtendNetIP", "%s", productText.c_str()) != 0)
        return ack("ApiPortIpFailed");
    memcpy(config.productIP, ip, 4);
    memcpy(config.extendNetIP, ip, 4);
    if (saveSetting("info", "UserServerIP", "%s", serverText.c_str()) != 0) return ack("ApiPortIpFailed");
    memcpy(config.userServerIP, server, 4);
    ack("ApiPortTypeOK");
}

// A binning type may not run faster than its frameRate_max, and the exposure has to leave room for
// the read-out of its bands.
void captureParameters() {
    int b = 0, f = 0;
    std::string minValid;
    double altitude = 0;
    if (!valueInt(member("spatialSpectral"), &b) || !valueInt(member("frameRate"), &f) ||
        !valueText(member("minValidAltitude"), &minValid) || !valueDouble(member("flyAltitude"), &altitude))
        return ack("unknownCommand");
    // The largest exposure count for rate f is computed and logged before f is checked.
    const uint16_t e = maxExposureCount(f);
    zelConsolePrint("web exp_max:%d\n", e);
    zelConsolePrint("web exp_max time:%f\n", (e - 23) * 7.6 / 1000);
    // Binning 3, for example, allows up to 80 lines per second, so 0 or 81 is refused.
    if (b < 0 || b >= BINNING_TYPE_NUM || f <= 0 || f > frameRate_max[b]) return ack("setParameterFailed");
    zelConsolePrint("nh_info[spatialSpectralTemp][1]:%d\n", 2080 / nh_info[b][1] + 54);
    // The spectral factor is held at 2 at most. Factor 1 gives 2080+53 = 2133, and 2 or more gives
    // 1040+53 = 1093. The exposure count must be above that value.
    const int k = nh_info[b][1] < 2 ? nh_info[b][1] : 2;
    if (2080 / k + 53 >= e) return ack("setParameterFailed");

    // A zero or negative altitude is taken as 1.
    if (altitude <= 0) altitude = 1;
    // For f 50, altitude 100 and spatial factor 2: 50·3.45·100·2/20000 = 1.725.
    const double velocity = f * 3.45 * altitude * nh_info[b][0] / 20000;
    std::string bText, fText;
    // Binning and rate are stored as the request's own texts, not the checked ints; a rate of
    // "3.7" is checked as 3 but stored as "3.7".
    valueText(member("spatialSpectral"), &bText);
    valueText(member("frameRate"), &fText);
    const std::string altitudeText = text("%f", altitude), velocityText = text("%f", velocity);
    // Every row must take its text whole, and all of them are stored or none: the capture is
    // reconfigured only then, so what the next start loads is what the page was told.
    const SettingValue rows[] = {{"MinValidAltitude", minValid.c_str()}, {"SpatialSpectral", bText.c_str()},
                                 {"FrameRate", fText.c_str()},           {"FlyAltitude", altitudeText.c_str()},
                                 {"RefFlyVelocity", velocityText.c_str()}};
    for (const SettingValue &r : rows)
        if (strlen(r.value) > SETTING_TEXT_MAX) return ack("setParameterFailed");
    if (saveSettings("trigger", rows) != 0) return ack("setParameterFailed");
    zelConsolePrint("minValidAltitude:%d\n", atoi(minValid.c_str()));
    zelConsolePrint("spatialSpectralTemp:%d\n", b);
    zelConsolePrint("frameRateTemp:%d\n", f);
    zelConsolePrint("flyAltildeTemp:%f\n", altitude);
    zelConsolePrint("flyVelocityTemp:%f\n", velocity);

    // The capture is reconfigured only after all five rows have been stored.
    reconfigureLineCapture(b, f);
    ack("setParameterOK");
}

void exposureSetting() {
    int manual = 0;
    // In manual mode, both time and gain must be present; automatic mode ignores them.
    // config.manuExposure changes only after these checks pass.
    if (!valueInt(member("manuExposure"), &manual)) return ack("unknownCommand");
    double time = 0, gain = 0;
    if (manual != 0 && (!valueDouble(member("ChannelExposureTime"), &time) || !valueDouble(member("ChannelGain"), &gain)))
        return ack("unknownCommand");
    config.manuExposure = static_cast<uint8_t>(manual);
    if (manual != 0) {
        setSensorManuExposureMode_hsi(0, 1);
        zelConsolePrint("exporeTime = %f\n", time);
        zelConsolePrint("gain = %f\n", gain);
        setSensorManuExposureTime_hsi(0, static_cast<float>(time));
        setSensorManuExposureGain_hsi(0, static_cast<float>(gain));
    } else {
        setSensorManuExposureMode_hsi(0, 0);
    }
    ack("setExposureGainOK");
}

bool firstMemberIs(const char *name) {
    // Requests with the same member count are told apart by their first member; cJSON keeps
    // members in the order they were written.
    const cJSON *first = root->child;
    return first != nullptr && first->string != nullptr && strcmp(first->string, name) == 0;
}

}  // namespace

// The order must match singleItemValue, because entry i answers the command word at index i.
const WebCmdHandler handle_method[CMD_VALUE_NUM] = {
    startFormatSdCard, getFormatSdCardStatus, startImuCalibration, closeImuCalibration, getImuCalibrationStatus,
    factoryReset, openGreyCapture, closeGreyCapture, getGreyCaptureStatus, getVideoType, openVideo, closeVideo,
    openTakePhoto, takePhotoStatus, getVideoData, getSnVersion, getDlsSnVersion, getLanguage, getApiPortInfo,
    getKmlFileStatus, getSyncSignalType, getVendorInfo, getBestWorkTime, getDLSTimeSynStatus, startNuc, getWorkMode,
    getPsdktStatus, getStorageDataSize, getFpvCaptureStatus, getCurrentCaptureMode,
};

double getFocalTempVal() { return distFocalTempVal.load(); }

int parseWebCmd(char *recvBuf) {
    if (recvBuf == nullptr) return -1;
    // root is shared with member and firstMemberIs for the length of this call, and it is freed
    // and cleared at the end.
    root = cJSON_Parse(recvBuf);
    // Text that cannot be parsed is logged from the point where cJSON stopped and is answered
    // unknownCommand. The return is still 0; only a NULL buffer gives -1.
    if (root == nullptr) {
        const char *at = cJSON_GetErrorPtr();
        kx_printf(KX_LOG_DEBUG, "Error before: [%s]\n", at != nullptr ? at : "");
        ack("unknownCommand");
        return 0;
    }
    // A parsed value that is not an object counts as 0 members and is answered unknownCommand. The
    // member count picks the kind of request: 1 is a single item, 3 is a storage prediction or
    // network setting, and 4 is capture parameters or exposure.
    const int members = cJSON_IsObject(root) ? cJSON_GetArraySize(root) : 0;
    switch (members) {
    case 1: singleItem(root->child); break;
    case 2:
        if (!firstMemberIs(singleItemName[twoItemName])) ack("unknownCommand");
        break;
    case 3:
        if (firstMemberIs("spatialSpectral")) storagePrediction();
        else networkSetting();
        break;
    case 4:
        if (firstMemberIs("minValidAltitude")) captureParameters();
        else exposureSetting();
        break;
    case 9: break;
    default: ack("unknownCommand");
    }
    cJSON_Delete(root);
    root = nullptr;
    return 0;
}

double calculateSolarElevation(int year, int month, int day, int hour, int minute, int zone, double latitude,
                               double longitude) {
    constexpr double kRad = 3.14159265358979 / 180;
    // Day of year for month 3, day 10 in a year divisible by 4: c is 31.8, floor(91.8-31.8+0.5) is
    // 60, and adding 10 gives 70.
    const double c = month <= 2 ? 30.6 : (year % 4 == 0 ? 31.8 : 32.8);
    const double n = std::floor(30.6 * month - c + 0.5) + day;
    const double n0 = 79.6764 + 0.2422 * (year - 1985) - std::floor((year - 1985) / 4.0);
    // The local time of the zone less the zone is UTC: the formulas hold in every zone, not only at
    // UTC+8 where they were first written with the fixed 8 and 120 degrees.
    const double x = n + (hour - zone + minute / 60.0 - longitude / 15) / 24;
    const double t = 6.283185307179586 * (x - n0) / 365.2422;
    const double declination = 0.3723 + 23.2567 * std::sin(t) + 0.1149 * std::sin(2 * t) - 0.1712 * std::sin(3 * t) -
                               0.758 * std::cos(t) + 0.3656 * std::cos(2 * t) + 0.0201 * std::cos(3 * t);
    const double equation = 0.0028 - 1.9857 * std::sin(t) + 9.9059 * std::sin(2 * t) - 7.0924 * std::cos(t) -
                            0.6882 * std::cos(2 * t);
    const double hourAngle = (hour - zone - 12 + (minute + longitude * 4 + equation) / 60) * 15;
    const double s = std::sin(latitude * kRad) * std::sin(declination * kRad) +
                     std::cos(latitude * kRad) * std::cos(declination * kRad) * std::cos(hourAngle * kRad);
    // The sine of the elevation comes from latitude, declination and hour angle, and asin of it is
    // converted back to degrees.
    return std::asin(s) * 57.29577951308232;
}

int calculateBestWorkTimeStatus(int year, int month, int day, int hour, int minute, int zone, double latitude,
                                double longitude) {
    const double elevation = calculateSolarElevation(year, month, day, hour, minute, zone, latitude, longitude);
    // Below 30 degrees gives 0, 30 up to below 60 gives 1, and 60 or more gives 2; 45 degrees
    // gives 1.
    return elevation < 30 ? 0 : (elevation < 60 ? 1 : 2);
}

int startWebCommunicationThread() {
    // Hands localNetCommunicateTCP to webTcpStartThread and returns its result unchanged.
    return webTcpStartThread(localNetCommunicateTCP);
}

void *localNetCommunicateTCP(void *) {
    // Linux keeps at most 15 characters of a thread name, so the name is cut to localNetCommuni.
    prctl(PR_SET_NAME, "localNetCommunicateTCP");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "localNetCommunicateTCP", static_cast<int>(gettid()));
    // Each received request goes to parseWebCmd. No listen callback and no full-buffer answer are
    // given, and the limits come from the WEB_ constants.
    const WebTcpServerSettings settings{.recvMax = WEB_RECV_MAX,
                                        .socketFailuresMax = WEB_SOCKET_FAILURES_MAX,
                                        .shutdownProgram = WEB_SHUTDOWN_PROGRAM,
                                        .parse = parseWebCmd,
                                        .onRequest = [] { updateWebConnectFlag(); },
                                        .onListen = nullptr,
                                        .fullBufferAnswer = nullptr};
    webTcpServe(settings);
}

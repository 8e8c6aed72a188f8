// API command set: the handler table of the API channel and its handlers. Every request is copied
// into a zeroed record of its full size before it is read, so a short request reads zeros past its
// payload and never a former request's bytes.
#include "ExtInterlPort/api_function.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Database/config.h"
#include "Database/para_set.h"
#include "Hisilicon/qz_isp.h"
#include "Hisilicon/qz_rgn.h"
#include "Hisilicon/qz_video.h"
#include "Media/image_trans.h"
#include "Mcu/mcu_function.h"
#include "Mcu/peripheral_cache.h"
#include "StatusMonitor/status_monitor.h"
#include "VencH264/h264_send.h"
#include "VencMp4/save_mp4.h"
#include "VencPicture/pic_make.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_protocol.h"
#include "database/db_row.h"
#include "database/sqlite_db.h"
#include "greyboard/greyboard.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "storage/storage_manager.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"
#include "util/zel_path.h"

int zoomValueTemp = 0;

namespace {

// A request whose payload is exactly this one byte asks for the current value instead of setting
// one; isRead applies it to most get-or-set handlers here.
constexpr uint8_t READ_REQUEST = 0xFF;
// Settings database read directly by protocolGetImageTransmitTag, which looks up the rows named in
// TRANSMIT_TAGS in its "config" table.
constexpr const char *CONFIG_DB_PATH = "/opt/zel/config/config.db";
constexpr uint64_t TRIGGER_SETTLE_MS = 1000;  // the trigger thread applies a new mode within it
constexpr uint64_t STREAM_CONNECT_MS = 500;   // the TCP sender connects before the stream starts
// The format result is polled up to FORMAT_POLLS times, FORMAT_POLL_MS apart, so the host waits
// about 151 × 100 ms ≈ 15 s before 0x? gets a timeout answer of 0.
constexpr int FORMAT_POLLS = 151;
constexpr uint64_t FORMAT_POLL_MS = 100;
// Arguments passed to zoom() for zoom request values 1 and 2; any other value passes 0.
constexpr int ZOOM_2X = 250;
constexpr int ZOOM_4X = 500;

// The factory's network settings that 0x10 restores.
constexpr uint8_t DEFAULT_PRODUCT_IP[4] = {192, 168, 1, 54};
// Restored by protocolSetCameraDef together with DEFAULT_PRODUCT_IP and the three default ports,
// both in memory and in the "info" settings.
constexpr uint8_t DEFAULT_USER_SERVER_IP[4] = {192, 168, 1, 234};
constexpr uint32_t DEFAULT_API_CMD_PORT = 23001;
constexpr uint32_t DEFAULT_API_MEDIA_PORT = 23002;
constexpr uint32_t DEFAULT_H264_PORT = 23008;

// Row names whose values protocolGetImageTransmitTag returns, in this order, as four 32-bit words.
constexpr const char *TRANSMIT_TAGS[4] = {"TransSetNum", "TransSetImageNum", "TransRefNum", "TransRefImageNum"};

constexpr char EXTERNAL_MSG_HEADER[] =
    "时间戳,电阻性源平均探测器电压,活动冷源平均探测器电压,天线平均探测器电压,探测器温度,电阻性源温度,"
    "活动冷源温度,天线温度,电缆温度,电阻性源平均探测器电压的标准偏差,活动冷源平均探测器电压的标准偏差,"
    "天线平均探测器电压的标准偏差,子样本数量,每个开关位置的积分时间,样本的总时间,存储序号,经度,纬度,当前时间\r\n";
// Pins the header's byte length (its UTF-8 bytes, without the terminating zero) so an edit to the
// column list that changes the size fails to compile.
static_assert(sizeof EXTERNAL_MSG_HEADER - 1 == 437);

// A read needs exactly one byte equal to READ_REQUEST; a longer payload that starts with 0xFF
// counts as a write here.
bool isRead(const uint8_t *data, uint16_t len) { return len == 1 && data != nullptr && data[0] == READ_REQUEST; }

// The request as a record of T: the payload's bytes, zeros past them.
template <typename T>
T record(const uint8_t *data, uint16_t len) {
    // Value-initialised first, so fields beyond a short payload are zero and not whatever the
    // stack held.
    T r{};
    // At most sizeof r bytes are copied, so an oversized payload is cut off; a NULL payload gives
    // an all-zero record.
    if (data != nullptr) memcpy(&r, data, std::min<size_t>(len, sizeof r));
    return r;
}

int persistAddress(const char *item, const uint8_t (&ip)[4]) {
    return saveSetting("info", item, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

// Degrees x 1e7 of a position in degrees, rounded to the nearest unit: the product of a DLS
// position and 1e7 can fall just short of the integer it came from (22.54321 gives 225432099.99...),
// and truncation would hand the host back another number than the DLS sent.
int32_t toDegreeUnits(double degrees) {
    // nearbyint rounds in the current rounding mode (round to nearest by default), so 22.54321
    // becomes 225432100 and not 225432099.
    const double v = std::nearbyint(degrees * 1e7);
    // NaN is the only value that is not equal to itself; it is answered as 0 before the
    // conversion.
    if (!(v == v)) return 0;
    // Clamped to the int32 range first, because converting an out-of-range double to int32_t is
    // undefined.
    return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// A host float x 100 into an unsigned 16-bit field, saturated: NaN and negative values give 0, values
// beyond the field its top, so no host value reaches an undefined conversion. 1.25 gives 125.
uint16_t centi(float v) {
    const float x = v * 100.0f;
    // Every comparison with NaN is false, so this single test sends both NaN and non-positive
    // values to 0.
    if (!(x > 0.0f)) return 0;
    if (x >= 65535.0f) return UINT16_MAX;
    return static_cast<uint16_t>(x);
}

// Degrees x 100 of the board temperature, truncated, within the signed field (NaN gives 0).
int16_t centiDegrees(float celsius) {
    const float x = celsius * 100.0f;
    // The NaN test comes first because the two range checks below are both false for NaN.
    if (!(x == x)) return 0;
    if (x >= 32767.0f) return INT16_MAX;
    if (x <= -32768.0f) return INT16_MIN;
    return static_cast<int16_t>(x);
}

// Signed degrees, minutes and seconds of a coordinate in 1e-7 degree.
struct Dms {
    int degree;
    double minute;
    int iminute;
    double second;
    int isecond;  // seconds x 100000
};
// Example: units -225432100 gives x -22.54321, d 22, m 32.5926, mi 32, sec about 35.556 and
// isecond about 3555600. Only degree carries the sign; minutes and seconds stay positive.
Dms splitDegrees(int32_t units) {
    const double x = units / 1e7;
    const double a = std::fabs(x);
    const int d = static_cast<int>(a);
    const double m = (a - d) * 60;
    const int mi = static_cast<int>(m);
    const double sec = (m - mi) * 60;
    // Each part is truncated, not rounded, so isecond keeps five decimals of the seconds.
    return {x < 0 ? -d : d, m, mi, sec, static_cast<int>(sec * 100000)};
}

// One address setting of 0x80-0x82: 0xFF reads; a write is stored first and taken into memory only
// when it was stored.
void setAddress(ApiProtocolHandleinfo *channel, uint8_t cmd, const uint8_t *data, uint16_t len, const char *item,
                uint8_t (&address)[4], const char *line) {
    if (isRead(data, len)) {
        // The current address is copied into a local array, and apiReply sends that copy.
        uint8_t now[4];
        memcpy(now, address, 4);
        apiReply(channel, cmd, now, 4);
        return;
    }
    uint8_t ip[4];
    // A payload shorter than four bytes leaves the missing octets at 0 through record.
    memcpy(ip, record<std::array<uint8_t, 4>>(data, len).data(), 4);
    uint8_t ret = 0;
    // The address is saved before the in-memory copy changes, so when saving fails the running
    // address and the stored one still match.
    if (persistAddress(item, ip) == 0) {
        // cfgSet is applied to each octet separately.
        for (int i = 0; i < 4; ++i) cfgSet(address[i], ip[i]);
        ret = 1;
    }
    apiReplyByte(channel, cmd, ret);
    consoleDebug(line, ret);
}

// Answer of 0x51 with 0xFF: the two live streams as 2 (spectral) and 1 (colour).
uint8_t streamState() {
    // Bit 1 is the spectral stream and bit 0 the colour stream, so both running gives 3.
    const uint8_t s = static_cast<uint8_t>((cfgGet(config.h264out) ? 2 : 0) | (cfgGet(config.h264Rgbout) ? 1 : 0));
    // Send channel 0 reports the bits as they are. Otherwise (the TCP channel) colour alone is
    // reported as 3, spectral alone as 4, and both or neither as 0.
    if (getH264SendChannel() == 0) return s;
    return s == 1 ? 3 : s == 2 ? 4 : 0;
}

// Values 1 and 3: the colour stream in play mode I.
void colourStream() {
    stopH264Stream();
    protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
}

// Value 2 and the second half of 4: the spectral stream, refused (0) while pictures are JPEG.
uint8_t spectralStream(uint8_t ok) {
    // When pictures are JPEG the refusal returns before the play mode or any stream is touched.
    if (cfgGet(config.picType) == PARA_PIC_JPEG) return 0;
    // Order matters: the play mode switches to mode II with the configured GPU kernel, then the
    // colour stream stops, then the spectral stream starts.
    protocolSetCameraPlayMode(PARA_CAMERA_MODE_II, cfgGet(config.gpuType));
    stopH264RgbStream();
    startH264Stream();
    return ok;
}

// The three named greyboard states map to their API codes; every other state is sent as its enum
// value plus 2.
uint8_t greyStateForHost(AUTO_GREYBOARD_STATUS s) {
    switch (s) {
        case GREY_STANDBY: return API_GREY_STANDBY;
        case GREY_WAIT: return API_GREY_WAIT;
        case GREY_SUCCESS: return API_GREY_SUCCESS;
        default: return static_cast<uint8_t>(s + 2);
    }
}

// Command codes served on this channel and not by the shared table; loadApisProtocolFunction
// installs them after apiSharedHandlers.
constexpr ApiHandlerSlot HANDLERS[] = {
    {API_CMD_GET_MODULE_SN, protocolGetCameraModuleSN},
    {API_CMD_GET_CAMERA_LOCATION, protocolGetCameraLocation},
    {API_CMD_SET_PIC_FORMAT, protocolSetCameraPic},
    {API_CMD_SET_WORK_MODE, protocolSetCameraWorkMode},
    {API_CMD_SET_RECORD, protocolSetCameraRec},
    {API_CMD_SET_CAM_ZOOM, protocolSetCameraZoom},
    {API_CMD_SET_CAM_COLOUR, protocolSetCameraColour},
    {API_CMD_SET_CAM_PALLET, protocolSetCameraPallet},
    {API_CMD_IMAGE_TRANSMIT, protocolSetImageTransmit},
    {API_CMD_NET_PREVIEW, protocolSetCameraNetStream},
    {API_CMD_HDMI_CONTROL, protocolSetCameraHdmi},
    {API_CMD_SET_VIDEO_BITRATE, protocolSetCodeRate},
    {API_CMD_INPUT_MSG, protocolInputMsg},
};
// Guards the handler count: together with the shared handlers there must be exactly 46, so adding
// or dropping a slot fails to compile until the count is revised.
static_assert(std::size(apiSharedHandlers) + std::size(HANDLERS) == 46);

}  // namespace

void loadApisProtocolFunction(ApiProtocolHandleinfo *channel) {
    // A NULL channel, or a table that cannot be allocated, leaves the channel's apisPort
    // unchanged.
    if (channel == nullptr) return;
    // Every slot starts empty: the production zone and the microcontroller zones stay so on this
    // channel, and their codes are ignored.
    apisFunctionInfo *table = allocApisFunctionInfo();
    if (table == nullptr) return;
    // The heartbeat sender has its own slot in the table, separate from the command-code handlers.
    table->protocolCameraHeart = protocolSendHeartBeat;
    installApiHandlers(table, apiSharedHandlers);
    installApiHandlers(table, HANDLERS);
    // The channel gets the table only after every slot is installed.
    channel->apisPort = table;
}

void protocolSendHeartBeat(ApiProtocolHandleinfo *channel) {
    apiHeartBeatInfo beat{};
    // The product ID is copied at the width of the heartbeat field and does not need a terminating
    // zero.
    memcpy(beat.productID, cameraProductInfo.productID, sizeof beat.productID);
    beat.cameraStatus = getCameraStatus();
    TemperatureInfo t{};
    getTemperatureInfo(&t);
    // The board temperature goes out as hundredths of a degree, clamped to int16 by centiDegrees;
    // 45.678 °C gives 4567.
    beat.pcbTemperature = centiDegrees(t.pcbTemperature);
    uint32_t flags = 0;
    // Only the low bit of each setting is tested, so each setting turns one flag on or off.
    if (cfgGet(config.picType) & 1) flags |= API_HEART_FLAG_JPEG;
    if (cfgGet(config.HDMIen) & 1) flags |= API_HEART_FLAG_HDMI;
    if (cfgGet(config.OSDen) & 1) flags |= API_HEART_FLAG_OSD;
    if (cfgGet(config.linkPicTrans) & 1) flags |= API_HEART_FLAG_LINK_PIC;
    // The H264 flag is set when either live stream is on, and the MP4 flag when either recording
    // is on.
    if (cfgGet(config.h264out) || cfgGet(config.h264Rgbout)) flags |= API_HEART_FLAG_H264;
    if (cfgGet(config.mp4out) || cfgGet(config.mp4Rgbout)) flags |= API_HEART_FLAG_MP4;
    // The GPU kernel type takes the top byte; for example, type 3 gives 0x03000000 OR'd with the
    // other flags.
    flags |= (static_cast<uint32_t>(cfgGet(config.gpuType)) & 0xFF) << 24;
    beat.flags = flags;
    apiReply(channel, API_CMD_HEART, &beat, sizeof beat);
}

void protocolHandleHeartBeat(ApiProtocolHandleinfo *, uint8_t *, uint16_t) {}

// The serial and version fields need not end in a zero byte: copied and printed at their width.
void protocolGetCameraSn(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    const auto sn = apiReplyField(channel, API_CMD_GET_CAMERA_SN, cameraProductInfo.productID);
    consoleDebug("API: get SN, result: %.12s\n", sn.data());
}

void protocolGetCameraVer(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    const auto ver = apiReplyField(channel, API_CMD_GET_CAMERA_VER, cameraProductInfo.productSoftwareVer);
    consoleDebug("API: get software version, result: %.8s\n", ver.data());
}

void protocolGetCameraSD(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    StorageStatusInfo s{};
    getcameraStorageStatus(&s);
    // Total and free capacity and the health value go out as three 32-bit words, with health cast
    // to unsigned.
    const uint32_t info[3] = {s.totalCapacity, s.freeCapacity, static_cast<uint32_t>(s.sdCardHealth)};
    apiReply(channel, API_CMD_GET_STORAGE_INFO, info, sizeof info);
    printf("[API] SD: total:%d,free:%d,%d\n", static_cast<int>(info[0]), static_cast<int>(info[1]), s.sdCardHealth);
    fflush(stdout);
}

void protocolGetCameraWaveBand(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    uint16_t bands[6] = {};
    // Slots past MONO_BANDS stay 0 in the six-entry reply.
    for (int i = 0; i < MONO_BANDS; ++i) bands[i] = config.cmosBand[i];
    apiReply(channel, API_CMD_GET_BAND_INFO, bands, sizeof bands);
}

void protocolGetDlsSn(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    uint8_t ver[8];
    // The serial buffer starts zeroed and its last byte is forced to 0, so at most 11 serial
    // characters reach the host.
    uint8_t sn[12] = {};
    getDlsVerSn(0, ver, sn);
    sn[11] = 0;
    apiReply(channel, API_CMD_GET_DLS_SN, sn, sizeof sn);
    printf("[API] get DLS SN: %.12s\n", reinterpret_cast<const char *>(sn));
    fflush(stdout);
}

void protocolGetDlsVersion(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // The version buffer is zeroed so that bytes getDlsVerSn does not fill go out as 0.
    uint8_t ver[8] = {};
    uint8_t sn[12];
    getDlsVerSn(0, ver, sn);
    apiReply(channel, API_CMD_GET_DLS_VER, ver, sizeof ver);
    printf("[API] get DLS software version: %.8s\n", reinterpret_cast<const char *>(ver));
    fflush(stdout);
}

void protocolGetCameraModuleSN(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // The module serial is answered as 12 zero bytes.
    const uint8_t sn[12] = {};
    apiReply(channel, API_CMD_GET_MODULE_SN, sn, sizeof sn);
}

void protocolGetCameraLocation(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t len) {
    int32_t position[2] = {};
    // The position is filled only for a one-byte request; any other length gets two zero words.
    // Longitude comes first, then latitude, in 1e-7 degree.
    if (len == 1) {
        m_lonAndLatInfo p{};
        getLonAndLatInfo(&p);
        position[0] = toDegreeUnits(p.gps_longitude);
        position[1] = toDegreeUnits(p.gps_latitude);
    }
    apiReply(channel, API_CMD_GET_CAMERA_LOCATION, position, sizeof position);
}

// The running play mode, streams, trigger mode and network connections stay as they are until the
// next start.
void protocolSetCameraDef(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Work mode, photo mode, picture type and sync signal type are saved before the in-memory
    // settings change.
    saveSetting("config", "WorkMode", "0");
    saveSetting("trigger", "PhotoMode", "0");
    savePicType(PARA_PIC_TIFF);
    saveSetting("config", "SyncSignalType", "2");
    cfgSet(config.workmode, PARA_CAMERA_MODE_I);
    cfgSet(config.syncSignalType, static_cast<uint8_t>(2));
    for (int i = 0; i < 4; ++i) {
        cfgSet(config.productIP[i], DEFAULT_PRODUCT_IP[i]);
        cfgSet(config.userServerIP[i], DEFAULT_USER_SERVER_IP[i]);
    }
    cfgSet(config.apiCmdPort, DEFAULT_API_CMD_PORT);
    cfgSet(config.apiMediaPort, DEFAULT_API_MEDIA_PORT);
    cfgSet(config.h264SendPort, DEFAULT_H264_PORT);
    persistAddress("ProductIP", DEFAULT_PRODUCT_IP);
    uint8_t user[4];
    for (int i = 0; i < 4; ++i) user[i] = cfgGet(config.userServerIP[i]);
    // The user server address is persisted from the config just set, so it carries the default
    // octets.
    persistAddress("UserServerIP", user);
    saveSetting("info", "ApiCmdPort", "%u", DEFAULT_API_CMD_PORT);
    saveSetting("info", "ApiMediaPort", "%u", DEFAULT_API_MEDIA_PORT);
    saveSetting("info", "H264SendPort", "%u", DEFAULT_H264_PORT);
    apiReplyByte(channel, API_CMD_SET_CAM_DEF, 1);
    consoleDebug("API: reset camera, result = %d\n", 1);
}

void protocolCameraStorageFormat(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    uint8_t ret = 0;
    // Formatting starts only when it is enabled; otherwise the answer is 0 at once.
    if (getStorageFormatEnable() == 1) {
        beginToFormatSDCard();
        int result = 0;
        for (int i = 0; i < FORMAT_POLLS; ++i) {
            result = getFormatSDResult();
            // The poll ends on the first nonzero result, and only a result of 1 counts as success.
            // Any other nonzero value, or 151 zeros in a row, gives 0.
            if (result != 0) break;
            zelSleepMs(FORMAT_POLL_MS);
        }
        ret = result == 1 ? 1 : 0;
    }
    apiReplyByte(channel, API_CMD_FORMAT_STORAGE, ret);
    consoleDebug("API: format storage, result = %d\n", ret);
}

void protocolSetCameraPic(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = static_cast<uint8_t>(getPicType());
    } else if (len == 1) {
        // Choosing JPEG first switches the camera to mode I; any byte other than 1 selects TIFF.
        if (data[0] == 1) protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
        savePicType(data[0] == 1 ? PARA_PIC_JPEG : PARA_PIC_TIFF);
        // The reply is the type read back after saving, not the requested byte.
        ret = static_cast<uint8_t>(getPicType());
    }
    apiReplyByte(channel, API_CMD_SET_PIC_FORMAT, ret);
}

void protocolSetCameraWorkMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = static_cast<uint8_t>(cfgGet(config.workmode));
    } else if (len == 1) {
        const int r = data[0] == 0 ? protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF)
                                   : protocolSetCameraPlayMode(PARA_CAMERA_MODE_II, cfgGet(config.gpuType));
        ret = r == 0 ? 1 : 0;
    }
    apiReplyByte(channel, API_CMD_SET_WORK_MODE, ret);
    consoleDebug("API: set camera work mode, result = %d\n", ret);
}

void protocolCameraShoot(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // The answer only acknowledges the command; whether a frame set was taken shows in the pictures.
    CameraShootSingle();
    apiReplyByte(channel, API_CMD_CAM_TAKEPIC, 1);
}

void protocolSetCameraTriMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    // record zero-fills the words a short payload leaves out, so every real(k) below reads 0 for a
    // missing word.
    const apiCaptureModeInfo req = record<apiCaptureModeInfo>(data, len);
    auto real = [&](int k) {
        float v;
        memcpy(&v, &req.word[k], sizeof v);
        return v;
    };
    // Here a longer request also counts as a read when its first byte is 0xFF.
    const bool read = len == 1 || (len > 0 && data[0] == READ_REQUEST);
    if (!read) {
        // PhotoMode is saved for every mode value, including an unknown one, which then turns the
        // trigger off.
        saveSetting("trigger", "PhotoMode", "%d", static_cast<int>(req.mode));
        switch (req.mode) {
            case TRI_MODE_TIME: {
                // For example, an interval of 0.2 s is raised to 1 s. When the word holds NaN,
                // std::max returns NaN, and the next line replaces it.
                float arg[2] = {std::max(real(2), 1.0f), real(3)};
                if (!(real(2) >= 1.0f)) arg[0] = 1.0f;
                saveSetting("trigger", "TimeInterval", "%f", static_cast<double>(arg[0]));
                saveSetting("trigger", "MinValidAltitude", "%f", static_cast<double>(arg[1]));
                setTriMode(TRI_MODE_TIME, arg);
                break;
            }
            case TRI_MODE_EX: {
                const uint32_t type = req.word[0];
                // Word 0 is the signal type as an integer. A threshold that is not positive, or is
                // NaN, becomes 1.5.
                float arg[2] = {static_cast<float>(type), real(1) > 0 ? real(1) : 1.5f};
                saveSetting("trigger", "SignalTrigType", "%d", static_cast<int>(type));
                saveSetting("trigger", "PwmThreshold", "%f", static_cast<double>(arg[1]));
                setTriMode(TRI_MODE_EX, arg);
                break;
            }
            case TRI_MODE_OVLP: {
                // Word 1 is the overlap and word 0 the flight altitude; an altitude that is not
                // positive becomes 1.0. The reply below uses the same word positions.
                float arg[2] = {real(1), real(0) > 0 ? real(0) : 1.0f};
                saveSetting("trigger", "Overlap", "%f", static_cast<double>(arg[0]));
                saveSetting("trigger", "FlyAltitude", "%f", static_cast<double>(arg[1]));
                setTriMode(TRI_MODE_OVLP, arg);
                printf("API set: altitude: %f, ovlp:%f\n", static_cast<double>(arg[1]), static_cast<double>(arg[0]));
                fflush(stdout);
                break;
            }
            default:
                setTriMode(TRI_MODE_OFF, nullptr);
                break;
        }
        // Waits TRIGGER_SETTLE_MS for the trigger thread to take the new mode, so the stored
        // settings read back below reflect the write.
        zelSleepMs(TRIGGER_SETTLE_MS);
    }
    modeConfigInfo stored{};
    // The reply starts as a copy of the request; only the words of the stored mode are
    // overwritten, so other words echo what the host sent.
    apiCaptureModeInfo ack = req;
    auto put = [&](int k, float v) { memcpy(&ack.word[k], &v, sizeof v); };
    const int mode = loadSwitchModeFromDB(&stored);
    ack.mode = static_cast<uint32_t>(mode);
    switch (mode) {
        case TRI_MODE_TIME:
            put(2, stored.time_mode.fTime);
            put(3, stored.time_mode.fLowLtdHeight);
            break;
        case TRI_MODE_EX:
            ack.word[0] = stored.out_mode.cSignalTrigType;
            put(1, stored.out_mode.fPwmThreshold);
            break;
        case TRI_MODE_OVLP:
            put(0, stored.ovlp_mode.fAltitude);
            put(1, stored.ovlp_mode.fOverlapRate);
            break;
        default:
            // When the trigger is off, or the mode is unknown, every word of the reply is zero.
            ack = apiCaptureModeInfo{};
            break;
    }
    apiReply(channel, API_CMD_SET_CAPTURE_MODE, &ack, sizeof ack);
}

void protocolSetShootingGray(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // data[0] is read only for a one-byte request; any other length gives -1 and a reply of 0.
    const int value = len == 1 ? data[0] : -1;
    if (value == 1) {
        startGreyBoard();
        ret = 1;
    } else if (value == 0) {
        stopGreyBoard();
        ret = 1;
    } else if (value == READ_REQUEST) {
        AUTO_GREYBOARD_STATUS s = GREY_STANDBY;
        getGreyBoardDimmingState(&s);
        ret = greyStateForHost(s);
    }
    printf("protocolSetShootingGray value = %d,  result = %d\n", value, ret);
    fflush(stdout);
    apiReplyByte(channel, API_CMD_SET_SHOOTING_GRAY, ret);
}

void protocolSetCameraExposureMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = static_cast<uint8_t>(getExposureMode());
    } else if (len == 1) {
        // Only 0 and 1 are applied; any other byte leaves the mode alone and gets the current mode
        // back.
        if (data[0] == 0 || data[0] == 1) setExposureMode(data[0]);
        ret = static_cast<uint8_t>(getExposureMode());
        consoleDebug("protocolSetCameraExposureMode set:%d ack:%d\n", data[0], ret);
    }
    apiReplyByte(channel, API_CMD_SET_EXPOSURE_MODE, ret);
}

void protocolSetCameraGainTime(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // Only a 12-byte payload is accepted, holding the channel, the exposure time and the gain as
    // packed 32-bit fields.
    if (len == 12) {
        struct __attribute__((packed)) {
            uint32_t ch;
            float time;
            float gain;
        } r = record<decltype(r)>(data, len);
        consoleDebug("protocolSetCameraGainTime ch :%d T:%f G:%f\n", static_cast<int>(r.ch), static_cast<double>(r.time),
                     static_cast<double>(r.gain));
        expPara e{r.time, r.gain};
        // Channel 0 is every sensor, 1 to 5 the mono bands on pipes 2 to 6, 6 the colour sensor.
        if (r.ch == 0) {
            for (int pipe : {0, 2, 3, 4, 5, 6}) QZ_ISP_setExposurePara(pipe, &e);
            ret = 1;
        } else if (r.ch <= 5) {
            QZ_ISP_setExposurePara(static_cast<int>(r.ch) + 1, &e);
            ret = 1;
        } else if (r.ch == 6) {
            QZ_ISP_setExposurePara(0, &e);
            ret = 1;
        }
    }
    apiReplyByte(channel, API_CMD_SET_GAIN_TIME, ret);
    consoleDebug("API: set camera menual exposure parameter, result = %d\n", ret);
}

void protocolSetCameraRec(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        // Bit 1 is the spectral recording and bit 0 the colour recording.
        ret = static_cast<uint8_t>((cfgGet(config.mp4out) << 1) | cfgGet(config.mp4Rgbout));
    } else if (len == 1) {
        // Both recordings are stopped first. Value 1 restarts colour only, 2 spectral only, and
        // any other value leaves both stopped while still answering 1.
        stopSaveMp4();
        stopSaveRgbMp4();
        if (data[0] == 1) startSaveRgbMp4();
        if (data[0] == 2) startSaveMp4();
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SET_RECORD, ret);
    consoleDebug("API: set camera record, result = %d\n", ret);
}

void protocolSetCameraZoom(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = static_cast<uint8_t>(zoomValueTemp);
    } else if (len == 1) {
        // The raw byte is stored and echoed, so after a request of 7 (zoom 0) a read reports 7.
        zoom(data[0] == 1 ? ZOOM_2X : data[0] == 2 ? ZOOM_4X : 0);
        zoomValueTemp = data[0];
        ret = data[0];
    }
    apiReplyByte(channel, API_CMD_SET_CAM_ZOOM, ret);
    consoleDebug("API: set camera zoom, result = %d\n", ret);
}

void protocolSetCameraOsd(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (len == 1) {
        RGNShow(data[0] != 0 ? 1 : 0);
        saveSetting("config", "OSD", "%d", data[0] & 1);
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SET_CAM_OSD, ret);
    consoleDebug("API: set camera osd, result = %d\n", ret);
}

void protocolSetCameraIndex(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = static_cast<uint8_t>(cfgGet(config.gpuType));
    } else if (len == 1) {
        const uint8_t v = data[0];
        // A change of GPU kernel stops both recordings before the play mode switches; the same
        // value keeps them running.
        if (v != static_cast<uint32_t>(cfgGet(config.gpuType))) {
            stopSaveMp4();
            stopSaveRgbMp4();
        }
        if (v == 0)
            protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
        else if (v <= GPU_KERNEL_CH5)
            protocolSetCameraPlayMode(PARA_CAMERA_MODE_II, static_cast<GPU_KERNEL_TYPE>(v));
        ret = static_cast<uint8_t>(cfgGet(config.gpuType));
    }
    apiReplyByte(channel, API_CMD_SET_CAM_INDEX, ret);
    consoleDebug("API: set camera index, result = %d\n", ret);
}

void protocolSetCameraColour(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint32_t v[2] = {};
    // An 8-byte payload is only logged and echoed back; any other length is answered with two zero
    // words.
    if (len == 8) {
        memcpy(v, data, sizeof v);
        consoleDebug("Recv [Qlink] Type:%x Value:%d %d\n", API_CMD_SET_CAM_COLOUR, static_cast<int>(v[0]),
                     static_cast<int>(v[1]));
    }
    apiReply(channel, API_CMD_SET_CAM_COLOUR, v, sizeof v);
}

void protocolSetCameraPallet(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (len == 1) {
        // A one-byte request, read or set, is answered with 1 and changes nothing; only a set is
        // logged.
        if (data[0] != READ_REQUEST) consoleDebug("Recv [Qlink] Type:%x Value:%d\n", API_CMD_SET_CAM_PALLET, data[0]);
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SET_CAM_PALLET, ret);
}

void protocolSetGreyBoardRef(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // Exactly six floats, one per band, must arrive.
    if (len == 24) {
        float ref[6];
        memcpy(ref, data, sizeof ref);
        setGreyboardRef(ref);
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SET_GREYBOARD_REF, ret);
}

void protocolSetGpsMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (len == 1) {
        // The flag is kept in memory only; protocolSetGpsData reads it to decide where a position
        // is stored.
        cfgSet(config.useRtkFlag, data[0]);
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SET_GPS_MODE, ret);
    consoleDebug("API: set gps mode, result = %d\n", ret);
}

void protocolSetGpsData(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    // Fields a short payload leaves out are zero, so such a request writes a zero position.
    const apiGpsRawInfo r = record<apiGpsRawInfo>(data, len);
    const Dms lon = splitDegrees(r.longitude);
    const Dms lat = splitDegrees(r.latitude);
    {
        // The guard covers only this block, so it ends before the reply is sent.
        TiffScope cache;
        m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
        // In RTK mode the position goes to the RTK record as degrees (units / 1e7); otherwise it
        // goes to the DLS GPS record in raw 1e-7 degree units. Fix type, altitude, DOP, velocity
        // and satellite count go to the DLS GPS record either way.
        if (cfgGet(config.useRtkFlag)) {
            m_rtk_info &k = peripheralCache.rtk_info;
            k.rtk_longitude = r.longitude / 1e7;
            k.rtk_latitude = r.latitude / 1e7;
            k.rtk_altitude = r.altitude;
            k.rtk_longitude_degree = lon.degree;
            k.rtk_longitude_minute = lon.minute;
            k.irtk_longitude_minute = lon.iminute;
            k.rtk_longitude_second = lon.second;
            k.irtk_longitude_second = lon.isecond;
            k.rtk_latitude_degree = lat.degree;
            k.rtk_latitude_minute = lat.minute;
            k.irtk_latitude_minute = lat.iminute;
            k.rtk_latitude_second = lat.second;
            k.irtk_latitude_second = lat.isecond;
        } else {
            g.gps_longitude = r.longitude;
            g.gps_latitude = r.latitude;
            g.gps_longitude_degree = lon.degree;
            g.gps_longitude_minute = lon.minute;
            g.igps_longitude_minute = lon.iminute;
            g.gps_longitude_second = lon.second;
            g.igps_longitude_second = lon.isecond;
            g.gps_latitude_degree = lat.degree;
            g.gps_latitude_minute = lat.minute;
            g.igps_latitude_minute = lat.iminute;
            g.gps_latitude_second = lat.second;
            g.igps_latitude_second = lat.isecond;
        }
        g.gps_fixType = static_cast<uint32_t>(r.fixType);
        g.gps_altitude = r.altitude;
        // DOP values go in as hundredths and saturate through centi; for example, 1.25 is stored
        // as 125.
        g.gps_pdop = centi(r.pdop);
        g.gps_hdop = centi(r.pdop);
        g.gps_vdop = centi(r.vdop);
        g.gps_velocity = r.velocity;
        g.gps_sn = static_cast<uint16_t>(r.satellites);
    }
    apiReplyByte(channel, API_CMD_SET_GPS_RAW, 1);
    consoleDebug("API: set gps date, result = %d\n", 1);
}

// The route position is accepted and acknowledged without being read or stored.
void protocolSetPositionInfo(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    apiReplyByte(channel, API_CMD_SET_POSITION, 1);
    consoleDebug("API: set route position information, result = %d\n", 1);
}

void protocolTimeSync(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    const apiTimeSyncInfo t = record<apiTimeSyncInfo>(data, len);
    char cmd[ZEL_SYS_CMD_MAX];
    // The fields are ordered month, day, hour, minute, year and seconds, as the date command's
    // MMDDhhmmYYYY.ss argument expects.
    snprintf(cmd, sizeof cmd, "date %02d%02d%02d%02d%04d.%02d", t.month, t.day, t.hour, t.minute, t.year, t.second);
    uint8_t ret = 1;
    // Only a result of -1 counts as failure.
    if (executeManualCommand(cmd, 1) == -1) {
        kx_printf(KX_LOG_ERROR, "Failed to update time to system!\n");
        ret = 0;
    } else {
        kx_printf(KX_LOG_WARNIG, "Update time to system OK!\n");
    }
    apiReplyByte(channel, API_CMD_TIME_SYNC, ret);
    consoleDebug("API: set camera time sync, result = %d\n", ret);
}

void protocolSetImageTransmit(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = cfgGet(config.linkPicTrans);
    } else if (len == 1) {
        // The raw byte is kept in memory only and echoed back.
        cfgSet(config.linkPicTrans, data[0]);
        ret = data[0];
    }
    apiReplyByte(channel, API_CMD_IMAGE_TRANSMIT, ret);
    consoleDebug("API: image transmit, result = %d\n", ret);
}

void protocolSetCameraNetStream(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = streamState();
    } else if (len == 1) {
        switch (data[0]) {
            case 0:
                stopH264RgbStream();
                stopH264Stream();
                // The TCP connection is closed only when streams go over send channel 1.
                if (getH264SendChannel() == 1) closeH264TcpConnect();
                ret = 0;
                break;
            case 1:
                setH264SendChannel(0);
                colourStream();
                startH264RgbStream();
                ret = 1;
                break;
            case 2:
                setH264SendChannel(0);
                ret = spectralStream(2);
                break;
            case 3:
                setH264SendChannel(1);
                openH264TcpConnect();
                colourStream();
                // Waits STREAM_CONNECT_MS so the TCP sender is connected before the colour stream
                // starts.
                zelSleepMs(STREAM_CONNECT_MS);
                startH264RgbStream();
                ret = 3;
                break;
            case 4:
                setH264SendChannel(1);
                openH264TcpConnect();
                // Channel 1 and the TCP connection are set even when the spectral stream is
                // refused and the answer is 0.
                ret = spectralStream(4);
                break;
            default:
                stopH264RgbStream();
                stopH264Stream();
                protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
                ret = 0;
                break;
        }
    }
    apiReplyByte(channel, API_CMD_NET_PREVIEW, ret);
    consoleDebug("API: set camera net stream, result = %d\n", ret);
}

void protocolSetCameraHdmi(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = cfgGet(config.HDMIen);
    } else if (len == 1) {
        // Only 1 turns HDMI on; every other byte turns it off. The reply reads the config back.
        const int on = data[0] == 1 ? 1 : 0;
        hdmiControl(on);
        saveSetting("config", "HDMI", "%d", on);
        ret = cfgGet(config.HDMIen);
    }
    apiReplyByte(channel, API_CMD_HDMI_CONTROL, ret);
    consoleDebug("API: HDMI control, result = %d\n", ret);
}

void protocolSetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // Exactly four 32-bit tags (16 bytes) are accepted; storeTransmitTags returning 0 counts as
    // success.
    if (len == 16) {
        uint32_t tags[4];
        memcpy(tags, data, sizeof tags);
        ret = storeTransmitTags(tags) == 0 ? 1 : 0;
    }
    apiReplyByte(channel, API_CMD_SET_TRANSMIT_TAG, ret);
    consoleDebug("API: set image transmit tag, result = %d\n", ret);
}

void protocolGetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t len) {
    uint32_t tags[4] = {};
    if (len == 1) {
        // Without config.db the host reads zeros, as for missing rows.
        SettingsDb db(CONFIG_DB_PATH);
        if (db) {
            for (int i = 0; i < 4; ++i) {
                DbRowText v;
                readDbRow(db.get(), "config", TRANSMIT_TAGS[i], v);
                // Each row's text is converted by rowToU64 and cut to 32 bits.
                tags[i] = static_cast<uint32_t>(rowToU64(v.data()));
            }
        }
    }
    apiReply(channel, API_CMD_GET_TRANSMIT_TAG, tags, sizeof tags);
}

void protocolSetCodeRate(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = cfgGet(config.videoBitrateVal);
    } else if (len == 1 && data[0] >= 1 && data[0] <= 20) {
        cfgSet(config.videoBitrateVal, data[0]);
        saveSetting("video", "VideoBitrate", "%d", data[0]);
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SET_VIDEO_BITRATE, ret);
    consoleDebug("API: coderate control, result = %d\n", ret);
}

void protocolSetVideoResolution(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        ret = cfgGet(config.videoResolutionVal);
    } else if (len == 1 && data[0] >= 1 && data[0] <= 3) {
        cfgSet(config.videoResolutionVal, data[0]);
        saveSetting("video", "VideoResolution", "%u", data[0]);
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SET_VIDEO_RESOLUTION, ret);
    consoleDebug("API: video resolution control, result = %d\n", ret);
}

void protocolSetCameraIp(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    setAddress(channel, API_CMD_SET_API_NET_IP, data, len, "ProductIP", config.productIP,
               "API: set camera api IP, result = %d\n");
}

void protocolSetUserDeviceIp(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    setAddress(channel, API_CMD_SET_USER_DEVIEC_IP, data, len, "UserServerIP", config.userServerIP,
               "API: set camera api server IP, result = %d\n");
}

void protocolSetUsbNetIp(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    setAddress(channel, API_CMD_SET_EXTEND_NET_IP, data, len, "ExtendNetIP", config.extendNetIP,
               "API: set camera usb net IP, result = %d\n");
}

void protocolSetNetPort(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    if (isRead(data, len)) {
        const uint32_t ports[3] = {cfgGet(config.apiCmdPort), cfgGet(config.apiMediaPort),
                                   cfgGet(config.h264SendPort)};
        apiReply(channel, API_CMD_SET_API_NET_PORT, ports, sizeof ports);
        return;
    }
    // A payload shorter than 12 bytes sets the missing ports to 0.
    const auto p = record<std::array<uint32_t, 3>>(data, len);
    // The running ports change before they are saved, so a failed save answers 0 while the new
    // ports stay in memory.
    cfgSet(config.apiCmdPort, p[0]);
    cfgSet(config.apiMediaPort, p[1]);
    cfgSet(config.h264SendPort, p[2]);
    uint8_t ret = 1;
    if (saveSetting("info", "ApiCmdPort", "%u", p[0]) != 0) ret = 0;
    if (saveSetting("info", "ApiMediaPort", "%u", p[1]) != 0) ret = 0;
    if (saveSetting("info", "H264SendPort", "%u", p[2]) != 0) ret = 0;
    apiReplyByte(channel, API_CMD_SET_API_NET_PORT, ret);
    consoleDebug("API: set camera api port number, result = %d\n", ret);
}

void protocolShellReboot(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // The reboot runs only for the single 0xFF byte; other payloads are answered with 0 and do
    // nothing.
    if (isRead(data, len)) {
        // The board goes down; whatever the server answers, the host hears that it was asked.
        char cmd[] = "reboot -f";
        zelExec(cmd, 0, nullptr, 0, 0);
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SHELL_REBOOT, ret);
    consoleDebug("API: set camera reboot, result = %d\n", ret);
}

void protocolShellSync(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isRead(data, len)) {
        char cmd[] = "sync";
        executeManualCommand(cmd, 1);
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SHELL_SYNC, ret);
    consoleDebug("API: set camera sync, result = %d\n", ret);
}

void protocolSetCameraLPM(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 1;
    if (isRead(data, len)) {
        ret = static_cast<uint8_t>(cfgGet(config.powerMode));
    } else if (len == 1) {
        // Any byte is taken as a KERNEL_POWER_MODE and saved, and the reply is the mode read back.
        cfgSet(config.powerMode, static_cast<KERNEL_POWER_MODE>(data[0]));
        saveSetting("config", "PowerMode", "%d", data[0]);
        ret = static_cast<uint8_t>(cfgGet(config.powerMode));
    }
    apiReplyByte(channel, API_CMD_SET_CAMERA_LPM, ret);
    consoleDebug("API: set camera LPM, result = %d\n", ret);
}

void protocolSetCameraCaptureTask(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    if (isRead(data, len)) {
        // The task settings are reloaded from storage before the reply, so the host sees what is
        // stored.
        loadCameraCaptureTaskPara();
        const CAPTURE_TASK t = cameraCaptureTask;
        apiReply(channel, API_CMD_SET_CAPTURE_TASK, &t, sizeof t);
        return;
    }
    // The whole task record replaces the one in memory before each field is saved, and the answer
    // is 1 whatever the saves return.
    const CAPTURE_TASK t = record<CAPTURE_TASK>(data, len);
    cameraCaptureTask = t;
    saveSetting("task", "TaskEnable", "%d", static_cast<int>(t.taskEnable));
    saveSetting("task", "TaskLoop", "%d", static_cast<int>(t.taskLoop));
    saveSetting("task", "StartTime", "%ld", static_cast<long>(t.startTime));
    saveSetting("task", "StopTime", "%ld", static_cast<long>(t.stopTime));
    saveSetting("task", "TaskCaptureMode", "%d", static_cast<int>(t.captureMode));
    saveSetting("task", "TaskPara1", "%f", static_cast<double>(t.taskPara1));
    saveSetting("task", "TaskPara2", "%f", static_cast<double>(t.taskPara2));
    apiReplyByte(channel, API_CMD_SET_CAPTURE_TASK, 1);
    consoleDebug("API: set camera capture task, result = %d\n", 1);
}

void protocolDeleteUpgradeFile(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // The shell wildcard removes every upgrade image on the USB disk that matches the pattern; the
    // answer is 1 regardless.
    char cmd[] = "rm /mnt/udisk/TK820_*.bin";
    executeManualCommand(cmd, 1);
    apiReplyByte(channel, API_CMD_DEL_UPGRADE_FILE, 1);
    consoleDebug("API: delete upgrade file, result = %d\n", 1);
}

// Without a picture folder (no medium) nothing is written: the file would otherwise land at the top
// of the file system as "/ExternalMsg.txt". A file that cannot be opened is skipped the same way;
// the host hears 1 either way, as the record was received.
void protocolInputMsg(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    printf("dataLen:%d\n", len);
    fflush(stdout);
    const InputMsg m = record<InputMsg>(data, len);
    char dir[MEDIA_DIR_MAX] = {};
    char path[MEDIA_DIR_MAX + 32];
    // The write is also skipped when the folder path plus the file name does not fit path.
    if (getPicDir(dir, nullptr) == 0 && dir[0] != '\0' &&
        snprintf(path, sizeof path, "%s/ExternalMsg.txt", dir) < static_cast<int>(sizeof path)) {
        // zelPath turns the picture-folder path into the path opened on this system.
        const std::string host = zelPath(path);
        struct stat st;
        // The file's existence is checked before the append-mode open creates it, so the column
        // header goes only into a new file.
        const bool fresh = stat(host.c_str(), &st) != 0;
        if (FILE *f = fopen(host.c_str(), "a")) {
            if (fresh) fputs(EXTERNAL_MSG_HEADER, f);
            CameraTiffInfo info{};
            // The position and the time stamp come from the current GPS record; coordinates are
            // divided by 1e7 and printed to seven decimals.
            getTiffInfo(&info);
            const m_gps_info &g = info.tiff_dls.dls_gps;
            fprintf(f, "%ld,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%ld,%ld,%ld,%ld,%.7f,%.7f,%04d%02d%02d%02d%02d%02d\n",
                    static_cast<long>(m.ts), static_cast<double>(m.rs_avg_volt), static_cast<double>(m.acs_avg_volt),
                    static_cast<double>(m.ant_avg_volt), static_cast<double>(m.det_temp),
                    static_cast<double>(m.rs_temp), static_cast<double>(m.acs_temp), static_cast<double>(m.ant_temp),
                    static_cast<double>(m.cbl_temp), static_cast<double>(m.rs_volt_std),
                    static_cast<double>(m.acs_volt_std), static_cast<double>(m.ant_volt_std),
                    static_cast<long>(m.subsamples), static_cast<long>(m.intg_time), static_cast<long>(m.total_time),
                    static_cast<long>(m.msg_index), g.gps_longitude / 1e7, g.gps_latitude / 1e7, g.gps_year,
                    g.gps_month, g.gps_day, g.gps_hour, g.gps_min, g.gps_sec);
            fclose(f);
        }
    }
    apiReplyByte(channel, API_CMD_INPUT_MSG, 1);
    consoleDebug("API: input msg file, result = %d\n", 1);
}

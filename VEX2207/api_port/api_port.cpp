// API command handlers of the hyperspectral camera and their table. Requests come from the host as
// little-endian payloads; every handler copies what it reads out of the payload within its length,
// so a short request never reads a former request's bytes.
#include "api_port/api_port.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_profile/config.h"
#include "database/sqlite_db.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "get_image_hsi/get_image_hsi.h"
#include "greyboard/greyboard.h"
#include "logger/logger.h"
#include "mcu_manager/mcu_protocol.h"
#include "mcu_manager/peripheral_cache.h"
#include "share_memory/web_preview.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "trigger_mode/trigger_mode.h"
#include "util/zel_clock.h"
#include "util/zel_console.h"
#include "util/zel_exec.h"

namespace {

// Only a payload of exactly this one byte asks a handler to report its current value;
// isReadRequest checks both the length and the byte.
constexpr uint8_t READ_REQUEST = 0xFF;
// I2C id of the first sensor interface; the second one is this id plus one, as setExposureAll and
// protocolSetCameraGainTime use it.
constexpr int FPGA_I2C_ID = 0;
// Pause after a trigger-mode change, a reboot command or a sync, taken before the host is
// answered.
constexpr uint64_t SETTLE_MS = 1000;
// 150 polls of 100 ms bound the wait for a card format to about 15 s, after which the result is
// answered as it then stands.
constexpr int FORMAT_POLLS = 150;
constexpr uint64_t FORMAT_POLL_MS = 100;

// The factory's network settings that 0x10 restores.
constexpr uint8_t DEFAULT_PRODUCT_IP[4] = {192, 168, 1, 54};
// These defaults are written by setCameraDefaults both into config and into table "info".
constexpr uint8_t DEFAULT_USER_SERVER_IP[4] = {192, 168, 1, 234};
constexpr uint32_t DEFAULT_API_CMD_PORT = 23001;
constexpr uint32_t DEFAULT_API_MEDIA_PORT = 23002;
constexpr uint32_t DEFAULT_H264_PORT = 23008;

// memcpy rather than a cast, so p need not be aligned for T; the bytes are taken in the machine's
// order, and the caller must keep sizeof(T) bytes of p within the payload.
template <typename T>
T loadLe(const uint8_t *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A longer payload that merely starts with 0xFF is not a read request and goes down the write
// path.
bool isReadRequest(const uint8_t *data, uint16_t len) { return len == 1 && data[0] == READ_REQUEST; }

int saveAddress(const char *item, const uint8_t (&ip)[4]) {
    return saveSetting("info", item, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

// The four transfer tags of table "config", in the order the commands carry them.
constexpr const char *TRANSMIT_TAGS[4] = {"TransSetNum", "TransSetImageNum", "TransRefNum", "TransRefImageNum"};

// Reads the tags (missing ones read 0); false when the database cannot be opened.
bool readTransmitTags(int32_t (&tags)[4]) {
    // One text buffer per tag, filled by readConfigItems in the order of TRANSMIT_TAGS.
    char values[4][DB_ITEM_VALUE_BUF];
    if (readConfigItems("config", TRANSMIT_TAGS, 4, values) != 0) return false;
    // Parsed in base 10 and narrowed to int32_t; text that is not a number gives 0.
    for (int i = 0; i < 4; ++i) tags[i] = static_cast<int32_t>(strtol(values[i], nullptr, 10));
    return true;
}

// Sets an address of the product-information database and, only when that worked, of config.
void setNetAddress(const char *handler, ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *data, uint16_t len,
                   const char *item, uint8_t (&address)[4], const char *what) {
    // A read answers with the 4 bytes held in memory, not with the database's copy.
    if (isReadRequest(data, len)) {
        apiReply(channel, cmd, address, 4);
        return;
    }
    uint8_t ret = 0;
    // Any length other than 4 leaves both copies untouched and answers 0.
    if (len == 4) {
        uint8_t ip[4];
        memcpy(ip, data, 4);
        // The in-memory address changes only after the save succeeded, so a failed save leaves
        // memory and database agreeing.
        if (saveAddress(item, ip) == 0) {
            memcpy(address, ip, 4);
            ret = 1;
        }
    }
    // The handler's name comes from the caller's __func__, so the log shows which command was
    // served.
    zelDiagPrint(__LINE__, handler, "%s, result = %d\n", what, ret);
    apiReplyByte(channel, cmd, ret);
}

// One-byte video setting of table "video": 0xFF reads, low..high is stored.
void setVideoValue(const char *handler, ApiProtocolHandleinfo *channel, uint8_t cmd, uint8_t *data, uint16_t len,
                   uint8_t &field, uint8_t low, uint8_t high, const char *item, const char *what) {
    uint8_t ret = 0;
    // A read returns the field's value itself as the reply byte, so the same byte carries either a
    // setting or a 0/1 result.
    if (isReadRequest(data, len)) {
        ret = field;
    } else if (len == 1 && data[0] >= low && data[0] <= high) {
        field = data[0];
        saveSetting("video", item, "%d", data[0]);
        ret = 1;
    }
    zelDiagPrint(__LINE__, handler, "%s, result = %d\n", what, ret);
    apiReplyByte(channel, cmd, ret);
}

// The API's grey-board state for the host: the capture thread's 0 (stopped) stays 0, 1 (running)
// becomes 2, 6 (found) becomes 3, every failure state n becomes n + 2.
uint8_t greyStateForHost(int state) {
    // Example: failure state 4 reaches the host as 6, and 6 (found) as 3.
    switch (state) {
        case 0: return 0;
        case 1: return 2;
        case 6: return 3;
        default: return static_cast<uint8_t>(state + 2);
    }
}

// Applies the same setter with the same value to both sensor interfaces, ids 0 and 1.
void setExposureAll(int (*set)(int, float), float value) {
    set(FPGA_I2C_ID, value);
    set(FPGA_I2C_ID + 1, value);
}

// Degrees x 100, truncated, in the heartbeat's unsigned field: a board below 0 degrees (or without a
// reading) says 0 rather than a wrapped value that reads as hundreds of degrees; above the field's
// range, its top.
uint16_t centiDegrees(float celsius) {
    // Example: 41.237 degrees gives 4123.7, stored as 4123.
    const float v = celsius * 100.0f;
    // Written as !(v > 0) so that NaN, for which every comparison is false, also gives 0.
    if (!(v > 0.0f)) return 0;
    // Values of 655.35 degrees and above clamp to 65535.
    if (v >= 65535.0f) return UINT16_MAX;
    return static_cast<uint16_t>(v);
}

}  // namespace

// Builds the channel's handler table: shared handlers are installed first and this camera's own
// after them; with a null channel or a failed allocation it returns null and leaves the channel
// unchanged.
ApiProtocolHandleinfo *loadApisProtocolFunction(ApiProtocolHandleinfo *channel) {
    if (channel == nullptr) return nullptr;
    apisFunctionInfo *table = allocApisFunctionInfo();
    if (table == nullptr) return nullptr;
    table->protocolCameraHeart = protocolSendHeartBeat;
    // Static, so the table outlives the call and is built only once.
    static constexpr ApiHandlerSlot handlers[] = {
        {API_CMD_GET_CAMERA_GPS_INFO, protocolGetCameraGpsInfo},
        {API_CMD_GET_CAMERA_POS_INFO, protocolGetCameraPosInfo},
        {API_CMD_SET_CAM_PALLET, protocolSetRenderingSolution},
        {API_CMD_SET_VIDEO_BITRATE, protocolSetVideoBitRate},
    };
    installApiHandlers(table, apiSharedHandlers);
    installApiHandlers(table, handlers);
    // The table is attached to the channel only after all handlers are in it.
    channel->apisPort = table;
    return channel;
}

void protocolSendHeartBeat(ApiProtocolHandleinfo *channel) {
    // Zero-initialised, so fields not set below go out as 0.
    apiHeartBeatInfo beat{};
    // Copies exactly sizeof beat.serial bytes of the product ID, with no terminator added.
    memcpy(beat.serial, cameraProductInfo.productID, sizeof beat.serial);
    beat.status = getCameraStatus();
    TemperatureInfo t{};
    getTemperatureInfo(&t);
    beat.boardTemp = centiDegrees(t.pcbTemperature);
    uint32_t flags = 0;
    // Only bit 0 of photoFormat decides the JPEG flag.
    if (config.photoFormat & 1) flags |= API_HEART_FLAG_JPEG;
    if (config.HDMIen) flags |= API_HEART_FLAG_HDMI;
    if (config.OSDen) flags |= API_HEART_FLAG_OSD;
    if (config.linkPicTrans) flags |= API_HEART_FLAG_LINK_PIC;
    if (config.h264out || config.h264Rgbout) flags |= API_HEART_FLAG_H264;
    if (config.mp4out || config.mp4Rgbout) flags |= API_HEART_FLAG_MP4;
    // The GPU type occupies bits 24 and up, e.g. gpuType 2 adds 0x02000000 to the lower flag bits.
    flags |= static_cast<uint32_t>(config.gpuType) << 24;
    beat.flags = flags;
    apiReply(channel, API_CMD_HEART, &beat, sizeof beat);
}

// Heartbeats arriving from the host are accepted and ignored.
void protocolHandleHeartBeat(ApiProtocolHandleinfo *, uint8_t *, uint16_t) {}

void protocolGetCameraSn(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // The log's %.12s bounds the print to 12 characters, since the field need not end in a NUL.
    const auto sn = apiReplyField(channel, API_CMD_GET_CAMERA_SN, cameraProductInfo.productID);
    ZEL_DIAG("API: get SN, result: %.12s\n", sn.data());
}

void protocolGetCameraVer(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    const auto ver = apiReplyField(channel, API_CMD_GET_CAMERA_VER, cameraProductInfo.productSoftwareVer);
    ZEL_DIAG("API: get software version, result: %.8s\n", ver.data());
}

void protocolGetCameraSD(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    storageStatusInfo s{};
    getCameraStorageStatus(&s);
    // Three 32-bit words: total, free, and the health value widened to uint32_t.
    const uint32_t info[3] = {s.totalCapacity, s.freeCapacity, static_cast<uint32_t>(s.storageHealth)};
    apiReply(channel, API_CMD_GET_STORAGE_INFO, info, sizeof info);
}

void protocolGetCameraWaveBand(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Six band words copied out of config.cmosBand before the reply.
    uint16_t bands[6];
    memcpy(bands, config.cmosBand, sizeof bands);
    apiReply(channel, API_CMD_GET_BAND_INFO, bands, sizeof bands);
}

void protocolGetDlsSn(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Twelve zeroed bytes of which only 11 are filled, so the last stays 0 and the %s below stops
    // there.
    char sn[12] = {};
    {
        // The inner block limits TiffScope to the copy; the reply is sent after it has ended.
        TiffScope cache;
        memcpy(sn, peripheralCache.tiff_dls.dlsSN, 11);
    }
    apiReply(channel, API_CMD_GET_DLS_SN, sn, sizeof sn);
    ZEL_DIAG("[API] get DLS SN: %s\n", sn);
}

void protocolGetDlsVersion(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Eight bytes with no terminator, hence the %.8s in the log.
    char ver[8];
    {
        TiffScope cache;
        memcpy(ver, peripheralCache.tiff_dls.dlsVersion, sizeof ver);
    }
    apiReply(channel, API_CMD_GET_DLS_VER, ver, sizeof ver);
    ZEL_DIAG("[API] get DLS software version: %.8s\n", ver);
}

void protocolGetCameraGpsInfo(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t len) {
    int32_t position[2] = {};
    // Only a one-byte request reads the cache; any other length answers two zero words.
    if (len == 1) {
        TiffScope cache;
        position[0] = peripheralCache.tiff_dls.dls_gps.gps_longitude;
        position[1] = peripheralCache.tiff_dls.dls_gps.gps_latitude;
    }
    apiReply(channel, API_CMD_GET_CAMERA_GPS_INFO, position, sizeof position);
}

void protocolGetCameraPosInfo(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t len) {
    // Packed so the reply is exactly four 4-byte fields in this order, 16 bytes, as the
    // static_assert checks.
    struct __attribute__((packed)) {
        int32_t longitude, latitude;
        float baraAltitude, aglAltitude;
    } pos{};
    static_assert(sizeof pos == 16);
    // As with GPS, only a one-byte request fills the fields; otherwise 16 zero bytes are sent.
    if (len == 1) {
        TiffScope cache;
        pos.longitude = peripheralCache.tiff_dls.dls_gps.gps_longitude;
        pos.latitude = peripheralCache.tiff_dls.dls_gps.gps_latitude;
        pos.baraAltitude = peripheralCache.tiff_comcu.mcu_baro.bara_altitude;
        pos.aglAltitude = peripheralCache.tiff_comcu.mcu_baro.agl_altitude;
    }
    apiReply(channel, API_CMD_GET_CAMERA_POS_INFO, &pos, sizeof pos);
}

// Each default is set in config in memory and written to its table, so both agree after a reset.
void setCameraDefaults() {
    saveSetting("config", "WorkMode", "0");
    config.workmode = PARA_CAMERA_MODE_I;
    saveSetting("trigger", "PhotoMode", "0");
    config.photoFormat = PARA_PIC_TIFF;
    saveSetting("config", "PhotoFormatType", "0");
    config.syncSignalType = 2;
    saveSetting("config", "SyncSignalType", "2");
    memcpy(config.productIP, DEFAULT_PRODUCT_IP, 4);
    memcpy(config.userServerIP, DEFAULT_USER_SERVER_IP, 4);
    config.apiCmdPort = DEFAULT_API_CMD_PORT;
    config.apiMediaPort = DEFAULT_API_MEDIA_PORT;
    config.h264SendPort = DEFAULT_H264_PORT;
    saveAddress("ProductIP", DEFAULT_PRODUCT_IP);
    saveAddress("UserServerIP", DEFAULT_USER_SERVER_IP);
    saveSetting("info", "ApiCmdPort", "%u", DEFAULT_API_CMD_PORT);
    saveSetting("info", "ApiMediaPort", "%u", DEFAULT_API_MEDIA_PORT);
    saveSetting("info", "H264SendPort", "%u", DEFAULT_H264_PORT);
}

// The host always hears 1, whatever the individual saves returned.
void protocolSetCameraDef(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    setCameraDefaults();
    apiReplyByte(channel, API_CMD_SET_CAM_DEF, 1);
    ZEL_DIAG("API: reset camera, result = %d\n", 1);
}

void protocolCameraStorageFormat(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    uint8_t ret = 0;
    // Polling starts only when formatting is enabled (1) and the start call returned 0; a result
    // of 1 answers 1, and anything else, including a result still 0 after the polls, answers 0.
    if (getSDFormatEnable() == 1 && beginToFormatStorageCard() == 0) {
        for (int i = 0; i < FORMAT_POLLS && getFormatStorageResult() == 0; ++i) zelSleepMs(FORMAT_POLL_MS);
        ret = getFormatStorageResult() == 1 ? 1 : 0;
    }
    apiReplyByte(channel, API_CMD_FORMAT_STORAGE, ret);
    ZEL_DIAG("API: format storage, result = %d\n", ret);
}

void protocolCameraShoot(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // The answer only acknowledges the command; whether a line was taken shows in the cube.
    sensorTrigger();
    apiReplyByte(channel, API_CMD_CAM_TAKEPIC, 1);
}

void protocolSetCameraTriMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    apiCaptureModeInfo req{};
    // At most sizeof req bytes are copied; the rest stays zero, so a short request reads zeros.
    memcpy(&req, data, std::min<size_t>(len, sizeof req));
    float word[4];
    // The four words are taken as floats by copying their bytes, not by converting values.
    memcpy(word, req.word, sizeof word);
    // Settings change only for more than one byte and a first byte other than 0xFF; any other
    // request just reads back the stored mode.
    if (len > 1 && data[0] != READ_REQUEST) {
        saveSetting("trigger", "PhotoMode", "%d", req.mode);
        switch (req.mode) {
            case TRI_MODE_TIME: {
                // The interval has a floor of 1.0, so a requested 0.2 is stored and applied as
                // 1.0.
                float arg[2] = {std::max(word[2], 1.0f), word[3]};
                saveSetting("trigger", "TimeInterval", "%f", arg[0]);
                saveSetting("trigger", "MinValidAltitude", "%f", arg[1]);
                setTriMode(TRI_MODE_TIME, arg);
                break;
            }
            case TRI_MODE_EXT: {
                // Unlike the other words, the signal type is converted from word 0's value, not
                // reinterpreted from its bytes.
                const int32_t type = static_cast<int32_t>(req.word[0]);
                // A PWM threshold of 0 or less is replaced by 1.5.
                float arg[2] = {static_cast<float>(type), word[1] > 0 ? word[1] : 1.5f};
                saveSetting("trigger", "SignalTrigType", "%d", type);
                saveSetting("trigger", "PwmThreshold", "%f", arg[1]);
                setTriMode(TRI_MODE_EXT, arg);
                break;
            }
            case TRI_MODE_OVLP: {
                // Overlap comes from word 1 and altitude from word 0; an altitude of 0 or less
                // becomes 1.0.
                float arg[2] = {word[1], word[0] > 0 ? word[0] : 1.0f};
                saveSetting("trigger", "Overlap", "%f", arg[0]);
                saveSetting("trigger", "FlyAltitude", "%f", arg[1]);
                setTriMode(TRI_MODE_OVLP, arg);
                ZEL_DIAG("API set: altitude: %f, ovlp:%f\n", arg[1], arg[0]);
                break;
            }
            default:
                // An unknown mode switches triggering off, though PhotoMode was already saved with
                // the host's value.
                setTriMode(TRI_MODE_OFF, nullptr);
                break;
        }
        // Waits before reading the mode back from the database.
        zelSleepMs(SETTLE_MS);
    }
    modeConfigInfo stored{};
    apiCaptureModeInfo ack{};
    auto put = [&](int k, float v) { memcpy(&ack.word[k], &v, sizeof v); };
    // The answer is built from the mode loaded from the database, not from the request; words that
    // mode does not use echo the request. An unknown mode answers an all-zero record.
    switch (loadSwitchModeFromDB(&stored)) {
        case TRI_MODE_TIME:
            ack.mode = TRI_MODE_TIME;
            ack.word[0] = req.word[0];
            ack.word[1] = req.word[1];
            put(2, stored.time_mode.fTime);
            put(3, stored.time_mode.fLowLtdHeight);
            break;
        case TRI_MODE_EXT:
            ack.mode = TRI_MODE_EXT;
            ack.word[0] = stored.out_mode.cSignalTrigType;
            put(1, stored.out_mode.fPwmThreshold);
            ack.word[2] = req.word[2];
            ack.word[3] = req.word[3];
            break;
        case TRI_MODE_OVLP:
            ack.mode = TRI_MODE_OVLP;
            put(0, stored.ovlp_mode.fAltitude);
            put(1, stored.ovlp_mode.fOverlapRate);
            ack.word[2] = req.word[2];
            ack.word[3] = req.word[3];
            break;
        default:
            break;
    }
    apiReply(channel, API_CMD_SET_CAPTURE_MODE, &ack, sizeof ack);
}

void protocolSetShootingGray(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // Any length other than 1 gives -1, which matches no branch and answers 0.
    const int value = len == 1 ? data[0] : -1;
    if (value == 0) {
        stopGreyBoard();
        ret = 1;
    } else if (value == 1) {
        startGreyBoard();
        ret = 1;
    } else if (value == READ_REQUEST) {
        // A read answers the capture thread's state mapped for the host, e.g. found (6) becomes 3.
        ret = greyStateForHost(getGreyBoardDimmingState());
    }
    ZEL_DIAG("protocolSetShootingGray value = %d,  result = %d\n", value, ret);
    apiReplyByte(channel, API_CMD_SET_SHOOTING_GRAY, ret);
}

void protocolSetCameraExposureMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (isReadRequest(data, len)) {
        // A read answers the stored byte as it was set.
        ret = config.manuExposure;
    } else if (len == 1) {
        // Any byte is stored, but only 1 selects manual exposure on both interfaces; every other
        // value sets 0.
        config.manuExposure = data[0];
        const int manual = data[0] == 1 ? 1 : 0;
        setSensorManuExposureMode_hsi(FPGA_I2C_ID, manual);
        setSensorManuExposureMode_hsi(FPGA_I2C_ID + 1, manual);
    }
    ZEL_DIAG("protocolSetCameraExposureMode set:%d ack:%d\n", len == 1 ? data[0] : -1, ret);
    apiReplyByte(channel, API_CMD_SET_EXPOSURE_MODE, ret);
}

void protocolSetCameraGainTime(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // Twelve bytes: a 32-bit channel, then exposure time and gain as floats.
    if (len == 12) {
        const uint32_t ch = loadLe<uint32_t>(data);
        const float time = loadLe<float>(data + 4);
        const float gain = loadLe<float>(data + 8);
        ZEL_DIAG("protocolSetCameraGainTime ch :%d T:%f G:%f\n", static_cast<int>(ch), time, gain);
        // Channel 0 is both sensor interfaces, channels 1 and 2 one each.
        if (ch == 0) {
            setExposureAll(setSensorManuExposureTime_hsi, time);
            setExposureAll(setSensorManuExposureGain_hsi, gain);
            ret = 1;
        } else if (ch <= 2) {
            // Channel 1 maps to id 0 and channel 2 to id 1; channel 3 and above answer 0.
            const int id = FPGA_I2C_ID + static_cast<int>(ch) - 1;
            setSensorManuExposureTime_hsi(id, time);
            setSensorManuExposureGain_hsi(id, gain);
            ret = 1;
        }
    }
    ZEL_DIAG("API: set camera menual exposure parameter, result = %d\n", ret);
    apiReplyByte(channel, API_CMD_SET_GAIN_TIME, ret);
}

void protocolSetCameraOsd(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Always answers 0 without reading the request.
    apiReplyByte(channel, API_CMD_SET_CAM_OSD, 0);
    ZEL_DIAG("API: set camera osd, result = %d\n", 0);
}

void protocolSetCameraIndex(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Choosing the preview channel by command does nothing in this program; the answer tells the
    // host which channel previews come from.
    const uint8_t ret = static_cast<uint8_t>(getPreviewChannelType());
    // Always the current preview channel, whatever byte was sent.
    apiReplyByte(channel, API_CMD_SET_CAM_INDEX, ret);
    ZEL_DIAG("API: set camera index, result = %d\n", ret);
}

void protocolSetRenderingSolution(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Always answers 0 without reading the request.
    apiReplyByte(channel, API_CMD_SET_CAM_PALLET, 0);
}

void protocolSetGreyBoardRef(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // Exactly 24 bytes, six 4-byte floats.
    if (len == 24) {
        // The host sends six reflectances; the bands beyond them keep theirs.
        float ref[GREYBOARD_BANDS];
        // The current values must be filled in before the copy, or bands past the sixth would be
        // passed uninitialised.
        for (int i = 0; i < GREYBOARD_BANDS; ++i) ref[i] = greyboardPara[i].greyboardreflect;
        memcpy(ref, data, 24);
        // Answers 1 only when setGreyboardRef returns 0.
        ret = setGreyboardRef(ref) == 0 ? 1 : 0;
    }
    apiReplyByte(channel, API_CMD_SET_GREYBOARD_REF, ret);
}

void protocolSetGpsMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (len == 1) {
        // Any byte is stored; a nonzero flag sends later GPS data to the RTK fields in
        // protocolSetGpsData.
        config.useRtkFlag = data[0];
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SET_GPS_MODE, ret);
    ZEL_DIAG("API: set gps mode, result = %d\n", ret);
}

void protocolSetGpsData(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // Longitude, latitude and altitude are read at offsets 12, 16 and 20, four bytes each.
    if (len >= API_GPS_RECORD_MIN) {
        const int32_t lon = loadLe<int32_t>(data + 12);
        const int32_t lat = loadLe<int32_t>(data + 16);
        const int32_t alt = loadLe<int32_t>(data + 20);
        // TiffScope spans every write to peripheralCache below.
        TiffScope cache;
        if (config.useRtkFlag) {
            m_rtk_info &r = peripheralCache.rtk_info;
            // Stored values are in units of 1e-7 degree: 1213456789 becomes 121.3456789 degrees.
            r.rtk_longitude = lon / 1e7;
            r.rtk_latitude = lat / 1e7;
            // The altitude is stored as received, without scaling.
            r.rtk_altitude = alt;
            splitDegrees(lon, r.rtk_longitude_degree, r.rtk_longitude_minute, r.irtk_longitude_minute,
                         r.rtk_longitude_second, r.irtk_longitude_second);
            splitDegrees(lat, r.rtk_latitude_degree, r.rtk_latitude_minute, r.irtk_latitude_minute,
                         r.rtk_latitude_second, r.irtk_latitude_second);
            // Only the RTK path raises an update flag.
            r.rtk_info_update = true;
        } else {
            m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
            // The DLS GPS fields keep the raw integers, unlike the RTK fields.
            g.gps_longitude = lon;
            g.gps_latitude = lat;
            splitDegrees(lon, g.gps_longitude_degree, g.gps_longitude_minute, g.igps_longitude_minute,
                         g.gps_longitude_second, g.igps_longitude_second);
            splitDegrees(lat, g.gps_latitude_degree, g.gps_latitude_minute, g.igps_latitude_minute,
                         g.gps_latitude_second, g.igps_latitude_second);
        }
        ret = 1;
    }
    apiReplyByte(channel, API_CMD_SET_GPS_RAW, ret);
    ZEL_DIAG("API: set gps date, result = %d\n", ret);
}

void protocolSetPositionInfo(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    // Logs the first byte only; the position is not stored, and the host always hears 1.
    ZEL_DIAG("set route position value=%x\n", len > 0 ? data[0] : 0);
    apiReplyByte(channel, API_CMD_SET_POSITION, 1);
    ZEL_DIAG("API: set route position information, result = %d\n", 1);
}

void protocolTimeSync(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (len == 12) {
        uint16_t t[6];  // year, month, day, hour, minute, second
        memcpy(t, data, sizeof t);
        char cmd[ZEL_SYS_CMD_MAX];
        // Builds a date command of month, day, hour, minute, year, then .seconds, each zero-padded
        // to at least two digits, the year to four.
        snprintf(cmd, sizeof cmd, "date %02d%02d%02d%02d%04d.%02d", t[1], t[2], t[3], t[4], t[0], t[5]);
        // Answers 1 only when the command returns 0.
        if (executeManualCommand(cmd, 0) == 0) {
            kx_printf(KX_LOG_WARNIG, "Update time to system OK!\n");
            ret = 1;
        } else {
            kx_printf(KX_LOG_ERROR, "Failed to update time to system!\n");
        }
    }
    apiReplyByte(channel, API_CMD_TIME_SYNC, ret);
    ZEL_DIAG("API: set camera time sync, result = %d\n", ret);
}

void protocolSetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (len == 16) {
        // Every tag is written; the host hears "stored" only when all four were.
        bool stored = true;
        for (int i = 0; i < 4; ++i)
            stored =
                saveSetting("config", TRANSMIT_TAGS[i], "%d", loadLe<int32_t>(data + 4 * i)) == 0 && stored;
        if (!stored) kx_printf(KX_LOG_ERROR, "Set image transmit tag failed\n");
        ret = stored ? 1 : 0;
    }
    apiReplyByte(channel, API_CMD_SET_TRANSMIT_TAG, ret);
    ZEL_DIAG("API: set image transmit tag, result = %d\n", ret);
}

void protocolGetImageTransmitTag(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t len) {
    int32_t tags[4] = {};
    // Only a one-byte request reads; a failed database read leaves all four tags 0.
    if (len == 1) readTransmitTags(tags);
    apiReply(channel, API_CMD_GET_TRANSMIT_TAG, tags, sizeof tags);
    // Logs the four tags read, under an "HDMI control" label.
    ZEL_DIAG("API: HDMI control, result = %d, %d, %d, %d\n", tags[0], tags[1], tags[2], tags[3]);
}

void protocolSetVideoBitRate(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    // The bitrate accepts 1..20.
    setVideoValue(__func__, channel, API_CMD_SET_VIDEO_BITRATE, data, len, config.videoBitrateVal, 1, 20, "VideoBitrate",
                  "API: coderate control");
}

void protocolSetVideoResolution(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    // The resolution accepts 1..3.
    setVideoValue(__func__, channel, API_CMD_SET_VIDEO_RESOLUTION, data, len, config.videoResolution, 1, 3, "Resolution",
                  "API: Video resolution control");
}

void protocolSetCameraIp(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    setNetAddress(__func__, channel, API_CMD_SET_API_NET_IP, data, len, "ProductIP", config.productIP,
                  "API: set camera api IP");
}

void protocolSetUserDeviceIp(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    setNetAddress(__func__, channel, API_CMD_SET_USER_DEVIEC_IP, data, len, "UserServerIP", config.userServerIP,
                  "API: set camera api server IP");
}

void protocolSetUsbNetIp(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Always answers 0 without reading the request.
    apiReplyByte(channel, API_CMD_SET_EXTEND_NET_IP, 0);
    ZEL_DIAG("API: set camera usb net IP, result = %d\n", 0);
}

void protocolSetNetPort(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    if (isReadRequest(data, len)) {
        // A read answers the three ports as 12 bytes in the same order a write sends them.
        const uint32_t ports[3] = {config.apiCmdPort, config.apiMediaPort, config.h264SendPort};
        apiReply(channel, API_CMD_SET_API_NET_PORT, ports, sizeof ports);
        return;
    }
    uint8_t ret = 0;
    if (len == 12) {
        struct {
            const char *item;
            uint32_t *field;
        } const ports[3] = {{"ApiCmdPort", &config.apiCmdPort},
                            {"ApiMediaPort", &config.apiMediaPort},
                            {"H264SendPort", &config.h264SendPort}};
        // Every port is assigned and saved even if an earlier save failed; any failed save turns
        // the answer to 0, while config keeps all three new values.
        ret = 1;
        for (int i = 0; i < 3; ++i) {
            const uint32_t port = loadLe<uint32_t>(data + 4 * i);
            *ports[i].field = port;
            if (saveSetting("info", ports[i].item, "%u", port) != 0) ret = 0;
        }
    }
    apiReplyByte(channel, API_CMD_SET_API_NET_PORT, ret);
    ZEL_DIAG("API: set camera api port number, result = %d\n", ret);
}

void protocolShellReboot(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // A local array rather than a literal, so the command is handed over as writable char storage.
    char cmd[] = "reboot -f";
    // The forced reboot runs before the reply, so the host may never receive the 1.
    zelExec(cmd, 0, nullptr, 0, 0);
    zelSleepMs(SETTLE_MS);
    apiReplyByte(channel, API_CMD_SHELL_REBOOT, 1);
    ZEL_DIAG("API: set camera reboot, result = %d\n", 1);
}

void protocolShellSync(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    char cmd[] = "sync";
    // The command's result is not checked; the host always hears 1.
    executeManualCommand(cmd, 0);
    zelSleepMs(SETTLE_MS);
    apiReplyByte(channel, API_CMD_SHELL_SYNC, 1);
    ZEL_DIAG("API: set camera sync, result = %d\n", 1);
}

void protocolSetCameraLPM(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Always answers 0 without reading the request.
    apiReplyByte(channel, API_CMD_SET_CAMERA_LPM, 0);
    ZEL_DIAG("API: set camera LPM, result = %d\n", 0);
}

void protocolSetCameraCaptureTask(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Always answers 0 without reading the request.
    apiReplyByte(channel, API_CMD_SET_CAPTURE_TASK, 0);
    ZEL_DIAG("API: set camera capture task, result = %d\n", 0);
}

void protocolDeleteUpgradeFile(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // The shell expands the pattern to every matching file on the card; the answer is 1 whether or
    // not any was removed.
    char cmd[] = "rm /mnt/cf_card/HSI_*.bin";
    executeManualCommand(cmd, 0);
    apiReplyByte(channel, API_CMD_DEL_UPGRADE_FILE, 1);
    ZEL_DIAG("API: delete upgrade file, result = %d\n", 1);
}

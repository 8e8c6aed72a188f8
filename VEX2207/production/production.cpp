// Production command set: the handlers on the production server's reader thread, and the worker
// thread that runs calibration steps (a format waits up to 150 s) and sends the aging reports, so
// that the reader thread never blocks on them.
#include "production/production.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "api_port/api_port.h"
#include "camera_profile/config.h"
#include "database/sqlite_db.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "get_image_hsi/get_image_hsi.h"
#include "logger/logger.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "process_image_hsi/image_save_dat.h"
#include "production/production_handlers.h"
#include "production/production_server.h"
#include "share_memory/web_preview.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "trigger_mode/trigger_mode.h"
#include "util/file_util.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"
#include "web_backend_hsi/web_backend_hsi.h"

// Only ProductionAging writes it, from the worker thread, and each report sends the whole record
// as it stands after that call.
productionAgingMsgInfo aging_info;
threadMsgBoxHandleInfo productThreadMsgBoxHandle;
// Written by the worker itself: 1 on a PRODUCT_LINK_UP event and 0 on PRODUCT_LINK_DOWN, both
// arriving as API_PRODUCT_EVT records in its box.
std::atomic<uint32_t> _productLink{0};
// Set to 1 or 0 only by setAging, that is, by calibration steps 6 and 7 running on the worker;
// while it is 1 a timed-out wait produces a report.
std::atomic<uint32_t> _productAging{0};

namespace {

// Sensor bus index passed to every exposure, ROI and standby call in this file.
constexpr int FPGA_I2C_ID = 0;
// A one-byte 0x63 payload of this value reads the stored start mode instead of writing it.
constexpr uint8_t READ_REQUEST = 0xFF;
// Pause after changing the exposure mode or values, so the capture flags are raised only after the
// sensor has taken them.
constexpr uint64_t EXPOSURE_SETTLE_MS = 200;
// Together with FORMAT_POLL_MS this bounds the format wait at 150 polls × 1000 ms = 150 s.
constexpr int FORMAT_POLLS = 150;
constexpr uint64_t FORMAT_POLL_MS = 1000;

// Cube data files on the medium: names ending in ".dat" only. A bare ".dat" pattern would also count
// every listing line that merely contains "dat" (the "update" folder among them).
constexpr const char *COUNT_DAT_FILES = "ls -R /mnt/cf_card/ | grep -c '\\.dat$'";

// A negative count from getFileCount is retried once; a second negative becomes 0, so the result
// record never carries a negative file count.
int countDatFiles() {
    char cmd[ZEL_SYS_CMD_MAX];
    snprintf(cmd, sizeof cmd, "%s", COUNT_DAT_FILES);
    int n = getFileCount(cmd);
    if (n < 0) n = getFileCount(cmd);
    return n < 0 ? 0 : n;
}

// A cube file name the writer makes ("HSC_<date>_VEP2207_<block>.dat"): letters, digits and '_'
// before the extension, so that it can stand in a command line as it is.
bool isCubeDataName(const char *name) {
    // At least one character must sit between "HSC_" and ".dat": "HSC_.dat" has n = 8 and is
    // refused.
    const size_t n = strlen(name);
    if (n <= 8 || strncmp(name, "HSC_", 4) != 0 || strcmp(name + n - 4, ".dat") != 0) return false;
    // Only the part before the extension is checked, so a name with '.', '/', spaces or quotes is
    // refused before it can reach the rm command lines below.
    return std::all_of(name, name + n - 4, [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Removes the newest cube block (its .dat and .hdr) of the current picture folder. 0 when the
// command ran, -1 when there is none.
int deleteLastCapture() {
    char dir[MEDIA_DIR_MAX];
    if (getPicDir(dir, nullptr) != 0) return -1;
    char cmd[ZEL_SYS_CMD_MAX];
    // snprintf returns the length it wanted; a value at or above the buffer size means the command
    // was cut, so nothing is run.
    if (snprintf(cmd, sizeof cmd, "ls %s | grep '^HSC_.*\\.dat$' | tail -n 1", dir) >= static_cast<int>(sizeof cmd))
        return -1;
    char names[1][ZEL_SYS_ACK_LINE] = {};
    // The listing must yield exactly one line, and that line must pass isCubeDataName before it is
    // pasted into rm.
    if (getFileFuzzy(cmd, names, 1) != 1 || !isCubeDataName(names[0])) return -1;
    // Points at the ".dat" suffix, the last 4 characters before the terminator, so the same buffer
    // can be turned into the header name.
    char *ext = names[0] + strlen(names[0]) - 4;
    if (snprintf(cmd, sizeof cmd, "rm %s/%s", dir, names[0]) >= static_cast<int>(sizeof cmd) ||
        executeManualCommand(cmd, 0) != 0)
        return -1;
    // Copies 4 bytes over ".dat" and keeps the terminator, e.g. "HSC_x_VEP2207_3.dat" becomes
    // "HSC_x_VEP2207_3.hdr".
    memcpy(ext, ".hdr", 4);
    // A block whose recording is still open has no header yet.
    if (snprintf(cmd, sizeof cmd, "rm -f %s/%s", dir, names[0]) < static_cast<int>(sizeof cmd))
        executeManualCommand(cmd, 0);
    // The result reflects only the .dat removal; a failed or cut header command does not change
    // it.
    return 0;
}

// Any nonzero ExposureMode takes entry 0 of the packet's time and gain as manual exposure; zero
// puts the sensor back on automatic exposure.
int calibrationCapture(const productionCalibMsgInfo &pkt) {
    const uint32_t before = getPicSaveIndex(0);
    if (pkt.ExposureMode != 0) {
        const float time = pkt.fExposureTime[0];
        const float gain = pkt.fGain[0];
        // The manual mode is switched on before the time and gain are written.
        setSensorManuExposureMode_hsi(FPGA_I2C_ID, 1);
        printf("gain = %f\n", gain);
        printf("exporeTime = %f\n", time);
        setSensorManuExposureTime_hsi(FPGA_I2C_ID, time);
        setSensorManuExposureGain_hsi(FPGA_I2C_ID, gain);
        zelSleepMs(EXPOSURE_SETTLE_MS);
    } else {
        setSensorManuExposureMode_hsi(FPGA_I2C_ID, 0);
        zelSleepMs(EXPOSURE_SETTLE_MS);
        // Raised only on the automatic path.
        isManulTakePhoto.store(true);
    }
    setSaveFpvJpegFlag();  // takes the shot before its line can move the index on
    setPreviewCaptureFlag(1);
    // The line is written later by the cube writer; only a save index that has already moved counts.
    return getPicSaveIndex(0) != before ? 0 : -1;
}

int calibrationFormat() {
    // Formatting goes ahead only when getSDFormatEnable reports exactly 1.
    if (getSDFormatEnable() != 1) {
        printf("Production: format storage failed\n");
        return -1;
    }
    // When the start returns nonzero, polling is skipped and that value is judged by the same ret
    // == 1 test below.
    int ret = beginToFormatStorageCard();
    if (ret == 0) {
        // Stops as soon as the result leaves 0. A result still 0 after 150 polls fails the ret ==
        // 1 test.
        for (int i = 0; i < FORMAT_POLLS && getFormatStorageResult() == 0; ++i) zelSleepMs(FORMAT_POLL_MS);
        ret = getFormatStorageResult();
    }
    printf("ret:%d\n", ret);
    return ret == 1 ? 0 : -1;
}

// The photo format is changed both in the running config and in the stored settings, while
// PhotoMode is only stored. The step reports 0 whatever saveSetting returns.
int calibrationDefaults() {
    saveSetting("trigger", "PhotoMode", "0");
    config.photoFormat = PARA_PIC_TIFF;
    saveSetting("config", "PhotoFormatType", "0");
    return 0;
}

// Aging on (timer mode every 2 s, reports) or off. The mode thread is not started in this program,
// so the timer request finds no box and is dropped; only the reports show that aging runs.
int setAging(bool on) {
    // arg[0] is the timer period in seconds: 2 when turning on, 0 when turning off.
    float arg[2] = {on ? 2.0f : 0.0f, 0};
    setTriMode(on ? TRI_MODE_TIME : TRI_MODE_OFF, arg);
    // The flag follows the request whatever setTriMode did with it.
    _productAging.store(on ? 1 : 0);
    printf(on ? "start Aging ...\n" : "stop Aging ...\n");
    return 0;
}

int runCalibrationStep(const productionCalibMsgInfo &pkt) {
    // Steps 2 and 5 succeed without doing anything, 6 and 7 share setAging, and any other iCmd
    // gives -1 in the result.
    switch (pkt.iCmd) {
        case PRODUCTION_CALIB_CAPTURE:
            return calibrationCapture(pkt);
        case PRODUCTION_CALIB_FORMAT:
            return calibrationFormat();
        case PRODUCTION_CALIB_NOP2:
        case PRODUCTION_CALIB_NOP5:
            return 0;
        case PRODUCTION_CALIB_DELETE_LAST:
            return deleteLastCapture();
        case PRODUCTION_CALIB_DEFAULTS:
            return calibrationDefaults();
        case PRODUCTION_CALIB_AGING_START:
        case PRODUCTION_CALIB_AGING_STOP:
            return setAging(pkt.iCmd == PRODUCTION_CALIB_AGING_START);
        default:
            return -1;
    }
}

}  // namespace

// When allocation fails, channel->apisPort is left untouched. The two tables are static, so
// installApiHandlers gets storage that lives as long as the program.
ApiProtocolHandleinfo *loadProductionFunction(ApiProtocolHandleinfo *channel) {
    if (channel == nullptr) return nullptr;
    apisFunctionInfo *table = allocApisFunctionInfo();
    if (table == nullptr) return nullptr;
    static constexpr ApiHandlerSlot always[] = {
        {API_CMD_GET_CAMERA_SN, protocolGetCameraSn},
        {API_CMD_SET_TRANSMIT_TAG, protocolSetImageTransmitTag},
        {API_CMD_GET_TRANSMIT_TAG, protocolGetImageTransmitTag},
        {API_CMD_SET_CAM_START_MODE, protocolSetStartMode},
        {API_CMD_SHELL_REBOOT, protocolShellReboot},
        {API_CMD_SHELL_SYNC, protocolShellSync},
    };
    static constexpr ApiHandlerSlot factory[] = {
        {API_CMD_SET_CAM_SN, protocolSetCameraSN},
        {API_CMD_SET_CAM_IP, protocolSetProductionIP},
        {API_CMD_SET_CAM_MAC, protocolSetNetMac},
        {API_CMD_SET_CAM_CALIB, protocolProductionCalibration},
        {API_CMD_SET_CAM_VER, protocolSetSoftwareVersion},
        {API_CMD_SET_CAM_BAND_INFO, protocolSetBandInfo},
        {API_CMD_SET_VI_CAM_HDMI_CH, protocolSetHdmiPreviewChn},
        {API_CMD_WRITE_CONFIG, protocolWriteConfig},
        {API_CMD_SET_NET_TEST, protocolSetCameraNetTest},
    };
    installApiHandlers(table, always);
    // The mode is read once: a change by 0x63 takes effect at the next start.
    if (config.appType != CameraAppModeUser) installApiHandlers(table, factory);
    channel->apisPort = table;
    return channel;
}

void protocolSetCameraSN(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    // The buffer has 13 bytes, so the 12 copied bytes always leave a terminator. A longer payload
    // is cut to its first 12 bytes, and an embedded zero ends the SN early.
    char sn[13] = {};
    memcpy(sn, data, std::min<size_t>(len, 12));
    const uint8_t ret =
        len > 0 ? productionSaveInfo("SN", sn, "Set camera SN OK\n", "Set camera SN failed\n") : 0;
    apiReplyByte(channel, API_CMD_SET_CAM_SN, ret);
}

void protocolSetProductionIP(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (len == 4) {
        char ip[16];
        snprintf(ip, sizeof ip, "%d.%d.%d.%d", data[0], data[1], data[2], data[3]);
        ret = productionSaveInfo("FactoryIP", ip, "Set production IP OK\n", "Set production IP failed\n");
    }
    apiReplyByte(channel, API_CMD_SET_CAM_IP, ret);
}

void protocolSetNetMac(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (len == 6) {
        char mac[18];
        // %x does not zero-pad, so {0x00,0x1a,...} gives "0:1a:...". Six bytes at most need 17
        // characters plus the terminator.
        snprintf(mac, sizeof mac, "%x:%x:%x:%x:%x:%x", data[0], data[1], data[2], data[3], data[4], data[5]);
        ret = productionSaveInfo("Mac", mac, "Set net Mac OK\n", "Set net Mac failed\n");
    }
    apiReplyByte(channel, API_CMD_SET_CAM_MAC, ret);
}

void protocolSetStartMode(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // With len 1, 0xFF returns config.appType cut to one byte; any other value is stored as
    // AppType, and the reply is 1 only if the save succeeded. Other lengths get 0.
    if (len == 1 && data[0] == READ_REQUEST)
        ret = static_cast<uint8_t>(config.appType);
    else if (len == 1)
        ret = saveSetting("config", "AppType", "%d", data[0]) == 0 ? 1 : 0;
    apiReplyByte(channel, API_CMD_SET_CAM_START_MODE, ret);
}

void protocolProductionCalibration(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    printf("reveced product clibration cmd\n");
    // A packet shorter than the record leaves the rest of it 0, never a former packet's bytes.
    auto *pkt = static_cast<productionCalibMsgInfo *>(memp_calloc(vex2207::MEMP_1KB));
    if (pkt == nullptr) {
        productionCalibrationRefused(channel, "no 1KB block free");
        return;
    }
    // Bytes beyond the record's size are dropped.
    memcpy(pkt, data, std::min<size_t>(len, sizeof *pkt));
    MsgBoxCmdMsgInfo msg{};
    msg.msg_type = API_PRODUCT_PKT;
    msg.msgPackage = pkt;
    // postMsgByWait is expected to return the bytes posted; anything else, including a box the
    // worker has not yet created, counts as a failure. No reply is sent here on success, because
    // the worker sends the result.
    if (postMsgByWait(&productThreadMsgBoxHandle, &msg, sizeof msg) != static_cast<int>(sizeof msg)) {
        memp_free(vex2207::MEMP_1KB, pkt);
        productionCalibrationRefused(channel, "the worker's box took no record");
    }
}

void protocolSetSoftwareVersion(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    if (len == 3) {
        char ver[16];
        // {1,2,3} gives "V1.2.3"; the longest, "V255.255.255", fits the 16 bytes.
        snprintf(ver, sizeof ver, "V%d.%d.%d", data[0], data[1], data[2]);
        ret = productionSaveInfo("SoftwareVersion", ver, "Set software version OK\n",
                                 "Set software version failed\n");
    }
    apiReplyByte(channel, API_CMD_SET_CAM_VER, ret);
}

void protocolSetBandInfo(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // The 8 bytes are four 16-bit band values in host byte order, one for each CMOS item. memcpy
    // reads them at any alignment.
    if (len == 8) {
        static constexpr const char *items[4] = {"Cmos1Band", "Cmos2Band", "Cmos3Band", "Cmos4Band"};
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            uint16_t band;
            memcpy(&band, data + 2 * i, sizeof band);
            // saveSetting is called before ok is tested, so every item is still written after an
            // earlier one failed; any failure makes the reply 0.
            ok = saveSetting("info", items[i], "%d", band) == 0 && ok;
        }
        ok = saveSetting("info", "Use720BandHP", "1") == 0 && ok;
        kx_printf(KX_LOG_ERROR, ok ? "Set band info OK\n" : "Set band info failed\n");
        ret = ok ? 1 : 0;
    }
    apiReplyByte(channel, API_CMD_SET_CAM_BAND_INFO, ret);
}

void protocolSetHdmiPreviewChn(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    // Replies 1 without reading the payload.
    apiReplyByte(channel, API_CMD_SET_VI_CAM_HDMI_CH, 1);
}

void protocolWriteConfig(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    apiReplyByte(channel, API_CMD_WRITE_CONFIG, 0);
    printf("wirte config to spi flash, result = %d\n", 0);
}

void protocolSetCameraNetTest(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    productionNetTest(channel, data, len);
}

void protocolSetRoiInfo(ApiProtocolHandleinfo *, uint8_t *data, uint16_t len) {
    // Any length other than 16 is ignored without a reply.
    if (len != 16) return;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        uint32_t w;
        memcpy(&w, data + 4 * i, sizeof w);
        // Only the low 16 bits of each word are kept: 0x00010800 becomes 2048.
        v[i] = static_cast<uint16_t>(w);
    }
    const int x = v[0], y = v[1], width = v[2], height = v[3];
    // Capture is stopped before the preview size and sensor ROI change, the FPGA is put in
    // standby, and capture is restarted at the new width and height.
    stopV4l2(hsiViCtx);
    setPreviewResolution_Hsi(width, height);
    setSensorRoiWidth_hsi(FPGA_I2C_ID, width);
    setSensorRoiPos_hsi(FPGA_I2C_ID, x);
    setSensorRo1Height_hsi(FPGA_I2C_ID, height);
    setSensorRo1Pos_hsi(FPGA_I2C_ID, y);
    setFpgaStandbyMode_hsi(FPGA_I2C_ID);
    initV4l2(hsiViCtx, 1, width, height);
    printf("set camera iperf3 tools, result = %d\n", 1);
}

void protocolSetBinMode(ApiProtocolHandleinfo *, uint8_t *data, uint16_t len) {
    // A type at or beyond BINNING_TYPE_NUM is ignored, which keeps the nh_info index in range.
    if (len != 1 || data[0] >= BINNING_TYPE_NUM) return;
    // The requested type divides 4096×2080: divisors 2 and 2 would give 2048×1040.
    const int width = 4096 / nh_info[data[0]][0];
    const int height = 2080 / nh_info[data[0]][1];
    // The FPGA set-up takes its fpga_nh_info entry from config.spatialSpectral (entry 0 when out
    // of range), while the capture size comes from the requested type.
    const int current = config.spatialSpectral < BINNING_TYPE_NUM ? config.spatialSpectral : 0;
    stopV4l2(hsiViCtx);
    setPreviewResolution_Hsi(width, height);
    initfpgaCfg(maxExposureCount(config.frameRate), width, height, 0, startLine, fpga_nh_info[current][0],
                fpga_nh_info[current][1], 0, 0, 0, 1);
    initV4l2(hsiViCtx, 1, width, height);
    printf("set camera iperf3 tools, result = %d\n", 0);
}

int ProductionPktProcess(productionCalibMsgInfo *pkt) {
    productionCalibResultMsgInfo result{};
    // A null packet still gets a reply, with -1 in iCmdRet.
    result.iCmdRet = -1;
    if (pkt != nullptr) {
        printf("### recv calib pkt %d\n", static_cast<int>(pkt->iCmd));
        result.iCmdRet = runCalibrationStep(*pkt);
    }
    // Counted after the step, so a format or a delete shows in this result.
    result.iFileCount = static_cast<uint32_t>(countDatFiles());
    float time = 0, gain = 0;
    readSensorExposureTime_hsi(FPGA_I2C_ID, &time);
    readSensorExposureGain_hsi(FPGA_I2C_ID, &gain);
    result.fExposureTime[0] = time;
    result.fGain[0] = gain;
    memcpy(result.chSN, cameraProductInfo.productID, sizeof result.chSN);
    printf("**************返回的数据*****************\n");
    printf("[定标] fExposureTime: %f\n", time);
    printf("[定标] fGain: %f\n", gain);
    printf("[定标] pic_file_num: %d\n", static_cast<int>(result.iFileCount));
    // Sent on productApiHandle, the production channel, not on a channel passed in.
    apiReply(productApiHandle, API_CMD_SET_CAM_CALIB, &result, sizeof result);
    printf("pkt calib ack %d\n", static_cast<int>(result.iCmdRet));
    return result.iCmdRet;
}

void ProductionAging() {
    productionAgingMsgInfo &a = aging_info;
    // Only the counter carries over between calls; the other fields set here are read again for
    // each report.
    a.send_number = a.send_number + 1;
    memcpy(a.camera_sn, cameraProductInfo.productID, sizeof a.camera_sn);
    a.trigger_number = getPicSaveIndex(0);
    TemperatureInfo t{};
    getTemperatureInfo(&t);
    a.cpu_temp = t.cpuTemperature;
    a.board_temp = t.pcbTemperature;
    // No FPGA temperature is read, so this field is cleared each time.
    memset(a.fpga_temp, 0, sizeof a.fpga_temp);
    storageStatusInfo s{};
    getCameraStorageStatus(&s);
    a.sd_free_capacity = s.freeCapacity;
    a.camera_status = getCameraStatus();
    {
        TiffScope cache;
        productionAgingPeripherals(a, peripheralCache.tiff_comcu, peripheralCache.tiff_dls);
    }
    printf("aging_info.camera_status:%d\n", a.camera_status);
    apiReply(productApiHandle, API_CMD_SET_CAM_AGING, &a, sizeof a);
}

void *ProductionCmdProcessThread(void *) {
    prctl(PR_SET_NAME, "ProductionCmdProcessThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "ProductionCmdProcessThread",
              static_cast<int>(gettid()));
    // The box exists only from here on; calibration packets posted before this are refused by
    // protocolProductionCalibration.
    if (createMsgBox(&productThreadMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "ProductionCmdProcessThread: createMsgBox failed\n");
        return nullptr;
    }
    uint32_t budgetMs = PRODUCTION_AGING_PERIOD_MS;
    for (;;) {
        MsgBoxCmdMsgInfo msg{};
        int ret;
        if (_productLink.load() != 0 || _productAging.load() != 0) {
            // The budget is refilled only once it reaches 0, so a packet arriving partway through
            // a wait does not restart the 3 s period.
            if (budgetMs == 0) budgetMs = PRODUCTION_AGING_PERIOD_MS;
            printf("fetchMsgByWaitC %d\n", static_cast<int>(budgetMs));
            ret = productionFetchWithBudget(&productThreadMsgBoxHandle, &msg, sizeof msg, &budgetMs);
        } else {
            printf("fetchMsgByWait ");
            // With no link and no aging, the worker blocks until a record arrives and sends no
            // reports.
            ret = fetchMsgByWait(&productThreadMsgBoxHandle, &msg, sizeof msg, -1);
        }
        fflush(stdout);
        // 0 means the wait ran out; with only the link up, nothing is sent and the loop waits
        // again.
        if (ret == 0) {
            if (_productAging.load() != 0) ProductionAging();
            continue;
        }
        // A record of any other size is skipped without touching msgPackage.
        if (ret != static_cast<int>(sizeof msg)) continue;
        printf("received product msg\n");
        printf("msg->msg_type = %d\n", static_cast<int>(msg.msg_type));
        if (msg.msg_type == API_PRODUCT_PKT) {
            auto *pkt = static_cast<productionCalibMsgInfo *>(msg.msgPackage);
            ProductionPktProcess(pkt);
            // The block from protocolProductionCalibration is returned to its pool only after the
            // reply has gone out.
            memp_free(vex2207::MEMP_1KB, pkt);
        } else if (msg.msg_type == API_PRODUCT_EVT) {
            if (msg.msgCmd == PRODUCT_LINK_UP) _productLink.store(1);
            if (msg.msgCmd == PRODUCT_LINK_DOWN) _productLink.store(0);
        }
    }
}

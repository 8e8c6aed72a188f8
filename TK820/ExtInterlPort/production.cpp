// Production command set: the handlers on the production server's reader thread, and the worker that
// runs the calibration steps (a test shot takes seconds, a format up to 15 s) and sends the aging
// reports, so that the reader never blocks on them.
#include "ExtInterlPort/production.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Database/config.h"
#include "Database/para_set.h"
#include "ExtInterlPort/api_function.h"
#include "Hisilicon/msg_box_types.h"
#include "Hisilicon/qz_isp.h"
#include "Hisilicon/qz_vi.h"
#include "Mcu/mcu_function.h"
#include "Mcu/peripheral_cache.h"
#include "StatusMonitor/status_monitor.h"
#include "VencMp4/save_mp4.h"
#include "VencPicture/pic_make.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "database/sqlite_db.h"
#include "hi_mpi.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "production/production_handlers.h"
#include "production/production_server.h"
#include "sony_imx577/imx577.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "util/file_util.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

using tk820::MsgBoxMsgInfo;

// The single aging report record, updated in place by ProductionAging on the worker thread and
// sent whole each time, so every field keeps its last value between reports.
productionAgingMsgInfo aging_info;
threadMsgBoxHandleInfo productThreadMsgBoxHandle;
// Set to 1 by calibration step 6 and to 0 by step 7, both on the worker thread; while it is
// non-zero the worker sends a report on every pass of its loop.
std::atomic<uint32_t> _productAging{0};
// Set and cleared by the worker from PRODUCT_LINK_UP and PRODUCT_LINK_DOWN events; while it or
// aging is set, the worker waits with a time budget instead of blocking without end.
std::atomic<uint32_t> _productLink{0};
// Aging interval in seconds, stored by step 6 and read by the worker whenever its wait budget has
// run down to 0.
std::atomic<int> TimeInterval_test{0};

namespace {

// A one-byte payload of this value in the start-mode command reads the mode instead of storing it.
constexpr uint8_t READ_REQUEST = 0xFF;
// The worker's first timed wait; later budgets come from TimeInterval_test, for example 5 s gives
// 5000 ms.
constexpr uint32_t FIRST_WAIT_MS = 3000;
// An aging interval of 0 would make the worker send reports in a tight loop, flooding the factory
// link and the processor; the trigger thread also waits 1 s for a non-positive interval.
constexpr uint32_t ZERO_INTERVAL_WAIT_MS = 1000;
// Pause after switching the exposure mode, before the pipes are written.
constexpr uint64_t EXPOSURE_SETTLE_MS = 1000;
constexpr uint64_t BEFORE_SHOT_MS = 500;
constexpr uint64_t AFTER_SHOT_MS = 1000;
// Up to 151 polls 100 ms apart, about 15 s, for the format to finish.
constexpr int FORMAT_POLLS = 151;
constexpr uint64_t FORMAT_POLL_MS = 100;
// Up to 20 tries 0.5 s apart, so one file count can take up to 10 s.
constexpr int COUNT_ATTEMPTS = 20;
constexpr uint64_t COUNT_RETRY_MS = 500;
// Pipes 0 to 6, matching the seven exposure entries of a calibration packet.
constexpr int ISP_PIPES = 7;
// Ranges written into automatic exposure: exposure time and analog gain, each as a minimum and a
// maximum.
constexpr uint32_t AE_TIME_MIN = 10, AE_TIME_MAX = 6000;
constexpr uint32_t AE_AGAIN_MIN = 1024, AE_AGAIN_MAX = 10240;
// The colour sensor whose temperature fills the six report entries.
constexpr int COLOUR_PIPE = 0;
constexpr int COLOUR_TEMP_ENTRIES = 6;

// Shell pipelines that count the lines of a recursive listing of /mnt/udisk that match each
// pattern.
constexpr const char *COUNT_TIF = "ls -lR /mnt/udisk/ | grep '.tif' |wc -l";
constexpr const char *COUNT_JPG = "ls -lR /mnt/udisk/ | grep '.jpg' |wc -l";

// Manual exposure on pipes 0-6 from the request's entries 0-6; pipe 1 has no sensor and refuses.
void manualExposure(const productionCalibMsgInfo &pkt) {
    // Mode 1 is manual; the settle pause comes before any pipe is written.
    setExposureMode(1);
    zelSleepMs(EXPOSURE_SETTLE_MS);
    for (int pipe = 0; pipe < ISP_PIPES; ++pipe) {
        // Each pipe takes the packet's time and gain entry of the same index.
        expPara p{pkt.fExposureTime[pipe], pkt.fGain[pipe]};
        if (QZ_ISP_setExposurePara(pipe, &p) != 0)
            kx_printf(KX_LOG_ERROR, "Production: set exposure of pipe %d failed\n", pipe);
    }
}

// Automatic exposure: the attributes in force with only the exposure-time and analog-gain ranges
// changed, so the pipes keep their tuning (speed, tolerance, strategy).
void automaticExposure() {
    // Mode 0 is automatic, with the same settle pause as manual exposure.
    setExposureMode(0);
    zelSleepMs(EXPOSURE_SETTLE_MS);
    for (int pipe = 0; pipe < ISP_PIPES; ++pipe) {
        // Zeroed, and written back only when the current attributes were read; r carries either
        // the read failure or the write failure into the log below.
        ISP_EXPOSURE_ATTR_S attr{};
        HI_S32 r = HI_MPI_ISP_GetExposureAttr(pipe, &attr);
        if (r == HI_SUCCESS) {
            attr.stAuto.stExpTimeRange.u32Min = AE_TIME_MIN;
            attr.stAuto.stExpTimeRange.u32Max = AE_TIME_MAX;
            attr.stAuto.stAGainRange.u32Min = AE_AGAIN_MIN;
            attr.stAuto.stAGainRange.u32Max = AE_AGAIN_MAX;
            r = HI_MPI_ISP_SetExposureAttr(pipe, &attr);
        }
        if (r != HI_SUCCESS)
            kx_printf(KX_LOG_ERROR, "Production: automatic exposure of pipe %d failed: %#x\n", pipe,
                      static_cast<unsigned>(r));
    }
}

int testShot(const productionCalibMsgInfo &pkt) {
    // Raw saving is switched on before the shot, so the test shot keeps its raw picture.
    cfgSet(config.rawSave, uint8_t{1});
    if (pkt.ExposureMode != 0)
        manualExposure(pkt);
    else
        automaticExposure();
    // Success is judged by the save index moving: 41 before and 42 after returns 0, while an
    // unchanged 41 returns -1.
    const uint32_t before = getPicSaveIndex(0);
    zelSleepMs(BEFORE_SHOT_MS);
    viSingleTri();
    zelSleepMs(AFTER_SHOT_MS);
    return getPicSaveIndex(0) != before ? 0 : -1;
}

int formatStorage() {
    // Formatting starts only when storage reports format enable 1; otherwise the step fails at
    // once.
    if (getStorageFormatEnable() != 1) {
        printf("Production: format storage failed\n");
        return -1;
    }
    beginToFormatSDCard();
    int result = 0;
    // A result of 0 means the format is still running; the first non-zero result ends the polling.
    for (int i = 0; i < FORMAT_POLLS; ++i) {
        result = getFormatSDResult();
        if (result != 0) break;
        zelSleepMs(FORMAT_POLL_MS);
    }
    // Only 1 counts as success; any other result, or still 0 after all polls, returns -1.
    return result == 1 ? 0 : -1;
}

int setAging(const productionCalibMsgInfo &pkt, bool on) {
    if (on) {
        // The interval feeds both the worker's report period and the timed trigger mode, whose
        // argument is interval and 0.
        TimeInterval_test.store(static_cast<int>(pkt.TimeInterval));
        float arg[2] = {static_cast<float>(pkt.TimeInterval), 0};
        setTriMode(TRI_MODE_TIME, arg);
        // Set only after the trigger mode is configured, so the worker's first report follows it.
        _productAging.store(1);
        printf("start Aging ...\n");
    } else {
        setTriMode(TRI_MODE_OFF, nullptr);
        _productAging.store(0);
        printf("stop Aging ...\n");
    }
    // Both directions always return 0, whatever the trigger mode calls did.
    return 0;
}

// The step's iCmdRet; *count tells whether the answer carries a file count.
int runStep(const productionCalibMsgInfo &pkt, bool *count) {
    *count = true;
    // The step is chosen by iCmd: 0 takes a test shot, 1 formats, 2 and 5 do nothing and succeed,
    // 4 selects TIFF pictures, 6 and 7 start and stop aging, 8 sets manual exposure without a
    // shot; other values return -1.
    switch (pkt.iCmd) {
        case 0:
            return testShot(pkt);
        case 1:
            *count = false;
            return formatStorage();
        case 2:
        case 5:
            return 0;
        case 3: {
            char dir[MEDIA_DIR_MAX];
            getPicDir(dir, nullptr);
            return -1;
        }
        case 4:
            // Photo mode 0 is saved and the picture type is set to TIFF, the format counted by
            // COUNT_TIF.
            saveSetting("trigger", "PhotoMode", "0");
            savePicType(PARA_PIC_TIFF);
            return 0;
        case 6:
        case 7:
            // Step 6 turns aging on and step 7 turns it off.
            return setAging(pkt, pkt.iCmd == 6);
        case 8:
            *count = false;
            printf("qwer\n");
            // Like a test shot's setup, but without the trigger and without a file count in the
            // answer.
            cfgSet(config.rawSave, uint8_t{1});
            manualExposure(pkt);
            return 0;
        default:
            return -1;
    }
}

// One pipeline's count, tried 20 times 0.5 s apart while it fails; the last result stands.
int countFiles(const char *pipeline) {
    // The pipeline text is copied into a buffer of ZEL_SYS_CMD_MAX bytes, so a longer one would be
    // cut short.
    char cmd[ZEL_SYS_CMD_MAX];
    snprintf(cmd, sizeof cmd, "%s", pipeline);
    int n = -1;
    // Stops at the first count of 0 or more, but still sleeps 0.5 s after it, so each successful
    // count takes at least 0.5 s.
    for (int i = 0; i < COUNT_ATTEMPTS && n < 0; ++i) {
        n = getFileCount(cmd);
        zelSleepMs(COUNT_RETRY_MS);
    }
    return n;
}

}  // namespace

void loadProductionFunction(ApiProtocolHandleinfo *channel) {
    // A NULL channel or a failed table allocation leaves channel->apisPort unchanged.
    if (channel == nullptr) return;
    apisFunctionInfo *table = allocApisFunctionInfo();
    if (table == nullptr) return;
    static constexpr ApiHandlerSlot always[] = {
        {0x01, protocolGetCameraSn},         {0x04, protocolGetCameraWaveBand},
        {0x50, protocolSetImageTransmit},    {0x51, protocolSetCameraNetStream},
        {0x52, protocolSetCameraHdmi},       {0x53, protocolSetImageTransmitTag},
        {0x54, protocolGetImageTransmitTag}, {API_CMD_SET_CAM_START_MODE, protocolSetStartMode},
        {0x90, protocolShellReboot},         {0x91, protocolShellSync},
    };
    // 0x65 stays empty: the code is used only by the camera's aging reports.
    static constexpr ApiHandlerSlot factory[] = {
        {API_CMD_SET_CAM_SN, protocolSetCameraSN},
        {API_CMD_SET_CAM_IP, protocolSetProductionIP},
        {API_CMD_SET_CAM_MAC, protocolSetNetMac},
        {API_CMD_SET_CAM_CALIB, protocolProductionCalibration},
        {API_CMD_SET_CAM_VER, protocolSetSoftwareVersion},
        {API_CMD_SET_CAM_BAND_INFO, protocolSetBandInfo},
        {API_CMD_SET_VI_CAM_HDMI_CH, protocolSetHdmiPreviewChn},
        {API_CMD_WRITE_CONFIG, protocolWriteConfig},
        {API_CMD_SET_CAM_MODULE_SN, protocolSetCameraModuleSn},
        {API_CMD_SET_NET_TEST, protocolSetCameraNetTest},
    };
    installApiHandlers(table, always);
    // Factory commands are installed in every mode except user mode, on top of the commands
    // installed in all modes.
    if (config.appType != CameraAppModeUser) installApiHandlers(table, factory);
    // The table is attached only after both sets are installed.
    channel->apisPort = table;
}

// The serial is exactly the 12 payload bytes, a zero byte among them ending it: nothing past the
// payload is read.
void protocolSetCameraSN(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    uint8_t ret = 0;
    if (dataLen == 12 && dataBuf != nullptr) {
        // Thirteen zeroed bytes, so twelve copied bytes always end with a terminator.
        char sn[13] = {};
        memcpy(sn, dataBuf, 12);
        ret = productionSaveInfo("SN", sn, "Set camera SN OK\n", "Set camera SN failed\n");
    }
    apiReplyByte(channel, API_CMD_SET_CAM_SN, ret);
}

void protocolSetProductionIP(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    uint8_t ret = 0;
    if (dataLen == 4 && dataBuf != nullptr) {
        char ip[16];
        snprintf(ip, sizeof ip, "%d.%d.%d.%d", dataBuf[0], dataBuf[1], dataBuf[2], dataBuf[3]);
        ret = productionSaveInfo("FactoryIP", ip, "Set production IP OK\n", "Set production IP failed\n");
    }
    apiReplyByte(channel, API_CMD_SET_CAM_IP, ret);
}

void protocolSetNetMac(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    uint8_t ret = 0;
    if (dataLen == 6 && dataBuf != nullptr) {
        char mac[18];
        // Bytes are printed without padding, so 0x0A gives "a"; the longest result of 17
        // characters fits in 18 bytes.
        snprintf(mac, sizeof mac, "%x:%x:%x:%x:%x:%x", dataBuf[0], dataBuf[1], dataBuf[2], dataBuf[3], dataBuf[4],
                 dataBuf[5]);
        ret = productionSaveInfo("Mac", mac, "Set net Mac OK\n", "Set net Mac failed\n");
    }
    apiReplyByte(channel, API_CMD_SET_CAM_MAC, ret);
}

void protocolSetStartMode(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    uint8_t ret = 0;
    // A payload of any length other than 1 answers 0.
    if (dataLen == 1 && dataBuf != nullptr && dataBuf[0] == READ_REQUEST) {
        ret = static_cast<uint8_t>(config.appType);
    } else if (dataLen == 1 && dataBuf != nullptr) {
        // Stored only: the running mode and its handler table stay until the next start. A failed
        // write answers 0, not 1, so the factory tool does not take an unsaved mode for saved.
        ret = saveSetting("config", "AppType", "%d", dataBuf[0]) == 0 ? 1 : 0;
    }
    apiReplyByte(channel, API_CMD_SET_CAM_START_MODE, ret);
}

void protocolProductionCalibration(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    printf("reveced product clibration cmd\n");
    // A short packet would leave the worker reading the rest of the request from a former packet's bytes.
    if (dataLen != sizeof(productionCalibMsgInfo) || dataBuf == nullptr) {
        productionCalibrationRefused(channel, "a packet of the wrong length");
        return;
    }
    // The packet is copied into a pool block; on a successful post the worker owns it and frees it
    // after processing.
    void *block = memp_malloc(tk820::MEMP_1K);
    if (block == nullptr) {
        productionCalibrationRefused(channel, "no 1K block free");
        return;
    }
    memcpy(block, dataBuf, sizeof(productionCalibMsgInfo));
    MsgBoxMsgInfo msg{};
    msg.msg_type = LINK_PRODUCT_PKT;
    msg.production = block;
    // The post must take the whole record; otherwise the block is freed here and the request is
    // refused at once.
    if (postMsgByWait(&productThreadMsgBoxHandle, &msg, sizeof msg) != static_cast<int>(sizeof msg)) {
        memp_free(tk820::MEMP_1K, block);
        productionCalibrationRefused(channel, "the worker's box took no record");
    }
}

void protocolSetSoftwareVersion(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    uint8_t ret = 0;
    if (dataLen == 3 && dataBuf != nullptr) {
        char ver[16];
        // Three bytes {1,2,3} give "V1.2.3".
        snprintf(ver, sizeof ver, "V%d.%d.%d", dataBuf[0], dataBuf[1], dataBuf[2]);
        ret = productionSaveInfo("SoftwareVersion", ver, "Set software version OK\n",
                                 "Set software version failed\n");
    }
    apiReplyByte(channel, API_CMD_SET_CAM_VER, ret);
}

void protocolSetBandInfo(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    uint8_t ret = 0;
    if (dataLen == 12 && dataBuf != nullptr) {
        static constexpr const char *items[5] = {"Cmos1Band", "Cmos2Band", "Cmos3Band", "Cmos4Band", "Cmos5Band"};
        uint16_t v[6];
        // Twelve bytes are read as six 16-bit values in host byte order: five band values, then a
        // flag.
        memcpy(v, dataBuf, sizeof v);
        bool ok = true;
        // The save is called before ok is tested, so all five writes are tried even after one has
        // failed.
        for (int i = 0; i < 5; ++i) ok = saveSetting("info", items[i], "%d", v[i]) == 0 && ok;
        // Only a flag of 1 writes Use720BandHP; any other value leaves the stored setting as it
        // was.
        if (v[5] == 1) ok = saveSetting("info", "Use720BandHP", "1") == 0 && ok;
        kx_printf(KX_LOG_ERROR, ok ? "Set band info OK\n" : "Set band info failed\n");
        ret = ok ? 1 : 0;
    }
    apiReplyByte(channel, API_CMD_SET_CAM_BAND_INFO, ret);
}

void protocolSetHdmiPreviewChn(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    // A payload of the wrong length answers 0 and leaves the recordings running.
    if (dataLen != 1 || dataBuf == nullptr) {
        apiReplyByte(channel, API_CMD_SET_VI_CAM_HDMI_CH, 0);
        return;
    }
    // Both recordings stop before the preview switches.
    stopSaveRgbMp4();
    stopSaveMp4();
    const uint8_t ch = dataBuf[0];
    // Channels 0-4 select GPU_KERNEL_CH1 to CH1+4 in mode II and channel 5 selects the reference
    // kernel in mode I; a higher value changes nothing but still answers 1.
    if (ch <= 4)
        protocolSetCameraPlayMode(PARA_CAMERA_MODE_II, static_cast<GPU_KERNEL_TYPE>(GPU_KERNEL_CH1 + ch));
    else if (ch == 5)
        protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
    apiReplyByte(channel, API_CMD_SET_VI_CAM_HDMI_CH, 1);
}

// Always answers 0 and writes nothing.
void protocolWriteConfig(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    apiReplyByte(channel, API_CMD_WRITE_CONFIG, 0);
    printf("wirte config to spi flash, result = %d\n", 0);
}

// Always answers 0 and stores nothing.
void protocolSetCameraModuleSn(ApiProtocolHandleinfo *channel, uint8_t *, uint16_t) {
    apiReplyByte(channel, API_CMD_SET_CAM_MODULE_SN, 0);
    printf("set camera module SN, result = %d\n", 0);
}

void protocolSetCameraNetTest(ApiProtocolHandleinfo *channel, uint8_t *dataBuf, uint16_t dataLen) {
    productionNetTest(channel, dataBuf, dataLen);
}

int ProductionPktProcess(const productionCalibMsgInfo *pkt) {
    productionCalibResultMsgInfo result{};
    bool count = true;
    // A NULL packet still sends an answer, with iCmdRet -1.
    result.iCmdRet = -1;
    if (pkt != nullptr) {
        printf("### recv calib pkt %d\n", static_cast<int>(pkt->iCmd));
        result.iCmdRet = runStep(*pkt, &count);
    }
    memcpy(result.chSN, cameraProductInfo.productID, sizeof result.chSN);
    // The station reads the answer by band: bands 1-5 are pipes 2-6, the colour band pipe 0.
    static constexpr int bandPipes[6] = {2, 3, 4, 5, 6, 0};
    for (int i = 0; i < 6; ++i) {
        expPara p{};
        // Bands whose exposure cannot be read keep 0 in the zeroed result.
        if (QZ_ISP_getExposurePara(bandPipes[i], &p) == 0) {
            result.fExposureTime[i] = static_cast<float>(p.f32ExpTimeMs);
            result.fGain[i] = static_cast<float>(p.f32AGain);
        }
    }
    // Format and step 8 skip the counts, which can take up to 20 s, and leave iFileCount at 0.
    if (count) {
        const int tif = countFiles(COUNT_TIF);
        const int jpg = countFiles(COUNT_JPG);
        result.iFileCount = static_cast<uint32_t>(tif + jpg);
    }
    // The answer goes on productApiHandle, not on the channel the request came in on.
    apiReply(productApiHandle, API_CMD_SET_CAM_CALIB, &result, sizeof result);
    printf("pkt calib ack %d\n", static_cast<int>(result.iCmdRet));
    return result.iCmdRet;
}

void ProductionAging() {
    productionAgingMsgInfo &a = aging_info;
    // The counter goes up before the record is built, so the first report carries 1 when the
    // record starts at zero.
    a.send_number = a.send_number + 1;
    storageStatusInfo s{};
    getStorageInfo(&s);
    a.sd_free_capacity = s.freeCapacity;
    TemperatureInfo t{};
    getTemperatureInfo(&t);
    a.cpu_temp = t.cpuTemperature;
    memcpy(a.camera_sn, cameraProductInfo.productID, sizeof a.camera_sn);
    float board = 0;
    getBmp280Temp(&board);
    a.board_temp = board;
    a.trigger_number = getPicSaveIndex(0);
    a.camera_status = getCameraStatus();
    memset(a.fpga_temp, 0, sizeof a.fpga_temp);
    // The same sensor is read six times, one reading per entry.
    for (int i = 0; i < COLOUR_TEMP_ENTRIES; ++i) {
        int temp = 0;
        getImx577Temperature(COLOUR_PIPE, &temp);
        a.fpga_temp[i] = static_cast<float>(temp);
    }
    // A snapshot without tiffLock: the report may mix values of different moments.
    productionAgingPeripherals(a, peripheralCache.tiff_comcu, peripheralCache.tiff_dls);
    apiReply(productApiHandle, API_CMD_SET_CAM_AGING, &a, sizeof a);
}

void *ProductionCmdProcessThread(void *) {
    prctl(PR_SET_NAME, "ProductionCmdProcessThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "ProductionCmdProcessThread",
              static_cast<int>(gettid()));
    if (createMsgBox(&productThreadMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "ProductionCmdProcessThread: createMsgBox failed\n");
        return nullptr;
    }
    // The first timed wait uses FIRST_WAIT_MS, before any interval has been read.
    uint32_t waitMs = FIRST_WAIT_MS;
    for (;;) {
        // A report is sent on every pass, including a pass that follows a received message, so
        // reports can come closer together than the interval.
        if (_productAging.load() != 0) ProductionAging();
        MsgBoxMsgInfo msg{};
        int ret;
        // With neither aging nor a link, the worker blocks until a message arrives, since -1 means
        // no time-out.
        if (_productAging.load() == 0 && _productLink.load() == 0) {
            printf("fetchMsgByWait \n");
            ret = fetchMsgByWait(&productThreadMsgBoxHandle, &msg, sizeof msg, -1);
        } else {
            // The budget is passed by address; once it reaches 0 it is refilled from the interval.
            if (waitMs == 0) {
                const int interval = TimeInterval_test.load();
                waitMs = interval > 0 ? static_cast<uint32_t>(interval) * 1000u : ZERO_INTERVAL_WAIT_MS;
            }
            printf("fetchMsgByWaitC %d\n", static_cast<int>(waitMs));
            ret = productionFetchWithBudget(&productThreadMsgBoxHandle, &msg, sizeof msg, &waitMs);
        }
        fflush(stdout);
        // A time-out or a short fetch goes straight back to the top of the loop, which sends the
        // next report while aging.
        if (ret != static_cast<int>(sizeof msg)) continue;
        printf("received product msg\n");
        printf("msg->msg_type = %d\n", static_cast<int>(msg.msg_type));
        if (msg.msg_type == LINK_PRODUCT_EVT) {
            if (msg.productEvt == PRODUCT_LINK_UP) _productLink.store(1);
            if (msg.productEvt == PRODUCT_LINK_DOWN) _productLink.store(0);
        } else if (msg.msg_type == LINK_PRODUCT_PKT && msg.production != nullptr) {
            ProductionPktProcess(static_cast<const productionCalibMsgInfo *>(msg.production));
            memp_free(tk820::MEMP_1K, msg.production);
        }
        fflush(stdout);
    }
}

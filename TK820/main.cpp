// The multispectral camera program: brings the camera up in its fixed order, runs the microcontroller
// firmware upgrade instead when started with "1..." and a version, routes a sensor pipe to HDMI for
// bench work, applies the stored parameters once the GPU is ready and then restarts the video
// pipeline whenever a sensor stops delivering.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Database/config.h"
#include "Database/para_set.h"
#include "Exif/qz_exif.h"
#include "ExtInterlPort/api_port.h"
#include "ExtInterlPort/production.h"
#include "Hisilicon/qz_rgn.h"
#include "Hisilicon/qz_sys.h"
#include "Hisilicon/qz_video.h"
#include "KeySignal/key_signal.h"
#include "Mcu/mcu_function.h"
#include "Mcu/mcu_manager.h"
#include "Media/image_trans.h"
#include "NetCheck/net_check.h"
#include "StatusMonitor/status_monitor.h"
#include "VencH264/h264_send.h"
#include "VencMp4/save_mp4.h"
#include "VencPicture/pic_make.h"
#include "Web/web_preview.h"
#include "Web/web_server.h"
#include "database/sqlite_db.h"
#include "greyboard/greyboard.h"
#include "gpu/calibration.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "shareMem/share_mem.h"
#include "production/production_server.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "upgrade/mcu_upgrade.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"
#include "util/zel_host_env.h"

namespace {

constexpr uint64_t kGpuWaitMs = 1000;
constexpr uint64_t kSettleMs = 5000;
constexpr uint64_t kSupervisionMs = 2000;
constexpr uint64_t kRestartPauseMs = 5000;
constexpr uint8_t kAllSensors = 0x3F;

// A cleared medium starts the capture numbering again, and its grey-board shots have not been sent.
int mediumCleared() {
    resetImageTransmitState();
    return resetcaptureNum();
}

// Registered before any user of the storage starts (the status monitor, the picture thread, the web
// backend): a format started from any of them pauses triggering, shows its status in the status
// word and restarts the capture numbering.
registerStorageInfo storageInfo = {"/dev/sda1",          "/mnt/udisk/",   setTrggerPauseFlag,
                                   syncStorageFormatStatus, mediumCleared, getStorageFormatEnable};

// The upgrade runs over the microcontroller links; paths and names left empty take the program's
// settings. Kept by pointer for the whole run.
updateConfig upgradeInfo = {};

// A simulated camera on a host listens where the host says: ZEL_LISTEN_ADDRESS (a dotted IPv4
// address, loopback for tests and simulations), ZEL_PRODUCTION_PORT and ZEL_WEB_PORT (0: any free
// port), so that runs go side by side and no factory port opens on the host's network. Unset on the
// board.
void applyHostListenSettings(ProductionServerRegistInfo &r) {
    if (const char *address = getenv("ZEL_LISTEN_ADDRESS")) r.listenAddress = address;
    r.productionPort = static_cast<uint16_t>(zelHostPort("ZEL_PRODUCTION_PORT", r.productionPort));
}

void startProduction() {
    ProductionServerRegistInfo production = productionServerDefaults();
    production.appType = config.appType;
    production.apiMediaPort = config.apiMediaPort;
    production.loadProductionFunction = loadProductionFunction;
    production.ProductionCmdProcessThread = ProductionCmdProcessThread;
    applyHostListenSettings(production);
    registerProductionServer(&production);
    startProductionServer();
}

bool upgradeRequested(int argc, char **argv) {
    return argc == 3 && argv[1][0] == '1';
}

// The VI pipe a bench argument routes to HDMI ("0", "2" to "6"), or -1.
int benchHdmiPipe(int argc, char **argv) {
    if (argc != 2) return -1;
    const char c = argv[1][0];
    if (c == '0' || (c >= '2' && c <= '6')) return c - '0';
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    zelUseSettings(&tk820Settings);
    // A line at a time, as on the board's console: to a pipe or file the plain printf lines (the
    // picture writer's "@savePic" among them) would otherwise wait for the logger's next flush.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A socket whose peer has gone is an error return, never the end of the camera.
    signal(SIGPIPE, SIG_IGN);
    // Before the first thread, so that every thread inherits SIGIO blocked (keySignalThread takes it).
    blockKeySignal();

    // Asked before anything is made under the root: a mistyped one would be made, and waited on.
    const std::string rootFault = zelRootFault("/opt/zel/config/config.db");
    sqlite3lockInit();
    logLockInit();
    kx_printf(KX_LOG_WARNIG, "=================================================\n");
    kx_printf(KX_LOG_WARNIG, "===   TK820 series multispectral camera Log   ===\n");
    kx_printf(KX_LOG_WARNIG, "=================================================\n");
    // Before the command server's FIFOs are waited for, which a wrong root never gets; the web port
    // is said with it.
    if (!rootFault.empty()) kx_printf(KX_LOG_ERROR, "%s\n", rootFault.c_str());
    const int webPort = zelHostPort("ZEL_WEB_PORT", WEB_BACKEND_PORT);
    resetSensorFpga();
    WriteSdLockInit();
    initJpegLibLock();
    keySignalInit();

    zelExecInit();
    initStorageManager(&storageInfo);
    fillMcuUpgradeConfig(&upgradeInfo);
    registerUpgredeInfo(&upgradeInfo);
    // Before the production server, the file push and the trigger modes start: until then the base
    // library prints their console lines on standard output.
    registerConsoleDebugSink();
    memp_init();
    m_share_msg *block = init_share_mem();
    checkRacFile();
    loadConfig();
    kx_printf(KX_LOG_WARNIG, "loadConfig end CameraStart @%.8s.\n", cameraProductInfo.productSoftwareVer);

    setCameraIp();
    startNetworkCheckThread();
    startMcuCommServer();

    if (upgradeRequested(argc, argv)) {
        kx_printf(KX_LOG_WARNIG, "prepare to update.Ver:%s\n", argv[2]);
        startOta(argv[2]);
        for (;;) zelSleepMs(kSupervisionMs);
    }

    startProduction();
    QZ_VI_StartGreyThread();
    startPictureMakeThread();
    startH264SendThread();
    startSaveMp4Thread();
    startRGNThread();
    qz_video();
    setSensorFpga();
    configImx265Fpga();
    startCheckThread();
    startModeSwitchThread();
    startApiServer();
    updateDateTime();
    updateShareMemory(block);
    startImageTransmitThread();
    startWebPreviewThread();
    setWebBackendPort(webPort);
    startWebCommunicationThread();
    startKeySignalThread();

    while (cfgGet(config.gpuReady) == 0) zelSleepMs(kGpuWaitMs);

    const int benchPipe = benchHdmiPipe(argc, argv);
    if (benchPipe >= 0) QZ_SYS_VIBindVO(benchPipe, 0, 0, 0);

    parasSet();
    zelSleepMs(kSettleMs);

    // Two readings 2 s apart must both miss a sensor before the pipeline is restarted.
    for (;;) {
        zelSleepMs(kSupervisionMs);
        if (getSenserChannelStatusFlag() == kAllSensors) continue;
        zelSleepMs(kSupervisionMs);
        const uint8_t live = getSenserChannelStatusFlag();
        if (live == kAllSensors) continue;
        kx_printf(KX_LOG_ERROR, "sensor channel status %#x, restart video\n", live);
        qz_videoStop();
        zelSleepMs(kRestartPauseMs);
        qz_videoStart();
    }
}

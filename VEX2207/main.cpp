// The hyperspectral camera program: brings the process up in its fixed order, hands the base
// library its records (storage, upgrade, microcontroller link), starts the workers and idles. With
// the two arguments "1..." and a version it runs the microcontroller firmware upgrade instead.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "UpdateLedStatus/update_led_status.h"
#include "api_protocol/api_types.h"
#include "camera_profile/config.h"
#include "camera_startup/camera_startup.h"
#include "database/sqlite_db.h"
#include "get_image_hsi/get_image_hsi.h"
#include "logger/logger.h"
#include "mcu_function/mcu_function.h"
#include "mcu_manager/mcu_manager.h"
#include "mcu_manager/mcu_protocol.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "process_image_hsi/image_save_dat.h"
#include "production/production.h"
#include "production/production_server.h"
#include "psdk_synthesis.h"
#include "rockchip/fpv_venc.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "trigger_mode/trigger_mode.h"
#include "upgrade/mcu_upgrade.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"
#include "util/zel_host_env.h"
#include "web_backend_hsi/web_backend_hsi.h"

namespace {

constexpr uint64_t kIdleStepMs = 2000;

// The storage manager pauses triggering around a format; the trigger flags have no result.
int pauseTriggering(uint8_t pause) {
    setTrggerPauseFlag(pause);
    return 0;
}

bool hsiCaptureOn() {
    return getSaveImageStatus() != 0;
}

// The records live for the whole run: their receivers keep them by pointer.
mcuDeviceInfo mcuInfo = {"/dev/ttyS0", nullptr, vex2207::API_HSI, loadMcuProtocolFunction};

registerStorageInfo storageInfo = {"/dev/nvme0n1p1",  "/mnt/cf_card/", pauseTriggering,
                                   syncStorageStatus, resetcaptureNum, nullptr};

updateConfig upgradeInfo = {"/mnt/cf_card/update/update/FileInfo.ini",
                            "/opt/zel/config/product_info.db",
                            "co.bin",
                            "dis.bin",
                            "/mnt/cf_card/update/update/soc/",
                            0,
                            setLedMode,
                            sendLedStatusMsg,
                            mcuUpgradeSendMsg,
                            checkMcuUpgradeStatus,
                            getDLSConnectStatus,
                            nullptr,
                            nullptr};

checkFunction checkF = {checkSenserChannelStatus, hsiCaptureOn, setLedMode,
                        sendLedStatusMsg,         DLS_LED_MODE, false};

// A simulated camera on a host listens where the host says: ZEL_LISTEN_ADDRESS (a dotted IPv4
// address, loopback for tests and simulations) and ZEL_PRODUCTION_PORT (0: any free port), so that
// runs go side by side and no factory port opens on the host's network. Unset on the board.
void applyHostListenSettings(ProductionServerRegistInfo &r) {
    if (const char *address = getenv("ZEL_LISTEN_ADDRESS")) r.listenAddress = address;
    r.productionPort = static_cast<uint16_t>(zelHostPort("ZEL_PRODUCTION_PORT", r.productionPort));
}

bool upgradeRequested(int argc, char **argv) {
    return argc == 3 && argv[1][0] == '1';
}

}  // namespace

int main(int argc, char **argv) {
    zelUseSettings(&vex2207Settings);
    // A line at a time, as on the board's console: to a pipe or file the plain printf lines (the
    // picture writer's "@savePic" among them) would otherwise wait for the logger's next flush.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A socket whose peer has gone is an error return, never the end of the camera.
    signal(SIGPIPE, SIG_IGN);

    // Asked before anything is made under the root: a mistyped one would be made, and waited on.
    const std::string rootFault = zelRootFault("/opt/zel/config/config.db");
    loggerInit("/mnt/cf_card/");
    // Before the command server's FIFOs are waited for, which a wrong root never gets.
    if (!rootFault.empty()) kx_printf(KX_LOG_ERROR, "%s\n", rootFault.c_str());
    sqlite3lockInit("/opt/zel/config/config.db", "/opt/zel/config/product_info.db");
    zelExecInit();
    memp_init();
    kx_printf(KX_LOG_WARNIG, "=================================================\n");
    kx_printf(KX_LOG_WARNIG, "===  VEX2207 hyperspectral camera (ZEL) Log   ===\n");
    kx_printf(KX_LOG_WARNIG, "=================================================\n");
    loadConfig(2);
    // This camera always flies as a drone payload, whatever the database's work mode says.
    config.currentTestMode = 1;
    config.usePsdk = 1;
    setCameraIp();
    if (config.usePsdk != 0) psdkInit();

    startMcuCommServer(&mcuInfo);
    initStorageManager(&storageInfo);
    registerUpgredeInfo(&upgradeInfo);
    startUpdateLedThread();
    if (upgradeRequested(argc, argv)) {
        kx_printf(KX_LOG_WARNIG, "prepare to update.Ver:%s\n", argv[2]);
        startUpgrade(argv[2]);
        return 0;
    }

    startCheckThread(&checkF);
    startGetImageThread();
    startViDataDispatchThread();
    startImageSaveDatThread();
    startFpvJpgSaveThread();
    initHiVENC();
    // The server copies the record: the loaded configuration's mode and media port, and this
    // program's production command set and worker.
    ProductionServerRegistInfo production = productionServerDefaults();
    production.appType = config.appType;
    production.apiMediaPort = config.apiMediaPort;
    production.loadProductionFunction = [](ApiProtocolHandleinfo *channel) {
        loadProductionFunction(channel);
    };
    production.ProductionCmdProcessThread = ProductionCmdProcessThread;
    applyHostListenSettings(production);
    registerProductionServer(&production);
    startProductionServer();

    for (;;) zelSleepMs(kIdleStepMs);
}

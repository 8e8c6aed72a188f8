// The multispectral camera's control plane as a program lighter than the camera's own: it starts, in
// the camera's start-up order, the logger and databases, command-server client, pools, configuration,
// microcontroller links, production server, status monitor, trigger modes, API port and image
// transmission, and none of the media modules. The production server listens on a loopback port of
// its own, printed as "product port bound:<n>". Tests start it on a camera root (ZEL_ROOT) and end it
// by pid; like the camera, it has no shutdown path.
#include <algorithm>
#include <cstdio>

#include "Database/config.h"
#include "ExtInterlPort/api_port.h"
#include "ExtInterlPort/production.h"
#include "Mcu/mcu_manager.h"
#include "Media/image_trans.h"
#include "StatusMonitor/status_monitor.h"
#include "database/sqlite_db.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "production/production_server.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

int main(int argc, char **) {
    if (argc > 1) {
        fputs("tk820_control_plane: takes no arguments; set ZEL_ROOT to the camera root\n", stderr);
        return 2;
    }
    // A line at a time, as the camera's main does: to the test's log file a plain printf line would
    // otherwise wait for the next 4 KiB, out of order with the logger's lines.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The first touch of fresh memory is slow on a loaded host, a fault per page: with the camera's
    // whole pools the start took over twenty seconds there. The large blocks serve the media modules,
    // which this program does not run, so it keeps four of each.
    static zeltest::SettingsCopy settings(tk820Settings);
    for (MempPoolDef &pool : settings.editPools())
        if (pool.size >= (4u << 20)) pool.count = std::min(pool.count, 4u);
    sqlite3lockInit();
    logLockInit();
    kx_printf(KX_LOG_WARNIG, "=================================================\n");
    kx_printf(KX_LOG_WARNIG, "===   TK820 series multispectral camera Log   ===\n");
    kx_printf(KX_LOG_WARNIG, "=================================================\n");
    zelExecInit();
    memp_init();
    loadConfig();
    kx_printf(KX_LOG_WARNIG, "loadConfig end CameraStart @%.8s.\n", cameraProductInfo.productSoftwareVer);
    startMcuCommServer();
    ProductionServerRegistInfo production = productionServerDefaults();
    production.appType = config.appType;
    production.apiMediaPort = 0;
    production.productionPort = 0;
    production.listenAddress = "127.0.0.1";
    production.loadProductionFunction = loadProductionFunction;
    production.ProductionCmdProcessThread = ProductionCmdProcessThread;
    registerProductionServer(&production);
    // The server prints the ports it binds ("product port bound:<n>", in factory mode also "media port
    // bound:<n>", where the file push's host connects).
    startProductionServer();
    startCheckThread();
    startModeSwitchThread();
    startApiServer();
    startImageTransmitThread();
    for (;;) zelSleepMs(2000);
}

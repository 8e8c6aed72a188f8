// The two programs' settings: each module's record for TK820 and for VEX2207, composed into
// tk820Settings and vex2207Settings (declared in util/program_settings.h).
#include "util/program_settings.h"

#include <atomic>

#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_file_push.h"
#include "api_protocol/api_protocol.h"
#include "api_protocol/api_types.h"
#include "database/sqlite_db.h"
#include "logger/logger.h"
#include "production/production_server.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "thread_apis/memp_types.h"
#include "thread_apis/msgbox.h"
#include "thread_apis/semset.h"
#include "thread_apis/thread_pool.h"
#include "upgrade/mcu_upgrade.h"
#include "util/zel_console.h"
#include "util/zel_exec.h"
#include "watchdog/watchdog.h"

namespace {

// The null entry ends the list, as no count travels with it; both programs' database records point
// at this same list.
constexpr const char *infoTableNames[] = {"info", nullptr};

namespace tk {

// Each row is a pool name, its block size in bytes and its block count, so "1.MEMP_1M" holds 80
// blocks of 1048576 bytes, 80 MiB in all. The row order has to follow the tk820 MEMP indices that
// the other records name, such as MEMP_1K and MEMP_1M.
constexpr MempPoolDef pools[] = {
    {"0.MEMP_1K", 1024, 5000},
    {"1.MEMP_1M", 1048576, 80},
    {"2.MEMP_RGB", 0x1400000, 20},
    {"3.MEMP_API_POOL", 0x601800, 30},
    {"4.MEMP_API_RGB", 0x1400000, 20},
    {"5.MEMP_PSDK_H264", 524288, 15},
    {"6.MEMP_RAW", 0x600000, 50},
    {"7.MEMP_GPU_RT", 0x1E00000, 2},
    {"8.MEMP_GPU_VM", 0x600000, 60},
    {"9.MEMP_GPU_VM_RT", 0x1E00000, 3},
};
// This only checks that the table has as many rows as the enum has pools; a row put in the wrong
// place still compiles.
static_assert(std::size(pools) == tk820::MEMP_MAX);

// Null-terminated like infoTableNames; this program lists "task" as well, which the VEX2207 list
// does not.
constexpr const char *configTables[] = {"config", "trigger", "video", "task", nullptr};

// gpuPoolFirst is the enum value MEMP_GPU_MEM_START here, while the VEX2207 record sets it to
// MEMP_MAX, one past its last pool.
constexpr MempDef memp = {.pools = pools, .poolCount = tk820::MEMP_MAX, .heapPoolCount = 8,
                          .gpuPoolFirst = tk820::MEMP_GPU_MEM_START};
// With waitUAddsSecond false, the waits of this program take their microseconds as given, so
// zeroWaitUs 500000 below is half a second and drainWaitUs is 0.
constexpr MsgBoxDef msgBox = {.ok = 1, .waitUAddsSecond = false};
// rotateSize 0x300000 is 3145728 bytes, 3 MiB.
constexpr LoggerDef logger = {.dir = "/mnt/udisk/", .rotateSize = 0x300000};
// frameBlockSize 1024 equals the block size of framePool MEMP_1K (row "0.MEMP_1K"); the VEX2207
// record keeps the same match with 2048.
constexpr ApiProtocolDef apiProtocol = {.framePool = tk820::MEMP_1K,
                                        .frameBlockSize = 1024,
                                        .payloadMax = 200,
                                        .writerAllocError = "getQportTransfetPacket malloc err\n",
                                        .shortHeadWarning = nullptr};
// Each pair is a zone's first command number and its end value from the tk820 enum. The twelve
// starts rise from 0 to 240 and are the same in both programs, and only the end values come from
// each program's own enum.
constexpr ApiDispatchDef apiDispatch = {{{0, tk820::API_ZONE_INFO_END},
                                         {16, tk820::API_ZONE_CFG_END},
                                         {32, tk820::API_ZONE_CTRL_END},
                                         {64, tk820::API_ZONE_EXT_DATA_END},
                                         {80, tk820::API_ZONE_TRANSMIT_CONTROL_END},
                                         {96, tk820::API_ZONE_PROD_END},
                                         {128, tk820::API_ZONE_NET_END},
                                         {144, tk820::API_ZONE_EXT_FUNC_END},
                                         {192, tk820::API_ZONE_MCU_UPGRADE_END},
                                         {208, tk820::API_ZONE_GET_MCU_INFO_END},
                                         {224, tk820::API_ZONE_SET_MCU_END},
                                         {240, tk820::API_ZONE_MCU_EXT_END}}};
// maxFile and listMax are 20971520 bytes, 20 MiB, the same size as the blocks of the "2.MEMP_RGB"
// and "4.MEMP_API_RGB" rows; file-push frames come from MEMP_1M.
constexpr FilePushDef filePush = {.minFile = 101,
                                  .maxFile = 20971520,
                                  .listMax = 20971520,
                                  .framePool = tk820::MEMP_1M,
                                  .frameAllocError = "@API media: streamBlock, memp_malloc(MEMP_1M) error\n",
                                  .rgbPool = tk820::MEMP_API_RGB_POLL,
                                  .imagePool = tk820::MEMP_API_IMAGE_POOL,
                                  .linkRecord = true,
                                  .msgType = 24,  // LINK_FILE_CMD
                                  .zeroWaitUs = 500000,
                                  .drainWaitUs = 0,
                                  .zeroWaitLine = "wait zero ack %s. frameTotle %d. zeroBlockTick %d. %d\n",
                                  .loopChatter = false};
constexpr ZelDiagDef diag = {.toConsole = true, .linePrefix = false};
constexpr ZelExecDef exec = {.waitMs = {1000, 5000, 30000}, .initRetryMs = 1000, .initReportLogged = true};
constexpr SqliteDbDef database = {.configTables = configTables, .infoTables = infoTableNames};
// Both programs use the same key 3737 and differ only in opFail, 1 here and -1 for VEX2207.
constexpr SemSetDef semset = {.key = 3737, .opFail = 1};
constexpr ThreadPoolDef threadPool = {.onA73 = true};
constexpr WatchdogDef watchdog = {"feed_dog", 0xC0045704, 0x5705, false, 1000};
constexpr ProductionDef production = {.deviceType = tk820::API_TK820, .keepAlive = {5, 2, 3},
                                      .mediaKeepAlive = {5, 3, 3}};
// The format command ends in a space because clearStorageDevice writes the device path straight
// after it, giving "mkfs.exfat -c 256K /dev/sda1".
constexpr StorageDef storage = {"/dev/sda1", "/mnt/udisk/", "mkfs.exfat -c 256K ", 1, 2, 100, 1000};
constexpr UpgradeDef upgrade = {"/mnt/udisk/update/update/FileInfo.ini", "/mnt/udisk/update/update/soc/",
                                "coTk820.bin", "dlsTk820.bin", "/opt/zel/config/product_info.db", true, false,
                                1000};

}  // namespace tk

namespace vex {

// Same layout as the TK820 table (name, block bytes, block count); the order must follow the
// vex2207 MEMP indices.
constexpr MempPoolDef pools[] = {
    {"0.MEMP_1KB", 2048, 2000},
    {"1.MEMP_100KB", 102400, 300},
    {"2.MEMP_1MB", 1048576, 40},
    {"3.MEMP_RAW_IMAGE", 0x1944000, 50},
    {"4.MEMP_JPG_CACHE", 0x1944000, 30},
    {"5.MEMP_API_IMAGE_POOL", 0x179A000, 30},
    {"6.MEMP_VIDEO_CACHE", 524288, 10},
    {"7.MEMP_GPU_RT", 0x3288000, 3},
};
static_assert(std::size(pools) == vex2207::MEMP_MAX);

constexpr const char *configTables[] = {"config", "trigger", "video", nullptr};

// gpuPoolFirst equals MEMP_MAX, one past the last pool, while the TK820 record names
// MEMP_GPU_MEM_START.
constexpr MempDef memp = {.pools = pools, .poolCount = vex2207::MEMP_MAX, .heapPoolCount = 8,
                          .gpuPoolFirst = vex2207::MEMP_MAX};
// waitUAddsSecond true is why the filePush record below adds 1000000 to its microsecond waits.
constexpr MsgBoxDef msgBox = {.ok = 0, .waitUAddsSecond = true};
// rotateSize 0x1E00000 is 31457280 bytes, 30 MiB, ten times the TK820 setting.
constexpr LoggerDef logger = {.dir = "/mnt/cf_card/", .rotateSize = 0x1E00000};
// frameBlockSize 2048 equals the block size of MEMP_1KB (row "0.MEMP_1KB"). Unlike TK820, this
// program gives a warning line for a short head.
constexpr ApiProtocolDef apiProtocol = {.framePool = vex2207::MEMP_1KB,
                                        .frameBlockSize = 2048,
                                        .payloadMax = 600,
                                        .writerAllocError = "generateApiTransmitPacket malloc err\n",
                                        .shortHeadWarning = "cmd data lenght < protocol head lenght\n"};
constexpr ApiDispatchDef apiDispatch = {{{0, vex2207::API_ZONE_INFO_END},
                                         {16, vex2207::API_ZONE_CFG_END},
                                         {32, vex2207::API_ZONE_CTRL_END},
                                         {64, vex2207::API_ZONE_EXT_DATA_END},
                                         {80, vex2207::API_ZONE_TRANSMIT_CONTROL_END},
                                         {96, vex2207::API_ZONE_PROD_END},
                                         {128, vex2207::API_ZONE_NET_END},
                                         {144, vex2207::API_ZONE_EXT_FUNC_END},
                                         {192, vex2207::API_ZONE_MCU_UPGRADE_END},
                                         {208, vex2207::API_ZONE_GET_MCU_INFO_END},
                                         {224, vex2207::API_ZONE_SET_MCU_END},
                                         {240, vex2207::API_ZONE_MCU_EXT_END}}};
// maxFile and listMax are 0x1944000, 26492928 bytes, the same size as the blocks of rgbPool
// MEMP_JPG_CACHE and of MEMP_RAW_IMAGE.
constexpr FilePushDef filePush = {.minFile = 101,
                                  .maxFile = 0x1944000,
                                  .listMax = 0x1944000,
                                  .framePool = vex2207::MEMP_1MB,
                                  .frameAllocError = "@API media: streamBlock, memp_malloc(MEMP_1MB) error\n",
                                  .rgbPool = vex2207::MEMP_JPG_CACHE,
                                  .imagePool = vex2207::MEMP_API_IMAGE_POOL,
                                  .linkRecord = false,
                                  .msgType = 20,  // API_FILE_CMD
                                  // The box waits of this program add one second to their microseconds:
                                  // frame zero waits 1 s + 500000 us, and emptying the box ends 1 s + 10 us
                                  // after the last record.
                                  .zeroWaitUs = 1500000,
                                  .drainWaitUs = 1000010,
                                  .zeroWaitLine = "wait zero ack %s. frameTotle %d. file_size %d. %d\n",
                                  .loopChatter = true};
constexpr ZelDiagDef diag = {.toConsole = false, .linePrefix = true};
constexpr ZelExecDef exec = {.waitMs = {1000, 5000, 30000}, .initRetryMs = 1000, .initReportLogged = false};
constexpr SqliteDbDef database = {.configTables = configTables, .infoTables = infoTableNames};
constexpr SemSetDef semset = {.key = 3737, .opFail = -1};
constexpr ThreadPoolDef threadPool = {.onA73 = false};
constexpr WatchdogDef watchdog = {"feedWatchdog", 0x80045704, 0x80045705, true, 1000};
constexpr ProductionDef production = {.deviceType = vex2207::API_QX, .keepAlive = {5, 5, 3},
                                      .mediaKeepAlive = {5, 3, 3}};
// The trailing space in "mkfs.exfat " matters for the same reason as in the TK820 record: the
// device path "/dev/nvme0n1p1" is appended directly.
constexpr StorageDef storage = {"/dev/nvme0n1p1", "/mnt/cf_card/", "mkfs.exfat ", 2, 2, 100, 1000};
constexpr UpgradeDef upgrade = {"/mnt/cf_card/update/update/FileInfo.ini", "/mnt/cf_card/update/update/soc/",
                                "co.bin", "dis.bin", "/opt/zel/config/product_info.db", false, true, 1000};

}  // namespace vex

// The record in use. It starts at TK820, so zelSettings gives tk820Settings until zelUseSettings
// is called.
std::atomic<const ZelProgramSettings *> current{&tk820Settings};

}  // namespace

// Every member points at a namespace constant with static storage, so the pointers stay valid for
// the whole run.
const ZelProgramSettings tk820Settings = {
    .programName = "TK820",
    .memp = &tk::memp,
    .msgBox = &tk::msgBox,
    .logger = &tk::logger,
    .apiProtocol = &tk::apiProtocol,
    .apiDispatch = &tk::apiDispatch,
    .filePush = &tk::filePush,
    .diag = &tk::diag,
    .exec = &tk::exec,
    .database = &tk::database,
    .semset = &tk::semset,
    .threadPool = &tk::threadPool,
    .watchdog = &tk::watchdog,
    .production = &tk::production,
    .storage = &tk::storage,
    .upgrade = &tk::upgrade,
};

// Built the same way as tk820Settings, from the vex namespace.
const ZelProgramSettings vex2207Settings = {
    .programName = "VEX2207",
    .memp = &vex::memp,
    .msgBox = &vex::msgBox,
    .logger = &vex::logger,
    .apiProtocol = &vex::apiProtocol,
    .apiDispatch = &vex::apiDispatch,
    .filePush = &vex::filePush,
    .diag = &vex::diag,
    .exec = &vex::exec,
    .database = &vex::database,
    .semset = &vex::semset,
    .threadPool = &vex::threadPool,
    .watchdog = &vex::watchdog,
    .production = &vex::production,
    .storage = &vex::storage,
    .upgrade = &vex::upgrade,
};

// The acquire load pairs with the release store in zelUseSettings, so a reader that sees the new
// pointer also sees that record's contents. A caller that keeps the returned reference keeps the
// old record after a switch.
const ZelProgramSettings &zelSettings() {
    return *current.load(std::memory_order_acquire);
}

void zelUseSettings(const ZelProgramSettings *settings) {
    // A null argument is ignored, so current is never null and zelSettings can always dereference
    // it.
    if (settings != nullptr) current.store(settings, std::memory_order_release);
}

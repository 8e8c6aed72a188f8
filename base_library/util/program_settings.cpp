// The two programs' settings records.
#include "util/program_settings.h"

#include <atomic>

#include "api_protocol/api_types.h"
#include "thread_apis/memp_types.h"

namespace {

// TK820's pool table, one entry per pool index. The number before the dot in each name equals the
// entry's position in the table.
constexpr MempPoolDef tk820Pools[] = {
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
// Stops the build if the table and tk820::MEMP_MAX differ in length. poolCount is set from
// MEMP_MAX, so this check keeps it equal to the number of entries in the table.
static_assert(std::size(tk820Pools) == tk820::MEMP_MAX);

// VEX2207's pool table, laid out the same way with its own eight pools. Its positions follow
// vex2207's constants, not tk820's, so one program's pool constants must not index the other
// program's table.
constexpr MempPoolDef vex2207Pools[] = {
    {"0.MEMP_1KB", 2048, 2000},
    {"1.MEMP_100KB", 102400, 300},
    {"2.MEMP_1MB", 1048576, 40},
    {"3.MEMP_RAW_IMAGE", 0x1944000, 50},
    {"4.MEMP_JPG_CACHE", 0x1944000, 30},
    {"5.MEMP_API_IMAGE_POOL", 0x179A000, 30},
    {"6.MEMP_VIDEO_CACHE", 524288, 10},
    {"7.MEMP_GPU_RT", 0x3288000, 3},
};
// The same length check, against vex2207::MEMP_MAX.
static_assert(std::size(vex2207Pools) == vex2207::MEMP_MAX);

// Each list of table names ends at nullptr, and no count is stored beside it. TK820's list also
// has "task", which VEX2207's does not.
constexpr const char *tk820ConfigTables[] = {"config", "trigger", "video", "task", nullptr};
constexpr const char *vex2207ConfigTables[] = {"config", "trigger", "video", nullptr};
// One list serves as infoTables in both records.
constexpr const char *infoTableNames[] = {"info", nullptr};

// The record in force, shared by every caller of zelSettings. It starts at tk820Settings, so
// TK820's record is returned until a program installs its own. The address of a namespace-scope
// object is a constant expression, so this pointer is set before any dynamic initialization runs.
std::atomic<const ZelProgramSettings *> current{&tk820Settings};

}  // namespace

// TK820's record. apiFrameBlockSize (1024) repeats the number in the MEMP_1K pool entry, so
// changing one needs the other changed. waitUAddsSecond is false, and the waits are written
// without the extra second that VEX2207's record folds in. filePushZeroWaitUs holds 500000 and
// fileSendDrainWaitUs is 0. The API zone starts (0, 16, 32, 64, ... 240) are the same as in
// VEX2207's record; only the zone ends come from each program's own constants.
const ZelProgramSettings tk820Settings = {
    .programName = "TK820",
    .pools = tk820Pools,
    .poolCount = tk820::MEMP_MAX,
    .heapPoolCount = 8,
    .gpuPoolFirst = tk820::MEMP_GPU_MEM_START,
    .msgBoxOk = 1,
    .waitUAddsSecond = false,
    .logDir = "/mnt/udisk/",
    .logRotateSize = 0x300000,
    .apiFramePool = tk820::MEMP_1K,
    .apiFrameBlockSize = 1024,
    .apiPayloadMax = 200,
    .apiWriterAllocError = "getQportTransfetPacket malloc err\n",
    .apiShortHeadWarning = nullptr,
    .apiZones = {{0, tk820::API_ZONE_INFO_END},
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
                 {240, tk820::API_ZONE_MCU_EXT_END}},
    .execWaitMs = {1000, 5000, 30000},
    .execInitRetryMs = 1000,
    .execInitReportLogged = true,
    .configTables = tk820ConfigTables,
    .infoTables = infoTableNames,
    .semKey = 3737,
    .semOpFail = 1,
    .poolOnA73 = true,
    .watchdog = {"feed_dog", 0xC0045704, 0x5705, false, 1000},
    .filePushMinFile = 101,
    .filePushMaxFile = 20971520,
    .filePushListMax = 20971520,
    .filePushFramePool = tk820::MEMP_1M,
    .filePushFrameAllocError = "@API media: streamBlock, memp_malloc(MEMP_1M) error\n",
    .filePushRgbPool = tk820::MEMP_API_RGB_POLL,
    .filePushImagePool = tk820::MEMP_API_IMAGE_POOL,
    .fileSendLinkRecord = true,
    .fileSendMsgType = 24,  // LINK_FILE_CMD
    .filePushZeroWaitUs = 500000,
    .fileSendDrainWaitUs = 0,
    .filePushZeroWaitLine = "wait zero ack %s. frameTotle %d. zeroBlockTick %d. %d\n",
    .filePushLoopChatter = false,
    .diagToConsole = true,
    .diagLinePrefix = false,
    .productionDeviceType = tk820::API_TK820,
    .productionKeepAlive = {5, 2, 3},
    .mediaKeepAlive = {5, 3, 3},
    .storage = {"/dev/sda1", "/mnt/udisk/", "mkfs.exfat -c 256K ", 1, 2, 100, 1000},
    .upgrade = {"/mnt/udisk/update/update/FileInfo.ini", "/mnt/udisk/update/update/soc/", "coTk820.bin",
                "dlsTk820.bin", "/opt/zel/config/product_info.db", true, false, 1000},
};

// VEX2207's record. gpuPoolFirst is set to the pool count, so no position in its pool table is at
// or past it; TK820's record names a constant from its own pool constants instead.
// apiFrameBlockSize (2048) repeats the number in the MEMP_1KB pool entry, just as TK820's repeats
// its 1024. This record also gives a warning text where TK820's apiShortHeadWarning is nullptr.
const ZelProgramSettings vex2207Settings = {
    .programName = "VEX2207",
    .pools = vex2207Pools,
    .poolCount = vex2207::MEMP_MAX,
    .heapPoolCount = 8,
    .gpuPoolFirst = vex2207::MEMP_MAX,
    .msgBoxOk = 0,
    .waitUAddsSecond = true,
    .logDir = "/mnt/cf_card/",
    .logRotateSize = 0x1E00000,
    .apiFramePool = vex2207::MEMP_1KB,
    .apiFrameBlockSize = 2048,
    .apiPayloadMax = 600,
    .apiWriterAllocError = "generateApiTransmitPacket malloc err\n",
    .apiShortHeadWarning = "cmd data lenght < protocol head lenght\n",
    .apiZones = {{0, vex2207::API_ZONE_INFO_END},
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
                 {240, vex2207::API_ZONE_MCU_EXT_END}},
    .execWaitMs = {1000, 5000, 30000},
    .execInitRetryMs = 1000,
    .execInitReportLogged = false,
    .configTables = vex2207ConfigTables,
    .infoTables = infoTableNames,
    .semKey = 3737,
    .semOpFail = -1,
    .poolOnA73 = false,
    .watchdog = {"feedWatchdog", 0x80045704, 0x80045705, true, 1000},
    .filePushMinFile = 101,
    .filePushMaxFile = 0x1944000,
    .filePushListMax = 0x1944000,
    .filePushFramePool = vex2207::MEMP_1MB,
    .filePushFrameAllocError = "@API media: streamBlock, memp_malloc(MEMP_1MB) error\n",
    .filePushRgbPool = vex2207::MEMP_JPG_CACHE,
    .filePushImagePool = vex2207::MEMP_API_IMAGE_POOL,
    .fileSendLinkRecord = false,
    .fileSendMsgType = 20,  // API_FILE_CMD
    // The box waits of this program add one second to their microseconds: frame zero waits
    // 1 s + 500000 us, and emptying the box ends 1 s + 10 us after the last record.
    .filePushZeroWaitUs = 1500000,
    .fileSendDrainWaitUs = 1000010,
    .filePushZeroWaitLine = "wait zero ack %s. frameTotle %d. file_size %d. %d\n",
    .filePushLoopChatter = true,
    .diagToConsole = false,
    .diagLinePrefix = true,
    .productionDeviceType = vex2207::API_QX,
    .productionKeepAlive = {5, 5, 3},
    .mediaKeepAlive = {5, 3, 3},
    .storage = {"/dev/nvme0n1p1", "/mnt/cf_card/", "mkfs.exfat ", 2, 2, 100, 1000},
    .upgrade = {"/mnt/cf_card/update/update/FileInfo.ini", "/mnt/cf_card/update/update/soc/", "co.bin", "dis.bin",
                "/opt/zel/config/product_info.db", false, true, 1000},
};

// The acquire load pairs with the release store in zelUseSettings. A thread that sees a newly
// installed pointer also sees everything written before it was installed. The reference stays
// valid only because installed records must live for the rest of the run.
const ZelProgramSettings &zelSettings() {
    return *current.load(std::memory_order_acquire);
}

void zelUseSettings(const ZelProgramSettings *settings) {
    // A null pointer leaves the current record in place, so zelSettings never dereferences null.
    if (settings != nullptr) current.store(settings, std::memory_order_release);
}

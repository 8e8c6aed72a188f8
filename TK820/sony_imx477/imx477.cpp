// The IMX477: the IMX577 driver instantiated over the IMX477's address, tables and register read.
#include "sony_imx477/imx477.h"

#include "sony_imx577/imx5x7_driver.h"

namespace {

// The common table: slave synchronisation and the 24 MHz input clock first, then the maker's fixed
// settings (placeholders).
constexpr auto kImx477CommMaker = snsMakerRegisters<304>(0x38A8, 0x938D, kImx5x7Named);

// Builds the 309 {value, register} writes: five fixed writes first (0x3F0B = 1, 0x3041 = 0 and
// 0x3040 = 0 for slave synchronisation, then 0x0136/0x0137 = 0x18/0x00 for the input clock), then
// one zero write for each of the 304 maker registers. 5 + 304 fills the array exactly.
constexpr std::array<std::array<HI_U16, 2>, 309> imx477CommTable() {
    std::array<std::array<HI_U16, 2>, 309> t{};
    size_t n = 0;
    for (const auto &w : {std::array<HI_U16, 2>{0x01, 0x3F0B}, {0x00, 0x3041}, {0x00, 0x3040}, {0x18, 0x0136}, {0x00, 0x0137}})
        t[n++] = w;
    for (HI_U16 reg : kImx477CommMaker) t[n++] = {0x00, reg};
    return t;
}

// The 117-row mode table holds the 81 rows every mode fixes, so 117 - 81 = 36 maker registers from
// 0x0220 to 0x02FF, skipping those in kImx5x7Named.
constexpr auto kImx477SeqMaker = snsMakerRegisters<117 - kImx5x7FixedRows>(0x0220, 0x02FF, kImx5x7Named);

}  // namespace

// Both tables are computed at compile time from the constexpr builders; sensor_init writes them in
// array order.
const std::array<std::array<HI_U16, 2>, 309> gs_au16Imx477SensorCfgSeqComm = imx477CommTable();
const std::array<std::array<HI_U16, 8>, 117> gs_au16Imx477SensorCfgSeq = imx5x7ModeTable<117>(kImx477SeqMaker);

// Same seven modes as the IMX577, copied from the shared table.
const IMX577_VIDEO_MODE_TBL_S g_astImx477ModeTbl[IMX577_MODE_NUM] = {
    kImx5x7Modes[0], kImx5x7Modes[1], kImx5x7Modes[2], kImx5x7Modes[3],
    kImx5x7Modes[4], kImx5x7Modes[5], kImx5x7Modes[6]};

ISP_SNS_STATE_S *g_pastImx477[SNS_PIPE_NUM] = {};
// Pipe k uses bus k until set_bus_info changes it.
ISP_SNS_COMMBUS_U g_aunImx477BusInfo[SNS_PIPE_NUM] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}};
ISP_SLAVE_SNS_SYNC_S gstImx477Sync[SNS_PIPE_NUM] = {};
HI_U8 g_u8Imx477ImageMode = 0;

namespace {

// Description the shared driver reads: kAddr 0x10 gives the ISP address 0x20. With kReadsBus
// false, read_register returns 0 without using the bus.
struct Imx477Sensor {
    static constexpr const char *kName = "IMX477";
    static constexpr const char *kLowerName = "imx477";
    static constexpr SENSOR_ID kId = 477;
    static constexpr int kAddr = 0x10;
    static constexpr bool kReadsBus = false;
    static constexpr auto &comm = gs_au16Imx477SensorCfgSeqComm;
    static constexpr auto &seq = gs_au16Imx477SensorCfgSeq;
    static constexpr auto &modes = g_astImx477ModeTbl;
    static constexpr auto &states = g_pastImx477;
    static constexpr auto &bus = g_aunImx477BusInfo;
    static constexpr auto &sync = gstImx477Sync;
    static constexpr auto &imageMode = g_u8Imx477ImageMode;
};
using Drv = Imx5x7<Imx477Sensor>;

// Named aliases of the driver's static functions, placed in the sensor object below.
constexpr auto imx477_set_bus_info = Drv::set_bus_info;
constexpr auto imx477_standby = Drv::sensor_standby;
constexpr auto imx477_restart = Drv::sensor_restart;
constexpr auto imx477_mirror_flip = Drv::mirror_flip;

}  // namespace

// The slots are positional, so this order must follow the fields of ISP_SNS_OBJ_S.
ISP_SNS_OBJ_S stSnsImx477Obj = {Drv::sensor_register_callback, Drv::sensor_unregister_callback,
                                imx477_set_bus_info,            imx477_standby,
                                imx477_restart,                 imx477_mirror_flip,
                                imx477_write_register,          imx477_read_register,
                                Drv::sensor_set_init};

// Plain forwarders, so the header's functions and the sensor object use the same driver code and
// the same per-pipe descriptors.
int imx477_i2c_init(VI_PIPE ViPipe) { return Drv::i2c_init(ViPipe); }
int imx477_i2c_exit(VI_PIPE ViPipe) { return Drv::i2c_exit(ViPipe); }
HI_S32 imx477_write_register(VI_PIPE ViPipe, HI_U32 u32Addr, HI_U32 u32Data) {
    return Drv::write_register(ViPipe, u32Addr, u32Data);
}
HI_S32 imx477_read_register(VI_PIPE ViPipe, HI_U32 u32Addr) { return Drv::read_register(ViPipe, u32Addr); }

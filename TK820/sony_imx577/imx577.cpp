// The IMX577 colour sensor: its tables and per-pipe arrays, the driver instantiated over them, the
// switch to slave synchronisation and the temperature read.
#include "sony_imx577/imx577.h"

#include "sony_imx577/imx5x7_driver.h"

namespace {

// The common table: the 24 MHz input clock and its set-up first, then the maker's fixed settings
// (placeholders, registers 0x38A8 to 0x938D).
constexpr auto kImx577CommMaker = snsMakerRegisters<107>(0x38A8, 0x938D, kImx5x7Named);
static_assert(kImx577CommMaker.front() == 0x38A8 && kImx577CommMaker.back() == 0x938D);

constexpr std::array<std::array<HI_U16, 2>, 112> imx577CommTable() {
    std::array<std::array<HI_U16, 2>, 112> t{};
    size_t n = 0;
    for (const auto &w : {std::array<HI_U16, 2>{0x18, 0x0136}, {0x00, 0x0137}, {0x01, 0x0138}, {0x01, 0x3C7E}, {0x02, 0x3C7F}})
        t[n++] = w;
    for (HI_U16 reg : kImx577CommMaker) t[n++] = {0x00, reg};
    return t;
}

// The per-mode table: the rows the modes fix, then 40 rows of the maker's settings (placeholders).
constexpr auto kImx577SeqMaker = snsMakerRegisters<121 - kImx5x7FixedRows>(0x0220, 0x02FF, kImx5x7Named);

}  // namespace

const std::array<std::array<HI_U16, 2>, 112> gs_au16SensorCfgSeqComm = imx577CommTable();
const std::array<std::array<HI_U16, 8>, 121> gs_au16SensorCfgSeq = imx5x7ModeTable<121>(kImx577SeqMaker);

namespace {
constexpr std::array<HI_U32, 62> makeAdGainTable() {
    std::array<HI_U32, 62> t{};
    for (HI_U32 k = 0; k < t.size(); ++k) {
        const HI_U32 d = 1024 - 16 * k;
        t[k] = (2 * 1048576 + d) / (2 * d);  // rounded
    }
    return t;
}
constexpr std::array<HI_U32, 62> kAdGainTable = makeAdGainTable();
static_assert(kAdGainTable[0] == 1024 && kAdGainTable[4] == 1092 && kAdGainTable[61] == 21845);
}  // namespace

const std::array<HI_U32, 62> ad_gain_table = kAdGainTable;

const IMX577_VIDEO_MODE_TBL_S g_astImx577ModeTbl[IMX577_MODE_NUM] = {
    kImx5x7Modes[0], kImx5x7Modes[1], kImx5x7Modes[2], kImx5x7Modes[3],
    kImx5x7Modes[4], kImx5x7Modes[5], kImx5x7Modes[6]};

ISP_SNS_STATE_S *g_pastImx577[SNS_PIPE_NUM] = {};
// Pipe k sits on bus k until the bring-up says otherwise.
ISP_SNS_COMMBUS_U g_aunImx577BusInfo[SNS_PIPE_NUM] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}};
ISP_SLAVE_SNS_SYNC_S gstImx577Sync[SNS_PIPE_NUM] = {};
HI_U8 g_u8Imx577ImageMode = 0;

namespace {

struct Imx577Sensor {
    static constexpr const char *kName = "IMX577";
    static constexpr const char *kLowerName = "imx577";
    static constexpr SENSOR_ID kId = 577;
    static constexpr int kAddr = 0x1A;
    static constexpr bool kReadsBus = true;
    static constexpr auto &comm = gs_au16SensorCfgSeqComm;
    static constexpr auto &seq = gs_au16SensorCfgSeq;
    static constexpr auto &modes = g_astImx577ModeTbl;
    static constexpr auto &states = g_pastImx577;
    static constexpr auto &bus = g_aunImx577BusInfo;
    static constexpr auto &sync = gstImx577Sync;
    static constexpr auto &imageMode = g_u8Imx577ImageMode;
};
using Drv = Imx5x7<Imx577Sensor>;

// The sensor's own operations under their names.
constexpr auto imx577_set_bus_info = Drv::set_bus_info;
constexpr auto imx577_standby = Drv::sensor_standby;  // 0x0100 = 0
constexpr auto imx577_restart = Drv::sensor_restart;  // 0x0100 = 1
constexpr auto imx577_mirror_flip = Drv::mirror_flip;

constexpr int kTempRegister = 0x013A;

}  // namespace

ISP_SNS_OBJ_S stSnsImx577Obj = {Drv::sensor_register_callback, Drv::sensor_unregister_callback,
                                imx577_set_bus_info,            imx577_standby,
                                imx577_restart,                 imx577_mirror_flip,
                                imx577_write_register,          imx577_read_register,
                                Drv::sensor_set_init};

int imx577_i2c_init(VI_PIPE ViPipe) { return Drv::i2c_init(ViPipe); }
int imx577_i2c_exit(VI_PIPE ViPipe) { return Drv::i2c_exit(ViPipe); }
HI_S32 imx577_write_register(VI_PIPE ViPipe, HI_U32 u32Addr, HI_U32 u32Data) {
    return Drv::write_register(ViPipe, u32Addr, u32Data);
}
HI_S32 imx577_read_register(VI_PIPE ViPipe, HI_U32 u32Addr) { return Drv::read_register(ViPipe, u32Addr); }

void imx577_slave_mode(VI_PIPE ViPipe) {
    imx577_write_register(ViPipe, 0x3F0B, 0x01);
    imx577_write_register(ViPipe, 0x3041, 0x00);
}

int getImx577Temperature(int pipe, int *temperature) {
    SNS_CHECK_POINTER(temperature);
    const int raw = imx577_read_register(pipe, kTempRegister);
    if (raw < 0) return -1;
    // 0x80 carries no reading; readings above 80 and below -20 degrees show as those limits.
    if (raw <= 0x4F)
        *temperature = raw;
    else if (raw <= 0x7F)
        *temperature = 80;
    else if (raw == 0x80)
        return 0;
    else if (raw <= 0xEC)
        *temperature = -20;
    else
        *temperature = raw - 256;
    return 0;
}

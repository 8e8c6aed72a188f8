// A simulated TK820 brought up the way the program does it (media system, MIPI chain, VI, ISP with a
// small recording sensor driver, slave-sync start, FPGA set-up), on the stepped media clock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev_seam.h"
#include "devsim.h"
#include "hi_mpi.h"
#include "hisim.h"
#include "test_support.h"

namespace hisitest {

// The six pipe and device numbers brought up, with 1 left out; every loop over pipes, MIPI
// devices, ISP runners and dumps walks this list, so a number added here is brought up everywhere.
constexpr int kVi[6] = {0, 2, 3, 4, 5, 6};

// ---- the recording driver: IMX577 on pipe 0, IMX265 on the band pipes.
struct DriverState {
    // The callback names in the order the driver saw them, appended through record under
    // driverMutex.
    std::vector<std::string> calls;
    // The frame length in lines, set by globalInit to 3500 (IMX577) or 1576 (IMX265); getRegInfo
    // derives the IMX265 shutter from it.
    uint32_t fl = 0;
    // The last integration lines and gain code the AE handed in; before the first update,
    // getRegInfo reports 10 lines and code 0.
    uint32_t lines = 10, gainCode = 0;
    // Set by every update, cleared by getRegInfo; it alone decides bUpdate in an incremental
    // register request.
    bool dirty = true;
    // The bus handle sensorInit opened, or -1 when none is open; sensorExit closes it only when it
    // is not negative.
    int fd = -1;
};
// Guards every drv entry: the callbacks run on the ISP Run threads while the test thread reads the
// same records.
inline std::mutex driverMutex;
// Indexed by pipe number, so 10 entries cover the highest pipe in kVi; SetUp clears them because
// these globals outlive a test.
inline DriverState drv[10];

inline void record(int p, const std::string &c) {
    std::lock_guard<std::mutex> lk(driverMutex);
    drv[p].calls.push_back(c);
}

inline bool is577(int p) { return p == 0; }

// Selects the slave before every write, then sends the 16-bit register address high byte first and
// the value, e.g. reg 0x0340 with value 0x0D goes out as 03 40 0D.
inline void i2cWrite(int fd, int addr, uint16_t reg, uint8_t v) {
    devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(addr));
    uint8_t b[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), v};
    devWrite(fd, b, 3);
}

// Sets up slave sync for the pipe's sync device, opens the pipe's own bus /dev/i2c-p, keeps its
// handle for sensorExit and writes the model's start-up table through i2cWrite.
inline void sensorInit(int p) {
    record(p, "sensor_init");
    // Pipe 0 syncs on device 0; a band pipe uses whatever device the board reports as its clock
    // source.
    const int dev = is577(p) ? 0 : zeldev::tk820ClockSource(p);
    ISP_SLAVE_SNS_SYNC_S s{};
    HI_MPI_ISP_GetSnsSlaveAttr(dev, &s);
    // The generators are left off here; startVsync later ORs the top two bits of the same config
    // word in, once every ISP is running.
    s.unCfg.stBits.bitHEnable = s.unCfg.stBits.bitVEnable = 0;
    s.unCfg.stBits.bitHInv = s.unCfg.stBits.bitVInv = 1;
    s.u32VsTime = is577(p) ? 800000 : 1237160;
    s.u32HsTime = is577(p) ? 228 : 785;
    s.u32VsCyc = s.u32HsCyc = is577(p) ? 3 : 4;
    HI_MPI_ISP_SetSnsSlaveAttr(dev, &s);
    const std::string bus = "/dev/i2c-" + std::to_string(p);
    // The handle is stored even when the open fails; sensorExit then skips the close.
    const int fd = devOpen(bus.c_str(), O_RDWR);
    {
        std::lock_guard<std::mutex> lk(driverMutex);
        drv[p].fd = fd;
    }
    if (is577(p)) {
        for (auto [r, v] : {std::pair<uint16_t, uint8_t>{0x0136, 0x18}, {0x0137, 0}, {0x0112, 0x0C}, {0x0113, 0x0C}, {0x0114, 3},
                            {0x0340, 0x0D}, {0x0341, 0xAC}, {0x034C, 0x0F}, {0x034D, 0xD8}, {0x034E, 0x0B}, {0x034F, 0xE0},
                            {0x0202, 0x00}, {0x0203, 0x64}, {0x0100, 1}})
            i2cWrite(fd, 0x1A, r, v);
    } else {
        for (auto [r, v] : {std::pair<uint16_t, uint8_t>{0x3001, 0xD0}, {0x3002, 0xAA}, {0x3010, 0x28}, {0x3011, 0x06}, {0x3012, 0},
                            {0x3014, 0x20}, {0x3015, 0x06}, {0x308D, 10}, {0x308E, 0}, {0x308F, 0}, {0x3000, 0}, {0x300A, 1},
                            {0x300B, 0}, {0x300E, 3}})
            i2cWrite(fd, 0x10, r, v);
    }
}

inline void sensorExit(int p) {
    record(p, "sensor_exit");
    std::lock_guard<std::mutex> lk(driverMutex);
    if (drv[p].fd >= 0) devClose(drv[p].fd);
    drv[p].fd = -1;
}

// Re-arms dirty so the next register request writes every entry even without an exposure update.
inline void globalInit(int p) {
    record(p, "global_init");
    std::lock_guard<std::mutex> lk(driverMutex);
    drv[p].fl = is577(p) ? 3500 : 1576;
    drv[p].dirty = true;
}

// Accepts any mode and only records its size, e.g. "set_image_mode 4056x3040".
inline HI_S32 setImageMode(int p, ISP_CMOS_SENSOR_IMAGE_MODE_S *m) {
    record(p, "set_image_mode " + std::to_string(m->u16Width) + "x" + std::to_string(m->u16Height));
    return 0;
}

inline HI_S32 setWdrMode(int p, HI_U8) {
    record(p, "set_wdr_mode");
    return 0;
}

// 4095 is the largest 12-bit value, matching the 12 bits per sample reported here.
inline HI_S32 getIspDefault(int p, ISP_CMOS_DEFAULT_S *d) {
    record(p, "get_isp_default");
    d->stSensorMode.u32SensorID = is577(p) ? 577 : 265;
    d->stSensorMode.stDngRawFormat.u8BitsPerSample = 12;
    d->stSensorMode.stDngRawFormat.u32WhiteLevel = 4095;
    return 0;
}

// Every black-level entry gets the same model value, and bUpdate stays false.
inline HI_S32 getBlackLevel(int p, ISP_CMOS_BLACK_LEVEL_S *b) {
    record(p, "get_black_level");
    b->bUpdate = HI_FALSE;
    for (auto &v : b->au16BlackLevel) v = is577(p) ? 257 : 240;
    return 0;
}

// A full request (bConfig false) marks every entry for update; an incremental one marks them only
// if an update came in since the last call, and either way dirty is cleared afterwards.
inline HI_S32 getRegInfo(int p, ISP_SNS_REGS_INFO_S *info) {
    record(p, info->bConfig ? "get_reg_info" : "get_reg_info full");
    std::lock_guard<std::mutex> lk(driverMutex);
    DriverState &d = drv[p];
    const bool all = !info->bConfig;
    info->enSnsType = ISP_SNS_I2C_TYPE;
    info->unComBus.s8I2cDev = static_cast<HI_S8>(p);
    // IMX265: shutter S = V - lines (delay 0) and the gain code (delay 1). IMX577: integration lines
    // and the analog code, both delay 1.
    const uint32_t s = d.fl - d.lines;
    const uint16_t regs265[5] = {0x308D, 0x308E, 0x308F, 0x3204, 0x3205};
    const uint32_t vals265[5] = {s & 0xFF, (s >> 8) & 0xFF, (s >> 16) & 0x0F, d.gainCode & 0xFF, (d.gainCode >> 8) & 1};
    const uint16_t regs577[4] = {0x0202, 0x0203, 0x0204, 0x0205};
    const uint32_t vals577[4] = {(d.lines >> 8) & 0xFF, d.lines & 0xFF, (d.gainCode >> 8) & 0x03, d.gainCode & 0xFF};
    // IMX577 sends lines and gain as two register pairs; IMX265 sends three shutter bytes and two
    // gain bytes.
    info->u32RegNum = is577(p) ? 4 : 5;
    for (uint32_t i = 0; i < info->u32RegNum; ++i) {
        ISP_I2C_DATA_S &e = info->astI2cData[i];
        e.bUpdate = (all || d.dirty) ? HI_TRUE : HI_FALSE;
        // For IMX265 the three shutter entries take effect at once and the two gain entries one
        // frame later; every IMX577 entry is one frame late.
        e.u8DelayFrmNum = is577(p) || i >= 3 ? 1 : 0;
        // These are the addresses i2cWrite uses (0x1A, 0x10) shifted left by one.
        e.u8DevAddr = is577(p) ? 0x34 : 0x20;
        e.u32RegAddr = is577(p) ? regs577[i] : regs265[i];
        e.u32AddrByteNum = 2;
        e.u32Data = is577(p) ? vals577[i] : vals265[i];
        e.u32DataByteNum = 1;
    }
    // A second incremental request without an update in between marks every entry as not to be
    // written.
    d.dirty = false;
    return 0;
}

inline void getAeDefault(int p, AE_SENSOR_DEFAULT_S *a) {
    record(p, "get_ae_default");
    const uint32_t fl = is577(p) ? 3500 : 1576;
    a->u32FullLinesStd = a->u32FullLines = fl;
    // Integer division assuming 30 fps: 1000000 / (1576 × 30) = 21, and 1000000 / (3500 × 30) = 9.
    a->u32HmaxTimes = 1000000 / (fl * 30);
    a->u32MinIntTime = 1;
    a->u32MaxIntTime = fl - 4;
    // 1024 means gain 1; the maximum set next works out to 1048576 / 46 = 22795 for IMX577 and
    // 1024 × 10^2.4 ≈ 257217 for IMX265.
    a->u32MinAgain = 1024;
    // IMX265: 0.1 dB codes up to 48 dB; IMX577: gain = 1024 / (1024 - code), code up to 978.
    a->u32MaxAgain = is577(p) ? 1024 * 1024 / (1024 - 978) : static_cast<uint32_t>(1024 * std::pow(10.0, 480 / 200.0));
    a->u32MinDgain = a->u32MaxDgain = 1024;
    a->u32InitExposure = 10000;
    // Lines in half a second at 30 frames per second: 15 frames.
    a->u32LinesPer500ms = fl * 15;
}

// Only records the rate, cut to an integer.
inline void fpsSet(int p, HI_FLOAT fps, AE_SENSOR_DEFAULT_S *) { record(p, "fps_set " + std::to_string(static_cast<int>(fps))); }

// Stores the lines and marks the registers dirty for the next getRegInfo.
inline void inttimeUpdate(int p, HI_U32 lines) {
    record(p, "inttime_update " + std::to_string(lines));
    std::lock_guard<std::mutex> lk(driverMutex);
    drv[p].lines = lines;
    drv[p].dirty = true;
}

// Turns the requested linear gain into a register code, then writes back the gain that code really
// gives, so the AE sees the rounded value.
inline void againTable(int p, HI_U32 *lin, HI_U32 *code) {
    record(p, "again_table");
    if (is577(p)) {
        // IMX577 example: a request of 10240 gives 1048576 / 10240 = 102.4, rounded to 102, so
        // code 922 and linear 1048576 / 102 ≈ 10280; anything below 1024 gives code 0, and codes
        // stop at 978.
        const long c = 1024 - std::lround(1024.0 * 1024 / std::max<uint32_t>(*lin, 1024));
        *code = static_cast<HI_U32>(std::clamp(c, 0L, 978L));
        *lin = static_cast<HI_U32>(std::lround(1024.0 * 1024 / (1024 - *code)));
        return;
    }
    // IMX265 example: 2048 gives 200 × log10(2) ≈ 60.2, so code 60 and linear 1024 × 10^0.3 ≈
    // 2043; codes stop at 480.
    const int g = static_cast<int>(std::lround(200 * std::log10(std::max<uint32_t>(*lin, 1024) / 1024.0)));
    *code = static_cast<HI_U32>(std::min(g, 480));
    *lin = static_cast<HI_U32>(std::lround(1024 * std::pow(10.0, *code / 200.0)));
}

// Digital gain is fixed at unity with code 0.
inline void dgainTable(int p, HI_U32 *lin, HI_U32 *code) {
    record(p, "dgain_table");
    *lin = 1024;
    *code = 0;
}

// Only the analog code is kept; the digital one is ignored.
inline void gainsUpdate(int p, HI_U32 again, HI_U32) {
    record(p, "gains_update " + std::to_string(again));
    std::lock_guard<std::mutex> lk(driverMutex);
    drv[p].gainCode = again;
    drv[p].dirty = true;
}

inline HI_S32 getAwbDefault(int p, AWB_SENSOR_DEFAULT_S *) {
    record(p, "get_awb_default");
    return 0;
}

// The library id is the pipe number; initIsp registers the same struct with the AE, so the two
// must agree.
inline ALG_LIB_S aeLib(int p) {
    ALG_LIB_S l{p, {}};
    strcpy(l.acLibName, HI_AE_LIB_NAME);
    return l;
}

inline ALG_LIB_S awbLib(int p) {
    ALG_LIB_S l{p, {}};
    strcpy(l.acLibName, HI_AWB_LIB_NAME);
    return l;
}

// The driver's three registrations in the order ISP, AE, AWB.
inline HI_S32 registerDriver(int p) {
    // The sensor id 577 or 265 ties the three registrations together; the null slots are callbacks
    // this driver leaves out.
    ISP_SNS_ATTR_INFO_S id{is577(p) ? 577 : 265};
    ISP_SENSOR_REGISTER_S isp{};
    isp.stSnsExp = {sensorInit, sensorExit, globalInit, setImageMode, setWdrMode, getIspDefault, getBlackLevel, getRegInfo, nullptr, nullptr};
    AE_SENSOR_REGISTER_S ae{};
    ae.stSnsExp = {getAeDefault, fpsSet, nullptr, inttimeUpdate, gainsUpdate, againTable, dgainTable, nullptr, nullptr};
    AWB_SENSOR_REGISTER_S awb{};
    awb.stSnsExp = {getAwbDefault, nullptr};
    ALG_LIB_S a = aeLib(p), w = awbLib(p);
    // Stops at the first failing registration and returns its code.
    HI_S32 rc = HI_MPI_ISP_SensorRegCallBack(p, &id, &isp);
    if (rc == 0) rc = HI_MPI_AE_SensorRegCallBack(p, &a, &id, &ae);
    if (rc == 0) rc = HI_MPI_AWB_SensorRegCallBack(p, &w, &id, &awb);
    return rc;
}

// ---- waiting with a deadline (real time)
template <typename F>
bool eventually(F f, int ms = 20000) {
    // Polls every millisecond in real time, not media time, then makes one last check so a
    // condition that comes true right at the deadline still counts.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

class Tk820Media : public ::testing::Test {
protected:
    // The board profile is chosen before the board reset, and the media clock is put in stepped
    // mode so only stepMs moves it.
    void SetUp() override {
        zeldev::setProfile(zeldev::Profile::Tk820);
        zeldev::resetBoard();
        zeldev::setI2cSettings({0, true});
        zelhisi::reset();
        zelhisi::setStepped(true);
        for (DriverState &d : drv) d = DriverState{};
    }

    // HI_MPI_ISP_Exit ends each Run loop so the join returns; pipes whose initIsp failed never
    // started a thread and are skipped by joinable.
    void TearDown() override {
        for (int p : kVi) {
            HI_MPI_ISP_Exit(p);
            if (runners[p].joinable()) runners[p].join();
        }
        HI_MPI_SYS_Exit();
        HI_MPI_VB_Exit();
        zelhisi::setStepped(false);
        zelhisi::reset();
        zeldev::resetBoard();
    }

    // The media system and the pools (the program's four common pools, counts scaled down).
    void initSys() {
        // Exiting first lets initSys run on a system someone already initialised.
        HI_MPI_SYS_Exit();
        HI_MPI_VB_Exit();
        VB_CONFIG_S cfg{};
        // Room for six pools, of which four are filled: two large pools with 8 blocks each and two
        // smaller ones with 160.
        cfg.u32MaxPoolCnt = 6;
        const uint64_t sizes[4] = {27870720, 18580480, 9437184, 6291456};
        const uint32_t counts[4] = {8, 8, 160, 160};
        for (int i = 0; i < 4; ++i) cfg.astCommPool[i] = {sizes[i], counts[i], VB_REMAP_MODE_NONE, ""};
        ASSERT_EQ(HI_MPI_VB_SetConfig(&cfg), 0);
        ASSERT_EQ(HI_MPI_VB_Init(), 0);
        ASSERT_EQ(HI_MPI_SYS_Init(), 0);
        VI_VPSS_MODE_S mode{};
        ASSERT_EQ(HI_MPI_SYS_SetVIVPSSMode(&mode), 0);
    }

    // Device 0 gets four lanes and a 4056 × 3040 picture; every other device gets two lanes and
    // 2048 × 1536. Row 1 of the table is empty, since device 1 is not in kVi.
    static combo_dev_attr_t mipiAttr(int dev) {
        static const int16_t lanes[7][4] = {{0, 1, 2, 3}, {}, {4, 6, -1, -1}, {5, 7, -1, -1}, {8, 10, -1, -1}, {9, 11, -1, -1}, {12, 14, -1, -1}};
        combo_dev_attr_t a{};
        a.devno = static_cast<uint32_t>(dev);
        a.input_mode = INPUT_MODE_MIPI;
        a.data_rate = MIPI_DATA_RATE_X1;
        a.img_rect = {0, 0, dev == 0 ? 4056u : 2048u, dev == 0 ? 3040u : 1536u};
        a.mipi_attr.input_data_type = DATA_TYPE_RAW_12BIT;
        // Every lane id starts as -1, and only the first four are filled from the table.
        for (auto &l : a.mipi_attr.lane_id) l = -1;
        for (int i = 0; i < 4; ++i) a.mipi_attr.lane_id[i] = lanes[dev][i];
        return a;
    }

    // The MIPI chain, one open per step; false once a step failed (the later ones are skipped).
    bool mipiStep(const std::vector<std::pair<unsigned long, uint32_t>> &reqs, bool attrs = false) {
        // Each step opens the device afresh and closes it on the way out; if the open fails, no
        // request is sent.
        const int fd = devOpen("/dev/hi_mipi", O_RDWR);
        if (fd < 0) return false;
        bool ok = true;
        // Attributes go to each device in kVi, stopping at the first one refused.
        if (attrs) {
            for (int dev : kVi) {
                combo_dev_attr_t a = mipiAttr(dev);
                if (devIoctl(fd, HI_MIPI_SET_DEV_ATTR, &a) != 0) ok = false;
                if (!ok) break;
            }
        }
        for (const auto &[req, v] : reqs) {
            if (!ok) break;
            // The request receives a pointer to a local copy of the value.
            uint32_t arg = v;
            ok = devIoctl(fd, req, &arg) == 0;
        }
        devClose(fd);
        return ok;
    }

    // Order: lane mode, MIPI clocks, MIPI resets, sensor clocks, sensor resets, device attributes,
    // then MIPI and sensor unresets; the && chain skips every step after a failed one.
    bool initMipi() {
        std::vector<std::pair<unsigned long, uint32_t>> s1{{HI_MIPI_SET_HS_MODE, LANE_DIVIDE_MODE_A}}, clocks, resets, sns, snsRst,
            unrst, snsUnrst;
        for (int d : kVi) {
            clocks.push_back({HI_MIPI_ENABLE_MIPI_CLOCK, d});
            resets.push_back({HI_MIPI_RESET_MIPI, d});
            unrst.push_back({HI_MIPI_UNRESET_MIPI, d});
        }
        // Sensor clocks and resets cover sensors 0 to 3.
        for (uint32_t s = 0; s < 4; ++s) {
            sns.push_back({HI_MIPI_ENABLE_SENSOR_CLOCK, s});
            snsRst.push_back({HI_MIPI_RESET_SENSOR, s});
            snsUnrst.push_back({HI_MIPI_UNRESET_SENSOR, s});
        }
        return mipiStep(s1) && mipiStep(clocks) && mipiStep(resets) && mipiStep(sns) && mipiStep(snsRst) && mipiStep({}, true) &&
               mipiStep(unrst) && mipiStep(snsUnrst);
    }

    // Device attributes, enable, binding of the device to the pipe with the same number, pipe
    // creation and start, then channel 0; the first failing code is returned and the later steps
    // are skipped.
    HI_S32 createVi(int p) {
        VI_DEV_ATTR_S d{};
        d.enIntfMode = VI_MODE_MIPI;
        d.enWorkMode = VI_WORK_MODE_1Multiplex;
        d.au32ComponentMask[0] = 0xFFF00000;
        d.enScanMode = VI_SCAN_PROGRESSIVE;
        for (auto &c : d.as32AdChnId) c = -1;
        d.enDataSeq = VI_DATA_SEQ_YUYV;
        d.enInputDataType = VI_DATA_TYPE_RGB;
        d.stSize = {p == 0 ? 4056u : 2048u, p == 0 ? 3040u : 1536u};
        d.stBasAttr.stSacleAttr.stBasSize = d.stSize;
        d.stWDRAttr = {WDR_MODE_NONE, d.stSize.u32Height};
        HI_S32 rc = HI_MPI_VI_SetDevAttr(p, &d);
        if (rc == 0) rc = HI_MPI_VI_EnableDev(p);
        VI_DEV_BIND_PIPE_S b{};
        b.u32Num = 1;
        b.PipeId[0] = p;
        if (rc == 0) rc = HI_MPI_VI_SetDevBindPipe(p, &b);
        VI_PIPE_ATTR_S pa{};
        pa.u32MaxW = d.stSize.u32Width;
        pa.u32MaxH = d.stSize.u32Height;
        // Pipe 0 stores 12-bit Bayer and the band pipes 16-bit, though every pipe is given a
        // 12-bit width.
        pa.enPixFmt = p == 0 ? PIXEL_FORMAT_RGB_BAYER_12BPP : PIXEL_FORMAT_RGB_BAYER_16BPP;
        pa.enBitWidth = DATA_BITWIDTH_12;
        pa.stFrameRate = {-1, -1};
        if (rc == 0) rc = HI_MPI_VI_CreatePipe(p, &pa);
        // A pipe that fails to start is destroyed again, and rc keeps the start error.
        if (rc == 0 && (rc = HI_MPI_VI_StartPipe(p)) != 0) HI_MPI_VI_DestroyPipe(p);
        VI_CHN_ATTR_S c{};
        c.stSize = d.stSize;
        c.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        c.u32Depth = 1;
        c.stFrameRate = {-1, -1};
        if (rc == 0) rc = HI_MPI_VI_SetChnAttr(p, 0, &c);
        if (rc == 0) rc = HI_MPI_VI_EnableChn(p, 0);
        return rc;
    }

    // The ISP bring-up of one pipe with the sensor driver that registerSensor registers (the
    // recording driver unless a test brings its own).
    HI_S32 initIsp(int p, const std::function<HI_S32(int)> &registerSensor = registerDriver) {
        // The sensor callbacks are registered before the AE and AWB libraries, using the same
        // library structs that aeLib and awbLib build.
        HI_S32 rc = registerSensor(p);
        ALG_LIB_S a = aeLib(p), w = awbLib(p);
        if (rc == 0) rc = HI_MPI_AE_Register(p, &a);
        if (rc == 0) rc = HI_MPI_AWB_Register(p, &w);
        if (rc == 0) rc = HI_MPI_ISP_MemInit(p);
        ISP_PUB_ATTR_S pub{};
        pub.stWndRect = {0, 0, p == 0 ? 4056u : 2048u, p == 0 ? 3040u : 1536u};
        pub.stSnsSize = {pub.stWndRect.u32Width, pub.stWndRect.u32Height};
        pub.f32FrameRate = 30;
        if (rc == 0) rc = HI_MPI_ISP_SetPubAttr(p, &pub);
        if (rc == 0) rc = HI_MPI_ISP_Init(p);
        ISP_MODULE_CTRL_U mod{};
        // Pipe 0 and the band pipes take different module-control words, given as they stand.
        mod.u64Key = p == 0 ? 0x10020 : 0xFFFFFFFFFCE7BFB6ull;
        if (rc == 0) rc = HI_MPI_ISP_SetModuleControl(p, &mod);
        // Any failure up to here returns before a Run thread exists, so runners[p] stays not
        // joinable.
        if (rc != 0) return rc;
        // Run stays in its loop, hence its own thread; its return code lands in runResult[p] after
        // TearDown's HI_MPI_ISP_Exit.
        runners[p] = std::thread([this, p] { runResult[p] = HI_MPI_ISP_Run(p); });
        ISP_EXPOSURE_ATTR_S e{};
        HI_MPI_ISP_GetExposureAttr(p, &e);
        e.enOpType = OP_TYPE_AUTO;
        // The ranges are given maximum first, then minimum; the system gain may reach four times
        // the analog maximum.
        e.stAuto.stExpTimeRange = {4000, 10};
        e.stAuto.stAGainRange = {10240, 1024};
        e.stAuto.stDGainRange = {1024, 1024};
        e.stAuto.stISPDGainRange = {1024, 1024};
        e.stAuto.stSysGainRange = {10240 * 4, 1024};
        e.stAuto.u8Tolerance = 4;
        e.stAuto.u8Compensation = 140;
        e.stAuto.u8MaxHistOffset = 255;
        rc = HI_MPI_ISP_SetExposureAttr(p, &e);
        ISP_AE_ROUTE_S route{};
        route.u32TotalNum = 7;
        // The route first raises the time at unit gain, then doubles the gain, raises the time to
        // 3000, the gain to 4096, the time to 4000, and finally only the gain up to 16384.
        const uint32_t nodes[7][2] = {{100, 1024}, {1000, 1024}, {1000, 2048}, {3000, 2048}, {3000, 4096}, {4000, 4096}, {4000, 16384}};
        for (int i = 0; i < 7; ++i) route.astRouteNode[i] = {nodes[i][0], nodes[i][1], ISP_IRIS_F_NO_22_0, 1};
        if (rc == 0) rc = HI_MPI_ISP_SetAERouteAttr(p, &route);
        return rc;
    }

    // Device 0 keeps its own timing; devices 1 to 3 all receive device 1's settings with the same
    // two top bits set.
    void startVsync() {
        ISP_SLAVE_SNS_SYNC_S d0{}, d1{};
        HI_MPI_ISP_GetSnsSlaveAttr(0, &d0);
        HI_MPI_ISP_GetSnsSlaveAttr(1, &d1);
        d0.unCfg.u32Bytes |= 3u << 30;
        d1.unCfg.u32Bytes |= 3u << 30;
        HI_MPI_ISP_SetSnsSlaveAttr(0, &d0);
        for (int d = 1; d <= 3; ++d) HI_MPI_ISP_SetSnsSlaveAttr(d, &d1);
    }

    // Issues GPIO request 3 (bringUp issued request 0 first), then writes four one-byte register
    // pairs at 0x3C on buses 2 to 6, register 0x03 first set to 0 and finally to 1.
    void fpgaSetup() {
        const int g = devOpen("/dev/gpio-tk820", O_RDWR);
        devIoctl(g, 3, uintptr_t{0});
        devClose(g);
        for (int bus = 2; bus <= 6; ++bus) {
            const int fd = devOpen(("/dev/i2c-" + std::to_string(bus)).c_str(), O_RDWR);
            devIoctl(fd, I2C_SLAVE_FORCE, uintptr_t{0x3C});
            for (auto [r, v] : {std::pair<uint8_t, uint8_t>{0x03, 0x00}, {0x01, 0x0C}, {0x02, 0x18}, {0x03, 0x01}}) {
                uint8_t b[2] = {r, v};
                devWrite(fd, b, 2);
            }
            devClose(fd);
        }
    }

    // The whole bring-up; the sensors run in slave mode on the generators.
    void bringUp(bool vsync = true) {
        const int g = devOpen("/dev/gpio-tk820", O_RDWR);
        devIoctl(g, 0, uintptr_t{0});  // sensor FPGAs held in reset first
        devClose(g);
        initSys();
        ASSERT_TRUE(initMipi());
        for (int p : kVi) ASSERT_EQ(createVi(p), 0) << p;
        for (int p : kVi) ASSERT_EQ(initIsp(p), 0) << p;
        // Every Run loop is up before the clock moves: a frame delivered earlier passes the ISP by,
        // which a loaded machine otherwise shows as missing channel frames and exposure writes.
        ASSERT_TRUE(eventually([] {
            // Counts the pipes that report "running":true; the search resumes one past each match,
            // so each match counts once, and all six pipes must be running.
            const std::string q = zelhisi::control("query exposure");
            size_t n = 0;
            for (size_t at = q.find("\"running\":true"); at != std::string::npos; at = q.find("\"running\":true", at + 1)) ++n;
            return n == std::size(kVi);
        }));
        // With vsync false the generators stay off, so the sensors get no sync.
        if (vsync) startVsync();
        fpgaSetup();
        // The IMX577 follows device 0 from now on.
        const int fd = devOpen("/dev/i2c-0", O_RDWR);
        i2cWrite(fd, 0x1A, 0x3F0B, 1);
        i2cWrite(fd, 0x1A, 0x3041, 0);
        devClose(fd);
        // Dumping is enabled with depth 1 on every pipe, so raw frames can be fetched.
        VI_DUMP_ATTR_S dump{HI_TRUE, 1};
        for (int p : kVi) ASSERT_EQ(HI_MPI_VI_SetPipeDumpAttr(p, &dump), 0);
    }

    // Steps the media clock in frame-sized steps, letting the ISP loops keep up.
    void stepMs(int ms) {
        // Each round moves the clock by 10 ms (10000 µs), so the time is rounded up to a whole
        // multiple of 10, e.g. stepMs(25) makes three steps; after each step it waits for every
        // pipe's ISP to go idle.
        for (int done = 0; done < ms; done += 10) {
            zelhisi::step(10000);
            for (int p : kVi) zelhisi::waitIspIdle(p, 20000);
        }
    }

    uint32_t chnRate(int p) {
        VI_CHN_STATUS_S s{};
        // A failed query reads as rate 0, the same as a channel that delivers nothing.
        return HI_MPI_VI_QueryChnStatus(p, 0, &s) == 0 ? s.u32FrameRate : 0;
    }

    std::thread runners[10];
    // Atomic because the Run threads write these while the test thread reads them.
    std::atomic<HI_S32> runResult[10]{};
};

// The tag of a band frame: samples 0-15 of row 0, each 12-bit value x 16.
struct Tag {
    // pulse, counter, s, v and the others filled from two words are 24-bit values, low 12 bits
    // first; words 13 and 14 go only into the checksum.
    uint32_t magic, pipe, pulse, counter, s, g, v, readout, mode, check;
    bool ok;
};

// A fetched raw frame's samples as the program reads them: the frame's pixels are made when it is
// mapped, so it is mapped (and the mapping given back; the held frame keeps the memory). NULL when the
// mapping is refused.
inline const uint16_t *rawPixels(const VIDEO_FRAME_INFO_S &f) {
    const VIDEO_FRAME_S &v = f.stVFrame;
    // Only plane 0 is mapped: its stride times its height.
    const HI_U32 size = v.u32Stride[0] * v.u32Height;
    void *p = HI_MPI_SYS_Mmap(v.u64PhyAddr[0], size);
    if (p == nullptr) return nullptr;
    HI_MPI_SYS_Munmap(p, size);
    return static_cast<const uint16_t *>(p);
}

inline Tag readTag(const uint16_t *row0) {
    uint32_t t[16];
    // Shifting right by 4 undoes the ×16, e.g. a sample 0xA5C0 yields the word 0xA5C.
    for (int i = 0; i < 16; ++i) t[i] = row0[i] >> 4;
    uint32_t sum = 0;
    // check must equal the low 12 bits of the sum of words 0 to 14; a sum of 0x1234 needs check
    // 0x234.
    for (int i = 0; i < 15; ++i) sum += t[i];
    // Example: t[2] = 0x001 and t[3] = 0x002 give pulse 0x2001.
    return {t[0], t[1], t[2] | t[3] << 12, t[4] | t[5] << 12, t[6] | t[7] << 12, t[8], t[9] | t[10] << 12, t[11], t[12], t[15],
            t[0] == 0xA5C && (sum & 0xFFF) == t[15]};
}

}  // namespace hisitest

// The capture side of the simulated media platform, driven the way the program brings the board up:
// generators, the frame gate, queues and fetches, content and tag, the ISP's drive of the drivers.
#include <sys/resource.h>

#include <cjson/cJSON.h>

#include <fstream>
#include <memory>
#include <set>

#include "hisi_fixture.h"

namespace {

using namespace hisitest;

uint64_t rssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

TEST_F(Tk820Media, BringUpDeliversEveryPipeAtItsRate) {
    bringUp();
    stepMs(1500);
    for (int p : kVi) {
        const uint32_t r = chnRate(p);
        // Device 0 runs at 30.000 pulses a second, devices 1-3 at 30.008: a second holds 30 or 31.
        EXPECT_GE(r, 30u) << p;
        EXPECT_LE(r, p == 0 ? 30u : 31u) << p;
        EXPECT_GT(zelhisi::pipeStats(p).delivered, 30u) << p;
    }
    // Band frames of one pulse share their PTS and pulse; pipe 0 keeps its own period.
    VIDEO_FRAME_INFO_S f[7]{};
    for (int p : {2, 3, 4, 5, 6}) ASSERT_EQ(HI_MPI_VI_GetPipeFrame(p, &f[p], 0), 0) << p;
    std::set<uint64_t> pts;
    std::set<uint32_t> pulses;
    for (int p : {2, 3, 4, 5, 6}) {
        pts.insert(f[p].stVFrame.u64PTS);
        const Tag t = readTag(rawPixels(f[p]));
        EXPECT_TRUE(t.ok);
        EXPECT_EQ(t.pipe, static_cast<uint32_t>(p));
        pulses.insert(t.pulse);
        EXPECT_EQ(f[p].stVFrame.u32Width, 2048u);
        EXPECT_EQ(f[p].stVFrame.u32Height, 1536u);
        EXPECT_EQ(f[p].stVFrame.u32Stride[0], 4096u);
        EXPECT_EQ(f[p].stVFrame.enPixelFormat, PIXEL_FORMAT_RGB_BAYER_16BPP);
        EXPECT_EQ(f[p].stVFrame.u32TimeRef % 2, 0u);
    }
    EXPECT_EQ(pts.size(), 1u);
    EXPECT_EQ(pulses.size(), 1u);
    // PTS steps are whole periods: 1,237,160 / 37.125 MHz and 800,000 / 24 MHz.
    auto periods = [](uint64_t d, double period) {
        const double n = std::round(static_cast<double>(d) / period);
        return n >= 1 && std::fabs(static_cast<double>(d) - n * period) < 1.0;
    };
    stepMs(40);
    VIDEO_FRAME_INFO_S next{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(2, &next, 0), 0);
    EXPECT_TRUE(periods(next.stVFrame.u64PTS - f[2].stVFrame.u64PTS, 1237160 / 37.125)) << next.stVFrame.u64PTS - f[2].stVFrame.u64PTS;
    EXPECT_FALSE(periods(next.stVFrame.u64PTS - f[2].stVFrame.u64PTS, 800000 / 24.0));
    VIDEO_FRAME_INFO_S a{}, b{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(0, &a, 0), 0);
    stepMs(40);
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(0, &b, 0), 0);
    EXPECT_TRUE(periods(b.stVFrame.u64PTS - a.stVFrame.u64PTS, 800000 / 24.0)) << b.stVFrame.u64PTS - a.stVFrame.u64PTS;
    EXPECT_EQ(a.stVFrame.u32Stride[0], 6096u);
    for (int p : {2, 3, 4, 5, 6}) EXPECT_EQ(HI_MPI_VI_ReleasePipeFrame(p, &f[p]), 0);
    EXPECT_EQ(HI_MPI_VI_ReleasePipeFrame(2, &next), 0);
    EXPECT_EQ(HI_MPI_VI_ReleasePipeFrame(0, &a), 0);
    EXPECT_EQ(HI_MPI_VI_ReleasePipeFrame(0, &b), 0);
    EXPECT_EQ(HI_MPI_VI_ReleasePipeFrame(0, &b), HI_ERR_VI_ILLEGAL_PARAM);  // a second release

    // No leak: every block not in a live queue is free, no mapping open, little memory touched.
    uint32_t held = 0;
    for (const zelhisi::PoolUsage &u : zelhisi::pools()) held += u.count - u.free;
    EXPECT_EQ(held, zelhisi::queuedBlocks());
    EXPECT_EQ(zelhisi::openMappings(), 0u);
    EXPECT_LT(rssKb(), 1024u * 1024);  // the pools reserve 2.9 GB
}

// Each gate condition taken away in turn: that pipe (or those on that clock) goes dark, counted
// against that condition, and the others go on.
struct GateCase {
    const char *name;
    std::vector<int> dark;
    const char *cause;
};

class Gate : public Tk820Media, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gate, ConditionRemovedDarkensOnlyItsPipes) {
    const GateCase &c = GetParam();
    bringUp();
    stepMs(200);
    const std::string n = c.name;
    if (n == "sensor clock off") zeldev::tk820SensorClock(1, false);
    if (n == "sensor reset") zeldev::tk820SensorReset(2, true);
    if (n == "standby") zeldev::platformI2cWrite(6, 0x10, 0x3000, 1, 6, 0);
    if (n == "enables clear") {
        ISP_SLAVE_SNS_SYNC_S s{};
        HI_MPI_ISP_GetSnsSlaveAttr(3, &s);
        s.unCfg.stBits.bitVEnable = 0;
        HI_MPI_ISP_SetSnsSlaveAttr(3, &s);
    }
    if (n == "line 98 low") {
        const int g = devOpen("/dev/gpio-tk820", O_RDWR);
        devIoctl(g, 0, uintptr_t{0});
        devClose(g);
    }
    if (n == "fpga not enabled") zeldev::i2cPoke(4, 0x3C, 0x03, 0);
    if (n == "receiver reset") {
        const int fd = devOpen("/dev/hi_mipi", O_RDWR);
        uint32_t d = 5;
        devIoctl(fd, HI_MIPI_RESET_MIPI, &d);
        devClose(fd);
    }
    if (n == "no attributes") {
        const int fd = devOpen("/dev/hi_mipi", O_RDWR);
        uint32_t d = 3;
        devIoctl(fd, HI_MIPI_DISABLE_MIPI_CLOCK, &d);
        devIoctl(fd, HI_MIPI_ENABLE_MIPI_CLOCK, &d);
        devClose(fd);
    }
    if (n == "pipe stopped") HI_MPI_VI_StopPipe(2);
    if (n == "no block") {
        ASSERT_EQ(zelhisi::control("vb-hold 3 160"), "ok");
        ASSERT_EQ(zelhisi::control("vb-hold 2 160"), "ok");
        ASSERT_EQ(zelhisi::control("vb-hold 1 8"), "ok");
        ASSERT_EQ(zelhisi::control("vb-hold 0 8"), "ok");
    }
    stepMs(100);  // frames in flight arrive
    std::map<int, zelhisi::PipeStats> before;
    for (int p : kVi) before[p] = zelhisi::pipeStats(p);
    stepMs(1000);
    for (int p : kVi) {
        zelhisi::PipeStats now = zelhisi::pipeStats(p);
        const bool dark = std::find(c.dark.begin(), c.dark.end(), p) != c.dark.end();
        if (dark) {
            EXPECT_EQ(now.delivered, before[p].delivered) << c.name << " pipe " << p;
            EXPECT_GE(now.dropped[c.cause] - before[p].dropped[c.cause], 29u) << c.name << " pipe " << p;
        } else {
            EXPECT_GE(now.delivered - before[p].delivered, 29u) << c.name << " pipe " << p;
        }
    }
    if (n == "no block") {
        ASSERT_EQ(zelhisi::control("vb-hold 3 0"), "ok");
        ASSERT_EQ(zelhisi::control("vb-hold 2 0"), "ok");
        ASSERT_EQ(zelhisi::control("vb-hold 1 0"), "ok");
        ASSERT_EQ(zelhisi::control("vb-hold 0 0"), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, Gate,
    ::testing::Values(GateCase{"sensor clock off", {2, 3}, "sensor-clock"}, GateCase{"sensor reset", {4, 5}, "sensor-reset"},
                      GateCase{"standby", {6}, "sensor-standby"}, GateCase{"enables clear", {6}, "sync-disabled"},
                      GateCase{"line 98 low", {2, 3, 4, 5, 6}, "fpga"}, GateCase{"fpga not enabled", {4}, "fpga"},
                      GateCase{"receiver reset", {5}, "mipi-reset"}, GateCase{"no attributes", {3}, "mipi-attr"},
                      GateCase{"pipe stopped", {2}, "vi-pipe"}, GateCase{"no block", {0, 2, 3, 4, 5, 6}, "vb"}),
    [](const auto &info) {
        std::string s = info.param.name;
        for (char &ch : s)
            if (ch == ' ') ch = '_';
        return s;
    });

TEST_F(Tk820Media, AttributeFailureAtPositionThreeLeavesEveryPipeDark) {
    ASSERT_EQ(zelhisi::control("mipi-fail 1 pos 3"), "ok");
    const int g = devOpen("/dev/gpio-tk820", O_RDWR);
    devIoctl(g, 0, uintptr_t{0});
    devClose(g);
    initSys();
    EXPECT_FALSE(initMipi());
    // VI set-up still succeeds, ISP bring-up too; no pipe delivers.
    for (int p : kVi) EXPECT_EQ(createVi(p), 0) << p;
    for (int p : kVi) EXPECT_EQ(initIsp(p), 0) << p;
    startVsync();
    fpgaSetup();
    stepMs(1000);
    for (int p : kVi) {
        EXPECT_EQ(zelhisi::pipeStats(p).delivered, 0u) << p;
        EXPECT_TRUE(zeldev::tk820Sensor(p).inReset) << p;
        EXPECT_EQ(chnRate(p), 0u);
    }
}

TEST_F(Tk820Media, FetchTimeOutsOnTheMediaClock) {
    bringUp();
    ASSERT_EQ(zelhisi::control("sensor-stop 3"), "ok");
    stepMs(100);
    VIDEO_FRAME_INFO_S f{};
    while (HI_MPI_VI_GetPipeFrame(3, &f, 0) == 0) HI_MPI_VI_ReleasePipeFrame(3, &f);
    EXPECT_EQ(HI_MPI_VI_GetPipeFrame(3, &f, 0), HI_ERR_VI_BUF_EMPTY);
    // n ms: empty only once n ms of media time have passed.
    std::atomic<HI_S32> rc{1};
    std::thread t([&] { rc = HI_MPI_VI_GetPipeFrame(3, &f, 50); });
    ASSERT_TRUE(eventually([] { return zelhisi::fetchWaiters() == 1; }));
    zelhisi::step(49000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // give a wrong early return its chance
    EXPECT_EQ(rc.load(), 1);
    zelhisi::step(1000);
    t.join();
    EXPECT_EQ(rc.load(), HI_ERR_VI_BUF_EMPTY);
    // -1: the next frame.
    ASSERT_EQ(zelhisi::control("sensor-stop 3 off"), "ok");
    rc = 1;
    std::thread t2([&] { rc = HI_MPI_VI_GetPipeFrame(3, &f, -1); });
    EXPECT_TRUE(eventually([&] {
        zelhisi::step(1000);
        return rc.load() != 1;
    }));
    t2.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(HI_MPI_VI_ReleasePipeFrame(3, &f), 0);
    // Two frames unfetched: the newer one.
    stepMs(40);
    VIDEO_FRAME_INFO_S older{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(3, &older, 0), 0);
    HI_MPI_VI_ReleasePipeFrame(3, &older);
    stepMs(70);
    VIDEO_FRAME_INFO_S newest{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(3, &newest, 0), 0);
    EXPECT_GT(newest.stVFrame.u64PTS, older.stVFrame.u64PTS + 60000);
    HI_MPI_VI_ReleasePipeFrame(3, &newest);
    // Dump off: not permitted.
    VI_DUMP_ATTR_S off{HI_FALSE, 1};
    ASSERT_EQ(HI_MPI_VI_SetPipeDumpAttr(4, &off), 0);
    EXPECT_EQ(HI_MPI_VI_GetPipeFrame(4, &f, 0), HI_ERR_VI_NOT_PERM);
    // The pipe destroyed while a fetch waits: "does not exist".
    ASSERT_EQ(zelhisi::control("sensor-stop 5"), "ok");
    stepMs(100);
    while (HI_MPI_VI_GetPipeFrame(5, &f, 0) == 0) HI_MPI_VI_ReleasePipeFrame(5, &f);
    rc = 1;
    std::thread t3([&] { rc = HI_MPI_VI_GetPipeFrame(5, &f, -1); });
    ASSERT_TRUE(eventually([] { return zelhisi::fetchWaiters() == 1; }));
    ASSERT_EQ(HI_MPI_VI_DisableChn(5, 0), 0);
    ASSERT_EQ(HI_MPI_VI_StopPipe(5), 0);
    t3.join();
    EXPECT_EQ(rc.load(), HI_ERR_VI_UNEXIST);
    EXPECT_EQ(HI_MPI_VI_DestroyPipe(5), 0);
    EXPECT_EQ(HI_MPI_VI_GetPipeFrame(5, &f, 0), HI_ERR_VI_UNEXIST);
}

TEST_F(Tk820Media, SensorStopUntilRestartPermanentOrForSeconds) {
    bringUp();
    stepMs(200);
    ASSERT_EQ(zelhisi::control("sensor-stop 2 restart"), "ok");
    ASSERT_EQ(zelhisi::control("sensor-stop 3 permanent"), "ok");
    ASSERT_EQ(zelhisi::control("sensor-stop 4 0.5"), "ok");
    ASSERT_EQ(zelhisi::control("sensor-stop 5 soon"), "error usage: sensor-stop <pipe> [permanent|restart|<seconds>|off]");
    auto produced = [](int p) { return zelhisi::pipeStats(p).produced; };
    uint64_t before[7];
    for (int p : {2, 3, 4, 5}) before[p] = produced(p);
    stepMs(400);
    for (int p : {2, 3, 4}) EXPECT_EQ(produced(p), before[p]) << p;
    EXPECT_GT(produced(5), before[5]);
    stepMs(200);  // the 0.5 s have passed
    EXPECT_GT(produced(4), before[4]);
    // The program's restart of pipes 2 and 3: VI torn down and made again.
    for (int p : {2, 3}) {
        HI_MPI_ISP_Exit(p);
        runners[p].join();
        ASSERT_EQ(HI_MPI_VI_DisableChn(p, 0), 0);
        ASSERT_EQ(HI_MPI_VI_StopPipe(p), 0);
        ASSERT_EQ(HI_MPI_VI_DestroyPipe(p), 0);
        ASSERT_EQ(HI_MPI_VI_DisableDev(p), 0);
        ASSERT_EQ(createVi(p), 0) << p;
        VI_DUMP_ATTR_S dump{HI_TRUE, 1};
        ASSERT_EQ(HI_MPI_VI_SetPipeDumpAttr(p, &dump), 0);
        before[p] = produced(p);
    }
    stepMs(200);
    EXPECT_GT(produced(2), before[2]);
    EXPECT_EQ(produced(3), before[3]);
    EXPECT_GT(zelhisi::pipeStats(3).dropped["sensor-stop"], 0u);
    ASSERT_EQ(zelhisi::control("sensor-stop 3 off"), "ok");
    stepMs(100);
    EXPECT_GT(produced(3), before[3]);
}

TEST_F(Tk820Media, ChannelStatusFollowsRateStopAndIsp) {
    bringUp();
    ASSERT_EQ(zelhisi::control("sensor-rate 2 11"), "ok");
    ASSERT_EQ(zelhisi::control("sensor-rate 3 10"), "ok");
    ASSERT_EQ(zelhisi::control("sensor-stop 4"), "ok");
    stepMs(1200);
    HI_MPI_ISP_Exit(5);
    runners[5].join();
    EXPECT_EQ(runResult[5].load(), 0);
    stepMs(1100);
    EXPECT_EQ(chnRate(2), 11u);
    EXPECT_EQ(chnRate(3), 10u);
    EXPECT_EQ(chnRate(4), 0u);
    EXPECT_EQ(chnRate(5), 0u);
    EXPECT_GE(chnRate(6), 30u);
}

TEST_F(Tk820Media, FrameHeldAcrossExitStaysReadable) {
    bringUp();
    stepMs(100);
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(2, &f, 0), 0);
    auto *px = reinterpret_cast<const volatile uint16_t *>(rawPixels(f));
    const uint16_t first = px[0];
    for (int p : kVi) {
        HI_MPI_ISP_Exit(p);
        runners[p].join();
    }
    ASSERT_EQ(HI_MPI_SYS_Exit(), 0);
    ASSERT_EQ(HI_MPI_VB_Exit(), 0);
    // Still mapped by the held reference: the system maps and reads it.
    void *m = HI_MPI_SYS_Mmap(f.stVFrame.u64PhyAddr[0], 4096 * 1536);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(static_cast<uint16_t *>(m)[0], first);
    EXPECT_EQ(px[1536 * 2048 - 1], static_cast<uint16_t *>(m)[1536 * 2048 - 1]);
    EXPECT_EQ(HI_MPI_SYS_Munmap(m, 4096 * 1536), 0);
    EXPECT_EQ(HI_MPI_VI_ReleasePipeFrame(2, &f), HI_ERR_VI_UNEXIST);
    EXPECT_EQ(HI_MPI_VI_ReleasePipeFrame(2, &f), HI_ERR_VI_ILLEGAL_PARAM);
    EXPECT_TRUE(zelhisi::pools().empty());  // the last reference freed the destroyed pool
    EXPECT_EQ(HI_MPI_SYS_Mmap(f.stVFrame.u64PhyAddr[0], 4096), nullptr);
}

// Pixels are made only when something looks at them: frames nobody fetches, the AE's statistics and
// frames fetched but never mapped (raw or channel) cost no rendering; a mapping renders the block
// once, also when two threads map it at the same time.
TEST_F(Tk820Media, PixelsAreMadeOnlyWhenLookedAt) {
    bringUp();
    stepMs(300);  // the AE meters every band pipe meanwhile
    for (int p : kVi) {
        EXPECT_GT(zelhisi::pipeStats(p).channel, 5u) << p;
        EXPECT_EQ(zelhisi::pipeStats(p).rendered, 0u) << p;
    }
    VIDEO_FRAME_INFO_S c{};
    ASSERT_EQ(HI_MPI_VI_GetChnFrame(3, 0, &c, 0), 0);
    ASSERT_EQ(HI_MPI_VI_ReleaseChnFrame(3, 0, &c), 0);
    VIDEO_FRAME_INFO_S raw{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(3, &raw, 0), 0);  // the grab thread's discard of a stale frame
    ASSERT_EQ(HI_MPI_VI_ReleasePipeFrame(3, &raw), 0);
    EXPECT_EQ(zelhisi::pipeStats(3).rendered, 0u);

    // The mapping renders the raw frame, its tag included; a second one renders nothing more.
    stepMs(40);
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(3, &raw, 0), 0);
    EXPECT_EQ(zelhisi::pipeStats(3).rendered, 0u);
    EXPECT_TRUE(readTag(rawPixels(raw)).ok);
    EXPECT_EQ(zelhisi::pipeStats(3).rendered, 1u);
    const uint32_t rawSize = 4096 * 1536;
    void *r = HI_MPI_SYS_Mmap(raw.stVFrame.u64PhyAddr[0], rawSize);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zelhisi::pipeStats(3).rendered, 1u);

    // The channel frame of the same pulse, its two planes mapped by two threads at once.
    ASSERT_EQ(HI_MPI_VI_GetChnFrame(3, 0, &c, 0), 0);
    ASSERT_EQ(c.stVFrame.u64PTS, raw.stVFrame.u64PTS);
    const uint32_t ySize = 2048 * 1536, vuSize = ySize / 2;
    std::atomic<int> ready{0};
    void *planes[2] = {nullptr, nullptr};
    auto map = [&](int k) {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        planes[k] = HI_MPI_SYS_Mmap(c.stVFrame.u64PhyAddr[k], k == 0 ? ySize : vuSize);
    };
    std::thread t0(map, 0), t1(map, 1);
    t0.join();
    t1.join();
    ASSERT_NE(planes[0], nullptr);
    ASSERT_NE(planes[1], nullptr);
    EXPECT_EQ(zelhisi::pipeStats(3).rendered, 2u);
    const auto *px = static_cast<const uint16_t *>(r);
    const auto *y = static_cast<const uint8_t *>(planes[0]), *vu = static_cast<const uint8_t *>(planes[1]);
    size_t lumaOff = 0, chromaOff = 0;
    for (size_t i = 0; i < ySize; ++i) lumaOff += y[i] != px[i] >> 8;
    for (size_t i = 0; i < vuSize; ++i) chromaOff += vu[i] != 128;
    EXPECT_EQ(lumaOff, 0u);
    EXPECT_EQ(chromaOff, 0u);
    EXPECT_EQ(HI_MPI_SYS_Munmap(planes[0], ySize), 0);
    EXPECT_EQ(HI_MPI_SYS_Munmap(planes[1], vuSize), 0);
    EXPECT_EQ(HI_MPI_SYS_Munmap(r, rawSize), 0);
    EXPECT_EQ(HI_MPI_VI_ReleaseChnFrame(3, 0, &c), 0);
    EXPECT_EQ(HI_MPI_VI_ReleasePipeFrame(3, &raw), 0);
    EXPECT_EQ(zelhisi::openMappings(), 0u);
    for (int p : {2, 4, 5, 6}) EXPECT_EQ(zelhisi::pipeStats(p).rendered, 0u) << p;
}

TEST_F(Tk820Media, InitCallsTheDriverInOrder) {
    initSys();
    ASSERT_TRUE(initMipi());
    EXPECT_EQ(HI_MPI_ISP_MemInit(3), HI_ERR_ISP_NOTREADY);  // no VI pipe yet
    ASSERT_EQ(createVi(3), 0);
    ASSERT_EQ(registerDriver(3), 0);
    EXPECT_EQ(registerDriver(3), HI_ERR_ISP_EXIST);
    EXPECT_EQ(HI_MPI_ISP_Run(3), HI_ERR_ISP_NOTREADY);
    EXPECT_EQ(HI_MPI_ISP_Run(1), HI_ERR_ISP_NOTREADY);
    drv[3].calls.clear();
    ALG_LIB_S a = aeLib(3), w = awbLib(3);
    ASSERT_EQ(HI_MPI_AE_Register(3, &a), 0);
    ASSERT_EQ(HI_MPI_AWB_Register(3, &w), 0);
    ASSERT_EQ(HI_MPI_ISP_MemInit(3), 0);
    EXPECT_EQ(HI_MPI_ISP_MemInit(3), HI_ERR_ISP_EXIST);
    ISP_PUB_ATTR_S pub{};
    pub.stWndRect = {0, 0, 2048, 1536};
    pub.stSnsSize = {2048, 1536};
    pub.f32FrameRate = 30;
    ASSERT_EQ(HI_MPI_ISP_SetPubAttr(3, &pub), 0);
    ASSERT_EQ(HI_MPI_ISP_Init(3), 0);
    const std::vector<std::string> expected = {
        "global_init", "set_wdr_mode", "set_image_mode 2048x1536", "get_isp_default", "get_black_level", "get_ae_default",
        "fps_set 30", "get_awb_default", "inttime_update 476", "again_table", "dgain_table", "gains_update 0",
        "get_reg_info full", "sensor_init"};
    EXPECT_EQ(drv[3].calls, expected);
    EXPECT_EQ(HI_MPI_AE_UnRegister(3, &a), HI_ERR_AE_NOT_PERM);
    runners[3] = std::thread([this] { runResult[3] = HI_MPI_ISP_Run(3); });
    ASSERT_TRUE(eventually([] { return zelhisi::control("query exposure").find("\"3\":{\"lines\":476,\"again\":1024,\"dgain\":1024,\"running\":true") != std::string::npos; }));
    drv[3].calls.clear();
    ASSERT_EQ(HI_MPI_ISP_Exit(3), 0);
    runners[3].join();
    EXPECT_EQ(runResult[3].load(), 0);
    EXPECT_EQ(drv[3].calls, std::vector<std::string>{"sensor_exit"});
    EXPECT_EQ(HI_MPI_ISP_Exit(3), HI_ERR_ISP_NOTREADY);
    EXPECT_EQ(HI_MPI_AE_UnRegister(3, &a), 0);
}

// A frame dumped through the control surface is the frame a fetch gets, byte for byte, in a file
// of the size the answer gives; a channel frame is NV21 with the band's top bits as luma.
TEST_F(Tk820Media, DumpFrameWritesTheNewestFrameRaw) {
    zeltest::ScopedRoot root;
    zelhisi::reset();  // the world starts again under this root
    zelhisi::setStepped(true);
    bringUp();
    EXPECT_EQ(zelhisi::control("dump-frame 3").rfind("error no raw frame queued on pipe 3", 0), 0u);
    stepMs(200);
    const std::string a = zelhisi::control("dump-frame 3");
    ASSERT_EQ(a.rfind("ok {\"file\":\"sim/dump/pipe3-raw-", 0), 0u) << a;
    EXPECT_NE(a.find("\"bytes\":6291456,\"width\":2048,\"height\":1536,\"stride\":4096,\"format\":\"bayer16\""), std::string::npos) << a;
    const std::string file = a.substr(a.find("sim/dump/"), a.find(".raw") + 4 - a.find("sim/dump/"));
    const std::string bytes = zeltest::readFile(root.path() + "/" + file);
    ASSERT_EQ(bytes.size(), 6291456u);
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(3, &f, 0), 0);
    EXPECT_EQ(memcmp(bytes.data(), rawPixels(f), bytes.size()), 0);
    HI_MPI_VI_ReleasePipeFrame(3, &f);
    const std::string c = zelhisi::control("dump-frame 2 chn");
    ASSERT_NE(c.find("\"bytes\":4718592,"), std::string::npos) << c;
    EXPECT_NE(c.find("\"format\":\"nv21\""), std::string::npos) << c;
    const std::string chn = zeltest::readFile(root.path() + "/" + c.substr(c.find("sim/dump/"), c.find(".raw") + 4 - c.find("sim/dump/")));
    ASSERT_EQ(chn.size(), 4718592u);
    EXPECT_EQ(chn.find_first_not_of('\x80', 2048 * 1536), std::string::npos);  // chroma 128
    for (const char *bad : {"dump-frame", "dump-frame 1", "dump-frame 7", "dump-frame 3 both", "dump-frame x"})
        EXPECT_EQ(zelhisi::control(bad).rfind("error usage: dump-frame", 0), 0u) << bad;
    // Every block went back: the dump held none.
    EXPECT_EQ(zelhisi::openMappings(), 0u);
}

// The full register set the ISP asks for at Init reaches the sensor from the first frame on: the
// IMX265 leaves its init table's shutter and gain for the initial exposure without waiting for the AE.
TEST_F(Tk820Media, InitRegisterSetIsWrittenFromTheFirstFrame) {
    bringUp();
    stepMs(200);
    // Initial exposure 476 lines, gain code 0: S = 1576 - 476.
    const uint32_t S = 1576 - 476;
    const int regs[5] = {0x308D, 0x308E, 0x308F, 0x3204, 0x3205};
    const int values[5] = {static_cast<int>(S & 0xFF), static_cast<int>(S >> 8), 0, 0, 0};
    const int delays[5] = {0, 0, 0, 1, 1};
    long long first = -1;
    for (const zeldev::JournalEntry &j : zeldev::journal("i2c-3", "write"))
        if (j.str("origin") == "platform" && (first < 0 || j.num("frame") < first)) first = j.num("frame");
    ASSERT_GE(first, 0);
    for (int n = 0; n < 5; ++n) {
        SCOPED_TRACE(regs[n]);
        bool seen = false;
        for (const zeldev::JournalEntry &j : zeldev::journal("i2c-3", "write"))
            if (j.str("origin") == "platform" && j.num("reg") == regs[n] && j.num("frame") == first + delays[n]) {
                EXPECT_EQ(j.num("value"), values[n]);
                seen = true;
            }
        EXPECT_TRUE(seen);
    }
}

TEST_F(Tk820Media, ManualExposureReachesTheSensorAndTheTag) {
    bringUp();
    stepMs(300);
    ISP_EXPOSURE_ATTR_S e{};
    ASSERT_EQ(HI_MPI_ISP_GetExposureAttr(3, &e), 0);
    e.enOpType = OP_TYPE_MANUAL;
    e.stManual = {OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, 2500, 4096, 1024, 1024};
    zeldev::journalClear();
    ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(3, &e), 0);
    stepMs(300);
    // round(2500 / 21) lines and gain code 120 (x4.0): S = 1576 - 119 = 1457.
    const uint32_t S = 1576 - 119;
    uint64_t frameS = 0, frameG = 0;
    for (const zeldev::JournalEntry &j : zeldev::journal("i2c-3", "write")) {
        if (j.str("origin") != "platform") continue;
        if (j.num("reg") == 0x308D && j.num("value") == static_cast<long long>(S & 0xFF) && !frameS) frameS = j.num("frame");
        if (j.num("reg") == 0x3204 && j.num("value") == 120 && !frameG) frameG = j.num("frame");
    }
    ASSERT_NE(frameS, 0u);
    EXPECT_EQ(frameG, frameS + 1);  // the gain entries' delay is 1
    EXPECT_EQ(zeldev::i2cPeek(3, 0x10, 0x308D), static_cast<int>(S & 0xFF));
    EXPECT_EQ(zeldev::i2cPeek(3, 0x10, 0x3204), 120);
    // The frame that shows them: from F + 2 on.
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(3, &f, 0), 0);
    const Tag t = readTag(rawPixels(f));
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.s, S);
    EXPECT_EQ(t.g, 120u);
    EXPECT_GE(t.counter, frameS + 2);
    HI_MPI_VI_ReleasePipeFrame(3, &f);
    ISP_EXP_INFO_S info{};
    ASSERT_EQ(HI_MPI_ISP_QueryExposureInfo(3, &info), 0);
    EXPECT_EQ(info.u32ExpTime, 119u * 21);
    EXPECT_NEAR(info.u32AGain, 1024 * std::pow(10.0, 0.6), 1);  // the driver's table step for x4
    EXPECT_EQ(HI_MPI_ISP_QueryExposureInfo(1, &info), HI_ERR_ISP_NOTREADY);
    ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(1, &e), HI_ERR_ISP_NOTREADY);
}

}  // namespace

namespace {

using namespace hisitest;

TEST_F(Tk820Media, NamedSwitchesReachTheirPipes) {
    bringUp();
    stepMs(200);
    ASSERT_EQ(zelhisi::control("drop-frames 4 2"), "ok");
    ASSERT_EQ(zelhisi::control("raw-stride 2 4000"), "ok");
    ASSERT_EQ(zelhisi::control("isp-run-fail 6 3"), "ok");
    ASSERT_EQ(zelhisi::control("pipe-skew 3 8"), "ok");
    const uint64_t dropped = zelhisi::pipeStats(4).dropped["drop-frames"];
    stepMs(500);
    EXPECT_EQ(zelhisi::pipeStats(4).dropped["drop-frames"] - dropped, 2u);
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(2, &f, 0), 0);
    EXPECT_EQ(f.stVFrame.u32Stride[0], 4000u);  // the program does not copy a frame of another size
    HI_MPI_VI_ReleasePipeFrame(2, &f);
    runners[6].join();
    EXPECT_NE(runResult[6].load(), 0);
    stepMs(1100);
    EXPECT_EQ(chnRate(6), 0u);  // the Run loop has ended
    // Skew: pipe 3's frame of a pulse arrives 8 ms after pipe 2's.
    VIDEO_FRAME_INFO_S a{}, b{};
    while (HI_MPI_VI_GetPipeFrame(2, &a, 0) == 0) HI_MPI_VI_ReleasePipeFrame(2, &a);
    while (HI_MPI_VI_GetPipeFrame(3, &b, 0) == 0) HI_MPI_VI_ReleasePipeFrame(3, &b);
    a = VIDEO_FRAME_INFO_S{};
    for (int i = 0; i < 40; ++i) {
        zelhisi::step(1000);
        if (HI_MPI_VI_GetPipeFrame(2, &a, 0) == 0) break;
    }
    ASSERT_NE(a.stVFrame.u64PrivateData, 0u);
    zelhisi::step(6000);
    EXPECT_EQ(HI_MPI_VI_GetPipeFrame(3, &b, 0), HI_ERR_VI_BUF_EMPTY);
    zelhisi::step(2000);
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(3, &b, 0), 0);
    EXPECT_EQ(b.stVFrame.u64PTS, a.stVFrame.u64PTS);
    HI_MPI_VI_ReleasePipeFrame(2, &a);
    HI_MPI_VI_ReleasePipeFrame(3, &b);
}

// A query's JSON, parsed.
std::shared_ptr<cJSON> query(const std::string &what) {
    const std::string answer = zelhisi::control("query " + what);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    return std::shared_ptr<cJSON>(cJSON_Parse(answer.c_str() + 3), cJSON_Delete);
}

const cJSON *at(const cJSON *j, std::initializer_list<const char *> path) {
    for (const char *k : path) j = j == nullptr ? nullptr : cJSON_GetObjectItemCaseSensitive(j, k);
    return j;
}

double num(const cJSON *j, std::initializer_list<const char *> path) {
    const cJSON *v = at(j, path);
    EXPECT_TRUE(cJSON_IsNumber(v)) << *path.begin();
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

bool flag(const cJSON *j, std::initializer_list<const char *> path) { return cJSON_IsTrue(at(j, path)); }

TEST_F(Tk820Media, InspectionShowsRegistersHoldersAndObjects) {
    bringUp();
    ISP_EXPOSURE_ATTR_S e{};
    ASSERT_EQ(HI_MPI_ISP_GetExposureAttr(3, &e), 0);
    e.enOpType = OP_TYPE_MANUAL;
    e.stManual = {OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, OP_TYPE_MANUAL, 2500, 4096, 1024, 1024};
    ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(3, &e), 0);
    ASSERT_EQ(zelhisi::control("sensor-stop 5 restart"), "ok");
    stepMs(300);
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(HI_MPI_VI_GetPipeFrame(3, &f, 0), 0);  // held while we look
    const Tag tag = readTag(rawPixels(f));

    // Sensors: latched and written registers, FPGA registers.
    auto sensors = query("sensors");
    const cJSON *s3 = at(sensors.get(), {"3"});
    EXPECT_EQ(num(s3, {"latched", "S"}), tag.s);  // no frame since the one we hold
    EXPECT_EQ(num(s3, {"latched", "G"}), 120);
    EXPECT_EQ(num(s3, {"latched", "readout"}), 3);
    EXPECT_EQ(num(s3, {"written", "0x3204"}), 120);  // the ISP's platform writes
    EXPECT_EQ(num(s3, {"written", "0x300E"}), 3);    // the driver's init table
    EXPECT_EQ(num(s3, {"written", "0x3000"}), 0);
    EXPECT_EQ(at(s3, {"written", "0x3001"}) != nullptr, true);
    EXPECT_EQ(at(s3, {"written", "0x3100"}), nullptr);  // never written
    const cJSON *fpga = at(s3, {"fpga"});
    ASSERT_EQ(cJSON_GetArraySize(fpga), 3);
    EXPECT_EQ(cJSON_GetArrayItem(fpga, 0)->valueint, 0x0C);
    EXPECT_EQ(cJSON_GetArrayItem(fpga, 2)->valueint, 1);
    EXPECT_TRUE(flag(sensors.get(), {"0", "slave"}));
    EXPECT_TRUE(flag(sensors.get(), {"6", "streaming"}));

    // Pools: who holds each block.
    auto pools = query("pools");
    int fetched = 0, dumpQueued = 0, held = 0;
    for (const cJSON *p = pools->child; p != nullptr; p = p->next) {
        held += static_cast<int>(num(p, {"held"}));
        fetched += cJSON_IsNumber(at(p, {"holders", "fetched from pipe 3"})) ? 1 : 0;
        dumpQueued += cJSON_IsNumber(at(p, {"holders", "dump queue 2"})) ? 1 : 0;
    }
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(dumpQueued, 1);
    EXPECT_GE(held, 6);

    // Objects: state per object and the switches in force.
    auto objects = query("objects");
    EXPECT_TRUE(flag(objects.get(), {"sys", "init"}));
    EXPECT_TRUE(flag(objects.get(), {"mipi", "4", "clock"}));
    EXPECT_EQ(num(objects.get(), {"vi", "3", "held"}), 1);
    EXPECT_EQ(num(objects.get(), {"vi", "3", "dump"}), 1);
    EXPECT_TRUE(flag(objects.get(), {"isp", "3", "running"}));
    EXPECT_STREQ(at(objects.get(), {"isp", "3", "exposure"})->valuestring, "manual");
    EXPECT_STREQ(at(objects.get(), {"isp", "2", "exposure"})->valuestring, "auto");
    EXPECT_EQ(num(objects.get(), {"isp", "0", "sensorId"}), 577);
    EXPECT_STREQ(at(objects.get(), {"switches", "5", "sensorStop"})->valuestring, "restart");
    EXPECT_TRUE(flag(query("generators").get()->child, {"pulsing"}));

    // Refused commands leave every inspected state as it was.
    std::vector<std::string> before;
    for (const char *q : {"objects", "sensors", "pools", "pipes", "generators", "exposure", "binds"})
        before.push_back(zelhisi::control(std::string("query ") + q));
    for (const char *bad : {"sensor-stop 3 sometimes", "sensor-stop 1", "sensor-rate 2 0", "sensor-rate 2 300", "pipe-skew 3 5000",
                            "drop-frames 4 -1", "raw-stride 2 99999", "isp-run-fail 1 3", "fpga-gate maybe", "vb-hold 0 -2",
                            "imx577-temp 256", "noise on -1", "tag sometimes", "clock fast", "step 0",
                            "scene {\"background\": [2, 2, 2, 2]}", "scene {\"rects\": [{\"x\": 1}]}", "fail", "mipi-fail 99",
                            "sensor-stop 3 restart extra"})
        EXPECT_EQ(zelhisi::control(bad).rfind("error ", 0), 0u) << bad;
    size_t i = 0;
    for (const char *q : {"objects", "sensors", "pools", "pipes", "generators", "exposure", "binds"})
        EXPECT_EQ(zelhisi::control(std::string("query ") + q), before[i++]) << q;
    HI_MPI_VI_ReleasePipeFrame(3, &f);
}

// The fixture's target (140 of 255) is out of reach everywhere: pipe 0's picture saturates beyond the
// highlight limit (10 per cent) first, and the band pipes' grey scene stays darker at the longest
// exposure. Either way the AE settles, so the pictures of an idle camera stay the same, and a settled
// AE writes nothing more to its sensors.
TEST_F(Tk820Media, AeSettlesWhenItsTargetIsOutOfReach) {
    bringUp();
    stepMs(3000);
    auto platformWrites = [](int bus) {
        size_t n = 0;
        for (const zeldev::JournalEntry &j : zeldev::journal("i2c-" + std::to_string(bus), "write")) n += j.str("origin") == "platform";
        return n;
    };
    std::vector<size_t> writes;
    for (int p : kVi) writes.push_back(platformWrites(p));
    auto settled = query("exposure");
    stepMs(2000);
    auto later = query("exposure");
    for (size_t k = 0; k < std::size(kVi); ++k) {
        const std::string p = std::to_string(kVi[k]);
        EXPECT_EQ(num(later.get(), {p.c_str(), "lines"}), num(settled.get(), {p.c_str(), "lines"})) << "pipe " << p;
        EXPECT_EQ(num(later.get(), {p.c_str(), "again"}), num(settled.get(), {p.c_str(), "again"})) << "pipe " << p;
        EXPECT_EQ(platformWrites(kVi[k]), writes[k]) << "pipe " << p;
    }
    // Highlights won on pipe 0: it stopped short of the target.
    EXPECT_LT(num(later.get(), {"0", "aveLum"}), 140 - 4);
    // A target the picture allows is still reached, downwards as well.
    ISP_EXPOSURE_ATTR_S e{};
    ASSERT_EQ(HI_MPI_ISP_GetExposureAttr(0, &e), 0);
    e.stAuto.u8Compensation = 40;
    e.stAuto.u8Tolerance = 2;
    ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(0, &e), 0);
    stepMs(2000);
    EXPECT_NEAR(num(query("exposure").get(), {"0", "aveLum"}), 40, 3);
}

TEST_F(Tk820Media, Pipe0AeMetersTheWeightedPictureAndAwbOnlyReports) {
    bringUp();
    // Relative exposure of pipe 0 as the ISP reports it, against the 10 ms x1 reference.
    auto rel = [] {
        ISP_EXP_INFO_S e{};
        EXPECT_EQ(HI_MPI_ISP_QueryExposureInfo(0, &e), 0);
        return e.u32ExpTime / 10000.0 * e.u32AGain / 1024 * e.u32DGain / 1024;
    };
    auto aveLum = [] {
        ISP_EXP_INFO_S e{};
        HI_MPI_ISP_QueryExposureInfo(0, &e);
        return static_cast<int>(e.u8AveLum);
    };
    // A target low enough that nothing saturates (the highlight rule stays out of it).
    ISP_EXPOSURE_ATTR_S e{};
    ASSERT_EQ(HI_MPI_ISP_GetExposureAttr(0, &e), 0);
    e.stAuto.u8Compensation = 40;
    e.stAuto.u8Tolerance = 2;
    ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(0, &e), 0);
    // Weight only the top-left zone, which sees the 0.18 grey field: the AE brings that to the target.
    ISP_STATISTICS_CFG_S st{};
    ASSERT_EQ(HI_MPI_ISP_GetStatisticsConfig(0, &st), 0);
    memset(st.stAECfg.au8Weight, 0, sizeof st.stAECfg.au8Weight);
    st.stAECfg.au8Weight[0][0] = 15;
    ASSERT_EQ(HI_MPI_ISP_SetStatisticsConfig(0, &st), 0);
    stepMs(2000);
    EXPECT_NEAR(aveLum(), 40, 3);
    const double greyRel = rel();
    EXPECT_NEAR(0.18 * greyRel * 255, 40, 4);  // the reported time counts whole µs per line
    // Every zone weighted: the patches count by their area, and the exposure settles elsewhere.
    memset(st.stAECfg.au8Weight, 1, sizeof st.stAECfg.au8Weight);
    ASSERT_EQ(HI_MPI_ISP_SetStatisticsConfig(0, &st), 0);
    stepMs(2000);
    EXPECT_NEAR(aveLum(), 40, 3);
    EXPECT_GT(std::fabs(rel() / greyRel - 1), 0.1) << rel() << " " << greyRel;
    // The IMX577's own register set: integration lines and analog code reach the model through the
    // platform's writes, and what the sensor latched is what the ISP reports in force.
    bool platformWrite = false;
    for (const zeldev::JournalEntry &j : zeldev::journal("i2c-0", "write"))
        platformWrite |= j.str("origin") == "platform" && j.num("reg") == 0x0203;
    EXPECT_TRUE(platformWrite);
    auto sensors = query("sensors");
    auto inForce = query("exposure");
    EXPECT_EQ(num(sensors.get(), {"0", "latched", "S"}), num(inForce.get(), {"0", "lines"}));
    EXPECT_NEAR(1024.0 * 1024 / (1024 - num(sensors.get(), {"0", "latched", "G"})), num(inForce.get(), {"0", "again"}), 1);
    // Grey-world white balance is reported for pipe 0, unity for the bypassed band pipes, and never
    // applied: the grey field stays neutral in the channel frame.
    auto exposure = query("exposure");
    const cJSON *g0 = at(exposure.get(), {"0", "awbGains"});
    ASSERT_EQ(cJSON_GetArraySize(g0), 4);
    EXPECT_EQ(cJSON_GetArrayItem(g0, 1)->valueint, 256);
    EXPECT_NE(cJSON_GetArrayItem(g0, 0)->valueint, 256);
    EXPECT_NE(cJSON_GetArrayItem(g0, 3)->valueint, 256);
    EXPECT_EQ(cJSON_GetArrayItem(at(exposure.get(), {"4", "awbGains"}), 0)->valueint, 256);
    VIDEO_FRAME_INFO_S f{};
    ASSERT_EQ(HI_MPI_VI_GetChnFrame(0, 0, &f, 0), 0);
    // A channel frame's pixels are made when it is mapped.
    const uint32_t vuSize = f.stVFrame.u32Stride[1] * f.stVFrame.u32Height / 2;
    auto *vu = static_cast<const uint8_t *>(HI_MPI_SYS_Mmap(f.stVFrame.u64PhyAddr[1], vuSize));
    ASSERT_NE(vu, nullptr);
    EXPECT_EQ(vu[50 * f.stVFrame.u32Stride[1] + 100], 128);
    EXPECT_EQ(vu[50 * f.stVFrame.u32Stride[1] + 101], 128);
    EXPECT_EQ(HI_MPI_SYS_Munmap(const_cast<uint8_t *>(vu), vuSize), 0);
    HI_MPI_VI_ReleaseChnFrame(0, 0, &f);
}

TEST_F(Tk820Media, FpgaGateSwitchLetsBandFramesPassWithoutTheBoards) {
    bringUp();
    stepMs(200);
    // Line 98 low: the FPGA boards lose their set-up and the band pipes go dark.
    const int g = devOpen("/dev/gpio-tk820", O_RDWR);
    devIoctl(g, 0, uintptr_t{0});
    devClose(g);
    uint64_t produced[7];
    for (int p : kVi) produced[p] = zelhisi::pipeStats(p).produced;
    const uint64_t gated = zelhisi::pipeStats(4).dropped["fpga"];
    stepMs(200);
    for (int p : {2, 3, 4, 5, 6}) EXPECT_EQ(zelhisi::pipeStats(p).produced, produced[p]) << p;
    EXPECT_GT(zelhisi::pipeStats(4).dropped["fpga"], gated);
    EXPECT_GT(zelhisi::pipeStats(0).produced, produced[0]);  // pipe 0 has no FPGA board
    ASSERT_EQ(zelhisi::control("fpga-gate off"), "ok");
    for (int p : kVi) produced[p] = zelhisi::pipeStats(p).produced;
    stepMs(200);
    for (int p : {2, 3, 4, 5, 6}) EXPECT_GE(zelhisi::pipeStats(p).produced, produced[p] + 5) << p;
}

}  // namespace

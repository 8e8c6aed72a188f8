// Setting up and steering the media stand-in: its settings file, control socket and journal, and the
// refusals of bad input (settings, commands, call arguments) with nothing changed.
#include <fstream>

#include "hisi_fixture.h"
#include "stand_in_process.h"

namespace {

using namespace hisitest;

class HisiControl : public Tk820Media {
protected:
    void SetUp() override {
        zelhisi::reset();
        Tk820Media::SetUp();
        zelhisi::reset();  // the next call reads this root's settings
    }
    void writeSettings(const std::string &text) {
        root.makeDirs("/sim");
        std::ofstream(root.path() + "/sim/hisi.json") << text;
    }
    zeltest::ScopedRoot root;
};

TEST_F(HisiControl, SettingsFileFaultsNameFileAndFaultAndKeepDefaults) {
    struct Case {
        const char *text;
        const char *fault;
    };
    const Case cases[] = {
        {"{ not json", "not a JSON object"},
        {R"({"readoutDelayUs": 5000, "frobnicate": 1})", "unknown key frobnicate"},
        {R"({"readoutDelayUs": "soon", "tag": false})", "bad value of readoutDelayUs"},
        {R"({"scene": {"background": [1, 2]}})", "bad value of scene.background"},
    };
    for (const Case &c : cases) {
        zelhisi::reset();
        writeSettings(c.text);
        testing::internal::CaptureStderr();
        zelhisi::mediaUs();  // first use reads the file
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(root.path() + "/sim/hisi.json: " + c.fault), std::string::npos) << c.text << " gave " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // The good keys of a file with a bad one still hold.
    zelhisi::reset();
    writeSettings(R"({"clock": "stepped", "bogus": true})");
    testing::internal::CaptureStderr();
    zelhisi::mediaUs();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(zelhisi::control("step 5"), "ok");
}

TEST_F(HisiControl, SocketCommandsAnsweredAndBadOnesChangeNothing) {
    zelhisi::mediaUs();
    const std::string sock = root.path() + "/sim/hisi.sock";
    struct Case {
        const char *line, *answer;
    };
    const Case cases[] = {
        {"sensor-rate 3 11", "ok"},
        {"sensor-rate 1 11", "error usage of sensor-rate"},
        {"sensor-rate 3 fast", "error usage of sensor-rate"},
        {"pipe-skew 4 8", "ok"},
        {"drop-frames 4 2", "ok"},
        {"raw-stride 2 4000", "ok"},
        {"isp-run-fail 6 10", "ok"},
        {"fpga-gate off", "ok"},
        {"imx577-temp 0x60", "ok"},
        {"imx577-temp 999", "error usage of imx577-temp"},
        {"vb-hold 9 1", "error no pool 9"},
        {"mipi-fail 1 pos 3", "ok"},
        {"mipi-fail 3", "error usage: mipi-fail <request 1, 5-17> [dev d|pos p] [count k|always]"},
        {"fail VI_GetPipeFrame pipe 2 count always", "ok"},
        {"fail VI_GetPipeFrame probability 0.5 seed 7", "ok"},
        {"fail VI_GetPipeFrame after x", "error bad after x"},
        {"clock stepped", "ok"},
        {"step 10", "ok"},
        {"step -1", "error usage: step <ms>"},
        {"query nonsense", "error unknown query nonsense"},
        {"launch", "error unknown command launch"},
        {"", "error empty command"},
    };
    for (const Case &c : cases) EXPECT_EQ(zeltest::sendControl(sock, c.line), c.answer) << c.line;
    EXPECT_EQ(zeltest::sendControl(sock, "query mappings"), "ok 0");
    EXPECT_EQ(zeltest::sendControl(sock, "query binds"), "ok []");
    // The journal file holds every command with its answer, one whole line each.
    std::ifstream in(root.path() + "/sim/journal/hisi.jsonl");
    std::string line;
    int controls = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.front(), '{');
        ASSERT_EQ(line.back(), '}');
        controls += line.find("\"event\":\"control\"") != std::string::npos;
    }
    EXPECT_GE(controls, static_cast<int>(std::size(cases)));
}

// A running camera journals every frame call: memory keeps the newest entries, bounded by count and
// by bytes, while the file keeps them all.
TEST_F(HisiControl, MemoryKeepsTheNewestJournalLinesWhileTheFileKeepsAll) {
    // One refused command per entry: short lines meet the count first, long ones the byte budget.
    const struct {
        size_t commands;
        size_t padding;
        size_t keptAtLeast, keptAtMost;
    } cases[] = {{21000, 0, 20000, 20000}, {3000, 3000, 600, 8u * 1024 * 1024 / 6000}};
    size_t written = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.padding);
        ASSERT_EQ(zelhisi::control("journal clear"), "ok");  // memory only
        const std::string pad(c.padding, 'x');
        for (size_t i = 0; i < c.commands; ++i) zelhisi::control("launch" + pad + std::to_string(i));
        written += c.commands;
        const std::vector<std::string> kept = zelhisi::journalLines();
        EXPECT_LE(kept.size(), c.keptAtMost);
        EXPECT_GE(kept.size(), c.keptAtLeast);
        ASSERT_FALSE(kept.empty());
        EXPECT_NE(kept.back().find("launch" + pad + std::to_string(c.commands - 1) + "\""), std::string::npos);
    }
    std::ifstream in(root.path() + "/sim/journal/hisi.jsonl");
    std::string line;
    size_t refused = 0;
    while (std::getline(in, line)) refused += line.find("\"command\":\"launch") != std::string::npos;
    EXPECT_EQ(refused, written);
}

TEST_F(HisiControl, ArgumentChecksChangeNothing) {
    initSys();
    // A table of refused calls: each gives its code and leaves the state as it was.
    VI_DEV_ATTR_S dev{};
    dev.enIntfMode = VI_MODE_MIPI;
    dev.enInputDataType = VI_DATA_TYPE_RGB;
    dev.stSize = {2048, 1600};  // taller than the IMX265's 1554 lines
    EXPECT_EQ(HI_MPI_VI_SetDevAttr(2, &dev), HI_ERR_VI_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VI_EnableDev(2), HI_ERR_VI_NOT_CONFIG);
    dev.stSize = {2048, 1536};
    dev.enIntfMode = VI_MODE_BT656;
    EXPECT_EQ(HI_MPI_VI_SetDevAttr(2, &dev), HI_ERR_VI_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VI_SetDevAttr(8, &dev), HI_ERR_VI_INVALID_DEVID);
    EXPECT_EQ(HI_MPI_VI_SetDevAttr(2, nullptr), HI_ERR_VI_NULL_PTR);
    EXPECT_EQ(HI_MPI_VI_SetChnAttr(2, 1, nullptr), HI_ERR_VI_INVALID_CHNID);
    EXPECT_EQ(HI_MPI_VI_GetPipeFrame(2, nullptr, 0), HI_ERR_VI_NULL_PTR);
    VIDEO_FRAME_INFO_S f{};
    EXPECT_EQ(HI_MPI_VI_GetPipeFrame(2, &f, -2), HI_ERR_VI_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VI_GetPipeFrame(2, &f, 0), HI_ERR_VI_UNEXIST);
    EXPECT_EQ(HI_MPI_ISP_SensorRegCallBack(3, nullptr, nullptr), static_cast<HI_S32>(0xA01C8006));
    ISP_SNS_ATTR_INFO_S id{265};
    ISP_SENSOR_REGISTER_S missing{};  // no slots
    EXPECT_EQ(HI_MPI_ISP_SensorRegCallBack(3, &id, &missing), static_cast<HI_S32>(0xA01C8006));
    ALG_LIB_S lib{3, "not_a_lib"};
    EXPECT_EQ(HI_MPI_AE_Register(3, &lib), HI_ERR_AE_ILLEGAL_PARAM);
    ISP_AE_ROUTE_S route{};
    route.u32TotalNum = 2;
    route.astRouteNode[0] = {1000, 2048, ISP_IRIS_F_NO_22_0, 1};
    route.astRouteNode[1] = {500, 1024, ISP_IRIS_F_NO_22_0, 1};  // decreasing
    EXPECT_EQ(HI_MPI_ISP_SetAERouteAttr(3, &route), HI_ERR_ISP_ILLEGAL_PARAM);
    ISP_SLAVE_SNS_SYNC_S s{};
    EXPECT_EQ(HI_MPI_ISP_SetSnsSlaveAttr(4, &s), HI_ERR_ISP_INVALID_DEVID);
    // Binds: bookkeeping, one source per destination, legal pairs only.
    MPP_CHN_S vi{HI_ID_VI, 0, 0}, vpss{HI_ID_VPSS, 0, 0}, vo{HI_ID_VO, 0, 0}, venc{HI_ID_VENC, 0, 6};
    EXPECT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), 0);
    EXPECT_EQ(HI_MPI_SYS_Bind(&vi, &vo), 0);
    MPP_CHN_S vpss2{HI_ID_VPSS, 2, 0};
    EXPECT_EQ(HI_MPI_SYS_Bind(&vpss2, &vo), HI_ERR_SYS_EXIST);
    EXPECT_EQ(HI_MPI_SYS_Bind(&vi, &venc), HI_ERR_SYS_NOT_SUPPORT);
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vpss2, &vo), HI_ERR_SYS_UNEXIST);
    EXPECT_EQ(zelhisi::control("query binds"), "ok [[51,0,0,52,0,0],[51,0,0,53,0,0]]");
    // VB: a stale or unknown handle, a double release, a mapping outside any block.
    VB_POOL_CONFIG_S pc{7077888, 2, VB_REMAP_MODE_NONE, ""};
    const VB_POOL pool = HI_MPI_VB_CreatePool(&pc);
    ASSERT_NE(pool, VB_INVALID_POOLID);
    EXPECT_EQ(HI_MPI_VB_GetBlock(pool, 7077889, ""), VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 100, ""), VB_INVALID_HANDLE);
    const VB_BLK blk = HI_MPI_VB_GetBlock(pool, 7077888, "");
    ASSERT_NE(blk, VB_INVALID_HANDLE);
    const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(blk);
    ASSERT_NE(phys, 0u);
    void *m = HI_MPI_SYS_Mmap(phys, 3110400);
    ASSERT_NE(m, nullptr);
    memset(m, 0x5A, 3110400);
    EXPECT_EQ(HI_MPI_SYS_Mmap(phys + 7077888 - 10, 20), nullptr);  // crosses the block's end
    EXPECT_EQ(HI_MPI_SYS_Munmap(m, 100), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(zelhisi::openMappings(), 1u);
    EXPECT_EQ(HI_MPI_SYS_Munmap(m, 3110400), 0);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(blk), 0);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(blk), HI_ERR_VB_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VB_Handle2PhysAddr(blk), 0u);
    EXPECT_EQ(HI_MPI_VB_Exit(), HI_ERR_VB_NOT_PERM);  // SYS first
    ASSERT_EQ(HI_MPI_SYS_Exit(), 0);
    ASSERT_EQ(HI_MPI_VB_Exit(), 0);
    EXPECT_EQ(zelhisi::control("query binds"), "ok []");
    EXPECT_EQ(HI_MPI_VB_GetBlock(pool, 100, ""), VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_SYS_Init(), HI_ERR_SYS_NOTREADY);
}

TEST_F(HisiControl, MipiNodeChecksItsRequests) {
    const int fd = devOpen("/dev/hi_mipi", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t v = 0;
    combo_dev_attr_t a = mipiAttr(2);
    EXPECT_EQ(devIoctl(fd, HI_MIPI_SET_DEV_ATTR, &a), -1);  // clock off, not in reset
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(devIoctl(fd, _IOW('m', 12, uint64_t), &v), -1);  // wrong size
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(devIoctl(fd, _IOW('n', 12, uint32_t), &v), -1);  // wrong type
    EXPECT_EQ(errno, EINVAL);
    v = LANE_DIVIDE_MODE_A;
    EXPECT_EQ(devIoctl(fd, HI_MIPI_SET_HS_MODE, &v), 0);
    v = 2;
    EXPECT_EQ(devIoctl(fd, HI_MIPI_ENABLE_MIPI_CLOCK, &v), 0);
    EXPECT_EQ(devIoctl(fd, HI_MIPI_RESET_MIPI, &v), 0);
    v = LANE_DIVIDE_MODE_0;
    EXPECT_EQ(devIoctl(fd, HI_MIPI_SET_HS_MODE, &v), -1);  // another mode while a clock runs
    EXPECT_EQ(errno, EBUSY);
    a.mipi_attr.lane_id[1] = 7;  // device 2 has lanes 4 and 6
    EXPECT_EQ(devIoctl(fd, HI_MIPI_SET_DEV_ATTR, &a), -1);
    EXPECT_EQ(errno, EINVAL);
    a = mipiAttr(2);
    a.mipi_attr.input_data_type = DATA_TYPE_RAW_10BIT;
    EXPECT_EQ(devIoctl(fd, HI_MIPI_SET_DEV_ATTR, &a), -1);
    a = mipiAttr(2);
    EXPECT_EQ(devIoctl(fd, HI_MIPI_SET_DEV_ATTR, &a), 0);
    devClose(fd);
    // The node can be taken away.
    EXPECT_EQ(zelhisi::control("mipi-node-missing on"), "ok");
    EXPECT_EQ(devOpen("/dev/hi_mipi", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(zelhisi::control("mipi-node-missing off"), "ok");
}

TEST_F(HisiControl, GenericSwitchProbabilityIsSeededAndFiltered) {
    // Pipe 3 has no VI: an unfired fetch says "does not exist", a fired one the switch's code.
    auto draw = [] {
        std::string fired;
        VIDEO_FRAME_INFO_S f{};
        for (int i = 0; i < 200; ++i) fired += HI_MPI_VI_GetPipeFrame(3, &f, 0) == HI_ERR_VI_BUF_EMPTY ? '1' : '0';
        return fired;
    };
    ASSERT_EQ(zelhisi::control("fail VI_GetPipeFrame pipe 3 probability 0.3 seed 11"), "ok");
    const std::string first = draw();
    VIDEO_FRAME_INFO_S f{};
    EXPECT_EQ(HI_MPI_VI_GetPipeFrame(4, &f, 0), HI_ERR_VI_UNEXIST);  // another pipe: never
    const auto n = std::count(first.begin(), first.end(), '1');
    EXPECT_GT(n, 30);
    EXPECT_LT(n, 90);
    // The same seed gives the same draws; another seed others.
    ASSERT_EQ(zelhisi::control("fail clear"), "ok");
    ASSERT_EQ(zelhisi::control("fail VI_GetPipeFrame pipe 3 probability 0.3 seed 11"), "ok");
    EXPECT_EQ(draw(), first);
    ASSERT_EQ(zelhisi::control("fail clear"), "ok");
    ASSERT_EQ(zelhisi::control("fail VI_GetPipeFrame pipe 3 probability 0.3 seed 12"), "ok");
    EXPECT_NE(draw(), first);
    ASSERT_EQ(zelhisi::control("fail clear"), "ok");
    EXPECT_EQ(draw(), std::string(200, '0'));
}

TEST_F(HisiControl, Imx577TemperatureFromSwitchAndSettings) {
    zelhisi::mediaUs();
    ASSERT_EQ(zelhisi::control("imx577-temp 0x60"), "ok");
    EXPECT_EQ(zeldev::i2cPeek(0, 0x1A, 0x013A), 0x60);
    // The register is read-only to the bus: a write leaves the simulated byte.
    zeldev::tk820SensorClock(0, true);
    const int fd = devOpen("/dev/i2c-0", O_RDWR);
    ASSERT_GE(fd, 0);
    i2cWrite(fd, 0x1A, 0x013A, 0x11);
    i2cWrite(fd, 0x1A, 0x0340, 0x0D);
    devClose(fd);
    EXPECT_EQ(zeldev::i2cPeek(0, 0x1A, 0x0340), 0x0D);  // the bus took writes
    EXPECT_EQ(zeldev::i2cPeek(0, 0x1A, 0x013A), 0x60);
    // From the settings file at the first call.
    zelhisi::reset();
    writeSettings(R"({"imx577Temp": 246})");
    zelhisi::mediaUs();
    EXPECT_EQ(zeldev::i2cPeek(0, 0x1A, 0x013A), 0xF6);
}

}  // namespace

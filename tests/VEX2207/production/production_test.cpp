// The production command set on a channel whose frames the test keeps: the commands each start mode
// installs, the factory settings (read back with the sqlite3 tool), the network test with a runner in
// place of the shell, the calibration packet's hand-over, each calibration step with the cube data
// files counted by the command-server stand-in, and the aging report's layout.
#include "production/production.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../api_port/api_port_fixture.h"
#include "api_port/api_port.h"
#include "command_server.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "production/production_server.h"
#include "share_memory/web_preview.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "util/zel_exec.h"
#include "web_backend_hsi/web_backend_hsi.h"

using namespace porttest;

namespace {

// Test fixture that puts the port in factory mode and installs the production command set on the
// PortTest link's channel before each test body runs. loadProductionFunction hands back the
// channel it was given, so the check here confirms the install took.
class Production : public PortTest {
protected:
    Production() {
        config.appType = CameraAppModeFactory;
        EXPECT_EQ(loadProductionFunction(link.ch), link.ch);
    }
};

// For app type 0 (user) and 1 (factory), a table is loaded onto the channel and every one of the
// 256 codes is probed. The case list holds six codes present in both modes and nine present only
// in factory mode, which gives the counts 6 and 15. The last five codes are never installed.
TEST(ProductionTable, CommandsInstalledInUserAndFactoryMode) {
    struct Case {
        uint8_t code;
        bool user, factory;
    };
    constexpr Case cases[] = {
        {0x01, true, true},   {0x53, true, true},   {0x54, true, true},   {0x63, true, true},
        {0x90, true, true},   {0x91, true, true},   {0x60, false, true},  {0x61, false, true},
        {0x62, false, true},  {0x64, false, true},  {0x66, false, true},  {0x67, false, true},
        {0x68, false, true},  {0x69, false, true},  {0x6B, false, true},  {0x52, false, false},
        {0x65, false, false}, {0x6A, false, false}, {0x00, false, false}, {0x21, false, false},
    };
    apitest::Link link(vex2207Settings);
    for (uint32_t appType : {0u, 1u}) {
        config.appType = static_cast<CameraAppServerMode>(appType);
        ASSERT_EQ(loadProductionFunction(link.ch), link.ch);
        apisFunctionInfo *t = link.ch->apisPort;
        // The heartbeat entry stays null in either mode.
        EXPECT_EQ(t->protocolCameraHeart, nullptr);
        int installed = 0;
        // slotOf yields null for a code with no handler, so the sum is the number of installed
        // commands.
        for (int code = 0; code < 256; ++code) installed += slotOf(t, static_cast<uint8_t>(code)) != nullptr;
        EXPECT_EQ(installed, appType == 0 ? 6 : 15) << "appType " << appType;
        for (const Case &c : cases)
            EXPECT_EQ(slotOf(t, c.code) != nullptr, appType == 0 ? c.user : c.factory)
                << "code 0x" << std::hex << int(c.code) << " appType " << appType;
        // The five commands of the API set are its own handlers.
        EXPECT_EQ(slotOf(t, 0x01), protocolGetCameraSn);
        EXPECT_EQ(slotOf(t, 0x91), protocolShellSync);
        // The table is freed and then unhooked from the channel, so the next mode loads into an
        // empty slot.
        freeApisFunctionInfo(t);
        link.ch->apisPort = nullptr;
    }
    // User mode is restored for later tests; a null channel comes back null and nothing is
    // installed.
    config.appType = CameraAppModeUser;
    EXPECT_EQ(loadProductionFunction(nullptr), nullptr);
}

// 0x63 takes exactly one byte. 0xFF reads the running mode and answers 1 for factory, 0 for user,
// writing nothing. Any other single byte is stored as AppType and answered 1. Empty or two-byte
// requests answer 0. The stored value starts as "0". In no case does config.appType change; the
// new mode applies only at the next start.
TEST_F(Production, StartModeReadsWritesAndRefusesWrongLengths) {
    struct Case {
        CameraAppServerMode running;
        Bytes request;
        uint8_t answer;
        const char *stored;
    };
    // Trace of the third case: the port runs in user mode and the request is {1}. The answer is 1,
    // AppType becomes "1", and config.appType is still user.
    const Case cases[] = {
        {CameraAppModeFactory, {0xFF}, 1, "0"},  // read: nothing written
        {CameraAppModeUser, {0xFF}, 0, "0"},
        {CameraAppModeUser, {1}, 1, "1"},  // written; the running mode stays until the next start
        {CameraAppModeFactory, {0}, 1, "0"},
        {CameraAppModeFactory, {}, 0, "0"},
        {CameraAppModeFactory, {1, 1}, 0, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << apitest::hex(c.request) << " running " << c.running);
        config.appType = c.running;
        EXPECT_EQ(ask(0x63, c.request), Bytes{c.answer});
        EXPECT_EQ(item("config", "AppType"), c.stored);
        EXPECT_EQ(config.appType, c.running);
    }
}

// Each setter answers 1, prints its OK line and writes the info table. The SN stops at the first
// NUL, so {'S','N','1',0,'x'} stores "SN1". The IP is stored as dotted decimal. The MAC bytes
// become hex without leading zeros, e.g. 0x02 -> "2". The version {1,2,3} becomes "V1.2.3". The
// four little-endian band values are stored alongside a fifth band of 840 and Use720BandHP set to
// 1.
TEST_F(Production, FactorySettingsAreStored) {
    struct Case {
        uint8_t cmd;
        Bytes request;
        std::vector<std::pair<const char *, const char *>> stored;
        const char *line;
    };
    const Case cases[] = {
        {0x60, {'V', 'E', 'X', '2', '2', '0', '7', 'A', 'B', 'C', 'D', 'E'}, {{"SN", "VEX2207ABCDE"}},
         "Set camera SN OK\n"},
        {0x60, {'S', 'N', '1', 0, 'x'}, {{"SN", "SN1"}}, "Set camera SN OK\n"},
        {0x61, {10, 0, 0, 9}, {{"FactoryIP", "10.0.0.9"}}, "Set production IP OK\n"},
        {0x62, {0x02, 0xAB, 0x00, 0x22, 0x07, 0x01}, {{"Mac", "2:ab:0:22:7:1"}}, "Set net Mac OK\n"},
        {0x66, {1, 2, 3}, {{"SoftwareVersion", "V1.2.3"}}, "Set software version OK\n"},
        {0x67,
         le16({400, 500, 600, 700}),
         {{"Cmos1Band", "400"}, {"Cmos2Band", "500"}, {"Cmos3Band", "600"}, {"Cmos4Band", "700"},
          {"Cmos5Band", "840"}, {"Use720BandHP", "1"}},
         "Set band info OK\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << int(c.cmd));
        std::string out;
        EXPECT_EQ(ask(c.cmd, c.request, &out), Bytes{1});
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        for (const auto &[name, value] : c.stored) EXPECT_EQ(item("info", name), value) << name;
    }
    EXPECT_EQ(ask(0x68, {3}), Bytes{1});
    std::string out;
    // 0x69 answers 0 even though the printed result is 0.
    EXPECT_EQ(ask(0x69, {}, &out), Bytes{0});
    EXPECT_NE(out.find("wirte config to spi flash, result = 0\n"), std::string::npos);

    // Wrong lengths store nothing.
    for (const auto &[cmd, request] : std::vector<std::pair<uint8_t, Bytes>>{
             {0x60, {}}, {0x61, {10, 0, 0}}, {0x62, {1, 2, 3, 4, 5}}, {0x66, {1, 2}}, {0x67, Bytes(7, 1)}})
        EXPECT_EQ(ask(cmd, request), Bytes{0}) << "0x" << std::hex << int(cmd);
    // The last accepted SN ("SN1") and IP survive the five rejected lengths, so a refused request
    // writes nothing.
    EXPECT_EQ(item("info", "SN"), "SN1");
    EXPECT_EQ(item("info", "FactoryIP"), "10.0.0.9");

    // Without the database the commands fail and say so.
    std::filesystem::remove(zeltest::infoDb(root.path()));
    // With the info database removed, the setters answer 0 and print their failure lines instead
    // of creating the file.
    EXPECT_EQ(ask(0x60, {'X'}, &out), Bytes{0});
    EXPECT_NE(out.find("Set camera SN failed\n"), std::string::npos);
    EXPECT_EQ(ask(0x67, le16({1, 2, 3, 4}), &out), Bytes{0});
    EXPECT_NE(out.find("Set band info failed\n"), std::string::npos);
}

// What the network test's shell would have been given, and the status it answers.
std::vector<std::string> spawned;
// The status fakeSpawn returns, read by the handler as a wait status.
int spawnStatus = 0;
// Stands in for the shell runner. It records the path and argv joined by '|' and returns
// spawnStatus without running anything.
int fakeSpawn(const char *path, char *const argv[]) {
    std::string line = path;
    for (int i = 0; argv[i] != nullptr; ++i) line += std::string("|") + argv[i];
    spawned.push_back(line);
    return spawnStatus;
}

// 0x6B with {1} asks the runner for "sh -c 'iperf3 -s &'". Status 0 answers 1. 127<<8 encodes exit
// code 127 in a wait status, which answers 0 with the /bin/sh error. -1 answers 0 as a start
// failure. {0} or a two-byte request runs nothing and answers 0.
TEST_F(Production, NetworkTestStartsTheServerThroughTheShellRunner) {
    // The previous runner is kept so it can be put back after the cases.
    const ZelSpawnRunner previous = setZelSpawnRunner(fakeSpawn);
    struct Case {
        Bytes request;
        int status;
        uint8_t answer;
        bool runs;
        const char *line;
    };
    const Case cases[] = {
        {{1}, 0, 1, true, "set camera iperf3 tools, result = 1\n"},
        {{1}, 127 << 8, 0, true, "open /bin/sh error"},  // the shell exited with 127
        {{1}, -1, 0, true, "Failed to start iperf3 tools"},
        {{0}, 0, 0, false, "set camera iperf3 tools, result = 0\n"},
        {{1, 1}, 0, 0, false, "set camera iperf3 tools, result = 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << apitest::hex(c.request) << " status " << c.status);
        spawned.clear();
        spawnStatus = c.status;
        std::string out;
        EXPECT_EQ(ask(0x6B, c.request, &out), Bytes{c.answer});
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(spawned, c.runs ? std::vector<std::string>{"/bin/sh|sh|-c|iperf3 -s &"} : std::vector<std::string>{});
    }
    setZelSpawnRunner(previous);
}

// The 0x64 handler copies the packet into a 1 KB pool block and posts it to the worker's message
// box. When there is no box, or no block can be taken, it answers 0 at once and the pool's free
// count is unchanged.
TEST_F(Production, CalibrationPacketGoesToTheWorkerInAPoolBlock) {
    const int freeBefore = memp_getFreeNum(vex2207::MEMP_1KB);
    // A packet that cannot reach the worker is answered 0 at once, its block back in the pool: the
    // worker's box missing, or no block free.
    productThreadMsgBoxHandle = threadMsgBoxHandleInfo{};
    std::string printed;
    EXPECT_EQ(ask(0x64, le(6u), &printed), Bytes{0});
    EXPECT_NE(printed.find("Production: calibration packet refused: the worker's box took no record\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(memp_getFreeNum(vex2207::MEMP_1KB), freeBefore);
    std::vector<void *> taken;
    // Every free 1 KB block is drained, so the handler's allocation fails; the blocks are returned
    // afterwards.
    for (void *b; (b = memp_malloc(vex2207::MEMP_1KB)) != nullptr;) taken.push_back(b);
    EXPECT_EQ(ask(0x64, le(6u)), Bytes{0});
    for (void *b : taken) memp_free(vex2207::MEMP_1KB, b);
    EXPECT_EQ(memp_getFreeNum(vex2207::MEMP_1KB), freeBefore);

    // With a real box the handler sends no frame of its own; the worker's step is what replies.
    ASSERT_EQ(createMsgBox(&productThreadMsgBoxHandle), 0);
    EXPECT_TRUE(exchange(0x64, le(0u, 1u, 5.0f)).empty()) << "the worker answers, not the handler";
    MsgBoxCmdMsgInfo msg{};
    // A zero wait reads the one record already queued; it must be exactly one MsgBoxCmdMsgInfo.
    ASSERT_EQ(fetchMsgByWait(&productThreadMsgBoxHandle, &msg, sizeof msg, 0), static_cast<int>(sizeof msg));
    EXPECT_EQ(msg.msg_type, API_PRODUCT_PKT);
    // le(0u, 1u, 5.0f) fills iCmd=0, ExposureMode=1 and fExposureTime[0]=5.0 in that order.
    const auto *pkt = static_cast<productionCalibMsgInfo *>(msg.msgPackage);
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(pkt->iCmd, 0u);
    EXPECT_EQ(pkt->ExposureMode, 1u);
    EXPECT_EQ(pkt->fExposureTime[0], 5.0f);
    // The part the host did not send is 0, not the pool block's former content.
    EXPECT_EQ(pkt->fGain[0], 0.0f);
    EXPECT_EQ(pkt->TimeInterval, 0u);
    // Once fetched, the block belongs to the receiver; freeing it brings the pool back to its
    // starting count.
    memp_free(vex2207::MEMP_1KB, msg.msgPackage);
    EXPECT_EQ(memp_getFreeNum(vex2207::MEMP_1KB), freeBefore);
    // The pipe is closed and the handle zeroed, so later tests see no worker box.
    close(productThreadMsgBoxHandle.pipefd[0]);
    close(productThreadMsgBoxHandle.pipefd[1]);
    productThreadMsgBoxHandle = threadMsgBoxHandleInfo{};
}

// ProductionAging is called twice. Each call sends one 0x65 frame whose payload sits after an
// 11-byte head and before a 4-byte tail. The 188-byte report holds the serial (11 chars, so
// "VEXSIM000123" reads "VEXSIM00012"), then the send number at 11 and the two temperatures at 19
// and 23. Eight zero floats follow at 27..58, then the storage value at 59, the device state at
// 63, and the camera baro and IMU at 65..84. After those come the DLS serial at 85, the DLS baro
// and IMU at 96..115, and irradiance floats from 116.
TEST_F(Production, AgingReportLayout) {
    memcpy(cameraProductInfo.productID, "VEXSIM000123", 12);
    cameraTemperature = TemperatureInfo{46.5f, 31.25f, 0, 0, 0, 0};
    cameraStorageStatus = storageStatusInfo{953869, 512000, 1, 1, 1};
    devStatus.state.store(0x0101);
    {
        TiffScope cache;
        peripheralCache.tiff_comcu.mcu_baro = m_baro_info{101325, 20, 45, 120.5f};
        peripheralCache.tiff_comcu.mcu_imu = m_imu_info{1.5f, -2.5f, 90};
        memcpy(peripheralCache.tiff_dls.dlsSN, "DLS12345678\0", 12);
        peripheralCache.tiff_dls.mcu_baro = m_baro_info{100000, 19, 44, 119.5f};
        peripheralCache.tiff_dls.mcu_imu = m_imu_info{0.5f, 0.25f, 180};
        for (int i = 0; i < DLS_IRRADIANCE_BANDS; ++i) peripheralCache.tiff_dls.dls_irradiance[i] = i + 0.5f;
    }
    // Reports go out on productApiHandle; pointing it at the test channel lets sent() capture
    // them, and it is cleared after the loop.
    productApiHandle = link.ch;
    // send_number goes up by one per report, so the two reports carry first and first+1.
    const uint32_t first = aging_info.send_number + 1;
    std::vector<Bytes> reports;
    for (int i = 0; i < 2; ++i) {
        const size_t before = sent().size();
        ProductionAging();
        const std::vector<Bytes> all = sent();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back()[6], 0x65);
        reports.emplace_back(all.back().begin() + 11, all.back().end() - 4);
    }
    productApiHandle = nullptr;
    const Bytes &r = reports[0];
    ASSERT_EQ(r.size(), 188u);
    EXPECT_EQ(std::string(r.begin(), r.begin() + 11), "VEXSIM00012");
    EXPECT_EQ(at<uint32_t>(r, 11), first);
    EXPECT_EQ(at<uint32_t>(reports[1], 11), first + 1);
    EXPECT_EQ(at<float>(r, 19), 46.5f);
    EXPECT_EQ(at<float>(r, 23), 31.25f);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(at<float>(r, 27 + 4 * i), 0.0f);
    EXPECT_EQ(at<uint32_t>(r, 59), 512000u);
    EXPECT_EQ(at<uint16_t>(r, 63), 0x0101);
    EXPECT_EQ(at<float>(r, 65), 101325.0f);
    EXPECT_EQ(at<float>(r, 69), 120.5f);
    EXPECT_EQ(at<float>(r, 73), 1.5f);
    EXPECT_EQ(at<float>(r, 77), -2.5f);
    EXPECT_EQ(at<float>(r, 81), 90.0f);
    EXPECT_EQ(std::string(r.begin() + 85, r.begin() + 96), "DLS12345678");
    EXPECT_EQ(at<float>(r, 96), 100000.0f);
    EXPECT_EQ(at<float>(r, 100), 119.5f);
    EXPECT_EQ(at<float>(r, 112), 180.0f);
    EXPECT_EQ(at<float>(r, 116), 0.5f);
    // Irradiance band 17 sits at 116+68 = 184, the last four bytes of the 188.
    EXPECT_EQ(at<float>(r, 116 + 17 * 4), 17.5f);
    // The storage status is shared global state and is reset for the tests that follow.
    cameraStorageStatus = storageStatusInfo{};
}

// Calibration steps with the command-server stand-in counting the cube data files on the medium.
class CalibrationSteps : public Production {
protected:
    CalibrationSteps() {
        startShell(server);
        productApiHandle = link.ch;
        memcpy(cameraProductInfo.productID, "VEXSIM0001\0\0", 12);
    }
    ~CalibrationSteps() override { productApiHandle = nullptr; }

    struct Result {
        int ret = 0;
        Bytes payload;
        std::string out;
    };
    // Runs one step as the worker does and returns its answer on the production channel.
    Result step(productionCalibMsgInfo pkt) {
        Result r;
        const size_t before = sent().size();
        {
            zeltest::CaptureStdout capture;
            r.ret = ProductionPktProcess(&pkt);
            r.out = capture.text();
        }
        const std::vector<Bytes> all = sent();
        EXPECT_EQ(all.size(), before + 1);
        if (all.size() == before + 1 && all.back()[6] == 0x64) r.payload.assign(all.back().begin() + 11, all.back().end() - 4);
        return r;
    }
    // The packet is zero-initialised, so every field other than iCmd is 0.
    static productionCalibMsgInfo packet(uint32_t cmd) {
        productionCalibMsgInfo p{};
        p.iCmd = cmd;
        return p;
    }
    // Maps a board path such as /mnt/cf_card/... into the test root.
    std::string host(const std::string &boardPath) const { return root.path() + boardPath; }
    size_t countCommands() const {
        size_t n = 0;
        for (const std::string &c : server.commandTexts()) n += c.rfind("ls -R /mnt/cf_card/", 0) == 0;
        return n;
    }

    // Declared as a member, so it is built before the constructor body calls startShell on it.
    zeltest::CommandServer server{root.path()};
};

// After every step the payload holds iCmdRet at 76, the file count at 80 and a zero byte at 84.
// Only the two HSC .dat files count, giving 2. The .hdr, .txt, "notes.data", "old.dat.bak" and the
// update folder's file are not counted.
TEST_F(CalibrationSteps, StepResultsAndTheFilesCountedAfterEach) {
    // Two cube data files, and names a bare ".dat" pattern would also have counted.
    const std::string set = host("/mnt/cf_card/IMG_SET_007/");
    for (const char *name : {"HSC_20240101_VEP2207_0001.dat", "HSC_20240101_VEP2207_0001.hdr",
                             "HSC_20240101_VEP2207_0002.dat", "HSC_20240101_VEXSIM0001_0001.txt", "notes.data",
                             "old.dat.bak"})
        zeltest::writeFile(set + name, "x");
    zeltest::writeFile(host("/mnt/cf_card/update/update/soc/co.bin"), "x");

    // Non-default PhotoMode and PhotoFormatType are set so the restore done by step 4 can be seen.
    zeltest::sqliteOutput(zeltest::configDb(root.path()), "update trigger set value='3' where item='PhotoMode';"
                                                 "update config set value='1' where item='PhotoFormatType';");
    config.photoFormat = PARA_PIC_JPEG;
    cameraStorageStatus = storageStatusInfo{};
    // The aging flag is cleared so steps 6 and 7 are seen to set it to 1 and back to 0.
    _productAging.store(0);
    struct Case {
        uint32_t cmd;
        int ret;
        const char *line;
    };
    // Trace of the step 8 case: it answers -1, and that value appears both as the return and at
    // payload offset 76.
    const Case cases[] = {
        {2, 0, "### recv calib pkt 2\n"},
        {5, 0, "### recv calib pkt 5\n"},
        {8, -1, "### recv calib pkt 8\n"},
        {4, 0, "pkt calib ack 0\n"},
        {6, 0, "start Aging ..."},
        {7, 0, "stop Aging ..."},
        {1, -1, "Production: format storage failed"},  // the status monitor does not allow a format
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        const Result r = step(packet(c.cmd));
        EXPECT_EQ(r.ret, c.ret);
        ASSERT_EQ(r.payload.size(), 85u);
        EXPECT_EQ(std::string(r.payload.begin(), r.payload.begin() + 10), "VEXSIM0001");
        EXPECT_EQ(at<int32_t>(r.payload, 76), c.ret);
        EXPECT_EQ(at<uint32_t>(r.payload, 80), 2u);
        EXPECT_EQ(static_cast<int8_t>(r.payload[84]), 0);
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[定标] pic_file_num: 2\n"), std::string::npos);
        if (c.cmd == 6 || c.cmd == 7) {
            EXPECT_EQ(_productAging.load(), c.cmd == 6 ? 1u : 0u);
        }
    }
    // Step 4 restored the defaults.
    EXPECT_EQ(item("trigger", "PhotoMode"), "0");
    EXPECT_EQ(item("config", "PhotoFormatType"), "0");
    EXPECT_EQ(config.photoFormat, PARA_PIC_TIFF);
}

// The file-count query is retried once. If the first "ls -R" fails with flag 2 and the second
// answers "3", the count is 3 after two queries. If both fail, the count is 0 after two queries
// and there is no third.
TEST_F(CalibrationSteps, CountIsAskedOnceMoreAfterAFailure) {
    struct Case {
        std::vector<std::string> script;
        uint32_t files;
        size_t asked;
    };
    const Case cases[] = {
        {{R"({"prefix":"ls -R","lines":["17"]})"}, 17, 1},
        {{R"({"prefix":"ls -R","flag":2})", R"({"prefix":"ls -R","lines":["3"]})"}, 3, 2},
        {{R"({"prefix":"ls -R","flag":2,"times":2})"}, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files);
        for (const std::string &rule : c.script) EXPECT_EQ(server.control("script " + rule), "ok");
        const size_t before = countCommands();
        const Result r = step(packet(2));
        EXPECT_EQ(at<uint32_t>(r.payload, 80), c.files);
        EXPECT_EQ(countCommands() - before, c.asked);
        // The scripted rules are cleared so they do not carry into the next case.
        EXPECT_EQ(server.control("clear"), "ok");
    }
}

// Step 0 with ExposureMode 1 sets the given exposure and gain. The payload returns exposure[0] at
// 12 and gain[0] at 44, within tolerance rather than bit-exact, with exposures 1..7 at 16..43 left
// zero. It raises the preview-capture and FPV-save flags but not the one-line flag. With
// ExposureMode 0 the step sets the one-line flag and bit 0 of FUNC_CONTROL_HSI.
TEST_F(CalibrationSteps, CaptureSetsTheExposureAndRequestsALineAndASnapshot) {
    isManulTakePhoto.store(false);
    setPreviewCaptureFlag(0);
    productionCalibMsgInfo manual = packet(0);
    manual.ExposureMode = 1;
    manual.fExposureTime[0] = 5.0f;
    manual.fGain[0] = 2.0f;
    Result r = step(manual);
    // Nothing captures here, so the save index does not move: the step answers -1.
    EXPECT_EQ(r.ret, -1);
    EXPECT_NEAR(at<float>(r.payload, 12), 5.0f, 0.0076f);
    EXPECT_NEAR(at<float>(r.payload, 44), 2.0f, 0.03f);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(at<float>(r.payload, 12 + 4 * i), 0.0f);
    EXPECT_NE(r.out.find("gain = 2.000000\n"), std::string::npos);
    EXPECT_NE(r.out.find("exporeTime = 5.000000\n"), std::string::npos);
    EXPECT_EQ(getPreviewCaptureFlag(), 1);
    EXPECT_EQ(getSaveFpvJpegFlag(), 1);
    EXPECT_FALSE(isManulTakePhoto.load()) << "a manual capture is no one-line capture";

    setPreviewCaptureFlag(0);
    r = step(packet(0));
    EXPECT_EQ(r.ret, -1);
    EXPECT_TRUE(isManulTakePhoto.load());
    EXPECT_EQ(getPreviewCaptureFlag(), 1);
    uint16_t control = 0;
    read_fpga_reg_hsi(0, FUNC_CONTROL_HSI, &control);
    EXPECT_EQ(control & 1, 1) << "automatic exposure";
    // These flags are shared globals and are cleared so later tests start from rest.
    isManulTakePhoto.store(false);
    setPreviewCaptureFlag(0);
}

// Step 3 finds the picture folder's newest cube block, here 0002. It removes that block with "rm"
// for the .dat and "rm -f" for the .hdr, and leaves 0001, so the count taken after the step is 1.
// An empty folder answers -1.
TEST_F(CalibrationSteps, DeleteRemovesTheNewestCubeBlockOfThePictureFolder) {
    char dir[MEDIA_DIR_MAX];
    ASSERT_EQ(getPicDir(dir, nullptr), 0);
    const std::string set = host(dir) + "/";
    EXPECT_EQ(step(packet(3)).ret, -1) << "an empty folder";

    for (const char *name : {"HSC_20240101_VEP2207_0001.dat", "HSC_20240101_VEP2207_0001.hdr",
                             "HSC_20240101_VEP2207_0002.dat", "HSC_20240101_VEP2207_0002.hdr"})
        zeltest::writeFile(set + name, "x");
    Result r = step(packet(3));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(at<uint32_t>(r.payload, 80), 1u) << "counted after the step";
    const std::vector<std::string> cmds = server.commandTexts();
    const std::string block = std::string(dir) + "/HSC_20240101_VEP2207_0002";
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "rm " + block + ".dat"), cmds.end());
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "rm -f " + block + ".hdr"), cmds.end());
    EXPECT_TRUE(zeltest::fileExists(set + "HSC_20240101_VEP2207_0001.dat"));
    EXPECT_TRUE(zeltest::fileExists(set + "HSC_20240101_VEP2207_0001.hdr"));
    EXPECT_FALSE(zeltest::fileExists(set + "HSC_20240101_VEP2207_0002.dat"));
    EXPECT_FALSE(zeltest::fileExists(set + "HSC_20240101_VEP2207_0002.hdr"));

    // A name that is not the writer's never reaches a command line.
    zeltest::writeFile(set + "HSC_x;reboot.dat", "x");
    const size_t before = server.commandTexts().size();
    EXPECT_EQ(step(packet(3)).ret, -1);
    for (size_t i = before; i < server.commandTexts().size(); ++i)
        EXPECT_EQ(server.commandTexts()[i].rfind("rm ", 0), std::string::npos) << server.commandTexts()[i];
    EXPECT_TRUE(zeltest::fileExists(set + "HSC_20240101_VEP2207_0001.dat"));
}

}  // namespace

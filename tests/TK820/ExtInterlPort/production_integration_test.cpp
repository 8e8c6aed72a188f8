// The production port of a factory-mode multispectral camera driven by the factory client of tools/
// on loopback: the table of each start mode, the setters (rows read with sqlite3), the HDMI test
// channel, the network test with a runner in place of the shell, the calibration steps as 85-byte
// answers, the aging reports on the programs' clock (twice as fast here, 5 times elsewhere) and a full pool. The
// worker runs for the life of the process, so the binary ends through _exit.
#include "ExtInterlPort/production.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "Database/config.h"
#include "Hisilicon/qz_isp.h"
#include "Hisilicon/qz_video.h"
#include "ExtInterlPort/api_function.h"
#include "Mcu/peripheral_cache.h"
#include "StatusMonitor/status_monitor.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "camera_root.h"
#include "command_server.h"
#include "devsim.h"
#include "doubles.h"
#include "../VencPicture/tiff_list.h"
#include "hisim.h"
#include "mode/tri_mode.h"
#include "production/production_server.h"
#include "stream_switches.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

using namespace zeltest;

namespace {

constexpr double kScale = 5;
constexpr double kAgingScale = 2;
constexpr int kPoolBlocks = 16;

ScopedRoot *root;
CommandServer *commands;
int port;

// One JSON line of the client: its numbers, strings and lists.
struct Line {
    std::string text;
    std::string str(const std::string &key) const {
        std::smatch m;
        return std::regex_search(text, m, std::regex("\"" + key + "\": \"([^\"]*)\"")) ? m[1].str() : "";
    }
    double num(const std::string &key) const {
        std::smatch m;
        return std::regex_search(text, m, std::regex("\"" + key + "\": (-?[0-9.eE+-]+)")) ? std::stod(m[1]) : -12345;
    }
    std::vector<double> list(const std::string &key) const {
        std::smatch m;
        std::vector<double> out;
        if (!std::regex_search(text, m, std::regex("\"" + key + "\": \\[([^\\]]*)\\]"))) return out;
        std::string s = m[1];
        for (size_t at = 0; at < s.size();) {
            size_t comma = s.find(',', at);
            out.push_back(std::stod(s.substr(at, comma - at)));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        return out;
    }
};

struct ClientRun {
    int status;
    std::vector<Line> lines;
    std::string err;
};

ClientRun client(std::vector<std::string> args) {
    static int seq = 1;
    std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tools/factory_client/factory_client.py",
                                     "--camera", "tk820", "--port", std::to_string(port), "--seq",
                                     std::to_string(seq)};
    seq = (seq + 16) % 256;
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolResult r = runTool(argv, false);
    ClientRun out{r.status, {}, {}};
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = r.out.substr(at, nl - at);
        if (!line.empty() && line[0] == '{')
            out.lines.push_back({line});
        else
            out.err += line + "\n";
    }
    return out;
}

// One setter or command through the client: its one-byte answer, -1 when none came.
int answerOf(const std::vector<std::string> &args) {
    const ClientRun r = client(args);
    if (r.status != 0 || r.lines.size() != 1) return -1;
    return r.lines[0].str("payload").empty() ? static_cast<int>(r.lines[0].num("reply"))
                                             : std::stoi(r.lines[0].str("payload"), nullptr, 16);
}

std::string item(const char *db, const char *table, const char *name) {
    const std::string path = std::string(db) == "info" ? infoDb(root->path()) : configDb(root->path());
    std::string v = sqliteOutput(path, std::string("select value from ") + table + " where item='" + name + "';",
                                 {"-noheader"});
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

// The slot of a code in a table, NULL when empty or outside the zones.
apiCmdHandler slotOf(apisFunctionInfo *t, uint8_t code) {
    static constexpr std::span<apiCmdHandler> apisFunctionInfo::*zones[API_ZONE_MCU_FIRST] = {
        &apisFunctionInfo::protocolCameraInfo,      &apisFunctionInfo::protocolCameraPara,
        &apisFunctionInfo::protocolCapturePara,     &apisFunctionInfo::protocolExternalData,
        &apisFunctionInfo::protocolTransmitControl, &apisFunctionInfo::protocolProduction,
        &apisFunctionInfo::protocolNetPara,         &apisFunctionInfo::protocolExtendFunction,
    };
    const ApiDispatchDef &layout = *zelSettings().apiDispatch;
    for (int z = 0; z < API_ZONE_MCU_FIRST; ++z) {
        const ApiZoneRange &r = layout.zones[z];
        if (code >= r.first && code < r.end && static_cast<size_t>(code - r.first) < (t->*zones[z]).size())
            return (t->*zones[z])[code - r.first];
    }
    return nullptr;
}

TEST(ProductionTable, InstalledCommandsOfBothModes) {
    struct Case {
        uint8_t code;
        bool user, factory;
    };
    constexpr Case cases[] = {
        {0x01, true, true},   {0x04, true, true},   {0x50, true, true},   {0x51, true, true},
        {0x52, true, true},   {0x53, true, true},   {0x54, true, true},   {0x63, true, true},
        {0x90, true, true},   {0x91, true, true},   {0x60, false, true},  {0x61, false, true},
        {0x62, false, true},  {0x64, false, true},  {0x66, false, true},  {0x67, false, true},
        {0x68, false, true},  {0x69, false, true},  {0x6A, false, true},  {0x6B, false, true},
        {0x65, false, false}, {0x02, false, false}, {0x20, false, false}, {0x96, false, false},
    };
    ApiProtocolHandleinfo channel{};
    const CameraAppServerMode running = config.appType;
    for (CameraAppServerMode mode : {CameraAppModeUser, CameraAppModeFactory}) {
        config.appType = mode;
        loadProductionFunction(&channel);
        apisFunctionInfo *t = channel.apisPort;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->protocolCameraHeart, nullptr);
        int installed = 0;
        for (int code = 0; code < 256; ++code) installed += slotOf(t, static_cast<uint8_t>(code)) != nullptr;
        EXPECT_EQ(installed, mode == CameraAppModeUser ? 10 : 20);
        for (const Case &c : cases)
            EXPECT_EQ(slotOf(t, c.code) != nullptr, mode == CameraAppModeUser ? c.user : c.factory)
                << "code 0x" << std::hex << int(c.code) << " mode " << mode;
        EXPECT_EQ(slotOf(t, 0x01), protocolGetCameraSn);
        EXPECT_EQ(slotOf(t, 0x91), protocolShellSync);
        freeApisFunctionInfo(t);
        channel.apisPort = nullptr;
    }
    config.appType = running;
    loadProductionFunction(nullptr);
}

TEST(FactoryClient, SettersStoreTheirValues) {
    struct Case {
        std::vector<std::string> args;
        int answer;
        const char *db, *table, *name, *stored;
    };
    const Case cases[] = {
        {{"set", "sn", "ZC8201234567"}, 1, "info", "info", "SN", "ZC8201234567"},
        // Quotes and a semicolon reach the database as a bound value, stored as they are.
        {{"set", "sn", "A'B\";C--x y"}, 1, "info", "info", "SN", "A'B\";C--x y"},
        {{"send", "0x60", "5a43380000414243444546"}, 0, "info", "info", "SN", "A'B\";C--x y"},  // 11 bytes
        {{"send", "0x60", "5a433800"}, 0, "info", "info", "SN", "A'B\";C--x y"},
        {{"set", "ip", "192.168.8.251"}, 1, "info", "info", "FactoryIP", "192.168.8.251"},
        {{"send", "0x61", "c0a808"}, 0, "info", "info", "FactoryIP", "192.168.8.251"},
        {{"set", "mac", "0a:1b:00:ff:05:c0"}, 1, "info", "info", "Mac", "a:1b:0:ff:5:c0"},
        {{"send", "0x62", "0a1b00ff05c001"}, 0, "info", "info", "Mac", "a:1b:0:ff:5:c0"},
        {{"set", "version", "1.2.3"}, 1, "info", "info", "SoftwareVersion", "V1.2.3"},
        {{"send", "0x66", "0102"}, 0, "info", "info", "SoftwareVersion", "V1.2.3"},
        {{"start-mode"}, 1, "config", "config", "AppType", "1"},
        // Stored for the next start; the running mode stays.
        {{"start-mode", "0"}, 1, "config", "config", "AppType", "0"},
        {{"start-mode"}, 1, "config", "config", "AppType", "0"},
        {{"start-mode", "1"}, 1, "config", "config", "AppType", "1"},
        {{"send", "0x63", "0101"}, 0, "config", "config", "AppType", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(answerOf(c.args), c.answer);
        EXPECT_EQ(item(c.db, c.table, c.name), c.stored);
    }
    EXPECT_EQ(config.appType, CameraAppModeFactory);

    struct Bands {
        std::vector<std::string> values;
        int answer;
        const char *hp;
    };
    sqlite(infoDb(root->path()), "update info set value='0' where item='Use720BandHP';");
    const Bands bands[] = {
        {{"450", "555", "660", "720", "840", "1"}, 1, "1"},
        {{"451", "556", "661", "721", "841", "0"}, 1, "1"},  // 0 and 2 leave the flag as it was
        {{"452", "557", "662", "722", "842", "2"}, 1, "1"},
    };
    for (const Bands &b : bands) {
        std::vector<std::string> args = {"set", "bands"};
        args.insert(args.end(), b.values.begin(), b.values.end());
        EXPECT_EQ(answerOf(args), b.answer);
        const char *items[5] = {"Cmos1Band", "Cmos2Band", "Cmos3Band", "Cmos4Band", "Cmos5Band"};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(item("info", "info", items[i]), b.values[i]);
        EXPECT_EQ(item("info", "info", "Use720BandHP"), b.hp);
    }
    EXPECT_EQ(answerOf({"send", "0x67", "c201"}), 0);
    EXPECT_EQ(item("info", "info", "Cmos1Band"), "452");
}

TEST(FactoryClient, UnwritableProductDatabaseAnswersZeroAndLogsTheFailure) {
    const std::string db = infoDb(root->path());
    const std::string aside = db + ".aside";
    std::filesystem::rename(db, aside);
    std::filesystem::create_directory(db);  // cannot be opened as a database
    struct Case {
        std::vector<std::string> args;
        const char *line;
    };
    const Case cases[] = {
        {{"set", "sn", "ZC8209999999"}, "Set camera SN failed"},
        {{"set", "ip", "10.0.0.1"}, "Set production IP failed"},
        {{"set", "mac", "1:2:3:4:5:6"}, "Set net Mac failed"},
        {{"set", "version", "9.9.9"}, "Set software version failed"},
        {{"set", "bands", "1", "2", "3", "4", "5", "1"}, "Set band info failed"},
    };
    const std::string log = root->path() + "/mnt/udisk/log1.bin";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(answerOf(c.args), 0);
        // Level 0 lines also go to the log on the medium.
        EXPECT_NE(readFile(log).find(c.line), std::string::npos);
    }
    std::filesystem::remove(db);
    std::filesystem::rename(aside, db);
    EXPECT_EQ(item("info", "info", "SN"), "A'B\";C--x y");
}

TEST(FactoryClient, HdmiChannelSelectsPlayModeAndKernel) {
    struct Case {
        int value;
        bool switched;
        PARA_CAMERA_MODE mode;
        int kernel;
    };
    const Case cases[] = {
        {0, true, PARA_CAMERA_MODE_II, 7},  {1, true, PARA_CAMERA_MODE_II, 8}, {4, true, PARA_CAMERA_MODE_II, 11},
        {5, true, PARA_CAMERA_MODE_I, 0},   {6, false, PARA_CAMERA_MODE_I, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const std::string mode = item("config", "config", "WorkMode");
        zeltest::journalStreamSwitches();
        const size_t seen = doubleCalls().size();
        EXPECT_EQ(answerOf({"set", "hdmi", std::to_string(c.value)}), 1);
        zeltest::journalStopRecords();
        std::vector<long long> stops;
        const std::vector<DoubleCall> all = doubleCalls();
        for (const DoubleCall &d : std::vector<DoubleCall>(all.begin() + static_cast<long>(seen), all.end()))
            if (d.function == "stopRecord") stops.push_back(d.num("type"));
        // Both recordings are stopped first, whatever the channel: the colour one, then the spectral one.
        ASSERT_GE(stops.size(), 2u);
        EXPECT_EQ(std::vector<long long>(stops.begin(), stops.begin() + 2),
                  (std::vector<long long>{VENC_MP4_RGB_STREAM_STOP, VENC_MP4_STREAM_STOP}));
        if (c.switched) {
            EXPECT_EQ(item("config", "config", "WorkMode"), std::to_string(c.mode));
            EXPECT_EQ(item("config", "config", "GpuMode"), std::to_string(c.kernel));
        } else {
            EXPECT_EQ(item("config", "config", "WorkMode"), mode);
        }
    }
    // A payload of the wrong length is answered 0 and changes nothing.
    const size_t seen = doubleCalls().size();
    EXPECT_EQ(answerOf({"send", "0x68", "0101"}), 0);
    EXPECT_EQ(doubleCalls().size(), seen);
}

TEST(FactoryClient, FixedAnswersAndTheNetworkTest) {
    EXPECT_EQ(answerOf({"set", "write-config"}), 0);
    EXPECT_EQ(answerOf({"set", "module-sn"}), 0);

    static int status;
    const ZelSpawnRunner before = setZelSpawnRunner([](const char *, char *const[]) { return status; });
    struct Case {
        int value, status, answer;
    };
    const Case cases[] = {
        {1, 0, 1},          // started
        {1, 127 << 8, 0},   // no shell: "open /bin/sh error"
        {1, -1, 0},         // "Failed to start iperf3 tools"
        {1, 1 << 8, 1},     // any other status
        {2, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " status " << c.status);
        status = c.status;
        EXPECT_EQ(answerOf({"set", "net-test", std::to_string(c.value)}), c.answer);
    }
    setZelSpawnRunner(before);
    // Nothing of it went through the command server.
    for (const std::string &t : commands->commandTexts()) EXPECT_EQ(t.find("iperf3"), std::string::npos);
}

std::string tif(int n) { return root->path() + "/mnt/udisk/IMG_SET_001/IMG_" + std::to_string(n) + ".tif"; }

TEST(FactoryClient, CalibrationSteps) {
    std::filesystem::remove_all(root->path() + "/mnt/udisk/IMG_SET_001");
    for (int i = 0; i < 3; ++i) writeFile(tif(i), "x");
    writeFile(root->path() + "/mnt/udisk/IMG_SET_001/IMG_0.jpg", "x");
    config.gpuReady = 1;
    struct Case {
        std::vector<std::string> args;
        int ret;
        int files;
    };
    const std::string times = "--times=5,6,7,8,9,10,11", gains = "--gains=1,1.5,2,2.5,3,3.5,4";
    const Case cases[] = {
        {{"calib", "0", "--manual", times, gains}, 0, 4},
        {{"calib", "2"}, 0, 4},
        {{"calib", "5"}, 0, 4},
        {{"calib", "3"}, -1, 4},
        {{"calib", "9"}, -1, 4},
        {{"calib", "8", "--manual", times, gains}, 0, 0},
        {{"calib", "4"}, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const ClientRun r = client(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.lines.size(), 1u);
        const Line &l = r.lines[0];
        EXPECT_EQ(l.num("iCmdRet"), c.ret);
        EXPECT_EQ(l.num("iFileCount"), c.files);
        EXPECT_EQ(l.str("sn"), std::string(cameraProductInfo.productID, 12));
        // Read back by band: entries 0-4 pipes 2-6, entry 5 pipe 0, entries 6-7 zero.
        const std::vector<double> times = l.list("fExposureTime"), gains = l.list("fGain");
        ASSERT_EQ(times.size(), 8u);
        ASSERT_EQ(gains.size(), 8u);
        constexpr int bandPipes[6] = {2, 3, 4, 5, 6, 0};
        for (int i = 0; i < 6; ++i) {
            expPara e{};
            ASSERT_EQ(QZ_ISP_getExposurePara(bandPipes[i], &e), 0);
            EXPECT_FLOAT_EQ(times[i], static_cast<float>(e.f32ExpTimeMs)) << i;
            EXPECT_FLOAT_EQ(gains[i], static_cast<float>(e.f32AGain)) << i;
        }
        EXPECT_EQ(times[6], 0);
        EXPECT_EQ(gains[7], 0);
        EXPECT_EQ(l.num("chDefaultConfig"), 0);
        if (c.args.size() > 2) {
            // The request by pipe: pipe p took entry p (time in µs, gain x 1024 on the ISP); pipe 1
            // has none.
            for (int p : {0, 2, 3, 4, 5, 6}) {
                ISP_EXPOSURE_ATTR_S a{};
                ASSERT_EQ(HI_MPI_ISP_GetExposureAttr(p, &a), 0);
                EXPECT_EQ(a.enOpType, OP_TYPE_MANUAL) << p;
                EXPECT_EQ(a.stManual.u32ExpTime, static_cast<HI_U32>((5 + p) * 1000)) << p;
                EXPECT_EQ(a.stManual.u32AGain, static_cast<HI_U32>((1 + 0.5 * p) * 1024)) << p;
            }
            ISP_EXPOSURE_ATTR_S none{};
            EXPECT_NE(HI_MPI_ISP_GetExposureAttr(1, &none), 0);
        }
    }
    EXPECT_EQ(item("config", "trigger", "PhotoMode"), "0");
    EXPECT_EQ(item("config", "config", "PhotoFormatType"), "0");
    EXPECT_EQ(config.picType, PARA_PIC_TIFF);
}

TEST(FactoryClient, TestShotRefusedAndFormatWithoutMedium) {
    // The shot is refused while the GPU is not ready or triggering is paused: the index stays.
    for (bool paused : {false, true}) {
        config.gpuReady = paused ? 1 : 0;
        setTrggerPauseFlag(paused ? 1 : 0);
        const ClientRun r = client({"calib", "0", "--manual"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.lines.at(0).num("iCmdRet"), -1) << paused;
    }
    setTrggerPauseFlag(0);
    config.gpuReady = 1;
    ClientRun r{};

    CaptureStdout out;
    const std::string medium = root->path() + "/dev/sda1";
    ASSERT_TRUE(std::filesystem::exists(medium));
    std::filesystem::rename(medium, medium + ".aside");
    checkCameraStatusPass();  // the status monitor finds no medium
    EXPECT_EQ(getStorageFormatEnable(), 0);
    r = client({"calib", "1"});
    std::filesystem::rename(medium + ".aside", medium);
    checkCameraStatusPass();
    EXPECT_EQ(getStorageFormatEnable(), 1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines.at(0).num("iCmdRet"), -1);
    EXPECT_EQ(r.lines.at(0).num("iFileCount"), 0);
    EXPECT_NE(out.text().find("Production: format storage failed"), std::string::npos);
}

TEST(FactoryClient, FileCountTriesAgainWhileTheCountFails) {
    std::filesystem::remove_all(root->path() + "/mnt/udisk/IMG_SET_001");
    for (int i = 0; i < 2; ++i) writeFile(tif(i), "x");
    writeFile(root->path() + "/mnt/udisk/IMG_SET_001/IMG_0.jpg", "x");
    ASSERT_EQ(commands->control(R"(script {"prefix":"ls -lR /mnt/udisk/ | grep '.tif'","lines":[],"flag":2,"times":2})"),
              "ok");
    const size_t before = commands->commandTexts().size();
    const ClientRun r = client({"calib", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines.at(0).num("iFileCount"), 3);
    std::vector<std::string> texts = commands->commandTexts();
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before));
    EXPECT_EQ(texts, (std::vector<std::string>{"ls -lR /mnt/udisk/ | grep '.tif' |wc -l",
                                               "ls -lR /mnt/udisk/ | grep '.tif' |wc -l",
                                               "ls -lR /mnt/udisk/ | grep '.tif' |wc -l",
                                               "ls -lR /mnt/udisk/ | grep '.jpg' |wc -l"}));
}

// A packet that cannot reach the worker is answered 0 at once, not left to the station's time-out:
// with no pool block free, and when the worker's box takes no record (its write end taken away).
TEST(FactoryClient, APacketTheWorkerCannotTakeIsRefusedAndTheWorkerGoesOn) {
    // The frame grab may hold blocks of its own; the production's come back.
    const int freeBefore = memp_getFreeNum(tk820::MEMP_1K);
    const std::string step2 = "02000000" + std::string(144, '0');
    std::vector<void *> taken;
    for (void *b; (b = memp_malloc(tk820::MEMP_1K)) != nullptr;) taken.push_back(b);
    EXPECT_EQ(answerOf({"send", "0x64", step2}), 0);
    ClientRun r = client({"calib", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("calibration step 2 refused by the camera"), std::string::npos) << r.err;
    for (void *b : taken) memp_free(tk820::MEMP_1K, b);
    std::atomic_ref<int> writeEnd(productThreadMsgBoxHandle.pipefd[1]);
    const int fd = writeEnd.exchange(-1);
    EXPECT_EQ(answerOf({"send", "0x64", step2}), 0);
    writeEnd.store(fd);
    EXPECT_EQ(memp_getFreeNum(tk820::MEMP_1K), freeBefore);
    r = client({"calib", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.lines.at(0).num("iCmdRet"), 0);
    // A short packet is answered with 0 at once and never reaches the worker.
    EXPECT_EQ(answerOf({"send", "0x64", "0200000000"}), 0);
    EXPECT_EQ(memp_getFreeNum(tk820::MEMP_1K), freeBefore);
}

TEST(FactoryClient, AgingReports) {
    {
        TiffScope cache;
        peripheralCache.tiff_comcu.mcu_baro.imu_pa = 101325;
        peripheralCache.tiff_comcu.mcu_baro.agl_altitude = 120.5f;
        peripheralCache.tiff_comcu.mcu_imu = {1.5f, -2.5f, 90};
        memcpy(peripheralCache.tiff_dls.dlsSN, "DLS123456789", 12);
        peripheralCache.tiff_dls.mcu_baro.imu_pa = 100000;
        peripheralCache.tiff_dls.mcu_baro.agl_altitude = 119.5f;
        peripheralCache.tiff_dls.mcu_imu = {0.5f, 0.25f, 180};
        for (int i = 0; i < 18; ++i) peripheralCache.tiff_dls.dls_irradiance[i] = i + 0.5f;
    }
    // Seconds of the camera's clock, reports 1 at once, 2 after 3 s, 3 after 5 s; a packet at 6 s,
    // report 4 at once, 5 at 7 s (the wait carried over), 6 at 9 s. The clock runs only twice as fast
    // here, so that a loaded host's delays stay small against a second.
    const double s = 1.0 / kAgingScale;
    zelSetTimeScale(kAgingScale);
    const ClientRun r = client({"--timeout", "20", "aging", "--reports", "6", "--start", "--interval", "2", "--stop",
                                "--nudge", "3", "--nudge-delay", std::to_string(1 * s)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> events;
    for (const Line &l : r.lines)
        events.push_back(l.str("event") + std::to_string(int(l.num(l.str("event") == "calib" ? "step" : "send_number"))));
    const int n0 = static_cast<int>(r.lines.at(1).num("send_number"));
    auto num = [&](int k) { return std::to_string(n0 + k); };
    ASSERT_EQ(events, (std::vector<std::string>{"calib6", "aging" + num(0), "aging" + num(1), "aging" + num(2),
                                                "calib2", "aging" + num(3), "aging" + num(4), "aging" + num(5),
                                                "calib7"}));
    const Line &start = r.lines[0], &first = r.lines[1], &second = r.lines[2], &third = r.lines[3],
               &nudge = r.lines[4], &fourth = r.lines[5], &fifth = r.lines[6], &sixth = r.lines[7];
    zelSetTimeScale(kScale);
    EXPECT_EQ(start.num("iCmdRet"), 0);
    // Reports 1 and 4 come at once, well before the next would be due.
    EXPECT_LT(first.num("t") - start.num("t"), second.num("t") - first.num("t"));
    EXPECT_LT(fourth.num("t") - nudge.num("t"), fifth.num("t") - fourth.num("t"));
    EXPECT_GE(second.num("t") - first.num("t"), 3 * s - 0.02);
    EXPECT_GE(third.num("t") - first.num("t"), 5 * s - 0.02);
    // The wait runs on across the packet: the packet came a second into a two-second wait, so
    // report 5 follows report 4 after what is left of it, not after a fresh two. (The step itself
    // takes a second of counting files, 0.5 s after each count; the wait does not include it.) What
    // is left is counted from when the thread woke for the packet, later on a loaded host, so report
    // 5 is held against report 3: never before the two seconds.
    EXPECT_GE(fifth.num("t") - third.num("t"), 2 * s - 0.02);
    EXPECT_LT(fifth.num("t") - fourth.num("t"), 1.6 * s);
    EXPECT_GE(sixth.num("t") - fifth.num("t"), 2 * s - 0.02);

    // The trigger thread shot while aging ran: the picture index moved between reports.
    EXPECT_GT(sixth.num("trigger_number"), first.num("trigger_number"));
    EXPECT_EQ(first.str("camera_sn"), std::string(cameraProductInfo.productID, 11));
    EXPECT_EQ(first.str("dls_sn"), "DLS12345678");
    const std::vector<double> fpga = first.list("fpga_temp");
    ASSERT_EQ(fpga.size(), 8u);
    for (int i = 1; i < 6; ++i) EXPECT_EQ(fpga[i], fpga[0]);
    EXPECT_EQ(fpga[6], 0);
    EXPECT_EQ(fpga[7], 0);
    EXPECT_EQ(first.num("mcu_imu_pa"), 101325);
    EXPECT_EQ(first.num("mcu_imu_height"), 120.5);
    EXPECT_EQ(first.num("mcu_imu_yaw"), 90);
    EXPECT_EQ(first.num("dls_imu_height"), 119.5);
    EXPECT_EQ(first.num("dls_imu_yaw"), 180);
    EXPECT_EQ(first.list("dls_irradiance").at(17), 17.5);
    EXPECT_GT(first.num("sd_free_capacity"), 0);
    EXPECT_EQ(_productAging.load(), 0u);
    EXPECT_EQ(getTriMode(nullptr), TRI_MODE_OFF);
}

TEST(FactoryClient, AgingWithIntervalZeroReportsOnceASecond) {
    const double s = 1.0 / kAgingScale;
    zelSetTimeScale(kAgingScale);
    const ClientRun r = client({"--timeout", "20", "aging", "--reports", "4", "--start", "--interval", "0", "--stop"});
    zelSetTimeScale(kScale);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 6u);
    const double t1 = r.lines[1].num("t"), t2 = r.lines[2].num("t"), t3 = r.lines[3].num("t"),
                 t4 = r.lines[4].num("t");
    // Report 2 comes when the worker's wait runs out: 3 s in a fresh process, here what the
    // previous aging run left of its wait; never at once.
    EXPECT_GE(t2 - t1, 0.5 * s);
    EXPECT_LT(t2 - t1, 3 * s + 1.5 * s);
    // Not a tight loop: a second between reports.
    EXPECT_GE(t3 - t2, 1 * s - 0.02);
    EXPECT_GE(t4 - t3, 1 * s - 0.02);
    EXPECT_LT(t4 - t2, 2 * 2.5 * s);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    root = new ScopedRoot;
    buildCameraRoot(root->path(), "TK820", {"config.AppType=1"});
    auto *settings = new SettingsCopy(tk820Settings);
    std::span<MempPoolDef> pools = settings->editPools();
    for (size_t t = 0; t < pools.size(); ++t) pools[t].count = t == tk820::MEMP_1K ? kPoolBlocks : 0;
    if (memp_init() != 0) return 1;
    registerSettingsDbs(tk820Settings);
    {
        CaptureStdout quiet;
        loadConfig();
    }
    commands = new CommandServer(root->path());
    commands->writeSettings(R"({"boardPaths": true})");
    if (!commands->start()) return 1;
    zelExecInit();
    // The media pipeline up on the simulated board with its media clock stepped (no frames flow), so
    // that the exposure calls of the steps reach the ISPs of pipes 0 and 2 to 6.
    zeldev::setProfile(zeldev::Profile::Tk820);
    zeldev::resetBoard();
    zelhisi::reset();
    zelhisi::setStepped(true);
    {
        CaptureStdout quiet;
        qz_video();
    }
    zelSetTimeScale(kScale);
    // The pipeline's GPU runtime ends its bring-up by setting the ready flag (its context fails on a
    // host). The shot test clears the flag, so the tests start after the bring-up: a busy host that
    // delayed it set the flag again under that test (40 s into the binary).
    if (!waitFor([] { return cfgGet(config.gpuReady) != 0; }, std::chrono::minutes(2))) {
        fprintf(stderr, "the GPU runtime did not end its bring-up within 2 minutes\n");
        return 1;
    }
    cameraStorageStatus.SDWriteEnable = 1;  // the index advances only while the medium takes pictures
    // The picture thread's part in a shot, which the index shows: each shutter's metadata entry is
    // taken and the index advanced, as once its pictures are written.
    std::thread([] {
        for (;;) {
            waitFor([] { return !zeltest::tiffListCopy().empty(); }, std::chrono::hours(1));
            zeltest::tiffListClear();
            setPicSaveIndex();
        }
    }).detach();
    startModeSwitchThread();

    ProductionServerRegistInfo r = productionServerDefaults();
    r.appType = config.appType;
    r.productionPort = 0;
    r.apiMediaPort = 0;
    r.listenAddress = "127.0.0.1";
    r.loadProductionFunction = loadProductionFunction;
    r.ProductionCmdProcessThread = ProductionCmdProcessThread;
    registerProductionServer(&r);
    if (config.appType != CameraAppModeFactory || startProductionServer() != 0) return 1;
    if (!waitFor([] { return (port = productionServerPort()) != 0 && productThreadMsgBoxHandle.pipefd[1] > 0; }))
        return 1;

    const int result = RUN_ALL_TESTS();
    stopProductionServer();
    commands->stop();
    fflush(stdout);
    _exit(result);
}

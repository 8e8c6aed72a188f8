// The TK820 program started as a process on a simulated camera: its start-up order up to the stored
// parameters, the bench HDMI routing of a sensor pipe, trigger-input edges in the external trigger
// mode and the pipeline restart when a sensor stops delivering.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "program_run.h"
#include "StatusMonitor/status_monitor.h"
#include "camera_root.h"
#include "upgrade/mcu_upgrade.h"
#include "util/program_settings.h"

using namespace std::chrono_literals;
using tk820run::cameraRows;
using tk820run::hisiCalls;
using tk820run::kScale;
using tk820run::ProgramRun;

namespace {

// The media stand-in's bind table entries: {source module, device, channel, destination module,
// device, channel}; 0x33 is VI, 0x35 VO.
const std::string kPipe3ToHdmi = "[51,3,0,53,0,0]";

size_t position(const std::string &text, const std::string &what, size_t from = 0) {
    return text.find(what, from);
}

// The capture files under the camera's medium whose names begin with prefix.
size_t captureFiles(const ProgramRun &run, const std::string &prefix) {
    size_t n = 0;
    std::error_code ec;
    for (const auto &f : std::filesystem::recursive_directory_iterator(run / "mnt/udisk", ec))
        if (f.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

// The camera status word of the shared block, -1 when it cannot be read.
int blockStatus(const ProgramRun &run) {
    const zeltest::ToolResult b = tk820run::webClient(
        {"block", "--program", "TK820", "--sem-key", std::to_string(run.semKey_), run.root()});
    const size_t at = b.out.find("\"cameraStatus\": ");
    return b.status != 0 || at == std::string::npos ? -1 : std::stoi(b.out.substr(at + 16));
}

}  // namespace

// A normal start with the bench argument "3": the steps in order, the production server's console
// line on the serial console, the address of factory mode, the network check ending after five passes
// (the host has no eth1), the worker threads, and VI pipe 3 on HDMI once the GPU is ready.
TEST(Tk820Start, StartsInOrderAndRoutesTheBenchPipe) {
    ProgramRun run(cameraRows({"info.FactoryIP=127.0.0.9"}));
    ASSERT_EQ(run.built().status, 0) << run.built().out;
    ASSERT_TRUE(run.startStandIns(false, true));
    ASSERT_TRUE(run.start({"3"}, kScale));
    ASSERT_TRUE(run.waitForOutput("parasSet. Camera startup")) << run.output();

    const std::string out = run.output();
    const size_t banner = position(out, "===   TK820 series multispectral camera Log   ===");
    const size_t loaded = position(out, "loadConfig end CameraStart @V1.0.0.");
    // Printed by the production server right behind its console line.
    const size_t production = position(out, "product port:0\n");
    const size_t gpu = position(out, "@new thread startup gpuThread");
    const size_t ready = position(out, "parasSet. Camera startup");
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(banner, loaded);
    EXPECT_LT(loaded, production);
    EXPECT_LT(production, gpu);
    EXPECT_LT(gpu, ready);
    EXPECT_EQ(out.find("prepare to update"), std::string::npos);
    EXPECT_TRUE(zeltest::waitFor([&] { return run.consoleHas("production server start..."); }))
        << testing::PrintToString(run.consoleLines());
    EXPECT_EQ(out.find("production server start..."), std::string::npos)
        << "console lines stay off standard output";
    for (const char *thread : {"ProductionCmdProcessThread", "greyThread", "pictureMakeThread", "RGNThread",
                               "checkThread", "TriModeThread", "imageTransmitThread"})
        EXPECT_NE(out.find(std::string("@new thread startup ") + thread), std::string::npos) << thread;
    const std::vector<std::string> threads = run.threadNames();
    EXPECT_NE(std::find(threads.begin(), threads.end(), "keySignalThread"), threads.end());

    const std::vector<std::string> cmds = run.commands().commandTexts();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), "ifconfig eth0 127.0.0.9");
    EXPECT_TRUE(std::none_of(cmds.begin(), cmds.end(), [](const std::string &c) { return c.rfind("route", 0) == 0; }));

    EXPECT_EQ(run.control("hisi", "query binds").find(kPipe3ToHdmi) != std::string::npos, true)
        << run.control("hisi", "query binds");
    ASSERT_TRUE(zeltest::waitFor([&] { return run.count("return value = ") >= 5; }, 60s)) << run.output();
    EXPECT_EQ(run.count("eth1 ip config faild"), 0u);
    EXPECT_TRUE(run.running());
}

// The argument "1" alone routes nothing; in the external trigger mode each trigger-input edge fires one
// shutter. A format started from the web pauses triggering while it runs, shows in the shared block,
// and starts the capture index and the transmission progress again. A sensor check that fails once
// restarts nothing; a sensor that stops delivering is seen on two readings 2 s apart: the pipeline is
// torn down and built again, the stored parameters applied again, the sensor delivers again and a
// shutter asked for while the pipeline was down is answered.
TEST(Tk820Start, TriggerEdgesFormatAndThePipelineRestart) {
    ProgramRun run(cameraRows({"trigger.PhotoMode=2", "config.TransSetNum=3", "config.TransSetImageNum=7",
                               "config.TransRefNum=2", "config.TransRefImageNum=5"}));
    ASSERT_EQ(run.built().status, 0) << run.built().out;
    run.webPort = tk820run::freeLoopbackPort();
    ASSERT_NE(run.webPort, 0);
    ASSERT_TRUE(run.startStandIns());
    ASSERT_TRUE(run.start({"1"}, kScale));
    ASSERT_TRUE(run.waitForOutput("parasSet. Camera startup")) << run.output();
    EXPECT_FALSE(std::regex_search(run.control("hisi", "query binds"), std::regex(R"(\[51,\d+,\d+,53,)")));
    EXPECT_EQ(run.output().find("prepare to update"), std::string::npos);

    // Each edge's shutter saves a frame set under the capture index, which then moves on. The sets
    // are awaited one by one: a second edge while the first shutter is still pending takes no set
    // of its own, and a format that empties the medium while files are still written there fails.
    ASSERT_EQ(run.control("devices", "gpio edge trigger"), "ok");
    ASSERT_TRUE(run.waitForOutput("external trigger!!!")) << run.output();
    ASSERT_TRUE(zeltest::waitFor([&] { return run.count("@savePic: ") >= 6; }, 120s)) << run.output();
    EXPECT_EQ(captureFiles(run, "TK820_0001_"), 6u);
    // PPS edges are read and left alone.
    ASSERT_EQ(run.control("devices", "gpio edge pps 3"), "ok");
    ASSERT_EQ(run.control("devices", "gpio edge trigger"), "ok");
    ASSERT_TRUE(zeltest::waitFor([&] { return run.count("external trigger!!!") >= 2; })) << run.output();
    EXPECT_EQ(run.count("external trigger!!!"), 2u);
    size_t edges = 2;
    ASSERT_TRUE(zeltest::waitFor([&] { return run.count("@savePic: ") >= 12; }, 120s)) << run.output();
    EXPECT_EQ(captureFiles(run, "TK820_0002_"), 6u);

    {
        SCOPED_TRACE("format from the web");
        const std::string port = std::to_string(run.webPort);
        auto web = [&](const std::string &cmd) {
            return tk820run::webClient({"request", "--port", port, "--wait", "10", R"({"cmd":")" + cmd + R"("})"}).out;
        };
        // The medium's format is held at the command server while the test looks: the format bit in
        // the block, and an edge that is seen but fires no shutter pulse (the pulse would come before
        // the edge's line). The hold is released only once mkfs has reached the command server, which
        // the format thread sends after its umount and its pause; the umount's answer comes late, so
        // that the format thread is the slower side here.
        const size_t pulses = run.count("ioctl trigger!!!");
        const std::string mkfs = "mkfs.exfat -c 256K /dev/sda1";
        auto mkfsSent = [&] {
            const std::vector<std::string> cmds = run.commands().commandTexts();
            return std::find(cmds.begin(), cmds.end(), mkfs) != cmds.end();
        };
        ASSERT_FALSE(mkfsSent());
        ASSERT_EQ(run.commands().control("hold mkfs"), "ok");
        ASSERT_EQ(run.commands().control(R"(script {"prefix": "umount", "delayMs": 2000})"), "ok");
        ASSERT_NE(web("startFormatSdCard").find("openFormatOK"), std::string::npos) << run.output();
        EXPECT_TRUE(zeltest::waitFor([&] {
            const int st = blockStatus(run);
            return st >= 0 && (st & 1 << STORAGE_FORMAT_BIT) != 0;
        }, 60s)) << "the format bit was not seen in the block while the format ran";
        const size_t seen = run.count("external trigger!!!");
        ASSERT_EQ(run.control("devices", "gpio edge trigger"), "ok");
        ++edges;
        EXPECT_TRUE(zeltest::waitFor([&] { return run.count("external trigger!!!") > seen; })) << run.output();
        ASSERT_TRUE(zeltest::waitFor(mkfsSent, 60s)) << run.output();
        ASSERT_EQ(run.commands().control("release"), "ok");
        std::string status;
        ASSERT_TRUE(zeltest::waitFor([&] {
            status = web("getFormatSdCardStatus");
            return status.find("formatSuccess") != std::string::npos ||
                   status.find("formatFailed") != std::string::npos;
        }, 60s)) << run.output();
        ASSERT_NE(status.find("formatSuccess"), std::string::npos) << run.output();
        EXPECT_EQ(run.count("ioctl trigger!!!"), pulses) << "an edge fired a shutter during the format";
        EXPECT_TRUE(zeltest::waitFor([&] { return blockStatus(run) >= 0 && (blockStatus(run) & 1 << STORAGE_FORMAT_BIT) == 0; },
                                     60s));
        const std::string db = run / "opt/zel/config/config.db";
        EXPECT_EQ(zeltest::sqliteOutput(db,
                                        "select item || '=' || value from config where item in ('TransSetNum',"
                                        "'TransSetImageNum','TransRefNum','TransRefImageNum') order by item;",
                                        {"-noheader"}),
                  "TransRefImageNum=1\nTransRefNum=0\nTransSetImageNum=1\nTransSetNum=0\n");
        EXPECT_EQ(captureFiles(run, "TK820_"), 0u);

        // Triggering resumed, and the capture index starts again at 1 on the emptied medium.
        ASSERT_EQ(run.control("devices", "gpio edge trigger"), "ok");
        ++edges;
        ASSERT_TRUE(zeltest::waitFor([&] { return run.count("external trigger!!!") >= edges; })) << run.output();
        EXPECT_EQ(run.count("ioctl trigger!!!"), pulses + 1);
        ASSERT_TRUE(zeltest::waitFor([&] { return captureFiles(run, "TK820_0001_") > 0; }, 120s)) << run.output();
        EXPECT_EQ(captureFiles(run, "TK820_0002_"), 0u);
    }

    {
        SCOPED_TRACE("one failing sensor check");
        // Pipe 3's check fails on three single passes, 3 s apart on the check's 1 s cadence: the 2 s
        // readings of the supervision see at least one of them, never two readings in a row.
        for (const char *after : {"0", "3", "5"})
            ASSERT_EQ(run.control("hisi", std::string("fail VI_QueryChnStatus after ") + after + " count 1 pipe 3"), "ok");
        ASSERT_TRUE(zeltest::waitFor([&] { return hisiCalls(run, "VI_QueryChnStatus") >= 3; }, 60s)) << run.output();
        // Past the supervision's second reading after the last failed pass.
        zeltest::waitFor([] { return false; }, std::chrono::milliseconds(static_cast<int>(5000 / kScale)));
        EXPECT_EQ(run.count("restart video"), 0u);
        EXPECT_EQ(hisiCalls(run, "HI_MPI_VI_DestroyPipe"), 0u);
    }

    const size_t built = hisiCalls(run, "HI_MPI_VI_CreatePipe");
    EXPECT_EQ(built, 6u);
    EXPECT_EQ(hisiCalls(run, "HI_MPI_VI_DestroyPipe"), 0u);
    ASSERT_EQ(run.control("hisi", "sensor-stop 3 restart").rfind("ok", 0), 0u);
    // An edge once the pipeline is down: its shutter waits for the frames of the rebuilt pipeline.
    ASSERT_TRUE(zeltest::waitFor([&] { return hisiCalls(run, "HI_MPI_VI_DestroyPipe") >= 6; }, 120s)) << run.output();
    ASSERT_EQ(run.control("devices", "gpio edge trigger"), "ok");
    ++edges;
    ASSERT_TRUE(zeltest::waitFor([&] { return run.count("parasSet. Camera startup") >= 2; }, 120s)) << run.output();
    EXPECT_NE(run.output().find("restart video"), std::string::npos);
    EXPECT_EQ(hisiCalls(run, "HI_MPI_VI_DestroyPipe"), 6u);
    EXPECT_EQ(hisiCalls(run, "HI_MPI_VI_CreatePipe"), 12u);
    // Pipe 3 delivers again after the restart.
    auto delivered3 = [&] {
        const std::string pipes = run.control("hisi", "query pipes");
        const size_t at = pipes.find("\"3\":{\"produced\":");
        return at == std::string::npos ? -1L : std::stol(pipes.substr(at + 16));
    };
    const long before = delivered3();
    EXPECT_TRUE(zeltest::waitFor([&] { return delivered3() > before + 10; }, 60s));
    EXPECT_EQ(run.count("external trigger!!!"), edges);
    EXPECT_TRUE(zeltest::waitFor([&] { return captureFiles(run, "TK820_0002_") > 0; }, 120s)) << run.output();
    EXPECT_TRUE(run.running());
}

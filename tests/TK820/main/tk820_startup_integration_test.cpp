// The TK820 program started as a process on a simulated camera: its start-up order up to the stored
// parameters, the bench HDMI routing of a sensor pipe, trigger-input edges in the external trigger
// mode and the pipeline restart when a sensor stops delivering.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "program_run.h"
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

}  // namespace

// A normal start with the bench argument "3": the steps in order, the address of factory mode, the
// network check ending after five passes (the host has no eth1), the worker threads, and VI pipe 3 on
// HDMI once the GPU is ready.
TEST(Tk820Start, StartsInOrderAndRoutesTheBenchPipe) {
    ProgramRun run(cameraRows({"info.FactoryIP=127.0.0.9"}));
    ASSERT_EQ(run.built().status, 0) << run.built().out;
    ASSERT_TRUE(run.startStandIns());
    ASSERT_TRUE(run.start({"3"}, kScale));
    ASSERT_TRUE(run.waitForOutput("parasSet. Camera startup")) << run.output();

    const std::string out = run.output();
    const size_t banner = position(out, "===   TK820 series multispectral camera Log   ===");
    const size_t loaded = position(out, "loadConfig end CameraStart @V1.0.0.");
    const size_t production = position(out, "production server start...");
    const size_t gpu = position(out, "@new thread startup gpuThread");
    const size_t ready = position(out, "parasSet. Camera startup");
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(banner, loaded);
    EXPECT_LT(loaded, production);
    EXPECT_LT(production, gpu);
    EXPECT_LT(gpu, ready);
    EXPECT_EQ(out.find("prepare to update"), std::string::npos);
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
// shutter. A sensor that stops delivering is seen on two readings 2 s apart: the pipeline is torn
// down and built again, the stored parameters applied again, and the sensor delivers again.
TEST(Tk820Start, TriggerEdgesAndThePipelineRestart) {
    ProgramRun run(cameraRows({"trigger.PhotoMode=2"}));
    ASSERT_EQ(run.built().status, 0) << run.built().out;
    ASSERT_TRUE(run.startStandIns());
    ASSERT_TRUE(run.start({"1"}, kScale));
    ASSERT_TRUE(run.waitForOutput("parasSet. Camera startup")) << run.output();
    EXPECT_FALSE(std::regex_search(run.control("hisi", "query binds"), std::regex(R"(\[51,\d+,\d+,53,)")));
    EXPECT_EQ(run.output().find("prepare to update"), std::string::npos);

    ASSERT_EQ(run.control("devices", "gpio edge trigger"), "ok");
    ASSERT_TRUE(run.waitForOutput("external trigger!!!")) << run.output();
    // PPS edges are read and left alone.
    ASSERT_EQ(run.control("devices", "gpio edge pps 3"), "ok");
    ASSERT_EQ(run.control("devices", "gpio edge trigger"), "ok");
    ASSERT_TRUE(zeltest::waitFor([&] { return run.count("external trigger!!!") >= 2; })) << run.output();
    EXPECT_EQ(run.count("external trigger!!!"), 2u);

    const size_t built = hisiCalls(run, "HI_MPI_VI_CreatePipe");
    EXPECT_EQ(built, 6u);
    EXPECT_EQ(hisiCalls(run, "HI_MPI_VI_DestroyPipe"), 0u);
    ASSERT_EQ(run.control("hisi", "sensor-stop 3 restart").rfind("ok", 0), 0u);
    ASSERT_TRUE(zeltest::waitFor([&] { return run.count("parasSet. Camera startup") >= 2; }, 120s)) << run.output();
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
    EXPECT_TRUE(run.running());
}

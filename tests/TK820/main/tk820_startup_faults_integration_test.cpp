// The TK820 program started as a process on a simulated camera in the other ways: the firmware
// upgrade of the arguments "1 V…" (and nothing of the camera started), and a camera without its GPIO
// node or its GPU kernel file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "program_run.h"
#include "upgrade/mcu_upgrade.h"
#include "util/program_settings.h"

using namespace std::chrono_literals;
using tk820run::cameraRows;
using tk820run::hisiCalls;
using tk820run::kScale;
using tk820run::ProgramRun;

// "1 V1.2" with a description file of version 1.2.3 that asks for both images: they reach the
// simulated coprocessor and DLS, the run reports success until the reboot, and nothing of the normal
// start happens; the start-up steps before it ran once.
TEST(Tk820Start, UpgradeArgumentsRunTheUpgradeAndNothingElse) {
    ProgramRun run(cameraRows());
    ASSERT_EQ(run.built().status, 0) << run.built().out;
    const UpgradeDef &u = *tk820Settings.upgrade;
    std::filesystem::create_directories(run / u.imageDir);
    std::string dls(3000, '\0'), co(1025, '\0');
    for (size_t i = 0; i < dls.size(); ++i) dls[i] = static_cast<char>(i * 7 + 3);
    for (size_t i = 0; i < co.size(); ++i) co[i] = static_cast<char>(i * 5 + 1);
    zeltest::writeFile(run / (std::string(u.imageDir) + u.dlsImage), dls);
    zeltest::writeFile(run / (std::string(u.imageDir) + u.coImage), co);
    zeltest::writeFile(run / u.fileInfoPath, "[Version]\r\nversion=V1.2.3;\r\n[Dls]\r\ndls=1;\r\n[Co]\r\nco=1;\r\n");
    ASSERT_TRUE(run.startStandIns(true, true));
    ASSERT_TRUE(run.start({"1", "V1.2"}, kScale));

    ASSERT_TRUE(zeltest::waitFor([&] { return run.count("upgrade success") >= 2 || !run.running(); }, 120s))
        << run.output();
    EXPECT_EQ(zeltest::readFile(run.mcus().imagePath("dls")), dls);
    EXPECT_EQ(zeltest::readFile(run.mcus().imagePath("co")), co);
    EXPECT_EQ(run.mcus().events("upgrade-done").size(), 2u);

    const std::string out = run.output();
    EXPECT_NE(out.find("prepare to update.Ver:V1.2"), std::string::npos);
    EXPECT_EQ(run.count("loadConfig end CameraStart @"), 1u);
    const std::vector<std::string> cmds = run.commands().commandTexts();
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string &c) { return c.rfind("ifconfig", 0) == 0; }),
              1);
    for (const char *absent : {"production server start", "@new thread startup gpuThread", "@new thread startup checkThread",
                               "@new thread startup pictureMakeThread", "parasSet"})
        EXPECT_EQ(out.find(absent), std::string::npos) << absent;
    EXPECT_FALSE(run.consoleHas("production server start...")) << testing::PrintToString(run.consoleLines());
    EXPECT_EQ(hisiCalls(run, "HI_MPI_VI_CreatePipe"), 0u);
    EXPECT_TRUE(run.running());
}

// Without the GPIO node the camera runs on without external trigger; without the GPU kernel file it is
// never ready, while the services that need no GPU run (the web backend answers, the shared block is
// published). A trigger edge in timer mode fires nothing.
TEST(Tk820Start, MissingGpioNodeOrKernelFile) {
    {
        SCOPED_TRACE("GPIO node missing");
        ProgramRun run(cameraRows({"trigger.PhotoMode=2"}));
        ASSERT_EQ(run.built().status, 0) << run.built().out;
        zeltest::writeFile(run / "sim/devices.json",
                           R"({"i2c": {"clockHz": 0, "journalReads": false},)"
                           // The second open: the first is the sensor-FPGA line's reset.
                           R"( "fail": ["/dev/gpio-tk820 absent after 1 count 1"]})");
        ASSERT_TRUE(run.startStandIns());
        ASSERT_TRUE(run.start({}, kScale));
        ASSERT_TRUE(run.waitForOutput("parasSet. Camera startup")) << run.output();
        EXPECT_NE(run.output().find("open pwmkey error!"), std::string::npos);
        EXPECT_EQ(run.control("devices", "gpio edge trigger"), "ok");
        zeltest::waitFor([] { return false; }, 2s);
        EXPECT_EQ(run.count("external trigger!!!"), 0u);
        EXPECT_TRUE(run.running());
    }
    {
        SCOPED_TRACE("kernel file missing");
        ProgramRun run(cameraRows({"trigger.PhotoMode=1"}));
        ASSERT_EQ(run.built().status, 0) << run.built().out;
        std::filesystem::remove(run / "opt/zel/gpuTk820/HelloWorld_16bit_multi_V1.cl");
        run.webPort = tk820run::freeLoopbackPort();
        ASSERT_NE(run.webPort, 0);
        ASSERT_TRUE(run.startStandIns(false, true));
        ASSERT_TRUE(run.start({}, kScale));
        ASSERT_TRUE(run.waitForOutput("@new thread startup imageTransmitThread")) << run.output();
        ASSERT_TRUE(run.waitForOutput("@new thread startup checkThread")) << run.output();
        EXPECT_EQ(run.control("devices", "gpio edge trigger"), "ok");
        // Ten seconds of the program's clock: long past the ready of a camera that has its kernel.
        zeltest::waitFor([] { return false; }, 10s);
        const std::string out = run.output();
        EXPECT_EQ(out.find("parasSet. Camera startup"), std::string::npos);
        EXPECT_EQ(out.find("external trigger!!!"), std::string::npos);
        EXPECT_TRUE(run.consoleHas("production server start..."))
            << testing::PrintToString(run.consoleLines());
        // The web backend answers and the shared block is published.
        const zeltest::ToolResult sn =
            tk820run::webClient({"request", "--port", std::to_string(run.webPort), "--wait", "10", R"({"cmd":"getSnVersion"})"});
        EXPECT_EQ(sn.status, 0) << sn.out;
        EXPECT_NE(sn.out.find("TK820SIM0001"), std::string::npos) << sn.out;
        const zeltest::ToolResult block = tk820run::webClient(
            {"block", "--program", "TK820", "--sem-key", std::to_string(run.semKey_), run.root()});
        EXPECT_EQ(block.status, 0) << block.out;
        EXPECT_TRUE(run.running());
    }
}

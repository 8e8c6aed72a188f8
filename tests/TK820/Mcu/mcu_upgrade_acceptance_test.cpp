// A whole firmware upgrade of both images through TK820's own links against the simulated coprocessor
// and DLS: the links start in a child process as main starts them, hand themselves to the upgrade
// run (startOta, with this program's upgrade settings), which ends in its endless report loop, where
// the test stops it. Also the aircraft-type branch of the DLS send port, in a child of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Mcu/mcu_function.h"
#include "Mcu/mcu_manager.h"
#include "camera_root.h"
#include "mcu_sim.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "upgrade/mcu_upgrade.h"

namespace {

class Child {
public:
    ~Child() { stop(); }
    template <typename Body>
    void start(const std::string &outPath, Body body) {
        fflush(stdout);
        pid_ = fork();
        if (pid_ != 0) return;
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(3);
        body();
        _exit(6);
    }
    // The child never ends on its own; true when it was still running.
    bool stop() {
        if (pid_ <= 0) return false;
        const bool running = waitpid(pid_, nullptr, WNOHANG) == 0;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return running;
    }

private:
    pid_t pid_ = -1;
};

std::string image(const std::string &path, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) ^ (i >> 9));
    zeltest::writeFile(path, s);
    return s;
}

TEST(Tk820McuUpgrade, BothImagesThroughTheLinks) {
    zeltest::ScopedRoot root;
    zeltest::ScaledSettings settings(tk820Settings, 16);
    const UpgradeDef &u = *tk820Settings.upgrade;
    root.makeDirs("/opt/zel/config");
    root.makeDirs(u.imageDir);
    zeltest::sqliteOutput(zeltest::infoDb(root.path()),
                          "create table info (item TEXT, value TEXT);"
                          "insert into info values ('SoftwareVersion','V1.0.0');",
                          {"-noheader"});
    const std::string dls = image(root.path() + u.imageDir + u.dlsImage, 20000);
    const std::string co = image(root.path() + u.imageDir + u.coImage, 1025);
    zeltest::writeFile(root.path() + u.fileInfoPath, "[Version]\r\nversion=V1.2.3;\r\n[Dls]\r\ndls=1;\r\n[Co]\r\nco=1;\r\n");
    zeltest::McuSim sim(root.path());
    ASSERT_TRUE(sim.start());
    const std::string out = root.path() + "/upgrade.out";
    Child child;
    child.start(out, [] {
        zeltest::registerSettingsDbs(tk820Settings);
        if (memp_init() != 0) _exit(4);
        startMcuCommServer();
        static updateConfig record{};
        fillMcuUpgradeConfig(&record);
        if (registerUpgredeInfo(&record) != 0) _exit(5);
        std::string ver = "V1.2";
        startOta(ver.data());
    });
    const char *success = "loop here, wait reboot, upgrade success";
    ASSERT_TRUE(zeltest::waitFor(
        [&] {
            const std::string text = zeltest::fileExists(out) ? zeltest::readFile(out) : "";
            const size_t first = text.find(success);
            return first != std::string::npos && text.find(success, first + 1) != std::string::npos;
        },
        std::chrono::seconds(90)))
        << (zeltest::fileExists(out) ? zeltest::readFile(out) : "");
    EXPECT_TRUE(child.stop()) << "the run left its report loop";
    EXPECT_EQ(zeltest::readFile(sim.imagePath("dls")), dls);
    EXPECT_EQ(zeltest::readFile(sim.imagePath("co")), co);
    EXPECT_EQ(sim.events("upgrade-done").size(), 2u);
    EXPECT_TRUE(sim.events("upgrade-fail").empty());
    for (const char *device : {"co", "dls"}) {
        SCOPED_TRACE(device);
        const auto leds = sim.events("led", device);
        ASSERT_GE(leds.size(), 2u);
        bool upgrading = false;
        for (const auto &e : leds) upgrading = upgrading || e["state"] == "2048";
        EXPECT_TRUE(upgrading);
        EXPECT_EQ(leds.back()["state"], "8192");
    }
    EXPECT_TRUE(sim.stop());
}

TEST(Tk820McuUpgrade, AircraftThatCarriesTheDlsGetsNothingOnTheDlsPort) {
    zeltest::ScopedRoot root;
    zeltest::ScaledSettings settings(tk820Settings, 16);
    root.makeDirs("/sim");
    zeltest::writeFile(root.path() + "/sim/psdk.json", R"({"baseInfoBeforeInit": true, "aircraftType": 103})");
    zeltest::McuSim sim(root.path());
    ASSERT_TRUE(sim.start());
    Child child;
    child.start(root.path() + "/links.out", [] {
        if (memp_init() != 0) _exit(4);
        startMcuCommServer();
        for (;;) pause();
    });
    // The coprocessor hears its heartbeats and subscription; the DLS port stays quiet.
    ASSERT_TRUE(zeltest::waitFor([&] {
        for (const auto &e : sim.events("frame", "co"))
            if (e["cmd"] == "231") return true;
        return false;
    }));
    ASSERT_TRUE(zeltest::waitFor([&] { return sim.events("frame", "co").size() >= 4; }));
    EXPECT_TRUE(sim.events("frame", "dls").empty());
    EXPECT_TRUE(child.stop());
    EXPECT_TRUE(sim.stop());
}

}  // namespace

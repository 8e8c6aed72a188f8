// A whole firmware upgrade against the simulated microcontrollers on pseudo-terminals: the program's
// upgrade run goes on in a child process, behind a small camera side of the two links (frame reader,
// the answers to commands 192, 193 and the heartbeat), and ends in its endless report loop, where the
// test stops it. The images the simulation kept, its journal, the program's printed lines and the
// product database (read with the sqlite3 tool) show the outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_link_write.h"
#include "api_protocol/api_protocol.h"
#include "camera_root.h"
#include "common_drivers/uart.h"
#include "database/sqlite_db.h"
#include "mcu_sim.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "upgrade/mcu_upgrade.h"
#include "upgrade/upgrade_codec.h"
#include "util/zel_path.h"

using zeltest::McuSim;
using zeltest::ScopedRoot;

namespace {

// "-noheader" makes a single selected value come back as just "value\n", which the version checks
// compare against.
std::string sqliteTool(const std::string &db, const std::string &sql) {
    return zeltest::sqliteOutput(db, sql, {"-noheader"});
}

// ---- the camera's side of the two links, as the programs' microcontroller links provide it ----

struct Link {
    // Pseudo-terminal descriptor of this link, or -1 before openLink succeeds.
    int fd = -1;
    ApiProtocolHandleinfo *channel = nullptr;
    // Last one-byte answer to the open command; -1 means no answer has arrived yet.
    std::atomic<int> openAnswer{-1};
    // Set to 1 by the first one-byte heartbeat reply, and never cleared after that.
    std::atomic<int> alive{0};
};
Link links[2];  // 0 coprocessor, 1 DLS
std::atomic<bool> readersStop{false};

// Any channel other than the coprocessor's is treated as the DLS link (index 1).
int portOf(ApiProtocolHandleinfo *ch) { return ch == links[UPGRADE_PORT_CO].channel ? 0 : 1; }

int sendCo(uint8_t *frame, uint16_t len) { return static_cast<int>(apiLinkWrite(links[0].fd, frame, len)); }
int sendDls(uint8_t *frame, uint16_t len) { return static_cast<int>(apiLinkWrite(links[1].fd, frame, len)); }

// Only one-byte answers are stored; upgradeStatus hands the stored value back to the run.
void onOpenAnswer(ApiProtocolHandleinfo *ch, uint8_t, uint8_t *buf, uint16_t len) {
    if (len == 1) links[portOf(ch)].openAnswer = buf[0];
}
// Answers to the transmit command go straight into the upgrade pipe, where the run reads its frame
// replies.
void onTransmit(ApiProtocolHandleinfo *, uint8_t, uint8_t *buf, uint16_t len) { sendMcuUpgradeMsgToPipe(buf, len); }
void onHeartbeat(ApiProtocolHandleinfo *ch, uint8_t, uint8_t *, uint16_t len) {
    if (len == 1) links[portOf(ch)].alive = 1;
}

// Clearing openAnswer before each open keeps an answer to an earlier open from being read as the
// reply to this one. Ports outside 0..1 are ignored but still report 0.
int upgradeSend(int port, uint8_t cmd, void *buf, uint16_t len) {
    if (port < 0 || port > 1) return 0;
    if (cmd == UPGRADE_CMD_OPEN) links[port].openAnswer = -1;
    sendMcuProtocolCameraFrame(links[port].channel, cmd, buf, len);
    return 0;
}
// Only status 0 is answered: the stored open answer, or -1 while it is pending or for any other
// query.
int upgradeStatus(int port, uint8_t which) {
    return port >= 0 && port <= 1 && which == 0 ? links[port].openAnswer.load() : -1;
}
// Until a heartbeat reply has arrived, every poll sends another heartbeat frame with command 0 and
// reports 0. After the reply it reports 1 without sending.
int linkAlive(int port) {
    if (links[port].alive == 0) {
        uint8_t beat[5] = {1, 0, 0, 0, 0};
        sendApiProtocolCameraFrame(links[port].channel, 0, beat, sizeof beat);
    }
    return links[port].alive;
}
int dlsAlive() { return linkAlive(1); }
int coAlive() { return linkAlive(0); }
int ledNoop(uint16_t, int) { return 0; }

// Runs only in the child. It opens the serial port at 460800 baud, registers a channel with the
// given send function, installs the three answer handlers and starts a reader thread. It returns
// false if the port, channel or handler table cannot be had.
bool openLink(int port, const char *boardPort, ApiProtocolSendFunc send) {
    Link &l = links[port];
    l.fd = UART_Init(zelPath(boardPort).c_str(), UART_InitTypeDef{460800, 8, 1, 0, 0});
    if (l.fd < 0) return false;
    // Static storage keeps each port's registration alive after this call returns.
    static ApiProtocolRegistHandleinfo reg[2];
    reg[port] = ApiProtocolRegistHandleinfo{};
    reg[port].ApiProtocolSendPort = send;
    reg[port].cmdProtocolMax = 1024;
    reg[port].streamRecvMax = 1024;
    // deviceType 4 for program names starting with 'T', and 14 for every other program.
    reg[port].deviceType = zelSettings().programName[0] == 'T' ? 4 : 14;
    l.channel = openApiChannel(&reg[port]);
    apisFunctionInfo *table = allocApisFunctionInfo();
    if (l.channel == nullptr || table == nullptr) return false;
    table->protocolMcuUpgrade[0] = onOpenAnswer;  // 0xC0
    table->protocolMcuUpgrade[1] = onTransmit;    // 0xC1
    table->protocolGetMcuInfo[0] = onHeartbeat;   // 0xD0
    l.channel->apisPort = table;
    std::thread([port] {
        uint8_t buf[1024];
        while (!readersStop) {
            struct pollfd p = {links[port].fd, POLLIN, 0};
            // The 50 ms poll timeout lets the loop notice readersStop. Timeouts and errors simply
            // poll again.
            if (poll(&p, 1, 50) != 1) continue;
            uint16_t n = UART_Receive(links[port].fd, buf, sizeof buf);
            // Received bytes go to the protocol parser, which calls the handlers installed above
            // from this thread.
            if (n > 0) processProtocolStream(links[port].channel, buf, n);
        }
    }).detach();
    return true;
}

// ---- one camera ----

struct Program {
    const ZelProgramSettings *settings;
    const char *dlsPort;
    const char *coPort;
    // Written into the simulation's settings as versionMajorFirst for both devices.
    bool majorFirst;
    // The success and error lines are what the run prints from its report loop; awaitReports looks
    // for them.
    const char *successLine;
    const char *errorLine;
};
const Program kVex{&vex2207Settings, "/dev/ttyS0", "/dev/ttyAMA3", false, "Upgrade success, please reboot...",
                   "upgrade error, please reboot..."};
const Program kTk{&tk820Settings, "/dev/ttyAMA2", "/dev/ttyAMA3", true, "loop here, wait reboot, upgrade success",
                  "loop here, wait reboot, upgrade error"};

class UpgradeBench {
public:
    explicit UpgradeBench(const Program &p)
        : program(p), settings_(*p.settings) {
        // Only the frame pool is needed, and only a few of its blocks.
        std::span<MempPoolDef> pools = settings_.editPools();
        // Example: if framePool is index 1, pool 1 gets 16 blocks and every other pool gets 0.
        for (size_t t = 0; t < pools.size(); ++t)
            pools[t].count = static_cast<int>(t) == p.settings->apiProtocol->framePool ? 16 : 0;
        // A 20 ms "second" keeps the run's timed waits short.
        settings_.edit(&ZelProgramSettings::upgrade).secondMs = 20;
        root.makeDirs("/opt/zel/config");
        root.makeDirs(p.settings->upgrade->imageDir);
        // The product database starts at V1.0.0, so a changed value shows that the run recorded a
        // version.
        sqliteTool(infoDb(), "create table info (item TEXT, value TEXT);"
                             "insert into info values ('SoftwareVersion','V1.0.0');");
        char json[512];
        snprintf(json, sizeof json,
                 R"({"devices":[{"name":"co","port":"%s","deviceType":11,"versionMajorFirst":%s},)"
                 R"({"name":"dls","port":"%s","deviceType":12,"versionMajorFirst":%s}]})",
                 p.coPort, p.majorFirst ? "true" : "false", p.dlsPort, p.majorFirst ? "true" : "false");
        sim.writeSettings(json);
    }
    ~UpgradeBench() {
        stopChild();
        sim.stop();
    }

    std::string host(const std::string &boardPath) const { return root.path() + boardPath; }
    std::string infoDb() const { return zeltest::infoDb(root.path()); }
    std::string output() const { return zeltest::fileExists(outPath()) ? zeltest::readFile(outPath()) : ""; }
    std::string outPath() const { return root.path() + "/upgrade.out"; }

    // Writes a repeatable byte pattern into the image folder and returns it for comparison.
    // Without the i >> 9 term the bytes would repeat every 256 positions.
    std::string image(const std::string &name, size_t n) const {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) ^ (i >> 9));
        zeltest::writeFile(host(program.settings->upgrade->imageDir) + name, s);
        return s;
    }

    // Starts the program's upgrade run in a child process with its output in outPath().
    void startChild(const char *expected) {
        // Flushing first keeps buffered output from being written by both parent and child after
        // the fork.
        fflush(stdout);
        child_ = fork();
        // The parent returns with child_ set; everything below runs only in the child.
        if (child_ != 0) return;
        int out = open(outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The exit codes 3 to 6 tell which step failed. _exit leaves the child without running the
        // parent's exit handlers.
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(3);
        zeltest::registerSettingsDbs(*program.settings);
        if (memp_init() != 0 || !openLink(UPGRADE_PORT_CO, program.coPort, sendCo) ||
            !openLink(UPGRADE_PORT_DLS, program.dlsPort, sendDls))
            _exit(4);
        // Static so the record outlives this block for the rest of the child's run.
        static updateConfig record{};
        record.setDeviceLed = ledNoop;
        record.upgradeSendMsg = upgradeSend;
        record.checkUpgradeStatus = upgradeStatus;
        record.getDlsConnectStatus = dlsAlive;
        record.getCoConnectStatus = coAlive;
        if (registerUpgredeInfo(&record) != 0) _exit(5);
        // The start functions take a writable buffer, so the expected version is copied first.
        std::string ver = expected;
        if (program.settings == &tk820Settings)
            startOta(ver.data());
        else
            startUpgrade(ver.data());
        // Reached only if the run returns instead of staying in its report loop.
        _exit(6);
    }

    // Waits until the run has reported its outcome twice from its endless loop.
    bool awaitReports(const char *line) const {
        return zeltest::waitFor(
            [&] {
                const std::string out = output();
                const size_t first = out.find(line);
                // A second occurrence shows the loop has come round again, not just printed its
                // outcome once.
                return first != std::string::npos && out.find(line, first + 1) != std::string::npos;
            },
            std::chrono::seconds(60));
    }

    // The child never ends on its own: it loops until the device reboots.
    bool stopChild() {
        if (child_ <= 0) return false;
        // WNOHANG returns 0 for a child that is still alive, so this records whether the run was
        // still looping.
        const bool running = waitpid(child_, nullptr, WNOHANG) == 0;
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        // Reset so the destructor's call does nothing after an explicit stop.
        child_ = -1;
        return running;
    }

    const Program &program;
    ScopedRoot root;
    // Declared after root because it is built from root.path(); member order fixes that sequence.
    McuSim sim{root.path()};

private:
    zeltest::SettingsCopy settings_;
    pid_t child_ = -1;
};

}  // namespace

TEST(McuUpgradeAcceptance, BothImagesReachTheSimulatedMicrocontrollers) {
    for (const Program *p : {&kVex, &kTk}) {
        SCOPED_TRACE(p->settings->programName);
        UpgradeBench bench(*p);
        const std::string dls = bench.image(p->settings->upgrade->dlsImage, 20000);
        const std::string co = bench.image(p->settings->upgrade->coImage, 1025);
        zeltest::writeFile(bench.host(p->settings->upgrade->fileInfoPath),
                           "[Version]\r\nversion=V1.2.3;\r\n[Dls]\r\ndls=1;\r\n[Co]\r\nco=1;\r\n");
        ASSERT_TRUE(bench.sim.start());
        // "V1.2" is only the start of the file's V1.2.3; the run accepts it.
        bench.startChild("V1.2");
        ASSERT_TRUE(bench.awaitReports(p->successLine)) << bench.output();
        // True only if the child was still alive, so its report loop was still running.
        EXPECT_TRUE(bench.stopChild()) << "the run left its report loop";

        EXPECT_EQ(zeltest::readFile(bench.sim.imagePath("dls")), dls);
        EXPECT_EQ(zeltest::readFile(bench.sim.imagePath("co")), co);
        const auto done = bench.sim.events("upgrade-done");
        ASSERT_EQ(done.size(), 2u);
        // The DLS first, then the coprocessor; each learnt the new version from the open command.
        EXPECT_EQ(done[0]["device"], "dls");
        EXPECT_EQ(done[1]["device"], "co");
        EXPECT_EQ(done[0]["version"], "1.2.3");
        EXPECT_EQ(done[1]["version"], "1.2.3");
        const auto zero = bench.sim.events("upgrade-zero", "dls");
        ASSERT_EQ(zero.size(), 1u);
        // The simulation records a frame total of 40 and a 31-character name padded with 'N' from
        // the DLS zero frame.
        EXPECT_EQ(zero[0]["total"], "40");
        EXPECT_EQ(zero[0]["name"], "stm32" + std::string(26, 'N'));
        EXPECT_TRUE(bench.sim.events("upgrade-fail").empty());
        EXPECT_TRUE(bench.sim.events("upgrade-unexpected").empty()) << "frames sent twice or out of turn";
        EXPECT_EQ(sqliteTool(bench.infoDb(), "select value from info where item='SoftwareVersion';"), "V1.2.3\n");
        if (p->settings == &tk820Settings) {
            // TK820 shows its state on both microcontrollers itself.
            const auto leds = bench.sim.events("led", "dls");
            ASSERT_GE(leds.size(), 2u);
            // The first LED state recorded is 2048 and the last is 8192.
            EXPECT_EQ(leds.front()["state"], "2048");
            EXPECT_EQ(leds.back()["state"], "8192");
        }
    }
}

TEST(McuUpgradeAcceptance, MicrocontrollerRefusingAFrameFailsTheRun) {
    UpgradeBench bench(kVex);
    bench.image("dis.bin", 3000);
    bench.image("co.bin", 100);
    zeltest::writeFile(bench.host("/mnt/cf_card/update/update/FileInfo.ini"),
                       "[Version]\nversion=V1.2.3;\n[Dls]\ndls=1;\n[Co]\nco=1;\n");
    ASSERT_TRUE(bench.sim.start());
    // The simulation is told to refuse a DLS frame. The checks below show it as reason 5 at frame
    // 3.
    ASSERT_EQ(bench.sim.control("fail dls 3 5"), "ok");
    bench.startChild("V1.2.3");
    ASSERT_TRUE(bench.awaitReports(kVex.errorLine)) << bench.output();
    EXPECT_TRUE(bench.stopChild());
    const std::string out = bench.output();
    // The run prints 17 as the length of the failure reply after the 12-byte header.
    EXPECT_NE(out.find("dataFlen 17"), std::string::npos) << out;
    EXPECT_NE(out.find("sendSocFileByYmodem: UPGRADE_FRAME_FAIL reason:5 3 "), std::string::npos) << out;
    const auto fails = bench.sim.events("upgrade-fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0]["reason"], "5");
    // The DLS failure ends the run before the coprocessor is opened.
    EXPECT_TRUE(bench.sim.events("upgrade-open", "co").empty());
    EXPECT_TRUE(bench.sim.events("upgrade-done").empty());
    // The run wrote the placeholder Vx.x.x and never replaced it.
    EXPECT_EQ(sqliteTool(bench.infoDb(), "select value from info where item='SoftwareVersion';"), "Vx.x.x\n");
}

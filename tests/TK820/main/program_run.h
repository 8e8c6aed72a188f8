// The TK820 program run as a process on a simulated camera: a camera root of its own, the stand-ins
// it talks to (the command server, and the simulated coprocessor and DLS when asked), and the program
// itself, started with its arguments and ended by pid: it has no shutdown path. The board's devices
// and media platform live inside the program and are steered through their sockets under the root.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
#include "mcu_sim.h"
#include "program_process.h"
#include "stand_in_process.h"
#include "test_support.h"

namespace tk820run {

using namespace std::chrono_literals;

inline std::string programPath() { return ZEL_TK820_PROGRAM; }

// kill(), running(), output(), waitForOutput() (120 s unless told), count() and threadNames() as
// ProgramProcess has them.
class ProgramRun : public zeltest::ProgramProcess {
public:
    // Lays out the camera with the settings rows of sets ("TABLE.ITEM=VALUE").
    explicit ProgramRun(const std::vector<std::string> &sets = {})
        : ProgramProcess(120s), commands_(dir_.path()), mcus_(dir_.path()) {
        built_ = zeltest::buildCameraRoot(dir_.path(), "TK820", sets);
        // The camera's commands name board paths ("/mnt/udisk/"); they lie under the root here.
        commands_.writeSettings(R"({"boardPaths": true})");
        zeltest::writeFile(dir_ / "sim/devices.json", R"({"i2c": {"clockHz": 0, "journalReads": false}})");
    }

    ~ProgramRun() {
        kill();
        mcus_.stop();
        commands_.stop();
        // The killed program leaves its semaphore set and status block behind.
        const int sem = semget(semKey_, 0, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
        const key_t block = ftok((dir_.path() + "/").c_str(), 99);
        const int shm = block == -1 ? -1 : shmget(block, 0, 0);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    }

    // Where the web backend listens on loopback: 0, any free port.
    int webPort = 0;
    static int &nextRun() {
        static int n = 0;
        return n;
    }
    // The run's own semaphore set, so that runs side by side never share one.
    const key_t semKey_ = static_cast<key_t>(0x5C000000 | (getpid() & 0xFFFF) << 8 | nextRun()++ % 256);

    const std::string &root() const { return dir_.path(); }
    std::string operator/(const std::string &rel) const { return dir_ / rel; }
    const zeltest::ToolResult &built() const { return built_; }
    zeltest::CommandServer &commands() { return commands_; }
    zeltest::McuSim &mcus() { return mcus_; }

    // The command server and, with mcus, the simulated coprocessor and DLS on their serial ports; with
    // console, the simulated microcontrollers also play the serial console "/dev/ttyAMA0" (alone
    // without mcus), which takes the program's console lines. Console writes the stand-in's settings.
    bool startStandIns(bool mcus = false, bool console = false) {
        if (console)
            mcus_.writeSettings(mcus ? R"({"console": "/dev/ttyAMA0"})"
                                     : R"({"devices": [], "console": "/dev/ttyAMA0"})");
        if ((mcus || console) && !mcus_.start()) return false;
        return commands_.start();
    }

    // The lines the program wrote to its serial console so far, without their line ends.
    std::vector<std::string> consoleLines() const {
        std::vector<std::string> lines;
        for (const zeltest::JournalEntry &e : mcus_.events("console")) lines.push_back(e["line"]);
        return lines;
    }
    bool consoleHas(const std::string &line) const {
        const std::vector<std::string> lines = consoleLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Starts the program with its arguments on the programs' clock at scale, its production server
    // on a free loopback port; its standard output and error go to "program.log" in the root.
    bool start(const std::vector<std::string> &args = {}, double timeScale = 1.0) {
        std::vector<std::string> argv = {programPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return ProgramProcess::start(argv,
                                     {{"ZEL_ROOT", dir_.path()},
                                      {"ZEL_TIME_SCALE", std::to_string(timeScale)},
                                      {"ZEL_LISTEN_ADDRESS", "127.0.0.1"},
                                      {"ZEL_PRODUCTION_PORT", "0"},
                                      {"ZEL_WEB_PORT", std::to_string(webPort)},
                                      {"ZEL_SEM_KEY", std::to_string(semKey_)},
                                      // The GPU runtime's OpenCL device: pocl on the host's processor.
                                      {"ZEL_GPU_DEVICE", "CPU"}},
                                     dir_ / "program.log");
    }

    // The port the production server (or, with "media", the factory media server) listens on, once
    // it does: the program prints it when its setting is 0; 0 when it has not by the deadline.
    int boundPort(const std::string &server = "product", std::chrono::milliseconds deadline = 60s) const {
        const std::string key = server + " port bound:";
        if (!waitForOutput(key, deadline)) return 0;
        const std::string out = output();
        return std::atoi(out.c_str() + out.find(key) + key.size());
    }

    // One command line to a stand-in inside the program ("hisi", "devices"): its answer.
    std::string control(const std::string &standIn, const std::string &line) const {
        return zeltest::sendControl(dir_ / ("sim/" + standIn + ".sock"), line);
    }

private:
    zeltest::TempDir dir_;
    zeltest::ToolResult built_;
    zeltest::CommandServer commands_;
    zeltest::McuSim mcus_;
};

// A loopback port free at the time of the call.
inline int freeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// The web server's side of the camera (tools/web_client/): its result.
inline zeltest::ToolResult webClient(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/python3", zeltest::sourceDir() + "/tools/web_client/web_client.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return zeltest::runTool(argv, true);
}

// The programs' clock of the start-up tests: the 1 s, 2 s and 5 s waits of the start-up and the
// supervision pass four times as fast.
constexpr double kScale = 4.0;

// Rows of a loopback camera whose media server takes any free port, so that runs go side by side.
inline std::vector<std::string> cameraRows(std::vector<std::string> more = {}) {
    more.push_back("info.ApiMediaPort=0");
    return more;
}

// The media stand-in's calls of one operation so far.
inline size_t hisiCalls(const ProgramRun &run, const std::string &op) {
    const std::string journal = zeltest::readFile(run / "sim/journal/hisi.jsonl");
    const std::string key = "\"op\":\"" + op + "\"";
    size_t n = 0;
    for (size_t at = journal.find(key); at != std::string::npos; at = journal.find(key, at + 1)) ++n;
    return n;
}

}  // namespace tk820run

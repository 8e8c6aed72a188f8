// The VEX2207 program run as a process on a simulated camera: a camera root of its own, the stand-ins
// it talks to (the command server, the LED service and, when asked, the simulated DLS behind the
// drone), and the program itself, started with its arguments and ended by pid: it has no shutdown
// path. The device board, the media interface and the simulated aircraft live inside the program;
// their settings files keep the run light (no I2C bus time, an FPV camera at 2 frames a second).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
#include "mcu_sim.h"
#include "stand_in_process.h"
#include "test_support.h"

namespace vexrun {

using namespace std::chrono_literals;

inline std::string programPath() {
    return zeltest::binaryDir() + "/VEX2207/VEX2207";
}

class ProgramRun {
public:
    // Lays out the camera with the settings rows of sets ("TABLE.ITEM=VALUE").
    explicit ProgramRun(const std::vector<std::string> &sets = {})
        : commands_(dir_.path()),
          leds_(dir_.path(), "led_service", zeltest::sourceDir() + "/tools/led_service/led_service.py"),
          dls_(dir_.path()) {
        built_ = zeltest::buildCameraRoot(dir_.path(), "VEX2207", sets);
        zeltest::writeFile(dir_ / "sim/devices.json", R"({"i2c": {"clockHz": 0, "journalReads": false}})");
        zeltest::writeFile(dir_ / "sim/rockit.json", R"({"fpv.fps": 2})");
    }

    ~ProgramRun() {
        kill();
        dls_.stop();
        leds_.stop();
        commands_.stop();
    }

    const std::string &root() const { return dir_.path(); }
    std::string operator/(const std::string &rel) const { return dir_ / rel; }
    const zeltest::ToolResult &built() const { return built_; }
    zeltest::CommandServer &commands() { return commands_; }
    zeltest::StandInProcess &leds() { return leds_; }
    zeltest::McuSim &dls() { return dls_; }

    // The command server and the LED service; with dls, the simulated DLS on "/dev/ttyS0" and behind
    // the drone's data channel, as this camera has it.
    bool startStandIns(bool dls = false) {
        if (dls) {
            dls_.writeSettings(R"({"devices": [{"name": "dls", "port": "/dev/ttyS0",)"
                               R"( "channel": "/sim/psdk/lowspeed_ext", "deviceType": 12}]})");
            if (!dls_.start()) return false;
        }
        return commands_.start() && leds_.start();
    }

    // Starts the program with its arguments on the programs' clock at scale, its production server
    // on a free loopback port; its standard output and error go to "program.log" in the root.
    bool start(const std::vector<std::string> &args = {}, double timeScale = 1.0) {
        std::vector<std::string> argv = {programPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string log = dir_ / "program.log";
        const std::string scale = std::to_string(timeScale);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            // The program goes with the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("ZEL_ROOT", dir_.path().c_str(), 1);
            setenv("ZEL_TIME_SCALE", scale.c_str(), 1);
            // The production server on loopback, on a port of its own.
            setenv("ZEL_LISTEN_ADDRESS", "127.0.0.1", 1);
            setenv("ZEL_PRODUCTION_PORT", "0", 1);
            FILE *out = freopen(log.c_str(), "w", stdout);
            if (out == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(126);
            std::vector<char *> p;
            for (std::string &a : argv) p.push_back(a.data());
            p.push_back(nullptr);
            execv(p[0], p.data());
            _exit(127);
        }
        return true;
    }

    pid_t pid() const { return pid_; }

    // SIGKILL, as a power loss would end it; the wait status, or -1 when it was not running.
    int kill() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    // True while the program has not ended; once it has, its wait status is exitStatus().
    bool running() const {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, &exitStatus_, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    int exitStatus() const { return exitStatus_; }

    std::string output() const { return zeltest::readFile(dir_ / "program.log"); }

    bool waitForOutput(const std::string &text, std::chrono::milliseconds deadline = 20s) const {
        return zeltest::waitFor([&] { return output().find(text) != std::string::npos || !running(); },
                                deadline) &&
               output().find(text) != std::string::npos;
    }

    // The names of the program's threads (at most 15 characters each).
    std::vector<std::string> threadNames() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &t :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::string n = zeltest::readFile(t.path().string() + "/comm");
            if (!n.empty() && n.back() == '\n') n.pop_back();
            names.push_back(n);
        }
        return names;
    }

    // The command texts the command server journalled, in order.
    std::vector<std::string> commandTexts() const { return commands_.commandTexts(); }

private:
    zeltest::TempDir dir_;
    zeltest::ToolResult built_;
    zeltest::CommandServer commands_;
    zeltest::StandInProcess leds_;
    zeltest::McuSim dls_;
    mutable pid_t pid_ = -1;
    mutable int exitStatus_ = -1;
};

// The LED service's words, in the order it read them.
inline std::vector<int> ledWords(const ProgramRun &run) {
    std::vector<int> words;
    for (const zeltest::JournalEntry &e : zeltest::readJournal(run / "sim/journal/led_service.jsonl"))
        if (e["event"] == "word") words.push_back(std::stoi(e["value"]));
    return words;
}

}  // namespace vexrun

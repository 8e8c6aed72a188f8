// The VEX2207 program run as a process on a simulated camera: a camera root of its own, the stand-ins
// it talks to (the command server, the LED service and, when asked, the simulated DLS behind the
// drone), and the program itself, started with its arguments and ended by pid: it has no shutdown
// path. The device board, the media interface and the simulated aircraft live inside the program;
// their settings files keep the run light (no I2C bus time, an FPV camera at 2 frames a second).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
#include "mcu_sim.h"
#include "program_process.h"
#include "stand_in_process.h"
#include "test_support.h"

namespace vexrun {

using namespace std::chrono_literals;

inline std::string programPath() {
    return zeltest::binaryDir() + "/VEX2207/VEX2207";
}

// kill() (SIGKILL, as a power loss would end it), running(), exitStatus(), pid(), output(),
// waitForOutput() (20 s unless told) and threadNames() as ProgramProcess has them.
class ProgramRun : public zeltest::ProgramProcess {
public:
    // Lays out the camera with the settings rows of sets ("TABLE.ITEM=VALUE").
    explicit ProgramRun(const std::vector<std::string> &sets = {})
        : ProgramProcess(20s),
          commands_(dir_.path()),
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
        return ProgramProcess::start(argv,
                                     {{"ZEL_ROOT", dir_.path()},
                                      {"ZEL_TIME_SCALE", std::to_string(timeScale)},
                                      // The production server on loopback, on a port of its own.
                                      {"ZEL_LISTEN_ADDRESS", "127.0.0.1"},
                                      {"ZEL_PRODUCTION_PORT", "0"}},
                                     dir_ / "program.log");
    }

    // The command texts the command server journalled, in order.
    std::vector<std::string> commandTexts() const { return commands_.commandTexts(); }

private:
    zeltest::TempDir dir_;
    zeltest::ToolResult built_;
    zeltest::CommandServer commands_;
    zeltest::StandInProcess leds_;
    zeltest::McuSim dls_;
};

// The LED service's words, in the order it read them.
inline std::vector<int> ledWords(const ProgramRun &run) {
    std::vector<int> words;
    for (const zeltest::JournalEntry &e : zeltest::readJournal(run / "sim/journal/led_service.jsonl"))
        if (e["event"] == "word") words.push_back(std::stoi(e["value"]));
    return words;
}

}  // namespace vexrun

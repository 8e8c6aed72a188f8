// The TK820 control-plane program run as a process on a simulated camera: a camera root of its own,
// the command server it waits for, the user server playing the API host (on loopback or on the API
// serial port), and the program itself, ended by pid: it has no shutdown path.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
#include "program_process.h"
#include "stand_in_process.h"
#include "test_support.h"

namespace tk820run {

using namespace std::chrono_literals;

inline std::string programPath() { return zeltest::binaryDir() + "/tests/tk820_control_plane"; }

// The API host: sim/user_server.json, sim/journal/user_server.jsonl, sim/user_server.sock.
class UserServer : public zeltest::StandInProcess {
public:
    explicit UserServer(const std::string &root)
        : StandInProcess(root, "user_server", zeltest::sourceDir() + "/tools/user_server/user_server.py") {}

    // The port a link ("cmd" or "media") listens on, 0 before it does.
    int port(const std::string &link) const {
        for (const zeltest::JournalEntry &e : journal())
            if (e["event"] == "listening" && e["link"] == link) return std::stoi(e["port"]);
        return 0;
    }
    std::vector<zeltest::JournalEntry> events(const std::string &event) const {
        std::vector<zeltest::JournalEntry> out;
        for (zeltest::JournalEntry &e : journal())
            if (e["event"] == event) out.push_back(std::move(e));
        return out;
    }
    // The camera's frames of one code.
    std::vector<zeltest::JournalEntry> frames(int cmd) const {
        std::vector<zeltest::JournalEntry> out;
        for (zeltest::JournalEntry &e : events("frame"))
            if (e["cmd"] == std::to_string(cmd)) out.push_back(std::move(e));
        return out;
    }
};

// kill(), running(), output(), waitForOutput() (20 s unless told) and threadNames() as ProgramProcess
// has them.
class ControlPlaneRun : public zeltest::ProgramProcess {
public:
    // A camera in mode (appType, apiPortType); with serial the user server sits on "/dev/ttyAMA1".
    ControlPlaneRun(int appType, int apiPortType, bool serial)
        : ProgramProcess(20s), commands_(dir_.path()), host_(dir_.path()) {
        EXPECT_TRUE(zeltest::copyBuiltCameraRoot(dir_.path(), "TK820"));
        // The camera's commands name board paths ("/mnt/udisk/"); they lie under the root here.
        commands_.writeSettings(R"({"boardPaths": true})");
        host_.writeSettings(serial ? R"({"serial": "/dev/ttyAMA1", "mediaPort": 0})"
                                   : R"({"cmdPort": 0, "mediaPort": 0})");
        appType_ = appType;
        apiPortType_ = apiPortType;
    }
    ~ControlPlaneRun() {
        kill();
        host_.stop();
        commands_.stop();
    }

    std::string operator/(const std::string &rel) const { return dir_ / rel; }
    UserServer &host() { return host_; }

    // The stand-ins, the rows of the mode and of the user server's ports, then the program on the
    // programs' clock at scale; its standard output and error go to "program.log" in the root.
    // With hostLater, the user server is left for startHost() (a serial port that appears late); the
    // port rows then stay as built.
    bool start(double timeScale = 1.0, bool hostLater = false) {
        if (!commands_.start() || (!hostLater && !host_.start())) return false;
        const int cmd = hostLater ? 23001 : host_.port("cmd");
        const int media = hostLater ? 23002 : host_.port("media");
        zeltest::sqliteOutput(zeltest::configDb(dir_.path()),
                              "UPDATE config SET value='" + std::to_string(appType_) + "' WHERE item='AppType';"
                              "UPDATE config SET value='" + std::to_string(apiPortType_) +
                                  "' WHERE item='ApiPortType';");
        zeltest::sqliteOutput(zeltest::infoDb(dir_.path()),
                              "UPDATE info SET value='" + std::to_string(cmd) + "' WHERE item='ApiCmdPort';"
                              "UPDATE info SET value='" + std::to_string(media) + "' WHERE item='ApiMediaPort';");
        return ProgramProcess::start({programPath()},
                                     {{"ZEL_ROOT", dir_.path()}, {"ZEL_TIME_SCALE", std::to_string(timeScale)}},
                                     dir_ / "program.log");
    }

    bool startHost() { return host_.start(); }

private:
    zeltest::TempDir dir_;
    zeltest::CommandServer commands_;
    UserServer host_;
    int appType_ = 0;
    int apiPortType_ = 0;
};

}  // namespace tk820run

// The TK820 control-plane program run as a process on a simulated camera: a camera root of its own,
// the command server it waits for, the user server playing the API host (on loopback or on the API
// serial port), and the program itself, ended by pid: it has no shutdown path.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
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

class ControlPlaneRun {
public:
    // A camera in mode (appType, apiPortType); with serial the user server sits on "/dev/ttyAMA1".
    ControlPlaneRun(int appType, int apiPortType, bool serial)
        : commands_(dir_.path()), host_(dir_.path()) {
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
        const std::string log = dir_ / "program.log";
        const std::string scale = std::to_string(timeScale);
        std::string path = programPath();
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("ZEL_ROOT", dir_.path().c_str(), 1);
            setenv("ZEL_TIME_SCALE", scale.c_str(), 1);
            FILE *out = freopen(log.c_str(), "w", stdout);
            if (out == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(126);
            char *argv[] = {path.data(), nullptr};
            execv(argv[0], argv);
            _exit(127);
        }
        return true;
    }

    bool startHost() { return host_.start(); }

    int kill() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    bool running() const {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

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
        for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::string n = zeltest::readFile(t.path().string() + "/comm");
            if (!n.empty() && n.back() == '\n') n.pop_back();
            names.push_back(n);
        }
        return names;
    }

private:
    zeltest::TempDir dir_;
    zeltest::CommandServer commands_;
    UserServer host_;
    int appType_ = 0;
    int apiPortType_ = 0;
    mutable pid_t pid_ = -1;
};

}  // namespace tk820run

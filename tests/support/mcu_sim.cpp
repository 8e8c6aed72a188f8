// Simulated microcontrollers as a child process of a test.
#include "mcu_sim.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "test_support.h"

extern char **environ;

namespace zeltest {

McuSim::McuSim(std::string root) : root_(std::move(root)) {}

McuSim::~McuSim() { stop(); }

void McuSim::writeSettings(const std::string &json) const { writeFile(root_ + "/sim/mcu_sim.json", json); }

bool McuSim::start(std::chrono::milliseconds deadline) {
    if (pid_ > 0) return true;
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "ZEL_ROOT=", 9) != 0) env.emplace_back(*e);
    env.push_back("ZEL_ROOT=" + root_);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string python = "/usr/bin/python3";
    std::string script = ZEL_MCU_SIM_SCRIPT;
    char *argv[] = {python.data(), script.data(), nullptr};
    if (posix_spawn(&pid_, python.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        pid_ = -1;
        return false;
    }
    return waitFor(
        [&] {
            if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return control("ping") == "ok";
        },
        deadline) && pid_ > 0;
}

bool McuSim::stop(std::chrono::milliseconds deadline) {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    waitFor([&] { return (done = waitpid(pid_, &status, WNOHANG)) != 0; }, deadline);
    bool clean = done == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return clean;
}

std::string McuSim::control(const std::string &line) const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root_ + "/sim/mcu_sim.sock";
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return "error socket path too long";
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return "error connect";
    }
    std::string msg = line + "\n";
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
        close(fd);
        return "error send";
    }
    std::string answer;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    close(fd);
    return answer;
}

std::vector<JournalEntry> McuSim::journal() const { return readJournal(journalPath()); }

std::vector<JournalEntry> McuSim::events(const std::string &event, const std::string &device) const {
    std::vector<JournalEntry> out;
    for (JournalEntry &e : journal())
        if (e["event"] == event && (device.empty() || e["device"] == device)) out.push_back(std::move(e));
    return out;
}

}  // namespace zeltest

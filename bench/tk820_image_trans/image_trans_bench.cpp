// Throughput of the image transmission to the user server on loopback: one pass sends N capture
// groups (five band files and the RGB JPEG, each of the band TIFF's size by default) through the API
// media link, and the pass ends once the last group is with the host. Prints groups a second and MB/s
// beside the one group a second that a 1 s timer captures, so it says whether transmission keeps up.
// Run by hand:
//     build/bench/tk820_image_trans/tk820_image_trans_bench [--groups N] [--size BYTES] [--keep]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Database/config.h"
#include "ExtInterlPort/api_port.h"
#include "Media/image_trans.h"
#include "database/sqlite_db.h"
#include "logger/logger.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    int groups = 10;
    long size = 6297600;  // a band TIFF fills its pool block
    bool keep = false;
};

int usage(const char *why) {
    if (why != nullptr) fprintf(stderr, "tk820_image_trans_bench: %s (see --help)\n", why);
    else
        fputs("usage: tk820_image_trans_bench [--groups N] [--size BYTES] [--keep]\n"
              "  --groups N    groups sent in the pass (1-200, default 10)\n"
              "  --size BYTES  size of every file (101-6297600, default 6297600)\n"
              "  --keep        keep the camera root (its path is printed)\n",
              stdout);
    return why != nullptr ? 2 : 0;
}

bool parse(int argc, char **argv, Options &o, int &exitCode) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            exitCode = usage(nullptr);
            return false;
        }
        if (a == "--keep") {
            o.keep = true;
            continue;
        }
        if ((a == "--groups" || a == "--size") && i + 1 < argc) {
            char *end = nullptr;
            const long v = strtol(argv[++i], &end, 10);
            const bool groups = a == "--groups";
            if (*end != '\0' || v < (groups ? 1 : 101) || v > (groups ? 200 : 6297600)) {
                exitCode = usage((a + " out of range: " + argv[i]).c_str());
                return false;
            }
            if (groups) o.groups = static_cast<int>(v);
            else o.size = v;
            continue;
        }
        exitCode = usage(("unknown or incomplete option " + a).c_str());
        return false;
    }
    return true;
}

int run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int listeningPort(const std::string &journal, const std::string &link) {
    std::ifstream in(journal);
    std::string line;
    const std::regex re("\"event\": *\"listening\".*\"link\": *\"" + link + "\".*\"port\": *([0-9]+)");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, re)) return std::stoi(m[1]);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int code = 0;
    if (!parse(argc, argv, o, code)) return code;
    char pattern[] = "/tmp/image_trans_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        fprintf(stderr, "tk820_image_trans_bench: cannot make a camera root: %s\n", strerror(errno));
        return 1;
    }
    const std::string root = pattern;
    const std::string src = ZEL_BENCH_SOURCE_DIR;
    // One group more than is sent: the pass holds the newest back.
    if (run({"/usr/bin/python3", src + "/tools/camera_root/camera_root.py", root, "TK820", "--set", "config.AppType=0",
             "--set", "config.ApiPortType=1", "--set", "config.TransSetNum=0", "--set", "config.TransSetImageNum=1",
             "--set", "config.TransRefNum=0", "--set", "config.TransRefImageNum=1", "--captures",
             "set:0:1-" + std::to_string(o.groups + 1) + ":" + std::to_string(o.size)}) != 0) {
        fprintf(stderr, "tk820_image_trans_bench: the camera-root builder failed\n");
        return 1;
    }
    fs::create_directories(root + "/sim");
    std::ofstream(root + "/sim/user_server.json") << R"({"cmdPort": 0, "mediaPort": 0})";
    setenv("ZEL_ROOT", root.c_str(), 1);
    pid_t host;
    std::string py = "/usr/bin/python3", script = src + "/tools/user_server/user_server.py";
    char *hostArgv[] = {py.data(), script.data(), nullptr};
    if (posix_spawn(&host, py.c_str(), nullptr, nullptr, hostArgv, environ) != 0) {
        fprintf(stderr, "tk820_image_trans_bench: cannot start the user server\n");
        return 1;
    }
    const std::string journal = root + "/sim/journal/user_server.jsonl";
    int cmdPort = 0, mediaPort = 0;
    for (int i = 0; i < 500 && (cmdPort == 0 || mediaPort == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cmdPort = listeningPort(journal, "cmd");
        mediaPort = listeningPort(journal, "media");
    }
    if (cmdPort == 0 || mediaPort == 0) {
        fprintf(stderr, "tk820_image_trans_bench: the user server does not listen\n");
        kill(host, SIGTERM);
        return 1;
    }
    run({"/usr/bin/sqlite3", root + "/opt/zel/config/product_info.db",
         "UPDATE info SET value='" + std::to_string(cmdPort) + "' WHERE item='ApiCmdPort';UPDATE info SET value='" +
             std::to_string(mediaPort) + "' WHERE item='ApiMediaPort';"});

    // The camera's own chatter goes to a log in the root; the results to the terminal.
    const int terminal = dup(STDOUT_FILENO);
    const int log = open((root + "/camera.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, STDOUT_FILENO);
    // The transmission's pools as the camera has them; the others are not used here.
    ZelProgramSettings settings = tk820Settings;
    MempDef memp = *settings.memp;
    std::vector<MempPoolDef> pools(memp.pools, memp.pools + memp.poolCount);
    for (int t = 0; t < memp.poolCount; ++t)
        if (t != tk820::MEMP_1K && t != tk820::MEMP_1M && t != tk820::MEMP_API_IMAGE_POOL &&
            t != tk820::MEMP_API_RGB_POLL)
            pools[t].count = 0;
    memp.pools = pools.data();
    settings.memp = &memp;
    zelUseSettings(&settings);
    sqlite3lockInit();
    logLockInit();
    memp_init();
    loadConfig();
    startApiServer();
    for (int i = 0; i < 1000 && apiMediaSocketTcpFd < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cfgSet(config.linkPicTrans, static_cast<uint8_t>(1));
    const auto t0 = Clock::now();
    imageTransmitPass();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const int sent = static_cast<int>(transmitTag[1]) - 1;
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);

    FILE *out = fdopen(terminal, "w");
    const double mb = static_cast<double>(sent) * 6 * static_cast<double>(o.size) / 1e6;
    fprintf(out, "image transmission to the user server on loopback: %d groups of 6 files of %ld bytes\n", sent,
            o.size);
    fprintf(out, "  %.2f s: %.2f groups/s, %.1f MB/s\n", s, sent / s, mb / s);
    fprintf(out, "  a 1 s timer captures 1 group/s: transmission %s (%.2fx)\n",
            sent / s >= 1.0 ? "keeps up" : "falls behind", sent / s);
    if (sent != o.groups) fprintf(out, "  only %d of %d groups were sent: see %s/camera.log\n", sent, o.groups, root.c_str());
    if (o.keep) fprintf(out, "  camera root kept: %s\n", root.c_str());
    else fs::remove_all(root);
    fclose(out);
    return sent == o.groups ? 0 : 1;
}

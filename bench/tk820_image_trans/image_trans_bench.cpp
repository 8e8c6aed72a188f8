// Throughput of the image transmission on loopback: one pass sends N capture groups (five band files
// and the RGB JPEG, each of the band TIFF's size by default) through the API media link to a host that
// only receives and checks (frame zero answered, every data frame pulled, size and CRC32 checked), and
// the pass ends once the last group is with the host. Prints groups a second and MB/s, beside a plain
// TCP copy of the same bytes over loopback in the same run (the ratio says how much of the link the
// camera's sender uses), and beside the one group a second that a 1 s timer captures. The CPU the
// camera and the host took over the pass tells a sender short of work (cores idle) from a busy one. Run
// by hand, pinned to two cores:
//     taskset -c 6,7 build/bench/tk820_image_trans/tk820_image_trans_bench [--groups N] [--size BYTES] [--keep]
#include <arpa/inet.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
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

// A listening TCP socket on a free loopback port; -1 on failure.
int listenLoopback(int *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// One connection accepted within ms; -1 on time-out or failure.
int acceptWithin(int listenFd, int ms) {
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// The command frames' checksums: reflected CRCs started from 0x3AA3, never inverted. CRC16 by table,
// CRC32 through libdeflate, which inverts its register on entry and exit like zlib but folds with
// carry-less multiplies: the check then takes little of the cores the camera's sender runs on.
constexpr uint32_t kCrcSeed = 0x3AA3;
uint16_t crc16(const uint8_t *p, size_t n) {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t v = b;
            for (int k = 0; k < 8; ++k) v = v & 1 ? (v >> 1) ^ 0xA001 : v >> 1;
            t[b] = static_cast<uint16_t>(v);
        }
        return t;
    }();
    uint16_t crc = kCrcSeed;
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

template <typename T>
T le(const uint8_t *p) {
    T v = 0;
    for (size_t i = 0; i < sizeof v; ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

// The host's side of the file push on the media connection: frame zero (186 bytes) answered with
// 0x54, each data frame (10-byte header, then the data) pulled with 0x53, the file's size and CRC32
// checked, 0x52 when it is whole. It keeps nothing of the files.
class MediaHost {
public:
    explicit MediaHost(int fd) : fd_(fd) {}

    // One file; false when the link failed or the file failed a check (why says which).
    bool receive(std::string *why) {
        constexpr size_t kZero = 186, kHeader = 10;
        std::array<uint8_t, kZero> zero{};
        for (;;) {  // skips bytes up to a good frame zero
            if (!fill(1, why)) return false;
            if (buf_[at_] != 0xAB) {
                ++at_;
                continue;
            }
            if (!fill(kZero, why)) return false;
            const uint8_t *z = buf_.data() + at_;
            if (le<uint16_t>(z + 184) == crc16(z, 184) && le<uint32_t>(z + 14) == 0 && le<uint32_t>(z + 18) == kZero) {
                std::copy(z, z + kZero, zero.begin());
                at_ += kZero;
                break;
            }
            ++at_;
        }
        const uint8_t seq = zero[13];
        const uint32_t crc = le<uint32_t>(&zero[22]), size = le<uint32_t>(&zero[26]), total = le<uint32_t>(&zero[30]);
        if (total < 2 || size == 0) return fail(why, "frame zero with " + std::to_string(total) + " frames");
        if (!reply(0x54, seq, 0, false)) return fail(why, "send");
        uint32_t z = kCrcSeed ^ 0xFFFFFFFFu;
        uint32_t got = 0;
        for (uint32_t frame = 1; frame < total; ++frame) {
            if (!reply(0x53, seq, frame, true)) return fail(why, "send");
            // Copies of frame zero the camera sent before it saw the answer come first.
            for (;;) {
                if (!fill(kHeader, why)) return false;
                if (!std::equal(zero.begin(), zero.begin() + kHeader, buf_.begin() + static_cast<long>(at_))) break;
                if (!fill(kZero, why)) return false;
                if (!std::equal(zero.begin(), zero.end(), buf_.begin() + static_cast<long>(at_))) break;
                at_ += kZero;
            }
            const uint8_t *h = buf_.data() + at_;
            const uint32_t len = le<uint32_t>(h + 6);
            if (h[0] != 0xAB || h[1] != seq || le<uint32_t>(h + 2) != frame || len <= kHeader || len - kHeader > size - got)
                return fail(why, "frame " + std::to_string(frame) + " is not the one pulled");
            at_ += kHeader;
            const uint32_t n = len - kHeader;
            if (!fill(n, why)) return false;
            z = libdeflate_crc32(z, buf_.data() + at_, n);
            at_ += n;
            got += n;
        }
        if (got != size) return fail(why, std::to_string(got) + " bytes of " + std::to_string(size));
        if ((z ^ 0xFFFFFFFFu) != crc) return fail(why, "file CRC32");
        return reply(0x52, seq, 0, false) || fail(why, "send");
    }

private:
    static bool fail(std::string *why, const std::string &what) {
        *why = what;
        return false;
    }

    bool reply(uint32_t cmd, uint8_t seq, uint32_t frame, bool pull) {
        uint8_t b[12] = {0xAB, seq, static_cast<uint8_t>(pull ? 12 : 8), 0};
        for (int i = 0; i < 4; ++i) {
            b[4 + i] = static_cast<uint8_t>(cmd >> (8 * i));
            b[8 + i] = static_cast<uint8_t>(frame >> (8 * i));
        }
        return send(fd_, b, pull ? 12 : 8, MSG_NOSIGNAL) == (pull ? 12 : 8);
    }

    // At least n bytes held from at_ on, within 30 s of silence.
    bool fill(size_t n, std::string *why) {
        if (held_ - at_ >= n) return true;
        memmove(buf_.data(), buf_.data() + at_, held_ - at_);
        held_ -= at_;
        at_ = 0;
        // Room for the frame asked for and a large read: the buffer grows, never shrinks.
        if (buf_.size() < n + (1u << 20)) buf_.resize(n + (1u << 20));
        while (held_ < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) return fail(why, "silent camera");
            const ssize_t got = recv(fd_, buf_.data() + held_, buf_.size() - held_, 0);
            if (got <= 0) return fail(why, "the camera closed the media connection");
            held_ += static_cast<size_t>(got);
        }
        return true;
    }

    int fd_;
    std::vector<uint8_t> buf_;
    size_t held_ = 0, at_ = 0;
};

// Seconds a plain TCP copy of bytes takes over loopback: one thread writes 1 MiB pieces, another reads
// them; -1 when the connection fails.
double plainCopySeconds(uint64_t bytes) {
    int port = 0;
    const int l = listenLoopback(&port);
    if (l < 0) return -1;
    std::atomic<bool> ok{true};
    const auto t0 = Clock::now();
    std::thread writer([&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        std::vector<uint8_t> piece(1u << 20, 0x5A);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ok = false;
        for (uint64_t left = bytes; ok && left > 0;) {
            const ssize_t n = send(fd, piece.data(), std::min<uint64_t>(left, piece.size()), MSG_NOSIGNAL);
            if (n <= 0) ok = false;
            else left -= static_cast<uint64_t>(n);
        }
        close(fd);
    });
    const int fd = acceptWithin(l, 10000);
    std::vector<uint8_t> in(1u << 20);
    uint64_t got = 0;
    for (ssize_t n = 1; fd >= 0 && n > 0; got += static_cast<uint64_t>(std::max<ssize_t>(n, 0))) n = recv(fd, in.data(), in.size(), 0);
    writer.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (fd >= 0) close(fd);
    close(l);
    return ok && got == bytes ? s : -1;
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The cores the process may run on (taskset narrows them).
int coresAllowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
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
    setenv("ZEL_ROOT", root.c_str(), 1);
    int cmdPort = 0, mediaPort = 0;
    const int cmdListen = listenLoopback(&cmdPort), mediaListen = listenLoopback(&mediaPort);
    if (cmdListen < 0 || mediaListen < 0) {
        fprintf(stderr, "tk820_image_trans_bench: cannot listen on loopback: %s\n", strerror(errno));
        return 1;
    }
    run({"/usr/bin/sqlite3", root + "/opt/zel/config/product_info.db",
         "UPDATE info SET value='" + std::to_string(cmdPort) + "' WHERE item='ApiCmdPort';UPDATE info SET value='" +
             std::to_string(mediaPort) + "' WHERE item='ApiMediaPort';"});
    // The host: the command link drained, files received and checked on the media link.
    std::atomic<int> cmdFd{-1}, mediaFd{-1}, received{0};
    std::string fault;
    std::thread cmdHost([&] {
        cmdFd = acceptWithin(cmdListen, 20000);
        char b[4096];
        while (cmdFd >= 0 && recv(cmdFd, b, sizeof b, 0) > 0) {
        }
    });
    std::thread mediaHost([&] {
        mediaFd = acceptWithin(mediaListen, 20000);
        if (mediaFd < 0) return;
        MediaHost h(mediaFd);
        std::string why;
        while (h.receive(&why)) ++received;
        fault = why;
    });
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
    // CPU time over the pass: the whole process's, and the receiving host's share of it.
    clockid_t hostClock;
    pthread_getcpuclockid(mediaHost.native_handle(), &hostClock);
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), host0 = cpuSeconds(hostClock);
    const auto t0 = Clock::now();
    imageTransmitPass();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double host = cpuSeconds(hostClock) - host0, camera = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - host;
    const int sent = static_cast<int>(transmitTag[1]) - 1;
    for (int fd : {cmdFd.load(), mediaFd.load()})
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    cmdHost.join();
    mediaHost.join();
    const uint64_t bytes = static_cast<uint64_t>(std::max(sent, 0)) * 6 * static_cast<uint64_t>(o.size);
    const double copy = plainCopySeconds(bytes);

    FILE *out = fdopen(terminal, "w");
    const double mb = static_cast<double>(bytes) / 1e6;
    fprintf(out, "image transmission to a receiving host on loopback: %d groups of 6 files of %ld bytes, %d files checked\n",
            sent, o.size, received.load());
    fprintf(out, "  %.2f s: %.2f groups/s, %.1f MB/s\n", s, sent / s, mb / s);
    if (copy > 0)
        fprintf(out, "  a plain TCP copy of the same bytes: %.3f s, %.1f MB/s; transmission at %.2f of it\n", copy, mb / copy,
                copy / s);
    if (sent > 0)
        fprintf(out, "  CPU over the pass: camera %.2f s (%.1f ms a file), receiving host %.2f s; %.2f of %d cores busy\n",
                camera, 1000 * camera / (6 * sent), host, (camera + host) / s, coresAllowed());
    if (received.load() != 6 * sent) fprintf(out, "  the host checked %d files: %s\n", received.load(), fault.c_str());
    fprintf(out, "  a 1 s timer captures 1 group/s: transmission %s (%.2fx)\n",
            sent / s >= 1.0 ? "keeps up" : "falls behind", sent / s);
    if (sent != o.groups) fprintf(out, "  only %d of %d groups were sent: see %s/camera.log\n", sent, o.groups, root.c_str());
    if (o.keep) fprintf(out, "  camera root kept: %s\n", root.c_str());
    else fs::remove_all(root);
    close(cmdListen);
    close(mediaListen);
    fclose(out);
    return sent == o.groups && received.load() == 6 * sent ? 0 : 1;
}

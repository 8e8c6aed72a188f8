// The aircraft end of the payload's serial link and network at DjiCore_Init, and "sim_link": the
// link's keep-alive and reads, the checks of the system's clocks and timed waits, and the probes of
// its file-system and socket hooks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "sim_internal.h"
#include "util/zel_path.h"

namespace psdksim {

namespace {

// Brings up the aircraft end of the payload's link through the registered UART and network hooks,
// then keeps checking the system's hooks from a task. linkBringUp builds a Link privately and
// publishes it under the LinkState mutex. It can back the system's port path with a
// pseudo-terminal and test a raw round trip through it. linkTearDown swaps the link out and undoes
// it. linkTask probes the file-system and socket hooks once, then loops until stop: a timed
// semaphore wait that paces it, clock monotonicity checks, a UART read, a keep-alive line each
// simulated second, the PPS tick and draining the pseudo-terminal master. kSystemPort is the port
// path, resolved under the run root, where the owned slave gets linked.
constexpr const char *kSystemPort = "/dev/ttyS7";
// Each check's findings after the fifth are dropped by limitedFinding, though its count keeps
// growing.
constexpr size_t kFindingsPerCheck = 5;

// What the bring-up made: the owned port, the UARTs the system opened, the network.
struct Link {
    int master = -1;  // our end of the owned pseudo-terminal
    // Name of the pseudo-terminal slave; closeOwnedPort removes the link at linkPath only while
    // that link still points here.
    std::string slave;
    // kSystemPort resolved under the run root, where the symlink to the slave was made; empty when
    // no port is owned.
    std::string linkPath;
    // One handle per UartInit that succeeded, in UART-number order; linkTask reads only the first.
    std::vector<T_DjiUartHandle> uarts;
    T_DjiNetworkHandle network = nullptr;
    // Set only after NetworkInit succeeded, so teardown calls NetworkDeInit just for a network
    // that came up.
    bool networkUp = false;
};

// Shared by linkBringUp, linkTearDown and linkTask; the mutex guards only the swap and the reads
// of link, never a call into the system's hooks.
struct LinkState {
    std::mutex m;
    Link link;
};

LinkState &L() {
    static LinkState &l = *new LinkState;
    return l;
}

// Repeated findings of one check are kept to the first few.
void limitedFinding(std::map<std::string, size_t> &seen, const std::string &check,
                    const std::string &detail) {
    // The counter is kept per check name, so a flood of one kind of failure does not hide the
    // first reports of another.
    if (++seen[check] <= kFindingsPerCheck) finding(check, detail);
}

// Byte i is i mod 256, so a 256-byte pattern holds every byte value exactly once, control
// characters included.
std::vector<uint8_t> bytePattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// Reads the master until want bytes arrived or the deadline passed.
std::vector<uint8_t> readMaster(int fd, size_t want, int deadlineMs) {
    std::vector<uint8_t> got;
    uint64_t end = hostNowUs() + static_cast<uint64_t>(deadlineMs) * 1000u;
    while (got.size() < want) {
        uint64_t now = hostNowUs();
        if (now >= end) break;
        pollfd p{fd, POLLIN, 0};
        // The timeout is the remaining time rounded down to milliseconds plus one, so with under 1
        // ms left it still waits 1 ms rather than spinning with 0; a timed-out poll loops back to
        // the deadline check.
        if (poll(&p, 1, static_cast<int>((end - now) / 1000u) + 1) <= 0) continue;
        uint8_t buf[512];
        // A zero-length read, or an error other than EAGAIN or EINTR, ends the loop early with
        // whatever arrived so far.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return got;
}

// Journals the write with its byte count, the first 32 bytes as hex and the count the hook
// reported; realLen is read after the call whatever the result.
T_DjiReturnCode uartWrite(const T_DjiHalUartHandler &u, T_DjiUartHandle h, const uint8_t *data, uint32_t len,
                          uint32_t *realLen, bool counted) {
    T_DjiReturnCode rc = u.UartWriteData(h, data, len, realLen);
    journalCall(true, "UartWriteData", Args().bytes("len", data, len).u("realLen", *realLen), rc, counted);
    return rc;
}

// Bytes written through the system's port must reach the master unchanged, and bytes written at the
// master must come back through UartReadData unchanged: a port that is not raw fails here.
bool roundTrip(const T_DjiHalUartHandler &u, T_DjiUartHandle h, int master, std::string &why) {
    std::vector<uint8_t> pattern = bytePattern(256);
    uint32_t realLen = 0;
    // Step one: 256 bytes go out through UartWriteData, which must report all 256 taken.
    if (uartWrite(u, h, pattern.data(), 256, &realLen, false) != DJI_RC_SUCCESS || realLen != 256) {
        why = "UartWriteData took " + std::to_string(realLen) + " of 256 bytes";
        return false;
    }
    // The aircraft end gets up to 500 ms of real time to see exactly the pattern; a translated,
    // dropped or extra byte makes the vectors differ.
    std::vector<uint8_t> atMaster = readMaster(master, 256, 500);
    if (atMaster != pattern) {
        why =
            "the aircraft read " + std::to_string(atMaster.size()) + " bytes, not the 256 written unchanged";
        return false;
    }
    // Step two: the same pattern written at the master must come back through the system's read
    // hook.
    if (write(master, pattern.data(), pattern.size()) != 256) {
        why = "could not write at the aircraft end";
        return false;
    }
    std::vector<uint8_t> back;
    uint64_t end = hostNowUs() + 500000u;
    // UartReadData is polled for up to 500 ms, sleeping 5 ms after each empty or failed read;
    // every read is journaled as a counted family.
    while (back.size() < 256 && hostNowUs() < end) {
        uint8_t buf[256];
        uint32_t got = 0;
        T_DjiReturnCode rc = u.UartReadData(h, buf, sizeof buf, &got);
        journalCall(true, "UartReadData", Args().u("len", sizeof buf).u("realLen", rc == 0 ? got : 0), rc,
                    true);
        // got is capped at the buffer size, so a hook reporting more than it filled cannot overrun
        // the copy.
        if (rc == DJI_RC_SUCCESS && got > 0)
            back.insert(back.end(), buf, buf + std::min<uint32_t>(got, sizeof buf));
        else
            usleep(5000);
    }
    if (back != pattern) {
        why = "UartReadData gave " + std::to_string(back.size()) + " bytes, not the 256 written unchanged";
        return false;
    }
    // Any byte reaching the master within 20 ms after step two means the port sent the received
    // pattern back out.
    if (!readMaster(master, 1, 20).empty()) {
        why = "the port echoes what it receives";
        return false;
    }
    return true;
}

// Works on a Link in any state: it closes the master if open and removes the port's symlink only
// when readlink shows it still names this run's slave, leaving a link that now points elsewhere in
// place.
void closeOwnedPort(Link &l) {
    if (l.master >= 0) close(l.master);
    l.master = -1;
    if (!l.linkPath.empty()) {
        char target[256] = {};
        // readlink does not terminate its text, so the returned length n builds the string.
        ssize_t n = readlink(l.linkPath.c_str(), target, sizeof target - 1);
        if (n > 0 && l.slave == std::string(target, static_cast<size_t>(n))) unlink(l.linkPath.c_str());
    }
    l.linkPath.clear();
    l.slave.clear();
}

// A pseudo-terminal pair whose slave the run-root path of the system's port names.
bool makeOwnedPort(Link &l, std::string &why) {
    if (zelRoot().empty()) {
        why = "an owned serial link needs ZEL_ROOT";
        return false;
    }
    std::string slave;
    int master = openPty(slave);
    if (master < 0) {
        why = std::string("no pseudo-terminal: ") + strerror(errno);
        return false;
    }
    std::string port = zelPath(kSystemPort);
    std::error_code ec;
    // Errors creating the parent directory are ignored here; symlink then fails and reports the
    // reason.
    std::filesystem::create_directories(std::filesystem::path(port).parent_path(), ec);
    // Whatever already sits at the port path is removed first, because symlink fails on an
    // existing name.
    unlink(port.c_str());
    if (symlink(slave.c_str(), port.c_str()) != 0) {
        // The master is closed here and l is left untouched, so the caller's cleanup has nothing
        // of this port to undo.
        close(master);
        why = "cannot link " + port + ": " + strerror(errno);
        return false;
    }
    l.master = master;
    l.slave = slave;
    l.linkPath = port;
    return true;
}

void deinitUarts(const T_DjiHalUartHandler &u, Link &l) {
    // Each handle is deinitialised in init order; the hook's result is journaled but not checked.
    for (T_DjiUartHandle h : l.uarts) journalCall(true, "UartDeInit", Args(), u.UartDeInit(h));
    l.uarts.clear();
}

// Binds port 0 on loopback so the kernel picks a free port, reads it back with getsockname and
// closes the socket. A result of 0 means none was found. type matches the kind of socket the probe
// will bind.
uint16_t freePort(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Journals one probe step; a mismatch becomes a finding. The step's result.
bool probeStep(const char *probe, const char *op, T_DjiReturnCode rc, bool ok,
               const std::string &detail = {}) {
    // The detail goes into the journal note only on a mismatch; the finding is filed under
    // "<probe> probe", e.g. "fs probe" with "Mkdir: failed" when no detail was given.
    journalCall(true, op, Args().s("probe", probe), rc, false, ok ? "" : detail);
    if (!ok)
        finding(std::string(probe) + " probe", std::string(op) + ": " + (detail.empty() ? "failed" : detail));
    return ok;
}

// T_DjiTime's year counts from 1980 and tm_year from 1900, and its month is 1-based against
// tm_mon's 0-based, so both sides are compared as calendar values; seconds are not compared.
bool sameTime(const T_DjiTime &t, const tm &host) {
    return t.year + 1980 == host.tm_year + 1900 && t.month == host.tm_mon + 1 && t.day == host.tm_mday &&
           t.hour == host.tm_hour && t.minute == host.tm_min;
}

void fileSystemProbe(const T_DjiFileSystemHandler &fs) {
    const char *P = "fs";
    // All probe files live under the run root's /tmp; any directory already at the probe path is
    // removed first so Mkdir starts from nothing.
    std::string dir = zelPath("/tmp/psdk_fs_probe/");
    std::error_code ec;
    std::filesystem::create_directories(zelPath("/tmp"), ec);
    std::filesystem::remove_all(dir, ec);
    T_DjiReturnCode rc = fs.Mkdir(dir.c_str());
    // Without the directory or an open file nothing after can be tested, so those two steps return
    // early; every later step reports and carries on.
    if (!probeStep(P, "Mkdir", rc, rc == 0)) return;
    std::string file = dir + "probe.bin";
    std::vector<uint8_t> pattern(1000);
    // Byte i is (13i+7) mod 256, so neighbours differ and a read from the wrong offset does not
    // match.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 7);
    T_DjiFileHandle f = nullptr;
    rc = fs.FileOpen(file.c_str(), "w+", &f);
    if (!probeStep(P, "FileOpen", rc, rc == 0 && f != nullptr)) return;
    uint32_t real = 0;
    rc = fs.FileWrite(f, pattern.data(), 1000, &real);
    probeStep(P, "FileWrite", rc, rc == 0 && real == 1000, "realLen " + std::to_string(real));
    rc = fs.FileSync(f);
    probeStep(P, "FileSync", rc, rc == 0);
    // Seeking back to 0 on the same "w+" handle checks that it reads back what it wrote, without
    // reopening.
    rc = fs.FileSeek(f, 0);
    probeStep(P, "FileSeek", rc, rc == 0);
    std::vector<uint8_t> back(1000);
    real = 0;
    rc = fs.FileRead(f, back.data(), 1000, &real);
    probeStep(P, "FileRead", rc, rc == 0 && real == 1000 && back == pattern, "read back differs");
    rc = fs.FileClose(f);
    probeStep(P, "FileClose", rc, rc == 0);

    T_DjiFileInfo info{};
    rc = fs.Stat(file.c_str(), &info);
    struct stat st {};
    tm host{};
    bool hostOk = stat(file.c_str(), &st) == 0 && localtime_r(&st.st_mtime, &host) != nullptr;
    // Stat must give the 1000-byte size and a creation time equal, to the minute, to the host's
    // local modification time of the same file.
    probeStep(P, "Stat", rc, rc == 0 && hostOk && info.size == 1000 && sameTime(info.createTime, host),
              "size " + std::to_string(info.size) + " or creation time differ from the file's");

    T_DjiDirHandle d = nullptr;
    rc = fs.DirOpen(dir.c_str(), &d);
    if (probeStep(P, "DirOpen", rc, rc == 0 && d != nullptr)) {
        bool seen = false;
        std::string others;
        // At most 64 entries are read; a non-success DirRead is taken as the end of the listing,
        // which is why the DirRead step is journaled with 0.
        for (int i = 0; i < 64; ++i) {
            T_DjiFileInfo e{};
            if (fs.DirRead(d, &e) != DJI_RC_SUCCESS) break;
            std::string name(e.path, strnlen(e.path, sizeof e.path));
            // "." and ".." are allowed; any other name, or probe.bin reported as a directory,
            // fails the step.
            if (name == "probe.bin" && !e.isDir)
                seen = true;
            else if (name != "." && name != "..")
                others += " " + name;
        }
        probeStep(P, "DirRead", 0, seen && others.empty(),
                  "probe.bin not listed as a file, or also:" + others);
        rc = fs.DirClose(d);
        probeStep(P, "DirClose", rc, rc == 0);
    }
    std::string renamed = dir + "probe2.bin";
    rc = fs.Rename(file.c_str(), renamed.c_str());
    // Each result is also checked on the host: the renamed file must exist, and after Unlink the
    // file and then the directory must be gone, so Unlink must remove an empty directory too.
    probeStep(P, "Rename", rc, rc == 0 && access(renamed.c_str(), F_OK) == 0);
    rc = fs.Unlink(renamed.c_str());
    probeStep(P, "Unlink", rc, rc == 0 && access(renamed.c_str(), F_OK) != 0, "file still there");
    rc = fs.Unlink(dir.c_str());
    probeStep(P, "Unlink", rc, rc == 0 && access(dir.c_str(), F_OK) != 0, "directory still there");
    std::string missing = zelPath("/tmp/psdk_fs_probe_missing");
    // Unlinking a path that does not exist must still return 0.
    rc = fs.Unlink(missing.c_str());
    probeStep(P, "Unlink", rc, rc == 0, "a missing file gave " + std::to_string(rc));
}

void socketProbe(const T_DjiSocketHandler &so) {
    const char *P = "socket";
    const char *lo = "127.0.0.1";
    std::vector<T_DjiSocketHandle> open;
    // Every handle made is kept in open, so the loop at the end closes each one whatever step
    // failed later.
    auto make = [&](E_DjiSocketMode mode) -> T_DjiSocketHandle {
        T_DjiSocketHandle h = nullptr;
        T_DjiReturnCode rc = so.Socket(mode, &h);
        if (!probeStep(P, "Socket", rc, rc == 0 && h != nullptr)) return nullptr;
        open.push_back(h);
        return h;
    };
    std::vector<uint8_t> data(100);
    // Bytes run from 0xA0 upward, wrapping past 0xFF for the last ones.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);

    T_DjiSocketHandle ua = make(DJI_SOCKET_MODE_UDP);
    T_DjiSocketHandle ub = make(DJI_SOCKET_MODE_UDP);
    // A failed Socket or a zero port skips the whole UDP part.
    uint16_t pa = freePort(SOCK_DGRAM), pb = freePort(SOCK_DGRAM);
    if (ua && ub && pa && pb) {
        T_DjiReturnCode r1 = so.Bind(ua, lo, pa), r2 = so.Bind(ub, lo, pb);
        // Both bind results are journaled as one code by OR; either failing marks the step.
        probeStep(P, "Bind", r1 | r2, r1 == 0 && r2 == 0);
        uint32_t real = 0;
        T_DjiReturnCode rc = so.UdpSendData(ua, lo, pb, data.data(), 100, &real);
        // Receiving is tried only when the send went through and both binds took, since otherwise
        // no datagram can be expected at ub.
        if (probeStep(P, "UdpSendData", rc, rc == 0 && real == 100) && r1 == 0 && r2 == 0) {
            // Sixteen bytes fit the longest dotted IPv4 address plus its terminator; strnlen
            // bounds the read if the hook leaves none.
            char ip[16] = {};
            uint32_t port = 0;
            std::vector<uint8_t> buf(200);
            real = 0;
            rc = so.UdpRecvData(ub, ip, &port, buf.data(), 200, &real);
            // The buffer is cut to the count received (at most 200) or emptied on failure, so the
            // comparison with data covers length too.
            buf.resize(rc == 0 ? std::min<uint32_t>(real, 200) : 0);
            probeStep(P, "UdpRecvData", rc,
                      rc == 0 && buf == data && std::string(ip, strnlen(ip, 16)) == lo && port == pa,
                      "bytes or sender differ (sender " + std::string(ip, strnlen(ip, 16)) + ":" +
                          std::to_string(port) + ")");
        }
    }

    T_DjiSocketHandle tl = make(DJI_SOCKET_MODE_TCP);
    T_DjiSocketHandle tc = make(DJI_SOCKET_MODE_TCP);
    uint16_t pl = freePort(SOCK_STREAM), pc = freePort(SOCK_STREAM);
    if (tl && tc && pl && pc) {
        // The client is bound as well, so the peer port TcpAccept reports must be pc.
        T_DjiReturnCode r1 = so.Bind(tl, lo, pl), r2 = so.Bind(tc, lo, pc);
        probeStep(P, "Bind", r1 | r2, r1 == 0 && r2 == 0);
        T_DjiReturnCode rc = so.TcpListen(tl);
        bool listening = probeStep(P, "TcpListen", rc, rc == 0);
        rc = so.TcpConnect(tc, lo, pl);
        if (probeStep(P, "TcpConnect", rc, rc == 0) && listening) {
            char ip[16] = {};
            uint32_t port = 0;
            T_DjiSocketHandle served = nullptr;
            rc = so.TcpAccept(tl, ip, &port, &served);
            if (probeStep(P, "TcpAccept", rc, rc == 0 && served != nullptr && port == pc,
                          "peer port " + std::to_string(port) + ", expected " + std::to_string(pc)) &&
                served) {
                // The accepted handle joins open so it is closed with the rest.
                open.push_back(served);
                uint32_t real = 0;
                rc = so.TcpSendData(tc, data.data(), 100, &real);
                if (probeStep(P, "TcpSendData", rc, rc == 0 && real == 100)) {
                    std::vector<uint8_t> got;
                    // At most ten reads, each asking only for the bytes still missing, stop at 100
                    // bytes, an error or a zero-length read.
                    for (int i = 0; i < 10 && got.size() < 100; ++i) {
                        uint8_t buf[100];
                        uint32_t n = 0;
                        if (so.TcpRecvData(served, buf, static_cast<uint32_t>(100 - got.size()), &n) != 0 ||
                            n == 0)
                            break;
                        got.insert(got.end(), buf, buf + std::min<uint32_t>(n, 100));
                    }
                    probeStep(P, "TcpRecvData", 0, got == data, "received bytes differ");
                }
            }
        }
    }
    for (T_DjiSocketHandle h : open) {
        T_DjiReturnCode rc = so.Close(h);
        probeStep(P, "Close", rc, rc == 0);
    }
}

}  // namespace

T_DjiReturnCode linkBringUp() {
    // A copy of the settings, so the whole bring-up works from one set.
    const Config cfg = config();
    std::optional<T_DjiHalUartHandler> uart = registeredUart();
    // Without a registered UART table there is nothing to bring up.
    if (!uart) return DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    // Built without the lock (the system's hooks are called), published at the end.
    Link l;
    std::string why;
    // Every failure path undoes what was made so far (UARTs, then the owned port), journals the
    // reason as an outgoing "link" call and gives DJI_RC_SYSTEM_ERROR; no failure path is reached
    // with the network up.
    auto fail = [&](const std::string &reason) {
        deinitUarts(*uart, l);
        closeOwnedPort(l);
        journalCall(false, "link", Args(), DJI_RC_SYSTEM_ERROR, false, reason);
        return DJI_RC_SYSTEM_ERROR;
    };
    // The owned port is made before any UartInit, and roundTrip later needs its master.
    if (cfg.serialOwned && !makeOwnedPort(l, why)) return fail(why);

    // UART numbers are 0 and, with twoUarts, 1, cast straight to E_DjiHalUartNum.
    int count = cfg.twoUarts ? 2 : 1;
    for (int n = 0; n < count; ++n) {
        T_DjiUartHandle h = nullptr;
        auto num = static_cast<E_DjiHalUartNum>(n);
        T_DjiReturnCode rc = uart->UartInit(num, cfg.serialBaud, &h);
        journalCall(true, "UartInit", Args().i("uartNum", n).u("baudRate", cfg.serialBaud), rc);
        if (rc != DJI_RC_SUCCESS) return fail("UartInit " + std::to_string(n) + " failed");
        l.uarts.push_back(h);
    }
    for (int n = 0; n < count; ++n) {
        T_DjiUartStatus status{};
        // Status is asked by number, not by handle, and each UART must report connected.
        T_DjiReturnCode rc = uart->UartGetStatus(static_cast<E_DjiHalUartNum>(n), &status);
        journalCall(true, "UartGetStatus", Args().i("uartNum", n).b("isConnect", status.isConnect), rc);
        if (rc != DJI_RC_SUCCESS || !status.isConnect)
            return fail("UART " + std::to_string(n) + " not connected");
    }
    // Only UART 0 is round-tripped, and only when this run owns the port's far end.
    if (cfg.serialOwned && !roundTrip(*uart, l.uarts[0], l.master, why)) return fail(why);

    if (cfg.networkEnabled) {
        std::optional<T_DjiHalNetworkHandler> net = registeredNetwork();
        if (!net) return fail("no network table");
        // An unset address or mask is passed as NULL and journaled as JSON null.
        const char *address = cfg.networkAddress ? cfg.networkAddress->c_str() : nullptr;
        const char *mask = cfg.networkMask ? cfg.networkMask->c_str() : nullptr;
        Args a;
        address ? a.s("ipAddr", address) : a.null("ipAddr");
        mask ? a.s("netMask", mask) : a.null("netMask");
        T_DjiReturnCode rc = net->NetworkInit(address, mask, &l.network);
        journalCall(true, "NetworkInit", a, rc);
        if (rc != DJI_RC_SUCCESS) return fail("NetworkInit failed");
        l.networkUp = true;
        T_DjiHalNetworkDeviceInfo info{};
        // Device info is journaled, but its result does not fail the bring-up.
        rc = net->NetworkGetDeviceInfo(&info);
        journalCall(true, "NetworkGetDeviceInfo",
                    Args().u("vid", info.usbNetAdapter.vid).u("pid", info.usbNetAdapter.pid), rc);
    }
    // Published in one step, so linkTask sees either no link or the whole one.
    std::lock_guard<std::mutex> lk(L().m);
    L().link = std::move(l);
    return DJI_RC_SUCCESS;
}

void linkTearDown() {
    Link l;
    {
        std::lock_guard<std::mutex> lk(L().m);
        // The link is swapped out under the lock and torn down outside it because the hooks are
        // called; linkTask then finds no UART and no master.
        std::swap(l, L().link);
    }
    // If the UART table is no longer registered, the handles are dropped without UartDeInit.
    if (std::optional<T_DjiHalUartHandler> uart = registeredUart()) deinitUarts(*uart, l);
    if (l.networkUp) {
        if (std::optional<T_DjiHalNetworkHandler> net = registeredNetwork())
            journalCall(true, "NetworkDeInit", Args(), net->NetworkDeInit(l.network));
    }
    closeOwnedPort(l);
}

void *linkTask(void *) {
    // The probes run once, at task start, before the loop.
    std::optional<T_DjiFileSystemHandler> fs = registeredFileSystem();
    std::optional<T_DjiSocketHandler> so = registeredSocket();
    if (fs)
        fileSystemProbe(*fs);
    else
        finding("fs probe", "no file-system table registered");
    if (so)
        socketProbe(*so);
    else
        finding("socket probe", "no socket table registered");

    const T_DjiOsalHandler *osal = osalTable();
    T_DjiSemaHandle sem = nullptr;
    // The semaphore starts at 0 and nothing posts it, so every timed wait must time out.
    if (osal == nullptr || osal->SemaphoreCreate(0, &sem) != DJI_RC_SUCCESS) {
        finding("sim_link", "no semaphore of its own");
        // Without its semaphore the task only naps in 100 ms simulated steps until stop.
        while (simNap(simNowUs() + 100000)) {
        }
        return nullptr;
    }
    std::optional<T_DjiHalUartHandler> uart = registeredUart();
    std::map<std::string, size_t> seen;
    bool first = true;
    uint32_t lastMs = 0;
    uint64_t lastUs = 0;
    uint64_t nextKeepAlive = simNowUs() + 1000000u;
    unsigned keepAlives = 0;
    while (!stopRequested()) {
        uint64_t t0 = hostNowUs();
        // The 10 ms wait paces the loop; a success, or an end before 9 ms of host time (1 ms of
        // slack), is a finding.
        T_DjiReturnCode rc = simSemTimedWait(sem, 10);
        uint64_t waited = hostNowUs() - t0;
        if (rc == DJI_RC_SUCCESS)
            limitedFinding(seen, "SemaphoreTimedWait", "returned 0 without a post");
        else if (waited < 9000)
            limitedFinding(seen, "SemaphoreTimedWait",
                           "a 10 ms wait ended after " + std::to_string(waited) + " us");

        uint32_t ms = 0;
        uint64_t us = 0;
        simGetTimeMs(&ms);
        simGetTimeUs(&us);
        // Both clocks are compared with the previous pass's readings; the first pass only records
        // them.
        if (!first && ms < lastMs)
            limitedFinding(seen, "GetTimeMs",
                           "not monotonic: " + std::to_string(lastMs) + " then " + std::to_string(ms));
        if (!first && us < lastUs)
            limitedFinding(seen, "GetTimeUs",
                           "not monotonic: " + std::to_string(lastUs) + " then " + std::to_string(us));
        first = false;
        lastMs = ms;
        lastUs = us;

        T_DjiUartHandle h = nullptr;
        int master = -1;
        {
            // The link is reread on every pass so a bring-up or teardown takes effect at once; the
            // hooks are then called without the lock.
            std::lock_guard<std::mutex> lk(L().m);
            if (!L().link.uarts.empty()) h = L().link.uarts[0];
            master = L().link.master;
        }
        if (uart && h) {
            // The port is non-blocking: an idle read fails and is only counted.
            uint8_t buf[256];
            uint32_t got = 0;
            rc = uart->UartReadData(h, buf, sizeof buf, &got);
            journalCall(true, "UartReadData", Args().u("len", sizeof buf).u("realLen", rc == 0 ? got : 0), rc,
                        true);
            // Once per simulated second a numbered line goes out, e.g. "SIMLINK 0\n" about a
            // simulated second after the task started, then "SIMLINK 1\n".
            if (simNowUs() >= nextKeepAlive) {
                char line[32];
                int n = snprintf(line, sizeof line, "SIMLINK %u\n", keepAlives++);
                uint32_t written = 0;
                uartWrite(*uart, h, reinterpret_cast<const uint8_t *>(line), static_cast<uint32_t>(n),
                          &written, true);
                nextKeepAlive = simNowUs() + 1000000u;
            }
        }
        // Called on every pass of the loop, whatever the link's state.
        ppsTick();
        if (master >= 0) {
            // What the payload sends the aircraft is taken off the line and counted.
            uint8_t buf[512];
            // The master is non-blocking, so an idle line returns at once; only bytes actually
            // read are journaled, as a counted family.
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) journalCall(true, "serial", Args().bytes("len", buf, static_cast<size_t>(n)), 0, true);
        }
    }
    // osal is non-null here, since the null case returned before the loop.
    osal->SemaphoreDestroy(sem);
    return nullptr;
}

}  // namespace psdksim

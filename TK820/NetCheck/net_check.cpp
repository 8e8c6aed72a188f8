/*
 * Sets the camera's network addresses by building ifconfig and route lines from config bytes and
 * running each through executeManualCommand, then watches eth1 afterwards. setCameraIp picks one
 * of three set-ups from appType and apiPortType, and eth1Setup (hardware address, then address,
 * then route) is shared with reconfigApiIp. networkCheckThread calls get_ifinfo every
 * kCheckPeriodMs and reconfigures eth1 whenever it returns -2. get_ifinfo sends every interface
 * query through the replaceable ifIoctl pointer, so a function installed by setNetIfIoctl governs
 * each later call.
 */
#include "NetCheck/net_check.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Database/config.h"
#include "logger/logger.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

namespace {

constexpr int kTryHard = 1;  // 5 s for each reply
constexpr uint64_t kCheckPeriodMs = 2000;
constexpr int kLastPassBeforeEnd = 3;  // the thread may end from the fifth pass (r = 4) on

// ioctl is declared variadic, so its address does not fit NetIfIoctl; this fixed-argument wrapper
// is what the pointer holds by default.
int systemIoctl(int fd, unsigned long request, void *arg) {
    return ioctl(fd, request, arg);
}
// Atomic so a test thread can swap the function while the check thread runs; get_ifinfo loads it
// once, so a single call uses one function for all its queries.
std::atomic<NetIfIoctl> ifIoctl{systemIoctl};

// A byte array of config, each byte read as cfgGet reads a field: the production port and the web
// backend store addresses while this runs.
template <size_t N>
std::array<uint8_t, N> cfgBytes(uint8_t (&field)[N]) {
    std::array<uint8_t, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = cfgGet(field[i]);
    return out;
}

// executeManualCommand gets a buffer of its own rather than the caller's string; a line longer
// than 127 characters is cut short.
int runLine(const char *line) {
    char cmd[128];
    snprintf(cmd, sizeof cmd, "%s", line);
    return executeManualCommand(cmd, kTryHard);
}

int setAddressLine(const char *fmt, const uint8_t ip[4], const char *iface) {
    char line[64];
    snprintf(line, sizeof line, fmt, iface, ip[0], ip[1], ip[2], ip[3]);
    if (runLine(line) != 0) {
        kx_printf(KX_LOG_ERROR, "Failed to set camera ip address\n");
        return -1;
    }
    return 0;
}

int setRoute(const uint8_t ip[4]) {
    char line[64];
    snprintf(line, sizeof line, "route add default gw %d.%d.%d.1", ip[0], ip[1], ip[2]);
    if (runLine(line) != 0) {
        kx_printf(KX_LOG_ERROR, "Failed to set camera net gw\n");
        return -1;
    }
    return 0;
}

// The stored hardware address goes into a shell line: anything but the stored form is refused, as a
// failed command would be.
int setEth1HwAddress(const std::array<uint8_t, 20> &mac) {
    // One byte longer than the 20-byte field and zeroed, so even a field with no NUL of its own is
    // terminated before validMacAddress and snprintf read it.
    char text[sizeof mac + 1] = {};
    memcpy(text, mac.data(), mac.size());
    char line[64];
    snprintf(line, sizeof line, "ifconfig eth1 hw ether %s", text);
    // The || runs validMacAddress first, so a line holding an unaccepted address is never run.
    if (!validMacAddress(text) || runLine(line) != 0) {
        kx_printf(KX_LOG_ERROR, "Failed to set camera eth1 hw address\n");
        return -1;
    }
    return 0;
}

// Each step stops the chain on failure, so no address is set after a refused hardware address and
// no route after a failed address.
int eth1Setup() {
    if (setEth1HwAddress(cfgBytes(config.macAddress)) != 0) return -1;
    const auto ip = cfgBytes(config.extendNetIP);
    if (setAddressLine("ifconfig %s %d.%d.%d.%d", ip.data(), "eth1") != 0) return -1;
    return setRoute(ip.data());
}

}  // namespace

// Each group takes one or two hex digits, and after the sixth only NUL is accepted.
// "0a:1b:2c:3d:4e:5f" passes; "0a:1b:2c:3d:4e" fails at the fifth colon test, and "abc:..." fails
// because the third digit sits where ':' is expected.
bool validMacAddress(const char *mac) {
    if (mac == nullptr) return false;
    const char *p = mac;
    for (int group = 0; group < 6; ++group) {
        if (group > 0 && *p++ != ':') return false;
        int digits = 0;
        while (digits < 2 && isxdigit(static_cast<unsigned char>(*p))) ++p, ++digits;
        if (digits == 0) return false;
    }
    return *p == '\0';
}

void setNetIfIoctl(NetIfIoctl fn) {
    // A null argument falls back to systemIoctl, so get_ifinfo never loads a null pointer.
    ifIoctl.store(fn != nullptr ? fn : systemIoctl);
}

int setCameraIp() {
    if (cfgGet(config.appType) == CameraAppModeFactory)
        return setAddressLine("ifconfig %s %d.%d.%d.%d", cfgBytes(config.factoryIP).data(), "eth0");
    if (cfgGet(config.apiPortType) != AdvanceApiPort_USART) {
        // Only eth1 carries the API host's network; its result changes nothing that follows.
        runLine("ifconfig eth0 down");
        return eth1Setup();
    }
    const auto ip = cfgBytes(config.productIP);
    if (setAddressLine("ifconfig %s %d.%d.%d.%d", ip.data(), "eth0") != 0) return -1;
    return setRoute(ip.data());
}

int reconfigApiIp() { return eth1Setup(); }

void ifdisplay(ifinfo *info, void *) {
    if (info == nullptr) return;
    printf("%2d: %-10s %16s %18s %d Mb \n", info->if_idx, info->if_name, info->if_ipv4, info->if_eth.if_ethmac,
           info->if_eth.if_ethspeed);
}

// A socket on descriptor 0, 1 or 2 is closed again and treated as a failure.
int get_ifinfo(ifinfo_display display_fn, void *arg, char *ipv4) {
    if (display_fn == nullptr) return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd <= 2) {
        if (fd >= 0) close(fd);
        return -1;
    }
    const NetIfIoctl query = ifIoctl.load();
    char buf[2048];
    ifconf ifc{};
    // SIOCGIFCONF fills at most these 2048 bytes, and count is the number of whole ifreq entries
    // it wrote; interfaces that do not fit are not seen.
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (query(fd, SIOCGIFCONF, &ifc) < 0) {
        close(fd);
        return -1;
    }
    const int count = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    const ifreq *list = reinterpret_cast<const ifreq *>(buf);
    for (int i = 0; i < count; ++i) {
        ifinfo info{};
        ifreq req{};
        // A kernel name of exactly IFNAMSIZ characters has no NUL, so the copy is bounded and
        // req's copy is forced to end in one.
        snprintf(info.if_name, sizeof info.if_name, "%.*s", IFNAMSIZ, list[i].ifr_name);
        memcpy(req.ifr_name, list[i].ifr_name, IFNAMSIZ);
        req.ifr_name[IFNAMSIZ - 1] = '\0';
        info.if_idx = if_nametoindex(info.if_name);
        // req is reused for each query: every ioctl overwrites the same union while the name
        // stays. A failed query leaves info's zeroed field, giving an empty address, an all-zero
        // hardware address or speed 0.
        if (query(fd, SIOCGIFFLAGS, &req) == 0) {
            const short f = req.ifr_flags;
            // Kernel flags are mapped to ifinfo's own bit values, not copied.
            info.if_flag = ((f & IFF_UP) ? 0x01 : 0) | ((f & IFF_BROADCAST) ? 0x02 : 0) |
                           ((f & IFF_LOOPBACK) ? 0x04 : 0) | ((f & IFF_POINTOPOINT) ? 0x10 : 0) |
                           ((f & IFF_MULTICAST) ? 0x20 : 0);
        }
        if (query(fd, SIOCGIFADDR, &req) == 0 && req.ifr_addr.sa_family == AF_INET) {
            const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(&req.ifr_addr);
            inet_ntop(AF_INET, &sin->sin_addr, info.if_ipv4, sizeof info.if_ipv4);
        }
        if (query(fd, SIOCGIFHWADDR, &req) == 0) {
            const unsigned char *m = reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data);
            snprintf(info.if_eth.if_ethmac, sizeof info.if_eth.if_ethmac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0],
                     m[1], m[2], m[3], m[4], m[5]);
        }
        ethtool_cmd ecmd{};
        ecmd.cmd = ETHTOOL_GSET;
        req.ifr_data = reinterpret_cast<char *>(&ecmd);
        // ethtool_cmd_speed joins speed and speed_hi into one value in Mb/s.
        if (query(fd, SIOCETHTOOL, &req) == 0) info.if_eth.if_ethspeed = ethtool_cmd_speed(&ecmd);
        // Only eth1 is shown and compared; with no eth1 in the list the result is the count, never
        // -2.
        if (strcmp(info.if_name, "eth1") != 0) continue;
        display_fn(&info, arg);
        printf("eth1: config ip = %s\n", ipv4 != nullptr ? ipv4 : "");
        printf("eth1: actual ip = %s\n", info.if_ipv4);
        // The addresses are compared as text, so a null ipv4 always gives -2.
        if (ipv4 == nullptr || strcmp(ipv4, info.if_ipv4) != 0) {
            printf("eth1 ip config faild!");
            fflush(stdout);
            // Closed here too: while eth1 differs this runs every 2 s for the life of the process.
            close(fd);
            return -2;
        }
    }
    fflush(stdout);
    close(fd);
    return count;
}

void *networkCheckThread(void *) {
    pthread_setname_np(pthread_self(), "networkCheck");
    const auto e = cfgBytes(config.extendNetIP);
    char ip[16];
    snprintf(ip, sizeof ip, "%d.%d.%d.%d", e[0], e[1], e[2], e[3]);
    printf("%s\n", ip);
    // Passes r = 0 to 3 never end the thread; from r = 4 the first pass that is not -2 ends it, a
    // failed query (-1) included. A mismatch keeps it running with no limit.
    for (int r = 0;; ++r) {
        const int ret = get_ifinfo(ifdisplay, nullptr, ip);
        printf("return value = %d.\n", ret);
        fflush(stdout);
        if (ret == -2) {
            printf("eth1 ip config faild, reconfiguration...\n");
            fflush(stdout);
            reconfigApiIp();
        } else if (r > kLastPassBeforeEnd) {
            return nullptr;
        }
        zelSleepMs(kCheckPeriodMs);
    }
}

int startNetworkCheckThread() {
    pthread_t tid;
    // tid is dropped once the thread is created.
    if (pthread_create(&tid, nullptr, networkCheckThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "create networkCheckThread failed\n");
        return -1;
    }
    return 0;
}

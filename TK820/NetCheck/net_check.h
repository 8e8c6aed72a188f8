// The camera's network addresses: the start-up address set-up of each mode, and the thread that checks
// eth1's address and sets it again while it differs from the stored one.
#pragma once

#include <cstdint>

// One network interface as get_ifinfo finds it.
struct ifinfo {
    unsigned int if_idx;
    char if_name[32];
    int if_flag;  // 0x01 up, 0x02 broadcast, 0x04 loopback, 0x10 point-to-point, 0x20 multicast
    char if_ipv4[16];
    struct {
        char if_ethmac[64];  // "%02X:%02X:%02X:%02X:%02X:%02X"
        unsigned int if_ethspeed;  // Mb/s
    } if_eth;
};
typedef void (*ifinfo_display)(ifinfo *info, void *arg);

// Through the command server, from config: factory mode (appType 1) eth0 at factoryIP, no
// route; user mode with the TCP API port eth0 down, eth1's hardware address, eth1 at extendNetIP and
// the default route .1 of its network; user mode with the serial API port eth0 at productIP and the
// route. 0; -1 (logged) at the first failed line, so a failed address sets no route.
int setCameraIp();

// eth1's hardware address, address and default route, as the TCP API port's set-up: 0 or -1 (logged).
int reconfigApiIp();

// Starts networkCheckThread (joinable, never joined): 0, or -1 when it cannot be created.
int startNetworkCheckThread();
// Checks eth1 against extendNetIP every 2 s: reconfigures while it differs, and ends at the first
// pass from the fifth on where it does not.
void *networkCheckThread(void *);

// Lists the IPv4 interfaces; for eth1, calls display_fn and compares its address with ipv4. The
// number of interfaces; -1 for a null callback or a failed socket or list; -2 when eth1's address
// differs from ipv4. The socket is closed on every return.
int get_ifinfo(ifinfo_display display_fn, void *arg, char *ipv4);
// Prints one interface: "%2d: %-10s %16s %18s %d Mb \n".
void ifdisplay(ifinfo *info, void *arg);

// True for a hardware address as the production command stores it: six groups of one or two
// hexadecimal digits separated by colons ("a:1b:0:ff:5:c0"), and nothing else. The address goes into
// a command line that the command server runs through a shell.
bool validMacAddress(const char *mac);

// The interface queries (SIOCGIFCONF, SIOCGIFFLAGS, SIOCGIFADDR, SIOCGIFHWADDR, SIOCETHTOOL) go through
// this seam, so that a test can present interfaces the host does not have. NULL restores ioctl.
using NetIfIoctl = int (*)(int fd, unsigned long request, void *arg);
void setNetIfIoctl(NetIfIoctl fn);

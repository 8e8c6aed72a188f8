// The camera's network addresses against the command-server stand-in: the lines of each mode and their
// failures, the stored hardware address that must not reach the shell unchecked, and the eth1 check
// on interfaces presented through the query seam (the host has no eth1).
#include "NetCheck/net_check.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Database/config.h"
#include "camera_root.h"
#include "command_server.h"
#include "test_support.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

using namespace zeltest;

namespace {

// The interfaces the seam presents: lo at 127.0.0.1 and eth1 at eth1Address.
std::atomic<const char *> eth1Address{"127.0.1.5"};

int fakeIfIoctl(int, unsigned long request, void *arg) {
    if (request == SIOCGIFCONF) {
        ifconf *ifc = static_cast<ifconf *>(arg);
        ifreq *list = reinterpret_cast<ifreq *>(ifc->ifc_buf);
        // Zeroing both entries leaves the names terminated and the unused fields empty; ifc_len
        // then tells the caller exactly two entries came back.
        memset(list, 0, 2 * sizeof(ifreq));
        strcpy(list[0].ifr_name, "lo");
        strcpy(list[1].ifr_name, "eth1");
        ifc->ifc_len = 2 * sizeof(ifreq);
        return 0;
    }
    ifreq *req = static_cast<ifreq *>(arg);
    const bool eth1 = strcmp(req->ifr_name, "eth1") == 0;
    switch (request) {
    case SIOCGIFFLAGS:
        req->ifr_flags = eth1 ? (IFF_UP | IFF_BROADCAST | IFF_MULTICAST) : (IFF_UP | IFF_LOOPBACK);
        return 0;
    case SIOCGIFADDR: {
        sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&req->ifr_addr);
        sin->sin_family = AF_INET;
        // eth1Address is atomic because the last test changes it while networkCheckThread runs
        // these queries on its own thread.
        inet_pton(AF_INET, eth1 ? eth1Address.load() : "127.0.0.1", &sin->sin_addr);
        return 0;
    }
    case SIOCGIFHWADDR: {
        // The last test expects these bytes to come back formatted as "0A:1B:00:FF:05:C0". They
        // are the same bytes as the stored form "a:1b:0:ff:5:c0" set in SetUp.
        const unsigned char mac[6] = {0x0a, 0x1b, 0x00, 0xff, 0x05, 0xc0};
        memcpy(req->ifr_hwaddr.sa_data, mac, eth1 ? 6 : 0);
        return 0;
    }
    case SIOCETHTOOL:
        if (!eth1) return -1;
        ethtool_cmd_speed_set(reinterpret_cast<ethtool_cmd *>(req->ifr_data), 1000);
        return 0;
    default:
        return -1;
    }
}

// Collects what get_ifinfo hands to its callback: how many calls were made, and a copy of the last
// ifinfo.
struct Shown {
    int calls = 0;
    ifinfo last{};
};
// Matches the callback shape get_ifinfo takes; arg is the Shown passed alongside it.
void remember(ifinfo *info, void *arg) {
    Shown *s = static_cast<Shown *>(arg);
    ++s->calls;
    s->last = *info;
}

void setIp(uint8_t (&field)[4], uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t ip[4] = {a, b, c, d};
    memcpy(field, ip, 4);
}

class Tk820NetCheck : public ::testing::Test {
protected:
    // Saves the active settings so TearDown can restore them. The config is zeroed before the
    // three addresses and the stored hardware address are filled in. eth1Address is reset because
    // the thread test moves it, and the seam is installed last.
    void SetUp() override {
        previous_ = &zelSettings();
        zelUseSettings(&tk820Settings);
        ASSERT_TRUE(server_.start());
        zelExecInit();
        memset(&config, 0, sizeof config);
        setIp(config.factoryIP, 127, 0, 0, 9);
        setIp(config.productIP, 127, 0, 2, 7);
        setIp(config.extendNetIP, 127, 0, 1, 5);
        strcpy(reinterpret_cast<char *>(config.macAddress), "a:1b:0:ff:5:c0");
        eth1Address = "127.0.1.5";
        setNetIfIoctl(fakeIfIoctl);
    }
    void TearDown() override {
        // Undoes SetUp: removes the seam, resets the time scale that the thread test raises to 20,
        // and restores the previous settings.
        setNetIfIoctl(nullptr);
        zelSetTimeScale(1.0);
        zelUseSettings(previous_);
    }

    ScopedRoot root_;
    CommandServer server_{root_.path()};
    const ZelProgramSettings *previous_ = nullptr;
};

TEST_F(Tk820NetCheck, LinesOfEachModeAndTheirFailures) {
    struct Case {
        const char *name;
        CameraAppServerMode appType;
        AdvanceApiPortType port;
        const char *mac;
        const char *fail;  // prefix of the command the server fails, nullptr: none
        int result;
        std::vector<std::string> lines;
        const char *log;  // the failure line, nullptr: none
    };
    // In the last case the stored address carries a trailing command. Only "ifconfig eth0 down"
    // runs, and the result is -1 with the hardware-address failure line, so the address is refused
    // before any eth1 command is sent.
    const std::vector<Case> cases = {
        {"factory: its address alone", CameraAppModeFactory, AdvanceApiPort_TCP, "a:1b:0:ff:5:c0", nullptr, 0,
         {"ifconfig eth0 127.0.0.9"}, nullptr},
        {"user, TCP API port: eth1 with its hardware address and route", CameraAppModeUser, AdvanceApiPort_TCP,
         "a:1b:0:ff:5:c0", nullptr, 0,
         {"ifconfig eth0 down", "ifconfig eth1 hw ether a:1b:0:ff:5:c0", "ifconfig eth1 127.0.1.5",
          "route add default gw 127.0.1.1"},
         nullptr},
        {"user, serial API port: eth0 at the product address", CameraAppModeUser, AdvanceApiPort_USART,
         "a:1b:0:ff:5:c0", nullptr, 0, {"ifconfig eth0 127.0.2.7", "route add default gw 127.0.2.1"}, nullptr},
        {"failed address: no route", CameraAppModeUser, AdvanceApiPort_USART, "a:1b:0:ff:5:c0", "ifconfig eth0",
         -1, {"ifconfig eth0 127.0.2.7"}, "Failed to set camera ip address"},
        {"failed route", CameraAppModeUser, AdvanceApiPort_USART, "a:1b:0:ff:5:c0", "route", -1,
         {"ifconfig eth0 127.0.2.7", "route add default gw 127.0.2.1"}, "Failed to set camera net gw"},
        {"failed hardware address: nothing after it", CameraAppModeUser, AdvanceApiPort_TCP, "a:1b:0:ff:5:c0",
         "ifconfig eth1 hw", -1, {"ifconfig eth0 down", "ifconfig eth1 hw ether a:1b:0:ff:5:c0"},
         "Failed to set camera eth1 hw address"},
        {"a stored address with a command after it never reaches the shell", CameraAppModeUser,
         AdvanceApiPort_TCP, "a:1b:0:ff:5:c0; reboot", nullptr, -1, {"ifconfig eth0 down"},
         "Failed to set camera eth1 hw address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(server_.control("clear"), "ok");
        if (c.fail) {
            ASSERT_EQ(server_.control(std::string("fail ") + c.fail), "ok");
        }
        // Only commands after this count are compared, so whatever the journal holds after clear
        // cannot match a case's lines by accident.
        const size_t before = server_.commandTexts().size();
        config.appType = c.appType;
        config.apiPortType = c.port;
        // Clearing first, then copying at most size-1 bytes, keeps the field terminated. It also
        // leaves none of a longer earlier value, such as the "; reboot" address, behind a shorter
        // one.
        memset(config.macAddress, 0, sizeof config.macAddress);
        strncpy(reinterpret_cast<char *>(config.macAddress), c.mac, sizeof config.macAddress - 1);
        std::string out;
        {
            CaptureStdout capture;
            EXPECT_EQ(setCameraIp(), c.result);
            out = capture.text();
        }
        // Waits until the journal holds at least the expected count; any extra command still fails
        // the comparison below.
        ASSERT_TRUE(server_.waitForCommands(before + c.lines.size()));
        const std::vector<std::string> all = server_.commandTexts();
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.lines);
        // Each failure line must be printed exactly when it is the case's log line, so a case
        // without a failure checks that none of the three appears.
        for (const char *line : {"Failed to set camera ip address", "Failed to set camera net gw",
                                 "Failed to set camera eth1 hw address"})
            EXPECT_EQ(out.find(line) != std::string::npos, c.log != nullptr && strcmp(line, c.log) == 0) << line;
    }
}

// The accepted form is six colon-separated groups of one or two hex digits, in either case. A
// missing group, a trailing colon or text, a three-digit or empty group, a non-hex digit, and null
// are all refused.
TEST(Tk820MacAddress, OnlyTheStoredFormPasses) {
    for (const char *good : {"a:1b:0:ff:5:c0", "0A:1B:00:FF:05:C0", "1:2:3:4:5:6"}) EXPECT_TRUE(validMacAddress(good)) << good;
    for (const char *bad : {"", "a:1b:0:ff:5", "a:1b:0:ff:5:c0:", "a:1b:0:ff:5:c0; reboot", "a:1b:0:ff:5:c0 ",
                            "a:1bc:0:ff:5:c0", "a::0:ff:5:c0", "g:1b:0:ff:5:c0", "$(reboot)"})
        EXPECT_FALSE(validMacAddress(bad)) << bad;
    EXPECT_FALSE(validMacAddress(nullptr));
}

TEST_F(Tk820NetCheck, InterfaceListAgainstTheConfiguredAddress) {
    Shown shown;
    char same[] = "127.0.1.5";
    char other[] = "127.0.1.6";
    // With no callback get_ifinfo returns -1.
    EXPECT_EQ(get_ifinfo(nullptr, &shown, same), -1);
    std::string out;
    {
        CaptureStdout capture;
        // With eth1 at the configured address it returns 2 and calls back once, for eth1 only,
        // never for lo.
        EXPECT_EQ(get_ifinfo(remember, &shown, same), 2);
        out = capture.text();
    }
    EXPECT_EQ(shown.calls, 1);
    EXPECT_STREQ(shown.last.if_name, "eth1");
    EXPECT_STREQ(shown.last.if_ipv4, "127.0.1.5");
    EXPECT_STREQ(shown.last.if_eth.if_ethmac, "0A:1B:00:FF:05:C0");
    EXPECT_EQ(shown.last.if_eth.if_ethspeed, 1000u);
    EXPECT_EQ(shown.last.if_flag, 0x01 | 0x02 | 0x20);
    EXPECT_NE(out.find("eth1: actual ip = 127.0.1.5"), std::string::npos) << out;

    // While eth1 differs the check runs every 2 s for the life of the camera: no descriptor may stay.
    CaptureStdout quiet;
    // The baseline is taken after the quiet capture opens its own descriptors, so only descriptors
    // left by get_ifinfo change the count.
    const int fds = openFdCount();
    // A differing eth1 address returns -2 on every call.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(get_ifinfo(remember, &shown, other), -2);
    EXPECT_EQ(openFdCount(), fds);
}

TEST_F(Tk820NetCheck, CheckThreadEndsAfterFivePassesOrReconfiguresUntilEth1Matches) {
    // Runs the programs' clock 20 times faster so the thread's sleeps between passes finish
    // quickly; TearDown sets it back.
    zelSetTimeScale(20.0);
    config.appType = CameraAppModeUser;
    config.apiPortType = AdvanceApiPort_TCP;
    std::string out;
    {
        CaptureStdout capture;
        // Run inline with eth1 matching: the thread returns after five passes, each printing
        // "return value = 2.", and sends no commands.
        networkCheckThread(nullptr);
        out = capture.text();
    }
    size_t passes = 0;
    // Searching on from at+1 counts every occurrence, including ones that follow each other
    // directly.
    for (size_t at = out.find("return value = 2."); at != std::string::npos; at = out.find("return value = 2.", at + 1))
        ++passes;
    EXPECT_EQ(passes, 5u) << out;
    EXPECT_TRUE(server_.commandTexts().empty());

    // eth1 elsewhere: the whole eth1 set-up again every pass, until eth1 is back at its address.
    eth1Address = "10.9.9.9";
    CaptureStdout quiet;
    pthread_t tid;
    ASSERT_EQ(pthread_create(&tid, nullptr, networkCheckThread, nullptr), 0);
    // Nine commands are three full rounds of the three-line eth1 set-up.
    const bool reconfigured = server_.waitForCommands(9, std::chrono::seconds(60));
    // Restoring the address lets the next pass match so the thread ends; joining before this would
    // wait forever.
    eth1Address = "127.0.1.5";
    pthread_join(tid, nullptr);
    ASSERT_TRUE(reconfigured);
    const std::vector<std::string> all = server_.commandTexts();
    // Checks each three-command round, starting at i = 0, 3 and 6.
    for (size_t i = 0; i + 2 < 9; i += 3) {
        EXPECT_EQ(all[i], "ifconfig eth1 hw ether a:1b:0:ff:5:c0");
        EXPECT_EQ(all[i + 1], "ifconfig eth1 127.0.1.5");
        EXPECT_EQ(all[i + 2], "route add default gw 127.0.1.1");
    }
}

}  // namespace

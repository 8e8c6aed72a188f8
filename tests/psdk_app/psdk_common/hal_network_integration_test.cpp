// Network hooks against the command-server stand-in: what reaches it, and what must not.
#include "psdk_common/hal_network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_server.h"
#include "psdk_sim.h"
#include "test_support.h"
#include "util/zel_exec.h"

namespace {

// Each test gets a fresh simulator log and a command server running under a temporary root. A
// failed server start stops the test in SetUp before any hook runs, and zelExecInit is called only
// once the server is up.
class HalNetwork : public testing::Test {
protected:
    void SetUp() override {
        psdksim::reset();  // a fresh log
        ASSERT_TRUE(server.start());
        zelExecInit();
    }
    // Members are built in declaration order, and the server takes root.path(), so root has to
    // stay declared above server.
    zeltest::ScopedRoot root;
    zeltest::ShortExecWaits waits{300, 2000, 2000};
    zeltest::CommandServer server{root.path()};
};

// Only error-level lines count: text found in a line of another level gives false.
bool loggedContaining(const std::string &text) {
    for (const psdksim::LogLine &l : psdksim::logLines())
        if (l.level == DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR && l.text.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST_F(HalNetwork, BringsTheInterfaceUpThenAddressesIt) {
    zeltest::CaptureStdout out;
    // Bringing the interface up comes first and addressing it second, each as its own command.
    // Every command is also echoed to stdout between "**[psdk-cmd]" and "**".
    ASSERT_EQ(HalNetWork_Init("192.0.2.10", "255.255.255.0", nullptr), DJI_RC_SUCCESS);
    ASSERT_TRUE(server.waitForCommands(2));
    EXPECT_EQ(
        server.commandTexts(),
        (std::vector<std::string>{"ifconfig eth0 up", "ifconfig eth0 192.0.2.10 netmask 255.255.255.0"}));
    EXPECT_NE(out.text().find("**[psdk-cmd]ifconfig eth0 192.0.2.10 netmask 255.255.255.0**\n"),
              std::string::npos);
    // The device info does not depend on Init's arguments: it reports the fixed USB adapter ids
    // asserted below.
    T_DjiHalNetworkDeviceInfo info{};
    ASSERT_EQ(HalNetWork_GetDeviceInfo(&info), DJI_RC_SUCCESS);
    EXPECT_EQ(info.usbNetAdapter.vid, 0x2207);
    EXPECT_EQ(info.usbNetAdapter.pid, 0x0019);
}

// Only a dotted quad reaches the command line; anything else is refused before a command is sent.
TEST_F(HalNetwork, RefusesTextThatIsNoAddress) {
    // The cases cover a null address or mask, shell text after a valid address or mask, three
    // octets, an octet above 255, and an interface alias.
    struct Case {
        const char *address;
        const char *mask;
    };
    const Case cases[] = {
        {nullptr, "255.255.255.0"},
        {"192.0.2.10", nullptr},
        {"192.0.2.10; reboot", "255.255.255.0"},
        {"192.0.2.10", "255.255.255.0 up && reboot"},
        {"192.0.2", "255.255.255.0"},
        {"192.0.2.1000", "255.255.255.0"},
        {"eth0:1", "255.255.255.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address ? c.address : "(null)");
        EXPECT_EQ(HalNetWork_Init(c.address, c.mask, nullptr), DJI_RC_INVALID_PARAMETER);
    }
    EXPECT_TRUE(loggedContaining("hal network config param error"));
    // The ping round trip shows the server is answering, so the empty command list that follows
    // means nothing was sent, not that nothing has arrived yet.
    EXPECT_EQ(server.control("ping"), "ok");
    EXPECT_TRUE(server.commands().empty());
}

// A failed "up" stops the bring-up before addressing, so the first Init sends 1 command. The
// second gets past "up" and fails on the address, sending 2 more, for 3 in all.
TEST_F(HalNetwork, AFailingCommandFailsTheBringUp) {
    ASSERT_EQ(server.control("fail ifconfig eth0 up"), "ok");
    EXPECT_EQ(HalNetWork_Init("192.0.2.10", "255.255.255.0", nullptr), DJI_RC_SYSTEM_ERROR);
    EXPECT_TRUE(loggedContaining("Can't open the network."));
    ASSERT_EQ(server.control("fail ifconfig eth0 192"), "ok");
    EXPECT_EQ(HalNetWork_Init("192.0.2.10", "255.255.255.0", nullptr), DJI_RC_SYSTEM_ERROR);
    EXPECT_TRUE(loggedContaining("Can't config the ip address of network."));
    EXPECT_EQ(server.commandTexts().size(), 3u);
}

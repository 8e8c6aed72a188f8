// Payload start-up: which services start on which aircraft, what a failed registration or core step
// leaves behind, and whether the registered hooks pass the simulated aircraft's probes.
#include "psdk_synthesis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psdk_fixture.h"

namespace {

constexpr uint32_t kAlways = PSDK_SERVICE_DATA_TRANSMISSION | PSDK_SERVICE_CAMERA_EMU |
                             PSDK_SERVICE_BANDWIDTH_SPLIT | PSDK_SERVICE_FC_SUBSCRIPTION |
                             PSDK_SERVICE_WIDGET;
constexpr uint32_t G = PSDK_SERVICE_GIMBAL;
constexpr uint32_t X = PSDK_SERVICE_XPORT;
constexpr uint32_t C = PSDK_SERVICE_PAYLOAD_COLLABORATION;

bool logged(const std::string &text, int level = DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR) {
    for (const psdksim::LogLine &l : psdksim::logLines())
        if (l.level == level && l.text.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(PsdkServiceSelection, ByAdapterAircraftAndMountPosition) {
    struct Case {
        int adapter;
        int aircraft;
        int mount;
        uint32_t extra;  // services beyond those every aircraft gets
    };
    const Case cases[] = {
        {0, 60, 1, C},     {1, 60, 1, G | C}, {2, 60, 1, X | C},
        {3, 60, 1, G | C},  // M300 RTK: always collaboration
        {2, 60, 4, X | C}, {2, 67, 2, X | C}, {2, 67, 1, X},
        {2, 67, 3, X},                                       // M30: only on port 2
        {1, 79, 2, G | C}, {1, 79, 1, G},                    // M3T
        {3, 46, 2, G | C}, {3, 46, 3, G},                    // M210 RTK V2
        {2, 68, 2, X},     {2, 89, 2, X},     {0, 0, 2, 0},  // M30T, M350 RTK, unknown aircraft
        {7, 60, 1, C},                                       // an adapter the payload does not know
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "adapter " << c.adapter << " aircraft " << c.aircraft << " mount " << c.mount);
        T_DjiAircraftInfoBaseInfo info{};
        info.djiAdapterType = static_cast<E_DjiSdkAdapterType>(c.adapter);
        info.aircraftType = static_cast<E_DjiAircraftType>(c.aircraft);
        info.mountPosition = static_cast<E_DjiMountPosition>(c.mount);
        EXPECT_EQ(psdkSelectServices(info), kAlways | c.extra);
    }
}

// A failed registration or core step returns 236 before any service or the application starts.
TEST(PsdkInit, RegistrationAndCoreFailuresStartNothing) {
    struct Case {
        const char *op;
        const char *printed;  // the line psdkInit puts, or nullptr
        const char *logged;   // its error log line, or nullptr
    };
    const Case cases[] = {
        {"DjiPlatform_RegOsalHandler", "register osal handler error\n", nullptr},
        {"DjiPlatform_RegHalUartHandler", "register hal uart handler error\n", nullptr},
        {"DjiPlatform_RegHalNetworkHandler", "register hal network handler error\n", nullptr},
        {"DjiPlatform_RegSocketHandler", "register osal socket handler error", nullptr},
        {"DjiLogger_AddConsole", "add printf console error\n", nullptr},
        {"DjiPlatform_RegFileSystemHandler", "register osal filesystem handler error\n", nullptr},
        {"DjiCore_Init", nullptr, "Core init error"},
        {"DjiAircraftInfo_GetBaseInfo", nullptr, "get aircraft base info error"},
        {"DjiCore_SetAlias", nullptr, "set alias error"},
        {"DjiCore_SetFirmwareVersion", nullptr, "set firmware version error"},
        {"DjiCore_SetSerialNumber", nullptr, "set serial number error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        psdktest::Aircraft aircraft;
        ASSERT_EQ(psdksim::action(std::string("fail ") + c.op + " 236"), "ok");
        std::string out;
        {
            zeltest::CaptureStdout capture;
            EXPECT_EQ(psdkInit(), 236);
            out = capture.text();
        }
        if (c.printed) {
            EXPECT_EQ(out.substr(out.size() - std::min(out.size(), strlen(c.printed))), c.printed);
        }
        if (c.logged) {
            EXPECT_TRUE(logged(c.logged));
        }
        for (const char *op : {"DjiLowSpeedDataChannel_Init", "DjiFcSubscription_Init",
                               "DjiHighSpeedDataChannel_SetBandwidthProportion", "DjiCore_ApplicationStart"})
            EXPECT_EQ(psdksim::callCount(op), 0u) << op;
        EXPECT_FALSE(psdksim::applicationStarted());
    }
}

// The SDK opens the link at 57600: the serial hook refuses, the core fails, and nothing stays open.
TEST(PsdkInit, RefusedSerialLinkFailsTheCore) {
    int fds = zeltest::openFdCount();
    {
        psdktest::Aircraft aircraft([](psdksim::Config &c) { c.serialBaud = 57600; });
        EXPECT_EQ(psdkInit(), 236);
        EXPECT_TRUE(logged("Core init error"));
        ASSERT_FALSE(psdksim::journal("UartInit").empty());
        EXPECT_EQ(psdksim::journal("UartInit").back().result, DJI_RC_SYSTEM_ERROR);
    }
    EXPECT_EQ(zeltest::openFdCount(), fds);
}

TEST(PsdkInit, FailedApplicationStartStillReturnsZero) {
    psdktest::Aircraft aircraft;
    ASSERT_EQ(psdksim::action("fail DjiCore_ApplicationStart 236"), "ok");
    zeltest::CaptureStdout capture;
    EXPECT_EQ(aircraft.startQuiet(), 0);
    EXPECT_TRUE(logged("start sdk application error"));
    EXPECT_NE(capture.text().find("###PsdkCore application start finish\n"), std::string::npos);
    EXPECT_FALSE(psdksim::applicationStarted());
}

// The aircraft checks the hooks as it brings the link up and starts: the serial link both ways, the
// clocks, timed waits and sleeps, and the file and socket hooks. None of its checks may find a fault.
TEST(PsdkInit, RegisteredHooksPassTheAircraftsChecks) {
    psdktest::Aircraft aircraft;
    zeltest::CaptureStdout capture;
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_TRUE(zeltest::waitFor([] {
        return psdksim::callCount("Close") >= 5 && psdksim::callCount("SemaphoreTimedWait") >= 30 &&
               psdksim::callCount("TaskSleepMs") >= 10;
    }));
    for (const psdksim::Finding &f : psdksim::findings()) ADD_FAILURE() << f.check << ": " << f.detail;

    EXPECT_EQ(psdksim::alias(), "VEP2207");
    ASSERT_TRUE(psdksim::firmwareVersion());
    EXPECT_EQ(psdksim::firmwareVersion()->majorVersion, 3);
    EXPECT_EQ(psdksim::firmwareVersion()->minorVersion, 8);
    EXPECT_EQ(psdksim::serialNumber(), "VEXSIM000001");
    ASSERT_EQ(psdksim::consoles().size(), 1u);
    EXPECT_EQ(psdksim::consoles()[0].consoleLevel, DJI_LOGGER_CONSOLE_LOG_LEVEL_INFO);
    // Failed services are logged and the start-up goes on.
    EXPECT_TRUE(logged("widget sample init error"));
    EXPECT_TRUE(logged("data subscription sample init error\n"));
    EXPECT_TRUE(psdksim::applicationStarted());
    // The SDK's console lines reach standard output.
    EXPECT_NE(capture.text().find("][Error] [psdkInit:"), std::string::npos);

    std::vector<std::string> order;
    for (const psdksim::JournalEntry &e : psdksim::journal())
        if (!e.outgoing && e.op.rfind("Dji", 0) == 0 && e.op != "DjiLogger_UserLogOutput")
            order.push_back(e.op);
    const std::vector<std::string> head = {"DjiPlatform_RegOsalHandler",
                                           "DjiPlatform_RegHalUartHandler",
                                           "DjiPlatform_RegHalNetworkHandler",
                                           "DjiPlatform_RegSocketHandler",
                                           "DjiLogger_AddConsole",
                                           "DjiPlatform_RegFileSystemHandler",
                                           "DjiCore_Init",
                                           "DjiAircraftInfo_GetBaseInfo",
                                           "DjiCore_SetAlias",
                                           "DjiCore_SetFirmwareVersion",
                                           "DjiCore_SetSerialNumber",
                                           "DjiLowSpeedDataChannel_Init"};
    ASSERT_GE(order.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + head.size()), head);
    EXPECT_EQ(order.back(), "DjiCore_ApplicationStart");
}

// Without an XPort the gimbal emulation starts; a refused SDK step stops it before its task exists.
TEST(PsdkInit, GimbalStartFailuresAreLogged) {
    struct Case {
        const char *rule;
        const char *line;
    };
    const Case cases[] = {
        {"fail DjiGimbal_Init 236 next 1", "init gimbal module error: 0x000000EC"},
        {"fail DjiGimbal_RegCommonHandler 227 next 1", "gimbal register common handler error: 0x000000E3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        psdktest::Aircraft aircraft([](psdksim::Config &cfg) {
            cfg.adapterType = DJI_SDK_ADAPTER_TYPE_NONE;
            cfg.aircraftType = DJI_AIRCRAFT_TYPE_M350_RTK;
        });
        ASSERT_EQ(psdksim::action(c.rule), "ok");
        // The data channel, the camera emulation and the telemetry service (the second subscription
        // start-up) stay out.
        ASSERT_EQ(psdksim::action("fail DjiLowSpeedDataChannel_Init 255 next 1"), "ok");
        ASSERT_EQ(psdksim::action("fail DjiFcSubscription_Init 255 nth 2"), "ok");
        ASSERT_EQ(psdksim::action("fail DjiPayloadCamera_Init 255 next 1"), "ok");
        zeltest::CaptureStdout capture;
        EXPECT_EQ(psdkInit(), 0);
        EXPECT_NE(capture.text().find("aircraftBaseInfo.djiAdapterType:3\n"), std::string::npos);
        EXPECT_TRUE(logged(c.line));
        EXPECT_TRUE(logged("psdk gimbal init error"));
        EXPECT_FALSE(psdksim::gimbalHandlers());
    }
}

TEST(PsdkHighPower, MissingPinNodeIsReported) {
    zeltest::ScopedRoot root;
    zeltest::CaptureStdout capture;
    EXPECT_EQ(DjiTest_HighPowerApplyPinInit(), 1u);
    EXPECT_EQ(capture.text(), "open highpower error!\n");
}

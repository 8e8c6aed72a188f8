// The simulated aircraft behind the payload SDK, driven through the payload layer's own hooks: its
// state rules, the faults it finds in hooks, telemetry on the rate grid of simulated time, the
// low-speed channel's far end, the logger, failure rules, settings, and the control socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../../psdk_app/psdk_fixture.h"
#include "psdk_common/hal_uart.h"
#include "stand_in_process.h"
#include "util/zel_clock.h"

namespace {

using psdksim::action;

// One telemetry callback call as record saw it: the topic it was registered for, the timestamp's
// microsecond field, and a copy of the bytes handed over.
struct Delivery {
    int topic;
    uint64_t stampUs;
    std::vector<uint8_t> payload;
};

// record and deliveries both lock it, so the list can grow while the test polls it through
// waitFor.
std::mutex g_mutex;
// Every delivery of every topic in arrival order. Nothing in this file clears it, so the counts in
// the telemetry test assume that test is the only one subscribing with record.
std::vector<Delivery> g_deliveries;

// Instantiated once per topic, so each topic gets its own plain function pointer to pass to
// SubscribeTopic and still tags its deliveries. It reads stamp->microsecond, so the caller must
// pass a timestamp.
template <int Topic>
T_DjiReturnCode record(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *stamp) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_deliveries.push_back({Topic, stamp->microsecond, std::vector<uint8_t>(data, data + size)});
    return DJI_RC_SUCCESS;
}

// Filters under the lock and returns a copy, so callers can index the result while more deliveries
// arrive.
std::vector<Delivery> deliveries(int topic) {
    std::lock_guard<std::mutex> lk(g_mutex);
    std::vector<Delivery> out;
    for (const Delivery &d : g_deliveries)
        if (d.topic == topic) out.push_back(d);
    return out;
}

// Reads up to the first four bytes in host byte order. A shorter payload fills only the first
// bytes of v, and the rest stay zero.
uint32_t u32(const std::vector<uint8_t> &b) {
    uint32_t v = 0;
    memcpy(&v, b.data(), std::min<size_t>(4, b.size()));
    return v;
}

// Substring search over every line the simulator's logger kept, including lines that no console
// was shown.
bool logged(const std::string &text) {
    for (const psdksim::LogLine &l : psdksim::logLines())
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

// Exact match on the finding's check name, unlike the substring search in logged.
bool found(const std::string &check) {
    for (const psdksim::Finding &f : psdksim::findings())
        if (f.check == check) return true;
    return false;
}

// Runs psdkInit up to a core that refuses once, so that every table is registered and DjiCore_Init
// can be called again with some hooks replaced.
void registerWithoutCore() {
    // 'next 1' limits the rule to a single call, so the DjiCore_Init the test makes afterwards is
    // not refused.
    ASSERT_EQ(action("fail DjiCore_Init 236 next 1"), "ok");
    ASSERT_EQ(psdkInit(), 236);
}

// Opens the port through the registered hook, then turns on CR-to-NL input translation and echo,
// so the line is no longer raw. FindsFaultyHooks expects DjiCore_Init to fail with this hook,
// because bytes read back differ from those written.
T_DjiReturnCode echoingUartInit(E_DjiHalUartNum num, uint32_t baud, T_DjiUartHandle *h) {
    T_DjiReturnCode rc = HalUart_Init(num, baud, h);
    termios tio{};
    // *h is read as a pointer to the port's file descriptor; tcsetattr works on that descriptor.
    tcgetattr(*static_cast<int *>(*h), &tio);
    tio.c_iflag |= ICRNL;
    tio.c_lflag |= ECHO;
    tcsetattr(*static_cast<int *>(*h), TCSANOW, &tio);
    return rc;
}

// The clock as first written: the first reading absolute, later ones relative to it.
T_DjiReturnCode absoluteFirstGetTimeMs(uint32_t *ms) {
    // Zero marks the first call. The first reading becomes the base, so the second reading is
    // small and looks like a step back from the first.
    static uint32_t offset = 0;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // tv_sec * 1000u is computed in time_t width and then cut to 32 bits, so only the low bits of
    // the epoch milliseconds remain.
    auto now = static_cast<uint32_t>(tv.tv_sec * 1000u + tv.tv_usec / 1000u);
    if (offset == 0) {
        offset = now;
        *ms = now;
    } else {
        *ms = now - offset;
    }
    return DJI_RC_SUCCESS;
}

}  // namespace

// Before start, each operation is refused for state and leaves its output alone. After start, the
// table runs one call at a time.
TEST(PsdkSim, OperationsCheckStateAndArguments) {
    psdktest::Aircraft aircraft;
    T_DjiAircraftInfoBaseInfo info;
    // Filled with 0xAB so the check below can see whether the refused call wrote anything.
    memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(DjiAircraftInfo_GetBaseInfo(&info), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&info)[0], 0xAB) << "the record is left alone before the core";
    EXPECT_EQ(DjiPlatform_GetOsalHandler(), nullptr);
    EXPECT_EQ(DjiCore_Init(), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    EXPECT_EQ(DjiLowSpeedDataChannel_Init(), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    EXPECT_EQ(DjiFcSubscription_Init(), DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    EXPECT_EQ(DjiHighSpeedDataChannel_SetBandwidthProportion({30, 60, 10}),
              DJI_RC_NONSUPPORT_IN_CURRENT_STATE);
    // Registration is allowed at this stage, so a null table is refused as an argument fault
    // rather than for state.
    EXPECT_EQ(DjiPlatform_RegOsalHandler(nullptr), DJI_RC_INVALID_PARAMETER);

    ASSERT_EQ(aircraft.startQuiet(), 0);
    // All zero; only the length passed with it matters for the chunk-size cases.
    const uint8_t bytes[300] = {};
    uint8_t value[64];
    struct Case {
        const char *what;
        std::function<T_DjiReturnCode()> call;
        T_DjiReturnCode expected;
    };
    // Run in order. The channel and subscription inits in the middle change what the cases after
    // them return.
    const Case cases[] = {
        {"second core init", [] { return DjiCore_Init(); }, DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"second start", [] { return DjiCore_ApplicationStart(); }, DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"alias after start", [] { return DjiCore_SetAlias("X"); }, DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"registration after init",
         [] {
             T_DjiOsalHandler osal = *psdksim::registeredOsal();
             return DjiPlatform_RegOsalHandler(&osal);
         },
         DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"split not adding up",
         [] {
             // 30 + 60 + 11 is 101, not 100. The 30/60/10 split earlier was refused only for
             // state.
             return DjiHighSpeedDataChannel_SetBandwidthProportion({30, 60, 11});
         },
         DJI_RC_INVALID_PARAMETER},
        {"channel before its init",
         [&] { return DjiLowSpeedDataChannel_SendData(DJI_CHANNEL_ADDRESS_EXTENSION_PORT, bytes, 10); },
         DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"channel init", [] { return DjiLowSpeedDataChannel_Init(); }, DJI_RC_SUCCESS},
        {"channel address 5",
         [] {
             return DjiLowSpeedDataChannel_RegRecvDataCallback(
                 static_cast<E_DjiChannelAddress>(5),
                 [](const uint8_t *, uint16_t) { return DJI_RC_SUCCESS; });
         },
         DJI_RC_INVALID_PARAMETER},
        {"no callback",
         [] {
             return DjiLowSpeedDataChannel_RegRecvDataCallback(DJI_CHANNEL_ADDRESS_EXTENSION_PORT, nullptr);
         },
         DJI_RC_INVALID_PARAMETER},
        {"a 256-byte chunk",
         [&] { return DjiLowSpeedDataChannel_SendData(DJI_CHANNEL_ADDRESS_EXTENSION_PORT, bytes, 256); },
         DJI_RC_INVALID_PARAMETER},
        {"a 255-byte chunk",
         [&] { return DjiLowSpeedDataChannel_SendData(DJI_CHANNEL_ADDRESS_EXTENSION_PORT, bytes, 255); },
         DJI_RC_SUCCESS},
        {"subscription before its init",
         [] {
             // A null callback is accepted once subscription is initialised (see 'subscribe
             // without callback'), so only the state refuses this one.
             return DjiFcSubscription_SubscribeTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE,
                                                     DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ, nullptr);
         },
         DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"subscription init", [] { return DjiFcSubscription_Init(); }, DJI_RC_SUCCESS},
        {"a topic the aircraft does not serve",
         [] {
             return DjiFcSubscription_SubscribeTopic(static_cast<E_DjiFcSubscriptionTopic>(5),
                                                     DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ, nullptr);
         },
         DJI_RC_INVALID_PARAMETER},
        {"3 Hz",
         [] {
             return DjiFcSubscription_SubscribeTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE,
                                                     static_cast<E_DjiDataSubscriptionTopicFreq>(3), nullptr);
         },
         DJI_RC_INVALID_PARAMETER},
        {"latest value of a topic not subscribed",
         [&] {
             // Until the topic is subscribed there is no latest value, so this is a state fault
             // rather than an argument fault.
             return DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE, value, 4,
                                                            nullptr);
         },
         DJI_RC_NONSUPPORT_IN_CURRENT_STATE},
        {"subscribe without callback",
         [] {
             return DjiFcSubscription_SubscribeTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE,
                                                     DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ, nullptr);
         },
         DJI_RC_SUCCESS},
        {"latest value of the wrong size",
         [&] {
             // The GPS date is four bytes, as u32 reads it in the telemetry test. A request for 8
             // bytes is refused.
             return DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE, value, 8,
                                                            nullptr);
         },
         DJI_RC_INVALID_PARAMETER},
        {"latest value",
         [&] {
             // Succeeds right after subscribing: a latest value exists even though no callback was
             // given.
             return DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE, value, 4,
                                                            nullptr);
         },
         DJI_RC_SUCCESS},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    // Entry 0 is the SendData refused for state, and entry 1 is the 256-byte call. Only the
    // 255-byte chunk went out, hence one entry in lowSpeedSent.
    EXPECT_EQ(psdksim::journal("DjiLowSpeedDataChannel_SendData")[1].note, "oversized chunk");
    EXPECT_EQ(psdksim::lowSpeedSent().size(), 1u);
}

// Hooks that do not behave as the SDK needs are caught: a serial port that is not raw fails the
// core; a clock that jumps back is reported.
TEST(PsdkSim, FindsFaultyHooks) {
    {
        psdktest::Aircraft aircraft;
        registerWithoutCore();
        // Copies the table psdkInit registered and swaps one hook, so every other hook stays the
        // working one.
        T_DjiHalUartHandler uart = *psdksim::registeredUart();
        uart.UartInit = echoingUartInit;
        ASSERT_EQ(DjiPlatform_RegHalUartHandler(&uart), DJI_RC_SUCCESS);
        EXPECT_EQ(DjiCore_Init(), DJI_RC_SYSTEM_ERROR);
        // Re-registering is accepted, and the journal notes that it replaced the table.
        EXPECT_EQ(psdksim::journal("DjiPlatform_RegHalUartHandler").back().note,
                  "replaces the earlier registration");
        // The link check writes 256 bytes and reads them back. With echo and CR translation on,
        // the count stays 256 but the content changes.
        EXPECT_EQ(psdksim::journal("link").back().note,
                  "UartReadData gave 256 bytes, not the 256 written unchanged");
    }
    {
        psdktest::Aircraft aircraft;
        registerWithoutCore();
        T_DjiOsalHandler osal = *psdksim::registeredOsal();
        osal.GetTimeMs = absoluteFirstGetTimeMs;
        ASSERT_EQ(DjiPlatform_RegOsalHandler(&osal), DJI_RC_SUCCESS);
        // The jumping clock does not fail the core; it is only reported as a finding.
        EXPECT_EQ(DjiCore_Init(), DJI_RC_SUCCESS);
        EXPECT_TRUE(found("GetTimeMs"));
        // Only the millisecond hook was swapped, so the microsecond one draws no finding.
        EXPECT_FALSE(found("GetTimeUs"));
    }
}

// On a stepped clock every tick can be checked: the profile's GPS date rolls over at 10 s, the
// flight status changes at take-off (5 s), overrides take effect at once, and ticks a slow
// callback let pass are skipped.
TEST(PsdkSim, TelemetryFollowsTheProfileOnItsRateGrid) {
    psdktest::Aircraft aircraft;
    // From here simulated time moves only by zelClockStep, so every tick's stamp is exact.
    zelClockSetStepped(true);
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiFcSubscription_Init(), DJI_RC_SUCCESS);
    ASSERT_EQ(
        DjiFcSubscription_SubscribeTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ,
                                         record<DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE>),
        DJI_RC_SUCCESS);
    ASSERT_EQ(DjiFcSubscription_SubscribeTopic(DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT,
                                               DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ,
                                               record<DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT>),
              DJI_RC_SUCCESS);
    // Advances simulated time by stepUs, then waits until at least statusCount flight-status
    // deliveries exist. Both topics are 1 Hz, so the status count serves as the tick counter.
    auto stepTo = [](size_t statusCount, uint64_t stepUs) {
        zelClockStep(stepUs);
        return zeltest::waitFor(
            [&] { return deliveries(DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT).size() >= statusCount; });
    };
    // The tick at time zero is delivered without any step.
    ASSERT_TRUE(
        zeltest::waitFor([] { return deliveries(DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT).size() == 1; }));
    // Ten 1 s steps reach 10 s, giving ticks at 0 through 10 s, eleven in all.
    for (size_t n = 2; n <= 11; ++n) ASSERT_TRUE(stepTo(n, 1000000));
    std::vector<Delivery> dates = deliveries(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE);
    std::vector<Delivery> status = deliveries(DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT);
    ASSERT_EQ(dates.size(), 11u);
    for (size_t i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dates[i].stampUs, i * 1000000u);
        // Ticks 0 to 9 carry the first date, and the tick at 10 s carries the next one.
        EXPECT_EQ(u32(dates[i].payload), i < 10 ? 20240105u : 20240106u);
        // Status is 1 before take-off at 5 s and 2 from then on. The tick at i = 5 is the 5 s tick
        // and already reads 2.
        EXPECT_EQ(status[i].payload, std::vector<uint8_t>{static_cast<uint8_t>(i < 5 ? 1 : 2)});
    }
    uint8_t latest[4];
    T_DjiDataTimestamp stamp{};
    ASSERT_EQ(DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE, latest, 4, &stamp),
              DJI_RC_SUCCESS);
    // The latest value carries the stamp of the last tick, 10 s.
    EXPECT_EQ(stamp.microsecond, 10000000u);

    // Topic 28 is the flight status here, as the check below shows. The override appears on the
    // very next tick, at 11 s.
    ASSERT_EQ(action("telemetry 28 7"), "ok");
    ASSERT_TRUE(stepTo(12, 1000000));
    EXPECT_EQ(deliveries(DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT).back().payload, std::vector<uint8_t>{7});
    // The raw form sets the bytes as given, here 01 02, and skips the value-count check the plain
    // form makes at the end of this test.
    ASSERT_EQ(action("telemetry raw 28 0102"), "ok");
    // Judging by the counts below, topic 13 is the GPS date: it stays at 12 deliveries while the
    // status reaches 13.
    ASSERT_EQ(action("telemetry stop 13"), "ok");
    ASSERT_TRUE(stepTo(13, 1000000));
    EXPECT_EQ(deliveries(DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT).back().payload,
              (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(deliveries(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE).size(), 12u);
    // Resume ends the override on 28, so the profile's value 2 returns.
    ASSERT_EQ(action("telemetry resume 28"), "ok");
    // One 3 s step takes simulated time from 12 s to 15 s. The 13 s and 14 s ticks pass
    // undelivered, only the 15 s tick arrives, and the subscription counts two skipped ticks.
    ASSERT_TRUE(stepTo(14, 3000000));
    Delivery last = deliveries(DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT).back();
    EXPECT_EQ(last.stampUs, 15000000u);
    EXPECT_EQ(last.payload, std::vector<uint8_t>{2});
    uint64_t skipped = 0;
    for (const psdksim::Subscription &s : psdksim::subscriptions())
        if (s.topic == DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT) skipped = s.skipped;
    EXPECT_EQ(skipped, 2u);
    // The plain form checks the number of values against the topic: the status takes exactly one.
    EXPECT_EQ(action("telemetry 28 1 2"), "error topic 28 takes 1 values");
    EXPECT_EQ(action("telemetry 5 1"), "error unknown topic");
}

TEST(PsdkSim, LowSpeedFarEndAndCaptures) {
    // Blocks of random length, up to 40 bytes, so the test must reassemble what it receives.
    psdktest::Aircraft aircraft([](psdksim::Config &c) {
        c.lowSpeedRandomBlocks = true;
        c.lowSpeedBlockSize = 40;
    });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiLowSpeedDataChannel_Init(), DJI_RC_SUCCESS);
    ASSERT_EQ(
        DjiLowSpeedDataChannel_RegRecvDataCallback(DJI_CHANNEL_ADDRESS_EXTENSION_PORT,
                                                   [](const uint8_t *, uint16_t) { return DJI_RC_SUCCESS; }),
        DJI_RC_SUCCESS);
    // The far end of the extension port is a device under the output directory. O_NOCTTY keeps it
    // from becoming the controlling terminal, and O_NONBLOCK lets the read loop below poll it.
    int peer = open((aircraft.out("lowspeed_ext")).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peer, 0);
    std::string fromPeer(500, '\0');
    // Bytes run 0 to 255 and then 0 to 243, so loss or reordering shows up in the comparison.
    for (size_t i = 0; i < fromPeer.size(); ++i) fromPeer[i] = static_cast<char>(i);
    ASSERT_EQ(write(peer, fromPeer.data(), fromPeer.size()), 500);
    // Waits on the byte total, not the chunk count, because random block sizes leave the count
    // unknown.
    ASSERT_TRUE(zeltest::waitFor([] {
        size_t n = 0;
        for (const psdksim::Chunk &c : psdksim::lowSpeedDelivered()) n += c.bytes.size();
        return n == 500;
    }));
    std::string got;
    bool sizesVary = false;
    for (const psdksim::Chunk &c : psdksim::lowSpeedDelivered()) {
        EXPECT_LE(c.bytes.size(), 40u);
        // Any chunk whose size differs from the first shows that block sizes are not fixed.
        sizesVary = sizesVary || c.bytes.size() != psdksim::lowSpeedDelivered()[0].bytes.size();
        got.append(c.bytes.begin(), c.bytes.end());
    }
    EXPECT_EQ(got, fromPeer);
    EXPECT_TRUE(sizesVary);
    // The whole received stream is also captured to lowspeed_rx.bin.
    EXPECT_EQ(zeltest::readFile(aircraft.out("lowspeed_rx.bin")), fromPeer);

    ASSERT_EQ(DjiLowSpeedDataChannel_SendData(DJI_CHANNEL_ADDRESS_EXTENSION_PORT,
                                              reinterpret_cast<const uint8_t *>("abc"), 3),
              DJI_RC_SUCCESS);
    // Two sends, so the CSV below has two rows whose offsets run on: 3 bytes at offset 0, then 4
    // bytes at offset 3.
    ASSERT_EQ(DjiLowSpeedDataChannel_SendData(DJI_CHANNEL_ADDRESS_EXTENSION_PORT,
                                              reinterpret_cast<const uint8_t *>("defg"), 4),
              DJI_RC_SUCCESS);
    std::string atPeer;
    // Reads up to 16 bytes per poll. On the non-blocking descriptor an empty read returns -1 and
    // is simply skipped.
    ASSERT_TRUE(zeltest::waitFor([&] {
        char buf[16];
        ssize_t n = read(peer, buf, sizeof buf);
        if (n > 0) atPeer.append(buf, static_cast<size_t>(n));
        return atPeer.size() >= 7;
    }));
    EXPECT_EQ(atPeer, "abcdefg");
    close(peer);
    EXPECT_EQ(zeltest::readFile(aircraft.out("lowspeed_tx.bin")), "abcdefg");
    std::string csv = zeltest::readFile(aircraft.out("lowspeed_tx.csv"));
    // The header comes first. Each row gives the simulated microseconds, the chunk length and the
    // chunk's offset in the tx capture.
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "sim_us,length,offset");
    EXPECT_NE(csv.find(",3,0\n"), std::string::npos);
    EXPECT_NE(csv.find(",4,3\n"), std::string::npos);
}

namespace {
// Every line consoleLine received, in order; the logger test clears it first.
std::vector<std::string> g_console;
T_DjiReturnCode consoleLine(const uint8_t *data, uint16_t len) {
    g_console.emplace_back(reinterpret_cast<const char *>(data), len);
    return DJI_RC_SUCCESS;
}
}  // namespace

TEST(PsdkSim, LoggerServesConsolesUpToTheirLevel) {
    psdktest::Aircraft aircraft;
    g_console.clear();
    // A console at warn level: the error line below passes and the info line does not.
    const T_DjiLoggerConsole warnings = {consoleLine, DJI_LOGGER_CONSOLE_LOG_LEVEL_WARN, true};
    ASSERT_EQ(DjiLogger_AddConsole(&warnings), DJI_RC_SUCCESS);
    DjiLogger_UserLogOutput(DJI_LOGGER_CONSOLE_LOG_LEVEL_ERROR, "[%s:%d) lost %d", "f", 1, 3);
    DjiLogger_UserLogOutput(DJI_LOGGER_CONSOLE_LOG_LEVEL_INFO, "hidden");
    ASSERT_EQ(g_console.size(), 1u);
    // The format arguments are filled printf-style, a bracketed stamp and the level name are
    // prefixed, and a newline is appended.
    EXPECT_EQ(g_console[0], "[0.000][Error] [f:1) lost 3\n");
    // The info line still reaches the simulator's own log even though no console showed it.
    EXPECT_TRUE(logged("hidden"));
    const T_DjiLoggerConsole all = {consoleLine, DJI_LOGGER_CONSOLE_LOG_LEVEL_DEBUG, false};
    // Three more consoles make four, counting the warnings console. A fifth is refused as an
    // allocation failure.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(DjiLogger_AddConsole(&all), DJI_RC_SUCCESS);
    EXPECT_EQ(DjiLogger_AddConsole(&all), DJI_RC_MEMORY_ALLOC_FAILED);
    const T_DjiLoggerConsole bad = {consoleLine, 4, false};
    EXPECT_EQ(DjiLogger_AddConsole(&bad), DJI_RC_INVALID_PARAMETER);
}

TEST(PsdkSim, FailureRulesFireWhenTheySay) {
    psdktest::Aircraft aircraft;
    ASSERT_EQ(aircraft.startQuiet(), 0);
    T_DjiMobileAppInfo app{};
    // Calls the operation the given number of times and joins the return codes with a space after
    // each, e.g. "0 227 0 ".
    auto results = [&](int calls) {
        std::string r;
        for (int i = 0; i < calls; ++i) r += std::to_string(DjiAircraftInfo_GetMobileAppInfo(&app)) + " ";
        return r;
    };
    const char *op = "DjiAircraftInfo_GetMobileAppInfo";
    // 'nth 2' fails only the second call after the rule is set; the calls before and after
    // succeed.
    ASSERT_EQ(action(std::string("fail ") + op + " 227 nth 2"), "ok");
    EXPECT_EQ(results(3), "0 227 0 ");
    // 'next 2' fails the next two calls, and the third succeeds.
    ASSERT_EQ(action(std::string("fail ") + op + " 258 next 2"), "ok");
    EXPECT_EQ(results(3), "258 258 0 ");
    // With no count, the rule holds on every call until it is cleared.
    ASSERT_EQ(action(std::string("fail ") + op + " 255"), "ok");
    EXPECT_EQ(results(2), "255 255 ");
    ASSERT_EQ(action(std::string("clear ") + op), "ok");
    EXPECT_EQ(results(1), "0 ");
    // Setting the app language is not a failure; it shows up in the record the operation fills.
    ASSERT_EQ(action("language 7"), "ok");
    EXPECT_EQ(results(1), "0 ");
    EXPECT_EQ(app.appLanguage, 7);
    for (const char *bad : {"fail", "fail X", "fail X y", "fail X 1 nth 0", "fail X 1 window 5 2",
                            "fail X 1 sometimes", "launch", "language 256", "inject 0"}) {
        SCOPED_TRACE(bad);
        // rfind with position 0 checks that the answer starts with "error " rather than merely
        // containing it.
        EXPECT_EQ(action(bad).rfind("error ", 0), 0u);
    }
}

TEST(PsdkSim, SettingsFileAndFaults) {
    // A fresh root tree, so reset reads only the settings file written here.
    zeltest::ScopedRoot root;
    std::filesystem::create_directories(root.path() + "/sim/psdk");
    zeltest::writeFile(
        root.path() + "/sim/psdk.json",
        R"({"mountPosition":4,"aircraftType":67,"serial":{"mode":"external","baud":57600},)"
        R"("network":{"address":null},"lowSpeed":{"blockSize":9000},"journal":"full","colour":true,)"
        R"("rules":["fail DjiCore_Init 236"]})");
    // reset reads sim/psdk.json under the root, and the values checked below come from it.
    psdksim::reset();
    psdksim::Config &c = psdksim::config();
    EXPECT_EQ(c.mountPosition, 4);
    EXPECT_EQ(c.aircraftType, 67);
    // The external serial mode leaves the port not owned by the simulator.
    EXPECT_FALSE(c.serialOwned);
    EXPECT_EQ(c.serialBaud, 57600u);
    // A null address leaves no network address, while the mask keeps its default value.
    EXPECT_FALSE(c.networkAddress);
    EXPECT_EQ(c.networkMask, "255.255.255.0");
    // 9000 is out of range, so it is reported and not taken; the block size is 255 instead.
    EXPECT_EQ(c.lowSpeedBlockSize, 255u);
    EXPECT_TRUE(c.fullJournal);
    EXPECT_TRUE(found("settings"));
    std::string faults;
    for (const psdksim::Finding &f : psdksim::findings()) faults += f.detail + "\n";
    EXPECT_NE(faults.find("\"blockSize\" must be 1-4096"), std::string::npos) << faults;
    // An unknown key is reported but does not stop the rest of the file from applying, including
    // the rule.
    EXPECT_NE(faults.find("\"colour\" must be a known setting"), std::string::npos) << faults;
    EXPECT_EQ(DjiCore_Init(), DJI_RC_SYSTEM_ERROR) << "the rule from the file is in force";
    psdksim::reset();
}

TEST(PsdkSim, ControlSocketScenarioAndJournalFile) {
    psdktest::Aircraft aircraft;
    // The two timed lines are out of time order and the last line has no time. Both timed actions
    // are run, as checked below, and a scenario finding is raised.
    zeltest::writeFile(aircraft.out("scenario.txt"),
                       "# the pilot\n0.2 inject 0a0b\n0.1 language 1\nlater nothing\n");
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiLowSpeedDataChannel_Init(), DJI_RC_SUCCESS);
    ASSERT_EQ(
        DjiLowSpeedDataChannel_RegRecvDataCallback(DJI_CHANNEL_ADDRESS_EXTENSION_PORT,
                                                   [](const uint8_t *, uint16_t) { return DJI_RC_SUCCESS; }),
        DJI_RC_SUCCESS);
    // The inject at 0.2 s reaches the registered callback as a single chunk.
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::lowSpeedDelivered().size() == 1; }));
    EXPECT_EQ(psdksim::lowSpeedDelivered()[0].bytes, (std::vector<uint8_t>{0x0A, 0x0B}));
    // Delivered no earlier than its 0.2 s time.
    EXPECT_GE(psdksim::lowSpeedDelivered()[0].simUs, 200000u);
    EXPECT_EQ(psdksim::config().appLanguage, 1);
    EXPECT_TRUE(found("scenario"));

    // The socket lives under the root, not under the output directory.
    std::string sock = aircraft.root() + "/sim/psdk.sock";
    ASSERT_TRUE(zeltest::waitFor([&] { return zeltest::fileExists(sock); }));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::string answers;
    // Three lines in one write. Each line gets a one-line answer in order, so waiting for three
    // newlines is enough.
    const std::string lines = "ping\nnow inject 0c\nbogus\n";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ASSERT_TRUE(zeltest::waitFor([&] {
        char buf[256];
        // MSG_DONTWAIT keeps each poll from blocking when no answer has arrived yet.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) answers.append(buf, static_cast<size_t>(n));
        return std::count(answers.begin(), answers.end(), '\n') == 3;
    }));
    close(fd);
    EXPECT_EQ(answers, "ok\nok\nerror unknown action bogus\n");
    // 'now inject 0c' runs at once and makes the second delivery.
    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::lowSpeedDelivered().size() == 2; }));

    // The journal on disk is JSON lines. The start call is expected as an incoming entry with
    // result "0".
    std::vector<zeltest::JournalEntry> file =
        zeltest::readJournal(aircraft.root() + "/sim/journal/psdk.jsonl");
    bool started = false;
    for (const zeltest::JournalEntry &e : file)
        started =
            started || (e["op"] == "DjiCore_ApplicationStart" && e["result"] == "0" && e["dir"] == "in");
    EXPECT_TRUE(started);
}

TEST(PsdkSim, MemoryKeepsTheNewestJournalEntriesWhileTheFileKeepsAll) {
    psdktest::Aircraft aircraft;
    // Short entries meet the count first, long ones the byte budget.
    const struct {
        size_t actions;
        size_t textBytes;
        size_t keptAtLeast, keptAtMost;
    } cases[] = {{51000, 0, 50000, 50000}, {8000, 3000, 1000, 16u * 1024 * 1024 / 3000}};
    size_t written = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.textBytes);
        psdksim::reset();  // drops what memory holds, not the file
        const std::string word = "language " + std::string(c.textBytes, 'x');
        // The trailing digit cycles 0 to 9, so the newest entry can be recognised. For 51000
        // actions the last one ends in 50999 % 10 = 9.
        for (size_t i = 0; i < c.actions; ++i) action(word + std::to_string(i % 10));
        written += c.actions;
        const std::vector<psdksim::JournalEntry> kept = psdksim::journal("action");
        ASSERT_FALSE(kept.empty());
        EXPECT_LE(kept.size(), c.keptAtMost);
        EXPECT_GE(kept.size(), c.keptAtLeast);
        EXPECT_NE(kept.back().args.find(word + std::to_string((c.actions - 1) % 10)), std::string::npos);
        // Sequence numbers are consecutive, so the span from first to last equals the count only
        // if no entry is missing.
        EXPECT_EQ(kept.back().seq - kept.front().seq + 1, kept.size()) << "the newest, without a gap";
    }
    size_t inFile = 0;
    // The file counts every action from both cases, because reset dropped only what memory held.
    for (const zeltest::JournalEntry &e : zeltest::readJournal(aircraft.root() + "/sim/journal/psdk.jsonl"))
        inFile += e["op"] == "action";
    EXPECT_EQ(inFile, written);
}

// Under a time scale the OSAL table handed to the payload layer runs on simulated time.
TEST(PsdkSim, HandedOutOsalTableFollowsTheTimeScale) {
    // Ten units of simulated time per unit of real time.
    psdktest::Aircraft aircraft([](psdksim::Config &c) { c.timeScale = 10; });
    ASSERT_EQ(aircraft.startQuiet(), 0);
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    ASSERT_NE(osal, nullptr);
    {
        // While stepped, simulated time moves only by the step, so the reading below is exact.
        zeltest::SteppedClock stepped;
        uint64_t before = psdksim::simTimeUs();
        zelClockStep(2500000);
        uint32_t ms = 0;
        ASSERT_EQ(osal->GetTimeMs(&ms), DJI_RC_SUCCESS);
        // After a 2.5 s step, the handed-out GetTimeMs gives simulated milliseconds: (before +
        // 2500000) / 1000.
        EXPECT_EQ(ms, (before + 2500000) / 1000);
    }
    uint64_t t0 = psdksim::simTimeUs();
    auto real0 = std::chrono::steady_clock::now();
    // A 1000 ms simulated sleep takes about 100 ms of real time at scale 10; the bound checked is
    // under 900 ms.
    osal->TaskSleepMs(1000);
    auto real = std::chrono::steady_clock::now() - real0;
    EXPECT_GE(psdksim::simTimeUs() - t0, 1000000u);
    EXPECT_LT(real, std::chrono::milliseconds(900));
    // Restores scale 1 for what follows.
    zelSetTimeScale(1);
}

// The trigger-mode thread against the simulated coprocessor, which journals the requests it decodes
// (0xE3 synchronisation signal type, 0xE4 external trigger set-up), with the shots counted as trigger
// pulses on the GPIO stand-in: the start, the external set-up by type, and the mode messages as one table each.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "../Mcu/mcu_link_fixture.h"
#include "Database/config.h"
#include "Mcu/mcu_manager.h"
#include "devsim.h"
#include "doubles.h"
#include "mcu_sim.h"
#include "mode/tri_mode.h"
#include "run_session.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"
#include "util/zel_console.h"

namespace {

constexpr char kSettings[] = R"({"devices": [
    {"name": "co", "port": "/dev/ttyAMA3", "deviceType": 11},
    {"name": "dls", "port": "/dev/ttyAMA2", "deviceType": 12}]})";
constexpr char SYNC[] = "227";      // 0xE3
constexpr char EXTERNAL[] = "228";  // 0xE4

std::mutex consoleLock;
std::vector<std::string> consoleLines;
void keepConsoleLine(const char *text) {
    std::lock_guard<std::mutex> g(consoleLock);
    consoleLines.emplace_back(text);
}
// Shutters taken since the last mark: the trigger pulses the GPIO stand-in saw on line 101.
uint64_t pulseMark = 0;
void markShutters() {
    pulseMark = zeldev::gpioPulses();
}
uint64_t shutters() {
    return zeldev::gpioPulses() - pulseMark;
}

bool consoleHas(const std::string &line) {
    std::lock_guard<std::mutex> g(consoleLock);
    for (const std::string &l : consoleLines)
        if (l.find(line) != std::string::npos) return true;
    return false;
}

struct Session {
    zeltest::ScopedRoot *root = new zeltest::ScopedRoot;
    zeltest::ScaledSettings *settings = new zeltest::ScaledSettings(tk820Settings, 16);
    zeltest::McuSim *sim = new zeltest::McuSim(root->path());

    Session() {
        zeldev::setProfile(zeldev::Profile::Tk820);
        zeldev::resetBoard();
        tkmcu::clearMcuState();
        zelSetTimeScale(10);
        setZelConsoleSink(keepConsoleLine);
        cfgSet(config.syncSignalType, static_cast<uint8_t>(2));
        cfgSet(config.gpuReady, static_cast<uint8_t>(1));
        EXPECT_EQ(memp_init(), 0);
        sim->writeSettings(kSettings);
        EXPECT_TRUE(sim->start());
        startMcuCommServer();
        EXPECT_TRUE(zeltest::waitFor([] { return getCoMcuConnectStatus() == 255; }));
    }
};

Session &session() { return zeltest::RunSession<Session>::get(); }

// Payloads (hex) of the coprocessor's frames of one command, in order.
std::vector<std::string> requests(const char *cmd) {
    std::vector<std::string> out;
    for (const zeltest::JournalEntry &e : session().sim->events("frame", "co"))
        if (e["cmd"] == cmd) out.push_back(e["payload"]);
    return out;
}

// Waits until the coprocessor has decoded a frame of cmd beyond the first `before`; the payload they
// all carry, or "mixed". A request whose answer came late is sent once more by the link: same payload.
std::string awaitRequest(const char *cmd, size_t before) {
    std::vector<std::string> got;
    zeltest::waitFor([&] { return (got = requests(cmd)).size() > before; });
    if (got.size() <= before) return "";
    for (size_t i = before + 1; i < got.size(); ++i)
        if (got[i] != got[before]) return "mixed";
    return got[before];
}

void setBaro(float height) {
    TiffScope cache;
    peripheralCache.tiff_comcu.mcu_baro.agl_altitude = height;
}

void setLatitude(double lat) {
    TiffScope cache;
    peripheralCache.tiff_dls.dls_gps.gps_latitude = static_cast<int32_t>(std::lround(lat * 1e7));
    peripheralCache.tiff_dls.dls_gps.gps_longitude = 1139000000;
}

bool threadRunning = false;
// Starts the mode thread once in this process, as main does; false when it does not start.
bool startThreadOnce() {
    if (!threadRunning) threadRunning = startModeSwitchThread() == 0;
    return threadRunning;
}

TEST(Tk820TriggerThread, StartSendsTheSyncTypeThenDisarmsOrArmsTheInput) {
    session();
    struct Case {
        const char *name;
        MODE_TYPE mode;
        const char *external;
    };
    const Case cases[] = {
        {"timer mode", TRI_MODE_TIME, "0300000000"},
        {"external mode from the table", TRI_MODE_EX, "020000c03f"},
    };
    for (const Case &c : cases) {
        const size_t syncs = requests(SYNC).size();
        const size_t externals = requests(EXTERNAL).size();
        mode_type.store(c.mode);
        modeConfig.out_mode = {2, 1.5f};
        const uint64_t t0 = zelClockMs();
        triModeStartUp();
        EXPECT_GE(zelClockMs() - t0, 2000u) << c.name;
        EXPECT_EQ(awaitRequest(SYNC, syncs), "020000c03f") << c.name;
        EXPECT_EQ(awaitRequest(EXTERNAL, externals), c.external) << c.name;
    }
}

TEST(Tk820TriggerThread, ExternalSetUpByType) {
    session();
    struct Case {
        uint8_t type;
        float threshold;
        const char *sent;  // nullptr: nothing
    };
    const Case cases[] = {
        {0, 1.5f, "0000000000"}, {1, 1.5f, "0100000000"}, {2, 2.5f, "0200002040"},
        {3, 1.5f, "0300000000"}, {4, 1.5f, nullptr},      {9, 1.5f, nullptr},
    };
    for (const Case &c : cases) {
        const size_t before = requests(EXTERNAL).size();
        modeConfig.out_mode = {c.type, c.threshold};
        handleExternalTrigger();
        if (c.sent != nullptr) {
            EXPECT_EQ(awaitRequest(EXTERNAL, before), c.sent) << int(c.type);
        }
    }
    // Types 4 and 9 never reach the coprocessor.
    for (const std::string &p : requests(EXTERNAL)) {
        EXPECT_NE(p.substr(0, 2), "04");
        EXPECT_NE(p.substr(0, 2), "09");
    }
}

TEST(Tk820TriggerThread, MessagesChangeTheModeAndTheCoprocessorsInput) {
    session();
    // An unreadable table: the thread starts, shoots nothing and still takes messages.
    mode_type.store(static_cast<MODE_TYPE>(-1));
    markShutters();
    const size_t syncs = requests(SYNC).size();
    const size_t externals = requests(EXTERNAL).size();
    ASSERT_FALSE(threadRunning);
    ASSERT_TRUE(startThreadOnce());
    EXPECT_EQ(awaitRequest(SYNC, syncs), "020000c03f");
    EXPECT_EQ(awaitRequest(EXTERNAL, externals), "0300000000");
    EXPECT_EQ(getTriMode(nullptr), -1);
    EXPECT_TRUE(shutters() == 0);

    struct Case {
        const char *name;
        MODE_TYPE post;
        float arg[2];
        MODE_TYPE mode;
        const char *external;
        float altitude;           // fAltitude afterwards (overlap messages)
        double distance;          // distanceARB afterwards (overlap messages)
        const char *stdoutLine;   // printed on standard output
        const char *consoleLine;  // printed on the console
    };
    const Case cases[] = {
        {"external with PWM", TRI_MODE_EX, {2, 2.5f}, TRI_MODE_EX, "0200002040", 0, 0, nullptr, nullptr},
        {"external on falling edges",
         TRI_MODE_EX,
         {1, 2.5f},
         TRI_MODE_EX,
         "0100000000",
         0,
         0,
         nullptr,
         nullptr},
        {"overlap",
         TRI_MODE_OVLP,
         {80, 100},
         TRI_MODE_OVLP,
         "0300000000",
         100,
         13.52,
         "mode_type = TRI_MODE_OVLP R:80.000000 A:100.000000",
         nullptr},
        {"overlap keeps an altitude of 1 m or less",
         TRI_MODE_OVLP,
         {80, 0.5f},
         TRI_MODE_OVLP,
         "0300000000",
         100,
         13.52,
         "mode_type = TRI_MODE_OVLP R:80.000000 A:100.000000",
         nullptr},
        {"timer",
         TRI_MODE_TIME,
         {0.5f, 50},
         TRI_MODE_TIME,
         "0300000000",
         0,
         0,
         nullptr,
         "mode_type = TRI_MODE_TIME T:0.500000 A:50.000000"},
        {"off", TRI_MODE_OFF, {0, 0}, TRI_MODE_OFF, "0300000000", 0, 0, nullptr, "mode_type = TRI_MODE_OFF"},
        {"end marker means off", TRI_MODE_TAIL, {0, 0}, TRI_MODE_OFF, "0300000000", 0, 0, nullptr, nullptr},
        {"unknown mode means off",
         static_cast<MODE_TYPE>(9),
         {0, 0},
         TRI_MODE_OFF,
         "0300000000",
         0,
         0,
         nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        const size_t before = requests(EXTERNAL).size();
        std::string out;
        {
            zeltest::CaptureStdout capture;
            float arg[2] = {c.arg[0], c.arg[1]};
            ASSERT_EQ(setTriMode(c.post, arg), 640) << c.name;
            EXPECT_EQ(awaitRequest(EXTERNAL, before), c.external) << c.name;
            if (c.stdoutLine != nullptr)
                zeltest::waitFor([&] { return capture.text().find(c.stdoutLine) != std::string::npos; });
            out = capture.text();
        }
        modeConfigInfo info{};
        EXPECT_TRUE(zeltest::waitFor([&] { return getTriMode(&info) == c.mode; })) << c.name;
        if (c.stdoutLine != nullptr) {
            EXPECT_NE(out.find(c.stdoutLine), std::string::npos) << c.name << ": " << out;
            EXPECT_FALSE(consoleHas(c.stdoutLine)) << c.name;
        }
        if (c.consoleLine != nullptr) {
            EXPECT_TRUE(zeltest::waitFor([&] { return consoleHas(c.consoleLine); })) << c.name;
        }
        if (c.mode == TRI_MODE_OVLP) {
            EXPECT_FLOAT_EQ(info.ovlp_mode.fAltitude, c.altitude) << c.name;
            EXPECT_NEAR(distanceARB.load(), c.distance, 0.005) << c.name;  // to the centimetre
        }
        if (c.mode == TRI_MODE_TIME) {
            EXPECT_FLOAT_EQ(info.time_mode.fTime, 0.5f);
            EXPECT_FLOAT_EQ(info.time_mode.fLowLtdHeight, 50);
            EXPECT_EQ(timerWaitMs(info.time_mode.fTime), 500);
        }
        if (c.mode == TRI_MODE_EX) {
            EXPECT_EQ(info.out_mode.cSignalTrigType, static_cast<uint8_t>(c.arg[0])) << c.name;
            EXPECT_FLOAT_EQ(info.out_mode.fPwmThreshold, 2.5f) << c.name;
        }
    }

    // Timer mode at any height keeps shooting until the timer pause stops it.
    markShutters();
    float timer[2] = {0.5f, 0};
    ASSERT_EQ(setTriMode(TRI_MODE_TIME, timer), 640);
    EXPECT_TRUE(zeltest::waitFor([] { return shutters() >= 3; }));
    setTimerTrggerPauseFlag(1);
    const size_t paused = shutters();
    // A timer message re-enters the loop for a pass at once, paused here; the external-mode message
    // after it shows, by its request, that the pass has run.
    const size_t before = requests(EXTERNAL).size();
    ASSERT_EQ(setTriMode(TRI_MODE_TIME, timer), 640);
    float falling[2] = {1, 0};
    ASSERT_EQ(setTriMode(TRI_MODE_EX, falling), 640);
    EXPECT_EQ(awaitRequest(EXTERNAL, before + 1), "0100000000");
    // At most a pass already under way when the flag was set.
    EXPECT_LE(shutters(), paused + 1);
    setTimerTrggerPauseFlag(0);
    ASSERT_EQ(setTriMode(TRI_MODE_OFF, nullptr), 640);
    EXPECT_TRUE(zeltest::waitFor([] { return getTriMode(nullptr) == TRI_MODE_OFF; }));
}

TEST(Tk820TriggerThread, OverlapShootsWhenFlownAndAMessageRebasesTheReference) {
    session();
    setBaro(50);
    setLatitude(22.5);
    const size_t starts = requests(EXTERNAL).size();
    ASSERT_TRUE(startThreadOnce());
    if (starts == 0) awaitRequest(EXTERNAL, 0);  // the thread's own start request
    markShutters();
    float overlap[2] = {80, 100};
    size_t before = requests(EXTERNAL).size();
    ASSERT_EQ(setTriMode(TRI_MODE_OVLP, overlap), 640);
    EXPECT_EQ(awaitRequest(EXTERNAL, before), "0300000000");
    // The request seen may be a late one of the previous mode; the mode shows once the reference is taken.
    ASSERT_TRUE(zeltest::waitFor([] { return getTriMode(nullptr) == TRI_MODE_OVLP; }));
    setLatitude(22.500122);  // 13.6 m flown
    EXPECT_TRUE(zeltest::waitFor([] { return shutters() == 1; }));

    // Flown far away in off mode, a new overlap message makes the position there the reference: its
    // pass takes nothing.
    before = requests(EXTERNAL).size();
    ASSERT_EQ(setTriMode(TRI_MODE_OFF, nullptr), 640);
    EXPECT_EQ(awaitRequest(EXTERNAL, before), "0300000000");
    setLatitude(23.0);
    before = requests(EXTERNAL).size();
    ASSERT_EQ(setTriMode(TRI_MODE_OVLP, overlap), 640);
    float falling[2] = {1, 0};
    ASSERT_EQ(setTriMode(TRI_MODE_EX, falling), 640);
    EXPECT_EQ(awaitRequest(EXTERNAL, before + 1), "0100000000");
    EXPECT_EQ(shutters(), 1u);
    ASSERT_EQ(setTriMode(TRI_MODE_OFF, nullptr), 640);
    EXPECT_TRUE(zeltest::waitFor([] { return getTriMode(nullptr) == TRI_MODE_OFF; }));
}

TEST(Tk820TriggerThread, AnExternalTypeThatIsNoByteArmsNothing) {
    session();
    ASSERT_TRUE(startThreadOnce());
    const size_t before = requests(EXTERNAL).size();
    for (float type : {std::nanf(""), -1.0f, 1e9f, 256.0f}) {
        float arg[2] = {type, 1.5f};
        ASSERT_EQ(setTriMode(TRI_MODE_EX, arg), 640);
    }
    ASSERT_EQ(setTriMode(TRI_MODE_OFF, nullptr), 640);
    // The first request after them is the off mode's.
    EXPECT_EQ(awaitRequest(EXTERNAL, before), "0300000000");
    EXPECT_TRUE(zeltest::waitFor([] { return getTriMode(nullptr) == TRI_MODE_OFF; }));
}

}  // namespace

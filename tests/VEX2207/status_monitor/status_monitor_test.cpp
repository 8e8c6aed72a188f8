// The status monitor's check thread, started once in this process as main does, on a simulated
// camera: temperatures from the thermal-zone file and the cache, storage through the capacity seam,
// the DLS link through its heartbeat answers, and the word the LED callbacks receive.
#include "status_monitor/status_monitor.h"

#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "api_protocol/api_types.h"
#include "camera_profile/config.h"
#include "mcu_manager/mcu_protocol.h"
#include "mcu_manager/peripheral_cache.h"
#include "test_support.h"
#include "util/zel_clock.h"

namespace {

constexpr char kCpuTemp[] = "sys/devices/virtual/thermal/thermal_zone0/temp";

// Free 1 MiB blocks reported by fakeStatfs; atomic because the check thread reads it while tests
// change it.
std::atomic<uint32_t> freeMiB{1000};

// Reached through the capacity seam: 2000 blocks of 1 MiB make a 2000 MiB medium whose free and
// available counts follow freeMiB, so freeMiB = 499 reads back as freeCapacity 499 of
// totalCapacity 2000.
int fakeStatfs(const char *, struct statfs *buf) {
    *buf = {};
    buf->f_bsize = buf->f_frsize = 1 << 20;
    buf->f_blocks = 2000;
    buf->f_bfree = buf->f_bavail = freeMiB.load();
    return 0;
}

// The thread id lets a test keep only the calls made on its own thread, apart from those the check
// thread's passes make.
struct LedCall {
    uint16_t word;
    int type;  // -1 for the LED service
    std::thread::id thread;
};

// What the callbacks saw. Each pass of the check thread calls checkSenserChannelStatus once, after
// the pass has built its word.
struct Seen {
    std::mutex lock;
    std::vector<uint16_t> passWords;
    std::vector<LedCall> leds;
    // A one-shot action that channelStatus runs inside the next pass and then drops.
    std::function<void()> atNextPass;
    // Read by the capturing callback on every pass; tests flip it to change which link bits a pass
    // sets.
    std::atomic<bool> capturing{false};
};
// Never destroyed: the check thread calls back into it until the process has ended.
Seen &seen = *new Seen;

// Records the pass's word, swaps atNextPass out so it runs once, and runs it only after the lock
// is released, since std::mutex is not recursive and an action may need seen.lock.
int channelStatus(uint8_t *status) {
    *status = 0;
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> g(seen.lock);
        seen.passWords.push_back(getCameraStatus());
        action.swap(seen.atNextPass);
    }
    if (action) action();
    return 0;
}
bool capturing() { return seen.capturing.load(); }
int ledMcu(uint16_t word, int type) {
    std::lock_guard<std::mutex> g(seen.lock);
    seen.leds.push_back({word, type, std::this_thread::get_id()});
    return 0;
}
int ledService(uint16_t word) {
    std::lock_guard<std::mutex> g(seen.lock);
    seen.leds.push_back({word, -1, std::this_thread::get_id()});
    return 0;
}

// Fields follow checkFunction's order; ledMcu receives DLS_LED_MODE as its type, as the format
// test checks.
checkFunction checks = {channelStatus, capturing, ledMcu, ledService, DLS_LED_MODE, false};

size_t passCount() {
    std::lock_guard<std::mutex> g(seen.lock);
    return seen.passWords.size();
}

// The word after n more whole passes.
uint16_t afterPasses(size_t n = 2) {
    const size_t from = passCount();
    EXPECT_TRUE(zeltest::waitFor([&] { return passCount() >= from + n; }, std::chrono::seconds(10)));
    std::lock_guard<std::mutex> g(seen.lock);
    return seen.passWords.back();
}

// Bit b of the status word as 1 or 0.
bool has(uint16_t word, DEV_STATE_BIT b) { return (word >> b) & 1; }

// Written while a TiffScope is held, as every write to peripheralCache in these tests is.
void setBoardTemperature(float t) {
    TiffScope cache;
    peripheralCache.tiff_comcu.mcu_baro.temperature = t;
}

// The simulated camera and the check thread of this process; they run until it ends.
struct Monitor {
    // Never freed with the Monitor, which lives until the process ends; RemoveRoot deletes the
    // root alone.
    zeltest::ScopedRoot *root = new zeltest::ScopedRoot;
    zeltest::ScaledSettings *settings = new zeltest::ScaledSettings(vex2207Settings, 1);

    // Builds the camera before the thread starts: a 45 °C thermal zone, the medium folder, a
    // device file whose presence the storage bits follow, the statfs seam, and the programs' clock
    // at 50 times speed so passes come quickly.
    Monitor() {
        root->makeDirs("/sys/devices/virtual/thermal/thermal_zone0");
        root->makeDirs("/mnt/cf_card");
        root->makeDirs("/dev");
        zeltest::writeFile(root->path() + "/" + kCpuTemp, "45000\n");
        zeltest::writeFile(root->path() + "/dev/nvme0n1p1", "");
        setStorageStatfsHook(fakeStatfs);
        config.usePsdk = 1;
        snprintf(cameraProductInfo.productID, sizeof cameraProductInfo.productID, "%s", "VEXTEST0001");
        zelSetTimeScale(50);

        // Before the thread has its record a change reaches no LED.
        syncCameraStatus(UPGRADING_BIT, 1);
        EXPECT_TRUE(has(getCameraStatus(), UPGRADING_BIT));
        syncCameraStatus(UPGRADING_BIT, 0);
        // Read without the lock, as no check thread runs yet.
        EXPECT_TRUE(seen.leds.empty());

        // Waits for one whole pass so the first test already sees the snapshot filled at start.
        EXPECT_EQ(startCheckThread(&checks), 0);
        afterPasses(1);
    }
};

Monitor *started = nullptr;

// Started by whichever test runs first, so any test can run alone under a filter while later ones
// share the same camera and thread.
Monitor &monitor() {
    if (started == nullptr) started = new Monitor;
    return *started;
}

// The check thread never ends; the root goes at the end of the run.
struct RemoveRoot : ::testing::Environment {
    // Deletes only the root and leaves the Monitor in place.
    void TearDown() override {
        if (started != nullptr) delete started->root;
    }
};
// Registered during static initialisation, before RUN_ALL_TESTS; gtest owns the environment and
// calls TearDown after the last test.
const auto *const removeRoot = ::testing::AddGlobalTestEnvironment(new RemoveRoot);

TEST(StatusMonitor, FixedSnapshotMembersAreFilledAtStart) {
    monitor();
    EXPECT_EQ(tiffViTriGlobal.pstCameraCalibrationParaDeliver, cameraCalibrationLoadPara);
    EXPECT_EQ(std::string(tiffViTriGlobal.camera_product_info.productID), "VEXTEST0001");
    EXPECT_GE(tiffViTriGlobal.localTime.iYear, 2024);
    EXPECT_GE(tiffViTriGlobal.localTime.chMon, 1);
}

// Both thresholds are strict: 80000 millidegrees is exactly 80 °C and not over while 80001 is;
// 75.0 on the board is not over while 75.01 is.
TEST(StatusMonitor, OverheatAboveEightyOnTheCpuOrSeventyFiveOnTheBoard) {
    struct Case {
        const char *cpuMilli;
        float board;
        bool over;
    };
    const Monitor &m = monitor();
    for (const Case &c : {Case{"80000\n", 0, false}, Case{"80001\n", 0, true}, Case{"45000", 75.0f, false},
                          Case{"45000", 75.01f, true}, Case{"0", 0, false},
                          Case{"-5000", -5.0f, false}}) {
        SCOPED_TRACE(testing::Message() << c.cpuMilli << " " << c.board);
        zeltest::writeFile(m.root->path() + "/" + kCpuTemp, c.cpuMilli);
        setBoardTemperature(c.board);
        EXPECT_EQ(has(afterPasses(), OVERHEAT_BIT), c.over);
        EXPECT_EQ(getIsOverTemperature(), c.over ? 1 : 0);
        TemperatureInfo t{};
        EXPECT_EQ(getTemperatureInfo(&t), 0);
        // The reading is the file's value over 1000, so "80000\n" gives 80.0.
        EXPECT_FLOAT_EQ(t.cpuTemperature, std::stof(c.cpuMilli) / 1000.0f);
        EXPECT_FLOAT_EQ(t.pcbTemperature, c.board);
    }
    // A missing thermal zone reads 0 °C.
    zeltest::writeFile(m.root->path() + "/" + kCpuTemp, "90000");
    afterPasses();
    std::remove((m.root->path() + "/" + kCpuTemp).c_str());
    zeltest::CaptureStdout out;
    EXPECT_FALSE(has(afterPasses(), OVERHEAT_BIT));
    EXPECT_NE(out.text().find("open cpu tmep file error!"), std::string::npos);
    TemperatureInfo t{};
    getTemperatureInfo(&t);
    EXPECT_EQ(t.cpuTemperature, 0.0f);
    // Restores 45 °C for the later tests on the same camera.
    zeltest::writeFile(m.root->path() + "/" + kCpuTemp, "45000");
}

TEST(StatusMonitor, StorageBitsFollowFreeSpaceAndTheDevice) {
    const Monitor &m = monitor();
    const std::string dev = m.root->path() + "/dev/nvme0n1p1";
    storageStatusInfo s{};

    // 500 MiB free still keeps STORAGE_CAP_BIT clear; 499 sets it and turns writing off.
    freeMiB = 500;
    uint16_t w = afterPasses();
    EXPECT_FALSE(has(w, STORAGE_CAP_BIT));
    EXPECT_FALSE(has(w, NO_STORAGE_DEV_BIT));
    EXPECT_EQ(getSDWriteEnable(), 1);
    EXPECT_EQ(getSDFormatEnable(), 1);

    freeMiB = 499;
    EXPECT_TRUE(has(afterPasses(), STORAGE_CAP_BIT));
    EXPECT_EQ(getSDWriteEnable(), 0);
    getCameraStorageStatus(&s);
    EXPECT_EQ(s.freeCapacity, 499u);
    EXPECT_EQ(s.totalCapacity, 2000u);
    EXPECT_EQ(s.storageHealth, 1);

    // Medium gone: no device, nothing known, and the free-space bit as the last good pass left it.
    std::remove(dev.c_str());
    freeMiB = 1000;
    w = afterPasses();
    EXPECT_TRUE(has(w, NO_STORAGE_DEV_BIT));
    EXPECT_TRUE(has(w, STORAGE_CAP_BIT));
    getCameraStorageStatus(&s);
    EXPECT_EQ(s.totalCapacity, 0u);
    EXPECT_EQ(s.freeCapacity, 0u);
    EXPECT_EQ(s.storageHealth, 0);
    EXPECT_EQ(getSDWriteEnable(), 0);
    EXPECT_EQ(getSDFormatEnable(), 0);

    zeltest::writeFile(dev, "");
    w = afterPasses();
    EXPECT_FALSE(has(w, NO_STORAGE_DEV_BIT));
    EXPECT_FALSE(has(w, STORAGE_CAP_BIT));
}

TEST(StatusMonitor, SilentDlsIsFoundOnTheFourthPassAfterItsLastHeartbeat) {
    monitor();
    // While capturing is true the link shows through NORMAL_FS_BIT or DIS_NC_FS_BIT; clearing it
    // at the end moves the lost link to DIS_NC_BIT.
    seen.capturing = true;
    size_t armedAt = 0;
    {
        std::lock_guard<std::mutex> g(seen.lock);
        // The heartbeat answer is given from inside a pass; armedAt counts the words including
        // that pass's own, so words[0] is the first pass after the heartbeat.
        seen.atNextPass = [&armedAt] {
            uint8_t status = 0;
            mcuProtocolHeartbeatResult(nullptr, vex2207::API_DLS, &status, 1);
            armedAt = seen.passWords.size();
        };
    }
    // Six passes leave at least five words after the arming pass, as the ASSERT below requires.
    afterPasses(6);
    std::vector<uint16_t> words;
    {
        std::lock_guard<std::mutex> g(seen.lock);
        ASSERT_GT(armedAt, 0u);
        words.assign(seen.passWords.begin() + static_cast<long>(armedAt), seen.passWords.end());
    }
    ASSERT_GE(words.size(), 5u);
    for (int pass = 0; pass < 5; ++pass) {
        SCOPED_TRACE(pass + 1);
        // Passes 1 to 3 after the heartbeat still count as connected; from pass 4 on the link is
        // lost.
        const bool connected = pass < 3;
        EXPECT_EQ(has(words[pass], NORMAL_FS_BIT), connected);
        EXPECT_EQ(has(words[pass], DIS_NC_FS_BIT), !connected);
        EXPECT_FALSE(has(words[pass], NORMAL_BIT));
        EXPECT_FALSE(has(words[pass], DIS_NC_BIT));
    }
    seen.capturing = false;
    const uint16_t w = afterPasses();
    EXPECT_TRUE(has(w, DIS_NC_BIT));
    EXPECT_FALSE(has(w, DIS_NC_FS_BIT));
    // Exactly one of the four link bits after every pass, and bits 11-15 never.
    std::lock_guard<std::mutex> g(seen.lock);
    for (uint16_t word : seen.passWords) {
        EXPECT_EQ(has(word, DIS_NC_BIT) + has(word, DIS_NC_FS_BIT) + has(word, NORMAL_BIT) + has(word, NORMAL_FS_BIT),
                  1)
            << std::hex << word;
        EXPECT_EQ(word & 0xF800, 0);
    }
}

TEST(StatusMonitor, FormatReachesTheLedsAtOnceAndQuietSettersDoNot) {
    monitor();
    const auto me = std::this_thread::get_id();
    // Only calls on this thread count, since the check thread's passes also call the LED callbacks
    // and would make the counts vary.
    auto mine = [&] {
        std::vector<LedCall> out;
        std::lock_guard<std::mutex> g(seen.lock);
        for (const LedCall &c : seen.leds)
            if (c.thread == me) out.push_back(c);
        return out;
    };
    EXPECT_EQ(syncStorageStatus(1), 0);
    std::vector<LedCall> calls = mine();
    // A format reaches the LEDs at once on the calling thread, first through the MCU callback,
    // then through the LED service.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(has(calls[0].word, STORAGE_FORMAT_BIT));
    EXPECT_EQ(calls[0].type, DLS_LED_MODE);
    EXPECT_EQ(calls[1].type, -1);
    EXPECT_TRUE(has(afterPasses(), STORAGE_FORMAT_BIT));  // passes keep it
    syncStorageStatus(0);
    EXPECT_FALSE(has(getCameraStatus(), STORAGE_FORMAT_BIT));

    struct Case {
        int (*setter)(int);
        DEV_STATE_BIT bit;
    };
    for (const Case &c : {Case{setSDFormatFlag, STORAGE_FORMAT_BIT}, Case{setCameraUpdateStatus, UPGRADING_BIT},
                          Case{setCameraUpdateFinishedStatus, UPGRADE_SUC_BIT}}) {
        SCOPED_TRACE(int(c.bit));
        EXPECT_EQ(c.setter(1), 0);
        EXPECT_TRUE(has(getCameraStatus(), c.bit));
        EXPECT_EQ(c.setter(2), 0);  // neither set nor clear
        EXPECT_TRUE(has(getCameraStatus(), c.bit));
        EXPECT_EQ(c.setter(0), 0);
        EXPECT_FALSE(has(getCameraStatus(), c.bit));
    }
    // Four: two from syncStorageStatus(1) and two from syncStorageStatus(0); the three setters add
    // none.
    EXPECT_EQ(mine().size(), 4u);
}

}  // namespace

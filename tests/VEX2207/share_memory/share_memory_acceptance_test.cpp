// The shared status block as the on-device web server sees it: created in a simulated camera's root
// with its own semaphore key, the publisher started once for the process at a quickened clock, the
// block read at its stated offsets by the web client's independent reader (python3-sysv-ipc) and
// seen by ipcs; the watchdog that lets go of the timer-trigger pause, and the semaphore around
// every access. The block and the semaphore set are removed at the end.
#include "share_memory/share_memory.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "camera_profile/config.h"
#include "devsim.h"
#include "shared_block_camera.h"
#include "thread_apis/semset.h"
#include "trigger_mode/trigger_mode.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"
#include "web_backend_hsi/web_backend_hsi.h"

namespace {

using namespace std::chrono_literals;

constexpr double kTimeScale = 16;

SharedBlockCamera *camera = nullptr;

class SharedBlock : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (camera != nullptr) return;
        camera = new SharedBlockCamera(0x5E);
        // The bus's transfer times are real-time pauses within the publisher's pass: the watchdog
        // case steps the clock only between passes, so the bus is untimed here.
        zeldev::I2cSettings bus = zeldev::i2cSettings();
        bus.clockHz = 0;
        zeldev::setI2cSettings(bus);
        zelSetTimeScale(kTimeScale);
        updateShareMemory(camera->block);
    }
    void TearDown() override {
        setTimerTrggerPauseFlag(0);
        startSaveImage(0);
    }
    m_share_msg &block() { return *camera->block; }
    const std::string &root() { return camera->root.path(); }

    // The block through the web client, as one JSON object; null when it could not be read.
    cJSON *readBlock() {
        const zeltest::ToolResult r =
            zeltest::runTool({"/usr/bin/python3", zeltest::sourceDir() + "/tools/web_client/web_client.py", "block",
                              root(), "--sem-key", std::to_string(camera->semKey)},
                             true);
        EXPECT_EQ(r.status, 0) << r.out;
        return cJSON_Parse(r.out.c_str());
    }
};

double num(const cJSON *o, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, name);
    EXPECT_TRUE(cJSON_IsNumber(item)) << name;
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

std::string str(const cJSON *o, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// The ipcs line of the key in the listing of kind "-m" or "-s": "key id owner perms bytes|nsems ...".
std::vector<std::string> ipcsLine(const char *kind, unsigned key) {
    const zeltest::ToolResult r = zeltest::runTool({"ipcs", kind}, true);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", key);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (!w.empty() && w[0] == hex) return w;
    }
    return {};
}

TEST_F(SharedBlock, IpcsShowsTheBlockAndItsSemaphoreWithTheirKeysSizeAndMode) {
    cJSON *o = readBlock();
    ASSERT_NE(o, nullptr);
    const auto shmKey = static_cast<unsigned>(static_cast<int64_t>(num(o, "key")));
    EXPECT_EQ(static_cast<key_t>(shmKey), ftok(root().c_str(), 99)) << "the block's key is ftok of the root, 99";
    EXPECT_EQ(num(o, "size"), 1520);
    cJSON_Delete(o);

    const auto shm = ipcsLine("-m", shmKey);
    ASSERT_GE(shm.size(), 5u) << "no ipcs -m line for the block";
    EXPECT_EQ(shm[3], "666");
    EXPECT_EQ(shm[4], "1520");
    const auto sem = ipcsLine("-s", static_cast<unsigned>(camera->semKey));
    ASSERT_GE(sem.size(), 5u) << "no ipcs -s line for the semaphore set";
    EXPECT_EQ(sem[1], std::to_string(block().signalId));
    EXPECT_EQ(sem[3], "666");
    EXPECT_EQ(sem[4], "1");
    EXPECT_EQ(semctl(block().signalId, 0, GETVAL), 1) << "free between accesses";
}

TEST_F(SharedBlock, PublisherWritesTheStatusAtTheStatedOffsets) {
    viChnStatus.store(0x5A);
    config.manuExposure = 1;
    config.currentTestMode = 3;
    startSaveImage(1);
    auto fpga = zeldev::fpgaSettings();
    fpga.temperatureRaw = static_cast<uint16_t>(31.5 * 128);
    zeldev::setFpgaSettings(fpga);
    {
        TiffScope lock;
        peripheralCache.tiff_comcu.mcu_baro.imu_pa = 100812.5f;
        peripheralCache.tiff_comcu.mcu_baro.agl_altitude = 87.5f;
        peripheralCache.tiff_comcu.mcu_imu.imu_roll = -3.5f;
        peripheralCache.tiff_comcu.mcuStatus = 7;
        m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
        g.gps_longitude = 1163912345;
        g.gps_latitude = -399876543;
        g.gps_year = 2026, g.gps_month = 12, g.gps_day = 14, g.gps_hour = 5, g.gps_min = 6, g.gps_sec = 7;
        snprintf(peripheralCache.tiff_dls.dlsSN, sizeof peripheralCache.tiff_dls.dlsSN, "%s", "DLS00012345");
        memcpy(peripheralCache.tiff_dls.dlsVersion, "V1.2.3\0", 8);
        peripheralCache.rtk_info.rtk_info_update = true;
        peripheralCache.rtk_info.rtk_longitude = 116.123456789;
    }

    // A pass gathers the storage copy first: the pass that shows it began after everything was set.
    {
        pthread_mutex_lock(&devStatus.lock);
        cameraStorageStatus = {61000, 52000, 1, 1, 1};
        cameraTemperature = {47.5f, 33.25f, 0, 0, 0, 0};
        devStatus.state.store(1u << NORMAL_FS_BIT | 1u << STORAGE_CAP_BIT);
        pthread_mutex_unlock(&devStatus.lock);
    }
    cJSON *o = nullptr;
    ASSERT_TRUE(zeltest::waitFor(
        [&] {
            cJSON_Delete(o);
            o = readBlock();
            return o != nullptr && num(o, "storageTotalMiB") == 61000;
        },
        10s));
    EXPECT_EQ(num(o, "signalId"), block().signalId);
    EXPECT_EQ(num(o, "storageTotalMiB"), 61000);
    EXPECT_EQ(num(o, "storageFreeMiB"), 52000);
    EXPECT_EQ(num(o, "storageHealth"), 1);
    EXPECT_EQ(num(o, "storageWriteEnable"), 1);
    EXPECT_EQ(num(o, "cpuTemperature"), 47.5);
    EXPECT_EQ(num(o, "pcbTemperature"), 33.25);
    EXPECT_EQ(num(o, "focalTemperature1"), 31.5) << "the FPGA's sensor temperature";
    EXPECT_NEAR(num(o, "baroTemperature"), 25.3, 1e-4) << "the pressure sensor's file (25300)";
    EXPECT_EQ(num(o, "baroPressure"), 100812.5);
    EXPECT_EQ(num(o, "aglAltitude"), 87.5);
    EXPECT_EQ(num(o, "imuRoll"), -3.5);
    EXPECT_EQ(num(o, "mcuStatus"), 7);
    EXPECT_EQ(num(o, "gpsLongitude"), 1163912345);
    EXPECT_EQ(num(o, "gpsLatitude"), -399876543);
    EXPECT_EQ(num(o, "gpsYear"), 2026);
    EXPECT_EQ(num(o, "gpsSecond"), 7);
    EXPECT_EQ(str(o, "dlsSN"), "DLS00012345");
    EXPECT_EQ(str(o, "dlsVersion"), "V1.2.3");
    EXPECT_EQ(num(o, "rtkInfoUpdate"), 1);
    EXPECT_EQ(num(o, "rtkLongitude"), 116.123456789);
    EXPECT_EQ(num(o, "dlsConnectStatus"), 1);
    EXPECT_EQ(num(o, "manuExposure"), 1);
    EXPECT_EQ(num(o, "webTestMode"), 3);
    EXPECT_EQ(num(o, "cameraStatus"), 1u << NORMAL_FS_BIT | 1u << STORAGE_CAP_BIT);
    EXPECT_EQ(num(o, "reserved2"), 0);
    EXPECT_EQ(num(o, "reserved3"), 0);
    cJSON_Delete(o);
    {
        TiffScope lock;
        EXPECT_NEAR(peripheralCache.tiff_comcu.mcu_baro.temperature, 25.3f, 1e-4);
    }
}

// The pressure sensor's file holds signed thousandths of a degree.
TEST_F(SharedBlock, PressureSensorTemperatureBelowFreezingReadsNegative) {
    const std::string file = root() + "/sys/bus/iio/devices/iio:device0/in_temp_input";
    const std::string saved = zeltest::readFile(file);
    zeltest::writeFile(file, "-5000\n");
    float t = 0;
    EXPECT_EQ(getQiyaTemp_rockchip(&t), 0);
    EXPECT_EQ(t, -5.0f);
    zeltest::writeFile(file, saved);
}

// The status word has the DLS bits 4 and 5 (not connected, capture off / on) and 8 and 9 (connected).
TEST_F(SharedBlock, DlsConnectStatusFollowsTheLinkWhetherCaptureIsOnOrOff) {
    struct Case {
        uint16_t word;
        bool connected;
    };
    const Case cases[] = {
        {1u << NORMAL_BIT, true},      {1u << NORMAL_FS_BIT, true}, {1u << DIS_NC_BIT, false},
        {1u << DIS_NC_FS_BIT, false},  // link lost during a capture
        {0, false},                    // before the status monitor's first pass
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        devStatus.state.store(c.word);
        EXPECT_TRUE(zeltest::waitFor([&] {
            P(block().signalId, 0);
            const bool seen = block().cameraStatus == c.word && block().dlsConnectStatus == c.connected;
            V(block().signalId, 0);
            return seen;
        }));
    }
}

// The watchdog halves the flag once a second of the programs' clock (every second pass from the
// third): eight halvings after a request, more than 7 and at most 8 s later, the pause goes, once,
// and a request in between starts the count again. On the stepped clock, in steps of a tenth of a
// second: every time is one the programs' clock gave, however late the host ran this thread.
TEST_F(SharedBlock, WatchdogClearsTheTimerPauseAbout8SecondsAfterTheLastRequest) {
    zeltest::SteppedClock stepped;
    auto clearedAfterMs = [](uint64_t since) {
        EXPECT_TRUE(zeltest::stepClockUntil([] { return getTimerTrggerPauseFlag() == 0; }, 100000));
        return zelClockMs() - since;
    };
    // Past the publisher's third pass, where the halving starts, when this runs first in the binary.
    const uint64_t stepped0 = zelClockMs();
    ASSERT_TRUE(zeltest::stepClockUntil([&] { return zelClockMs() - stepped0 >= 2000; }, 100000));
    ASSERT_EQ(updateWebConnectFlag(), 0);
    const uint64_t request = zelClockMs();
    setTimerTrggerPauseFlag(1);
    const uint64_t first = clearedAfterMs(request);
    EXPECT_GT(first, 7000u);
    EXPECT_LE(first, 8000u);

    // Cleared once: the flag starts again from 255, so the next clearing is another 8 s away.
    const uint64_t again = zelClockMs();
    setTimerTrggerPauseFlag(1);
    const uint64_t next = clearedAfterMs(again);
    EXPECT_GT(next, 7000u);
    EXPECT_LE(next, 8000u);

    // A request 4 s in keeps the live view's pause for 8 s more.
    ASSERT_EQ(updateWebConnectFlag(), 0);
    const uint64_t start = zelClockMs();
    setTimerTrggerPauseFlag(1);
    ASSERT_TRUE(zeltest::stepClockUntil([&] { return zelClockMs() - start >= 4000; }, 100000));
    EXPECT_EQ(zelClockMs() - start, 4000u);
    EXPECT_EQ(getTimerTrggerPauseFlag(), 1);
    const uint64_t second = zelClockMs();
    ASSERT_EQ(updateWebConnectFlag(), 0);
    const uint64_t last = clearedAfterMs(second);
    EXPECT_GT(last, 7000u);
    EXPECT_LE(last, 8000u);
}

// Whoever holds semaphore 0 has the block to itself: the web request's refresh and the publisher wait.
TEST_F(SharedBlock, EveryAccessWaitsForTheSemaphore) {
    ASSERT_EQ(P(block().signalId, 0), 0);
    block().reserved1 = 77;
    block().webConnectFlag = 9;
    std::atomic<bool> refreshed{false};
    std::thread request([&] {
        updateWebConnectFlag();
        refreshed = true;
    });
    // Several passes of the publisher fit into this wait.
    EXPECT_FALSE(zeltest::waitFor([&] { return refreshed.load(); }, 300ms));
    EXPECT_EQ(block().reserved1, 77);
    EXPECT_EQ(block().webConnectFlag, 9);
    ASSERT_EQ(V(block().signalId, 0), 0);
    request.join();
    EXPECT_TRUE(refreshed);
    EXPECT_TRUE(zeltest::waitFor([&] {
        P(block().signalId, 0);
        const bool republished = block().reserved1 == 0;
        V(block().signalId, 0);
        return republished;
    }));
}

// A root without its folder has no key: the start-up path ends the process with status 1, and
// nothing is created.
TEST(SharedBlockStart, WithoutItsKeyTheProcessEndsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zeltest::SettingsCopy settings(vex2207Settings);
    // No folder is made for it: the death test's child runs this body again and ends without
    // cleaning up.
    const std::string previous(zelRoot());
    zelSetRoot("/nonexistent/zel-camera-root");
    EXPECT_EXIT(init_share_mem(), testing::ExitedWithCode(1), "");
    zelSetRoot(previous.c_str());
    EXPECT_EQ(updateShareMemory(nullptr), -1);
}

}  // namespace

int main(int argc, char **argv) { runTestsAndEnd(argc, argv, camera); }

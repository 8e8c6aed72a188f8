// The check pass on a camera root: the medium through the storage manager and its capacity seam, the
// temperatures, the live-sensor mask and the two links through the cache, and the word the links
// carry to the microcontrollers.
#include "StatusMonitor/status_monitor.h"

#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "../Mcu/mcu_link_fixture.h"
#include "devsim.h"
#include "doubles.h"
#include "hisim.h"
#include "sony_imx577/imx577.h"
#include "storage/storage_manager.h"
#include "test_support.h"

using namespace tkmcu;

namespace {

std::atomic<uint32_t> freeMiB{1000};

int fakeStatfs(const char *, struct statfs *buf) {
    *buf = {};
    buf->f_bsize = buf->f_frsize = 1 << 20;
    buf->f_blocks = 4000;
    buf->f_bfree = buf->f_bavail = freeMiB.load();
    return 0;
}

bool has(uint16_t word, DEV_STATE_BIT b) { return (word >> b) & 1; }

constexpr uint16_t kNeverSet = (1u << STORAGE_WRITE_PROTECT_BIT) | (1u << UPGRADE_FAILD_BIT) | (1u << UPGRADING_BIT) |
                               (1u << NORMAL_BIT) | (1u << UPGRADE_SUC_BIT);

// A camera root with the medium "/dev/sda1", a channel for both microcontrollers and a fresh word.
struct Camera {
    McuLink link;  // has a root of its own, so it comes first
    zeltest::ScopedRoot root;

    Camera() {
        root.makeDirs("/mnt/udisk");
        root.makeDirs("/dev");
        zeltest::writeFile(medium(), "");
        setStorageStatfsHook(fakeStatfs);
        freeMiB = 1000;
        openColourSensor();
        CameraStatus.state.store(0);
        cameraTemperature = TemperatureInfo{};
        setStorageCheckFlag(0);
        {
            TiffScope cache;
            peripheralCache.tiff_dls.dls_gps.gps_fixType = 3;
            // A known version: a live DLS is not asked for it (and so nothing waits for an answer).
            memcpy(peripheralCache.tiff_dls.dlsVersion, "V1.0.0", 7);
        }
        dlsConnectStatus.store(255);
        coMcuConnectStatus.store(255);
    }
    ~Camera() {
        imx577_i2c_exit(0);
        setStorageStatfsHook(nullptr);
    }

    // The colour sensor's bus open and its temperature byte at 40 degrees, as after the ISP started it.
    static void openColourSensor() {
        zeldev::tk820SensorClock(0, true);
        zeldev::setImx577Temperature(40);
        ASSERT_EQ(imx577_i2c_init(0), 0);
    }

    std::string medium() const { return root.path() + "/dev/sda1"; }

    // The LED words sent since frame `from`.
    std::vector<uint16_t> ledWords(size_t from) const {
        std::vector<uint16_t> words;
        const std::vector<Bytes> all = link.sent();
        for (size_t k = from; k < all.size(); ++k)
            if (all[k].size() >= 13 && all[k][6] == 0xE1)
                words.push_back(static_cast<uint16_t>(all[k][11] | all[k][12] << 8));
        return words;
    }
    // One pass; the LED words it sent.
    std::vector<uint16_t> pass() {
        const size_t from = link.sent().size();
        checkCameraStatusPass();
        EXPECT_EQ(getCameraStatus() & kNeverSet, 0);
        return ledWords(from);
    }
};

enum class Medium { Present, Missing, Directory };

TEST(Tk820StatusMonitor, StorageTable) {
    Camera cam;
    struct Row {
        const char *name;
        Medium medium;
        uint32_t freeMiB;
        StorageStatusInfo record;
        bool noStorage, cap;
        uint8_t checkFlag;
    };
    const Row rows[] = {
        {"500 MiB free", Medium::Present, 500, {4000, 500, 1, 1, 1}, false, false, 0},
        {"499 MiB free", Medium::Present, 499, {4000, 499, 1, 1, 0}, false, true, 0},
        {"no medium", Medium::Missing, 1000, {0, 0, 0, 0, 0}, true, true, 1},
        {"medium back", Medium::Present, 1000, {4000, 1000, 1, 1, 1}, false, false, 0},
        {"not writable (a directory)", Medium::Directory, 1000, {0, 0, 0, 0, 0}, true, false, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove_all(cam.medium());
        if (r.medium == Medium::Present) zeltest::writeFile(cam.medium(), "");
        if (r.medium == Medium::Directory) std::filesystem::create_directory(cam.medium());
        freeMiB = r.freeMiB;
        setStorageCheckFlag(0);
        const bool wasMissing = has(getCameraStatus(), NO_STORAGE_DEV_BIT);
        const std::vector<uint16_t> sent = cam.pass();

        StorageStatusInfo s{};
        ASSERT_EQ(getcameraStorageStatus(&s), 0);
        EXPECT_EQ(memcmp(&s, &r.record, sizeof s), 0)
            << s.totalCapacity << " " << s.freeCapacity << " " << s.sdCardHealth << s.SDFormatEnable << s.SDWriteEnable;
        EXPECT_EQ(getStorageWriteEnable(), r.record.SDWriteEnable);
        EXPECT_EQ(getStorageFormatEnable(), r.record.SDFormatEnable);
        const uint16_t word = getCameraStatus();
        EXPECT_EQ(has(word, NO_STORAGE_DEV_BIT), r.noStorage);
        EXPECT_EQ(has(word, STORAGE_CAP_BIT), r.cap);
        EXPECT_EQ(getStorageCheckFlag(), r.checkFlag);
        // The medium coming back is told at once, before the pass sends its word.
        const bool back = wasMissing && !r.noStorage;
        ASSERT_EQ(sent.size(), back ? 4u : 2u);
        if (back) {
            EXPECT_FALSE(has(sent[0], NO_STORAGE_DEV_BIT));
        }
        EXPECT_EQ(sent.back(), word);
    }
}

TEST(Tk820StatusMonitor, TemperatureTable) {
    Camera cam;
    struct Row {
        float cpu;
        int colour;
        bool over;
    };
    for (const Row &r : {Row{80.0f, 40, false}, Row{80.1f, 40, true}, Row{20.0f, 75, false}, Row{20.0f, 76, true}}) {
        SCOPED_TRACE(testing::Message() << r.cpu << " " << r.colour);
        EXPECT_EQ(overTemperature(r.cpu, r.colour), r.over);
    }

    // The CPU through the board's "/dev/temp".
    struct RawRow {
        uint32_t raw;
        float celsius;
        bool over;
    };
    for (const RawRow &r : {RawRow{116, -40.0f, false}, RawRow{922, 125.0f, true}, RawRow{531, 44.96f, false},
                            RawRow{702, 79.96f, false}, RawRow{703, 80.17f, true}}) {
        SCOPED_TRACE(r.raw);
        ASSERT_EQ(zeldev::setCpuTempRaw(r.raw), 0);
        float cpu = 0;
        EXPECT_EQ(getCpuTemp(&cpu), 0);
        EXPECT_NEAR(cpu, r.celsius, 0.005);
        cam.pass();
        TemperatureInfo t{};
        ASSERT_EQ(getTemperatureInfo(&t), 0);
        EXPECT_EQ(t.cpuTemperature, cpu);
        EXPECT_EQ(has(getCameraStatus(), OVERHEAT_BIT), r.over);
    }
    zeldev::setCpuTempRaw(531);
    // The colour sensor's temperature byte; a read that fails counts as cool.
    struct ColourRow {
        uint8_t raw;
        bool readFails, over;
    };
    for (const ColourRow &r : {ColourRow{75, false, false}, {76, false, true}, {0x60, false, true}, {0xF6, false, false},
                               {76, true, false}}) {
        SCOPED_TRACE(testing::Message() << int(r.raw) << (r.readFails ? " read fails" : ""));
        zeldev::setImx577Temperature(r.raw);
        if (r.readFails) zeldev::failAdd({"i2c-0", "read", EIO, -1, 0, 1, -1});
        cam.pass();
        EXPECT_EQ(has(getCameraStatus(), OVERHEAT_BIT), r.over);
        zeldev::failClear();
    }
    // It is read on pipe 0's bus.
    const auto reads = zeldev::journal("i2c-0", "rdwr");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().num("reg"), 0x013A);
    EXPECT_EQ(reads.back().num("addr"), 0x1A);
    {
        TiffScope cache;
        peripheralCache.tiff_comcu.mcu_baro.temperature = 27.25f;
    }
    cam.pass();
    TemperatureInfo t{};
    ASSERT_EQ(getTemperatureInfo(&t), 0);
    EXPECT_EQ(t.pcbTemperature, 27.25f);

    // A board without "/dev/temp": the CPU temperature keeps its value (0 at start).
    imx577_i2c_exit(0);
    // The media stand-in's world thread reads the board's sensors: it ends before the board goes.
    zelhisi::reset();
    zeldev::setProfile(zeldev::Profile::None);
    zeldev::resetBoard();
    float cpu = 12.5f;
    EXPECT_LT(getCpuTemp(&cpu), 0);
    EXPECT_EQ(cpu, 12.5f);
    cameraTemperature = TemperatureInfo{};
    cam.pass();
    ASSERT_EQ(getTemperatureInfo(&t), 0);
    EXPECT_EQ(t.cpuTemperature, 0.0f);
    cameraTemperature.cpuTemperature = 33.0f;
    cam.pass();
    ASSERT_EQ(getTemperatureInfo(&t), 0);
    EXPECT_EQ(t.cpuTemperature, 33.0f);
    zelhisi::reset();
    zeldev::setProfile(zeldev::Profile::Tk820);
    zeldev::resetBoard();
    Camera::openColourSensor();
}

// The pass keeps what the channel queries give, not what it held: without a running VI pipe, none.
TEST(Tk820StatusMonitor, LiveSensorMask) {
    Camera cam;
    viChnStatus.store(0x3F);
    cam.pass();
    EXPECT_EQ(getSenserChannelStatusFlag(), 0);
}

TEST(Tk820StatusMonitor, LinkBits) {
    Camera cam;
    // A DLS that stops answering ages 255, 31, 3, 0: not connected at the fourth check.
    const uint8_t left[] = {31, 3, 0, 0};
    for (int k = 0; k < 4; ++k) {
        cam.pass();
        EXPECT_EQ(dlsConnectStatus.load(), left[k]) << k;
        EXPECT_EQ(has(getCameraStatus(), DLS_NC_BIT), k == 3) << k;
    }
    struct Row {
        uint8_t dlsStatus;
        uint32_t fix;
        bool gpsNg, gpsSig;
    };
    for (const Row &r : {Row{0x08, 2, true, true}, Row{0xF7, 3, false, false}, Row{0xFF, 0, true, true}}) {
        {
            TiffScope cache;
            peripheralCache.tiff_dls.dlsStatus = r.dlsStatus;
            peripheralCache.tiff_dls.dls_gps.gps_fixType = r.fix;
            memcpy(peripheralCache.tiff_dls.dlsVersion, "V1.0.0", 7);
        }
        dlsConnectStatus.store(255);  // a live DLS keeps its position
        cam.pass();
        SCOPED_TRACE(testing::Message() << int(r.dlsStatus) << " fix " << r.fix);
        EXPECT_EQ(has(getCameraStatus(), GPS_NG_BIT), r.gpsNg);
        EXPECT_EQ(has(getCameraStatus(), GPS_SIG_BIT), r.gpsSig);
    }
    // A coprocessor that never answered; its first heartbeat answer clears the bit for good.
    coMcuConnectStatus.store(0);
    cam.pass();
    EXPECT_TRUE(has(getCameraStatus(), CP_NC_BIT));
    cam.link.answer(CO, 0xD0, {0});
    for (int k = 0; k < 3; ++k) {
        cam.pass();
        EXPECT_FALSE(has(getCameraStatus(), CP_NC_BIT)) << k;
    }
}

TEST(Tk820StatusMonitor, EveryChangeIsSentAtOnce) {
    Camera cam;
    const size_t from = cam.link.sent().size();
    EXPECT_EQ(syncCameraStatus(STORAGE_FORMAT_BIT, 1), 0);
    EXPECT_EQ(cam.ledWords(from), (std::vector<uint16_t>{0x0008, 0x0008}));
    EXPECT_EQ(syncStorageFormatStatus(0), 0);
    EXPECT_EQ(cam.ledWords(from), (std::vector<uint16_t>{0x0008, 0x0008, 0x0000, 0x0000}));
    // The frame carries the word little-endian.
    syncCameraStatus(GPS_SIG_BIT, 1);
    const std::vector<Bytes> all = cam.link.sent();
    EXPECT_EQ(withoutSeq(all.back()), withoutSeq(requestFrame(0xE1, {0x00, 0x02})));
}

// The savers set and clear the write bit while the check pass changes its own bits: no change of
// either side is lost.
TEST(Tk820StatusMonitor, ConcurrentChangesKeepEveryBit) {
    Camera cam;
    constexpr int kToggles = 20000;
    constexpr int kPasses = 300;
    std::atomic<bool> go{false}, passing{true};
    std::atomic<int> saverLost{0};
    std::thread saver([&] {
        while (!go.load()) std::this_thread::yield();
        // Only this thread changes the write bit, so after each change it must read as set.
        for (int k = 0; k < kToggles || passing.load(); ++k) {
            const bool on = k % 2 != 0;
            syncCameraStatus(STORAGE_WRITE_BIT, on ? 1 : 0);
            if (has(getCameraStatus(), STORAGE_WRITE_BIT) != on) saverLost.fetch_add(1);
        }
        syncCameraStatus(STORAGE_WRITE_BIT, 1);
    });
    go.store(true);
    int passLost = 0;
    for (int k = 0; k < kPasses; ++k) {
        const bool full = k % 2 != 0;
        freeMiB = full ? 499 : 500;
        zeldev::setImx577Temperature(full ? 76 : 40);
        checkCameraStatusPass();
        // Only the pass changes these two bits.
        const uint16_t word = getCameraStatus();
        if (has(word, STORAGE_CAP_BIT) != full || has(word, OVERHEAT_BIT) != full) ++passLost;
    }
    passing.store(false);
    saver.join();
    EXPECT_EQ(saverLost.load(), 0);
    EXPECT_EQ(passLost, 0);
    const uint16_t word = getCameraStatus();
    EXPECT_TRUE(has(word, STORAGE_WRITE_BIT));
    EXPECT_TRUE(has(word, STORAGE_CAP_BIT));
    EXPECT_TRUE(has(word, OVERHEAT_BIT));
}

TEST(Tk820StatusMonitor, SnapshotCopiesTheThreeRecords) {
    Camera cam;
    {
        TiffScope cache;
        peripheralCache.tiff_comcu.mcu_imu.imu_yaw = 12.5f;
        peripheralCache.tiff_dls.dls_gps.gps_year = 2031;
        peripheralCache.rtk_info.picSaveIndex = 77;
    }
    CameraTiffInfo info{};
    info.localTime.iYear = 1999;
    ASSERT_EQ(getTiffInfo(&info), 0);
    EXPECT_EQ(memcmp(&info.tiff_comcu, &peripheralCache.tiff_comcu, sizeof info.tiff_comcu), 0);
    EXPECT_EQ(memcmp(&info.tiff_dls, &peripheralCache.tiff_dls, sizeof info.tiff_dls), 0);
    EXPECT_EQ(memcmp(&info.rtk_info, &peripheralCache.rtk_info, sizeof info.rtk_info), 0);
    EXPECT_EQ(info.localTime.iYear, 1999);  // the caller's
    EXPECT_EQ(info.camera_product_info, nullptr);
    EXPECT_EQ(getTiffInfo(nullptr), -1);
}

TEST(Tk820StatusMonitor, CheckFileNumTable) {
    zeltest::ScopedRoot root;
    const std::string dir = root.makeDirs("/mnt/udisk/set");
    for (const char *name : {"TK830_007", "TK830_012x", "TK820_099"})
        std::filesystem::create_directory(dir + "/" + name);
    EXPECT_EQ(QZ_SDCARD_checkFileNum("TK830_", "/mnt/udisk/set"), -1);  // no "/dev/sda1"
    root.makeDirs("/dev");
    zeltest::writeFile(root.path() + "/dev/sda1", "");
    EXPECT_EQ(QZ_SDCARD_checkFileNum("TK830_", "/mnt/udisk/set"), 12);
    EXPECT_EQ(QZ_SDCARD_checkFileNum("TK830_", "/mnt/udisk/none"), -2);
}

}  // namespace

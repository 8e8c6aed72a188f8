// The line acquisition running: its capture, dispatch and reconfiguration threads on the simulated
// board, with the test in the cube writer's place. Lines go from the simulated line source through
// the dispatch thread into the writer's box with their content and metadata; reconfigurations
// reopen the device, also while lines stream; an empty pool and a failed re-queue are survived; and
// every pool block comes back. The threads run for the rest of the process, so the tests share them.
#include "get_image_hsi/get_image_hsi.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "camera_profile/config.h"
#include "camera_root.h"
#include "devsim.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "mcu_manager/peripheral_cache.h"
#include "rk_sim.h"
#include "simulated_camera.h"
#include "share_memory/web_preview.h"
#include "thread_apis/memp.h"
#include "trigger_mode/trigger_mode.h"
#include "util/zel_clock.h"
#include "web_backend_hsi/web_backend_hsi.h"
#include "writer_consumer.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int kStartLine = 464;  // the camera root's band files

zeltest::ScopedRoot *root;

int samplesOf(int b) { return 4096 / nh_info[b][0]; }
int bandsOf(int b) { return 2080 / nh_info[b][1]; }

void setMode(zeldev::LineMode mode) {
    zeldev::V4l2Settings s = zeldev::v4l2Settings();
    s.mode = mode;
    zeldev::setV4l2Settings(s);
}

// Records taken out of the writer's box.
std::atomic<uint32_t> taken{0};

bool takeRecord(MsgBoxImageMsgInfo *m, int waitMs) {
    if (fetchMsgByWait(&imageMakeThreadMsgBoxHandle, m, sizeof *m, waitMs) != static_cast<int>(sizeof *m)) return false;
    taken.fetch_add(1);
    return true;
}

// The next record in the writer's box that carries a dequeued line; records of passes in which no
// line came are released on the way.
bool nextLine(MsgBoxImageMsgInfo *out, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        MsgBoxImageMsgInfo m;
        if (!takeRecord(&m, 100)) continue;
        if (m.vipipe[0].startTick != 0) {
            *out = m;
            return true;
        }
        releaseAsWriter(&m);
    }
    return false;
}

void releaseWriterBox() {
    MsgBoxImageMsgInfo m;
    while (takeRecord(&m, 0)) releaseAsWriter(&m);
}

// The dispatch thread is done with the last record it gave the writer: after the post it clears
// the trigger flag, then advances the save index (from 1, once per record, the storage being
// writable), so the index is one past the records taken once the box is empty.
bool dispatchDone() { return getPicSaveIndex(0) == 1 + taken.load(); }

// Capture off, the writer's box emptied, every block of the frame pools back, and the dispatch
// thread done with the last record it gave the writer.
bool quiet() {
    startSaveImage(0);
    return zeltest::waitFor(
        [] {
            releaseWriterBox();
            const ZelProgramSettings &s = zelSettings();
            return memp_getFreeNum(MEMP_RAW_IMAGE) == static_cast<int>(s.memp->pools[MEMP_RAW_IMAGE].count) &&
                   memp_getFreeNum(MEMP_1KB) == static_cast<int>(s.memp->pools[MEMP_1KB].count) &&
                   memp_getFreeNum(MEMP_JPG_CACHE) == static_cast<int>(s.memp->pools[MEMP_JPG_CACHE].count) &&
                   dispatchDone();
        },
        10s);
}

// While it lives no poll of the capture thread times out (its second lasts 100 s), so that no
// record of a pass without a line comes between the test's lines. A line at each end moves the
// thread into a poll of the new length; it is taken as the writer would, so that its routing is over.
class LongPolls {
public:
    LongPolls() { kick(0.01); }
    ~LongPolls() { kick(1); }

private:
    static void kick(double scale) {
        zelSetTimeScale(scale);
        startSaveImage(1);
        MsgBoxImageMsgInfo m;
        EXPECT_EQ(zeldev::stepLines(1), 1);
        EXPECT_TRUE(nextLine(&m));
        releaseAsWriter(&m);
        EXPECT_TRUE(quiet());
    }
};

uint64_t lastLineNumber() {
    const auto lines = zeldev::journal("video0", "line");
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->num("index") >= 0) return static_cast<uint64_t>(it->num("n"));
    return UINT64_MAX;
}

// The words of line n as the line source makes them: both mirrors on, ROI1 at the band file's start
// line (halved with spectral binning), 12-bit values high-aligned in 16-bit words.
std::vector<uint16_t> expectedLine(uint64_t n, int b) {
    zeldev::LineInfo info;
    info.n = n;
    info.samples = samplesOf(b);
    info.bands = bandsOf(b);
    info.mirrorH = info.mirrorV = true;
    info.roiVerPos = static_cast<uint16_t>(fpga_nh_info[b][1] > 0 ? kStartLine / 2 : kStartLine);
    std::vector<uint16_t> v(static_cast<size_t>(info.samples) * info.bands);
    zeldev::patternLineContent(info, v.data());
    for (uint16_t &w : v) w = static_cast<uint16_t>(w << 4);
    return v;
}

// One item of table trigger, read by the sqlite3 tool; it waits while the program writes.
std::string triggerItem(const char *item) {
    std::string out = zeltest::sqliteOutput(zeltest::configDb(root->path()),
                                            std::string("select value from trigger where item='") + item + "';",
                                            {"-cmd", ".timeout 5000"});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The file change counter of the configuration database (bytes 24-27 of its header, big-endian),
// which every committed update advances. Read from the file without taking the database's lock, and
// by another process: closing a descriptor of the file here would drop the program's own locks on it.
uint32_t configDbChanges() {
    const zeltest::ToolResult r = zeltest::runTool({"head", "-c", "28", zeltest::configDb(root->path())}, true);
    const std::string &head = r.out;
    if (r.status != 0 || head.size() < 28) return 0;
    uint32_t n = 0;
    for (int i = 24; i < 28; ++i) n = n << 8 | static_cast<uint8_t>(head[i]);
    return n;
}

// The five items a request stores in table trigger, as the program formats them.
std::vector<std::pair<const char *, std::string>> storedItems(const FpgaCfg &c) {
    char speed[32];
    snprintf(speed, sizeof speed, "%f", static_cast<double>(c.flySpeed));
    return {{"SpatialSpectral", std::to_string(c.binningType)},
            {"RefFlyVelocity", speed},
            {"FrameRate", std::to_string(c.frameRate)},
            {"FlyAltitude", std::to_string(c.flyHeight)},
            {"MinValidAltitude", std::to_string(c.minHeight)}};
}

// Posts a request and waits until its items are stored: an update that leaves a value as it was
// does not advance the change counter, so the wait counts the values that change.
void reconfigure(FpgaCfg cfg) {
    int changing = 0;
    for (const auto &[item, value] : storedItems(cfg)) changing += triggerItem(item) != value;
    ASSERT_GT(changing, 0) << "a request that changes no stored value cannot be waited for";
    const uint32_t changes = configDbChanges();
    ASSERT_EQ(postMsgToSetFpgaCfg(&cfg), static_cast<int>(sizeof cfg));
    ASSERT_TRUE(zeltest::waitFor([&] { return configDbChanges() >= changes + changing; }, 20s));
}

class AcquisitionFlow : public ::testing::Test {
protected:
    void TearDown() override {
        setMode(zeldev::LineMode::Step);
        setTriggerFlag(0);
        EXPECT_TRUE(quiet());
    }
};

TEST_F(AcquisitionFlow, LinesFlowFromTheSourceThroughDispatchToTheWriter) {
    LongPolls longPolls;
    startSaveImage(1);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "line " << k);
        {
            TiffScope scope;
            peripheralCache.tiff_dls.dls_gps.gps_latitude = 300000000 + k;
        }
        setTriggerFlag(static_cast<uint8_t>(k == 1));
        const uint64_t before = get_current_us();
        ASSERT_EQ(zeldev::stepLines(1), 1);
        MsgBoxImageMsgInfo m;
        ASSERT_TRUE(nextLine(&m));
        const uint64_t n = lastLineNumber();

        EXPECT_EQ(m.msg_type, IMAGE_TIFF_SAVE);
        EXPECT_EQ(m.streamProfile, DISPATCH_STREAM_SAVE);
        EXPECT_EQ(m.maxSensorQuantity, 1u);
        EXPECT_EQ(m.pipeFlag, k == 1 ? 1u : 0u);
        const _ViPipe &p = m.vipipe[0];
        EXPECT_EQ(p.chanNumber, 0u);
        EXPECT_EQ(p.sensorType, static_cast<uint32_t>(IMX253_4LANE_HS));
        EXPECT_EQ(p.imageCount, 0u);
        EXPECT_EQ(p.memType, static_cast<uint32_t>(MEMP_RAW_IMAGE));
        EXPECT_EQ(p.imageSize, 1024u * 260 * 2);
        EXPECT_GE(p.startTick, before);
        EXPECT_LE(p.startTick, get_current_us());
        // Automatic exposure of the simulated FPGA: 5 ms, i.e. 657 units of 7.6 us, at gain 0 dB.
        EXPECT_NEAR(p.imageTime, 657 * 7.6 / 1000, 1e-3);
        EXPECT_NEAR(p.imageGain, 1.0, 1e-6);
        ASSERT_NE(p.Raw, nullptr);
        const std::vector<uint16_t> want = expectedLine(n, 7);
        EXPECT_EQ(memcmp(p.Raw, want.data(), want.size() * 2), 0);

        ASSERT_NE(m.tiff, nullptr);
        const auto *snapshot = static_cast<const CAMERA_TIFF_INFO *>(m.tiff);
        EXPECT_EQ(snapshot->tiff_dls.dls_gps.gps_latitude, 300000000 + k);
        EXPECT_GE(snapshot->localTime.iYear, 2024);
        EXPECT_EQ(m.saveIndex, picSaveIndexShutter.load());
        releaseAsWriter(&m);
        ASSERT_TRUE(zeltest::waitFor(dispatchDone));
    }
    EXPECT_EQ(getTriggerFlag(), 0);

    // Capture off: the lines go back to the pool, and the save index stays.
    ASSERT_TRUE(quiet());
    const uint32_t index = getPicSaveIndex(0);
    const uint64_t delivered = zeldev::lineStats().delivered;
    ASSERT_EQ(zeldev::stepLines(2), 2);
    EXPECT_TRUE(zeltest::waitFor([&] { return zeldev::lineStats().delivered == delivered + 2; }));
    EXPECT_TRUE(quiet());
    EXPECT_EQ(getPicSaveIndex(0), index);
    MsgBoxImageMsgInfo none;
    EXPECT_FALSE(nextLine(&none, 300ms));
    EXPECT_EQ(zeldev::lineStats().mismatched, 0u);
}

TEST_F(AcquisitionFlow, AnEmptyRawPoolLeavesTheLineOutWithoutACrash) {
    std::vector<void *> taken;
    while (void *b = memp_malloc(MEMP_RAW_IMAGE)) taken.push_back(b);
    startSaveImage(1);
    MsgBoxImageMsgInfo m{};
    bool got;
    std::string text;
    {
        zeltest::CaptureStdout out;
        ASSERT_EQ(zeldev::stepLines(1), 1);
        got = nextLine(&m);
        text = out.text();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(m.vipipe[0].Raw, nullptr);
    EXPECT_EQ(m.vipipe[0].imageSize, 1024u * 260 * 2);
    EXPECT_NE(m.tiff, nullptr);
    EXPECT_THAT(text, HasSubstr("Sensor0 vicap, memp_calloc error!"));
    releaseAsWriter(&m);
    for (void *b : taken) memp_free(MEMP_RAW_IMAGE, b);
}

TEST_F(AcquisitionFlow, AFailedRequeueIsQueuedAgainOnTheNextPass) {
    const size_t mark = zeldev::journal("video0", "line").size();
    zeldev::failAdd({.device = "video0", .op = "qbuf"});
    ASSERT_EQ(zeldev::stepLines(8), 8);
    const auto lines = zeldev::journal("video0", "line");
    std::set<long long> used;
    for (size_t i = mark; i < lines.size(); ++i) used.insert(lines[i].num("index"));
    // The buffer whose re-queue failed carries lines again: all three stay in circulation.
    EXPECT_EQ(used, (std::set<long long>{0, 1, 2}));
    EXPECT_EQ(zeldev::journal("video0", "fail").size(), 1u);
    zeldev::failClear();
}

TEST_F(AcquisitionFlow, ReconfigurationReopensTheDeviceAndStoresTheSettings) {
    struct Step {
        FpgaCfg cfg;
        const char *speed;
    };
    const Step steps[] = {
        {{3, 80, 120, 30, 5.5f}, "5.500000"},
        {{7, 0, 90, 31, 0.0f}, "0.000000"},  // no line rate: the FPGA's period becomes 0, no lines
        {{6, 100, 100, 32, 12.25f}, "12.250000"},
    };
    for (const Step &s : steps) {
        const int b = s.cfg.binningType;
        SCOPED_TRACE(testing::Message() << "binning type " << b << " at " << int(s.cfg.frameRate));
        const size_t opens = zeldev::journal("video0", "open").size();
        const uint32_t starts = zeldev::lineFpgaState().starts;
        datSize = 12345;  // set again from the storage size type (0: 1 GiB)
        reconfigure(s.cfg);
        for (const auto &[item, value] : storedItems(s.cfg)) EXPECT_EQ(triggerItem(item), value) << item;
        EXPECT_EQ(triggerItem("RefFlyVelocity"), s.speed);
        // The configuration is written before the lines per block are set.
        ASSERT_EQ(datSize.load(), int64_t{1} << 30);
        ASSERT_EQ(maxLine.load(), (int64_t{1} << 30) / (samplesOf(b) * bandsOf(b) * 2));
        EXPECT_EQ(config.spatialSpectral, b);
        EXPECT_EQ(config.frameRate, s.cfg.frameRate);

        const zeldev::LineFpgaState fpga = zeldev::lineFpgaState();
        EXPECT_EQ(fpga.starts, starts + 1);
        EXPECT_EQ(fpga.binX, fpga_nh_info[b][0]);
        EXPECT_EQ(fpga.binY, fpga_nh_info[b][1]);
        EXPECT_EQ(fpga.periodCount, maxExposureCount(s.cfg.frameRate));
        EXPECT_EQ(zeldev::journal("video0", "open").size(), opens + 1);
        EXPECT_EQ(hsiWidth.load(), samplesOf(b));
        EXPECT_EQ(hsiHeight.load(), bandsOf(b));
        EXPECT_EQ(raw_width.load(), samplesOf(b));
        EXPECT_EQ(raw_height.load(), bandsOf(b));
        if (s.cfg.frameRate == 0) {
            EXPECT_EQ(zeldev::i2cPeek(3, 0x78, MAX_EXPTIME_H_HSI), 0);
            EXPECT_EQ(zeldev::i2cPeek(3, 0x78, MAX_EXPTIME_L_HSI), 0);
            continue;
        }
        startSaveImage(1);
        ASSERT_EQ(zeldev::stepLines(1), 1);
        MsgBoxImageMsgInfo m;
        ASSERT_TRUE(nextLine(&m));
        EXPECT_EQ(m.vipipe[0].imageSize, static_cast<uint32_t>(samplesOf(b) * bandsOf(b) * 2));
        ASSERT_NE(m.vipipe[0].Raw, nullptr);
        const std::vector<uint16_t> want = expectedLine(lastLineNumber(), b);
        EXPECT_EQ(memcmp(m.vipipe[0].Raw, want.data(), want.size() * 2), 0);
        releaseAsWriter(&m);
        ASSERT_TRUE(quiet());
    }
    EXPECT_EQ(zeldev::lineStats().mismatched, 0u);

    // A binning type outside the tables changes nothing.
    const uint32_t starts = zeldev::lineFpgaState().starts;
    const uint32_t changes = configDbChanges();
    FpgaCfg bad{8, 50, 1, 2, 3.0f};
    std::string text;
    {
        zeltest::CaptureStdout out;
        ASSERT_EQ(postMsgToSetFpgaCfg(&bad), static_cast<int>(sizeof bad));
        EXPECT_TRUE(zeltest::waitFor([&] { return out.text().find("out of range") != std::string::npos; }));
        text = out.text();
    }
    EXPECT_THAT(text, HasSubstr("binning type 8 out of range"));
    EXPECT_EQ(zeldev::lineFpgaState().starts, starts);
    EXPECT_EQ(configDbChanges(), changes);
    EXPECT_EQ(postMsgToSetFpgaCfg(nullptr), -1);
}

TEST_F(AcquisitionFlow, AReconfigurationWaitsForTheLineBeingCopied) {
    // A slow bus stretches the time between the dequeue of a line and its copy (the exposure and
    // gain read-backs come in between) to a quarter of a second or so.
    reconfigure({7, 120, 400, 400, 400.0f});
    ASSERT_TRUE(quiet());
    startSaveImage(1);
    zeldev::setI2cSettings({.clockHz = 500, .journalReads = false});
    const uint64_t transfers = zeldev::i2cTransferCount();
    ASSERT_EQ(zeldev::stepLines(1), 1);
    const uint64_t n = lastLineNumber();
    ASSERT_TRUE(zeltest::waitFor([&] { return zeldev::i2cTransferCount() > transfers; }));
    // The line is dequeued, not yet copied: a reconfiguration now must not unmap its buffer.
    const uint32_t changes = configDbChanges();
    FpgaCfg cfg{3, 80, 300, 300, 300.0f};  // changes all five stored values
    ASSERT_EQ(postMsgToSetFpgaCfg(&cfg), static_cast<int>(sizeof cfg));
    MsgBoxImageMsgInfo m;
    ASSERT_TRUE(nextLine(&m));
    zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
    ASSERT_NE(m.vipipe[0].Raw, nullptr);
    EXPECT_EQ(m.vipipe[0].imageSize, 1024u * 260 * 2);
    const std::vector<uint16_t> want = expectedLine(n, 7);
    EXPECT_EQ(memcmp(m.vipipe[0].Raw, want.data(), want.size() * 2), 0);
    releaseAsWriter(&m);
    ASSERT_TRUE(zeltest::waitFor([&] { return configDbChanges() >= changes + 5; }, 20s));
    EXPECT_EQ(zeldev::lineFpgaState().binY, 2);
}

TEST_F(AcquisitionFlow, LinesResumeAfterEachReconfigurationWhileStreaming) {
    setMode(zeldev::LineMode::Paced);
    uint16_t k = 200;  // every request stores new values
    for (int round = 0; round < 3; ++round) {
        for (uint8_t b : {7, 3}) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", binning type " << int(b));
            const uint64_t delivered = zeldev::lineStats().delivered;
            reconfigure({b, static_cast<uint8_t>(frameRate_max[b]), k, k, static_cast<float>(k)});
            ++k;
            EXPECT_TRUE(zeltest::waitFor([&] { return zeldev::lineStats().delivered >= delivered + 5; }));
        }
    }
    EXPECT_EQ(zeldev::lineStats().mismatched, 0u);
    startSaveImage(1);
    MsgBoxImageMsgInfo m;
    ASSERT_TRUE(nextLine(&m));
    EXPECT_EQ(m.vipipe[0].imageSize, 2048u * 520 * 2);
    releaseAsWriter(&m);
}

TEST_F(AcquisitionFlow, TheCopyTakesWhatTheDriverFilledAndNothingOfAnEarlierLine) {
    // The media interface's picture size is the copy length. Set off by a page either way, the copy
    // must neither read past the dequeued buffer (a guard page follows it) nor leave bytes of an
    // earlier line in the block, which has held whole lines before.
    constexpr size_t kLine = 1024 * 260 * 2;
    uint16_t k = 500;  // every request stores new values
    reconfigure({7, 120, k, k, static_cast<float>(k)});
    ++k;
    // A line still on its way from the paced source of the test before is let go with capture off.
    ASSERT_TRUE(quiet());
    startSaveImage(1);
    for (uint32_t i = 0; i < zelSettings().memp->pools[MEMP_RAW_IMAGE].count; ++i) {
        ASSERT_EQ(zeldev::stepLines(1), 1);
        MsgBoxImageMsgInfo m;
        ASSERT_TRUE(nextLine(&m));
        releaseAsWriter(&m);
    }
    for (int offset : {-4096, 4096}) {
        SCOPED_TRACE(testing::Message() << "picture size off by " << offset);
        ASSERT_EQ(zelrk::control("set cal.size " + std::string(offset > 0 ? "+" : "") + std::to_string(offset)), "ok");
        reconfigure({7, 120, k, k, static_cast<float>(k)});
        ++k;
        ASSERT_EQ(zeldev::stepLines(1), 1);
        MsgBoxImageMsgInfo m;
        ASSERT_TRUE(nextLine(&m));
        const size_t size = m.vipipe[0].imageSize;
        EXPECT_EQ(size, kLine + offset);
        ASSERT_NE(m.vipipe[0].Raw, nullptr);
        const auto *raw = static_cast<const uint8_t *>(m.vipipe[0].Raw);
        const std::vector<uint16_t> want = expectedLine(lastLineNumber(), 7);
        const size_t copied = std::min(kLine, size);
        EXPECT_EQ(memcmp(raw, want.data(), copied), 0);
        const std::vector<uint8_t> zeros(std::max(kLine, size) - copied, 0);
        EXPECT_EQ(memcmp(raw + copied, zeros.data(), zeros.size()), 0);
        releaseAsWriter(&m);
        ASSERT_TRUE(zeltest::waitFor(dispatchDone));
    }
    ASSERT_EQ(zelrk::control("set cal.size exact"), "ok");
    reconfigure({7, 120, k, k, static_cast<float>(k)});
}

}  // namespace

// The acquisition's threads never end, so the binary leaves with _exit once the root is removed,
// instead of running static destructors under them.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto scopedRoot = std::make_unique<zeltest::ScopedRoot>();
    root = scopedRoot.get();
    int rc = 1;
    if (prepareSimulatedCamera(root->path(), 7, 120, zeldev::LineMode::Step)) {
        if (memp_init() == 0 && createMsgBox(&imageMakeThreadMsgBoxHandle) == 0) {
            startGetImageThread();
            startViDataDispatchThread();
            rc = RUN_ALL_TESTS();
        }
        stopV4l2(hsiViCtx);
    }
    scopedRoot.reset();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

// Cubes of the simulated line source, written by the acquisition's threads and the cube writer on
// the simulated board, read by python3-spectral (every sample against the source's pattern) and by
// gdalinfo: every binning type, blocks rolling over at a small block size, and one-line captures.
// The threads run for the rest of the process, so the tests share them.
#include "process_image_hsi/image_save_dat.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../get_image_hsi/simulated_camera.h"
#include "camera_profile/config.h"
#include "cube_files.h"
#include "devsim.h"
#include "get_image_hsi/get_image_hsi.h"
#include "share_memory/web_preview.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"
#include "web_backend_hsi/web_backend_hsi.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int kStartLine = 464;  // the camera root's band files
constexpr int64_t kGiB = int64_t{1} << 30;

zeltest::ScopedRoot *root;

int samplesOf(int b) { return 4096 / nh_info[b][0]; }
int bandsOf(int b) { return 2080 / nh_info[b][1]; }
int64_t lineBytesOf(int b) { return int64_t{samplesOf(b)} * bandsOf(b) * 2; }
// ROI1 as the sensor latches it: the start line, halved with spectral binning.
int startLineOf(int b) { return fpga_nh_info[b][1] > 0 ? kStartLine / 2 : kStartLine; }

std::string folder() { return root->path() + picPath; }

// The file of a block in the picture folder ("" when there is none).
std::string blockFile(int block, const char *ext) {
    char tail[32];
    snprintf(tail, sizeof tail, "_VEP2207_%04d.%s", block, ext);
    for (const fs::directory_entry &e : fs::directory_iterator(folder())) {
        const std::string n = e.path().filename();
        if (n.size() > strlen(tail) && n.compare(n.size() - strlen(tail), std::string::npos, tail) == 0) return e.path();
    }
    return "";
}

std::string lineLog() {
    for (const fs::directory_entry &e : fs::directory_iterator(folder()))
        if (e.path().extension() == ".txt") return e.path();
    return "";
}

int64_t datBytes(int fromBlock) {
    int64_t n = 0;
    for (int b = fromBlock; b <= datIndex; ++b) {
        const std::string f = blockFile(b, "dat");
        if (!f.empty()) n += static_cast<int64_t>(fs::file_size(f));
    }
    return n;
}

// The writer has given back every line block: nothing is on its way to it.
bool writerDone() {
    const int raw = static_cast<int>(zelSettings().memp->pools[MEMP_RAW_IMAGE].count);
    return zeltest::waitFor([raw] { return memp_getFreeNum(MEMP_RAW_IMAGE) == raw && getSaveFinished() == 1; });
}

// New binning type and line rate through the reconfiguration thread; done once the block size has
// been set again, which comes after the capture has been reopened.
void reconfigure(int b) {
    startSaveImage(0);
    ASSERT_TRUE(writerDone());
    datSize = 1;
    FpgaCfg cfg{static_cast<uint8_t>(b), static_cast<uint8_t>(frameRate_max[b]), 100, 10, 5.0f};
    ASSERT_EQ(postMsgToSetFpgaCfg(&cfg), static_cast<int>(sizeof cfg));
    ASSERT_TRUE(zeltest::waitFor([b] { return datSize == kGiB && maxLine == kGiB / lineBytesOf(b); }, 20s));
    ASSERT_EQ(raw_width.load(), samplesOf(b));
}

// k lines with capture on, each written before the next is made (the line pool is small). The
// source's numbers of the lines.
std::vector<uint64_t> record(int b, int k, int fromBlock) {
    std::vector<uint64_t> numbers;
    startSaveImage(1);
    const int64_t before = datBytes(fromBlock);
    for (int i = 0; i < k; ++i) {
        const size_t mark = zeldev::journal("video0", "line").size();
        EXPECT_EQ(zeldev::stepLines(1), 1);
        EXPECT_TRUE(zeltest::waitFor([&] { return datBytes(fromBlock) == before + (i + 1) * lineBytesOf(b); }, 10s))
            << "line " << i;
        const auto lines = zeldev::journal("video0", "line");
        for (size_t j = mark; j < lines.size(); ++j)
            if (lines[j].num("index") >= 0) numbers.push_back(static_cast<uint64_t>(lines[j].num("n")));
    }
    startSaveImage(0);
    EXPECT_TRUE(writerDone());
    return numbers;
}

std::string joined(const std::vector<uint64_t> &v) {
    std::string s;
    for (uint64_t n : v) s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

// The block read by python3-spectral: the layout the header states, and lines equal to the
// source's lines of these numbers.
void expectCube(int block, int b, const std::vector<uint64_t> &numbers) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    const std::string hdr = blockFile(block, "hdr"), dat = blockFile(block, "dat");
    ASSERT_FALSE(hdr.empty());
    ASSERT_FALSE(dat.empty());
    const cubetest::CubeFacts f = cubetest::readCube(hdr, dat, startLineOf(b));
    ASSERT_EQ(f.status, 0) << f.out;
    EXPECT_EQ(f["samples"], std::to_string(samplesOf(b)));
    EXPECT_EQ(f["bands"], std::to_string(bandsOf(b)));
    EXPECT_EQ(f["lines"], std::to_string(numbers.size()));
    EXPECT_EQ(f["interleave"], "bil");
    EXPECT_EQ(f["data_type"], "12");
    EXPECT_EQ(f["byte_order"], "0");
    EXPECT_EQ(f["dtype"], "<u2");
    EXPECT_EQ(f["wavelengths"], std::to_string(bandsOf(b)));
    EXPECT_EQ(f["line_numbers"], joined(numbers));
    EXPECT_EQ(f["mismatches"], "0");
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(dat)), static_cast<int64_t>(numbers.size()) * lineBytesOf(b));
}

size_t longestLine(const std::string &text) {
    size_t longest = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    return longest;
}

// Steps one line and waits until its record is out of the way: taken (its buffer queued again), then
// dispatched under the flags of that moment and every line block given back. Counts of free blocks
// read before the step would not do: a record of the step before may still be on its way then.
void stepOneLine() {
    const size_t mark = zeldev::journal("video0").size();
    EXPECT_EQ(zeldev::stepLines(1), 1);
    EXPECT_TRUE(zeltest::waitFor([mark] {
        const auto j = zeldev::journal("video0");
        for (size_t i = mark; i < j.size(); ++i)
            if (j[i].event == "ioctl" && j[i].str("request") == "qbuf") return true;
        return false;
    }));
    EXPECT_TRUE(writerDone());
}

// While it lives no poll of the capture thread times out (a second of the programs' clock lasts
// 100 s), so no record of a pass without a line comes between the test's lines and takes the line
// request of a one-line capture. A line at each end, routed nowhere, moves the thread into a poll of
// the new length: its re-queue ends the pass.
class LongPolls {
public:
    LongPolls() { kick(0.01); }
    ~LongPolls() { kick(1); }

private:
    static void kick(double scale) {
        zelSetTimeScale(scale);
        stepOneLine();
    }
};

class CubeFiles : public ::testing::Test {
protected:
    void TearDown() override {
        startSaveImage(0);
        EXPECT_TRUE(writerDone());
        if (isSaveFlag) setHsiCaptureSaveFlag(0);
        setStorageDataSize(config.storageSizeType);
        setMaxDatLine(config.spatialSpectral);
    }
};

}  // namespace

TEST_F(CubeFiles, EveryBinningTypeOpensInSpectralAndGdalWithTheSourcesLines) {
    for (int b = 0; b < BINNING_TYPE_NUM; ++b) {
        SCOPED_TRACE(testing::Message() << "binning type " << b);
        reconfigure(b);
        const int block = datIndex;
        setHsiCaptureSaveFlag(1);
        const std::vector<uint64_t> numbers = record(b, 3, block);
        ASSERT_EQ(numbers.size(), 3u);
        setHsiCaptureSaveFlag(0);
        expectCube(block, b, numbers);

        // gdalinfo reads header lines up to 10000 characters: every type but the two with 2080
        // bands, whose wavelength lines are longer.
        const std::string hdr = blockFile(block, "hdr");
        if (longestLine(zeltest::readFile(hdr)) >= 10000) {
            EXPECT_EQ(bandsOf(b), 2080);
            continue;
        }
        const zeltest::ToolResult g = zeltest::runTool({"gdalinfo", "-nomd", blockFile(block, "dat")});
        const std::string head = g.out.substr(0, 400);  // the report lists every band
        ASSERT_EQ(g.status, 0) << head;
        for (const std::string &want :
             {std::string("Driver: ENVI/ENVI .hdr Labelled"), "Size is " + std::to_string(samplesOf(b)) + ", 3\n",
              "Band " + std::to_string(bandsOf(b)) + " Block=" + std::to_string(samplesOf(b)) + "x1 Type=UInt16"})
            EXPECT_NE(g.out.find(want), std::string::npos) << want << " in\n" << head;
        EXPECT_EQ(g.out.find("ERROR"), std::string::npos) << head;
    }
}

TEST_F(CubeFiles, BlocksRollOverAtTheirLineLimitAndTheLogFollowsThem) {
    constexpr int b = 7;
    reconfigure(b);
    datSize = 5 * lineBytesOf(b) / 2;  // two and a half lines: blocks of two
    setMaxDatLine(b);
    ASSERT_EQ(maxLine.load(), 2);
    const int first = datIndex;
    const size_t rowsBefore = cubetest::logRows(lineLog()).size();
    setHsiCaptureSaveFlag(1);
    const std::vector<uint64_t> n = record(b, 5, first);
    ASSERT_EQ(n.size(), 5u);
    setHsiCaptureSaveFlag(0);
    EXPECT_EQ(datIndex.load(), first + 3);
    expectCube(first, b, {n[0], n[1]});
    expectCube(first + 1, b, {n[2], n[3]});
    expectCube(first + 2, b, {n[4]});

    // One log for all blocks, told apart by the block number; the pitch column of each line.
    const auto rows = cubetest::logRows(lineLog());
    ASSERT_EQ(rows.size(), rowsBefore + 5);
    const std::pair<int, int> want[] = {{first, 1}, {first, 2}, {first + 1, 1}, {first + 1, 2}, {first + 2, 1}};
    for (size_t i = 0; i < 5; ++i) {
        const std::vector<std::string> &c = rows[rowsBefore + i];
        ASSERT_EQ(c.size(), 30u);
        EXPECT_EQ(std::stoi(c[0]), want[i].first) << i;
        EXPECT_EQ(std::stoi(c[1]), want[i].second) << i;
        EXPECT_EQ(c[29], std::to_string(frameRate_max[b])) << i;
    }
}

TEST_F(CubeFiles, OneLineCapturesFromIdleAndDuringARecording) {
    constexpr int b = 7;
    reconfigure(b);
    LongPolls longPolls;
    // From idle, as the XPort's command 4 asks for it: the next line alone, as a cube of its own.
    int block = datIndex;
    isManulTakePhoto = true;
    isSaveFlag = true;
    setPreviewCaptureFlag(1);
    size_t mark = zeldev::journal("video0", "line").size();
    ASSERT_EQ(zeldev::stepLines(1), 1);
    ASSERT_TRUE(zeltest::waitFor([&] { return datIndex == block + 1; }));
    ASSERT_TRUE(writerDone());
    EXPECT_FALSE(isSaveFlag.load());
    EXPECT_FALSE(isManulTakePhoto.load());
    expectCube(block, b, {static_cast<uint64_t>(zeldev::journal("video0", "line")[mark].num("n"))});

    // During a recording: the line joins the open block, which it ends; lines after it are not
    // written, and the later close writes an empty header for the next block.
    block = datIndex;
    setHsiCaptureSaveFlag(1);
    std::vector<uint64_t> n = record(b, 2, block);
    isManulTakePhoto = true;
    const std::vector<uint64_t> last = record(b, 1, block);
    n.insert(n.end(), last.begin(), last.end());
    EXPECT_FALSE(isSaveFlag.load());
    EXPECT_EQ(datIndex.load(), block + 1);
    expectCube(block, b, n);
    startSaveImage(1);
    stepOneLine();
    startSaveImage(0);
    setHsiCaptureSaveFlag(0);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(blockFile(block, "dat"))), 3 * lineBytesOf(b));
    EXPECT_EQ(blockFile(block + 1, "dat"), "");
    EXPECT_THAT(zeltest::readFile(blockFile(block + 1, "hdr")), HasSubstr("\r\nlines = 0\r\n"));
}

// The acquisition's and the writer's threads never end, so the binary leaves with _exit once the
// root is removed, instead of running static destructors under them.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto scopedRoot = std::make_unique<zeltest::ScopedRoot>();
    root = scopedRoot.get();
    int rc = 1;
    if (prepareSimulatedCamera(root->path(), 7, 120, zeldev::LineMode::Step)) {
        memcpy(tiffViTriGlobal.camera_product_info.productID, "VEXSIM000001", 12);
        getTiffLocalTime(&tiffViTriGlobal.localTime);
        if (memp_init() == 0) {
            startGetImageThread();
            startViDataDispatchThread();
            startImageSaveDatThread();
            const int ok = zelSettings().msgBox->ok;
            if (zeltest::waitFor([ok] {
                    return checkMsgBoxReady(&fpgaMsgthreadMsgBoxHandle) == ok &&
                           checkMsgBoxReady(&imageMakeThreadMsgBoxHandle) == ok;
                }))
                rc = RUN_ALL_TESTS();
        }
        stopV4l2(hsiViCtx);
    }
    scopedRoot.reset();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

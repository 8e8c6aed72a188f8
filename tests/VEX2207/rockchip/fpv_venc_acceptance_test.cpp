// The FPV camera's output read by independent tools: the live H.264 the sender received (ffprobe,
// ffmpeg), the JPEG pictures (djpeg) and the snapshots with their metadata (exiftool).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "fpv_loop.h"
#include "image_metadata/qz_exif.h"
#include "share_memory/web_preview.h"

namespace {

using fpvloop::journal;

constexpr int kW = 1920, kH = 1080, kCell = 60;

uint64_t hashOf(const uint8_t *d, size_t n) { return zelrk::fnv1a(d, n); }

// The JPEG from its first quantisation table to the end: what the stand-in journals as tail_hash and
// what the metadata writer copies behind its APP1 segment.
std::vector<uint8_t> tailOf(const std::vector<uint8_t> &jpeg) {
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return {jpeg.begin() + static_cast<long>(i), jpeg.end()};
    return {};
}

// The camera frame whose JPEG had this tail, from the journal; -1 when none had.
long long frameOfTail(const std::vector<uint8_t> &tail) {
    const std::string h = std::to_string(hashOf(tail.data(), tail.size()));
    for (const zeltest::JournalEntry &e : journal("venc.out"))
        if (e["chn"] == "1" && e["tail_hash"] == h) return std::stoll(e["frame"]);
    return -1;
}

// Mean luma of the central 40 x 40 pixels of a pattern cell.
double cellLuma(const uint8_t *y, int row, int col) {
    double sum = 0;
    for (int dy = 10; dy < 50; ++dy)
        for (int dx = 10; dx < 50; ++dx) sum += y[static_cast<size_t>(row * kCell + dy) * kW + col * kCell + dx];
    return sum / 1600;
}

// The frame number in rows 0 and 1 of a 1920 x 1080 luma plane; -1 when the rows are not each
// other's complement.
long long counterOf(const uint8_t *y) {
    long long n = 0;
    for (int col = 0; col < 32; ++col) {
        const bool bit = cellLuma(y, 0, col) > 128, inverse = cellLuma(y, 1, col) > 128;
        if (bit == inverse) return -1;
        n = n << 1 | (bit ? 1 : 0);
    }
    return n;
}

// The luma plane of a JPEG decoded by djpeg.
std::vector<uint8_t> djpegLuma(const std::string &file) {
    const zeltest::ToolResult r = zeltest::runTool({"djpeg", "-grayscale", "-pnm", file}, true);
    std::istringstream in(r.out);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    if (r.status != 0 || magic != "P5" || w != kW || h != kH || max != 255) return {};
    return std::vector<uint8_t>(r.out.end() - static_cast<long>(kW) * kH, r.out.end());
}

std::map<std::string, std::string> exiftool(const std::string &file, const std::vector<std::string> &tags) {
    std::vector<std::string> argv{"exiftool", "-S"};
    for (const std::string &t : tags) argv.push_back("-" + t);
    argv.push_back(file);
    const zeltest::ToolResult r = zeltest::runTool(argv, true);
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return out;
}

class FpvOutput : public fpvloop::LoopTest {
protected:
    void TearDown() override {
        EXPECT_TRUE(zeltest::waitFor([] { return getSaveFpvImageFlag() == 0 && getSaveFpvJpegFlag() == 0; }));
        EXPECT_EQ(memp_getFreeNum(MEMP_JPG_CACHE), 2);
    }
    std::string file(const std::string &name) const { return root_->path() + "/" + name; }
};

// Every access unit reaches the sender as the encoder made it, and the stream it makes is H.264 of
// 1920 x 1080 with an IDR picture every 60, whose pictures carry the frame numbers in order.
TEST_F(FpvOutput, LiveVideoIsReadByFfprobe) {
    const size_t before = fpvloop::unitCount();
    ASSERT_EQ(zelrk::stepFrames(121), 121);
    ASSERT_TRUE(zeltest::waitFor([&] { return fpvloop::unitCount() >= before + 121; }));
    const std::vector<std::vector<uint8_t>> units = fpvloop::units();

    std::vector<zeltest::JournalEntry> encoded;
    for (const zeltest::JournalEntry &e : journal("venc.out"))
        if (e["chn"] == "0") encoded.push_back(e);
    ASSERT_EQ(encoded.size(), units.size());
    std::string stream;
    std::vector<int> expectedKeys;
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_EQ(std::to_string(hashOf(units[i].data(), units[i].size())), encoded[i]["hash"]) << "unit " << i;
        if (std::stoul(encoded[i]["seq"]) % 60 == 0) expectedKeys.push_back(static_cast<int>(i));
        stream.append(units[i].begin(), units[i].end());
    }
    const std::string path = file("live.h264");
    zeltest::writeFile(path, stream);

    const zeltest::ToolResult info = zeltest::runTool(
        {"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
         "-of", "default=noprint_wrappers=1", path});
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(info.out, "codec_name=h264\nwidth=1920\nheight=1080\nnb_read_frames=" + std::to_string(units.size()) + "\n");
    const zeltest::ToolResult frames =
        zeltest::runTool({"ffprobe", "-v", "error", "-show_entries", "frame=key_frame", "-of", "csv=p=0", path}, true);
    std::vector<int> keys;
    std::istringstream in(frames.out);
    int i = 0;
    for (std::string line; std::getline(in, line); ++i)
        if (line == "1") keys.push_back(i);
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_GE(keys.size(), 2u);

    // The last picture and the one 60 before it, decoded by ffmpeg, carry their frame numbers.
    const std::string gray = file("live.gray");
    const int last = static_cast<int>(units.size()) - 1;
    const std::string select = "select=eq(n\\," + std::to_string(last - 60) + ")+eq(n\\," + std::to_string(last) + ")";
    const zeltest::ToolResult decoded = zeltest::runTool(
        {"ffmpeg", "-v", "error", "-y", "-i", path, "-vf", select, "-fps_mode", "passthrough", "-pix_fmt", "gray", "-f",
         "rawvideo", gray});
    ASSERT_EQ(decoded.status, 0) << decoded.out;
    const std::string planes = zeltest::readFile(gray);
    ASSERT_EQ(planes.size(), 2u * kW * kH);
    for (int k = 0; k < 2; ++k) {
        const auto *y = reinterpret_cast<const uint8_t *>(planes.data()) + static_cast<size_t>(k) * kW * kH;
        EXPECT_EQ(counterOf(y), std::stoll(encoded[static_cast<size_t>(last - 60 + 60 * k)]["frame"]));
    }
}

// The JPEG pictures the loop hands to the web preview decode to the camera's pattern: the frame
// number, and grey steps within a few levels at quality 90.
TEST_F(FpvOutput, JpegPicturesDecodeToThePattern) {
    ASSERT_EQ(createMsgBox(&webPreviewThreadMsgBoxHandle), 0);  // the test plays the preview thread
    setPreviewChannelType(1);
    startWebPreview();
    ASSERT_TRUE(fpvloop::nextPass());
    ASSERT_EQ(zelrk::stepFrames(2), 2);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        MsgBoxImageMsgInfo msg{};
        ASSERT_EQ(fetchMsgByWait(&webPreviewThreadMsgBoxHandle, &msg, sizeof msg, 5000), static_cast<int>(sizeof msg));
        const auto *bytes = static_cast<const uint8_t *>(msg.VencBlk[0].Mem);
        const std::vector<uint8_t> jpeg(bytes, bytes + msg.VencBlk[0].Len);
        ASSERT_EQ(releaseMsgAtomicLock(msg.VencAtomic, DISPATCH_STREAM_PREVIEW), 1);
        memp_free(static_cast<int>(msg.VencBlk[0].memType), msg.VencBlk[0].Mem);

        const std::string path = file("preview" + std::to_string(k) + ".jpg");
        zeltest::writeFile(path, std::string(jpeg.begin(), jpeg.end()));
        const std::vector<uint8_t> y = djpegLuma(path);
        ASSERT_FALSE(y.empty());
        const long long frame = frameOfTail(tailOf(jpeg));
        ASSERT_GE(frame, 0);
        EXPECT_EQ(counterOf(y.data()), frame);
        for (int step = 0; step < 16; ++step)
            EXPECT_NEAR(cellLuma(y.data(), 10, 2 * step), 16 + std::round(219.0 * step / 15), 3) << "step " << step;
    }
    stopWebPreview();
    close(webPreviewThreadMsgBoxHandle.pipefd[0]);
    close(webPreviewThreadMsgBoxHandle.pipefd[1]);
    webPreviewThreadMsgBoxHandle = {};
}

// After a format the next snapshot is HSI_REF_0001 in IMG_SET_000; exiftool reads its metadata, and
// behind the spliced APP1 segment lies a JPEG of channel 1 byte for byte, showing its frame.
TEST_F(FpvOutput, SnapshotAfterAFormat) {
    setJgpCaptureNum(1);  // what the camera emulation's format handler sets
    setJgpPath(fpvloop::kFolder);
    std::filesystem::remove(fpvloop::snapshot(*root_, 1));
    setSaveFpvJpegFlag();
    ASSERT_TRUE(fpvloop::nextPass());
    ASSERT_EQ(zelrk::stepFrames(1), 1);
    ASSERT_TRUE(zeltest::waitFor([] { return jpgCaptureNum == 2 && getSaveFpvImageFlag() == 0; }));
    const std::string path = fpvloop::snapshot(*root_, 1);
    ASSERT_TRUE(zeltest::fileExists(path));

    const std::map<std::string, std::string> tags =
        exiftool(path, {"Make", "Model", "ImageDescription", "FocalLength", "FNumber", "XMP:BandName",
                        "XMP:CentralWavelength", "XMP:WavelengthFWHM", "ImageWidth", "ImageHeight"});
    const bandMsg &band = config.cmosBandMsg[1];
    EXPECT_EQ(tags.at("Make"), "Corvane");
    EXPECT_EQ(tags.at("Model"), "VEX2207");
    EXPECT_EQ(tags.at("ImageDescription"), "255.00000");
    EXPECT_EQ(tags.at("FocalLength"), "5.2 mm");
    EXPECT_EQ(tags.at("FNumber"), "2.2");
    EXPECT_EQ(tags.at("BandName"), band.colName);
    EXPECT_EQ(tags.at("CentralWavelength"), band.band);
    EXPECT_EQ(tags.at("WavelengthFWHM"), band.fwhm);
    EXPECT_EQ(tags.at("ImageWidth"), "1920");
    EXPECT_EQ(tags.at("ImageHeight"), "1080");

    const std::string bytes = zeltest::readFile(path);
    const std::vector<uint8_t> f(bytes.begin(), bytes.end());
    ASSERT_GT(f.size(), 6u);
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[1], 0xD8);
    EXPECT_EQ(f[2], 0xFF);
    EXPECT_EQ(f[3], 0xE1);
    const size_t end = 4 + (static_cast<size_t>(f[4]) << 8 | f[5]);
    const std::vector<uint8_t> tail(f.begin() + static_cast<long>(end), f.end());
    const long long frame = frameOfTail(tail);
    ASSERT_GE(frame, 0) << "the picture behind the APP1 segment is no channel-1 JPEG";
    const std::vector<uint8_t> y = djpegLuma(path);
    ASSERT_FALSE(y.empty());
    EXPECT_EQ(counterOf(y.data()), frame);
}

// A second request while a snapshot is being written is absorbed by it: one file, one block, even
// though more pictures arrive meanwhile.
TEST_F(FpvOutput, TwoQuickRequestsGiveOneFile) {
    const uint32_t first = jpgCaptureNum;
    lockStorageMutex();  // holds the snapshot thread inside its write
    setSaveFpvJpegFlag();
    ASSERT_TRUE(fpvloop::nextPass());
    ASSERT_EQ(zelrk::stepFrames(1), 1);
    ASSERT_TRUE(zeltest::waitFor([] { return getSaveFpvImageFlag() == 1; }));
    setSaveFpvJpegFlag();
    ASSERT_EQ(zelrk::stepFrames(3), 3);
    ASSERT_TRUE(fpvloop::nextPass());
    EXPECT_EQ(memp_getFreeNum(MEMP_JPG_CACHE), 1);
    unlockStorageMutex();
    ASSERT_TRUE(zeltest::waitFor([&] { return jpgCaptureNum == first + 1 && getSaveFpvJpegFlag() == 0; }));
    ASSERT_EQ(zelrk::stepFrames(2), 2);
    ASSERT_TRUE(fpvloop::nextPass());
    EXPECT_EQ(jpgCaptureNum, first + 1);
    EXPECT_TRUE(zeltest::fileExists(fpvloop::snapshot(*root_, first)));
    EXPECT_FALSE(zeltest::fileExists(fpvloop::snapshot(*root_, first + 1)));
}

}  // namespace

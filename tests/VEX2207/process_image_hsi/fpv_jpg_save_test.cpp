// The FPV snapshot thread and the image savers: what is refused and what that leaves behind, the
// folder setter, the grey encoder's mapping, and the raw savers' files and blocks.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "camera_root.h"
#include "jpeg_image.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "process_image_hsi/image_save_dat.h"
#include "../save_video/storage_write_switch.h"
#include "test_support.h"
#include "thread_apis/memp.h"

namespace {

constexpr char kFolder[] = "/mnt/cf_card/IMG_SET_000";

// Snapshot files anywhere under the root.
std::vector<std::string> snapshots(const std::string &root) {
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.path().filename().string().rfind("HSI_", 0) == 0) found.push_back(e.path().string());
    return found;
}

// A grey JPEG's samples, decoded by libjpeg.
std::vector<uint8_t> decodeGrey(const std::string &path, int *w, int *h) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    *w = static_cast<int>(d.output_width);
    *h = static_cast<int>(d.output_height);
    std::vector<uint8_t> out(static_cast<size_t>(*w) * static_cast<size_t>(*h) * d.output_components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + static_cast<size_t>(d.output_scanline) * d.output_width * d.output_components;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    fclose(f);
    return out;
}

class FpvSnapshot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static zeltest::ScopedRoot root;
        static zeltest::ScaledSettings settings(vex2207Settings, 2);
        root_ = &root;
        ASSERT_EQ(zeltest::buildCameraRoot(root.path(), "VEX2207").status, 0);
        root.makeDirs(kFolder);
        ASSERT_EQ(memp_init(), 0);
        ASSERT_EQ(startFpvJpgSaveThread(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&fpvSaveThreadMsgBoxHandle) == 0; }));
    }
    void TearDown() override {
        EXPECT_EQ(memp_getFreeNum(MEMP_JPG_CACHE), 2);
        EXPECT_EQ(memp_getFreeNum(MEMP_1KB), 2);
        EXPECT_EQ(memp_getFreeNum(MEMP_RAW_IMAGE), 2);
    }

    // Requests a snapshot, posts a JPEG as the encoder loop does (block in VencBlk entry 1, use-mask
    // bit 32) and waits for the thread to be done with it.
    static void postJpeg(const std::vector<uint8_t> &jpeg, uint32_t len) {
        setSaveFpvJpegFlag();
        postRequested(jpeg, len);
    }
    static void postRequested(const std::vector<uint8_t> &jpeg, uint32_t len) {
        void *block = memp_malloc(MEMP_JPG_CACHE);
        ASSERT_NE(block, nullptr);
        memcpy(block, jpeg.data(), jpeg.size());
        MsgBoxImageMsgInfo msg{};
        msg.VencBlk[1] = {len, static_cast<uint32_t>(MEMP_JPG_CACHE), block};
        msg.VencBlkNum = 2;
        msg.VencAtomic = initMsgAtomicLock(DISPATCH_STREAM_FPV);
        const uint32_t next = jpgCaptureNum + 1;
        ASSERT_EQ(postRawToFpvJpgSave(&msg), static_cast<int>(sizeof msg));
        ASSERT_TRUE(zeltest::waitFor([&] { return jpgCaptureNum == next && getSaveFpvImageFlag() == 0; }));
    }

    static inline zeltest::ScopedRoot *root_ = nullptr;
};

// A snapshot with no folder to go to, or larger than its copy, is refused with a line: nothing is
// written (in particular not at the root of the file system), and the request, the number and the
// block move on as after a failed write.
TEST_F(FpvSnapshot, RefusedSnapshotsLeaveNothingBehind) {
    const std::vector<uint8_t> jpeg = zeltest::makeJpeg(64, 48);
    const auto len = static_cast<uint32_t>(jpeg.size());
    struct Case {
        const char *folder;
        uint32_t len;
        const char *line;
    };
    const Case cases[] = {
        {"", len, "fpv picture folder \"\" not found"},
        {"/mnt/cf_card/IMG_SET_007", len, "fpv picture folder \"/mnt/cf_card/IMG_SET_007\" not found"},
        {kFolder, static_cast<uint32_t>(FPV_RAW_BYTE_SIZE) + 1, "fpv snapshot of 13246465 bytes does not fit its copy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        setJgpPath(c.folder);
        zeltest::CaptureStdout out;
        postJpeg(jpeg, c.len);
        EXPECT_NE(out.text().find(c.line), std::string::npos) << out.text();
        EXPECT_EQ(getSaveFpvJpegFlag(), 0);
        EXPECT_EQ(snapshots(root_->path()), std::vector<std::string>{});
    }
    setJgpPath(kFolder);
    const uint32_t n = jpgCaptureNum;
    postJpeg(jpeg, len);
    char name[40];
    snprintf(name, sizeof name, "/HSI_REF_%04u_fpv.jpg", n);
    EXPECT_EQ(snapshots(root_->path()), std::vector<std::string>{root_->path() + kFolder + name});
}

// The capture thread rewrites the global snapshot under its lock while snapshots without a record
// snapshot of their own are saved: each file carries one whole state of it, never two, and the
// product texts land in the file but not in the global snapshot.
TEST_F(FpvSnapshot, SnapshotTakesTheGlobalMetadataWhole) {
    setJgpPath(kFolder);
    const auto rewrite = [](bool odd) {
        TiffScope scope;
        tiffViTriGlobal.localTime = {odd ? 2002 : 2001, 1, 2, 3, 4, 5, 6};
        tiffViTriGlobal.tiff_comcu.mcu_baro.temperature = odd ? 22.5f : 11.5f;
    };
    rewrite(false);
    {
        TiffScope scope;
        char(&name)[sizeof tiffViTriGlobal.camera_product_info.productName] =
            tiffViTriGlobal.camera_product_info.productName;
        memset(name, 0, sizeof name);
    }
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        for (unsigned i = 1; !stop.load(); ++i) {
            rewrite(i % 2 != 0);
            std::this_thread::yield();
        }
    });
    const std::vector<uint8_t> jpeg = zeltest::makeJpeg(64, 48);
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        char name[40];
        snprintf(name, sizeof name, "/HSI_REF_%04u_fpv.jpg", jpgCaptureNum.load());
        files.push_back(root_->path() + kFolder + name);
        postJpeg(jpeg, static_cast<uint32_t>(jpeg.size()));
    }
    stop = true;
    capture.join();

    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        const std::string text = zeltest::readFile(f);
        const bool first = text.find("2001:01:02 03:04:05") != std::string::npos;
        const bool second = text.find("2002:01:02 03:04:05") != std::string::npos;
        EXPECT_NE(first, second) << "times of both states, or of none";
        const std::string temperature = first ? "<Camera:Temperature>11.5<" : "<Camera:Temperature>22.5<";
        EXPECT_NE(text.find(temperature), std::string::npos) << "temperature of the other state";
        EXPECT_NE(text.find("VEX2207"), std::string::npos);
        std::filesystem::remove(f);
    }
    EXPECT_EQ(std::string(tiffViTriGlobal.camera_product_info.productName), "");
}

// A one-line shot makes capture 1: the dispatch moves the save index on once it has posted the line,
// and the cube writer sets it back to 1 when it closes the one-line cube. Whichever of them the
// snapshot comes before or after, it says capture 1, and the trigger method of the shot even though
// the mode has changed before the snapshot is written.
TEST_F(FpvSnapshot, SnapshotKeepsItsShotsCaptureAndTriggerMethod) {
    zeltest::registerSettingsDbs(vex2207Settings);
    const auto photoMode = [](const char *mode) {
        zeltest::sqliteOutput(root_->path() + "/opt/zel/config/config.db",
                              std::string("update trigger set value='") + mode + "' where item='PhotoMode';");
    };
    setStorageWritable(true);  // the dispatch moves the index on only while the medium takes lines
    setJgpPath(kFolder);
    const std::vector<uint8_t> jpeg = zeltest::makeJpeg(64, 48);
    struct Case {
        const char *when;
        int linesStepsFirst;  // of the line's two steps, how many come before the snapshot
        const char *mode;
    };
    const Case cases[] = {
        {"snapshot before the dispatch", 0, "1"},
        {"snapshot between the dispatch and the cube's end", 1, "3"},
        {"snapshot after the cube's end", 2, "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        resetcaptureNum();
        photoMode(c.mode);
        setSaveFpvJpegFlag();
        photoMode("2");
        const std::function<void()> lineSteps[] = {setPicSaveIndex, [] { resetcaptureNum(); }};
        for (int i = 0; i < c.linesStepsFirst; ++i) lineSteps[i]();
        char name[40];
        snprintf(name, sizeof name, "/HSI_REF_%04u_fpv.jpg", jpgCaptureNum.load());
        postRequested(jpeg, static_cast<uint32_t>(jpeg.size()));
        for (int i = c.linesStepsFirst; i < 2; ++i) lineSteps[i]();
        const std::string text = zeltest::readFile(root_->path() + kFolder + name);
        EXPECT_NE(text.find("<Corvane:CaptureId>1</Corvane:CaptureId>"), std::string::npos);
        EXPECT_NE(text.find(std::string("<Corvane:TriggerMethod>") + c.mode + "</Corvane:TriggerMethod>"),
                  std::string::npos);
        std::filesystem::remove(root_->path() + kFolder + name);
    }
    photoMode("0");
}

// The folder is cut to 59 characters; NULL clears it.
TEST_F(FpvSnapshot, FolderIsCutToFit) {
    const std::string longPath = "/mnt/cf_card/" + std::string(70, 'x');
    setJgpPath(longPath.c_str());
    EXPECT_EQ(std::string(jpgPicPath), longPath.substr(0, 59));
    setJgpPath(nullptr);
    EXPECT_EQ(std::string(jpgPicPath), "");
    setJgpPath(kFolder);
}

// 16-bit samples become value / 65520 x 255, truncated: 65535 is 255, 257 is 1 and 256 is 0. A
// folder that is not there is an error, not a file elsewhere.
TEST_F(FpvSnapshot, GreyEncoderMapsSixteenBits) {
    const int w = 24, h = 8;
    std::vector<uint16_t> pixels(w * h);
    for (int i = 0; i < w * h; ++i) pixels[i] = (i % w) < 8 ? 65535 : (i % w) < 16 ? 257 : 256;
    ASSERT_EQ(saveJpegFile("/mnt/cf_card/grey.jpg", pixels.data(), h, w, 100), 0);
    int dw = 0, dh = 0;
    const std::vector<uint8_t> grey = decodeGrey(root_->path() + "/mnt/cf_card/grey.jpg", &dw, &dh);
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    EXPECT_EQ(grey[0], 255);
    EXPECT_EQ(grey[8], 1);
    EXPECT_EQ(grey[16], 0);
    EXPECT_EQ(saveJpegFile("/mnt/cf_card/NOPE/grey.jpg", pixels.data(), h, w, 100), -1);
    std::filesystem::remove(root_->path() + "/mnt/cf_card/grey.jpg");
}

// The raw savers write their files from a record of the cube writer's kind, then give back what
// they held: their bit of the raw blocks, the info block and the record block.
TEST_F(FpvSnapshot, RawSaversWriteAndGiveBack) {
    const std::vector<uint8_t> jpeg = zeltest::makeJpeg(64, 48);
    for (const bool tiff : {false, true}) {
        SCOPED_TRACE(tiff ? "tiff" : "jpeg");
        auto *info = static_cast<IMAGE_MAKE_INFO *>(memp_calloc(MEMP_1KB));
        auto *msg = static_cast<MsgBoxImageMsgInfo *>(memp_calloc(MEMP_1KB));
        void *raw = memp_calloc(MEMP_RAW_IMAGE);
        ASSERT_TRUE(info != nullptr && msg != nullptr && raw != nullptr);
        snprintf(info->path, sizeof info->path, "%s", kFolder);
        info->idx = 7;
        info->msgObj = msg;
        msg->streamProfile = DISPATCH_STREAM_SAVE;
        msg->maxSensorQuantity = 2;
        msg->viRaw_Atomic = initMsgAtomicLock(DISPATCH_STREAM_SAVE);
        msg->tiff_Atomic = initMsgAtomicLock(DISPATCH_STREAM_SAVE);
        msg->vipipe[1] = {1,    0,    0, 4224 * 3136 * 2, 0, 0, static_cast<uint32_t>(MEMP_RAW_IMAGE),
                          4224, 3136, 0, 0,               nullptr, raw};
        msg->VencBlk[1].Len = static_cast<uint32_t>(jpeg.size());
        std::vector<uint8_t> copy = jpeg;
        const int r = tiff ? saveRawStream2Tiff(info) : saveRawStream2JPEG(info, copy.data());
        EXPECT_EQ(r, 0);
        const std::string file = root_->path() + kFolder + (tiff ? "/HSI_0007_fpv.tif" : "/HSI_REF_0007_fpv.jpg");
        const std::string head = zeltest::readFile(file).substr(0, 4);
        EXPECT_EQ(head, tiff ? std::string("II*\0", 4) : std::string("\xFF\xD8\xFF\xE1"));
        std::filesystem::remove(file);
    }
}

}  // namespace

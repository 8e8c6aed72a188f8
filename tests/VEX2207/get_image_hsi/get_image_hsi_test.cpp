// The line acquisition's parts on the simulated board, without its threads: the FPGA bring-up of
// every binning type, the line period, the band files, opening and closing the capture, the consumer
// bits of a frame and the routing of a frame record to the writer, the preview or back to the pools.
#include "get_image_hsi/get_image_hsi.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "camera_profile/config.h"
#include "camera_root.h"
#include "devsim.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "get_image_hsi/hdr_band_msg.h"
#include "mcu_manager/peripheral_cache.h"
#include "share_memory/web_preview.h"
#include "sim_board.h"
#include "thread_apis/memp.h"
#include "trigger_mode/trigger_mode.h"
#include "web_backend_hsi/web_backend_hsi.h"
#include "writer_consumer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The I2C bus and device address of the simulated line FPGA, used by i2cPeek below. kStartLine is
// the start line given to the bring-up, and it is also the header value that readHdrBandMsg
// returns for the VEX2207 band files.
constexpr int kBus = 3, kAddr = 0x78;
constexpr int kStartLine = 464;

using Writes = std::vector<std::pair<int, int>>;

// Register writes that reached the FPGA since the last clear, as {reg, value}.
Writes fpgaWrites() {
    Writes w;
    // Only journal entries on i2c-3 whose result field equals 3 are kept. Each one becomes a {reg,
    // value} pair, read from the entry's "reg" and "value" numbers, in journal order.
    for (const auto &e : zeldev::journal("i2c-3", "write"))
        if (e.result == 3) w.emplace_back(static_cast<int>(e.num("reg")), static_cast<int>(e.num("value")));
    return w;
}

// The bring-up as a sequence of register writes from the FPGA's power-on state (mode 0x00, function
// 0x01): each 16-bit value high byte first, bit setters as read-modify-writes of their register.
Writes expectedBringUp(int e, int height, int roi1, int x, int y) {
    // Splits a 16-bit value over a register pair, with the high byte at regH and the low byte at
    // regH + 1. For example, 4096 becomes {regH, 0x10} and {regH + 1, 0x00}.
    auto pair = [](Writes &w, int regH, int v) {
        w.emplace_back(regH, v >> 8);
        w.emplace_back(regH + 1, v & 0xFF);
    };
    Writes w{{MODE_CONTROL_HSI, 0x02}};
    pair(w, MAX_EXPTIME_H_HSI, e);
    pair(w, ROI_HOR_WIDTH_H_HSI, 4096);
    pair(w, ROI_HOR_POS_H_HSI, 0);
    pair(w, ROI1_VER_HEIGHT_H_HSI, height);
    pair(w, ROI1_VER_POS_H_HSI, roi1);
    // ROIs 2 to 8 are zeroed, and each ROI's position pair sits 4 registers after the previous
    // one. ROI n starts at ROI1_VER_POS_H_HSI + 4 * (n - 1), so ROI 2 is at +4 and ROI 8 is at
    // +28.
    for (int n = 2; n <= 8; ++n) pair(w, ROI1_VER_POS_H_HSI + 4 * (n - 1), 0);
    // FUNC_CONTROL grows from its power-on value 0x01 one bit per write: 0x03, 0x07, then 0x0F.
    // The two later setters find the bit already set and still write 0x0F. Binning packs x into
    // the high nibble and y into the low one, so x 2 and y 3 give 0x23.
    w.insert(w.end(), {{FUNC_CONTROL_HSI, 0x03},
                       {FUNC_CONTROL_HSI, 0x07},
                       {BENNING_CONTROL_HSI, x << 4 | y},
                       {FUNC_CONTROL_HSI, 0x0F},  // internal line timing sets bit 3
                       {FUNC_CONTROL_HSI, 0x0F},
                       {FUNC_CONTROL_HSI, 0x0F},
                       {MIPI_CONTROL_HSI, 0x01},
                       {MODE_CONTROL_HSI, 0x01},
                       {MODE_CONTROL_HSI, 0x00}});
    return w;
}

// Free block count of one memp pool type. The tests compare it before and after a step to show
// every borrowed block went back.
int freeBlocks(int type) { return memp_getFreeNum(type); }

class Acquisition : public zeltest::SimBoardTest {
protected:
    // Runs once for the whole suite. The pool settings object is static, so it outlives every
    // test, and memp_init runs only once over it.
    static void SetUpTestSuite() {
        static zeltest::ScaledSettings pools(vex2207Settings, 3);
        ASSERT_EQ(memp_init(), 0);
        setStorageWritable(true);
    }
    void SetUp() override {
        SimBoardTest::SetUp();
        // Read journaling is turned off, so the i2c journal that fpgaWrites reads holds only the
        // writes.
        zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
        resetFlags();
    }
    void TearDown() override {
        // A box left from one test would receive the next test's frames. closeBox zeroes the
        // handle, and drainBox reads a pipefd[0] of 0 as no box.
        closeBox(&imageMakeThreadMsgBoxHandle);
        closeBox(&webPreviewThreadMsgBoxHandle);
        resetFlags();
        SimBoardTest::TearDown();
    }
    // These flags and globals are shared with the code under test. Resetting them both before and
    // after each test keeps a failed case from leaking state into the next.
    static void resetFlags() {
        startSaveImage(0);
        setTimerTrggerPauseFlag(0);
        setTrggerPauseFlag(0);
        setTriggerFlag(0);
        setPreviewCaptureFlag(0);
        stopWebPreview();
        setWritePreviewImageFlag(0);
        setPreviewChannelType(0);
        config.currentTestMode = 0;
        isSaveFinished = true;
    }
    static void closeBox(threadMsgBoxHandleInfo *box) {
        // A zeroed handle has both descriptors at 0, so only positive descriptors are closed.
        if (box->pipefd[0] > 0) close(box->pipefd[0]);
        if (box->pipefd[1] > 0) close(box->pipefd[1]);
        *box = {};
    }
    // Reads one attribute file of camera interface 2 (rkcif-mipi-lvds2) under the simulated root.
    std::string attribute(const char *name) {
        return zeltest::readFile(root.path() + "/sys/devices/platform/rkcif-mipi-lvds2/" + name);
    }
};

TEST_F(Acquisition, BringUpOfEveryBinningTypeWritesTheRegistersInOrderAndStartsTheSensor) {
    // The bring-up writes its interface attributes into this directory, so it must exist first.
    root.makeDirs("/sys/devices/platform/rkcif-mipi-lvds2");
    for (int b = 0; b < BINNING_TYPE_NUM; ++b) {
        SCOPED_TRACE(testing::Message() << "binning type " << b);
        // Each binning type starts from a fresh board, so the journal holds only this bring-up.
        // The FPGA is then at the power-on state that expectedBringUp assumes. The reset also
        // clears the I2C settings, which is why they are set again.
        zeldev::resetBoard();
        zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
        // The sensor's 4096 columns and 2080 rows are divided by the type's binning factors.
        // Factors 1 and 1 give 4096 samples and 2080 bands.
        const int samples = 4096 / nh_info[b][0], bands = 2080 / nh_info[b][1];
        const int x = fpga_nh_info[b][0], y = fpga_nh_info[b][1];
        // Each type is brought up at the longest period its top frame rate allows. For type 7, the
        // log shows max_exptime 1096, which is maxExposureCount(120).
        const uint16_t e = maxExposureCount(frameRate_max[b]);
        std::string text;
        {
            zeltest::CaptureStdout out;
            EXPECT_EQ(initfpgaCfg(e, 4096, bands, 0, kStartLine, x, y, 0, 0, 0, 1), 0);
            text = out.text();
        }

        // Heights below 1040 are raised to 1040, so 520 bands would program 1040, while 2080 bands
        // stay 2080.
        const int height = bands < 1040 ? 1040 : bands;
        // With y binning on, the ROI start row is halved, so 464 becomes 232.
        const int roi1 = y > 0 ? kStartLine / 2 : kStartLine;
        EXPECT_EQ(fpgaWrites(), expectedBringUp(e, height, roi1, x, y));
        const zeldev::LineFpgaState s = zeldev::lineFpgaState();
        EXPECT_TRUE(s.running);
        EXPECT_FALSE(s.externalTrigger);
        EXPECT_EQ(s.binX, x);
        EXPECT_EQ(s.binY, y);
        EXPECT_EQ(s.samples, samples);
        EXPECT_EQ(s.bands, bands);
        EXPECT_EQ(s.periodCount, e);  // the highest rate of every type still fits its read-out
        // The expected strings are 8 bytes long, so they include the terminating NUL. This matches
        // the "return:8" in the log.
        EXPECT_EQ(attribute("compact_test"), std::string("0 0 0 0", 8));
        EXPECT_EQ(attribute("is_high_align"), std::string("1 1 1 1", 8));
        EXPECT_THAT(text, HasSubstr("write /sys/devices/platform/rkcif-mipi-lvds2/is_high_align return:8, bytes: 1 1 1 1"));
        // Type 7 is traced in full: binning 2 and 3 land in the register as 0x23, and its height
        // is printed as the 1040 minimum.
        if (b == 7) {
            EXPECT_EQ(zeldev::i2cPeek(kBus, kAddr, BENNING_CONTROL_HSI), 0x23);
            EXPECT_THAT(text, HasSubstr("***************************************\n"
                                        "Set Fpga max_exptime:1096\n"
                                        "Set Fpga width:4096\n"
                                        "Set Fpga height:1040\n"
                                        "Set Fpga roiPos:0\n"
                                        "Set Fpga binning_x:2\n"
                                        "Set Fpga binning_y:3\n"
                                        "Set Fpga tiggerMode:0\n"
                                        "Set Fpga Mipi_testPicMode:0\n"
                                        "Set Fpga testPicMode:0\n"
                                        "Set Fpga isEnable:1\n"));
        }
    }
}

TEST(AcquisitionLinePeriod, MaximumExposureIsTheFramePeriodInFpgaUnits) {
    struct Case {
        int rate;
        uint16_t count;
    };
    const Case cases[] = {
        {20, 6578},   // 50000 us / 7.6
        {120, 1096},  // 8333 us / 7.6
        {0, 0},       // no line rate: no lines
        {30, 4385},
        {255, 515},
        {2, 65535},  // 65789 units do not fit the register: the longest period it holds
        {1, 65535},
        {-5, 0},
    };
    // Rates are turned into a period in units of 7.6 us, truncated. At 30 fps, 33333 us / 7.6 =
    // 4385.9, which gives 4385. A rate of 0 or below gives 0, and periods past 16 bits are held at
    // 65535.
    for (const Case &c : cases) EXPECT_EQ(maxExposureCount(c.rate), c.count) << "rate " << c.rate;
}

TEST_F(Acquisition, CameraInterfaceAttributesFailAtTheFirstFile) {
    // Interface 0 maps to the directory without a number suffix, as the is_high_align check at the
    // end shows.
    root.makeDirs("/sys/devices/platform/rkcif-mipi-lvds");
    // The attribute directory is a plain file: the first open fails and nothing more is tried.
    zeltest::writeFile(root.path() + "/sys/devices/platform/rkcif-mipi-lvds1", "");
    std::string text;
    {
        zeltest::CaptureStdout out;
        // An interface number out of range is refused before any file is touched.
        EXPECT_EQ(setImageMemoryHighAlign(6), -1);  // no such interface
        EXPECT_EQ(setImageMemoryHighAlign(1), -1);
        EXPECT_EQ(setImageMemoryHighAlign(0), 0);
        text = out.text();
    }
    // errno 20 is ENOTDIR on Linux, because a component of the path is a regular file.
    EXPECT_THAT(text, HasSubstr("/sys/devices/platform/rkcif-mipi-lvds1/compact_test open fail, errno = 20.\n"));
    // compact_test is written first; once it fails, the function returns without trying
    // is_high_align.
    EXPECT_THAT(text, Not(HasSubstr("lvds1/is_high_align")));
    EXPECT_FALSE(zeltest::fileExists(root.path() + "/sys/devices/platform/rkcif-mipi-lvds5"));
    EXPECT_EQ(zeltest::readFile(root.path() + "/sys/devices/platform/rkcif-mipi-lvds/is_high_align"),
              std::string("1 1 1 1", 8));
}

TEST(HdrBandText, ListsTheWavelengthsBetweenBraces) {
    struct Case {
        const char *name;
        std::string text;
        size_t listSize;
        const char *list;
        int header;
    };
    // The returned value is the first line as a number, and the remaining lines become a braced,
    // comma-separated list. Blank lines and surrounding spaces are dropped, and a value keeps at
    // most 14 characters. A comma, brace, NUL or CR ends a value, and the rest of that line is
    // dropped. listSize counts the terminator, so "{1234,5678}" needs 12 bytes. At 11 bytes, the
    // second value is left out whole rather than cut.
    const Case cases[] = {
        {"CR LF line ends", "464\r\n400.1\r\n401.3\r\n", 64, "{400.1,401.3}", 464},
        {"last line without a line feed", "0\n400.1\n401.3", 64, "{400.1,401.3}", 0},
        {"header only", "77\r\n", 64, "{}", 77},
        {"empty file", "", 64, "{}", 0},
        {"blank lines", "1\r\n\r\n 400.5 \r\n\r\n", 64, "{400.5}", 1},
        {"long value cut to 14 characters", "1\n123456789012345678\n", 64, "{12345678901234}", 1},
        {"list characters end a value", std::string("1\n400.5,401\n{}\n402\0\0\n403\r5\n", 27), 64,
         "{400.5,402,403}", 1},
        {"list full: the rest is left out", "1\n1234\n5678\n", 11, "{1234}", 1},
        {"list just fits", "1\n1234\n5678\n", 12, "{1234,5678}", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One byte beyond listSize is filled with 'x' as a guard. A missing terminator or a write
        // past the list then shows up in the checks.
        std::vector<char> list(c.listSize + 1, 'x');
        EXPECT_EQ(parseHdrBandText(c.text, list.data(), c.listSize), c.header);
        EXPECT_STREQ(list.data(), c.list);
        EXPECT_EQ(list[c.listSize], 'x');  // nothing written past the list
    }
}

TEST_F(Acquisition, BandFilesOfEveryBinningTypeLoadAndMissingOnesGiveEmptyLists) {
    ASSERT_EQ(zeltest::buildCameraRoot(root.path(), "VEX2207").status, 0);
    {
        zeltest::CaptureStdout quiet;
        // The result is the header line of the band files just loaded, here kStartLine.
        EXPECT_EQ(readHdrBandMsg(), kStartLine);
    }
    for (int b = 0; b < BINNING_TYPE_NUM; ++b) {
        SCOPED_TRACE(testing::Message() << "binning type " << b);
        const std::string list = hsiBandMsg[b];
        ASSERT_GE(list.size(), 2u);
        EXPECT_EQ(list.front(), '{');
        EXPECT_EQ(list.back(), '}');
        // Each type's list holds one wavelength per band, so the comma count plus one equals that
        // type's band count.
        EXPECT_EQ(std::count(list.begin(), list.end(), ',') + 1, 2080 / nh_info[b][1]);
        EXPECT_EQ(list.find_first_of("\r\n "), std::string::npos);
        // Every list starts with a wavelength beginning "40", so the header value 464 did not end
        // up in it.
        EXPECT_EQ(list.substr(0, 3), "{40");  // the header line is no wavelength
    }
    EXPECT_EQ(std::string(hsiBandMsg[7]).substr(0, 14), "{401.01,403.32");

    // These two files belong to binning types 0 and 7, as the empty lists below and the log lines
    // show.
    std::filesystem::remove(root.path() + "/opt/zel/config/1-1.txt");
    std::filesystem::remove(root.path() + "/opt/zel/config/4-8.txt");
    std::string text;
    {
        zeltest::CaptureStdout out;
        EXPECT_EQ(readHdrBandMsg(), 0);
        text = out.text();
    }
    EXPECT_STREQ(hsiBandMsg[0], "{}");
    EXPECT_STREQ(hsiBandMsg[7], "{}");
    // Type 6 still has 520 entries after the second load. This shows each load rebuilds the lists
    // rather than appending to the earlier ones.
    EXPECT_EQ(std::count(hsiBandMsg[6], hsiBandMsg[6] + strlen(hsiBandMsg[6]), ','), 519);  // reloaded, not appended
    EXPECT_THAT(text, HasSubstr("hdrBandMsgName:/opt/zel/config/4-8.txt\n"));
    // The log reports, in Chinese, that the band file could not be opened and, below, that reading
    // the bands is finished.
    EXPECT_THAT(text, HasSubstr("无法打开波段文件:/opt/zel/config/1-1.txt"));
    EXPECT_THAT(text, HasSubstr("读取波段完成！"));
}

TEST_F(Acquisition, InitV4l2OpensTheLineSourceAndStopV4l2ClosesIt) {
    root.makeDirs("/sys/devices/platform/rkcif-mipi-lvds2");
    zeldev::startLineSensor(2, 3, maxExposureCount(120), kStartLine / 2);
    MPI_APP_CTX_S ctx;
    // The 0xA5 fill makes a field that initV4l2 does not set show up as garbage instead of as a
    // chance zero.
    memset(&ctx, 0xA5, sizeof ctx);  // whatever was there before is cleared
    const v4l2_context_t &c = ctx.stV4l2ViCfg[0].v4l2Cfg;
    std::string text;
    int init, fd;
    {
        zeltest::CaptureStdout out;
        // Interface 2's attributes are written before the capture opens. The stream journal then
        // records high_align 1 and compact 0.
        setImageMemoryHighAlign(2);
        init = initV4l2(&ctx, 1, 1024, 260);
        // The descriptor is saved here because stopV4l2 resets it to -1, as the check further down
        // confirms.
        fd = c.fd;
        EXPECT_EQ(stopV4l2(&ctx), 0);
        text = out.text();
    }
    // A second round leaves nothing open either (the media stand-in keeps its own files from its
    // first use on).
    const int fds = zeltest::openFdCount();
    {
        zeltest::CaptureStdout quiet;
        EXPECT_EQ(initV4l2(&ctx, 1, 1024, 260), 0);
        EXPECT_EQ(stopV4l2(&ctx), 0);
    }
    ASSERT_EQ(init, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ctx.s32ViCapNum, 1);
    EXPECT_STREQ(c.dev_name, "/dev/video0");
    EXPECT_EQ(c.width, 1024);
    EXPECT_EQ(c.height, 260);
    EXPECT_EQ(c.format, static_cast<int>(v4l2_fourcc('R', 'G', '1', '2')));
    EXPECT_EQ(c.mem_type, V4L2_MEMORY_MMAP);
    EXPECT_EQ(c.devId, 0);
    EXPECT_EQ(ctx.stV4l2ViCfg[0].rkAppCtx, &ctx);
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.n_buffers, 0u);
    EXPECT_EQ(zeltest::openFdCount(), fds);
    // There are two rounds, and each one starts and then stops the stream, which makes four
    // entries.
    const auto streams = zeldev::journal("video0", "stream");
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_EQ(streams[0].num("on"), 1);
    EXPECT_EQ(streams[0].num("high_align"), 1);
    EXPECT_EQ(streams[0].num("compact"), 0);
    EXPECT_EQ(streams[1].num("on"), 0);
    EXPECT_THAT(text, HasSubstr("stV4l2ViCfg[0] init"));
    EXPECT_THAT(text, HasSubstr("RK_MPI_MMZ_Alloc success!"));
    EXPECT_THAT(text, HasSubstr("v4l2 init successful!!"));
    EXPECT_THAT(text, Not(HasSubstr("error")));
}

TEST_F(Acquisition, InitV4l2WithoutAMediaBufferLeavesTheCaptureClosed) {
    MPI_APP_CTX_S ctx{};
    std::string text;
    {
        zeltest::CaptureStdout out;
        // A zero-sized picture makes the media buffer allocation fail. This happens before
        // /dev/video0 is opened, so the journal shows no open. Stopping afterwards still returns 0
        // and issues no STREAMOFF.
        EXPECT_EQ(initV4l2(&ctx, 1, 0, 0), -1);  // no picture of size 0, so no buffer
        EXPECT_EQ(stopV4l2(&ctx), 0);
        text = out.text();
    }
    EXPECT_EQ(ctx.stV4l2ViCfg[0].v4l2Cfg.fd, -1);
    EXPECT_EQ(initV4l2(nullptr, 1, 1024, 260), -1);
    EXPECT_EQ(stopV4l2(nullptr), -1);
    EXPECT_THAT(text, HasSubstr("RK_MPI_MMZ_Alloc fail!"));
    EXPECT_THAT(text, Not(HasSubstr("v4l2 init successful")));
    EXPECT_THAT(text, Not(HasSubstr("STREAMOFF")));
    EXPECT_TRUE(zeldev::journal("video0", "open").empty());
}

TEST_F(Acquisition, StreamProfileFollowsTheCaptureAndPreviewFlags) {
    struct Case {
        const char *name;
        bool capture, timerPause, pending, writerIdle;
        bool web, writingPreview;
        int testMode, channelType;
        uint32_t bits;
        bool pendingAfter;
    };
    // Value 1 routes a line to the writer, and value 8 routes it to the web preview. Capture gives
    // 1 unless its timer trigger is paused. A pending request is consumed at once while capture is
    // paused, even if the writer is busy. With capture off, the request waits until the writer is
    // idle, and with capture running it stays pending. Preview needs a nonzero test mode, no
    // preview being written and channel type 0.
    const Case cases[] = {
        {"idle", false, false, false, true, false, false, 0, 0, 0, false},
        {"capture", true, false, false, true, false, false, 0, 0, 1, false},
        {"capture leaves a request for later", true, false, true, true, false, false, 0, 0, 1, true},
        {"capture paused", true, true, false, true, false, false, 0, 0, 0, false},
        {"capture paused, request", true, true, true, false, false, false, 0, 0, 1, false},
        {"request, writer busy", false, false, true, false, false, false, 0, 0, 0, true},
        {"request, writer idle", false, false, true, true, false, false, 0, 0, 1, false},
        {"web preview", false, false, false, true, true, false, 1, 0, 8, false},
        {"web preview in test mode 0", false, false, false, true, true, false, 0, 0, 0, false},
        {"web preview while a picture is written", false, false, false, true, true, true, 1, 0, 0, false},
        {"web preview of the FPV camera", false, false, false, true, true, false, 1, 1, 0, false},
        {"capture and web preview", true, false, false, true, true, false, 2, 0, 9, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startSaveImage(c.capture);
        setTimerTrggerPauseFlag(c.timerPause);
        setPreviewCaptureFlag(c.pending);
        isSaveFinished = c.writerIdle;
        c.web ? startWebPreview() : stopWebPreview();
        setWritePreviewImageFlag(c.writingPreview);
        config.currentTestMode = static_cast<uint8_t>(c.testMode);
        setPreviewChannelType(c.channelType);
        EXPECT_EQ(getMsgStreamProfile_hsi(), c.bits);
        EXPECT_EQ(getPreviewCaptureFlag(), c.pendingAfter);
    }
}

TEST_F(Acquisition, EachPreviewRequestRoutesExactlyOneLine) {
    auto lines = [](int frames) {
        int routed = 0;
        // Counts the frames whose profile carries the save bit, one call to
        // getMsgStreamProfile_hsi per frame.
        for (int i = 0; i < frames; ++i) routed += (getMsgStreamProfile_hsi() & DISPATCH_STREAM_SAVE) != 0;
        return routed;
    };
    // Capture on with the timer trigger paused (the web live view is open).
    startSaveImage(1);
    // With the timer trigger paused, capture alone routes nothing. The single request that follows
    // takes exactly one of the five lines.
    setTimerTrggerPauseFlag(1);
    EXPECT_EQ(lines(5), 0);
    setPreviewCaptureFlag(1);
    EXPECT_EQ(lines(5), 1);
    // Capture off: a request waits for the writer, then takes one line.
    startSaveImage(0);
    setPreviewCaptureFlag(1);
    // While the writer is busy, the request stays pending across frames instead of being dropped.
    isSaveFinished = false;
    EXPECT_EQ(lines(3), 0);
    isSaveFinished = true;
    EXPECT_EQ(lines(3), 1);
}

// A record as the capture thread makes it: one line of 4096 bytes and a metadata block.
struct Frame {
    MsgBoxImageMsgInfo msg{};
    // The line bytes are the low byte of i * 7, so the preview copy can be checked byte by byte.
    // Both blocks come from the memp pools. When withLine is false, Raw stays null, because msg is
    // zero-initialised.
    explicit Frame(uint32_t profile, bool withLine = true) {
        msg.msg_type = VI_RAW;
        msg.maxSensorQuantity = 1;
        msg.streamProfile = profile;
        _ViPipe &p = msg.vipipe[0];
        p.sensorType = IMX253_4LANE_HS;
        p.memType = MEMP_RAW_IMAGE;
        p.imageSize = 4096;
        if (withLine) {
            p.Raw = memp_malloc(MEMP_RAW_IMAGE);
            for (uint32_t i = 0; i < p.imageSize; ++i) static_cast<uint8_t *>(p.Raw)[i] = static_cast<uint8_t>(i * 7);
        }
        msg.tiff = memp_malloc(MEMP_1KB);
        // Only the CAMERA_TIFF_INFO part of the 1 KB block is filled.
        memset(msg.tiff, 0x5A, sizeof(CAMERA_TIFF_INFO));
    }
};

std::vector<MsgBoxImageMsgInfo> drainBox(threadMsgBoxHandleInfo *box) {
    std::vector<MsgBoxImageMsgInfo> got;
    // Reads with a wait of 0 until a read does not return a full record. A box whose pipefd[0] is
    // 0 yields an empty list.
    MsgBoxImageMsgInfo m;
    while (box->pipefd[0] > 0 && fetchMsgByWait(box, &m, sizeof m, 0) == static_cast<int>(sizeof m)) got.push_back(m);
    return got;
}

TEST_F(Acquisition, RoutingHandsEachFrameToItsConsumersAndEveryBlockComesBack) {
    struct Case {
        const char *name;
        uint32_t profile;
        bool writerBox, previewBox, writingPreview, withLine;
        size_t toWriter, toPreview;
        bool advances, triggerCleared;
    };
    // The writer gets a record when profile bit 1 is set, and the save index then advances by one.
    // The preview gets a copy when bit 8 is set, its box exists, no preview is being written and a
    // line was captured. The trigger flag is cleared unless the profile is preview only. With the
    // writer box missing, the index does not advance.
    const Case cases[] = {
        {"nobody", 0, true, true, false, true, 0, 0, false, true},
        {"writer", 1, true, true, false, true, 1, 0, true, true},
        {"preview", 8, true, true, false, true, 0, 1, false, false},
        {"preview thread not running", 8, true, false, false, true, 0, 0, false, false},
        {"preview while a picture is written", 8, true, true, true, true, 0, 0, false, false},
        {"writer and preview", 9, true, true, false, true, 1, 1, true, true},
        {"no line captured", 9, true, true, false, false, 1, 0, true, true},
        {"writer box missing", 1, false, true, false, true, 0, 0, false, true},
    };
    // The baselines are taken once, before the loop, so every case must give back every block it
    // borrowed.
    const int raw0 = freeBlocks(MEMP_RAW_IMAGE), kb0 = freeBlocks(MEMP_1KB), jpg0 = freeBlocks(MEMP_JPG_CACHE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.writerBox) {
            ASSERT_EQ(createMsgBox(&imageMakeThreadMsgBoxHandle), 0);
        }
        if (c.previewBox) {
            ASSERT_EQ(createMsgBox(&webPreviewThreadMsgBoxHandle), 0);
        }
        setWritePreviewImageFlag(c.writingPreview);
        setTriggerFlag(1);
        Frame f(c.profile, c.withLine);
        // getPicSaveIndex(0) reads this counter. The writer's record must carry 41, and the
        // counter then reads 42.
        picSaveIndexShutter = 41;
        const uint32_t index = getPicSaveIndex(0);
        {
            zeltest::CaptureStdout quiet;
            EXPECT_EQ(processViRawMsg(&f.msg), 0);
        }

        const auto toWriter = drainBox(&imageMakeThreadMsgBoxHandle);
        ASSERT_EQ(toWriter.size(), c.toWriter);
        for (MsgBoxImageMsgInfo m : toWriter) {
            EXPECT_EQ(m.msg_type, IMAGE_TIFF_SAVE);
            EXPECT_EQ(m.saveIndex, 41u);
            EXPECT_EQ(m.gpuRawMemType, static_cast<uint32_t>(MEMP_RAW_IMAGE));
            ASSERT_NE(m.viRaw_Atomic, nullptr);
            // The raw line and the metadata each carry an atomic use mask. The raw mask is the
            // profile masked with 7, and the metadata mask is the profile masked with 0x13.
            EXPECT_EQ(m.viRaw_Atomic->msgUseModle, c.profile & 7);
            ASSERT_NE(m.tiff_Atomic, nullptr);
            EXPECT_EQ(m.tiff_Atomic->msgUseModle, c.profile & 0x13);
            EXPECT_EQ(m.vipipe[0].Raw == nullptr, !c.withLine);
            // Plays the writer's part in returning the shared line and metadata blocks, so the
            // pool counts below can balance.
            releaseAsWriter(&m);
        }
        const auto toPreview = drainBox(&webPreviewThreadMsgBoxHandle);
        ASSERT_EQ(toPreview.size(), c.toPreview);
        for (const MsgBoxImageMsgInfo &m : toPreview) {
            EXPECT_EQ(m.msg_type, IMAGE_PREVIEW_SAVE);
            ASSERT_EQ(m.previewMemLen, 4096u);
            for (uint32_t i = 0; i < m.previewMemLen; ++i)
                ASSERT_EQ(static_cast<const uint8_t *>(m.savePreviewMem)[i], static_cast<uint8_t>(i * 7)) << i;
            // The preview copy comes from the JPG cache pool, and the preview consumer frees it.
            memp_free(MEMP_JPG_CACHE, m.savePreviewMem);
        }
        EXPECT_EQ(getPicSaveIndex(0), c.advances ? index + 1 : index);
        EXPECT_EQ(getTriggerFlag(), c.triggerCleared ? 0 : 1);
        EXPECT_EQ(freeBlocks(MEMP_RAW_IMAGE), raw0);
        EXPECT_EQ(freeBlocks(MEMP_1KB), kb0);
        EXPECT_EQ(freeBlocks(MEMP_JPG_CACHE), jpg0);
        closeBox(&imageMakeThreadMsgBoxHandle);
        closeBox(&webPreviewThreadMsgBoxHandle);
    }
    EXPECT_EQ(processViRawMsg(nullptr), -1);
}

TEST_F(Acquisition, TriggerPulseNeedsTheDeviceAndNoPause) {
    // The semaphore starts at 0, so sem_trywait succeeds only if sensorTrigger posted to it.
    ASSERT_EQ(sem_init(&triggerSignal, 0, 0), 0);
    std::string text;
    int paused, noDevice;
    {
        zeltest::CaptureStdout out;
        setTrggerPauseFlag(1);
        // The pause is checked before the device is opened; both failures leave the flag at 0 and
        // post nothing.
        paused = sensorTrigger();
        setTrggerPauseFlag(0);
        noDevice = sensorTrigger();  // no "/dev/qx_gpio" on this board
        text = out.text();
    }
    EXPECT_EQ(paused, -1);
    EXPECT_EQ(noDevice, -1);
    EXPECT_THAT(text, HasSubstr("sensorTrigger["));
    EXPECT_THAT(text, HasSubstr("] trigger pause!"));
    EXPECT_THAT(text, HasSubstr("open gpio device failed"));
    EXPECT_EQ(getTriggerFlag(), 0);
    EXPECT_NE(sem_trywait(&triggerSignal), 0);

    // A stand-in node under the root takes the two requests.
    zeltest::writeFile(root.makeDirs("/dev") + "/qx_gpio", "");
    int fired;
    {
        zeltest::CaptureStdout out;
        fired = sensorTrigger();
        text = out.text();
    }
    // A successful pulse returns 0, sets the trigger flag and posts the semaphore once.
    EXPECT_EQ(fired, 0);
    EXPECT_THAT(text, HasSubstr("ioctl trigger!!!"));
    EXPECT_EQ(getTriggerFlag(), 1);
    EXPECT_EQ(sem_trywait(&triggerSignal), 0);
}

TEST_F(Acquisition, WriteToFileWritesANewFile) {
    const std::string path = root.path() + "/line.raw";
    // The longer old content must not survive; after the write the file holds only the 4 new
    // bytes, so the file is truncated rather than overwritten in place.
    zeltest::writeFile(path, "older and longer content");
    char data[] = "line";
    std::string text;
    int written, missing;
    {
        zeltest::CaptureStdout out;
        written = WriteToFile(data, path.c_str(), 4);
        // A missing parent directory makes the open fail, and the function then returns -1.
        missing = WriteToFile(data, (root.path() + "/missing/line.raw").c_str(), 4);
        text = out.text();
    }
    EXPECT_EQ(written, 4);
    EXPECT_EQ(missing, -1);
    EXPECT_EQ(zeltest::readFile(path), "line");
    EXPECT_THAT(text, HasSubstr("write number:4\n"));
    EXPECT_THAT(text, HasSubstr("Open the output file error!"));
}

}  // namespace

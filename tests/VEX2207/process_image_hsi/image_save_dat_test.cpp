// The cube writer running on its own thread, fed with records the test makes (8 samples x 4 bands,
// every word of a line carrying the line's tag): cubes, headers and line logs against a model of
// the blocks, the file writers' layouts, failed and dropped lines, the save index and the metadata
// list. The writer thread runs for the rest of the process, so the tests share it.
#include "process_image_hsi/image_save_dat.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../save_video/storage_write_switch.h"
#include "camera_profile/config.h"
#include "cube_files.h"
#include "devsim.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "get_image_hsi/hdr_band_msg.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "storage/storage_manager.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "web_backend_hsi/web_backend_hsi.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int kSamples = 8, kBands = 4;
constexpr size_t kLineBytes = kSamples * kBands * 2;
constexpr int kBinning = 7;
constexpr int64_t kType7Line = 1024 * 260 * 2;  // the line of binning type 7, which sizes its blocks
constexpr char kDate[] = "20240506";
constexpr char kSerial[] = "VEXSIM000001";  // fills its field: no terminator

zeltest::ScopedRoot *root;
int rawFree0, kbFree0;  // free blocks while the writer idles

std::string board(const std::string &path) { return root->path() + path; }

void setSerial(const char *serial) {
    TiffScope lock;
    memset(tiffViTriGlobal.camera_product_info.productID, 0, sizeof tiffViTriGlobal.camera_product_info.productID);
    memcpy(tiffViTriGlobal.camera_product_info.productID, serial,
           std::min(strlen(serial), sizeof tiffViTriGlobal.camera_product_info.productID));
}

// The writer has taken every record posted and given its blocks back.
bool idle() {
    return zeltest::waitFor([] {
        return memp_getFreeNum(MEMP_RAW_IMAGE) == rawFree0 && memp_getFreeNum(MEMP_1KB) == kbFree0 &&
               getSaveFinished() == 1;
    });
}

// A routed line: every word is tag + its index; the snapshot's pitch is the tag. Captured at
// samples x bands.
struct Line {
    uint16_t tag;
    bool withRaw = true;
    bool withTiff = true;
    uint16_t samples = kSamples, bands = kBands;
};

void post(const Line &l) {
    MsgBoxImageMsgInfo m{};
    m.streamProfile = DISPATCH_STREAM_SAVE;
    m.maxSensorQuantity = 1;
    _ViPipe &p = m.vipipe[0];
    p.memType = MEMP_RAW_IMAGE;
    p.imageSize = static_cast<uint32_t>(l.samples * l.bands * 2);
    p.imageTime = 2.5f;
    p.imageGain = 1.5f;
    if (l.withRaw) {
        p.Raw = memp_malloc(MEMP_RAW_IMAGE);
        ASSERT_NE(p.Raw, nullptr);
        p.lineSamples = l.samples;
        p.lineBands = l.bands;
        auto *w = static_cast<uint16_t *>(p.Raw);
        for (size_t i = 0; i < p.imageSize / 2u; ++i) w[i] = static_cast<uint16_t>(l.tag + i);
    }
    if (l.withTiff) {
        m.tiff = memp_calloc(MEMP_1KB);
        ASSERT_NE(m.tiff, nullptr);
        static_cast<CAMERA_TIFF_INFO *>(m.tiff)->tiff_comcu.mcu_imu.imu_pitch = l.tag;
        m.tiff_Atomic = initMsgAtomicLock(DISPATCH_STREAM_SAVE);
    }
    m.viRaw_Atomic = initMsgAtomicLock(DISPATCH_STREAM_SAVE);
    ASSERT_EQ(postViRawToMakeImage(&m, IMAGE_TIFF_SAVE), static_cast<int>(sizeof m));
    ASSERT_TRUE(idle());
}

std::string lineBytes(uint16_t tag) {
    std::string s(kLineBytes, '\0');
    for (size_t i = 0; i < kLineBytes / 2; ++i) {
        const auto w = static_cast<uint16_t>(tag + i);
        s[2 * i] = static_cast<char>(w & 0xFF);
        s[2 * i + 1] = static_cast<char>(w >> 8);
    }
    return s;
}

std::string name(int block, const char *ext) {
    char buf[64];
    snprintf(buf, sizeof buf, "HSC_%s_VEP2207_%04d.%s", kDate, block, ext);
    return buf;
}

std::string txtName(int block, const char *serial = kSerial) {
    return std::string("HSC_") + kDate + "_" + serial + "_" + (block < 10 ? "000" : "00") + std::to_string(block) +
           ".txt";
}

struct Row {
    int block, line;
    double pitch;
    bool operator==(const Row &) const = default;
};

std::vector<Row> rows(const std::string &path) {
    std::vector<Row> out;
    for (const std::vector<std::string> &c : cubetest::logRows(path)) {
        EXPECT_EQ(c.size(), 30u);
        if (c.size() >= 4) out.push_back({std::stoi(c[0]), std::stoi(c[1]), std::stod(c[3])});
    }
    return out;
}

int headerLines(const std::string &path) {
    const std::string h = zeltest::readFile(path);
    EXPECT_EQ(h.find("ENVI\r\n"), 0u);
    EXPECT_EQ(h.find("ENVI\r\n", 1), std::string::npos) << "one header only";
    const size_t at = h.find("\r\nlines = ");
    return at == std::string::npos ? -1 : std::stoi(h.substr(at + 10));
}

// Leaves the writer idle with no cube open and line 1 next, in a new picture folder that it has
// looked up (through a line routed with no cube open, which writes nothing). The folder's path.
std::string freshFolder() {
    if (isSaveFlag) setHsiCaptureSaveFlag(0);
    isManulTakePhoto = false;
    EXPECT_EQ(creatPicDir(), 0);
    storageCheckFlag = 1;
    post({0});
    EXPECT_EQ(storageCheckFlag.load(), 0);
    return board(picPath);
}

// The blocks as the writer should leave them: a trivially correct account of lines, headers and rows.
struct Model {
    int block, txtBlock, maxLines;
    bool open = false;
    std::map<int, std::string> dat;  // block -> bytes
    std::map<int, int> hdr;          // block -> lines in its header
    std::vector<Row> rows;

    Model(int first, int maxLines) : block(first), txtBlock(first), maxLines(maxLines) {}
    int lines() const { return dat.count(block) ? static_cast<int>(dat.at(block).size() / kLineBytes) : 0; }
    void endBlock() {
        hdr[block] = lines();
        ++block;
    }
    void line(uint16_t tag, bool oneLine) {
        if (!open) return;
        dat[block] += lineBytes(tag);
        rows.push_back({block, lines(), static_cast<double>(tag)});
        if (oneLine) {
            endBlock();
            open = false;
        } else if (lines() >= maxLines) {
            endBlock();
        }
    }
    void close() {
        endBlock();
        open = false;
    }
};

enum Op { kOpen, kClose, kLine, kOneLine, kShot };  // kShot: as XPort command 4 (flags set directly)

void apply(Op op, uint16_t tag, Model &m) {
    switch (op) {
        case kOpen:
            setHsiCaptureSaveFlag(1);
            m.open = true;
            break;
        case kClose:
            setHsiCaptureSaveFlag(0);
            m.close();
            break;
        case kLine:
            post({tag});
            m.line(tag, false);
            break;
        case kOneLine:
            isManulTakePhoto = true;
            post({tag});
            m.line(tag, true);
            break;
        case kShot:
            isManulTakePhoto = true;
            isSaveFlag = true;
            m.open = true;
            post({tag});
            m.line(tag, true);
            break;
    }
}

// Every file of the folder against the model.
void expectFolder(const std::string &folder, const Model &m) {
    std::map<std::string, std::string> want;
    for (const auto &[b, bytes] : m.dat) want[name(b, "dat")] = bytes;
    for (const auto &[b, lines] : m.hdr) want[name(b, "hdr")] = "lines " + std::to_string(lines);
    if (!m.rows.empty()) want[txtName(m.txtBlock)] = "rows";
    std::map<std::string, std::string> got;
    for (const fs::directory_entry &e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename();
        const std::string ext = e.path().extension();
        got[n] = ext == ".hdr"   ? "lines " + std::to_string(headerLines(e.path()))
                 : ext == ".txt" ? "rows"
                                 : zeltest::readFile(e.path());
    }
    EXPECT_EQ(got, want);
    if (!m.rows.empty()) {
        EXPECT_EQ(rows(folder + "/" + txtName(m.txtBlock)), m.rows);
    }
}

class CubeWriter : public ::testing::Test {
protected:
    // The writer starts with the first test that needs it, and takes two MEMP_1KB blocks for good.
    static void SetUpTestSuite() {
        static const bool started = [] {
            setStorageWritable(true);
            const int kb = memp_getFreeNum(MEMP_1KB);
            if (startImageSaveDatThread() != 0 || !zeltest::waitFor([kb] { return memp_getFreeNum(MEMP_1KB) == kb - 2; }))
                return false;
            rawFree0 = memp_getFreeNum(MEMP_RAW_IMAGE);
            kbFree0 = kb - 2;
            return true;
        }();
        ASSERT_TRUE(started);
    }
    void SetUp() override {
        setStorageWritable(true);
        setSerial(kSerial);
        datSize = 3 * kType7Line;
        setMaxDatLine(kBinning);
        ASSERT_EQ(maxLine.load(), 3);
    }
    void TearDown() override {
        setStorageWritable(true);
        EXPECT_TRUE(idle());
    }
};

}  // namespace

// Runs before the writer thread has made its box.
TEST(CubeWriterBox, PostsFailWithoutTheBox) {
    MsgBoxImageMsgInfo m{};
    EXPECT_EQ(postViRawToMakeImage(&m, IMAGE_TIFF_SAVE), -1);
    EXPECT_EQ(postViRawToMakeImage(nullptr, IMAGE_TIFF_SAVE), -1);
    EXPECT_EQ(getSaveFinished(), 1);
}

TEST_F(CubeWriter, BlockSizeAndLinesPerBlockFollowStorageSizeAndBinning) {
    struct Case {
        int storageType, binning;
        int lines;
    };
    const Case cases[] = {
        {0, 0, 63},       {0, 7, 2016},  // 1 GiB
        {1, 0, 315},      {1, 3, 2520},  // 5 GiB
        {2, 0, 32263},    {2, 7, 1032444},
        {5, 7, 1032444},  // an unknown storage size type keeps the block size
        {0, 8, 1032444},  // an unknown binning type keeps the lines
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.storageType << "/" << c.binning);
        setStorageDataSize(c.storageType);
        setMaxDatLine(c.binning);
        EXPECT_EQ(maxLine.load(), c.lines);
    }
    // A block smaller than a line still holds the line that opened it.
    datSize = 1000;
    setMaxDatLine(0);
    EXPECT_EQ(maxLine.load(), 1);
}

TEST_F(CubeWriter, BlocksOneLineCapturesAndClosesFollowTheModel) {
    struct Sequence {
        const char *name;
        std::vector<Op> ops;
    };
    const Sequence sequences[] = {
        {"a block ends at its third line and the fourth opens the next",
         {kOpen, kLine, kLine, kLine, kLine, kLine, kClose}},
        {"a block ends exactly at the close", {kOpen, kLine, kLine, kLine, kClose}},
        {"open and close with no line: a header of 0 lines only", {kOpen, kClose}},
        {"one-line capture from idle", {kShot}},
        {"one-line capture during a recording ends it; the close writes an empty header",
         {kOpen, kLine, kOneLine, kLine, kClose}},
        {"a one-line request with no cube open is taken by its line: the next recording is whole",
         {kOneLine, kOpen, kLine, kLine, kClose}},
        {"lines with no cube open are not written", {kLine, kClose, kLine}},
    };
    for (const Sequence &s : sequences) {
        SCOPED_TRACE(s.name);
        const std::string folder = freshFolder();
        Model m(datIndex.load(), maxLine.load());
        uint16_t tag = 100;
        for (Op op : s.ops) apply(op, tag += 100, m);
        EXPECT_EQ(isSaveFlag.load(), m.open);
        EXPECT_EQ(datIndex.load(), m.block);
        EXPECT_FALSE(isManulTakePhoto.load());
        expectFolder(folder, m);
    }

    // A long run of random operations, mostly lines.
    std::mt19937 rng(2207);
    const std::string folder = freshFolder();
    Model m(datIndex.load(), maxLine.load());
    for (int i = 0; i < 150; ++i) {
        const unsigned r = rng() % 20;
        const Op op = r < 2 ? kOpen : r < 4 ? kClose : r == 4 ? kOneLine : r == 5 ? kShot : kLine;
        apply(op, static_cast<uint16_t>(1000 + 7 * i), m);
    }
    expectFolder(folder, m);
}

TEST_F(CubeWriter, HeaderIsTheTemplateAndReplacesAnEarlierOne) {
    const std::string folder = freshFolder();
    setHsiCaptureSaveFlag(1);
    post({10});
    post({20});
    config.manuExposure = 0;
    {
        TiffScope lock;
        memcpy(tiffViTriGlobal.tiff_dls.dlsSN, "DLS00000042", 12);
        memcpy(tiffViTriGlobal.tiff_dls.dlsVersion, "V1.2.3", 7);
    }
    const std::string hdr = "/" + name(datIndex, "hdr");
    const std::string path = std::string(picPath) + hdr;
    ASSERT_EQ(HdrToFile(path.c_str()), 0);
    const std::string text = zeltest::readFile(folder + hdr);
    EXPECT_EQ(text, std::string("ENVI\r\n"
                                "description = {File Imported into ENVI.}\r\n"
                                "samples = 8\r\n"
                                "lines = 2\r\n"
                                "bands = 4\r\n"
                                "header offset = 0\r\n"
                                "file type = ENVI Standard\r\n"
                                "data type = 12\r\n"
                                "interleave = bil\r\n"
                                "sensor type =  VEP2207\r\n"
                                "byte order = 0\r\n"
                                "default bands = {240, 120, 24}\r\n"
                                "wavelength units = Nanometers\r\n"
                                "wavelength =  {401.5,402.5,403.5,404.5}\r\n"
                                "camera_serial = VEXSIM000001\r\n"
                                "image_software = V1.01\r\n"
                                "photo_focallength = 20\r\n"
                                "photo_focallengthIn35mmFilm = 43\r\n"
                                "photo_fnumber = F2.2\r\n"
                                "data ignore value = 65535\r\n"
                                "binning = 4*8\r\n"
                                "ExposureMode = Auto\r\n"
                                "Exposure = nan\r\n"
                                "Gain = nan\r\n"
                                "DIS_Serial = DLS00000042\r\n"
                                "DIS_SwVersion = V1.2.3\r\n"
                                "DIS_Bandwidth = 2.5\r\n"
                                "GPS_Serial = DLS00000042\r\n"
                                "GPS_Version = V1.2.3\r\n"));

    // Manual exposure: the values the FPGA holds when the header is written. Written again, the
    // header replaces the first.
    config.manuExposure = 1;
    ASSERT_EQ(setSensorManuExposureMode_hsi(0, 1), 0);
    ASSERT_EQ(setSensorManuExposureTime_hsi(0, 2.5f), 0);
    ASSERT_EQ(setSensorManuExposureGain_hsi(0, 2.0f), 0);
    float ms = 0, gain = 0;
    ASSERT_EQ(readSensorExposureTime_hsi(0, &ms), 0);
    ASSERT_EQ(readSensorExposureGain_hsi(0, &gain), 0);
    ASSERT_EQ(HdrToFile(path.c_str()), 0);
    const std::string manual = zeltest::readFile(folder + hdr);
    char want[128];
    snprintf(want, sizeof want, "ExposureMode = Settled\r\nExposure = %f\r\nGain = %f\r\n", static_cast<double>(ms),
             static_cast<double>(gain));
    EXPECT_THAT(manual, HasSubstr(want));
    EXPECT_NEAR(ms, 2.5, 0.01);
    EXPECT_EQ(headerLines(folder + hdr), 2);
    EXPECT_FALSE(fs::exists(folder + hdr + ".part"));
    config.manuExposure = 0;
    setHsiCaptureSaveFlag(0);
}

TEST_F(CubeWriter, TheLineLogRowHasItsThirtyColumns) {
    const std::string folder = freshFolder();
    CAMERA_TIFF_INFO t{};
    t.tiff_comcu.mcu_imu = {1.5f, 20.25f, 330.0f};
    t.tiff_comcu.mcu_baro.agl_altitude = 12.5f;
    t.tiff_comcu.mcu_baro.bara_altitude = 100.75f;
    t.tiff_dls.dls_gps.gps_latitude = -335000000;
    t.tiff_dls.dls_gps.gps_longitude = 1512125000;
    t.tiff_dls.dls_gps.gps_velocity = 5.5f;
    t.tiff_dls.dls_gps.gps_pdop = 1;
    t.tiff_dls.dls_gps.gps_vdop = 2;
    t.tiff_dls.dls_gps.gps_hdop = 65535;
    t.tiff_dls.dlsExposureTime = 0.5f;
    t.tiff_dls.dlsGain = 2.0f;
    t.tiff_dls.mcu_imu = {3.0f, 2.0f, 1.0f};
    for (int i = 0; i < DLS_IRRADIANCE_BANDS; ++i) t.tiff_dls.dls_irradiance[i] = i * 0.5f;
    t.localTime = {2024, 5, 6, 7, 8, 9, 10};
    MsgBoxImageMsgInfo m{};
    m.vipipe[0].imageTime = 4.9932f;
    m.vipipe[0].imageGain = 1.0f;
    config.frameRate = 120;
    picIndex = 3;
    const std::string txt = std::string(picPath) + "/row.txt";
    ASSERT_EQ(TxtToFile(&m, &t, txt.c_str(), false, 2), 0);
    ASSERT_EQ(TxtToFile(&m, &t, txt.c_str(), true, 2), 0);
    resetcaptureNum();

    std::string irradiance = "[";
    for (int i = 0; i < DLS_IRRADIANCE_BANDS; ++i) {
        char v[32];
        snprintf(v, sizeof v, i == 0 ? "%f" : ",%f", i * 0.5);
        irradiance += v;
    }
    irradiance += "]";
    const std::string row = "0002,3,1.500000,20.250000,330.000000,-33.500000,151.212500,12.500000,100.750000,"
                            "2024:05:06-07:08:09.010,5.500000,20.000000,1.000000,2.000000,65535.000000,[340,1010,5],"
                            "0.500000,2.000000," +
                            irradiance +
                            ",1.022000,0.000100,1.000000,2.000000,3.000000,326,4.990000,4.990000,4.993200,1.000000,"
                            "120\n";
    const std::string header =
        "Blocks_num,Lines_num,Roll_C,Pitch_C,Yaw_C,Latitude,Longitude,RelativeAlt,AbsoluteAlt,Time,RealSpeed,"
        "SetSpeed,PDOP,VDOP,HDOP,DIS_CenterWavelength,DIS_Exposure,DIS_Gain,DIS_Spectrallrradiance,"
        "DIS_RawMeasurement,DIS_OffMeasurement,DIS_Yaw,DIS_Pitch,DIS_Roll,DarkPixelValue,"
        "Camera_STDIrradianceExposureTime,Camera_STDIrradianceGain,Exposure,Gain,FrameRate\r\n";
    EXPECT_EQ(zeltest::readFile(folder + "/row.txt"), header + row + row);
    EXPECT_EQ(cubetest::columns(row).size(), 30u);
}

TEST_F(CubeWriter, ALineThatCannotBeWrittenLeavesNeitherARowNorACount) {
    const std::string folder = freshFolder();
    const int block = datIndex;
    setHsiCaptureSaveFlag(1);
    post({1});
    // The .dat cannot be opened: the line is lost, with no row and no count.
    const std::string dat = folder + "/" + name(block, "dat");
    fs::rename(dat, dat + ".away");
    fs::create_directory(dat);
    post({2});
    fs::remove(dat);
    fs::rename(dat + ".away", dat);
    // Only part of the line fits (the file-size limit stands in for a full medium): the part is
    // taken back, so the cube still ends with a whole line.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = fs::file_size(dat) + kLineBytes / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    post({3});
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    post({4});
    setHsiCaptureSaveFlag(0);
    EXPECT_EQ(zeltest::readFile(dat), lineBytes(1) + lineBytes(4));
    EXPECT_EQ(rows(folder + "/" + txtName(block)), (std::vector<Row>{{block, 1, 1}, {block, 2, 4}}));
    EXPECT_EQ(headerLines(folder + "/" + name(block, "hdr")), 2);
}

TEST_F(CubeWriter, StorageFullDropsLinesAndWritingResumesInTheSameFiles) {
    const std::string folder = freshFolder();
    const int block = datIndex;
    setHsiCaptureSaveFlag(1);
    post({1});
    setStorageWritable(false);
    std::string text;
    {
        zeltest::CaptureStdout out;
        post({2});
        post({3});
        text = out.text();
    }
    size_t warnings = 0;
    for (size_t at = 0; (at = text.find("Storage device cannot be written", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, 2u) << "one warning per line";
    EXPECT_EQ(storageCheckFlag.load(), 1);
    EXPECT_TRUE(isSaveFlag.load());
    setStorageWritable(true);
    post({4});
    post({5});
    EXPECT_EQ(board(picPath), folder);
    setHsiCaptureSaveFlag(0);
    EXPECT_EQ(zeltest::readFile(folder + "/" + name(block, "dat")), lineBytes(1) + lineBytes(4) + lineBytes(5));
    EXPECT_EQ(rows(folder + "/" + txtName(block)), (std::vector<Row>{{block, 1, 1}, {block, 2, 4}, {block, 3, 5}}));
    EXPECT_EQ(headerLines(folder + "/" + name(block, "hdr")), 3);
}

// Lines of another size than the open cube's: queued before a reconfiguration (one of the same byte
// count but another geometry, one shorter, whose tail would be stale pool bytes), or captured after
// a reconfiguration while the cube stays open. Each is dropped with a log line; the cube, its
// header and its line log hold only lines of the cube's size, and a one-line request waits for one.
TEST_F(CubeWriter, ALineOfAnotherSizeThanTheOpenCubeIsDropped) {
    const std::string folder = freshFolder();
    const int block = datIndex;
    std::string log;
    {
        zeltest::CaptureStdout out;
        setHsiCaptureSaveFlag(1);
        post({1, true, true, 16, 2});
        post({2, true, true, 4, 4});
        post({3});
        setTestSize(16, 2);
        post({4, true, true, 16, 2});
        post({5});
        setHsiCaptureSaveFlag(0);
        setTestSize(kSamples, kBands);
        // A one-line capture whose first line is of an old size.
        isManulTakePhoto = true;
        isSaveFlag = true;
        post({6, true, true, 16, 2});
        EXPECT_TRUE(isManulTakePhoto.load());
        post({7});
        log = out.text();
    }
    EXPECT_FALSE(isSaveFlag.load());
    EXPECT_EQ(zeltest::readFile(folder + "/" + name(block, "dat")), lineBytes(3) + lineBytes(5));
    EXPECT_EQ(zeltest::readFile(folder + "/" + name(block + 1, "dat")), lineBytes(7));
    EXPECT_EQ(rows(folder + "/" + txtName(block)), (std::vector<Row>{{block, 1, 3}, {block, 2, 5}, {block + 1, 1, 7}}));
    const std::string hdr = zeltest::readFile(folder + "/" + name(block, "hdr"));
    EXPECT_THAT(hdr, HasSubstr("samples = 8\r\nlines = 2\r\nbands = 4\r\n"));
    EXPECT_EQ(headerLines(folder + "/" + name(block + 1, "hdr")), 1);
    EXPECT_THAT(log, HasSubstr("line of 16 x 2 dropped: the open cube holds lines of 8 x 4"));
    EXPECT_THAT(log, HasSubstr("2 lines of another size dropped"));
}

// A folder lookup that fails (the medium's folder is a file for a moment) does not leave the FPV
// snapshots without a folder: the next lookup that succeeds gives them the writer's folder.
TEST_F(CubeWriter, TheSnapshotFolderFollowsEveryLookupThatSucceeds) {
    freshFolder();
    const std::string media = board("/mnt/cf_card");
    fs::rename(media, media + ".away");
    zeltest::writeFile(media, "");
    ASSERT_NE(creatPicDir(), 0);
    storageCheckFlag = 1;
    {
        zeltest::CaptureStdout out;
        post({1});
        EXPECT_THAT(out.text(), HasSubstr("image save path error"));
    }
    EXPECT_EQ(storageCheckFlag.load(), 1);
    fs::remove(media);
    fs::rename(media + ".away", media);
    ASSERT_EQ(creatPicDir(), 0);
    post({2});
    EXPECT_EQ(storageCheckFlag.load(), 0);
    EXPECT_EQ(std::string(jpgPicPath), std::string(picPath));
    EXPECT_TRUE(fs::is_directory(board(jpgPicPath)));
}

TEST_F(CubeWriter, ARecordWithoutItsBlocksIsToleratedAndAnUnsafeSerialStaysInTheFolder) {
    setSerial("../../etc/x");
    const std::string folder = freshFolder();
    const int block = datIndex;
    setHsiCaptureSaveFlag(1);
    post({1, false, true});  // no line block: no line
    isManulTakePhoto = true;
    post({3, false, true});  // nor the line a one-line capture waits for
    EXPECT_TRUE(isManulTakePhoto.load());
    isManulTakePhoto = false;
    post({2, true, false});  // no metadata block: a row of zeros
    setHsiCaptureSaveFlag(0);
    EXPECT_EQ(zeltest::readFile(folder + "/" + name(block, "dat")), lineBytes(2));
    const std::string log = folder + "/" + txtName(block, ".._.._etc_x");
    EXPECT_EQ(rows(log), (std::vector<Row>{{block, 1, 0}}));
    EXPECT_THAT(zeltest::readFile(log), HasSubstr(",0000:00:00-00:00:00.000,"));
}

TEST_F(CubeWriter, TheSaveIndexAdvancesWhileWritableAndTheRecordCarriesTheLatchedOne) {
    resetcaptureNum();
    setPicSaveIndex();
    EXPECT_EQ(getPicSaveIndex(0), 2u);
    setStorageWritable(false);
    setPicSaveIndex();
    EXPECT_EQ(getPicSaveIndex(1), 2u);
    setStorageWritable(true);
    setPicSaveIndex();
    EXPECT_EQ(getPicSaveIndex(0), 3u);
    EXPECT_EQ(picSaveIndexShutter.load(), 2u);
    post({1});  // no cube open
    EXPECT_EQ(captureNum.load(), 2u);
    // A block end starts the count again.
    setHsiCaptureSaveFlag(0);
    EXPECT_EQ(getPicSaveIndex(0), 1u);
    EXPECT_EQ(picIndex.load(), 1);
}

TEST(CubeWriterList, RecordsAreFoundFlaggedFreedAndTrimmed) {
    const int free0 = memp_getFreeNum(MEMP_1KB);
    ASSERT_EQ(getTiffListNum(), 0);
    EXPECT_EQ(findTiffListInfo(1), nullptr);
    std::vector<tiffListItem *> items;
    for (uint32_t i = 1; i <= 19; ++i) {
        tiffListItem *item = getTiffListInfo(i);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->flag, 0u);
        item->picIdx = i;
        setTiffListInfo(item);
        items.push_back(item);
    }
    EXPECT_EQ(getTiffListInfo(5), nullptr) << "listed already";
    EXPECT_EQ(findTiffListInfo(5), items[4]);
    // Flags 1 and 2 together free the record.
    setTiffListInfoUseFlag(5, 1, 1);
    setTiffListInfoUseFlag(5, 2, 1);
    EXPECT_EQ(findTiffListInfo(5), nullptr);
    EXPECT_EQ(getTiffListNum(), 18);
    // 4 and 8 mark records in use; 4 set and cleared again leaves the record free to trim.
    setTiffListInfoUseFlag(1, 4, 1);
    setTiffListInfoUseFlag(2, 8, 1);
    setTiffListInfoUseFlag(3, 4, 1);
    setTiffListInfoUseFlag(3, 4, 0);
    tiffListItem *item = getTiffListInfo(20);  // 18 listed: nothing trimmed
    ASSERT_NE(item, nullptr);
    item->picIdx = 20;
    setTiffListInfo(item);
    tiffListItem *next = getTiffListInfo(21);  // 19 listed: the first three not in use go
    ASSERT_NE(next, nullptr);
    memp_free(MEMP_1KB, next);
    EXPECT_EQ(getTiffListNum(), 16);
    for (uint32_t gone : {3u, 4u, 6u}) EXPECT_EQ(findTiffListInfo(gone), nullptr) << gone;
    for (uint32_t kept : {1u, 2u, 7u, 20u}) EXPECT_NE(findTiffListInfo(kept), nullptr) << kept;
    {
        zeltest::CaptureStdout out;
        debugTiffList();
        EXPECT_THAT(out.text(), HasSubstr("debugTiffList 1\ndebugTiffList 2\ndebugTiffList 7\n"));
        EXPECT_THAT(out.text(), HasSubstr("debugTiffList 20\ndebugTiffList >>>>>>"));
    }
    setTiffListInfoUseFlag(1, 4, 0);
    setTiffListInfoUseFlag(2, 8, 0);
    while (freeTiffListHard() > 0) {
    }
    EXPECT_EQ(getTiffListNum(), 0);
    EXPECT_EQ(memp_getFreeNum(MEMP_1KB), free0);
}

TEST_F(CubeWriter, RawLinesAppendAndANewFolderEveryThousandCaptures) {
    const std::string folder = freshFolder();
    std::vector<uint8_t> line(kLineBytes, 0x42);
    const std::string raw = std::string(picPath) + "/raw.bin";
    ASSERT_EQ(RawToFile(line.data(), raw.c_str()), 0);
    ASSERT_EQ(RawToFile(line.data(), raw.c_str()), 0);
    EXPECT_EQ(fs::file_size(folder + "/raw.bin"), 2 * kLineBytes);
    EXPECT_EQ(RawToFile(line.data(), "/mnt/cf_card/missing/raw.bin"), -1);

    resetcaptureNum();
    EXPECT_EQ(makePath(1000), 0);
    EXPECT_EQ(makePath(1), 0) << "not above the last folder's number";
    EXPECT_EQ(makePath(1001), 1);
    EXPECT_EQ(captureNumShadow.load(), 1001u);
    EXPECT_EQ(storageCheckFlag.load(), 1);
    EXPECT_EQ(makePath(1001), 0);
    post({1});  // the writer moves to the new folder
    EXPECT_NE(board(picPath), folder);
}

// The writer thread runs for the rest of the process: the binary leaves with _exit once the root is
// removed, instead of running static destructors under it.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto scopedRoot = std::make_unique<zeltest::ScopedRoot>();
    root = scopedRoot.get();
    static zeltest::ScaledSettings pools(vex2207Settings, 4);
    pools.editPools()[MEMP_1KB].count = 64;  // room for the metadata list's 19 records and more
    root->makeDirs("/mnt/cf_card");
    zeldev::setProfile(zeldev::Profile::Vex2207);
    zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
    config.spatialSpectral = kBinning;
    snprintf(hsiBandMsg[kBinning], HSI_BAND_MSG_SIZE, "{401.5,402.5,403.5,404.5}");
    setTestSize(kSamples, kBands);
    tiffViTriGlobal.localTime = {2024, 5, 6, 12, 0, 0, 0};
    setSerial(kSerial);
    const int rc = memp_init() == 0 ? RUN_ALL_TESTS() : 1;
    scopedRoot.reset();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

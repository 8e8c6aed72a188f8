// The multispectral program's configuration loader over simulated camera roots: a root laid out by
// the camera-root builder, its databases edited with the sqlite3 tool, and calibration, L-value and
// colour-bar files written beside them.
#include "Database/config.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Hisilicon/qz_venc.h"
#include "camera_root.h"
#include "command_server.h"
#include "doubles.h"
#include "gpu/calibration.h"
#include "mode/tri_mode.h"
#include "test_support.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

using namespace zeltest;
namespace fs = std::filesystem;

namespace {

// Four octets of an IPv4 address in written order, compared byte by byte with the loader's
// uint8_t[4] address fields.
struct Address {
    uint8_t o[4];
};
// The address the built root stores in each of its four address rows.
constexpr Address kLoopback{{127, 0, 0, 1}};
// What factoryIP is expected to hold when its row fails to parse, is missing, or the info database
// does not open.
constexpr Address kFactoryDefault{{192, 168, 8, 251}};
// What productIP is expected to hold when its row fails or the info database does not open.
constexpr Address kProductDefault{{192, 168, 1, 54}};
// What userServerIP is expected to hold when its row fails or the info database does not open.
constexpr Address kUserServerDefault{{192, 168, 1, 234}};

// Each differing octet fails with its index, and the trace label names the field, so one call
// shows which address and which octet went wrong.
void expectAddress(const uint8_t (&got)[4], const Address &want, const char *what) {
    SCOPED_TRACE(what);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], want.o[i]) << "octet " << i;
}

// Compares a loaded band description with the expected band, fwhm and name; the name is compared
// as a terminated string.
void expectBand(const bandMsg &m, int band, int fwhm, const char *name) {
    EXPECT_EQ(m.band, band);
    EXPECT_EQ(m.fwhm, fwhm);
    EXPECT_STREQ(m.colName, name);
}

// True when all n bytes at p are zero; with n of 0 the range is empty and the result is true.
bool isZero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// Packs the doubles back to back in native byte order, eight bytes each: two values give a 16-byte
// string.
std::string doublesBytes(std::initializer_list<double> v) {
    std::string bytes(v.size() * sizeof(double), '\0');
    size_t i = 0;
    for (double d : v) memcpy(&bytes[sizeof(double) * i++], &d, sizeof d);
    return bytes;
}

// The five distortion texts every band's record is expected to carry, whatever the calibration
// file holds.
const char *const kDistortion[5] = {"0.0020452900000", "-0.0000053046000", "-0.0000010780000",
                                    "-0.0000316091000", "-0.0001808998000"};

// Fixture that selects the product's program settings for each test and restores the earlier
// selection afterwards.
class Tk820Config : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept so TearDown can restore this selection.
        previous_ = &zelSettings();
        zelUseSettings(&tk820Settings);
        // Every test begins on a freshly copied root with the loader's records zeroed.
        fresh();
    }
    void TearDown() override {
        // Drop whatever the doubles recorded so nothing carries into the next test, then put back
        // the settings that were in effect before SetUp.
        clearDoubles();
        zelUseSettings(previous_);
    }

    // A fresh root and records as a starting program has them.
    void fresh() {
        // A failed ASSERT here ends only this helper. The failure is recorded, but the calling
        // test keeps running.
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        // The loader's global records are zeroed so any value seen after a load came from that
        // load.
        memset(&config, 0, sizeof config);
        memset(&cameraProductInfo, 0, sizeof cameraProductInfo);
        memset(&cameraCaptureTask, 0, sizeof cameraCaptureTask);
        memset(greyboardPara, 0, sizeof greyboardPara);
        memset(cameraCalibrationLoadPara, 0, sizeof cameraCalibrationLoadPara);
        // The colour bars are heap buffers. Freeing and nulling them keeps a repeated fresh() from
        // leaking, and lets a bar that failed to load show as null.
        for (gpuColor **bar : {&gpuColorRaw_B_R, &gpuColorRaw_G_R, &gpuColorRaw_River, &greyColorRaw}) {
            free(*bar);
            *bar = nullptr;
        }
        // Mode state goes back to off with zero distance, as before any load.
        memset(&modeConfig, 0, sizeof modeConfig);
        mode_type = TRI_MODE_OFF;
        distanceARB = 0;
        clearDoubles();
    }

    // Runs the SQL with the sqlite3 tool. A nonzero status fails the test, reporting the statement
    // and the tool's output.
    void edit(const std::string &db, const std::string &sql) {
        ToolResult r = sqlite(db, sql);
        ASSERT_EQ(r.status, 0) << sql << ": " << r.out;
    }
    std::string cfgDb() const { return configDb(root_.path()); }
    std::string infoDbPath() const { return infoDb(root_.path()); }
    // Files that sit beside the two databases in the root's configuration directory.
    std::string configFile(const char *name) const { return root_.path() + "/opt/zel/config/" + name; }

    // Runs loadConfig with standard output captured; the text printed.
    std::string load() {
        CaptureStdout capture;
        // Every test expects loadConfig to return 0, even when a database or file cannot be read,
        // as the failure cases below check.
        EXPECT_EQ(loadConfig(), 0);
        return capture.text();
    }

    // The simulated root the fixture owns for each test.
    ScopedRoot root_;
    const ZelProgramSettings *previous_ = nullptr;
};

TEST_F(Tk820Config, BuiltRootLoadsTheValuesItsReadmeStates) {
    std::string out = load();
    const CONFIGURATION &c = config;

    // The sixth entry is the colour sensor, whose band is 0 and whose description is RGB.
    const uint16_t bands[6] = {450, 555, 660, 720, 840, 0};
    const bandMsg names[6] = {{450, 30, "BLUE"},     {555, 27, "GREEN"}, {660, 22, "RED"},
                              {720, 10, "REDEDGE"}, {840, 30, "NIR"},   {0, 0, "RGB"}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.cmosBand[i], bands[i]);
        expectBand(c.cmosBandMsg[i], names[i].band, names[i].fwhm, names[i].colName);
    }
    // The loader prints each band description in this form.
    EXPECT_NE(out.find("band = 720, fwhm = 10, name = REDEDGE\n"), std::string::npos) << out;
    EXPECT_EQ(c.use720BandHp, 0);
    EXPECT_EQ(c.appType, CameraAppModeFactory);
    EXPECT_EQ(c.workmode, PARA_CAMERA_MODE_I);
    EXPECT_EQ(c.gpuType, GPU_KERNEL_REF);
    EXPECT_EQ(c.exposureMode, ISP_AUTO_EXPOSURE);
    EXPECT_EQ(c.powerMode, POWER_MODE_NORMAL);
    EXPECT_EQ(c.webLanguage, 0);
    // The built root stores loopback in all four address rows, and each loaded address is printed
    // as four decimal octets.
    expectAddress(c.factoryIP, kLoopback, "factoryIP");
    expectAddress(c.productIP, kLoopback, "productIP");
    expectAddress(c.extendNetIP, kLoopback, "extendNetIP");
    expectAddress(c.userServerIP, kLoopback, "userServerIP");
    for (const char *line : {"load parameter FactoryIP 127 0 0 1\n", "load parameter ProductIP 127 0 0 1\n",
                             "load parameter extendNetIP 127 0 0 1\n", "load parameter userServerIP 127 0 0 1\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // The MAC is held as terminated text, not as six bytes.
    EXPECT_STREQ(reinterpret_cast<const char *>(c.macAddress), "2:0:0:8:20:1");
    EXPECT_EQ(c.vendorInfo, 1);
    EXPECT_EQ(c.apiCmdPort, 23001u);
    EXPECT_EQ(c.apiMediaPort, 23002u);
    EXPECT_EQ(c.h264SendPort, 23008u);
    EXPECT_EQ(c.HDMIen, 0);
    EXPECT_EQ(c.OSDen, 1);
    EXPECT_EQ(c.picType, PARA_PIC_TIFF);
    EXPECT_EQ(c.apiPortType, AdvanceApiPort_USART);
    EXPECT_EQ(c.syncSignalType, 2);
    EXPECT_EQ(c.h264Rgbout, 1);
    // Every one of these flags is expected to be 0 after loading the built root.
    for (uint8_t f : {c.rawSave, c.refSave, c.linkPicTrans, c.h264out, c.mp4out, c.mp4Rgbout, c.gpuReady,
                      c.gpuKernelStart, c.useRtkFlag, c.cameraLPM})
        EXPECT_EQ(f, 0);
    // The loader installs the stream-control routine in the record; StreamSwitchesAndSmallRoutines
    // calls it through this pointer.
    EXPECT_EQ(c.H264streamControl, &H264streamControl);
    EXPECT_EQ(c.videoBitrateVal, 4);
    EXPECT_EQ(c.videoResolutionVal, 3);

    // A 12-character serial fills its field; the versions are terminated within theirs.
    EXPECT_EQ(std::string(cameraProductInfo.productID, 12), "TK820SIM0001");
    EXPECT_STREQ(cameraProductInfo.productSoftwareVer, "V1.0.0");
    EXPECT_STREQ(cameraProductInfo.productHardwareVer, "V1.0");

    EXPECT_EQ(cameraCaptureTask.taskEnable, 0u);
    EXPECT_EQ(cameraCaptureTask.taskLoop, 1u);
    // Start and stop times are single integers made of date and time digits.
    EXPECT_EQ(cameraCaptureTask.startTime, 20240101080000u);
    EXPECT_EQ(cameraCaptureTask.stopTime, 20240101170000u);
    EXPECT_EQ(cameraCaptureTask.captureMode, 1u);
    EXPECT_FLOAT_EQ(cameraCaptureTask.taskPara1, 2.0f);
    EXPECT_FLOAT_EQ(cameraCaptureTask.taskPara2, 0.0f);

    // mode_type is atomic, so it is read through load().
    EXPECT_EQ(mode_type.load(), TRI_MODE_OFF);
    EXPECT_FLOAT_EQ(modeConfig.time_mode.fTime, 1.0f);
    EXPECT_FLOAT_EQ(modeConfig.out_mode.fPwmThreshold, 1.5f);
    EXPECT_FLOAT_EQ(modeConfig.ovlp_mode.fOverlapRate, 80.0f);
    EXPECT_FLOAT_EQ(modeConfig.ovlp_mode.fAltitude, 100.0f);
    EXPECT_NE(out.find("ovlp: 80.000000, altitude: 100.000000\n"), std::string::npos) << out;

    for (int i = 0; i < MONO_BANDS; ++i) {
        SCOPED_TRACE(i);
        // The built root's L values rise by 0.01 per band from 0.05: the second band (i = 1)
        // expects 0.06.
        EXPECT_FLOAT_EQ(greyboardPara[i].avgLValue, 0.05f + 0.01f * static_cast<float>(i));
        const CAMERA_CALIBRATION_PARA &k = cameraCalibrationLoadPara[i];
        // The first coefficient is 6000 + 100 * (i + 1). The second is the first rescaled from the
        // 16-bit range to the 8-bit range: for i = 0, 6100 / 65535 * 255 is about 23.74.
        const double coefficient = 6000 + 100 * (i + 1);
        EXPECT_DOUBLE_EQ(k.chRadiometricCalibrationfirst[0], coefficient);
        EXPECT_DOUBLE_EQ(k.chRadiometricCalibrationfirst[1], coefficient / 65535 * 255);
        // Text entry 0 stays empty. Key 1 arrives only as a double, so the text entries start at
        // index 1.
        EXPECT_STREQ(k.chRadiometricCalibration[0], "");
        // For the third band (i = 2), entry 1 expects "0.031000" and entry 2 expects "0.032000".
        EXPECT_EQ(std::string(k.chRadiometricCalibration[1]), "0.0" + std::to_string(i + 1) + "1000");
        EXPECT_EQ(std::string(k.chRadiometricCalibration[2]), "0.0" + std::to_string(i + 1) + "2000");
        EXPECT_EQ(k.DarkRowValue[0], 61);
        EXPECT_EQ(k.DarkRowValue[3], 64);
        EXPECT_STREQ(k.chVignettingCenter[1], "768.000");
        EXPECT_STREQ(k.chVignettingPolynomial[5], "0.006");
        EXPECT_STREQ(k.chPerspectiveFocalLength, "5.500");
        EXPECT_EQ(k.BootTimeStamp, 0);
        EXPECT_STREQ(k.chBandSe, "1.000");
        EXPECT_STREQ(k.RelativeOpticalCenterY, "0.000");
        // The keys of the GPU's coefficients, after the picture-metadata keys they begin with.
        EXPECT_STREQ(k.chVignettingPolynomial_NM[0], "1.0");
        EXPECT_EQ(std::string(k.chRadiometricCalibration_NM[1]), "0.0" + std::to_string(i + 1) + "1");
        EXPECT_EQ(k.BlackLevel, 3840);
        EXPECT_DOUBLE_EQ(k.PrincipalPoint[0], 3.455676);
        EXPECT_STREQ(k.chPerspectiveDistortion[4], kDistortion[4]);
    }
    // The record after the filled ones is expected to stay all zero.
    EXPECT_TRUE(isZero(&cameraCalibrationLoadPara[5], sizeof(CAMERA_CALIBRATION_PARA)));

    // The bars as the builder documents them.
    ASSERT_NE(gpuColorRaw_B_R, nullptr);
    ASSERT_NE(gpuColorRaw_G_R, nullptr);
    ASSERT_NE(gpuColorRaw_River, nullptr);
    ASSERT_NE(greyColorRaw, nullptr);
    // Checks the three colour channels and X, the fourth byte of each pixel.
    auto expectColor = [](const gpuColor &g, int r, int gr, int b, int x) {
        EXPECT_EQ(g.R, r);
        EXPECT_EQ(g.G, gr);
        EXPECT_EQ(g.B, b);
        EXPECT_EQ(g.X, x);
    };
    expectColor(gpuColorRaw_B_R[0], 0, 0, 255, 255);
    // The bar is 20 wide by 600 tall, so 599 * 20 + 19 is its last pixel. It is red where the
    // first pixel is blue.
    expectColor(gpuColorRaw_B_R[599 * 20 + 19], 255, 0, 0, 255);
    expectColor(gpuColorRaw_G_R[0], 0, 255, 0, 255);
    // Column 0 of row 300 of the river bar.
    expectColor(gpuColorRaw_River[300 * 20], 0, 128, 255, 255);
    // The grey board is 300 by 300. Its white corner loads with X 0 and its grey centre with X
    // 255, as the alpha rule in ColourBars shows.
    expectColor(greyColorRaw[0], 255, 255, 255, 0);
    expectColor(greyColorRaw[150 * 300 + 150], 128, 128, 128, 255);
    ASSERT_NE(ColorItemCache, nullptr);
    ASSERT_NE(ColorItemIdxCache, nullptr);

    // The flight id is 17 letters followed by a terminator, generated during the load.
    for (int i = 0; i < 17; ++i) EXPECT_TRUE(isalpha(c.flightId[i])) << i;
    EXPECT_EQ(c.flightId[17], 0);
    // The GPU's coefficients come in with the configuration.
    EXPECT_EQ(stBand[BAND_5].DN_dark, 3840);
    EXPECT_DOUBLE_EQ(stBand[BAND_5].a0_cen, 1.0);
}

TEST_F(Tk820Config, BandDescriptions) {
    struct Case {
        const char *sql;  // on product_info.db
        int entry;        // cmosBand entry checked
        uint16_t cmosBand;
        bandMsg want;
    };
    // Each case changes one row of product_info.db. It checks the entry's band value, its
    // description, and the printed description line.
    const Case cases[] = {
        {"update info set value='1' where item='Use720BandHP';", 3, 720, {720, 15, "REDEDGE-720 HP"}},
        {"update info set value='0' where item='Use720BandHP';", 3, 720, {720, 10, "REDEDGE"}},
        {"update info set value='995' where item='Cmos2Band';", 1, 995, {720, 15, "REDEDGE-720 HP"}},
        {"update info set value='500' where item='Cmos2Band';", 1, 500, {0, 0, "RGB"}},
        {"update info set value='1000' where item='Cmos2Band';", 1, 1000, {0, 0, "RGB"}},
        {"update info set value='65535' where item='Cmos2Band';", 1, 65535, {0, 0, "RGB"}},
        {"update info set value='1' where item='Use720BandHP';", 5, 0, {0, 0, "RGB"}},  // the colour sensor
    };
    // Use720BandHP switches the description of the 720 band. A stored 995 is also described as the
    // 720 HP band, while 500, 1000 and 65535 come out as RGB. The colour sensor's entry stays RGB
    // even with the switch on.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        // Each case starts fresh so edits from earlier cases do not pile up.
        fresh();
        edit(infoDbPath(), c.sql);
        std::string out = load();
        EXPECT_EQ(config.cmosBand[c.entry], c.cmosBand);
        expectBand(config.cmosBandMsg[c.entry], c.want.band, c.want.fwhm, c.want.colName);
        char line[80];
        // 80 characters is room for the longest expected line, "band = 720, fwhm = 15, name =
        // REDEDGE-720 HP" plus its newline.
        snprintf(line, sizeof line, "band = %d, fwhm = %d, name = %s\n", c.want.band, c.want.fwhm, c.want.colName);
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }

    // Without the rows every band is 0 and described as RGB.
    fresh();
    // The LIKE pattern matches every CmosNBand row, whatever the digit.
    edit(infoDbPath(), "delete from info where item like 'Cmos%Band';");
    load();
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(config.cmosBand[i], 0);
        expectBand(config.cmosBandMsg[i], 0, 0, "RGB");
    }
}

TEST_F(Tk820Config, DatabaseRows) {
    struct Case {
        const char *name;
        std::string configSql;
        std::string infoSql;
        std::function<void(const std::string &out)> check;
    };
    // Forty characters, longer than any of the text fields it is written to.
    const std::string sn40(40, 'S');
    const Case cases[] = {
        {"resolution 0 loads as 3, bit rate as stored",
         "update video set value='0' where item='VideoResolution'; update video set value='25' where item='VideoBitrate';",
         "",
         [](const std::string &) {
             // A stored resolution of 0, like 7, is expected to load as 3, while 2 is kept. The
             // bit rate keeps the stored 25.
             EXPECT_EQ(config.videoResolutionVal, 3);
             EXPECT_EQ(config.videoBitrateVal, 25);
         }},
        {"resolution 7 loads as 3", "update video set value='7' where item='VideoResolution';", "",
         [](const std::string &) { EXPECT_EQ(config.videoResolutionVal, 3); }},
        {"resolution 2 loads as 2", "update video set value='2' where item='VideoResolution';", "",
         [](const std::string &) { EXPECT_EQ(config.videoResolutionVal, 2); }},
        {"picture type 2 loads as band TIFFs", "update config set value='2' where item='PhotoFormatType';", "",
         [](const std::string &) { EXPECT_EQ(config.picType, PARA_PIC_TIFF); }},
        {"picture type 257 (1 in its low byte) loads as band TIFFs",
         "update config set value='257' where item='PhotoFormatType';", "",
         [](const std::string &) { EXPECT_EQ(config.picType, PARA_PIC_TIFF); }},
        {"config table missing: its fields load as 0", "drop table config;", "",
         [](const std::string &) {
             EXPECT_EQ(config.OSDen, 0);
             EXPECT_EQ(config.syncSignalType, 0);
             // With the config table dropped, appType is expected to be CameraAppModeUser, not the
             // factory mode the built root stores.
             EXPECT_EQ(config.appType, CameraAppModeUser);
             EXPECT_EQ(config.videoBitrateVal, 4);  // the video table is still read
             CaptureStdout quiet;
             // Called again on its own to read its status. The capture keeps its output out of the
             // test log.
             EXPECT_EQ(loadSqliteConfigTable(), -1);
         }},
        {"stored config values", "update config set value='1' where item in ('WorkMode','HDMI','PhotoFormatType','ApiPortType','PowerMode');"
                                 "update config set value='5' where item='GpuMode';",
         "",
         [](const std::string &) {
             // Each field stored as 1 maps to its second enumerator, and GpuMode 5 maps to
             // GPU_KERNEL_EUI.
             EXPECT_EQ(config.workmode, PARA_CAMERA_MODE_II);
             EXPECT_EQ(config.gpuType, GPU_KERNEL_EUI);
             EXPECT_EQ(config.HDMIen, 1);
             EXPECT_EQ(config.picType, PARA_PIC_JPEG);
             EXPECT_EQ(config.apiPortType, AdvanceApiPort_TCP);
             EXPECT_EQ(config.powerMode, POWER_MODE_LPM);
             CaptureStdout quiet;
             // With the table intact, the direct call reports 0.
             EXPECT_EQ(loadSqliteConfigTable(), 0);
         }},
        {"missing ports, Language and VendorInfo give 0", "",
         "update info set value='1' where item='Language';"
         "delete from info where item in ('ApiCmdPort','ApiMediaPort','H264SendPort','Language','VendorInfo');",
         [](const std::string &out) {
             // Language was first set to 1 and then deleted, so the 0 below comes from the missing
             // row, not from a stored value.
             EXPECT_EQ(config.apiCmdPort, 0u);
             EXPECT_EQ(config.apiMediaPort, 0u);
             EXPECT_EQ(config.h264SendPort, 0u);
             EXPECT_EQ(config.webLanguage, 0);
             EXPECT_EQ(config.vendorInfo, 0);
             // Missing port and vendor rows are expected to print no error line, unlike failed
             // address rows.
             EXPECT_EQ(out.find("load parameter error"), std::string::npos) << out;
         }},
        {"texts are cut to their fields", "",
         "update info set value='" + sn40 + "' where item='SN';"
         "update info set value='V10.20.30' where item='SoftwareVersion';"
         "update info set value='H10.20.30' where item='HardwareVersion';"
         "update info set value='00:11:22:33:44:55:66:77:88' where item='Mac';",
         [](const std::string &) {
             // The serial is cut to 12 characters, both versions to 8, and the MAC text to 19
             // characters plus its terminator.
             EXPECT_EQ(std::string(cameraProductInfo.productID, 12), std::string(12, 'S'));
             EXPECT_EQ(std::string(cameraProductInfo.productSoftwareVer, 8), "V10.20.3");
             EXPECT_EQ(std::string(cameraProductInfo.productHardwareVer, 8), "H10.20.3");
             EXPECT_STREQ(reinterpret_cast<const char *>(config.macAddress), "00:11:22:33:44:55:6");
         }},
        {"task times in automatic base, parameters as floats",
         "update task set value='20240105120000' where item='StartTime';"
         "update task set value='0x10' where item='StopTime';"
         "update task set value='0.5' where item='TaskPara1';",
         "",
         [](const std::string &) {
             // The prefix of a stored time decides its base: "0x10" loads as 16, and a plain digit
             // string loads as decimal.
             EXPECT_EQ(cameraCaptureTask.startTime, 20240105120000u);
             EXPECT_EQ(cameraCaptureTask.stopTime, 16u);
             EXPECT_FLOAT_EQ(cameraCaptureTask.taskPara1, 0.5f);
         }},
        {"task table unreadable", "drop table task;", "",
         [](const std::string &out) {
             // The failure line carries sqlite's own error text after "database:".
             EXPECT_NE(out.find("read config.db task table failed. database:no such table: task\n"), std::string::npos)
                 << out;
             // taskLoop is 0 rather than the built root's 1, because nothing was read from the
             // table.
             EXPECT_EQ(cameraCaptureTask.taskLoop, 0u);
             CaptureStdout quiet;
             // The direct call reports -1 when the task table is missing.
             EXPECT_EQ(loadCameraCaptureTaskPara(), -1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Cases with no SQL for a database skip the tool run for it.
        if (!c.configSql.empty()) edit(cfgDb(), c.configSql);
        if (!c.infoSql.empty()) edit(infoDbPath(), c.infoSql);
        std::string out = load();
        c.check(out);
    }
}

TEST_F(Tk820Config, AddressTexts) {
    struct Case {
        const char *text;  // nullptr: the row is deleted
        Address want;
        bool loaded;
    };
    // Only four dot-separated decimal octets, each at most 255, are expected to load. A short,
    // non-numeric, out-of-range, five-part, empty or missing value keeps the factory value and
    // prints the error line.
    const Case cases[] = {
        {"127.0.0.1", kLoopback, true},
        {"10.1.2.254", {{10, 1, 2, 254}}, true},
        {"192.168.1", kFactoryDefault, false},
        {"192.168.1.x", kFactoryDefault, false},
        {"1.2.3.300", kFactoryDefault, false},
        {"1.2.3.4.5", kFactoryDefault, false},
        {"", kFactoryDefault, false},
        {nullptr, kFactoryDefault, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no row)");
        fresh();
        // A null text means the test deletes the row instead of updating it.
        if (c.text)
            edit(infoDbPath(), std::string("update info set value='") + c.text + "' where item='FactoryIP';");
        else
            edit(infoDbPath(), "delete from info where item='FactoryIP';");
        std::string out = load();
        expectAddress(config.factoryIP, c.want, "factoryIP");
        // 64 characters is room for the longest line, four three-digit octets after "load
        // parameter FactoryIP".
        char line[64];
        if (c.loaded)
            snprintf(line, sizeof line, "load parameter FactoryIP %d %d %d %d\n", c.want.o[0], c.want.o[1],
                     c.want.o[2], c.want.o[3]);
        else
            snprintf(line, sizeof line, "load parameter error: FactoryIP\n");
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }

    // Each address goes to its own field; the failed ones keep their own defaults.
    fresh();
    // 'x' fails to parse for each of the three rows.
    edit(infoDbPath(), "update info set value='x' where item in ('ProductIP','UserServerIP','ExtendNetIP');");
    std::string out = load();
    expectAddress(config.productIP, kProductDefault, "productIP");
    expectAddress(config.userServerIP, kUserServerDefault, "userServerIP");
    // extendNetIP is expected to be all zeros when its row fails, unlike the other addresses.
    expectAddress(config.extendNetIP, Address{{0, 0, 0, 0}}, "extendNetIP");
    // The error lines spell userServerIP and extendNetIP in lower camel case, unlike their row
    // names.
    for (const char *line : {"load parameter error: ProductIP\n", "load parameter error: userServerIP\n",
                             "load parameter error: extendNetIP\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST_F(Tk820Config, DatabasesThatDoNotOpenKeepTheDefaults) {
    struct Case {
        const char *name;
        const char *file;
        bool directory;
    };
    const Case cases[] = {
        {"config.db missing", "config.db", false},
        {"config.db a directory", "config.db", true},
        {"product_info.db missing", "product_info.db", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Values the other database still brings in.
        edit(cfgDb(), "update video set value='9' where item='VideoBitrate';");
        edit(infoDbPath(), "update info set value='77' where item='ApiCmdPort';");
        const std::string path = configFile(c.file);
        fs::remove(path);
        // A directory standing where the file belongs is expected to fail to open as a database,
        // just as a missing file does.
        if (c.directory) fs::create_directory(path);
        std::string out = load();
        EXPECT_NE(out.find("can't open database:"), std::string::npos) << out;
        EXPECT_EQ(fs::exists(path), c.directory) << "the loader must not create the database";
        // The line is logged at level 0, which also goes to the log file.
        EXPECT_NE(readFile(root_.path() + "/mnt/udisk/log1.bin").find("can't open database:"), std::string::npos);
        if (std::string(c.file) == "config.db") {
            // Without config.db, its fields hold the values the loader starts from. The removed
            // file's bit rate of 9 does not appear, mode_type is -1 rather than off, and the port
            // of 77 from product_info.db still arrives.
            EXPECT_EQ(config.appType, CameraAppModeFactory);
            EXPECT_EQ(config.OSDen, 1);
            EXPECT_EQ(config.syncSignalType, 2);
            EXPECT_EQ(config.videoBitrateVal, 4);
            EXPECT_EQ(config.videoResolutionVal, 3);
            EXPECT_EQ(mode_type.load(), -1);
            EXPECT_EQ(config.apiCmdPort, 77u);
        } else {
            // Without product_info.db, each address keeps its own default, the port is 23001
            // rather than the 77 written, and every band description stays zero bytes.
            expectAddress(config.factoryIP, kFactoryDefault, "factoryIP");
            expectAddress(config.productIP, kProductDefault, "productIP");
            expectAddress(config.userServerIP, kUserServerDefault, "userServerIP");
            EXPECT_EQ(config.apiCmdPort, 23001u);
            EXPECT_EQ(config.vendorInfo, 1);
            EXPECT_TRUE(isZero(config.cmosBandMsg, sizeof config.cmosBandMsg));
            EXPECT_EQ(config.videoBitrateVal, 9);
        }
    }
}

TEST_F(Tk820Config, CalibrationFile) {
    const std::string long40(40, 'v');
    // Section CalibrationCoefficient1 fills record 0 and section CalibrationCoefficient2 fills
    // record 1. Records with no section get only the values checked below.
    std::string ini = "[CalibrationCoefficient1]\n"
                      "RadiometricCalibration1=65535\n"
                      "RadiometricCalibration2=" + long40 + "\n"
                      "RadiometricCalibration1_new=1000\n"
                      "VignettingCenter1=1.5\n"
                      "DarkRowValue2=7\n"
                      "\n"
                      "[CalibrationCoefficient2]\n"
                      "RadiometricCalibration1=1000\n"
                      "RelativeOpticalCenterY=0.25\n";
    // Replaces the built root's calibration file before loading.
    writeFile(configFile("calibrationData.ini"), ini);
    load();

    const CAMERA_CALIBRATION_PARA &c0 = cameraCalibrationLoadPara[0];
    EXPECT_DOUBLE_EQ(c0.chRadiometricCalibrationfirst[0], 65535);
    // 65535 rescaled to the 8-bit range is 65535 / 65535 * 255 = 255. The _new key fills the _NM
    // pair: 1000 / 65535 * 255 is about 3.891051.
    EXPECT_DOUBLE_EQ(c0.chRadiometricCalibrationfirst[1], 255.0);
    EXPECT_DOUBLE_EQ(c0.chRadiometricCalibrationfirst_NM[0], 1000);
    EXPECT_NEAR(c0.chRadiometricCalibrationfirst_NM[1], 3.891051, 1e-6);
    // The 40-character text is kept to its first 29 characters.
    EXPECT_EQ(std::string(c0.chRadiometricCalibration[1]), std::string(29, 'v'));
    EXPECT_STREQ(c0.chRadiometricCalibration[0], "");
    EXPECT_STREQ(c0.chRadiometricCalibration[2], "");  // a missing text is empty
    EXPECT_STREQ(c0.chVignettingCenter[0], "1.5");
    // A missing optical-centre text is expected to read "0.000", where a missing radiometric text
    // is empty.
    EXPECT_STREQ(c0.RelativeOpticalCenterX, "0.000");
    // Only DarkRowValue2 is present, so entry 1 is 7 and the others are expected to read 1.
    const int dark[4] = {1, 7, 1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c0.DarkRowValue[i], dark[i]) << i;
    // With these keys absent, both timestamps and the black level are expected to be 1, and the
    // capture id 0.
    EXPECT_EQ(c0.BootTimeStamp, 1);
    EXPECT_EQ(c0.TimeStamp, 1u);
    EXPECT_EQ(c0.BlackLevel, 1);
    EXPECT_EQ(c0.uiCaptureID, 0u);

    const CAMERA_CALIBRATION_PARA &c1 = cameraCalibrationLoadPara[1];
    EXPECT_DOUBLE_EQ(c1.chRadiometricCalibrationfirst[0], 1000);
    EXPECT_NEAR(c1.chRadiometricCalibrationfirst[1], 3.891051, 1e-6);
    EXPECT_STREQ(c1.RelativeOpticalCenterY, "0.25");
    // Record 2 has no section, so its first coefficient is 0.
    EXPECT_DOUBLE_EQ(cameraCalibrationLoadPara[2].chRadiometricCalibrationfirst[0], 0);  // a missing double

    // Whatever the file holds, every band gets the fixed lens model.
    for (int n = 0; n < MONO_BANDS; ++n) {
        SCOPED_TRACE(n);
        const CAMERA_CALIBRATION_PARA &c = cameraCalibrationLoadPara[n];
        EXPECT_DOUBLE_EQ(c.PrincipalPoint[0], 3.455676);
        EXPECT_DOUBLE_EQ(c.PrincipalPoint[1], 2.724967);
        for (int i = 0; i < 5; ++i) EXPECT_STREQ(c.chPerspectiveDistortion[i], kDistortion[i]) << i;
    }
    EXPECT_TRUE(isZero(&cameraCalibrationLoadPara[5], sizeof(CAMERA_CALIBRATION_PARA)));
}

TEST_F(Tk820Config, UnreadableCalibrationFileLeavesEveryRecordEmpty) {
    struct Case {
        const char *name;
        bool present;
        size_t size;  // characters of the file
        int result;
    };
    // A missing file is expected to report -1, and a 9216-character file -2.
    const Case cases[] = {
        {"missing", false, 0, -1},
        {"9216 characters", true, 9216, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        fs::remove(configFile("calibrationData.ini"));
        if (c.present) {
            // The padding follows a ';' comment marker, so only the file's length, not its
            // content, sets this case apart.
            std::string text = "[CalibrationCoefficient1]\nRadiometricCalibration1=1000\n;";
            text.resize(c.size, 'x');
            writeFile(configFile("calibrationData.ini"), text);
        }
        // Called directly to read its status. loadConfig below runs the read again.
        EXPECT_EQ(readCameraCalibrationThread(), c.result);
        std::string out = load();
        // Even the valid section at the file's start reaches no record.
        EXPECT_TRUE(isZero(cameraCalibrationLoadPara, sizeof cameraCalibrationLoadPara));
        // Start-up goes on.
        EXPECT_EQ(config.videoBitrateVal, 4);
        expectAddress(config.factoryIP, kLoopback, "factoryIP");
    }
}

TEST_F(Tk820Config, AverageLValues) {
    struct Case {
        const char *name;
        bool present;
        std::string bytes;
        std::vector<float> want;
    };
    // A whole value is read from each full eight bytes. A trailing stray byte adds nothing, and
    // bands with no value stay 0.
    const Case cases[] = {
        {"five values", true, doublesBytes({0.1, 0.2, 0.3, 0.4, 0.5}), {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}},
        {"missing", false, "", {0, 0, 0, 0, 0}},
        {"two values and a stray byte", true, doublesBytes({0.25, 0.5}) + "x", {0.25f, 0.5f, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        fs::remove(configFile("averageLValue.dat"));
        if (c.present) writeFile(configFile("averageLValue.dat"), c.bytes);
        std::string out = load();
        for (int i = 0; i < MONO_BANDS; ++i) {
            // Each double is stored as a float.
            EXPECT_FLOAT_EQ(greyboardPara[i].avgLValue, c.want[static_cast<size_t>(i)]) << i;
            char line[64];
            snprintf(line, sizeof line, "read averageLValue.dat: band[%d] avgLValue %f\n", i + 1,
                     static_cast<double>(c.want[static_cast<size_t>(i)]));
            // A line is expected only for a non-zero value, with the band counted from 1.
            EXPECT_EQ(out.find(line) != std::string::npos, c.want[static_cast<size_t>(i)] != 0) << line << out;
        }
    }
}

TEST_F(Tk820Config, FlightIdIsSeventeenLettersFixedWithinASecond) {
    unsigned char a[18], b[18];
    // Two calls in the same second agree; retry when a second boundary fell between them.
    bool sameSecond = false;
    // At most five tries. Each one reads the time before and after both calls.
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
        // Filling with 0xFF makes any byte the call fails to write show up in the comparison.
        memset(a, 0xFF, sizeof a);
        time_t t0 = time(nullptr);
        generateString(a);
        generateString(b);
        sameSecond = time(nullptr) == t0;
    }
    ASSERT_TRUE(sameSecond);
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
    // Each of the 17 characters comes from allChar, and allChar is expected to hold 52 characters.
    for (int i = 0; i < 17; ++i) EXPECT_NE(strchr(allChar, a[i]), nullptr) << i;
    EXPECT_EQ(a[17], 0);
    EXPECT_EQ(strlen(allChar), 52u);
}

TEST_F(Tk820Config, ColourBars) {
    // The routine is given the path as the program sees it. The file itself is written at that
    // path inside the simulated root.
    const std::string file = root_.path() + "/opt/zel/app/pic/test.raw";
    char boardPath[] = "/opt/zel/app/pic/test.raw";
    // Builds total four-byte pixels. The listed ones are stored least significant byte first, and
    // the rest are zero.
    auto pixels = [](std::initializer_list<uint32_t> first, size_t total) {
        std::string bytes(total * 4, '\0');
        size_t i = 0;
        for (uint32_t p : first) {
            for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<size_t>(b)] = static_cast<char>(p >> (8 * b));
            ++i;
        }
        return bytes;
    };

    // Wrong sizes leave the pointer as it was.
    for (size_t size : {48001u, 47996u, 0u}) {
        SCOPED_TRACE(size);
        writeFile(file, std::string(size, '\x7f'));
        gpuColor *bar = nullptr;
        std::string out;
        {
            CaptureStdout capture;
            EXPECT_EQ(loadGpuColorRaw(&bar, boardPath, 20, 600, 0), -1);
            out = capture.text();
        }
        EXPECT_EQ(bar, nullptr);
        EXPECT_NE(out.find("loadRawPicToBitsBuf file_size error"), std::string::npos) << out;
    }

    // 0x11223344 is stored as 44 33 22 11, so R is 0x44, G 0x33 and B 0x22. With alpha 0, X
    // becomes 255.
    writeFile(file, pixels({0x11223344, 0xFFFFFFFF, 0x00FFFFFF, 0x00FEFFFF}, 20 * 600));
    gpuColor *bar = nullptr;
    ASSERT_EQ(loadGpuColorRaw(&bar, boardPath, 20, 600, 0), 0);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar[0].R, 0x44);
    EXPECT_EQ(bar[0].G, 0x33);
    EXPECT_EQ(bar[0].B, 0x22);
    EXPECT_EQ(bar[0].X, 255);
    EXPECT_EQ(bar[1].X, 255);  // white stays opaque without alpha
    free(bar);

    // With alpha 1 a white pixel, whatever its fourth byte, becomes transparent; any other stays opaque.
    writeFile(file, pixels({0x11223344, 0xFFFFFFFF, 0x00FFFFFF, 0x00FEFFFF}, 300 * 300));
    gpuColor *grey = nullptr;
    ASSERT_EQ(loadGpuColorRaw(&grey, boardPath, 300, 300, 1), 0);
    // Pixels 1 and 2 have FF in R, G and B, so they turn transparent. Pixel 3's B is FE, so pixel
    // 3 stays opaque like pixel 0.
    const uint8_t alpha[4] = {255, 0, 0, 255};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(grey[i].X, alpha[i]) << i;
    // Pixel 5 is zero-filled, black, and opaque.
    EXPECT_EQ(grey[5].X, 255);  // black

    // A bar of the wrong size in the root: its pointer stays null and start-up goes on.
    free(grey);
    // Replaces the root's G-R bar with one byte too many.
    writeFile(root_.path() + "/opt/zel/app/pic/G-R.raw", std::string(48001, '\0'));
    load();
    EXPECT_EQ(gpuColorRaw_G_R, nullptr);
    EXPECT_NE(gpuColorRaw_B_R, nullptr);
}

TEST_F(Tk820Config, StreamSwitchesAndSmallRoutines) {
    struct Case {
        uint8_t h264out, mp4out, h264Rgbout, mp4Rgbout;
    };
    // The third case uses 7 and 255 to show that any non-zero flag counts as on.
    constexpr Case cases[] = {{1, 0, 1, 0}, {0, 1, 0, 1}, {7, 0, 0, 255}};
    load();
    for (const Case &c : cases) {
        clearDoubles();
        config.h264out = c.h264out;
        config.mp4out = c.mp4out;
        config.h264Rgbout = c.h264Rgbout;
        config.mp4Rgbout = c.mp4Rgbout;
        // Called through the pointer the load installed.
        config.H264streamControl(&config);
        // The stored states of channels 5, 1, 4 and 0 follow the flags, whatever their values.
        EXPECT_EQ(vencStreamStatus[5], c.h264out != 0);
        EXPECT_EQ(vencStreamStatus[1], c.mp4out != 0);
        EXPECT_EQ(vencStreamStatus[4], c.h264Rgbout != 0);
        EXPECT_EQ(vencStreamStatus[0], c.mp4Rgbout != 0);
    }
    // Called with null only to show that the call returns.
    H264streamControl(nullptr);

    // A null array is refused with -1, and greyboardPara is left as it was.
    EXPECT_EQ(setGreyboardRef(nullptr), -1);
    float refl[MONO_BANDS] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    EXPECT_EQ(setGreyboardRef(refl), 0);
    for (int i = 0; i < MONO_BANDS; ++i) EXPECT_FLOAT_EQ(greyboardPara[i].greyboardreflect, refl[i]);

    // An integral time of 1.0 is expected to give register value 41.
    EXPECT_EQ(calcIntegralTimeRegVal(1.0f), 41);
    unsigned char hex[3] = {0, 0, 0xEE};
    char text[] = "0aFF";
    // Two bytes come from four hex digits in either case. The third byte is left untouched.
    StrToHex(hex, text, 2);
    EXPECT_EQ(hex[0], 0x0A);
    EXPECT_EQ(hex[1], 0xFF);
    EXPECT_EQ(hex[2], 0xEE);
}

TEST_F(Tk820Config, GetConfigCopiesEveryField) {
    // Every byte of the source set: a byte the copy leaves as it was in both destinations is padding.
    memset(&config, 0x5A, sizeof config);
    // The two destinations differ in every byte, so any byte the copy writes ends up as 0x5A in
    // both.
    CONFIGURATION zero, ones;
    memset(&zero, 0x00, sizeof zero);
    memset(&ones, 0xFF, sizeof ones);
    ASSERT_EQ(getConfig(&zero), 0);
    ASSERT_EQ(getConfig(&ones), 0);
    const auto *z = reinterpret_cast<const unsigned char *>(&zero);
    const auto *o = reinterpret_cast<const unsigned char *>(&ones);
    size_t uncopied = 0;
    for (size_t i = 0; i < sizeof(CONFIGURATION); ++i) {
        if (z[i] != o[i]) ++uncopied;
        else EXPECT_EQ(z[i], 0x5A) << "offset " << i;
    }
    // 3 bytes after use720BandHp, 2 after vendorInfo, 1 after gpuKernelStart, 1 after cameraLPM,
    // 4 at the end.
    EXPECT_EQ(uncopied, 11u);
    // A null destination is refused with -1.
    EXPECT_EQ(getConfig(nullptr), -1);
    memset(&config, 0, sizeof config);

    load();
    CAMERA_PRODUCT_INFO info;
    ASSERT_EQ(getCameraInfo(&info), 0);
    EXPECT_EQ(memcmp(&info, &cameraProductInfo, sizeof info), 0);
    // Sized by CAMERA_CALIBRATION_RECORDS, the number of records the copy writes.
    std::vector<CAMERA_CALIBRATION_PARA> cal(CAMERA_CALIBRATION_RECORDS);
    ASSERT_EQ(getCalibrationData(cal.data()), 0);
    EXPECT_EQ(memcmp(cal.data(), cameraCalibrationLoadPara, sizeof cameraCalibrationLoadPara), 0);
    EXPECT_EQ(getCameraInfo(nullptr), -1);
    EXPECT_EQ(getCalibrationData(nullptr), -1);

    EXPECT_EQ(getAppType(), 1);
    // The setter changes the loaded record itself, as the next two checks show.
    setPicType(PARA_PIC_JPEG);
    EXPECT_EQ(getPicType(), PARA_PIC_JPEG);
    EXPECT_EQ(config.picType, PARA_PIC_JPEG);

    CURRENT_TIME t;
    getCurrentTime(&t);
    // Read from the real clock. The ranges check that the fields are filled in with calendar
    // values.
    EXPECT_GE(t.iYear, 2024);
    EXPECT_TRUE(t.chMon >= 1 && t.chMon <= 12);
    EXPECT_TRUE(t.chDay >= 1 && t.chDay <= 31);
    EXPECT_TRUE(t.chMil >= 0 && t.chMil < 1000);
    // A null argument is accepted and must simply return.
    getCurrentTime(nullptr);
}

TEST_F(Tk820Config, PictureTypeAndPlayModeAreStored) {
    // The command server collects the commands the program runs inside the root.
    CommandServer server{root_.path()};
    ASSERT_TRUE(server.start());
    zelExecInit();
    registerSettingsDbs(tk820Settings);

    EXPECT_EQ(savePicType(PARA_PIC_JPEG), 0);
    EXPECT_EQ(saveWorkMode(PARA_CAMERA_MODE_II), 0);
    // Ordering by item puts PhotoFormatType before WorkMode, and both are stored as 1.
    EXPECT_EQ(sqliteOutput(cfgDb(), "select value from config where item in ('PhotoFormatType','WorkMode') order by item;"),
              "1\n1\n");
    EXPECT_TRUE(server.waitForCommands(2));
    // Each save is expected to run one sync.
    EXPECT_EQ(server.commandTexts(), (std::vector<std::string>{"sync", "sync"}));
    load();
    EXPECT_EQ(config.picType, PARA_PIC_JPEG);
    EXPECT_EQ(config.workmode, PARA_CAMERA_MODE_II);
}

// The stills' time is the programs' wall clock: on a simulated flight the aircraft sets it, and a
// picture taken 1.5 s later says so to the millisecond, whatever the host's own clock reads.
TEST(Tk820CurrentTime, FollowsTheProgramsWallClock) {
    // With the stepped clock, time moves only through zelClockStep.
    SteppedClock stepped;
    const time_t set = 1937215745;  // 2031-05-22, far from any host's date
    // Sets the wall clock 0.25 s past set. The 1.5 s step below brings it to set + 1.75 s: second
    // set + 1, millisecond 750.
    ASSERT_EQ(zelSetWallUs(static_cast<uint64_t>(set) * 1000000u + 250000u), 0);
    zelClockStep(1500000);
    CURRENT_TIME t{};
    getCurrentTime(&t);
    const time_t expected = set + 1;
    struct tm lt;
    // Converting the expected second with localtime_r keeps the check valid in any host time zone.
    localtime_r(&expected, &lt);
    EXPECT_EQ(t.iYear, lt.tm_year + 1900);
    EXPECT_EQ(t.chMon, lt.tm_mon + 1);
    EXPECT_EQ(t.chDay, lt.tm_mday);
    EXPECT_EQ(t.chHour, lt.tm_hour);
    EXPECT_EQ(t.chMin, lt.tm_min);
    EXPECT_EQ(t.chSec, lt.tm_sec);
    EXPECT_EQ(t.chMil, 750);
    timeval now{};
    gettimeofday(&now, nullptr);
    // Puts the wall clock back to the host's time so later tests read real time.
    zelSetWallUs(static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec));
}

}  // namespace

// The hyperspectral program's configuration loader over simulated camera roots: databases laid out by
// the camera-root builder and edited with the sqlite3 tool, calibration INI files and L-value files.
#include "camera_profile/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
#include "database/sqlite_db.h"
#include "util/zel_exec.h"
#include "test_support.h"

using namespace zeltest;

namespace {

// Snapshot of the compiled-in grey-board values, taken before any test changes them.
struct GreySnapshot {
    // Filled by the constructor while initialGrey is initialized at namespace scope, before any
    // test body runs. SetUp and the L-value test copy these values back into greyboardPara, so
    // every test starts from the same L values and reflectances even after another test has
    // overwritten them.
    greyboardParaInfo values[GREYBOARD_BANDS];
    GreySnapshot() { std::copy(std::begin(greyboardPara), std::end(greyboardPara), values); }
};
// Read-only for the rest of the file; it is the reference both for resetting greyboardPara and for
// the expected values in the L-value cases.
const GreySnapshot initialGrey;

// expectDefaults requires macAddress to read back as this text, including in the cases where
// config.db or product_info.db could not be opened.
constexpr char kDefaultMac[] = "02:00:00:22:07:01";

// Four octets in network order, octet 0 first, matching the layout of the configuration's
// four-byte address fields.
struct Address {
    uint8_t o[4];
};
// A freshly built root stores this for the factory, product and user-server addresses, so a
// successful load yields it in all three fields.
constexpr Address kLoopback{{127, 0, 0, 1}};
// These three are the values left in the fields when no address can be taken from the product
// database: all three when it is missing, and factoryIP alone when its FactoryIP text is rejected
// or its row is absent.
constexpr Address kFactoryDefault{{192, 168, 8, 251}};
constexpr Address kProductDefault{{192, 168, 1, 54}};
constexpr Address kUserServerDefault{{192, 168, 1, 234}};

void expectAddress(const uint8_t (&got)[4], const Address &want, const char *what) {
    // The trace names the field, and the stream names the octet, so a failure reports, for
    // example, factoryIP octet 2 rather than just two differing numbers.
    SCOPED_TRACE(what);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], want.o[i]) << "octet " << i;
}

void expectFlightId(const CONFIGURATION &c) {
    // The flight ID is not a fixed text, so only its form is checked: 17 letters followed by a
    // zero byte at index 17.
    for (int i = 0; i < 17; ++i) EXPECT_TRUE(isalpha(c.flightId[i])) << "flightId[" << i << "] = " << int(c.flightId[i]);
    EXPECT_EQ(c.flightId[17], 0);
}

// Every field the configuration database and the compiled-in defaults fill, as the program's
// documentation lists them; the addresses are given, as they differ between a built root and none.
void expectDefaults(const CONFIGURATION &c, const Address &factory, const Address &product, const Address &user) {
    // Six band entries, where the fifth and sixth both hold 840.
    const uint16_t bands[6] = {450, 555, 660, 720, 840, 840};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.cmosBand[i], bands[i]) << "cmosBand " << i;
    EXPECT_EQ(c.use720BandHp, 0);
    EXPECT_EQ(c.appType, CameraAppModeUser);
    EXPECT_EQ(c.photoFormat, PARA_PIC_TIFF);
    EXPECT_EQ(c.workmode, PARA_CAMERA_MODE_I);
    EXPECT_EQ(c.exposureMode, ISP_AUTO_EXPOSURE);
    EXPECT_EQ(c.powerMode, POWER_MODE_NORMAL);
    EXPECT_EQ(c.manuExposure, 0);
    EXPECT_EQ(c.webLanguage, 0);
    expectAddress(c.factoryIP, factory, "factoryIP");
    expectAddress(c.productIP, product, "productIP");
    expectAddress(c.extendNetIP, Address{{0, 0, 0, 0}}, "extendNetIP");
    expectAddress(c.userServerIP, user, "userServerIP");
    // Compared as a C string, so the field must hold a zero byte after the 17 characters of the
    // MAC text.
    EXPECT_STREQ(reinterpret_cast<const char *>(c.macAddress), kDefaultMac);
    EXPECT_EQ(c.vendorInfo, 0);
    EXPECT_EQ(c.apiCmdPort, 23001u);
    EXPECT_EQ(c.apiMediaPort, 23002u);
    EXPECT_EQ(c.h264SendPort, 23008u);
    // The initializer list holds copies of the seven one-byte flags, so all of them are checked
    // against 0 in one loop.
    for (uint8_t f : {c.linkPicTrans, c.h264out, c.mp4out, c.h264Rgbout, c.mp4Rgbout, c.gpuReady, c.gpuKernelStart})
        EXPECT_EQ(f, 0);
    EXPECT_EQ(c.gpuType, 3);
    EXPECT_EQ(c.HDMIen, 0);
    EXPECT_EQ(c.OSDen, 0);
    EXPECT_EQ(c.apiPortType, AdvanceApiPort_TCP);
    EXPECT_EQ(c.useRtkFlag, 0);
    EXPECT_EQ(c.syncSignalType, 2);
    EXPECT_EQ(c.usePsdk, 0);
    EXPECT_EQ(c.currentTestMode, 0);
    EXPECT_EQ(c.polDirection, 0);
    EXPECT_EQ(c.videoBitrateVal, 2);
    EXPECT_EQ(c.videoResolution, 3);
    EXPECT_EQ(c.videoEncodeType, 0);
    EXPECT_EQ(c.videoRcMode, 0);
    EXPECT_EQ(c.videoFrameRate, 0);
    expectFlightId(c);
    EXPECT_EQ(c.swirMaxExpTime, 5);
    EXPECT_EQ(c.storageSizeType, 0);
    EXPECT_EQ(c.spatialSpectral, 0);
    EXPECT_EQ(c.frameRate, 0);
}

// The three texts of a band entry are compared as C strings, so each must be terminated within its
// field.
void expectBand(const bandMsg &m, const char *band, const char *fwhm, const char *name) {
    EXPECT_STREQ(m.band, band);
    EXPECT_STREQ(m.fwhm, fwhm);
    EXPECT_STREQ(m.colName, name);
}

// Returns true when all n bytes from p are zero, and also when n is 0, because all_of is true on
// an empty range. The tests use it to show that a record or field the loader must not touch still
// holds the zeros SetUp or the test put there.
bool isZero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// Each test gets a new fixture and so a new ScopedRoot. SetUp builds a camera root in it and
// zeroes the global structures that the loader fills, so no values carry over from an earlier
// test.
class CameraConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The current program settings are saved so that TearDown can restore them after the
        // switch to vex2207Settings.
        previous_ = &zelSettings();
        zelUseSettings(&vex2207Settings);
        ToolResult built = buildCameraRoot(root_.path(), "VEX2207");
        // A fatal failure in SetUp makes gtest skip the test body, and the builder's output is
        // printed with the failure.
        ASSERT_EQ(built.status, 0) << built.out;
        // Zeroing these globals makes any field the loader leaves alone read as 0. Several cases
        // depend on this, such as the calibration records past the sections that are read.
        memset(&config, 0, sizeof config);
        memset(&cameraProductInfo, 0, sizeof cameraProductInfo);
        memset(cameraCalibrationLoadPara, 0, sizeof cameraCalibrationLoadPara);
        // greyboardPara is also reset, because setGreyboardRef and readGreyBoradLValue change it,
        // and a later test would otherwise see those values.
        std::copy(std::begin(initialGrey.values), std::end(initialGrey.values), greyboardPara);
    }
    void TearDown() override { zelUseSettings(previous_); }

    // The SQL runs through the sqlite3 tool. A failed ASSERT here returns from edit only, not from
    // the calling test, which records the failure and goes on.
    void edit(const std::string &db, const std::string &sql) {
        ToolResult r = sqlite(db, sql);
        ASSERT_EQ(r.status, 0) << sql << ": " << r.out;
    }
    std::string cfgDb() const { return configDb(root_.path()); }
    std::string infoDbPath() const { return infoDb(root_.path()); }
    // The configuration databases, the calibration INI and the L-value file all live in this
    // directory of the simulated root.
    std::string configFile(const char *name) const { return root_.path() + "/opt/zel/config/" + name; }

    // Runs loadConfig with standard output captured; the text printed.
    std::string load() {
        std::string out;
        {
            // The capture sits in its own block so that its destructor restores standard output
            // before the text is returned. loadConfig is expected to return 0 even when a database
            // cannot be opened, because the error-case tests call this helper too.
            CaptureStdout capture;
            EXPECT_EQ(loadConfig(2), 0);
            out = capture.text();
        }
        return out;
    }

    ScopedRoot root_;
    const ZelProgramSettings *previous_ = nullptr;
};

TEST_F(CameraConfig, FreshRootLoadsTheDefaultsWithLoopbackAddresses) {
    std::string out = load();
    expectDefaults(config, kLoopback, kLoopback, kLoopback);

    const char *bands[6][3] = {{"450", "30", "BLUE"}, {"555", "27", "GREEN"}, {"660", "22", "RED"},
                               {"720", "10", "REDEDGE"}, {"840", "30", "NIR"}, {"840", "30", "NIR"}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        expectBand(config.cmosBandMsg[i], bands[i][0], bands[i][1], bands[i][2]);
    }
    expectBand(config.mixCmosBandMsg[0], "100", "10", "MIXRED");
    expectBand(config.mixCmosBandMsg[1], "110", "20", "MIXREG");
    expectBand(config.mixCmosBandMsg[2], "11000", "3000", "LWIR");
    expectBand(config.mixCmosBandMsg[3], "1300", "400", "SWIR");
    // Two bandMsg entries past the four mixed bands must stay zero, so the loader writes four mix
    // entries here and nothing after them.
    EXPECT_TRUE(isZero(&config.mixCmosBandMsg[4], 2 * sizeof(bandMsg)));
    // The loader prints one such line for each band entry. The 720 nm line is checked because the
    // band-table test changes exactly this entry.
    EXPECT_NE(out.find("band = 720, fwhm = 10, name = REDEDGE\n"), std::string::npos) << out;

    EXPECT_STREQ(cameraProductInfo.productID, "VEXSIM0001");
    EXPECT_STREQ(cameraProductInfo.productSoftwareVer, "V1.0.0");
    EXPECT_STREQ(cameraProductInfo.productHardwareVer, "V1.0");

    // The two calibration sections the program reads, and nothing past them.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const CAMERA_CALIBRATION_PARA &c = cameraCalibrationLoadPara[k];
        EXPECT_EQ(std::string(c.chRadiometricCalibration[0]), std::to_string(k + 1) + ".010000");
        EXPECT_EQ(std::string(c.chRadiometricCalibration_new[3]), std::to_string(k + 1) + ".045000");
        EXPECT_STREQ(c.chVignettingPolynomial_new[0], "0.010");
        EXPECT_STREQ(c.chPrincipalPoint[1], "1040.000");
        EXPECT_EQ(c.iDarkRowValue[3], 64u);
        EXPECT_EQ(c.iBlackLevel, 64u);
        EXPECT_EQ(c.iTimeStamp, 0u);
        EXPECT_FLOAT_EQ(c.refGain, 1.0f);
    }
    // Records 2 through 5 must still hold the zeros from SetUp.
    EXPECT_TRUE(isZero(&cameraCalibrationLoadPara[2], 4 * sizeof(CAMERA_CALIBRATION_PARA)));

    // The builder's L values are the compiled-in ones.
    const float avg[GREYBOARD_BANDS] = {0.0026222f, 0.0026222f, 0.0066222f, 0.0066222f, 0.0066222f,
                                        0.0066222f, 0.0066222f, 0.0066222f, 0.0066222f, 0.0066222f};
    for (int i = 0; i < GREYBOARD_BANDS; ++i) {
        EXPECT_FLOAT_EQ(greyboardPara[i].avgLValue, avg[i]) << i;
        EXPECT_FLOAT_EQ(greyboardPara[i].greyboardreflect, i == 6 ? 0.46f : 0.61f) << i;
    }
}

TEST_F(CameraConfig, UnopenableDatabasesKeepTheDefaults) {
    struct Case {
        const char *name;
        const char *remove;  // database file that is removed, or replaced by a directory
        bool directory;
        std::function<void()> check;
    };
    // The other database is still read: its one edited row shows it.
    const Case cases[] = {
        {"config.db missing", "config.db", false,
         [] {
             // The port value 9 was edited into product_info.db, so this shows that the product
             // database is still read when config.db is missing. The port is then reset so that
             // every other field can be compared with the defaults.
             EXPECT_EQ(config.apiCmdPort, 9u);
             CONFIGURATION c = config;
             c.apiCmdPort = 23001;
             expectDefaults(c, kLoopback, kLoopback, kLoopback);
         }},
        {"config.db a directory", "config.db", true,
         [] {
             // The port is overwritten before the comparison, so this case does not depend on what
             // apiCmdPort was read as.
             CONFIGURATION c = config;
             c.apiCmdPort = 23001;
             expectDefaults(c, kLoopback, kLoopback, kLoopback);
         }},
        {"product_info.db missing", "product_info.db", false,
         [] {
             // HDMIen 1 comes from the edit to config.db and proves it was read. The three
             // addresses fall back to the compiled defaults, and the productID marker set before
             // loading survives, because no product row could be read.
             EXPECT_EQ(config.HDMIen, 1);
             CONFIGURATION c = config;
             c.HDMIen = 0;
             expectDefaults(c, kFactoryDefault, kProductDefault, kUserServerDefault);
             EXPECT_STREQ(cameraProductInfo.productID, "OLD");
             // The band texts come from the product database only.
             EXPECT_TRUE(isZero(config.cmosBandMsg, sizeof config.cmosBandMsg));
         }},
    };
    // The root is rebuilt for each case because the previous case removed a database file.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The builder puts back the database that the previous case removed.
        ASSERT_EQ(buildCameraRoot(root_.path(), "VEX2207").status, 0);
        // The same two edits are made in every case, one in each database, so whichever database
        // stays readable shows its marker value.
        edit(cfgDb(), "update video set value='1' where item='HDMI';");
        edit(infoDbPath(), "update info set value='9' where item='ApiCmdPort';");
        std::string path = configFile(c.remove);
        std::filesystem::remove(path);
        if (c.directory) std::filesystem::create_directory(path);
        // The marker includes its terminator, which lets the product_info.db case prove that the
        // loader did not write productID.
        memcpy(cameraProductInfo.productID, "OLD", 4);

        std::string out = load();
        c.check();
        EXPECT_NE(out.find("can't open database:"), std::string::npos) << out;
        EXPECT_EQ(std::filesystem::exists(path), c.directory) << "the loader must not create the database";
        // A directory left at the database path would stay in place for the next case's rebuild,
        // so it is removed here.
        std::filesystem::remove_all(path);
    }
}

TEST_F(CameraConfig, DatabaseRowsAndMissingRows) {
    struct Case {
        const char *name;
        const char *configSql;
        const char *infoSql;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"missing rows read as 0, not the default",
         "delete from config where item in ('SyncSignalType','ApiPortType','SwirMaxExpTime');"
         "delete from video where item='Resolution';",
         "delete from info where item in ('ApiCmdPort','Mac','Use720BandHP');",
         [] {
             // A deleted row reads as 0 rather than as its default: syncSignalType becomes 0
             // instead of 2, and apiPortType becomes 0, which is AdvanceApiPort_USART.
             EXPECT_EQ(config.syncSignalType, 0);
             EXPECT_EQ(config.apiPortType, AdvanceApiPort_USART);
             EXPECT_EQ(config.swirMaxExpTime, 0);
             EXPECT_EQ(config.videoResolution, 0);
             EXPECT_EQ(config.apiCmdPort, 0u);
             // apiMediaPort keeps 23002 because its row was not deleted, so only the deleted rows
             // read as zero.
             EXPECT_EQ(config.apiMediaPort, 23002u);
             // With its row gone, the MAC field is left all zero rather than holding kDefaultMac.
             EXPECT_TRUE(isZero(config.macAddress, sizeof config.macAddress));
         }},
        {"empty trigger table: binning 0, frame rate 0, 1 GiB blocks", "delete from trigger;", "",
         [] {
             EXPECT_EQ(config.spatialSpectral, 0);
             EXPECT_EQ(config.frameRate, 0);
             EXPECT_EQ(config.storageSizeType, 0);
         }},
        {"stored values",
         "update trigger set value='7' where item='SpatialSpectral';"
         "update trigger set value='120' where item='FrameRate';"
         "update trigger set value='2' where item='StorageSizeType';"
         "update config set value='1' where item in ('PhotoFormatType','WorkMode');"
         "update video set value='20' where item='VideoBitrate';"
         "update video set value='1' where item='HDMI';",
         "update info set value='1' where item in ('Language','VendorInfo');"
         "update info set value='90' where item='PolDirection';"
         "update info set value='40001' where item='H264SendPort';",
         [] {
             // The config rows PhotoFormatType and WorkMode were both set to 1. PhotoFormatType 1
             // reads as PARA_PIC_JPEG, and the WorkMode value appears in usePsdk.
             EXPECT_EQ(config.spatialSpectral, 7);
             EXPECT_EQ(config.frameRate, 120);
             EXPECT_EQ(config.storageSizeType, 2);
             EXPECT_EQ(config.photoFormat, PARA_PIC_JPEG);
             EXPECT_EQ(config.usePsdk, 1);
             EXPECT_EQ(config.videoBitrateVal, 20);
             EXPECT_EQ(config.HDMIen, 1);
             EXPECT_EQ(config.webLanguage, 1);
             EXPECT_EQ(config.vendorInfo, 1);
             EXPECT_EQ(config.polDirection, 90);
             EXPECT_EQ(config.h264SendPort, 40001u);
         }},
        {"enumerations take the low 8 bits", "update config set value='257' where item='AppType';", "",
         [] {
             // 257 is 0x101, and its low byte 1 is CameraAppModeFactory, so both the field and
             // getAppType read 1.
             EXPECT_EQ(config.appType, CameraAppModeFactory);
             EXPECT_EQ(getAppType(), 1);
         }},
        {"a serial of 12 characters fills productID",
         "", "update info set value='ABCDEFGHIJKL' where item='SN';",
         [] {
             // Exactly 12 characters are compared because productID holds no terminator here.
             // productName staying zero shows that the text did not spill past productID.
             EXPECT_EQ(std::string(cameraProductInfo.productID, 12), "ABCDEFGHIJKL");
             EXPECT_TRUE(isZero(cameraProductInfo.productName, sizeof cameraProductInfo.productName));
         }},
        {"longer texts are cut to their fields",
         "",
         "update info set value='ABCDEFGHIJKLMNOPQRST' where item='SN';"
         "update info set value='V10.20.30.40' where item='SoftwareVersion';"
         "update info set value='00:11:22:33:44:55:66:77:88' where item='Mac';",
         [] {
             EXPECT_EQ(std::string(cameraProductInfo.productID, 12), "ABCDEFGHIJKL");
             EXPECT_TRUE(isZero(cameraProductInfo.productName, sizeof cameraProductInfo.productName));
             EXPECT_EQ(std::string(cameraProductInfo.productSoftwareVer, 8), "V10.20.3");
             EXPECT_STREQ(cameraProductInfo.productHardwareVer, "V1.0");
             // Of the 26-character MAC text, 19 characters and a terminator remain.
             EXPECT_STREQ(reinterpret_cast<const char *>(config.macAddress), "00:11:22:33:44:55:6");
         }},
        {"missing product rows leave the fields as they were",
         "", "delete from info where item in ('SN','SoftwareVersion');",
         [] {
             // OLD and V0 are the markers the loop plants before each load, and they survive
             // because their rows were deleted. The hardware version still comes from its row.
             EXPECT_STREQ(cameraProductInfo.productID, "OLD");
             EXPECT_STREQ(cameraProductInfo.productSoftwareVer, "V0");
             EXPECT_STREQ(cameraProductInfo.productHardwareVer, "V1.0");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(buildCameraRoot(root_.path(), "VEX2207").status, 0);
        // Each database is edited only when the case gives SQL for it.
        if (*c.configSql) edit(cfgDb(), c.configSql);
        if (*c.infoSql) edit(infoDbPath(), c.infoSql);
        // The product info is cleared and then marked, so a field the loader skips shows its
        // marker and the rest show zeros.
        memset(&cameraProductInfo, 0, sizeof cameraProductInfo);
        memcpy(cameraProductInfo.productID, "OLD", 4);
        memcpy(cameraProductInfo.productSoftwareVer, "V0", 3);
        load();
        c.check();
    }
}

TEST_F(CameraConfig, AddressTexts) {
    struct Case {
        const char *text;  // nullptr: the row is deleted
        Address want;
        bool loaded;
    };
    // Each rejected text differs from a plain dotted quad in one respect: too few parts, a letter,
    // a fifth part, an octet over 255, a four-digit octet with value 4, an empty part, a leading
    // space, an empty text, or no row at all. Each of these leaves factoryIP at kFactoryDefault.
    const Case cases[] = {
        {"10.0.0.7", {{10, 0, 0, 7}}, true},
        {"192.168.100.254", {{192, 168, 100, 254}}, true},
        {"10.0.7", kFactoryDefault, false},
        {"10.0.0.x", kFactoryDefault, false},
        {"10.0.0.7.9", kFactoryDefault, false},
        {"1.2.3.300", kFactoryDefault, false},
        {"1.2.3.0004", kFactoryDefault, false},
        {"10..0.7", kFactoryDefault, false},
        {" 10.0.0.7", kFactoryDefault, false},
        {"", kFactoryDefault, false},
        {nullptr, kFactoryDefault, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no row)");
        ASSERT_EQ(buildCameraRoot(root_.path(), "VEX2207").status, 0);
        if (c.text)
            edit(infoDbPath(), std::string("update info set value='") + c.text + "' where item='FactoryIP';");
        else
            edit(infoDbPath(), "delete from info where item='FactoryIP';");
        std::string out = load();
        expectAddress(config.factoryIP, c.want, "factoryIP");
        // productIP keeps the loopback address from the built root, so a bad FactoryIP does not
        // disturb the address read after it.
        expectAddress(config.productIP, kLoopback, "productIP");
        if (c.loaded) {
            // The longest possible line is "load parameter FactoryIP 255 255 255 255\n", which is
            // 41 characters, so 64 bytes are enough.
            char line[64];
            snprintf(line, sizeof line, "load parameter FactoryIP %d %d %d %d\n", c.want.o[0], c.want.o[1],
                     c.want.o[2], c.want.o[3]);
            EXPECT_NE(out.find(line), std::string::npos) << out;
        } else {
            // A rejected text and a missing row print the same error line.
            EXPECT_NE(out.find("load parameter error: FactoryIP\n"), std::string::npos) << out;
        }
    }

    // The three addresses each go to their own field, with their own log names.
    ASSERT_EQ(buildCameraRoot(root_.path(), "VEX2207").status, 0);
    // ExtendNetIP is set as well, but the test expects extendNetIP to stay 0.
    edit(infoDbPath(), "update info set value='10.1.1.1' where item='ProductIP';"
                       "update info set value='10.2.2.2' where item='UserServerIP';"
                       "update info set value='10.3.3.3' where item='ExtendNetIP';");
    std::string out = load();
    expectAddress(config.productIP, Address{{10, 1, 1, 1}}, "productIP");
    expectAddress(config.userServerIP, Address{{10, 2, 2, 2}}, "userServerIP");
    expectAddress(config.extendNetIP, Address{{0, 0, 0, 0}}, "extendNetIP");
    EXPECT_NE(out.find("load parameter ProductIP 10 1 1 1\n"), std::string::npos) << out;
    // The log line for the user-server address is spelled userServerIP with a lowercase u, unlike
    // the row name.
    EXPECT_NE(out.find("load parameter userServerIP 10 2 2 2\n"), std::string::npos) << out;
}

TEST_F(CameraConfig, BandsMapToTheBandTable) {
    struct Case {
        const char *band;  // Cmos4Band
        const char *hp;    // Use720BandHP
        uint16_t cmosBand;
        const char *wantBand, *wantFwhm, *wantName;
    };
    // Row 0 of the band table is BLUE-410, which is not the 450 nm BLUE that band 0 gets. It is
    // the fallback for any band the map does not know: 500, anything from 1000 up, and texts that
    // do not fit the field, such as 70000, -5 or an empty text, which store cmosBand 0. Only HP
    // value 1 selects the 720 nm HP entry. Value 2 reads like 0, and 999 maps to that same HP
    // entry.
    const Case cases[] = {
        {"720", "1", 720, "720", "15", "REDEDGE-720 HP"},
        {"720", "0", 720, "720", "10", "REDEDGE"},
        {"720", "2", 720, "720", "10", "REDEDGE"},
        {"750", "1", 750, "750", "10", "REDEDGE-750"},  // HP concerns 720 nm only
        {"500", "0", 500, "410", "35", "BLUE-410"},     // no band of its own: row 0
        {"761", "0", 761, "761", "1.5", "REDEDGE-761"},
        {"999", "0", 999, "720", "15", "REDEDGE-720 HP"},  // the map's last entry
        {"1000", "0", 1000, "410", "35", "BLUE-410"},      // past the map
        {"65535", "0", 65535, "410", "35", "BLUE-410"},
        {"70000", "0", 0, "410", "35", "BLUE-410"},  // beyond the field: unknown
        {"-5", "0", 0, "410", "35", "BLUE-410"},
        {"", "0", 0, "410", "35", "BLUE-410"},
    };
    for (const Case &c : cases) {
        // Each case rebuilds the root and sets both rows, so the Use720BandHP value from one case
        // never carries into the next.
        SCOPED_TRACE(std::string(c.band) + " hp " + c.hp);
        ASSERT_EQ(buildCameraRoot(root_.path(), "VEX2207").status, 0);
        edit(infoDbPath(), std::string("update info set value='") + c.band + "' where item='Cmos4Band';" +
                               "update info set value='" + c.hp + "' where item='Use720BandHP';");
        std::string out = load();
        EXPECT_EQ(config.cmosBand[3], c.cmosBand);
        expectBand(config.cmosBandMsg[3], c.wantBand, c.wantFwhm, c.wantName);
        std::string line = std::string("band = ") + c.wantBand + ", fwhm = " + c.wantFwhm + ", name = " + c.wantName;
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // Band 0 is checked after every case to show that the lookup changes entry 3 alone.
        expectBand(config.cmosBandMsg[0], "450", "30", "BLUE");
    }
}

TEST_F(CameraConfig, CalibrationTextsAreCutToTheirLimits) {
    const std::string s127(127, 'a'), s29(29, 'b');
    // This file replaces the built INI as a whole, so record 0 holds only what is written here
    // plus the loader's defaults. The numbered keys start at 1 for RadiometricCalibration and
    // DarkRowValue, but at 0 for VignettingPolynomial.
    std::string ini = "[CalibrationCoefficient1]\n"
                      "RadiometricCalibration1=" + s127 + "xyz\n"
                      "RadiometricCalibration2=" + s29 + "xyz\n"
                      "RadiometricCalibration4=" + s29 + "\n"
                      "RadiometricCalibration1_new=" + s127 + "q\n"
                      "RadiometricCalibration2_new=" + s29 + "qq\n"
                      "VignettingCenter1=0123456789abcdefghij\n"
                      "VignettingPolynomial0_new=" + std::string(40, 'p') + "\n"
                      "STDIrradianceExposureTime=2.5\n"
                      "DarkRowValue2=7\n"
                      "\n"
                      "[CalibrationCoefficient2]\n"
                      "BlackLevel=256\n"
                      "RelativeOpticalCenterY=1.250\n"
                      "\n"
                      "[CalibrationCoefficient3]\n"
                      "BlackLevel=512\n";
    writeFile(configFile("calibrationData.ini"), ini);
    load();

    const CAMERA_CALIBRATION_PARA &c0 = cameraCalibrationLoadPara[0];
    // The RadiometricCalibration fields keep 127 characters for key 1 and 29 for key 2. Key 4 has
    // exactly 29 characters and is kept whole.
    EXPECT_EQ(std::string(c0.chRadiometricCalibration[0]), s127);
    EXPECT_EQ(std::string(c0.chRadiometricCalibration[1]), s29);
    EXPECT_EQ(std::string(c0.chRadiometricCalibration[2]), "");  // missing text stays empty
    EXPECT_EQ(std::string(c0.chRadiometricCalibration[3]), s29);
    EXPECT_EQ(std::string(c0.chRadiometricCalibration_new[0]), s127);
    EXPECT_EQ(std::string(c0.chRadiometricCalibration_new[1]), s29);
    EXPECT_EQ(std::string(c0.chRadiometricCalibration_new[2]), "");
    // The 20-character vignetting center keeps 15 characters, and the 40-character polynomial
    // keeps 31.
    EXPECT_STREQ(c0.chVignettingCenter[0], "0123456789abcde");
    EXPECT_EQ(std::string(c0.chVignettingPolynomial_new[0]), std::string(31, 'p'));
    // Absent keys differ: PerspectiveFocalLength stays empty, RelativeOpticalCenterX gets "0.000",
    // refGain gets 0, and DarkRowValue, BootTimeStamp and BlackLevel get 1.
    EXPECT_STREQ(c0.chPerspectiveFocalLength, "");
    EXPECT_STREQ(c0.chRelativeOpticalCenterX, "0.000");
    EXPECT_FLOAT_EQ(c0.refTime, 2.5f);
    EXPECT_FLOAT_EQ(c0.refGain, 0.0f);
    const uint32_t dark[4] = {1, 7, 1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c0.iDarkRowValue[i], dark[i]) << i;
    EXPECT_EQ(c0.iBootTimeStamp, 1u);
    EXPECT_EQ(c0.iBlackLevel, 1u);

    const CAMERA_CALIBRATION_PARA &c1 = cameraCalibrationLoadPara[1];
    // The value 256 is stored whole, not cut to a byte. Section 3 is written but ignored, because
    // record 2 stays zero.
    EXPECT_EQ(c1.iBlackLevel, 256u);
    EXPECT_STREQ(c1.chRelativeOpticalCenterY, "1.250");
    EXPECT_STREQ(c1.chRelativeOpticalCenterZ, "0.000");
    EXPECT_TRUE(isZero(&cameraCalibrationLoadPara[2], sizeof(CAMERA_CALIBRATION_PARA)));
}

TEST_F(CameraConfig, CalibrationFileErrors) {
    std::filesystem::remove(configFile("calibrationData.ini"));
    // A missing file returns -1.
    EXPECT_EQ(readCameraCalibrationThread(), -1);
    // The first two lines are valid, yet the long comment line makes the file large enough that
    // the reader returns -2.
    writeFile(configFile("calibrationData.ini"), "[CalibrationCoefficient1]\nBlackLevel=3\n;" + std::string(9200, 'x'));
    EXPECT_EQ(readCameraCalibrationThread(), -2);
    // Either way the loader goes on with the records as they were.
    load();
    // load is called with the oversized file still in place, and loadConfig still returns 0 while
    // every calibration record keeps SetUp's zeros.
    EXPECT_TRUE(isZero(cameraCalibrationLoadPara, sizeof cameraCalibrationLoadPara));
    expectDefaults(config, kLoopback, kLoopback, kLoopback);
}

TEST_F(CameraConfig, GreyBoardLValues) {
    // The doubles are packed in native byte order, eight bytes each, which is how the reader takes
    // the file apart.
    auto doubles = [](std::initializer_list<double> v) {
        std::string bytes(v.size() * sizeof(double), '\0');
        size_t i = 0;
        for (double d : v) memcpy(&bytes[sizeof(double) * i++], &d, sizeof d);
        return bytes;
    };
    struct Case {
        const char *name;
        bool present;
        std::string bytes;
        int result;
        std::vector<float> want;  // avgLValue of the ten bands
    };
    std::vector<float> defaults;
    for (const greyboardParaInfo &g : initialGrey.values) defaults.push_back(g.avgLValue);
    std::vector<float> ten, three = defaults;
    for (int i = 0; i < 10; ++i) ten.push_back(0.5f + static_cast<float>(i));
    // Only the first three L values change, to 0.25, 0.5 and 0.75. The trailing stray byte is too
    // short to make a fourth double and is ignored.
    for (int i = 0; i < 3; ++i) three[i] = 0.25f * static_cast<float>(i + 1);
    const Case cases[] = {
        {"missing", false, "", -1, defaults},
        {"ten values", true, doubles({0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5}), 0, ten},
        {"three values and a stray byte", true, doubles({0.25, 0.5, 0.75}) + "x", 0, three},
        {"empty", true, "", 0, defaults},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restores the compiled values and removes the file, so the missing and empty
        // cases really start from the defaults.
        std::copy(std::begin(initialGrey.values), std::end(initialGrey.values), greyboardPara);
        std::filesystem::remove(configFile("averageLValue.dat"));
        if (c.present) writeFile(configFile("averageLValue.dat"), c.bytes);
        std::string out;
        {
            CaptureStdout capture;
            EXPECT_EQ(readGreyBoradLValue(), c.result);
            out = capture.text();
        }
        for (int i = 0; i < GREYBOARD_BANDS; ++i) {
            // Doubles from the file are compared as floats. greyboardreflect must never change,
            // because the reader writes only avgLValue.
            EXPECT_FLOAT_EQ(greyboardPara[i].avgLValue, c.want[static_cast<size_t>(i)]) << i;
            EXPECT_FLOAT_EQ(greyboardPara[i].greyboardreflect, initialGrey.values[i].greyboardreflect) << i;
        }
        // The failure line is printed only for the missing file. An empty file returns 0 without
        // it.
        if (c.result < 0) {
            EXPECT_NE(out.find("read averageLValue from file failed"), std::string::npos) << out;
        }
    }
}

TEST_F(CameraConfig, TriggerModeParameters) {
    struct Case {
        const char *name;
        const char *sql;  // on config.db; nullptr: the database is removed
        int mode;
        std::function<void(const MODE_DATA &)> check;
    };
    const Case cases[] = {
        {"timer",
         "update trigger set value='1' where item='PhotoMode';"
         "update trigger set value='2.500000' where item='TimeInterval';"
         "update trigger set value='30.000000' where item='MinValidAltitude';",
         1,
         [](const MODE_DATA &d) {
             EXPECT_FLOAT_EQ(d.time_mode.fTime, 2.5f);
             EXPECT_FLOAT_EQ(d.time_mode.fLowLtdHeight, 30.0f);
         }},
        {"external",
         "update trigger set value='2' where item='PhotoMode';"
         "update trigger set value='1' where item='SignalTrigType';"
         "update trigger set value='1.750000' where item='PwmThreshold';",
         2,
         [](const MODE_DATA &d) {
             EXPECT_EQ(d.out_mode.cSignalTrigType, 1);
             EXPECT_FLOAT_EQ(d.out_mode.fPwmThreshold, 1.75f);
         }},
        {"overlap: the rate is stored in percent",
         "update trigger set value='3' where item='PhotoMode';"
         "update trigger set value='80.000000' where item='Overlap';"
         "update trigger set value='120.000000' where item='FlyAltitude';",
         3,
         [](const MODE_DATA &d) {
             // Overlap is stored as 80 and read as a fraction, 80 / 100 = 0.8.
             EXPECT_FLOAT_EQ(d.ovlp_mode.fOverlapRate, 0.8f);
             EXPECT_FLOAT_EQ(d.ovlp_mode.fAltitude, 120.0f);
         }},
        {"overlap without its rows",
         "update trigger set value='3' where item='PhotoMode'; delete from trigger where item in ('Overlap','FlyAltitude');",
         3,
         [](const MODE_DATA &d) {
             // Missing rows read as 0 here as well, not as a default.
             EXPECT_FLOAT_EQ(d.ovlp_mode.fOverlapRate, 0.0f);
             EXPECT_FLOAT_EQ(d.ovlp_mode.fAltitude, 0.0f);
         }},
        {"off leaves the buffer alone", "", 0,
         [](const MODE_DATA &d) { EXPECT_FLOAT_EQ(d.time_mode.fTime, -7.0f); }},
        {"PhotoMode missing", "delete from trigger where item='PhotoMode';", -1,
         [](const MODE_DATA &d) { EXPECT_FLOAT_EQ(d.time_mode.fTime, -7.0f); }},
        {"database missing", nullptr, -1, [](const MODE_DATA &d) { EXPECT_FLOAT_EQ(d.time_mode.fTime, -7.0f); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(buildCameraRoot(root_.path(), "VEX2207").status, 0);
        if (c.sql == nullptr)
            std::filesystem::remove(cfgDb());
        else if (*c.sql)
            edit(cfgDb(), c.sql);
        // Only time_mode gets the -7 marker. Each check reads the part that its mode fills, and
        // modes 0 and -1 must leave the marker in place.
        MODE_DATA data;
        data.time_mode = {-7.0f, -7.0f};
        std::string out;
        {
            CaptureStdout capture;
            EXPECT_EQ(getModeSwitchData(&data), c.mode);
            out = capture.text();
        }
        c.check(data);
        // The PhotoMode error line is expected only when the database exists. With no database
        // there is no row to report.
        if (c.sql != nullptr && c.mode < 0) {
            EXPECT_NE(out.find("load parameter error: PhotoMode\n"), std::string::npos) << out;
        }
    }
    // A null buffer returns -1.
    EXPECT_EQ(getModeSwitchData(nullptr), -1);
}

TEST_F(CameraConfig, GettersAndSetters) {
    load();
    // These fields are changed directly after load, which shows that the getters below read the
    // live configuration rather than the database.
    config.workmode = PARA_CAMERA_MODE_II;
    config.polDirection = 270;

    CONFIGURATION copy;
    ASSERT_EQ(getConfig(&copy), 0);
    EXPECT_EQ(copy.polDirection, 270);
    EXPECT_EQ(copy.workmode, PARA_CAMERA_MODE_II);
    EXPECT_EQ(memcmp(copy.cmosBandMsg, config.cmosBandMsg, sizeof copy.cmosBandMsg), 0);
    EXPECT_EQ(memcmp(copy.flightId, config.flightId, sizeof copy.flightId), 0);
    CAMERA_PRODUCT_INFO info;
    ASSERT_EQ(getCameraInfo(&info), 0);
    EXPECT_EQ(memcmp(&info, &cameraProductInfo, sizeof info), 0);
    // Comparing the full size of cameraProductInfo and of the calibration array shows that every
    // byte, including every record, is copied.
    std::vector<CAMERA_CALIBRATION_PARA> cal(CAMERA_CALIBRATION_RECORDS);
    ASSERT_EQ(getCalibrationData(cal.data()), 0);
    EXPECT_EQ(memcmp(cal.data(), cameraCalibrationLoadPara, sizeof cameraCalibrationLoadPara), 0);
    EXPECT_EQ(getConfig(nullptr), -1);
    EXPECT_EQ(getCameraInfo(nullptr), -1);
    EXPECT_EQ(getCalibrationData(nullptr), -1);

    EXPECT_EQ(protocolgetCameraPlayMode(), PARA_CAMERA_MODE_II);
    EXPECT_EQ(getPolDirection(), 270);
    // 0x1FE has 0xFE as its low byte, which is what getAppType returns.
    config.appType = static_cast<CameraAppServerMode>(0x1FE);
    EXPECT_EQ(getAppType(), 0xFE);
    setUsePsdkMode(1);
    EXPECT_EQ(config.usePsdk, 1);

    float refl[GREYBOARD_BANDS];
    for (int i = 0; i < GREYBOARD_BANDS; ++i) refl[i] = 0.1f * static_cast<float>(i);
    std::string out;
    {
        CaptureStdout capture;
        // The ten reflectances are copied and each one is printed with %f. Band 9 is 0.1 × 9 =
        // 0.9, printed as 0.900000.
        EXPECT_EQ(setGreyboardRef(refl), 0);
        // A null array returns -1 and leaves the values from the previous call in place.
        EXPECT_EQ(setGreyboardRef(nullptr), -1);
        out = capture.text();
    }
    for (int i = 0; i < GREYBOARD_BANDS; ++i) EXPECT_FLOAT_EQ(greyboardPara[i].greyboardreflect, refl[i]);
    EXPECT_NE(out.find("band[9] greyboardreflect 0.900000\n"), std::string::npos) << out;

    CURRENT_TIME t;
    // The values come from the current clock, so only their ranges are checked. Milliseconds must
    // be below 1000.
    getCurrentTime(&t);
    EXPECT_GE(t.iYear, 2024);
    EXPECT_TRUE(t.chMon >= 1 && t.chMon <= 12);
    EXPECT_TRUE(t.chDay >= 1 && t.chDay <= 31);
    EXPECT_LT(t.chMSec, 1000);
    // A null pointer is passed, and the test can only go on if the call returns.
    getCurrentTime(nullptr);
}

TEST_F(CameraConfig, PhotoFormatIsStoredAndSynced) {
    // The command server records the commands that the program runs. The exec layer and the
    // database locks must be set up before setPhotoFormatPara can write the row and run its sync.
    CommandServer server{root_.path()};
    ASSERT_TRUE(server.start());
    zelExecInit();
    sqlite3lockInit("/opt/zel/config/config.db", "/opt/zel/config/product_info.db");

    EXPECT_EQ(setPhotoFormatPara(PARA_PIC_JPEG), 0);
    EXPECT_EQ(config.photoFormat, PARA_PIC_JPEG);
    EXPECT_EQ(getPhotoFormatPara(), PARA_PIC_JPEG);
    // The database value is read back through the sqlite3 tool, so this proves the format was
    // written to config.db and not only to the config structure.
    EXPECT_EQ(sqlite(cfgDb(), "select value from config where item='PhotoFormatType';").out, "1\n");
    // The sync's wait may end before the stand-in has finished it and written its entry.
    EXPECT_TRUE(server.waitForCommands(1));
    EXPECT_EQ(server.commandTexts(), std::vector<std::string>{"sync"});
    // Reloading reads the stored row, so the JPEG value must survive a full load.
    load();
    EXPECT_EQ(config.photoFormat, PARA_PIC_JPEG);
}

}  // namespace

// The web backend as the on-device web server meets it: the server started once for the process on
// a free loopback port of a simulated camera, every request sent by the web client of tools/ (Python,
// loopback), every stored setting read back with sqlite3, the FPGA's registers on the simulated
// board, and the best-working-time status checked against an independent solar calculation.
#include "web_backend_hsi/web_server_hsi.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "camera_profile/config.h"
#include "camera_root.h"
#include "devsim.h"
#include "get_image_hsi/fpga_reg_hsi.h"
#include "greyboard/greyboard.h"
#include "mcu_manager/peripheral_cache.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "process_image_hsi/image_save_dat.h"
#include "share_memory/share_memory.h"
#include "share_memory/web_preview.h"
#include "shared_block_camera.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "thread_apis/semset.h"
#include "trigger_mode/trigger_mode.h"
#include "web_backend_hsi/web_backend_hsi.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bus and address at which fpgaPair and the register checks peek the simulated FPGA.
constexpr int kBus = 3, kAddr = 0x78;
// The answer to any request the backend does not recognise.
const std::string kUnknown = R"({"ack":"unknownCommand"})";

// The simulated camera of the process and its server: the server, the publisher and their block
// run until the process ends.
SharedBlockCamera *camera = nullptr;

class WebBackend : public ::testing::Test {
protected:
    // Camera, databases, config and server start once for the process; port 0 lets the system pick
    // a free port, and each suite waits until the server reports the one it bound.
    static void SetUpTestSuite() {
        if (camera == nullptr) {
            // The serial number holds a quote and a backslash so that getSnVersion shows them
            // escaped.
            camera = new SharedBlockCamera(0x5F, {"info.SN=VEX\"SIM\\01"});
            zeltest::registerSettingsDbs(vex2207Settings);
            loadConfig(2);
            updateShareMemory(camera->block);
            setWebBackendPort(0);
            startWebCommunicationThread();
        }
        ASSERT_TRUE(zeltest::waitFor([] { return getWebBackendBoundPort() != 0; }));
    }
    // Each test starts with a writable medium, and TearDown turns preview, capture, saving and the
    // grey board off, so one test's state does not reach the next on the shared server.
    void SetUp() override { setWritable(1); }
    void TearDown() override {
        setTimerTrggerPauseFlag(0);
        stopWebPreview();
        setPreviewChannelType(0);
        setPreviewCaptureFlag(0);
        setWritePreviewImageFlag(0);
        startSaveImage(0);
        stopGreyBoard();
    }
    static const std::string &root() { return camera->root.path(); }

    // The answers to the requests, one per request, sent one after the other on one connection
    // ("" where none came within wait seconds).
    static std::vector<std::string> ask(const std::vector<std::string> &requests, double wait = 2) {
        // Runs the Python client once with every request on one connection; its output holds one
        // line per answer.
        std::vector<std::string> argv = {"/usr/bin/python3", zeltest::sourceDir() + "/tools/web_client/web_client.py",
                                         "request", "--port", std::to_string(getWebBackendBoundPort()),
                                         "--wait", std::to_string(wait)};
        argv.insert(argv.end(), requests.begin(), requests.end());
        const zeltest::ToolResult r = zeltest::runTool(argv, true);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> answers;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) answers.push_back(line);
        EXPECT_EQ(answers.size(), requests.size()) << r.out;
        // After a count mismatch has been reported, missing answers become "", so ask1 and the
        // indexed checks stay within the vector.
        answers.resize(requests.size());
        return answers;
    }
    static std::string ask1(const std::string &request, double wait = 2) { return ask({request}, wait)[0]; }

    // Strips the newline and carriage return sqlite3 prints, so values compare as plain text.
    static std::string item(bool info, const std::string &table, const std::string &name) {
        std::string v = zeltest::sqliteOutput(info ? zeltest::infoDb(root()) : zeltest::configDb(root()),
                                              "select value from " + table + " where item='" + name + "';",
                                              {"-noheader"});
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }
    static std::string configItem(const std::string &table, const std::string &name) { return item(false, table, name); }
    static std::string infoItem(const std::string &name) { return item(true, "info", name); }
    static std::string table(const std::string &name) {
        return zeltest::sqliteOutput(zeltest::configDb(root()), "select item, value from " + name + ";", {"-noheader"});
    }

    // Both enables change together under devStatus.lock, the lock the backend's storage status is
    // read under.
    static void setWritable(int writable) {
        pthread_mutex_lock(&devStatus.lock);
        cameraStorageStatus.storageWriteEnable = writable;
        cameraStorageStatus.storageFormatEnable = writable;
        pthread_mutex_unlock(&devStatus.lock);
    }
    // Two consecutive registers read as one 16-bit value, high byte first: 0x01 then 0x48 give
    // 328.
    static int fpgaPair(uint16_t high) {
        return zeldev::i2cPeek(kBus, kAddr, high) << 8 | zeldev::i2cPeek(kBus, kAddr, high + 1);
    }
};

// ack("openNucOK") is {"ack":"openNucOK"}.
std::string ack(const std::string &word) { return R"({"ack":")" + word + R"("})"; }

// members(2) is {"m0":"1","m1":"1"}; the cases below care only about the number of members.
std::string members(int n) {
    std::string o = "{";
    for (int i = 0; i < n; ++i) o += (i ? "," : "") + ("\"m" + std::to_string(i) + "\":\"1\"");
    return o + "}";
}

TEST_F(WebBackend, TheMemberCountPicksTheRequest) {
    struct Case {
        std::string request, answer;
    };
    // "" means no answer came within the half second allowed; a request is told apart by its
    // member count first, then by its cmd or its known member names.
    const Case cases[] = {
        {members(9), ""},  // nine members: no answer
        {members(5), kUnknown},
        {members(1), kUnknown},
        {"this is not JSON", kUnknown},
        {R"(["cmd","startNuc"])", kUnknown},
        {R"({"ChannelName":"channel1","ChannelGain":"1"})", ""},
        {R"({"other":"1","ChannelName":"channel1"})", kUnknown},
        {R"({"ChannelName":"channel1"})", kUnknown},
        {R"({"cmd":"noSuchCommand"})", kUnknown},
        {R"({"cmd":5})", kUnknown},
        {R"({"setLanguage":{"x":1}})", kUnknown},
        {R"({"cmd":"getDLSTimeSynStatus"})", ""},
        {R"({"cmd":"startNuc"})", ack("openNucOK")},
    };
    std::vector<std::string> requests;
    for (const Case &c : cases) requests.push_back(c.request);
    const auto answers = ask(requests, 0.5);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].request;
}

// A receive is terminated where it ends: a request is never completed by the tail of an earlier,
// longer one, and a full buffer is not read past.
TEST_F(WebBackend, EachRequestIsTheBytesOfItsOwnReceive) {
    // The second request is a cut-off copy of the first and the third fills the receive buffer
    // exactly, yet the last must still be answered whole.
    const auto answers = ask({R"({"cmd":"startNuc"})", R"({"cmd":"star)", std::string(WEB_RECV_MAX, 'x'),
                              R"({"cmd":"startNuc"})"});
    EXPECT_EQ(answers, (std::vector<std::string>{ack("openNucOK"), kUnknown, kUnknown, ack("openNucOK")}));
}

TEST_F(WebBackend, FixedAndStatusAnswers) {
    // Config values are set directly so the status answers below have known texts.
    config.webLanguage = 0;
    config.syncSignalType = 2;
    config.apiPortType = AdvanceApiPort_TCP;
    const uint8_t ip[4] = {127, 0, 0, 1}, server[4] = {127, 0, 0, 9};
    memcpy(config.productIP, ip, 4);
    memcpy(config.userServerIP, server, 4);
    startSaveImage(1);
    {
        TiffScope lock;
        // The 11 bytes include the terminating zero; the quote and backslash show that the DLS
        // texts are escaped.
        memcpy(peripheralCache.tiff_dls.dlsSN, "DLS0\"42\\x\0", 11);
        memcpy(peripheralCache.tiff_dls.dlsVersion, "V2.0.1\0\0", 8);
    }
    struct Case {
        std::string cmd, answer;
    };
    const Case cases[] = {
        {"startNuc", ack("openNucOK")},
        {"getWorkMode", R"({"workMode":"0"})"},
        {"getPsdktStatus", R"({"currentPsdkStatus":"0"})"},
        {"getStorageDataSize", R"({"storageDataSize":"5"})"},
        {"getImuCalibrationStatus",
         R"({"ack":"imuCalibrationWait","range1":"0","range2":"0","range3":"0","range4":"0","range5":"0","range6":"0","range7":"0","range8":"0"})"},
        {"startImuCalibration", ack("openImuCalibrationOK")},
        {"closeImuCalibration", ack("closeImuCalibrationOK")},
        {"getLanguage", R"({"languageType":"Chinese"})"},
        {"getSyncSignalType", R"({"SyncSignalType":"2"})"},
        {"getApiPortInfo", R"({"ApiPortType":"1","IP":"127.0.0.1","serverIP":"127.0.0.9"})"},
        // Texts from the database and from the DLS are escaped, never spliced into the answer.
        {"getSnVersion", R"({"sn":"VEX\"SIM\\01","softVersion":"V1.0.0"})"},
        {"getDlsSnVersion", R"({"dlsSn":"DLS0\"42\\x","dlsSoftVersion":"V2.0.1"})"},
        {"getCurrentCaptureMode", R"({"currentCaptureMode":"1"})"},
        {"getFpvCaptureStatus", R"({"currentFpvStatus":"0"})"},
        {"takePhotoStatus", ack("takePhotoOK")},
    };
    std::vector<std::string> requests;
    for (const Case &c : cases) requests.push_back(R"({"cmd":")" + c.cmd + R"("})");
    const auto answers = ask(requests);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].cmd;

    // With vendorInfo 0 the request answers with the vendor record and leaves vendorInfo at 1.
    config.vendorInfo = 0;
    cJSON *vendor = cJSON_Parse(ask1(R"({"cmd":"getVendorInfo"})").c_str());
    ASSERT_NE(vendor, nullptr);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(vendor, "LogoPath")), "logoImage/ostrel.png");
    for (const char *name : {"VendorCh", "VendorEn", "Email"}) EXPECT_NE(cJSON_GetObjectItem(vendor, name), nullptr) << name;
    cJSON_Delete(vendor);
    EXPECT_EQ(config.vendorInfo, 1);
}

TEST_F(WebBackend, OneMemberSettingsAreStoredAndTaken) {
    // All on one connection and in order, so getLanguage and getVideoType right after their
    // setters show the settings took effect at once.
    const auto answers = ask({R"({"setLanguage":"1"})", R"({"cmd":"getLanguage"})", R"({"setSyncSignalType":"3"})",
                              R"({"psdkMode":"1"})", R"({"setStorageDataSize":"2"})", R"({"setVideoType":"1"})",
                              R"({"cmd":"getVideoType"})", R"({"setTestMode":"0"})", R"({"setFocalTemp":"70"})",
                              R"({"setDLSTimeSync":"1"})", R"({"setWorkMode":"1"})"});
    const std::vector<std::string> expected = {
        ack("setLanguageOK"),   R"({"languageType":"English"})", ack("setSyncSignalTypeOK"), ack("psdkSetOK"),
        ack("setStorageDataSizeOK"), ack("setVideoTypeOK"),      R"({"videoType":"1"})",     ack("setTestModeOK"),
        ack("setFocalTempOK"),  ack("setDLSTimeSyncOK"),         ack("setWorkModeOK")};
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(infoItem("Language"), "1");
    EXPECT_EQ(config.webLanguage, 1);
    EXPECT_EQ(configItem("config", "SyncSignalType"), "3");
    EXPECT_EQ(config.syncSignalType, 3);
    EXPECT_EQ(configItem("config", "WorkMode"), "1");
    EXPECT_EQ(config.usePsdk, 1);
    EXPECT_EQ(configItem("trigger", "StorageSizeType"), "2");
    // Size type 2 makes datSize 512 GiB, and maxLine is that over samples × bands × 2 bytes, with
    // 4096 samples and 2080 bands each divided by the binning's factor.
    EXPECT_EQ(datSize.load(), int64_t{512} << 30) << "the cube writer's block size";
    EXPECT_EQ(maxLine.load(), (int64_t{512} << 30) / (4096 / nh_info[config.spatialSpectral][0]) /
                                  (2080 / nh_info[config.spatialSpectral][1]) / 2);
    EXPECT_EQ(getPreviewChannelType(), 1) << "test mode 0 previews the FPV camera";
    EXPECT_EQ(getFocalTempVal(), 50.0) << "at most 50";

    EXPECT_EQ(ask1(R"({"setTestMode":"1"})"), ack("setTestModeOK"));
    EXPECT_EQ(getPreviewChannelType(), 0);
    EXPECT_EQ(config.currentTestMode, 1);
    EXPECT_EQ(ask1(R"({"setFocalTemp":"12.5"})"), ack("setFocalTempOK"));
    EXPECT_EQ(getFocalTempVal(), 12.5);
}

// A setting that could not be stored is not taken either: what the camera does and what it loads at
// the next start stay the same.
TEST_F(WebBackend, AFailedWriteLeavesTheSettingAsItWas) {
    // Both databases are moved aside for the requests, so every store fails; they are put back
    // before the checks so later tests find them.
    const std::string db = zeltest::configDb(root()), info = zeltest::infoDb(root());
    fs::rename(db, db + ".away");
    fs::rename(info, info + ".away");
    config.webLanguage = 1;
    config.syncSignalType = 2;
    config.usePsdk = 1;
    config.apiPortType = AdvanceApiPort_TCP;
    const auto answers = ask({R"({"setLanguage":"0"})", R"({"setSyncSignalType":"1"})", R"({"psdkMode":"0"})",
                              R"({"setStorageDataSize":"1"})", R"({"ApiPortType":"0","IP":"127.0.0.2","serverIP":"127.0.0.3"})"});
    fs::rename(db + ".away", db);
    fs::rename(info + ".away", info);
    const std::vector<std::string> expected = {ack("setLanguageFailed"), ack("setSyncSignalTypeFailed"),
                                               ack("psdkSetFailed"), ack("setStorageDataSizeFailed"),
                                               ack("ApiPortTypeFailed")};
    EXPECT_EQ(answers, expected);
    // The running config still holds the values set just before the requests.
    EXPECT_EQ(config.webLanguage, 1);
    EXPECT_EQ(config.syncSignalType, 2);
    EXPECT_EQ(config.usePsdk, 1);
    EXPECT_EQ(config.apiPortType, AdvanceApiPort_TCP);
}

TEST_F(WebBackend, NetworkSettingStoresDottedAddressesOnly) {
    // The address is stored as both ProductIP and ExtendNetIP, and the server address as
    // UserServerIP.
    EXPECT_EQ(ask1(R"({"ApiPortType":"0","IP":"127.0.0.2","serverIP":"127.0.0.3"})"), ack("ApiPortTypeOK"));
    EXPECT_EQ(configItem("config", "ApiPortType"), "0");
    EXPECT_EQ(infoItem("ProductIP"), "127.0.0.2");
    EXPECT_EQ(infoItem("ExtendNetIP"), "127.0.0.2");
    EXPECT_EQ(infoItem("UserServerIP"), "127.0.0.3");
    EXPECT_EQ(ask1(R"({"cmd":"getApiPortInfo"})"), R"({"ApiPortType":"0","IP":"127.0.0.2","serverIP":"127.0.0.3"})");
    EXPECT_EQ(config.extendNetIP[3], 2);

    // Each text breaks the dotted form: three parts, trailing shell text, quotes, an octet over
    // 255.
    for (const char *bad : {"127.0.0", "127.0.0.1; reboot", "127.0.0.1' or '1'='1", "300.0.0.1"}) {
        SCOPED_TRACE(bad);
        // Built with cJSON so the quotes inside the address are escaped into valid JSON.
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "ApiPortType", "1");
        cJSON_AddStringToObject(o, "IP", bad);
        cJSON_AddStringToObject(o, "serverIP", "127.0.0.4");
        char *text = cJSON_PrintUnformatted(o);
        EXPECT_EQ(ask1(text), ack("ApiPortIpFailed"));
        cJSON_free(text);
        cJSON_Delete(o);
        EXPECT_EQ(infoItem("ProductIP"), "127.0.0.2");
        EXPECT_EQ(infoItem("UserServerIP"), "127.0.0.3");
        EXPECT_EQ(configItem("config", "ApiPortType"), "0") << "nothing of the request is stored";
    }
    EXPECT_EQ(ask1(R"({"ApiPortType":"1","IP":"127.0.0.1"})"), kUnknown) << "two members, not ChannelName";
}

// Lines x samples x bands x 2 bytes in whole GiB, in 64 bits: a long flight passes 2^31 lines' worth;
// what does not fit in 64 bits is refused.
TEST_F(WebBackend, StoragePredictionOfABinningRateAndFlightTime) {
    // The answer carries 24 spaces between its two members, matched byte for byte.
    const std::string blanks(24, ' ');
    struct Case {
        std::string request, answer;
    };
    // captureTimes is frameRate × time × 60, so time counts minutes: 20 × 10 × 60 is 12000 and 120
    // × 1 × 60 is 7200; capacity is their bytes in whole GiB shown with ".0", and binning 8 is
    // unknown.
    const Case cases[] = {
        {R"({"spatialSpectral":"0","frameRate":"20","time":"10"})",
         R"({"captureTimes":"12000",)" + blanks + R"("storageCapacity":"190.0"})"},
        {R"({"spatialSpectral":"0","frameRate":"20","time":"600"})",
         R"({"captureTimes":"720000",)" + blanks + R"("storageCapacity":"11425.0"})"},
        {R"({"spatialSpectral":"7","frameRate":"120","time":"1"})",
         R"({"captureTimes":"7200",)" + blanks + R"("storageCapacity":"3.0"})"},
        {R"({"spatialSpectral":"8","frameRate":"20","time":"10"})", kUnknown},
        // Past 64 bits: lines, then bytes of a rate beyond the int range.
        {R"({"spatialSpectral":"0","frameRate":"2147483647","time":"2147483647"})", kUnknown},
        {R"({"spatialSpectral":"0","frameRate":"99999999999999999999","time":"10"})", kUnknown},
    };
    for (const Case &c : cases) EXPECT_EQ(ask1(c.request), c.answer) << c.request;
}

// The line rate of a binning type is held to its frameRate_max, and the exposure must leave the
// read-out of the bands room (2080 / k + 53 units, k the spectral factor up to 2).
TEST_F(WebBackend, CaptureParametersWithinTheBinningsLimits) {
    struct Case {
        int binning, rate;
        bool accepted;
        int exposure;
    };
    // The maximum exposure is one line's time in 7.6 µs units, dropped to a whole number: 1 s / 20
    // / 7.6 µs is 6578.9 and gives 6578, at 30 lines/s 4385, at 80 lines/s 1644, at 120 lines/s
    // 1096.
    const Case cases[] = {
        {0, 20, true, 6578},   {0, 50, false, 0},  // 2631 units would leave room, but 20 lines/s is the most
        {1, 120, false, 0},    {1, 30, true, 4385}, {7, 120, true, 1096}, {3, 80, true, 1644},
        {8, 20, false, 0},     {0, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "binning " << c.binning << " at " << c.rate);
        // Taken before each request so a refusal can be shown to change neither the table nor the
        // register.
        const std::string before = table("trigger");
        const int exposureBefore = fpgaPair(MAX_EXPTIME_H_HSI);
        const std::string request = R"({"minValidAltitude":"30","spatialSpectral":")" + std::to_string(c.binning) +
                                    R"(","frameRate":")" + std::to_string(c.rate) + R"(","flyAltitude":"100"})";
        const std::string answer = ask1(request);
        if (!c.accepted) {
            EXPECT_EQ(answer, ack("setParameterFailed"));
            EXPECT_EQ(table("trigger"), before);
            EXPECT_EQ(fpgaPair(MAX_EXPTIME_H_HSI), exposureBefore);
            continue;
        }
        EXPECT_EQ(answer, ack("setParameterOK"));
        EXPECT_EQ(fpgaPair(MAX_EXPTIME_H_HSI), c.exposure);
        // The binning register holds the two factors in its two nibbles, fpga_nh_info[b][0] in the
        // high one.
        EXPECT_EQ(zeldev::i2cPeek(kBus, kAddr, BENNING_CONTROL_HSI),
                  fpga_nh_info[c.binning][0] << 4 | fpga_nh_info[c.binning][1]);
        EXPECT_EQ(configItem("trigger", "SpatialSpectral"), std::to_string(c.binning));
        EXPECT_EQ(configItem("trigger", "FrameRate"), std::to_string(c.rate));
        EXPECT_EQ(configItem("trigger", "MinValidAltitude"), "30");
        EXPECT_EQ(configItem("trigger", "FlyAltitude"), "100.000000");
        char velocity[32];
        // The reference velocity in "%f" form: rate × 3.45 × 100 × spatial factor / 20000, so 20
        // lines/s at factor 1 is "0.345000".
        snprintf(velocity, sizeof velocity, "%f", c.rate * 3.45 * 100 * nh_info[c.binning][0] / 20000);
        EXPECT_EQ(configItem("trigger", "RefFlyVelocity"), velocity);
        EXPECT_EQ(config.spatialSpectral, c.binning);
        EXPECT_EQ(config.frameRate, c.rate);
        const int samples = 4096 / nh_info[c.binning][0], bands = 2080 / nh_info[c.binning][1];
        EXPECT_EQ(hsiWidth.load(), samples);
        EXPECT_EQ(hsiHeight.load(), bands);
        EXPECT_EQ(raw_width.load(), samples) << "the cube writer's lines";
        EXPECT_EQ(raw_height.load(), bands);
        // maxLine follows the new geometry: datSize over samples × bands × 2 bytes.
        EXPECT_EQ(maxLine.load(), datSize.load() / samples / bands / 2);
    }
}

// Parameters that cannot all be stored whole are refused with nothing stored and the capture as it
// was: answered as set, they would run while the next start loaded others.
TEST_F(WebBackend, CaptureParametersThatCannotBeStoredChangeNothing) {
    const std::string db = zeltest::configDb(root());
    // A binning and rate other than the running ones, so that a reconfiguration would show.
    const int binning = config.spatialSpectral == 3 ? 1 : 3, rate = binning == 3 ? 80 : 30;
    auto request = [&](const std::string &minValid, const std::string &altitude) {
        return R"({"minValidAltitude":")" + minValid + R"(","spatialSpectral":")" + std::to_string(binning) +
               R"(","frameRate":")" + std::to_string(rate) + R"(","flyAltitude":")" + altitude + R"("})";
    };
    struct Case {
        std::string minValid, altitude;
        const char *breakIt = nullptr, *mendIt = nullptr;
    };
    // The first three fail by length: 70 and 64 characters are too long, and "1e100" in "%f" form
    // runs past a hundred. The last two break the table, by deleting the RefFlyVelocity row or by
    // a trigger that aborts every update, and mend it afterwards.
    const Case cases[] = {
        {std::string(70, '1'), "100"},
        {std::string(64, '1'), "100"},
        {"30", "1e100"},  // its "%f" text is over a hundred characters
        {"30", "100", "delete from trigger where item='RefFlyVelocity';",
         "insert into trigger values ('RefFlyVelocity', '1');"},
        {"30", "100", "create trigger ro before update on trigger begin select raise(abort, 'read-only'); end;",
         "drop trigger ro;"},
    };
    const uint8_t binningBefore = config.spatialSpectral, rateBefore = config.frameRate;
    const int exposureBefore = fpgaPair(MAX_EXPTIME_H_HSI);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.breakIt != nullptr ? c.breakIt : c.minValid + " / " + c.altitude);
        if (c.breakIt != nullptr) {
            ASSERT_EQ(zeltest::sqlite(db, c.breakIt).status, 0);
        }
        // Read after the table is broken, so the comparison shows the refused request added
        // nothing to it either.
        const std::string before = table("trigger");
        EXPECT_EQ(ask1(request(c.minValid, c.altitude)), ack("setParameterFailed"));
        EXPECT_EQ(table("trigger"), before);
        EXPECT_EQ(config.spatialSpectral, binningBefore);
        EXPECT_EQ(config.frameRate, rateBefore);
        EXPECT_EQ(fpgaPair(MAX_EXPTIME_H_HSI), exposureBefore);
        if (c.mendIt != nullptr) {
            ASSERT_EQ(zeltest::sqlite(db, c.mendIt).status, 0);
        }
    }
    // 63 characters fit and are stored whole.
    EXPECT_EQ(ask1(request(std::string(63, '1'), "100")), ack("setParameterOK"));
    EXPECT_EQ(configItem("trigger", "MinValidAltitude"), std::string(63, '1'));
    EXPECT_EQ(config.spatialSpectral, binning);
}

// The texts of the request reach the database only as bound values.
TEST_F(WebBackend, RequestTextsAreStoredAsTheyStand) {
    // The text holds a quote and SQL; stored as a bound value it comes back unchanged and the
    // trigger table stays.
    const std::string hostile = "5'; DROP TABLE trigger; --";
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "minValidAltitude", hostile.c_str());
    cJSON_AddStringToObject(o, "spatialSpectral", "0");
    cJSON_AddStringToObject(o, "frameRate", "20");
    cJSON_AddStringToObject(o, "flyAltitude", "0");
    char *text = cJSON_PrintUnformatted(o);
    EXPECT_EQ(ask1(text), ack("setParameterOK"));
    cJSON_free(text);
    cJSON_Delete(o);
    EXPECT_EQ(configItem("trigger", "MinValidAltitude"), hostile);
    EXPECT_EQ(configItem("trigger", "FlyAltitude"), "1.000000") << "an altitude of 0 or less is taken as 1";
    EXPECT_EQ(configItem("trigger", "PhotoMode"), "0") << "the table is whole";
}

TEST_F(WebBackend, ManualExposureReachesTheFpga) {
    // Manual exposure of 2.5 ms with gain 2 on channel1.
    EXPECT_EQ(ask1(R"({"manuExposure":"1","ChannelExposureTime":"2.5","ChannelGain":"2","ChannelName":"channel1"})"),
              ack("setExposureGainOK"));
    EXPECT_EQ(config.manuExposure, 1);
    EXPECT_EQ(zeldev::i2cPeek(kBus, kAddr, FUNC_CONTROL_HSI) & 1, 0) << "manual";
    EXPECT_EQ(fpgaPair(MANUAL_TIME_H_HSI), 328) << "2.5 ms in 7.6 us units";
    const std::string attribute = ask1(R"({"GetChannelAttribute":"1"})");
    EXPECT_NE(attribute.find(R"("ChannelName":"channel1")"), std::string::npos) << attribute;
    // The attribute reads the register back: 328 × 7.6 µs is 2.4928 ms, shown as "2.49".
    EXPECT_NE(attribute.find(R"("ChannelExposureTime":"2.49")"), std::string::npos) << attribute;

    EXPECT_EQ(ask1(R"({"manuExposure":"0","ChannelExposureTime":"1","ChannelGain":"1","ChannelName":"channel1"})"),
              ack("setExposureGainOK"));
    EXPECT_EQ(config.manuExposure, 0);
    EXPECT_EQ(zeldev::i2cPeek(kBus, kAddr, FUNC_CONTROL_HSI) & 1, 1) << "automatic";
}

TEST_F(WebBackend, LiveViewPausesTheTimerAndServesThePreviewFiles) {
    // Before openVideo the data request fails; opening pauses the timer trigger and sets the web
    // preview flag.
    EXPECT_EQ(ask1(R"({"cmd":"getVideoData"})"), ack("getVideoFailed"));
    EXPECT_EQ(ask1(R"({"cmd":"openVideo"})"), ack("openVideoOK"));
    EXPECT_EQ(getTimerTrggerPauseFlag(), 1);
    EXPECT_EQ(getWebPreviewFlag(), 1);

    // Line frames: the picture the preview thread wrote last, counted by the thread.
    previewTickFlag = 1;
    videoCount = 7;
    // With previewTickFlag set the answer names picture 0 and the thread's count, and leaves the
    // count alone.
    EXPECT_EQ(ask1(R"({"cmd":"getVideoData"})"), R"({"url":"video/indexPhoto0.jpg","videoCount":"7"})");
    EXPECT_EQ(videoCount.load(), 7u);

    // FPV pictures: each request takes the current file and moves the tick on.
    setPreviewChannelType(1);
    previewTicker = 4;
    previewTickFlag = 0;
    // Each answer reports the count before its own step, 7 then 8, leaving 9, and the name moves
    // from picture 0 to picture 1.
    const auto answers = ask({R"({"cmd":"getVideoData"})", R"({"cmd":"getVideoData"})"});
    EXPECT_EQ(answers[0], R"({"url":"video/indexPhoto0.jpg","videoCount":"7"})");
    EXPECT_EQ(answers[1], R"({"url":"video/indexPhoto1.jpg","videoCount":"8"})");
    // With a picture being written the answer keeps picture 0 and the count stays at 9.
    setWritePreviewImageFlag(1);
    EXPECT_EQ(ask1(R"({"cmd":"getVideoData"})"), R"({"url":"video/indexPhoto0.jpg","videoCount":"9"})");
    EXPECT_EQ(videoCount.load(), 9u) << "not counted while a picture is being written";

    // closeVideo also leaves the grey board's dimming state at 0.
    startGreyBoard();
    EXPECT_EQ(ask1(R"({"cmd":"closeVideo"})"), ack("closeVideoOK"));
    EXPECT_EQ(getTimerTrggerPauseFlag(), 0);
    EXPECT_EQ(getWebPreviewFlag(), 0);
    EXPECT_EQ(getGreyBoardDimmingState(), 0);
}

TEST_F(WebBackend, TakePhotoAndGreyCaptureNeedAWritableMedium) {
    // With the medium not writable both are refused and nothing changes.
    setWritable(0);
    isManulTakePhoto = false;
    EXPECT_EQ(ask({R"({"cmd":"opentakePhoto"})", R"({"cmd":"openGreyCapture"})"}),
              (std::vector<std::string>{ack("openTakePhotoFailed"), ack("openGreyCaptureFailed")}));
    EXPECT_FALSE(isManulTakePhoto.load());
    EXPECT_EQ(getPreviewCaptureFlag(), 0);
    EXPECT_EQ(getGreyBoardDimmingState(), 0);

    setWritable(1);
    EXPECT_EQ(ask({R"({"cmd":"opentakePhoto"})", R"({"cmd":"takePhotoStatus"})"}),
              (std::vector<std::string>{ack("openTakePhotoOK"), ack("inTakePhoto")}));
    EXPECT_TRUE(isManulTakePhoto.load());
    // A manual photo also asks for an FPV JPEG.
    EXPECT_EQ(getSaveFpvJpegFlag(), 1);
    setPreviewCaptureFlag(0);  // the dispatch thread took the line
    EXPECT_EQ(ask1(R"({"cmd":"takePhotoStatus"})"), ack("takePhotoOK"));
    isManulTakePhoto = false;

    EXPECT_EQ(ask1(R"({"cmd":"openGreyCapture"})"), ack("openGreyCaptureOK"));
    EXPECT_TRUE(getGreyBoardDimmingMode());
    // Indexed by dimming state 0 to 6; states 0 and 1 both answer greyCaptureWait.
    const char *names[] = {"greyCaptureWait",   "greyCaptureWait",       "greyQrcode1Failed", "greyQrcode2Failed",
                           "greyPositioningFailed", "greyCaptureFailed", "greyCaptureOK"};
    for (int state = 0; state <= 6; ++state) {
        setGreyBoardDimmingState(state);
        EXPECT_EQ(ask1(R"({"cmd":"getGreyCaptureStatus"})"), ack(names[state])) << state;
    }
    EXPECT_EQ(ask1(R"({"cmd":"closeGreyCapture"})"), ack("closeGreyCaptureOK"));
    EXPECT_FALSE(getGreyBoardDimmingMode());
}

TEST_F(WebBackend, CaptureModeOpensTheCubeAndFpvCaptureAsksForTheTimer) {
    // captureMode 1 opens a cube and sets the save status; 0 closes it.
    EXPECT_EQ(ask1(R"({"captureMode":"1"})"), ack("setCaptureModeOK"));
    EXPECT_TRUE(isSaveFlag.load()) << "a cube is open";
    EXPECT_EQ(getSaveImageStatus(), 1);
    EXPECT_EQ(ask1(R"({"cmd":"getCurrentCaptureMode"})"), R"({"currentCaptureMode":"1"})");
    EXPECT_EQ(ask1(R"({"captureMode":"0"})"), ack("setCaptureModeOK"));
    EXPECT_FALSE(isSaveFlag.load());
    EXPECT_EQ(getSaveImageStatus(), 0);

    // The FPV captures by timer: the request reaches the trigger modes (whose thread this program
    // does not start, so the mode in force stays off).
    EXPECT_EQ(ask1(R"({"setFpvCapture":"1"})"), ack("setFpvCaptureOK"));
    EXPECT_EQ(currentTriMode.load(), TRI_MODE_TIME);
    // FPV capture asks for the timer mode with a 2 s interval and no altitude gate; setFpvCapture
    // 0 asks for off.
    EXPECT_EQ(farg[0].load(), 2.0f);
    EXPECT_EQ(farg[1].load(), 0.0f);
    EXPECT_EQ(ask1(R"({"cmd":"getFpvCaptureStatus"})"), R"({"currentFpvStatus":"0"})");
    EXPECT_EQ(ask1(R"({"setFpvCapture":"0"})"), ack("setFpvCaptureOK"));
    EXPECT_EQ(currentTriMode.load(), TRI_MODE_OFF);
}

TEST_F(WebBackend, FactoryResetStoresTheDefaults) {
    // Set to 3 first so the reset's return to 0 shows.
    configImageFormat = 3;
    EXPECT_EQ(ask1(R"({"cmd":"factoryReset"})"), ack("factoryResetOK"));
    EXPECT_EQ(configItem("config", "WorkMode"), "0");
    EXPECT_EQ(configItem("trigger", "PhotoMode"), "0");
    EXPECT_EQ(configItem("config", "PhotoFormatType"), "0");
    EXPECT_EQ(configItem("config", "SyncSignalType"), "2");
    // The network defaults land in the info database and in the running config alike.
    EXPECT_EQ(infoItem("ProductIP"), "192.168.1.54");
    EXPECT_EQ(infoItem("ExtendNetIP"), "192.168.1.54");
    EXPECT_EQ(infoItem("UserServerIP"), "192.168.1.234");
    EXPECT_EQ(infoItem("ApiCmdPort"), "23001");
    EXPECT_EQ(infoItem("ApiMediaPort"), "23002");
    EXPECT_EQ(infoItem("H264SendPort"), "23008");
    EXPECT_EQ(config.syncSignalType, 2);
    EXPECT_EQ(config.productIP[3], 54);
    EXPECT_EQ(config.userServerIP[3], 234);
    EXPECT_EQ(config.h264SendPort, 23008u);
    EXPECT_EQ(configImageFormat.load(), 0);
}

TEST_F(WebBackend, PictureFolderAndFormatStatus) {
    const std::string media = root() + "/mnt/cf_card";
    // The status fails with an empty media folder, succeeds once it holds IMG_SET folders, and
    // fails again with the folder moved away.
    EXPECT_EQ(ask1(R"({"cmd":"getKmlFileStatus"})"), ack("kmlFileStatusFailed"));
    fs::create_directories(media + "/IMG_SET_000");
    fs::create_directories(media + "/IMG_SET_001");
    EXPECT_EQ(ask1(R"({"cmd":"getKmlFileStatus"})"), ack("kmlFileStatusOK"));
    fs::rename(media, media + ".away");
    EXPECT_EQ(ask1(R"({"cmd":"getKmlFileStatus"})"), ack("kmlFileStatusFailed"));
    fs::rename(media + ".away", media);

    setWritable(0);
    // Refused at once while the medium may not be formatted.
    EXPECT_EQ(ask1(R"({"cmd":"startFormatSdCard"})"), ack("openFormatFailed"));
    // Without the command server the format's first command fails.
    setWritable(1);
    EXPECT_EQ(ask1(R"({"cmd":"startFormatSdCard"})"), ack("openFormatOK"));
    // The format goes on after its answer; its status is polled for up to 20 s until it reports
    // the failure.
    EXPECT_TRUE(zeltest::waitFor([] { return ask1(R"({"cmd":"getFormatSdCardStatus"})") == ack("formatFailed"); }, 20s));
}

// Time and status from the DLS's GPS record (UTC), in every time zone and across date changes; the
// elevation of the camera's formulas agrees with NOAA's wherever it is not within a degree of a
// threshold.
TEST_F(WebBackend, BestWorkTimeAgreesWithAnIndependentSolarCalculation) {
    struct Place {
        double lat, lon;
    };
    // Seven places on both sides of the equator and of the prime meridian.
    const Place places[] = {{39.9, 116.4}, {40.7, -74.0}, {-33.9, 151.2}, {51.5, -0.1},
                            {21.3, -157.9}, {-22.9, -43.2}, {1.3, 103.8}};
    // A leap-year end of February, the last day of a year and a June solstice date, each at eight
    // UTC hours (1, 4, … 22): 168 cases in all.
    const int dates[][3] = {{2024, 2, 28}, {2023, 12, 31}, {2026, 6, 21}};
    struct Case {
        int date[3], hour, minute, second;
        Place place;
        int status;
    };
    std::vector<Case> cases;
    for (const Place &p : places)
        for (const auto &d : dates)
            for (int hour = 1; hour < 24; hour += 3) {
                Case c{{d[0], d[1], d[2]}, hour, 17, 42, p, -1};
                {
                    TiffScope lock;
                    m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
                    // Rounded to 1e-7 degrees to fit the GPS record's integers; the same
                    // coordinates go to the reference.
                    g.gps_latitude = static_cast<int32_t>(std::lround(p.lat * 1e7));
                    g.gps_longitude = static_cast<int32_t>(std::lround(p.lon * 1e7));
                    g.gps_year = d[0], g.gps_month = d[1], g.gps_day = d[2];
                    g.gps_hour = hour, g.gps_min = c.minute, g.gps_sec = c.second;
                }
                cJSON *o = cJSON_Parse(ask1(R"({"cmd":"getBestWorkTime"})").c_str());
                ASSERT_NE(o, nullptr);
                char time[32];
                // The Time member is MMDDhhmmYYYY.ss, e.g. "022801172024.42" for 28 February 2024
                // at 01:17:42.
                snprintf(time, sizeof time, "%02d%02d%02d%02d%04d.%02d", d[1], d[2], hour, c.minute, d[0], c.second);
                EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(o, "Time")), time);
                c.status = atoi(cJSON_GetStringValue(cJSON_GetObjectItem(o, "currentStatus")));
                cJSON_Delete(o);
                cases.push_back(c);
            }

    // All cases go to the reference script as one JSON array of [year, month, day, hour, minute,
    // second, latitude, longitude]; it prints one elevation per case in the same order.
    std::string json = "[";
    for (const Case &c : cases) {
        char one[160];
        snprintf(one, sizeof one, "%s[%d,%d,%d,%d,%d,%d,%.7f,%.7f]", json.size() > 1 ? "," : "", c.date[0], c.date[1],
                 c.date[2], c.hour, c.minute, c.second, c.place.lat, c.place.lon);
        json += one;
    }
    json += "]";
    const zeltest::ToolResult ref = zeltest::runTool(
        {"/usr/bin/python3", zeltest::sourceDir() + "/tests/VEX2207/web_backend_hsi/solar_reference.py", json}, true);
    ASSERT_EQ(ref.status, 0) << ref.out;
    cJSON *elevations = cJSON_Parse(ref.out.c_str());
    ASSERT_EQ(cJSON_GetArraySize(elevations), static_cast<int>(cases.size()));
    int compared = 0, daylight = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const double e = cJSON_GetArrayItem(elevations, static_cast<int>(i))->valuedouble;
        // The rest must map below 30 to status 0, 30 up to 60 to 1, and 60 or more to 2.
        if (std::fabs(e - 30) < 1 || std::fabs(e - 60) < 1) continue;
        ++compared;
        if (e >= 30) ++daylight;
        const Case &c = cases[i];
        EXPECT_EQ(c.status, e < 30 ? 0 : (e < 60 ? 1 : 2))
            << c.date[0] << "-" << c.date[1] << "-" << c.date[2] << " " << c.hour << ":" << c.minute << " UTC at "
            << c.place.lat << "," << c.place.lon << ": elevation " << e;
    }
    cJSON_Delete(elevations);
    // The table must hold days, not only nights, for the comparison to mean something.
    EXPECT_GT(daylight, 20);
    // More than nine in ten of the 168 cases, over 151, must be compared, so the skipped ones
    // cannot hide a broad disagreement.
    EXPECT_GT(compared, static_cast<int>(cases.size()) * 9 / 10);
}

// Every request refreshes the web connection's watchdog in the shared block.
TEST_F(WebBackend, ARequestRefreshesTheWebConnectFlag) {
    m_share_msg &block = *camera->block;
    // The flag is set to 1 under the block's semaphore, so reading at least 127 afterwards can
    // only come from the request's refresh.
    P(block.signalId, 0);
    block.webConnectFlag = 1;
    V(block.signalId, 0);
    EXPECT_EQ(ask1(R"({"cmd":"startNuc"})"), ack("openNucOK"));
    P(block.signalId, 0);
    const int flag = block.webConnectFlag;
    V(block.signalId, 0);
    EXPECT_GE(flag, 127) << "255, or halved once since";
}

// A client that resets its connection, or leaves before its answer, costs the server nothing.
TEST_F(WebBackend, ServerOutlivesClientsThatVanish) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(getWebBackendBoundPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // First a reset, as SO_LINGER on with a zero timeout makes close drop the connection with a
    // reset; then a plain close before the answer is read.
    for (const bool reset : {true, false}) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        const char request[] = R"({"cmd":"getImuCalibrationStatus"})";
        ASSERT_EQ(send(s, request, sizeof request - 1, 0), static_cast<ssize_t>(sizeof request - 1));
        if (reset) {
            const linger now{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        close(s);
        // A normal request after each one shows the server still serves.
        EXPECT_EQ(ask1(R"({"cmd":"startNuc"})"), ack("openNucOK"));
    }
}

}  // namespace

int main(int argc, char **argv) { runTestsAndEnd(argc, argv, camera); }

// TK820's web backend and shared status block as the on-device web server meets them: the server and
// the block's publisher started once for the process on a free loopback port of a simulated camera,
// every request sent by the web client of tools/ (Python, loopback), stored settings read back with
// sqlite3, the block read by the web client through python3-sysv-ipc and listed by ipcs.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Database/para_set.h"
#include "Hisilicon/qz_venc.h"
#include "Mcu/mcu_protocol.h"
#include "Mcu/peripheral_cache.h"
#include "StatusMonitor/status_monitor.h"
#include "Web/web_preview.h"
#include "greyboard/greyboard.h"
#include "jpeg_image.h"
#include "thread_apis/memp.h"
#include "mode/tri_mode.h"
#include "util/zel_clock.h"
#include "web_camera.h"

namespace {

using tkweb::WebCamera;
// The reply to any request whose shape the backend does not recognise; many cases compare against
// it byte for byte, so it must match the backend's spacing exactly.
const std::string kUnknown = R"({"ack":"unknownCommand"})";
// Replies with several members join them with exactly this separator, so expected replies are
// built from it instead of being written out.
const std::string kSep = ",                        ";  // a comma and 24 spaces

// Made by the first suite set-up and never deleted. main passes this variable by reference, so
// runTestsAndEnd reads it after the run and removes the block, the semaphore set and the root only
// when a camera was made.
WebCamera *camera = nullptr;

// Builds a one-member reply; for example ack("takePhotoOK") gives {"ack":"takePhotoOK"}.
std::string ack(const std::string &word) { return R"({"ack":")" + word + R"("})"; }

// All tests share one camera, one preview thread and one trigger-mode box. SetUp and TearDown put
// back the storage flags, the preview flags, the grey board and any pending mode message, so
// nothing one test leaves reaches the next.
class WebBackend : public ::testing::Test {
protected:
    // WebWatchdog inherits this set-up and runs it again for its own suite; the null check keeps
    // that second run from making a second camera or thread.
    static void SetUpTestSuite() {
        if (camera == nullptr) {
            // A serial with a quote: the reply carries it verbatim.
            camera = new WebCamera(0x5E, {"info.SN=TK\"SIM01", "config.PhotoFormatType=0"});
            // The box must exist before any captureMode request posts a mode to it. memp_init must
            // run before the preview thread takes blocks, and /tmp/video must exist before
            // pictures are written there.
            createMsgBox(&triModeThreadMsgBoxHandle);
            memp_init();
            camera->root.makeDirs("/tmp/video");
            startWebPreviewThread();
        }
        // Runs for every suite, including the one that finds the camera already made, so the
        // preview box is ready before any test posts to it.
        ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&webPreviewMsgBoxHandle) >= 0; }));
    }
    // Storage starts each test writable; tests that check refusals turn it off with
    // setWritable(0).
    void SetUp() override { setWritable(1); }
    // The preview flags and the grey board are reset directly, and the trigger-mode box is
    // emptied, so a mode a test left unread is not fetched by the next test.
    void TearDown() override {
        webPreviewImage = false;
        writePreviewImage = false;
        webPreviewType = 0;
        stopGreyBoard();
        clearMsg(&triModeThreadMsgBoxHandle);
    }
    // The simulated camera's root; the databases and /tmp/video lie under it.
    static const std::string &root() { return camera->root.path(); }
    static std::string ask1(const std::string &r, double wait = 2) { return camera->ask1(r, wait); }

    // Reads one row's value with the sqlite3 tool, without a header, from the info or config
    // database. Trailing newlines and carriage returns are stripped so the result compares equal
    // to the bare stored text.
    static std::string item(bool info, const std::string &table, const std::string &name) {
        std::string v = zeltest::sqliteOutput(info ? zeltest::infoDb(root()) : zeltest::configDb(root()),
                                              "select value from " + table + " where item='" + name + "';", {"-noheader"});
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }
    static std::string configItem(const std::string &table, const std::string &name) { return item(false, table, name); }
    static std::string infoItem(const std::string &name) { return item(true, "info", name); }

    // Write and format enable always move together; with 0, the photo, grey-capture and format
    // commands answer with a Failed ack.
    static void setWritable(int writable) {
        cameraStorageStatus.SDWriteEnable = writable;
        cameraStorageStatus.SDFormatEnable = writable;
    }

    // The next mode change posted to the trigger-mode thread's box; false when none came.
    static bool nextTriMode(MsgBoxMsgInfo *m) {
        // True only when a message of the full MsgBoxMsgInfo size was fetched within the 2000
        // wait; a short or missing fetch counts as no mode change.
        return fetchMsgByWait(&triModeThreadMsgBoxHandle, m, sizeof *m, 2000) == static_cast<int>(sizeof *m);
    }
};

// The first two cases pair a known command with an unknown one. The rest show what makes a request
// unknown: a non-string cmd, a number where text is expected, extra members next to a known key,
// text that is not JSON, and a flight request whose speed is a number.
TEST_F(WebBackend, RequestsOfUnknownShapeAreRefused) {
    struct Case {
        std::string request, answer;
    };
    const Case cases[] = {
        {R"({"cmd":"getGreyCaptureStatus"})", ack("greyCaptureWait")},
        {R"({"cmd":"noSuchCommand"})", kUnknown},
        {R"({"noSuchSetting":"1"})", kUnknown},
        {R"({"a":"1","b":"2","c":"3","d":"4"})", kUnknown},
        {R"({"cmd":5})", kUnknown},
        {R"({"setLanguage":1})", kUnknown},
        {"this is not JSON", kUnknown},
        {R"({"ChannelName":"channel1","ExposureValue":"300"})", ack("setExposureGainOK")},
        {R"({"ChannelName":"channel1","other":"1"})", kUnknown},
        {R"({"ApiPortType":"1","IP":"10.0.0.1","other":"x"})", kUnknown},
        {R"({"height":"100","flightSpeed":10,"flightArea":"1","forwardDirection":"1","sideDirection":"1","imageFormat":"1"})",
         kUnknown},
    };
    // Each case runs the web client again on a fresh connection, so one refusal cannot affect the
    // next case.
    for (const Case &c : cases) EXPECT_EQ(ask1(c.request), c.answer) << c.request;
}

TEST_F(WebBackend, FixedAndStatusReplies) {
    struct Case {
        std::string request, answer;
    };
    // Every exposure value is 50 in a fresh root. The reply lists "all" and then channel1 to
    // channel5, each value quoted.
    const std::string fifty = R"("50")";
    const Case cases[] = {
        {R"({"cmd":"getExposureValue"})", "{\"all\":" + fifty + kSep + "\"channel1\":" + fifty + kSep + "\"channel2\":" +
                                              fifty + kSep + "\"channel3\":" + fifty + kSep + "\"channel4\":" + fifty + kSep +
                                              "\"channel5\":" + fifty + "}"},
        {R"({"cmd":"getSensorModuleInfo"})", R"({"SensorModuleType":"1","SensorModuleID":""})"},
        {R"({"cmd":"getSnVersion"})", R"({"sn":"TK"SIM01","softVersion":"V1.0.0"})"},
        {R"({"cmd":"getLanguage"})", R"({"languageType":"Chinese"})"},
        {R"({"cmd":"takePhotoStatus"})", ack("takePhotoOK")},
        {R"({"cmd":"getVendorInfo"})", std::string("{\"LogoPath\":\"logoImage/ostrel.png\"") + kSep + "\"VendorCh\":\"©" +
                                           webVendors[1].nameCh + "\"" + kSep + "\"VendorEn\":\"©" + webVendors[1].nameEn + "\"" +
                                           kSep + "\"Email\":\"" + webVendors[1].email + "\"}"},
        {R"({"cmd":"getKmlFileStatus"})", ack("kmlFileStatusFailed")},
        {R"({"cmd":"getVideoData"})", ack("getVideoFailed")},
    };
    for (const Case &c : cases) EXPECT_EQ(ask1(c.request), c.answer) << c.request;
    {
        // The cache is written only while a TiffScope lives; the inner block ends it before the
        // backend is asked.
        TiffScope cache;
        memcpy(peripheralCache.tiff_dls.dlsSN, "DLS12345678X", 12);  // twelve characters, no terminator
        // Eight bytes copy "V1.2.3", its embedded terminator and the literal's own terminator, so
        // the version ends inside the field.
        memcpy(peripheralCache.tiff_dls.dlsVersion, "V1.2.3\0", 8);
    }
    // The twelve-character serial without a terminator comes back as its first eleven characters:
    // "DLS12345678X" is answered as "DLS12345678".
    EXPECT_EQ(ask1(R"({"cmd":"getDlsSnVersion"})"), R"({"dlsSn":"DLS12345678","dlsSoftVersion":"V1.2.3"})");
    EXPECT_EQ(ask1(R"({"cmd":"openGreyCapture"})"), ack("openGreyCaptureOK"));
    // An accepted openGreyCapture turns grey-board dimming on, and closeGreyCapture turns it off
    // again.
    EXPECT_TRUE(getGreyBoardDimmingState(nullptr));
    EXPECT_EQ(ask1(R"({"cmd":"getGreyCaptureStatus"})"), ack("greyCaptureWait"));
    EXPECT_EQ(ask1(R"({"cmd":"closeGreyCapture"})"), ack("closeGreyCaptureOK"));
    EXPECT_FALSE(getGreyBoardDimmingState(nullptr));
    // Earlier in this test getKmlFileStatus failed. With IMG_SET_000 and IMG_SET_001 on the U
    // disk, the check returns 1 and the status turns OK.
    std::filesystem::create_directories(root() + "/mnt/udisk/IMG_SET_000");
    std::filesystem::create_directories(root() + "/mnt/udisk/IMG_SET_001");
    EXPECT_EQ(checkKmlDirNum(), 1);
    EXPECT_EQ(ask1(R"({"cmd":"getKmlFileStatus"})"), ack("kmlFileStatusOK"));
    // With storage not writable, each of these three commands answers with an ack that ends in
    // Failed.
    setWritable(0);
    for (const char *r : {R"({"cmd":"opentakePhoto"})", R"({"cmd":"openGreyCapture"})", R"({"cmd":"startFormatSdCard"})"})
        EXPECT_NE(ask1(r).find("Failed\"}"), std::string::npos) << r;
}

TEST_F(WebBackend, IndexTypeIsRefusedInPlayModeI) {
    protocolSetCameraPlayMode(PARA_CAMERA_MODE_I, GPU_KERNEL_REF);
    const std::string gpuMode = configItem("config", "GpuMode");
    const int cache = indexTypeSettingCache.load();
    // A refused index type changes nothing: not the cache, not the work mode, not the stored
    // GpuMode row.
    EXPECT_EQ(ask1(R"({"setExponentialType":"2"})"), ack("setExponentialTypeFailed"));
    EXPECT_EQ(indexTypeSettingCache.load(), cache);
    EXPECT_EQ(config.workmode, PARA_CAMERA_MODE_I);
    EXPECT_EQ(configItem("config", "GpuMode"), gpuMode);
    // Work mode 1 leaves mode I. Index type 3 is then accepted, selects the GNDVI kernel and is
    // reported back as "3".
    EXPECT_EQ(ask1(R"({"setCameraWorkMode":"1"})"), ack("setCameraWorkModeOK"));
    EXPECT_EQ(ask1(R"({"setExponentialType":"3"})"), ack("setExponentialTypeOK"));
    EXPECT_EQ(config.gpuType, GPU_KERNEL_GNDVI);
    EXPECT_EQ(ask1(R"({"cmd":"getExponentialType"})"), R"({"ExponentialType":"3"})");
    // Work mode 0 brings the camera back to mode I, so later tests start where this one began.
    EXPECT_EQ(ask1(R"({"setCameraWorkMode":"0"})"), ack("setCameraWorkModeOK"));
    EXPECT_EQ(config.workmode, PARA_CAMERA_MODE_I);
}

TEST_F(WebBackend, FlightPrediction) {
    // Builds a flight request from height, speed and forward overlap. The area is fixed at
    // 1000000, side overlap at 70 and image format at 1, and every value is a string.
    auto request = [](const char *h, const char *v, const char *f) {
        return std::string(R"({"height":")") + h + R"(","flightSpeed":")" + v + R"(","flightArea":"1000000","forwardDirection":")" +
               f + R"(","sideDirection":"70","imageFormat":"1"})";
    };
    // In the expected reply, intervalDistance 13.5 is imgHight 67.6 times (1 − 0.80), which is
    // 13.52. intervalTime 1.4 is 13.52 over speed 10, which is 1.352 rounded. imgCount 15768 is
    // six times captureTimes 2628.
    EXPECT_EQ(ask1(request("100", "10", "80")),
              "{\"imgHight\":\"67.6\"" + kSep + "\"imgWidth\":\"90.1\"" + kSep + "\"intervalDistance\":\"13.5\"" + kSep +
                  "\"intervalTime\":\"1.4\"" + kSep + "\"flightTime\":\"3800.0\"" + kSep + "\"captureTimes\":\"2628\"" + kSep +
                  "\"imgCount\": \"15768\"" + kSep + "\"storageCapacity\":\"15.4\"}");
    // No spacing or no speed: nothing to count.
    for (const auto &[h, v, f] : {std::tuple{"100", "0", "80"}, std::tuple{"0", "10", "80"}, std::tuple{"100", "10", "100"}}) {
        // Only the two counts and the storage figure are checked for these cases: "0" and "0.0".
        // The other members are not compared.
        const std::string a = ask1(request(h, v, f));
        SCOPED_TRACE(a);
        cJSON *o = cJSON_Parse(a.c_str());
        ASSERT_NE(o, nullptr);
        for (const char *count : {"captureTimes", "imgCount"})
            EXPECT_STREQ(cJSON_GetObjectItem(o, count)->valuestring, "0") << count;
        EXPECT_STREQ(cJSON_GetObjectItem(o, "storageCapacity")->valuestring, "0.0");
        cJSON_Delete(o);
    }
}

// In process with no media connection, sender or stream thread: the reset's addresses are only
// stored and kept in memory here.
TEST_F(WebBackend, FactoryResetStoresItsDefaults) {
    // The photo type and sync signal are changed first so the reset has values to put back. The
    // sync signal change gets five seconds to answer.
    ASSERT_EQ(ask1(R"({"photoType":"1"})"), ack("setParameterOK"));
    ASSERT_EQ(ask1(R"({"setSyncSignalType":"1"})", 5), ack("setSyncSignalTypeOK"));
    EXPECT_EQ(ask1(R"({"cmd":"factoryReset"})"), ack("factoryResetOK"));
    struct Row {
        bool info;
        const char *table, *name, *value;
    };
    // Each row is read from the database it lives in: config and trigger rows from the config
    // database, addresses and ports from the info database.
    for (const Row &r : {Row{false, "config", "WorkMode", "0"}, Row{false, "trigger", "PhotoMode", "0"},
                         Row{false, "config", "PhotoFormatType", "0"}, Row{false, "config", "SyncSignalType", "2"},
                         Row{true, "info", "ProductIP", "192.168.1.54"}, Row{true, "info", "ExtendNetIP", "192.168.1.54"},
                         Row{true, "info", "UserServerIP", "192.168.1.234"}, Row{true, "info", "ApiCmdPort", "23001"},
                         Row{true, "info", "ApiMediaPort", "23002"}, Row{true, "info", "H264SendPort", "23008"}})
        EXPECT_EQ(item(r.info, r.table, r.name), r.value) << r.name;
    EXPECT_EQ(getChosenPicType(), PARA_PIC_TIFF);
    EXPECT_EQ(config.picType, PARA_PIC_TIFF);
    EXPECT_EQ(config.syncSignalType, 2);
    EXPECT_EQ(config.workmode, PARA_CAMERA_MODE_I);
    const uint8_t product[4] = {192, 168, 1, 54}, server[4] = {192, 168, 1, 234};
    EXPECT_EQ(memcmp(config.productIP, product, 4), 0);
    EXPECT_EQ(memcmp(config.extendNetIP, product, 4), 0);
    EXPECT_EQ(memcmp(config.userServerIP, server, 4), 0);
    EXPECT_EQ(config.apiCmdPort, 23001u);
    EXPECT_EQ(config.apiMediaPort, 23002u);
    EXPECT_EQ(config.h264SendPort, 23008u);
}

TEST_F(WebBackend, CaptureModesStoreAndPostTheirParameters) {
    // Always sends all nine members, though each mode reads only some, so a case shows which
    // members a mode uses and stores.
    auto nine = [](const char *mode, const char *a, const char *b, const char *c, const char *d) {
        return std::string(R"({"captureMode":")") + mode + R"(","timeInterval":")" + a + R"(","minValidAltitude":"12",)" +
               R"("signalTrigType":"1","pwmThreshold":")" + b + R"(","overlap":"75","flyAltitude":")" + c +
               R"(","refFlyVelocity":")" + d + R"(","imageFormat":"1"})";
    };
    struct Case {
        std::string request;
        MODE_TYPE mode;
        float arg0, arg1;
        std::vector<std::pair<const char *, const char *>> rows;
    };
    // Worked values: mode 2 posts a pwmThreshold of "0" as 1.5 and stores 1.500000. Mode 3 posts a
    // flyAltitude of "-1" as 1 and stores 1.000000. Mode 1 posts its interval 0.5 and altitude 12
    // as its two arguments.
    const Case cases[] = {
        {nine("1", "0.5", "2", "50", "3"), TRI_MODE_TIME, 0.5f, 12, {{"PhotoMode", "1"}, {"TimeInterval", "1.000000"}, {"MinValidAltitude", "12"}}},
        {nine("2", "1", "0", "50", "3"), TRI_MODE_EX, 1, 1.5f, {{"PhotoMode", "2"}, {"SignalTrigType", "1"}, {"PwmThreshold", "1.500000"}}},
        {nine("3", "1", "2", "-1", "4.5"), TRI_MODE_OVLP, 75, 1,
         {{"PhotoMode", "3"}, {"Overlap", "75"}, {"FlyAltitude", "1.000000"}, {"RefFlyVelocity", "4.5"}}},
        // Text values reach the database as they stand.
        {nine("0'; drop table trigger;--", "1", "2", "3", "4"), TRI_MODE_OFF, 0, 0, {{"PhotoMode", "0'; drop table trigger;--"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ask1(c.request), ack("setParameterOK"));
        // Each accepted request posts exactly one mode message; its TriMode and first two float
        // arguments are compared with the case.
        MsgBoxMsgInfo m{};
        ASSERT_TRUE(nextTriMode(&m));
        EXPECT_EQ(m.TriMode, static_cast<uint32_t>(c.mode));
        EXPECT_FLOAT_EQ(m.farg[0], c.arg0);
        EXPECT_FLOAT_EQ(m.farg[1], c.arg1);
        for (const auto &[name, value] : c.rows) EXPECT_EQ(configItem("trigger", name), value) << name;
    }
    // A mode missing a member it reads changes nothing.
    EXPECT_EQ(ask1(R"({"captureMode":"1","a":"1","b":"1","c":"1","d":"1","e":"1","f":"1","g":"1","h":"1"})"), kUnknown);
    // After the text mode was stored, the trigger table still answers and holds that text exactly
    // as sent.
    EXPECT_EQ(configItem("trigger", "PhotoMode"), "0'; drop table trigger;--");
}

// Only band TIFFs and reflectance JPEGs exist: another type would leave every shutter saving the
// colour JPEG alone, stored across restarts.
TEST_F(WebBackend, PictureTypesOtherThanTheTwoAreRefused) {
    ASSERT_EQ(ask1(R"({"photoType":"1"})"), ack("setParameterOK"));
    EXPECT_EQ(configItem("config", "PhotoFormatType"), "1");
    // Each of these is refused, even 256 and 257, whose low bytes are 0 and 1. The stored row, the
    // in-memory type and the chosen type all stay JPEG.
    for (const char *v : {"2", "-1", "256", "257"}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(ask1(std::string(R"({"photoType":")") + v + "\"}"), ack("setParameterFailed"));
        EXPECT_EQ(configItem("config", "PhotoFormatType"), "1");
        EXPECT_EQ(config.picType, PARA_PIC_JPEG);
        EXPECT_EQ(getChosenPicType(), PARA_PIC_JPEG);
    }
    // Type 0 brings back TIFF, both stored and in memory, for the tests that follow.
    EXPECT_EQ(ask1(R"({"photoType":"0"})"), ack("setParameterOK"));
    EXPECT_EQ(configItem("config", "PhotoFormatType"), "0");
    EXPECT_EQ(config.picType, PARA_PIC_TIFF);
    EXPECT_EQ(getChosenPicType(), PARA_PIC_TIFF);
}

// A text stored as received that does not fit its row whole is refused before anything is stored or
// set: answered as set, the mode would run while the rows kept the old one for the next start.
TEST_F(WebBackend, CaptureModeTextsThatDoNotFitAreRefused) {
    struct Members {
        // Defaults for a valid mode-1 request; each refused case overrides only the member under
        // test, using designated initializers.
        std::string mode = "1", timeInterval = "2", minValidAltitude = "12", signalTrigType = "1", pwmThreshold = "2",
                    overlap = "75", flyAltitude = "50", refFlyVelocity = "3";
    };
    auto request = [](const Members &m) {
        return R"({"captureMode":")" + m.mode + R"(","timeInterval":")" + m.timeInterval + R"(","minValidAltitude":")" +
               m.minValidAltitude + R"(","signalTrigType":")" + m.signalTrigType + R"(","pwmThreshold":")" +
               m.pwmThreshold + R"(","overlap":")" + m.overlap + R"(","flyAltitude":")" + m.flyAltitude +
               R"(","refFlyVelocity":")" + m.refFlyVelocity + R"(","imageFormat":"1"})";
    };
    // Sets mode 0 and takes its message, so each refusal below can be checked against PhotoMode
    // "0" and an empty box.
    ASSERT_EQ(ask1(request(Members{.mode = "0"})), ack("setParameterOK"));
    MsgBoxMsgInfo m{};
    ASSERT_TRUE(nextTriMode(&m));
    // 64 characters: 63 zeros and then a 9, one more than a row holds whole.
    const std::string long64 = std::string(63, '0') + "9";
    // Each member is one that its mode reads and stores as text. The first case is "3" followed by
    // 63 spaces, also 64 characters.
    const Members refused[] = {
        {.mode = "3" + std::string(63, ' ')},
        {.minValidAltitude = long64},
        {.mode = "2", .signalTrigType = long64},
        {.mode = "3", .overlap = long64},
        {.mode = "3", .refFlyVelocity = long64},
    };
    for (const Members &c : refused) {
        SCOPED_TRACE(request(c));
        EXPECT_EQ(ask1(request(c)), ack("setParameterFailed"));
        EXPECT_EQ(configItem("trigger", "PhotoMode"), "0");
        // With a wait of 0, the fetch returns 0 at once when no message is waiting.
        EXPECT_EQ(fetchMsgByWait(&triModeThreadMsgBoxHandle, &m, sizeof m, 0), 0) << "no mode was set";
    }
    // 63 characters fit and are stored whole.
    const std::string mode63 = "1" + std::string(62, ' ');
    EXPECT_EQ(ask1(request(Members{.mode = mode63, .minValidAltitude = long64.substr(1)})), ack("setParameterOK"));
    EXPECT_EQ(configItem("trigger", "PhotoMode"), mode63);
    EXPECT_EQ(configItem("trigger", "MinValidAltitude"), long64.substr(1));
    ASSERT_TRUE(nextTriMode(&m));
    EXPECT_EQ(m.TriMode, static_cast<uint32_t>(TRI_MODE_TIME));
}

// A mode whose rows cannot all be stored is refused with nothing of it stored or set: answered as
// set, it would run while the next start loaded another.
TEST_F(WebBackend, CaptureModesThatCannotBeStoredAreRefused) {
    auto request = [](const char *mode) {
        return std::string(R"({"captureMode":")") + mode + R"(","timeInterval":"3","minValidAltitude":"40",)" +
               R"("signalTrigType":"1","pwmThreshold":"2","overlap":"80","flyAltitude":"60",)" +
               R"("refFlyVelocity":"5","imageFormat":"1"})";
    };
    // Each case breaks the trigger table directly with sqlite3 in one of two ways: by deleting a
    // row the mode writes, or by adding an SQL trigger that aborts every update.
    const std::string db = zeltest::configDb(root());
    ASSERT_EQ(ask1(request("0")), ack("setParameterOK"));
    MsgBoxMsgInfo m{};
    ASSERT_TRUE(nextTriMode(&m));
    struct Case {
        const char *mode, *breakIt, *mendIt;
    };
    // The read-only SQL trigger hits mode 2, which needs only updates to rows that exist. Deleting
    // PhotoMode breaks even mode 0.
    const Case cases[] = {
        {"1", "delete from trigger where item='MinValidAltitude';",
         "insert into trigger values ('MinValidAltitude', '12');"},
        {"3", "delete from trigger where item='RefFlyVelocity';", "insert into trigger values ('RefFlyVelocity', '3');"},
        {"2", "create trigger ro before update on trigger begin select raise(abort, 'read-only'); end;",
         "drop trigger ro;"},
        {"0", "delete from trigger where item='PhotoMode';", "insert into trigger values ('PhotoMode', '0');"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.breakIt);
        ASSERT_EQ(zeltest::sqlite(db, c.breakIt).status, 0);
        // The whole table is snapshotted so the refusal can be shown to have stored none of its
        // rows, not just PhotoMode.
        const std::string before = zeltest::sqliteOutput(db, "select item, value from trigger order by item;");
        EXPECT_EQ(ask1(request(c.mode)), ack("setParameterFailed"));
        EXPECT_EQ(zeltest::sqliteOutput(db, "select item, value from trigger order by item;"), before);
        EXPECT_EQ(fetchMsgByWait(&triModeThreadMsgBoxHandle, &m, sizeof m, 0), 0) << "no mode was set";
        // After the table is mended, the same request succeeds and posts its mode; that message is
        // taken so the next case starts with an empty box.
        ASSERT_EQ(zeltest::sqlite(db, c.mendIt).status, 0);
        EXPECT_EQ(ask1(request(c.mode)), ack("setParameterOK"));
        EXPECT_EQ(configItem("trigger", "PhotoMode"), c.mode);
        ASSERT_TRUE(nextTriMode(&m));
    }
}

TEST_F(WebBackend, ApiPortAddressesAreCheckedBeforeTheyAreStored) {
    EXPECT_EQ(ask1(R"({"ApiPortType":"1","IP":"10.1.2.3","serverIP":"10.1.2.200"})"), ack("ApiPortTypeOK"));
    EXPECT_EQ(ask1(R"({"cmd":"getApiPortInfo"})"), R"({"ApiPortType":"1","IP":"10.1.2.3","serverIP":"10.1.2.200"})");
    EXPECT_EQ(infoItem("ProductIP"), "10.1.2.3");
    // Rejected forms: an octet over 255, three or five parts, a trailing space, a sign, letters,
    // and empty text. Each one is sent in both fields.
    for (const char *bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", "-1.2.3.4", "a.b.c.d", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ask1(std::string(R"({"ApiPortType":"1","IP":"10.1.2.3","serverIP":")") + bad + "\"}"), ack("ApiPortIpFailed"));
        // A bad address in either field leaves both stored addresses as they were, not just the
        // field that was bad.
        EXPECT_EQ(infoItem("UserServerIP"), "10.1.2.200");
        EXPECT_EQ(ask1(std::string(R"({"ApiPortType":"1","IP":")") + bad + R"(","serverIP":"10.1.2.200"})"), ack("ApiPortIpFailed"));
        EXPECT_EQ(infoItem("ProductIP"), "10.1.2.3");
    }
    // The in-memory server address also keeps the last accepted value, 10.1.2.200.
    const uint8_t server[4] = {10, 1, 2, 200};
    EXPECT_EQ(memcmp(config.userServerIP, server, 4), 0);
}

TEST_F(WebBackend, ImuCalibrationStatusReplies) {
    // Under the status lock, sets the calibration status, clears every quadrant, and sets entry i
    // of quadrant row 0 to bit i of q0. For example, 0x05 sets entries 0 and 2.
    auto setMag = [](mcuProtocolSyncStatus &s, uint8_t status, uint8_t q0) {
        pthread_mutex_lock(&s.lock);
        s.mag_calb_status = status;
        s.mag_calb_step = 0;
        memset(s.mag_calb_quadrant, 0, sizeof s.mag_calb_quadrant);
        for (int i = 0; i < 8; ++i) s.mag_calb_quadrant[0][i] = (q0 >> i) & 1;
        pthread_mutex_unlock(&s.lock);
    };
    // The expected reply is the ack followed by range1 to range8, one character from r each.
    auto reply = [](const char *word, const char *r) {
        std::string s = std::string(R"({"ack":")") + word + "\"";
        for (int i = 0; i < 8; ++i) s += ",\"range" + std::to_string(i + 1) + "\":\"" + r[i] + "\"";
        return s + "}";
    };
    // With the DLS marked not connected, the reply follows coSyncStatus. Quadrant 0x05 reads as
    // ranges "10100000" while calibration waits.
    dlsConnectStatus.store(0);
    setMag(dlsSyncStatus, 0, 0);
    setMag(coSyncStatus, 0, 0x05);
    EXPECT_EQ(ask1(R"({"cmd":"getImuCalibrationStatus"})"), reply("imuCalibrationWait", "10100000"));
    // Once calibration is OK, all eight ranges read 1, whatever the quadrant bits; when it has
    // failed, all read 0.
    setMag(coSyncStatus, 1, 0x0F);
    EXPECT_EQ(ask1(R"({"cmd":"getImuCalibrationStatus"})"), reply("imuCalibrationOK", "11111111"));
    setMag(coSyncStatus, 2, 0);
    EXPECT_EQ(ask1(R"({"cmd":"getImuCalibrationStatus"})"), reply("imuCalibrationFailed", "00000000"));
    // Clears the status so later tests see no calibration state.
    setMag(coSyncStatus, 0, 0);
}

TEST_F(WebBackend, ASecondClientWaitsForTheFirst) {
    // Uses raw sockets instead of the web client, so a connection can be held open while a second
    // one is tried.
    auto connectTo = [] {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(getWebBackendBoundPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return s;
    };
    // Waits up to ms for data and returns what one recv brings, or empty on a timeout, an error or
    // a closed connection.
    auto answerWithin = [](int s, int ms) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return std::string();
        char buf[256];
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    const std::string req = R"({"cmd":"takePhotoStatus"})";
    const int first = connectTo();
    ASSERT_EQ(send(first, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(answerWithin(first, 5000), ack("takePhotoOK"));
    const int second = connectTo();
    ASSERT_EQ(send(second, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // While the first connection stays open, the second gets no answer within 300 ms; once the
    // first is closed, the waiting request is answered.
    EXPECT_EQ(answerWithin(second, 300), "");
    close(first);
    EXPECT_EQ(answerWithin(second, 5000), ack("takePhotoOK"));
    close(second);
}

TEST_F(WebBackend, ARequestThatFillsTheBufferIsRefusedAndTheServerGoesOn) {
    // The prefix is 32 characters; 990 x's and the closing quote and brace bring it to exactly
    // 1024.
    std::string big = R"({"cmd":"takePhotoStatus","pad":")";
    big += std::string(1024 - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), 1024u);
    // Both requests go on one connection: the full-buffer one is refused as unknown, and the one
    // after it is still answered.
    const std::vector<std::string> a = camera->ask({big, R"({"cmd":"takePhotoStatus"})"});
    EXPECT_EQ(a[0], kUnknown);
    EXPECT_EQ(a[1], ack("takePhotoOK"));
}

TEST_F(WebBackend, VideoDataNamesTheFileAndAsksForTheNextPicture) {
    // Opening the live view sets the preview flag and pauses the timer trigger.
    ASSERT_EQ(ask1(R"({"cmd":"openVideo"})"), ack("openVideoOK"));
    EXPECT_TRUE(webPreviewImage.load());
    EXPECT_EQ(timerTriggerPause.load(), 1);
    // The starting selector and count are read rather than assumed, since earlier tests may have
    // moved them.
    const uint8_t sel = previewTickFlag.load();
    const uint32_t count = videoCount.load();
    auto url = [](const char *family, int s, uint32_t n) {
        return std::string(R"({"url":"video/)") + family + std::to_string(s) + R"(.jpg","videoCount":")" + std::to_string(n) + "\"}";
    };
    // The answer names the selector's RGB file and the count; it then flips the selector and adds
    // one to the count.
    EXPECT_EQ(ask1(R"({"cmd":"getVideoData"})"), url("rgbPhoto", sel, count));
    EXPECT_EQ(previewTickFlag.load(), sel ^ 1);
    EXPECT_EQ(videoCount.load(), count + 1);
    // While a picture is being written: the name, no new request.
    writePreviewImage = true;
    vencStreamStatus[VENC_PREVIEW_RGB_CHN] = 0;
    EXPECT_EQ(ask1(R"({"cmd":"getVideoData"})"), url("rgbPhoto", sel ^ 1, count + 1));
    EXPECT_EQ(videoCount.load(), count + 1);
    EXPECT_EQ(vencStreamStatus[VENC_PREVIEW_RGB_CHN], 0);
    writePreviewImage = false;
    // The index type asks channel 7 and names the index family.
    ASSERT_EQ(ask1(R"({"setVideoType":"1"})"), ack("setVideoTypeOK"));
    EXPECT_EQ(ask1(R"({"cmd":"getVideoType"})"), R"({"videoType":"1"})");
    // With video type 1, the answer names the index family and sets the NDVI channel; the count
    // moves on to count + 2.
    EXPECT_EQ(ask1(R"({"cmd":"getVideoData"})"), url("indexPhoto", sel, count + 1));
    EXPECT_EQ(vencStreamStatus[VENC_PREVIEW_NDVI_CHN], 1);
    EXPECT_EQ(videoCount.load(), count + 2);
    // The picture asked for lands in the file the next answer names; the page fetches it from there.
    void *mem = memp_malloc(tk820::MEMP_RGB);
    ASSERT_NE(mem, nullptr);
    const std::vector<uint8_t> jpeg = zeltest::makeJpeg(1024, 768);
    memcpy(mem, jpeg.data(), jpeg.size());
    MsgBoxMsgInfo picture{};
    picture.Savemem = mem;
    picture.picLen[0] = static_cast<uint32_t>(jpeg.size());
    postViRawToPreview(&picture, PIC_NDVI_PREVIEW_SAVE);
    const std::string next = root() + "/tmp/video/indexPhoto" + std::to_string(sel ^ 1) + ".jpg";
    // Waits both for the file and for the write flag to clear, so the answer that follows names a
    // complete file.
    ASSERT_TRUE(zeltest::waitFor([&] { return zeltest::fileExists(next) && !writePreviewImage.load(); }));
    const std::string answer = ask1(R"({"cmd":"getVideoData"})");
    EXPECT_EQ(answer, url("indexPhoto", sel ^ 1, count + 2));
    // $0, $1 and $2 are the web client, the root and the page's relative path. The client fetches
    // the file, djpeg decodes it, and head keeps only the PNM header.
    const zeltest::ToolResult fetched =
        zeltest::runTool({"/bin/sh", "-c", "/usr/bin/python3 \"$0\" preview \"$1\" \"$2\" | djpeg -pnm | head -c 20",
                          camera->webClient(), root(), "video/indexPhoto" + std::to_string(sel ^ 1) + ".jpg"},
                         true);
    EXPECT_EQ(fetched.out.substr(0, 11), "P6\n1024 768") << fetched.out;
    // Closing reverses the opening: the preview flag is cleared, the NDVI channel is off and the
    // timer trigger resumes. After that, getVideoData fails.
    ASSERT_EQ(ask1(R"({"cmd":"closeVideo"})"), ack("closeVideoOK"));
    EXPECT_FALSE(webPreviewImage.load());
    EXPECT_EQ(vencStreamStatus[VENC_PREVIEW_NDVI_CHN], 0);
    EXPECT_EQ(timerTriggerPause.load(), 0);
    EXPECT_EQ(ask1(R"({"cmd":"getVideoData"})"), ack("getVideoFailed"));
    // Puts the video type back to 0 for later tests; the reply is not checked.
    ask1(R"({"setVideoType":"0"})");
}

TEST_F(WebBackend, TheBlockReadsAsTheCameraHoldsIt) {
    {
        TiffScope cache;
        // Distinctive values in several cache sections, so a field read at the wrong offset of the
        // block would show up.
        peripheralCache.tiff_comcu.mcu_baro.imu_pa = 101325.5f;
        peripheralCache.tiff_comcu.mcu_imu.imu_roll = -3.25f;
        peripheralCache.tiff_dls.dls_gps.gps_longitude = 1134567890;
        memcpy(peripheralCache.tiff_dls.dlsSN, "DLS000000042", 12);
        peripheralCache.rtk_info.rtk_info_update = true;
        peripheralCache.rtk_info.rtk_longitude = 113.4567890123;
    }
    cameraStorageStatus = {64000, 32000, 1, 1, 1};
    cameraTemperature = {41.5f, 30.25f};
    // 0x3F and 1 << 3 appear in the block as 63 and 8; these two values, with the storage total,
    // mark that a refresh has happened.
    viChnStatus = 0x3F;
    CameraStatus.state = static_cast<uint16_t>(1u << 3);
    // A full refresh after the changes: two passes of the publisher.
    const zeltest::ToolResult before = camera->readBlock();
    // Polls the block through the web client until the three markers appear, then reads it once
    // more to parse.
    ASSERT_TRUE(zeltest::waitFor([] {
        const zeltest::ToolResult r = camera->readBlock();
        return r.out.find("\"storageTotalMiB\": 64000") != std::string::npos && r.out.find("\"viChnStatus\": 63") != std::string::npos &&
               r.out.find("\"cameraStatus\": 8") != std::string::npos;
    }));
    const zeltest::ToolResult r = camera->readBlock();
    ASSERT_EQ(r.status, 0) << r.out;
    cJSON *o = cJSON_Parse(r.out.c_str());
    ASSERT_NE(o, nullptr) << r.out;
    auto num = [&](const char *n) { return cJSON_GetObjectItem(o, n)->valuedouble; };
    // The block carries the semaphore set's id that the camera recorded, and its size is 504
    // bytes.
    EXPECT_EQ(num("signalId"), camera->block->signalId);
    EXPECT_EQ(num("size"), 504);
    EXPECT_EQ(num("storageFreeMiB"), 32000);
    EXPECT_EQ(num("storageWriteEnable"), 1);
    EXPECT_EQ(num("cpuTemperature"), 41.5);
    EXPECT_EQ(num("pcbTemperature"), 30.25);
    EXPECT_EQ(num("baroPressure"), 101325.5);
    EXPECT_EQ(num("imuRoll"), -3.25);
    EXPECT_EQ(num("gpsLongitude"), 1134567890);
    EXPECT_STREQ(cJSON_GetObjectItem(o, "dlsSN")->valuestring, "DLS000000042");
    EXPECT_EQ(num("rtkInfoUpdate"), 1);
    EXPECT_EQ(num("rtkLongitude"), 113.4567890123);
    EXPECT_EQ(num("dlsConnectStatus"), 1);
    EXPECT_EQ(num("exposureMode"), 0);
    EXPECT_EQ(num("reserved2"), 0);
    EXPECT_EQ(num("reserved3"), 0);
    EXPECT_GT(num("webConnectFlag"), 0);
    cJSON_Delete(o);

    // The DLS goes silent after a heartbeat answer: the status monitor's fourth check sets DLS_NC_BIT,
    // and the next refresh clears dlsConnectStatus.
    dlsConnectStatus.store(255);
    int checks = 0;
    {
        zeltest::CaptureStdout quiet;
        while ((getCameraStatus() & 1u << DLS_NC_BIT) == 0 && checks < 10) {
            checkCameraStatusPass();
            ++checks;
        }
    }
    EXPECT_EQ(checks, 4);
    // Only the publisher's next refresh carries the cleared connection status into the block.
    EXPECT_TRUE(zeltest::waitFor([] { return camera->readBlock().out.find("\"dlsConnectStatus\": 0") != std::string::npos; }));

    // ipcs: a block of 504 bytes with mode 666 and a set of one semaphore.
    char key[16];
    // The key is formatted as ipcs prints it, "0x" and eight hex digits, which fits the 16-byte
    // buffer with its terminator.
    snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(ftok(root().c_str(), SHARE_MEM_PROJ_ID)));
    const std::string shm = zeltest::runTool({"ipcs", "-m"}, true).out;
    const size_t at = shm.find(key);
    ASSERT_NE(at, std::string::npos) << shm;
    // Takes the block's line from its key to the end of that line, so the mode and size are looked
    // for only there.
    const std::string line = shm.substr(at, shm.find('\n', at) - at);
    EXPECT_NE(line.find(" 666 "), std::string::npos) << line;
    EXPECT_NE(line.find(" 504 "), std::string::npos) << line;
    // The semaphore set's key is the one WebCamera built from the key tag and the pid.
    snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(camera->semKey));
    const std::string sem = zeltest::runTool({"ipcs", "-s"}, true).out;
    const size_t sat = sem.find(key);
    ASSERT_NE(sat, std::string::npos) << sem;
    const std::string sline = sem.substr(sat, sem.find('\n', sat) - sat);
    std::istringstream fields(sline);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    ASSERT_EQ(f.size(), 5u) << sline;  // key, semid, owner, perms, nsems
    EXPECT_EQ(f[3], "666");
    EXPECT_EQ(f[4], "1");
}

// On the stepped clock the publisher refreshes only when the test moves the clock by a period: every
// flag value and the watchdog's moment are exact, however late the threads run.
class WebWatchdog : public WebBackend {
protected:
    // Sets the clock to stepped, then waits until the publisher sleeps on it, so the first step
    // counts as a whole period.
    void SetUp() override {
        WebBackend::SetUp();
        zelClockSetStepped(true);
        ASSERT_TRUE(waitForPublisher());
    }
    void TearDown() override {
        // The clock goes back to normal before the shared tear-down, so the publisher is not left
        // waiting on steps that never come.
        zelClockSetStepped(false);
        WebBackend::TearDown();
    }
    // A sleeper on the clock means the publisher has finished its refresh and is waiting for the
    // next period.
    static bool waitForPublisher() { return zeltest::waitFor([] { return zelClockSleepersWaiting() > 0; }); }
    // One refresh period; false when the publisher did not come back to its sleep.
    static bool period() {
        // Moves the stepped clock by one refresh period, then waits until the publisher is asleep
        // again.
        zelClockStep(SHARE_MEM_PERIOD_MS * 1000);
        return waitForPublisher();
    }
    // Reads the flag straight from the mapped block.
    static uint8_t flag() { return camera->block->webConnectFlag; }
};

TEST_F(WebWatchdog, TheFlagHalvesEveryTwoSecondsAndWithTheLiveViewOffNothingElseHappens) {
    // With the live view off, the pause flag is set to 1; at the end it must still be 1, showing
    // the watchdog closed nothing.
    setTimerTrggerPauseFlag(1);
    // Any request sets the flag to 255; after that it only halves, period by period.
    ASSERT_EQ(ask1(R"({"cmd":"takePhotoStatus"})"), ack("takePhotoOK"));
    EXPECT_EQ(flag(), 255);
    std::vector<uint8_t> seen{flag()};
    std::vector<int> periods{0};
    for (int p = 0; p < 100; ++p) {
        ASSERT_TRUE(period());
        if (flag() != seen.back()) {
            seen.push_back(flag());
            periods.push_back(p + 1);
        }
    }
    EXPECT_EQ(seen, (std::vector<uint8_t>{255, 127, 63, 31, 15, 7, 3, 1, 0}));
    // Only the gaps between halvings are compared with SHARE_MEM_REFRESHES_PER_HALVING; the gap
    // from the request to the first halving is not checked.
    for (size_t i = 2; i < periods.size(); ++i) EXPECT_EQ(periods[i] - periods[i - 1], SHARE_MEM_REFRESHES_PER_HALVING);
    EXPECT_EQ(timerTriggerPause.load(), 1);  // nothing closed the live view
    setTimerTrggerPauseFlag(0);
}

TEST_F(WebWatchdog, RequestsKeepTheLiveViewOpenAndSilenceClosesIt) {
    ASSERT_EQ(ask1(R"({"cmd":"openVideo"})"), ack("openVideoOK"));
    // Four rounds of 50 periods, each followed by a request, show that a request within each 10 s
    // keeps the live view open.
    for (int r = 0; r < 4; ++r) {
        for (int p = 0; p < 50; ++p) ASSERT_TRUE(period());  // 10 s
        ASSERT_TRUE(webPreviewImage.load()) << r;
        ASSERT_EQ(ask1(R"({"cmd":"takePhotoStatus"})"), ack("takePhotoOK"));
    }
    zeltest::CaptureStdout out;
    int periods = 0;
    // After the last request, periods are stepped until the view closes, at most 200 of them.
    while (webPreviewImage.load() && periods < 200) {
        ASSERT_TRUE(period());
        ++periods;
    }
    // The closing moment in milliseconds must fall between 14 and 16 seconds after the last
    // request. Closing also resumes the timer trigger and prints the close line.
    const uint64_t ms = periods * SHARE_MEM_PERIOD_MS;
    EXPECT_GE(ms, 14000u);
    EXPECT_LE(ms, 16000u);
    EXPECT_EQ(timerTriggerPause.load(), 0);
    EXPECT_TRUE(zeltest::waitFor([&] { return out.text().find("### Close video ###") != std::string::npos; })) << out.text();
}

}  // namespace

// Passes the global itself, not its current value, so runTestsAndEnd sees the camera that the
// tests made.
int main(int argc, char **argv) { tkweb::runTestsAndEnd(argc, argv, camera); }

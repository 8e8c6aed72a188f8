// The API command set driven through a channel of the framed protocol whose send port keeps every
// frame: answers decoded from the frames, settings read back with the sqlite3 tool, calls into later
// modules from the doubles' journal, the exposure from the media stand-in's ISP, shell commands from
// the command-server stand-in's journal and console lines from a FIFO in place of the serial console.
#include "ExtInterlPort/api_function.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "../../base_library/api_protocol/api_link_fixture.h"
#include "Database/config.h"
#include "Hisilicon/qz_isp.h"
#include "Hisilicon/qz_venc.h"
#include "Hisilicon/qz_video.h"
#include "Hisilicon/msg_box_types.h"
#include "Mcu/peripheral_cache.h"
#include "StatusMonitor/status_monitor.h"
#include "VencH264/h264_send.h"
#include "Web/web_server.h"
#include "stream_switches.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_types.h"
#include "camera_root.h"
#include "command_server.h"
#include "devsim.h"
#include "doubles.h"
#include "hisim.h"
#include "Hisilicon/qz_rgn.h"
#include "gpu/gpu_runtime.h"
#include "greyboard/greyboard.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "sony_imx265/imx265.h"
#include "sony_imx577/imx577.h"
#include "storage/storage_manager.h"
#include "test_support.h"
#include "thread_apis/msgbox.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"
#include "vo_journal.h"

using apitest::Bytes;
using namespace zeltest;

namespace {

// Packs the arguments' bytes back to back in host byte order, with no padding between them.
template <typename... T>
Bytes le(T... v) {
    // The fold over sizeof gives the total size; with no arguments the "+ 0" makes it 0.
    Bytes b((sizeof(T) + ... + 0));
    size_t offset = 0;
    ((memcpy(b.data() + offset, &v, sizeof v), offset += sizeof v), ...);
    return b;
}

// Reads a T at offset; if it would run past the end it returns a zero T, so a short answer
// compares as 0.
template <typename T>
T at(const Bytes &b, size_t offset) {
    // Value-initialised, so the out-of-range result is zero.
    T v{};
    if (offset + sizeof v <= b.size()) memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// The switch requests in the GPU runtime's switch box, which the test reads in the switch thread's
// place, as "switchGpuKernel(type)"; the box is left empty.
std::vector<std::string> gpuSwitches() {
    std::vector<std::string> out;
    MsgBoxMsgInfo msg;
    // A zero wait drains the box: the loop stops at the first fetch that does not return a whole
    // message.
    while (fetchMsgByWait(&threadGpuMsgSwitchBoxHandle, &msg, sizeof msg, 0) == static_cast<int>(sizeof msg))
        out.push_back("switchGpuKernel(" + std::to_string(msg.gpuSwitch) + ")");
    return out;
}

// The OSD's show and hide orders in the OSD thread's box, which the test reads in the thread's place,
// as "RGNShow(enable)"; the box is left empty.
std::vector<std::string> osdShows() {
    std::vector<std::string> out;
    MsgBoxOSDMsgInfo m;
    while (fetchMsgByWait(&threadOSDMsgBoxHandle, &m, sizeof m, 0) == static_cast<int>(sizeof m)) {
        // The GPU thread's label orders, when a pipeline brought up started it, come whenever they come.
        if (m.evt == 1 || m.evt == 2) out.push_back("RGNShow(" + std::to_string(m.evt - 1) + ")");
    }
    return out;
}

// The doubles' calls as "name(arg,...)", the recordings' stop records as "stopRecord(type)" and the
// recording flags each stream switch applies as "recordingFlags(mp4out,mp4Rgbout)", then the OSD's
// shows and the GPU switches requested.
std::vector<std::string> calls() {
    journalStopRecords();
    std::vector<std::string> out;
    for (const DoubleCall &c : doubleCalls()) {
        // A stream switch is reported only by its two recording flags, so cases need not list its
        // other arguments.
        if (c.function == "H264streamControl") {
            out.push_back("recordingFlags(" + std::to_string(c.num("mp4out")) + "," + std::to_string(c.num("mp4Rgbout")) +
                          ")");
            continue;
        }
        // These two are left out of the list entirely, so no expectation has to mention them.
        if (c.function == "vencStreamControl" || c.function == "getPicSaveIndex") continue;
        std::string s = c.function;
        std::string args;
        // The values are joined in the order of c.args and the keys are dropped.
        for (const auto &[key, value] : c.args) args += (args.empty() ? "" : ",") + value;
        // A call without arguments shows as its bare name.
        if (!args.empty()) s += '(' + args + ')';
        out.push_back(s);
    }
    // The OSD orders and then the GPU switches come after all the doubles' calls, and reading them
    // also empties both boxes.
    for (const std::string &s : osdShows()) out.push_back(s);
    for (const std::string &s : gpuSwitches()) out.push_back(s);
    return out;
}

// The zoom's crops of VPSS group 0 channel 0 in the media stand-in's journal: "crop(enable,coord,x,y,w,h)".
std::vector<std::string> crops() {
    std::vector<std::string> out;
    for (const std::string &l : zelhisi::journalLines()) {
        cJSON *j = cJSON_Parse(l.c_str());
        // Lines that are not JSON are skipped.
        if (j == nullptr) continue;
        const cJSON *op = cJSON_GetObjectItemCaseSensitive(j, "op");
        if (cJSON_IsString(op) && std::string(op->valuestring) == "HI_MPI_VPSS_SetChnCrop") {
            std::string s;
            // Each value is truncated to an integer, for example crop(1,0,125,125,750,750).
            for (const char *k : {"enable", "coord", "x", "y", "w", "h"})
                s += (s.empty() ? "" : ",") + std::to_string(static_cast<long long>(
                                                  cJSON_GetObjectItemCaseSensitive(j, k)->valuedouble));
            out.push_back("crop(" + s + ")");
        }
        // Every parsed line is freed, matched or not.
        cJSON_Delete(j);
    }
    return out;
}

// The media pipeline up on the simulated board, its media clock stepped (no frames flow), so that the
// exposure commands reach every pipe's ISP; torn down with the ISP run threads joined.
struct MediaUp {
    MediaUp() {
        zeldev::setProfile(zeldev::Profile::Tk820);
        zeldev::resetBoard();
        zelhisi::reset();
        zelhisi::setStepped(true);
        CaptureStdout quiet;
        // Brought up as a restart: the commands need the pipes' ISP, not the GPU, dispatch, feed and grab
        // threads; the GPU's switch thread would take the switch requests these tests read from its box.
        stViConfig.hot = 1;
        qz_video();
    }
    ~MediaUp() {
        {
            CaptureStdout quiet;
            // The encoder channels closed as qz_videoStop closes them: the detached stream thread logs
            // its select error and ends before the case's settings and root, which it logs with, go.
            for (int c = 0; c < static_cast<int>(VENC_CH_MAX); ++c) closeVenc(c);
            // The wait lasts until no task of this process is named like the stream thread.
            EXPECT_TRUE(zeltest::waitFor([] { return streamThreads() == 0; }));
            // Its last line took the logger's lock; this one orders that line before what follows.
            kx_printf(KX_LOG_WARNIG, "encoder stream thread ended\n");
            // Each working VI's ISP is closed, using the ids and infos the bring-up recorded.
            for (int i = 0; i < stViConfig.s32WorkingViNum; ++i)
                QZ_ISP_CloseIsp(stViConfig.as32WorkingViId[i], &stViConfig.astViInfo[i]);
        }
        // Both sensors' I2C are released for pipes 0 to 9.
        for (int p = 0; p < 10; ++p) {
            imx265_i2c_exit(p);
            imx577_i2c_exit(p);
        }
        zelhisi::setStepped(false);
        zelhisi::reset();
        zeldev::resetBoard();
        // The globals are reset so that the next case brings the pipeline up from zero and in
        // automatic exposure.
        stViConfig = {};
        exposureMode = 0;
    }
    static size_t streamThreads() {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
            n += zeltest::readFile(e.path().string() + "/comm") == "QZ_VENC_getStre\n" ? 1 : 0;
        return n;
    }
    // Copies are forbidden because the destructor tears down process-wide state, which must happen
    // exactly once.
    MediaUp(const MediaUp &) = delete;
    MediaUp &operator=(const MediaUp &) = delete;
};

// The pipes whose ISP holds the manual exposure time (µs) and analog gain (x1024).
std::vector<int> pipesAt(uint32_t timeUs, uint32_t again) {
    std::vector<int> out;
    // Pipe 1 is not examined: only these six are compared.
    for (int p : {0, 2, 3, 4, 5, 6}) {
        ISP_EXPOSURE_ATTR_S e{};
        // A pipe counts only if the read succeeds and both the time and the gain match.
        if (HI_MPI_ISP_GetExposureAttr(p, &e) == 0 && e.stManual.u32ExpTime == timeUs &&
            e.stManual.u32AGain == again)
            out.push_back(p);
    }
    return out;
}

bool contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

class Tk820Api : public ::testing::Test {
protected:
    // The link is built from the TK820 settings and the options below, with eight pool blocks and
    // dispatch not recorded.
    Tk820Api() : link(tk820Settings, options()) {}

    void SetUp() override {
        // Each case works on a fresh copy of the built camera root.
        ASSERT_TRUE(copyBuiltCameraRoot(root.path(), "TK820"));
        registerSettingsDbs(tk820Settings);
        // The config is zeroed first so that only what loadConfig reads is set; its output is kept
        // off the test log.
        memset(&config, 0, sizeof config);
        {
            CaptureStdout quiet;
            ASSERT_EQ(loadConfig(), 0);
        }
        config.H264streamControl = nullptr;
        journalStreamSwitches();
        cameraStorageStatus = {};  // no medium
        const std::string console = root.makeDirs("/dev") + "/ttyAMA0";
        // A FIFO stands in for the serial console.
        ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);
        // Opened non-blocking, so the open does not wait for a writer and reads return at once
        // when it is empty.
        consoleFd_ = open(console.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(consoleFd_, 0);
        // The time scale is set to 100 for the case; TearDown sets it back to 1.
        zelSetTimeScale(100);
        // The trigger thread's box, which 0x21 posts to; the test reads it in the thread's place.
        static const bool boxMade = createMsgBox(&triModeThreadMsgBoxHandle) >= 0;
        ASSERT_TRUE(boxMade);
        clearMsg(&triModeThreadMsgBoxHandle);
        static const bool switchBoxMade = createMsgBox(&threadGpuMsgSwitchBoxHandle) >= 0;
        ASSERT_TRUE(switchBoxMade);
        // Called only to empty the switch box of earlier cases' requests.
        gpuSwitches();
        static const bool osdBoxMade = createMsgBox(&threadOSDMsgBoxHandle) >= 0;
        ASSERT_TRUE(osdBoxMade);
        // Likewise empties the OSD box.
        osdShows();
        loadApisProtocolFunction(link.ch);
        ASSERT_NE(link.ch->apisPort, nullptr);
        // The calls made during setup are cleared, so a case sees only its own.
        clearDoubles();
    }
    void TearDown() override {
        zelSetTimeScale(1);
        if (consoleFd_ >= 0) close(consoleFd_);
        // The table is freed and the pointer nulled, so a later load starts from nothing.
        freeApisFunctionInfo(link.ch->apisPort);
        link.ch->apisPort = nullptr;
        clearDoubles();
    }

    // Sends one command; the payloads of the frames answered with its code. out gets standard output.
    std::vector<Bytes> exchange(uint8_t cmd, const Bytes &payload, std::string *out = nullptr) {
        // Only frames sent after this point are considered.
        const size_t before = sent().size();
        {
            CaptureStdout capture;
            // Every command gets the next sequence number; the counter is a uint8_t and wraps
            // after 255.
            link.feed(apitest::makeFrame(cmd, payload, seq_++, 0, 0x03));
            if (out != nullptr) *out = capture.text();
        }
        std::vector<Bytes> answers;
        const std::vector<Bytes> all = sent();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].size() >= 15 && all[i][6] == cmd)
                answers.emplace_back(all[i].begin() + 11, all[i].end() - 4);
        return answers;
    }
    Bytes ask(uint8_t cmd, const Bytes &payload = {}, std::string *out = nullptr) {
        const std::vector<Bytes> a = exchange(cmd, payload, out);
        // Exactly one answer is required; otherwise the case fails and gets an empty payload.
        EXPECT_EQ(a.size(), 1u) << "answers to 0x" << std::hex << int(cmd);
        return a.size() == 1 ? a[0] : Bytes{};
    }
    uint8_t askByte(uint8_t cmd, const Bytes &payload) {
        const Bytes a = ask(cmd, payload);
        EXPECT_EQ(a.size(), 1u) << "0x" << std::hex << int(cmd);
        // 0xEE is returned when there is no byte, a value no step expects.
        return a.empty() ? 0xEE : a[0];
    }
    std::vector<Bytes> sent() const {
        // The wire's frames are copied under its lock, since the channel may send from other
        // threads.
        std::lock_guard<std::mutex> g(apitest::wire().lock);
        return apitest::wire().sent;
    }
    // Console lines written since the last call.
    std::string console() {
        std::string text;
        char buf[4096];
        // Reads until the FIFO is empty, when the non-blocking read returns -1, or until the
        // writer side is closed.
        for (ssize_t n; (n = read(consoleFd_, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }
    std::string item(const std::string &table, const std::string &name) const {
        // Only "info" reads the info database; every other table is looked up in config.db.
        const std::string db = table == "info" ? infoDb(root.path()) : configDb(root.path());
        std::string v =
            sqliteOutput(db, "select value from " + table + " where item='" + name + "';", {"-noheader"});
        // With -noheader the output is the bare value and its newline; the newline is dropped.
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    void refuseUpdates(const std::string &db, const std::string &table) {
        // The trigger aborts every update of the table, so the handlers' writes fail while reads
        // still work.
        ASSERT_EQ(sqlite(db, "create trigger ro before update on " + table +
                                 " begin select raise(abort, 'read-only'); end;")
                      .status,
                  0);
    }
    void startShell() {
        server.writeSettings(R"({"boardPaths": true})");
        ASSERT_TRUE(server.start());
        // zelExecInit runs after the server has started.
        zelExecInit();
    }

    apitest::Link link;
    ScopedRoot root;
    CommandServer server{root.path()};

private:
    static apitest::LinkOptions options() {
        apitest::LinkOptions o;
        o.deviceType = tk820::API_TK820;
        o.poolBlocks = 8;
        o.recordDispatch = false;
        return o;
    }
    int consoleFd_ = -1;
    uint8_t seq_ = 0;
};

// The table's zones plus one slot must come to 95 slots, only 46 of them filled and all of those
// in the eight camera zones.
TEST_F(Tk820Api, TableHoldsTheHandlersAndNothingElse) {
    const apisFunctionInfo *t = link.ch->apisPort;
    size_t slots =
        1 + t->protocolCameraInfo.size() + t->protocolCameraPara.size() + t->protocolCapturePara.size() +
        t->protocolExternalData.size() + t->protocolTransmitControl.size() + t->protocolProduction.size() +
        t->protocolNetPara.size() + t->protocolExtendFunction.size() + t->protocolMcuUpgrade.size() +
        t->protocolGetMcuInfo.size() + t->protocolSetMcuConfig.size() + t->protocolMcuExtensions.size();
    EXPECT_EQ(slots, 95u);
    size_t filled = 0;
    for (auto z :
         {t->protocolCameraInfo, t->protocolCameraPara, t->protocolCapturePara, t->protocolExternalData,
          t->protocolTransmitControl, t->protocolProduction, t->protocolNetPara, t->protocolExtendFunction})
        for (apiCmdHandler h : z) filled += h != nullptr;
    for (auto z :
         {t->protocolMcuUpgrade, t->protocolGetMcuInfo, t->protocolSetMcuConfig, t->protocolMcuExtensions})
        for (apiMcuCmdHandler h : z) EXPECT_EQ(h, nullptr);
    EXPECT_EQ(filled, 46u);
    EXPECT_EQ(t->protocolCameraHeart, protocolSendHeartBeat);

    // No answer to the unhandled codes, the production zone, the microcontroller zones and the END codes.
    std::vector<uint8_t> silent = {0x00, 0x09, 0x12, 0x14, 0x16, 0x2C, 0x44,
                                   0x57, 0x6C, 0x84, 0x95, 0x97, 0xFF};
    // The production zone 0x60 to 0x6B and the whole range 0xC0 to 0xFE must stay silent as well.
    for (int c = 0x60; c <= 0x6B; ++c) silent.push_back(static_cast<uint8_t>(c));
    for (int c = 0xC0; c <= 0xFE; ++c) silent.push_back(static_cast<uint8_t>(c));
    // Each code is sent with {0xFF} and must get no answer frame at all.
    for (uint8_t c : silent) EXPECT_TRUE(exchange(c, {0xFF}).empty()) << std::hex << int(c);

    ApiProtocolHandleinfo none{};
    // The load must return without harm when given a null channel.
    loadApisProtocolFunction(nullptr);
    EXPECT_EQ(none.apisPort, nullptr);
}

TEST_F(Tk820Api, InformationAnswers) {
    memcpy(cameraProductInfo.productID, "TK820ABCDEFG", 12);  // fills the field: no zero byte
    memcpy(cameraProductInfo.productSoftwareVer, "V1.2.345", 8);
    // Only the first three fields are answered: total, free and the first flag.
    cameraStorageStatus = {1000, 400, 1, 1, 1};
    // The sixth band is 0 and is answered as such.
    const uint16_t bands[6] = {450, 555, 660, 720, 840, 0};
    memcpy(config.cmosBand, bands, sizeof bands);
    {
        // peripheralCache is written inside a TiffScope, as every access to it in this file is.
        TiffScope c;
        memcpy(peripheralCache.tiff_dls.dlsSN, "DLS12345678X", 12);
        memcpy(peripheralCache.tiff_dls.dlsVersion, "V2.3.456", 8);
        peripheralCache.tiff_dls.dls_gps.gps_longitude = 101250000;
        peripheralCache.tiff_dls.dls_gps.gps_latitude = -225000000;
    }
    // Clears the console of what came before.
    console();
    std::string out;
    EXPECT_EQ(ask(0x01), Bytes(cameraProductInfo.productID, cameraProductInfo.productID + 12));
    EXPECT_EQ(console(), "API: get SN, result: TK820ABCDEFG\n");
    EXPECT_EQ(ask(0x02), Bytes({'V', '1', '.', '2', '.', '3', '4', '5'}));
    EXPECT_EQ(console(), "API: get software version, result: V1.2.345\n");
    EXPECT_EQ(ask(0x03, {}, &out), le<uint32_t>(1000, 400, 1));
    EXPECT_EQ(out, "[API] SD: total:1000,free:400,1\n");
    EXPECT_EQ(ask(0x04),
              (le<uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t>(450, 555, 660, 720, 840, 0)));
    // The serial fills all 12 bytes, yet the answer's twelfth byte is 0 and the printed serial
    // stops before it.
    EXPECT_EQ(ask(0x05, {}, &out), Bytes({'D', 'L', 'S', '1', '2', '3', '4', '5', '6', '7', '8', 0}));
    EXPECT_EQ(out, "[API] get DLS SN: DLS12345678\n");
    EXPECT_EQ(ask(0x06, {}, &out), Bytes({'V', '2', '.', '3', '.', '4', '5', '6'}));
    EXPECT_EQ(out, "[API] get DLS software version: V2.3.456\n");
    EXPECT_EQ(console(), "");  // those three go to standard output only
    // 0x07 answers twelve zero bytes here.
    EXPECT_EQ(ask(0x07), Bytes(12, 0));
    // With {1}, longitude and then latitude come back as int32 values.
    EXPECT_EQ(ask(0x08, {1}), le<int32_t>(101250000, -225000000));
    // A two-byte request is answered with eight zero bytes.
    EXPECT_EQ(ask(0x08, {1, 2}), Bytes(8, 0));
    {
        TiffScope c;
        peripheralCache.tiff_dls.dls_gps.gps_latitude = 225432100;
    }
    // 22.54321 x 1e7 as a double falls short of the integer: rounded, not truncated.
    EXPECT_EQ(at<int32_t>(ask(0x08, {1}), 4), 225432100);
}

TEST_F(Tk820Api, HeartBeat) {
    memcpy(cameraProductInfo.productID, "SERIAL000001", 12);
    struct Case {
        float temp;
        int16_t centi;
        uint32_t gpuType;
        uint32_t flags;
    };
    // Temperatures are scaled by 100 and truncated toward zero: 23.456 gives 2345 and -5.678 gives
    // -567; gpuType 5 shows in the top byte as 0x05000000.
    const Case cases[] = {{23.456f, 2345, 0, 0x00000014}, {-5.678f, -567, 5, 0x05000014}};
    for (const Case &c : cases) {
        cameraTemperature.pcbTemperature = c.temp;
        config.gpuType = static_cast<GPU_KERNEL_TYPE>(c.gpuType);
        config.picType = PARA_PIC_TIFF;
        config.HDMIen = 0;
        config.OSDen = 1;
        config.linkPicTrans = 0;
        config.h264out = 0;
        config.h264Rgbout = 1;
        config.mp4out = config.mp4Rgbout = 0;
        const size_t before = sent().size();
        // The heartbeat is sent by a direct call, not in answer to a frame.
        link.ch->apisPort->protocolCameraHeart(link.ch);
        const std::vector<Bytes> all = sent();
        ASSERT_EQ(all.size(), before + 1);
        const Bytes p(all.back().begin() + 11, all.back().end() - 4);
        // A heartbeat frame carries command 0.
        EXPECT_EQ(all.back()[6], 0x00);
        // 20 bytes: the 12-byte serial, the status as uint16 at 12, the temperature as int16 at 14
        // and the flags as uint32 at 16.
        ASSERT_EQ(p.size(), 20u);
        EXPECT_EQ(std::string(p.begin(), p.begin() + 12), "SERIAL000001");
        EXPECT_EQ(at<uint16_t>(p, 12), getCameraStatus());
        EXPECT_EQ(at<int16_t>(p, 14), c.centi);
        EXPECT_EQ(at<uint32_t>(p, 16), c.flags);
    }
}

// One-byte setters: set, read back with 0xFF, and a payload of the wrong length.
TEST_F(Tk820Api, OneByteSetters) {
    MediaUp media;  // 0x23 answers the mode all six pipes took
    config.picType = PARA_PIC_TIFF;
    config.gpuType = GPU_KERNEL_REF;
    struct Step {
        uint8_t cmd;
        Bytes payload;
        uint8_t answer;
        std::vector<std::string> journal;                       // doubles' calls that must be among the calls
        std::vector<std::pair<std::string, std::string>> rows;  // "table.item" -> value
    };
    // Reading with 0xFF answers the stored value; a value out of range or a payload of the wrong
    // length answers 0 and keeps what was stored, though 0x92 answers 1 even to two bytes.
    const Step steps[] = {
        {0x13, {1}, 1, {"switchGpuKernel(0)"}, {{"config.PhotoFormatType", "1"}}},
        {0x13, {0xFF}, 1, {}, {}},
        {0x13, {5}, 0, {}, {{"config.PhotoFormatType", "0"}}},
        {0x13, {1, 1}, 0, {}, {{"config.PhotoFormatType", "0"}}},
        {0x15, {0}, 1, {}, {{"config.WorkMode", "0"}}},
        {0x15, {0xFF}, 0, {}, {}},
        {0x23, {1}, 1, {}, {}},
        {0x23, {2}, 1, {}, {}},
        {0x23, {0xFF}, 1, {}, {}},
        {0x23, {0}, 0, {}, {}},
        {0x25, {2}, 1, {"stopRecord(2)", "stopRecord(5)", "recordingFlags(1,0)"}, {}},
        {0x25, {0xFF}, 2, {}, {}},
        {0x25, {1}, 1, {"stopRecord(2)", "stopRecord(5)", "recordingFlags(0,1)"}, {}},
        {0x25, {0xFF}, 1, {}, {}},
        {0x25, {1, 2}, 0, {}, {}},
        {0x26, {1}, 1, {"crop(1,0,125,125,750,750)"}, {}},
        {0x26, {2}, 2, {"crop(1,0,250,250,500,500)"}, {}},
        {0x26, {7}, 7, {"crop(0,1,0,0,4056,3040)"}, {}},
        {0x26, {0xFF}, 7, {}, {}},
        {0x27, {3}, 1, {"RGNShow(1)"}, {{"config.OSD", "1"}}},
        {0x27, {0}, 1, {"RGNShow(0)"}, {{"config.OSD", "0"}}},
        {0x28, {5}, 5, {"stopRecord(2)", "switchGpuKernel(5)"}, {{"config.GpuMode", "5"}}},
        {0x28, {0xFF}, 5, {}, {}},
        {0x50, {1}, 1, {}, {}},
        {0x50, {0xFF}, 1, {}, {}},
        {0x52, {3}, 0, {"voControl(0)"}, {{"config.HDMI", "0"}}},
        {0x52, {1}, 1, {"voControl(1)"}, {{"config.HDMI", "1"}}},
        {0x52, {0xFF}, 1, {}, {}},
        {0x55, {20}, 1, {}, {{"video.VideoBitrate", "20"}}},
        {0x55, {0}, 0, {}, {{"video.VideoBitrate", "20"}}},
        {0x55, {21}, 0, {}, {{"video.VideoBitrate", "20"}}},
        {0x55, {0xFF}, 20, {}, {}},
        {0x56, {3}, 1, {}, {{"video.VideoResolution", "3"}}},
        {0x56, {4}, 0, {}, {{"video.VideoResolution", "3"}}},
        {0x56, {0xFF}, 3, {}, {}},
        {0x92, {1}, 1, {}, {{"config.PowerMode", "1"}}},
        {0x92, {0xFF}, 1, {}, {}},
        {0x92, {0, 0}, 1, {}, {}},
        {0x2A, {4}, 1, {}, {}},
        {0x2A, {4, 4}, 0, {}, {}},
        {0x40, {0}, 1, {}, {}},
        {0x42, {}, 1, {}, {}},
        {0x20, {}, 1, {}, {}},  // refused (no GPU yet), still 1
        {0x11, {}, 0, {}, {}},                                        // no medium: no format
        {0x2B, Bytes(24, 0), 1, {}, {}},
        {0x2B, Bytes(20, 0), 0, {}, {}},
    };
    // Doubles and the media journal are cleared before each step, so its journal holds only that
    // step's calls.
    for (const Step &s : steps) {
        SCOPED_TRACE("0x" + apitest::hex({s.cmd}) + " " + apitest::hex(s.payload));
        clearDoubles();
        zelhisi::journalClear();
        EXPECT_EQ(askByte(s.cmd, s.payload), s.answer);
        std::vector<std::string> j = calls();
        for (const std::string &v : voSwitches()) j.push_back(v);  // the real HDMI output's switches
        for (const std::string &c : crops()) j.push_back(c);       // and the real zoom's crops
        for (const std::string &c : s.journal) EXPECT_TRUE(contains(j, c)) << c;
        // A plain read must call nothing at all.
        if (s.journal.empty() && s.payload.size() == 1 && s.payload[0] == 0xFF) {
            EXPECT_TRUE(j.empty());
        }
        for (const auto &[key, value] : s.rows) {
            const size_t dot = key.find('.');
            EXPECT_EQ(item(key.substr(0, dot), key.substr(dot + 1)), value) << key;
        }
    }

    // 0x28 with 12 while the kernel is 3: recordings stop, nothing else changes, the old kernel answers.
    config.gpuType = GPU_KERNEL_GNDVI;
    clearDoubles();
    EXPECT_EQ(askByte(0x28, {12}), 3);
    EXPECT_EQ(calls(), (std::vector<std::string>{"stopRecord(2)", "recordingFlags(0,0)", "stopRecord(5)",
                                                 "recordingFlags(0,0)"}));

    // 0x15 answers 0 when config.db cannot be written.
    refuseUpdates(configDb(root.path()), "config");
    EXPECT_EQ(askByte(0x15, {0}), 0);
}

TEST_F(Tk820Api, ConsoleLines) {
    MediaUp media;
    config.gpuType = GPU_KERNEL_REF;
    console();
    struct Case {
        uint8_t cmd;
        Bytes payload;
        const char *lines;
    };
    // Each case lists the exact console text; a read with 0xFF prints nothing for 0x23, 0x2A and
    // 0x93.
    const Case cases[] = {
        {0x23, {1}, "protocolSetCameraExposureMode set:1 ack:1\n"},
        {0x23, {0xFF}, ""},
        {0x24, le<uint32_t, float, float>(1, 2.5f, 4.0f),
         "protocolSetCameraGainTime ch :1 T:2.500000 G:4.000000\n"
         "API: set camera menual exposure parameter, result = 1\n"},
        {0x25, {0}, "API: set camera record, result = 1\n"},
        {0x26, {2}, "API: set camera zoom, result = 2\n"},
        {0x28, {0xFF}, "API: set camera index, result = 0\n"},
        {0x29, le<uint32_t, uint32_t>(3, 9), "Recv [Qlink] Type:29 Value:3 9\n"},
        {0x2A, {4}, "Recv [Qlink] Type:2a Value:4\n"},
        {0x2A, {0xFF}, ""},
        {0x40, {1}, "API: set gps mode, result = 1\n"},
        {0x42, {}, "API: set route position information, result = 1\n"},
        {0x50, {0}, "API: image transmit, result = 0\n"},
        {0x55, {0}, "API: coderate control, result = 0\n"},
        {0x56, {2}, "API: video resolution control, result = 1\n"},
        {0x93, {0xFF}, ""},
        {0x93, Bytes(36, 0), "API: set camera capture task, result = 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("0x" + apitest::hex({c.cmd}));
        ask(c.cmd, c.payload);
        EXPECT_EQ(console(), c.lines);
    }
    // 0x29 answers with its payload unchanged.
    EXPECT_EQ(ask(0x29, le<uint32_t, uint32_t>(3, 9)), (le<uint32_t, uint32_t>(3, 9)));
}

TEST_F(Tk820Api, CaptureMode) {
    struct Case {
        const char *name;
        Bytes request;
        Bytes answer;
        std::vector<std::pair<std::string, std::string>> rows;
    };
    // A request is 20 bytes: the mode, one uint32 and three floats.
    auto req = [](uint32_t mode, uint32_t w0, float w1, float w2, float w3) {
        return le(mode, w0, w1, w2, w3);
    };
    // Out-of-range values come back corrected and are stored that way: the timer's interval 0.2
    // becomes 1.0, the external threshold -3.0 becomes 1.5 and a fly altitude of 0 becomes 1.0;
    // mode 7 answers 20 zero bytes but is stored.
    const Case cases[] = {
        {"timer",
         req(1, 77, 3.0f, 0.2f, 50.0f),
         req(1, 77, 3.0f, 1.0f, 50.0f),
         {{"PhotoMode", "1"}, {"TimeInterval", "1.000000"}, {"MinValidAltitude", "50.000000"}}},
        {"read one byte", {0x42}, req(1, 0, 0, 1.0f, 50.0f), {}},
        {"read 0xFF",
         [] {
             Bytes b(20, 0);
             b[0] = 0xFF;
             return b;
         }(),
         [] {
             Bytes b = le<uint32_t, uint32_t, float, float, float>(1, 0, 0, 1.0f, 50.0f);
             return b;
         }(),
         {}},
        {"external",
         req(2, 1, -3.0f, 9.0f, 8.0f),
         req(2, 1, 1.5f, 9.0f, 8.0f),
         {{"SignalTrigType", "1"}, {"PwmThreshold", "1.500000"}}},
        {"overlap",
         le<uint32_t, float, float, float, float>(3, 0.0f, 80.0f, 0, 0),
         le<uint32_t, float, float, float, float>(3, 1.0f, 80.0f, 0, 0),
         {{"Overlap", "80.000000"}, {"FlyAltitude", "1.000000"}}},
        {"off", req(7, 1, 2, 3, 4), Bytes(20, 0), {{"PhotoMode", "7"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The read of 20 bytes starting with 0xFF echoes the request's bytes where the mode has none.
        Bytes want = c.answer;
        if (std::string(c.name) == "read 0xFF") memcpy(want.data() + 4, c.request.data() + 4, 8);
        EXPECT_EQ(ask(0x21, c.request), want);
        for (const auto &[name, value] : c.rows) EXPECT_EQ(item("trigger", name), value) << name;
    }
    // The posts to the trigger thread's box are what the mode thread applies.
    MsgBoxMsgInfo msg{};
    std::vector<std::pair<uint32_t, std::pair<float, float>>> posts;
    while (fetchMsgByWait(&triModeThreadMsgBoxHandle, &msg, sizeof msg, 0) == static_cast<int>(sizeof msg))
        posts.push_back({msg.TriMode, {msg.farg[0], msg.farg[1]}});
    using P = std::pair<uint32_t, std::pair<float, float>>;
    // Each set posts once, in order and reads post nothing; mode 7 posts mode 0 with zero
    // arguments.
    EXPECT_EQ(posts,
              (std::vector<P>{{1, {1.0f, 50.0f}}, {2, {1.0f, 1.5f}}, {3, {80.0f, 1.0f}}, {0, {0, 0}}}));

    // An unreadable trigger table answers 20 zero bytes.
    ASSERT_EQ(sqlite(configDb(root.path()), "drop table trigger;").status, 0);
    EXPECT_EQ(ask(0x21, {0xFF}), Bytes(20, 0));
}

TEST_F(Tk820Api, GreyBoard) {
    struct Case {
        uint8_t value;
        long long state;  // the capture module's state, -1: as the command left it
        uint8_t answer;
    };
    // 1 and 0 are accepted and read back as 2 and 0, while 2 is refused; with the state forced to
    // 6, 2, 3, 4 or 5, a read answers 3 to 7 in that order.
    const Case cases[] = {
        {1, -1, 1},   {0xFF, -1, 2}, {0, -1, 1},   {0xFF, -1, 0}, {2, -1, 0},
        {0xFF, 6, 3}, {0xFF, 2, 4},  {0xFF, 3, 5}, {0xFF, 4, 6},  {0xFF, 5, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " state " + std::to_string(c.state));
        if (c.state >= 0) {
            greyBoardDimmingState = static_cast<int>(c.state);
            // The dimming mode is on only when the forced state is GREY_WAIT.
            greyBoardDimmingMode = c.state == GREY_WAIT;
        }
        std::string out;
        EXPECT_EQ(ask(0x22, {c.value}, &out), Bytes{c.answer});
        EXPECT_NE(out.find("protocolSetShootingGray value = " + std::to_string(c.value) +
                           ",  result = " + std::to_string(c.answer) + "\n"),
                  std::string::npos);
    }
}

TEST_F(Tk820Api, GainAndTime) {
    struct Case {
        Bytes request;
        uint8_t answer;
        std::vector<int> pipes;
    };
    // Channel 0 reaches every pipe, channels 1, 5 and 6 reach pipes 2, 6 and 0, channel 7 is
    // refused, and an 8-byte request is too short.
    const Case cases[] = {
        {le<uint32_t, float, float>(0, 2.5f, 4.0f), 1, {0, 2, 3, 4, 5, 6}},
        {le<uint32_t, float, float>(1, 2.5f, 4.0f), 1, {2}},
        {le<uint32_t, float, float>(5, 2.5f, 4.0f), 1, {6}},
        {le<uint32_t, float, float>(6, 2.5f, 4.0f), 1, {0}},
        {le<uint32_t, float, float>(7, 2.5f, 4.0f), 0, {}},
        {Bytes(8, 0), 0, {}},
    };
    MediaUp media;
    // Manual exposure is switched on first, so that the ISP's manual attributes are the ones
    // written.
    ASSERT_EQ(setExposureMode(1), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(apitest::hex(c.request));
        for (int p : {0, 2, 3, 4, 5, 6}) {
            // Every pipe is put back to 1.0 and 1.0, so only the pipes the command changed can
            // match.
            expPara start{1.0, 1.0};
            ASSERT_EQ(QZ_ISP_setExposurePara(p, &start), 0);
        }
        EXPECT_EQ(ask(0x24, c.request), Bytes{c.answer});
        // T 2.5 ms is 2500 µs and G 4.0 is 4 × 1024 = 4096.
        EXPECT_EQ(pipesAt(2500, 4096), c.pipes);
    }
}

TEST_F(Tk820Api, Position) {
    // The layout is a uint64, the fix type, longitude, latitude and altitude as int32, three
    // floats and the satellite count: 44 bytes.
    const Bytes full = le<uint64_t, int32_t, int32_t, int32_t, int32_t, float, float, float, int32_t>(
        0, 3, 101250000, -225000000, 1234, 1.25f, 2.5f, 3.5f, 12);
    auto dls = [] {
        TiffScope c;
        return peripheralCache.tiff_dls.dls_gps;
    };
    // Without RTK, the position goes to the DLS GPS record.
    config.useRtkFlag = 0;
    EXPECT_EQ(ask(0x41, full), Bytes{1});
    m_gps_info g = dls();
    EXPECT_EQ(g.gps_fixType, 3u);
    EXPECT_EQ(g.gps_longitude, 101250000);
    EXPECT_EQ(g.gps_latitude, -225000000);
    EXPECT_EQ(g.gps_altitude, 1234);
    // 10.125° is 10° and 7.5': the minute field is 7 and the remaining 0.5' = 30" is stored as
    // 3000000, seconds × 100000.
    EXPECT_EQ(g.gps_longitude_degree, 10);
    EXPECT_EQ(g.igps_longitude_minute, 7);
    EXPECT_EQ(g.igps_longitude_second, 3000000);
    // -22.5° keeps its sign in the degree and gives 30' and 0".
    EXPECT_EQ(g.gps_latitude_degree, -22);
    EXPECT_EQ(g.igps_latitude_minute, 30);
    EXPECT_EQ(g.igps_latitude_second, 0);
    // PDOP and HDOP both come from the first float, 1.25 × 100 = 125, and VDOP from the second,
    // 2.5 × 100 = 250.
    EXPECT_EQ(g.gps_pdop, 125);
    EXPECT_EQ(g.gps_hdop, 125);
    EXPECT_EQ(g.gps_vdop, 250);
    EXPECT_EQ(g.gps_velocity, 3.5f);
    EXPECT_EQ(g.gps_sn, 12);

    // After 0x40 with 1 the next position goes to the RTK record in degrees, and the DLS position
    // stays as it was set.
    EXPECT_EQ(ask(0x40, {1}), Bytes{1});
    const Bytes moved = le<uint64_t, int32_t, int32_t, int32_t, int32_t, float, float, float, int32_t>(
        0, 3, 101250000, -225000000, 1234, 1.25f, 2.5f, 3.5f, 12);
    {
        TiffScope c;
        peripheralCache.tiff_dls.dls_gps.gps_longitude = 1;
        peripheralCache.tiff_dls.dls_gps.gps_latitude = 2;
    }
    EXPECT_EQ(ask(0x41, moved), Bytes{1});
    m_rtk_info r;
    {
        TiffScope c;
        r = peripheralCache.rtk_info;
    }
    EXPECT_EQ(r.rtk_longitude, 10.125);
    EXPECT_EQ(r.rtk_latitude, -22.5);
    EXPECT_EQ(r.rtk_altitude, 1234.0);
    EXPECT_EQ(r.rtk_longitude_degree, 10);
    EXPECT_EQ(r.irtk_longitude_minute, 7);
    EXPECT_EQ(r.irtk_longitude_second, 3000000);
    EXPECT_EQ(r.rtk_latitude_degree, -22);
    EXPECT_EQ(r.irtk_latitude_minute, 30);
    g = dls();
    EXPECT_EQ(g.gps_longitude, 1);
    EXPECT_EQ(g.gps_latitude, 2);
    EXPECT_EQ(g.gps_pdop, 125);

    // A 24-byte request reads zeros for the DOPs, velocity and satellites; host floats saturate.
    ASSERT_EQ(ask(0x41, Bytes(full.begin(), full.begin() + 24)), Bytes{1});
    g = dls();
    EXPECT_EQ(g.gps_pdop, 0);
    EXPECT_EQ(g.gps_vdop, 0);
    EXPECT_EQ(g.gps_velocity, 0.0f);
    EXPECT_EQ(g.gps_sn, 0);
    ask(0x41, le<uint64_t, int32_t, int32_t, int32_t, int32_t, float, float, float, int32_t>(
                  0, 3, 0, 0, 0, NAN, 1e9f, 0, 0));
    g = dls();
    EXPECT_EQ(g.gps_pdop, 0);
    EXPECT_EQ(g.gps_vdop, UINT16_MAX);
}

TEST_F(Tk820Api, NetStream) {
    struct Case {
        const char *name;
        uint8_t tcp;  // sender in TCP mode before
        PARA_PIC_TYPE pic;
        uint8_t value;
        uint8_t answer;
        uint8_t waitBefore;                 // TCP sending switched off before
        uint8_t channel, wait, h264, rgb;  // after: transport, TCP switched off, the two live streams
    };
    const Case cases[] = {
        {"0 in TCP", 1, PARA_PIC_TIFF, 0, 0, 0, 1, 1, 0, 0},  // the connection ended
        {"0 in UDP", 0, PARA_PIC_TIFF, 0, 0, 0, 0, 0, 0, 0},
        {"1", 1, PARA_PIC_TIFF, 1, 1, 1, 0, 1, 0, 1},
        {"2", 0, PARA_PIC_TIFF, 2, 2, 0, 0, 0, 1, 0},
        {"2 JPEG", 1, PARA_PIC_JPEG, 2, 0, 0, 0, 0, 0, 0},
        {"3", 0, PARA_PIC_TIFF, 3, 3, 1, 1, 0, 0, 1},  // TCP let connect again
        {"4", 0, PARA_PIC_TIFF, 4, 4, 1, 1, 0, 1, 0},
        {"4 JPEG", 0, PARA_PIC_JPEG, 4, 0, 1, 1, 0, 0, 0},
        {"9", 0, PARA_PIC_TIFF, 9, 0, 0, 0, 0, 0, 1},  // play mode I's own stream
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setH264SendChannel(c.tcp);
        h264SendWait = c.waitBefore;
        config.picType = c.pic;
        config.h264out = 0;
        config.h264Rgbout = 0;
        EXPECT_EQ(ask(0x51, {c.value}), Bytes{c.answer});
        EXPECT_EQ(getH264SendChannel(), c.channel);
        EXPECT_EQ(h264SendWait.load(), c.wait);
        EXPECT_EQ(config.h264out, c.h264);
        EXPECT_EQ(config.h264Rgbout, c.rgb);
    }
    h264SendWait = 0;
    struct Read {
        uint8_t tcp, h264, rgb, answer;
    };
    // Over UDP, H.264 alone reads 2, RGB alone 1 and both 3; over TCP, RGB alone reads 3, H.264
    // alone 4, and both or neither read 0.
    for (const Read &r : {Read{0, 1, 0, 2}, Read{0, 0, 1, 1}, Read{0, 1, 1, 3}, Read{1, 0, 1, 3},
                          Read{1, 1, 0, 4}, Read{1, 1, 1, 0}, Read{1, 0, 0, 0}}) {
        setH264SendChannel(r.tcp);
        config.h264out = r.h264;
        config.h264Rgbout = r.rgb;
        EXPECT_EQ(ask(0x51, {0xFF}), Bytes{r.answer}) << int(r.tcp) << int(r.h264) << int(r.rgb);
    }
}

TEST_F(Tk820Api, TransmitTagsAndNetwork) {
    // Fresh from the factory, the four counters read 0, 1, 0, 1.
    EXPECT_EQ(ask(0x54, {1}), (le<uint32_t, uint32_t, uint32_t, uint32_t>(0, 1, 0, 1))) << "as the factory leaves them";
    EXPECT_EQ(ask(0x53, le<uint32_t, uint32_t, uint32_t, uint32_t>(1, 2, 3, 4)), Bytes{1});
    EXPECT_EQ(item("config", "TransRefImageNum"), "4");
    EXPECT_EQ(ask(0x54, {1}), (le<uint32_t, uint32_t, uint32_t, uint32_t>(1, 2, 3, 4)));
    ASSERT_EQ(sqlite(configDb(root.path()), "delete from config where item='TransRefNum';").status, 0);
    // With its row deleted, the third counter reads 0 and the others keep their values.
    EXPECT_EQ(ask(0x54, {1}), (le<uint32_t, uint32_t, uint32_t, uint32_t>(1, 2, 0, 4)));

    const uint8_t before[4] = {config.productIP[0], config.productIP[1], config.productIP[2],
                               config.productIP[3]};
    EXPECT_EQ(ask(0x80, {0xFF}), Bytes(before, before + 4));
    EXPECT_EQ(ask(0x80, {127, 0, 0, 2}), Bytes{1});
    EXPECT_EQ(item("info", "ProductIP"), "127.0.0.2");
    EXPECT_EQ(ask(0x80, {0xFF}), (Bytes{127, 0, 0, 2}));
    EXPECT_EQ(ask(0x82, {10, 1}), Bytes{1});
    // Two bytes fill the first two octets; the rest are stored as 0.
    EXPECT_EQ(item("info", "ExtendNetIP"), "10.1.0.0");
    EXPECT_EQ(ask(0x83, le<uint32_t, uint32_t, uint32_t>(23101, 23102, 23108)), Bytes{1});
    EXPECT_EQ(item("info", "ApiCmdPort"), "23101");
    EXPECT_EQ(item("info", "H264SendPort"), "23108");
    EXPECT_EQ(ask(0x83, {0xFF}), (le<uint32_t, uint32_t, uint32_t>(23101, 23102, 23108)));

    refuseUpdates(infoDb(root.path()), "info");
    EXPECT_EQ(ask(0x80, {127, 0, 0, 3}), Bytes{0});
    EXPECT_EQ(ask(0x80, {0xFF}), (Bytes{127, 0, 0, 2}));
    EXPECT_EQ(ask(0x83, le<uint32_t, uint32_t, uint32_t>(1, 2, 3)), Bytes{0});
    EXPECT_EQ(config.apiCmdPort, 1u);  // taken into memory before the writes
    EXPECT_EQ(item("info", "ApiCmdPort"), "23101");
}

// The host's progress is kept whatever rows the database has, and answered 1 only when it is: a
// missing row is made as the transmission makes it, a refused write keeps all four as they were.
TEST_F(Tk820Api, TransmitTagsAreStoredOrRefused) {
    using Tags = std::array<uint32_t, 4>;
    auto tags = [](const Tags &t) { return le<uint32_t, uint32_t, uint32_t, uint32_t>(t[0], t[1], t[2], t[3]); };
    struct Case {
        const char *removed;  // rows deleted before the command
        Tags sent;
    };
    const Case cases[] = {
        {"", {5, 6, 7, 8}},
        {"'TransRefNum'", {9, 10, 11, 12}},
        {"'TransSetNum','TransSetImageNum','TransRefNum','TransRefImageNum'", {13, 14, 15, 4000000000u}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.removed);
        // The removed rows are made again by 0x53: four Trans rows each time, and 4000000000
        // survives the round trip unchanged.
        ASSERT_EQ(sqlite(configDb(root.path()), std::string("delete from config where item in (") + c.removed + ");").status, 0);
        EXPECT_EQ(ask(0x53, tags(c.sent)), Bytes{1});
        EXPECT_EQ(ask(0x54, {1}), tags(c.sent));
        EXPECT_EQ(sqliteOutput(configDb(root.path()), "select count(*) from config where item like 'Trans%';", {"-noheader"}),
                  "4\n");
    }
    refuseUpdates(configDb(root.path()), "config");
    EXPECT_EQ(ask(0x53, tags({1, 2, 3, 4})), Bytes{0});
    // The refused write left all four counters at the last stored values.
    EXPECT_EQ(ask(0x54, {1}), tags(cases[2].sent));
    // With the database file gone, the write answers 0.
    ASSERT_EQ(unlink(configDb(root.path()).c_str()), 0);
    EXPECT_EQ(ask(0x53, tags({1, 2, 3, 4})), Bytes{0});
}

// The shutters go back to the picture type last chosen when the page's live view closes, whichever
// of the API, the page or a reset chose it, and that type is the one stored.
TEST_F(Tk820Api, LiveViewClosesBackToTheChosenPictureType) {
    const auto web = [](const char *request) {
        // parseWebCmd takes a writable buffer, so the request is copied first.
        std::string r = request;
        parseWebCmd(r.data());
    };
    struct Case {
        const char *name;
        std::function<void()> choose;
        PARA_PIC_TYPE chosen;
    };
    const Case cases[] = {
        {"0x13 JPEG after the page's TIFF", [&] { web(R"({"photoType":"0"})"), ask(0x13, {1}); }, PARA_PIC_JPEG},
        {"0x13 TIFF after the page's JPEG", [&] { web(R"({"photoType":"1"})"), ask(0x13, {0}); }, PARA_PIC_TIFF},
        {"0x10 reset after the page's JPEG", [&] { web(R"({"photoType":"1"})"), ask(0x10); }, PARA_PIC_TIFF},
        {"page TIFF after 0x13 JPEG", [&] { ask(0x13, {1}), web(R"({"photoType":"0"})"); }, PARA_PIC_TIFF},
        {"page reset after 0x13 JPEG", [&] { ask(0x13, {1}), web(R"({"cmd":"factoryReset"})"); }, PARA_PIC_TIFF},
    };
    for (const Case &c : cases) {
        // Each choice is checked with both live-view types.
        for (const char *preview : {R"({"setVideoType":"0"})", R"({"setVideoType":"1"})"}) {
            SCOPED_TRACE(std::string(c.name) + ", live view " + preview);
            c.choose();
            web(preview);
            web(R"({"cmd":"openVideo"})");
            web(R"({"cmd":"closeVideo"})");
            EXPECT_EQ(config.picType, c.chosen);
            EXPECT_EQ(item("config", "PhotoFormatType"), std::to_string(c.chosen));
            EXPECT_EQ(ask(0x13, {0xFF}), Bytes{static_cast<uint8_t>(c.chosen)});
            // Empties the GPU and OSD boxes between rounds so they do not pile up.
            gpuSwitches();
            osdShows();
        }
    }
    web(R"({"setVideoType":"0"})");
}

// Play mode II takes pictures as TIFF; back in play mode I the chosen JPEG is in force and reported.
TEST_F(Tk820Api, PlayModeOneBringsBackTheChosenPictureType) {
    EXPECT_EQ(ask(0x13, {1}), Bytes{1});
    // Play mode II forces TIFF while JPEG stays the chosen type.
    EXPECT_EQ(ask(0x15, {1}), Bytes{1});
    EXPECT_EQ(config.picType, PARA_PIC_TIFF);
    EXPECT_EQ(ask(0x15, {0}), Bytes{1});
    EXPECT_EQ(config.picType, PARA_PIC_JPEG);
    EXPECT_EQ(ask(0x13, {0xFF}), Bytes{1});
    EXPECT_EQ(item("config", "PhotoFormatType"), "1");
}

TEST_F(Tk820Api, FactoryReset) {
    config.gpuType = GPU_KERNEL_EUI;
    config.workmode = PARA_CAMERA_MODE_II;
    config.picType = PARA_PIC_JPEG;
    // The reset writes the defaults and sets work mode and picture type in memory, while the GPU
    // kernel is left as it was.
    EXPECT_EQ(ask(0x10, {}), Bytes{1});
    EXPECT_EQ(item("config", "WorkMode"), "0");
    EXPECT_EQ(item("trigger", "PhotoMode"), "0");
    EXPECT_EQ(item("config", "PhotoFormatType"), "0");
    EXPECT_EQ(item("config", "SyncSignalType"), "2");
    EXPECT_EQ(item("info", "ProductIP"), "192.168.1.54");
    EXPECT_EQ(item("info", "UserServerIP"), "192.168.1.234");
    EXPECT_EQ(item("info", "ApiCmdPort"), "23001");
    EXPECT_EQ(item("info", "ApiMediaPort"), "23002");
    EXPECT_EQ(item("info", "H264SendPort"), "23008");
    EXPECT_EQ(config.workmode, PARA_CAMERA_MODE_I);
    EXPECT_EQ(config.picType, PARA_PIC_TIFF);
    EXPECT_EQ(config.gpuType, GPU_KERNEL_EUI);
    EXPECT_EQ(config.h264SendPort, 23008u);
    EXPECT_TRUE(calls().empty());  // nothing re-applied, nothing dialled
}

TEST_F(Tk820Api, CaptureTask) {
    // 36 bytes: two uint32, start and end time as uint64, a uint32 and two floats.
    const Bytes task = le<uint32_t, uint32_t, uint64_t, uint64_t, uint32_t, float, float>(
        1, 2, 20240105080000ull, 20240105090000ull, 3, 0.5f, 2.25f);
    EXPECT_EQ(ask(0x93, task), Bytes{1});
    EXPECT_EQ(item("task", "StartTime"), "20240105080000");
    EXPECT_EQ(item("task", "TaskPara1"), "0.500000");
    EXPECT_EQ(item("task", "TaskPara2"), "2.250000");
    // The struct is zeroed, so the read's answer cannot come from it.
    memset(&cameraCaptureTask, 0, sizeof cameraCaptureTask);
    EXPECT_EQ(ask(0x93, {0xFF}), task);
}

TEST_F(Tk820Api, ShellCommands) {
    startShell();
    struct Case {
        uint8_t cmd;
        Bytes payload;
        uint8_t answer;
        const char *command;  // nullptr: nothing sent
    };
    // The date is sent as MMDDhhmmYYYY.ss: 2024-01-05 23:59:58 gives 010523592024.58, and a
    // six-byte request takes the time as 00:00:00.
    const Case cases[] = {
        {0x90, {0xFF}, 1, "reboot -f"},
        {0x90, {1}, 0, nullptr},
        {0x91, {0xFF}, 1, "sync"},
        {0x94, {}, 1, "rm /mnt/udisk/TK820_*.bin"},
        {0x43, le<uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t>(2024, 1, 5, 23, 59, 58), 1,
         "date 010523592024.58"},
        {0x43, le<uint16_t, uint16_t, uint16_t>(2024, 1, 5), 1, "date 010500002024.00"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command ? c.command : "none");
        EXPECT_EQ(ask(c.cmd, c.payload), Bytes{c.answer});
        if (c.command != nullptr) {
            ++n;
            // The wait is for the running total of commands, not for a single one.
            ASSERT_TRUE(server.waitForCommands(n));
            EXPECT_EQ(server.commandTexts().back(), c.command);
        }
    }
    EXPECT_EQ(server.commandTexts().size(), n);
    EXPECT_EQ(server.control("fail date"), "ok");
    std::string out;
    EXPECT_EQ(ask(0x43, le<uint16_t, uint16_t, uint16_t>(2024, 1, 5), &out), Bytes{0});
    EXPECT_NE(out.find("Failed to update time to system!\n"), std::string::npos) << out;
}

// A format runs through the storage manager and the command server; the answer is its outcome, never
// the one of the format before.
TEST_F(Tk820Api, FormatStorage) {
    // The format thread's pauses are the board's settle times: 1.2 s of wall time per format.
    SettingsCopy settings(zelSettings());
    StorageDef &pauses = settings.edit(&ZelProgramSettings::storage);
    pauses.stepPauseMs = 1;
    pauses.settleMs = 20;
    startShell();
    zelSetTimeScale(1);  // the poll's 15 s budget in real time: the format's exchanges are real
    // A device node and a picture on the medium, so the format has something to remove.
    writeFile(root.path() + "/dev/sda1", "");
    writeFile(root.path() + "/mnt/udisk/IMG_SET_000/a.tif", "tiff");
    registerStorageInfo info{};
    snprintf(info.storageDevPath, sizeof info.storageDevPath, "%s", "/dev/sda1");
    snprintf(info.storageMountPath, sizeof info.storageMountPath, "%s", "/mnt/udisk/");
    initStorageManager(&info);
    // Unregisters the storage manager when the case ends, even when an assertion ends it early.
    struct Unregister {
        ~Unregister() { initStorageManager(nullptr); }
    } unregister;

    // The status zeroed in SetUp does not allow a format.
    EXPECT_EQ(ask(0x11, {}), Bytes{0});  // no medium: nothing sent
    EXPECT_TRUE(server.commandTexts().empty());

    cameraStorageStatus.SDFormatEnable = 1;
    EXPECT_EQ(ask(0x11, {}), Bytes{1});
    std::vector<std::string> sent = server.commandTexts();
    sent.resize(std::min<size_t>(sent.size(), 3));  // then the "sync" of each transfer counter reset
    EXPECT_EQ(sent, (std::vector<std::string>{"umount /mnt/udisk/", "mkfs.exfat -c 256K /dev/sda1",
                                              "mount /dev/sda1 /mnt/udisk/"}));
    // The picture is gone after the format.
    EXPECT_FALSE(fileExists(root.path() + "/mnt/udisk/IMG_SET_000/a.tif"));

    // The next mkfs fails, so the format answers 0 and the console reports it.
    EXPECT_EQ(server.control("fail mkfs"), "ok");
    EXPECT_EQ(ask(0x11, {}), Bytes{0});
    EXPECT_NE(console().find("API: format storage, result = 0\n"), std::string::npos);
}

TEST_F(Tk820Api, InputMessageFile) {
    InputMsg m{};
    m.ts = 1700000000;
    m.rs_avg_volt = 1.5f;
    m.subsamples = 7;
    m.msg_index = 42;
    const Bytes payload(reinterpret_cast<uint8_t *>(&m), reinterpret_cast<uint8_t *>(&m) + sizeof m);

    // No medium: nothing written, answer 1.
    mediaDir[0] = '\0';
    EXPECT_EQ(ask(0x96, payload), Bytes{1});

    const std::string dir = root.makeDirs("/mnt/udisk/IMG_SET_001");
    snprintf(mediaDir, sizeof mediaDir, "%s", "/mnt/udisk/IMG_SET_001");
    {
        TiffScope c;
        m_gps_info &g = peripheralCache.tiff_dls.dls_gps;
        g.gps_longitude = 101250000;
        g.gps_latitude = -225000000;
        g.gps_year = 2024;
        g.gps_month = 1;
        g.gps_day = 5;
        g.gps_hour = 8;
        g.gps_min = 9;
        g.gps_sec = 10;
    }
    EXPECT_EQ(ask(0x96, payload), Bytes{1});
    // An 8-byte payload is accepted too and writes a second row, with 0 in place of what it lacks.
    EXPECT_EQ(ask(0x96, Bytes(payload.begin(), payload.begin() + 8)), Bytes{1});
    const std::string file = dir + "/ExternalMsg.txt";
    // Checks the file as CSV: the header's length including its CRLF, then the row count, the
    // field counts and chosen fields.
    const ToolResult r =
        runTool({"/usr/bin/python3", "-c",
                 "import csv,sys\n"
                 "raw=open(sys.argv[1],'rb').read()\n"
                 "head=raw.split(b'\\r\\n')[0]+b'\\r\\n'\n"
                 "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8',newline='')))\n"
                 "print(len(head),len(rows),[len(x) for x in rows])\n"
                 "print(rows[1][0],rows[1][1],rows[1][12],rows[1][15],rows[1][16],rows[1][17],rows[1][18])\n"
                 "print(rows[2][0],rows[2][15])\n",
                 file},
                true);
    EXPECT_EQ(r.status, 0) << r.out;
    // The position comes out with seven decimals and the GPS date and time as 20240105080910; the
    // short row's message index is 0.
    EXPECT_EQ(r.out,
              "437 3 [19, 19, 19]\n"
              "1700000000 1.500000 7 42 10.1250000 -22.5000000 20240105080910\n"
              "1700000000 0\n");
}

}  // namespace

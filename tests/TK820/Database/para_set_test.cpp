// Play-mode switch and start-up parameters over a simulated camera: the settings written to config.db
// read back with the sqlite3 tool, the stream and recording switches from the stream flags each
// applies to the encoder channels and the recorder's stop records (stream_switches.h), the GPU switches from the GPU runtime's switch box, the HDMI source from the media
// stand-in's bind table, the encoder channels' stored states, and the tuning lines from the
// command-server stand-in's journal.
#include "Database/para_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Hisilicon/qz_venc.h"
#include "camera_root.h"
#include "command_server.h"
#include "doubles.h"
#include "gpu/gpu_runtime.h"
#include "hisim.h"
#include "stream_switches.h"
#include "test_support.h"
#include "util/zel_exec.h"
#include "vo_journal.h"

using namespace zeltest;

namespace {

using Journal = std::vector<std::string>;

// The doubles' calls and the switches as "name(arg,...)".
Journal journal() {
    journalStopRecords();
    Journal out;
    for (const DoubleCall &c : doubleCalls()) {
        std::string s = c.function;
        std::string args;
        for (const auto &[key, value] : c.args)
            args += (args.empty() ? "" : ",") + value;
        if (!args.empty()) s += '(' + args + ')';
        out.push_back(s);
    }
    return out;
}

// The switch requests the GPU runtime's switch box holds, as "switchGpuKernel(type)", emptying it.
Journal switches() {
    Journal out;
    MsgBoxMsgInfo msg;
    while (fetchMsgByWait(&threadGpuMsgSwitchBoxHandle, &msg, sizeof msg, 0) == static_cast<int>(sizeof msg)) {
        EXPECT_EQ(msg.msg_type, GPU_KERNEL_SWITCH);
        out.push_back("switchGpuKernel(" + std::to_string(msg.gpuSwitch) + ")");
    }
    return out;
}

// The calls expected, the GPU switches among them: the other calls in the journal's order, the
// switches in the box's order.
void expectCalls(const Journal &expected) {
    Journal calls;
    Journal gpu;
    for (const std::string &e : expected) (e.rfind("switchGpuKernel(", 0) == 0 ? gpu : calls).push_back(e);
    EXPECT_EQ(journal(), calls);
    EXPECT_EQ(switches(), gpu);
}

// Forgets the calls so far: the journal and the switch box.
void forgetCalls() {
    journalStopRecords();
    clearDoubles();
    switches();
}

Journal operator+(Journal a, const Journal &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A stream or recording switch: a recording's stop posts its stop record, then every switch applies
// the flags it leaves (h264out, mp4out, h264Rgbout, mp4Rgbout) to the encoder channels, whose stored
// states channelsFollowFlags compares with the flags.
Journal sw(std::string_view name, int h264, int mp4, int h264Rgb, int mp4Rgb) {
    Journal j;
    if (name == "stopSaveMp4") j.push_back("stopRecord(2)");
    if (name == "stopSaveRgbMp4") j.push_back("stopRecord(5)");
    j.push_back("H264streamControl(" + std::to_string(h264) + "," + std::to_string(mp4) + "," + std::to_string(h264Rgb) +
                "," + std::to_string(mp4Rgb) + ")");
    return j;
}

// The states of encoder channels 5, 1, 4 and 0 against the stream flags they follow.
void channelsFollowFlags() {
    EXPECT_EQ(vencStreamStatus[5], config.h264out != 0);
    EXPECT_EQ(vencStreamStatus[1], config.mp4out != 0);
    EXPECT_EQ(vencStreamStatus[4], config.h264Rgbout != 0);
    EXPECT_EQ(vencStreamStatus[0], config.mp4Rgbout != 0);
}

// The four stops of every play-mode switch, from the colour live stream alone.
const Journal kStops = sw("stopH264Stream", 0, 0, 1, 0) + sw("stopH264RgbStream", 0, 0, 0, 0) +
                       sw("stopSaveMp4", 0, 0, 0, 0) + sw("stopSaveRgbMp4", 0, 0, 0, 0);

Journal modeII(int kernel) {
    return sw("startH264Stream", 1, 0, 0, 0) + Journal{"switchGpuKernel(" + std::to_string(kernel) + ")"};
}
const Journal kModeI = sw("startH264RgbStream", 0, 0, 1, 0) + Journal{"switchGpuKernel(0)"};

// The media stand-in's bind table {module, device, channel} x 2 (VPSS 0x34, VO 0x35): what HDMI
// shows after a switch, the other group unbound first. Each case starts from an empty table.
const char *const kHdmiII = "ok [[52,2,0,53,0,0]]";
const char *const kHdmiI = "ok [[52,0,0,53,0,0]]";
const char *const kHdmiNone = "ok []";

// The switch's bind calls, in order; an unbind precedes each bind.
Journal bindOps() {
    Journal out;
    for (const std::string &l : zelhisi::journalLines())
        for (const char *op : {"HI_MPI_SYS_UnBind", "HI_MPI_SYS_Bind"})
            if (l.find(std::string("\"op\":\"") + op + "\"") != std::string::npos) out.push_back(op);
    return out;
}

void expectHdmi(const char *table) {
    EXPECT_EQ(zelhisi::control("query binds"), table);
    const Journal ops = table == kHdmiNone ? Journal{} : Journal{"HI_MPI_SYS_UnBind", "HI_MPI_SYS_Bind"};
    EXPECT_EQ(bindOps(), ops);
}

const std::vector<std::string> kTuningLines = {
    "echo 400 > /proc/sys/vm/dirty_expire_centisecs",
    "echo 400 > /proc/sys/vm/dirty_writeback_centisecs",
    "echo 4 > /proc/irq/47/smp_affinity",
    "echo 4 > /proc/irq/49/smp_affinity",
    "echo 4 > /proc/irq/50/smp_affinity",
    "echo 4 > /proc/irq/51/smp_affinity",
    "echo 8 > /proc/irq/13/smp_affinity",
    "echo 8 > /proc/irq/14/smp_affinity",
    "echo 8 > /proc/irq/15/smp_affinity",
    "echo 8 > /proc/irq/16/smp_affinity",
    "echo 2 > /proc/irq/65/smp_affinity",
    "echo 2 > /proc/irq/66/smp_affinity",
    "echo 2 > /proc/irq/67/smp_affinity",
    "echo 2 > /proc/irq/68/smp_affinity",
    "echo 2 > /proc/irq/73/smp_affinity",
};

const char *const kReadModes =
    "select value from config where item in ('WorkMode','GpuMode') order by item desc;";

class Tk820ParaSet : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = &zelSettings();
        zelUseSettings(&tk820Settings);
        ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        // The box the GPU runtime's switch thread would create; the switches stay in it for the test.
        if (checkMsgBoxReady(&threadGpuMsgSwitchBoxHandle) != 1) {
            ASSERT_EQ(createMsgBox(&threadGpuMsgSwitchBoxHandle), 1);
        }
        switches();
    }
    void TearDown() override {
        forgetCalls();
        zelhisi::reset();
        zelUseSettings(previous_);
    }

    // Loads the camera as the program does before its pipeline is up, with the command server
    // running; the doubles' journal starts empty.
    void start() {
        ASSERT_TRUE(server_.start());
        zelExecInit();
        registerSettingsDbs(tk820Settings);
        memset(&config, 0, sizeof config);
        CaptureStdout quiet;
        ASSERT_EQ(loadConfig(), 0);
        journalStreamSwitches();
        forgetCalls();
    }
    void edit(const std::string &sql) {
        ToolResult r = sqlite(configDb(root_.path()), sql);
        ASSERT_EQ(r.status, 0) << sql << ": " << r.out;
    }
    std::string modes() { return sqliteOutput(configDb(root_.path()), kReadModes); }

    ScopedRoot root_;
    CommandServer server_{root_.path()};
    const ZelProgramSettings *previous_ = nullptr;
};

TEST_F(Tk820ParaSet, PlayModeSwitch) {
    start();
    struct Case {
        uint32_t mode;
        int kernel;
        const char *stored;  // WorkMode and GpuMode read back
        int gpuType;
        PARA_PIC_TYPE picType;  // from JPEG
        Journal after;          // after the four stops
        const char *hdmi;
    };
    const Case cases[] = {
        {1, 0, "1\n1\n", 1, PARA_PIC_TIFF, modeII(1), kHdmiII},  // kernel 0 is no index: NDVI
        {1, 12, "1\n1\n", 1, PARA_PIC_TIFF, modeII(1), kHdmiII},
        {1, -1, "1\n1\n", 1, PARA_PIC_TIFF, modeII(1), kHdmiII},
        {1, 5, "1\n5\n", 5, PARA_PIC_TIFF, modeII(5), kHdmiII},
        {1, 11, "1\n11\n", 11, PARA_PIC_TIFF, modeII(11), kHdmiII},
        {0, 7, "0\n0\n", 0, PARA_PIC_JPEG, kModeI, kHdmiI},
        {2, 3, "2\n3\n", 3, PARA_PIC_JPEG, {}, kHdmiNone},  // no such mode: stored, everything stopped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " kernel " + std::to_string(c.kernel));
        config.h264out = 0;
        config.mp4out = 0;
        config.h264Rgbout = 1;
        config.mp4Rgbout = 0;
        ASSERT_EQ(savePicType(PARA_PIC_JPEG), 0);  // the chosen type, which play mode I keeps
        forgetCalls();
        zelhisi::reset();
        {
            CaptureStdout quiet;  // the unbind of a pair not bound prints its failure
            EXPECT_EQ(protocolSetCameraPlayMode(static_cast<PARA_CAMERA_MODE>(c.mode),
                                                static_cast<GPU_KERNEL_TYPE>(c.kernel)),
                      0);
        }
        EXPECT_EQ(modes(), c.stored);
        expectCalls(kStops + c.after);
        expectHdmi(c.hdmi);
        channelsFollowFlags();
        EXPECT_EQ(protocolgetCameraPlayMode(), c.mode);
        EXPECT_EQ(config.gpuType, c.gpuType);
        EXPECT_EQ(config.picType, c.picType);
    }
}

TEST_F(Tk820ParaSet, UnwritableSettingsAreReportedAndTheSwitchStillHappens) {
    start();
    struct Case {
        const char *name;
        const char *refused;  // items whose update config.db refuses
        const char *stored;
    };
    const Case cases[] = {
        {"WorkMode refused", "'WorkMode'", "0\n5\n"},
        {"GpuMode refused", "'GpuMode'", "1\n0\n"},
        {"both refused", "'WorkMode','GpuMode'", "0\n0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        edit(
            "drop trigger if exists readonly;"
            "update config set value='0' where item in ('WorkMode','GpuMode');"
            "create trigger readonly before update on config when new.item in (" +
            std::string(c.refused) + ") begin select raise(abort, 'read-only'); end;");
        config.h264out = 0;
        config.h264Rgbout = 1;
        forgetCalls();
        zelhisi::reset();
        std::string out;
        {
            CaptureStdout capture;
            EXPECT_NE(protocolSetCameraPlayMode(PARA_CAMERA_MODE_II, GPU_KERNEL_EUI), 0);
            out = capture.text();
        }
        EXPECT_NE(out.find("set database WorkMode failed\n"), std::string::npos) << out;
        EXPECT_EQ(modes(), c.stored);
        EXPECT_EQ(config.workmode, PARA_CAMERA_MODE_II);
        expectCalls(kStops + modeII(5));
        expectHdmi(kHdmiII);
        channelsFollowFlags();
    }
    // Logged at level 1, so the log file has it too.
    EXPECT_NE(readFile(root_.path() + "/mnt/udisk/log1.bin").find("set database WorkMode failed"),
              std::string::npos);

    // parasSet hands the failure on; everything else is applied.
    config.workmode = PARA_CAMERA_MODE_I;
    config.h264Rgbout = 1;
    forgetCalls();
    vencStreamStatus[2] = 0;
    {
        CaptureStdout quiet;
        EXPECT_NE(parasSet(), 0);
    }
    EXPECT_EQ(vencStreamStatus[2], 1);
    channelsFollowFlags();
}

TEST_F(Tk820ParaSet, ParasSetAppliesTheStoredSettingsInOrder) {
    struct Case {
        const char *name;
        const char *sql;  // on config.db before loading
        bool recording;   // the spectral recording was on (set by a command before a restart)
        Journal journal;
        const char *stored;
        PARA_PIC_TYPE picType;
        const char *hdmi;
    };
    const Case cases[] = {
        {"the simulated camera's defaults", "", false,
         sw("startH264RgbStream", 0, 0, 1, 0) + Journal{"voControl(0)"} + kStops + kModeI,
         "0\n0\n", PARA_PIC_TIFF, kHdmiI},
        {"a recording does not survive", "", true,
         sw("startSaveMp4", 0, 1, 1, 0) + sw("startH264RgbStream", 0, 1, 1, 0) + Journal{"voControl(0)"} +
             sw("stopH264Stream", 0, 1, 1, 0) + sw("stopH264RgbStream", 0, 1, 0, 0) +
             sw("stopSaveMp4", 0, 0, 0, 0) + sw("stopSaveRgbMp4", 0, 0, 0, 0) + kModeI,
         "0\n0\n", PARA_PIC_TIFF, kHdmiI},
        {"HDMI on, play mode II, JPEG pictures stored",
         "update config set value='1' where item in ('HDMI','WorkMode','PhotoFormatType');"
         "update config set value='3' where item='GpuMode';",
         false,
         sw("startH264RgbStream", 0, 0, 1, 0) + Journal{"voControl(1)"} + kStops + modeII(3),
         "1\n3\n", PARA_PIC_TIFF, kHdmiII},  // play mode II takes TIFF pictures, whatever was stored
        {"stored kernel out of range",
         "update config set value='1' where item='WorkMode';"
         "update config set value='200' where item='GpuMode';",
         false,
         sw("startH264RgbStream", 0, 0, 1, 0) + Journal{"voControl(0)"} + kStops + modeII(1),
         "1\n1\n", PARA_PIC_TIFF, kHdmiII},
        {"stored mode out of range", "update config set value='5' where item='WorkMode';", false,
         sw("startH264RgbStream", 0, 0, 1, 0) + Journal{"voControl(0)"} + kStops,
         "5\n1\n", PARA_PIC_TIFF, kHdmiNone},
    };
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            ASSERT_TRUE(server_.stop());
            ASSERT_TRUE(copyBuiltCameraRoot(root_.path(), "TK820"));
        }
        if (*c.sql) edit(c.sql);
        start();
        if (first) {
            // The defaults the journal of the first case starts from.
            EXPECT_EQ(config.h264Rgbout, 1);
            EXPECT_EQ(config.h264out + config.mp4out + config.mp4Rgbout + config.HDMIen, 0);
            EXPECT_EQ(config.workmode, PARA_CAMERA_MODE_I);
            EXPECT_EQ(config.gpuType, GPU_KERNEL_REF);
            EXPECT_EQ(config.picType, PARA_PIC_TIFF);
        }
        first = false;
        config.mp4out = c.recording;
        zelhisi::reset();
        std::string out;
        int rc;
        {
            CaptureStdout capture;
            rc = parasSet();
            out = capture.text();
        }
        EXPECT_EQ(rc, 0);
        // The HDMI switch is the real output's, read from the media stand-in; the rest from the journal.
        Journal doubled, vo;
        for (const std::string &e : c.journal) (e.rfind("voControl(", 0) == 0 ? vo : doubled).push_back(e);
        expectCalls(doubled);
        EXPECT_EQ(voSwitches(), vo);
        // The still channel is started last, without comparing its state.
        EXPECT_EQ(vencStreamStatus[2], 1);
        channelsFollowFlags();
        expectHdmi(c.hdmi);
        // HDMI follows the stored switch.
        EXPECT_EQ(config.HDMIen, std::count(c.journal.begin(), c.journal.end(), "voControl(1)"));
        EXPECT_EQ(modes(), c.stored);
        EXPECT_EQ(config.picType, c.picType);
        EXPECT_EQ(config.mp4out, 0);
        EXPECT_NE(out.find("parasSet. Camera startup\n"), std::string::npos) << out;

        // The command server saw the two settings' syncs and then the tuning lines, recorded and
        // never written to the host.
        ASSERT_TRUE(server_.waitForCommands(2 + kTuningLines.size()));
        std::vector<std::string> want = {"sync", "sync"};
        want.insert(want.end(), kTuningLines.begin(), kTuningLines.end());
        EXPECT_EQ(server_.commandTexts(), want);
        for (const JournalEntry &e : server_.commands())
            if (e["cmd"] != "sync") {
                EXPECT_EQ(e["result"], "recorded") << e["cmd"];
            }
    }
    EXPECT_EQ(readFile(root_.path() + "/proc/irq/73/smp_affinity"), "2\n");
}

TEST_F(Tk820ParaSet, TuningGoesOnPastLinesThatFail) {
    ShortExecWaits waits(200, 200, 200);
    start();
    ASSERT_EQ(server_.control("fail echo 400 > /proc/sys/vm/dirty_expire"), "ok");
    ASSERT_EQ(server_.control("silent echo 4 > /proc/irq/47/"), "ok");
    PerformancesSet();
    ASSERT_TRUE(server_.waitForCommands(kTuningLines.size()));
    EXPECT_EQ(server_.commandTexts(), kTuningLines);
}

}  // namespace

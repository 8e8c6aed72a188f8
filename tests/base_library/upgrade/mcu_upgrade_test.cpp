// The upgrade runs of both programs against an in-process model of the microcontrollers, which answers
// through the callbacks and the reply pipe as the link handlers would; the report loop is ended by the
// test's hook after two reports.
#include "upgrade/mcu_upgrade.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "camera_root.h"
#include "database/sqlite_db.h"
#include "test_support.h"
#include "upgrade/upgrade_codec.h"

using zeltest::CaptureStdout;
using zeltest::ScopedRoot;

namespace {

using Bytes = std::vector<uint8_t>;

std::string sqliteTool(const std::string &db, const std::string &sql) {
    return zeltest::sqliteOutput(db, sql, {"-noheader"});
}

// Little-endian read. The top byte is cast so the shift by 24 is done unsigned.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Builds a reply of three 32-bit words: type, frame index and total length (12 + tail). For
// example, tail 17 gives 29 bytes. They are copied in host order, which le32 reads back the same
// on a little-endian host.
void pushReply(uint32_t type, uint32_t idx, size_t tail = 0) {
    Bytes b(12 + tail, 0);
    const uint32_t f[3] = {type, idx, static_cast<uint32_t>(b.size())};
    memcpy(b.data(), f, sizeof f);
    // The 17-byte tail is a reason byte 9 and four words 0xAB, 0xCD, 3, 4. The run prints them as
    // "reason:9 ab cd 3 4".
    if (tail == 17) {
        b[12] = 9;  // reason
        const uint32_t v[4] = {0xAB, 0xCD, 3, 4};
        memcpy(b.data() + 13, v, sizeof v);
    }
    sendMcuUpgradeMsgToPipe(b.data(), static_cast<uint16_t>(b.size()));
}

// The two microcontrollers as the run sees them through its callbacks. Replies go straight into the
// upgrade pipe, as the links' handlers of command 193 pass them on.
struct Model {
    std::mutex lock;
    std::vector<std::string> events;  // "led <state> <device>", "other <state>", "show <port> <state>"
    std::map<int, Bytes> opens;       // version bytes of the last open, per port
    std::map<int, Bytes> images;      // what each port received
    // CRC each zero frame announced, per port.
    std::map<int, uint32_t> announced;
    bool opened[2] = {false, false};
    // Frame total from each port's zero frame; the data frame with this index gets the success
    // reply.
    uint32_t total[2] = {0, 0};
    int failAt[2] = {-1, -1};  // refuse at this data frame
    int dlsDownPolls = 0;      // DLS reports "not connected" this many times first
    // Reports seen by the hook since the last reset.
    int reports = 0;

    // Called by every UpgradeCamera, so a test never sees an earlier test's frames, events or
    // failure settings.
    void reset() {
        std::lock_guard<std::mutex> g(lock);
        events.clear();
        opens.clear();
        images.clear();
        announced.clear();
        opened[0] = opened[1] = false;
        total[0] = total[1] = 0;
        failAt[0] = failAt[1] = -1;
        dlsDownPolls = 0;
        reports = 0;
    }
};
Model model;

// Reacts to the run's commands as the microcontrollers would. Replies are pushed while the lock is
// held, and ports outside 0..1 are ignored.
int sendMsg(int port, uint8_t cmd, void *buf, uint16_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    std::lock_guard<std::mutex> g(model.lock);
    if (port < 0 || port > 1) return 0;
    if (cmd == UPGRADE_CMD_SET_LED && len == 2) {
        // The two LED bytes form a little-endian state, for example {0x00, 0x08} becomes "show
        // <port> 2048".
        model.events.push_back("show " + std::to_string(port) + " " + std::to_string(p[0] | p[1] << 8));
    } else if (cmd == UPGRADE_CMD_OPEN && len == 3) {
        model.opens[port] = Bytes(p, p + 3);
        // Only the first open of a port asks for frame 0. Later opens just record the version
        // bytes.
        if (!model.opened[port]) pushReply(UPGRADE_FRAME_REQ, 0);
        model.opened[port] = true;
    } else if (cmd == UPGRADE_CMD_TRANSMIT && len >= 12) {
        const uint32_t type = le32(p), idx = le32(p + 4);
        // A 56-byte zero frame carries the CRC in bytes 12..15 and the frame total in bytes
        // 20..23. It restarts that port's image and asks for frame 1.
        if (type == UPGRADE_FRAME_ZERO && len == 56) {
            model.announced[port] = le32(p + 12);
            model.total[port] = le32(p + 20);
            model.images[port].clear();
            pushReply(UPGRADE_FRAME_REQ, 1);
        } else if (type == UPGRADE_FRAME_DATA) {
            // The payload is appended before any answer, so a refused frame still reaches images.
            model.images[port].insert(model.images[port].end(), p + 12, p + len);
            // Example with total 3: frames 1 and 2 ask for the next one and frame 3 gets success.
            // A matching failAt takes precedence.
            if (static_cast<int>(idx) == model.failAt[port])
                pushReply(UPGRADE_FRAME_FAIL, idx, 17);
            else if (idx < model.total[port])
                pushReply(UPGRADE_FRAME_REQ, idx + 1);
            else
                pushReply(UPGRADE_FRAME_SUCC, 0);
        }
    }
    return 0;
}

int checkStatus(int port, uint8_t which) {
    std::lock_guard<std::mutex> g(model.lock);
    // Reports 1 once the port has been opened, and -1 otherwise or for any other query.
    return which == 0 && port >= 0 && port <= 1 && model.opened[port] ? 1 : -1;
}

int deviceLed(uint16_t state, int device) {
    std::lock_guard<std::mutex> g(model.lock);
    model.events.push_back("led " + std::to_string(state) + " " + std::to_string(device));
    return 0;
}

int otherLed(uint16_t state) {
    std::lock_guard<std::mutex> g(model.lock);
    model.events.push_back("other " + std::to_string(state));
    return 0;
}

int dlsConnected() {
    std::lock_guard<std::mutex> g(model.lock);
    // The post-decrement answers 0 for exactly dlsDownPolls calls and 255 afterwards. The counter
    // keeps going negative, which changes nothing.
    return model.dlsDownPolls-- > 0 ? 0 : 255;
}

int coConnected() { return 1; }
// Installed as getUartOpenStatus only by the closed-ports case.
int uartsClosed() { return 0; }

// Returns true on the second report, which ends the run's loop. reset sets the count back to zero.
bool stopAfterTwoReports(int) { return ++model.reports >= 2; }

// One program's camera in upgrade mode: its settings with a short "second", the product database,
// the update folder on the medium and the registered record.
class UpgradeCamera {
public:
    explicit UpgradeCamera(const ZelProgramSettings &program) : settings_(program) {
        // A 1 ms "second" makes the run's timed waits almost instant.
        settings_.edit(&ZelProgramSettings::upgrade).secondMs = 1;
        model.reset();
        root.makeDirs("/opt/zel/config");
        sqliteTool(infoDb(), "create table info (item TEXT, value TEXT);"
                             "insert into info values ('productID','SN0001'),('SoftwareVersion','V0.9.0');");
        zeltest::registerSettingsDbs(program);
        root.makeDirs(program.upgrade->imageDir);
        // The run reads this member after registration. That is why the failure cases can still
        // change its callbacks after the constructor.
        record = updateConfig{};
        record.setDeviceLed = deviceLed;
        record.setOtherLed = otherLed;
        record.upgradeSendMsg = sendMsg;
        record.checkUpgradeStatus = checkStatus;
        record.getDlsConnectStatus = dlsConnected;
        record.getCoConnectStatus = coConnected;
        EXPECT_EQ(registerUpgredeInfo(&record), 0);
        setUpgradeReportHook(stopAfterTwoReports);
    }
    // Removed so later runs outside these cameras are not cut short by a stale hook.
    ~UpgradeCamera() { setUpgradeReportHook(nullptr); }
    bool isTk() const { return std::string(settings_.settings().programName) == "TK820"; }
    std::string host(const std::string &boardPath) const { return root.path() + boardPath; }
    std::string infoDb() const { return zeltest::infoDb(root.path()); }
    std::string version() const { return sqliteTool(infoDb(), "select value from info where item='SoftwareVersion';"); }
    void fileInfo(const std::string &text) const { zeltest::writeFile(host(upgrade().fileInfoPath), text); }
    Bytes image(const std::string &name, size_t n) const {
        std::string s(n, '\0');
        // The byte pattern depends on the name's length, so the two images differ even at the same
        // offsets.
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + name.size());
        zeltest::writeFile(host(upgrade().imageDir) + name, s);
        return Bytes(s.begin(), s.end());
    }
    const UpgradeDef &upgrade() const { return *settings_.settings().upgrade; }
    // Runs the program's upgrade until the hook ends its report loop; what it printed.
    std::string run(const char *expected) {
        std::string ver = expected;
        CaptureStdout cap;
        if (isTk())
            startOta(ver.data());
        else
            startUpgrade(ver.data());
        return cap.text();
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(model.lock);
        return model.events;
    }

    ScopedRoot root;
    updateConfig record{};

private:
    zeltest::SettingsCopy settings_;
};

int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    // The search advances one character at a time, so overlapping matches also count.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Both files declare V1.2.3. kNoImages asks for neither image and kBothImages for both.
const char kNoImages[] = "[Version]\nversion=V1.2.3;\n[Dls]\ndls=0;\n[Co]\nco=0;\n";
const char kBothImages[] = "[Version]\nversion=V1.2.3;\n[Dls]\ndls=1;\n[Co]\nco=1;\n";

}  // namespace

TEST(McuUpgradeRun, VersionPrefixAcceptedWithoutImages) {
    struct Expect {
        const ZelProgramSettings *program;
        std::vector<std::string> events;
        const char *successLine;
    };
    // Each program shows a state twice per step. Vex2207 shows 128 then 1024 through its LED
    // callbacks; TK820 shows 2048 then 8192 on both ports through the send command.
    const Expect cases[] = {
        {&vex2207Settings,
         {"led 128 2", "other 128", "led 128 2", "other 128", "led 1024 2", "other 1024", "led 1024 2", "other 1024"},
         "Upgrade success, please reboot..."},
        {&tk820Settings,
         {"show 1 2048", "show 0 2048", "show 1 2048", "show 0 2048", "show 1 8192", "show 0 8192", "show 1 8192",
          "show 0 8192"},
         "loop here, wait reboot, upgrade success"},
    };
    for (const Expect &c : cases) {
        SCOPED_TRACE(c.program->programName);
        UpgradeCamera cam(*c.program);
        cam.fileInfo(kNoImages);
        const std::string out = cam.run("V1.2");
        EXPECT_EQ(cam.events(), c.events);
        EXPECT_EQ(countOf(out, c.successLine), 2) << out;
        EXPECT_EQ(cam.version(), "V1.2.3\n");
        // With no image requested, no port is ever opened.
        EXPECT_TRUE(model.opens.empty());
    }
}

TEST(McuUpgradeRun, OtherVersionIsRefused) {
    struct Expect {
        const ZelProgramSettings *program;
        std::vector<std::string> events;
        const char *errorLine;
        const char *logLine;
        const char *dbVersion;  // TK820 writes its placeholder before it reads the file
    };
    const Expect cases[] = {
        {&vex2207Settings, {"led 64 2", "other 64"}, "upgrade error, please reboot...",
         "startUpgrade: check FileInfo.ini ver err", "V0.9.0\n"},
        {&tk820Settings, {"show 1 1024", "show 0 1024"}, "loop here, wait reboot, upgrade error",
         "startOta: check FileInfo.ini ver err", "Vx.x.x\n"},
    };
    for (const Expect &c : cases) {
        SCOPED_TRACE(c.program->programName);
        UpgradeCamera cam(*c.program);
        cam.fileInfo(kBothImages);
        cam.image(cam.upgrade().dlsImage, 100);
        // "V1.3" is not a start of V1.2.3, so the version check fails before any image is sent.
        const std::string out = cam.run("V1.3");
        EXPECT_EQ(cam.events(), c.events);
        EXPECT_EQ(countOf(out, c.errorLine), 2) << out;
        EXPECT_NE(out.find(c.logLine), std::string::npos) << out;
        EXPECT_EQ(cam.version(), c.dbVersion);
        EXPECT_TRUE(model.opens.empty());
    }
}

TEST(McuUpgradeRun, BothImagesArePulledAndTheVersionRecorded) {
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        SCOPED_TRACE(p->programName);
        UpgradeCamera cam(*p);
        cam.fileInfo(kBothImages);
        const Bytes dls = cam.image(cam.upgrade().dlsImage, 1025);
        const Bytes co = cam.image(cam.upgrade().coImage, 512);
        // The first three DLS connection polls report "not connected".
        model.dlsDownPolls = 3;
        const std::string out = cam.run("V1.2.3");
        EXPECT_EQ(model.images[UPGRADE_PORT_DLS], dls);
        EXPECT_EQ(model.images[UPGRADE_PORT_CO], co);
        // checkCRC takes a non-const pointer, so the CRC is computed on a copy.
        Bytes d = dls;
        EXPECT_EQ(model.announced[UPGRADE_PORT_DLS], checkCRC(d.data(), static_cast<uint32_t>(d.size())));
        // The version bytes in the open command are 1, 2, 3 for TK820 and reversed for Vex2207.
        const Bytes order = cam.isTk() ? Bytes{1, 2, 3} : Bytes{3, 2, 1};
        EXPECT_EQ(model.opens[UPGRADE_PORT_DLS], order);
        EXPECT_EQ(model.opens[UPGRADE_PORT_CO], order);
        EXPECT_EQ(cam.version(), "V1.2.3\n");
        EXPECT_EQ(countOf(out, cam.isTk() ? "loop here, wait reboot, upgrade success" : "Upgrade success, please reboot"),
                  2);
        const std::vector<std::string> ev = cam.events();
        if (cam.isTk()) {
            // While the DLS is down the coprocessor shows 64.
            EXPECT_EQ(std::count(ev.begin(), ev.end(), "show 0 64"), 3);
            // With a 1025-byte image the two programs print their progress at frame 2 in different
            // formats: 49% here, and 50.0% with a CRC for Vex2207.
            EXPECT_NE(out.find("@ send dlsTk820.bin files :49%. 2 "), std::string::npos) << out;
            EXPECT_EQ(out.find("[@LINE:"), std::string::npos);
        } else {
            EXPECT_EQ(ev.front(), "led 128 2");
            EXPECT_EQ(ev.back(), "other 1024");
            EXPECT_NE(out.find("@ send dis.bin files: 50.0%, idx: 2, crc2: "), std::string::npos) << out;
            EXPECT_NE(out.find("FUN: startUpgrade] upgrade firmware version:V1.2.3 1 2 3"), std::string::npos) << out;
            EXPECT_NE(out.find("FUN: sendSocFileByYmodem] @mcu enter upgrade mode"), std::string::npos) << out;
        }
    }
}

TEST(McuUpgradeRun, RefusedImageFailsTheRun) {
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        SCOPED_TRACE(p->programName);
        UpgradeCamera cam(*p);
        cam.fileInfo(kBothImages);
        cam.image(cam.upgrade().dlsImage, 2000);
        cam.image(cam.upgrade().coImage, 10);
        // The DLS refuses data frame 2, so the run fails partway through the DLS image.
        model.failAt[UPGRADE_PORT_DLS] = 2;
        const std::string out = cam.run("V1");
        EXPECT_NE(out.find("dataFlen 17"), std::string::npos) << out;
        EXPECT_NE(out.find("sendSocFileByYmodem: UPGRADE_FRAME_FAIL reason:9 ab cd 3 4 "), std::string::npos) << out;
        EXPECT_EQ(countOf(out, cam.isTk() ? "loop here, wait reboot, upgrade error" : "upgrade error, please reboot"), 2);
        // The coprocessor image is never offered, and the placeholder stays in the database.
        EXPECT_EQ(model.opens.count(UPGRADE_PORT_CO), 0u);
        EXPECT_EQ(cam.version(), "Vx.x.x\n");
        if (!cam.isTk()) {
            const std::vector<std::string> ev = cam.events();
            // The last four events are the two error reports, each showing 64 through both LED
            // callbacks.
            EXPECT_EQ(std::vector<std::string>(ev.end() - 4, ev.end()),
                      (std::vector<std::string>{"led 64 2", "other 64", "led 64 2", "other 64"}));
        }
    }
}

TEST(McuUpgradeRun, SetUpFailuresEndInTheErrorLoop) {
    struct Case {
        const char *name;
        const ZelProgramSettings *program;
        // Prepares the camera before the run. The "no description file" cases leave the update
        // folder empty.
        void (*arrange)(UpgradeCamera &);
        const char *line;
        const char *dbVersion;
    };
    const Case cases[] = {
        {"no description file", &vex2207Settings, [](UpgradeCamera &) {}, "startUpgrade: open FileInfo.ini err",
         "V0.9.0\n"},
        {"no description file", &tk820Settings, [](UpgradeCamera &) {}, "startOta: open FileInfo.ini err", "Vx.x.x\n"},
        {"no image", &vex2207Settings, [](UpgradeCamera &c) { c.fileInfo(kBothImages); },
         "sendSocFileByYmodem: file open err", "Vx.x.x\n"},
        {"empty image", &tk820Settings,
         [](UpgradeCamera &c) {
             c.fileInfo(kBothImages);
             c.image(c.upgrade().dlsImage, 0);
         },
         "sendSocFileByYmodem: file open err", "Vx.x.x\n"},
        {"no DLS link callback", &vex2207Settings,
         [](UpgradeCamera &c) {
             c.fileInfo(kBothImages);
             c.record.getDlsConnectStatus = nullptr;
         },
         "upgrade error, upgradeInfo->getDlsConnectStatus = NULL", "Vx.x.x\n"},
        {"no coprocessor link callback", &vex2207Settings,
         [](UpgradeCamera &c) {
             // This file has only a [Co] section, so the run asks for the coprocessor link
             // callback.
             c.fileInfo("[Version]\nv=V1.2.3;\n[Co]\nc=1;\n");
             c.record.getCoConnectStatus = nullptr;
         },
         "Upgrede error, upgradeInfo->getCoConnectStatus = NULL", "Vx.x.x\n"},
        {"serial ports closed", &tk820Settings,
         [](UpgradeCamera &c) {
             c.fileInfo(kBothImages);
             // A status callback reporting 0 makes TK820 stop at the DLS port check.
             c.record.getUartOpenStatus = uartsClosed;
         },
         "startOta: uart dls open error", "Vx.x.x\n"},
        {"product database missing", &tk820Settings,
         [](UpgradeCamera &c) {
             c.fileInfo(kNoImages);
             // Without the product database there is no version to compare, so dbVersion is
             // nullptr.
             std::remove(c.infoDb().c_str());
         },
         "startOta: db open error", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program->programName) + ": " + c.name);
        UpgradeCamera cam(*c.program);
        c.arrange(cam);
        const std::string out = cam.run("V1.2");
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (std::string(c.name) == "no description file") {
            // The line names the file where it was looked for.
            EXPECT_NE(out.find(std::string(c.line) + ": " + cam.host(cam.upgrade().fileInfoPath) +
                               ": No such file or directory\n"),
                      std::string::npos)
                << out;
        }
        EXPECT_EQ(countOf(out, cam.isTk() ? "loop here, wait reboot, upgrade error" : "upgrade error, please reboot"), 2);
        if (c.dbVersion != nullptr) {
            EXPECT_EQ(cam.version(), c.dbVersion);
        }
    }
}

TEST(McuUpgradeRun, RecordPathsAndTheCoprocessorDisplay) {
    UpgradeCamera cam(vex2207Settings);
    // Paths and the DLS image name set in the record are where the run looks for the description
    // file and image, instead of the settings' paths.
    snprintf(cam.record.upgradeFileInfo, sizeof cam.record.upgradeFileInfo, "/mnt/cf_card/other/FileInfo.ini");
    snprintf(cam.record.upgradeFilePath, sizeof cam.record.upgradeFilePath, "/mnt/cf_card/other/");
    snprintf(cam.record.dlsFirmwareName, sizeof cam.record.dlsFirmwareName, "mine.bin");
    // With useCoMcu set, the LED states go to device 1 and the run makes no setOtherLed calls.
    cam.record.useCoMcu = 1;
    zeltest::writeFile(cam.host("/mnt/cf_card/other/FileInfo.ini"), "[Version]\nv=V2.0.1;\n[Dls]\nd=1;\n");
    zeltest::writeFile(cam.host("/mnt/cf_card/other/mine.bin"), "0123456789");
    const std::string out = cam.run("V2.0.1");
    EXPECT_EQ(model.images[UPGRADE_PORT_DLS], (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    // 128 once before sending, then 1024 once per report.
    EXPECT_EQ(cam.events(), (std::vector<std::string>{"led 128 1", "led 1024 1", "led 1024 1"}));
    EXPECT_EQ(cam.version(), "V2.0.1\n");
}

TEST(McuUpgradeRegistration, RecordNeedsItsThreeCallbacks) {
    struct Case {
        const char *missing;
        const char *line;
    };
    const Case cases[] = {
        {"setDeviceLed", "register Upgrede Info error, upgradeInfo->setDeviceLed = NULL"},
        {"upgradeSendMsg", "register Upgrede Info error, upgradeInfo->upgradeSendMsg = NULL"},
        {"checkUpgradeStatus", "register Upgrede Info error, upgradeInfo->checkUpgradeStatus = NULL"},
        {nullptr, "registerUpgredeInfo error, updateconfig = NULL"},
    };
    ScopedRoot root;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        updateConfig r{};
        r.setDeviceLed = deviceLed;
        r.upgradeSendMsg = sendMsg;
        r.checkUpgradeStatus = checkStatus;
        const std::string missing = c.missing != nullptr ? c.missing : "";
        if (missing == "setDeviceLed") r.setDeviceLed = nullptr;
        if (missing == "upgradeSendMsg") r.upgradeSendMsg = nullptr;
        if (missing == "checkUpgradeStatus") r.checkUpgradeStatus = nullptr;
        int result;
        std::string out;
        {
            CaptureStdout cap;
            // A null case passes no record at all rather than one with a null field.
            result = registerUpgredeInfo(c.missing != nullptr ? &r : nullptr);
            out = cap.text();
        }
        EXPECT_EQ(result, -1);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    static updateConfig kept{};  // the module keeps the record for the rest of the run
    kept.setDeviceLed = deviceLed;
    kept.upgradeSendMsg = sendMsg;
    kept.checkUpgradeStatus = checkStatus;
    // A complete record with just the three callbacks is accepted.
    EXPECT_EQ(registerUpgredeInfo(&kept), 0);
}

TEST(McuUpgradePipe, RepliesStayApartAndAreCutToTheReader) {
    ScopedRoot root;
    ASSERT_EQ(initMcuUpgradePipe(), 0);
    CaptureStdout quiet;
    // Replies waiting from before a run are dropped when it sets the pipe up.
    uint8_t stale[12] = {1};
    sendMcuUpgradeMsgToPipe(stale, sizeof stale);
    // Setting the pipe up again drops the stale reply, so the first read below returns `a`.
    ASSERT_EQ(initMcuUpgradePipe(), 0);

    Bytes a(12, 0xA1), b(29, 0xB2), big(300, 0xC3), tooBig(PIPE_BUF, 0xD4);
    sendMcuUpgradeMsgToPipe(a.data(), static_cast<uint16_t>(a.size()));
    sendMcuUpgradeMsgToPipe(b.data(), static_cast<uint16_t>(b.size()));
    // A zero-length message and one of PIPE_BUF bytes are never delivered; the reads below go from
    // `b` straight to `big`.
    sendMcuUpgradeMsgToPipe(a.data(), 0);
    sendMcuUpgradeMsgToPipe(tooBig.data(), static_cast<uint16_t>(tooBig.size()));
    sendMcuUpgradeMsgToPipe(big.data(), static_cast<uint16_t>(big.size()));
    sendMcuUpgradeMsgToPipe(a.data(), static_cast<uint16_t>(a.size()));

    uint8_t buf[64];
    ASSERT_EQ(ReadUpdataPkt(buf, sizeof buf), 12);
    EXPECT_EQ(Bytes(buf, buf + 12), a);
    ASSERT_EQ(ReadUpdataPkt(buf, sizeof buf), 29);
    EXPECT_EQ(Bytes(buf, buf + 29), b);
    // The 300-byte reply is cut to the 64-byte buffer, and the next read starts at the following
    // reply.
    ASSERT_EQ(ReadUpdataPkt(buf, sizeof buf), 64);  // the rest of the long one is dropped
    EXPECT_EQ(Bytes(buf, buf + 64), Bytes(64, 0xC3));
    ASSERT_EQ(ReadUpdataPkt(buf, sizeof buf), 12);
    EXPECT_EQ(Bytes(buf, buf + 12), a);
}

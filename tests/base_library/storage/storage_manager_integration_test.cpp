// The format of the medium through the command-server stand-in: the commands in order, the medium
// emptied, the callbacks, the transfer counters read back with the sqlite3 tool, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
#include "database/sqlite_db.h"
#include "storage/storage_manager.h"
#include "test_support.h"
#include "util/zel_exec.h"

using zeltest::CaptureStdout;
using zeltest::CommandServer;
using zeltest::ScopedRoot;

namespace {

// The tool's rows as "item|value" lines, no header.
std::string sqliteTool(const std::string &db, const std::string &sql) {
    // Passes -noheader and "|" as the separator, so each row prints as "item|value", the same form
    // as kCounters and kCountersBefore.
    return zeltest::sqliteOutput(db, sql, {"-noheader", "-separator", "|"});
}

// What the program's callbacks were told, in order.
std::mutex callsLock;
// The format finishes after begin() has returned, so callbacks may record from a different thread
// than the one calling takeCalls; callsLock guards every access.
std::vector<std::string> calls;
// Value that formatEnableCb hands the storage manager; Camera sets it back to 1, and
// RefusedFormatSendsNothing sets 0 so that the status monitor refuses.
int formatEnable = 1;
void record(const std::string &s) {
    std::lock_guard<std::mutex> g(callsLock);
    calls.push_back(s);
}
int pauseCb(uint8_t v) {
    record("pause " + std::to_string(v));
    return 0;
}
int formatCb(uint8_t v) {
    record("format " + std::to_string(v));
    return 0;
}
int resetCb() {
    record("resetCaptureNum");
    return 0;
}
int formatEnableCb() { return formatEnable; }
// Swaps the list for an empty one, so each call returns only what was recorded since the previous
// call.
std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> g(callsLock);
    return std::exchange(calls, {});
}

// The configuration after a successful format: both Num counters are 0, both ImageNum counters are
// 1, and WorkMode keeps its 2.
const std::string kCounters =
    "TransSetNum|0\nTransSetImageNum|1\nTransRefNum|0\nTransRefImageNum|1\nWorkMode|2\n";
// Exactly what Camera's constructor inserts; a refused or failed format must leave these rows
// unchanged.
const std::string kCountersBefore =
    "TransSetNum|17\nTransSetImageNum|230\nTransRefNum|5\nTransRefImageNum|9\nWorkMode|2\n";

// One program's camera under a fresh root: its settings with short pauses, the configuration
// database, the device node, a medium with pictures, the stand-in and the registered callbacks.
class Camera {
public:
    explicit Camera(const ZelProgramSettings &program, bool monitorFlag = false)
        : settings_(program) {
        // The pauses are shortened on the copy in settings_; the mount and device paths below are
        // still read from program.
        StorageDef &pauses = settings_.edit(&ZelProgramSettings::storage);
        pauses.stepPauseMs = 1;
        pauses.settleMs = 20;
        // Waits long enough for a loaded machine's syncfs and a slow stand-in.
        waits_.emplace(1500, 2000, 10000);
        const StorageDef &s = *program.storage;
        mount = s.mountPath;
        dev = s.devPath;
        root.makeDirs("/opt/zel/config");
        // Rows are inserted in the order that counters() reads back by rowid, so its output lines
        // up with kCountersBefore line by line.
        sqliteTool(config(),
                   "create table config (item TEXT, value TEXT);"
                   "insert into config values ('TransSetNum','17'),('TransSetImageNum','230'),"
                   "('TransRefNum','5'),('TransRefImageNum','9'),('WorkMode','2');");
        zeltest::registerSettingsDbs(program);
        // An empty file stands for the device node; RefusedFormatSendsNothing removes it to get
        // the "no device" refusal.
        zeltest::writeFile(host(dev), "");
        // A picture folder and a log file give the format something to clear; a successful format
        // must leave the mount directory empty.
        zeltest::writeFile(host(mount) + "IMG_SET_000/a.tif", "tiff");
        zeltest::writeFile(host(mount) + "log1.bin", "log");
        EXPECT_TRUE(server.start());
        zelExecInit();
        // Starting from a zeroed record leaves every field that is not set below at zero or null;
        // snprintf cuts the paths to the buffer size.
        info = registerStorageInfo{};
        snprintf(info.storageDevPath, sizeof info.storageDevPath, "%s", dev.c_str());
        snprintf(info.storageMountPath, sizeof info.storageMountPath, "%s", mount.c_str());
        info.setTrggerPauseFlag = pauseCb;
        info.setFormatStatus = formatCb;
        info.resetCaptureNum = resetCb;
        // Without monitorFlag no format-enable callback is registered at all.
        info.getFormatEnable = monitorFlag ? formatEnableCb : nullptr;
        initStorageManager(&info);
        // Drops whatever initialisation recorded. The check flag starts at 0 so that a successful
        // format visibly sets it to 1, and formatEnable is reset because the previous case may
        // have left it at 0.
        takeCalls();
        setStorageCheckFlag(0);
        formatEnable = 1;
    }
    ~Camera() {
        server.stop();
        initStorageManager(nullptr);
        waits_.reset();
    }
    // Maps a board path into the scoped root, e.g. "/mnt/udisk/" becomes root.path() +
    // "/mnt/udisk/".
    std::string host(const std::string &boardPath) const { return root.path() + boardPath; }
    std::string config() const { return zeltest::configDb(root.path()); }
    std::string counters() const {
        return sqliteTool(config(), "select item, value from config order by rowid;");
    }
    // TK820 goes through the SD-card entry points; every other program goes through the
    // storage-card ones.
    int begin() const { return isTk() ? beginToFormatSDCard() : beginToFormatStorageCard(); }
    int result() const { return isTk() ? getFormatSDResult() : getFormatStorageResult(); }
    bool isTk() const { return std::string(settings_.settings().programName) == "TK820"; }
    // Waits for the format's outcome (triggering resumed and the result published).
    int awaitResult() const {
        // A result of 0 means the format is still running. The wait is capped at 20 s and the
        // value is returned even on timeout, so a hang shows up as 0.
        zeltest::waitFor([&] { return result() != 0; }, std::chrono::seconds(20));
        return result();
    }
    std::vector<std::string> commands() const { return server.commandTexts(); }

    ScopedRoot root;
    CommandServer server{root.path()};
    registerStorageInfo info{};
    std::string mount, dev;

private:
    zeltest::SettingsCopy settings_;
    std::optional<zeltest::ShortExecWaits> waits_;
};

// Expected commands in order (unmount, make the filesystem, mount); only TK820 passes "-c 256K" to
// mkfs.exfat.
std::vector<std::string> formatCommands(const ZelProgramSettings &p) {
    if (&p == &tk820Settings) return {"umount /mnt/udisk/", "mkfs.exfat -c 256K /dev/sda1", "mount /dev/sda1 /mnt/udisk/"};
    return {"umount /mnt/cf_card/", "mkfs.exfat /dev/nvme0n1p1", "mount /dev/nvme0n1p1 /mnt/cf_card/"};
}

}  // namespace

TEST(StorageFormat, ClearsTheMediumResetsTheCountersAndResumesTriggering) {
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        SCOPED_TRACE(p->programName);
        Camera cam(*p);
        char dir[MEDIA_DIR_MAX] = {};
        std::string out;
        {
            CaptureStdout cap;
            // Makes a current folder before the format, so the test can later show that the format
            // forgot it.
            ASSERT_EQ(getPicDir(dir, nullptr), 0);
            ASSERT_EQ(cam.begin(), 0);
            // Read straight after begin() returns, the result is 0 (running), not yet 1.
            EXPECT_EQ(cam.result(), 0);
            EXPECT_EQ(cam.awaitResult(), 1);
            out = cap.text();
        }
        std::vector<std::string> expected = formatCommands(*p);
        // The three format commands are followed by four sync commands.
        expected.insert(expected.end(), 4, "sync");
        // The last sync's wait may have ended before the stand-in finished it and wrote its entry.
        EXPECT_TRUE(cam.server.waitForCommands(expected.size()));
        EXPECT_EQ(cam.commands(), expected);
        const auto journal = cam.server.commands();
        ASSERT_EQ(journal.size(), expected.size());
        EXPECT_EQ(journal[0]["result"], "recorded");
        EXPECT_EQ(journal[1]["result"], "ok");
        EXPECT_EQ(journal[2]["result"], "recorded");

        // The medium is emptied, but the device node under /dev is left in place.
        EXPECT_TRUE(std::filesystem::is_empty(cam.host(cam.mount)));
        EXPECT_TRUE(zeltest::fileExists(cam.host(cam.dev)));
        EXPECT_EQ(cam.counters(), kCounters);
        // On success the order is pause on, format on, counters reset, format off, pause off.
        EXPECT_EQ(takeCalls(), (std::vector<std::string>{"pause 1", "format 1", "resetCaptureNum", "format 0",
                                                         "pause 0"}));
        EXPECT_EQ(getStorageCheckFlag(), 1);
        EXPECT_NE(out.find(cam.isTk() ? "begin to ClearStorageContentThread" : "begin to clearStorageContentThread"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Storage format success"), std::string::npos) << out;

        // The old folder was forgotten: the next writer gets a fresh 000 on the empty medium.
        EXPECT_EQ(mediaDir[0], '\0');
        {
            CaptureStdout quiet;
            ASSERT_EQ(getPicDir(dir, nullptr), 0);
        }
        EXPECT_EQ(std::string(dir), cam.mount + "IMG_SET_000");
        EXPECT_TRUE(std::filesystem::is_directory(cam.host(cam.mount) + "IMG_SET_000"));

        // A second format reads as running at once, not as the first one's success.
        {
            CaptureStdout quiet;
            // The second begin() must not report the first run's 1 while the new run is still
            // going.
            ASSERT_EQ(cam.begin(), 0);
            EXPECT_EQ(cam.result(), 0);
            EXPECT_EQ(cam.awaitResult(), 1);
        }
    }
}

// Each refusal comes before any command is sent: a missing device node, or a monitor callback
// returning 0.
TEST(StorageFormat, RefusedFormatSendsNothing) {
    struct Case {
        const ZelProgramSettings *program;
        bool monitorFlag;  // the program's status monitor says no; else the device node is missing
    };
    const Case cases[] = {{&vex2207Settings, false}, {&tk820Settings, true}, {&tk820Settings, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program->programName) + (c.monitorFlag ? " monitor" : " no device"));
        Camera cam(*c.program, c.monitorFlag);
        if (c.monitorFlag)
            formatEnable = 0;
        else
            std::filesystem::remove(cam.host(cam.dev));
        {
            CaptureStdout quiet;
            ASSERT_EQ(cam.begin(), 0);
            EXPECT_EQ(cam.awaitResult(), -1);
        }
        // A refusal only pauses and resumes triggering: no format callbacks, no counter reset and
        // no check flag.
        EXPECT_EQ(takeCalls(), (std::vector<std::string>{"pause 1", "pause 0"}));
        EXPECT_TRUE(cam.commands().empty());
        EXPECT_EQ(cam.counters(), kCountersBefore);
        EXPECT_TRUE(zeltest::fileExists(cam.host(cam.mount) + "IMG_SET_000/a.tif"));
        EXPECT_EQ(getStorageCheckFlag(), 0);
    }
}

TEST(StorageFormat, SecondRequestWhileOneRunsIsRefused) {
    Camera cam(vex2207Settings);
    ASSERT_EQ(cam.server.control("hold umount"), "ok");
    CaptureStdout quiet;
    ASSERT_EQ(beginToFormatStorageCard(), 0);
    ASSERT_TRUE(cam.server.waitForCommands(1));
    // While a format runs, both entry points refuse with -1 and the result stays at 0.
    EXPECT_EQ(beginToFormatStorageCard(), -1);
    EXPECT_EQ(beginToFormatSDCard(), -1);
    EXPECT_EQ(getFormatStorageResult(), 0);
    ASSERT_EQ(cam.server.control("release"), "ok");
    EXPECT_EQ(cam.awaitResult(), 1);
    const std::vector<std::string> cmds = cam.commands();
    // Each command appears once, so the refused requests sent nothing.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "umount /mnt/cf_card/"), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "mkfs.exfat /dev/nvme0n1p1"), 1);
    // Once it is over, a new request is taken again.
    ASSERT_EQ(beginToFormatStorageCard(), 0);
    EXPECT_EQ(cam.awaitResult(), 1);
}

TEST(StorageFormat, FailingCommandEndsTheClearing) {
    struct Case {
        const char *fail;
        size_t sent;
        const char *log;
    };
    const Case cases[] = {
        {"umount", 1, "Umount storage failed!"},
        {"mkfs", 2, "mkfs storage failed!"},
        {"mount", 3, "Failed to clear storage card!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        Camera cam(vex2207Settings);
        ASSERT_EQ(cam.server.control(std::string("fail ") + c.fail), "ok");
        std::string out;
        {
            CaptureStdout cap;
            ASSERT_EQ(beginToFormatStorageCard(), 0);
            EXPECT_EQ(cam.awaitResult(), -1);
            out = cap.text();
        }
        std::vector<std::string> expected = formatCommands(vex2207Settings);
        // Cuts the expected list to the commands sent, e.g. 2 (umount, mkfs) when mkfs fails.
        expected.resize(c.sent);
        EXPECT_TRUE(cam.server.waitForCommands(expected.size()));
        EXPECT_EQ(cam.commands(), expected);
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
        // On failure there is no resetCaptureNum and the counters stay as they were, but the
        // format callbacks still run and the check flag is still set to 1.
        EXPECT_EQ(takeCalls(), (std::vector<std::string>{"pause 1", "format 1", "format 0", "pause 0"}));
        EXPECT_EQ(cam.counters(), kCountersBefore);
        EXPECT_EQ(getStorageCheckFlag(), 1);
        // The picture is only required to survive when mkfs was never sent.
        if (c.sent < 2) {
            EXPECT_TRUE(zeltest::fileExists(cam.host(cam.mount) + "IMG_SET_000/a.tif"));
        }
    }
}

// Settings written through the access layer, read back by the sqlite3 tool; the "sync" that follows
// each update seen by the command-server stand-in.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
#include "database/sqlite_db.h"
#include "test_support.h"
#include "util/zel_exec.h"

using zeltest::CommandServer;
using zeltest::ScopedRoot;

namespace {

// Output of the sqlite3 tool running sql on the database file: "item|value" lines, no header.
std::string sqliteTool(const std::string &db, const std::string &sql) {
    // These options make the tool print rows with no header and '|' between columns, which is the
    // format dump builds for comparison.
    return zeltest::sqliteOutput(db, sql, {"-noheader", "-separator", "|"});
}

// Upper-case hex matches what sqlite's hex() prints, so values with quotes or semicolons compare
// byte for byte; for example, "';" becomes "273B".
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Row {
    std::string item, value;
};

// The table as the tool prints "item|hex(value)" lines in row order.
std::string dump(const std::vector<Row> &rows) {
    // One line per row in the given order, which must match the rowid order used by configDump.
    std::string out;
    for (const Row &r : rows) out += r.item + "|" + hex(r.value) + "\n";
    return out;
}

class SettingsDbTool : public testing::Test {
protected:
    void SetUp() override {
        root.makeDirs("/opt/zel/config");
        // The trigger table also has a WorkMode row, so a hostile value that escaped its row or
        // table would show up as a change there.
        sqliteTool(config(),
                   "create table config (item TEXT, value TEXT); create table trigger (item TEXT, value TEXT);"
                   "insert into config values ('WorkMode','0'),('GpuMode','1'),('productIP','127.0.0.1');"
                   "insert into trigger values ('WorkMode','5');");
        ASSERT_TRUE(server.start());
        zelExecInit();
    }
    std::string config() const { return zeltest::configDb(root.path()); }
    std::string configDump() const {
        return sqliteTool(config(), "select item, hex(value) from config order by rowid;");
    }
    size_t syncCount() const {
        size_t n = 0;
        // Counts only commands equal to "sync", so other traffic seen by the server does not
        // affect the count.
        for (const std::string &c : server.commandTexts()) n += c == "sync";
        return n;
    }

    ScopedRoot root;
    CommandServer server{root.path()};
};

}  // namespace

TEST_F(SettingsDbTool, HostileValuesAreStoredLiterallyAndEachUpdateSyncsOnce) {
    // Each of the first three strings tries to close the quoted value and append SQL; "3" is an
    // ordinary value that confirms normal updates still work.
    const std::string values[] = {"'; drop table config; --", "'--", "x' where item='GpuMode", "3"};
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        SCOPED_TRACE(p->programName);
        zeltest::ScaledSettings settings(*p, 1);
        zeltest::registerSettingsDbs(*p);
        for (const std::string &v : values) {
            SCOPED_TRACE(v);
            size_t before = syncCount();
            std::string t = "config", i = "WorkMode", val = v;
            EXPECT_EQ(UpdateConfigDirect(t.data(), i.data(), val.data()), 0);
            // Row order, the trigger table and the list of tables are all checked after every
            // update, so a statement that rewrote, deleted or dropped anything fails here.
            EXPECT_EQ(configDump(), dump({{"WorkMode", v}, {"GpuMode", "1"}, {"productIP", "127.0.0.1"}}));
            EXPECT_EQ(sqliteTool(config(), "select item, value from trigger;"), "WorkMode|5\n");
            EXPECT_EQ(sqliteTool(config(), "select name from sqlite_master order by name;"), "config\ntrigger\n");
            EXPECT_EQ(syncCount(), before + 1);
        }
    }
    EXPECT_EQ(sqliteTool(config(), "pragma integrity_check;"), "ok\n");
}

TEST_F(SettingsDbTool, SyncIsSentAfterTheLockIsReleased) {
    sqlite3lockInit();
    ASSERT_EQ(server.control("hold sync"), "ok");
    int result = -100;
    std::thread update([&] {
        char t[] = "config", i[] = "GpuMode", v[] = "4";
        result = UpdateConfigDirect(t, i, v);
    });
    ASSERT_TRUE(server.waitForCommands(1));
    // The update is now waiting for the held answer to its "sync".
    bool lockFree = pthread_mutex_trylock(&sq3lock) == 0;
    if (lockFree) pthread_mutex_unlock(&sq3lock);
    bool answered = false;
    // The absence of a reply event in the journal confirms that the update was still waiting when
    // the lock was probed.
    for (const zeltest::JournalEntry &e : server.journal()) answered |= e["event"] == "reply";
    EXPECT_EQ(server.control("release"), "ok");
    update.join();
    EXPECT_FALSE(answered);
    EXPECT_TRUE(lockFree) << "sq3lock was held while waiting for the sync";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(server.commandTexts(), std::vector<std::string>{"sync"});
    EXPECT_EQ(sqliteTool(config(), "select value from config where item='GpuMode';"), "4\n");
}

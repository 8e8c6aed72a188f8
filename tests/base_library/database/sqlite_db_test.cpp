/*
 * Exercises the settings database layer against real sqlite files inside a scoped camera root.
 * SetUp seeds four configuration tables and an info table; useProgram installs one program's
 * settings and registers the database paths; and a SyncPeer answers the command server's FIFOs
 * in-process. Each test calls the update, insert or read functions, then reopens the file with
 * readTable to compare every row. It also checks through SyncPeer that writes sent exactly one
 * "sync" and that sq3lock was free when it arrived. Failure cases capture stdout to match the log
 * line and confirm nothing in either database changed.
 */
#include "database/sqlite_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_root.h"
#include "command_server.h"
#include "test_support.h"
#include "util/zel_exec.h"

using zeltest::CaptureStdout;
using zeltest::ScopedRoot;

namespace {

using Rows = std::map<std::string, std::string>;

// The "it's" value gives a seeded row whose text already contains a quote, which is used later to
// check matching and quoting of such values.
const Rows kConfigRows = {{"WorkMode", "0"}, {"GpuMode", "1"}, {"productIP", "127.0.0.1"}, {"Note", "it's"}};

// The server's end of the FIFOs, in-process: it answers every request with success and notes the
// command and whether sq3lock was free when the request arrived.
class SyncPeer {
public:
    // The FIFO paths sit under the camera root's tmp directory. Opening each FIFO O_RDWR keeps
    // open from blocking while no other end exists, and the serving thread starts only after both
    // are open.
    explicit SyncPeer(const ScopedRoot &root) {
        root.makeDirs("/tmp");
        std::string r = root.path() + "/tmp/zelSystemServerR";
        std::string w = root.path() + "/tmp/zelSystemServerW";
        mkfifo(r.c_str(), 0600);
        mkfifo(w.c_str(), 0600);
        requests_ = open(r.c_str(), O_RDWR | O_CLOEXEC);
        replies_ = open(w.c_str(), O_RDWR | O_CLOEXEC);
        zelExecInit();
        thread_ = std::thread([this] { serve(); });
    }
    // serve checks stop_ after every 10 ms select timeout, so join returns shortly after the flag
    // is set once no request is in flight.
    ~SyncPeer() {
        stop_ = true;
        thread_.join();
        close(requests_);
        close(replies_);
    }
    struct Seen {
        std::string cmd;
        bool lockFree;
    };
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        seen_.clear();
    }

private:
    // Requests and replies are fixed 1200-byte records; a short read is skipped rather than
    // answered.
    void serve() {
        while (!stop_) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(requests_, &set);
            timeval tv{0, 10000};
            if (select(requests_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            uint8_t rec[1200];
            if (read(requests_, rec, sizeof rec) != sizeof rec) continue;
            // The client is blocked waiting for this reply: the lock must already be free.
            bool free = pthread_mutex_trylock(&sq3lock) == 0;
            if (free) pthread_mutex_unlock(&sq3lock);
            {
                std::lock_guard<std::mutex> g(m_);
                // The command text starts at byte 20 of the record and is taken up to 96 bytes or
                // the first NUL, whichever comes first.
                seen_.push_back({std::string(reinterpret_cast<char *>(rec + 20), strnlen(reinterpret_cast<char *>(rec + 20), 96)), free});
            }
            uint8_t reply[1200] = {};
            memcpy(reply, rec, 8);  // head and id
            if (write(replies_, reply, sizeof reply) != sizeof reply) continue;
        }
    }
    int requests_ = -1;
    int replies_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// An ASSERT inside a void helper ends only the helper, not the calling test; sqlite's error
// message is streamed when there is one.
void exec(sqlite3 *db, const std::string &sql) {
    char *err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Values are bound rather than spliced into the SQL, so rows such as "it's" are stored exactly;
// only the table name is spliced, and it must be a plain identifier.
void makeTable(sqlite3 *db, const std::string &table, const Rows &rows) {
    exec(db, "create table " + table + " (item TEXT, value TEXT);");
    for (const auto &[item, value] : rows) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, ("insert into " + table + " values (?, ?);").c_str(), -1, &st, nullptr);
        sqlite3_bind_text(st, 1, item.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
}

// Opens the file read-only. When the table cannot be prepared it returns an empty map, so a
// missing table shows up as a row mismatch; a repeated item keeps the last value read.
Rows readTable(const std::string &file, const std::string &table) {
    Rows rows;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, ("select item, value from " + table + ";").c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            rows[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))] =
                reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A camera root with both databases and the command-server FIFOs answered by a SyncPeer.
class SettingsDb : public testing::Test {
protected:
    void SetUp() override {
        root.makeDirs("/opt/zel/config");
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(configFile().c_str(), &db), SQLITE_OK);
        // All four configuration tables start with identical rows, so a test can prove that tables
        // it did not target stayed as seeded.
        for (const char *t : {"config", "trigger", "video", "task"}) makeTable(db, t, kConfigRows);
        sqlite3_close(db);
        ASSERT_EQ(sqlite3_open(infoFile().c_str(), &db), SQLITE_OK);
        makeTable(db, "info", {{"SoftVersion", "1.0.0"}, {"productID", "SN1"}});
        sqlite3_close(db);
        peer = std::make_unique<SyncPeer>(root);
    }
    void TearDown() override { peer.reset(); }

    // Installs the program's settings and registers the paths the way its main does.
    void useProgram(const ZelProgramSettings &p) {
        settings.reset();  // its destructor reinstalls the record that was in force before it
        settings = std::make_unique<zeltest::ScaledSettings>(p, 1);
        zeltest::registerSettingsDbs(p);
    }
    std::string configFile() const { return zeltest::configDb(root.path()); }
    std::string infoFile() const { return zeltest::infoDb(root.path()); }
    std::vector<std::string> syncs() {
        std::vector<std::string> out;
        // A request that arrived while sq3lock was held gets a suffix, so comparing against
        // {"sync"} also checks the lock order.
        for (const SyncPeer::Seen &s : peer->seen()) out.push_back(s.cmd + (s.lockFree ? "" : " (under lock)"));
        return out;
    }

    ScopedRoot root;
    zeltest::ShortExecWaits waits{2000, 2000, 2000};
    std::unique_ptr<zeltest::ScaledSettings> settings;
    std::unique_ptr<SyncPeer> peer;
};

// Copies the arguments into strings because UpdateConfigDirect takes non-const char pointers.
int updateConfig(const char *table, const std::string &item, const std::string &value) {
    std::string t = table, i = item, v = value;
    return UpdateConfigDirect(t.data(), i.data(), v.data());
}

}  // namespace

TEST_F(SettingsDb, UpdateChangesOneRowThenSyncsOnceAfterTheLock) {
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        SCOPED_TRACE(p->programName);
        useProgram(*p);
        peer->clear();
        // The program's own name is the new value, so each pass writes something different from
        // both the seed and the previous pass.
        EXPECT_EQ(updateConfig("trigger", "GpuMode", p->programName), 0);
        Rows expected = kConfigRows;
        expected["GpuMode"] = p->programName;
        EXPECT_EQ(readTable(configFile(), "trigger"), expected);
        // Only the named table changes; config holds the same items and must keep its seeded rows.
        EXPECT_EQ(readTable(configFile(), "config"), kConfigRows);
        EXPECT_EQ(syncs(), std::vector<std::string>{"sync"});

        peer->clear();
        std::string t = "info", i = "SoftVersion", v = p->programName;
        EXPECT_EQ(UpdateInfoDirect(t.data(), i.data(), v.data()), 0);
        EXPECT_EQ(readTable(infoFile(), "info"), (Rows{{"SoftVersion", p->programName}, {"productID", "SN1"}}));
        EXPECT_EQ(syncs(), std::vector<std::string>{"sync"});

        // A value the row already holds counts as stored.
        EXPECT_EQ(updateConfig("config", "WorkMode", "0"), 0);
    }
}

// The databases are made outside the programs: a setting acknowledged but kept in no row would be
// gone at the next start, so its caller hears of it.
TEST_F(SettingsDb, UpdateOfAnItemWithoutItsRowFails) {
    struct Case {
        const char *table, *item, *log;
    };
    // The second item is a quoted condition that would match every row if spliced in, and it must
    // find no row. "productid" differs from the seeded "productID" only in letter case, and it is
    // also not found.
    const Case cases[] = {
        {"config", "NoSuchItem", "update config params err_msg = no row of item NoSuchItem sqlite_db.cpp "},
        {"trigger", "x' or '1'='1", "update config params err_msg = no row of item x' or '1'='1 sqlite_db.cpp "},
        {"info", "productid", "update info params err_msg = no row of item productid sqlite_db.cpp "},
    };
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        useProgram(*p);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(p->programName) + " " + c.table + "." + c.item);
            std::string printed;
            int direct, saved;
            {
                CaptureStdout out;
                std::string t = c.table, i = c.item, v = "5";
                // The info table goes through UpdateInfoDirect and the others through
                // UpdateConfigDirect; saveSetting, given the format "%d" and 5, must fail in the
                // same way.
                direct = t == "info" ? UpdateInfoDirect(t.data(), i.data(), v.data())
                                     : UpdateConfigDirect(t.data(), i.data(), v.data());
                saved = saveSetting(c.table, c.item, "%d", 5);
                printed = out.text();
            }
            EXPECT_EQ(direct, SQLITE_NOTFOUND);
            EXPECT_EQ(saved, SQLITE_NOTFOUND);
            EXPECT_NE(printed.find(c.log), std::string::npos) << printed;
            // Every table is reread to show that the failed update wrote nothing anywhere.
            for (const char *t : {"config", "trigger"}) EXPECT_EQ(readTable(configFile(), t), kConfigRows);
            EXPECT_EQ(readTable(infoFile(), "info"), (Rows{{"SoftVersion", "1.0.0"}, {"productID", "SN1"}}));
        }
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(infoFile().c_str(), &db), SQLITE_OK);
    char info[] = "info", item[] = "SoftwareVersion", value[] = "2.0.0";
    // Called on an open handle, UpdateParams reports a near-miss item name with the same code as
    // the path-based functions.
    EXPECT_EQ(UpdateParams(db, info, item, value), SQLITE_NOTFOUND);
    sqlite3_close(db);
}

// Settings that belong together (a capture mode and its parameters) are stored all or not at all.
TEST_F(SettingsDb, SeveralItemsAreStoredTogetherOrNone) {
    useProgram(tk820Settings);
    // 240 characters make the composed statement longer than the 255-character limit tested
    // further down.
    const std::string tooLong(240, 'v');
    struct Case {
        std::vector<SettingValue> values;
        int result;
    };
    // Each set starts with a valid WorkMode change, so the trigger table staying as seeded shows
    // the first item was not kept when the second one failed.
    const Case refused[] = {
        {{{"WorkMode", "5"}, {"NoSuchItem", "6"}}, SQLITE_NOTFOUND},
        {{{"WorkMode", "5"}, {"GpuMode", tooLong.c_str()}}, SQLITE_TOOBIG},
        {{{"WorkMode", "5"}, {"GpuMode", nullptr}}, SQLITE_MISUSE},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.values[1].item);
        peer->clear();
        {
            CaptureStdout out;
            EXPECT_EQ(saveSettings("trigger", c.values), c.result);
        }
        EXPECT_EQ(readTable(configFile(), "trigger"), kConfigRows);
        // Even when the whole set is refused, exactly one sync is sent.
        EXPECT_EQ(syncs(), std::vector<std::string>{"sync"});
    }
    peer->clear();
    const SettingValue both[] = {{"WorkMode", "5"}, {"GpuMode", "6"}};
    EXPECT_EQ(saveSettings("trigger", both), 0);
    Rows expected = kConfigRows;
    expected["WorkMode"] = "5";
    expected["GpuMode"] = "6";
    EXPECT_EQ(readTable(configFile(), "trigger"), expected);
    EXPECT_EQ(readTable(configFile(), "config"), kConfigRows);
    EXPECT_EQ(syncs(), std::vector<std::string>{"sync"});
    const SettingValue version[] = {{"SoftVersion", "2.0.0"}};
    EXPECT_EQ(saveSettings("info", version), 0);
    EXPECT_EQ(readTable(infoFile(), "info")["SoftVersion"], "2.0.0");
    // An empty set returns -1 rather than a sqlite code.
    EXPECT_EQ(saveSettings("trigger", {}), -1);
}

TEST_F(SettingsDb, ValuesAndItemsAreStoredAndMatchedLiterally) {
    useProgram(vex2207Settings);
    // The strings carry quotes, SQL comment markers and printf conversions. Each must come back
    // byte for byte, and the video table and the info database must not change.
    const std::string values[] = {
        "'; drop table config; --", "'--", "a'b", "x' where item='GpuMode", "\"q\" %s %n", "1); delete from info; --",
    };
    for (const std::string &v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(updateConfig("config", "WorkMode", v), 0);
        Rows expected = kConfigRows;
        expected["WorkMode"] = v;
        EXPECT_EQ(readTable(configFile(), "config"), expected);
        EXPECT_EQ(readTable(configFile(), "video"), kConfigRows);
        EXPECT_EQ(readTable(infoFile(), "info").size(), 2u);
    }
    // An item name is a name to match, never a condition.
    EXPECT_EQ(updateConfig("config", "x' or '1'='1", "9"), SQLITE_NOTFOUND);
    EXPECT_EQ(readTable(configFile(), "config")["GpuMode"], "1");
    // The seeded value of Note already holds a quote, and updating that row to another quoted
    // value works.
    EXPECT_EQ(updateConfig("config", "Note", "it's changed"), 0);
    EXPECT_EQ(readTable(configFile(), "config")["Note"], "it's changed");
}

TEST_F(SettingsDb, TablesOutsideTheProgramsListRunNothing) {
    struct Case {
        const ZelProgramSettings *program;
        const char *table;
    };
    const Case cases[] = {
        {&vex2207Settings, "task"},  // only TK820 keeps a task table
        {&tk820Settings, "info"},    // not a table of the configuration database
        {&tk820Settings, "config set value='1' where 1=1; --"},
        {&tk820Settings, "sqlite_master"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        useProgram(*c.program);
        std::string printed;
        int r;
        {
            CaptureStdout out;
            r = updateConfig(c.table, "WorkMode", "7");
            printed = out.text();
        }
        // A table outside the program's list is refused with SQLITE_ERROR before any statement
        // runs, and the log names the table exactly as it was given.
        EXPECT_EQ(r, SQLITE_ERROR);
        EXPECT_NE(printed.find(std::string("update config params err_msg = table not allowed: ") + c.table + " sqlite_db.cpp "),
                  std::string::npos)
            << printed;
        for (const char *t : {"config", "task"}) EXPECT_EQ(readTable(configFile(), t), kConfigRows);
    }
    // The task table is accepted under TK820, showing that the refusal above depended on the
    // program's list.
    useProgram(tk820Settings);
    EXPECT_EQ(updateConfig("task", "WorkMode", "7"), 0);
}

TEST_F(SettingsDb, StatementOver255CharactersIsNotRun) {
    useProgram(tk820Settings);
    // This statement with an empty value is 50 characters, so fits has 205 characters and the full
    // statement is exactly 255; one more character makes it 256 and it is refused.
    const std::string frame = "update config set value='' where item ='WorkMode';";
    const std::string fits(255 - frame.size(), 'v');
    EXPECT_EQ(updateConfig("config", "WorkMode", fits), 0);
    EXPECT_EQ(readTable(configFile(), "config")["WorkMode"], fits);

    std::string printed;
    int r;
    {
        CaptureStdout out;
        r = updateConfig("config", "WorkMode", fits + "w");
        printed = out.text();
    }
    EXPECT_EQ(r, SQLITE_TOOBIG);
    EXPECT_NE(printed.find("update config params err_msg = statement longer than 255 characters"), std::string::npos);
    EXPECT_EQ(readTable(configFile(), "config")["WorkMode"], fits);
}

TEST_F(SettingsDb, ReadCopiesTheFirstValueWithinTheBuffer) {
    useProgram(tk820Settings);
    const std::string v127(127, 'a');
    const std::string v200(200, 'b');
    // A 127-character value is returned whole; a 200-character value comes back cut to 127
    // characters with a log line, as the cases below expect.
    updateConfig("video", "WorkMode", v127);
    updateConfig("video", "GpuMode", v200);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(configFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    struct Case {
        std::string table, item;
        int result;
        std::string after;  // buffer as a string after the call, which starts as "keep"
        bool logged;
    };
    const Case cases[] = {
        {"config", "productIP", SQLITE_OK, "127.0.0.1", false},
        {"config", "Absent", SQLITE_OK, "keep", false},  // the buffer stays as the caller left it
        {"video", "WorkMode", SQLITE_OK, v127, false},
        {"video", "GpuMode", SQLITE_OK, v200.substr(0, 127), true},
        {"info", "SoftVersion", SQLITE_ERROR, "keep", false},  // allowed name, but not in this database
        {"config where 1=1 --", "WorkMode", SQLITE_ERROR, "keep", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table + "." + c.item);
        // The buffer has 8 zeroed bytes beyond DB_ITEM_VALUE_BUF, so any write past the allowed
        // size shows up as a nonzero byte in the check below.
        std::array<char, DB_ITEM_VALUE_BUF + 8> buf{};
        memcpy(buf.data(), "keep", 4);
        std::string t = c.table, i = c.item;
        std::string printed;
        int r;
        {
            CaptureStdout out;
            r = ReadDBItemByName(db, t.data(), i.data(), buf.data());
            printed = out.text();
        }
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(std::string(buf.data()), c.after);
        // From byte DB_ITEM_VALUE_BUF-1 onward everything must still be zero, which puts the
        // terminator there at the latest and shows nothing was written past it.
        for (size_t k = DB_ITEM_VALUE_BUF - 1; k < buf.size(); ++k) EXPECT_EQ(buf[k], 0) << "byte " << k;
        EXPECT_EQ(!printed.empty(), c.logged) << printed;
    }
    sqlite3_close(db);
    // The two syncs come from the two updates at the start of the test; the six reads add none.
    EXPECT_EQ(syncs().size(), 2u) << "reads send nothing to the command server";
}

TEST_F(SettingsDb, UnregisteredPathFailsWithoutTouchingTheLock) {
    useProgram(vex2207Settings);
    // Registers only the config path and leaves the info path null.
    sqlite3lockInit("/opt/zel/config/config.db", nullptr);
    peer->clear();
    // The test holds sq3lock itself, so an update that took the lock before checking its path
    // would block and the 5 s wait would expire.
    sqlite3lockLock();
    std::string printed;
    std::future<int> call;
    bool finished;
    {
        CaptureStdout out;
        call = std::async(std::launch::async, [] {
            char t[] = "info", i[] = "SoftVersion", v[] = "2";
            return UpdateInfoDirect(t, i, v);
        });
        finished = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // The lock is released after the wait in every case, so the async call can finish and
        // get() returns.
        sqlite3lockUnLock();
        printed = out.text();
    }
    EXPECT_TRUE(finished) << "the update waited for sq3lock";
    EXPECT_EQ(call.get(), -1);
    EXPECT_NE(printed.find("can't open database, infoFilePath = NULL\n"), std::string::npos) << printed;
    EXPECT_TRUE(syncs().empty());
    EXPECT_EQ(readTable(infoFile(), "info")["SoftVersion"], "1.0.0");

    // The reverse case: the info path is registered and the config path is left null.
    sqlite3lockInit(nullptr, "/opt/zel/config/product_info.db");
    {
        CaptureStdout out;
        EXPECT_EQ(updateConfig("config", "WorkMode", "1"), -1);
        printed = out.text();
    }
    EXPECT_NE(printed.find("can't open database, configFilePath = NULL\n"), std::string::npos) << printed;
}

TEST_F(SettingsDb, MissingDatabaseIsReportedAndNotCreated) {
    useProgram(tk820Settings);
    // With the file removed, the update must fail, and the check that follows confirms no new
    // database file appears at that path.
    ASSERT_EQ(unlink(configFile().c_str()), 0);
    std::string printed;
    {
        CaptureStdout out;
        EXPECT_EQ(updateConfig("config", "WorkMode", "1"), -1);
        printed = out.text();
    }
    EXPECT_NE(printed.find("can't open database:"), std::string::npos) << printed;
    EXPECT_FALSE(zeltest::fileExists(configFile()));
    EXPECT_EQ(pthread_mutex_trylock(&sq3lock), 0) << "the lock was left taken";
    pthread_mutex_unlock(&sq3lock);
}

TEST_F(SettingsDb, UpdateParamsExRunsOnlyComposedConditions) {
    useProgram(tk820Settings);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(configFile().c_str(), &db), SQLITE_OK);
    struct Case {
        const char *set;
        const char *where;
        int result;
        const char *workMode;  // WorkMode afterwards
    };
    // Accepted forms are a single assignment of a quoted string or a number, and conditions made
    // of comparisons joined with AND, in any letter case. Refused forms are stacked statements,
    // 1=1, OR, expressions, subqueries, an empty condition, unterminated text, a trailing comma or
    // AND, and a number ending in a dot.
    const Case cases[] = {
        {"value='7'", "item='WorkMode'", SQLITE_OK, "7"},
        {"value = 'a''b'", "item = 'WorkMode' AND value = '7'", SQLITE_OK, "a'b"},
        {"value=8", "item='WorkMode'", SQLITE_OK, "8"},
        {"value='1'; drop table config; --", "item='WorkMode'", SQLITE_ERROR, "8"},
        {"value='1'", "1=1", SQLITE_ERROR, "8"},
        {"value='1'", "item='WorkMode' or 1=1", SQLITE_ERROR, "8"},
        {"value=value||'x'", "item='WorkMode'", SQLITE_ERROR, "8"},
        {"value=(select value from info)", "item='WorkMode'", SQLITE_ERROR, "8"},
        {"value='1'", "", SQLITE_ERROR, "8"},
        {"value='unterminated", "item='WorkMode'", SQLITE_ERROR, "8"},
        {"VALUE=-1.5 ", " ITEM='WorkMode'AND value=8", SQLITE_OK, "-1.5"},
        {"value=''''", "item='WorkMode'", SQLITE_OK, "'"},
        {"value=2.", "item='WorkMode'", SQLITE_ERROR, "'"},
        {"value='2',", "item='WorkMode'", SQLITE_ERROR, "'"},
        {"value='2'", "item='WorkMode' and", SQLITE_ERROR, "'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.set) + " / " + c.where);
        peer->clear();
        std::string t = "config", s = c.set, w = c.where;
        std::string printed;
        {
            CaptureStdout out;
            EXPECT_EQ(UpdateParamsEx(db, t.data(), s.data(), w.data()), c.result);
            printed = out.text();
        }
        if (c.result != SQLITE_OK) {
            EXPECT_NE(printed.find("update params err_msg = "), std::string::npos) << printed;
        }
        // WorkMode carries over from case to case, so each refused case must leave the value
        // written by the last accepted case; for example, "8" stays after value=8 until VALUE=-1.5
        // replaces it.
        EXPECT_EQ(readTable(configFile(), "config")["WorkMode"], c.workMode);
        EXPECT_EQ(readTable(configFile(), "config").size(), kConfigRows.size());
        // Refused calls also send exactly one sync each.
        EXPECT_EQ(syncs(), std::vector<std::string>{"sync"});
    }
    sqlite3_close(db);
}

TEST_F(SettingsDb, HandleFunctionsUpdateInsertAndProbe) {
    useProgram(tk820Settings);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(infoFile().c_str(), &db), SQLITE_OK);
    char info[] = "info", item[] = "SoftVersion", newItem[] = "Extra";
    // The value holds a quote and a comment marker, so the update and the insert both show that
    // they store it literally.
    char value[] = "2.0.0'; --";
    peer->clear();
    EXPECT_EQ(UpdateParams(db, info, item, value), SQLITE_OK);
    EXPECT_EQ(syncs(), std::vector<std::string>{"sync"});
    EXPECT_EQ(InsertDBItem(db, info, newItem, value), SQLITE_OK);
    EXPECT_EQ(readTable(infoFile(), "info"),
              (Rows{{"SoftVersion", value}, {"productID", "SN1"}, {"Extra", value}}));
    char bad[] = "dts";
    // The info database has no dts table, so the insert fails and its sqlite error code is
    // returned.
    EXPECT_EQ(InsertDBItem(db, bad, newItem, value), SQLITE_ERROR) << "a failed insert is reported";

    // GetWholeTableValues returns true when the query fails and when dts has rows, and false for
    // an existing empty dts table.
    EXPECT_TRUE(GetWholeTableValues(db)) << "no dts table: the query fails";
    exec(db, "create table dts (item TEXT, value TEXT);");
    EXPECT_FALSE(GetWholeTableValues(db));
    exec(db, "insert into dts values ('a', 'b');");
    EXPECT_TRUE(GetWholeTableValues(db));
    sqlite3_close(db);
}

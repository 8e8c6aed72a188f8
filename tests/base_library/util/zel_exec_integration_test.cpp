// The client against the command-server stand-in running as its own process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command_server.h"
#include "test_support.h"
#include "util/zel_exec.h"

using zeltest::CommandServer;
using zeltest::ScopedRoot;

namespace {

class ZelExecServer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        // zelExecInit runs after the server has started, since, as the unit tests show, it keeps
        // retrying until both FIFOs exist.
        zelExecInit();
    }
    // Places a board path such as /mnt/udisk under the test's root directory.
    std::string rooted(const std::string &boardPath) const { return root.path() + boardPath; }

    ScopedRoot root;
    // Shortens the client's waits for the three tryHard levels to 1.5 s, 2 s and 10 s for the
    // fixture's lifetime.
    zeltest::ShortExecWaits waits{1500, 2000, 10000};
    // Declared after root, because members are initialised in declaration order and root.path()
    // must be ready when the server is built.
    CommandServer server{root.path()};
};

// Runs a command with a reply and up to ackMax lines; the lines copied go into lines.
int run(const std::string &cmd, int ackMax, std::vector<std::string> &lines, int tryHard = 0) {
    // zelExec takes a writable buffer, so the command is copied first.
    std::string text = cmd;
    // Twenty slots of 100 bytes; when ackMax is 0, no slot array is passed at all.
    char ack[20][100];
    memset(ack, 0, sizeof ack);
    int r = zelExec(text.data(), 1, ackMax > 0 ? ack : nullptr, ackMax, tryHard);
    lines.clear();
    // A positive result is the number of lines copied. Negative error codes copy nothing, and the
    // bound of 20 keeps reads inside ack.
    for (int i = 0; i < r && i < 20; ++i) lines.emplace_back(ack[i]);
    return r;
}

// Runs a command through executeManualCommand, which the next test shows gives 0 only for a
// successful reply and -1 otherwise.
int manual(const std::string &cmd, int tryHard = 0) {
    std::string text = cmd;
    return executeManualCommand(text.data(), tryHard);
}

}  // namespace

TEST_F(ZelExecServer, ResultFollowsTheScriptedReply) {
    const std::string long96(96, 'L');
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("line" + std::to_string(i));
    zeltest::writeFile(rooted("/mnt/udisk/a.tif"), "");
    zeltest::writeFile(rooted("/mnt/udisk/sub/b.tif"), "");
    zeltest::writeFile(rooted("/mnt/udisk/c.jpg"), "");
    struct Case {
        std::string script;  // control line, or "" for the modelled answer
        std::string cmd;
        int ackMax;
        int result;
        std::vector<std::string> lines;
    };
    // Each case first scripts the server's next reply through its control channel, or leaves the
    // server's own model to answer when the script is empty. "fail" gives a failed reply. "silent"
    // sends none, so the wait ends in EXEC_PIPE_ACK_ERROR. pktNum 0 and the modelled sync give no
    // lines. A wrong packet head gives EXEC_CMD_PKT_ERR, and a wrong record head gives
    // EXEC_PIPE_ACK_ERROR. Twelve scripted lines yield only eleven, the most a record carries.
    const std::vector<Case> cases = {
        {"", "sync", 0, 0, {}},
        {"fail sync", "sync", 0, EXEC_CMD_ERROR, {}},
        {"silent sync", "sync", 0, EXEC_PIPE_ACK_ERROR, {}},
        {R"(script {"prefix":"ls","lines":["a","b","c"]})", "ls x", 1, 1, {"a"}},
        {R"(script {"prefix":"ls","lines":["a","b","c"]})", "ls x", 5, 3, {"a", "b", "c"}},
        {R"(script {"prefix":"ls","lines":[")" + long96 + R"("]})", "ls x", 1, 1, {long96}},
        {R"(script {"prefix":"ls","lines":["a","b"],"pktNum":0})", "ls x", 2, EXEC_CMD_SUC_NO_ACK, {}},
        {"", "sync", 2, EXEC_CMD_SUC_NO_ACK, {}},
        {R"(script {"prefix":"ls","lines":["a"],"pktHead":1})", "ls x", 2, EXEC_CMD_PKT_ERR, {}},
        {R"(script {"prefix":"ls","lines":["a"],"head":1})", "ls x", 2, EXEC_PIPE_ACK_ERROR, {}},
        {R"(script {"prefix":"ls","lines":["l0","l1","l2","l3","l4","l5","l6","l7","l8","l9","l10","l11"]})",
         "ls x", 20, 11, {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10"}},
        // The counting pipeline the production handlers send is modelled on the medium's files.
        {"", "ls -lR " + rooted("/mnt/udisk/") + " | grep '.tif' |wc -l", 1, 1, {"2"}},
    };
    // For the last case, the model counts the two .tif files under the medium, one of them in a
    // subdirectory, so the pipeline answers 2.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script + " / " + c.cmd);
        if (!c.script.empty()) {
            ASSERT_EQ(server.control(c.script), "ok");
        }
        std::vector<std::string> lines;
        EXPECT_EQ(run(c.cmd, c.ackMax, lines), c.result);
        // Lines are compared only on success, since error results copy none.
        if (c.result >= 0) {
            EXPECT_EQ(lines, c.lines);
        }
    }
}

TEST_F(ZelExecServer, ExecuteManualCommandIsZeroOnlyForASuccessfulReply) {
    struct Case {
        const char *script;
        int result;
    };
    // A null script leaves the reply to the server's model of sync.
    const Case cases[] = {{nullptr, 0}, {"fail sync", -1}, {"silent sync", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script ? c.script : "modelled");
        if (c.script) {
            ASSERT_EQ(server.control(c.script), "ok");
        }
        EXPECT_EQ(manual("sync"), c.result);
    }
    std::string noWait = "sync";
    ASSERT_EQ(server.control("fail sync"), "ok");
    // With waitAck 0 the call returns 0 after sending, without reading the scripted failure.
    EXPECT_EQ(zelExec(noWait.data(), 0, nullptr, 0, 0), 0) << "without a wait the reply is not looked at";
}

TEST_F(ZelExecServer, ReplyWithAnEarlierIdIsSkipped) {
    // "stale sync" makes the server send a reply carrying the previous id before the reply to this
    // request. The client must pass over it, and the journal shows both replies.
    ASSERT_EQ(server.control("stale sync"), "ok");
    // The call sends the current zelSystemId and then increments it, so the stale reply carries id
    // - 1.
    uint32_t id = zelSystemId;
    EXPECT_EQ(manual("sync"), 0);
    std::vector<std::string> replies;
    // The server journals a reply after writing it, so the client may be back before the entry is.
    zeltest::waitFor([&] {
        replies.clear();
        for (const zeltest::JournalEntry &e : server.journal())
            if (e["event"] == "reply") replies.push_back(e["id"] + (e["stale"] == "true" ? " stale" : ""));
        return replies.size() >= 2;
    });
    EXPECT_EQ(replies, (std::vector<std::string>{std::to_string(id - 1) + " stale", std::to_string(id)}));

    // Only a stale reply: the client keeps waiting for its own until the wait ends.
    ASSERT_EQ(server.control(R"(script {"prefix":"sync","stale":1,"reply":false})"), "ok");
    // With only a stale reply and no matching one, the wait runs out and gives
    // EXEC_PIPE_ACK_ERROR.
    EXPECT_EQ(zelExec(std::string("sync").data(), 1, nullptr, 0, 0), EXEC_PIPE_ACK_ERROR);
}

TEST_F(ZelExecServer, TryHardChoosesTheWait) {
    // Both programs' defaults are 1 s, 5 s and 30 s for tryHard 0, 1 and 2. The fixture overrides
    // them.
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        EXPECT_EQ(p->exec->waitMs[0], 1000u);
        EXPECT_EQ(p->exec->waitMs[1], 5000u);
        EXPECT_EQ(p->exec->waitMs[2], 30000u);
    }
    // Here the waits are 1.5 s, 2 s and 10 s; every date answer comes 3 s late.
    ASSERT_EQ(server.control(R"(script {"prefix":"date","delayMs":3000,"times":0})"), "ok");
    // Only tryHard 2 waits 10 s, long enough for a reply 3 s late. tryHard 0 and 1 wait 1.5 s and
    // 2 s, and 7 also ends before the reply arrives.
    EXPECT_EQ(manual("date 010203042024.05", 2), 0);
    EXPECT_EQ(manual("date 010203042024.05", 0), -1);
    EXPECT_EQ(manual("date 010203042024.05", 1), -1);
    EXPECT_EQ(manual("date 010203042024.05", 7), -1);
    // The late answers of those three are skipped by number on the way to this one's.
    EXPECT_EQ(manual("date 010203042024.05", 2), 0);
}

TEST_F(ZelExecServer, StoppedServerTimesOutWaitersAndAcceptsOthers) {
    // After stop the request FIFO is removed. A call that waits for a reply fails with -1, while a
    // call without a wait still returns 0.
    ASSERT_TRUE(server.stop());
    EXPECT_FALSE(zeltest::fileExists(rooted("/tmp/zelSystemServerR")));
    EXPECT_EQ(manual("sync"), -1);
    std::string cmd = "sync";
    EXPECT_EQ(zelExec(cmd.data(), 0, nullptr, 0, 0), 0);
}

// File commands go through the server, and the journal must list each one in order as ok, refused
// or failed. Paths outside the root are refused and leave the outside file intact, whether named
// directly, reached by climbing with .., reached through a symlink inside the root, or used as a
// cp target or a redirect.
TEST_F(ZelExecServer, JournalKeepsTheOrderAndFileOperationsStayInsideTheRoot) {
    zeltest::TempDir outside;
    std::string victim = outside / "victim";
    zeltest::writeFile(victim, "keep");
    // Names the outside file by climbing out of the root with .. and back down by the outside
    // directory's name.
    std::string escape = root.path() + "/../" + std::filesystem::path(outside.path()).filename().string() + "/victim";
    root.makeDirs("/mnt");
    ASSERT_EQ(symlink(outside.path().c_str(), rooted("/mnt/link").c_str()), 0);
    const std::string band = rooted("/opt/g");
    struct Step {
        std::string cmd;
        int result;
        const char *journal;
    };
    const std::vector<Step> steps = {
        {"mkdir -p " + band, 0, "ok"},
        {"echo 12 > " + band + "/S_B1.dat", 0, "ok"},
        {"touch " + band + "/B1.dat", 0, "ok"},
        {"rm " + band + "/B1.dat", 0, "ok"},
        {"cp -f " + band + "/S_B1.dat " + rooted("/mnt"), 0, "ok"},
        {"mv " + band + "/S_B1.dat " + band + "/B1.dat", 0, "ok"},
        {"rm " + victim, -1, "refused"},
        {"rm " + escape, -1, "refused"},
        {"rm " + rooted("/mnt/link/victim"), -1, "refused"},
        {"cp " + band + "/B1.dat " + outside.path(), -1, "refused"},
        {"echo x > " + victim, -1, "refused"},
        {"rm " + band + "/missing", -1, "failed"},
        {"sync", 0, "ok"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.cmd);
        // Commands stay within 96 bytes, the most a request packet holds; the unit tests show 97
        // bytes being refused.
        ASSERT_LE(s.cmd.size(), 96u);
        EXPECT_EQ(manual(s.cmd), s.result);
    }
    std::vector<zeltest::JournalEntry> cmds = server.commands();
    // The server journals one command entry per call, refused and failed calls included.
    ASSERT_EQ(cmds.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].cmd);
        EXPECT_EQ(cmds[i]["cmd"], steps[i].cmd);
        EXPECT_EQ(cmds[i]["result"], steps[i].journal);
    }
    EXPECT_EQ(zeltest::readFile(victim), "keep");
    // The contents trace the steps: echo wrote "12", cp copied S_B1.dat into /mnt, and mv renamed
    // S_B1.dat to B1.dat after the earlier rm.
    EXPECT_EQ(zeltest::readFile(band + "/B1.dat"), "12\n");
    EXPECT_EQ(zeltest::readFile(rooted("/mnt/S_B1.dat")), "12\n");
    EXPECT_FALSE(zeltest::fileExists(band + "/S_B1.dat"));
    EXPECT_FALSE(zeltest::fileExists(outside / "B1.dat"));
}

// With boardPaths set, absolute board paths in commands are placed under the root, so a bare /opt
// path reaches the root's copy. A .. path that climbs out after placement is still refused.
TEST(CommandServerStandIn, BoardPathsArePlacedUnderTheRootWhenAsked) {
    ScopedRoot root;
    zeltest::ShortExecWaits waits{1500, 2000, 10000};
    CommandServer server(root.path());
    server.writeSettings(R"({"boardPaths": true})");
    ASSERT_TRUE(server.start());
    zelExecInit();
    zeltest::writeFile(root.path() + "/opt/zel/gpuTk820/SN_Band_1.dat", "b1");
    EXPECT_EQ(manual("mv /opt/zel/gpuTk820/SN_Band_1.dat /opt/zel/gpuTk820/Band_1.dat"), 0);
    EXPECT_EQ(zeltest::readFile(root.path() + "/opt/zel/gpuTk820/Band_1.dat"), "b1");
    // Mapped under the root, this still climbs out of it into a neighbour directory.
    zeltest::TempDir outside;
    zeltest::writeFile(outside / "victim", "keep");
    std::string escape = "rm /opt/../../" + std::filesystem::path(outside.path()).filename().string() + "/victim";
    EXPECT_EQ(manual(escape), -1);
    EXPECT_EQ(server.commands().back()["result"], "refused");
    EXPECT_EQ(zeltest::readFile(outside / "victim"), "keep");
}

// Host commands such as mount, network setup and reboot are only journalled as recorded. The write
// to the /proc setting lands inside the root, and the two mkfs calls leave both medium directories
// empty.
TEST_F(ZelExecServer, HostCommandsAreRecordedOnlyAndMkfsEmptiesTheMedium) {
    zeltest::writeFile(rooted("/mnt/udisk/IMG_SET_001/a.tif"), "x");
    zeltest::writeFile(rooted("/mnt/cf_card/cube.dat"), "x");
    const std::vector<std::string> cmds = {
        "umount /mnt/udisk/",
        "mkfs.exfat -c 256K /dev/sda1",
        "mount /dev/sda1 /mnt/udisk/",
        "mkfs.exfat " + rooted("/dev/nvme0n1p1"),
        "reboot -f",
        "ifconfig eth0 192.168.1.10",
        "route add default gw 192.168.1.1",
        "date 010203042024.05",
        "echo 400 > /proc/sys/vm/dirty_expire_centisecs",
    };
    for (const std::string &c : cmds) {
        SCOPED_TRACE(c);
        // tryHard 2 gives each command the longest wait.
        EXPECT_EQ(manual(c, 2), 0);
    }
    EXPECT_EQ(server.commandTexts(), cmds);
    EXPECT_TRUE(std::filesystem::is_directory(rooted("/mnt/udisk")));
    EXPECT_TRUE(std::filesystem::is_empty(rooted("/mnt/udisk")));
    EXPECT_TRUE(std::filesystem::is_empty(rooted("/mnt/cf_card")));
    EXPECT_EQ(zeltest::readFile(rooted("/proc/sys/vm/dirty_expire_centisecs")), "400\n");
    // Entries starting with mkfs are skipped here, since their effect on the root is checked
    // separately.
    for (const zeltest::JournalEntry &e : server.commands())
        if (e["cmd"].rfind("mkfs", 0) != 0) {
            EXPECT_EQ(e["result"], "recorded") << e["cmd"];
        }

    // "fail mkfs" scripts a failed reply, and the server must then format nothing, so the newly
    // written file survives.
    ASSERT_EQ(server.control("fail mkfs"), "ok");
    zeltest::writeFile(rooted("/mnt/udisk/keep.tif"), "x");
    EXPECT_EQ(manual("mkfs.exfat -c 256K /dev/sda1", 2), -1);
    EXPECT_TRUE(zeltest::fileExists(rooted("/mnt/udisk/keep.tif"))) << "a scripted failure formats nothing";
}

TEST(CommandServerStandIn, FifosAreOwnerOnlyAndRemovedOnStop) {
    ScopedRoot root;
    CommandServer server(root.path());
    ASSERT_TRUE(server.start());
    for (const char *name : {"/tmp/zelSystemServerR", "/tmp/zelSystemServerW"}) {
        struct stat st {};
        ASSERT_EQ(stat((root.path() + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(server.control("no-such-command"), "error unknown command: no-such-command");
    EXPECT_EQ(server.control("script {not json").rfind("error ", 0), 0u);
    EXPECT_TRUE(server.stop());
    EXPECT_FALSE(zeltest::fileExists(root.path() + "/tmp/zelSystemServerW"));
    EXPECT_FALSE(zeltest::fileExists(root.path() + "/sim/command_server.sock"));
}

/*
 * Unit tests of the exec client against FIFOs the test creates itself. Reply records are built
 * byte by byte with little-endian fields and fed to parseSystemMsg, and request records are read
 * back to check their layout. Further tests cover draining stale replies before a request,
 * refusing overlong commands without taking ExecLock, a full request pipe, init retrying until
 * both FIFOs exist, and the runner behind executeManualCommandSecure. A Fifos object must exist
 * before any zelExec call here, since it creates the FIFOs and then calls zelExecInit.
 */
#include "util/zel_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "command_server.h"
#include "test_support.h"

using zeltest::CaptureStdout;
using zeltest::ScopedRoot;

namespace {

// Writes v least significant byte first, the byte order the record fields use.
void putLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// p[3] is widened to uint32_t before the shift by 24, so a top bit of 1 does not land in an int's
// sign bit.
uint32_t getLe32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A reply record as the server writes it.
struct Reply {
    uint32_t head = ZEL_SYS_MSG_HEAD;
    // Defaults to 7, the id every parseSystemMsg call in these tests expects.
    uint32_t id = 7;
    uint32_t flag = 0;
    std::vector<std::string> lines{};
    int pktNum = -1;     // -1: the number of lines
    int badPacket = -1;  // index of a packet with a wrong head
};

// Builds one record of ZEL_SYS_MSG_SIZE bytes. Head, id, flag and packet count sit at offsets 0,
// 4, 8 and 12. From offset 16 come 100-byte packets, each a 4-byte head followed by up to 96 bytes
// of text; for example, packet 2 starts at 16 + 2 * 100 = 216. Unused bytes stay zero.
std::vector<uint8_t> build(const Reply &r) {
    std::vector<uint8_t> rec(ZEL_SYS_MSG_SIZE, 0);
    putLe32(&rec[0], r.head);
    putLe32(&rec[4], r.id);
    putLe32(&rec[8], r.flag);
    putLe32(&rec[12], r.pktNum < 0 ? static_cast<uint32_t>(r.lines.size()) : static_cast<uint32_t>(r.pktNum));
    // At most ZEL_SYS_PKT_MAX packets are written whatever the number of lines, while pktNum may
    // claim more.
    for (size_t i = 0; i < r.lines.size() && i < ZEL_SYS_PKT_MAX; ++i) {
        uint8_t *pkt = &rec[16 + i * 100];
        putLe32(pkt, static_cast<int>(i) == r.badPacket ? 0xF1E1E1D0 : ZEL_SYS_PKT_HEAD);
        // Longer lines are cut to 96 bytes. A line of exactly 96 bytes fills its packet and leaves
        // no terminator.
        memcpy(pkt + 4, r.lines[i].data(), std::min<size_t>(r.lines[i].size(), 96));
    }
    return rec;
}

// The FIFOs of a camera root, made here in place of the server, with the test on the far ends.
struct Fifos {
    // Both ends are opened read-write, so neither open waits for a peer. requests is also
    // non-blocking, so nextRequest returns at once when nothing is queued.
    Fifos() {
        root.makeDirs("/tmp");
        EXPECT_EQ(mkfifo((root.path() + "/tmp/zelSystemServerR").c_str(), 0600), 0);
        EXPECT_EQ(mkfifo((root.path() + "/tmp/zelSystemServerW").c_str(), 0600), 0);
        // Runs only after both FIFOs exist, because zelExecInit keeps retrying until they do.
        zelExecInit();
        requests = open((root.path() + "/tmp/zelSystemServerR").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        replies = open((root.path() + "/tmp/zelSystemServerW").c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Fifos() {
        close(requests);
        close(replies);
    }
    // One request record, or an empty vector when none is waiting.
    std::vector<uint8_t> nextRequest() const {
        std::vector<uint8_t> rec(ZEL_SYS_MSG_SIZE);
        // One read takes at most one record; a shorter read shows up as a shorter vector.
        ssize_t n = read(requests, rec.data(), rec.size());
        if (n <= 0) return {};
        rec.resize(static_cast<size_t>(n));
        return rec;
    }
    void reply(const std::vector<uint8_t> &bytes) const {
        ASSERT_EQ(write(replies, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ScopedRoot root;
    // Waits of 200 ms, 300 ms and 5 s keep timeouts in these tests short.
    zeltest::ShortExecWaits waits{200, 300, 5000};
    int requests = -1;
    int replies = -1;
};

}  // namespace

TEST(ZelExec, ParseFollowsTheReplysFields) {
    const std::string line96(96, 'w');
    struct Case {
        const char *what;
        Reply reply;
        int ackMax;
        int result;
        std::vector<std::string> copied;
    };
    // Checks go in order: the record head, then the id, then the failed bit (value 2) in the flag,
    // then the packet heads. Every packet head up to the packet count is checked, even beyond
    // ackMax. Lines are copied while the heads are checked, so one line may already be copied when
    // a bad head is found. Copying stops at the smaller of ackMax and the line count, and a pktNum
    // beyond the record's room is cut to the packets it holds.
    const Case cases[] = {
        {"no output wanted", {.lines = {"a"}}, 0, 0, {}},
        {"wrong record head", {.head = 0xF0E0E0D1}, 2, EXEC_PIPE_ACK_ERROR, {}},
        {"head is checked before the id", {.head = 0, .id = 3}, 0, EXEC_PIPE_ACK_ERROR, {}},
        {"another request's reply", {.id = 6}, 0, EXEC_PIPE_SEQ_ERROR, {}},
        {"command failed", {.flag = 2, .lines = {"x"}}, 2, EXEC_CMD_ERROR, {}},
        {"failed bit among others", {.flag = 6}, 0, EXEC_CMD_ERROR, {}},
        {"output wanted, none came", {.lines = {}}, 2, EXEC_CMD_SUC_NO_ACK, {}},
        {"fewer slots than lines", {.lines = {"one", "two", "three"}}, 1, 1, {"one"}},
        {"more slots than lines", {.lines = {"one", "two", "three"}}, 5, 3, {"one", "two", "three"}},
        {"a line fills its packet", {.lines = {line96}}, 1, 1, {line96}},
        {"wrong packet head", {.lines = {"a", "b", "c"}, .badPacket = 1}, 5, EXEC_CMD_PKT_ERR, {"a"}},
        {"heads past ackMax are checked too", {.lines = {"a", "b", "c"}, .badPacket = 2}, 1, EXEC_CMD_PKT_ERR, {"a"}},
        {"PktNum past the record's room",
         {.lines = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, .pktNum = 40},
         20,
         11,
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> rec = build(c.reply);  // exactly one record on the heap: overreads show
        char ack[12][100];
        // '#' marks every slot, so a write just past the copied lines can be detected.
        memset(ack, '#', sizeof ack);
        EXPECT_EQ(parseSystemMsg(rec.data(), 7, ack, c.ackMax), c.result);
        for (size_t i = 0; i < c.copied.size(); ++i) EXPECT_STREQ(ack[i], c.copied[i].c_str());
        EXPECT_EQ(ack[c.copied.size()][0], '#') << "a slot past the copied lines was touched";
    }
    std::vector<uint8_t> rec = build({.lines = {"a"}});
    // A null ack with a nonzero ackMax still gives 0 and copies nothing.
    EXPECT_EQ(parseSystemMsg(rec.data(), 7, nullptr, 3), 0);
}

TEST(ZelExec, RequestRecordLayout) {
    Fifos f;
    std::string cmd96(96, 'c');
    cmd96.replace(0, 5, "echo ");
    struct Case {
        std::string cmd;
        int waitAck;
        uint32_t flag;
    };
    // Each request is one full record: the head, the current id, ZEL_SYS_FLAG_WANT_ACK in the flag
    // only when waiting, a packet count of 1, one packet head and the command text, zero-padded. A
    // 96-byte command fills the packet.
    const Case cases[] = {{"sync", 0, 0}, {cmd96, 0, 0}, {"reboot -f", 1, ZEL_SYS_FLAG_WANT_ACK}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        uint32_t id = zelSystemId;
        std::string text = c.cmd;
        if (c.waitAck) {
            // Nobody answers: the request still goes out whole, then the wait ends in -3.
            EXPECT_EQ(zelExec(text.data(), 1, nullptr, 0, 0), EXEC_PIPE_ACK_ERROR);
        } else {
            EXPECT_EQ(zelExec(text.data(), 0, nullptr, 0, 0), 0);
        }
        // The id goes up by one per call, even when the wait fails.
        EXPECT_EQ(zelSystemId, id + 1);
        std::vector<uint8_t> rec = f.nextRequest();
        ASSERT_EQ(rec.size(), ZEL_SYS_MSG_SIZE);
        EXPECT_EQ(getLe32(&rec[0]), 0xF0E0E0D0u);
        EXPECT_EQ(getLe32(&rec[4]), id);
        EXPECT_EQ(getLe32(&rec[8]), c.flag);
        EXPECT_EQ(getLe32(&rec[12]), 1u);
        EXPECT_EQ(getLe32(&rec[16]), 0xF1E1E1D1u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&rec[20]), c.cmd.size()), c.cmd);
        for (size_t i = 20 + c.cmd.size(); i < rec.size(); ++i) ASSERT_EQ(rec[i], 0) << "byte " << i;
        // Exactly one record is sent per call.
        EXPECT_TRUE(f.nextRequest().empty());
    }
}

// The test holds ExecLock itself, so a call that tried to take it would not finish within 5 s. A
// 97-byte command must instead fail at once with EXEC_PARAMS_ERROR, print nothing, keep the id and
// send no request.
TEST(ZelExec, OverlongCommandIsRefusedWithoutTheLock) {
    Fifos f;
    std::string cmd97(97, 'x');
    uint32_t id = zelSystemId;
    pthread_mutex_lock(&ExecLock);
    CaptureStdout out;
    auto call = std::async(std::launch::async, [&] { return zelExec(cmd97.data(), 1, nullptr, 0, 0); });
    bool finished = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Unlocking before get lets a call that did block finish, so the test fails rather than hangs.
    pthread_mutex_unlock(&ExecLock);
    int result = call.get();
    std::string printed = out.text();
    EXPECT_TRUE(finished) << "the call waited for ExecLock";
    EXPECT_EQ(result, EXEC_PARAMS_ERROR);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(zelSystemId, id);
    EXPECT_TRUE(f.nextRequest().empty());
    // A null command gives the same parameter error.
    EXPECT_EQ(zelExec(nullptr, 1, nullptr, 0, 0), EXEC_PARAMS_ERROR);
}

// Three leftovers wait in the reply FIFO: a record with a bad head, an 8-byte fragment, and a
// failed reply that even carries the id this call will use. The call must discard all three before
// sending, then take the peer's fresh reply.
TEST(ZelExec, StaleRepliesAreDrainedBeforeTheRequest) {
    Fifos f;
    // Left-overs of earlier, timed-out exchanges: each would be an error if read as this call's reply.
    f.reply(build({.head = 0}));
    f.reply(std::vector<uint8_t>(8, 0xD0));
    f.reply(build({.id = zelSystemId, .flag = 2}));
    // The peer polls until the request arrives and answers with the request's own id.
    std::thread peer([&] {
        ASSERT_TRUE(zeltest::waitFor([&] {
            std::vector<uint8_t> req = f.nextRequest();
            if (req.empty()) return false;
            f.reply(build({.id = getLe32(&req[4]), .lines = {"fresh"}}));
            return true;
        }));
    });
    char ack[2][100] = {};
    char cmd[] = "cat /mnt/udisk/x";
    EXPECT_EQ(zelExec(cmd, 1, ack, 2, 0), 1);
    EXPECT_STREQ(ack[0], "fresh");
    peer.join();
}

// For each program, init started with no FIFOs must keep printing errors while it retries. It must
// still be waiting once only the request FIFO exists, and return once both exist.
TEST(ZelExec, InitWaitsForBothFifosAndReportsInTheProgramsWay) {
    for (const ZelProgramSettings *program : zeltest::bothPrograms()) {
        SCOPED_TRACE(program->programName);
        ScopedRoot root;
        zeltest::ScaledSettings scaled(*program, 1);
        zeltest::ShortExecWaits waits(200, 300, 5000, 5);
        std::string printed;
        {
            CaptureStdout out;
            std::atomic<bool> done{false};
            std::thread init([&] {
                zelExecInit();
                done = true;
            });
            auto reports = [&] {
                std::string t = out.text();
                size_t n = 0;
                // Counts every occurrence of the report text in the captured output.
                for (size_t at = t.find("zelExecInit error"); at != std::string::npos;
                     at = t.find("zelExecInit error", at + 1))
                    ++n;
                return n;
            };
            bool reported = zeltest::waitFor([&] { return reports() >= 2; });
            root.makeDirs("/tmp");
            mkfifo((root.path() + "/tmp/zelSystemServerR").c_str(), 0600);
            size_t seen = reports();
            // Two more reports after the request FIFO appears, with init not yet done, show it is
            // still looping.
            bool stillWaiting = zeltest::waitFor([&] { return reports() >= seen + 2; }) && !done;
            mkfifo((root.path() + "/tmp/zelSystemServerW").c_str(), 0600);
            bool returned = zeltest::waitFor([&] { return done.load(); });
            init.join();
            printed = out.text();
            EXPECT_TRUE(reported);
            EXPECT_TRUE(stillWaiting) << "returned with one FIFO missing";
            EXPECT_TRUE(returned);
        }
        // Each report is a line of its own naming the FIFO still missing: the request FIFO first, then
        // the reply FIFO.
        const std::string request = root.path() + "/tmp/zelSystemServerR: No such file or directory";
        const std::string reply = root.path() + "/tmp/zelSystemServerW: No such file or directory";
        // tk820 prints each report after a bracketed prefix and ends it with \n\r. The other
        // program prints plain lines ending in \n, and its output starts with two reports about
        // the request FIFO.
        if (program == &tk820Settings) {
            EXPECT_NE(printed.find("]: zelExecInit error: " + request + "\n\r"), std::string::npos)
                << printed;
            EXPECT_NE(printed.find("]: zelExecInit error: " + reply + "\n\r"), std::string::npos) << printed;
        } else {
            const std::string line = "zelExecInit error: " + request + "\n";
            EXPECT_EQ(printed.rfind(line + line, 0), 0u) << printed;
            EXPECT_NE(printed.find("\nzelExecInit error: " + reply + "\n"), std::string::npos) << printed;
        }
    }
}

TEST(ZelExec, FullRequestPipeGivesPipeErrorInsteadOfBlocking) {
    Fifos f;
    zeltest::ShortExecWaits waits(20, 20, 20);
    char cmd[] = "sync";
    int sent = 0;
    int result = 0;
    // Nobody reads the requests, as when the server has stopped.
    while (sent < 1000 && (result = zelExec(cmd, 0, nullptr, 0, 0)) == 0) ++sent;
    EXPECT_EQ(result, EXEC_PIPE_ERROR);
    EXPECT_GT(sent, 10);
    EXPECT_LT(sent, 1000);
    // Draining the FIFO makes room, so the call after it sends again.
    while (!f.nextRequest().empty()) {
    }
    EXPECT_EQ(zelExec(cmd, 0, nullptr, 0, 0), 0);
}

namespace {

// A runner that records what it was asked to start and answers with exit status 3.
std::vector<std::vector<std::string>> spawned;
// Records the path and argv up to their null terminator, then returns 3 << 8, a wait status whose
// exit code is 3.
int recordingRunner(const char *path, char *const argv[]) {
    std::vector<std::string> call{path};
    for (char *const *a = argv; *a != nullptr; ++a) call.emplace_back(*a);
    spawned.push_back(call);
    return 3 << 8;
}

struct RunnerScope {
    // Installs r and keeps the runner that setZelSpawnRunner returns, restoring it when the scope
    // ends so later tests see the earlier runner again.
    explicit RunnerScope(ZelSpawnRunner r) : previous(setZelSpawnRunner(r)) {}
    ~RunnerScope() { setZelSpawnRunner(previous); }
    ZelSpawnRunner previous;
};

}  // namespace

// The production network test's fixed line goes to the shell whole; here nothing is started.
TEST(ZelExec, SecureRunHandsTheLineToTheShell) {
    RunnerScope scope(recordingRunner);
    spawned.clear();
    struct Case {
        const char *cmd;
        int result;
        const char *printed;
        std::vector<std::string> call;  // empty: nothing started
    };
    // The line goes to /bin/sh as "sh -c line" without splitting, so the & reaches the shell, and
    // the runner's status is returned unchanged. A null command prints a message and returns -1
    // without starting anything.
    const Case cases[] = {
        {"iperf3 -s &", 3 << 8, "Command:iperf3 -s &\n", {"/bin/sh", "sh", "-c", "iperf3 -s &"}},
        {nullptr, -1, "Command is empty!\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd != nullptr ? c.cmd : "NULL");
        spawned.clear();
        std::string text = c.cmd != nullptr ? c.cmd : "";
        std::string printed;
        int result;
        {
            CaptureStdout out;
            result = executeManualCommandSecure(c.cmd != nullptr ? text.data() : nullptr);
            printed = out.text();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(printed, c.printed);
        if (c.call.empty()) {
            EXPECT_TRUE(spawned.empty());
        } else {
            EXPECT_EQ(spawned, std::vector<std::vector<std::string>>{c.call});
        }
    }
}

// The real runner waits for the shell and gives its wait status; 127 when the shell cannot start.
TEST(ZelExec, SecureRunWaitsForTheShell) {
    ScopedRoot root;
    const std::string marker = root.path() + "/made-by-shell";
    std::string touch = "touch " + marker + " && exit 3";
    int status;
    {
        CaptureStdout quiet;
        // The real runner's result is a wait status, so the shell's exit 3 is read through
        // WIFEXITED and WEXITSTATUS.
        status = executeManualCommandSecure(touch.data());
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(zeltest::fileExists(marker)) << "the line ran in a shell";

    // Takes the current runner, here the real one, so it can be called directly with a shell path
    // that does not exist.
    const ZelSpawnRunner real = setZelSpawnRunner(nullptr);
    char sh[] = "sh", dashC[] = "-c", line[] = "exit 0";
    char *const argv[] = {sh, dashC, line, nullptr};
    {
        CaptureStdout quiet;
        status = real("/nonexistent/sh", argv);
    }
    ASSERT_TRUE(WIFEXITED(status));
    // A shell that cannot be started shows as exit status 127.
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

// The stand-ins' shared control socket, driven by raw clients: a command is answered once its line
// is complete, however the bytes arrive, each client gets its own answers, and stopping removes the
// socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "standin_control.h"
#include "test_support.h"

namespace {

std::string echo(std::string_view line) {
    return "ok <" + std::string(line) + ">";
}

int connectTo(const std::string &path) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    return s;
}

void sendAll(int s, const std::string &bytes) {
    ASSERT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads until n answer lines have come, or the peer closes.
std::vector<std::string> readLines(int s, size_t n) {
    std::vector<std::string> lines;
    std::string pending;
    char buf[256];
    while (lines.size() < n) {
        const ssize_t got = recv(s, buf, sizeof buf, 0);
        if (got <= 0) break;
        pending.append(buf, static_cast<size_t>(got));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
            lines.push_back(pending.substr(0, nl));
    }
    return lines;
}

TEST(StandinControl, AnswersEachCompleteLineOfEachClient) {
    zeltest::TempDir dir;
    zelstandin::ControlSocket server;
    const std::string path = dir.path() + "/sim/test.sock";
    ASSERT_EQ(zelstandin::controlSocketStart(server, path, "sim-test-ctl", echo), 0) << strerror(errno);
    EXPECT_EQ(zelstandin::controlSocketStart(server, path, "sim-test-ctl", echo), 0);  // already running

    const int a = connectTo(path);
    const int b = connectTo(path);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // A line cut between two sends is answered once it is whole; no answer comes for half a line.
    sendAll(a, "step ");
    sendAll(b, "query\r\n");
    EXPECT_EQ(readLines(b, 1), std::vector<std::string>{"ok <query>"});
    sendAll(a, "4\nfail VI_GetChnFrame\npause\r\n");
    EXPECT_EQ(readLines(a, 3),
              (std::vector<std::string>{"ok <step 4>", "ok <fail VI_GetChnFrame>", "ok <pause>"}));
    close(a);
    // The other client is still served after one has gone.
    sendAll(b, "\n");
    EXPECT_EQ(readLines(b, 1), std::vector<std::string>{"ok <>"});

    zelstandin::controlSocketStop(server);
    EXPECT_TRUE(readLines(b, 1).empty());  // the client is closed
    close(b);
    EXPECT_FALSE(zeltest::fileExists(path));
    EXPECT_LT(connectTo(path), 0);
    zelstandin::controlSocketStop(server);  // nothing running: nothing to do

    // A stale socket file from a killed run is replaced.
    zeltest::writeFile(path, "");
    ASSERT_EQ(zelstandin::controlSocketStart(server, path, "sim-test-ctl", echo), 0);
    const int c = connectTo(path);
    ASSERT_GE(c, 0);
    sendAll(c, "again\n");
    EXPECT_EQ(readLines(c, 1), std::vector<std::string>{"ok <again>"});
    close(c);
    zelstandin::controlSocketStop(server);
}

TEST(StandinControl, PathThatDoesNotFitASocketAddressStartsNothing) {
    zelstandin::ControlSocket server;
    const std::string path = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x') + ".sock";
    errno = 0;
    EXPECT_EQ(zelstandin::controlSocketStart(server, path, "sim-test-ctl", echo), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(server.thread.joinable());
}

TEST(StandinControl, WordsAndNumbersOfACommand) {
    EXPECT_EQ(zelstandin::splitWords("  fail  VI_GetChnFrame\tcount 3 "),
              (std::vector<std::string>{"fail", "VI_GetChnFrame", "count", "3"}));
    EXPECT_TRUE(zelstandin::splitWords(" \t").empty());
    struct Case {
        const char *text;
        bool ok;
        long long value;
    };
    const Case cases[] = {
        {"42", true, 42}, {"-7", true, -7},   {"0x1F", true, 31}, {"010", true, 8},
        {"", false, 0},   {"12ab", false, 0}, {"3 ", false, 0},   {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        long long v = -1;
        EXPECT_EQ(zelstandin::parseNumber(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -1) << c.text;  // untouched on failure
    }
}

}  // namespace

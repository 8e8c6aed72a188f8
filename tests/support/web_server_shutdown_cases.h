// The cases of both programs' web backend shut-down test: after ten socket() failures in a row the
// server runs the camera's shut-down program in place of its process. Each case runs the server in a
// child process of a simulated camera whose shut-down program is a stub that only journals its call;
// socket() goes through the server's seam, which fails or succeeds by a plan, at a quickened clock.
// The including test defines WEB_SHUTDOWN_PROGRAM (the camera-root builder's program name) and
// WEB_SHUTDOWN_SETTINGS (the program's settings), after including its server's header.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_root.h"
#include "stand_in_process.h"
#include "util/zel_clock.h"

namespace {

using namespace std::chrono_literals;

// The child's plan: 'f' fails with EMFILE, 's' creates a real socket; at the end of the plan the
// child ends with status 3.
std::string plan;
size_t planned = 0;

int plannedSocket(int domain, int type, int protocol) {
    if (planned >= plan.size()) _exit(3);
    if (plan[planned++] == 'f') {
        errno = EMFILE;
        return -1;
    }
    return socket(domain, type, protocol);
}

class WebServerShutdown : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zeltest::buildCameraRoot(root.path(), WEB_SHUTDOWN_PROGRAM).status, 0);
        // A port that stays taken, so that each socket() that succeeds goes on to a bind failure and
        // the server starts again from socket().
        busy = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(busy, 1), 0);
        socklen_t len = sizeof addr;
        getsockname(busy, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    void TearDown() override { close(busy); }

    // Runs the server in a child with the plan; its exit status (-1 when it had to be killed) and
    // what it printed.
    int runServer(const std::string &childPlan, std::string *output) {
        return zeltest::runInChild(
            root.path() + "/server.log",
            [&] {
                plan = childPlan;
                zelSetTimeScale(1000);
                setWebSocketHook(plannedSocket);
                setWebBackendPort(port);
                localNetCommunicateTCP(nullptr);
                _exit(2);
            },
            30s, output);
    }

    std::vector<zeltest::JournalEntry> shutdowns() const {
        return zeltest::readJournal(root.path() + "/sim/journal/shutdown.jsonl");
    }

    zeltest::ScopedRoot root;
    zeltest::SettingsCopy settings{WEB_SHUTDOWN_SETTINGS};
    int busy = -1;
    int port = 0;
};

TEST_F(WebServerShutdown, TenFailuresInARowRunTheShutDownProgram) {
    std::string out;
    EXPECT_EQ(runServer(std::string(20, 'f'), &out), 0) << "the stub's status: the process became the stub\n" << out;
    EXPECT_EQ(zeltest::countOf(out, "Socket Error! shutdown!!!"), 10u) << out;
    const auto calls = shutdowns();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], "shutdown");
}

// A passing shortage of descriptors: one socket() that works starts the count again.
TEST_F(WebServerShutdown, FailuresBrokenByASuccessDoNotShutDown) {
    const std::string nine(9, 'f');
    std::string out;
    EXPECT_EQ(runServer(nine + "s" + nine + "s" + nine, &out), 3) << out;
    EXPECT_EQ(zeltest::countOf(out, "Socket Error! shutdown!!!"), 27u) << out;
    EXPECT_EQ(zeltest::countOf(out, "Bind Error!"), 2u) << out;
    EXPECT_TRUE(shutdowns().empty());
}

TEST_F(WebServerShutdown, WithoutTheProgramTheServerGoesOnTrying) {
    ASSERT_EQ(unlink((root.path() + "/proc/boot/shutdown").c_str()), 0);
    std::string out;
    EXPECT_EQ(runServer(std::string(12, 'f'), &out), 3) << out;
    EXPECT_EQ(zeltest::countOf(out, "Socket Error! shutdown!!!"), 12u) << out;
    EXPECT_EQ(zeltest::countOf(out, "/proc/boot/shutdown could not run"), 3u) << out;
}

}  // namespace

/*
 * Checks apiLinkWrite on both socket pairs and pipes. A write larger than a pipe's buffer must
 * arrive whole while a second thread drains it. A vanished reader must give -1 with errno EPIPE
 * and leave no SIGPIPE pending, even under the default action. Bad arguments must be refused.
 */
#include "api_protocol/api_link_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

// A SIGPIPE generated while blocked stays in the pending set; this reports whether one is waiting
// there.
bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

TEST(ApiLinkWrite, WritesEveryByteToSocketsAndPipes) {
    for (bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
        // Larger than a pipe's buffer, so the write goes in several pieces while the reader drains.
        std::vector<uint8_t> data(300000);
        // i * 7 wraps modulo 256, so the bytes vary along the buffer and a dropped or repeated
        // piece changes the comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        std::vector<uint8_t> got;
        std::thread reader([&] {
            uint8_t buf[4096];
            // Reads until end of file, which comes only once the write end is closed.
            for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
        });
        EXPECT_EQ(apiLinkWrite(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // Closing the write end before join is what lets the reader see end of file and finish;
        // joining first would block forever.
        close(fds[1]);
        reader.join();
        close(fds[0]);
        EXPECT_EQ(got, data);
    }
}

TEST(ApiLinkWrite, VanishedPeerIsAnErrorNotASignal) {
    // With SIGPIPE at its default action a raised signal would end this test process.
    struct sigaction dfl {
    }, saved{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &saved);
    for (bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
        // With the read end closed, any write to fds[1] fails with EPIPE.
        close(fds[0]);
        const uint8_t frame[16] = {0xAA};
        // Cleared so a stale EPIPE cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(apiLinkWrite(fds[1], frame, sizeof frame), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_FALSE(sigpipePending());
        close(fds[1]);
    }
    sigaction(SIGPIPE, &saved, nullptr);
}

TEST(ApiLinkWrite, RefusesBadArguments) {
    uint8_t b = 0;
    EXPECT_EQ(apiLinkWrite(-1, &b, 1), -1);
    EXPECT_EQ(apiLinkWrite(1, nullptr, 1), -1);
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    // A null buffer with zero length is not an error: nothing is written and 0 is returned.
    EXPECT_EQ(apiLinkWrite(fd, nullptr, 0), 0);
    close(fd);
}

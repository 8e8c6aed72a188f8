// The web backend's shared server loop, driven through a loopback client: requests reach the
// program's parser whole and in order, and a receive that fills the buffer gets the program's answer
// in place of being parsed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "web_backend/web_tcp_server.h"

namespace {

// With a 16-byte receive limit, a 15-byte request is parsed, while 16 bytes fill the buffer and
// get the full-buffer answer instead.
constexpr int kRecvMax = 16;
// Both counters are bumped from the server thread and read by the test, hence atomic.
std::atomic<int> requests{0};
std::atomic<int> listens{0};

// Answers with "parsed:" followed by the request, so the test sees exactly the text that reached
// the parser.
int echo(char *request) {
    const std::string answer = std::string("parsed:") + request;
    webAck(answer.c_str());
    return 0;
}

const WebTcpServerSettings settings{.recvMax = kRecvMax,
                                    .socketFailuresMax = 10,
                                    .shutdownProgram = "/proc/boot/shutdown",
                                    .parse = echo,
                                    .onRequest = [] { ++requests; },
                                    .onListen = [] { ++listens; },
                                    .fullBufferAnswer = "full"};

// Starts the server thread once per process through the static initialiser; port 0 lets the system
// pick a free port. It then waits up to 10 s for the bound port to be published and returns 0 if
// none appears.
int boundServer() {
    static const bool started = [] {
        setWebBackendPort(0);
        return webTcpStartThread([](void *) -> void * { webTcpServe(settings); }) == 0;
    }();
    (void)started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (getWebBackendBoundPort() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return getWebBackendBoundPort();
}

int connectTo(int p) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// One send and one recv per request. The 64-byte buffer holds the longest answer, "parsed:" plus
// 15 characters, which is 22 bytes.
std::string exchange(int s, const std::string &request) {
    if (send(s, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        return "send failed";
    char buf[64];
    const ssize_t got = recv(s, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "no answer";
}

TEST(WebTcpServer, ParsesEachRequestAndAnswersAFullBufferWithTheProgramsText) {
    const int p = boundServer();
    ASSERT_NE(p, 0);
    const int s = connectTo(p);
    ASSERT_GE(s, 0);
    struct Case {
        std::string request, answer;
    };
    const Case cases[] = {
        {"{}", "parsed:{}"},
        {std::string(kRecvMax - 1, 'a'), "parsed:" + std::string(kRecvMax - 1, 'a')},
        {std::string(kRecvMax, 'b'), "full"},
        {"after", "parsed:after"},
    };
    for (const Case &c : cases) EXPECT_EQ(exchange(s, c.request), c.answer) << c.request;
    // All 4 requests count, including the one that filled the buffer, so onRequest runs even when
    // parsing is skipped.
    EXPECT_EQ(requests.load(), 4);
    close(s);

    // The next client is served on the same listening socket once the first has gone.
    const int again = connectTo(p);
    ASSERT_GE(again, 0);
    EXPECT_EQ(exchange(again, "x"), "parsed:x");
    close(again);
    // Still 1: the second client was accepted on the socket that was already listening, with no
    // new listen.
    EXPECT_EQ(listens.load(), 1);
}

}  // namespace

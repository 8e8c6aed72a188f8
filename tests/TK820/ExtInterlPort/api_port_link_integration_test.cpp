// The API port in user mode on TCP, in this process with shortened periods, against the user server
// on loopback: the command socket's options, the liveness counter and when the link drops and is
// dialled again, the heartbeat's cadence when idle and under a flood of commands, and a file pushed on
// the media connection with two of the host's replies in one segment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../control_plane/control_plane_run.h"
#include "Database/config.h"
#include "ExtInterlPort/api_port.h"
#include "api_protocol/api_crc.h"
#include "api_protocol/api_file_push.h"
#include "api_protocol/api_protocol.h"
#include "thread_apis/memp.h"
#include "thread_apis/memp_types.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zeltest::JournalEntry;

// Shortened periods; the counter still drops the link after seven silent waits.
constexpr ApiPortTiming kTiming = {.linkWaitMs = 500, .reconnectPauseMs = 300, .heartbeatMs = 600,
                                   .serialRetryMs = 200};
constexpr int kDropAfterMs = 7 * kTiming.linkWaitMs;

struct Session {
    zeltest::ScopedRoot *root = new zeltest::ScopedRoot;
    zeltest::ScaledSettings *settings = new zeltest::ScaledSettings(tk820Settings, 16);
    tk820run::UserServer *host = new tk820run::UserServer(root->path());

    Session() {
        EXPECT_EQ(memp_init(), 0);
        host->writeSettings(R"({"cmdPort": 0, "mediaPort": 0, "coalesceAck": true})");
        EXPECT_TRUE(host->start());
        const uint8_t ip[4] = {127, 0, 0, 1};
        for (int i = 0; i < 4; ++i) cfgSet(config.userServerIP[i], ip[i]);
        cfgSet(config.apiCmdPort, static_cast<uint32_t>(host->port("cmd")));
        cfgSet(config.apiMediaPort, static_cast<uint32_t>(host->port("media")));
        cfgSet(config.appType, CameraAppModeUser);
        cfgSet(config.apiPortType, AdvanceApiPort_TCP);
        setApiPortTiming(&kTiming);
        startApiServer();
    }
};

Session *started = nullptr;
Session &session() {
    if (started == nullptr) started = new Session;
    return *started;
}

struct EndSession : ::testing::Environment {
    void TearDown() override {
        if (started == nullptr) return;
        EXPECT_TRUE(started->host->stop());
    }
};
const auto *const endSession = ::testing::AddGlobalTestEnvironment(new EndSession);

tk820run::UserServer &host() { return *session().host; }

long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Holds the test for ms: the host's schedule of sends, not a wait for a condition.
void pace(int ms) { zeltest::waitFor([] { return false; }, std::chrono::milliseconds(ms)); }

std::vector<JournalEntry> cmdEvents(const std::string &event) {
    std::vector<JournalEntry> out;
    for (JournalEntry &e : host().events(event))
        if (e["link"] == "cmd") out.push_back(std::move(e));
    return out;
}

bool cmdConnected() {
    const auto up = cmdEvents("connected"), down = cmdEvents("closed");
    return up.size() > down.size();
}

TEST(ApiPortLink, CommandSocketOptions) {
    ASSERT_TRUE(zeltest::waitFor(cmdConnected));
    ASSERT_TRUE(zeltest::waitFor([] { return apiCmdSocketTcpFd >= 0; }));
    pthread_mutex_lock(&apiSendLock);
    const int fd = apiCmdSocketTcpFd;
    int keep = 0, idle = 0, interval = 0, probes = 0;
    timeval snd{}, rcv{};
    socklen_t n = sizeof keep;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &n);
    n = sizeof idle;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
    n = sizeof interval;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &n);
    n = sizeof probes;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &n);
    n = sizeof snd;
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &n);
    n = sizeof rcv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &n);
    pthread_mutex_unlock(&apiSendLock);
    EXPECT_EQ(keep, 1);
    EXPECT_EQ(idle, 10);
    EXPECT_EQ(interval, 2);
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(snd.tv_sec, 2);
    EXPECT_EQ(snd.tv_usec, 0);
    EXPECT_EQ(rcv.tv_sec, 2);
    EXPECT_EQ(rcv.tv_usec, 0);
}

// 255 on the chunk, then halved before the first wait and after each of seven silent waits; at 0 the
// camera closes the link and dials again after the pause.
TEST(ApiPortLink, LivenessCounterDropsTheLinkAfterSevenSilentWaits) {
    ASSERT_TRUE(zeltest::waitFor(cmdConnected));
    const size_t closedBefore = cmdEvents("closed").size();
    const size_t connectedBefore = cmdEvents("connected").size();
    // Sampled from before the chunk is sent; the chunk shows as the last rise of the counter.
    std::vector<int> seen{apiCmdConnectStatusNow()};
    // Read before the host sends: the camera's count can only start later.
    const long long sentMs = steadyMs();
    ASSERT_EQ(host().control("send 1 00"), "ok");
    zeltest::waitFor([&] {
        const int v = apiCmdConnectStatusNow();
        if (seen.back() != v) seen.push_back(v);
        return v == 0 && seen.size() > 1;
    }, 30s);
    size_t rise = 0;
    for (size_t i = 1; i < seen.size(); ++i)
        if (seen[i] > seen[i - 1]) rise = i;
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(rise));
    if (!seen.empty() && seen.front() == 255) seen.erase(seen.begin());
    EXPECT_EQ(seen, (std::vector<int>{127, 63, 31, 15, 7, 3, 1, 0}));

    ASSERT_TRUE(zeltest::waitFor([&] { return cmdEvents("closed").size() > closedBefore; }, 30s));
    const JournalEntry closed = cmdEvents("closed").at(closedBefore);
    EXPECT_EQ(closed["reason"], "peer");
    EXPECT_GE(std::stoll(closed["t"]) - sentMs, kDropAfterMs - 50);
    ASSERT_TRUE(zeltest::waitFor([&] { return cmdEvents("connected").size() > connectedBefore; }, 30s));
    const JournalEntry again = cmdEvents("connected").at(connectedBefore);
    // Held against the send, not the host's "closed": the host may note the close late, up to the
    // camera's next dial, but the camera closes no earlier than the drop time after the send.
    EXPECT_GE(std::stoll(again["t"]) - sentMs, kDropAfterMs + kTiming.reconnectPauseMs - 50);
}

// A chunk every six waits, a bad frame among them, keeps the link for as long as it comes.
TEST(ApiPortLink, AnyChunkEverySixWaitsKeepsTheLink) {
    ASSERT_TRUE(zeltest::waitFor(cmdConnected));
    ASSERT_EQ(host().control("send 1 00"), "ok");
    const size_t closedBefore = cmdEvents("closed").size();
    for (int i = 0; i < 4; ++i) {
        pace(6 * kTiming.linkWaitMs);
        // Odd rounds: noise and a frame head whose checksum is wrong, nothing the camera answers.
        ASSERT_EQ(host().control(i % 2 ? "raw 00aa0f00000100010000ffff00000000" : "send 1 00"), "ok");
    }
    EXPECT_EQ(cmdEvents("closed").size(), closedBefore);
}

// A host that closes is dialled again after the pause; a host that turns every connection away is
// dialled once per pause; while there is no connection, sends are dropped with 0.
TEST(ApiPortLink, ClosedOrRefusingHostIsDialledOncePerPause) {
    ASSERT_TRUE(zeltest::waitFor(cmdConnected));
    size_t connected = cmdEvents("connected").size();
    // Read before the host closes: the camera's pause starts later, however late the host notes its close.
    const long long closeAskedMs = steadyMs();
    ASSERT_EQ(host().control("close cmd"), "ok");
    ASSERT_TRUE(zeltest::waitFor([&] { return cmdEvents("connected").size() > connected; }));
    EXPECT_GE(std::stoll(cmdEvents("connected").back()["t"]) - closeAskedMs, kTiming.reconnectPauseMs - 50);

    ASSERT_EQ(host().control("refuse on"), "ok");
    ASSERT_EQ(host().control("close cmd"), "ok");
    ASSERT_TRUE(zeltest::waitFor([] { return cmdEvents("refused").size() >= 5; }));
    ASSERT_EQ(host().control("listen off"), "ok");
    {
        uint8_t frame[] = {0xAA, 0x10, 0x00, 0x00, 0x03, 0x08, 0x01, 0x00, 0x00, 0xFF, 0x97, 0x01, 0x45, 0x6F, 0x39, 0x78};
        zeltest::CaptureStdout quiet;
        ASSERT_TRUE(zeltest::waitFor([] { return apiCmdSocketTcpFd < 0; }));
        EXPECT_EQ(sendApiCmdMsg(frame, sizeof frame), 0);
    }
    const auto refused = cmdEvents("refused");
    for (size_t i = 1; i < refused.size(); ++i)
        EXPECT_GE(std::stoll(refused[i]["t"]) - std::stoll(refused[i - 1]["t"]), kTiming.reconnectPauseMs - 50);

    connected = cmdEvents("connected").size();
    ASSERT_EQ(host().control("refuse off"), "ok");
    ASSERT_EQ(host().control("listen on"), "ok");
    EXPECT_TRUE(zeltest::waitFor([&] { return cmdEvents("connected").size() > connected; }));
}

// Answers of 0x29, which sends an eight-byte request back as it came.
size_t answersWith(const std::string &payloadHex) {
    size_t n = 0;
    for (const JournalEntry &f : host().frames(0x29))
        if (f["payload"] == payloadHex) ++n;
    return n;
}

// A new connection starts the reader afresh: half a frame the last connection left is dropped, and
// the new host's first frame is answered even when its seq is the one last answered.
TEST(ApiPortLink, NewConnectionStartsTheReaderAfresh) {
    ASSERT_TRUE(zeltest::waitFor(cmdConnected));
    ASSERT_EQ(host().control("send 0x29 6167616761676167"), "ok");  // "agagagag"
    ASSERT_TRUE(zeltest::waitFor([] { return answersWith("6167616761676167") == 1; }));
    ASSERT_EQ(host().control("raw aa2000"), "ok");  // the head of a frame whose rest never comes
    const size_t connected = cmdEvents("connected").size();
    ASSERT_EQ(host().control("close cmd"), "ok");
    ASSERT_TRUE(zeltest::waitFor([&] { return cmdEvents("connected").size() > connected; }));
    ASSERT_EQ(host().control("repeat"), "ok");  // the same frame, the same seq
    EXPECT_TRUE(zeltest::waitFor([] { return answersWith("6167616761676167") == 2; }));
}

// The times of the heartbeats from the from-th on; each is the 20-byte heartbeat. A lost one shows as
// a gap of two periods.
std::vector<long long> heartbeatTimes(size_t from) {
    std::vector<long long> t;
    const auto beats = host().frames(0);
    for (size_t i = from; i < beats.size(); ++i) {
        t.push_back(std::stoll(beats[i]["t"]));
        EXPECT_EQ(beats[i]["payload"].size(), 40u);
    }
    return t;
}

// Every period on an idle line; no gap much over a period while the host floods commands. The idle
// line is watched for four periods after one command, well before the silent link would drop (seven
// waits), which would lose the heartbeats of the reconnection.
TEST(ApiPortLink, HeartbeatCadenceIdleAndUnderFlood) {
    ASSERT_TRUE(zeltest::waitFor(cmdConnected));
    const size_t echoes = host().frames(1).size();
    ASSERT_EQ(host().control("send 1 00"), "ok");
    ASSERT_TRUE(zeltest::waitFor([&] { return host().frames(1).size() > echoes; }));
    size_t from = host().frames(0).size();
    ASSERT_TRUE(zeltest::waitFor([&] { return host().frames(0).size() >= from + 4; }));
    std::vector<long long> idle = heartbeatTimes(from);
    // The first gap may be up to a period and a half: the command shortened the wait before it.
    for (size_t i = 1; i < idle.size(); ++i) {
        if (i > 1) {
            EXPECT_GE(idle[i] - idle[i - 1], kTiming.heartbeatMs * 9 / 10);
        }
        EXPECT_LE(idle[i] - idle[i - 1], kTiming.heartbeatMs * 2);
    }

    ASSERT_EQ(host().control("flood 20"), "ok");
    from = host().frames(0).size();
    const size_t answersFrom = host().frames(1).size();
    const bool beat = zeltest::waitFor([&] { return host().frames(0).size() >= from + 8; });
    ASSERT_EQ(host().control("flood off"), "ok");
    ASSERT_TRUE(beat);
    EXPECT_GT(host().frames(1).size(), answersFrom + 50);  // the flood was answered meanwhile
    std::vector<long long> flood = heartbeatTimes(from);
    for (size_t i = 1; i < flood.size(); ++i) EXPECT_LE(flood[i] - flood[i - 1], kTiming.heartbeatMs * 2 + 200);
}

TEST(ApiPortLink, PushedFileReachesTheHostWhole) {
    ASSERT_TRUE(zeltest::waitFor([] { return !host().events("connected").empty() && apiMediaSocketTcpFd >= 0; }));
    ASSERT_NE(advanceApiHandle, nullptr);
    const uint32_t size = 2 * 307200 + 12345;  // three data frames, the last one short
    auto *block = static_cast<uint8_t *>(memp_malloc(tk820::MEMP_API_IMAGE_POOL));
    ASSERT_NE(block, nullptr);
    std::mt19937 gen(7);
    for (uint32_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(gen());
    const std::vector<uint8_t> sent(block, block + size);
    char sn[] = "TK820SIM0001";
    char path[] = "IMG_SET_001/IMG_0001_1.tif";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(postFileToApiMedia(advanceApiHandle->fileObj, sn, path, block, size, multispectralType), 0);

    // Frame zero's answer and the first pull come in one segment: were the second lost, the push would
    // wait for its ten-second time-out.
    ASSERT_TRUE(zeltest::waitFor([] { return !host().events("file").empty() || !host().events("file-error").empty(); },
                                 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    ASSERT_TRUE(host().events("file-error").empty()) << host().events("file-error")[0]["error"];
    const JournalEntry file = host().events("file").at(0);
    EXPECT_EQ(file["name"], path);
    EXPECT_EQ(file["size"], std::to_string(size));
    EXPECT_EQ(file["frames"], "4");
    EXPECT_EQ(file["restarts"], "0");
    std::ifstream in(file["saved"], std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == sent) << got.size() << " bytes saved";
}

}  // namespace

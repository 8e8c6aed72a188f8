// The live sender's stream read by others: the user server's sink over UDP and over TCP, its Annex-B
// file read by ffprobe, and ffprobe itself reading the UDP stream through the sink's SDP file with its
// own depacketiser. Everything on loopback; the sender thread runs for the rest of the binary.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Database/config.h"
#include "VencH264/h264_send.h"
#include "h264_stream.h"
#include "stand_in_process.h"
#include "test_support.h"
#include "thread_apis/memp.h"

namespace {

using zeltest::NalUnit;

struct Sink : zeltest::StandInProcess {
    Sink(const std::string &root, const std::string &settings)
        : StandInProcess(root, "user_server", zeltest::sourceDir() + "/tools/user_server/user_server.py") {
        writeSettings(settings);
    }
    // The latest: the sinks of one test suite share the root's journal.
    int port() const {
        int port = -1;
        for (const zeltest::JournalEntry &e : journal())
            if (e["event"] == "listening" && e["link"] == "stream") port = std::stoi(e["port"]);
        return port;
    }
    // The counts of the stream control line, "packets=.. frames=.. ..".
    std::string counts() const { return control("stream"); }
    bool hasFrames(int n) const { return counts().find(" frames=" + std::to_string(n) + " ") != std::string::npos; }
};

constexpr int kWidth = 320, kHeight = 240;

// The encoder's records: one per picture, with the parameter sets and SEI in front of theirs.
std::vector<std::vector<NalUnit>> frames(int n) {
    std::vector<std::vector<NalUnit>> out(1);
    for (const NalUnit &u : zeltest::encodeH264({.width = kWidth, .height = kHeight, .frames = n, .gop = 10})) {
        out.back().push_back(u);
        if (zeltest::nalType(u) == 1 || zeltest::nalType(u) == 5) out.emplace_back();
    }
    out.pop_back();
    return out;
}

bool post(const std::vector<NalUnit> &units, MsgBoxMsgType type = VENC_H264_RGB_STREAM) {
    MsgBoxMsgInfo msg{};
    msg.msg_type = type;
    for (const NalUnit &u : units) {
        const int t = u.size() < 1024 ? tk820::MEMP_1K : tk820::MEMP_1M;
        void *mem = nullptr;
        if (!zeltest::waitFor([&] { return (mem = memp_malloc(t)) != nullptr; })) return false;
        memcpy(mem, u.data(), u.size());
        msg.VencBlk[msg.VencBlkNum++] = {static_cast<uint32_t>(u.size()), static_cast<uint32_t>(t), mem};
    }
    return postMsgToH264SendThread(&msg) == 0;
}

std::string probe(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    return zeltest::runTool(argv, true).out;
}

class LiveStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static zeltest::ScopedRoot root;
        static zeltest::ScaledSettings settings(tk820Settings, 16);
        ASSERT_EQ(memp_init(), 0);
        rootPath = root.path();
        udpSink = std::make_unique<Sink>(rootPath, R"({"cmdPort": 0, "mediaPort": 0, "streamPort": 0})");
        ASSERT_TRUE(udpSink->start());
        port = udpSink->port();
        ASSERT_GT(port, 0);
        const uint8_t lo[4] = {127, 0, 0, 1};
        memcpy(config.userServerIP, lo, 4);
        config.h264SendPort = static_cast<uint32_t>(port);
        setH264SendChannel(0);
        ASSERT_EQ(startH264SendThread(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&h264ThreadMsgBoxHandle) > 0; }));
    }
    static void TearDownTestSuite() { udpSink.reset(); }

    static std::string annexB() { return rootPath + "/sim/user_server/stream.h264"; }

    static inline std::string rootPath;
    static inline int port = 0;
    static inline std::unique_ptr<Sink> udpSink;
};

// Over UDP, across the sequence numbers' turn: the sink sees every frame, the camera's second 0 as a
// repeat and no gap, and ffprobe reads what it wrote.
TEST_F(LiveStream, UdpToTheSinkAcrossTheSequenceTurn) {
    seq_num = 65500;  // the sender is idle: no record posted yet
    const auto fs = frames(40);
    for (const auto &f : fs) ASSERT_TRUE(post(f));
    ASSERT_TRUE(zeltest::waitFor([] { return udpSink->hasFrames(40); })) << udpSink->counts();
    const std::string counts = udpSink->counts();
    EXPECT_NE(counts.find(" gaps=0 lost=0 repeats=1 bad=0"), std::string::npos) << counts;
    EXPECT_EQ(probe({"-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                     "csv=p=0", annexB()}),
              "h264,320,240,40\n");
}

// Over TCP, each packet behind its header: the sink takes the frames; ffprobe reads them.
TEST_F(LiveStream, TcpToTheSink) {
    udpSink.reset();
    // Its own free port: the UDP sink's number may be taken for TCP by another process. The TCP
    // connection reads the port when it connects; the UDP socket keeps the one it started with.
    Sink tcp(rootPath, R"({"cmdPort": 0, "mediaPort": 0, "streamPort": 0, "streamTransport": "tcp"})");
    ASSERT_TRUE(tcp.start());
    ASSERT_GT(tcp.port(), 0);
    config.h264SendPort = static_cast<uint32_t>(tcp.port());
    setH264SendChannel(1);
    ASSERT_TRUE(zeltest::waitFor([] { return sockfdTcp.load() > 0; }));
    for (const auto &f : frames(20)) ASSERT_TRUE(post(f, VENC_H264_STREAM));
    ASSERT_TRUE(zeltest::waitFor([&] { return tcp.hasFrames(20); })) << tcp.counts();
    EXPECT_NE(tcp.counts().find(" gaps=0 lost=0 repeats=0 bad=0"), std::string::npos) << tcp.counts();
    EXPECT_EQ(probe({"-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                     "csv=p=0", annexB()}),
              "h264,320,240,20\n");
    setH264SendChannel(0);
    config.h264SendPort = static_cast<uint32_t>(port);
}

// ffprobe listens on the stream's UDP port itself, from the SDP file the sink writes for it, while the
// camera streams; it finds the stream's codec and size through its own RTP depacketiser.
TEST_F(LiveStream, FfprobeReadsTheUdpStreamThroughTheSdpFile) {
    udpSink.reset();
    Sink sdp(rootPath, R"({"cmdPort": 0, "mediaPort": 0, "streamPort": )" + std::to_string(port) +
                           R"(, "streamTransport": "sdp"})");
    ASSERT_TRUE(sdp.start());
    const std::string sdpFile = rootPath + "/sim/user_server/stream.sdp";
    const std::string outFile = rootPath + "/ffprobe.out";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        // What it says about the pictures before the first parameter sets it meets is no news here.
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 2);
        execlp("ffprobe", "ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-show_entries",
               "stream=codec_name,width,height", "-of", "csv=p=0", sdpFile.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The camera streams until ffprobe has seen enough; it may have missed the first parameter sets,
    // and meets new ones every ten frames.
    const auto fs = frames(30);
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        ASSERT_TRUE(post(fs[i % fs.size()]));
    }
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "ffprobe did not finish";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(zeltest::readFile(outFile), "h264,320,240\n");
}

}  // namespace

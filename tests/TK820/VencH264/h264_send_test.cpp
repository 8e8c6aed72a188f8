// The live sender: packets as the packetiser hands them to its send function (sizes, FU-A bytes,
// sequence numbers, time stamps on a stepped clock), and the sender thread on loopback sockets: UDP
// datagrams, the TCP framing, the connection kept, dropped and switched off.
#include "VencH264/h264_send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Database/config.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"

namespace {

using Packet = std::vector<uint8_t>;

std::vector<Packet> sent;
int captureSend(uint8_t *p, uint16_t len) {
    sent.emplace_back(p, p + len);
    return len;
}

// A unit of n bytes: header byte h, then a counting pattern, so that each byte shows where it went.
Packet unit(int n, uint8_t h) {
    Packet u(static_cast<size_t>(n));
    u[0] = h;
    for (int i = 1; i < n; ++i) u[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + i / 256);
    return u;
}

uint16_t seqOf(const Packet &p) {
    return static_cast<uint16_t>(p[2] << 8 | p[3]);
}
uint32_t tsOf(const Packet &p) {
    return static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
}

std::vector<Packet> sendUnit(const Packet &u) {
    sent.clear();
    Packet copy = u;
    EXPECT_GT(h264nal2rtp_send(30, copy.data(), static_cast<int>(copy.size()), captureSend), 0);
    return sent;
}

// Each case: unit size and the packet sizes it gives.
struct SizeCase {
    int n;
    std::vector<size_t> sizes;
};

TEST(H264Packetiser, SinglePacketsAndFuAFragments) {
    const SizeCase cases[] = {
        {1, {13}}, {1400, {1412}}, {1401, {1413, 15}}, {2800, {1413, 1414}}, {2801, {1413, 1414, 15}},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.n);
        const uint8_t h = 0x65;  // NRI 3, IDR slice
        const Packet u = unit(c.n, h);
        const std::vector<Packet> ps = sendUnit(u);
        ASSERT_EQ(ps.size(), c.sizes.size());
        Packet rebuilt{h};
        for (size_t i = 0; i < ps.size(); ++i) {
            const Packet &p = ps[i];
            ASSERT_EQ(p.size(), c.sizes[i]);
            EXPECT_EQ(p[0], 0x80);
            const bool last = i + 1 == ps.size();
            EXPECT_EQ(p[1], (ps.size() > 1 && last ? 0x80 : 0) | 96);
            EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 12), (std::vector<uint8_t>{0, 0, 0, 10}));
            EXPECT_EQ(tsOf(p), tsOf(ps[0]));  // every fragment of a unit
            if (i > 0) {
                EXPECT_EQ(seqOf(p), seqOf(ps[i - 1]) + 1);
            }
            if (ps.size() == 1) {
                EXPECT_EQ(Packet(p.begin() + 12, p.end()), u);
                continue;
            }
            EXPECT_EQ(p[12], (h & 0xE0) | 28);
            EXPECT_EQ(p[13], (i == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | (h & 0x1F));
            rebuilt.insert(rebuilt.end(), p.begin() + 14, p.end());
        }
        if (ps.size() > 1) {
            EXPECT_EQ(rebuilt, u);
        }
    }
    // F and NRI come from the unit, the type of the fragments' indicator is always 28.
    const std::vector<Packet> ps = sendUnit(unit(1500, 0x81));
    EXPECT_EQ(ps[0][12], 0x9C);
    EXPECT_EQ(ps[0][13], 0x81);
    sent.clear();
    uint8_t one = 0x41;
    EXPECT_EQ(h264nal2rtp_send(30, &one, 0, captureSend), -1);
    EXPECT_TRUE(sent.empty());
}

TEST(H264Packetiser, SequenceRepeatsZeroAfter65534) {
    seq_num = 65532;
    std::vector<uint16_t> seqs;
    for (int i = 0; i < 6; ++i) seqs.push_back(seqOf(sendUnit(unit(10, 0x41))[0]));
    EXPECT_EQ(seqs, (std::vector<uint16_t>{65533, 65534, 0, 0, 1, 2}));
}

TEST(H264Packetiser, TimeStampFollowsTheClockIn90kHz) {
    zeltest::SteppedClock stepped;
    sendUnit(unit(10, 0x41));
    const uint32_t t0 = tsOf(sendUnit(unit(10, 0x41)).at(0));
    EXPECT_EQ(tsOf(sendUnit(unit(10, 0x41)).at(0)), t0);  // same millisecond
    zelClockStep(40 * 1000);
    EXPECT_EQ(tsOf(sendUnit(unit(10, 0x41)).at(0)), t0 + 3600);
    zelClockStep(30 * 1000);
    EXPECT_EQ(tsOf(sendUnit(unit(3000, 0x41)).at(2)), t0 + 3600 + 2700);
    zelClockStep(1500 * 1000);  // a gap longer than a second
    EXPECT_EQ(tsOf(sendUnit(unit(10, 0x41)).at(0)), t0 + 3600 + 2700 + 135000);
}

// The sender thread, running for the rest of the binary, towards a port that is free for both UDP
// and TCP on loopback. The TCP socket is bound but listens only when a test wants a server.
class Sender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static zeltest::ScaledSettings settings(tk820Settings, 4);
        ASSERT_EQ(memp_init(), 0);
        for (int tries = 0; tries < 50 && udp < 0; ++tries) {
            tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t al = sizeof a;
            ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            getsockname(tcp, reinterpret_cast<sockaddr *>(&a), &al);
            const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                udp = u;
                port = ntohs(a.sin_port);
            } else {
                close(u);
                close(tcp);
            }
        }
        ASSERT_GE(udp, 0);
        const uint8_t lo[4] = {127, 0, 0, 1};
        memcpy(config.userServerIP, lo, 4);
        config.h264SendPort = port;
        setH264SendChannel(0);
        ASSERT_EQ(startH264SendThread(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&h264ThreadMsgBoxHandle) > 0; }));
    }

    // A record of the given units, each behind a start code unless its bytes say otherwise.
    static void post(const std::vector<Packet> &blocks, MsgBoxMsgType type = VENC_H264_STREAM) {
        MsgBoxMsgInfo msg{};
        msg.msg_type = type;
        for (const Packet &b : blocks) {
            const int t = b.size() < 1024 ? tk820::MEMP_1K : tk820::MEMP_1M;
            void *mem = nullptr;
            ASSERT_TRUE(zeltest::waitFor([&] { return (mem = memp_malloc(t)) != nullptr; }));
            memcpy(mem, b.data(), b.size());
            msg.VencBlk[msg.VencBlkNum++] = {static_cast<uint32_t>(b.size()), static_cast<uint32_t>(t), mem};
        }
        ASSERT_EQ(postMsgToH264SendThread(&msg), 0);
    }
    static Packet annexB(const Packet &u) {
        Packet b{0, 0, 0, 1};
        b.insert(b.end(), u.begin(), u.end());
        return b;
    }
    static bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    static Packet datagram() {
        Packet p(2000);
        if (!readable(udp, 20000)) return {};
        const ssize_t n = recv(udp, p.data(), p.size(), 0);
        p.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return p;
    }
    static Packet readExactly(int fd, size_t n) {
        Packet p(n);
        size_t got = 0;
        while (got < n && readable(fd, 20000)) {
            const ssize_t r = recv(fd, p.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        p.resize(got);
        return p;
    }
    static bool poolsBack() {
        return memp_getFreeNum(tk820::MEMP_1K) == freeAtStart(tk820::MEMP_1K) &&
               memp_getFreeNum(tk820::MEMP_1M) == freeAtStart(tk820::MEMP_1M);
    }
    static int freeAtStart(int type) {
        static const int k1 = memp_getFreeNum(tk820::MEMP_1K), m1 = memp_getFreeNum(tk820::MEMP_1M);
        return type == tk820::MEMP_1K ? k1 : m1;
    }

    static inline int udp = -1;
    static inline int tcp = -1;
    static inline uint16_t port = 0;
};

TEST_F(Sender, UdpRecordSkipsABadUnitAndFreesItsBlocks) {
    freeAtStart(tk820::MEMP_1K);
    const Packet small = unit(100, 0x67), large = unit(2000, 0x65);
    zeltest::CaptureStdout out;
    post({annexB(small), {0, 0, 1, 0x41, 5, 6}, annexB(large)});
    const Packet a = datagram(), b = datagram(), c = datagram();
    EXPECT_EQ(Packet(a.begin() + 12, a.end()), small);
    ASSERT_EQ(b.size(), 1413u);
    ASSERT_EQ(c.size(), 2000u - 1400 + 14);
    EXPECT_EQ(b[13], 0x85);
    EXPECT_EQ(c[1], 0x80 | 96);
    EXPECT_TRUE(zeltest::waitFor(poolsBack));
    EXPECT_NE(out.text().find("h264 nalu head error 0 0 1 65!!!"), std::string::npos);
    // A record of another type is not the sender's: it says so.
    MsgBoxMsgInfo other{};
    other.msg_type = VENC_MP4_STREAM;
    ASSERT_EQ(postMsgToH264SendThread(&other), 0);
    EXPECT_TRUE(zeltest::waitFor([&] { return out.text().find("h264SendThread msg error") != std::string::npos; }));
}

// Over TCP: packets dropped while there is no server, the connection tried again until one listens,
// the framing, and the switch that ends the connection and holds the thread until it is opened.
TEST_F(Sender, TcpConnectionFramingAndSwitch) {
    zeltest::CaptureStdout out;
    setH264SendChannel(1);
    post({annexB(unit(50, 0x41))});
    ASSERT_TRUE(zeltest::waitFor(
        [&] { return out.text().find("h264 TCP send failed, sockfdTcp < 0") != std::string::npos; }));
    EXPECT_TRUE(zeltest::waitFor(poolsBack));

    ASSERT_EQ(listen(tcp, 4), 0);
    ASSERT_TRUE(readable(tcp, 20000));  // the thread tries again and finds the server
    const int peer = accept(tcp, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(zeltest::waitFor([] { return sockfdTcp.load() > 0; }));
    const Packet u = unit(1500, 0x65);
    post({annexB(u)});
    const Packet h1 = readExactly(peer, 8);
    EXPECT_EQ(h1, (Packet{1, 2, 3, 4, 0x8D, 0x05, 0, 0}));  // 1413 + 8
    const Packet p1 = readExactly(peer, 1413);
    const Packet h2 = readExactly(peer, 8);
    EXPECT_EQ(h2, (Packet{1, 2, 3, 4, 100 + 14 + 8, 0, 0, 0}));
    const Packet p2 = readExactly(peer, 100 + 14);
    ASSERT_EQ(p2.size(), 114u);
    EXPECT_EQ(p1[13], 0x85);
    EXPECT_EQ(p2[13], 0x45);
    EXPECT_NE(out.text().find("h264 tcp connected"), std::string::npos);

    // Switched off: the camera ends the connection at once and does not come back while held.
    closeH264TcpConnect();
    uint8_t byte;
    ASSERT_TRUE(readable(peer, 20000));
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
    close(peer);
    ASSERT_TRUE(zeltest::waitFor([] { return sockfdTcp.load() == -1; }));
    EXPECT_FALSE(readable(tcp, 1500));
    openH264TcpConnect();
    ASSERT_TRUE(readable(tcp, 20000));
    const int again = accept(tcp, nullptr, nullptr);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(zeltest::waitFor([] { return sockfdTcp.load() > 0; }));

    // The server goes away: the camera notices and connects again; sending meanwhile kills nothing.
    close(again);
    post({annexB(unit(50, 0x41))});
    ASSERT_TRUE(readable(tcp, 20000));
    const int third = accept(tcp, nullptr, nullptr);
    EXPECT_GE(third, 0);
    EXPECT_NE(out.text().find("h264 tcp connect closed"), std::string::npos);
    close(third);
    setH264SendChannel(0);
}

TEST(H264Switches, FlagsThenEncoderChannels) {
    static std::vector<int> seen;
    config.H264streamControl = [](CONFIGURATION *c) { seen.push_back(c->h264out * 10 + c->h264Rgbout); };
    config.h264out = config.h264Rgbout = 0;
    startH264Stream();
    startH264RgbStream();
    stopH264Stream();
    stopH264RgbStream();
    EXPECT_EQ(seen, (std::vector<int>{10, 11, 1, 0}));
    config.H264streamControl = nullptr;
    EXPECT_EQ(postMsgToH264SendThread(nullptr), -1);
}

TEST(H264Nalu, FindsAnnexBUnits) {
    const uint8_t s[] = {9, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4};
    int type = 0, len = 0;
    EXPECT_EQ(Find264Nalu(s, sizeof s, &type, &len), 1);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(Find264Nalu(s + 8, sizeof s - 8, &type, &len), 0);
    EXPECT_EQ(type, 8);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(Find264Nalu(s + 13, sizeof s - 13, &type, &len), 0);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(Find264Nalu(s, 4, &type, &len), -1);
}

}  // namespace

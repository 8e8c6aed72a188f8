// Production server: command frames served to one client at a time, answers from the server thread
// and from the program's worker, the media server only in factory mode, the host's replies reaching
// the file push, keep-alive, busy ports and sends without a client.
#include "production/production_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <fstream>
#include <set>

#include "api_protocol/api_crc.h"
#include "production_fixture.h"

using namespace prodtest;

namespace {

// Names of this process's threads.
std::set<std::string> threadNames() {
    std::set<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(in, n);
        names.insert(n);
    }
    closedir(d);
    return names;
}

struct Answer {
    uint8_t cmd, deviceType, typeByte;
    std::string payload;
};

Answer readAnswer(int fd) {
    const Bytes f = readCommandFrame(fd);
    if (f.size() < 16) return {0, 0, 0, "(no answer)"};
    EXPECT_EQ(data_stream_crc16_calc(f.data(), 9), f[9] | f[10] << 8);
    uint32_t crc = 0;
    memcpy(&crc, &f[f.size() - 4], 4);
    EXPECT_EQ(data_stream_crc32_calc(f.data(), f.size() - 4), crc);
    return {f[6], f[5], f[4], std::string(f.begin() + 11, f.end() - 4)};
}

}  // namespace

TEST(ProductionServer, CommandsAreServedToOneClientAtATime) {
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        std::string out;
        {
            zeltest::CaptureStdout cap;
            ServerRun run(*prog, {.appType = 0});
            const int port = run.port();
            ASSERT_NE(port, 0);
            EXPECT_TRUE(zeltest::waitFor([] { return worker().started.load(); })) << "the program's worker runs";
            const int a = connectTo(port);
            ASSERT_GE(a, 0);
            // A frame in two segments is dispatched once, after the second read.
            const Bytes sn = commandFrame(0x01, {0xFF}, 0);
            sendAll(a, Bytes(sn.begin(), sn.begin() + 7));
            EXPECT_TRUE(zeltest::waitFor([&] { return cap.text().find("received length = 7") != std::string::npos; }));
            sendAll(a, Bytes(sn.begin() + 7, sn.end()));
            Answer r = readAnswer(a);
            EXPECT_EQ(r.cmd, 0x01);
            EXPECT_EQ(r.typeByte, 0x03);
            EXPECT_EQ(r.deviceType, prog->production->deviceType);
            EXPECT_EQ(r.payload, "SN123");

            // A second client waits in the backlog while the first is served.
            const int b = connectTo(port);
            ASSERT_GE(b, 0);
            sendAll(b, commandFrame(0x01, {0xFF}, 1));
            sendAll(a, commandFrame(0x60, {'w', 'k'}, 2));
            r = readAnswer(a);
            EXPECT_EQ(r.cmd, 0x60) << "answered by the worker thread";
            EXPECT_EQ(r.payload, "wk");
            EXPECT_TRUE(nothingToRead(b));
            close(a);
            r = readAnswer(b);
            EXPECT_EQ(r.cmd, 0x01) << "served once the first client has gone";
            EXPECT_EQ(r.payload, "SN123");
            close(b);
            EXPECT_TRUE(zeltest::waitFor([] { return commandClient() < 0; }));
            uint8_t frame[16] = {0xAA};
            EXPECT_EQ(sendToProductionClient(frame, sizeof frame), -1);
            out = cap.text();
        }
        EXPECT_EQ(pushtest::countOf(out, "productionTcpMain: client connect, client_sock = "), 2) << out;
        EXPECT_EQ(pushtest::countOf(out, "client lost "), 2) << out;
        EXPECT_NE(out.find("Production:TCP cmd data received length = 9"), std::string::npos);
    }
}

// Each connection starts with an empty reader and a fresh repeat rule: a client that left in the
// middle of a frame, after a header announcing 40 or 599 bytes, leaves nothing for the next client's
// first frame to complete, and a first frame that carries the last client's last seq is no repeat.
TEST(ProductionServer, ANewClientIsAnsweredAtOnceWhateverTheLastOneLeft) {
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        zeltest::CaptureStdout quiet;
        ServerRun run(*prog, {.appType = 0});
        const int port = run.port();
        ASSERT_NE(port, 0);
        uint8_t seq = 5;
        for (size_t announced : {40u, 599u}) {
            SCOPED_TRACE(announced);
            const int a = connectTo(port);
            ASSERT_GE(a, 0);
            sendAll(a, commandFrame(0x01, {0xFF}, seq));
            EXPECT_EQ(readAnswer(a).payload, "SN123");
            const Bytes longFrame =
                commandFrame(0x01, Bytes(announced - 15, 0x55), static_cast<uint8_t>(seq + 1));
            sendAll(a, Bytes(longFrame.begin(), longFrame.begin() + 11));
            close(a);
            const int b = connectTo(port);
            ASSERT_GE(b, 0);
            sendAll(b, commandFrame(0x01, {0xFF}, seq));
            EXPECT_EQ(readAnswer(b).payload, "SN123");
            close(b);
            seq = static_cast<uint8_t>(seq + 10);
        }
    }
}

// A client that vanishes while answers are being written costs an error return, never the process.
TEST(ProductionServer, DepartedClientIsAnErrorReturn) {
    zeltest::CaptureStdout quiet;
    ServerRun run(vex2207Settings, {.appType = 0});
    const int a = connectTo(run.port());
    ASSERT_GE(a, 0);
    ASSERT_TRUE(zeltest::waitFor([] { return commandClient() >= 0; }));
    linger hard{1, 0};
    setsockopt(a, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(a);  // reset, not a clean close
    std::vector<uint8_t> frame(300, 0xAA);
    int ret = 0;
    for (int i = 0; i < 50 && ret >= 0; ++i) ret = sendToProductionClient(frame.data(), 300);
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(zeltest::waitFor([] { return commandClient() < 0; }));
}

TEST(ProductionServer, SendsWithoutAClientFail) {
    zeltest::CaptureStdout quiet;
    ServerRun run(tk820Settings, {.appType = 1});
    run.port();
    uint8_t b[16] = {0xAA};
    EXPECT_EQ(sendToProductionClient(b, sizeof b), -1);
    EXPECT_EQ(sendProductMediaFile(b, sizeof b), -1);
}

// Only a factory application (appType not 0) opens the media port and runs the file push.
TEST(ProductionServer, MediaServerOnlyInFactoryMode) {
    for (uint32_t appType : {0u, 1u}) {
        SCOPED_TRACE(appType);
        zeltest::CaptureStdout quiet;
        const int reserved = freePort();
        ServerRun run(vex2207Settings, {.appType = appType, .mediaPort = reserved});
        run.port();
        if (appType == 0) {
            EXPECT_EQ(apiMediaServerPort(), 0);
            EXPECT_EQ(connectTo(reserved), -1) << "nothing listens on the media port";
            EXPECT_EQ(threadNames().count("apiMediaFileTra"), 0u);
            EXPECT_EQ(threadNames().count("ProductMediaCmd"), 0u);
        } else {
            EXPECT_EQ(run.mediaPort(), reserved);
            EXPECT_TRUE(zeltest::waitFor([] { return threadNames().count("apiMediaFileTra") == 1; }));
            EXPECT_EQ(threadNames().count("ProductMediaCmd"), 1u);
        }
        EXPECT_EQ(threadNames().count("productionTcpMa"), 1u);
    }
}

TEST(ProductionServer, ConnectionsKeepAliveAsTheProgramSays) {
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        zeltest::CaptureStdout quiet;
        ServerRun run(*prog);
        const int a = connectTo(run.port());
        const int m = connectTo(run.mediaPort());
        ASSERT_TRUE(zeltest::waitFor([] { return commandClient() >= 0 && mediaClient() >= 0; }));
        const std::pair<int, ZelKeepAlive> conns[] = {{commandClient(), prog->production->keepAlive},
                                                      {mediaClient(), prog->production->mediaKeepAlive}};
        for (const auto &[fd, k] : conns) {
            int on = 0, idle = 0, intvl = 0, cnt = 0;
            socklen_t len = sizeof(int);
            getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
            getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, &len);
            EXPECT_NE(on, 0);
            EXPECT_EQ(idle, k.idle);
            EXPECT_EQ(intvl, k.interval);
            EXPECT_EQ(cnt, k.count);
        }
        close(a);
        close(m);
    }
    EXPECT_EQ(tk820Settings.production->keepAlive.interval, 2);
    EXPECT_EQ(vex2207Settings.production->keepAlive.interval, 5);
}

// A busy port is tried again after the retry period until it is free.
TEST(ProductionServer, BusyPortIsRetried) {
    const int port = freePort();
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    std::string out;
    bool up = false;
    {
        zeltest::CaptureStdout cap;
        ServerRun run(tk820Settings, {.appType = 0, .productionPort = port});
        zeltest::waitFor([&] { return pushtest::countOf(cap.text(), "bind error") >= 2; });
        close(holder);
        up = zeltest::waitFor([&] { return productionServerPort() == port; });
        out = cap.text();
    }
    EXPECT_TRUE(up);
    EXPECT_GE(pushtest::countOf(out, "production server start..."), 3) << out;
    EXPECT_EQ(pushtest::countOf(out, "product port:" + std::to_string(port)), 1) << "the socket is made once";
}

// A port setting of 0 prints the port bound beside the setting; a set port prints only the setting.
TEST(ProductionServer, PortSettingZeroPrintsTheBoundPort) {
    const int port = freePort();
    std::string out;
    int production = 0, media = 0;
    {
        zeltest::CaptureStdout cap;
        ServerRun run(tk820Settings, {.appType = 1, .productionPort = 0, .mediaPort = port});
        EXPECT_TRUE(zeltest::waitFor([&] { return productionServerPort() != 0 && apiMediaServerPort() != 0; }));
        production = productionServerPort();
        media = apiMediaServerPort();
        zeltest::waitFor([&] { return cap.text().find("product port bound:") != std::string::npos; });
        out = cap.text();
    }
    EXPECT_EQ(media, port);
    EXPECT_EQ(pushtest::countOf(out, "product port:0\n"), 1) << out;
    EXPECT_EQ(pushtest::countOf(out, "product port bound:" + std::to_string(production) + "\n"), 1) << out;
    EXPECT_EQ(pushtest::countOf(out, "media port:" + std::to_string(port) + "\n"), 1) << out;
    EXPECT_EQ(pushtest::countOf(out, "media port bound:"), 0) << out;
}

// The host's replies on the media connection reach the file push, however TCP cuts them.
TEST(ProductionServer, MediaRepliesDriveTheFilePush) {
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        std::string out;
        {
            zeltest::CaptureStdout cap;
            ServerRun run(*prog);
            ASSERT_NE(productApiHandle, nullptr);
            const int m = connectTo(run.mediaPort());
            ASSERT_GE(m, 0);
            pushtest::TestFile file = pushtest::makeFile(307210, multispectralType, 3);
            ASSERT_EQ(postFileToApiMedia(productApiHandle->fileObj, const_cast<char *>("SN9"),
                                         const_cast<char *>("IMG_SET_001/a.tif"), file.block, 307210,
                                         multispectralType),
                      0);
            const Bytes zero = readBytes(m, 186);
            ASSERT_TRUE(pushtest::isFrameZero(zero));
            EXPECT_EQ(pushtest::le32(zero, 30), 3u);
            // Frame zero accepted and the first pull in one segment.
            sendAll(m, pushtest::concat(pushtest::reply(0x54), pushtest::pull(1)));
            Bytes f = readBytes(m, 10);
            while (f.size() == 10 && Bytes(zero.begin(), zero.begin() + 10) == f) {
                readBytes(m, 176);  // a copy of frame zero sent before the answer arrived
                f = readBytes(m, 10);
            }
            ASSERT_EQ(f.size(), 10u);
            EXPECT_EQ(pushtest::le32(f, 2), 1u);
            const Bytes d1 = readBytes(m, 307200);
            EXPECT_TRUE(std::equal(d1.begin(), d1.end(), file.bytes.begin()));
            // The next pull in two writes, however the reads then cut it.
            const Bytes p2 = pushtest::pull(2);
            sendAll(m, Bytes(p2.begin(), p2.begin() + 5));
            sendAll(m, Bytes(p2.begin() + 5, p2.end()));
            const Bytes f2 = readBytes(m, 20);
            ASSERT_EQ(f2.size(), 20u);
            EXPECT_EQ(pushtest::le32(f2, 2), 2u);
            EXPECT_TRUE(std::equal(f2.begin() + 10, f2.end(), file.bytes.begin() + 307200));
            sendAll(m, pushtest::concat(Bytes{0x00, 0x11}, pushtest::reply(0x52)));
            EXPECT_TRUE(zeltest::waitFor([&] { return cap.text().find("image transmit done") != std::string::npos; }));
            close(m);
            EXPECT_TRUE(zeltest::waitFor([] { return mediaClient() < 0; }));
            out = cap.text();
        }
        EXPECT_EQ(pushtest::countOf(out, "@@@[API Media]: parseApiFileRecv error, recv_len: 2"), 1) << out;
        EXPECT_NE(out.find("api media client connect, client_media_sock = "), std::string::npos);
    }
}

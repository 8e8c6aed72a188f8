// Live H.264 stream: the sender thread with its RTP packetiser and the two transports, the TCP
// connection thread that keeps the connection to the user server, and the stream switches.
#include "VencH264/h264_send.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Database/config.h"
#include "ExtInterlPort/api_port.h"
#include "Hisilicon/qz_venc.h"
#include "logger/logger.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"

// A value of 1 sends over TCP; any other value sends over UDP. It is read once per record in
// sendRecord.
std::atomic<uint8_t> h264SendChannel{0};
// Nonzero keeps the connection thread from connecting and makes it drop a fresh connection. It is
// changed under waitLock so waitChanged's waiters see every change.
std::atomic<uint8_t> h264SendWait{0};
// -1 when no connection is up. The connection thread sets it under sendLock, and closeTcp resets
// it.
std::atomic<int> sockfdTcp{-1};
int sockfdUdp = -1;
// Filled once when the sender thread starts, so later port or address changes do not reach UDP
// packets.
sockaddr_in serveraddr;
// RTP timestamp in 90 kHz ticks, advanced once per unit by advanceTimeStamp.
uint32_t ts_current = 0;
uint64_t tv = 0;
uint64_t tv_pre = 0;
uint16_t seq_num = 0;
threadMsgBoxHandleInfo h264ThreadMsgBoxHandle;

namespace {

constexpr int kRtpHeader = 12;
constexpr int kFuA = 28;
// Pause after each unit of a record.
constexpr uint32_t kUnitPauseUs = 10 * 1000;
constexpr uint64_t kReconnectMs = 1000;
constexpr uint64_t kReadWaitMs = 2000;

std::array<uint8_t, SENDBUFFER> SENDBUFFER_;  // the one packet buffer, cleared before every packet
// Held by h264SendTcp for a whole packet and by the connection thread to close the socket.
std::mutex sendLock;
// h264SendWait's changes wake the idle connection thread.
std::mutex waitLock;
std::condition_variable waitChanged;
std::atomic<bool> started{false};

void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes at once so stream messages appear in order with other output.
void print(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// Stores the switch, then hands the whole configuration to the stream-control hook when one is
// set.
void streamSwitch(uint8_t &flag, uint8_t value) {
    cfgSet(flag, value);
    if (config.H264streamControl != nullptr) config.H264streamControl(&config);
}

// The RTP header into the cleared buffer; the wire sequence number is taken modulo 65535 after the
// increment (see seq_num).
void rtpHeader(uint8_t *b, bool marker) {
    // RTP version 2 with no padding, extension or CSRC.
    b[0] = 0x80;
    b[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | H264_RTP_PAYLOAD_TYPE);
    const uint16_t seq = static_cast<uint16_t>(++seq_num % 65535);
    b[2] = static_cast<uint8_t>(seq >> 8);
    b[3] = static_cast<uint8_t>(seq);
    // Timestamp, then SSRC, each big-endian.
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(ts_current >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(H264_RTP_SSRC >> (24 - 8 * i));
}

void advanceTimeStamp() {
    tv = zelWallUs() / 1000;
    // Signed, so that a wall clock set back gives a step back rather than a huge jump; the first unit
    // after start-up (tv_pre 0) moves it by an arbitrary amount, as on the board.
    const int64_t d = static_cast<int64_t>(tv - tv_pre);
    tv_pre = tv;
    // Milliseconds become 90 kHz ticks; for example, 33 ms adds 2970. Every fragment of a unit
    // shares this one value.
    ts_current += static_cast<uint32_t>(static_cast<uint64_t>(90000 * d / 1000));
}

void waitUntilSendAllowed() {
    std::unique_lock<std::mutex> l(waitLock);
    // The predicate is checked under waitLock, so a notify from openH264TcpConnect between the
    // check and the wait is not lost.
    waitChanged.wait(l, [] { return h264SendWait.load() == 0; });
}

void closeTcp(int fd) {
    // Taking sendLock means an h264SendTcp already sending a packet finishes before the descriptor
    // is closed.
    std::lock_guard<std::mutex> g(sendLock);
    close(fd);
    sockfdTcp = -1;
}

void configureTcp(int fd) {
    // A send to a stalled peer blocks at most 33 ms. Keep-alive starts after 10 s idle, probes
    // every 2 s and gives up after 3 probes.
    timeval sendWait{0, 33 * 1000};
    timeval recvWait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &recvWait, sizeof recvWait);
    int on = 1, idle = 10, interval = 2, probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Serves one connection until the peer closes it or closeH264TcpConnect shuts it down.
void serveConnection(int fd) {
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        const uint64_t us = zelRealUs(kReadWaitMs * 1000);
        // Rebuilt every round, since select may change the timeval.
        timeval wait{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        const int ready = select(fd + 1, &rd, nullptr, nullptr, &wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            kx_printf(KX_LOG_WARNIG, "api h264 tcp select error\n");
            closeTcp(fd);
            return;
        }
        // A timeout just waits again; the loop ends only on an error or end of connection.
        if (ready == 0) continue;
        uint8_t discard[128];
        const ssize_t n = read(fd, discard, sizeof discard);
        // Incoming bytes are discarded. A read of 0, which also follows closeH264TcpConnect's
        // shutdown, ends the connection.
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
        print("h264 tcp connect closed\n");
        closeTcp(fd);
        // Pause before the connection thread tries again.
        zelSleepMs(kReconnectMs);
        return;
    }
}

void sendRecord(MsgBoxMsgInfo &msg, uint32_t bit) {
    const h264SendFunc send = h264SendChannel.load() == 1 ? h264SendTcp : h264SendUdp;
    for (uint32_t i = 0; i < vencRecordBlocks(msg); ++i) {
        uint32_t len = 0;
        uint8_t *unit = vencRecordUnit(msg, i, "h264", &len);
        if (unit == nullptr) continue;
        // Units go out one by one; the record is released with its dispatch bit even when sends
        // fail.
        h264nal2rtp_send(25, unit, static_cast<int>(len), send);
        // On the programs' clock, as the encoders' frames are: a pause in real time on a faster clock
        // lets the encoder outrun the sender, and a full box then holds up every encoder channel.
        zelSleepUs(kUnitPauseUs);
    }
    releaseVencRecord(msg, bit);
}

}  // namespace

int startH264SendThread() {
    // The exchange lets only one caller start the thread; it is reset when creation fails so a
    // later call can retry.
    if (started.exchange(true)) return -1;
    pthread_t tid;
    if (pthread_create(&tid, nullptr, h264SendThread, nullptr) != 0) {
        started = false;
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

void *h264SendThread(void *) {
    prctl(PR_SET_NAME, "h264SendThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "h264SendThread", static_cast<int>(gettid()));
    pthread_t tid;
    // A connection thread that cannot be created is not reported; TCP sends then keep failing on
    // sockfdTcp.
    if (pthread_create(&tid, nullptr, h264TcpThread, nullptr) == 0) pthread_detach(tid);
    // A failed socket is only logged; UDP sends on -1 then fail.
    sockfdUdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sockfdUdp < 0) kx_printf(KX_LOG_ERROR, "h264SendThread: socket: %s\n", strerror(errno));
    serveraddr = {};
    serveraddr.sin_family = AF_INET;
    serveraddr.sin_port = htons(static_cast<uint16_t>(cfgGet(config.h264SendPort)));
    uint8_t ip[4];
    for (int i = 0; i < 4; ++i) ip[i] = cfgGet(config.userServerIP[i]);
    memcpy(&serveraddr.sin_addr, ip, 4);
    if (createMsgBox(&h264ThreadMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "h264SendThread: createMsgBox error\n");
        return nullptr;
    }
    for (;;) {
        MsgBoxMsgInfo msg;
        // Waits without a time limit; a message of any other size is skipped.
        const int ret = fetchMsgByWait(&h264ThreadMsgBoxHandle, &msg, sizeof msg, -1);
        if (ret < 0) {
            kx_printf(KX_LOG_ERROR, "h264SendThread: fetchMsgByWait error %d\n", ret);
            return nullptr;
        }
        if (ret != static_cast<int>(sizeof msg)) continue;
        if (msg.msg_type == VENC_H264_STREAM)
            sendRecord(msg, DISPATCH_STREAM_VENC_NDVI_TO_H264);
        else if (msg.msg_type == VENC_H264_RGB_STREAM)
            sendRecord(msg, DISPATCH_STREAM_VENC_RGB_TO_H264);
        else
            print("h264SendThread msg error\n");
    }
}

void *h264TcpThread(void *) {
    prctl(PR_SET_NAME, "h264TcpThread");
    for (;;) {
        waitUntilSendAllowed();
        // Each round waits until sending is allowed, then connects to the configured port.
        const int fd = connectTcpServer(cfgGet(config.h264SendPort));
        if (fd < 0) {
            zelSleepMs(kReconnectMs);
            continue;
        }
        configureTcp(fd);
        {
            // Checked under the lock closeH264TcpConnect takes after setting the flag: a switch-off
            // while connecting either is seen here or finds the socket to shut down.
            std::lock_guard<std::mutex> g(sendLock);
            if (h264SendWait.load() != 0) {
                close(fd);
                continue;
            }
            sockfdTcp = fd;
        }
        print("h264 tcp connected\n");
        serveConnection(fd);
    }
}

int postMsgToH264SendThread(MsgBoxMsgInfo *msg) {
    if (msg == nullptr) return -1;
    // 0 only when the whole message was posted.
    return postMsgByWait(&h264ThreadMsgBoxHandle, msg, sizeof *msg) == static_cast<int>(sizeof *msg) ? 0 : -1;
}

void startH264Stream() {
    streamSwitch(config.h264out, 1);
}
void stopH264Stream() {
    streamSwitch(config.h264out, 0);
}
void startH264RgbStream() {
    streamSwitch(config.h264Rgbout, 1);
}
void stopH264RgbStream() {
    streamSwitch(config.h264Rgbout, 0);
}

void setH264SendChannel(uint8_t channel) {
    h264SendChannel = channel;
}
uint8_t getH264SendChannel() {
    return h264SendChannel.load();
}

void openH264TcpConnect() {
    {
        std::lock_guard<std::mutex> l(waitLock);
        h264SendWait = 0;
    }
    // Notified after the lock is released; the flag was already changed under it.
    waitChanged.notify_all();
}

void closeH264TcpConnect() {
    {
        std::lock_guard<std::mutex> l(waitLock);
        h264SendWait = 1;
    }
    std::lock_guard<std::mutex> g(sendLock);
    const int fd = sockfdTcp.load();
    // A shutdown rather than a close, so serveConnection's read returns and the connection thread
    // closes the descriptor itself through closeTcp.
    if (fd > 0) shutdown(fd, SHUT_RDWR);
}

int h264nal2rtp_send(int, uint8_t *pstStream, int nalu_len, h264SendFunc send) {
    // pstStream[0] is read as the NAL header, so the unit comes without its start code. The first
    // argument is not used.
    if (pstStream == nullptr || nalu_len < 1 || send == nullptr) return -1;
    advanceTimeStamp();
    uint8_t *b = SENDBUFFER_.data();
    const uint8_t h = pstStream[0];
    // Small enough for a single-unit packet: header plus unit.
    if (nalu_len <= H264_RTP_MAX_SINGLE) {
        SENDBUFFER_.fill(0);
        rtpHeader(b, false);
        memcpy(b + kRtpHeader, pstStream, static_cast<size_t>(nalu_len));
        return send(b, static_cast<uint16_t>(kRtpHeader + nalu_len));
    }
    // Fragments are FU-A. With M = H264_RTP_MAX_SINGLE and a length of 2M+5: count 3, lastLen 5,
    // copying bytes 1 to M-1, then M to 2M-1, then 2M to 2M+4.
    const int count = (nalu_len + H264_RTP_MAX_SINGLE - 1) / H264_RTP_MAX_SINGLE;
    const int lastLen = nalu_len % H264_RTP_MAX_SINGLE == 0 ? H264_RTP_MAX_SINGLE : nalu_len % H264_RTP_MAX_SINGLE;
    int rc = -1;
    for (int i = 0; i < count; ++i) {
        const bool first = i == 0;
        const bool last = i == count - 1;
        // The first fragment leaves out the header byte, which the FU bytes carry instead.
        const int from = first ? 1 : H264_RTP_MAX_SINGLE * i;
        const int len = first ? H264_RTP_MAX_SINGLE - 1 : last ? lastLen : H264_RTP_MAX_SINGLE;
        SENDBUFFER_.fill(0);
        // Only the last fragment carries the marker bit.
        rtpHeader(b, last);
        // The FU indicator keeps the header's F and NRI bits with type 28. The FU header carries
        // the start and end flags and the original type.
        b[kRtpHeader] = static_cast<uint8_t>((h & 0xE0) | kFuA);
        b[kRtpHeader + 1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (h & 0x1F));
        memcpy(b + kRtpHeader + 2, pstStream + from, static_cast<size_t>(len));
        rc = send(b, static_cast<uint16_t>(kRtpHeader + 2 + len));
    }
    // Only the last fragment's send result is returned.
    return rc;
}

int h264SendUdp(uint8_t *packet, uint16_t len) {
    return static_cast<int>(sendto(sockfdUdp, packet, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&serveraddr),
                                   sizeof serveraddr));
}

// The whole framed packet is sent under sendLock, so closeTcp cannot close the socket midway.
int h264SendTcp(uint8_t *packet, uint16_t len) {
    std::lock_guard<std::mutex> g(sendLock);
    const int fd = sockfdTcp.load();
    if (fd <= 0) {
        print("h264 TCP send failed, sockfdTcp < 0\n");
        return -1;
    }
    // The frame is 01 02 03 04, then the length including these 8 bytes, little-endian. For
    // example, 1000 bytes become F0 03 00 00.
    const uint32_t framed = len + 8u;
    const uint8_t head[8] = {1,
                             2,
                             3,
                             4,
                             static_cast<uint8_t>(framed),
                             static_cast<uint8_t>(framed >> 8),
                             static_cast<uint8_t>(framed >> 16),
                             static_cast<uint8_t>(framed >> 24)};
    const int a = static_cast<int>(send(fd, head, sizeof head, MSG_NOSIGNAL));
    const int b = static_cast<int>(send(fd, packet, len, MSG_NOSIGNAL));
    // The result is negative when either send returned -1, otherwise positive.
    return a | b;
}

// Returns the offset of the first start code and gives the type (low 5 bits of the header byte).
// len runs from the start code to the next start code or the end. For example, 00 00 00 01 67 … 00
// 00 01 returns 0 and type 7.
int Find264Nalu(const uint8_t *data, int size, int *type, int *len) {
    if (data == nullptr || size < 4) return -1;
    auto startAt = [&](int i) {
        if (i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
        if (i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return 4;
        return 0;
    };
    for (int i = 0; i < size; ++i) {
        const int sc = startAt(i);
        if (sc == 0) continue;
        const int body = i + sc;
        // A start code with no header byte after it counts as no unit.
        if (body >= size) return -1;
        int end = body;
        while (end < size && startAt(end) == 0) ++end;
        if (type != nullptr) *type = data[body] & 0x1F;
        if (len != nullptr) *len = end - i;
        return i;
    }
    return -1;
}

int connectH264TcpServer(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        print("TCP create socket error!\n");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    uint8_t ip[4];
    for (int i = 0; i < 4; ++i) ip[i] = cfgGet(config.userServerIP[i]);
    memcpy(&addr.sin_addr, ip, 4);
    // A non-blocking connect: EINPROGRESS is accepted, so the returned socket may still be
    // connecting.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

int getNaluFromStream(VENC_PACK_S *pack, uint8_t *buffer) {
    constexpr uint32_t kBufferLen = 1500000;
    if (pack == nullptr || buffer == nullptr || pack->pu8Addr == nullptr) return -1;
    // Copies from the offset to the end of the pack, at most 1,500,000 bytes. The copy must begin
    // with a 4-byte start code, and the length returned includes it.
    const uint32_t len = pack->u32Len - pack->u32Offset;
    if (pack->u32Offset > pack->u32Len || len > kBufferLen) {
        print("error: memory not enough!,u32Len = %d \n", static_cast<int>(pack->u32Len));
        return -1;
    }
    memcpy(buffer, pack->pu8Addr + pack->u32Offset, len);
    if (len < 4 || buffer[0] != 0 || buffer[1] != 0 || buffer[2] != 0 || buffer[3] != 1) {
        print("nalu head error!!!\n");
        return -1;
    }
    return static_cast<int>(len);
}

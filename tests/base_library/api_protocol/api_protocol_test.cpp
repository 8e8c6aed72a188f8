/*
 * Exercises the framed-protocol reader, dispatcher, writer and channel setup through the Link
 * fixture. It covers table-driven reader cases fed chunk by chunk for both programs, the receive
 * buffer's overflow rules, and the return codes of dispatchProtocolPacket and
 * processProtocolKernelPkt. It also covers frame building with its shared sequence counter and
 * pool blocks, and openApiChannel with the file-push hooks. Each Link clears the global wire
 * record, so wire().sent and wire().calls hold only that Link's traffic. Log lines are captured
 * from stdout and counted by their fixed prefixes.
 */
#include "api_protocol/api_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "api_link_fixture.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_file_push.h"

using namespace apitest;
using zeltest::CaptureStdout;

namespace {

// The 16-byte frame the writer builds for command 1, payload byte 01, device type 8 and sequence
// 0, as WriterBuildsTheExampleFrame checks. Bytes 9 and 10 are its received CRC16 and the last
// four its received CRC32, each low byte first.
const Bytes kExample = {0xAA, 0x10, 0x00, 0x00, 0x03, 0x08, 0x01, 0x00,
                        0x00, 0xFF, 0x97, 0x01, 0x45, 0x6F, 0x39, 0x78};

// Bytes [from, to) of b, with to clamped to the size, so the default takes the rest.
Bytes slice(const Bytes &b, size_t from, size_t to = SIZE_MAX) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

// A header that passes its CRC16 but declares a frame of 12 bytes, shorter than header and CRC32.
Bytes shortLenHeader() {
    // len 12 is written low byte first at bytes 1 and 2. The CRC16 covers these nine bytes, so it
    // passes and only the length check can reject the header.
    Bytes h = {0xAA, 0x0C, 0x00, 0x00, 0x03, 0x08, 0x01, 0x00, 0x00};
    const uint16_t c = data_stream_crc16_calc(h.data(), 9);
    h.push_back(static_cast<uint8_t>(c));
    h.push_back(static_cast<uint8_t>(c >> 8));
    return h;
}

// One reader scenario: chunks are fed in order to a fresh Link opened with openFlag, and every
// column is checked after the last chunk. The three line counts are stdout lines for CRC16, CRC32
// and length errors.
struct ReaderCase {
    const char *name;
    uint8_t openFlag;
    std::vector<Bytes> chunks;
    std::vector<int> found;     // result of each call
    std::vector<uint8_t> cmds;  // commands dispatched, in order
    int crc16Lines;
    int crc32Lines;
    int lenLines;
    uint16_t held;  // bytes kept for the next call
};

// Cases are built per program because the limit cases depend on payloadMax. Frame a is 16 bytes
// (11 of header, one payload byte, four of CRC32) and b is 17.
std::vector<ReaderCase> readerCases(const ZelProgramSettings &s) {
    const Bytes a = makeFrame(1, {0x01}, 0);
    const Bytes b = makeFrame(2, {0x02, 0x03}, 1);
    Bytes corrupted = a;
    // Byte 11 is a's only payload byte, so its header still passes and only the CRC32 fails.
    corrupted[11] ^= 0x40;
    // A head byte whose following bytes fail the CRC16, giving one crc16 line; the reader moves
    // past it and still finds a.
    const Bytes falseHead = {0x00, 0xAA, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    const Bytes atLimit = makeFrame(4, Bytes(s.apiProtocol->payloadMax, 0x5A), 3);
    const Bytes overLimit = makeFrame(5, Bytes(s.apiProtocol->payloadMax + 1u, 0x5A), 4);
    const Bytes seq255 = makeFrame(6, {0x06}, 255);
    // found counts every frame read whole, including repeats dropped under API_OPEN_DROP_REPEAT
    // and over-limit payloads that are not dispatched. It does not count the frame whose len is
    // below 15. A new channel's client sequence is 255, so a first frame with seq 255 counts as a
    // repeat when repeats are dropped. In the held case, a followed by 12 bytes of b leaves those
    // 12 in the buffer.
    return {
        {"two frames in one chunk", 0, {concat({a, b})}, {2}, {1, 2}, 0, 0, 0, 0},
        {"one frame over three chunks",
         0,
         {slice(a, 0, 4), slice(a, 4, 12), slice(a, 12)},
         {0, 0, 1},
         {1},
         0,
         0,
         0,
         0},
        {"noise before a frame", 0, {concat({{0x00, 0x11, 0x55, 0xFF}, a})}, {1}, {1}, 0, 0, 0, 0},
        {"false head in the noise", 0, {concat({falseHead, a})}, {1}, {1}, 1, 0, 0, 0},
        {"corrupted payload, then the next frame", 0, {concat({corrupted, b})}, {1}, {2}, 0, 1, 0, 0},
        {"repeat dropped with bit 2", API_OPEN_DROP_REPEAT, {a, a, b}, {1, 1, 1}, {1, 2}, 0, 0, 0, 0},
        {"repeat dispatched without bit 2", 0, {a, a}, {1, 1}, {1, 1}, 0, 0, 0, 0},
        {"first frame with seq 255 dropped with bit 2",
         API_OPEN_DROP_REPEAT,
         {seq255, a},
         {1, 1},
         {1},
         0,
         0,
         0,
         0},
        {"first frame with seq 255 dispatched without bit 2", 0, {seq255}, {1}, {6}, 0, 0, 0, 0},
        {"payload over the limit counted, not dispatched",
         0,
         {concat({overLimit, atLimit})},
         {2},
         {4},
         0,
         0,
         0,
         0},
        {"len below 15 refused, then the next frame",
         0,
         {concat({shortLenHeader(), Bytes(4), a})},
         {1},
         {1},
         0,
         0,
         1,
         0},
        {"incomplete frame held", 0, {concat({a, slice(b, 0, 12)})}, {1}, {1}, 0, 0, 0, 12},
        {"frame completed by the next chunk",
         0,
         {concat({a, slice(b, 0, 12)}), slice(b, 12)},
         {1, 1},
         {1, 2},
         0,
         0,
         0,
         0},
        {"empty chunk", 0, {{}}, {0}, {}, 0, 0, 0, 0},
    };
}

}  // namespace

// Each case gets its own Link, so the wire record, sequence state and receive buffer all start
// empty.
TEST(ApiProtocol, ReaderCases) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        for (const ReaderCase &c : readerCases(*s)) {
            SCOPED_TRACE(std::string(s->programName) + ": " + c.name);
            Link link(*s, {.openFlag = c.openFlag});
            std::vector<int> found;
            std::string out;
            {
                CaptureStdout cap;
                // stdout is captured across all chunks, so the log lines of the whole case are
                // counted together.
                for (const Bytes &chunk : c.chunks) found.push_back(link.feed(chunk));
                out = cap.text();
            }
            EXPECT_EQ(found, c.found);
            std::vector<uint8_t> cmds;
            for (const Dispatched &d : wire().calls) cmds.push_back(d.cmd);
            EXPECT_EQ(cmds, c.cmds);
            EXPECT_EQ(countOf(out, "@@@[API]: check crc16 error: "), c.crc16Lines) << out;
            EXPECT_EQ(countOf(out, "@@@[API]: check crc32 error: "), c.crc32Lines) << out;
            EXPECT_EQ(countOf(out, "@@@[API]: check frame len error: 12"), c.lenLines) << out;
            // cmdRxBufOffset is the number of bytes held for the next call.
            EXPECT_EQ(link.ch->cmdRxBufOffset, c.held);
        }
    }
}

TEST(ApiProtocol, DispatchedCallCarriesTheFramesFields) {
    Link link(vex2207Settings);
    // The frame has seq 17, device type 12 and type byte 0x02. The callback sees the header's
    // device type and command and exactly the payload, and the channel records 17 as the last
    // client sequence.
    EXPECT_EQ(link.feed(makeFrame(0x21, {9, 8, 7}, 17, 12, 0x02)), 1);
    ASSERT_EQ(wire().calls.size(), 1u);
    EXPECT_EQ(wire().calls[0].deviceType, 12);
    EXPECT_EQ(wire().calls[0].cmd, 0x21);
    EXPECT_EQ(wire().calls[0].payload, (Bytes{9, 8, 7}));
    EXPECT_EQ(link.ch->cmdClientSeq, 17);
}

TEST(ApiProtocol, CrcErrorLinesNameComputedAndReceivedValues) {
    Link link(tk820Settings);
    Bytes corrupted = kExample;
    // Byte 11 is the payload byte, so the CRC32 over the first 12 bytes no longer matches the
    // received 0x78396f45, read low byte first from bytes 12 to 15.
    corrupted[11] = 0x02;
    Bytes badHeader = kExample;
    // Zeroing byte 9 turns the received CRC16 from 0x97ff into 0x9700 (bytes 9 and 10, low byte
    // first). The value computed over the unchanged first nine bytes stays 0x97ff.
    badHeader[9] = 0x00;
    std::string out;
    {
        CaptureStdout cap;
        link.feed(corrupted);
        link.feed(badHeader);
        out = cap.text();
    }
    const uint32_t computed = data_stream_crc32_calc(corrupted.data(), 12);
    char want32[80], want16[80];
    // Each error line gives the computed value first and the received one second.
    snprintf(want32, sizeof want32, "@@@[API]: check crc32 error: %x 78396f45\n", computed);
    snprintf(want16, sizeof want16, "@@@[API]: check crc16 error: 97ff 9700\n");
    EXPECT_NE(out.find(want32), std::string::npos) << out;
    EXPECT_NE(out.find(want16), std::string::npos) << out;
}

TEST(ApiProtocol, ShortHeadAtTheEndWarnsOnlyInVex2207) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        Link link(*s);
        std::string out;
        {
            CaptureStdout cap;
            // A whole frame, then its first 10 bytes, one short of the 11-byte header: the frame
            // is counted and the 10 bytes are held.
            EXPECT_EQ(link.feed(concat({kExample, slice(kExample, 0, 10)})), 1);
            out = cap.text();
        }
        EXPECT_EQ(link.ch->cmdRxBufOffset, 10);
        const bool vex = std::string(s->programName) == "VEX2207";
        // Only the VEX2207 settings print the short-head line.
        EXPECT_EQ(countOf(out, "cmd data lenght < protocol head lenght"), vex ? 1 : 0) << out;
        // The remaining six bytes complete the held frame, leaving nothing held.
        EXPECT_EQ(link.feed(slice(kExample, 10)), 1);
        EXPECT_EQ(link.ch->cmdRxBufOffset, 0);
    }
}

TEST(ApiProtocol, ChunkThatDoesNotFitDiscardsTheHeldBytes) {
    // cmdProtocolMax 300: a receive buffer of 600 bytes.
    Link link(tk820Settings, {.cmdProtocolMax = 300});
    const Bytes a = makeFrame(1, {0x01}, 0);
    // Eight bytes are not yet a full header, so they are kept.
    EXPECT_EQ(link.feed(slice(a, 0, 8)), 0);
    EXPECT_EQ(link.ch->cmdRxBufOffset, 8);
    EXPECT_EQ(link.feed(Bytes(593, 0x00)), 0);  // 8 + 593 > 600: the head of a is gone
    // The buffer is emptied, not partly kept, so the next chunk, a's tail, has no head and yields
    // nothing.
    EXPECT_EQ(link.ch->cmdRxBufOffset, 0);
    EXPECT_EQ(link.feed(slice(a, 8)), 0);
    EXPECT_TRUE(wire().calls.empty());

    // Exactly full is not over: the held head and the rest of the frame meet.
    EXPECT_EQ(link.feed(slice(a, 0, 8)), 0);
    // 8 held plus 8 + 584 = 600, exactly the buffer: a completes and the trailing zeros are
    // dropped, leaving nothing held.
    EXPECT_EQ(link.feed(concat({slice(a, 8), Bytes(584, 0x00)})), 1);
    EXPECT_EQ(wire().calls.size(), 1u);
    EXPECT_EQ(link.ch->cmdRxBufOffset, 0);
}

TEST(ApiProtocol, FrameLongerThanTheBufferIsDroppedByOverflowOnly) {
    Link link(tk820Settings, {.cmdProtocolMax = 300});
    // A good header declaring 1000 bytes: the reader waits for it until the buffer overflows.
    Bytes big = makeFrame(1, Bytes(985, 0x11), 0);
    // big is 15 + 985 = 1000 bytes, longer than the 600-byte buffer, so its bytes pile up: 400,
    // then 600, and it can never complete.
    EXPECT_EQ(link.feed(slice(big, 0, 400)), 0);
    EXPECT_EQ(link.ch->cmdRxBufOffset, 400);
    EXPECT_EQ(link.feed(slice(big, 400, 600)), 0);
    EXPECT_EQ(link.ch->cmdRxBufOffset, 600);
    EXPECT_EQ(link.feed(makeFrame(2, {0x02}, 1)), 1);  // overflow: the held bytes go, the new frame is read
    ASSERT_EQ(wire().calls.size(), 1u);
    // Only the second frame is dispatched; none of big's bytes survive the overflow.
    EXPECT_EQ(wire().calls[0].cmd, 2);
}

TEST(ApiProtocol, ChunkLargerThanTheBufferIsReadInSlices) {
    Link link(tk820Settings, {.cmdProtocolMax = 300});
    Bytes stream;
    for (uint8_t i = 0; i < 60; ++i) stream = concat({stream, makeFrame(i, {i}, i)});  // 960 bytes
    // Though the chunk is larger than the 600-byte buffer, one call still finds all 60 frames.
    EXPECT_EQ(link.feed(stream), 60);
    EXPECT_EQ(wire().calls.size(), 60u);
}

TEST(ApiProtocol, DispatchRulesReturnCodes) {
    Link link(vex2207Settings, {.openFlag = API_OPEN_DROP_REPEAT});
    Bytes a = makeFrame(1, {1}, 5);
    auto *hdr = reinterpret_cast<apiProtocolMsgHeader *>(a.data());
    // The header is read in place from the vector. With repeats dropped, the first seq 5 is
    // dispatched (0) and the same seq again returns API_PKT_REPEATED.
    EXPECT_EQ(dispatchProtocolPacket(link.ch, hdr), 0);
    EXPECT_EQ(dispatchProtocolPacket(link.ch, hdr), API_PKT_REPEATED);
    // A 601-byte payload is over the payload limit, and the refusal leaves cmdClientSeq at 5.
    Bytes over = makeFrame(1, Bytes(601), 6);
    EXPECT_EQ(dispatchProtocolPacket(link.ch, reinterpret_cast<apiProtocolMsgHeader *>(over.data())),
              API_PKT_TOO_LONG);
    EXPECT_EQ(link.ch->cmdClientSeq, 5);

    Bytes b = makeFrame(2, {2}, 7);
    auto *bh = reinterpret_cast<apiProtocolMsgHeader *>(b.data());
    // The third argument is the number of bytes available. One short of the frame, or only 10
    // (less than the 11-byte header), gives API_PKT_INCOMPLETE; the whole frame returns its
    // length, 16.
    EXPECT_EQ(processProtocolKernelPkt(link.ch, bh, static_cast<uint16_t>(b.size() - 1)), API_PKT_INCOMPLETE);
    EXPECT_EQ(processProtocolKernelPkt(link.ch, bh, 10), API_PKT_INCOMPLETE);
    EXPECT_EQ(processProtocolKernelPkt(link.ch, bh, static_cast<uint16_t>(b.size())), 16);
    {
        CaptureStdout quiet;
        // Byte 12 is the first CRC32 byte, so only the CRC32 check fails.
        b[12] ^= 1;
        EXPECT_EQ(processProtocolKernelPkt(link.ch, bh, 16), API_PKT_CRC32_ERR);
        // Byte 3 is the sequence, inside the nine bytes the CRC16 covers, so the header check now
        // fails and API_PKT_CRC16_ERR is returned.
        b[3] ^= 1;
        EXPECT_EQ(processProtocolKernelPkt(link.ch, bh, 16), API_PKT_CRC16_ERR);
    }
    // Only the two good frames reached the recorder: a with seq 5 and b.
    EXPECT_EQ(wire().calls.size(), 2u);
}

TEST(ApiProtocol, WriterBuildsTheExampleFrame) {
    Link link(vex2207Settings, {.deviceType = 8});
    uint8_t one = 0x01;
    link.ch->sendApiProtocolCameraFrame(link.ch, 1, &one, 1);
    ASSERT_EQ(wire().sent.size(), 1u);
    // The answer frame uses type byte 0x03 and sequence 0.
    EXPECT_EQ(wire().sent[0], kExample);
    link.ch->sendMcuProtocolCameraFrame(link.ch, 1, &one, 1);
    ASSERT_EQ(wire().sent.size(), 2u);
    // The MCU frame uses type byte 0x02 and takes the next sequence, 1: both senders share one
    // counter.
    EXPECT_EQ(wire().sent[1], makeFrame(1, {1}, 1, 8, 0x02));
    EXPECT_EQ(memp_getFreeNum(vex2207Settings.apiProtocol->framePool), 4) << "every block back in its pool";
}

TEST(ApiProtocol, SequenceWrapsFrom255To0) {
    Link link(tk820Settings, {.deviceType = 4});
    uint8_t v = 0;
    for (int i = 0; i < 258; ++i) sendApiProtocolCameraFrame(link.ch, 0x10, &v, 1);
    ASSERT_EQ(wire().sent.size(), 258u);
    // Byte 3 is the sequence: frames 256 and 257 carry 0 and 1.
    for (int i = 0; i < 258; ++i) ASSERT_EQ(wire().sent[i][3], i % 256) << i;
    // cmdMasterSeq is the next sequence to hand out: 258 mod 256 = 2.
    EXPECT_EQ(link.ch->cmdMasterSeq.load(), 2);
}

TEST(ApiProtocol, ConcurrentSendersNeverShareASequenceNumber) {
    // Four threads send 64 frames each, 256 in all.
    Link link(vex2207Settings, {.poolBlocks = 8});
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&link, t] {
            uint8_t v = static_cast<uint8_t>(t);
            for (int i = 0; i < 64; ++i) sendApiProtocolCameraFrame(link.ch, 0x20, &v, 1);
        });
    for (std::thread &t : senders) t.join();
    ASSERT_EQ(wire().sent.size(), 256u);
    std::set<uint8_t> seqs;
    for (const Bytes &f : wire().sent) seqs.insert(f[3]);
    // 256 frames and 256 possible byte values: a set of size 256 means each sequence was handed
    // out exactly once.
    EXPECT_EQ(seqs.size(), 256u);
}

TEST(ApiProtocol, WriterRefusals) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        const std::string allocLine = s->apiProtocol->writerAllocError;
        const uint32_t block = s->apiProtocol->frameBlockSize;
        struct Case {
            const char *name;
            uint32_t cmdProtocolMax;
            uint32_t poolBlocks;
            uint16_t payload;
            bool built;
            bool allocLine;
            bool sent;  // by sendApiProtocolCameraFrame, which builds frames of up to 64 bytes on the stack
        };
        // A frame is 15 + payload bytes, and cmdTxBufMax is cmdProtocolMax, so 285 makes a
        // 300-byte frame that fits and 286 one byte over. When generateApiTransmitPacket gets no
        // block, sendApiProtocolCameraFrame still sends frames of up to 64 bytes (payload 49). A
        // 65-byte frame (payload 50), or one over cmdTxBufMax, is not sent at all.
        const Case cases[] = {
            {"frame exactly cmdTxBufMax", 300, 2, 285, true, false, true},
            {"frame one byte over cmdTxBufMax", 300, 2, 286, false, false, false},
            {"cmdTxBufMax equal to the block", block, 2, 1, true, false, true},
            {"cmdTxBufMax over the block", block + 1, 2, 1, false, true, true},
            {"cmdTxBufMax over the block, 65 bytes", block + 1, 2, 50, false, true, false},
            {"no block free", 300, 0, 1, false, true, true},
            {"no block free, 64 bytes", 300, 0, 49, false, true, true},
            {"no block free, 65 bytes", 300, 0, 50, false, true, false},
            {"64 bytes over cmdTxBufMax", 63, 2, 49, false, false, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Link link(*s, {.cmdProtocolMax = c.cmdProtocolMax, .poolBlocks = c.poolBlocks});
            Bytes payload(c.payload, 0x33);
            uint8_t *frame = nullptr;
            uint16_t n;
            std::string out;
            {
                CaptureStdout cap;
                // Builds into a pool block; on refusal it returns 0 and leaves frame null.
                n = generateApiTransmitPacket(link.ch, &frame, 1, 0x22, payload.data(), c.payload);
                out = cap.text();
            }
            EXPECT_EQ(n, c.built ? 15 + c.payload : 0);
            EXPECT_EQ(frame != nullptr, c.built);
            // The allocation error text is matched without its last character.
            EXPECT_EQ(out.find(allocLine.substr(0, allocLine.size() - 1)) != std::string::npos, c.allocLine)
                << out;
            // Only a built frame consumes a sequence number.
            EXPECT_EQ(link.ch->cmdMasterSeq.load(), c.built ? 1 : 0);
            if (frame != nullptr) {
                EXPECT_EQ(Bytes(frame, frame + n), makeFrame(0x22, payload, 0, 8));
                // A built block belongs to the caller, who must return it to the frame pool.
                memp_free(s->apiProtocol->framePool, frame);
            }
            // After every step the pool holds all its blocks again, so no path keeps a block.
            EXPECT_EQ(memp_getFreeNum(s->apiProtocol->framePool), static_cast<int>(c.poolBlocks));
            {
                CaptureStdout quiet;
                sendApiProtocolCameraFrame(link.ch, 0x22, payload.data(), c.payload);
            }
            ASSERT_EQ(wire().sent.size(), c.sent ? 1u : 0u);
            if (c.sent) {
                // The sent frame takes sequence 1 when the earlier build used 0.
                EXPECT_EQ(wire().sent[0], makeFrame(0x22, payload, c.built ? 1 : 0, 8));
            }
            EXPECT_EQ(memp_getFreeNum(s->apiProtocol->framePool), static_cast<int>(c.poolBlocks));
        }
    }
}

TEST(ApiProtocol, EmptyPayloadIsNeverSent) {
    Link link(tk820Settings);
    // A null, zero-length payload sends nothing through either sender and consumes no sequence.
    sendApiProtocolCameraFrame(link.ch, 1, nullptr, 0);
    sendMcuProtocolCameraFrame(link.ch, 1, nullptr, 0);
    EXPECT_TRUE(wire().sent.empty());
    EXPECT_EQ(link.ch->cmdMasterSeq.load(), 0);
}

TEST(ApiProtocol, OpenFrameIsSealedByFill) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        Link link(*s, {.deviceType = 4});
        uint8_t *frame = nullptr;
        // With no payload the frame is left open: an 11-byte header with len 11 and no CRC32.
        // Passing 0 as the third argument gives type byte 0x02, as the expected frame shows.
        ASSERT_EQ(generateApiTransmitPacket(link.ch, &frame, 0, 0x41, nullptr, 0), 11);
        auto *hdr = reinterpret_cast<apiProtocolMsgHeader *>(frame);
        EXPECT_EQ(+hdr->len, 11);  // a packed field: compared by value, never bound by reference
        uint8_t part1[] = {1, 2}, part2[] = {3};
        // With the last argument 0, the data is appended and len grows to 13, but the call returns
        // 0 because the frame is still open.
        EXPECT_EQ(fillQportPacketDataField(hdr, part1, 2, 0), 0);
        EXPECT_EQ(+hdr->len, 13);
        // With the last argument 1, the final byte is appended and the CRC32 sealed: 11 + 3 + 4 =
        // 18 bytes returned.
        EXPECT_EQ(fillQportPacketDataField(hdr, part2, 1, 1), 18);
        EXPECT_EQ(Bytes(frame, frame + 18), makeFrame(0x41, {1, 2, 3}, 0, 4, 0x02));

        // An open frame cannot grow past its block.
        uint8_t *open = nullptr;
        ASSERT_EQ(generateApiTransmitPacket(link.ch, &open, 1, 0x42, nullptr, 0), 11);
        auto *oh = reinterpret_cast<apiProtocolMsgHeader *>(open);
        // One byte more than fits, since header 11 plus payload plus CRC32 4 must not exceed
        // frameBlockSize.
        Bytes big(s->apiProtocol->frameBlockSize - 11 - 4 + 1, 0x77);
        // The overlong fill is refused with 0 and len is unchanged, so the frame can still be
        // filled.
        EXPECT_EQ(fillQportPacketDataField(oh, big.data(), static_cast<uint16_t>(big.size()), 1), 0);
        EXPECT_EQ(+oh->len, 11);
        // One byte less fills the block exactly, and the sealed size equals frameBlockSize.
        EXPECT_EQ(fillQportPacketDataField(oh, big.data(), static_cast<uint16_t>(big.size() - 1), 1),
                  s->apiProtocol->frameBlockSize);
        // Both blocks belong to the caller and go back to the frame pool.
        memp_free(s->apiProtocol->framePool, frame);
        memp_free(s->apiProtocol->framePool, open);
    }
}

TEST(ApiProtocol, OpenSetsUpTheChannel) {
    // recordDispatch false keeps the library's own dispatcher, so apiCmdParseCallBack can be
    // checked.
    Link link(
        tk820Settings,
        {.openFlag = API_OPEN_DROP_REPEAT, .cmdProtocolMax = 300, .deviceType = 4, .recordDispatch = false});
    ApiProtocolHandleinfo *ch = link.ch;
    EXPECT_EQ(ch->cmdTxBufMax, 300u);
    // The receive buffer is twice the send limit: 2 × 300.
    EXPECT_EQ(ch->cmdRxBufMax, 600u);
    EXPECT_NE(ch->cmdRxBuf, nullptr);
    EXPECT_EQ(ch->cmdRxBufOffset, 0);
    // The client sequence starts at 255, which is why a first frame with seq 255 counts as a
    // repeat under API_OPEN_DROP_REPEAT.
    EXPECT_EQ(ch->cmdClientSeq, 255);
    EXPECT_EQ(ch->cmdMasterSeq.load(), 0);
    EXPECT_EQ(ch->ApiFrameParse, &processProtocolStream);
    EXPECT_EQ(ch->apiCmdParseCallBack, &apiCmdMsgHandle);
    EXPECT_EQ(ch->ApiProtocolSendPort, &recordingSendPort);
    EXPECT_EQ(ch->sendApiProtocolCameraFrame, &sendApiProtocolCameraFrame);
    EXPECT_EQ(ch->sendMcuProtocolCameraFrame, &sendMcuProtocolCameraFrame);
    EXPECT_EQ(ch->deviceType, 4);
    EXPECT_EQ(ch->openFlag, API_OPEN_DROP_REPEAT);
    // Without API_OPEN_FILE_PUSH none of the stream or file fields are set.
    EXPECT_EQ(ch->streamRecv, nullptr);
    EXPECT_EQ(ch->ApiStreamSendPort, nullptr);
    EXPECT_EQ(ch->fileObj, nullptr);
    EXPECT_EQ(ch->apisPort, nullptr);
    EXPECT_EQ(ch->cmdPayloadMax, 200);
}

TEST(ApiProtocol, OpenRefusesUnusableRegistrations) {
    // The temporary root is set up here as Link would do, since no Link is made.
    zeltest::ScopedRoot root;
    EXPECT_EQ(openApiChannel(nullptr), nullptr);
    // Both a zero cmdProtocolMax and one above API_PROTOCOL_MAX_FRAME are refused.
    for (uint32_t max : {0u, API_PROTOCOL_MAX_FRAME + 1}) {
        ApiProtocolRegistHandleinfo reg{};
        reg.cmdProtocolMax = max;
        EXPECT_EQ(openApiChannel(&reg), nullptr) << max;
    }
}

namespace {

// A stand-in of the file-push module: records what it was handed.
struct FakeFilePush {
    // attach's return value: 0 lets the channel open, -1 makes openApiChannel fail.
    static inline int attachResult = 0;
    static inline int attached = 0;
    static inline int detached = 0;
    static inline const ApiProtocolRegistHandleinfo *lastReg = nullptr;
    // A fixed pointer value that attach stores in fileObj and detach checks for; it is only
    // compared.
    static inline ApiFileTransferControlInfo *const kState =
        reinterpret_cast<ApiFileTransferControlInfo *>(0x1000);

    // attach runs once the stream receive buffer exists and streamMasterSeq is 1. It sets fileObj
    // only when it succeeds, so a failed open leaves nothing for detach.
    static int attach(ApiProtocolHandleinfo *ch, const ApiProtocolRegistHandleinfo *reg) {
        ++attached;
        lastReg = reg;
        EXPECT_NE(ch->streamRecv, nullptr);
        EXPECT_EQ(ch->streamMasterSeq, 1);
        if (attachResult == 0) ch->fileObj = kState;
        return attachResult;
    }
    static void detach(ApiProtocolHandleinfo *ch) {
        EXPECT_EQ(ch->fileObj, kState);
        ++detached;
    }
    static uint16_t parse(ApiProtocolHandleinfo *, uint8_t *, uint16_t, uint32_t *, uint32_t *) { return 0; }
    static uint32_t zero(ApiProtocolHandleinfo *, uint8_t *, uint32_t, uint32_t, uint32_t, char *, char *) {
        return 186;
    }
    static uint32_t data(ApiProtocolHandleinfo *, uint8_t *, uint32_t, uint8_t *, uint32_t n) {
        return 10 + n;
    }
    static int stream(uint8_t *, uint32_t) { return 0; }
};

// Attach, detach and the three frame loaders, matched to ApiFilePushHooks' members in declaration
// order.
const ApiFilePushHooks kFakeHooks = {FakeFilePush::attach, FakeFilePush::detach, FakeFilePush::parse,
                                     FakeFilePush::zero, FakeFilePush::data};

// The library's own file push comes back when the test ends, however it ends.
struct LibraryHooksAfter {
    // Runs even when an ASSERT ends the test early, so later tests get apiFilePushHooks back.
    ~LibraryHooksAfter() { setApiFilePushHooks(&apiFilePushHooks); }
};

}  // namespace

TEST(ApiProtocol, FilePushIsHandedToItsModule) {
    zeltest::ScopedRoot root;
    ApiProtocolRegistHandleinfo reg{};
    reg.ApiProtocolSendPort = recordingSendPort;
    reg.ApiStreamSendPort = FakeFilePush::stream;
    reg.cmdProtocolMax = 300;
    reg.streamRecvMax = 1024;
    reg.deviceType = 8;
    reg.timeOutTick = 10000;
    reg.fileBlockTick = 500;
    reg.fileTransferFlag = 1;
    reg.fileTransferBlock = 307200;
    reg.openFlag = API_OPEN_FILE_PUSH | API_OPEN_DROP_REPEAT;

    LibraryHooksAfter restore;
    // With file push requested and no hooks installed, open fails.
    setApiFilePushHooks(nullptr);
    EXPECT_EQ(openApiChannel(&reg), nullptr) << "file push asked for, but no module to run it";

    setApiFilePushHooks(&kFakeHooks);
    // A failing attach makes open fail without calling detach.
    FakeFilePush::attachResult = -1;
    EXPECT_EQ(openApiChannel(&reg), nullptr);
    EXPECT_EQ(FakeFilePush::attached, 1);
    EXPECT_EQ(FakeFilePush::detached, 0);

    FakeFilePush::attachResult = 0;
    ApiProtocolHandleinfo *ch = openApiChannel(&reg);
    ASSERT_NE(ch, nullptr);
    // attach is handed the caller's own registration.
    EXPECT_EQ(FakeFilePush::lastReg, &reg);
    EXPECT_EQ(ch->fileObj, FakeFilePush::kState);
    EXPECT_EQ(ch->streamRecvMax, 1024u);
    EXPECT_EQ(ch->streamClientSeq, 255);
    EXPECT_EQ(ch->streamMasterSeq, 1);
    EXPECT_EQ(ch->ApiStreamSendPort, &FakeFilePush::stream);
    EXPECT_EQ(ch->parseApiFileRecv, &FakeFilePush::parse);
    EXPECT_EQ(ch->LoadApiFileFrameZero, &FakeFilePush::zero);
    EXPECT_EQ(ch->LoadApiFileFrame, &FakeFilePush::data);
    // Closing the channel calls detach with the fileObj that attach stored.
    closeApiChannel(ch);
    EXPECT_EQ(FakeFilePush::detached, 1);

    // Without file push the module is not asked, but its frame loaders are still installed.
    reg.openFlag = API_OPEN_DROP_REPEAT;
    ch = openApiChannel(&reg);
    ASSERT_NE(ch, nullptr);
    // attached stays at 2 because attach is not called without the flag, yet the frame loaders
    // still come from the hooks.
    EXPECT_EQ(FakeFilePush::attached, 2);
    EXPECT_EQ(ch->ApiStreamSendPort, nullptr);
    EXPECT_EQ(ch->LoadApiFileFrame, &FakeFilePush::data);
    closeApiChannel(ch);
}

TEST(ApiProtocol, FrameBlockIsThePoolsBlock) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        ASSERT_LT(s->apiProtocol->framePool, s->memp->poolCount);
        // The settings' frameBlockSize must equal the block size of the pool named by framePool.
        EXPECT_EQ(s->apiProtocol->frameBlockSize, s->memp->pools[s->apiProtocol->framePool].size);
        EXPECT_LE(API_PROTOCOL_FRAME_OVERHEAD + s->apiProtocol->payloadMax, 2 * 1024) << "a largest frame fits a receive buffer";
    }
}

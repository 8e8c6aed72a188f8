// Our frames read by the host-side codec (tools/protocol/apiframe.py, written independently of this
// code), and the codec's frames read by our reader.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "api_link_fixture.h"
#include "test_support.h"
#include "api_protocol/api_types.h"

using namespace apitest;

namespace {

// Runs the codec with the arguments (hex and numbers only) and returns its standard output; its exit
// status must be status.
std::string codec(const std::string &args, int status = 0) {
    // The codec is run by the system python3 from the source tree.
    std::vector<std::string> argv{"/usr/bin/python3", zeltest::sourceDir() + "/tools/protocol/apiframe.py"};
    std::istringstream words(args);
    // Arguments are split on whitespace, so each one must be a single word.
    for (std::string w; words >> w;) argv.push_back(w);
    zeltest::ToolResult r = zeltest::runTool(argv, true);
    // A wrong exit status is reported together with the arguments that caused it; the output is
    // returned either way.
    EXPECT_EQ(r.status, status) << args;
    return r.out;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The exact line the codec prints for one parsed frame: keys in this order, frame_ver fixed at 1,
// rev at 0 and the payload as lowercase hex.
std::string frameJson(uint8_t cmd, uint8_t device, uint8_t type, const Bytes &payload, uint8_t seq) {
    return "{\"cmd\": " + std::to_string(cmd) + ", \"device_type\": " + std::to_string(device) +
           ", \"frame_type\": " + std::to_string(type) + ", \"frame_ver\": 1, \"payload\": \"" +
           hex(payload) + "\", \"rev\": 0, \"seq\": " + std::to_string(seq) + "}";
}

}  // namespace

TEST(ApiProtocolCodec, KnownAnswersAgree) {
    // Both CRC functions must agree with the codec on one fixed input before any frame is
    // compared.
    EXPECT_EQ(codec("crc16 616263"), "0x15da\n");
    EXPECT_EQ(codec("crc32 616263"), "0x34f2a590\n");
    Link link(vex2207Settings, {.deviceType = 8});
    uint8_t one = 1;
    sendApiProtocolCameraFrame(link.ch, 1, &one, 1);
    ASSERT_EQ(wire().sent.size(), 1u);
    // The codec's frame for the same fields, printed as hex plus a newline, matches ours byte for
    // byte.
    EXPECT_EQ(codec("build --cmd 1 --seq 0 --type 1 --device 8 --payload 01"), hex(wire().sent[0]) + "\n");
    EXPECT_EQ(hex(wire().sent[0]), "aa1000000308010000ff9701456f3978");
}

TEST(ApiProtocolCodec, CodecReadsOurFrames) {
    Link link(vex2207Settings, {.deviceType = vex2207::API_HSI});
    struct Sent {
        bool answer;
        uint8_t cmd;
        Bytes payload;
    };
    // The 600-byte payload is all 0xAA, so head bytes inside a payload must not restart a frame.
    // The 1009-byte payload gives a 1024-byte frame, exactly the default cmdProtocolMax.
    const std::vector<Sent> sends = {
        {true, 0x00, {0x01}},
        {false, 0xD0, {0x10, 0x20, 0xAA}},
        {true, 0x96, Bytes(600, 0xAA)},  // payload of head bytes
        {false, 0xFE, Bytes(1009, 0x3C)},
    };
    Bytes stream = {0x00, 0xAA, 0x55};  // noise, with a false head
    for (const Sent &s : sends) {
        Bytes p = s.payload;
        (s.answer ? sendApiProtocolCameraFrame : sendMcuProtocolCameraFrame)(link.ch, s.cmd, p.data(),
                                                                             static_cast<uint16_t>(p.size()));
    }
    ASSERT_EQ(wire().sent.size(), sends.size());
    // Every frame follows the three noise bytes, in the order sent.
    for (const Bytes &f : wire().sent) stream = concat({stream, f});

    // The false head in the noise is a bad candidate, which the codec reports with exit status 1.
    const std::vector<std::string> got = lines(codec("parse --stats " + hex(stream), 1));
    // One line per frame, then a last stats line.
    ASSERT_EQ(got.size(), sends.size() + 1);
    for (size_t i = 0; i < sends.size(); ++i)
        EXPECT_EQ(got[i], frameJson(sends[i].cmd, 14, sends[i].answer ? 1 : 0, sends[i].payload,
                                    static_cast<uint8_t>(i)));
    // The stats count the one CRC16 failure and four frames, with nothing left pending.
    EXPECT_EQ(got.back(),
              "{\"stats\": {\"crc16\": 1, \"crc32\": 0, \"frames\": 4, \"len\": 0, \"pending\": 0}}");
}

TEST(ApiProtocolCodec, OurReaderReadsCodecFrames) {
    struct Built {
        uint8_t cmd, seq, type, device;
        Bytes payload;
    };
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        // Payloads of exactly payloadMax and one byte over; the codec builds both.
        const std::vector<Built> built = {
            {0x01, 0, 1, 0, {0x01}},
            {0xE0, 255, 0, 12, {0xAA, 0xAA}},
            {0x20, 7, 1, 4, Bytes(s->apiProtocol->payloadMax, 0x42)},
            {0x21, 8, 1, 4, Bytes(s->apiProtocol->payloadMax + 1u, 0x43)},  // over the limit: read, not dispatched
        };
        Bytes stream;
        for (const Built &b : built) {
            char args[2400];
            snprintf(args, sizeof args, "build --cmd %d --seq %d --type %d --device %d --payload %s", b.cmd,
                     b.seq, b.type, b.device, hex(b.payload).c_str());
            std::string out = codec(args);
            ASSERT_FALSE(out.empty());
            // The codec prints hex with a trailing newline, which is removed before decoding.
            stream = concat({stream, unhex(out.substr(0, out.size() - 1))});
        }
        Link link(*s);
        // Fed the way a reader thread receives it: in pieces of at most cmdProtocolMax bytes.
        int found = 0;
        for (size_t at = 0; at < stream.size(); at += 700)
            found += link.feed(Bytes(stream.begin() + static_cast<long>(at),
                                     stream.begin() + static_cast<long>(std::min(stream.size(), at + 700))));
        // All four frames are read, but only three reach the recorder: the over-limit one is
        // counted and not dispatched.
        EXPECT_EQ(found, 4);
        ASSERT_EQ(wire().calls.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(wire().calls[i].cmd, built[i].cmd);
            EXPECT_EQ(wire().calls[i].deviceType, built[i].device);
            EXPECT_EQ(wire().calls[i].payload, built[i].payload);
        }
    }
}

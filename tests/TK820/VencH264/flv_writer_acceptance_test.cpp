// The FLV writer's files read by ffprobe: codec, the size from the stream's parameter sets, one packet
// per picture with its time and key flag from the first picture to the last, whatever the encoder
// puts around its pictures and however the caller hands the units in; and the callback form handing
// out the same bytes.
#include "VencH264/flv_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "h264_stream.h"
#include "test_support.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The stream cut into access units: after a slice, a unit that is no slice, or a picture's first
// slice (first_mb_in_slice 0, the bit string "1"), starts the next one.
std::vector<std::vector<zeltest::NalUnit>> accessUnits(const std::vector<zeltest::NalUnit> &units) {
    std::vector<std::vector<zeltest::NalUnit>> out;
    bool slice = false;
    for (const zeltest::NalUnit &u : units) {
        const int t = zeltest::nalType(u);
        const bool isSlice = t == 1 || t == 5;
        if (out.empty() || (slice && (!isSlice || (u[5] & 0x80) != 0))) {
            out.emplace_back();
            slice = false;
        }
        out.back().push_back(u);
        slice = slice || isSlice;
    }
    return out;
}

Bytes joined(const std::vector<zeltest::NalUnit> &units) {
    Bytes out;
    for (const zeltest::NalUnit &u : units) out.insert(out.end(), u.begin(), u.end());
    return out;
}

// What ffprobe reads: status, standard error, the stream line and one "pts,K" or "pts," line per packet.
struct Probe {
    int status = -1;
    std::string errors, stream;
    std::vector<std::string> packets;
};

Probe probe(const std::string &path) {
    Probe p;
    const zeltest::ToolResult s = zeltest::runTool({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                                    "stream=codec_name,width,height,nb_read_frames", "-of",
                                                    "csv=p=0", path},
                                                   true);
    const zeltest::ToolResult e = zeltest::runTool({"ffprobe", "-v", "error", "-count_frames", "-i", path});
    const zeltest::ToolResult k = zeltest::runTool(
        {"ffprobe", "-v", "error", "-show_entries", "packet=pts,flags", "-of", "csv=p=0", path}, true);
    p.status = s.status | e.status | k.status;
    p.errors = e.out;
    p.stream = s.out;
    std::istringstream in(k.out);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == '_') line.pop_back();
        p.packets.push_back(line);
    }
    return p;
}

// One packet per picture, 33 ms apart, the IDR pictures key frames.
std::vector<std::string> expectedPackets(int frames, int gop) {
    std::vector<std::string> out;
    for (int i = 0; i < frames; ++i) out.push_back(std::to_string(33 * i) + (i % gop == 0 ? ",K" : ","));
    return out;
}

std::vector<uint8_t> received;
int collect(const uint8_t *p, uint32_t n, void *) {
    received.insert(received.end(), p, p + n);
    return 0;
}

TEST(FlvWriter, FileReadByFfprobeAndTheSameBytesThroughTheCallback) {
    zeltest::ScopedRoot root;
    root.makeDirs("/opt/zel/app");
    {
        zeltest::SteppedClock stepped;
        const auto units = zeltest::encodeH264({.width = 320, .height = 240, .frames = 30, .gop = 10});
        // A picture before any parameter set has nothing to be decoded with.
        EXPECT_EQ(sendFlvHeader(collect, nullptr, {1, 0, 1920, 1080, 30, 0, 0}), 0);
        EXPECT_EQ(sendFlvData(collect, nullptr, units[3].data(), static_cast<int>(units[3].size()), 0), -1);
        received.clear();

        ASSERT_EQ(initFlvFile(), 0);
        EXPECT_EQ(sendFlvHeader(collect, nullptr, {1, 0, 1920, 1080, 30, 0, 0}), 0);
        // Each picture with the units before it, 33 ms apart; the first call carries SPS, PPS and SEI too.
        uint32_t ms = 0;
        for (const auto &au : accessUnits(units)) {
            const Bytes data = joined(au);
            ASSERT_EQ(writeH264ToFlvFile(data.data(), static_cast<int>(data.size())), 0);
            ASSERT_EQ(sendFlvData(collect, nullptr, data.data(), static_cast<int>(data.size()), ms), 0);
            zelClockStep(33000);
            ms += 33;
        }
        closeFlvFile();
    }
    const std::string path = zelPath("/opt/zel/app/1.flv");
    const Probe p = probe(path);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.stream, "h264,320,240,30\n");
    EXPECT_EQ(p.packets, expectedPackets(30, 10));
    const std::string file = zeltest::readFile(path);
    EXPECT_EQ(std::string(received.begin(), received.end()), file);
    EXPECT_EQ(file.substr(0, 3), "FLV");
}

// Delimiters before the parameter sets, units handed in one at a time, pictures in two slices, and a
// stream of one picture: each picture is one packet, from the first to the last, and ffprobe reports
// nothing.
TEST(FlvWriter, OnePacketPerPicture) {
    struct Case {
        const char *what;
        zeltest::H264Options stream;
        bool unitByUnit;
    };
    const Case cases[] = {
        {"delimiters", {.frames = 12, .gop = 5, .aud = true}, false},
        {"one unit a call", {.frames = 12, .gop = 5}, true},
        {"two slices a picture", {.frames = 12, .gop = 5, .slices = 2}, false},
        {"a single picture", {.frames = 1, .gop = 5}, false},
    };
    zeltest::ScopedRoot root;
    root.makeDirs("/opt/zel/app");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FLV_Writer *w = FLV_CreateFile("/opt/zel/app/case.flv", {1, 0, 160, 120, 30, 0, 0});
        ASSERT_NE(w, nullptr);
        uint32_t ms = 0;
        int refused = 0;
        for (const auto &au : accessUnits(zeltest::encodeH264(c.stream))) {
            std::vector<Bytes> calls;
            if (c.unitByUnit)
                calls.assign(au.begin(), au.end());
            else
                calls.push_back(joined(au));
            for (const Bytes &call : calls)
                refused += FLV_Write264(w, call.data(), static_cast<int>(call.size()), ms) != 0;
            ms += 33;
        }
        FLV_CloseFile(w);
        EXPECT_EQ(refused, 0);
        const Probe p = probe(zelPath("/opt/zel/app/case.flv"));
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.stream, "h264,160,120," + std::to_string(c.stream.frames) + "\n");
        EXPECT_EQ(p.packets, expectedPackets(c.stream.frames, c.stream.gop));
    }
}

}  // namespace

// The FLV writer's file read by ffprobe: codec, the size from the stream's parameter sets, every
// picture; and the callback form handing out the same bytes.
#include "VencH264/flv_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "h264_stream.h"
#include "test_support.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

namespace {

std::vector<uint8_t> joined(const std::vector<zeltest::NalUnit> &units) {
    std::vector<uint8_t> out;
    for (const zeltest::NalUnit &u : units) out.insert(out.end(), u.begin(), u.end());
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
    zelClockSetStepped(true);
    const auto units = zeltest::encodeH264({.width = 320, .height = 240, .frames = 30, .gop = 10});
    // A picture before any parameter set has nothing to be decoded with.
    EXPECT_EQ(sendFlvHeader(collect, nullptr, {1, 0, 1920, 1080, 30, 0, 0}), 0);
    EXPECT_EQ(sendFlvData(collect, nullptr, units[3].data(), static_cast<int>(units[3].size()), 0), -1);
    received.clear();

    ASSERT_EQ(initFlvFile(), 0);
    EXPECT_EQ(sendFlvHeader(collect, nullptr, {1, 0, 1920, 1080, 30, 0, 0}), 0);
    // Each picture with the units before it, 33 ms apart; the first call carries SPS, PPS and SEI too.
    std::vector<zeltest::NalUnit> pending;
    uint32_t ms = 0;
    for (const zeltest::NalUnit &u : units) {
        pending.push_back(u);
        const int t = zeltest::nalType(u);
        if (t != 1 && t != 5) continue;
        const std::vector<uint8_t> data = joined(pending);
        pending.clear();
        ASSERT_EQ(writeH264ToFlvFile(data.data(), static_cast<int>(data.size())), 0);
        ASSERT_EQ(sendFlvData(collect, nullptr, data.data(), static_cast<int>(data.size()), ms), 0);
        zelClockStep(33000);
        ms += 33;
    }
    closeFlvFile();
    zelClockSetStepped(false);
    const std::string path = zelPath("/opt/zel/app/1.flv");
    const zeltest::ToolResult r = zeltest::runTool(
        {"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
         "-of", "csv=p=0", path},
        true);  // x264's SEI is a tag of its own, which ffprobe reports as an access unit without a picture
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "h264,320,240,30\n");
    const std::string file = zeltest::readFile(path);
    EXPECT_EQ(std::string(received.begin(), received.end()), file);
    EXPECT_EQ(file.substr(0, 3), "FLV");
}

}  // namespace

#include "api_protocol/api_crc.h"

#include <gtest/gtest.h>

#include <string_view>

#include "api_link_fixture.h"

using apitest::Bytes;

namespace {

struct CrcCase {
    std::string_view in;
    uint16_t crc16;
    uint32_t crc32;
};
constexpr CrcCase kCases[] = {
    {"", 0x3AA3, 0x00003AA3},  // nothing hashed: the seed comes back
    {"abc", 0x15DA, 0x34F2A590},
};

const Bytes kExample = {0xAA, 0x10, 0x00, 0x00, 0x03, 0x08, 0x01, 0x00,
                        0x00, 0xFF, 0x97, 0x01, 0x45, 0x6F, 0x39, 0x78};

}  // namespace

TEST(ApiCrc, KnownVectors) {
    for (const CrcCase &c : kCases) {
        SCOPED_TRACE(c.in);
        const auto *p = reinterpret_cast<const uint8_t *>(c.in.data());
        EXPECT_EQ(data_stream_crc16_calc(p, c.in.size()), c.crc16);
        EXPECT_EQ(data_stream_crc32_calc(p, c.in.size()), c.crc32);
    }
    EXPECT_EQ(data_stream_crc16_calc(nullptr, 0), 0x3AA3);
}

TEST(ApiCrc, UpdateContinuesARunningChecksum) {
    uint16_t c16 = API_CRC16_SEED;
    uint32_t c32 = API_CRC32_SEED;
    for (char ch : std::string_view("abc")) {
        c16 = crc16_update(c16, static_cast<uint8_t>(ch));
        c32 = crc32_update(c32, static_cast<uint8_t>(ch));
    }
    EXPECT_EQ(c16, 0x15DA);
    EXPECT_EQ(c32, 0x34F2A590u);
}

// The CRC32 of a run goes through zlib's folding, which takes runs by the word and by larger blocks:
// it must match the byte-at-a-time register for every length around those steps and every alignment,
// on bytes where each position matters.
TEST(ApiCrc, Crc32OfLongRunsMatchesTheByteRegister) {
    Bytes data(4096 + 16);
    uint32_t x = 0x12345678;
    for (uint8_t &b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    auto bytewise = [](const uint8_t *p, size_t n) {
        uint32_t c = API_CRC32_SEED;
        for (size_t i = 0; i < n; ++i) c = crc32_update(c, p[i]);
        return c;
    };
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17}, size_t{63}, size_t{4096}}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", " << n << " bytes");
            EXPECT_EQ(data_stream_crc32_calc(data.data() + offset, n), bytewise(data.data() + offset, n));
        }
}

TEST(ApiCrc, ExampleFrameChecksums) {
    EXPECT_EQ(data_stream_crc16_calc(kExample.data(), 9), 0x97FF);
    EXPECT_EQ(data_stream_crc32_calc(kExample.data(), 12), 0x78396F45u);
}

TEST(ApiCrc, CalculateCrcSealsTheLastFourBytes) {
    Bytes frame = kExample;
    std::fill(frame.end() - 4, frame.end(), 0);
    calculateCRC(frame.data(), static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(frame, kExample);

    Bytes tiny = {1, 2, 3};
    calculateCRC(tiny.data(), 3);  // too short to hold a CRC32: untouched
    EXPECT_EQ(tiny, (Bytes{1, 2, 3}));
    Bytes four(4, 0xEE);
    calculateCRC(four.data(), 4);  // the CRC32 of nothing is the seed
    EXPECT_EQ(four, (Bytes{0xA3, 0x3A, 0, 0}));
}

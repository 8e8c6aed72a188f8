// H.264 streams for the recorder tests, made with libx264 as a camera's encoder would hand them out:
// one NAL unit at a time, each behind a 4-byte start code.
#pragma once

#include <cstdint>
#include <vector>

namespace zeltest {

using NalUnit = std::vector<uint8_t>;

struct H264Options {
    int width = 160;
    int height = 120;
    int fps = 30;
    int frames = 30;
    int gop = 10;      // an IDR picture every gop frames, each behind its SPS and PPS
    bool aud = false;  // an access unit delimiter before every picture
    int slices = 1;    // slices per picture, each a unit of its own
};

// The units in stream order (x264 puts one SEI before the first picture); empty when the encoder
// cannot be set up. Baseline profile, no B pictures.
std::vector<NalUnit> encodeH264(const H264Options &options);

// Type of a unit with a 4-byte start code (5 IDR, 7 SPS, ...); -1 when it is too short.
int nalType(const NalUnit &unit);

// The units as the MP4 holds them: each start code replaced by the unit's length.
std::vector<uint8_t> lengthPrefixed(const std::vector<NalUnit> &units);

// Bits of a unit's payload, written most significant first, as the H.264 syntax gives them.
class BitWriter {
public:
    void u(int bits, uint64_t value);
    void ue(uint32_t value);
    void se(int32_t value);
    // The unit: start code, header byte, the bits with the stop bit, and 03 inserted after two zero
    // bytes where the next byte would otherwise make them look like a start code.
    NalUnit unit(uint8_t header) const;

private:
    std::vector<bool> bits_;
};

// The same SPS (baseline or main profile, as libx264 writes them) with its VUI dropped: a stream that
// says nothing of its frame rate.
NalUnit spsWithoutTiming(const NalUnit &sps);

// The same SPS with a VUI of the timing information alone: a stream that says it runs at
// timeScale / (2 x unitsInTick) frames a second.
NalUnit spsWithTiming(const NalUnit &sps, uint32_t unitsInTick, uint32_t timeScale);

}  // namespace zeltest

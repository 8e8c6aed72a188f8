// The simulated boards' encoders: one picture in, its encoding out of the same call. H.264 comes back
// as a list of NAL units, JPEG as one byte string; how they are packed is each platform's own business.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zelenc {

// A 4:2:0 semi-planar picture: the luma plane, then interleaved chroma at half resolution, Cb first
// (NV12) or Cr first (NV21). Rows are the stride apart; width and height are even.
struct Picture {
    uint32_t w = 0, h = 0;
    const uint8_t *y = nullptr;
    uint32_t yStride = 0;
    const uint8_t *c = nullptr;
    uint32_t cStride = 0;
    bool crFirst = false;  // NV21
};

struct H264Params {
    uint32_t w = 0, h = 0;
    double fps = 30;
    uint32_t gop = 30;      // an IDR exactly every gop pictures, never at a scene cut
    uint32_t kbps = 0;      // target bit rate
    uint32_t maxKbps = 0;   // VBV cap (0: the target)
};

// One NAL unit: 00 00 00 01, the header byte, the payload (emulation prevention included).
struct Nal {
    uint8_t type = 0;  // nal_unit_type, the low five bits of the header byte
    std::vector<uint8_t> bytes;
};

class H264Encoder {
public:
    // NULL when the library refuses the parameters.
    static std::unique_ptr<H264Encoder> open(const H264Params &p);
    ~H264Encoder();
    H264Encoder(const H264Encoder &) = delete;
    H264Encoder &operator=(const H264Encoder &) = delete;

    // Encodes one picture: the units of its access unit in order (SPS, PPS and the IDR slice for a key
    // picture, else one P slice), with no SEI, delimiter or filler. False when encoding failed.
    bool encode(const Picture &pic, std::vector<Nal> *out, bool *idr);
    // The next picture is an IDR picture and starts a new GOP.
    void forceIdr() { idrNext_ = true; }

private:
    struct Impl;
    explicit H264Encoder(Impl *impl) : impl_(impl) {}
    Impl *impl_;
    int64_t pts_ = 0;
    bool idrNext_ = false;
};

// Baseline JPEG of the picture at quality 1-100, 4:2:0, JFIF APP0, no Exif: SOI, APP0, the
// quantisation tables, frame header, Huffman tables, scan, entropy-coded data, EOI. False on failure.
bool encodeJpeg(const Picture &pic, int quality, std::vector<uint8_t> *out);

}  // namespace zelenc

// The encoders behind the VENC channels, over the shared H.264 and JPEG encoders: one picture in,
// one encoded picture out, no delay.
#pragma once

#include <cstdint>
#include <memory>

#include "rk_mpi_venc.h"

namespace zelrk {

// An NV12 picture whose rows are `w` bytes apart: the luma plane, then interleaved Cb/Cr at half
// resolution.
struct Nv12View {
    uint32_t w = 0, h = 0;
    const uint8_t *y = nullptr;
    const uint8_t *uv = nullptr;
};

class Encoder {
public:
    virtual ~Encoder() = default;
    // Encodes the picture into out: the length, or 0 when encoding failed or the result is larger
    // than cap (*tooLarge then set; the caller drops the picture).
    virtual uint32_t encode(const Nv12View &pic, uint8_t *out, uint32_t cap, VENC_DATA_TYPE_E *type,
                            bool *tooLarge) = 0;
    // The next picture is an IDR picture (after a dropped one), so that the stream stays decodable.
    virtual void forceIdr() {}
};

// H.264 of the channel's size, GOP and bit rate (kbpsOverride when not 0), at the camera's rate:
// one slice per picture, SPS and PPS before every IDR, 4-byte start codes, no SEI, no delimiter.
// NULL when x264 refuses the parameters.
std::unique_ptr<Encoder> makeH264Encoder(const VENC_CHN_ATTR_S &attr, double fps, uint32_t kbpsOverride);

// Baseline JPEG, 4:2:0, of the picture's samples as they stand: SOI, JFIF APP0, the quantisation
// tables, frame, Huffman tables, scan, EOI.
std::unique_ptr<Encoder> makeJpegEncoder(int quality);

}  // namespace zelrk

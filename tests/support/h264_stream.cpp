/*
 * Builds H.264 test streams with libx264 and rewrites their SPS units. encodeH264 sets up a
 * single-threaded baseline encoder with a fixed GOP and length-prefixed output, then turns each
 * 4-byte length into a start code; nalType and lengthPrefixed read and undo that layout. BitWriter
 * gathers syntax elements as bits and packs them into a unit with stop bit and emulation
 * prevention. spsBeforeVui parses an existing SPS up to its VUI flag into a BitWriter, so that
 * spsWithoutTiming and spsWithTiming only append a new tail.
 */
#include "h264_stream.h"

#include <x264.h>

#include <cstring>

namespace zeltest {

std::vector<NalUnit> encodeH264(const H264Options &o) {
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") != 0) return {};
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_log_level = X264_LOG_NONE;
    p.i_csp = X264_CSP_I420;
    p.i_width = o.width;
    p.i_height = o.height;
    p.i_fps_num = static_cast<uint32_t>(o.fps);
    p.i_fps_den = 1;
    // Equal minimum and maximum keyint plus a zero scenecut threshold put an IDR exactly every gop
    // frames: gop 10 over 30 frames gives IDRs at frames 0, 10 and 20.
    p.i_keyint_max = o.gop;
    p.i_keyint_min = o.gop;
    p.i_scenecut_threshold = 0;
    // Repeated headers put an SPS and PPS before every IDR, not only the first.
    p.b_repeat_headers = 1;
    p.b_annexb = 0;  // 4-byte lengths, turned into start codes below
    p.b_aud = o.aud ? 1 : 0;
    p.i_slice_count = o.slices;
    if (x264_param_apply_profile(&p, "baseline") != 0) return {};
    x264_t *enc = x264_encoder_open(&p);
    if (enc == nullptr) return {};
    x264_picture_t pic;
    if (x264_picture_alloc(&pic, X264_CSP_I420, o.width, o.height) != 0) {
        x264_encoder_close(enc);
        return {};
    }
    std::vector<NalUnit> units;
    auto take = [&](x264_nal_t *nals, int n) {
        for (int i = 0; i < n; ++i) {
            NalUnit u(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
            // The 4-byte length prefix is overwritten in place with 00 00 00 01, a start code of
            // the same size, so the payload never moves.
            u[0] = u[1] = u[2] = 0;
            u[3] = 1;
            units.push_back(std::move(u));
        }
    };
    x264_picture_t out;
    x264_nal_t *nals = nullptr;
    int n = 0;
    for (int f = 0; f < o.frames; ++f) {
        // A pattern that moves, so that P pictures carry something.
        for (int y = 0; y < o.height; ++y)
            for (int x = 0; x < o.width; ++x)
                pic.img.plane[0][y * pic.img.i_stride[0] + x] = static_cast<uint8_t>(x + y + 3 * f);
        for (int plane = 1; plane < 3; ++plane)
            memset(pic.img.plane[plane], 128, static_cast<size_t>(pic.img.i_stride[plane] * (o.height / 2)));
        pic.i_pts = f;
        if (x264_encoder_encode(enc, &nals, &n, &pic, &out) < 0) break;
        take(nals, n);
    }
    // Encoding with a null picture drains frames the encoder still holds until none are delayed.
    while (x264_encoder_delayed_frames(enc) > 0 && x264_encoder_encode(enc, &nals, &n, nullptr, &out) >= 0)
        take(nals, n);
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    return units;
}

int nalType(const NalUnit &unit) {
    // Byte 4 is the NAL header after the start code; its low five bits are the type, e.g. 0x67
    // gives 7 (SPS).
    return unit.size() < 5 ? -1 : unit[4] & 0x1F;
}

std::vector<uint8_t> lengthPrefixed(const std::vector<NalUnit> &units) {
    std::vector<uint8_t> out;
    for (const NalUnit &u : units) {
        // Each unit must begin with its 4-byte start code; the length is written big-endian in its
        // place.
        const size_t len = u.size() - 4;
        out.push_back(static_cast<uint8_t>(len >> 24));
        out.push_back(static_cast<uint8_t>(len >> 16));
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), u.begin() + 4, u.end());
    }
    return out;
}

void BitWriter::u(int bits, uint64_t value) {
    for (int i = bits - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1) != 0);
}

// Exp-Golomb: code = value + 1, width = floor(log2 code), then width zeros and code in width + 1
// bits; value 3 gives code 4 and the bits 00100.
void BitWriter::ue(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    int width = 0;
    while ((code >> width) > 1) ++width;
    u(width, 0);
    u(width + 1, code);
}

void BitWriter::se(int32_t value) {
    // Positive v maps to 2v - 1, zero and negative to -2v: 2 gives 3, -2 gives 4; the 64-bit
    // product keeps INT32_MIN from overflowing.
    ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * int64_t{value}));
}

NalUnit BitWriter::unit(uint8_t header) const {
    std::vector<bool> bits = bits_;
    // The RBSP stop bit, then zeros up to a byte boundary.
    bits.push_back(true);
    while (bits.size() % 8 != 0) bits.push_back(false);
    NalUnit out = {0, 0, 0, 1, header};
    int zeros = 0;
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>(byte << 1 | bits[i + b]);
        // After two zero bytes a byte of 0 to 3 gets 03 before it: 00 00 01 becomes 00 00 03 01,
        // and the count restarts since 03 is not zero.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

namespace {

// The bits of an SPS (baseline or main profile, as libx264 writes them) up to its VUI flag.
BitWriter spsBeforeVui(const NalUnit &sps) {
    // The payload without emulation prevention bytes, as bits.
    std::vector<bool> bits;
    int zeros = 0;
    // Starts after the start code and header byte and drops each 03 that follows two zeros,
    // undoing what unit() inserts.
    for (size_t i = 5; i < sps.size(); ++i) {
        if (zeros >= 2 && sps[i] == 3) {
            zeros = 0;
            continue;
        }
        for (int b = 7; b >= 0; --b) bits.push_back(((sps[i] >> b) & 1) != 0);
        zeros = sps[i] == 0 ? zeros + 1 : 0;
    }
    size_t at = 0;
    auto u = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | bits.at(at++);
        return v;
    };
    auto ue = [&] {
        int z = 0;
        while (!bits.at(at++)) ++z;
        // Reads z leading zeros, then the value 2^z - 1 plus the next z bits.
        return (1u << z) - 1 + u(z);
    };
    u(24);  // profile, constraints, level
    ue();   // id
    ue();   // log2_max_frame_num_minus4
    const uint32_t poc = ue();
    // Only picture order count type 0 carries a field here, log2_max_pic_order_cnt_lsb.
    if (poc == 0) ue();
    ue();  // reference frames
    u(1);
    ue();
    ue();  // size in macroblocks
    // frame_mbs_only_flag; when 0, mb_adaptive_frame_field_flag follows.
    if (u(1) == 0) u(1);
    u(1);
    // frame_cropping_flag, followed by four crop offsets when set.
    if (u(1) != 0)
        for (int i = 0; i < 4; ++i) ue();
    BitWriter w;
    // Exactly the bits read so far are copied, so the next bit written replaces the VUI flag.
    for (size_t i = 0; i < at; ++i) w.u(1, bits[i]);
    return w;
}

}  // namespace

NalUnit spsWithoutTiming(const NalUnit &sps) {
    BitWriter w = spsBeforeVui(sps);
    w.u(1, 0);  // vui_parameters_present_flag
    // The original header byte is kept, so the result stays an SPS with the same reference
    // priority.
    return w.unit(sps[4]);
}

NalUnit spsWithTiming(const NalUnit &sps, uint32_t unitsInTick, uint32_t timeScale) {
    BitWriter w = spsBeforeVui(sps);
    w.u(1, 1);  // vui_parameters_present_flag
    w.u(4, 0);  // no aspect ratio, overscan, video signal type or chroma location
    w.u(1, 1);  // timing_info_present_flag
    w.u(32, unitsInTick);
    w.u(32, timeScale);
    w.u(1, 1);  // fixed_frame_rate_flag
    // With fixed_frame_rate set, unitsInTick 1 and timeScale 60 declare 30 frames a second.
    w.u(4, 0);  // no HRD parameters, picture structure or bitstream restriction
    return w.unit(sps[4]);
}

}  // namespace zeltest

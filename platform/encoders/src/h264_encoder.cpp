// H.264 over libx264, tuned for zero latency with one thread: no lookahead, no frame threads and no B
// pictures, so every picture's access unit comes back from the call that took it, from the first on.
#include <cstdint>

#include <x264.h>

#include <cmath>
#include <cstring>

#include "zel_encoders.h"

namespace zelenc {

namespace {

constexpr int kNalSei = 6, kNalAud = 9, kNalFiller = 12;

}  // namespace

struct H264Encoder::Impl {
    x264_t *h = nullptr;
};

std::unique_ptr<H264Encoder> H264Encoder::open(const H264Params &v) {
    if (v.w == 0 || v.h == 0 || v.w % 2 || v.h % 2 || v.gop == 0 || !(v.fps > 0)) return nullptr;
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") != 0) return nullptr;
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.i_slice_count = 1;
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;
    p.i_bframe = 0;
    p.i_width = static_cast<int>(v.w);
    p.i_height = static_cast<int>(v.h);
    p.i_csp = X264_CSP_NV12;
    p.i_keyint_max = static_cast<int>(v.gop);
    p.i_keyint_min = static_cast<int>(v.gop);
    p.i_scenecut_threshold = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = 0;
    const int kbps = static_cast<int>(v.kbps != 0 ? v.kbps : v.maxKbps);
    const int cap = static_cast<int>(v.maxKbps != 0 ? v.maxKbps : kbps);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = cap;
    p.rc.i_vbv_buffer_size = cap;
    p.b_vfr_input = 0;
    p.i_fps_num = static_cast<uint32_t>(std::lround(v.fps * 1000));
    p.i_fps_den = 1000;
    if (x264_param_apply_profile(&p, "baseline") != 0) return nullptr;
    x264_t *h = x264_encoder_open(&p);
    if (h == nullptr) return nullptr;
    auto *impl = new Impl;
    impl->h = h;
    return std::unique_ptr<H264Encoder>(new H264Encoder(impl));
}

H264Encoder::~H264Encoder() {
    x264_encoder_close(impl_->h);
    delete impl_;
}

bool H264Encoder::encode(const Picture &pic, std::vector<Nal> *out, bool *idr) {
    out->clear();
    *idr = false;
    x264_picture_t in, coded;
    x264_picture_init(&in);
    in.img.i_plane = 2;
    in.img.i_stride[0] = static_cast<int>(pic.yStride);
    in.img.i_stride[1] = static_cast<int>(pic.cStride);
    // x264 copies the planes before it returns and never writes them.
    in.img.plane[0] = const_cast<uint8_t *>(pic.y);
    in.img.plane[1] = const_cast<uint8_t *>(pic.c);
    in.img.i_csp = pic.crFirst ? X264_CSP_NV21 : X264_CSP_NV12;
    in.i_type = idrNext_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = pts_++;
    idrNext_ = false;
    x264_nal_t *nals = nullptr;
    int count = 0;
    if (x264_encoder_encode(impl_->h, &nals, &count, &in, &coded) < 0) return false;
    for (int i = 0; i < count; ++i) {
        const x264_nal_t &n = nals[i];
        // The library's own SEI (its version string) and delimiters are not the platform's.
        if (n.i_type == kNalSei || n.i_type == kNalAud || n.i_type == kNalFiller) continue;
        // Every unit gets a 4-byte start code; x264 writes 3 bytes before some of them.
        const int code = n.b_long_startcode ? 4 : 3;
        Nal u;
        u.type = static_cast<uint8_t>(n.i_type);
        u.bytes.reserve(static_cast<size_t>(n.i_payload + 1));
        u.bytes.assign({0, 0, 0, 1});
        u.bytes.insert(u.bytes.end(), n.p_payload + code, n.p_payload + n.i_payload);
        *idr = *idr || n.i_type == NAL_SLICE_IDR;
        out->push_back(std::move(u));
    }
    return true;
}

}  // namespace zelenc

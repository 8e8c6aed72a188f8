// H.264 channel encoder over libx264: deterministic (one thread, no lookahead, no B pictures), an IDR
// picture every GOP exactly, constant bit rate with a one-second buffer.
#include <cstdint>

#include <x264.h>

#include <cmath>
#include <cstring>

#include "encoder.h"

namespace zelrk {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kNalSei = 6, kNalAud = 9, kNalFiller = 12;

class H264Encoder final : public Encoder {
public:
    explicit H264Encoder(x264_t *h) : h_(h) {}
    ~H264Encoder() override { x264_encoder_close(h_); }

    uint32_t encode(const Nv12View &pic, uint8_t *out, uint32_t cap, VENC_DATA_TYPE_E *type, bool *tooLarge) override {
        x264_picture_t in, coded;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.i_stride[0] = in.img.i_stride[1] = static_cast<int>(pic.w);
        // x264 copies the planes before it returns and never writes them.
        in.img.plane[0] = const_cast<uint8_t *>(pic.y);
        in.img.plane[1] = const_cast<uint8_t *>(pic.uv);
        in.i_type = idrNext_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
        in.i_pts = pts_++;
        idrNext_ = false;
        x264_nal_t *nals = nullptr;
        int count = 0;
        if (x264_encoder_encode(h_, &nals, &count, &in, &coded) < 0) return 0;
        uint32_t len = 0;
        bool idr = false;
        for (int i = 0; i < count; ++i) {
            const x264_nal_t &n = nals[i];
            if (n.i_type == kNalSei || n.i_type == kNalAud || n.i_type == kNalFiller) continue;
            // Every unit gets a 4-byte start code; x264 writes 3 bytes before some of them.
            const int code = n.b_long_startcode ? 4 : 3;
            const uint32_t body = static_cast<uint32_t>(n.i_payload - code);
            if (len + 4 + body > cap) {
                *tooLarge = true;
                return 0;
            }
            memcpy(out + len, kStartCode, 4);
            memcpy(out + len + 4, n.p_payload + code, body);
            len += 4 + body;
            idr = idr || n.i_type == NAL_SLICE_IDR;
        }
        *type = idr ? VENC_DATA_H264_IDR : VENC_DATA_H264_P;
        return len;
    }

    void forceIdr() override { idrNext_ = true; }

private:
    x264_t *h_;
    int64_t pts_ = 0;
    bool idrNext_ = false;
};

}  // namespace

std::unique_ptr<Encoder> makeH264Encoder(const VENC_CHN_ATTR_S &attr, double fps, uint32_t kbpsOverride) {
    const VENC_ATTR_S &v = attr.stVencAttr;
    const VENC_H264_CBR_S &cbr = attr.stRcAttr.stH264Cbr;
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", nullptr) != 0) return nullptr;
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;
    p.i_bframe = 0;
    p.i_width = static_cast<int>(v.u32PicWidth);
    p.i_height = static_cast<int>(v.u32PicHeight);
    p.i_csp = X264_CSP_NV12;
    p.i_keyint_max = static_cast<int>(cbr.u32Gop);
    p.i_keyint_min = static_cast<int>(cbr.u32Gop);
    p.i_scenecut_threshold = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = 0;
    const int kbps = static_cast<int>(kbpsOverride != 0 ? kbpsOverride : cbr.u32BitRate);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;
    p.b_vfr_input = 0;
    p.i_fps_num = static_cast<uint32_t>(std::lround(fps * 1000));
    p.i_fps_den = 1000;
    x264_t *h = x264_encoder_open(&p);
    if (h == nullptr) return nullptr;
    return std::make_unique<H264Encoder>(h);
}

}  // namespace zelrk

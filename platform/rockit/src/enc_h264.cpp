// H.264 channel encoder: the shared encoder's units of one picture joined into one buffer, the way
// the board's encoder hands out one packet per picture.
#include <cstdint>
#include <cstring>
#include <vector>

#include "encoder.h"
#include "zel_encoders.h"

namespace zelrk {

namespace {

class H264Encoder final : public Encoder {
public:
    explicit H264Encoder(std::unique_ptr<zelenc::H264Encoder> e) : e_(std::move(e)) {}

    uint32_t encode(const Nv12View &pic, uint8_t *out, uint32_t cap, VENC_DATA_TYPE_E *type, bool *tooLarge) override {
        const zelenc::Picture p{pic.w, pic.h, pic.y, pic.w, pic.uv, pic.w, false};
        bool idr = false;
        // A failure of the shared encoder returns 0 with *tooLarge untouched, which the camera
        // reports as encode-failed.
        if (!e_->encode(p, &units_, &idr)) return 0;
        uint32_t len = 0;
        for (const zelenc::Nal &n : units_) {
            // Checks each unit before copying it, so nothing is written past cap: with cap 1000
            // and units of 600 and 500 bytes, the first is copied, then 1100 > 1000 sets *tooLarge
            // and 0 is returned.
            if (len + n.bytes.size() > cap) {
                *tooLarge = true;
                return 0;
            }
            memcpy(out + len, n.bytes.data(), n.bytes.size());
            len += static_cast<uint32_t>(n.bytes.size());
        }
        *type = idr ? VENC_DATA_H264_IDR : VENC_DATA_H264_P;
        return len;
    }

    void forceIdr() override { e_->forceIdr(); }

private:
    std::unique_ptr<zelenc::H264Encoder> e_;
    std::vector<zelenc::Nal> units_;
};

}  // namespace

std::unique_ptr<Encoder> makeH264Encoder(const VENC_CHN_ATTR_S &attr, double fps, uint32_t kbpsOverride) {
    const VENC_ATTR_S &v = attr.stVencAttr;
    const VENC_H264_CBR_S &cbr = attr.stRcAttr.stH264Cbr;
    zelenc::H264Params p;
    p.w = v.u32PicWidth;
    p.h = v.u32PicHeight;
    p.fps = fps;
    p.gop = cbr.u32Gop;
    // A non-zero override replaces the CBR bit rate for both target and ceiling: override 2000
    // with u32BitRate 4000 gives kbps = maxKbps = 2000.
    p.kbps = p.maxKbps = kbpsOverride != 0 ? kbpsOverride : cbr.u32BitRate;
    auto e = zelenc::H264Encoder::open(p);
    // A null result here reaches the caller as a null encoder.
    if (!e) return nullptr;
    return std::make_unique<H264Encoder>(std::move(e));
}

}  // namespace zelrk

// JPEG channel encoder: the shared encoder's picture copied into the channel's buffer.
#include <cstring>
#include <vector>

#include "encoder.h"
#include "zel_encoders.h"

namespace zelrk {

namespace {

class JpegEncoder final : public Encoder {
public:
    explicit JpegEncoder(int quality) : quality_(quality) {}

    // The picture is encoded whole into data_ first, then copied into out only when it fits.
    uint32_t encode(const Nv12View &pic, uint8_t *out, uint32_t cap, VENC_DATA_TYPE_E *type, bool *tooLarge) override {
        const zelenc::Picture p{pic.w, pic.h, pic.y, pic.w, pic.uv, pic.w, false};
        // Encoder failure returns 0 without touching *type or *tooLarge.
        if (!zelenc::encodeJpeg(p, quality_, &data_)) return 0;
        *type = VENC_DATA_JPEG_PIC;
        // *type is already set, so an oversized picture still reports JPEG, but nothing is copied
        // into out.
        if (data_.size() > cap) {
            *tooLarge = true;
            return 0;
        }
        memcpy(out, data_.data(), data_.size());
        return static_cast<uint32_t>(data_.size());
    }

private:
    int quality_;
    std::vector<uint8_t> data_;
};

}  // namespace

std::unique_ptr<Encoder> makeJpegEncoder(int quality) { return std::make_unique<JpegEncoder>(quality); }

}  // namespace zelrk

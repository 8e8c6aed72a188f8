// Reading the size and frame rate out of an H.264 sequence parameter set: exp-Golomb fields over the
// unit's bytes with the emulation prevention bytes skipped as they come.
#include "VencMp4/h264_sps.h"

namespace {

constexpr uint8_t kNalSps = 7;

class BitReader {
public:
    BitReader(const uint8_t *p, uint32_t len) : p_(p), len_(len) {}

    bool ok() const { return ok_; }

    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }

    // ue(v); a code of more than 31 leading zeros is out of range.
    uint32_t ue() {
        int zeros = 0;
        while (ok_ && bit() == 0)
            if (++zeros > 31) ok_ = false;
        if (!ok_) return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
    }

    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    uint32_t bit() {
        if (left_ == 0 && !nextByte()) return 0;
        --left_;
        return (cur_ >> left_) & 1u;
    }

    // The next payload byte: a 03 after two zero bytes only keeps the stream from looking like a
    // start code, and is no part of the payload.
    bool nextByte() {
        if (pos_ < len_ && zeros_ >= 2 && p_[pos_] == 3) {
            ++pos_;
            zeros_ = 0;
        }
        if (pos_ >= len_) {
            ok_ = false;
            return false;
        }
        cur_ = p_[pos_++];
        zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
        left_ = 8;
        return true;
    }

    const uint8_t *p_;
    uint32_t len_;
    uint32_t pos_ = 0;
    int zeros_ = 0;
    uint8_t cur_ = 0;
    int left_ = 0;
    bool ok_ = true;
};

bool highProfile(uint32_t profile) {
    switch (profile) {
        case 44:
        case 83:
        case 86:
        case 100:
        case 110:
        case 118:
        case 122:
        case 128:
        case 134:
        case 135:
        case 138:
        case 139:
        case 144:
        case 244:
            return true;
        default:
            return false;
    }
}

void skipScalingList(BitReader &r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        // A damaged unit can carry any delta, not only -128..127: wide enough not to overflow, and
        // kept in 0..255.
        if (next != 0) next = static_cast<int>(((last + static_cast<int64_t>(r.se())) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

}  // namespace

bool parseH264Sps(const uint8_t *unit, uint32_t len, H264SpsInfo *info) {
    if (unit == nullptr || info == nullptr || len < 4 || (unit[0] & 0x1F) != kNalSps) return false;
    BitReader r(unit + 1, len - 1);
    const uint32_t profile = r.u(8);
    r.u(16);                        // constraint flags, level
    if (r.ue() > 31) return false;  // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    if (highProfile(profile)) {
        chromaFormat = r.ue();
        if (chromaFormat > 3) return false;
        if (chromaFormat == 3) separatePlanes = r.u(1) != 0;
        r.ue();  // bit_depth_luma_minus8
        r.ue();  // bit_depth_chroma_minus8
        r.u(1);  // qpprime_y_zero_transform_bypass_flag
        if (r.u(1) != 0)
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12) && r.ok(); ++i)
                if (r.u(1) != 0) skipScalingList(r, i < 6 ? 16 : 64);
    }
    r.ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.u(1);
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    } else if (pocType != 2) {
        return false;
    }
    r.ue();  // max_num_ref_frames
    r.u(1);  // gaps_in_frame_num_value_allowed_flag
    const uint64_t widthMbs = uint64_t{r.ue()} + 1, heightUnits = uint64_t{r.ue()} + 1;
    const uint32_t frameMbsOnly = r.u(1);
    if (frameMbsOnly == 0) r.u(1);  // mb_adaptive_frame_field_flag
    r.u(1);                         // direct_8x8_inference_flag
    uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.u(1) != 0) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    double frameRate = 0;
    if (r.u(1) != 0) {                              // vui_parameters_present_flag
        if (r.u(1) != 0 && r.u(8) == 255) r.u(32);  // aspect ratio, extended SAR
        if (r.u(1) != 0) r.u(1);                    // overscan
        if (r.u(1) != 0) {                          // video signal type
            r.u(4);
            if (r.u(1) != 0) r.u(24);  // colour description
        }
        if (r.u(1) != 0) {  // chroma location
            r.ue();
            r.ue();
        }
        if (r.u(1) != 0) {
            const uint32_t unitsInTick = r.u(32), timeScale = r.u(32);
            if (unitsInTick != 0 && timeScale != 0) frameRate = timeScale / (2.0 * unitsInTick);
        }
    }
    if (!r.ok()) return false;
    const uint32_t arrayType = separatePlanes ? 0 : chromaFormat;
    const uint64_t cropX = arrayType == 0 || arrayType == 3 ? 1 : 2;
    const uint64_t cropY = (arrayType == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const uint64_t fullW = widthMbs * 16, fullH = heightUnits * 16 * (2 - frameMbsOnly);
    const uint64_t cutW = cropX * (cropLeft + cropRight), cutH = cropY * (cropTop + cropBottom);
    if (cutW >= fullW || cutH >= fullH || fullW - cutW > 65535 || fullH - cutH > 65535) return false;
    info->width = static_cast<int>(fullW - cutW);
    info->height = static_cast<int>(fullH - cutH);
    info->frameRate = frameRate;
    return true;
}

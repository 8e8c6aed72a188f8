// JPEG channel encoder over libjpeg-turbo: the NV12 samples go in as raw 4:2:0 data, unchanged.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "encoder.h"

namespace zelrk {

namespace {

struct ErrorJump {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

extern "C" void rkJpegErrorExit(j_common_ptr c) {
    longjmp(reinterpret_cast<ErrorJump *>(c->err)->jump, 1);
}

class JpegEncoder final : public Encoder {
public:
    explicit JpegEncoder(int quality) : quality_(quality) {}

    uint32_t encode(const Nv12View &pic, uint8_t *out, uint32_t cap, VENC_DATA_TYPE_E *type, bool *tooLarge) override {
        const uint32_t cw = pic.w / 2, ch = pic.h / 2;
        cb_.resize(static_cast<size_t>(cw) * ch);
        cr_.resize(cb_.size());
        for (size_t i = 0; i < cb_.size(); ++i) {
            cb_[i] = pic.uv[2 * i];
            cr_[i] = pic.uv[2 * i + 1];
        }
        unsigned long size = 0;
        unsigned char *data = nullptr;
        if (!compress(pic, &data, &size)) {
            free(data);
            return 0;
        }
        uint32_t len = 0;
        if (size > cap) *tooLarge = true;
        else memcpy(out, data, len = static_cast<uint32_t>(size));
        free(data);
        *type = VENC_DATA_JPEG_PIC;
        return len;
    }

private:
    // Nothing with a destructor lives in this frame: libjpeg's errors return here by longjmp.
    bool compress(const Nv12View &pic, unsigned char **data, unsigned long *size) {
        jpeg_compress_struct c;
        ErrorJump err;
        c.err = jpeg_std_error(&err.mgr);
        err.mgr.error_exit = rkJpegErrorExit;
        if (setjmp(err.jump) != 0) {
            jpeg_destroy_compress(&c);
            return false;
        }
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, data, size);
        c.image_width = pic.w;
        c.image_height = pic.h;
        c.input_components = 3;
        c.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&c);
        jpeg_set_colorspace(&c, JCS_YCbCr);
        jpeg_set_quality(&c, quality_, TRUE);
        c.raw_data_in = TRUE;
        c.dct_method = JDCT_ISLOW;
        c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
        for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        jpeg_start_compress(&c, TRUE);
        const uint32_t cw = pic.w / 2, lastRow = pic.h - 1, lastCRow = pic.h / 2 - 1;
        JSAMPROW yRows[16], cbRows[8], crRows[8];
        JSAMPARRAY planes[3] = {yRows, cbRows, crRows};
        // One MCU row of 16 luma rows at a time; rows past the picture repeat its last row.
        for (uint32_t y0 = 0; y0 < pic.h; y0 += 16) {
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t r = y0 + i < lastRow ? y0 + i : lastRow;
                yRows[i] = const_cast<JSAMPLE *>(pic.y + static_cast<size_t>(r) * pic.w);
            }
            for (uint32_t i = 0; i < 8; ++i) {
                const uint32_t r = y0 / 2 + i < lastCRow ? y0 / 2 + i : lastCRow;
                cbRows[i] = cb_.data() + static_cast<size_t>(r) * cw;
                crRows[i] = cr_.data() + static_cast<size_t>(r) * cw;
            }
            jpeg_write_raw_data(&c, planes, 16);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        return true;
    }

    int quality_;
    std::vector<JSAMPLE> cb_, cr_;
};

}  // namespace

std::unique_ptr<Encoder> makeJpegEncoder(int quality) { return std::make_unique<JpegEncoder>(quality); }

}  // namespace zelrk

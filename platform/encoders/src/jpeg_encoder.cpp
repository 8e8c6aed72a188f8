// JPEG over libjpeg-turbo: the semi-planar samples go in as raw 4:2:0 data, unchanged, each row padded
// to the whole blocks the library reads.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "zel_encoders.h"

namespace zelenc {

namespace {

struct ErrorJump {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

extern "C" void zelencJpegErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<ErrorJump *>(c->err)->jump, 1); }

// A plane of rows stride apart.
struct Plane {
    const JSAMPLE *data;
    size_t stride;
};

// The library reads every row to the end of its last block, past the picture's width when that is
// not a multiple of the block (past the chroma rows whenever the width is not a multiple of 16).
constexpr uint32_t toBlocks(uint32_t samples) { return (samples + 7u) & ~7u; }

// Copies samples of width and repeats the last one up to the block's end, as the library itself
// fills the blocks past the picture.
void padRow(JSAMPLE *dst, const uint8_t *src, uint32_t width, size_t step) {
    for (uint32_t i = 0; i < width; ++i) dst[i] = src[i * step];
    std::fill(dst + width, dst + toBlocks(width), dst[width - 1]);
}

// Nothing with a destructor lives in this frame: libjpeg's errors return here by longjmp.
bool compress(const Picture &pic, int quality, Plane y, Plane cb, Plane cr, unsigned char **data,
              unsigned long *size) {
    jpeg_compress_struct c;
    ErrorJump err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = zelencJpegErrorExit;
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
    jpeg_set_quality(&c, quality, TRUE);
    c.raw_data_in = TRUE;
    c.dct_method = JDCT_ISLOW;
    c.write_JFIF_header = TRUE;
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    const uint32_t lastRow = pic.h - 1, lastCRow = pic.h / 2 - 1;
    JSAMPROW yRows[16], cbRows[8], crRows[8];
    JSAMPARRAY planes[3] = {yRows, cbRows, crRows};
    // One MCU row of 16 luma rows at a time; rows past the picture repeat its last row.
    for (uint32_t y0 = 0; y0 < pic.h; y0 += 16) {
        for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t r = y0 + i < lastRow ? y0 + i : lastRow;
            yRows[i] = const_cast<JSAMPLE *>(y.data + r * y.stride);
        }
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t r = y0 / 2 + i < lastCRow ? y0 / 2 + i : lastCRow;
            cbRows[i] = const_cast<JSAMPLE *>(cb.data + r * cb.stride);
            crRows[i] = const_cast<JSAMPLE *>(cr.data + r * cr.stride);
        }
        jpeg_write_raw_data(&c, planes, 16);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

}  // namespace

bool encodeJpeg(const Picture &pic, int quality, std::vector<uint8_t> *out) {
    if (pic.w == 0 || pic.h == 0 || pic.w % 2 || pic.h % 2 || quality < 1 || quality > 100) return false;
    const uint32_t cw = pic.w / 2, ch = pic.h / 2;
    const size_t cStride = toBlocks(cw);
    std::vector<JSAMPLE> cb(cStride * ch), cr(cb.size());
    const int bi = pic.crFirst ? 1 : 0, ri = pic.crFirst ? 0 : 1;
    for (uint32_t r = 0; r < ch; ++r) {
        const uint8_t *row = pic.c + static_cast<size_t>(r) * pic.cStride;
        padRow(cb.data() + r * cStride, row + bi, cw, 2);
        padRow(cr.data() + r * cStride, row + ri, cw, 2);
    }
    // The luma plane goes in as it stands when its rows end on a block; else as a padded copy.
    std::vector<JSAMPLE> yCopy;
    Plane y{pic.y, pic.yStride};
    if (pic.w % 8 != 0) {
        y.stride = toBlocks(pic.w);
        yCopy.resize(y.stride * pic.h);
        for (uint32_t r = 0; r < pic.h; ++r)
            padRow(yCopy.data() + r * y.stride, pic.y + static_cast<size_t>(r) * pic.yStride, pic.w, 1);
        y.data = yCopy.data();
    }
    unsigned long size = 0;
    unsigned char *data = nullptr;
    const bool ok = compress(pic, quality, y, {cb.data(), cStride}, {cr.data(), cStride}, &data, &size);
    if (ok) out->assign(data, data + size);
    free(data);
    return ok;
}

}  // namespace zelenc

// Test pictures compressed into memory by libjpeg.
#include "jpeg_image.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>  // needs FILE and size_t first

namespace zeltest {

namespace {

// mgr comes first, so the jpeg_error_mgr pointer libjpeg passes back can be cast to the whole
// struct to reach jump.
struct DecodeError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process, with a jump back to the setjmp in
// decodeInto.
extern "C" void zeltestJpegErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<DecodeError *>(c->err)->jump, 1); }

// Nothing with a destructor lives in this frame: libjpeg's errors return here by longjmp.
bool decodeInto(const std::vector<uint8_t> &jpeg, std::vector<uint8_t> *out, int *width, int *height) {
    jpeg_decompress_struct d;
    DecodeError err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = zeltestJpegErrorExit;
    // setjmp returns nonzero only when an error jumps back here; the decoder is destroyed and the
    // caller gets false.
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    // Asks for the file's own YCbCr samples rather than RGB; without fancy upsampling each pixel
    // takes its chroma sample unsmoothed.
    d.out_color_space = JCS_YCbCr;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    *width = static_cast<int>(d.output_width);
    *height = static_cast<int>(d.output_height);
    out->resize(static_cast<size_t>(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        // Each scanline is decoded straight into out at 3 bytes per pixel.
        JSAMPROW row = out->data() + static_cast<size_t>(d.output_scanline) * d.output_width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

}  // namespace

std::vector<uint8_t> decodeJpegYCbCr(const std::vector<uint8_t> &jpeg, int *width, int *height) {
    std::vector<uint8_t> out;
    // A failed decode may have filled part of out, so it is cleared.
    if (!decodeInto(jpeg, &out, width, height)) out.clear();
    return out;
}

std::vector<uint8_t> makeJpeg(int width, int height) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *mem = nullptr;
    unsigned long memSize = 0;
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        for (int x = 0; x < width; ++x) {
            // Red rises across the row and green down the rows: width 4, x = 2 gives 2 * 255 / 4 =
            // 127.
            row[size_t(x) * 3] = uint8_t(x * 255 / width);
            row[size_t(x) * 3 + 1] = uint8_t(cinfo.next_scanline * 255 / cinfo.image_height);
            row[size_t(x) * 3 + 2] = 128;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The bytes are copied out before libjpeg's buffer is released.
    std::vector<uint8_t> out(mem, mem + memSize);
    jpeg_destroy_compress(&cinfo);
    free(mem);
    return out;
}

}  // namespace zeltest

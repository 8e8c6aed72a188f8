// Small pictures for the tests of the metadata writers (a gradient compressed by libjpeg), and a
// decoder for the pictures the encoders make.
#pragma once

#include <cstdint>
#include <vector>

namespace zeltest {

// An RGB gradient of width x height as a baseline JPEG (JFIF APP0, then the quantisation tables).
std::vector<uint8_t> makeJpeg(int width, int height);

// The picture decoded by libjpeg as Y, Cb, Cr bytes per pixel, the chroma of each pixel its own
// sample's (no smoothing across samples); empty when the stream cannot be read.
std::vector<uint8_t> decodeJpegYCbCr(const std::vector<uint8_t> &jpeg, int *width, int *height);

}  // namespace zeltest

// Small pictures for the tests of the metadata writers: a gradient compressed by libjpeg.
#pragma once

#include <cstdint>
#include <vector>

namespace zeltest {

// An RGB gradient of width x height as a baseline JPEG (JFIF APP0, then the quantisation tables).
std::vector<uint8_t> makeJpeg(int width, int height);

}  // namespace zeltest

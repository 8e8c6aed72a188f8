// What kernel_KZ computes, from the formulas F1-F7 at the top of TK820/gpu/HelloWorld_16bit_multi_V1.cl,
// written again with OpenCV matrices (cv::Mat arithmetic, the bilinear samples gathered with
// cv::remap), never through OpenCL. Used by the kernel's tests and its benchmark beside the numpy
// reference gpu_reference.py; change all three together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gpuref {

constexpr int kW = 2048, kH = 1536, kPW = 1920, kPH = 1080;
constexpr size_t kRetBytes = 0x1E00000;

// One run's inputs as the kernel gets them, every frame 2048 x 1536. A null matrix is all 1.0, a null
// map the identity map.
struct CvInputs {
    const uint16_t *raw[5] = {};
    const float *am[5] = {};
    const float *map[5] = {};
    const float *para = nullptr;
    size_t paraFloats = 0;
    const uint8_t *color = nullptr;  // RGBX items
    size_t colorBytes = 0;
};

// Computes type into out (0x1E00000 bytes: the five reflectance planes, or the NV21 picture at the
// start and zeros after it) over the kernel's global size gx x gy, the whole frame by default: the
// sensor pixels x < gx, y < gy, or the picture pixels inside it; zeros elsewhere. For the pictures,
// loose holds one byte per picture pixel, 1 where its value lies within rounding of a slot or class
// boundary. false, with the reason in why, for a type outside 0-11, a size outside the frame or inputs
// too short for the type.
bool cvReference(uint32_t type, const CvInputs &in, std::vector<uint8_t> &out, std::vector<uint8_t> &loose,
                 std::string *why = nullptr, int gx = kW, int gy = kH);

}  // namespace gpuref

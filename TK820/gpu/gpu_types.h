// Types the GPU processing shares with the configuration, the palettes and the OSD: the selector of
// the GPU algorithm and the 4-byte colour of the index palettes and colour bars.
#pragma once

#include <cstdint>

// The GPU algorithm: reflectance, the indices, or the raw view of one mono band (CH1 to CH5).
enum GPU_KERNEL_TYPE : int32_t {
    GPU_KERNEL_REF = 0,
    GPU_KERNEL_NDVI = 1,
    GPU_KERNEL_NDRE = 2,
    GPU_KERNEL_GNDVI = 3,
    GPU_KERNEL_NDWI = 4,
    GPU_KERNEL_EUI = 5,
    GPU_KERNEL_BOI = 6,
    GPU_KERNEL_CH1 = 7,
    GPU_KERNEL_CH2 = 8,
    GPU_KERNEL_CH3 = 9,
    GPU_KERNEL_CH4 = 10,
    GPU_KERNEL_CH5 = 11,
};
static_assert(sizeof(GPU_KERNEL_TYPE) == 4);

// One palette or bar colour; X is the alpha (255 opaque, 0 transparent).
struct gpuColor {
    uint8_t R;
    uint8_t G;
    uint8_t B;
    uint8_t X;
};
static_assert(sizeof(gpuColor) == 4);

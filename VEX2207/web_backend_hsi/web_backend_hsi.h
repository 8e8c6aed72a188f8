// Web backend and capture settings of the hyperspectral camera: the binning tables, the capture-on
// flag and the one-line capture flag, which the acquisition, the cube writer and the drone layer
// share. The flags are set and read by several threads, so they are atomics.
#pragma once

#include <atomic>
#include <cstdint>

// Binning types 0 to 7. nh_info: spatial and spectral factor (samples = 4096 / spatial,
// bands = 2080 / spectral); fpga_nh_info: their base-2 logarithms, as the FPGA's binning register
// takes them; frameRate_max: the highest line rate of the type, in lines per second.
constexpr int BINNING_TYPE_NUM = 8;
inline constexpr int nh_info[BINNING_TYPE_NUM][2] = {{1, 1}, {1, 2}, {2, 2}, {2, 4},
                                                      {4, 1}, {4, 2}, {4, 4}, {4, 8}};
inline constexpr int fpga_nh_info[BINNING_TYPE_NUM][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2},
                                                           {2, 0}, {2, 1}, {2, 2}, {2, 3}};
inline constexpr int frameRate_max[BINNING_TYPE_NUM] = {20, 30, 50, 80, 50, 80, 100, 120};

constexpr bool binningTablesAgree() {
    for (int b = 0; b < BINNING_TYPE_NUM; ++b)
        for (int k = 0; k < 2; ++k)
            if (nh_info[b][k] != 1 << fpga_nh_info[b][k]) return false;
    return true;
}
static_assert(binningTablesAgree());

// Capture on: while set, the dispatch thread routes every line frame to the cube writer.
void startSaveImage(uint8_t issave);
uint8_t getSaveImageStatus();
// Test seam: called by startSaveImage with its value once it has taken effect; NULL removes it.
void setSaveImageHook(void (*hook)(uint8_t issave));

// One-line capture: the cube writer takes the next line it writes into an open cube as the last
// one of that cube, and clears the flag.
extern std::atomic<bool> isManulTakePhoto;

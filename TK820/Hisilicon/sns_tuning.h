// Record types of the image-tuning data a sensor driver hands to the ISP (the platform takes them as
// the driver's own records), and the helper that lays out the sensor maker's fixed register rows.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "hi_mpi.h"

// One tuning table of a processing block, with its strength at each of the 16 ISO steps.
typedef struct {
    HI_BOOL bEnable;
    HI_U16 au16Strength[ISP_AUTO_ISO_STRENGTH_NUM];
} SNS_TUNING_TABLE_S;

// Noise model of the sensor: the noise variance at each ISO step is a * level + b.
typedef struct {
    HI_U16 u16CalibrationLutNum;
    HI_FLOAT afCalibrationCoef[ISP_AUTO_ISO_STRENGTH_NUM][3];  // ISO, a, b
} SNS_NOISE_CALIBRATION_S;

// Colour data written into DNG files: the white-balance gains and colour matrices of two illuminants.
typedef struct {
    HI_FLOAT afWbGain[2][3];
    HI_FLOAT afColorMatrix[2][CCM_MATRIX_SIZE];
} SNS_DNG_COLOR_PARAM_S;

// The spectral white-balance tables: the white zone and the colour-temperature control points.
typedef struct {
    HI_U16 u16ZoneNum;
    HI_U16 au16Zone[8][2];
} SNS_SPEC_AWB_FACT_S;

typedef struct {
    HI_U16 u16PointNum;
    HI_U16 au16Kelvin[8];
    HI_U16 au16Ratio[8];
} SNS_SPEC_AWB_KELVIN_S;

// Rows of the sensor maker's fixed settings in an init table: n distinct registers spread from first
// to last (both included, ascending), skipping every register the driver names itself.
template <size_t N>
constexpr std::array<HI_U16, N> snsMakerRegisters(HI_U16 first, HI_U16 last, std::span<const HI_U16> named) {
    std::array<HI_U16, N> out{};
    auto isNamed = [&](unsigned r) {
        for (HI_U16 n : named)
            if (n == r) return true;
        return false;
    };
    unsigned prev = 0;
    for (size_t i = 0; i < N; ++i) {
        unsigned r = first + static_cast<unsigned>((static_cast<unsigned long>(last - first) * i) / (N - 1));
        while ((i > 0 && r <= prev) || isNamed(r)) ++r;
        out[i] = static_cast<HI_U16>(r);
        prev = r;
    }
    return out;
}

// The IMX265's own data, included by its driver alone: the two init tables and the image-tuning
// records handed to the ISP. The rows the camera depends on (clock set-up, lines per frame, line
// timing, the start shutter and the rows in which the two modes differ) are exact; the sensor
// maker's other fixed settings and the tuning values are placeholders laid out as the real data
// will be, so that the sensor's and the ISP's tuning can replace them table by table.
#pragma once

#include <algorithm>

#include "Hisilicon/sns_tuning.h"
#include "sony_imx265/imx265.h"

namespace {

// Registers the driver names itself: the maker's rows never touch them.
constexpr HI_U16 kImx265Named[] = {0x3000, 0x3001, 0x3002, 0x300A, 0x300B, 0x300D, 0x300E, 0x3010,
                                   0x3011, 0x3012, 0x3014, 0x3015, 0x3019, 0x3089, 0x308A, 0x308D,
                                   0x308E, 0x308F, 0x309E, 0x30A0, 0x30AF, 0x3204, 0x3205, 0x3212};
constexpr size_t kImx265MakerRows = 195;
constexpr auto kImx265MakerRegs = snsMakerRegisters<kImx265MakerRows>(0x3018, 0x409E, kImx265Named);
static_assert(kImx265MakerRegs.front() == 0x3018 && kImx265MakerRegs.back() == 0x409E);

// The rows in which the modes differ: lines per frame 1576 / 1125 (0x3010-0x3012), line timing
// 1568 / 2200 (0x3014-0x3015) and the read-out settings that go with them.
constexpr std::array<IMX265_REG_S, 12> kImx265Mode0Rows = {{{0x300D, 0x00}, {0x3010, 0x28}, {0x3011, 0x06},
                                                           {0x3014, 0x20}, {0x3015, 0x06}, {0x3019, 0x00},
                                                           {0x3089, 0x10}, {0x308A, 0x02}, {0x309E, 0x08},
                                                           {0x30A0, 0x04}, {0x30AF, 0x0E}, {0x3212, 0x09}}};
constexpr std::array<IMX265_REG_S, 13> kImx265Mode1Rows = {
    {{0x300D, 0x0C}, {0x3010, 0x65}, {0x3011, 0x04}, {0x3012, 0x00}, {0x3014, 0x98}, {0x3015, 0x08}, {0x3019, 0x01},
     {0x3089, 0x18}, {0x308A, 0x00}, {0x309E, 0x06}, {0x30A0, 0x02}, {0x30AF, 0x0A}, {0x3212, 0x08}}};

// A whole table: the clock set-up first, then the other rows in register order with the start
// shutter S = 10 (0x308D-0x308F).
template <size_t M>
constexpr std::array<IMX265_REG_S, 5 + M + kImx265MakerRows> imx265Table(const std::array<IMX265_REG_S, M> &modeRows) {
    std::array<IMX265_REG_S, 5 + M + kImx265MakerRows> t{};
    size_t n = 0;
    t[n++] = {0x3001, 0xD0};
    t[n++] = {0x3002, 0xAA};
    for (const IMX265_REG_S &r : modeRows) t[n++] = r;
    t[n++] = {0x308D, 0x0A};
    t[n++] = {0x308E, 0x00};
    t[n++] = {0x308F, 0x00};
    for (HI_U16 reg : kImx265MakerRegs) t[n++] = {reg, 0x00};
    std::sort(t.begin() + 2, t.end(), [](const IMX265_REG_S &a, const IMX265_REG_S &b) { return a.u16Addr < b.u16Addr; });
    return t;
}

// ---- tuning (placeholders of the ISP tuning)

constexpr SNS_TUNING_TABLE_S kTuningOn = {HI_TRUE, {64, 64, 64, 64, 60, 56, 52, 48, 44, 40, 36, 32, 28, 24, 20, 16}};

const SNS_TUNING_TABLE_S g_stIspDpc = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspLsc = kTuningOn;  // normal lens
const SNS_TUNING_TABLE_S g_stIspCa = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspClut = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspDrc = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspDemosaic = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspGamma = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspYuvSharpen = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspWdr = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspBayerNr = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspGe = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspAntiFalseColor = kTuningOn;
const SNS_TUNING_TABLE_S g_stIspEdgeMark = {HI_FALSE, {}};
const SNS_TUNING_TABLE_S g_stIspLdci = kTuningOn;

const SNS_NOISE_CALIBRATION_S g_stIspNoiseCalibration = {
    2, {{100.0f, 0.0187f, 0.1560f}, {1600.0f, 0.2990f, 2.4960f}}};

const AWB_CCM_S g_stAwbCcm_NormalLens = {
    3,
    {{6500, {0x0100, 0, 0, 0, 0x0100, 0, 0, 0, 0x0100}},
     {5000, {0x0100, 0, 0, 0, 0x0100, 0, 0, 0, 0x0100}},
     {2800, {0x0100, 0, 0, 0, 0x0100, 0, 0, 0, 0x0100}}}};

const AWB_AGC_TABLE_S g_stAwbAgcTable = {HI_TRUE, {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}};

const SNS_SPEC_AWB_FACT_S g_SpecAWBFactTbl = {1, {{256, 256}}};
const SNS_SPEC_AWB_KELVIN_S g_SpecKCAWBCaaTblControl = {2, {2800, 6500}, {256, 256}};

const SNS_DNG_COLOR_PARAM_S g_stDngColorParam = {{{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},
                                                {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}}};

// No P-iris lens is fitted: the attributes are handed over as the AE expects them.
const ISP_PIRIS_ATTR_S gstPirisAttr = {};

// AWB calibration of the mono sensor: unit gains at the reference temperature.
constexpr HI_U16 kImx265WbRefTemp = 5000;
constexpr HI_U16 kImx265StaticWb[4] = {256, 256, 256, 256};
constexpr HI_S32 kImx265WbPara[6] = {0, 256, 0, 0, 0, 0};

}  // namespace

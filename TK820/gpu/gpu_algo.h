// GPU algorithms: one descriptor per algorithm, each binding a frame set to the kernel its own way,
// with the parameter blocks the kernel reads and the display settings of the index pictures.
#pragma once

#include <cstdint>

#include "gpu/gpu_runtime.h"

// Reflectance: the five bands' records in band order.
extern gpuAlgoArgs fCaliParaRef[5];
static_assert(sizeof(fCaliParaRef) == 140);

// BO and EU index: the five bands' records, then the four class thresholds.
struct gpuBoiArgs {
    gpuAlgoArgs fCaliPara[5];
    float Thread_a;
    float Thread_b;
    float Thread_c;
    float Thread_d;
};
static_assert(sizeof(gpuBoiArgs) == 156);

struct gpuEuiArgs {
    gpuAlgoArgs fCaliPara[5];
    float threshold_a;
    float threshold_b;
    float threshold_c;
    float threshold_d;
};
static_assert(sizeof(gpuEuiArgs) == 156);

// The two-band indices: the pair's records (first band, then second) and the display range as
// fractions.
struct gpuNdviArgs {
    gpuAlgoArgs fCaliPara[2];
    float up;
    float down;
};
static_assert(sizeof(gpuNdviArgs) == 64);
struct gpuNdreArgs {
    gpuAlgoArgs fCaliPara[2];
    float up;
    float down;
};
static_assert(sizeof(gpuNdreArgs) == 64);
struct gpuGndviArgs {
    gpuAlgoArgs fCaliPara[2];
    float up;
    float down;
};
static_assert(sizeof(gpuGndviArgs) == 64);
struct gpuNdwiArgs {
    gpuAlgoArgs fCaliPara[2];
    float up;
    float down;
};
static_assert(sizeof(gpuNdwiArgs) == 64);

extern gpuBoiArgs gpuBoiPara;
extern gpuEuiArgs gpuEuiPara;
extern gpuNdviArgs gpuNdviPara;
extern gpuNdreArgs gpuNdrePara;
extern gpuGndviArgs gpuGndviPara;
extern gpuNdwiArgs gpuNdwiPara;

// The value each algorithm hands to the kernel as argument 0; the raw preview hands the
// gpuKernelType field of gpuKernelObj (7 to 11).
extern uint32_t gpuKernelRefType;
extern uint32_t gpuKernelNdviType;
extern uint32_t gpuKernelNdreType;
extern uint32_t gpuKernelGndviType;
extern uint32_t gpuKernelNdwiType;
extern uint32_t gpuKernelEuiType;
extern uint32_t gpuKernelBoiType;

// Set: the algorithm's next run rebuilds its kernel arguments 0, 16 (and 18) and reloads the
// grey-board values. Only the GPU thread's runs clear them.
extern uint8_t gpuColorRefFlush;
extern uint8_t gpuColorFlush;  // raw preview
extern uint8_t gpuKernelBoiFlush;
extern uint8_t gpuKernelEuiFlush;
extern uint8_t gpuColorGndviFlush;
extern uint8_t gpuColorNdreFlush;
extern uint8_t gpuColorNdviFlush;
extern uint8_t gpuColorNdwiFlush;

extern gpuKernelAlgoInfo gpuKernelRef;
extern gpuKernelAlgoInfo gpuKernelNdvi;
extern gpuKernelAlgoInfo gpuKernelNdre;
extern gpuKernelAlgoInfo gpuKernelGndvi;
extern gpuKernelAlgoInfo gpuKernelNdwi;
extern gpuKernelAlgoInfo gpuKernelEui;
extern gpuKernelAlgoInfo gpuKernelBoi;
extern gpuKernelAlgoInfo gpuKernelRawPreview;  // types 7 to 11

// Runs: bind the frame set's raw bands and a result block to the kernel, run it over 2048 x 1536 and
// return the result block (its pool in msg->gpuResultMemType). NULL, with nothing held, for raw
// blocks of a pool the GPU cannot read, when no result block is free, or when the kernel or the
// read-back failed: the block then goes back to its pool rather than carrying an older frame set's
// output on as this one's.
void *gpuKernel_REF(MsgBoxMsgInfo *msg);
void *gpuKernel_NDVI(MsgBoxMsgInfo *msg);
void *gpuKernel_NDRE(MsgBoxMsgInfo *msg);
void *gpuKernel_GNDVI(MsgBoxMsgInfo *msg);
void *gpuKernel_NDWI(MsgBoxMsgInfo *msg);
void *gpuKernel_EUI(MsgBoxMsgInfo *msg);
void *gpuKernel_BOI(MsgBoxMsgInfo *msg);
void *gpuKernel_RawPreview(MsgBoxMsgInfo *msg);

// Initialisations, when the algorithm becomes the running one: the next run refreshes. 0.
int gpuKernel_InitREF(gpuKernelAlgoInfo *info);
int gpuKernel_InitNDVI(gpuKernelAlgoInfo *info);
int gpuKernel_InitNDRE(gpuKernelAlgoInfo *info);
int gpuKernel_InitGNDVI(gpuKernelAlgoInfo *info);
int gpuKernelInit_NDWI(gpuKernelAlgoInfo *info);
int gpuKernel_InitEUI(gpuKernelAlgoInfo *info);
int gpuKernel_InitBOI(gpuKernelAlgoInfo *info);
int gpuKernel_InitRAW(gpuKernelAlgoInfo *info);

// Display settings. Two-band indices: val NULL rebuilds the colour items from the stored range,
// val {u, d} in percent sets the range (u capped at 100, d raised to -100; a range that is not
// decreasing, or not finite, is refused with -1 and nothing changes). BO and EU index: preset idx 0
// to 2 of the four thresholds (another idx keeps them). Reflectance and raw preview: only the
// refresh. 0 unless refused.
int gpuKernel_RefPrepareFlush(gpuKernelAlgoInfo *info, int idx, float *val);
int gpuKernel_NdviPrepareFlush(gpuKernelAlgoInfo *info, int idx, float *val);
int gpuKernel_NdrePrepareFlush(gpuKernelAlgoInfo *info, int idx, float *val);
int gpuKernel_GndviPrepareFlush(gpuKernelAlgoInfo *info, int idx, float *val);
int gpuKernel_NdwiPrepareFlush(gpuKernelAlgoInfo *info, int idx, float *val);
int gpuKernel_EuiPrepareFlush(gpuKernelAlgoInfo *info, int idx, float *val);
int gpuKernel_BoiPrepareFlush(gpuKernelAlgoInfo *info, int idx, float *val);
int gpuKernel_RawPrepareFlush(gpuKernelAlgoInfo *info, int idx, float *val);

// GPU algorithms: the eight descriptors of the runtime's table. A run binds the frame set's raw bands
// and a result block to "kernel_KZ", writes the per-frame exposure into the algorithm's parameter
// block and runs the kernel; the grey-board values and the type, parameter and colour buffers are
// rebuilt only on the first run after an initialisation.
#include "gpu/gpu_algo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Database/config.h"
#include "Hisilicon/qz_rgn.h"
#include "gpu/calibration.h"
#include "logger/logger.h"
#include "thread_apis/memp.h"
#include "util/zel_clock.h"

using namespace tk820;

// The REF algorithm's parameter block: one gpuAlgoArgs record per band, in band order 0 to 4.
// refresh fills in the grey-board fields and run fills in the per-frame exposure, then the whole
// block is written to argument 16.
gpuAlgoArgs fCaliParaRef[5];
// The starting thresholds equal preset 0 of thresholdPreset, so index 0 reapplies them unchanged.
gpuBoiArgs gpuBoiPara = {{}, -0.3f, 0.65f, -0.05f, 0.02f};
gpuEuiArgs gpuEuiPara = {{}, -0.3f, 0.65f, -0.05f, 0.02f};
// These floats are fractions. indexPrepareFlush with no values multiplies them by 100 to get the
// colour range in whole percent: for example, 1.0 and 0.3 become 100 and 30.
gpuNdviArgs gpuNdviPara = {{}, 1.0f, 0.3f};
gpuNdreArgs gpuNdrePara = {{}, 1.0f, 0.15f};
gpuGndviArgs gpuGndviPara = {{}, 1.0f, -1.0f};
gpuNdwiArgs gpuNdwiPara = {{}, 1.0f, -1.0f};

// Argument 0's buffer wraps these words with CL_MEM_USE_HOST_PTR, so they must stay at fixed
// addresses for as long as the buffer lives.
uint32_t gpuKernelRefType = GPU_KERNEL_REF;
uint32_t gpuKernelNdviType = GPU_KERNEL_NDVI;
uint32_t gpuKernelNdreType = GPU_KERNEL_NDRE;
uint32_t gpuKernelGndviType = GPU_KERNEL_GNDVI;
uint32_t gpuKernelNdwiType = GPU_KERNEL_NDWI;
uint32_t gpuKernelEuiType = GPU_KERNEL_EUI;
uint32_t gpuKernelBoiType = GPU_KERNEL_BOI;

// Zero at start. The Init and PrepareFlush functions set a flag to 1, and the next run of that
// algorithm calls refresh, which clears it again. REF and the raw preview have separate flags.
uint8_t gpuColorRefFlush;
uint8_t gpuColorFlush;
uint8_t gpuKernelBoiFlush;
uint8_t gpuKernelEuiFlush;
uint8_t gpuColorGndviFlush;
uint8_t gpuColorNdreFlush;
uint8_t gpuColorNdviFlush;
uint8_t gpuColorNdwiFlush;

// The name is what refresh prints in its log lines. The run, init and prepare functions all
// forward to the Algo records below.
gpuKernelAlgoInfo gpuKernelRef = {nullptr, 1, "REF", gpuKernel_REF, gpuKernel_InitREF, gpuKernel_RefPrepareFlush};
gpuKernelAlgoInfo gpuKernelNdvi = {nullptr, 1, "NDVI", gpuKernel_NDVI, gpuKernel_InitNDVI, gpuKernel_NdviPrepareFlush};
gpuKernelAlgoInfo gpuKernelNdre = {nullptr, 1, "NDRE", gpuKernel_NDRE, gpuKernel_InitNDRE, gpuKernel_NdrePrepareFlush};
gpuKernelAlgoInfo gpuKernelGndvi = {nullptr, 1, "GNDVI", gpuKernel_GNDVI, gpuKernel_InitGNDVI,
                                    gpuKernel_GndviPrepareFlush};
gpuKernelAlgoInfo gpuKernelNdwi = {nullptr, 1, "NDWI", gpuKernel_NDWI, gpuKernelInit_NDWI, gpuKernel_NdwiPrepareFlush};
gpuKernelAlgoInfo gpuKernelEui = {nullptr, 1, "EU Index", gpuKernel_EUI, gpuKernel_InitEUI, gpuKernel_EuiPrepareFlush};
gpuKernelAlgoInfo gpuKernelBoi = {nullptr, 1, "BO Index", gpuKernel_BOI, gpuKernel_InitBOI, gpuKernel_BoiPrepareFlush};
gpuKernelAlgoInfo gpuKernelRawPreview = {nullptr, 1, "RAW_Preview", gpuKernel_RawPreview, gpuKernel_InitRAW,
                                         gpuKernel_RawPrepareFlush};

namespace {

// The raw preview's own parameter block; the runtime's start-up block has the same name.
gpuAlgoArgs fCaliPara[5];
// Five records of 28 bytes each. If gpuAlgoArgs changes size, the build stops here instead of
// silently handing the kernel a different layout.
static_assert(sizeof(fCaliPara) == 140);

// One work item per pixel of the 2048 x 1536 frame. Both local sizes divide it exactly: 2048 / 32
// = 64 and 1536 / 4 = 384, and 2048 / 16 = 128.
constexpr size_t kGlobal[2] = {2048, 1536};
// 1920 * 1080 * 3 / 2 bytes. This is how much of an index result is read back when the result lies
// in the MEMP_GPU_RT pool.
constexpr size_t kPictureBytes = 3110400;  // 1920 x 1080 YVU 4:2:0
// An Index algorithm uploads 200 colour levels. A Threshold algorithm uploads the whole table of
// GPU_COLOR_ITEM_NUM items.
constexpr int kLevelMax = 200;
constexpr size_t kIndexColorBytes = kLevelMax * sizeof(gpuColor);
constexpr size_t kAllColorBytes = GPU_COLOR_ITEM_NUM * sizeof(gpuColor);

// Ref and Raw bind no colour buffer. Index and Threshold bind argument 18 but differ in how many
// colours they upload.
enum class Kind { Ref, Raw, Index, Threshold };

// What sets one algorithm's run apart from another's.
struct Algo {
    Kind kind;
    gpuKernelAlgoInfo *info;
    // This is a pointer because refresh builds argument 0 over it and RgnSync receives its current
    // value.
    uint32_t *type;  // argument 0's host value
    void *block;     // argument 16's host block
    size_t blockSize;
    // Record r belongs to band bands[r], so a two-band index has only records 0 and 1.
    gpuAlgoArgs *records;  // the bands' records at the start of the block
    int bands[5];          // band index from 0 of each record
    int bandCount;
    uint8_t *flush;
    // The local work-group width; the height is always 4.
    size_t workGroupX;
};

Algo algoRef{Kind::Ref, &gpuKernelRef, &gpuKernelRefType, fCaliParaRef, sizeof fCaliParaRef, fCaliParaRef,
             {0, 1, 2, 3, 4}, 5, &gpuColorRefFlush, 32};
// This type word is gpuKernelObj.gpuKernelType, which run overwrites from each message before the
// kernel runs.
Algo algoRaw{Kind::Raw, &gpuKernelRawPreview, &gpuKernelObj.gpuKernelType, fCaliPara, sizeof fCaliPara, fCaliPara,
             {0, 1, 2, 3, 4}, 5, &gpuColorFlush, 32};
// Band indices count from 0. For NDVI, record 0 is band 2 and record 1 is band 4.
Algo algoNdvi{Kind::Index, &gpuKernelNdvi, &gpuKernelNdviType, &gpuNdviPara, sizeof gpuNdviPara,
              gpuNdviPara.fCaliPara, {2, 4}, 2, &gpuColorNdviFlush, 16};
Algo algoNdre{Kind::Index, &gpuKernelNdre, &gpuKernelNdreType, &gpuNdrePara, sizeof gpuNdrePara,
              gpuNdrePara.fCaliPara, {3, 4}, 2, &gpuColorNdreFlush, 16};
Algo algoGndvi{Kind::Index, &gpuKernelGndvi, &gpuKernelGndviType, &gpuGndviPara, sizeof gpuGndviPara,
               gpuGndviPara.fCaliPara, {1, 4}, 2, &gpuColorGndviFlush, 16};
Algo algoNdwi{Kind::Index, &gpuKernelNdwi, &gpuKernelNdwiType, &gpuNdwiPara, sizeof gpuNdwiPara,
              gpuNdwiPara.fCaliPara, {1, 4}, 2, &gpuColorNdwiFlush, 16};
Algo algoEui{Kind::Threshold, &gpuKernelEui, &gpuKernelEuiType, &gpuEuiPara, sizeof gpuEuiPara, gpuEuiPara.fCaliPara,
             {0, 1, 2, 3, 4}, 5, &gpuKernelEuiFlush, 32};
Algo algoBoi{Kind::Threshold, &gpuKernelBoi, &gpuKernelBoiType, &gpuBoiPara, sizeof gpuBoiPara, gpuBoiPara.fCaliPara,
             {0, 1, 2, 3, 4}, 5, &gpuKernelBoiFlush, 32};

bool isIndex(const Algo &a) { return a.kind == Kind::Index || a.kind == Kind::Threshold; }

// Rebuilds arguments 0, 16 (and 18) over the algorithm's own host memory and reloads the
// grey-board values; errors only go into the printed code.
void refresh(Algo &a) {
    gpuKernelObjInfo &obj = gpuKernelObj;
    const bool index = isIndex(a);
    cl_int err = 0;
    // Only the colour buffer is skipped for Ref and Raw. An earlier index algorithm's colour
    // buffer therefore stays bound, because non-index kinds never touch argument 18.
    for (int arg : {GPU_PARAM_KERNEL_TYPE, GPU_PARAM_CALIPARA, GPU_PARAM_COLOR}) {
        if (arg == GPU_PARAM_COLOR && !index) continue;
        if (obj.memObjects[arg] != nullptr) err |= clReleaseMemObject(obj.memObjects[arg]);
        obj.memObjects[arg] = nullptr;
    }
    zelSleepMs(index ? 10 : 100);

    // Each buffer wraps the algorithm's own static host memory, so the blocking writes below only
    // make sure the device sees the current values.
    const cl_mem_flags ro = CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR;
    const size_t colorBytes = a.kind == Kind::Index ? kIndexColorBytes : kAllColorBytes;
    cl_int e = CL_SUCCESS;
    obj.memObjects[GPU_PARAM_KERNEL_TYPE] = clCreateBuffer(obj.context, ro, sizeof(uint32_t), a.type, &e);
    err |= e;
    obj.memObjects[GPU_PARAM_CALIPARA] = clCreateBuffer(obj.context, ro, a.blockSize, a.block, &e);
    err |= e;
    if (index) {
        obj.memObjects[GPU_PARAM_COLOR] = clCreateBuffer(obj.context, ro, colorBytes, obj.gpuColorItem, &e);
        err |= e;
    }
    err |= clSetKernelArg(obj.kernel, GPU_PARAM_CALIPARA, sizeof(cl_mem), &obj.memObjects[GPU_PARAM_CALIPARA]);
    if (index) err |= clSetKernelArg(obj.kernel, GPU_PARAM_COLOR, sizeof(cl_mem), &obj.memObjects[GPU_PARAM_COLOR]);
    err |= clSetKernelArg(obj.kernel, GPU_PARAM_KERNEL_TYPE, sizeof(cl_mem), &obj.memObjects[GPU_PARAM_KERNEL_TYPE]);

    // Worked example with R = 0.5 and L = 200: greyboardreflect becomes 0.0025, avgLValueInverse
    // 0.005 and threshold 400. The dark level is copied from stBand.
    for (int r = 0; r < a.bandCount; ++r) {
        const int band = a.bands[r];
        const float R = greyboardPara[band].greyboardreflect;
        const float L = greyboardPara[band].avgLValue;
        gpuAlgoArgs &rec = a.records[r];
        rec.greyboardreflect = R * (1.0f / L);
        rec.avgLValueInverse = 1.0f / L;
        rec.threshold = L / R;
        rec.blacklevel = static_cast<float>(stBand[band].DN_dark);
    }

    cl_command_queue q = obj.commandQueue;
    // The writes are blocking (CL_TRUE), so when refresh returns the device already holds the
    // block, the colours and the type.
    err |= clEnqueueWriteBuffer(q, obj.memObjects[GPU_PARAM_CALIPARA], CL_TRUE, 0, a.blockSize, a.block, 0, nullptr,
                                nullptr);
    if (index)
        err |= clEnqueueWriteBuffer(q, obj.memObjects[GPU_PARAM_COLOR], CL_TRUE, 0, colorBytes, obj.gpuColorItem, 0,
                                    nullptr, nullptr);
    err |= clEnqueueWriteBuffer(q, obj.memObjects[GPU_PARAM_KERNEL_TYPE], CL_TRUE, 0, sizeof(uint32_t), a.type, 0,
                                nullptr, nullptr);

    if (index) {
        if (a.kind == Kind::Index && a.info == &gpuKernelNdwi) printf("GPU kernel NDWI inti end %d\n", err);
        printf("gpuKernel_RefFlush %s end %d\n", a.info->name, err);
    } else {
        printf("gpuKernel_Flush %s end %d\n", a.info->name, err);
    }
    fflush(stdout);
    if (a.kind == Kind::Ref) {
        for (int b = 0; b < 5; ++b) {
            const gpuAlgoArgs &rec = fCaliParaRef[b];
            kx_printf(KX_LOG_WARNIG, "fCaliParaRef[%d].greyboardreflect: %f\n", b, greyboardPara[b].greyboardreflect);
            kx_printf(KX_LOG_WARNIG, "greyboardPara[%d].avgLValue: %f\n", b, greyboardPara[b].avgLValue);
            kx_printf(KX_LOG_WARNIG, "fCaliParaRef[%d].avgLValueInverse: %f\n", b, rec.avgLValueInverse);
            kx_printf(KX_LOG_WARNIG, "fCaliParaRef[%d].blacklevel: %f\n", b, rec.blacklevel);
            kx_printf(KX_LOG_WARNIG, "fCaliParaRef[%d].greyboardreflect *: %f\n", b, rec.greyboardreflect);
            kx_printf(KX_LOG_WARNIG, "fCaliParaRef[%d].threshold: %f\n", b, rec.threshold);
        }
    }
    *a.flush = 0;
    RgnSync(*a.type);
}

// Returns the filled result block, or nullptr when the raw memory type is neither kind or no
// result block can be taken. msg->gpuResultMemType tells the receiver which pool to free the block
// to.
void *run(Algo &a, MsgBoxMsgInfo *msg) {
    gpuKernelObjInfo &obj = gpuKernelObj;
    if (a.kind == Kind::Raw) obj.gpuKernelType = msg->gpuResultType;

    bool used[5] = {};
    for (int r = 0; r < a.bandCount; ++r) used[a.bands[r]] = true;
    // SVM binds all five band pointers. MEMP_RAW copies only the bands the algorithm uses into
    // device buffers of GPU_RAW_SIZE each, so a two-band index makes two copies.
    if (msg->gpuRawMemType == MEMP_GPU_VM) {
        for (cl_uint b = 0; b < 5; ++b) clSetKernelArgSVMPointer(obj.kernel, GPU_PARAM_RAW_CH1 + b, msg->vipipe[b].Raw);
    } else if (msg->gpuRawMemType == MEMP_RAW) {
        for (cl_uint b = 0; b < 5; ++b) {
            if (!used[b]) continue;
            cl_mem &buf = obj.memObjects[GPU_PARAM_RAW_CH1 + b];
            clSetKernelArg(obj.kernel, GPU_PARAM_RAW_CH1 + b, sizeof(cl_mem), &buf);
            clEnqueueWriteBuffer(obj.commandQueue, buf, CL_TRUE, 0, GPU_RAW_SIZE, msg->vipipe[b].Raw, 0, nullptr,
                                 nullptr);
        }
    } else {
        return nullptr;
    }

    // The SVM result pool comes first. If it is empty, the device result buffer is used and read
    // back into a MEMP_GPU_RT block after the kernel finishes.
    int resultType = MEMP_GPU_VM_RT;
    void *result = memp_malloc(MEMP_GPU_VM_RT);
    if (result != nullptr) {
        clSetKernelArgSVMPointer(obj.kernel, GPU_PARAM_RET_POOL, result);
    } else {
        resultType = MEMP_GPU_RT;
        result = memp_malloc(MEMP_GPU_RT);
        if (result == nullptr) return nullptr;
        clSetKernelArg(obj.kernel, GPU_PARAM_RET_POOL, sizeof(cl_mem), &obj.memObjects[GPU_PARAM_RET_POOL]);
    }

    // refresh runs after the buffers are bound but before the per-frame fields are set, so the
    // single write at 887 carries the fresh grey-board values and this frame's exposure together.
    if (*a.flush != 0) refresh(a);
    msg->gpuResultMemType = static_cast<uint32_t>(resultType);

    for (int r = 0; r < a.bandCount; ++r) {
        const int band = a.bands[r];
        gpuAlgoArgs &rec = a.records[r];
        rec.time = static_cast<float>(msg->vipipe[band].time);
        rec.gain = static_cast<float>(msg->vipipe[band].gain);
        // The reciprocal of the exposure term in calcRadiance. For example, c1 0.001, t 10, g 2
        // and c2 0.98 give 1 / (0.02 + 0.98) = 1.0.
        rec.numerator = static_cast<float>(1.0 / (stBand[band].c1 * static_cast<double>(rec.time) *
                                                      static_cast<double>(rec.gain) +
                                                  stBand[band].c2));
        // Only the raw preview refreshes the dark level per frame; the other algorithms set it in
        // refresh.
        if (a.kind == Kind::Raw) rec.blacklevel = static_cast<float>(stBand[band].DN_dark);
        if (a.kind == Kind::Ref) {
            kx_printf(KX_LOG_WARNIG, "fCaliParaRef[%d].time: %f\n", band, rec.time);
            kx_printf(KX_LOG_WARNIG, "fCaliParaRef[%d].gain: %f\n", band, rec.gain);
            kx_printf(KX_LOG_WARNIG, "stBand[%d].c1 %f\n", band, stBand[band].c1);
            kx_printf(KX_LOG_WARNIG, "stBand[%d].c2 %f\n", band, stBand[band].c2);
            kx_printf(KX_LOG_WARNIG, "fCaliParaRef[%d].numerator: %f\n", band, rec.numerator);
        }
    }
    // The whole block is written, including any range or threshold fields that follow the records.
    clEnqueueWriteBuffer(obj.commandQueue, obj.memObjects[GPU_PARAM_CALIPARA], CL_TRUE, 0, a.blockSize, a.block, 0,
                         nullptr, nullptr);

    const size_t offset[2] = {0, 0};
    const size_t local[2] = {a.workGroupX, 4};
    bool failed = false;
    // clFinish runs even after an enqueue error, so the queue is drained before the result block
    // is freed.
    cl_int err = clEnqueueNDRangeKernel(obj.commandQueue, obj.kernel, 2, offset, kGlobal, local, 0, nullptr, nullptr);
    if (err < 0) {
        kx_printf(KX_LOG_ERROR, "clEnqueueNDRangeKernel error! errNum = %d\n", err);
        failed = true;
    }
    clFinish(obj.commandQueue);

    if (resultType == MEMP_GPU_RT) {
        // Ref and Raw read GPU_RET_SIZE bytes. Index and Threshold read one 1920 x 1080 YVU 4:2:0
        // picture.
        const size_t bytes = a.kind == Kind::Ref || a.kind == Kind::Raw ? GPU_RET_SIZE : kPictureBytes;
        err = clEnqueueReadBuffer(obj.commandQueue, obj.memObjects[GPU_PARAM_RET_POOL], CL_TRUE, 0, bytes, result, 0,
                                  nullptr, nullptr);
        if (err != CL_SUCCESS) {
            printf("clEnqueueReadBuffer error! errNum = 0x%x\n", static_cast<unsigned>(err));
            fflush(stdout);
            failed = true;
        }
    }
    // A block the kernel did not fill may still hold an earlier frame set's output, even another
    // capture's reflectance: it would be saved or shown as this frame set's.
    if (failed) {
        memp_free(resultType, result);
        return nullptr;
    }
    return result;
}

// Colour items of a two-band index from its stored or new range, in whole percent.
void buildColorItems(Algo &a, gpuColor *map, int upPercent, int downPercent) {
    gpuKernelObjInfo &obj = gpuKernelObj;
    loadGpuColorItem(obj.gpuColorItem, upPercent, downPercent, kLevelMax, map, COLOR_BAR_WIDTH, COLOR_BAR_HEIGHT,
                     obj.ColorDesc, &obj.ColorDescNum);
    obj.gpuColorRaw = map;
    *a.flush = 1;
}

// Percent of a range fraction or bound, truncated, kept where int conversion is defined.
int toPercent(float v) { return static_cast<int>(std::clamp(v, -1.0e6f, 1.0e6f)); }

// With no values, it rebuilds the colours from the stored up and down fractions. With values
// given, val[0] and val[1] are the top and bottom in percent, for example {80, 20}, which stores
// 0.8 and 0.2. It returns -1 and changes nothing for a non-finite value or an empty range.
int indexPrepareFlush(Algo &a, gpuColor *map, float &up, float &down, const float *val) {
    if (val == nullptr) {
        // The kernel reads the range capped the same way; loadGpuColorItem takes only -100..100.
        const int u = std::min(toPercent(up * 100.0f), 100);
        const int d = std::max(toPercent(down * 100.0f), -100);
        buildColorItems(a, map, u, d);
        return 0;
    }
    if (!std::isfinite(val[0]) || !std::isfinite(val[1])) return -1;
    // Only the colour range is capped to -100..100. For example, {150, -150} builds colours for
    // 100..-100 while up and down store 1.5 and -1.5.
    const int upPercent = std::min(toPercent(val[0]), 100);
    const int downPercent = std::max(toPercent(val[1]), -100);
    // An equal or reversed pair after capping, such as {20, 20}, is rejected.
    if (downPercent >= upPercent) return -1;
    up = val[0] / 100.0f;
    down = val[1] / 100.0f;
    buildColorItems(a, map, upPercent, downPercent);
    return 0;
}

// Any index outside 0..2 leaves the four thresholds as they are.
void thresholdPreset(int idx, float &a, float &b, float &c, float &d) {
    static constexpr float presets[3][4] = {{-0.3f, 0.65f, -0.05f, 0.02f},
                                            {-0.3f, 0.85f, 0.2f, 0.02f},
                                            {-0.3f, 0.3f, -0.3f, 0.02f}};
    if (idx < 0 || idx > 2) return;
    a = presets[idx][0];
    b = presets[idx][1];
    c = presets[idx][2];
    d = presets[idx][3];
}

// For Ref and Raw: no palette is used, and the next run only rebuilds arguments 0 and 16.
int plainFlush(Algo &a) {
    gpuKernelObj.gpuColorRaw = nullptr;
    *a.flush = 1;
    return 0;
}

// Both threshold indices use the river palette; it is uploaded whole because Kind::Threshold uses
// the full colour count.
int riverFlush(Algo &a) {
    gpuKernelObj.gpuColorRaw = gpuColorRaw_River;
    *a.flush = 1;
    return 0;
}

}  // namespace

// The entry points of the descriptor table, each running its own Algo record.
void *gpuKernel_REF(MsgBoxMsgInfo *msg) { return run(algoRef, msg); }
void *gpuKernel_NDVI(MsgBoxMsgInfo *msg) { return run(algoNdvi, msg); }
void *gpuKernel_NDRE(MsgBoxMsgInfo *msg) { return run(algoNdre, msg); }
void *gpuKernel_GNDVI(MsgBoxMsgInfo *msg) { return run(algoGndvi, msg); }
void *gpuKernel_NDWI(MsgBoxMsgInfo *msg) { return run(algoNdwi, msg); }
void *gpuKernel_EUI(MsgBoxMsgInfo *msg) { return run(algoEui, msg); }
void *gpuKernel_BOI(MsgBoxMsgInfo *msg) { return run(algoBoi, msg); }
void *gpuKernel_RawPreview(MsgBoxMsgInfo *msg) { return run(algoRaw, msg); }

int gpuKernel_InitREF(gpuKernelAlgoInfo *) { return plainFlush(algoRef); }
int gpuKernel_InitRAW(gpuKernelAlgoInfo *) { return plainFlush(algoRaw); }
// Initialising an index rebuilds its colours from the stored range, through the nullptr branch of
// indexPrepareFlush.
int gpuKernel_InitNDVI(gpuKernelAlgoInfo *info) { return gpuKernel_NdviPrepareFlush(info, 0, nullptr); }
int gpuKernel_InitNDRE(gpuKernelAlgoInfo *info) { return gpuKernel_NdrePrepareFlush(info, 0, nullptr); }
int gpuKernel_InitGNDVI(gpuKernelAlgoInfo *info) { return gpuKernel_GndviPrepareFlush(info, 0, nullptr); }
int gpuKernelInit_NDWI(gpuKernelAlgoInfo *info) { return gpuKernel_NdwiPrepareFlush(info, 0, nullptr); }
// EUI's initialisation keeps its current thresholds, while BOI's goes through preset 0.
int gpuKernel_InitEUI(gpuKernelAlgoInfo *) { return riverFlush(algoEui); }
int gpuKernel_InitBOI(gpuKernelAlgoInfo *info) { return gpuKernel_BoiPrepareFlush(info, 0, nullptr); }

int gpuKernel_RefPrepareFlush(gpuKernelAlgoInfo *, int, float *) { return plainFlush(algoRef); }
int gpuKernel_RawPrepareFlush(gpuKernelAlgoInfo *, int, float *) { return plainFlush(algoRaw); }

int gpuKernel_NdviPrepareFlush(gpuKernelAlgoInfo *, int, float *val) {
    return indexPrepareFlush(algoNdvi, gpuColorRaw_G_R, gpuNdviPara.up, gpuNdviPara.down, val);
}
int gpuKernel_NdrePrepareFlush(gpuKernelAlgoInfo *, int, float *val) {
    return indexPrepareFlush(algoNdre, gpuColorRaw_G_R, gpuNdrePara.up, gpuNdrePara.down, val);
}
int gpuKernel_GndviPrepareFlush(gpuKernelAlgoInfo *, int, float *val) {
    return indexPrepareFlush(algoGndvi, gpuColorRaw_G_R, gpuGndviPara.up, gpuGndviPara.down, val);
}
int gpuKernel_NdwiPrepareFlush(gpuKernelAlgoInfo *, int, float *val) {
    return indexPrepareFlush(algoNdwi, gpuColorRaw_B_R, gpuNdwiPara.up, gpuNdwiPara.down, val);
}

// idx picks one of the three presets, and the river palette is flagged for refresh either way.
int gpuKernel_EuiPrepareFlush(gpuKernelAlgoInfo *, int idx, float *) {
    thresholdPreset(idx, gpuEuiPara.threshold_a, gpuEuiPara.threshold_b, gpuEuiPara.threshold_c,
                    gpuEuiPara.threshold_d);
    return riverFlush(algoEui);
}
int gpuKernel_BoiPrepareFlush(gpuKernelAlgoInfo *, int idx, float *) {
    thresholdPreset(idx, gpuBoiPara.Thread_a, gpuBoiPara.Thread_b, gpuBoiPara.Thread_c, gpuBoiPara.Thread_d);
    return riverFlush(algoBoi);
}

// The multispectral board's media platform as the program calls it: system and video buffers, the
// MIPI receiver requests, video input, the ISP with its AE and AWB libraries and the sensor-driver
// interface, and the output side: VPSS, the encoders, video output with HDMI, and overlay regions.
// Types, constants and error numbers are our own; only the values the program relies on are the
// board's (the two error codes, the receiver record's size and requests, the library names, the
// payload types and the HDMI interface).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- basic types

typedef int32_t HI_S32;
// The HI_ aliases pin each field to a fixed width through stdint types, which is what the size and
// offset checks on the receiver record at the end of the header depend on.
typedef uint32_t HI_U32;
typedef uint64_t HI_U64;
typedef uint16_t HI_U16;
typedef int16_t HI_S16;
typedef uint8_t HI_U8;
typedef int8_t HI_S8;
typedef char HI_CHAR;
typedef float HI_FLOAT;
typedef double HI_DOUBLE;
typedef void HI_VOID;
// HI_BOOL is an enum, not bool: it takes an enum's storage inside records, and C++ code must cast
// true or a comparison result before it can assign one to it.
typedef enum { HI_FALSE = 0, HI_TRUE = 1 } HI_BOOL;

// Success is zero. A failing call returns either HI_FAILURE or one of the module codes built by
// HI_DEF_ERR below, and every such code is negative as HI_S32, so a test of "< 0" catches both.
#define HI_SUCCESS 0
#define HI_FAILURE (-1)

// Every handle is a plain integer, so the compiler does not notice a pipe number passed where a
// channel or a VPSS group is expected.
typedef HI_S32 VI_DEV;
typedef HI_S32 VI_PIPE;
typedef HI_S32 VI_CHN;
typedef HI_S32 VPSS_GRP;
typedef HI_S32 VPSS_GRP_PIPE;
typedef HI_S32 VPSS_CHN;
typedef HI_S32 VENC_CHN;
typedef HI_S32 VO_DEV;
typedef HI_S32 VO_LAYER;
typedef HI_S32 VO_CHN;
typedef HI_S32 RGN_HANDLE;
typedef HI_S32 SLAVE_DEV;
typedef HI_S32 SENSOR_ID;
// Pool and block handles are unsigned, unlike the other handles: a failure can never show as a
// negative value here, only as the all-ones value defined just below.
typedef HI_U32 VB_POOL;
typedef HI_U32 VB_BLK;

// (HI_U32)-1 is 0xFFFFFFFF. Compare a VB_POOL or VB_BLK against these names; a "< 0" test on the
// unsigned type is always false.
#define VB_INVALID_POOLID ((HI_U32)-1)
#define VB_INVALID_HANDLE ((HI_U32)-1)

// ---------------------------------------------------------------- limits

#define VI_MAX_DEV_NUM 8
// These limits size the fixed arrays in the records below, for example VI_MAX_PIPE_NUM for the
// per-pipe modes and the bound pipe list, and VB_MAX_COMM_POOLS for the common pool table.
#define VI_MAX_PIPE_NUM 10
#define VI_MAX_CHN_NUM 1
#define VPSS_MAX_GRP_NUM 32
#define VPSS_MAX_PHY_CHN_NUM 4
#define VPSS_MAX_CHN_NUM 12
#define VENC_MAX_CHN_NUM 16
#define RGN_HANDLE_MAX 128
#define VB_MAX_COMM_POOLS 16
#define VB_MAX_POOLS 64
#define ISP_AE_ROUTE_MAX_NODES 16
#define ISP_MAX_SLAVE_DEV 4
#define MIPI_MAX_DEV_NUM 8
#define SNS_MAX_CLK_SOURCE_NUM 4
#define SNS_MAX_RST_SOURCE_NUM 4
#define MAX_MMZ_NAME_LEN 32
#define ALG_LIB_NAME_SIZE_MAX 20
// AE_ZONE_ROW by AE_ZONE_COLUMN gives 15 × 17 = 255 one-byte weights in the AE statistics weight
// table.
#define AE_ZONE_ROW 15
#define AE_ZONE_COLUMN 17
// GAMMA_NODE_NUM sizes the gamma table at 1025 sixteen-bit entries.
#define GAMMA_NODE_NUM 1025
#define CCM_MATRIX_SIZE 9
#define CCM_MATRIX_NUM 7
#define ISP_AUTO_ISO_STRENGTH_NUM 16
// ISP_MAX_SNS_REGS bounds the register writes a sensor driver can hand over in one
// ISP_SNS_REGS_INFO_S, at 32.
#define ISP_MAX_SNS_REGS 32
#define ISP_BAYER_CHN_NUM 4

// ---------------------------------------------------------------- modules and error codes

typedef enum {
    // Besides naming a module in MPP_CHN_S, each value lands in bits 16 to 23 of that module's
    // error codes, through HI_DEF_ERR.
    HI_ID_VENC = 0x08,
    HI_ID_ISP = 0x1C,
    HI_ID_VB = 0x31,
    HI_ID_SYS = 0x32,
    HI_ID_VI = 0x33,
    HI_ID_VPSS = 0x34,
    HI_ID_VO = 0x35,
    HI_ID_HDMI = 0x36,
    HI_ID_RGN = 0x37,
    HI_ID_AE = 0x38,
    HI_ID_AWB = 0x39,
    HI_ID_AVS = 0x3A,  // the stitching module: not simulated, so every bind with it is not supported
} MOD_ID_E;

// Error numbers fill the low bits of a module error code. They run from 1 to 16, so 0 is never an
// error number.
typedef enum {
    EN_ERR_INVALID_DEVID = 1,
    EN_ERR_INVALID_CHNID = 2,
    EN_ERR_ILLEGAL_PARAM = 3,
    EN_ERR_EXIST = 4,
    EN_ERR_UNEXIST = 5,
    EN_ERR_NULL_PTR = 6,
    EN_ERR_NOT_CONFIG = 7,
    EN_ERR_NOT_SUPPORT = 8,
    EN_ERR_NOT_PERM = 9,
    EN_ERR_NOMEM = 10,
    EN_ERR_NOBUF = 11,
    EN_ERR_BUF_EMPTY = 12,
    EN_ERR_BUF_FULL = 13,
    EN_ERR_NOTREADY = 14,
    EN_ERR_BADADDR = 15,
    EN_ERR_BUSY = 16,
} HI_ERR_CODE_E;

// Builds a module error code from a module and an error number. For the ISP (0x1C) and
// EN_ERR_NULL_PTR (6): 0xA0000000 | 0x001C0000 | 0x8000 | 6 = 0xA01C8006, which the checks at the
// end pin. Bit 31 is set, so the HI_S32 cast makes every code negative.
#define HI_DEF_ERR(mod, err) ((HI_S32)(0xA0000000u | ((HI_U32)(mod) << 16) | 0x8000u | (HI_U32)(err)))

// Expands to sixteen enumerators, HI_ERR_<MOD>_<ERR>, one for each HI_ERR_CODE_E value. The last
// one has no trailing comma, so the enum below puts a comma after each use.
#define HI_DEF_MOD_ERRS(MOD, ID)                                                   \
    HI_ERR_##MOD##_INVALID_DEVID = HI_DEF_ERR(ID, EN_ERR_INVALID_DEVID),           \
    HI_ERR_##MOD##_INVALID_CHNID = HI_DEF_ERR(ID, EN_ERR_INVALID_CHNID),           \
    HI_ERR_##MOD##_ILLEGAL_PARAM = HI_DEF_ERR(ID, EN_ERR_ILLEGAL_PARAM),           \
    HI_ERR_##MOD##_EXIST = HI_DEF_ERR(ID, EN_ERR_EXIST),                           \
    HI_ERR_##MOD##_UNEXIST = HI_DEF_ERR(ID, EN_ERR_UNEXIST),                       \
    HI_ERR_##MOD##_NULL_PTR = HI_DEF_ERR(ID, EN_ERR_NULL_PTR),                     \
    HI_ERR_##MOD##_NOT_CONFIG = HI_DEF_ERR(ID, EN_ERR_NOT_CONFIG),                 \
    HI_ERR_##MOD##_NOT_SUPPORT = HI_DEF_ERR(ID, EN_ERR_NOT_SUPPORT),               \
    HI_ERR_##MOD##_NOT_PERM = HI_DEF_ERR(ID, EN_ERR_NOT_PERM),                     \
    HI_ERR_##MOD##_NOMEM = HI_DEF_ERR(ID, EN_ERR_NOMEM),                           \
    HI_ERR_##MOD##_NOBUF = HI_DEF_ERR(ID, EN_ERR_NOBUF),                           \
    HI_ERR_##MOD##_BUF_EMPTY = HI_DEF_ERR(ID, EN_ERR_BUF_EMPTY),                   \
    HI_ERR_##MOD##_BUF_FULL = HI_DEF_ERR(ID, EN_ERR_BUF_FULL),                     \
    HI_ERR_##MOD##_NOTREADY = HI_DEF_ERR(ID, EN_ERR_NOTREADY),                     \
    HI_ERR_##MOD##_BADADDR = HI_DEF_ERR(ID, EN_ERR_BADADDR),                       \
    HI_ERR_##MOD##_BUSY = HI_DEF_ERR(ID, EN_ERR_BUSY)

// One unnamed enum holds the codes of all eleven modules. Each value is a negative int after the
// cast, so it fits an enumerator; an example is HI_ERR_VENC_NOT_SUPPORT = 0xA0088008.
enum {
    HI_DEF_MOD_ERRS(VB, HI_ID_VB),
    HI_DEF_MOD_ERRS(SYS, HI_ID_SYS),
    HI_DEF_MOD_ERRS(VI, HI_ID_VI),
    HI_DEF_MOD_ERRS(ISP, HI_ID_ISP),
    HI_DEF_MOD_ERRS(AE, HI_ID_AE),
    HI_DEF_MOD_ERRS(AWB, HI_ID_AWB),
    HI_DEF_MOD_ERRS(VENC, HI_ID_VENC),
    HI_DEF_MOD_ERRS(VPSS, HI_ID_VPSS),
    HI_DEF_MOD_ERRS(VO, HI_ID_VO),
    HI_DEF_MOD_ERRS(HDMI, HI_ID_HDMI),
    HI_DEF_MOD_ERRS(RGN, HI_ID_RGN),
};

// ---------------------------------------------------------------- common records

typedef struct {
    // Sizes are unsigned. RECT_S below keeps a signed origin with an unsigned width and height.
    HI_U32 u32Width;
    HI_U32 u32Height;
} SIZE_S;

typedef struct {
    HI_S32 s32X;
    HI_S32 s32Y;
    HI_U32 u32Width;
    HI_U32 u32Height;
} RECT_S;

typedef struct {
    HI_S32 s32X;
    HI_S32 s32Y;
} POINT_S;

// A source rate and a destination rate, both signed.
typedef struct {
    HI_S32 s32SrcFrameRate;
    HI_S32 s32DstFrameRate;
} FRAME_RATE_CTRL_S;

// A module, device and channel triple names one end of a bind, or the channel a region attaches
// to.
typedef struct {
    MOD_ID_E enModId;
    HI_S32 s32DevId;
    HI_S32 s32ChnId;
} MPP_CHN_S;

// Zero is the YVU semi-planar 4:2:0 format, so a zero-filled record names that format.
// PIXEL_FORMAT_BUTT counts the values.
typedef enum {
    PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 0,
    PIXEL_FORMAT_YUV_SEMIPLANAR_420,
    PIXEL_FORMAT_RGB_BAYER_12BPP,
    PIXEL_FORMAT_RGB_BAYER_16BPP,
    PIXEL_FORMAT_ARGB_1555,
    PIXEL_FORMAT_BUTT
} PIXEL_FORMAT_E;

// Each of these enums has a single named value at 0 and a _BUTT count after it. A zero-filled
// record therefore already holds the only named value.
typedef enum { DYNAMIC_RANGE_SDR8 = 0, DYNAMIC_RANGE_BUTT } DYNAMIC_RANGE_E;
typedef enum { VIDEO_FORMAT_LINEAR = 0, VIDEO_FORMAT_BUTT } VIDEO_FORMAT_E;
typedef enum { COMPRESS_MODE_NONE = 0, COMPRESS_MODE_BUTT } COMPRESS_MODE_E;
typedef enum {
    DATA_BITWIDTH_8 = 0,
    DATA_BITWIDTH_10,
    DATA_BITWIDTH_12,
    DATA_BITWIDTH_14,
    DATA_BITWIDTH_16,
    DATA_BITWIDTH_BUTT
} DATA_BITWIDTH_E;
typedef enum { VIDEO_FIELD_FRAME = 0, VIDEO_FIELD_BUTT } VIDEO_FIELD_E;
typedef enum { COLOR_GAMUT_BT601 = 0, COLOR_GAMUT_BT709, COLOR_GAMUT_BUTT } COLOR_GAMUT_E;
typedef enum { WDR_MODE_NONE = 0, WDR_MODE_BUTT } WDR_MODE_E;
typedef enum { OP_TYPE_AUTO = 0, OP_TYPE_MANUAL = 1, OP_TYPE_BUTT } ISP_OP_TYPE_E;
// OPERATION_MODE_E is the very same type as ISP_OP_TYPE_E, so OP_TYPE_AUTO (0) and OP_TYPE_MANUAL
// (1) serve both names.
typedef ISP_OP_TYPE_E OPERATION_MODE_E;

// A frame carries three strides, three physical addresses and three virtual addresses, one per
// plane. A two-plane semi-planar format leaves the third entry of each unused.
typedef struct {
    HI_U32 u32Width;
    HI_U32 u32Height;
    VIDEO_FIELD_E enField;
    PIXEL_FORMAT_E enPixelFormat;
    VIDEO_FORMAT_E enVideoFormat;
    COMPRESS_MODE_E enCompressMode;
    DYNAMIC_RANGE_E enDynamicRange;
    COLOR_GAMUT_E enColorGamut;
    HI_U32 u32Stride[3];
    HI_U64 u64PhyAddr[3];
    HI_U64 u64VirAddr[3];
    HI_U32 u32TimeRef;
    HI_U64 u64PTS;
    HI_U64 u64PrivateData;
    HI_U32 u32FrameFlag;
} VIDEO_FRAME_S;

// The frame record plus its pool and module. The check at the end keeps the whole record within 1
// KiB.
typedef struct {
    VIDEO_FRAME_S stVFrame;
    HI_U32 u32PoolId;
    MOD_ID_E enModId;
} VIDEO_FRAME_INFO_S;

// ---------------------------------------------------------------- SYS and VB

typedef enum { VI_OFFLINE_VPSS_OFFLINE = 0, VI_OFFLINE_VPSS_ONLINE, VI_ONLINE_VPSS_OFFLINE, VI_ONLINE_VPSS_ONLINE } VI_VPSS_MODE_E;

// Holds one VI-VPSS mode per pipe, indexed by pipe number, so there are VI_MAX_PIPE_NUM (10)
// entries.
typedef struct {
    VI_VPSS_MODE_E aenMode[VI_MAX_PIPE_NUM];
} VI_VPSS_MODE_S;

// The remap modes are none, uncached and cached.
typedef enum { VB_REMAP_MODE_NONE = 0, VB_REMAP_MODE_NOCACHE, VB_REMAP_MODE_CACHED, VB_REMAP_MODE_BUTT } VB_REMAP_MODE_E;

// A pool is blocks of one size times a count. acMmzName is a fixed 32-character field, not a
// pointer.
typedef struct {
    HI_U64 u64BlkSize;
    HI_U32 u32BlkCnt;
    VB_REMAP_MODE_E enRemapMode;
    HI_CHAR acMmzName[MAX_MMZ_NAME_LEN];
} VB_POOL_CONFIG_S;

// u32MaxPoolCnt counts the used entries of astCommPool, which has room for VB_MAX_COMM_POOLS (16).
typedef struct {
    HI_U32 u32MaxPoolCnt;
    VB_POOL_CONFIG_S astCommPool[VB_MAX_COMM_POOLS];
} VB_CONFIG_S;

// Declarations only; the simulation provides the bodies. HI_MPI_SYS_Munmap takes the same size
// that was passed to Mmap or MmapCache.
HI_S32 HI_MPI_SYS_Exit(void);
HI_S32 HI_MPI_SYS_Init(void);
HI_S32 HI_MPI_SYS_SetVIVPSSMode(const VI_VPSS_MODE_S *pstVIVPSSMode);
HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn);
HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn);
HI_S32 HI_MPI_SYS_InitPTSBase(HI_U64 u64PTSBase);
HI_S32 HI_MPI_SYS_GetCurPTS(HI_U64 *pu64CurPTS);
HI_VOID *HI_MPI_SYS_Mmap(HI_U64 u64PhyAddr, HI_U32 u32Size);
HI_VOID *HI_MPI_SYS_MmapCache(HI_U64 u64PhyAddr, HI_U32 u32Size);
HI_S32 HI_MPI_SYS_Munmap(HI_VOID *pVirAddr, HI_U32 u32Size);

// HI_MPI_VB_CreatePool and HI_MPI_VB_GetBlock return unsigned handles, so test them against
// VB_INVALID_POOLID and VB_INVALID_HANDLE.
HI_S32 HI_MPI_VB_Exit(void);
HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S *pstVbConfig);
HI_S32 HI_MPI_VB_Init(void);
VB_POOL HI_MPI_VB_CreatePool(VB_POOL_CONFIG_S *pstVbPoolCfg);
VB_BLK HI_MPI_VB_GetBlock(VB_POOL Pool, HI_U64 u64BlkSize, const HI_CHAR *pcMmzName);
HI_U64 HI_MPI_VB_Handle2PhysAddr(VB_BLK Block);
HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK Block);

// ---------------------------------------------------------------- MIPI receiver node "/dev/hi_mipi"

typedef HI_U32 combo_dev_t;
// The receiver requests pass these 4-byte values by pointer. Their size is part of each request
// number built below.
typedef HI_U32 sns_clk_source_t;
typedef HI_U32 sns_rst_source_t;

// LANE_DIVIDE_MODE_A is 10, not 1, so the lane divide values are not contiguous.
typedef enum { LANE_DIVIDE_MODE_0 = 0, LANE_DIVIDE_MODE_A = 10 } lane_divide_mode_t;
typedef enum { INPUT_MODE_MIPI = 0, INPUT_MODE_SLVS = 1 } input_mode_t;
typedef enum { MIPI_DATA_RATE_X1 = 0, MIPI_DATA_RATE_X2 = 1 } mipi_data_rate_t;
typedef enum { DATA_TYPE_RAW_8BIT = 0, DATA_TYPE_RAW_10BIT, DATA_TYPE_RAW_12BIT, DATA_TYPE_RAW_14BIT, DATA_TYPE_RAW_16BIT } data_type_t;
typedef enum { HI_MIPI_WDR_MODE_NONE = 0 } mipi_wdr_mode_t;

// MIPI_LANE_NUM sets 8 sixteen-bit lane ids (16 bytes). WDR_VC_NUM sets 4 sixteen-bit data types
// (8 bytes).
#define MIPI_LANE_NUM 8
#define WDR_VC_NUM 4

typedef struct {
    HI_S32 x;
    HI_S32 y;
    HI_U32 width;
    HI_U32 height;
} img_rect_t;

// Layout inside the union: input_data_type at +0, wdr_mode at +4, lane_id at +8 and data_type at
// +24. That makes 32 bytes, well inside the 592-byte reserve.
typedef struct {
    data_type_t input_data_type;
    mipi_wdr_mode_t wdr_mode;
    HI_S16 lane_id[MIPI_LANE_NUM];
    HI_S16 data_type[WDR_VC_NUM];
} mipi_dev_attr_t;

// devno sits at 0, input_mode at 4, data_rate at 8 and img_rect at 12 to 28, and the union starts
// at 28. With the 592-byte reserve the record is 620 bytes, which the checks at the end hold.
typedef struct {
    combo_dev_t devno;
    input_mode_t input_mode;
    mipi_data_rate_t data_rate;
    img_rect_t img_rect;
    union {
        mipi_dev_attr_t mipi_attr;
        // The reserve fixes the union at 592 bytes, whatever the attribute member in use, so the
        // record keeps the size the request numbers encode.
        HI_U8 reserved[592];
    };
} combo_dev_attr_t;

// _IOW encodes the magic 'm', the command number and the size of the argument type.
// HI_MIPI_SET_DEV_ATTR carries sizeof(combo_dev_attr_t) = 620, so any change to that record
// changes the request number itself.
#define HI_MIPI_IOC_MAGIC 'm'
#define HI_MIPI_SET_DEV_ATTR _IOW(HI_MIPI_IOC_MAGIC, 0x01, combo_dev_attr_t)
// Each of the remaining requests passes a pointer to one 4-byte number: a reset or clock source, a
// device, or a lane divide mode. Reset and unreset, and enable and disable, come in pairs.
#define HI_MIPI_RESET_SENSOR _IOW(HI_MIPI_IOC_MAGIC, 0x05, sns_rst_source_t)
#define HI_MIPI_UNRESET_SENSOR _IOW(HI_MIPI_IOC_MAGIC, 0x06, sns_rst_source_t)
#define HI_MIPI_RESET_MIPI _IOW(HI_MIPI_IOC_MAGIC, 0x07, combo_dev_t)
#define HI_MIPI_UNRESET_MIPI _IOW(HI_MIPI_IOC_MAGIC, 0x08, combo_dev_t)
#define HI_MIPI_RESET_SLVS _IOW(HI_MIPI_IOC_MAGIC, 0x09, combo_dev_t)
#define HI_MIPI_UNRESET_SLVS _IOW(HI_MIPI_IOC_MAGIC, 0x0a, combo_dev_t)
#define HI_MIPI_SET_HS_MODE _IOW(HI_MIPI_IOC_MAGIC, 0x0b, lane_divide_mode_t)
#define HI_MIPI_ENABLE_MIPI_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x0c, combo_dev_t)
#define HI_MIPI_DISABLE_MIPI_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x0d, combo_dev_t)
#define HI_MIPI_ENABLE_SLVS_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x0e, combo_dev_t)
#define HI_MIPI_DISABLE_SLVS_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x0f, combo_dev_t)
#define HI_MIPI_ENABLE_SENSOR_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x10, sns_clk_source_t)
#define HI_MIPI_DISABLE_SENSOR_CLOCK _IOW(HI_MIPI_IOC_MAGIC, 0x11, sns_clk_source_t)

// ---------------------------------------------------------------- VI

typedef enum { VI_MODE_BT656 = 0, VI_MODE_MIPI = 5, VI_MODE_LVDS = 6 } VI_INTF_MODE_E;
// The work modes are single, 2-way and 4-way multiplexing, numbered 0 to 2.
typedef enum { VI_WORK_MODE_1Multiplex = 0, VI_WORK_MODE_2Multiplex, VI_WORK_MODE_4Multiplex } VI_WORK_MODE_E;
typedef enum { VI_SCAN_INTERLACED = 0, VI_SCAN_PROGRESSIVE } VI_SCAN_MODE_E;
typedef enum { VI_DATA_SEQ_VUVU = 0, VI_DATA_SEQ_UVUV, VI_DATA_SEQ_UYVY, VI_DATA_SEQ_VYUY, VI_DATA_SEQ_YUYV, VI_DATA_SEQ_YVYU } VI_DATA_SEQ_E;
typedef enum { VI_VSYNC_FIELD = 0, VI_VSYNC_PULSE } VI_VSYNC_E;
typedef enum { VI_VSYNC_NEG_HIGH = 0, VI_VSYNC_NEG_LOW } VI_VSYNC_NEG_E;
typedef enum { VI_HSYNC_VALID_SINGNAL = 0, VI_HSYNC_PULSE } VI_HSYNC_E;
typedef enum { VI_HSYNC_NEG_HIGH = 0, VI_HSYNC_NEG_LOW } VI_HSYNC_NEG_E;
typedef enum { VI_VSYNC_NORM_PULSE = 0, VI_VSYNC_VALID_SINGAL } VI_VSYNC_VALID_E;
typedef enum { VI_VSYNC_VALID_NEG_HIGH = 0, VI_VSYNC_VALID_NEG_LOW } VI_VSYNC_VALID_NEG_E;
typedef enum { VI_DATA_TYPE_YUV = 0, VI_DATA_TYPE_RGB } VI_DATA_TYPE_E;
typedef enum { VI_REPHASE_MODE_NONE = 0, VI_REPHASE_MODE_SKIP_1_2, VI_REPHASE_MODE_BUTT } VI_REPHASE_MODE_E;
typedef enum { DATA_RATE_X1 = 0, DATA_RATE_X2 } DATA_RATE_E;
typedef enum { VI_PIPE_BYPASS_NONE = 0, VI_PIPE_BYPASS_FE, VI_PIPE_BYPASS_BE } VI_PIPE_BYPASS_MODE_E;
typedef enum { VI_NR_REF_FROM_RFR = 0, VI_NR_REF_FROM_CHN0 } VI_NR_REF_SOURCE_E;

// Nine unsigned values: three horizontal ones, then two groups of three vertical ones.
typedef struct {
    HI_U32 u32HsyncHfb, u32HsyncAct, u32HsyncHbb;
    HI_U32 u32VsyncVfb, u32VsyncVact, u32VsyncVbb;
    HI_U32 u32VsyncVbfb, u32VsyncVbact, u32VsyncVbbb;
} VI_TIMING_BLANK_S;

typedef struct {
    VI_VSYNC_E enVsync;
    VI_VSYNC_NEG_E enVsyncNeg;
    VI_HSYNC_E enHsync;
    VI_HSYNC_NEG_E enHsyncNeg;
    VI_VSYNC_VALID_E enVsyncValid;
    VI_VSYNC_VALID_NEG_E enVsyncValidNeg;
    VI_TIMING_BLANK_S stTimingBlank;
} VI_SYNC_CFG_S;

typedef struct {
    SIZE_S stBasSize;
} VI_BAS_SCALE_ATTR_S;

typedef struct {
    VI_REPHASE_MODE_E enHRephaseMode;
    VI_REPHASE_MODE_E enVRephaseMode;
} VI_BAS_REPHASE_ATTR_S;

typedef struct {
    VI_BAS_SCALE_ATTR_S stSacleAttr;
    VI_BAS_REPHASE_ATTR_S stRephaseAttr;
} VI_BAS_ATTR_S;

typedef struct {
    WDR_MODE_E enWDRMode;
    HI_U32 u32CacheLine;
} VI_WDR_ATTR_S;

// au32ComponentMask holds two masks and as32AdChnId four channel ids. stSize is the device's input
// size.
typedef struct {
    VI_INTF_MODE_E enIntfMode;
    VI_WORK_MODE_E enWorkMode;
    HI_U32 au32ComponentMask[2];
    VI_SCAN_MODE_E enScanMode;
    HI_S32 as32AdChnId[4];
    VI_DATA_SEQ_E enDataSeq;
    VI_SYNC_CFG_S stSynCfg;
    VI_DATA_TYPE_E enInputDataType;
    HI_BOOL bDataReverse;
    SIZE_S stSize;
    VI_BAS_ATTR_S stBasAttr;
    VI_WDR_ATTR_S stWDRAttr;
    DATA_RATE_E enDataRate;
} VI_DEV_ATTR_S;

// u32Num counts the used entries of PipeId, which has room for VI_MAX_PIPE_NUM (10).
typedef struct {
    HI_U32 u32Num;
    VI_PIPE PipeId[VI_MAX_PIPE_NUM];
} VI_DEV_BIND_PIPE_S;

typedef struct {
    PIXEL_FORMAT_E enPixFmt;
    DATA_BITWIDTH_E enBitWidth;
    VI_NR_REF_SOURCE_E enNrRefSource;
    COMPRESS_MODE_E enCompressMode;
} VI_NR_ATTR_S;

// Bypass mode, the ISP-bypass flag, maximum size, format, bit width, noise reduction, sharpening
// and frame-rate control for one pipe, as the fields name them.
typedef struct {
    VI_PIPE_BYPASS_MODE_E enPipeBypassMode;
    HI_BOOL bYuvSkip;
    HI_BOOL bIspBypass;
    HI_U32 u32MaxW;
    HI_U32 u32MaxH;
    PIXEL_FORMAT_E enPixFmt;
    COMPRESS_MODE_E enCompressMode;
    DATA_BITWIDTH_E enBitWidth;
    HI_BOOL bNrEn;
    VI_NR_ATTR_S stNrAttr;
    HI_BOOL bSharpenEn;
    FRAME_RATE_CTRL_S stFrameRate;
    HI_BOOL bDiscardProPic;
} VI_PIPE_ATTR_S;

// u32Depth is a count of frames, and stFrameRate is a source and destination pair as in
// FRAME_RATE_CTRL_S.
typedef struct {
    SIZE_S stSize;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    VIDEO_FORMAT_E enVideoFormat;
    COMPRESS_MODE_E enCompressMode;
    HI_BOOL bMirror;
    HI_BOOL bFlip;
    HI_U32 u32Depth;
    FRAME_RATE_CTRL_S stFrameRate;
} VI_CHN_ATTR_S;

typedef struct {
    HI_BOOL bEnable;
    HI_U32 u32Depth;
} VI_DUMP_ATTR_S;

typedef struct {
    HI_BOOL bEnable;
    HI_U32 u32FrameRate;
    HI_U32 u32LostFrame;
    HI_U32 u32VbFail;
    SIZE_S stSize;
} VI_CHN_STATUS_S;

// Device, pipe and channel calls take their numbers as plain integers. Pipe frames and channel
// frames each have a Get and a matching Release that takes the same record back.
HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV ViDev, const VI_DEV_ATTR_S *pstDevAttr);
HI_S32 HI_MPI_VI_GetDevAttr(VI_DEV ViDev, VI_DEV_ATTR_S *pstDevAttr);
HI_S32 HI_MPI_VI_EnableDev(VI_DEV ViDev);
HI_S32 HI_MPI_VI_DisableDev(VI_DEV ViDev);
HI_S32 HI_MPI_VI_SetDevBindPipe(VI_DEV ViDev, const VI_DEV_BIND_PIPE_S *pstDevBindPipe);
HI_S32 HI_MPI_VI_CreatePipe(VI_PIPE ViPipe, const VI_PIPE_ATTR_S *pstPipeAttr);
HI_S32 HI_MPI_VI_DestroyPipe(VI_PIPE ViPipe);
HI_S32 HI_MPI_VI_StartPipe(VI_PIPE ViPipe);
HI_S32 HI_MPI_VI_StopPipe(VI_PIPE ViPipe);
HI_S32 HI_MPI_VI_SetChnAttr(VI_PIPE ViPipe, VI_CHN ViChn, const VI_CHN_ATTR_S *pstChnAttr);
HI_S32 HI_MPI_VI_EnableChn(VI_PIPE ViPipe, VI_CHN ViChn);
HI_S32 HI_MPI_VI_DisableChn(VI_PIPE ViPipe, VI_CHN ViChn);
HI_S32 HI_MPI_VI_SetPipeDumpAttr(VI_PIPE ViPipe, const VI_DUMP_ATTR_S *pstDumpAttr);
// s32MilliSec is a signed wait in milliseconds.
HI_S32 HI_MPI_VI_GetPipeFrame(VI_PIPE ViPipe, VIDEO_FRAME_INFO_S *pstVideoFrame, HI_S32 s32MilliSec);
HI_S32 HI_MPI_VI_ReleasePipeFrame(VI_PIPE ViPipe, const VIDEO_FRAME_INFO_S *pstVideoFrame);
HI_S32 HI_MPI_VI_GetChnFrame(VI_PIPE ViPipe, VI_CHN ViChn, VIDEO_FRAME_INFO_S *pstFrameInfo, HI_S32 s32MilliSec);
HI_S32 HI_MPI_VI_ReleaseChnFrame(VI_PIPE ViPipe, VI_CHN ViChn, const VIDEO_FRAME_INFO_S *pstFrameInfo);
HI_S32 HI_MPI_VI_QueryChnStatus(VI_PIPE ViPipe, VI_CHN ViChn, VI_CHN_STATUS_S *pstChnStatus);

// ---------------------------------------------------------------- ISP

typedef enum { BAYER_RGGB = 0, BAYER_GRBG, BAYER_GBRG, BAYER_BGGR, BAYER_BUTT } ISP_BAYER_FORMAT_E;

// stWndRect is the window inside the sensor size stSnsSize; the rate is a float.
typedef struct {
    RECT_S stWndRect;
    SIZE_S stSnsSize;
    HI_FLOAT f32FrameRate;
    ISP_BAYER_FORMAT_E enBayer;
    WDR_MODE_E enWDRMode;
    HI_U8 u8SnsMode;
} ISP_PUB_ATTR_S;

// A set bit bypasses the module.
typedef union {
    // u64Key overlays the bit-fields, so one assignment sets or reads every bypass at once. The
    // positions in the field comments assume bit-fields fill from the low bit. Under that layout,
    // u64Key = 1ull << 11 bypasses gamma alone. Bits 24-25 and 35-63 are reserved.
    HI_U64 u64Key;
    struct {
        HI_U64 bitBypassISPDGain : 1;      // 0
        HI_U64 bitBypassAntiFC : 1;        // 1
        HI_U64 bitBypassCrosstalkR : 1;    // 2
        HI_U64 bitBypassDPC : 1;           // 3
        HI_U64 bitBypassNR : 1;            // 4
        HI_U64 bitBypassDehaze : 1;        // 5
        HI_U64 bitBypassWBGain : 1;        // 6
        HI_U64 bitBypassMeshShading : 1;   // 7
        HI_U64 bitBypassDRC : 1;           // 8
        HI_U64 bitBypassDemosaic : 1;      // 9
        HI_U64 bitBypassColorMatrix : 1;   // 10
        HI_U64 bitBypassGamma : 1;         // 11
        HI_U64 bitBypassFSWDR : 1;         // 12
        HI_U64 bitBypassCA : 1;            // 13
        HI_U64 bitBypassCsConv : 1;        // 14
        HI_U64 bitBypassRadialCrop : 1;    // 15
        HI_U64 bitBypassSharpen : 1;       // 16
        HI_U64 bitBypassLCAC : 1;          // 17
        HI_U64 bitBypassGCAC : 1;          // 18
        HI_U64 bit2ChnSelect : 1;          // 19 FE AE statistics
        HI_U64 bitBypassBEAEStat : 1;      // 20
        HI_U64 bitBypassLdci : 1;          // 21
        HI_U64 bitBypassPreGamma : 1;      // 22
        HI_U64 bitBypassRadialShading : 1; // 23
        HI_U64 bitRsv24 : 2;               // 24-25
        HI_U64 bitBypassMGStat : 1;        // 26
        HI_U64 bitBypassDE : 1;            // 27
        HI_U64 bitBypassFEAFStat : 1;      // 28
        HI_U64 bitBypassBEAFStat : 1;      // 29
        HI_U64 bitBypassAWBStat : 1;       // 30
        HI_U64 bitBypassCLUT : 1;          // 31
        HI_U64 bitBypassHLC : 1;           // 32
        HI_U64 bitBypassEdgeMark : 1;      // 33
        HI_U64 bitBypassRGBIR : 1;         // 34
        HI_U64 bitRsv35 : 29;              // 35-63
    };
} ISP_MODULE_CTRL_U;

// Under the same low-bit-first layout, the FE AE bits are 0-1, the BE AE bits 4-5 and the others
// 8-11. For example, u64Key = 0x30 turns on only the BE global and local AE statistics.
typedef union {
    HI_U64 u64Key;
    struct {
        HI_U64 bit1FEAeGloStat : 1;  // 0
        HI_U64 bit1FEAeLocStat : 1;  // 1
        HI_U64 bitRsv2 : 2;
        HI_U64 bit1BEAeGloStat : 1;  // 4
        HI_U64 bit1BEAeLocStat : 1;  // 5
        HI_U64 bitRsv6 : 2;
        HI_U64 bit1Awb : 1;     // 8
        HI_U64 bit1Af : 1;      // 9
        HI_U64 bit1Dehaze : 1;  // 10
        HI_U64 bit1MgStat : 1;  // 11
        HI_U64 bitRsv12 : 52;
    };
} ISP_STATISTICS_CTRL_U;

// One byte of weight per AE zone: 15 rows by 17 columns.
typedef struct {
    HI_U8 au8Weight[AE_ZONE_ROW][AE_ZONE_COLUMN];
} ISP_AE_STATISTICS_CFG_S;

typedef struct {
    ISP_STATISTICS_CTRL_U unKey;
    ISP_AE_STATISTICS_CFG_S stAECfg;
} ISP_STATISTICS_CFG_S;

// A bypass flag and an automatic or manual mode for white balance.
typedef struct {
    HI_BOOL bByPass;
    ISP_OP_TYPE_E enOpType;
} ISP_WB_ATTR_S;

// Max comes before Min in the layout.
typedef struct {
    HI_U32 u32Max;
    HI_U32 u32Min;
} ISP_AE_RANGE_S;

typedef enum { AE_EXP_HIGHLIGHT_PRIOR = 0, AE_EXP_LOWLIGHT_PRIOR = 1, AE_STRATEGY_MODE_BUTT } ISP_AE_STRATEGY_E;

// Each quantity (exposure time, analogue gain, digital gain, ISP digital gain) has its own auto or
// manual type and its own value.
typedef struct {
    ISP_OP_TYPE_E enExpTimeOpType;
    ISP_OP_TYPE_E enAGainOpType;
    ISP_OP_TYPE_E enDGainOpType;
    ISP_OP_TYPE_E enISPDGainOpType;
    HI_U32 u32ExpTime;
    HI_U32 u32AGain;
    HI_U32 u32DGain;
    HI_U32 u32ISPDGain;
} ISP_ME_ATTR_S;

typedef struct {
    ISP_AE_RANGE_S stExpTimeRange;
    ISP_AE_RANGE_S stAGainRange;
    ISP_AE_RANGE_S stDGainRange;
    ISP_AE_RANGE_S stISPDGainRange;
    ISP_AE_RANGE_S stSysGainRange;
    HI_U8 u8Speed;
    HI_U8 u8Tolerance;
    HI_U8 u8Compensation;
    ISP_AE_STRATEGY_E enAEStrategyMode;
    HI_U16 u16HistRatioSlope;
    HI_U8 u8MaxHistOffset;
} ISP_AE_ATTR_S;

// stManual and stAuto sit side by side, not in a union. enOpType picks which of them applies, and
// both keep their contents.
typedef struct {
    HI_BOOL bByPass;
    ISP_OP_TYPE_E enOpType;
    ISP_ME_ATTR_S stManual;
    ISP_AE_ATTR_S stAuto;
} ISP_EXPOSURE_ATTR_S;

// The enumerators run from the f/32 name at 0 to the f/1.0 name at 10, so the value rises as the
// number in the name falls.
typedef enum {
    ISP_IRIS_F_NO_32_0 = 0,
    ISP_IRIS_F_NO_22_0,
    ISP_IRIS_F_NO_16_0,
    ISP_IRIS_F_NO_11_0,
    ISP_IRIS_F_NO_8_0,
    ISP_IRIS_F_NO_5_6,
    ISP_IRIS_F_NO_4_0,
    ISP_IRIS_F_NO_2_8,
    ISP_IRIS_F_NO_2_0,
    ISP_IRIS_F_NO_1_4,
    ISP_IRIS_F_NO_1_0,
    ISP_IRIS_F_NO_BUTT
} ISP_IRIS_F_NO_E;

// One route point: integration time, system gain and an iris setting, given both as an enum and as
// a linear value.
typedef struct {
    HI_U32 u32IntTime;
    HI_U32 u32SysGain;
    ISP_IRIS_F_NO_E enIrisFNO;
    HI_U32 u32IrisFNOLin;
} ISP_AE_ROUTE_NODE_S;

// u32TotalNum counts the used nodes, which are at most ISP_AE_ROUTE_MAX_NODES (16).
typedef struct {
    HI_U32 u32TotalNum;
    ISP_AE_ROUTE_NODE_S astRouteNode[ISP_AE_ROUTE_MAX_NODES];
} ISP_AE_ROUTE_S;

// ISP_GAMMA_CURVE_USER_DEFINE is the only type named as coming from the user. u16Table below holds
// 1025 entries either way.
typedef enum { ISP_GAMMA_CURVE_DEFAULT = 0, ISP_GAMMA_CURVE_SRGB, ISP_GAMMA_CURVE_HDR, ISP_GAMMA_CURVE_USER_DEFINE, ISP_GAMMA_CURVE_BUTT } ISP_GAMMA_CURVE_TYPE_E;

typedef struct {
    HI_BOOL bEnable;
    HI_U16 u16Table[GAMMA_NODE_NUM];
    ISP_GAMMA_CURVE_TYPE_E enCurveType;
} ISP_GAMMA_ATTR_S;

// Nine coefficients (CCM_MATRIX_SIZE), tagged with the colour temperature they belong to.
typedef struct {
    HI_U16 u16ColorTemp;
    HI_U16 au16CCM[CCM_MATRIX_SIZE];
} ISP_COLORMATRIX_PARAM_S;

typedef struct {
    HI_BOOL bSatEn;
    HI_U16 au16CCM[CCM_MATRIX_SIZE];
} ISP_COLORMATRIX_MANUAL_S;

// u16CCMTabNum counts the used entries of astCCMTab, which has room for CCM_MATRIX_NUM (7). The
// two flags turn on ISO and temperature activation.
typedef struct {
    HI_BOOL bISOActEn;
    HI_BOOL bTempActEn;
    HI_U16 u16CCMTabNum;
    ISP_COLORMATRIX_PARAM_S astCCMTab[CCM_MATRIX_NUM];
} ISP_COLORMATRIX_AUTO_S;

typedef struct {
    ISP_OP_TYPE_E enOpType;
    ISP_COLORMATRIX_MANUAL_S stManual;
    ISP_COLORMATRIX_AUTO_S stAuto;
} ISP_COLORMATRIX_ATTR_S;

// Manual mode keeps one saturation value; auto mode keeps 16, one per ISP_AUTO_ISO_STRENGTH_NUM
// entry.
typedef struct {
    ISP_OP_TYPE_E enOpType;
    struct {
        HI_U8 u8Saturation;
    } stManual;
    struct {
        HI_U8 au8Sat[ISP_AUTO_ISO_STRENGTH_NUM];
    } stAuto;
} ISP_SATURATION_ATTR_S;

// Exposure state as queried: time and the three gains, a combined exposure, an at-maximum flag,
// average luma, fps, ISO and the current AE route.
typedef struct {
    HI_U32 u32ExpTime;
    HI_U32 u32AGain;
    HI_U32 u32DGain;
    HI_U32 u32ISPDGain;
    HI_U32 u32Exposure;
    HI_BOOL bExposureIsMAX;
    HI_U8 u8AveLum;
    HI_U32 u32Fps;
    HI_U32 u32ISO;
    ISP_AE_ROUTE_S stAERoute;
} ISP_EXP_INFO_S;

// unCfg: H and V inversion (bits 0 and 1), H and V enable (bits 30 and 31).
typedef union {
    // The 28 reserved bits push the enable bits up to 30 and 31: 1 + 1 + 28 = 30. Under
    // low-bit-first bit-fields, u32Bytes = 0xC0000001 enables H and V and inverts H only.
    HI_U32 u32Bytes;
    struct {
        HI_U32 bitHInv : 1;
        HI_U32 bitVInv : 1;
        HI_U32 bitRsv : 28;
        HI_U32 bitHEnable : 1;
        HI_U32 bitVEnable : 1;
    } stBits;
} ISP_SLAVE_SNS_CFG_U;

// The slave sync record: the configuration word above, then times and cycle counts as unsigned
// values.
typedef struct {
    ISP_SLAVE_SNS_CFG_U unCfg;
    HI_U32 u32VsTime;
    HI_U32 u32HsTime;
    HI_U32 u32VsCyc;
    HI_U32 u32HsCyc;
    HI_U32 u32SlaveModeTime;
} ISP_SLAVE_SNS_SYNC_S;

// ISP calls take the VI pipe number. The sensor-slave pair instead takes a SLAVE_DEV, of which
// there are at most ISP_MAX_SLAVE_DEV (4).
HI_S32 HI_MPI_ISP_MemInit(VI_PIPE ViPipe);
HI_S32 HI_MPI_ISP_SetPubAttr(VI_PIPE ViPipe, const ISP_PUB_ATTR_S *pstPubAttr);
HI_S32 HI_MPI_ISP_GetPubAttr(VI_PIPE ViPipe, ISP_PUB_ATTR_S *pstPubAttr);
HI_S32 HI_MPI_ISP_Init(VI_PIPE ViPipe);
HI_S32 HI_MPI_ISP_Run(VI_PIPE ViPipe);
HI_S32 HI_MPI_ISP_Exit(VI_PIPE ViPipe);
HI_S32 HI_MPI_ISP_SetModuleControl(VI_PIPE ViPipe, const ISP_MODULE_CTRL_U *punModCtrl);
HI_S32 HI_MPI_ISP_GetModuleControl(VI_PIPE ViPipe, ISP_MODULE_CTRL_U *punModCtrl);
HI_S32 HI_MPI_ISP_GetStatisticsConfig(VI_PIPE ViPipe, ISP_STATISTICS_CFG_S *pstStatCfg);
HI_S32 HI_MPI_ISP_SetStatisticsConfig(VI_PIPE ViPipe, const ISP_STATISTICS_CFG_S *pstStatCfg);
HI_S32 HI_MPI_ISP_GetWBAttr(VI_PIPE ViPipe, ISP_WB_ATTR_S *pstWBAttr);
HI_S32 HI_MPI_ISP_SetWBAttr(VI_PIPE ViPipe, const ISP_WB_ATTR_S *pstWBAttr);
HI_S32 HI_MPI_ISP_GetExposureAttr(VI_PIPE ViPipe, ISP_EXPOSURE_ATTR_S *pstExpAttr);
HI_S32 HI_MPI_ISP_SetExposureAttr(VI_PIPE ViPipe, const ISP_EXPOSURE_ATTR_S *pstExpAttr);
HI_S32 HI_MPI_ISP_GetAERouteAttr(VI_PIPE ViPipe, ISP_AE_ROUTE_S *pstAERouteAttr);
HI_S32 HI_MPI_ISP_SetAERouteAttr(VI_PIPE ViPipe, const ISP_AE_ROUTE_S *pstAERouteAttr);
HI_S32 HI_MPI_ISP_GetGammaAttr(VI_PIPE ViPipe, ISP_GAMMA_ATTR_S *pstGammaAttr);
HI_S32 HI_MPI_ISP_SetGammaAttr(VI_PIPE ViPipe, const ISP_GAMMA_ATTR_S *pstGammaAttr);
HI_S32 HI_MPI_ISP_GetCCMAttr(VI_PIPE ViPipe, ISP_COLORMATRIX_ATTR_S *pstCCMAttr);
HI_S32 HI_MPI_ISP_SetCCMAttr(VI_PIPE ViPipe, const ISP_COLORMATRIX_ATTR_S *pstCCMAttr);
HI_S32 HI_MPI_ISP_GetSaturationAttr(VI_PIPE ViPipe, ISP_SATURATION_ATTR_S *pstSatAttr);
HI_S32 HI_MPI_ISP_SetSaturationAttr(VI_PIPE ViPipe, const ISP_SATURATION_ATTR_S *pstSatAttr);
HI_S32 HI_MPI_ISP_QueryExposureInfo(VI_PIPE ViPipe, ISP_EXP_INFO_S *pstExpInfo);
HI_S32 HI_MPI_ISP_GetSnsSlaveAttr(SLAVE_DEV SlaveDev, ISP_SLAVE_SNS_SYNC_S *pstSnsSync);
HI_S32 HI_MPI_ISP_SetSnsSlaveAttr(SLAVE_DEV SlaveDev, const ISP_SLAVE_SNS_SYNC_S *pstSnsSync);

// ---------------------------------------------------------------- AE/AWB libraries and sensor drivers

#define HI_AE_LIB_NAME "hisi_ae_lib"
// Both library names fit ALG_LIB_S.acLibName, which holds 20 bytes: "hisi_ae_lib" takes 12 bytes
// with its terminator and "hisi_awb_lib" takes 13.
#define HI_AWB_LIB_NAME "hisi_awb_lib"

// An algorithm library is picked by an id plus a name copied into a fixed 20-byte field.
typedef struct {
    HI_S32 s32Id;
    HI_CHAR acLibName[ALG_LIB_NAME_SIZE_MAX];
} ALG_LIB_S;

typedef struct {
    SENSOR_ID eSensorId;
} ISP_SNS_ATTR_INFO_S;

// The I2C and SSP device numbers share one signed byte. ISP_SNS_REGS_INFO_S pairs this union with
// an ISP_SNS_TYPE_E that says which member holds.
typedef union {
    HI_S8 s8I2cDev;
    HI_S8 s8SspDev;
} ISP_SNS_COMMBUS_U;

typedef enum { ISP_SNS_NORMAL = 0, ISP_SNS_MIRROR = 1, ISP_SNS_FLIP = 2, ISP_SNS_MIRROR_FLIP = 3, ISP_SNS_BUTT } ISP_SNS_MIRRORFLIP_TYPE_E;

// The starting exposure, lines per 500 ms and white-balance gains handed to a sensor driver
// through pfnSetInit.
typedef struct {
    HI_U32 u32Exposure;
    HI_U32 u32LinesPer500ms;
    HI_U16 u16WBRgain;
    HI_U16 u16WBGgain;
    HI_U16 u16WBBgain;
    HI_U16 u16SampleRgain;
    HI_U16 u16SampleBgain;
} ISP_INIT_ATTR_S;

// A sensor driver's table of entry points. Registering and unregistering take the AE and AWB
// libraries as well as the pipe; the rest cover bus selection, standby, restart, mirror and flip,
// raw register access and initial settings.
typedef struct {
    HI_S32 (*pfnRegisterCallback)(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, ALG_LIB_S *pstAwbLib);
    HI_S32 (*pfnUnRegisterCallback)(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, ALG_LIB_S *pstAwbLib);
    HI_S32 (*pfnSetBusInfo)(VI_PIPE ViPipe, ISP_SNS_COMMBUS_U unSNSBusInfo);
    HI_VOID (*pfnStandby)(VI_PIPE ViPipe);
    HI_VOID (*pfnRestart)(VI_PIPE ViPipe);
    HI_VOID (*pfnMirrorFlip)(VI_PIPE ViPipe, ISP_SNS_MIRRORFLIP_TYPE_E eSnsMirrorFlip);
    HI_S32 (*pfnWriteReg)(VI_PIPE ViPipe, HI_U32 u32Addr, HI_U32 u32Data);
    HI_S32 (*pfnReadReg)(VI_PIPE ViPipe, HI_U32 u32Addr);
    HI_S32 (*pfnSetInit)(VI_PIPE ViPipe, ISP_INIT_ATTR_S *pstInitAttr);
} ISP_SNS_OBJ_S;

// Width and height are 16-bit here, unlike the 32-bit sizes elsewhere in the header.
typedef struct {
    HI_U16 u16Width;
    HI_U16 u16Height;
    HI_FLOAT f32Fps;
    HI_U8 u8SnsMode;
} ISP_CMOS_SENSOR_IMAGE_MODE_S;

// One black level per Bayer channel (ISP_BAYER_CHN_NUM, 4), plus an update flag.
typedef struct {
    HI_BOOL bUpdate;
    HI_U16 au16BlackLevel[ISP_BAYER_CHN_NUM];
} ISP_CMOS_BLACK_LEVEL_S;

typedef struct {
    HI_U8 u8Width, u8Height;
} ISP_DNG_DIM_S;

// The DNG raw description: bits per sample, white level, CFA pattern and plane colours,
// black-level repeat size, default scale and CFA layout.
typedef struct {
    HI_U8 u8BitsPerSample;
    HI_U32 u32WhiteLevel;
    ISP_DNG_DIM_S stCfaRepeatPatternDim;
    HI_U8 au8CfaPattern[4];
    HI_U8 au8CfaPlaneColor[3];
    ISP_DNG_DIM_S stBlcRepeatDim;
    struct {
        HI_U32 u32DefaultScaleH, u32DefaultScaleV;
    } stDefaultScale;
    HI_U32 enCfaLayout;
} ISP_DNG_RAW_FORMAT_S;

typedef struct {
    HI_U32 u32SensorID;
    HI_U8 u8SensorMode;
    ISP_DNG_RAW_FORMAT_S stDngRawFormat;
} ISP_CMOS_SENSOR_MODE_S;

// Enable flags of the tuning tables the driver fills.
typedef union {
    // Fifteen flag bits, then 49 reserved, make up the 64. Each flag names one of the table
    // pointers in ISP_CMOS_DEFAULT_S.
    HI_U64 u64Key;
    struct {
        HI_U64 bit1Drc : 1;
        HI_U64 bit1Demosaic : 1;
        HI_U64 bit1Gamma : 1;
        HI_U64 bit1Sharpen : 1;
        HI_U64 bit1Ldci : 1;
        HI_U64 bit1Dpc : 1;
        HI_U64 bit1Lsc : 1;
        HI_U64 bit1Ge : 1;
        HI_U64 bit1AntiFalseColor : 1;
        HI_U64 bit1BayerNr : 1;
        HI_U64 bit1Ca : 1;
        HI_U64 bit1Clut : 1;
        HI_U64 bit1Wdr : 1;
        HI_U64 bit1Awb : 1;
        HI_U64 bit1EdgeMark : 1;
        HI_U64 bitRsv : 49;
    };
} ISP_CMOS_ALG_KEY_U;

typedef struct {
    HI_U32 u32MaxWidth;
    HI_U32 u32MaxHeight;
} ISP_CMOS_SENSOR_MAX_RESOLUTION_S;

// unKey says which of the table pointers below are meaningful. The maximum resolution and the
// sensor mode are plain records that are always present.
typedef struct {
    ISP_CMOS_ALG_KEY_U unKey;
    // Tuning tables: records of the driver's own that the platform does not read.
    const void *pstDrc, *pstDemosaic, *pstGamma, *pstSharpen, *pstLdci, *pstDpc, *pstLsc, *pstGe,
        *pstAntiFalseColor, *pstBayerNr, *pstCa, *pstClut, *pstWdr, *pstEdgeMark;
    ISP_CMOS_SENSOR_MAX_RESOLUTION_S stSensorMaxResolution;
    ISP_CMOS_SENSOR_MODE_S stSensorMode;
    const void *pstNoiseCalibration;
    const void *pstDngColorParam;
} ISP_CMOS_DEFAULT_S;

// ISP_SNS_I2C_TYPE is 0, so a zero-filled register record names an I2C sensor.
typedef enum { ISP_SNS_I2C_TYPE = 0, ISP_SNS_SSP_TYPE, ISP_SNS_TYPE_BUTT } ISP_SNS_TYPE_E;

// Describes one register write: the device, a register address and its byte count, the data and
// its byte count, with a frame delay and an update flag.
typedef struct {
    HI_BOOL bUpdate;
    HI_U8 u8DelayFrmNum;
    HI_U8 u8IntPos;
    HI_U8 u8DevAddr;
    HI_U32 u32RegAddr;
    HI_U32 u32AddrByteNum;
    HI_U32 u32Data;
    HI_U32 u32DataByteNum;
} ISP_I2C_DATA_S;

typedef struct {
    HI_BOOL bUpdate;
    HI_U8 u8DelayFrmNum;
    HI_U32 u32SlaveVsTime;
    HI_U32 u32SlaveBindDev;
} ISP_SLAVE_SNS_SYNC_UPDATE_S;

// u32RegNum counts the used entries of astI2cData, which are at most ISP_MAX_SNS_REGS (32).
// unComBus is read as an I2C or SSP device according to enSnsType.
typedef struct {
    ISP_SNS_TYPE_E enSnsType;
    ISP_SNS_COMMBUS_U unComBus;
    HI_U8 u8Cfg2ValidDelayMax;
    HI_U32 u32RegNum;
    ISP_I2C_DATA_S astI2cData[ISP_MAX_SNS_REGS];
    ISP_SLAVE_SNS_SYNC_UPDATE_S stSlvSync;
    HI_BOOL bConfig;
} ISP_SNS_REGS_INFO_S;

// astRegsInfo and au32FL each hold two copies, next to one standard frame length and four
// white-balance gains.
typedef struct {
    HI_BOOL bInit;
    HI_BOOL bSyncInit;
    HI_U8 u8ImgMode;
    WDR_MODE_E enWDRMode;
    ISP_SNS_REGS_INFO_S astRegsInfo[2];
    HI_U32 au32FL[2];
    HI_U32 u32FLStd;
    HI_U32 au32SensorWBGain[4];
} ISP_SNS_STATE_S;

// The entry points a sensor driver gives the ISP. Each one takes the pipe first, and the getters
// fill a record the caller passes in.
typedef struct {
    HI_VOID (*pfn_cmos_sensor_init)(VI_PIPE ViPipe);
    HI_VOID (*pfn_cmos_sensor_exit)(VI_PIPE ViPipe);
    HI_VOID (*pfn_cmos_sensor_global_init)(VI_PIPE ViPipe);
    HI_S32 (*pfn_cmos_set_image_mode)(VI_PIPE ViPipe, ISP_CMOS_SENSOR_IMAGE_MODE_S *pstSensorImageMode);
    HI_S32 (*pfn_cmos_set_wdr_mode)(VI_PIPE ViPipe, HI_U8 u8Mode);
    HI_S32 (*pfn_cmos_get_isp_default)(VI_PIPE ViPipe, ISP_CMOS_DEFAULT_S *pstDef);
    HI_S32 (*pfn_cmos_get_isp_black_level)(VI_PIPE ViPipe, ISP_CMOS_BLACK_LEVEL_S *pstBlackLevel);
    HI_S32 (*pfn_cmos_get_sns_reg_info)(VI_PIPE ViPipe, ISP_SNS_REGS_INFO_S *pstSnsRegsInfo);
    HI_VOID (*pfn_cmos_set_pixel_detect)(VI_PIPE ViPipe, HI_BOOL bEnable);
    HI_S32 (*pfn_cmos_get_awb_gains)(VI_PIPE ViPipe, HI_U32 *pu32SensorAwbGain);
} ISP_SENSOR_EXP_FUNC_S;

typedef struct {
    ISP_SENSOR_EXP_FUNC_S stSnsExp;
} ISP_SENSOR_REGISTER_S;

// AE_ACCURACY_DB is 0, so a zero-filled accuracy record is a dB type with zero accuracy and
// offset.
typedef enum { AE_ACCURACY_DB = 0, AE_ACCURACY_LINEAR, AE_ACCURACY_TABLE, AE_ACCURACY_BUTT } AE_ACCURACY_E;

typedef struct {
    AE_ACCURACY_E enAccuType;
    HI_FLOAT f32Accuracy;
    HI_FLOAT f32Offset;
} AE_ACCURACY_S;

typedef enum { ISP_IRIS_DC_TYPE = 0, ISP_IRIS_P_TYPE, ISP_IRIS_TYPE_BUTT } ISP_IRIS_TYPE_E;

// The step-to-F-number table has 1024 entries, of which u16TotalStep gives the count in use.
typedef struct {
    HI_BOOL bStepFNOTableChange;
    HI_BOOL bZeroIsMax;
    HI_U16 u16TotalStep;
    HI_U16 u16StepCount;
    HI_U16 au16StepFNOTable[1024];
    ISP_IRIS_F_NO_E enMaxIrisFNOTarget;
    ISP_IRIS_F_NO_E enMinIrisFNOTarget;
    HI_BOOL bFNOExValid;
    HI_U32 u32MaxIrisFNOTarget;
    HI_U32 u32MinIrisFNOTarget;
} ISP_PIRIS_ATTR_S;

// The AE defaults a sensor driver fills through pfn_cmos_get_ae_default: timing, the accuracy of
// time and gain, gain and integration-time limits with their targets, histogram thresholds, the
// route, and iris settings.
typedef struct {
    HI_U32 u32LinesPer500ms;
    HI_U16 u16FlickerFreq;
    HI_U32 u32FullLinesStd;
    HI_U32 u32FullLines;
    HI_FLOAT f32Fps;
    HI_U32 u32HmaxTimes;  // line time, microseconds
    AE_ACCURACY_S stIntTimeAccu;
    AE_ACCURACY_S stAgainAccu;
    AE_ACCURACY_S stDgainAccu;
    HI_U32 u32InitExposure;
    HI_U32 u32MaxAgain;
    HI_U32 u32MinAgain;
    HI_U32 u32MaxAgainTarget;
    HI_U32 u32MinAgainTarget;
    HI_U32 u32MaxDgain;
    HI_U32 u32MinDgain;
    HI_U32 u32MaxDgainTarget;
    HI_U32 u32MinDgainTarget;
    HI_U32 u32ISPDgainShift;
    HI_U32 u32MaxISPDgainTarget;
    HI_U32 u32MinISPDgainTarget;
    HI_U32 u32MaxIntTime;
    HI_U32 u32MinIntTime;
    HI_U32 u32MaxIntTimeTarget;
    HI_U32 u32MinIntTimeTarget;
    HI_U8 au8HistThresh[4];
    HI_U8 u8AeCompensation;
    HI_U32 enAeExpMode;
    ISP_AE_ROUTE_S stAERouteAttr;
    ISP_IRIS_TYPE_E enIrisType;
    ISP_PIRIS_ATTR_S stPirisAttr;
    ISP_IRIS_F_NO_E enMaxIrisFNO;
    ISP_IRIS_F_NO_E enMinIrisFNO;
} AE_SENSOR_DEFAULT_S;

// The callbacks the AE library makes into a sensor driver. Each takes the pipe; fps_set and
// slow_framerate_set also rewrite the defaults record passed in.
typedef struct {
    HI_VOID (*pfn_cmos_get_ae_default)(VI_PIPE ViPipe, AE_SENSOR_DEFAULT_S *pstAeSnsDft);
    HI_VOID (*pfn_cmos_fps_set)(VI_PIPE ViPipe, HI_FLOAT f32Fps, AE_SENSOR_DEFAULT_S *pstAeSnsDft);
    HI_VOID (*pfn_cmos_slow_framerate_set)(VI_PIPE ViPipe, HI_U32 u32FullLines, AE_SENSOR_DEFAULT_S *pstAeSnsDft);
    HI_VOID (*pfn_cmos_inttime_update)(VI_PIPE ViPipe, HI_U32 u32IntTime);
    HI_VOID (*pfn_cmos_gains_update)(VI_PIPE ViPipe, HI_U32 u32Again, HI_U32 u32Dgain);
    HI_VOID (*pfn_cmos_again_calc_table)(VI_PIPE ViPipe, HI_U32 *pu32AgainLin, HI_U32 *pu32AgainDb);
    HI_VOID (*pfn_cmos_dgain_calc_table)(VI_PIPE ViPipe, HI_U32 *pu32DgainLin, HI_U32 *pu32DgainDb);
    // The maximum and minimum integration times come back through the caller's arrays, and the
    // long-frame maximum through the last pointer.
    HI_VOID (*pfn_cmos_get_inttime_max)(VI_PIPE ViPipe, HI_U16 u16ManRatioEnable, HI_U32 *au32Ratio,
                                        HI_U32 *au32IntTimeMax, HI_U32 *au32IntTimeMin, HI_U32 *pu32LFMaxIntTime);
    HI_VOID (*pfn_cmos_ae_fswdr_attr_set)(VI_PIPE ViPipe, void *pstAeFSWDRAttr);
} AE_SENSOR_EXP_FUNC_S;

typedef struct {
    AE_SENSOR_EXP_FUNC_S stSnsExp;
} AE_SENSOR_REGISTER_S;

// Colour matrices for AWB, shaped like the table part of ISP_COLORMATRIX_AUTO_S: a count and up to
// 7 tables.
typedef struct {
    HI_U16 u16CCMTabNum;
    ISP_COLORMATRIX_PARAM_S astCCMTab[CCM_MATRIX_NUM];
} AWB_CCM_S;

typedef struct {
    HI_BOOL bValid;
    HI_U8 au8Saturation[ISP_AUTO_ISO_STRENGTH_NUM];
} AWB_AGC_TABLE_S;

// The AWB defaults a driver fills: reference temperature, four gain offsets, six parameters,
// matrices, the saturation table, initial gains, run interval and sample gains.
typedef struct {
    HI_U16 u16WbRefTemp;
    HI_U16 au16GainOffset[ISP_BAYER_CHN_NUM];
    HI_S32 as32WbPara[6];
    AWB_CCM_S stCcm;
    AWB_AGC_TABLE_S stAgcTbl;
    HI_U16 u16InitRgain;
    HI_U16 u16InitGgain;
    HI_U16 u16InitBgain;
    HI_U8 u8AWBRunInterval;
    HI_U16 u16SampleRgain;
    HI_U16 u16SampleBgain;
} AWB_SENSOR_DEFAULT_S;

typedef struct {
    const void *pstWbZone;
    const void *pstSpecKelvin;
} AWB_SPEC_SENSOR_DEFAULT_S;

typedef struct {
    HI_S32 (*pfn_cmos_get_awb_default)(VI_PIPE ViPipe, AWB_SENSOR_DEFAULT_S *pstAwbSnsDft);
    HI_S32 (*pfn_cmos_get_awb_spec_default)(VI_PIPE ViPipe, AWB_SPEC_SENSOR_DEFAULT_S *pstAwbSpecSnsDft);
} AWB_SENSOR_EXP_FUNC_S;

typedef struct {
    AWB_SENSOR_EXP_FUNC_S stSnsExp;
} AWB_SENSOR_REGISTER_S;

// Libraries register per pipe. Sensors register separately with the ISP, the AE library and the
// AWB library, and the unregister calls name the sensor by id.
HI_S32 HI_MPI_AE_Register(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib);
HI_S32 HI_MPI_AE_UnRegister(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib);
HI_S32 HI_MPI_AWB_Register(VI_PIPE ViPipe, ALG_LIB_S *pstAwbLib);
HI_S32 HI_MPI_AWB_UnRegister(VI_PIPE ViPipe, ALG_LIB_S *pstAwbLib);
HI_S32 HI_MPI_ISP_SensorRegCallBack(VI_PIPE ViPipe, ISP_SNS_ATTR_INFO_S *pstSnsAttrInfo, ISP_SENSOR_REGISTER_S *pstRegister);
HI_S32 HI_MPI_ISP_SensorUnRegCallBack(VI_PIPE ViPipe, SENSOR_ID SensorId);
HI_S32 HI_MPI_AE_SensorRegCallBack(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, ISP_SNS_ATTR_INFO_S *pstSnsAttrInfo,
                                   AE_SENSOR_REGISTER_S *pstRegister);
HI_S32 HI_MPI_AE_SensorUnRegCallBack(VI_PIPE ViPipe, ALG_LIB_S *pstAeLib, SENSOR_ID SensorId);
HI_S32 HI_MPI_AWB_SensorRegCallBack(VI_PIPE ViPipe, ALG_LIB_S *pstAwbLib, ISP_SNS_ATTR_INFO_S *pstSnsAttrInfo,
                                    AWB_SENSOR_REGISTER_S *pstRegister);
HI_S32 HI_MPI_AWB_SensorUnRegCallBack(VI_PIPE ViPipe, ALG_LIB_S *pstAwbLib, SENSOR_ID SensorId);

// ---------------------------------------------------------------- VPSS

typedef struct {
    // A VPSS group's maximum input size, format, dynamic range, frame-rate control and
    // noise-reduction flag.
    HI_U32 u32MaxW;
    HI_U32 u32MaxH;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    FRAME_RATE_CTRL_S stFrameRate;
    HI_BOOL bNrEn;
} VPSS_GRP_ATTR_S;

typedef enum { VPSS_CHN_MODE_USER = 0, VPSS_CHN_MODE_AUTO } VPSS_CHN_MODE_E;
typedef enum { ASPECT_RATIO_NONE = 0, ASPECT_RATIO_AUTO, ASPECT_RATIO_MANUAL } ASPECT_RATIO_E;

// The aspect-ratio mode, a background colour and the rectangle the video takes within the output.
typedef struct {
    ASPECT_RATIO_E enMode;
    HI_U32 u32BgColor;
    RECT_S stVideoRect;
} ASPECT_RATIO_S;

// A physical channel's output size, formats, frame-rate control, mirror and flip flags, queue
// depth and aspect ratio, with the channel mode first.
typedef struct {
    VPSS_CHN_MODE_E enChnMode;
    HI_U32 u32Width;
    HI_U32 u32Height;
    VIDEO_FORMAT_E enVideoFormat;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    COMPRESS_MODE_E enCompressMode;
    FRAME_RATE_CTRL_S stFrameRate;
    HI_BOOL bMirror;
    HI_BOOL bFlip;
    HI_U32 u32Depth;
    ASPECT_RATIO_S stAspectRatio;
} VPSS_CHN_ATTR_S;

// An extended channel names in s32BindChn the channel it is bound to, and keeps its own size,
// formats, depth and rate.
typedef struct {
    VPSS_CHN s32BindChn;
    HI_U32 u32Width;
    HI_U32 u32Height;
    VIDEO_FORMAT_E enVideoFormat;
    PIXEL_FORMAT_E enPixelFormat;
    DYNAMIC_RANGE_E enDynamicRange;
    COMPRESS_MODE_E enCompressMode;
    HI_U32 u32Depth;
    FRAME_RATE_CTRL_S stFrameRate;
} VPSS_EXT_CHN_ATTR_S;

typedef enum { VPSS_CROP_RATIO_COOR = 0, VPSS_CROP_ABS_COOR = 1 } VPSS_CROP_COORDINATE_E;

// Ratio coordinates are per mille of the picture.
typedef struct {
    HI_BOOL bEnable;
    VPSS_CROP_COORDINATE_E enCropCoordinate;
    // In ratio mode the rectangle is per mille of the picture. On 1920 × 1080, the rectangle (250,
    // 250, 500, 500) covers x from 480 to 1440 and y from 270 to 810.
    RECT_S stCropRect;
} VPSS_CROP_INFO_S;

HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP VpssGrp, const VPSS_GRP_ATTR_S *pstGrpAttr);
HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP VpssGrp);
HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CHN_ATTR_S *pstChnAttr);
HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VPSS_CHN_ATTR_S *pstChnAttr);
HI_S32 HI_MPI_VPSS_SetExtChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_EXT_CHN_ATTR_S *pstExtChnAttr);
HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
// Takes its own reference on the frame's block before it returns; a full input queue gives "busy".
HI_S32 HI_MPI_VPSS_SendFrame(VPSS_GRP VpssGrp, VPSS_GRP_PIPE VpssGrpPipe, const VIDEO_FRAME_INFO_S *pstVideoFrame,
                             HI_S32 s32MilliSec);
// The crop record's bEnable and coordinate mode travel with the rectangle.
HI_S32 HI_MPI_VPSS_SetChnCrop(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CROP_INFO_S *pstCropInfo);

// ---------------------------------------------------------------- VENC

typedef enum {
    // The values are not contiguous. PT_H264 (96) and PT_JPEG (26) are among those pinned by the
    // checks at the end.
    PT_JPEG = 26,
    PT_H264 = 96,
    PT_H265 = 265,
    PT_MJPEG = 1002,
    PT_PRORES = 1003,
} PAYLOAD_TYPE_E;

typedef HI_U32 HI_FR32;

typedef struct {
    HI_BOOL bRcnRefShareBuf;
} VENC_ATTR_H264_S;

typedef struct {
    HI_U8 u8LargeThumbnailNum;
    SIZE_S astLargeThumbnailSize[2];
} VENC_MPF_CFG_S;

typedef enum { VENC_PIC_RECEIVE_SINGLE = 0, VENC_PIC_RECEIVE_MULTI, VENC_PIC_RECEIVE_BUTT } VENC_PIC_RECEIVE_MODE_E;

typedef struct {
    HI_BOOL bSupportDCF;
    VENC_MPF_CFG_S stMPFCfg;
    VENC_PIC_RECEIVE_MODE_E enReceiveMode;
} VENC_ATTR_JPEG_S;

typedef struct {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize;
    HI_U32 u32Profile;
    HI_BOOL bByFrame;
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
    // Which member holds depends on enType: stAttrH264 for H.264 and stAttrJpege for JPEG.
    union {
        VENC_ATTR_H264_S stAttrH264;
        VENC_ATTR_JPEG_S stAttrJpege;
    };
} VENC_ATTR_S;

// The modes start at 1, so a zero-filled record names no mode at all.
typedef enum {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR,
    VENC_RC_MODE_H264AVBR,
    VENC_RC_MODE_H264QPMAP,
    VENC_RC_MODE_H264FIXQP,
    VENC_RC_MODE_H265CBR,
    VENC_RC_MODE_H265VBR,
    VENC_RC_MODE_H265AVBR,
    VENC_RC_MODE_H265QPMAP,
    VENC_RC_MODE_H265FIXQP,
    VENC_RC_MODE_MJPEGCBR,
    VENC_RC_MODE_MJPEGVBR,
    VENC_RC_MODE_MJPEGFIXQP,
    VENC_RC_MODE_BUTT
} VENC_RC_MODE_E;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrameRate;
    HI_FR32 fr32DstFrameRate;
    HI_U32 u32BitRate;
} VENC_H264_CBR_S;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrameRate;
    HI_FR32 fr32DstFrameRate;
    HI_U32 u32MaxBitRate;
} VENC_H264_VBR_S;

typedef VENC_H264_VBR_S VENC_H264_AVBR_S;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrameRate;
    HI_FR32 fr32DstFrameRate;
} VENC_H264_QPMAP_S;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32SrcFrameRate;
    HI_FR32 fr32DstFrameRate;
    HI_U32 u32IQp;
    HI_U32 u32PQp;
    HI_U32 u32BQp;
} VENC_H264_FIXQP_S;

typedef struct {
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrameRate;
    HI_FR32 fr32DstFrameRate;
    HI_U32 u32BitRate;
} VENC_MJPEG_CBR_S;

// enRcMode selects the union member. The H.265 members reuse the H.264 record types, so their
// fields are laid out the same way.
typedef struct {
    VENC_RC_MODE_E enRcMode;
    union {
        VENC_H264_CBR_S stH264Cbr;
        VENC_H264_VBR_S stH264Vbr;
        VENC_H264_AVBR_S stH264AVbr;
        VENC_H264_QPMAP_S stH264QpMap;
        VENC_H264_FIXQP_S stH264FixQp;
        VENC_H264_CBR_S stH265Cbr;
        VENC_H264_VBR_S stH265Vbr;
        VENC_H264_AVBR_S stH265AVbr;
        VENC_H264_QPMAP_S stH265QpMap;
        VENC_H264_FIXQP_S stH265FixQp;
        VENC_MJPEG_CBR_S stMjpegCbr;
    };
} VENC_RC_ATTR_S;

// VENC_GOPMODE_NORMALP is 0, the value of a zero-filled record.
typedef enum {
    VENC_GOPMODE_NORMALP = 0,
    VENC_GOPMODE_DUALP,
    VENC_GOPMODE_SMARTP,
    VENC_GOPMODE_ADVSMARTP,
    VENC_GOPMODE_BIPREDB,
    VENC_GOPMODE_LOWDELAYB,
    VENC_GOPMODE_BUTT
} VENC_GOP_MODE_E;

typedef struct {
    HI_S32 s32IPQpDelta;
} VENC_GOP_NORMALP_S;

typedef struct {
    HI_U32 u32SPInterval;
    HI_S32 s32SPQpDelta;
    HI_S32 s32IPQpDelta;
} VENC_GOP_DUALP_S;

typedef struct {
    HI_U32 u32BgInterval;
    HI_S32 s32BgQpDelta;
    HI_S32 s32ViQpDelta;
} VENC_GOP_SMARTP_S;

typedef struct {
    HI_U32 u32BFrmNum;
    HI_S32 s32BQpDelta;
    HI_S32 s32IPQpDelta;
} VENC_GOP_BIPREDB_S;

// enGopMode selects the member. stAdvSmartP reuses the smart-P record, and the low-delay B mode
// has no member of its own.
typedef struct {
    VENC_GOP_MODE_E enGopMode;
    union {
        VENC_GOP_NORMALP_S stNormalP;
        VENC_GOP_DUALP_S stDualP;
        VENC_GOP_SMARTP_S stSmartP;
        VENC_GOP_SMARTP_S stAdvSmartP;
        VENC_GOP_BIPREDB_S stBipredB;
    };
} VENC_GOP_ATTR_S;

// A channel's full setup: encoder attributes, rate control and GOP, each with its own selector.
typedef struct {
    VENC_ATTR_S stVencAttr;
    VENC_RC_ATTR_S stRcAttr;
    VENC_GOP_ATTR_S stGopAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    HI_BOOL bEnable;
    RECT_S stRect;
} VENC_CROP_INFO_S;

typedef struct {
    HI_BOOL bColor2Grey;
    HI_U32 u32Priority;
    HI_U32 u32MaxStrmCnt;
    HI_U32 u32PollWakeUpFrmCnt;
    VENC_CROP_INFO_S stCropCfg;
    FRAME_RATE_CTRL_S stFrameRate;
} VENC_CHN_PARAM_S;

// Luma and chroma tables of 64 entries each, one per coefficient of an 8 × 8 block, together with
// the quality factor and MCUs per entropy-coded segment.
typedef struct {
    HI_U32 u32Qfactor;
    HI_U8 au8YQt[64];
    HI_U8 au8CbCrQt[64];
    HI_U32 u32MCUPerECS;
} VENC_JPEG_PARAM_S;

typedef struct {
    HI_S32 s32RecvPicNum;  // -1: without end
} VENC_RECV_PIC_PARAM_S;

// Counts of what remains in the channel: pictures, stream bytes and frames, current packs, and
// pictures still to receive and to encode.
typedef struct {
    HI_U32 u32LeftPics;
    HI_U32 u32LeftStreamBytes;
    HI_U32 u32LeftStreamFrames;
    HI_U32 u32CurPacks;
    HI_U32 u32LeftRecvPics;
    HI_U32 u32LeftEncPics;
} VENC_CHN_STATUS_S;

// H.264 packs carry their NAL unit type; JPEG packs say which half of the picture they hold.
typedef enum {
    // These values equal the H.264 nal_unit_type numbers, the same low five bits that the
    // encoders' Nal::type holds.
    H264E_NALU_PSLICE = 1,
    H264E_NALU_IDRSLICE = 5,
    H264E_NALU_SEI = 6,
    H264E_NALU_SPS = 7,
    H264E_NALU_PPS = 8,
    H264E_NALU_BUTT
} H264E_NALU_TYPE_E;

// The JPEG pack types start at 0x100, above every H.264 NAL type, so the two members of the union
// below never share a value.
typedef enum { JPEGE_PACK_HEADER = 0x100, JPEGE_PACK_ECS = 0x101, JPEGE_PACK_BUTT } JPEGE_PACK_TYPE_E;

// The two members share storage; the channel's payload type says which one to read.
typedef union {
    H264E_NALU_TYPE_E enH264EType;
    JPEGE_PACK_TYPE_E enJPEGEType;
} VENC_DATA_TYPE_U;

// A pack gives its bytes both by physical address and by pointer, with a length, PTS, frame-end
// flag, data type and offset.
typedef struct {
    HI_U64 u64PhyAddr;
    HI_U8 *pu8Addr;
    HI_U32 u32Len;
    HI_U64 u64PTS;
    HI_BOOL bFrameEnd;
    VENC_DATA_TYPE_U DataType;
    HI_U32 u32Offset;
} VENC_PACK_S;

// The pack array belongs to the caller. u32PackCount counts the packs in it, and u32Seq is a
// sequence number.
typedef struct {
    VENC_PACK_S *pstPack;
    HI_U32 u32PackCount;
    HI_U32 u32Seq;
} VENC_STREAM_S;

// Up to four stream buffers, each with a physical address, a user address and a size.
typedef struct {
    HI_U64 u64PhyAddr[4];
    HI_VOID *pUserAddr[4];
    HI_U64 u64BufSize[4];
} VENC_STREAM_BUF_INFO_S;

// Streams move in pairs: each successful HI_MPI_VENC_GetStream is matched by
// HI_MPI_VENC_ReleaseStream with the same VENC_STREAM_S.
HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_ResetChn(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN VeChn, VENC_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VENC_GetChnParam(VENC_CHN VeChn, VENC_CHN_PARAM_S *pstChnParam);
HI_S32 HI_MPI_VENC_SetChnParam(VENC_CHN VeChn, const VENC_CHN_PARAM_S *pstChnParam);
HI_S32 HI_MPI_VENC_GetJpegParam(VENC_CHN VeChn, VENC_JPEG_PARAM_S *pstJpegParam);
HI_S32 HI_MPI_VENC_SetJpegParam(VENC_CHN VeChn, const VENC_JPEG_PARAM_S *pstJpegParam);
HI_S32 HI_MPI_VENC_StartRecvFrame(VENC_CHN VeChn, const VENC_RECV_PIC_PARAM_S *pstRecvParam);
HI_S32 HI_MPI_VENC_StopRecvFrame(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_QueryStatus(VENC_CHN VeChn, VENC_CHN_STATUS_S *pstStatus);
// s32MilliSec is a signed wait in milliseconds.
HI_S32 HI_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream, HI_S32 s32MilliSec);
HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream);
// The channel's descriptor (readable while an output is pending), or a negative value.
HI_S32 HI_MPI_VENC_GetFd(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_CloseFd(VENC_CHN VeChn);
HI_S32 HI_MPI_VENC_GetStreamBufInfo(VENC_CHN VeChn, VENC_STREAM_BUF_INFO_S *pstStreamBufInfo);

// ---------------------------------------------------------------- VO

typedef enum { VO_INTF_CVBS = 0x01, VO_INTF_BT1120 = 0x10, VO_INTF_HDMI = 0x20 } VO_INTF_TYPE_E;

// The sync values line up one for one with HI_HDMI_VIDEO_FMT_E by value. For example,
// VO_OUTPUT_2160P30 (7) pairs with HI_HDMI_VIDEO_FMT_3840X2160P_30 (7), and VO_OUTPUT_USER (9)
// with the VESA custom format (9).
typedef enum {
    VO_OUTPUT_1080P24 = 0,
    VO_OUTPUT_1080P25,
    VO_OUTPUT_1080P30,
    VO_OUTPUT_1080P50,
    VO_OUTPUT_1080P60,
    VO_OUTPUT_720P50,
    VO_OUTPUT_720P60,
    VO_OUTPUT_2160P30,
    VO_OUTPUT_2160P60,
    VO_OUTPUT_USER,
    VO_OUTPUT_BUTT
} VO_INTF_SYNC_E;

typedef struct {
    HI_BOOL bSynm;
    HI_BOOL bIop;
    HI_U16 u16Vact, u16Vbb, u16Vfb;
    HI_U16 u16Hact, u16Hbb, u16Hfb;
    HI_U16 u16Hpw, u16Vpw;
    HI_BOOL bIdv, bIhs, bIvs;
} VO_SYNC_INFO_S;

// The background colour, the interface type, the sync choice and an explicit timing record.
typedef struct {
    HI_U32 u32BgColor;
    VO_INTF_TYPE_E enIntfType;
    VO_INTF_SYNC_E enIntfSync;
    VO_SYNC_INFO_S stSyncInfo;
} VO_PUB_ATTR_S;

// stDispRect is where the layer sits on the output and stImageSize is the picture size; the
// display rate, format and flags follow.
typedef struct {
    RECT_S stDispRect;
    SIZE_S stImageSize;
    HI_U32 u32DispFrmRt;
    PIXEL_FORMAT_E enPixFormat;
    HI_BOOL bDoubleFrame;
    HI_BOOL bClusterMode;
    DYNAMIC_RANGE_E enDstDynamicRange;
} VO_VIDEO_LAYER_ATTR_S;

typedef struct {
    HI_U32 u32Priority;
    RECT_S stRect;
    HI_BOOL bDeflicker;
} VO_CHN_ATTR_S;

// The device calls take a VO_DEV, and the layer and channel calls take a VO_LAYER.
HI_S32 HI_MPI_VO_SetPubAttr(VO_DEV VoDev, const VO_PUB_ATTR_S *pstPubAttr);
HI_S32 HI_MPI_VO_Enable(VO_DEV VoDev);
HI_S32 HI_MPI_VO_Disable(VO_DEV VoDev);
HI_S32 HI_MPI_VO_SetDisplayBufLen(VO_LAYER VoLayer, HI_U32 u32BufLen);
HI_S32 HI_MPI_VO_SetVideoLayerAttr(VO_LAYER VoLayer, const VO_VIDEO_LAYER_ATTR_S *pstLayerAttr);
HI_S32 HI_MPI_VO_GetVideoLayerAttr(VO_LAYER VoLayer, VO_VIDEO_LAYER_ATTR_S *pstLayerAttr);
HI_S32 HI_MPI_VO_EnableVideoLayer(VO_LAYER VoLayer);
HI_S32 HI_MPI_VO_DisableVideoLayer(VO_LAYER VoLayer);
HI_S32 HI_MPI_VO_SetChnAttr(VO_LAYER VoLayer, VO_CHN VoChn, const VO_CHN_ATTR_S *pstChnAttr);
HI_S32 HI_MPI_VO_EnableChn(VO_LAYER VoLayer, VO_CHN VoChn);
HI_S32 HI_MPI_VO_DisableChn(VO_LAYER VoLayer, VO_CHN VoChn);

// ---------------------------------------------------------------- HDMI

typedef enum { HI_HDMI_ID_0 = 0, HI_HDMI_ID_BUTT } HI_HDMI_ID_E;

// One format per VO sync, in the same order.
typedef enum {
    HI_HDMI_VIDEO_FMT_1080P_24 = 0,
    HI_HDMI_VIDEO_FMT_1080P_25,
    HI_HDMI_VIDEO_FMT_1080P_30,
    HI_HDMI_VIDEO_FMT_1080P_50,
    HI_HDMI_VIDEO_FMT_1080P_60,
    HI_HDMI_VIDEO_FMT_720P_50,
    HI_HDMI_VIDEO_FMT_720P_60,
    HI_HDMI_VIDEO_FMT_3840X2160P_30,
    HI_HDMI_VIDEO_FMT_3840X2160P_60,
    HI_HDMI_VIDEO_FMT_VESA_CUSTOMER_DEFINE,
    HI_HDMI_VIDEO_FMT_BUTT
} HI_HDMI_VIDEO_FMT_E;

// HI_HDMI_VIDEO_MODE_YCBCR444 is 2, one of the values pinned at the end.
typedef enum { HI_HDMI_VIDEO_MODE_RGB444 = 0, HI_HDMI_VIDEO_MODE_YCBCR422 = 1, HI_HDMI_VIDEO_MODE_YCBCR444 = 2 } HI_HDMI_VIDEO_MODE_E;
typedef enum { HI_HDMI_DEEP_COLOR_24BIT = 0, HI_HDMI_DEEP_COLOR_30BIT, HI_HDMI_DEEP_COLOR_36BIT } HI_HDMI_DEEP_COLOR_E;
typedef enum { HI_HDMI_QUANTIZATION_LIMITED_RANGE = 0, HI_HDMI_QUANTIZATION_FULL_RANGE } HI_HDMI_QUANTIZATION_E;
typedef enum { HI_HDMI_BIT_DEPTH_16 = 0, HI_HDMI_BIT_DEPTH_24 } HI_HDMI_BIT_DEPTH_E;
typedef enum { HI_HDMI_FORCE_NULL = 0, HI_HDMI_FORCE_HDMI, HI_HDMI_FORCE_DVI } HI_HDMI_FORCE_ACTION_E;

// The HDMI switches: video format and output mode, deep colour, quantisation, audio, the info
// frames, HDCP, 3D and the default mode.
typedef struct {
    HI_BOOL bEnableHdmi;
    HI_BOOL bEnableVideo;
    HI_HDMI_VIDEO_FMT_E enVideoFmt;
    HI_HDMI_VIDEO_MODE_E enVidOutMode;
    HI_HDMI_DEEP_COLOR_E enDeepColorMode;
    HI_HDMI_QUANTIZATION_E enOutCscQuantization;
    HI_BOOL bxvYCCMode;
    HI_BOOL bEnableAudio;
    HI_HDMI_BIT_DEPTH_E enBitDepth;
    HI_BOOL bEnableAviInfoFrame;
    HI_BOOL bEnableAudInfoFrame;
    HI_BOOL bEnableSpdInfoFrame;
    HI_BOOL bEnableMpegInfoFrame;
    HI_BOOL bDebugFlag;
    HI_BOOL bHDCPEnable;
    HI_BOOL b3DEnable;
    HI_HDMI_FORCE_ACTION_E enDefaultMode;
} HI_HDMI_ATTR_S;

// HDMI calls take the interface id, and HI_HDMI_ID_0 is the only id below the _BUTT count.
HI_S32 HI_MPI_HDMI_Init(void);
HI_S32 HI_MPI_HDMI_DeInit(void);
HI_S32 HI_MPI_HDMI_Open(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_Close(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_GetAttr(HI_HDMI_ID_E enHdmi, HI_HDMI_ATTR_S *pstAttr);
HI_S32 HI_MPI_HDMI_SetAttr(HI_HDMI_ID_E enHdmi, const HI_HDMI_ATTR_S *pstAttr);
HI_S32 HI_MPI_HDMI_Start(HI_HDMI_ID_E enHdmi);
HI_S32 HI_MPI_HDMI_Stop(HI_HDMI_ID_E enHdmi);

// ---------------------------------------------------------------- RGN

typedef enum { OVERLAY_RGN = 0, COVER_RGN, COVEREX_RGN, OVERLAYEX_RGN, MOSAIC_RGN, RGN_BUTT } RGN_TYPE_E;
// Where a region attaches within a JPEG: the main picture or one of two MPF pictures.
typedef enum { ATTACH_JPEG_MAIN = 0, ATTACH_JPEG_MPF0, ATTACH_JPEG_MPF1, ATTACH_JPEG_BUTT } ATTACH_DEST_E;

// An overlay's pixel format, background colour, size and canvas count.
typedef struct {
    PIXEL_FORMAT_E enPixelFmt;
    HI_U32 u32BgColor;
    SIZE_S stSize;
    HI_U32 u32CanvasNum;
} OVERLAY_ATTR_S;

// The union has only the overlay member, and RGN_ATTR_S.enType says which kind of region it
// describes.
typedef union {
    OVERLAY_ATTR_S stOverlay;
} RGN_ATTR_U;

// enType and the union travel together, so a non-overlay type leaves the union with no matching
// member.
typedef struct {
    RGN_TYPE_E enType;
    RGN_ATTR_U unAttr;
} RGN_ATTR_S;

typedef struct {
    HI_BOOL bAbsQp;
    HI_S32 s32Qp;
    HI_BOOL bQpDisable;
} OVERLAY_QP_INFO_S;

typedef struct {
    SIZE_S stInvColArea;
    HI_U32 u32LumThresh;
    HI_BOOL bInvColEn;
} OVERLAY_INVERT_COLOR_S;

// Alpha runs 0-128, 128 opaque: pixels with the ARGB1555 alpha bit take the foreground alpha.
typedef struct {
    POINT_S stPoint;
    // Alpha values run from 0 to 128, with 128 opaque, so 64 blends a pixel half and half. Pixels
    // whose ARGB1555 alpha bit is clear take u32BgAlpha instead.
    HI_U32 u32FgAlpha;
    HI_U32 u32BgAlpha;
    HI_U32 u32Layer;
    OVERLAY_QP_INFO_S stQpInfo;
    OVERLAY_INVERT_COLOR_S stInvertColor;
    ATTACH_DEST_E enAttachDest;
} OVERLAY_CHN_ATTR_S;

typedef union {
    OVERLAY_CHN_ATTR_S stOverlayChn;
} RGN_CHN_ATTR_U;

typedef struct {
    HI_BOOL bShow;
    RGN_TYPE_E enType;
    RGN_CHN_ATTR_U unChnAttr;
} RGN_CHN_ATTR_S;

// pData points to u32Width × u32Height pixels in enPixelFormat; ARGB1555 uses two bytes per pixel.
// Because SetBitMap copies them, the buffer can be reused once the call returns.
typedef struct {
    PIXEL_FORMAT_E enPixelFormat;
    HI_U32 u32Width;
    HI_U32 u32Height;
    HI_VOID *pData;
} BITMAP_S;

// Create takes the handle number chosen by the caller, which RGN_HANDLE_MAX bounds at 128.
HI_S32 HI_MPI_RGN_Create(RGN_HANDLE Handle, const RGN_ATTR_S *pstRegion);
HI_S32 HI_MPI_RGN_Destroy(RGN_HANDLE Handle);
// Copies the pixels at the call; the caller's buffer stays its own.
HI_S32 HI_MPI_RGN_SetBitMap(RGN_HANDLE Handle, const BITMAP_S *pstBitmap);
// Attach and detach name the channel with the same MPP_CHN_S triple used for binds.
HI_S32 HI_MPI_RGN_AttachToChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr);
HI_S32 HI_MPI_RGN_DetachFromChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
// 12 bytes of leading fields, the 16-byte img_rect and the 592-byte union: 12 + 16 + 592 = 620. A
// mismatch would change the request number HI_MIPI_SET_DEV_ATTR encodes.
static_assert(sizeof(combo_dev_attr_t) == 620, "the receiver record is 620 bytes");
// img_rect follows three 4-byte fields. The union starts at 12 + 16 = 28.
static_assert(offsetof(combo_dev_attr_t, img_rect) == 12 && offsetof(combo_dev_attr_t, mipi_attr) == 28,
              "receiver record layout");
// lane_id follows two 4-byte enums, at 28 + 4 + 4 = 36. data_type follows eight 2-byte ids, at 36
// + 16 = 52.
static_assert(offsetof(combo_dev_attr_t, mipi_attr.lane_id) == 36 && offsetof(combo_dev_attr_t, mipi_attr.data_type) == 52,
              "receiver record layout");
static_assert(sizeof(VIDEO_FRAME_INFO_S) <= 1024, "a frame record fits the 1 KiB block the program copies it into");
// 0xA0000000 | (0x1C << 16) | 0x8000 | 6 = 0xA01C8006, so the macro and the ISP module id must
// stay as they are.
static_assert(HI_ERR_ISP_NULL_PTR == (HI_S32)0xA01C8006, "ISP null pointer");
// 0xA0000000 | (0x08 << 16) | 0x8000 | 8 = 0xA0088008, for VENC and EN_ERR_NOT_SUPPORT.
static_assert(HI_ERR_VENC_NOT_SUPPORT == (HI_S32)0xA0088008, "VENC not supported");
// These four values are pinned because they cross to the program as plain numbers.
static_assert(PT_H264 == 96 && PT_JPEG == 26 && VO_INTF_HDMI == 0x20 && HI_HDMI_VIDEO_MODE_YCBCR444 == 2,
              "the payload, interface and HDMI mode values the program passes");
#endif

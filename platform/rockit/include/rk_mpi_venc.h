// Video encoder channels: H.264 and JPEG, fed by a bind, emptied one encoded picture at a time.
#pragma once

#include "rk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VENC_RC_MODE_H264CBR = 1,
} VENC_RC_MODE_E;

// Constant bit rate of an H.264 channel; a frame-rate denominator of 0 counts as 1.
typedef struct {
    RK_U32 u32Gop;  // an IDR picture every u32Gop pictures
    RK_U32 u32SrcFrameRateNum;
    RK_U32 u32SrcFrameRateDen;
    RK_U32 fr32DstFrameRateNum;
    RK_U32 fr32DstFrameRateDen;
    RK_U32 u32BitRate;  // kbit/s
} VENC_H264_CBR_S;

typedef struct {
    VENC_RC_MODE_E enRcMode;
    VENC_H264_CBR_S stH264Cbr;
} VENC_RC_ATTR_S;

typedef struct {
    RK_CODEC_ID_E enType;
    PIXEL_FORMAT_E enPixelFormat;
    RK_U32 u32Profile;  // 0: the encoder's default
    RK_U32 u32PicWidth;
    RK_U32 u32PicHeight;
    RK_U32 u32VirWidth;
    RK_U32 u32VirHeight;
    RK_U32 u32StreamBufCnt;  // stream buffers of the channel, 1 to 16
    RK_U32 u32BufSize;       // bytes of each; a larger picture is dropped
} VENC_ATTR_S;

typedef struct {
    VENC_ATTR_S stVencAttr;
    VENC_RC_ATTR_S stRcAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    RK_S32 s32RecvPicNum;  // -1: without limit
} VENC_RECV_PIC_PARAM_S;

// What a pack holds: the NAL type of an H.264 picture's slice, or a JPEG picture.
typedef enum {
    VENC_DATA_JPEG_PIC = 0,
    VENC_DATA_H264_P = 1,
    VENC_DATA_H264_IDR = 5,
} VENC_DATA_TYPE_E;

typedef struct {
    MB_BLK pMbBlk;     // the stream buffer; the data start at its address
    RK_U32 u32Len;     // bytes of data
    RK_U64 u64PTS;     // capture time of the camera frame, monotonic microseconds
    RK_BOOL bFrameEnd;
    RK_U32 u32Offset;  // always 0
    VENC_DATA_TYPE_E enDataType;
} VENC_PACK_S;

// The caller provides pstPack with room for one pack: a whole encoded picture always fits one.
typedef struct {
    VENC_PACK_S *pstPack;
    RK_U32 u32PackCount;
    RK_U32 u32Seq;
} VENC_STREAM_S;

RK_S32 RK_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S *pstAttr);
// Starts receiving pictures: s32RecvPicNum -1 without limit, N > 0 exactly N more.
RK_S32 RK_MPI_VENC_StartRecvFrame(VENC_CHN VeChn, const VENC_RECV_PIC_PARAM_S *pstRecvParam);
RK_S32 RK_MPI_VENC_StopRecvFrame(VENC_CHN VeChn);
// "Busy" while the caller holds one of the channel's streams; removes the binds that end at it.
RK_S32 RK_MPI_VENC_DestroyChn(VENC_CHN VeChn);

// Takes the oldest encoded picture into pstPack[0]: waits without limit for -1, not at all for 0,
// else at most s32MilliSec ms (then 0xA004800E). The stream stays the caller's until released.
RK_S32 RK_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream, RK_S32 s32MilliSec);
// Gives back the stream that pstStream->pstPack[0].pMbBlk names.
RK_S32 RK_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream);

#ifdef __cplusplus
}
#endif

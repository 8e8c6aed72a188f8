// Video encoding: the encoder channels, switching them on and off, and the stream thread that hands
// every encoded output to its consumer.
#pragma once

#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "Hisilicon/qz_sys.h"
#include "hi_mpi.h"

// The encoder channels by what they encode: recordings, stills, live streams and web previews.
enum VENC_CHN_ID : unsigned {
    VENC_H264_RGB_CHN = 0,
    VENC_H264_SPEC_CHN = 1,
    VENC_JPG_RGB_CHN = 2,
    VENC_JPG_SPEC_CHN = 3,
    VENC_PREVIEW_H264_RGB_CHN = 4,
    VENC_PREVIEW_H264_SPEC_CHN = 5,
    VENC_PREVIEW_RGB_CHN = 6,
    VENC_PREVIEW_NDVI_CHN = 7,
    VENC_CH_MAX = 8,
};

typedef enum { QZ_RC_CBR = 0, QZ_RC_VBR, QZ_RC_AVBR, QZ_RC_QPMAP, QZ_RC_FIXQP } QZ_RC_E;

// Bit-rate class of an H.264 channel: low and medium run at 25 frames a second, high at 30.
typedef enum { QZ_VENC_H264_QP_L = 0, QZ_VENC_H264_QP_M, QZ_VENC_H264_QP_H } QZ_VENC_H264_QP;

// One channel's parameters; the picture size comes from enSize (u32Width and u32Height are unused).
typedef struct {
    HI_S8 s8VENCChnNum;
    HI_U32 u32Width;
    HI_U32 u32Height;
    PIXEL_FORMAT_E enPixelFormat;
    DATA_BITWIDTH_E enBitWidth;
    COMPRESS_MODE_E enCmpMode;
    HI_U32 u32Align;
    PAYLOAD_TYPE_E enType;
    QZ_PIC_SIZE_E enSize;
    QZ_RC_E enRCMode;
    HI_U32 enProfile;
    QZ_VENC_H264_QP qp;
} QZ_VENC_PARA_S;

// The last on/off state vencStreamControl set per channel; kept across pipeline restarts.
extern int vencStreamStatus[VENC_CH_MAX];

// Creates the encoder channels (stopped) and their binds: 0, or the OR of the bind results.
int initHiVENC();
// Starts a new stream thread (detached), which runs until the channels' descriptors are closed: the
// thread-creation result. A failed status query skips that channel for one pass instead of ending
// the thread, which would stop every stream, recording, still and preview until the next restart.
int QZ_VENC_startGetStream();
// Closes the channel's descriptor (which ends the stream thread's wait), stops receiving and destroys
// the channel; every step runs whatever the previous one gave. A step's failure is logged when its
// result for the channel changed since the last close (channel 3, never created, fails at every one). 0.
int closeVenc(int VeChn);

// Creates channel VencChn from *para with a normal-P GOP: 0 or the failing step's result.
HI_S32 QZ_VENC_createChannel(QZ_VENC_PARA_S *para, VENC_CHN VencChn);
// Creates the channel, sets its parameters and, for the JPEG channels, their quality.
HI_S32 QZ_VENC_channel_config(VENC_CHN VencChn, PAYLOAD_TYPE_E enType, QZ_PIC_SIZE_E enSize, QZ_RC_E enRcMode,
                              HI_U32 u32Profile, VENC_GOP_ATTR_S *pstGopAttr, QZ_VENC_H264_QP qp);
// The channel attributes by payload and rate control, then HI_MPI_VENC_CreateChn. -1 for an unknown
// size or rate control, HI_ERR_VENC_NOT_SUPPORT for an unknown payload, else the platform's result.
HI_S32 QZ_VENC_creatChn(VENC_CHN VencChn, PAYLOAD_TYPE_E enType, QZ_PIC_SIZE_E enSize, QZ_RC_E enRcMode,
                        HI_U32 u32Profile, VENC_GOP_ATTR_S *pstGopAttr, QZ_VENC_H264_QP qp);
// The fixed channel parameters (200 outputs kept, wake-up per frame, no cropping or rate control): 0 or -1.
HI_S32 QZ_VENC_setChnParam(VENC_CHN VencChn);
// JPEG quality of the channel: 0 or -1.
HI_S32 QZ_VENC_setJpegParam(VENC_CHN VencChn, HI_U32 quality);
// Receives s32RecvPicNum pictures (below 1: without end, after a reset): 0 or the platform's result.
HI_S32 QZ_VENC_startChannel(VENC_CHN VencChn, HI_S32 s32RecvPicNum);

// The frames a second every encoder channel takes from its source: none puts out more.
inline constexpr HI_U32 QZ_VENC_SRC_FRAME_RATE = 30;

// The frames a second an H.264 or H.265 channel puts out (its rate control's target rate); -1 when
// the channel does not exist or is of another payload.
int QZ_VENC_getChnFrameRate(VENC_CHN VencChn);
// Starts (en not 0) or stops receiving frames on encoder channel ch. The H.264 channels act only on
// a change of state; 6 and 7 take one picture per start. A channel above 7 is ignored: its state has
// no slot in the table.
void vencStreamControl(unsigned ch, unsigned en);

// A shutter's RGB JPEG leaves the encoder after later shutters may have latched their numbers: the
// frame sent to the still group is remembered with its set's number by its time stamp, and its JPEG
// takes that number back (0 when none was remembered: the latched one applies). The last 16 are kept.
void rememberStillJpegIndex(HI_U64 pts, uint32_t saveIdx);
uint32_t takeStillJpegIndex(HI_U64 pts);

// For the consumers of the H.264 records the stream thread posts (the MP4 recorder and the live
// sender), whose VencBlk entries hold one NAL unit each behind a 4-byte start code.
// The blocks of the record: VencBlkNum, at most the six a record has room for.
uint32_t vencRecordBlocks(const MsgBoxMsgInfo &msg);
// The unit of block i after its start code, with its length in *len; NULL, after printing
// "%s nalu head error %d %d %d %d!!!\n" with who (nothing when who is NULL) and the block's first
// four bytes (0 past its end), when the block does not hold 00 00 00 01 and at least the unit's
// header byte.
uint8_t *vencRecordUnit(const MsgBoxMsgInfo &msg, uint32_t i, const char *who, uint32_t *len);
// Clears the consumer's bit in the record's use mask; the last consumer frees every block.
void releaseVencRecord(MsgBoxMsgInfo &msg, uint32_t bit);

// The media system and its buffer pools, the picture sizes, and the binds between the media modules:
// which VI pipe or VPSS group feeds which VPSS group, encoder channel or video-output channel.
#pragma once

#include "hi_mpi.h"

// Picture sizes by code; QZ_SYS_getPicSize gives each its width and height.
typedef enum {
    QZ_PIC_CIF = 0,
    QZ_PIC_D1_PAL,
    QZ_PIC_D1_NTSC,
    QZ_PIC_640x480,
    QZ_PIC_1024x768,
    QZ_PIC_720P,
    QZ_PIC_1280x960,
    QZ_PIC_1080P,
    QZ_PIC_1280x1080,
    QZ_PIC_2048x1536,
    QZ_PIC_2592x1520,
    QZ_PIC_2592x1944,
    QZ_PIC_3840x2160,
    QZ_PIC_4096x2160,
    QZ_PIC_3000x3000,
    QZ_PIC_4056x3040,
    QZ_PIC_7680x4320,
    QZ_PIC_3840x8640,
    QZ_PIC_1080x1280,
    QZ_PIC_3280x2464,
    QZ_PIC_2464x3280,
    QZ_PIC_BUTT,
} QZ_PIC_SIZE_E;
static_assert(QZ_PIC_4056x3040 == 15 && QZ_PIC_BUTT == 21);

// The size of a picture code into *pstSize; 0, or -1 (logged) for a code outside the table or a null
// pointer.
HI_S32 QZ_SYS_getPicSize(QZ_PIC_SIZE_E enPicSize, SIZE_S *pstSize);

// Exits the previous media system and buffer pools, configures the four common pools and starts
// both again. 0, or -1 after logging the refused step.
HI_S32 QZ_SYS_initSys();

// The VPSS feed's pool: 12 blocks of 14,155,776 bytes. The pool id, or -1 (logged) when refused.
VB_POOL QZ_VB_createPool();
// Gives one block back to its pool; the platform's result.
HI_S32 QZ_VB_releaseBlock(VB_BLK block);
// Kept for a VO sender that nothing starts: does nothing, 0.
HI_S32 QZ_SYS_readYUVData();

// The binds. Each prints its failure with the call and returns the platform's result: 0, or its error
// code (binding a destination that already has a source, unbinding a pair that is not bound, a pair
// the platform does not support).
HI_S32 QZ_SYS_VIBindVPSS(VI_PIPE ViPipe, VI_CHN ViChn, HI_S32 VpssGrp, HI_S32 VpssChn);
HI_S32 QZ_SYS_VPSSBindVENC(HI_S32 VpssGrp, HI_S32 VpssChn, HI_S32 VencChn);
HI_S32 QZ_SYS_VPSSUnBindVENC(HI_S32 VpssGrp, HI_S32 VpssChn, HI_S32 VencChn);
int QZ_SYS_VPSSBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn);
int QZ_SYS_VPSSUnBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn);
// Source and destination channel within the VPSS; the destination is group 0.
HI_S32 QZ_SYS_VPSSBindVPSS(HI_S32 srcGrp, HI_S32 srcChn, HI_S32 dstChn);
HI_S32 QZ_SYS_VPSSUnBindVPSS(HI_S32 srcGrp, HI_S32 srcChn, HI_S32 dstChn);
// VI pipe to a VO channel. At most one pipe is shown: the pair bound before (vibindvoPipe,
// vibindvoCh) is unbound from the same VO channel first, and the new pair is remembered only when
// its bind succeeded.
HI_S32 QZ_SYS_VIBindVO(VI_PIPE ViPipe, VI_CHN ViChn, HI_S32 VoLayer, HI_S32 VoChn);
HI_S32 QZ_SYS_VIunBindVO(VI_PIPE ViPipe, VI_CHN ViChn, HI_S32 VoLayer, HI_S32 VoChn);
// The stitching module's binds; nothing calls them.
HI_S32 QZ_SYS_VpssBindAvs(HI_S32 VpssGrp, HI_S32 VpssChn, HI_S32 AvsGrp, HI_S32 AvsPipe);
HI_S32 QZ_SYS_AVSBindVO(HI_S32 AvsGrp, HI_S32 AvsChn, HI_S32 VoLayer, HI_S32 VoChn);
HI_S32 QZ_SYS_AVSBindVENC(HI_S32 AvsGrp, HI_S32 AvsChn, HI_S32 VencChn);
HI_S32 QZ_SYS_AVSUnBindVENC(HI_S32 AvsGrp, HI_S32 AvsChn, HI_S32 VencChn);

// The VI pipe and channel shown on VO now; -1 while none is.
extern VI_PIPE vibindvoPipe;
extern VI_CHN vibindvoCh;

// Binds between the media modules: which VI pipe or VPSS group feeds which VPSS group, encoder
// channel or video-output channel.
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

// VPSS group channel to encoder channel: 0, or the platform's error code, printed.
HI_S32 QZ_SYS_VPSSBindVENC(HI_S32 VpssGrp, HI_S32 VpssChn, HI_S32 VencChn);

// Binds (unbinds) channel vpssChn of VPSS group vpssGrp to channel voChn of VO layer voLayer. 0, or
// the platform's error code, printed; binding an output that already has a source fails, as does
// unbinding a pair that is not bound.
int QZ_SYS_VPSSBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn);
int QZ_SYS_VPSSUnBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn);

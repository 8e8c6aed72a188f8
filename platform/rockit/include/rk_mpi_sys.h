// Media system: start and shutdown, and the binds that make frames flow from one module to the next.
#pragma once

#include "rk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Initialises the media system; a second call while initialised does nothing. 0 or a failure code.
RK_S32 RK_MPI_SYS_Init(void);

// Destroys every VI, VPSS, VENC and VO object and bind this process made and wakes every waiter of
// RK_MPI_VENC_GetStream. Media buffers from RK_MPI_MMZ_Alloc stay valid. Always 0.
RK_S32 RK_MPI_SYS_Exit(void);

// Binds a VI or VPSS source to a VPSS, VENC or VO destination. The destination must exist and have
// no source yet; a VPSS destination means the group's input, and VENC device ids are ignored.
RK_S32 RK_MPI_SYS_Bind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn);

// Removes an existing bind; a pair that was never bound is "does not exist".
RK_S32 RK_MPI_SYS_UnBind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn);

#ifdef __cplusplus
}
#endif

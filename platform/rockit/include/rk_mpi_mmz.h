// MMZ media buffers. The program only sizes its frame copies with them; buffers live until the
// process ends (there is no release call).
#pragma once

#include "rk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reserves size bytes (1 to 1 GiB; flags are recorded only) and returns its handle in *out.
RK_S32 RK_MPI_MMZ_Alloc(MB_BLK *out, RK_U32 size, RK_U32 flags);

// The size requested for the buffer; 0 for NULL or an unknown handle.
RK_U64 RK_MPI_MMZ_GetSize(MB_BLK blk);

#ifdef __cplusplus
}
#endif

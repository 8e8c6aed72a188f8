// Media-buffer addresses.
#pragma once

#include "rk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// The address behind a stream or MMZ buffer handle; NULL for NULL or a handle never issued.
void *RK_MPI_MB_Handle2VirAddr(MB_BLK mb);

#ifdef __cplusplus
}
#endif

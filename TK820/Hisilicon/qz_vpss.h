// The three VPSS groups: 0 for the colour sensor (with a small extended channel), 1 for the RGB
// still frames of the dispatch thread, 2 for the GPU's display pictures.
#pragma once

#include "hi_mpi.h"

// Starts groups 0, 1 and 2; the OR of their results (logged when not 0).
HI_S32 initHiVPSS();
// Creates and starts one group with channel 0 when enabled (group 0 also its extended channel 4,
// bound to channel 0). 0, or -1 after logging the refused call.
HI_S32 QZ_VPSS_start(VPSS_GRP VpssGrp, const HI_BOOL *pabChnEnable, const VPSS_GRP_ATTR_S *pstVpssGrpAttr,
                     const VPSS_CHN_ATTR_S *pastVpssChnAttr);

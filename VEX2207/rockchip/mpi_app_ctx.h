// The application context of the media interface's users: the FPV camera and the line acquisition
// each allocate one at start.
#pragma once

#include "get_image_hsi/v4l2_capture.h"

struct MPI_APP_CTX_S {
    int s32ViCapNum;       // captures in use (1)
    int loopCountSet;
    int bUserPicEnabled;
    V4L2_OUT_CTX_S stV4l2ViCfg[2];  // the line acquisition's V4L2 captures
};

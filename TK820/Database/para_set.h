// Play mode and start-up parameters of the camera: the switch between the colour live view and the
// index live view, the application of the stored settings once the video pipeline is up, and the
// kernel tuning sent to the command server.
#pragma once

#include "Database/config.h"
#include "gpu/gpu_types.h"

// Switches the play mode. Mode I (0) runs the reflectance kernel with the colour live stream and
// VPSS group 0 on HDMI; mode II (1) the kernel asked for (1 to 11, anything else gives 1) with the
// index live stream, TIFF pictures and VPSS group 2 on HDMI; any other mode is stored, with the kernel
// chosen as for mode II, and starts nothing. Every mode first stops both live streams and both recordings.
// Both values are written to config.db as "%d" text. The caller needs to know whether the mode survives a
// restart: 0 when both writes succeeded, else -1 (logged "set database WorkMode failed"); the switch itself
// always happens.
int protocolSetCameraPlayMode(PARA_CAMERA_MODE mode, GPU_KERNEL_TYPE gpuType);
PARA_CAMERA_MODE protocolgetCameraPlayMode();

// Applies the stored parameters once the video pipeline is up (at start and after every pipeline
// restart): the recordings and live streams the flags ask for, HDMI, the play mode, the picture type,
// the still encoder channel, the kernel tuning. The play-mode switch stops every stream and recording
// and starts its mode's live stream, so no recording survives it. Returns the play-mode switch's
// result, which the pipeline restart hands on: 0, or -1 when the mode could not be stored.
int parasSet();

// The fifteen kernel-tuning lines (write-back timing and interrupt affinities) through the command
// server; a line that fails or gets no answer does not stop the others.
void PerformancesSet();

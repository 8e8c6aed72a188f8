// The ISP of each VI pipe: bring-up with its sensor driver and the platform's AE and AWB libraries,
// exposure limits, route, metering and colour processing, the per-pipe run thread, shutdown for a
// restart, and the exposure control of the API, the production handlers and the frame grab.
#pragma once

#include <pthread.h>

#include "hi_mpi.h"

struct vi_info;

// An exposure pair: time in milliseconds and gain as a factor.
typedef struct {
    double f32ExpTimeMs;
    double f32AGain;
} expPara;
static_assert(sizeof(expPara) == 16);

// 0 automatic, 1 manual: the mode setExposureMode last applied to all six pipes.
extern int exposureMode;
// The run thread of each pipe, by pipe number.
extern pthread_t g_IspPid[VI_MAX_PIPE_NUM];

// Brings up the ISP of pstViInfo->pipeId with s32Index as its sensor's I2C bus. Failures are logged
// and the bring-up goes on; 0, or -1 when the ISP memory cannot be initialised (the bring-up stops
// there), the white balance cannot be set or the run thread cannot be created.
HI_S32 QZ_ISP_initIsp(HI_S32 s32Index, vi_info *pstViInfo);
// Exits the ISP of pipe s32Index, joins its run thread when one was started (a creation that failed
// left nothing to join), and unregisters the sensor and the libraries. -1 only when the AWB library
// cannot be unregistered.
HI_S32 QZ_ISP_CloseIsp(HI_S32 s32Index, vi_info *pstViInfo);
// Runs the ISP of the pipe *arg points to until it exits.
void *ISP_Run_Thread(void *arg);

// Exposure limits, strategy and metering of a pipe's AE; the route of seven nodes; pipe 0's gamma
// and colour matrices with saturation. Platform results, failures logged.
HI_S32 QZ_ISP_InitAEPara(VI_PIPE ViPipe);
HI_S32 QZ_ISP_setAERoute(VI_PIPE ViPipe);
HI_S32 QZ_ISP_setGammaAttr(VI_PIPE ViPipe);
HI_S32 QZ_ISP_setCCM(VI_PIPE ViPipe);

// Automatic or manual exposure of one pipe: 0, or -1 when the attributes cannot be read or written.
HI_S32 QZ_ISP_setAEMode(VI_PIPE ViPipe);
HI_S32 QZ_ISP_setMEMode(VI_PIPE ViPipe);
// 0 automatic, anything else manual, on pipes 0, 2, 3, 4, 5, 6; exposureMode follows only when all
// six switched. 0, or -1 when a pipe refused (the others keep the new mode).
int setExposureMode(int mode);
int getExposureMode();
// Manual exposure time and gain of a pipe in manual mode; a zero field keeps the pipe's value.
// 0, or -1 for NULL, a pipe not in manual mode or without an ISP, and for a value that does not
// convert (negative, not a number, beyond 32 bits once scaled to µs or x1024), which changes nothing:
// such values come from the API, and truncating them to an unsigned integer is undefined.
int QZ_ISP_setExposurePara(VI_PIPE ViPipe, expPara *pstExpPara);
// The exposure in force on a pipe: time in ms and the analog x digital gain. The platform's result
// of the query (the fields are filled all the same).
int QZ_ISP_getExposurePara(VI_PIPE ViPipe, expPara *pstExpPara);

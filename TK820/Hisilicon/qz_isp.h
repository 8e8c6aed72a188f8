// ISP bring-up of the six pipes and the exposure control of the API, production and frame grab.
#pragma once

// Exposure pair of one pipe: time in milliseconds and analog gain (x 1; 0 keeps the pipe's value).
struct expPara {
    double f32ExpTimeMs;
    double f32AGain;
};

// 0 automatic, any other value manual, on pipes 0, 2, 3, 4, 5 and 6; the mode is kept only when all
// six took it. 0 or -1.
int setExposureMode(int mode);
// The mode last applied to all six pipes: 0 automatic, 1 manual.
int getExposureMode();
// Manual exposure of one pipe; -1 for NULL or a pipe not in manual mode, else 0.
int QZ_ISP_setExposurePara(int pipe, expPara *pstExpPara);

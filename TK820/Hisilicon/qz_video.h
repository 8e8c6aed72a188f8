// The media pipeline: bring-up, teardown and hot restart of the sensors, MIPI receiver, VI, ISP,
// VPSS and encoder channels, the slave-sync outputs, the sensor FPGAs, and the HDMI switch.
#pragma once

#include "hi_mpi.h"

// The MIPI receiver set-up: lane divide mode, input mode, and the receiver of each working VI.
typedef struct mipi_config {
    lane_divide_mode_t enHsMode;
    input_mode_t enInputMode;
    combo_dev_t mipiDev[8];
} QZ_MIPI_CONFIG_S;

typedef struct vi_info {
    VI_DEV viDev;
    VI_PIPE pipeId;
} QZ_VI_INFO_S;

typedef struct vi_config {
    int s32WorkingViNum;
    int as32WorkingViId[8];  // also the I2C bus of each VI's sensor
    int as32SnsId[4];
    QZ_MIPI_CONFIG_S stMipiConfig;
    QZ_VI_INFO_S astViInfo[8];
    int hot;  // 0 on the first start, 1 from the first hot restart on
} QZ_VI_CONFIG_S;

// Filled by every qz_video; hot is kept.
extern QZ_VI_CONFIG_S stViConfig;

// (Re)builds the pipeline; every step logs its failure and the next one runs. Always 0.
int qz_video();
// Closes the encoder channels and stops the MIPI receivers, VI and ISP. 0, or -1 (VI and ISP left
// running) when the receiver clocks cannot be disabled.
int qz_videoStop();
// Hot restart after qz_videoStop: the pipeline again without new capture threads, then the stored
// parameters. The parameter set's result.
int qz_videoStart();

// HDMI output on (en not 0) or off, and config.HDMIen set to 1 or 0 to match. One call at a time:
// the main, API command and GPU switch threads call it, and a start interleaved with a stop would
// leave the output half built.
void hdmiControl(int en);

// Creates VI device, bind, pipe and channel of each working VI, each followed by its ISP. 0, or -1
// (logged) at the first VI that cannot be created; later VIs are not created. -1 for NULL.
HI_S32 QZ_VI_initVi(QZ_VI_CONFIG_S *pstViConfig);
// One VI: device, bind, pipe (destroyed again when it does not start), channel 0. 0 or -1 (logged).
HI_S32 QZ_VI_createSingleVi(QZ_VI_INFO_S *pstViInfo);
HI_S32 QZ_VI_startDev(QZ_VI_INFO_S *pstViInfo);
HI_S32 QZ_VI_bindPipeDev(QZ_VI_INFO_S *pstViInfo);
HI_S32 QZ_VI_startPipe(QZ_VI_INFO_S *pstViInfo);
HI_S32 QZ_VI_startChn(QZ_VI_INFO_S *pstViInfo);
// Tears every working VI down with its ISP, then the sensor clocks. 0, or -1 at the first refused
// call (logged). -1 for NULL.
HI_S32 QZ_VI_disableVi(QZ_VI_CONFIG_S *pstViConfig);
// The same for VI 0 alone; nothing calls it.
HI_S32 disableRgbVi();

// Switches on the slave-sync outputs: device 0's record to device 0, device 1's to devices 1 to 3,
// each with both enable bits. Failures are printed; always 0.
HI_S32 startVsync();

// The sensor-FPGA control line low (reset) or high through "/dev/gpio-tk820". 0, or -1 (logged)
// when the node cannot be opened.
int resetSensorFpga();
int setSensorFpga();
// The register set-up of the five IMX265 boards' FPGAs on buses 2 to 6. 0, or -1 (logged) when a bus
// cannot be opened or selected; that bus and the later ones are not set up.
int configImx265Fpga();

// The MIPI receiver of the six sensor inputs through "/dev/hi_mipi": lane mode, receiver and sensor
// clocks and resets, the receivers' attributes.
#pragma once

#include "Hisilicon/qz_video.h"

// The eight set-up steps, each opening the node for its requests. 0, or -1 (logged) at the first
// failed step; the later steps do not run. -1 for NULL.
HI_S32 QZ_MIPI_initMipi(QZ_VI_CONFIG_S *pstViConfig);
HI_S32 QZ_MPI_setMipiHsMode(QZ_VI_CONFIG_S *pstViConfig);
HI_S32 QZ_MIPI_enableMipiClock(QZ_VI_CONFIG_S *pstViConfig);
HI_S32 QZ_MIPI_resetMipi(QZ_VI_CONFIG_S *pstViConfig);
HI_S32 QZ_MIPI_enableSensorClock(QZ_VI_CONFIG_S *pstViConfig);
HI_S32 QZ_MIPI_resetSensor(QZ_VI_CONFIG_S *pstViConfig);
HI_S32 QZ_MIPI_setMipiAttr(QZ_VI_CONFIG_S *pstViConfig);
HI_S32 QZ_MIPI_unresetMipi(QZ_VI_CONFIG_S *pstViConfig);
HI_S32 QZ_MIPI_unresetSensor(QZ_VI_CONFIG_S *pstViConfig);

// Receiver clocks of the working VIs off; 0 or -1 (logged).
HI_S32 QZ_MIPI_disableMipiClock(QZ_VI_CONFIG_S *pstViConfig);
// Sensor clocks 0 to 3 off; 0 or -1 (logged).
HI_S32 QZ_MIPI_disableSensorClock(QZ_VI_CONFIG_S *pstViConfig);

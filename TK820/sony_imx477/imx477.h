// Driver of an IMX477 in place of the colour sensor: the IMX577 driver with its own address (0x10),
// tables and register read. The program keeps it beside the IMX577 driver; nothing registers it.
#pragma once

#include <array>

#include "sony_imx577/imx577.h"

// The same seven modes as the IMX577.
extern const IMX577_VIDEO_MODE_TBL_S g_astImx477ModeTbl[IMX577_MODE_NUM];

extern ISP_SNS_STATE_S *g_pastImx477[SNS_PIPE_NUM];
extern ISP_SNS_COMMBUS_U g_aunImx477BusInfo[SNS_PIPE_NUM];
extern ISP_SLAVE_SNS_SYNC_S gstImx477Sync[SNS_PIPE_NUM];
extern HI_U8 g_u8Imx477ImageMode;

// The common table, {value, register} per write, beginning with the slave-synchronisation settings,
// and the per-mode table, {value in mode 0, ..., value in mode 6, register} per row.
extern const std::array<std::array<HI_U16, 2>, 309> gs_au16Imx477SensorCfgSeqComm;
extern const std::array<std::array<HI_U16, 8>, 117> gs_au16Imx477SensorCfgSeq;

extern ISP_SNS_OBJ_S stSnsImx477Obj;

int imx477_i2c_init(VI_PIPE ViPipe);
int imx477_i2c_exit(VI_PIPE ViPipe);
// Write: 0, or -1 (also on a bus that did not open). Read: 0 always; the bus is not touched.
HI_S32 imx477_write_register(VI_PIPE ViPipe, HI_U32 u32Addr, HI_U32 u32Data);
HI_S32 imx477_read_register(VI_PIPE ViPipe, HI_U32 u32Addr);

// Driver of the IMX577 colour sensor (pipe 0, I2C bus 0, device 0x1A) in the platform's
// sensor-driver form: the sensor object, its init tables and gain table, the switch to slave
// synchronisation and the temperature read of the status monitor and the aging report.
#pragma once

#include <array>

#include "Hisilicon/sns_comm.h"

typedef struct {
    HI_U32 u32Inck;        // input clock, Hz
    HI_FLOAT f32InckPerHs;  // input clocks per line
    HI_U32 u32InckPerVs;   // input clocks per frame
    HI_U32 u32VertiLines;  // lines per frame
    HI_FLOAT f32MaxFps;
    const char *pszModeName;
    HI_U16 u16Width, u16Height;  // output
    HI_U8 u8Bits;
    HI_U16 u16LineLength;
    HI_U16 u16XStart, u16XEnd, u16YStart, u16YEnd;  // read-out window
    HI_BOOL bBinning;                               // 2 x 2
    HI_U8 u8ScaleM;                                 // output = input x 16 / u8ScaleM
} IMX577_VIDEO_MODE_TBL_S;

#define IMX577_MODE_NUM 7

extern const IMX577_VIDEO_MODE_TBL_S g_astImx577ModeTbl[IMX577_MODE_NUM];

// Per pipe: the state (allocated by the registration), bus and slave-sync record.
extern ISP_SNS_STATE_S *g_pastImx577[SNS_PIPE_NUM];
extern ISP_SNS_COMMBUS_U g_aunImx577BusInfo[SNS_PIPE_NUM];
extern ISP_SLAVE_SNS_SYNC_S gstImx577Sync[SNS_PIPE_NUM];
// The mode selected last.
extern HI_U8 g_u8Imx577ImageMode;

// The common init table, {value, register} per write, and the per-mode table, {value in mode 0, ...,
// value in mode 6, register} per row.
extern const std::array<std::array<HI_U16, 2>, 112> gs_au16SensorCfgSeqComm;
extern const std::array<std::array<HI_U16, 8>, 121> gs_au16SensorCfgSeq;

// Analog gains (1024 = 1x) the sensor can set: entry k is 1048576 / (1024 - 16k) rounded, code 16k.
extern const std::array<HI_U32, 62> ad_gain_table;

extern ISP_SNS_OBJ_S stSnsImx577Obj;

// Opens the pipe's bus and selects the sensor once: 0, or -1 (the descriptor closed again when the
// selection is refused).
int imx577_i2c_init(VI_PIPE ViPipe);
int imx577_i2c_exit(VI_PIPE ViPipe);
// One register: write 0, or -1, also on a bus that did not open (the write is lost there, and
// reporting success would hide it); read the byte, or -1.
HI_S32 imx577_write_register(VI_PIPE ViPipe, HI_U32 u32Addr, HI_U32 u32Data);
HI_S32 imx577_read_register(VI_PIPE ViPipe, HI_U32 u32Addr);

// Switches the sensor to follow the slave-sync generator (0x3F0B = 1, then 0x3041 = 0).
void imx577_slave_mode(VI_PIPE ViPipe);

// The sensor's temperature on pipe in whole degrees C into *temperature: 0, or -1 when the register
// cannot be read. The raw byte 0x80 carries no reading and leaves *temperature as it was.
int getImx577Temperature(int pipe, int *temperature);

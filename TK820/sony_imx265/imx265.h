// Driver of the five IMX265 mono band sensors (pipes 2 to 6, each on the I2C bus of its number) in
// the platform's sensor-driver form: the sensor object the ISP bring-up registers, the callbacks the
// ISP, AE and AWB libraries call, the init tables and the exposure read-back of the frame grab.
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
} IMX265_VIDEO_MODE_TBL_S;

// One init-table write: the low byte of u16Data goes to u16Addr.
typedef struct {
    HI_U16 u16Addr;
    HI_U16 u16Data;
} IMX265_REG_S;

#define IMX265_MODE_ALLPIXEL 0
#define IMX265_MODE_1080P 1

extern const IMX265_VIDEO_MODE_TBL_S g_astImx265ModeTbl[2];

// Per pipe: the state (allocated by the registration), bus, slave-sync record, slave-sync device and
// slave mode time. The descriptors, standby flags and the values sensor_set_init stores are the
// driver's own (their names are shared with the colour sensor's driver).
extern ISP_SNS_STATE_S *g_pastImx265[SNS_PIPE_NUM];
extern ISP_SNS_COMMBUS_U g_aunImx265BusInfo[SNS_PIPE_NUM];
extern ISP_SLAVE_SNS_SYNC_S gstImx265Sync[SNS_PIPE_NUM];
extern const HI_U32 g_Imx265SlaveBindDev[SNS_PIPE_NUM];
extern const HI_U32 g_Imx265SlaveSensorModeTime[SNS_PIPE_NUM];
// The mode selected last on any pipe (the five sensors always run one mode); the read-back uses it.
extern HI_U8 g_u8Imx265ImageMode;

// Init tables of mode 0 (2048 x 1554 read-out) and mode 1 (1920 x 1080), written in list order.
extern const std::array<IMX265_REG_S, 212> imx265_2048x1554_crop_30fps;
extern const std::array<IMX265_REG_S, 213> imx265_1920x1080_crop_30fps;

// The sensor object: register and unregister the callbacks, bus, standby, restart, mirror/flip,
// register write and read, initial AE/AWB values.
extern ISP_SNS_OBJ_S stSnsImx265Obj;

// Opens the pipe's bus "/dev/i2c-<bus>" once (an open descriptor is kept): 0, or -1 after printing
// the open failure.
int imx265_i2c_init(VI_PIPE ViPipe);
int imx265_i2c_exit(VI_PIPE ViPipe);
// One register of the pipe's sensor (device 0x10). Write: 0, or -1, also on a bus that did not open:
// the write is lost there, and reporting success would hide it. Read: the byte, or -1.
HI_S32 imx265_write_register(VI_PIPE ViPipe, HI_U32 u32Addr, HI_U32 u32Data);
HI_S32 imx265_read_register(VI_PIPE ViPipe, HI_U32 u32Addr);

// The exposure of the pipe's sensor from its shutter (0x308D-0x308F) and gain (0x3204-0x3205)
// registers, in the mode last selected: time in ms and gain factor. 0; -1 when any of the five
// reads fails, leaving both outputs as they were (so a frame keeps the exposure read last rather
// than one computed from a failed read).
int getSensorExposureRegister(VI_PIPE ViPipe, double *expTimeMs, double *gain);
